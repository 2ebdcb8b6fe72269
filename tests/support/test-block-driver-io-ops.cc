/*
 * The test block driver's flush, discard, truncate, copy-range, VM-state
 * and pass-through slots (see "Flush, discard, truncate and pass-through
 * slots" in test-block-driver.h), and its debug-breakpoint slots (see
 * "Debug breakpoints and driver information" there).
 *
 * ops_lock guards the variant's scripted answers, VM-state area, zone
 * write pointers, breakpoints and parked requests: slots may run in any
 * thread. Callback-style requests
 * complete from a one-shot bottom half in the node's context, never inside
 * their submission.
 */
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "tests/support/test-block-driver-internal.h"
#include "util/async/aio.h"
#include "util/iov.h"
#include "yapi/yapi-util.h"

namespace {

// Maps a node to its variant through its driver record. The node must have a driver made by
// test_block_driver_new(), or the assertion stops the test.
TestBlockDriver *of_node(BlockDriverState *bs)
{
    TestBlockDriver *t = test_block_driver_of(bs->drv);
    assert(t);
    return t;
}

/* The next scripted answer of the slot, else its scripted failure (0: success). */
int slot_result(TestBlockDriver *t, const char *slot, Error **errp = nullptr)
{
    int ret = 0;
    bool scripted = false;
    {
        // The lock covers only the queue. It is released before test_slot_errno(), which takes
        // fixture_lock, so the two locks are not nested here.
        std::lock_guard<std::mutex> guard(t->ops_lock);
        auto it = t->answers.find(slot);
        // A queue that has run dry stays in the map, so an empty one counts the same as none.
        if (it != t->answers.end() && !it->second.empty()) {
            ret = it->second.front();
            // Each call uses up one answer. With {-EIO, 0} queued, the first call returns -EIO,
            // the second 0, and the third falls back to the scripted failure.
            it->second.pop_front();
            scripted = true;
        }
    }
    if (!scripted) {
        // test_slot_errno() gives a positive errno, or 0 when nothing is scripted, so the negation
        // yields -errno or plain success.
        ret = -test_slot_errno(t, slot);
    }
    // Zero and positive answers are returned as they are, without touching errp.
    if (ret < 0) {
        error_setg_errno(errp, -ret, TEST_DRIVER_MSG_FAILED, t->drv.format_name, slot);
    }
    return ret;
}

/* ---- Callback-style requests ---- */

struct TestAioRequest {
    // Must stay the first member: submission hands out a pointer to it, and
    // test_aio_cancel_async() casts that pointer back to the whole request.
    BlockAIOCB common;
    // The result for the callback. Cancelling a held request replaces it with -ECANCELED.
    int ret;
    // Set once the bottom half is scheduled, so that a later cancellation cannot schedule a second
    // completion and drop the reference twice.
    bool completing;
};

// Runs the callback before dropping the request's reference, because the callback, its argument
// and the result are all read from the request.
void test_aio_complete_bh(void *opaque)
{
    TestAioRequest *r = static_cast<TestAioRequest *>(opaque);

    r->common.cb(r->common.opaque, r->ret);
    yova_aio_unref(r);
}

// The one way a request finishes, used by submission and by cancellation. It may be called once
// per request, as the bottom half gives up the reference.
void test_aio_schedule_completion(TestAioRequest *r)
{
    r->completing = true;
    aio_bh_schedule_oneshot_full(bdrv_get_aio_context(r->common.bs), test_aio_complete_bh, r,
                                 "test_aio_complete_bh");
}

// Only requests submitted while aio_held was set get this callback. The callback of the request
// still runs from the bottom half, not inside the cancellation.
void test_aio_cancel_async(BlockAIOCB *acb)
{
    TestAioRequest *r = reinterpret_cast<TestAioRequest *>(acb);

    if (!r->completing) {
        r->ret = -ECANCELED;
        test_aio_schedule_completion(r);
    }
}

// aiocb_size covers the whole TestAioRequest, not just its BlockAIOCB, because the fields after
// common are written right after allocation.
const AIOCBInfo test_aio_cancellable = {
    .cancel_async = test_aio_cancel_async,
    .aiocb_size = sizeof(TestAioRequest),
};

// Requests that are not held are already on their way to completion when submission returns, so
// there is nothing for a cancel callback to do.
const AIOCBInfo test_aio_uncancellable = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(TestAioRequest),
};

