/*
 * Drained sections of block nodes. A section quiesces the node's
 * parents and tells its driver on the first begin; a polling begin then
 * waits, polling, until no parent is busy and nothing is in flight, woken by
 * bdrv_dec_in_flight's kick. Sections begin and end in the main thread;
 * a coroutine anywhere bounces its request there.
 *
 * Also the node's read and write path: padding of unaligned requests,
 * dispatch among the driver's read and write slots, the preparation and
 * completion steps of every write-like request, and the buffers aligned
 * for a node. Requests run in a coroutine of the node's context with the
 * graph read lock held.
 */
#include "block/io/io.h"

#include <limits.h>
#include <string.h>

#include <atomic>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/flush.h"
#include "block/io/io-internal.h"
#include "block/io/write-threshold.h"
#include "block/jobs/job.h"
#include "block/trace.h"
#include "util/async/aio-wait.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"

// Carries reads and writes from their entry points down to a node's driver, and can bring that
// traffic to a halt. An entry raises in_flight, registers a tracked request, runs the aligned read
// or write step, which picks a driver slot, and then undoes the first two in reverse order.
// Drained sections rest on the same in_flight count: they stop the parents, then wait for it to
// reach zero. Tracked requests keep overlapping work apart where one side is serialising, as
// padded writes and copy-on-read are.
int bdrv_drain_all_count;

// quiesced_parent is a flag and not a counter, so a parent link can be quiesced only once at a
// time. Nested sections do not reach this point twice, because bdrv_do_drained_begin calls it only
// when quiesce_counter leaves zero.
void bdrv_parent_drained_begin_single(BdrvChild *c)
{
    GLOBAL_STATE_CODE();
    assert(!c->quiesced_parent);
    c->quiesced_parent = true;
    if (c->klass->drained_begin) {
        c->klass->drained_begin(c);
    }
}

void bdrv_parent_drained_end_single(BdrvChild *c)
{
    GLOBAL_STATE_CODE();
    assert(c->quiesced_parent);
    // Cleared before the callback, mirroring the begin, where it is set before: a callback that
    // looks at the flag sees the new state in both directions.
    c->quiesced_parent = false;
    if (c->klass->drained_end) {
        c->klass->drained_end(c);
    }
}

bool bdrv_parent_drained_poll_single(BdrvChild *c)
{
    return c->klass->drained_poll ? c->klass->drained_poll(c) : false;
}

// Busy means that a parent still has work or that the node's own in_flight is not zero. The
// ignored link is the parent that asked for the drain. skip_node_parents serves drain-all, which
// visits those parent nodes itself.
bool bdrv_drain_poll(BlockDriverState *bs, BdrvChild *ignore, bool skip_node_parents)
{
    bool busy = false;
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    /* Every parent is asked, even after one said busy: asking may move it on. */
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c == ignore || (skip_node_parents && c->klass->parent_is_bds)) {
            continue;
        }
        busy |= bdrv_parent_drained_poll_single(c);
    }
    // in_flight is read after the parents were asked, so a request that a parent's poll callback
    // has just started on this node still counts.
    return busy || std::atomic_ref(bs->in_flight).load() != 0;
}

// The graph lock is taken for one evaluation of the condition and dropped again, so it is not held
// while AIO_WAIT_WHILE runs the event loop between evaluations.
static bool bdrv_drain_poll_top_level(BlockDriverState *bs, BdrvChild *ignore)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    return bdrv_drain_poll(bs, ignore, false);
}

void bdrv_inc_in_flight(BlockDriverState *bs)
{
    // Must be paired with bdrv_dec_in_flight on every way out: a count left raised makes each
    // later polling drain of the node wait forever.
    std::atomic_ref(bs->in_flight).fetch_add(1);
}

void bdrv_wakeup(BlockDriverState *)
{
    aio_wait_kick();
}

void bdrv_dec_in_flight(BlockDriverState *bs)
{
    /* The decrement is the barrier bdrv_wakeup would add: only a waiter costs a kick. */
    std::atomic_ref(bs->in_flight).fetch_sub(1);
    aio_wait_kick_after_barrier();
}

/* A drain request of a coroutine, carried out in the main context. */
typedef struct BdrvDrainBounce {
    Coroutine *co;
    BlockDriverState *bs; /* none for drain-all */
    // Set by the bottom half just before the wake, and asserted by the coroutine to detect a wake
    // from anywhere else.
    bool done;
    bool begin;
    bool poll;
    // The parent link to leave out of quiescing, or null when all parents take part.
    BdrvChild *parent;
} BdrvDrainBounce;

static void bdrv_co_drain_bh_cb(void *opaque)
{
    BdrvDrainBounce *data = static_cast<BdrvDrainBounce *>(opaque);
    BlockDriverState *bs = data->bs;

    if (bs) {
        // Drops the count that bdrv_co_yield_to_drain raised. This has to come before the begin: a
        // polling begin waits for in_flight to reach zero and would otherwise wait for its own
        // request.
        bdrv_dec_in_flight(bs);
        if (data->begin) {
            bdrv_do_drained_begin(bs, data->parent, data->poll);
        } else {
            assert(!data->poll);
            bdrv_do_drained_end(bs, data->parent);
        }
    } else {
        // Without a node only a begin can arrive, since bdrv_drain_all_end does not bounce and
        // must be called from the main thread.
        assert(data->begin);
        bdrv_drain_all_begin();
    }
    // data lives on the sleeping coroutine's stack, so done is set first and nothing may touch
    // data after the wake.
    data->done = true;
    aio_co_wake(data->co);
}

/*
 * Drained sections begin and end in the main thread: a coroutine hands its
 * request to a bottom half there and sleeps until it is carried out. The
 * node's in_flight stays raised meanwhile, so it is not idle and not gone.
 */
static void bdrv_co_yield_to_drain(BlockDriverState *bs, bool begin, BdrvChild *parent,
                                   bool poll)
{
    // Can live on the stack because this function does not return before the bottom half has
    // finished with it.
    BdrvDrainBounce data = {
        .co = yova_coroutine_self(),
        .bs = bs,
        .done = false,
        .begin = begin,
        .poll = poll,
        .parent = parent,
    };

    if (bs) {
        bdrv_inc_in_flight(bs);
    }
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), bdrv_co_drain_bh_cb, &data, "cb");
    yova_coroutine_yield();
    /* Only the bottom half may wake us. */
    assert(data.done);
}

