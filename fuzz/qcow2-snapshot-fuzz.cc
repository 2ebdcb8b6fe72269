/*
 * libFuzzer target for the qcow2 snapshot table over an in-memory node of
 * the test block driver. Each input is a whole image, zero-padded to whole
 * clusters, its disk cut to at most 1 MiB (see qcow2-fuzz.h):
 *   - opened read-only, the table is read without repair; the snapshots
 *     are listed and one of them (the input's last byte chooses) is loaded
 *     in place of the disk, which is then read whole;
 *   - a check without repairs reads the table as the check does, then a
 *     check with BDRV_FIX_ERRORS reads it with repair (overhanging
 *     snapshots and extra data dropped, incomplete entries completed) and
 *     rewrites it;
 *   - what the repair left is opened writable; when a check finds no
 *     corruption in it, going to the chosen snapshot and deleting it (where
 *     the snapshot's disk and L1 table are small) must keep it so: a check
 *     afterwards finds no corruption and no check error, and no new leak
 *     when both operations succeeded.
 * Opens may fail; after every input no node may be left. Any broken rule
 * aborts.
 *
 * Seeds: /usr/bin/python3 fuzz/qcow2-seeds.py.
 */
#include <glib.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "block/graph/snapshot.h"
#include "fuzz/qcow2-fuzz.h"

namespace {

constexpr size_t INPUT_CAP = 256 * 1024;
constexpr uint64_t DISK_CAP = 1024 * 1024;
/* Larger snapshot L1 tables would make going to them slow (the active table grows to their size). */
constexpr uint32_t GOTO_L1_CAP = 4096;

Qcow2Fuzz q{{"qcow2-snapshot-fuzz", "qcow2", {}}, DISK_CAP};

/* The disk read whole; the outcome does not matter, only that the read is safe. */
void read_disk(BlockDriverState *bs)
{
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    int64_t len = blk_getlength(blk);
    if (len > 0 && (uint64_t)len <= DISK_CAP) {
        std::vector<uint8_t> buf(len);
        blk_pread(blk, 0, len, buf.data(), {});
    }
    blk_unref(blk);
}

/* The ID of the snapshot choice picks, or "" when there is none. */
std::string pick(BlockDriverState *bs, uint8_t choice)
{
    YOVASnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    std::string id = n > 0 ? list[choice % n].id_str : "";
    g_free(list);
    return id;
}

/* Reads the snapshot table at a read-only open, and the disk as the chosen snapshot holds it. */
void read_only(const std::vector<uint8_t> &image, uint8_t choice)
{
    Qcow2FuzzStderr quiet;
    BlockDriverState *bs = q.open(image, 0);
    if (!bs) {
        return;
    }
    std::string id = pick(bs, choice);
    Error *err = nullptr;
    if (!id.empty() && bdrv_snapshot_load_tmp(bs, id.c_str(), nullptr, &err) == 0) {
        read_disk(bs);
    }
    error_free(err);
    q.close(bs);
}

/* Whether going to the snapshot is cheap: small disk and L1 table. */
bool cheap(BlockDriverState *bs, const std::string &id)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        const Qcow2SnapshotEntry &sn = s->snapshots[i];
        if (id == sn.id_str) {
            return sn.disk_size <= DISK_CAP && sn.l1_size <= GOTO_L1_CAP;
        }
    }
    return false;
}

/*
 * Goes to the chosen snapshot of an image without corruptions and deletes
 * it: the image must stay so, and gain no leak when both succeeded.
 */
void go_to_and_delete(uint8_t choice)
{
    std::vector<uint8_t> image = q.image();
    Qcow2FuzzCheck before = qcow2_fuzz_check(q, image, 0);
    if (!before.opened || before.ret != 0 || before.res.corruptions != 0 ||
        before.res.check_errors != 0) {
        return;
    }
    int goto_ret = -1, delete_ret = -1;
    {
        Qcow2FuzzStderr quiet;
        BlockDriverState *bs = q.open(image, BDRV_O_RDWR);
        if (!bs) {
            return;
        }
        std::string id = pick(bs, choice);
        if (!id.empty() && cheap(bs, id)) {
            Error *err = nullptr;
            goto_ret = bdrv_snapshot_goto(bs, id.c_str(), &err);
            error_free(err);
            err = nullptr;
            if (bs->drv) {
                read_disk(bs);
                bdrv_drained_begin(bs);
                delete_ret = bdrv_snapshot_delete(bs, id.c_str(), nullptr, &err);
                bdrv_drained_end(bs);
                error_free(err);
            }
        }
        q.close(bs);
    }
    Qcow2FuzzCheck after = qcow2_fuzz_check(q, q.image(), 0);
    if (!after.opened || after.ret != 0 || after.res.corruptions != 0 ||
        after.res.check_errors != 0 ||
        (goto_ret == 0 && delete_ret == 0 && after.res.leaks > before.res.leaks)) {
        fprintf(stderr,
                "go to: %d, delete: %d; then corruptions=%" PRId64 " leaks=%" PRId64
                " check_errors=%" PRId64 "\n%s",
                goto_ret, delete_ret, after.res.corruptions, after.res.leaks,
                after.res.check_errors, after.text.c_str());
        q.fz.fail("going to a snapshot of a clean image and deleting it broke the image");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    q.init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < QCOW2_FUZZ_FIELDS_END || size > INPUT_CAP) {
        return 0;
    }
    uint8_t choice = data[size - 1];
    std::vector<uint8_t> image = q.start(data, size);

    read_only(image, choice);
    q.fz.finish();

    qcow2_fuzz_check(q, image, 0);
    Qcow2FuzzCheck repair = qcow2_fuzz_check(q, image, BDRV_FIX_ERRORS);
    q.fz.finish();

    if (repair.opened && repair.ret == 0) {
        go_to_and_delete(choice);
        q.fz.finish();
    }
    return 0;
}