/* A request answering ret; a held one waits for its cancellation instead. */
BlockAIOCB *test_aio_submit(TestBlockDriver *t, BlockDriverState *bs, int ret,
                            BlockCompletionFunc *cb, void *opaque)
{
    // Read once: the choice of the cancel table and the decision to schedule must agree. A request
    // left unscheduled without a cancel callback would never complete.
    bool held = t->aio_held.load();
    void *p =
        yova_aio_get(held ? &test_aio_cancellable : &test_aio_uncancellable, bs, cb, opaque);
    TestAioRequest *r = static_cast<TestAioRequest *>(p);

    // Both fields are set before scheduling, since the bottom half may run in another thread as
    // soon as it is queued.
    r->ret = ret;
    r->completing = false;
    if (!held) {
        test_aio_schedule_completion(r);
    }
    return &r->common;
}

/* Copies between the VM-state area and a vector; the area grows on writes. */
void vmstate_copy(TestBlockDriver *t, YOVAIOVector *yiov, int64_t pos, bool write)
{
    std::lock_guard<std::mutex> guard(t->ops_lock);
    // One past the last byte of the transfer. pos must not be negative, as it is added to the
    // area's start below.
    size_t end = pos + yiov->size;
    if (write) {
        // Taking the maximum means that a write inside the area does not cut it short. With 10
        // bytes stored, 4 bytes written at 8 give end 12 and a 12-byte area; a gap before pos is
        // filled with zeros.
        t->vmstate.resize(std::max(t->vmstate.size(), end));
        yova_iovec_to_buf(yiov, 0, t->vmstate.data() + pos, yiov->size);
        return;
    }
    // The vector is cleared first, so that whatever the area does not cover reads as zeros.
    yova_iovec_memset(yiov, 0, 0, yiov->size);
    // Without this check the subtraction below would wrap for a position past the area's end. With
    // 12 bytes stored, a 6-byte read at 10 copies min(12, 16) - 10 = 2 bytes and leaves 4 zeros.
    if ((size_t)pos < t->vmstate.size()) {
        size_t n = std::min(t->vmstate.size(), end) - pos;
        yova_iovec_from_buf(yiov, 0, t->vmstate.data() + pos, n);
    }
}

} // namespace

const char *test_node_label(const BlockDriverState *bs)
{
    return bs && bs->node_name[0] ? bs->node_name : "-";
}

// Looks at the scripted failure only; answers queued with test_block_driver_answer() are not taken
// here. While aio_held is set, the returned request finishes only through its cancellation.
BlockAIOCB *test_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_aio_flush", "%s", test_node_label(bs));
    if (test_slot_errno(t, "bdrv_aio_flush")) {
        return nullptr;
    }
    return test_aio_submit(t, bs, 0, cb, opaque);
}

// Gives the slot's answer and changes neither the stored data nor the allocation map.
int test_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pdiscard", "%s, %" PRId64 ", %" PRId64, test_node_label(bs),
                  offset, bytes);
    return slot_result(t, "bdrv_co_pdiscard");
}

int test_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_truncate", "%s, %" PRId64 ", %d, %d, 0x%x", test_node_label(bs),
                  offset, exact, (int)prealloc, (unsigned)flags);
    // The call is logged before the gate and answered after it. A test can therefore see the
    // parked call in the log and still script its result before opening the gate.
    test_slot_gate(t, "bdrv_co_truncate");
    // Any non-zero answer ends here, so the node keeps its old size.
    if (int ret = slot_result(t, "bdrv_co_truncate", errp)) {
        return ret;
    }
    // Has an effect only on nodes that carry a TestNodeState. test_getlength() then reports the
    // new size, unless the variant fixes a length.
    test_node_set_size(bs, offset);
    return 0;
}