// Sections nest through quiesce_counter. With two begins it goes 0, 1, 2, and only the first
// quiesces the parents and calls the driver; with two ends it goes 2, 1, 0, and only the last
// releases them. Each begin therefore needs exactly one end.
void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll)
{
    if (yova_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true, parent, poll);
        return;
    }
    GLOBAL_STATE_CODE();
    if (bs->quiesce_counter++ == 0) {
        // The guard ends with this block, before the polling below. Waiting with the graph lock
        // held could block the work being waited for.
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        BdrvChild *c;

        /* Parents stop sending first, then the driver stops its own work. */
        YLIST_FOREACH (c, &bs->parents, next_parent) {
            if (c != parent) {
                bdrv_parent_drained_begin_single(c);
            }
        }
        if (bs->drv && bs->drv->bdrv_drain_begin) {
            bs->drv->bdrv_drain_begin(bs);
        }
    }
    // Also done by a nested begin: the outer section may have been started without polling, so a
    // raised counter does not prove that the node is idle.
    if (poll) {
        AIO_WAIT_WHILE(bdrv_get_aio_context(bs), bdrv_drain_poll_top_level(bs, parent));
    }
}

// Undoes the begin in the opposite order: the driver resumes first, so it is ready by the time the
// parents may send requests again. There is nothing to wait for, hence no poll argument.
void bdrv_do_drained_end(BlockDriverState *bs, BdrvChild *parent)
{
    if (yova_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, false, parent, false);
        return;
    }
    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    if (--bs->quiesce_counter == 0) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        BdrvChild *c;

        if (bs->drv && bs->drv->bdrv_drain_end) {
            bs->drv->bdrv_drain_end(bs);
        }
        YLIST_FOREACH (c, &bs->parents, next_parent) {
            if (c != parent) {
                bdrv_parent_drained_end_single(c);
            }
        }
    }
}

// Stops new work but returns while requests may still be running. Callers that need an idle node
// must poll afterwards.
void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent)
{
    bdrv_do_drained_begin(bs, parent, false);
}

void bdrv_drained_begin(BlockDriverState *bs)
{
    bdrv_do_drained_begin(bs, NULL, true);
}

void bdrv_drained_end(BlockDriverState *bs)
{
    bdrv_do_drained_end(bs, NULL);
}

// Waits for the requests running now and lets traffic resume at once. The node may be busy again
// on return; use a begin and end pair to keep it idle.
void bdrv_drain(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

// Walks down through the children recursively, so it checks the whole subtree below the node. It
// only asserts and waits for nothing, so the drain must already be complete.
void bdrv_drain_assert_idle(BlockDriverState *bs)
{
    BdrvChild *c;

    assert(std::atomic_ref(bs->in_flight).load() == 0);
    YLIST_FOREACH (c, &bs->children, next) {
        bdrv_drain_assert_idle(c->bs);
    }
}

// Quiesces every node without waiting for any. Polling inside the loop would wait on one node
// while others were still accepting work that could feed it. The caller polls once all are quiet.
void bdrv_drain_all_begin_nopoll(void)
{
    GLOBAL_STATE_CODE();
    assert(yova_get_current_aio_context() == yova_get_aio_context());
    assert(bdrv_drain_all_count < INT_MAX);
    // Raised before the first node is quiesced and lowered in bdrv_drain_all_end after the last
    // one is released, so a nonzero value covers the whole section.
    bdrv_drain_all_count++;
    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_do_drained_begin(bs, NULL, false);
    }
}

/* Whether some node is still busy; parents that are nodes are drained themselves. */
static bool bdrv_drain_all_poll(void)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    bool busy = false;

    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        // Collected with |= instead of returning early, so every node's parents get their poll
        // callback in each round.
        busy |= bdrv_drain_poll(bs, NULL, true);
    }
    return busy;
}

// Works in three steps: quiesce all nodes, poll until none is busy, then assert that each node and
// its children are idle. From a coroutine the whole sequence runs in the main context through the
// bottom half, with no node given.
void bdrv_drain_all_begin(void)
{
    if (yova_in_coroutine()) {
        bdrv_co_yield_to_drain(NULL, true, NULL, true);
        return;
    }
    bdrv_drain_all_begin_nopoll();
    AIO_WAIT_WHILE(NULL, bdrv_drain_all_poll());
    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_drain_assert_idle(bs);
    }
}

void bdrv_drain_all_end(void)
{
    GLOBAL_STATE_CODE();
    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_do_drained_end(bs, NULL);
    }
    assert(yova_get_current_aio_context() == yova_get_aio_context());
    assert(bdrv_drain_all_count > 0);
    bdrv_drain_all_count--;
}

void bdrv_drain_all(void)
{
    GLOBAL_STATE_CODE();
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}

// Releases what is left of the drained sections of a node without references. One end is called
// per nesting level: a quiesce_counter of 3 takes three rounds, and only the last, from 1 to 0,
// resumes the driver and the parents.
void bdrv_drain_all_end_quiesce(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    assert(bs->refcnt == 0);
    while (bs->quiesce_counter) {
        bdrv_do_drained_end(bs, NULL);
    }
}

// A counter, so that several users can ask for copy-on-read independently. bdrv_co_preadv_part
// adds the copy-on-read flag to reads while it is above zero.
void bdrv_enable_copy_on_read(BlockDriverState *bs)
{
    int count = std::atomic_ref(bs->copy_on_read).fetch_add(1) + 1;
    trace_bdrv_enable_copy_on_read(count);
}

void bdrv_disable_copy_on_read(BlockDriverState *bs)
{
    int count = std::atomic_ref(bs->copy_on_read).fetch_sub(1) - 1;
    trace_bdrv_disable_copy_on_read(count);
    // fetch_sub returns the old value, so count is the new one. Below zero means a disable without
    // its enable.
    assert(count >= 0);
}

/* ---- Buffers aligned for a node ---- */

void *yova_blockalign(BlockDriverState *bs, size_t size)
{
    return yova_memalign(bdrv_opt_mem_align(bs), size);
}

void *yova_blockalign0(BlockDriverState *bs, size_t size)
{
    return memset(yova_blockalign(bs, size), 0, size);
}

