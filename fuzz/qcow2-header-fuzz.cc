/*
 * libFuzzer target for the first cluster of a qcow2 image (header, feature
 * words, extensions, backing file name) over an in-memory node of the test
 * block driver. Each input is a first cluster, zero-padded to whole
 * sectors and, when its header names a valid cluster size, to eight
 * clusters (one above 64 KiB), so that tables the header places there read
 * as empty and a header rewrite has its cluster:
 *   - opened read-only: the header is parsed, the extensions are walked
 *     and unknown incompatible features are reported by the names the
 *     image's own feature table gives;
 *   - opened read-write, the header is rewritten from the state: the
 *     rewrite succeeds or finds no room (-ENOSPC); a rewritten image must
 *     open again, and two more rewrites must give back the very same bytes
 *     (the walk lists unknown extensions backwards, so one rewrite may swap
 *     them, two swap them back); an image whose snapshot table lies in the
 *     header's cluster, which the rewrite overwrites, is exempt, and so is
 *     the comparison for an image that the rewrite left dirty, which every
 *     writable open repairs anew.
 * Opens carry BDRV_O_NO_IO, as for header work without guest data, and
 * BDRV_O_SKIP_BACKING: no data file or key is needed, and no file an input
 * names (backing or data file) is opened on the host. The image may grow
 * to 4 MiB (qcow2_fuzz_cap_driver), as the repair of a dirty image at a
 * writable open may grow it. Opens may fail; after every input no node may
 * be left. Any broken rule aborts.
 *
 * Seeds: /usr/bin/python3 fuzz/qcow2-seeds.py.
 */
#include <errno.h>
#include <stdint.h>

#include <vector>

#include "fuzz/qcow2-fuzz.h"

namespace {

constexpr size_t INPUT_CAP = 64 * 1024;
constexpr size_t PADDED_CLUSTERS = 8;

ImageFuzz fz{"qcow2-header-fuzz", "qcow2", {}};

/* The whole in-memory image after one rewrite of its header on a read-write open. */
struct Rewrite {
    bool opened = false;
    int ret = 0;
    std::vector<uint8_t> image;
};

Rewrite rewrite(const std::vector<uint8_t> &image)
{
    Rewrite r;
    BlockDriverState *bs =
        fz.open_over(image, BDRV_O_RDWR | BDRV_O_NO_IO | BDRV_O_SKIP_BACKING);
    if (!bs) {
        return r;
    }
    r.opened = true;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        r.ret = qcow2_update_header(bs);
    }
    bdrv_unref(bs);
    std::lock_guard<std::mutex> lock(fz.mem->data_lock);
    r.image = fz.mem->data;
    return r;
}

/*
 * Whether the image places its snapshot table in the header's cluster,
 * where a header rewrite overwrites it: the rewritten table may then no
 * longer read.
 */
bool snapshots_in_header(const std::vector<uint8_t> &image)
{
    uint32_t bits = qcow2_ld_be32(&image[QCOW2_FUZZ_CLUSTER_BITS]);
    uint32_t count = qcow2_ld_be32(&image[QCOW2_HDR_NB_SNAPSHOTS]);
    uint64_t offset = qcow2_ld_be64(&image[QCOW2_HDR_NB_SNAPSHOTS + 4]);
    return count != 0 && bits < 64 && offset < (uint64_t)1 << bits;
}

/*
 * Whether a writable open of image repairs it as a dirty one: a repair that
 * leaves findings does not mark the image clean, and the next open repairs
 * it again, changing more than the header.
 */
bool still_dirty(const std::vector<uint8_t> &image)
{
    return qcow2_ld_be32(&image[QCOW2_FUZZ_VERSION]) >= 3 &&
           (qcow2_ld_be64(&image[QCOW2_FUZZ_INCOMPATIBLE]) & QCOW2_INCOMPAT_DIRTY);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz.init({"bdrv_co_flush_to_disk"});
    qcow2_fuzz_cap_driver(fz.mem);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > INPUT_CAP) {
        return 0;
    }
    std::vector<uint8_t> image = qcow2_fuzz_image(data, size, PADDED_CLUSTERS);

    if (BlockDriverState *bs = fz.open_over(image, BDRV_O_NO_IO | BDRV_O_SKIP_BACKING)) {
        bdrv_unref(bs);
    }
    fz.finish();

    Rewrite first = rewrite(image);
    if (first.opened && first.ret != 0 && first.ret != -ENOSPC) {
        fz.fail("a header rewrite failed other than for room");
    }
    if (first.opened && first.ret == 0 && !snapshots_in_header(image)) {
        Rewrite second = rewrite(first.image);
        if (!second.opened) {
            fz.fail("a rewritten header does not open");
        }
        Rewrite third = rewrite(second.image);
        if (second.ret != 0 || !third.opened || third.ret != 0) {
            fz.fail("a rewritten header cannot be rewritten again");
        }
        if (third.image != first.image && !still_dirty(first.image)) {
            fz.fail("rewriting a rewritten header twice changed it");
        }
    }
    fz.finish();
    return 0;
}