// Copies no data: it logs both ends and returns the slot's answer. src is dereferenced for the
// log, while dst may be null.
int test_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                            BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                            BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_copy_range_from",
                  "%s, %s, %" PRId64 ", %s, %" PRId64 ", %" PRId64 ", 0x%x, 0x%x",
                  test_node_label(bs), test_node_label(src->bs), src_offset,
                  test_node_label(dst ? dst->bs : nullptr), dst_offset, bytes,
                  (unsigned)read_flags, (unsigned)write_flags);
    return slot_result(t, "bdrv_co_copy_range_from");
}

// The counterpart for the destination side, where dst is dereferenced and src may be null.
int test_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                          BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                          BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_copy_range_to",
                  "%s, %s, %" PRId64 ", %s, %" PRId64 ", %" PRId64 ", 0x%x, 0x%x",
                  test_node_label(bs), test_node_label(src ? src->bs : nullptr), src_offset,
                  test_node_label(dst->bs), dst_offset, bytes, (unsigned)read_flags,
                  (unsigned)write_flags);
    return slot_result(t, "bdrv_co_copy_range_to");
}

// The request buffer is ignored, so a test gets back only the return value.
int test_co_ioctl(BlockDriverState *bs, unsigned long int req, void *)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_ioctl", "%s, 0x%lx", test_node_label(bs), req);
    return slot_result(t, "bdrv_co_ioctl");
}

BlockAIOCB *test_aio_ioctl(BlockDriverState *bs, unsigned long int req, void *,
                           BlockCompletionFunc *cb, void *opaque)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_aio_ioctl", "%s, 0x%lx", test_node_label(bs), req);
    if (test_slot_errno(t, "bdrv_aio_ioctl")) {
        return nullptr;
    }
    // aio_ioctl_result arrives through the callback and is separate from a failed submission,
    // which returns null above.
    return test_aio_submit(t, bs, t->aio_ioctl_result, cb, opaque);
}

int test_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                        BlockZoneDescriptor *zones)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_zone_report", "%s, %" PRId64 ", %u", test_node_label(bs), offset,
                  *nr_zones);
    if (int ret = slot_result(t, "bdrv_co_zone_report")) {
        return ret;
    }
    // Taken only after slot_result(), which locks ops_lock itself; the mutex is not recursive.
    std::lock_guard<std::mutex> guard(t->ops_lock);
    // Used as a divisor below, so zone_size must be non-zero. test_block_driver_set_zoned() sets
    // it.
    uint64_t size = t->limits.zone_size;
    unsigned int n = 0;
    // The division rounds down to the zone that holds offset. With 4096-byte zones, offset 5000
    // starts at zone 1, and room for two descriptors gives zones 1 and 2. The loop also stops at
    // the last zone.
    for (uint64_t z = offset / size; z < t->zone_wps.size() && n < *nr_zones; z++, n++) {
        uint64_t wp = t->zone_wps[z];
        // The state follows from the write pointer alone. For zone 1 of 4096 bytes, 4096 gives
        // BLK_ZS_EMPTY, 8192 gives BLK_ZS_FULL and anything between gives BLK_ZS_IOPEN.
        zones[n] = {.start = z * size,
                    .length = size,
                    .cap = size,
                    .wp = wp,
                    .type = BLK_ZT_SWR,
                    .state = wp == z * size         ? BLK_ZS_EMPTY
                             : wp == (z + 1) * size ? BLK_ZS_FULL
                                                    : BLK_ZS_IOPEN};
    }
    *nr_zones = n;
    return 0;
}