// For sizes where running out of memory is a normal error: the caller gets null and must handle
// it. A size of zero is raised to one alignment unit, so that asking for nothing is still a real
// allocation.
void *yova_try_blockalign(BlockDriverState *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);

    assert(align > 0);
    return yova_try_memalign(align, size ? size : align);
}

void *yova_try_blockalign0(BlockDriverState *bs, size_t size)
{
    void *mem = yova_try_blockalign(bs, size);
    // Clears only the requested size, which for a size of zero is nothing, although a whole
    // alignment unit was allocated.
    return mem ? memset(mem, 0, size) : nullptr;
}

/* ---- Size changes ---- */

void bdrv_co_parent_cb_resize(BlockDriverState *bs)
{
    BdrvChild *c;

    // The caller must hold the graph lock, or the list of parents could change under the loop.
    assert_bdrv_graph_readable();
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c->klass->resize) {
            c->klass->resize(c);
        }
    }
}

/* ---- Padding of unaligned requests ---- */

/*
 * Whether bdrv_init_padding would pad [offset, offset + bytes): only then
 * do the read and write entry points build a padding record, so that
 * aligned requests, nearly all of them, neither clear nor finalise one.
 */
static inline bool bdrv_needs_padding(int64_t offset, int64_t bytes, int64_t align)
{
    /* A mask, as bdrv_init_padding's: the alignment is a power of two. */
    return ((offset | bytes) & (align - 1)) != 0;
}

// Computes how far the request is from whole alignment units and allocates a buffer for the edge
// units. It returns false, with a zeroed record, when nothing is needed. With an alignment of 512,
// 1000 bytes at 700 give head 188 and tail 348. The sum is 1536, so the buffer holds two units,
// one for each edge, and the aligned middle unit stays out of it.
bool bdrv_init_padding(BlockDriverState *bs, int64_t offset, int64_t bytes, bool write,
                       BdrvRequestPadding *pad)
{
    int64_t align = bs->bl.request_alignment;

    assert(align <= INT_MAX);
    bdrv_check_request(offset, bytes, &error_abort);
    memset(pad, 0, sizeof(*pad));

    pad->head = offset & (align - 1);
    pad->tail = (offset + bytes) & (align - 1);
    // So far tail is how far the end reaches into its unit; the padding is the rest of that unit.
    // An end at 1700 reaches 164 bytes in, leaving 348.
    if (pad->tail) {
        pad->tail = align - pad->tail;
    }
    if (!pad->head && !pad->tail) {
        return false;
    }
    // An empty request at an unaligned offset would get a head and a tail around nothing. The read
    // and write entry points return 0 for it before coming here.
    assert(bytes);

    int64_t sum = pad->head + bytes + pad->tail;
    pad->buf_size = (sum > align && pad->head && pad->tail) ? 2 * align : align;
    pad->buf = static_cast<uint8_t *>(yova_blockalign(bs, pad->buf_size));
    // True when the buffer covers the entire padded range, so one read fetches both edges. With an
    // alignment of 512, 200 bytes at 100 sum to 512, one unit; 800 bytes at 100 sum to 1024, two
    // adjacent units. Both are read in one go.
    pad->single_read = sum == (int64_t)pad->buf_size;
    if (pad->tail) {
        // The last unit of the buffer. With a buffer of one unit this is its start, and head and
        // tail padding share that unit.
        pad->tail_part = pad->buf + pad->buf_size - align;
    }
    pad->is_write = write;
    return true;
}

// Fills the padding buffer with the node's present contents, so that a write of whole units puts
// back the bytes around the caller's data. It takes its positions from the request's overlap
// range, which bdrv_make_request_serialising has to have rounded to the alignment first.
int bdrv_padding_rmw_read(BdrvChild *child, BdrvTrackedRequest *req, BdrvRequestPadding *pad,
                          bool zero_middle)
{
    BlockDriverState *bs = child->bs;
    uint64_t align = bs->bl.request_alignment;
    struct iovec iov;
    YOVAIOVector local;
    int ret;

    assert(req->serialising && pad->buf);

    // single_read is tested as well because a request with only a tail can fit one unit: 100 bytes
    // at 0 with an alignment of 512 have no head, yet this read serves them.
    if (pad->head || pad->single_read) {
        size_t bytes = pad->single_read ? pad->buf_size : align;
        bool tail_too = pad->single_read && pad->tail;

        yova_iovec_init_buf(&local, &iov, pad->buf, bytes);
        if (pad->head) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
        }
        if (tail_too) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        }
        ret = bdrv_aligned_preadv(child, req, req->overlap_offset, bytes, align, &local, 0,
                                  BdrvRequestFlags(0));
        if (ret < 0) {
            return ret;
        }
        if (pad->head) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);
        }
        if (tail_too) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
        }
    }

    if (pad->tail && !pad->single_read) {
        yova_iovec_init_buf(&local, &iov, pad->tail_part, align);
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        // The last unit of the rounded range. For 1000 bytes at 700 and an alignment of 512, the
        // overlap range is 1536 bytes from 512, so the tail unit is read at 512 + 1536 - 512 =
        // 1536.
        ret = bdrv_aligned_preadv(child, req, req->overlap_offset + req->overlap_bytes - align,
                                  align, align, &local, 0, BdrvRequestFlags(0));
        if (ret < 0) {
            return ret;
        }
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
    }

    // For zero writes: clears the part of the buffer that belongs to the request and keeps the
    // padding. In the case of 1000 bytes at 700 with 512-byte units, that is 1024 - 188 - 348 =
    // 488 bytes from position 188, running across both edge units.
    if (zero_middle) {
        memset(pad->buf + pad->head, 0, pad->buf_size - pad->head - pad->tail);
    }
    return 0;
}

// Must run after the driver is done and before the caller looks at its data, since collapsed
// elements of a read are filled only here. The record is cleared at the end, so a second call
// finds no buffers and returns.
void bdrv_padding_finalize(BdrvRequestPadding *pad)
{
    /* Nothing was allocated: the record is still as zeroed as it would be left. */
    if (!pad->collapse_buf && !pad->buf) {
        return;
    }
    if (pad->collapse_buf) {
        if (!pad->is_write) {
            /* The caller's collapsed elements get what the driver read into the bounce element. */
            yova_iovec_from_buf(&pad->collapsed_vector, 0, pad->collapse_buf,
                                pad->collapse_size);
        }
        yova_vfree(pad->collapse_buf);
        yova_iovec_destroy(&pad->collapsed_vector);
    }
    if (pad->buf) {
        yova_vfree(pad->buf);
        yova_iovec_destroy(&pad->local_yiov);
    }
    memset(pad, 0, sizeof(*pad));
}

