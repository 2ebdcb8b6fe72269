/*
 * Drained sections of block nodes. A section quiesces the node's
 * parents and tells its driver on the first begin; a polling begin then
 * waits, polling, until no parent is busy and nothing is in flight, woken by
 * bdrv_dec_in_flight's kick. Sections begin and end in the main thread;
 * a coroutine anywhere bounces its request there.
 */
#include "block/io.h"

#include <limits.h>

#include <atomic>

#include "block/graph-lock.h"
#include "block/permission.h"
#include "block/trace.h"
#include "util/async/aio-wait.h"
#include "util/async/coroutine.h"

int bdrv_drain_all_count;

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
    c->quiesced_parent = false;
    if (c->klass->drained_end) {
        c->klass->drained_end(c);
    }
}

bool bdrv_parent_drained_poll_single(BdrvChild *c)
{
    return c->klass->drained_poll ? c->klass->drained_poll(c) : false;
}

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
    return busy || std::atomic_ref(bs->in_flight).load() != 0;
}

static bool bdrv_drain_poll_top_level(BlockDriverState *bs, BdrvChild *ignore)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    return bdrv_drain_poll(bs, ignore, false);
}

void bdrv_inc_in_flight(BlockDriverState *bs)
{
    std::atomic_ref(bs->in_flight).fetch_add(1);
}

void bdrv_wakeup(BlockDriverState *)
{
    aio_wait_kick();
}

void bdrv_dec_in_flight(BlockDriverState *bs)
{
    std::atomic_ref(bs->in_flight).fetch_sub(1);
    bdrv_wakeup(bs);
}

/* A drain request of a coroutine, carried out in the main context. */
typedef struct BdrvDrainBounce {
    Coroutine *co;
    BlockDriverState *bs; /* none for drain-all */
    bool done;
    bool begin;
    bool poll;
    BdrvChild *parent;
} BdrvDrainBounce;

static void bdrv_co_drain_bh_cb(void *opaque)
{
    BdrvDrainBounce *data = static_cast<BdrvDrainBounce *>(opaque);
    BlockDriverState *bs = data->bs;

    if (bs) {
        bdrv_dec_in_flight(bs);
        if (data->begin) {
            bdrv_do_drained_begin(bs, data->parent, data->poll);
        } else {
            assert(!data->poll);
            bdrv_do_drained_end(bs, data->parent);
        }
    } else {
        assert(data->begin);
        bdrv_drain_all_begin();
    }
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

void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll)
{
    if (yova_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true, parent, poll);
        return;
    }
    GLOBAL_STATE_CODE();
    if (bs->quiesce_counter++ == 0) {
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
    if (poll) {
        AIO_WAIT_WHILE(bdrv_get_aio_context(bs), bdrv_drain_poll_top_level(bs, parent));
    }
}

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

void bdrv_drain(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

void bdrv_drain_assert_idle(BlockDriverState *bs)
{
    BdrvChild *c;

    assert(std::atomic_ref(bs->in_flight).load() == 0);
    YLIST_FOREACH (c, &bs->children, next) {
        bdrv_drain_assert_idle(c->bs);
    }
}

void bdrv_drain_all_begin_nopoll(void)
{
    GLOBAL_STATE_CODE();
    assert(yova_get_current_aio_context() == yova_get_aio_context());
    assert(bdrv_drain_all_count < INT_MAX);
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
        busy |= bdrv_drain_poll(bs, NULL, true);
    }
    return busy;
}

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

void bdrv_drain_all_end_quiesce(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    assert(bs->refcnt == 0);
    while (bs->quiesce_counter) {
        bdrv_do_drained_end(bs, NULL);
    }
}

void bdrv_enable_copy_on_read(BlockDriverState *bs)
{
    int count = std::atomic_ref(bs->copy_on_read).fetch_add(1) + 1;
    trace_bdrv_enable_copy_on_read(count);
}

void bdrv_disable_copy_on_read(BlockDriverState *bs)
{
    int count = std::atomic_ref(bs->copy_on_read).fetch_sub(1) - 1;
    trace_bdrv_disable_copy_on_read(count);
    assert(count >= 0);
}