// Only BLK_ZO_RESET and BLK_ZO_FINISH move write pointers. Other operations are logged and succeed
// without changing a zone.
int test_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_zone_mgmt", "%s, %d, %" PRId64 ", %" PRId64, test_node_label(bs),
                  (int)op, offset, len);
    if (int ret = slot_result(t, "bdrv_co_zone_mgmt")) {
        return ret;
    }
    std::lock_guard<std::mutex> guard(t->ops_lock);
    uint64_t size = t->limits.zone_size;
    // Visits each zone that starts before the end of the range. With 4096-byte zones, offset 4096
    // and len 8192 cover zones 1 and 2; zone 3 starts at 12288, which is the end, and is left out.
    for (uint64_t z = offset / size;
         z < t->zone_wps.size() && z * size < (uint64_t)(offset + len); z++) {
        if (op == BLK_ZO_RESET) {
            t->zone_wps[z] = z * size;
        } else if (op == BLK_ZO_FINISH) {
            t->zone_wps[z] = (z + 1) * size;
        }
    }
    return 0;
}

// Moves the write pointer by the vector's size but does not store the vector's bytes.
int test_co_zone_append(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                        BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_zone_append", "%s, %" PRId64 ", %zu, 0x%x", test_node_label(bs),
                  *offset, yiov->size, (unsigned)flags);
    if (int ret = slot_result(t, "bdrv_co_zone_append")) {
        return ret;
    }
    std::lock_guard<std::mutex> guard(t->ops_lock);
    uint64_t size = t->limits.zone_size;
    uint64_t z = *offset / size;
    // An append may fill a zone exactly but not cross its end. In zone 1 of 4096 bytes with the
    // pointer at 7168, 1024 bytes fit and 2048 give -EINVAL with nothing changed.
    if (z >= t->zone_wps.size() || t->zone_wps[z] + yiov->size > (z + 1) * size) {
        return -EINVAL;
    }
    *offset = t->zone_wps[z];
    // Advanced only after the old pointer went to *offset, which is where the caller learns its
    // data begins.
    t->zone_wps[z] += yiov->size;
    return 0;
}

bool test_register_buf(BlockDriverState *bs, void *, size_t size, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_register_buf", "%s, %zu", test_node_label(bs), size);
    return slot_result(t, "bdrv_register_buf", errp) == 0;
}

// The slot returns nothing, so there is no answer to take; the log entry is its whole effect.
void test_unregister_buf(BlockDriverState *bs, void *, size_t size)
{
    test_log_call(of_node(bs), "bdrv_unregister_buf", "%s, %zu", test_node_label(bs), size);
}

int test_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_get_info", "%s", test_node_label(bs));
    if (int ret = slot_result(t, "bdrv_co_get_info")) {
        return ret;
    }
    // The whole record is copied under the lock and only on success; a failing call leaves *bdi as
    // the caller passed it.
    std::lock_guard<std::mutex> guard(t->ops_lock);
    *bdi = t->info;
    return 0;
}

int test_co_save_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_save_vmstate", "%s, %" PRId64 ", %zu", test_node_label(bs), pos,
                  yiov->size);
    // Gate, then answer, then copy: while the request is parked the VM-state area still has its
    // old contents.
    test_slot_gate(t, "bdrv_co_save_vmstate");
    if (int ret = slot_result(t, "bdrv_co_save_vmstate")) {
        return ret;
    }
    vmstate_copy(t, yiov, pos, true);
    return 0;
}

int test_co_load_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_load_vmstate", "%s, %" PRId64 ", %zu", test_node_label(bs), pos,
                  yiov->size);
    // Because the copy comes after the gate, a parked load returns what the area holds once the
    // gate opens, including saves made in between.
    test_slot_gate(t, "bdrv_co_load_vmstate");
    if (int ret = slot_result(t, "bdrv_co_load_vmstate")) {
        return ret;
    }
    vmstate_copy(t, yiov, pos, false);
    return 0;
}

// The vector is left as it came; only the slot's answer is returned.
int test_co_preadv_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *,
                            size_t yiov_offset)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_preadv_snapshot", "%s, %" PRId64 ", %" PRId64 ", %zu",
                  test_node_label(bs), offset, bytes, yiov_offset);
    return slot_result(t, "bdrv_co_preadv_snapshot");
}