/*
 * Builds local_yiov: head padding, the caller's niov elements from
 * iov_offset for bytes, tail padding. A vector that would exceed the
 * element limit gets its first elements gathered into one bounce element:
 * one or two of them when the padding pushed it over, as many as it takes
 * when the caller's vector was already longer than the limit.
 */
static int bdrv_create_padded_yiov(BlockDriverState *bs, BdrvRequestPadding *pad,
                                   struct iovec *iov, int niov, size_t iov_offset, size_t bytes)
{
    // Written as subtractions so that the test itself cannot wrap around when the three lengths
    // add up to more than size_t holds.
    if (pad->head > SIZE_MAX - pad->tail || bytes > SIZE_MAX - pad->head - pad->tail) {
        return -EINVAL;
    }

    int padded_niov = !!pad->head + niov + !!pad->tail;
    int local_niov = MIN(padded_niov, BDRV_PADDING_MAX_IOV);
    yova_iovec_init(&pad->local_yiov, local_niov);
    if (pad->head) {
        yova_iovec_add(&pad->local_yiov, pad->buf, pad->head);
    }

    int surplus = padded_niov - local_niov;
    if (surplus > 0) {
        // One more than the surplus, because the bounce element takes a slot itself. If the
        // caller's vector is exactly at the limit and both paddings are added, the surplus is 2
        // and three elements become one: head, bounce, the remaining limit - 3 and tail add up to
        // the limit.
        int collapse_count = surplus + 1;

        yova_iovec_init(&pad->collapsed_vector, collapse_count);
        yova_iovec_concat_iov(&pad->collapsed_vector, iov, collapse_count, iov_offset, bytes);
        pad->collapse_size = pad->collapsed_vector.size;
        pad->collapse_buf = static_cast<uint8_t *>(yova_blockalign(bs, pad->collapse_size));
        // A write needs the caller's data in the bounce buffer before the driver runs. A read is
        // copied the other way in bdrv_padding_finalize.
        if (pad->is_write) {
            yova_iovec_to_buf(&pad->collapsed_vector, 0, pad->collapse_buf, pad->collapse_size);
        }
        yova_iovec_add(&pad->local_yiov, pad->collapse_buf, pad->collapse_size);

        iov += collapse_count;
        niov -= collapse_count;
        // The offset applied to the first element, which the collapsed vector has consumed; what
        // remains starts at the beginning of an element.
        iov_offset = 0;
        bytes -= pad->collapse_size;
    }

    yova_iovec_concat_iov(&pad->local_yiov, iov, niov, iov_offset, bytes);
    if (pad->tail) {
        // The tail padding is the end of the last edge unit: for a 1024-byte buffer and a tail of
        // 348 it starts at position 676.
        yova_iovec_add(&pad->local_yiov, pad->buf + pad->buf_size - pad->tail, pad->tail);
    }
    assert(pad->local_yiov.niov == local_niov);
    return 0;
}

// Rewrites the caller's vector, offset, length and flags in place to the padded request: 1000
// bytes at 700 become 1536 bytes at 512 with an alignment of 512. After a success that padded, pad
// owns the new vector and its buffers, and the caller must finalise it. After a failure it needs
// no finalising.
int bdrv_pad_request(BlockDriverState *bs, YOVAIOVector **yiov, size_t *yiov_offset,
                     int64_t *offset, int64_t *bytes, bool write, BdrvRequestPadding *pad,
                     bool *padded, BdrvRequestFlags *flags)
{
    int ret = bdrv_check_request32(*offset, *bytes, *yiov, *yiov_offset);
    if (ret < 0) {
        return ret;
    }
    if (!bdrv_init_padding(bs, *offset, *bytes, write, pad)) {
        if (padded) {
            *padded = false;
        }
        return 0;
    }

    // Without a vector only the range is widened; the padding buffer exists all the same.
    if (*yiov) {
        size_t head, tail;
        int niov;
        struct iovec *sliced =
            yova_iovec_slice(*yiov, *yiov_offset, *bytes, &head, &tail, &niov);

        ret = bdrv_create_padded_yiov(bs, pad, sliced, niov, head, *bytes);
        if (ret < 0) {
            bdrv_padding_finalize(pad);
            return ret;
        }
        *yiov = &pad->local_yiov;
        *yiov_offset = 0;
    }

    *bytes += pad->head + pad->tail;
    *offset -= pad->head;
    if (padded) {
        *padded = true;
    }
    if (flags) {
        /* The bounce buffers are not in the caller's registered memory. */
        *flags = BdrvRequestFlags(*flags & ~BDRV_REQ_REGISTERED_BUF);
    }
    return 0;
}

/* ---- Driver slots ---- */

void bdrv_co_io_em_complete(void *opaque, int ret)
{
    BdrvAioCompletion *co = static_cast<BdrvAioCompletion *>(opaque);

    // Stored before the wake, since the coroutine reads it as soon as it runs and the record
    // disappears when it returns.
    co->ret = ret;
    aio_co_wake(co->coroutine);
}

/* The temporary slice for slots that cannot take a vector offset; destroyed by the caller. */
static YOVAIOVector *bdrv_slice_for_slot(YOVAIOVector *yiov, size_t yiov_offset, int64_t bytes,
                                         YOVAIOVector *local)
{
    // The vector already matches the range, so it is passed through and local stays unused.
    // Callers compare the result with the address of local to know whether there is a slice to
    // destroy.
    if (yiov_offset == 0 && (size_t)bytes == yiov->size) {
        return yiov;
    }
    yova_iovec_init_slice(local, yiov, yiov_offset, bytes);
    return local;
}

// The oldest slots count in sectors. The shifts that convert offset and length would silently drop
// an unaligned remainder.
static void bdrv_assert_sector_request(int64_t offset, int64_t bytes)
{
    assert(YOVA_IS_ALIGNED(offset, (int64_t)BDRV_SECTOR_SIZE));
    assert(YOVA_IS_ALIGNED(bytes, (int64_t)BDRV_SECTOR_SIZE));
    assert(bytes <= BDRV_REQUEST_MAX_BYTES);
}

