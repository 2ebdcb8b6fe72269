"""Seeds of the qcow2 fuzz targets, written by the fixture generator.

    /usr/bin/python3 fuzz/qcow2-seeds.py

rewrites fuzz/corpus/qcow2-header (first clusters: the header, its
extensions and the backing file name) and fuzz/corpus/qcow2-read (whole
small images: standard and extended L2 entries, zero clusters, zlib and
zstd compressed clusters, a backing file name and an external data file),
fuzz/corpus/qcow2-snapshot (snapshot tables: extra data of every length,
incomplete and overlong entries, smaller disks, entries without L1 table,
snapshot L1 tables the check refuses), fuzz/corpus/qcow2-bitmap (bitmap
directories, tables and data: stale and disabled bitmaps, all-ones
entries, shared tables, directories that disagree with the extension) and
fuzz/corpus/qcow2-check (the fixture generator's planted corruptions,
snapshots and bitmaps among them, and dirty images).
Seeds use small clusters so that inputs stay a few KiB where they can;
extended L2 entries need 16 KiB clusters (32 subclusters of at least 512
bytes). Regression seeds of findings live beside these under names of their
own and are not touched here.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "fixtures"))

import qcow2  # noqa: E402

KiB = 1024

FEATURES_WITH_FUZZ_BIT = qcow2.FEATURE_NAMES + [(0, 20, "fuzz incompatible bit")]

# First clusters: name -> build_image description.
HEADER_SEEDS = {
    "v3-512": {"cluster_bits": 9, "size": 64 * KiB},
    "v2-backing": {"version": 2, "cluster_bits": 9, "size": 64 * KiB,
                   "backing_file": "base.img",
                   "extensions": [{"kind": "backing_format", "name": "raw"}]},
    "v3-unknown-ext": {"cluster_bits": 12, "size": 256 * KiB,
                       "header_length": 120, "unknown_fields": "0102030405060708",
                       "backing_file": "layer0.qcow2",
                       "extensions": [{"kind": "raw", "magic": 0x12345678, "data": "aabbcc"},
                                      {"kind": "raw", "magic": 0x0badf00d,
                                       "data": "00112233445566778899"}]},
    "v3-feature-table": {"cluster_bits": 13, "size": 256 * KiB,
                         "extensions": [{"kind": "feature_table"}]},
    "v3-unknown-incompat": {"cluster_bits": 12, "size": 256 * KiB,
                            "incompatible": (1 << 20) | (1 << 33),
                            "extensions": [{"kind": "feature_table",
                                            "entries": FEATURES_WITH_FUZZ_BIT}]},
    "v3-bitmaps-ignored": {"cluster_bits": 9, "size": 64 * KiB,
                           "extensions": [{"kind": "bitmaps", "nb_bitmaps": 1,
                                           "directory_size": 64,
                                           "directory_offset": 8 * 512}]},
    "v3-bitmaps": {"cluster_bits": 9, "size": 64 * KiB, "autoclear": 1,
                   "extensions": [{"kind": "bitmaps", "nb_bitmaps": 2,
                                   "directory_size": 96,
                                   "directory_offset": 8 * 512}]},
    "v3-zstd": {"cluster_bits": 9, "size": 64 * KiB, "compression_type": 1},
    "v3-extended-l2": {"cluster_bits": 14, "size": 1024 * KiB, "extended_l2": True},
    "v3-short-header": {"cluster_bits": 9, "size": 64 * KiB, "header_length": 104},
    "v3-unknown-autoclear": {"cluster_bits": 9, "size": 64 * KiB, "autoclear": 1 << 5},
    "v3-dirty-lazy": {"cluster_bits": 9, "size": 64 * KiB, "incompatible": 1,
                      "compatible": 1},
    "v3-data-file": {"cluster_bits": 9, "size": 64 * KiB, "incompatible": 1 << 2,
                     "autoclear": 1 << 1,
                     "extensions": [{"kind": "data_file", "name": "data.raw"}]},
    "v3-luks-pointer": {"cluster_bits": 9, "size": 64 * KiB, "crypt_method": 2,
                        "extensions": [{"kind": "luks", "offset": 8 * 512,
                                        "length": 1024}]},
    "v3-refcount-64": {"cluster_bits": 9, "size": 64 * KiB, "refcount_order": 6},
}

# Whole images: name -> build_image description.
READ_SEEDS = {
    "v2-zlib": {"version": 2, "cluster_bits": 9, "size": 32 * KiB, "clusters": [
        {"guest": 0, "kind": "data", "text": 1},
        {"guest": 2, "kind": "compressed", "text": 2},
        {"guest": 3, "kind": "compressed", "fill": 0x41, "garbage": True},
        {"guest": 63, "kind": "data", "fill": 0x7e}]},
    "v3-zlib-kinds": {"cluster_bits": 9, "size": 48 * KiB, "clusters": [
        {"guest": 0, "kind": "data", "text": 3},
        {"guest": 1, "kind": "zero"},
        {"guest": 2, "kind": "zero_preallocated"},
        {"guest": 3, "kind": "compressed", "text": 4},
        {"guest": 4, "kind": "compressed", "text": 5, "straddle": True},
        {"guest": 5, "kind": "compressed", "text": 6, "garbage": True},
        {"guest": 70, "kind": "data", "fill": 0x33}]},
    "v3-zstd": {"cluster_bits": 9, "size": 48 * KiB, "compression_type": 1, "clusters": [
        {"guest": 0, "kind": "compressed", "text": 7},
        {"guest": 1, "kind": "compressed", "text": 8, "straddle": True},
        {"guest": 2, "kind": "data", "fill": 0x5a},
        {"guest": 3, "kind": "compressed", "fill": 0, "garbage": True},
        {"guest": 80, "kind": "zero"}]},
    "v3-4k-slices": {"cluster_bits": 12, "size": 256 * KiB, "clusters": [
        {"guest": 1, "kind": "data", "text": 9},
        {"guest": 2, "kind": "compressed", "text": 10},
        {"guest": 60, "kind": "zero"}]},
    "v3-extended-zlib": {"cluster_bits": 14, "size": 160 * KiB, "extended_l2": True,
                         "clusters": [
                             {"guest": 0, "kind": "data", "text": 11,
                              "bitmap": 0xF000F000_00FF00FF},
                             {"guest": 1, "kind": "zero"},
                             {"guest": 2, "kind": "compressed", "text": 12},
                             {"guest": 4, "kind": "entry", "word": 0,
                              "bitmap": 0x0F0F0000_00000000}]},
    "v3-extended-zstd": {"cluster_bits": 14, "size": 96 * KiB, "extended_l2": True,
                         "compression_type": 1, "clusters": [
                             {"guest": 0, "kind": "compressed", "text": 13},
                             {"guest": 3, "kind": "data", "fill": 0x44,
                              "bitmap": 0xFFFF0000_0000FFFF}]},
    "v3-backing": {"cluster_bits": 9, "size": 32 * KiB, "backing_file": "base.qcow2",
                   "extensions": [{"kind": "backing_format", "name": "qcow2"}],
                   "clusters": [{"guest": 1, "kind": "data", "fill": 0x11},
                                {"guest": 3, "kind": "zero"}]},
}


def write_seed(directory, name, data):
    # The harnesses pad inputs with zeros, so trailing zeros need not be stored.
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data.rstrip(b"\0") or b"\0")


def main():
    header_dir = os.path.join(HERE, "corpus", "qcow2-header")
    read_dir = os.path.join(HERE, "corpus", "qcow2-read")
    for d in (header_dir, read_dir):
        os.makedirs(d, exist_ok=True)
    for name, desc in HEADER_SEEDS.items():
        img, manifest = qcow2.build_image(desc)
        write_seed(header_dir, name, img[:manifest["cluster_size"]])
    for name, desc in READ_SEEDS.items():
        img, _ = qcow2.build_image(desc)
        write_seed(read_dir, name, img)
    img, _, _ = qcow2.build_data_file_image({
        "cluster_bits": 9, "size": 16 * KiB, "data_file_name": "data.raw",
        "clusters": [{"guest": 0, "fill": 0x21}, {"guest": 5, "fill": 0x22}]})
    write_seed(read_dir, "v3-data-file", img)


# ---- Snapshot, bitmap and check seeds ----

import qcow2_bitmaps  # noqa: E402
import qcow2_recount  # noqa: E402

CLUSTERS_512 = [{"guest": 0, "kind": "data", "fill": 0x11},
                {"guest": 2, "kind": "compressed", "text": 20},
                {"guest": 3, "kind": "zero_preallocated"},
                {"guest": 5, "kind": "data", "fill": 0x17}]

# Whole images with snapshots: name -> build_image description.
SNAPSHOT_SEEDS = {
    "two": {"cluster_bits": 9, "size": 64 * KiB, "clusters": CLUSTERS_512,
            "snapshots": [{"id": "1", "name": "one"}, {"id": "2", "name": "two"}]},
    "extra-lengths": {"cluster_bits": 9, "size": 64 * KiB, "clusters": CLUSTERS_512,
                      "snapshot_padding": 255, "snapshots": [
                          {"id": "1", "name": "first", "extra_data_size": 16,
                           "vm_state_size": 4096, "date_sec": 10, "date_nsec": 11,
                           "vm_clock_nsec": 12, "disk_size": 32 * KiB},
                          {"id": "7", "name": "second", "icount": 5,
                           "unknown_extra": "00112233445566778899"},
                          {"id": "abc", "name": "", "l1": "none"}]},
    "incomplete": {"cluster_bits": 9, "size": 64 * KiB, "clusters": CLUSTERS_512,
                   "snapshots": [{"id": "1", "name": "a", "extra_data_size": 8},
                                 {"id": "2", "name": "b"},
                                 {"id": "3", "extra_data_size": 0}]},
    "overlong-extra": {"cluster_bits": 9, "size": 64 * KiB, "clusters": CLUSTERS_512,
                       "snapshots": [{"id": "1", "name": "a", "l1": "none",
                                      "extra_data_size": 2000},
                                     {"id": "2", "name": "b"}]},
    "v2": {"version": 2, "cluster_bits": 9, "size": 64 * KiB,
           "clusters": [{"guest": 0, "kind": "data", "fill": 0x21},
                        {"guest": 4, "kind": "compressed", "text": 21}],
           "snapshots": [{"id": "1", "name": "old", "extra_data_size": 0},
                         {"id": "2", "name": "new", "extra_data_size": 16}]},
    "large-vm-state": {"cluster_bits": 9, "size": 64 * KiB, "clusters": CLUSTERS_512,
                       "snapshots": [{"id": "1", "name": "vm", "vm_state_size": 5 << 30}]},
    "wide-l1": {"cluster_bits": 9, "size": 128 * KiB, "clusters": CLUSTERS_512,
                "snapshots": [{"id": "1", "name": "wide", "l1_size": 8,
                               "disk_size": 256 * KiB},
                              {"id": "2", "name": "narrow", "l1_size": 1,
                               "disk_size": 16 * KiB}]},
    "many": {"cluster_bits": 9, "size": 32 * KiB,
             "clusters": [{"guest": 1, "kind": "data", "fill": 0x31}],
             "snapshots": [{"id": "1", "l1": "none", "extra_data_size": 16, "count": 40}]},
    "extended": {"cluster_bits": 14, "size": 256 * KiB, "extended_l2": True,
                 "clusters": [{"guest": 0, "kind": "data", "fill": 0,
                               "bitmap": 0x0000FFFF}],
                 "snapshots": [{"id": "1", "name": "ext"}]},
}

# Snapshot images with a planted fault: name -> (SNAPSHOT_SEEDS key, plant).
SNAPSHOT_PLANTS = {
    "l1-unaligned": ("two", "snapshot_l1_unaligned"),
    "l1-too-large": ("two", "snapshot_l1_too_large"),
    "leak": ("two", "leak"),
}

BITMAP_CLUSTERS = [{"guest": 0, "kind": "data", "fill": 1}]

# Whole images with persistent dirty bitmaps: name -> build_bitmaps_image description.
BITMAP_SEEDS = {
    "two": {"cluster_bits": 9, "size": 64 * KiB, "clusters": BITMAP_CLUSTERS,
            "bitmaps": [{"name": "b0", "granularity_bits": 9, "bits": [0, 1, 100]},
                        {"name": "b1", "granularity_bits": 12, "flags": 0, "bits": [3]}]},
    "stale": {"cluster_bits": 9, "size": 64 * KiB, "clusters": BITMAP_CLUSTERS,
              "bitmaps": [{"name": "kept", "granularity_bits": 10, "bits": [4]},
                          {"name": "stale", "flags": 3, "bits": [7]}]},
    "all-ones": {"cluster_bits": 9, "size": 256 * KiB, "clusters": BITMAP_CLUSTERS,
                 "bitmaps": [{"name": "ones", "granularity_bits": 9, "all_ones": [0],
                              "bits": [5000]}]},
    "shared-table": {"cluster_bits": 9, "size": 64 * KiB, "clusters": BITMAP_CLUSTERS,
                     "bitmaps": [{"name": "s", "flags": 1, "copies": 3, "bits": [2]}]},
    "empty-bitmap": {"cluster_bits": 9, "size": 64 * KiB,
                     "bitmaps": [{"name": "nothing", "granularity_bits": 16}]},
    "extra-data": {"cluster_bits": 9, "size": 64 * KiB,
                   "bitmaps": [{"name": "a", "extra_data": "0102030405060708"}]},
    "count-above": {"cluster_bits": 9, "size": 64 * KiB,
                    "bitmaps": [{"name": "a"}, {"name": "b"}],
                    "directory": {"nb_bitmaps": 3}},
    "tail": {"cluster_bits": 9, "size": 64 * KiB, "bitmaps": [{"name": "a"}],
             "directory": {"tail": "0000000000000000"}},
    "bad-table-word": {"cluster_bits": 9, "size": 64 * KiB,
                       "bitmaps": [{"name": "a", "table_words": {"0": "0x10001"}}]},
    "no-autoclear": {"cluster_bits": 9, "size": 64 * KiB, "bitmaps": [{"name": "a"}],
                     "directory": {"autoclear": False}},
    "with-snapshot": {"cluster_bits": 9, "size": 64 * KiB, "clusters": BITMAP_CLUSTERS,
                      "snapshots": [{"id": "1", "name": "s"}],
                      "bitmaps": [{"name": "b", "granularity_bits": 9, "bits": [9]}]},
}

STD_512 = {"cluster_bits": 9, "size": 64 * KiB, "clusters": CLUSTERS_512}
# Extended L2 entries need 16 KiB clusters; zero-filled data keeps the seeds short, and the
# last cluster of a seed must not be all zeros (the harnesses restore only whole clusters).
EXT_16K = {"cluster_bits": 14, "size": 256 * KiB, "extended_l2": True, "clusters": [
    {"guest": 0, "kind": "data", "fill": 0},
    {"guest": 5, "kind": "data", "fill": 7, "bitmap": 4294901775}]}
EXT_16K_COMPRESSED = dict(EXT_16K, clusters=EXT_16K["clusters"] + [
    {"guest": 2, "kind": "compressed", "text": 3}])

# Check seeds: name -> (image kind, description, plant or None, header patch or None).
CHECK_SEEDS = {
    "clean": ("image", STD_512, None, None),
    "clean-1-bit": ("image", {"cluster_bits": 9, "refcount_order": 0, "size": 256 * KiB,
                              "clusters": [{"guest": 0, "kind": "data", "fill": 1},
                                           {"guest": 300, "kind": "data", "fill": 2}]},
                    None, None),
    "clean-64-bit": ("image", {"cluster_bits": 9, "refcount_order": 6, "size": 64 * KiB,
                               "clusters": [{"guest": 1, "kind": "compressed", "text": 1,
                                             "straddle": True}]}, None, None),
    "v2": ("image", {"version": 2, "cluster_bits": 9, "size": 64 * KiB, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1},
        {"guest": 1, "kind": "compressed", "fill": 2}]}, None, None),
    "snapshots": ("image", SNAPSHOT_SEEDS["two"], None, None),
    "bitmaps": ("bitmaps", BITMAP_SEEDS["stale"], None, None),
    "bitmaps-leak": ("bitmaps", BITMAP_SEEDS["stale"], "leak", None),
    "data-file": ("data-file", {"cluster_bits": 9, "size": 16 * KiB,
                                "clusters": [{"guest": 0, "fill": 5},
                                             {"guest": 3, "fill": 6}]}, None, None),
    "compressed-data-file": ("data-file", {"cluster_bits": 9, "size": 16 * KiB,
                                           "clusters": [{"guest": 0, "fill": 5}]},
                             "compressed_data_file", None),
    "dirty-leak": ("image", STD_512, "leak", {"incompatible": 1}),
    "dirty-lazy-below": ("image", STD_512, "refcount_below",
                         {"incompatible": 1, "compatible": 1}),
    "corrupt-bit": ("image", STD_512, "copied_data", {"incompatible": 2}),
}
for plant in ["leak", "refcount_below", "rebuild", "reftable_reserved",
              "reftable_reserved_tail", "refblock_unaligned", "refblock_refcount",
              "refblock_outside", "l1_reserved", "l2_reserved", "compressed_copied",
              "prealloc_unaligned", "data_unaligned", "copied_l2", "copied_data"]:
    CHECK_SEEDS[plant.replace("_", "-")] = ("image", STD_512, plant, None)
for plant in ["subcluster_alloc_zero", "unallocated_alloc_bits"]:
    CHECK_SEEDS[plant.replace("_", "-")] = ("image", EXT_16K, plant, None)
CHECK_SEEDS["compressed-bitmap"] = ("image", EXT_16K_COMPRESSED, "compressed_bitmap", None)
for plant in ["snapshot_l1_unaligned", "snapshot_l1_too_large"]:
    CHECK_SEEDS[plant.replace("_", "-")] = ("image", SNAPSHOT_SEEDS["two"], plant, None)


def check_seed(kind, desc, plant, patch):
    if kind == "bitmaps":
        img, _ = qcow2_bitmaps.build_bitmaps_image(desc)
    elif kind == "data-file":
        img, _, _ = qcow2.build_data_file_image(desc)
    else:
        img, _ = qcow2.build_image(desc)
    if plant:
        img, _ = qcow2_recount.plant(img, plant)
    if patch:
        img = qcow2.patch_header(img, patch)
    return img


def write_more_seeds():
    dirs = {name: os.path.join(HERE, "corpus", name)
            for name in ("qcow2-snapshot", "qcow2-bitmap", "qcow2-check")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    for name, desc in SNAPSHOT_SEEDS.items():
        img, _ = qcow2.build_image(desc)
        write_seed(dirs["qcow2-snapshot"], name, img)
    for name, (base, plant) in SNAPSHOT_PLANTS.items():
        img, _ = qcow2_recount.plant(qcow2.build_image(SNAPSHOT_SEEDS[base])[0], plant)
        write_seed(dirs["qcow2-snapshot"], name, img)
    for name, desc in BITMAP_SEEDS.items():
        img, _ = qcow2_bitmaps.build_bitmaps_image(desc)
        write_seed(dirs["qcow2-bitmap"], name, img)
    img, _ = qcow2_bitmaps.build_bitmaps_image(BITMAP_SEEDS["two"])
    write_seed(dirs["qcow2-bitmap"], "dirty", qcow2.patch_header(img, {"incompatible": 1}))
    for name, (kind, desc, plant, patch) in CHECK_SEEDS.items():
        write_seed(dirs["qcow2-check"], name, check_seed(kind, desc, plant, patch))


if __name__ == "__main__":
    main()
    write_more_seeds()