int test_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *, BlockDriverState **)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_snapshot_block_status", "%s, 0x%x, %" PRId64 ", %" PRId64,
                  test_node_label(bs), mode, offset, bytes);
    *pnum = bytes;
    // The range was already reported as one run of bytes, whatever this answer is.
    return slot_result(t, "bdrv_co_snapshot_block_status");
}

int test_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pdiscard_snapshot", "%s, %" PRId64 ", %" PRId64,
                  test_node_label(bs), offset, bytes);
    return slot_result(t, "bdrv_co_pdiscard_snapshot");
}

// Both bitmap transfers leave the bitmap alone. The name and remove_after_pull show up in the log
// only.
int test_co_pull_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *,
                        bool remove_after_pull, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pull_bitmap", "%s, %s, %d", test_node_label(bs), name,
                  remove_after_pull);
    return slot_result(t, "bdrv_co_pull_bitmap", errp);
}

int test_co_push_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *, int flags,
                        Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_push_bitmap", "%s, %s, %d", test_node_label(bs), name, flags);
    return slot_result(t, "bdrv_co_push_bitmap", errp);
}

// Turns the slot's result into a yes or no: 0 means the bitmap can be stored.
bool test_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                        uint32_t granularity, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_can_store_new_dirty_bitmap", "%s, %s, %u", test_node_label(bs),
                  name, granularity);
    return slot_result(t, "bdrv_co_can_store_new_dirty_bitmap", errp) == 0;
}

int test_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_remove_persistent_dirty_bitmap", "%s, %s", test_node_label(bs),
                  name);
    return slot_result(t, "bdrv_co_remove_persistent_dirty_bitmap", errp);
}

// Adds to answers still waiting instead of replacing them. Slots that use slot_result() take one
// per call, and so do the coroutine write slots through queued_answer().
void test_block_driver_answer(TestBlockDriver *t, const char *slot, std::vector<int> answers)
{
    std::lock_guard<std::mutex> guard(t->ops_lock);
    auto &queue = t->answers[slot];
    queue.insert(queue.end(), answers.begin(), answers.end());
}

// Makes the variant a zoned device with every zone empty. test_refresh_limits() is what carries
// these limits into a node.
void test_block_driver_set_zoned(TestBlockDriver *t, uint32_t zone_size, uint32_t nr_zones)
{
    t->limits.zoned = BLK_Z_HM;
    t->limits.zone_size = zone_size;
    t->limits.nr_zones = nr_zones;
    // The limit is counted in sectors and lets one append fill a zone. With 512-byte sectors, a
    // 65536-byte zone gives 128.
    t->limits.max_append_sectors = zone_size >> BDRV_SECTOR_BITS;
    {
        std::lock_guard<std::mutex> guard(t->ops_lock);
        t->zone_wps.clear();
        for (uint32_t z = 0; z < nr_zones; z++) {
            // The cast keeps the product in 64 bits: zone 4 of 1 GiB starts at 4 GiB, which would
            // wrap to 0 in 32 bits.
            t->zone_wps.push_back((uint64_t)z * zone_size);
        }
    }
    for (const char *slot :
         {"bdrv_co_zone_report", "bdrv_co_zone_mgmt", "bdrv_co_zone_append"}) {
        // Zone slots are not among a new variant's default slots, so they are put into the driver
        // record here.
        test_block_driver_fill(t, slot);
    }
}

// Returns a copy taken under the lock, so later saves do not alter what the caller holds.
std::vector<uint8_t> test_block_driver_vmstate(TestBlockDriver *t)
{
    std::lock_guard<std::mutex> guard(t->ops_lock);
    return t->vmstate;
}

/*
 * ---- Debug breakpoints ----
 * Parked requests are woken without ops_lock held: the woken request may
 * run inside the wake and report another event.
 */