/* Submits a callback-style request and sleeps until it completes. */
template <typename Submit>
static int bdrv_co_aio_call(Submit submit)
{
    // The record lives on the coroutine's stack and stays valid because the coroutine sleeps until
    // the callback has run.
    BdrvAioCompletion co = {yova_coroutine_self(), -EINPROGRESS};

    // A refused submission has no completion to wait for, so yielding here would sleep forever.
    if (!submit(bdrv_co_io_em_complete, &co)) {
        return -EIO;
    }
    yova_coroutine_yield();
    return co.ret;
}

/* The slots after the part slot, for a range that is not the whole vector or older slot kinds. */
static __attribute__((noinline)) int
bdrv_driver_preadv_slot(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;
    YOVAIOVector local = {};
    int ret;

    YOVAIOVector *v = bdrv_slice_for_slot(yiov, yiov_offset, bytes, &local);
    if (drv->bdrv_co_preadv) {
        ret = drv->bdrv_co_preadv(bs, offset, bytes, v, flags);
    } else if (drv->bdrv_aio_preadv) {
        ret = bdrv_co_aio_call([&](BlockCompletionFunc *cb, void *opaque) {
            return drv->bdrv_aio_preadv(bs, offset, bytes, v, flags, cb, opaque);
        });
    } else {
        bdrv_assert_sector_request(offset, bytes);
        assert(drv->bdrv_co_readv);
        ret = drv->bdrv_co_readv(bs, offset >> BDRV_SECTOR_BITS, bytes >> BDRV_SECTOR_BITS, v);
    }
    if (v == &local) {
        yova_iovec_destroy(&local);
    }
    return ret;
}

int bdrv_driver_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;

    bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, &error_abort);
    // For reads an unsupported flag is a caller's error, whereas bdrv_driver_pwritev masks such
    // flags off.
    assert(!(flags & ~bs->supported_read_flags));
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_preadv_part) {
        return drv->bdrv_co_preadv_part(bs, offset, bytes, yiov, yiov_offset, flags);
    }
    /*
     * The whole vector to the plain slot, what most reads of drivers and
     * filters without the part slot are: no slice to build and free, and
     * no frame of our own around the driver's.
     */
    if (drv->bdrv_co_preadv && yiov_offset == 0 && (size_t)bytes == yiov->size) {
        return drv->bdrv_co_preadv(bs, offset, bytes, yiov, flags);
    }
    return bdrv_driver_preadv_slot(bs, offset, bytes, yiov, yiov_offset, flags);
}

// Hands the request to the first slot the driver has: with a vector offset, with a plain vector,
// callback style, and last by sectors. Forced unit access that the driver lacks is replaced by a
// flush after a successful write.
int bdrv_driver_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;
    bool emulate_fua = false;
    YOVAIOVector local = {};
    int ret;

    bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, &error_abort);
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A node opened to ignore flushes drops forced unit access before the next test, so no
    // emulating flush is issued for it either.
    if (bs->open_flags & BDRV_O_CACHE_NO_FLUSH) {
        flags = BdrvRequestFlags(flags & ~BDRV_REQ_FORCE_UNIT_ACCESS);
    }
    if ((flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
        !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
        flags = BdrvRequestFlags(flags & ~BDRV_REQ_FORCE_UNIT_ACCESS);
        emulate_fua = true;
    }
    flags = BdrvRequestFlags(flags & bs->supported_write_flags);
    // Built after the flag handling, so that it covers both a native and an emulated forced unit
    // access. It lives until the function returns, which is after the emulating flush.
    BdrvFuaWrite fua(bs, emulate_fua || (flags & BDRV_REQ_FORCE_UNIT_ACCESS));

    YOVAIOVector *v = yiov;
    if (drv->bdrv_co_pwritev_part) {
        ret = drv->bdrv_co_pwritev_part(bs, offset, bytes, yiov, yiov_offset, flags);
    } else {
        v = bdrv_slice_for_slot(yiov, yiov_offset, bytes, &local);
        if (drv->bdrv_co_pwritev) {
            ret = drv->bdrv_co_pwritev(bs, offset, bytes, v, flags);
        } else if (drv->bdrv_aio_pwritev) {
            ret = bdrv_co_aio_call([&](BlockCompletionFunc *cb, void *opaque) {
                return drv->bdrv_aio_pwritev(bs, offset, bytes, v, flags, cb, opaque);
            });
        } else {
            bdrv_assert_sector_request(offset, bytes);
            assert(drv->bdrv_co_writev);
            ret = drv->bdrv_co_writev(bs, offset >> BDRV_SECTOR_BITS, bytes >> BDRV_SECTOR_BITS,
                                      v, flags);
        }
    }
    if (ret == 0 && emulate_fua) {
        ret = bdrv_co_flush(bs);
    }
    if (v == &local) {
        yova_iovec_destroy(&local);
    }
    return ret;
}

int bdrv_driver_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, size_t yiov_offset)
{
    BlockDriver *drv = bs->drv;
    YOVAIOVector local = {};
    int ret;

    bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, &error_abort);
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_pwritev_compressed_part) {
        return drv->bdrv_co_pwritev_compressed_part(bs, offset, bytes, yiov, yiov_offset);
    }
    // There is no fallback to an uncompressed write; the caller gets the error.
    if (!drv->bdrv_co_pwritev_compressed) {
        return -ENOTSUP;
    }
    YOVAIOVector *v = yiov;
    if (yiov_offset) {
        yova_iovec_init_slice(&local, yiov, yiov_offset, bytes);
        v = &local;
    }
    ret = drv->bdrv_co_pwritev_compressed(bs, offset, bytes, v);
    if (v == &local) {
        yova_iovec_destroy(&local);
    }
    return ret;
}

/* ---- Aligned read ---- */

static int64_t bdrv_max_transfer(BlockDriverState *bs, int64_t align)
{
    // A max_transfer of 0 means no limit of the node's own, which leaves INT_MAX. Rounding down
    // keeps split pieces aligned: with an alignment of 512, 2147483647 becomes 2147483136.
    uint32_t max = bs->bl.max_transfer ? MIN(bs->bl.max_transfer, (uint32_t)INT_MAX) : INT_MAX;
    return ROUND_DOWN((int64_t)max, align);
}

