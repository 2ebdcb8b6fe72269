"""Seeds of the qcow2 fuzz targets, written by the fixture generator.

    /usr/bin/python3 fuzz/qcow2-seeds.py

rewrites fuzz/corpus/qcow2-header (first clusters: the header, its
extensions and the backing file name) and fuzz/corpus/qcow2-read (whole
small images: standard and extended L2 entries, zero clusters, zlib and
zstd compressed clusters, a backing file name and an external data file).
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


if __name__ == "__main__":
    main()