namespace {

using Suspended = TestBlockDriver::SuspendedRequest;

/* Takes the first parked request with the tag out of the list; null when none has it. */
Coroutine *take_suspended(TestBlockDriver *t, const char *tag)
{
    // Finding and removing happen under one lock, so two threads resuming the same tag cannot both
    // get the same coroutine.
    std::lock_guard<std::mutex> guard(t->ops_lock);
    auto it = std::find_if(t->suspended.begin(), t->suspended.end(),
                           [tag](const Suspended &s) { return s.tag == tag; });
    if (it == t->suspended.end()) {
        return nullptr;
    }
    // Read before the erase, which invalidates the iterator.
    Coroutine *co = it->co;
    t->suspended.erase(it);
    return co;
}

/* Wakes parked requests with the tag: the first one, or all of them; 0 when one woke. */
int resume_by_tag(TestBlockDriver *t, const char *tag, bool all)
{
    int ret = -ENOENT;
    // Searches afresh on each turn, because a woken request may have changed the list. Each
    // request is out of the list before it is woken.
    while (Coroutine *co = take_suspended(t, tag)) {
        ret = 0;
        aio_co_wake(co);
        if (!all) {
            break;
        }
    }
    return ret;
}

} // namespace

int test_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_debug_breakpoint", "%s, %s, %s", test_node_label(bs),
                  event ? event : "-", tag);
    // An unknown name parses to -1 and, with no error object passed, is reported only through the
    // return value.
    int ev = event ? yapi_enum_parse(&BlkdebugEvent_lookup, event, -1, nullptr) : -1;
    if (ev < 0) {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> guard(t->ops_lock);
    // Inserted at the front, so the newest breakpoint on an event is found first. With tag A set
    // and then B on the same event, the first request parks as B and the next as A.
    t->breakpoints.insert(t->breakpoints.begin(), {(BlkdebugEvent)ev, tag});
    return 0;
}

int test_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_debug_remove_breakpoint", "%s, %s", test_node_label(bs), tag);
    size_t removed;
    {
        std::lock_guard<std::mutex> guard(t->ops_lock);
        // The breakpoints go before the parked requests are woken. Otherwise a woken request could
        // hit one of them again and park under the same tag.
        removed = std::erase_if(t->breakpoints, [tag](const auto &b) { return b.tag == tag; });
    }
    int resumed = resume_by_tag(t, tag, true);
    // Succeeds when either step found the tag. A breakpoint that already parked its request is
    // gone from the list, so then only the wake-up counts.
    return removed || resumed == 0 ? 0 : -ENOENT;
}

// Wakes the request that has waited longest under the tag; others with the same tag stay parked.
int test_debug_resume(BlockDriverState *bs, const char *tag)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_debug_resume", "%s, %s", test_node_label(bs), tag);
    return resume_by_tag(t, tag, false);
}

bool test_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    TestBlockDriver *t = of_node(bs);
    std::lock_guard<std::mutex> guard(t->ops_lock);
    return std::any_of(t->suspended.begin(), t->suspended.end(),
                       [tag](const Suspended &s) { return s.tag == tag; });
}

// Must run in a coroutine if a breakpoint matches. Without a match it returns at once.
void test_debug_event_suspend(TestBlockDriver *t, BlkdebugEvent event)
{
    {
        std::lock_guard<std::mutex> guard(t->ops_lock);
        auto it = std::find_if(t->breakpoints.begin(), t->breakpoints.end(),
                               [event](const auto &b) { return b.event == event; });
        if (it == t->breakpoints.end()) {
            return;
        }
        /* A breakpoint is spent on the request it parks. */
        t->suspended.push_back({it->tag, yova_coroutine_self()});
        // Removed only after its tag was copied into the parked entry. The next request that
        // reports the event passes, unless another breakpoint is set on it.
        t->breakpoints.erase(it);
    }
    // Yields after the lock is released, since test_debug_resume() needs ops_lock to find this
    // coroutine.
    yova_coroutine_yield();
}