static void bdrv_assert_aligned(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                int64_t align)
{
    assert(is_power_of_2(align));
    assert((offset & (align - 1)) == 0);
    assert((bytes & (align - 1)) == 0);
    assert((bs->open_flags & BDRV_O_NO_IO) == 0);
}

/* Copy-on-read: serialised against writes to the same clusters. 1: go on and read plainly. */
static int bdrv_aligned_preadv_cor(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                                   int64_t bytes, YOVAIOVector *yiov, size_t yiov_offset,
                                   BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int64_t pnum;

    bdrv_make_request_serialising(req, bdrv_get_cluster_size(bs));
    int ret = bdrv_co_is_allocated(bs, offset, bytes, &pnum);
    if (ret < 0) {
        return ret;
    }
    // If any part of the range is unallocated, the copy covers the whole range and also fills the
    // caller's vector. pnum shorter than bytes means that only the beginning is known to be
    // allocated.
    if (!ret || pnum != bytes) {
        ret = bdrv_co_do_copy_on_readv(child, offset, bytes, yiov, yiov_offset, flags);
        return ret < 0 ? ret : 0;
    }
    // Everything is allocated already. A prefetch wants no data and is finished, while a normal
    // read returns 1 to continue on the plain path.
    return (flags & BDRV_REQ_PREFETCH) ? 0 : 1;
}

// Reads a range of whole alignment units: first it settles copy-on-read or waits for serialising
// requests, then it splits by the transfer limit and fills what lies beyond the node's end with
// zeroes.
int bdrv_aligned_preadv(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                        int64_t bytes, int64_t align, YOVAIOVector *yiov, size_t yiov_offset,
                        BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int ret;

    bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, &error_abort);
    bdrv_assert_aligned(bs, offset, bytes, align);
    assert(!(flags & ~(BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH | BDRV_REQ_REGISTERED_BUF |
                       BDRV_REQ_WRITE_COMPRESSED)));
    assert(!(flags & BDRV_REQ_WRITE_COMPRESSED) || (flags & BDRV_REQ_COPY_ON_READ));
    int64_t max_transfer = bdrv_max_transfer(bs, align);

    if (flags & BDRV_REQ_COPY_ON_READ) {
        flags = BdrvRequestFlags(flags & ~BDRV_REQ_COPY_ON_READ);
        ret = bdrv_aligned_preadv_cor(child, req, offset, bytes, yiov, yiov_offset, flags);
        if (ret <= 0) {
            return ret;
        }
    } else {
        bdrv_wait_serialising_requests(req);
    }

    // Asked after the wait, so that a serialising request which changed the length has finished.
    int64_t total_bytes = bdrv_co_getlength(bs);
    if (total_bytes < 0) {
        return total_bytes;
    }
    assert(!(flags & ~(bs->supported_read_flags | BDRV_REQ_REGISTERED_BUF)));

    // How much may be asked of the driver, counted to the end of the unit that holds the node's
    // end. With a length of 1000, an alignment of 512 and 1024 bytes read at 512, it is 488
    // rounded up to 512: the driver serves the first 512 bytes and the rest becomes zeroes. An
    // offset beyond the end gives 0.
    int64_t max_bytes = ROUND_UP(MAX((int64_t)0, total_bytes - offset), align);
    if (bytes <= max_bytes && bytes <= max_transfer) {
        ret = bdrv_driver_preadv(bs, offset, bytes, yiov, yiov_offset, flags);
        return ret < 0 ? ret : 0;
    }

    for (int64_t done = 0; done < bytes;) {
        int64_t num = bytes - done;
        if (max_bytes) {
            num = MIN(num, MIN(max_bytes, max_transfer));
            assert(num);
            ret = bdrv_driver_preadv(bs, offset + done, num, yiov, yiov_offset + done, flags);
            if (ret < 0) {
                return ret;
            }
            max_bytes -= num;
        } else {
            /* Past the node's end: nothing to ask the driver. */
            yova_iovec_memset(yiov, yiov_offset + done, 0, num);
        }
        done += num;
    }
    return 0;
}

/* ---- Write preparation and completion ---- */

int bdrv_co_write_req_prepare(BdrvChild *child, int64_t offset, int64_t bytes,
                              BdrvTrackedRequest *req, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;

    bdrv_check_request(offset, bytes, &error_abort);
    if (bdrv_is_read_only(bs)) {
        return -EPERM;
    }
    assert(!(bs->open_flags & BDRV_O_INACTIVE));
    assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    assert(!(flags & ~BDRV_REQ_MASK));
    assert(!((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)));

    if (flags & BDRV_REQ_SERIALISING) {
        /* Asked before taking reqs_lock: the driver may yield. */
        int64_t cluster_size = bdrv_get_cluster_size(bs);
        // Marking, searching and waiting happen under one hold of the lock. Otherwise another
        // request could slip in between the search for a conflict and the wait.
        YovaMutexGuard guard(&bs->reqs_lock);

        // Has to precede the search, because two requests conflict only if at least one of them is
        // serialising.
        tracked_request_set_serialising(req, cluster_size);
        if ((flags & BDRV_REQ_NO_WAIT) && bdrv_find_conflicting_request(req)) {
            return -EBUSY;
        }
        bdrv_wait_serialising_requests_locked(req);
    } else {
        bdrv_wait_serialising_requests(req);
    }

    // The tracked range must enclose what is about to be written; otherwise overlapping requests
    // would not notice this one.
    assert(req->overlap_offset <= offset);
    assert(offset + bytes <= req->overlap_offset + req->overlap_bytes);
    // Writing past the current end grows the node, which needs the resize permission in addition
    // to the write permission.
    assert(offset + bytes <= bs->total_sectors * (int64_t)BDRV_SECTOR_SIZE ||
           (child->perm & BLK_PERM_RESIZE));

    switch (req->type) {
    case BDRV_TRACKED_WRITE:
    case BDRV_TRACKED_DISCARD:
        if (flags & BDRV_REQ_UNCHANGED_DATA) {
            assert(child->perm & (BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE));
        } else {
            assert(child->perm & BLK_PERM_WRITE);
        }
        bdrv_write_threshold_check_write(bs, offset, bytes);
        return 0;
    case BDRV_TRACKED_TRUNCATE:
        assert(child->perm & BLK_PERM_RESIZE);
        return 0;
    default:
        abort();
    }
}

// Updates the node's records after a write-like request, failed ones included: a failed write may
// have changed part of its range, so the range is still marked dirty. The size changes only on
// success.
void bdrv_co_write_req_finish(BdrvChild *child, int64_t offset, int64_t bytes,
                              BdrvTrackedRequest *req, int ret)
{
    BlockDriverState *bs = child->bs;
    int64_t end_sectors = DIV_ROUND_UP(offset + bytes, (int64_t)BDRV_SECTOR_SIZE);

    std::atomic_ref(bs->write_gen).fetch_add(1);

    /* A discard never grows the node. */
    if (ret == 0 && (req->type == BDRV_TRACKED_TRUNCATE ||
                     (req->type != BDRV_TRACKED_DISCARD && end_sectors > bs->total_sectors))) {
        // Set before the parents are told, so that their resize callbacks see the new size. A
        // truncation may set it lower as well as higher; a write only raises it.
        bs->total_sectors = end_sectors;
        bdrv_co_parent_cb_resize(bs);
        bdrv_dirty_bitmap_truncate(bs, end_sectors * BDRV_SECTOR_SIZE);
    }
    if (!req->bytes) {
        return;
    }
    switch (req->type) {
    case BDRV_TRACKED_WRITE: {
        std::atomic_ref highest(bs->wr_highest_offset);
        uint64_t end = offset + bytes;
        uint64_t seen = highest.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: if it was 4096, end
        // is 8192 and another request has stored 16384 meanwhile, the loop stops and keeps the
        // larger value.
        while (seen < end && !highest.compare_exchange_weak(seen, end)) {
        }
        bdrv_set_dirty(bs, offset, bytes);
        break;
    }
    case BDRV_TRACKED_DISCARD:
        bdrv_set_dirty(bs, offset, bytes);
        break;
    default:
        break;
    }
}

/* ---- Aligned write ---- */

static bool bdrv_detect_zeroes(BlockDriverState *bs, YOVAIOVector *yiov, size_t yiov_offset,
                               int64_t bytes, BdrvRequestFlags *flags)
{
    // The scan of the data comes last because it is the costly test. The test for a zero write
    // comes first and also protects the scan from the null vector such writes carry.
    if ((*flags & BDRV_REQ_WRITE_ZEROES) ||
        bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF ||
        !bs->drv->bdrv_co_pwrite_zeroes || !yova_iovec_is_zero(yiov, yiov_offset, bytes)) {
        return false;
    }
    // The registered-buffer flag has to go, because bdrv_co_do_pwrite_zeroes rejects it with
    // -EINVAL.
    unsigned f = (*flags | BDRV_REQ_WRITE_ZEROES) & ~BDRV_REQ_REGISTERED_BUF;
    if (bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) {
        f |= BDRV_REQ_ALLOW_UNMAP;
    }
    *flags = BdrvRequestFlags(f);
    return true;
}

/* Pieces of at most max_transfer; forced unit access emulated by one flush after the last. */
static int bdrv_split_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                              int64_t max_transfer, YOVAIOVector *yiov, size_t yiov_offset,
                              BdrvRequestFlags flags)
{
    bool emulated_fua = (flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
                        !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS);

    for (int64_t done = 0; done < bytes;) {
        int64_t num = MIN(bytes - done, max_transfer);
        BdrvRequestFlags piece_flags = flags;

        assert(num);
        // Only the last piece keeps the flag, and bdrv_driver_pwritev turns it into a flush there.
        // Three pieces thus cost one flush, not three. A driver with native support gets the flag
        // on every piece, since each must be durable by itself.
        if (num < bytes - done && emulated_fua) {
            piece_flags = BdrvRequestFlags(flags & ~BDRV_REQ_FORCE_UNIT_ACCESS);
        }
        int ret =
            bdrv_driver_pwritev(bs, offset + done, num, yiov, yiov_offset + done, piece_flags);
        // Pieces before the failing one have already been written, so a failed request may be
        // partly on the node.
        if (ret < 0) {
            return ret;
        }
        done += num;
    }
    return 0;
}

// Common final step of data and zero writes: prepare, write, record. Both range ends must be
// aligned, and the request must already be tracked.
int bdrv_aligned_pwritev(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                         int64_t bytes, int64_t align, YOVAIOVector *yiov, size_t yiov_offset,
                         BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int ret;

    bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, &error_abort);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    bdrv_assert_aligned(bs, offset, bytes, align);
    int64_t max_transfer = bdrv_max_transfer(bs, align);

    ret = bdrv_co_write_req_prepare(child, offset, bytes, req, flags);
    if (ret == 0) {
        bdrv_detect_zeroes(bs, yiov, yiov_offset, bytes, &flags);
        if (flags & BDRV_REQ_WRITE_ZEROES) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_ZERO);
            ret = bdrv_co_do_pwrite_zeroes(bs, offset, bytes, flags);
        } else if (flags & BDRV_REQ_WRITE_COMPRESSED) {
            ret = bdrv_driver_pwritev_compressed(bs, offset, bytes, yiov, yiov_offset);
        } else {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV);
            ret = bytes <= max_transfer
                      ? bdrv_driver_pwritev(bs, offset, bytes, yiov, yiov_offset, flags)
                      : bdrv_split_pwritev(bs, offset, bytes, max_transfer, yiov, yiov_offset,
                                           flags);
        }
    }
    bdrv_co_debug_event(bs, BLKDBG_PWRITEV_DONE);
    // Done before the finish step, which takes exactly 0 as success when it decides whether to
    // update the node's size.
    if (ret > 0) {
        ret = 0;
    }
    // Reached after a failed preparation too; the error in ret keeps the size unchanged.
    bdrv_co_write_req_finish(child, offset, bytes, req, ret);
    return ret;
}

/* ---- Entry points ---- */

int bdrv_co_preadv_part(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    BdrvTrackedRequest req;
    BdrvRequestPadding pad;
    bool padded = false;

    trace_bdrv_co_preadv_part(bs, offset, bytes, flags);
    if (!bdrv_co_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request32(offset, bytes, yiov, yiov_offset);
    if (ret < 0) {
        return ret;
    }
    if (bytes == 0 && !YOVA_IS_ALIGNED(offset, align)) {
        /* Nothing to read, and nothing to align it to. */
        return 0;
    }

    // Raised before padding and dropped after finalising, so a drained section does not see the
    // node as idle while the caller's buffers are still in use.
    bdrv_inc_in_flight(bs);
    if (std::atomic_ref(bs->copy_on_read).load(std::memory_order_relaxed)) {
        flags = BdrvRequestFlags(flags | BDRV_REQ_COPY_ON_READ);
    }
    if (bdrv_needs_padding(offset, bytes, align)) {
        ret = bdrv_pad_request(bs, &yiov, &yiov_offset, &offset, &bytes, false, &pad, &padded,
                               &flags);
    }
    // If padding failed, bdrv_pad_request has cleaned up after itself and padded is still false,
    // so only in_flight has to be undone. The request is tracked with its padded range, because
    // that is what the driver will be asked for.
    if (ret == 0) {
        tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_READ);
        ret = bdrv_aligned_preadv(child, &req, offset, bytes, align, yiov, yiov_offset, flags);
        tracked_request_end(&req);
        if (padded) {
            bdrv_padding_finalize(&pad);
        }
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags)
{
    return bdrv_co_preadv_part(child, offset, bytes, yiov, 0, flags);
}

/*
 * While a stream job throttles on them, writes that touch unallocated
 * ranges are counted for their duration. True when this one was.
 */
static bool bdrv_cor_count_write(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    if (!bs->cor_requests_tracking || bytes < 1) {
        return false;
    }
    for (int64_t done = 0; done < bytes;) {
        int64_t pnum = 0;
        int ret = bdrv_co_is_allocated(bs, offset + done, bytes - done, &pnum);
        // An error or a status without progress ends the scan uncounted; without this test a zero
        // pnum would loop forever.
        if (ret < 0 || pnum <= 0) {
            return false;
        }
        // The first unallocated piece settles it: the request is counted once, however many such
        // pieces follow.
        if (ret == 0) {
            std::atomic_ref(bs->cor_requests).fetch_add(1);
            return true;
        }
        done += pnum;
    }
    return false;
}

// Pairs with a true result of bdrv_cor_count_write. The count is lowered before the job is
// rescheduled, so the job finds the new value when it looks again.
void bdrv_cor_uncount_write(BlockDriverState *bs)
{
    std::atomic_ref(bs->cor_requests).fetch_sub(1);
    Job *job = bs->cor_requests_job;
    if (job && job->driver->reschedule) {
        job->driver->reschedule(job);
    }
}

int bdrv_co_pwritev_part(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                         size_t yiov_offset, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    BdrvTrackedRequest req;
    BdrvRequestPadding pad;
    bool padded = false;
    int ret;

    trace_bdrv_co_pwritev_part(bs, offset, bytes, flags);
    if (!bdrv_co_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    if (flags & BDRV_REQ_WRITE_ZEROES) {
        ret = bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, nullptr);
    } else {
        ret = bdrv_check_request32(offset, bytes, yiov, yiov_offset);
    }
    if (ret < 0) {
        return ret;
    }
    // An unaligned zero write needs its edges written as data, which is just the fallback that
    // this flag forbids.
    if ((flags & BDRV_REQ_NO_FALLBACK) && !YOVA_IS_ALIGNED(offset | bytes, align)) {
        return -ENOTSUP;
    }
    if (bytes == 0 && !YOVA_IS_ALIGNED(offset, align)) {
        return 0;
    }
    // Zero writes are not padded here: bdrv_co_do_zero_pwritev builds its own padding, so that the
    // aligned middle can still go through the zero path.
    if (!(flags & BDRV_REQ_WRITE_ZEROES) && bdrv_needs_padding(offset, bytes, align)) {
        ret = bdrv_pad_request(bs, &yiov, &yiov_offset, &offset, &bytes, true, &pad, &padded,
                               &flags);
        // Nothing has been counted or tracked yet, so a failure can return directly.
        if (ret < 0) {
            return ret;
        }
    }

    bdrv_inc_in_flight(bs);
    bool counted = bdrv_cor_count_write(bs, offset, bytes);
    tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_WRITE);

    if (flags & BDRV_REQ_WRITE_ZEROES) {
        assert(!padded);
        ret = bdrv_co_do_zero_pwritev(child, offset, bytes, flags, &req);
    } else {
        ret = 0;
        if (padded) {
            /* Nobody may change the edge units between our read and our write. */
            assert(!(flags & BDRV_REQ_NO_WAIT));
            bdrv_make_request_serialising(&req, align);
            // Fills the padding elements that the vector already points to. Running it after the
            // serialising step matters: bytes read earlier could be stale by the time they are
            // written back.
            ret = bdrv_padding_rmw_read(child, &req, &pad, false);
        }
        if (ret == 0) {
            ret = bdrv_aligned_pwritev(child, &req, offset, bytes, align, yiov, yiov_offset,
                                       flags);
        }
        if (padded) {
            bdrv_padding_finalize(&pad);
        }
    }

    // The request leaves the list before in_flight drops, so a drain that sees zero finds no
    // tracked request of this write.
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    if (counted) {
        bdrv_cor_uncount_write(bs);
    }
    return ret;
}

int bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                    BdrvRequestFlags flags)
{
    return bdrv_co_pwritev_part(child, offset, bytes, yiov, 0, flags);
}

int bdrv_co_pread(BdrvChild *child, int64_t offset, int64_t bytes, void *buf,
                  BdrvRequestFlags flags)
{
    struct iovec iov;
    YOVAIOVector yiov;

    // Vector and element can live on the stack, as the call returns only when the request is
    // complete.
    yova_iovec_init_buf(&yiov, &iov, buf, bytes);
    return bdrv_co_preadv_part(child, offset, bytes, &yiov, 0, flags);
}

int bdrv_co_pwrite(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                   BdrvRequestFlags flags)
{
    struct iovec iov;
    YOVAIOVector yiov;

    // An iovec element has no const form, so the cast is needed to describe a source buffer.
    yova_iovec_init_buf(&yiov, &iov, const_cast<void *>(buf), bytes);
    return bdrv_co_pwritev_part(child, offset, bytes, &yiov, 0, flags);
}

int bdrv_co_pwrite_sync(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                        BdrvRequestFlags flags)
{
    int ret = bdrv_co_pwrite(child, offset, bytes, buf, flags);
    if (ret < 0) {
        return ret;
    }
    // The flush applies to the whole node, not just this range, and is skipped after a failed
    // write.
    return bdrv_co_flush(child->bs);
}
