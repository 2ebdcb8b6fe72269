/*
 * Block backends: creation and release, the lists of all and of named
 * backends, the root edge's class, permissions and activation, the
 * attached device and its callbacks, the I/O status, and the counting and
 * holding back of requests while the backend is drained.
 *
 * The two lists are touched only from the main loop, which the functions
 * that change them assert. A request lowers in_flight and joins
 * queued_requests under queued_requests_lock, and the end of the last
 * drained section raises in_flight for a request before taking it off the
 * queue under the same lock: so a drained section never takes a queued
 * request for idle, and no request can slip onto the queue after the
 * section that would resume it has ended.
 */
#include "block/io/block-backend.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "block/io/block-backend-internal.h"
#include "block/io/block-backend-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/trace.h"
#include "util/emulator.h"
#include "util/async/aio-wait.h"
#include "util/id.h"
#include "util/macros.h"
#include "util/transactions.h"
#include "util/yova-option.h"
#include "yapi/yapi-events-block.h"

/*
 * Main-loop code, coroutines of the main context included (image creation
 * runs there); what edits the graph asserts its own stricter rules.
 */
#define BLK_MAIN_LOOP() assert(yova_in_main_thread())

// Holds each backend from blk_new until blk_delete, in creation order, whether it has a name or
// not. A named backend is on the second list as well, which is why it carries two separate links,
// link and monitor_link.
static YTAILQ_HEAD(, BlockBackend) block_backends = YTAILQ_HEAD_INITIALIZER(block_backends);
static YTAILQ_HEAD(, BlockBackend)
    monitor_block_backends = YTAILQ_HEAD_INITIALIZER(monitor_block_backends);

// The counters are plain fields, reached atomically through short-lived references like this one
// because requests and drained sections may use them from different threads. Code that touches
// such a field directly while others go through a reference would race with them. The operations
// without an explicit memory order are sequentially consistent, which blk_dec_in_flight depends
// on.
static std::atomic_ref<unsigned int> blk_in_flight(BlockBackend *blk)
{
    return std::atomic_ref<unsigned int>(blk->in_flight);
}

static std::atomic_ref<int> blk_quiesce_counter(BlockBackend *blk)
{
    return std::atomic_ref<int>(blk->quiesce_counter);
}

static std::atomic_ref<int> blk_start_request_count(BlockBackend *blk)
{
    return std::atomic_ref<int>(blk->start_request_count);
}

static bool blk_io_limits_active(BlockBackend *blk)
{
    return blk->y_public.throttle_group_member.throttle_state != nullptr;
}

/* The throttle timers fire in the context the backend's requests run in. */
static void blk_io_limits_move_timers(BlockBackend *blk, AioContext *ctx)
{
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;

    // Detaching comes first, so that the group member is never tied to two contexts at once.
    throttle_group_detach_aio_context(tgm);
    throttle_group_attach_aio_context(tgm, ctx);
}

/*
 * A backend may give up its permissions when a device or a name stands for
 * a user that knows what inactivation means, when it only reads, or when
 * its creator allowed it.
 */
static bool blk_can_inactivate(BlockBackend *blk)
{
    if (blk->dev || blk->name) {
        return true;
    }
    // The mask drops the read bit, so perm 0 and perm BLK_PERM_READ_CONSISTENT both pass. Adding
    // BLK_PERM_WRITE or BLK_PERM_RESIZE leaves a bit over, and the answer then depends on
    // blk_set_force_allow_inactivate.
    if (!(blk->perm & ~BLK_PERM_READ_CONSISTENT)) {
        return true;
    }
    return blk->force_allow_inactivate;
}

/* ---- Creation and release ---- */

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm)
{
    BLK_MAIN_LOOP();

    // Zeroed memory supplies the rest of the initial state: no root, no name, no device, all
    // counters at 0 and the I/O status off. The permissions are only recorded here; they reach a
    // node when blk_insert_bs creates the root edge. The caller owns the one reference.
    BlockBackend *blk = g_new0(BlockBackend, 1);
    blk->refcnt = 1;
    blk->ctx = ctx;
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    blk->enable_write_cache = true;
    blk->on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    // With this default, blk_iostatus_enable alone is enough for blk_iostatus_is_enabled to return
    // true; with the report policy on both sides it would stay false.
    blk->on_write_error = BLOCKDEV_ON_ERROR_ENOSPC;

    block_acct_init(&blk->stats);

    yova_mutex_init(&blk->queued_requests_lock);
    yova_co_queue_init(&blk->queued_requests);
    notifier_list_init(&blk->remove_bs_notifiers);
    notifier_list_init(&blk->insert_bs_notifiers);
    YLIST_INIT(&blk->aio_notifiers);

    YTAILQ_INSERT_TAIL(&block_backends, blk, link);
    return blk;
}

// Runs when blk_unref has dropped the last reference. The name and the device are asserted away,
// not cleaned up, so monitor_remove_blk and blk_detach_dev have to be called before that last
// reference goes.
static void blk_delete(BlockBackend *blk)
{
    assert(!blk->refcnt);
    assert(!blk->name);
    assert(!blk->dev);
    if (blk_io_limits_active(blk)) {
        blk_io_limits_disable(blk);
    }
    if (blk->root) {
        blk_remove_bs(blk);
    }
    // Whoever registered a notifier must have removed it by now, since its list entry is linked
    // into the memory freed below. A request still on the queue would likewise wake up with a
    // dangling backend.
    assert(notifier_list_empty(&blk->remove_bs_notifiers));
    assert(notifier_list_empty(&blk->insert_bs_notifiers));
    assert(YLIST_EMPTY(&blk->aio_notifiers));
    assert(yova_co_queue_empty(&blk->queued_requests));

    yova_mutex_destroy(&blk->queued_requests_lock);
    YTAILQ_REMOVE(&block_backends, blk, link);
    if (blk->legacy_dinfo) {
        yova_opts_del(blk->legacy_dinfo->opts);
        g_free(blk->legacy_dinfo);
    }
    block_acct_cleanup(&blk->stats);
    g_free(blk);
}

void blk_ref(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    // A reference can only be added to a live backend; one whose count has reached 0 is already
    // being deleted and cannot be revived.
    assert(blk->refcnt > 0);
    blk->refcnt++;
}

// Null is accepted, which lets bdrv_next release its previous backend without a test on the first
// step. A count of 3 simply becomes 2, but a count of 1 stays at 1 during the drain, so the
// backend is still a valid object for the callbacks that the drain runs.
void blk_unref(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    if (blk->refcnt > 1) {
        blk->refcnt--;
        return;
    }
    /* Requests still completing must not find the backend freed under them. */
    blk_drain(blk);
    // The drain polls, so other code has run in the meantime. It must not have kept a new
    // reference or dropped the caller's.
    assert(blk->refcnt == 1);
    blk->refcnt = 0;
    blk_delete(blk);
}

int blk_get_refcnt(BlockBackend *blk)
{
    return blk ? blk->refcnt : 0;
}

// Null starts the walk and a null result ends it. The returned backend is not referenced, so a
// loop whose body may release backends has to hold its own reference, as bdrv_next does.
BlockBackend *blk_all_next(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk ? YTAILQ_NEXT(blk, link) : YTAILQ_FIRST(&block_backends);
}

// Same protocol as blk_all_next, but over the named backends, so blk must still have its name when
// it is passed in.
BlockBackend *blk_next(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk ? YTAILQ_NEXT(blk, monitor_link) : YTAILQ_FIRST(&monitor_block_backends);
}

// Gives null without a root, and takes no reference on the node. A caller that polls or changes
// the graph while using the node has to take one, as blk_drain does.
BlockDriverState *blk_bs(BlockBackend *blk)
{
    BdrvChild *root = blk->root;
    return root ? root->bs : nullptr;
}

BdrvChild *blk_root(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->root;
}

BlockAcctStats *blk_get_stats(BlockBackend *blk)
{
    return &blk->stats;
}

// Computes the backend's address from that of its embedded member, so stats must be a pointer
// obtained from blk_get_stats and not a free-standing structure.
BlockBackend *blk_from_stats(BlockAcctStats *stats)
{
    return container_of(stats, BlockBackend, stats);
}

BlockBackendPublic *blk_get_public(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return &blk->y_public;
}

/* ---- The root node ---- */

BlockBackend *blk_new_open(const char *filename, const char *reference, YDict *options,
                           int flags, Error **errp)
{
    // The flags build up perm from nothing and narrow shared from everything. For example,
    // BDRV_O_RDWR with BDRV_O_WANT_RESIZE gives read, write and resize, while BDRV_O_RDWR with
    // BDRV_O_NO_IO gives no permission at all.
    uint64_t perm = 0;
    uint64_t shared = BLK_PERM_MASK_ALL;

    BLK_MAIN_LOOP();
    /* A backend opened without I/O only holds the node; it still may resize it. */
    if (!(flags & BDRV_O_NO_IO)) {
        perm |= BLK_PERM_READ_CONSISTENT;
        if (flags & BDRV_O_RDWR) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_O_WANT_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }
    // Other users may then still read, or write without changing the contents, but may neither
    // alter nor resize the image.
    if (flags & BDRV_O_EXCLUSIVE) {
        shared = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED;
    }

    BlockDriverState *bs = bdrv_open(filename, reference, options, flags, errp);
    if (!bs) {
        return nullptr;
    }
    /* Opening may have moved the node to another context. */
    BlockBackend *blk = blk_new(bdrv_get_aio_context(bs), perm, shared);
    blk_insert_bs(blk, bs, errp);
    // The root edge holds a reference of its own, so the one from bdrv_open is dropped whether
    // attaching worked or not. Success is then read from blk->root, which is null exactly when
    // blk_insert_bs has failed.
    bdrv_unref(bs);
    if (!blk->root) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

// Unlike blk_new_open, this leaves the caller's reference to bs alone, as blk_insert_bs takes a
// further one for the edge. On failure the new backend is released again and the caller still has
// its node.
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp)
{
    BLK_MAIN_LOOP();
    BlockBackend *blk = blk_new(bdrv_get_aio_context(bs), perm, shared_perm);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

// blk must not have a root yet, because blk->root is overwritten without looking at its old value.
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    BLK_MAIN_LOOP();
    // The edge's permissions are worked out in local copies. If the node is inactive they become
    // none, but blk->perm and blk->shared_perm keep the wanted values for blk_root_activate to
    // apply later.
    uint64_t perm = blk->perm;
    uint64_t shared_perm = blk->shared_perm;
    bool old_disable_perm = blk->disable_perm;

    /* The edge takes this reference over, or drops it when attaching fails. */
    bdrv_ref(bs);
    bdrv_graph_wrlock_drained();
    if ((bs->open_flags & BDRV_O_INACTIVE) && blk_can_inactivate(blk)) {
        blk->disable_perm = true;
        perm = 0;
        shared_perm = BLK_PERM_MASK_ALL;
    }
    // blk is passed as the edge's opaque pointer, from which blk_of recovers the backend in the
    // child_root callbacks.
    blk->root = bdrv_root_attach_child(bs, "root", &child_root, BDRV_CHILD_FILTERED_PRIMARY,
                                       perm, shared_perm, blk, errp);
    bdrv_graph_wrunlock();
    if (!blk->root) {
        /* Left set, it would keep the next root's permissions from ever being applied. */
        blk->disable_perm = old_disable_perm;
        return -EPERM;
    }

    // The write lock is released and blk->root is set by now, so a listener can reach the new node
    // through blk_bs.
    notifier_list_notify(&blk->insert_bs_notifiers, blk);
    if (blk_io_limits_active(blk)) {
        blk_io_limits_move_timers(blk, bdrv_get_aio_context(bs));
    }
    return 0;
}

// The order matters: listeners run while the root is still there, the throttle timers move away,
// the node's flags are saved, requests are drained, and only then is the edge released. The
// backend itself lives on without a medium.
void blk_remove_bs(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    assert(blk->root);

    notifier_list_notify(&blk->remove_bs_notifiers, blk);
    if (blk_io_limits_active(blk)) {
        // The extra reference keeps the node alive until bdrv_drained_end, as polling in between
        // may drop others. The timers go to the main context because no node's context is left to
        // follow.
        BlockDriverState *bs = blk_bs(blk);
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
        blk_io_limits_move_timers(blk, yova_get_aio_context());
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
    // Needs blk->root, which it asserts. The saved flags are what blk_supports_write_perm reports
    // once the node is gone.
    blk_update_root_state(blk);
    /* Requests through the backend end before their node goes. */
    blk_drain(blk);

    // The pointer is cleared before the edge is released, so code that runs during the release
    // sees a backend without a root instead of a dying edge.
    BdrvChild *root = blk->root;
    blk->root = nullptr;
    bdrv_graph_wrlock_drained();
    bdrv_root_unref_child(root);
    bdrv_graph_wrunlock();
}

void blk_remove_all_bs(void)
{
    BLK_MAIN_LOOP();
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (blk->root) {
            blk_remove_bs(blk);
        }
    }
}

// Puts another node under the existing root edge. blk->root is not assigned here, and this
// function runs neither the insert nor the remove notifiers, so their listeners are not told by
// it.
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp)
{
    Transaction *tran = tran_new();

    BLK_MAIN_LOOP();
    bdrv_graph_wrlock();
    /* The transaction is finished without the write lock: its abort takes the lock itself. */
    int ret = bdrv_replace_child_bs(blk->root, new_bs, tran, true, errp);
    bdrv_graph_wrunlock();
    if (ret < 0) {
        tran_abort(tran);
    } else {
        tran_commit(tran);
    }
    return ret;
}

/* ---- Draining ---- */

void blk_drain(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);

    BLK_MAIN_LOOP();
    if (bs) {
        // Polling can take the node away from the backend, so a reference is held and the local bs
        // is used to end the section on the same node it was begun on.
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    // The backend's own count is waited for too, since a request can be counted here without being
    // in the node, and a backend without a node has no section to wait in. Requests held back by
    // the section gave up their count when they joined the queue, so they do not block this loop.
    AIO_WAIT_WHILE(blk->ctx, blk_in_flight(blk).load() > 0);
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

void blk_drain_all(void)
{
    BLK_MAIN_LOOP();
    bdrv_drain_all_begin();
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        // This also covers backends without a root, which draining the nodes does not reach.
        AIO_WAIT_WHILE(yova_get_aio_context(), blk_in_flight(blk).load() > 0);
    }
    bdrv_drain_all_end();
}

/* ---- Names ---- */

bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp)
{
    BLK_MAIN_LOOP();
    assert(!blk->name);
    assert(name && name[0]);

    if (!id_wellformed(name)) {
        error_setg(errp, BLK_MSG_INVALID_NAME);
        return false;
    }
    // Backend names and node names are kept distinct, so both are searched before anything is
    // changed. A failure leaves the backend unnamed and off the list.
    if (blk_by_name(name)) {
        error_setg(errp, BLK_MSG_DUPLICATE_NAME, name);
        return false;
    }
    if (bdrv_find_node(name)) {
        error_setg(errp, BLK_MSG_NAME_IS_NODE, name);
        return false;
    }
    // The string is copied, so the caller keeps its own. Joining the list takes no reference on
    // the backend.
    blk->name = g_strdup(name);
    YTAILQ_INSERT_TAIL(&monitor_block_backends, blk, monitor_link);
    return true;
}

void monitor_remove_blk(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    // Having a name and being on the named list go together. This test therefore also keeps
    // YTAILQ_REMOVE away from an entry that is not linked, and blk_by_name can compare names
    // without a null check.
    if (!blk->name) {
        return;
    }
    YTAILQ_REMOVE(&monitor_block_backends, blk, monitor_link);
    g_free(blk->name);
    blk->name = nullptr;
}

BlockBackend *blk_by_name(const char *name)
{
    BLK_MAIN_LOOP();
    assert(name);
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (!strcmp(name, blk->name)) {
            return blk;
        }
    }
    return nullptr;
}

// Returns an empty string, never null, for an unnamed backend. The pointer is the backend's own
// and is valid until monitor_remove_blk frees the name.
const char *blk_name(const BlockBackend *blk)
{
    return blk->name ? blk->name : "";
}

// Hands dinfo over to the backend, which frees it together with its options in blk_delete. It can
// be set only once.
DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo)
{
    BLK_MAIN_LOOP();
    assert(!blk->legacy_dinfo);
    return blk->legacy_dinfo = dinfo;
}

DriveInfo *blk_legacy_dinfo(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->legacy_dinfo;
}

BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo)
{
    BLK_MAIN_LOOP();
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk->legacy_dinfo == dinfo) {
            return blk;
        }
    }
    // Only named backends were searched, and finding none ends the program, so a caller must
    // already know that dinfo belongs to one of them.
    abort();
}

/* ---- Permissions and settings ---- */

int blk_set_perm_locked(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    BLK_MAIN_LOOP();
    // Without a root, or while disable_perm is set, the values are only recorded and the call
    // succeeds; blk_insert_bs or blk_root_activate applies them later. If the node layer refuses,
    // the old values stay recorded and so still match the edge.
    if (blk->root && !blk->disable_perm) {
        int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    BLK_MAIN_LOOP();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    return blk_set_perm_locked(blk, perm, shared_perm, errp);
}

// Reports the recorded permissions. While disable_perm is set these are what the backend wants,
// not what its edge holds.
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    BLK_MAIN_LOOP();
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

bool blk_is_writable(BlockBackend *blk)
{
    return blk->perm & BLK_PERM_WRITE;
}

// Tells whether the node was opened for writing, whereas blk_is_writable tells whether this
// backend asked for the write permission. Without a node, the flags saved when the last one was
// removed are used.
bool blk_supports_write_perm(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);

    BLK_MAIN_LOOP();
    int flags = bs ? bs->open_flags : blk->root_state.open_flags;
    return flags & BDRV_O_RDWR;
}

bool blk_is_sg(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);

    BLK_MAIN_LOOP();
    return bs && bdrv_is_sg(bs);
}

void blk_set_force_allow_inactivate(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    blk->force_allow_inactivate = true;
}

void blk_set_enable_write_cache(BlockBackend *blk, bool wce)
{
    blk->enable_write_cache = wce;
}

bool blk_enable_write_cache(BlockBackend *blk)
{
    return blk->enable_write_cache;
}

void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow)
{
    blk->allow_write_beyond_eof = allow;
}

void blk_set_allow_aio_context_change(BlockBackend *blk, bool allow)
{
    blk->allow_aio_context_change = allow;
}

// Takes effect for requests that test the flag afterwards; those already queued stay there until
// the drained section ends. A request that skips the queue keeps its in_flight count, so a drain
// waits for it to finish.
void blk_set_disable_request_queuing(BlockBackend *blk, bool disable)
{
    std::atomic_ref<bool>(blk->disable_request_queuing)
        .store(disable, std::memory_order_relaxed);
}

bool blk_in_drain(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk_quiesce_counter(blk).load() != 0;
}

void blk_update_root_state(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    assert(blk->root);
    blk->root_state.open_flags = blk->root->bs->open_flags;
    blk->root_state.detect_zeroes = blk->root->bs->detect_zeroes;
}

BlockBackendRootState *blk_get_root_state(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return &blk->root_state;
}

int blk_get_open_flags_from_root_state(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->root_state.open_flags;
}

bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->root_state.detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
}

/* ---- The attached device ---- */

int blk_attach_dev(BlockBackend *blk, DeviceState *dev)
{
    BLK_MAIN_LOOP();
    // One device at a time: a second one gets -EBUSY and the first stays attached. The reference
    // taken on dev lasts until blk_detach_dev.
    if (blk->dev) {
        return -EBUSY;
    }
    object_ref(dev);
    blk->dev = dev;
    // Clears an error left from before this device was attached; it does nothing while the I/O
    // status is not enabled.
    blk_iostatus_reset(blk);
    return 0;
}

void blk_detach_dev(BlockBackend *blk, DeviceState *dev)
{
    BLK_MAIN_LOOP();
    assert(blk->dev == dev);
    blk->dev = nullptr;
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    // Holding nothing and sharing everything only loosens the edge, so no refusal is expected and
    // one would end the program. The reference to dev is dropped last.
    blk_set_perm(blk, 0, BLK_PERM_MASK_ALL, &error_abort);
    object_unref(dev);
}

DeviceState *blk_get_attached_dev(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->dev;
}

BlockBackend *blk_by_dev(DeviceState *dev)
{
    BLK_MAIN_LOOP();
    assert(dev);
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (blk->dev == dev) {
            return blk;
        }
    }
    return nullptr;
}

// The caller frees the result, which is never null: the device's id if it has one, else its object
// path, else an empty string.
char *blk_get_attached_dev_id(BlockBackend *blk)
{
    DeviceState *dev = blk->dev;

    if (!dev) {
        return g_strdup("");
    }
    if (dev->id) {
        return g_strdup(dev->id);
    }
    char *path = object_get_canonical_path(OBJECT(dev));
    return path ? path : g_strdup("");
}

// ops is kept by pointer and not copied, so it must stay valid until it is replaced or the device
// is detached. A device that gets drained_begin from here gets the matching drained_end from
// blk_root_drained_end, which uses the ops installed at that time.
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque)
{
    BLK_MAIN_LOOP();
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
    /* A device attached inside a drained section must learn of it as if it had begun now. */
    if (blk_quiesce_counter(blk).load() && ops && ops->drained_begin) {
        ops->drained_begin(opaque);
    }
}

void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp)
{
    BLK_MAIN_LOOP();
    if (!blk->dev_ops || !blk->dev_ops->change_media_cb) {
        return;
    }

    // Sampled before the callback, which may itself move the tray. A device without is_tray_open
    // reads as closed both times, so no event is sent for it.
    bool tray_was_open = blk_dev_is_tray_open(blk);
    Error *local_err = nullptr;
    blk->dev_ops->change_media_cb(blk->dev_opaque, load, &local_err);
    if (local_err) {
        // Only loading a medium may fail; a device that reports an error while unloading trips
        // this assertion.
        assert(load);
        error_propagate(errp, local_err);
        return;
    }
    bool tray_is_open = blk_dev_is_tray_open(blk);
    if (tray_was_open != tray_is_open) {
        g_autofree char *id = blk_get_attached_dev_id(blk);
        yapi_event_send_device_tray_moved(blk_name(blk), id, tray_is_open);
    }
}

// True without a device. With one, it depends on whether the device can be told about a change of
// medium.
bool blk_dev_has_removable_media(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return !blk->dev || (blk->dev_ops && blk->dev_ops->change_media_cb);
}

bool blk_dev_has_tray(BlockBackend *blk)
{
    return blk->dev_ops && blk->dev_ops->is_tray_open;
}

// False means either a closed tray or no tray; blk_dev_has_tray tells the two apart.
bool blk_dev_is_tray_open(BlockBackend *blk)
{
    return blk_dev_has_tray(blk) && blk->dev_ops->is_tray_open(blk->dev_opaque);
}

bool blk_dev_is_medium_locked(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->dev_ops && blk->dev_ops->is_medium_locked &&
           blk->dev_ops->is_medium_locked(blk->dev_opaque);
}

void blk_dev_eject_request(BlockBackend *blk, bool force)
{
    BLK_MAIN_LOOP();
    if (blk->dev_ops && blk->dev_ops->eject_request_cb) {
        blk->dev_ops->eject_request_cb(blk->dev_opaque, force);
    }
}

/* ---- I/O status ---- */

void blk_iostatus_enable(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    blk->iostatus_enabled = true;
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

// The switch alone is not enough: a policy that can stop on an error must be set as well. An
// ENOSPC policy counts only on the write side.
bool blk_iostatus_is_enabled(const BlockBackend *blk)
{
    return blk->iostatus_enabled && (blk->on_write_error == BLOCKDEV_ON_ERROR_ENOSPC ||
                                     blk->on_write_error == BLOCKDEV_ON_ERROR_STOP ||
                                     blk->on_read_error == BLOCKDEV_ON_ERROR_STOP);
}

BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    return blk->iostatus;
}

void blk_iostatus_reset(BlockBackend *blk)
{
    BLK_MAIN_LOOP();
    if (blk_iostatus_is_enabled(blk)) {
        blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    }
}

void blk_iostatus_set_err(BlockBackend *blk, int error)
{
    assert(blk_iostatus_is_enabled(blk));
    // The first error stays until blk_iostatus_reset, so running out of space after another
    // failure still shows as failed. The code is a positive errno value: -ENOSPC would be recorded
    // as a plain failure.
    if (blk->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        blk->iostatus =
            error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

/* ---- Contexts and notifiers ---- */

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    return blk ? blk->ctx : yova_get_aio_context();
}

int blk_set_aio_context(BlockBackend *blk, AioContext *ctx, Error **errp)
{
    BLK_MAIN_LOOP();
    BlockDriverState *bs = blk_bs(blk);

    // With no node there is nobody to ask, so the context is set directly. With a node, blk->ctx
    // changes when the move commits, through blk_root_change_aio_ctx and
    // blk_root_set_aio_ctx_commit.
    if (!bs) {
        blk->ctx = ctx;
        return 0;
    }
    /* The move starts here, so the backend follows its node whatever it is used for. */
    bdrv_ref(bs);
    bool old_allow_change = blk->allow_aio_context_change;
    blk->allow_aio_context_change = true;
    int ret = bdrv_try_change_aio_context(bs, ctx, nullptr, errp);
    blk->allow_aio_context_change = old_allow_change;
    bdrv_unref(bs);
    return ret;
}

void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque)
{
    BLK_MAIN_LOOP();
    BlockDriverState *bs = blk_bs(blk);
    // The registration is recorded in the backend and also made on the current node, if any. The
    // record is what lets blk_root_attach and blk_root_detach carry it along to later nodes.
    BlockBackendAioNotifier *notifier = g_new0(BlockBackendAioNotifier, 1);

    notifier->attached_aio_context = attached_aio_context;
    notifier->detach_aio_context = detach_aio_context;
    notifier->opaque = opaque;
    YLIST_INSERT_HEAD(&blk->aio_notifiers, notifier, list);
    if (bs) {
        bdrv_add_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
}

void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque)
{
    BLK_MAIN_LOOP();
    BlockDriverState *bs = blk_bs(blk);
    BlockBackendAioNotifier *notifier;

    if (bs) {
        bdrv_remove_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
    YLIST_FOREACH (notifier, &blk->aio_notifiers, list) {
        if (notifier->attached_aio_context == attached_aio_context &&
            notifier->detach_aio_context == detach_aio_context && notifier->opaque == opaque) {
            // The entry is freed, so the loop must be left at once instead of stepping on through
            // it. One call removes one record, so a notifier added twice has to be removed twice.
            YLIST_REMOVE(notifier, list);
            g_free(notifier);
            return;
        }
    }
    // Both functions and opaque must match a recorded notifier; removing one that was never added
    // ends the program.
    abort();
}

void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    BLK_MAIN_LOOP();
    notifier_list_add(&blk->remove_bs_notifiers, notify);
}

/* ---- Counting and holding back requests ---- */

void blk_inc_in_flight(BlockBackend *blk)
{
    blk_in_flight(blk).fetch_add(1);
}

void blk_dec_in_flight(BlockBackend *blk)
{
    /* The decrement is the barrier aio_wait_kick would add: only a waiter costs a kick. */
    blk_in_flight(blk).fetch_sub(1);
    aio_wait_kick_after_barrier();
}

void blk_wait_while_drained(BlockBackend *blk, BdrvRequestFlags flags)
{
    // The caller has counted the request already, and on return it is counted again whether it had
    // to wait or not.
    assert(blk_in_flight(blk).load() > 0);

    if (flags & BDRV_REQ_ALREADY_STARTED) {
        /* blk_co_start_request has waited for this one already. */
        assert(blk_start_request_count(blk).load() > 0);
        return;
    }
    // The common case, with no drained section, is decided here without taking the lock.
    if (!blk_quiesce_counter(blk).load() ||
        std::atomic_ref<bool>(blk->disable_request_queuing).load(std::memory_order_relaxed)) {
        return;
    }

    YovaMutexGuard guard(&blk->queued_requests_lock);
    /*
     * The section may have ended between the check above and the lock
     * (sections begun without polling do not wait for this request); its
     * end has resumed the queue already, so joining it now would strand
     * the request until some later section ends.
     */
    if (!blk_quiesce_counter(blk).load()) {
        return;
    }
    // If this was the only request, in_flight goes from 1 to 0 and a waiting drain can complete.
    // The lock is still held, so the end of the section cannot look at the queue before the
    // request is on it.
    blk_dec_in_flight(blk);
    /* Whoever resumes the request raises in_flight for it first. */
    yova_co_queue_wait(&blk->queued_requests, &blk->queued_requests_lock);
}

void blk_co_start_request(BlockBackend *blk)
{
    blk_inc_in_flight(blk);
    blk_wait_while_drained(blk, (BdrvRequestFlags)0);
    // Raised only after the wait. Requests that belong to this one can then pass
    // BDRV_REQ_ALREADY_STARTED and run on inside a section begun later, which waits for them
    // because in_flight is still raised. Queuing them instead would leave that section waiting
    // forever for the outer request.
    blk_start_request_count(blk).fetch_add(1);
}

// Undoes blk_co_start_request in reverse. in_flight falls last because a waiting drain may then go
// on and release the backend, so blk must not be used after it.
void blk_end_request(BlockBackend *blk)
{
    blk_start_request_count(blk).fetch_sub(1);
    blk_dec_in_flight(blk);
}

/* ---- The root edge's class ---- */

static BlockBackend *blk_of(BdrvChild *child)
{
    return static_cast<BlockBackend *>(child->opaque);
}

static void blk_root_inherit_options(BdrvChildRole, bool, int *, YDict *, int, YDict *)
{
    /* A backend is never a node's parent that passes options down. */
    abort();
}

static void blk_root_change_media(BdrvChild *child, bool load)
{
    // There is no caller to report to here; with a null errp, error_propagate frees the device's
    // error.
    blk_dev_change_media_cb(blk_of(child), load, nullptr);
}

static char *blk_root_get_parent_desc(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);

    if (blk->name) {
        return g_strdup_printf(BLK_MSG_PARENT_DESC, blk->name);
    }
    g_autofree char *dev_id = blk_get_attached_dev_id(blk);
    if (*dev_id) {
        return g_strdup_printf(BLK_MSG_PARENT_DESC, dev_id);
    }
    return g_strdup(BLK_MSG_PARENT_DESC_UNNAMED);
}

static void blk_root_activate(BdrvChild *child, Error **errp)
{
    BlockBackend *blk = blk_of(child);

    if (!blk->disable_perm) {
        return;
    }
    // Cleared first because blk_set_perm_locked leaves the edge alone while it is set. Either
    // failure below sets it again, so a later activation starts over.
    blk->disable_perm = false;

    /*
     * Take the permissions while sharing everything first, so that other
     * parents activated after this one can still take theirs; then share
     * only what the backend lets others do.
     */
    uint64_t saved_shared_perm = blk->shared_perm;
    if (blk_set_perm_locked(blk, blk->perm, BLK_PERM_MASK_ALL, errp) < 0) {
        blk->disable_perm = true;
        return;
    }
    // The first call recorded BLK_PERM_MASK_ALL as the shared permissions. The real value is put
    // back before the second call, so it is kept even if that one fails.
    blk->shared_perm = saved_shared_perm;
    if (blk_set_perm_locked(blk, blk->perm, blk->shared_perm, errp) < 0) {
        blk->disable_perm = true;
    }
}

static int blk_root_inactivate(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);

    if (blk->disable_perm) {
        return 0;
    }
    if (!blk_can_inactivate(blk)) {
        return -EPERM;
    }
    // Only the edge gives up its permissions; blk->perm and blk->shared_perm keep their values for
    // blk_root_activate. A second inactivation returned success above without doing anything.
    blk->disable_perm = true;
    if (blk->root) {
        bdrv_child_try_set_perm(blk->root, 0, BLK_PERM_MASK_ALL, &error_abort);
    }
    return 0;
}

/* The backend's context notifiers follow its root from node to node. */
static void blk_root_attach(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);
    BlockBackendAioNotifier *notifier;

    trace_blk_root_attach();
    // The node is taken from child here and in blk_root_detach, because blk->root is not yet set
    // while blk_insert_bs attaches and is already null when blk_remove_bs releases the edge.
    YLIST_FOREACH (notifier, &blk->aio_notifiers, list) {
        bdrv_add_aio_context_notifier(child->bs, notifier->attached_aio_context,
                                      notifier->detach_aio_context, notifier->opaque);
    }
}

static void blk_root_detach(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);
    BlockBackendAioNotifier *notifier;

    trace_blk_root_detach();
    YLIST_FOREACH (notifier, &blk->aio_notifiers, list) {
        bdrv_remove_aio_context_notifier(child->bs, notifier->attached_aio_context,
                                         notifier->detach_aio_context, notifier->opaque);
    }
}

static void blk_root_drained_begin(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;

    // Sections nest, and only the outermost one is announced to the device. The counter rises
    // before the callback, so new requests are already being held back when the device hears of
    // it.
    if (blk_quiesce_counter(blk).fetch_add(1) == 0 && blk->dev_ops &&
        blk->dev_ops->drained_begin) {
        blk->dev_ops->drained_begin(blk->dev_opaque);
    }
    /* Requests held back by I/O limits must not keep the section from completing. */
    if (std::atomic_ref<unsigned int>(tgm->io_limits_disabled).fetch_add(1) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

static bool blk_root_drained_poll(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);

    assert(blk_quiesce_counter(blk).load() > 0);
    // True means the section must keep polling. The device is asked as well because it may have
    // work of its own that in_flight does not count.
    if (blk->dev_ops && blk->dev_ops->drained_poll &&
        blk->dev_ops->drained_poll(blk->dev_opaque)) {
        return true;
    }
    return blk_in_flight(blk).load() != 0;
}

static void blk_root_drained_end(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);
    std::atomic_ref<unsigned int> io_limits_disabled(
        blk->y_public.throttle_group_member.io_limits_disabled);

    assert(blk_quiesce_counter(blk).load() > 0);
    assert(io_limits_disabled.load() > 0);
    // Lowered before the queue is resumed, so that the resumed requests can be throttled again.
    io_limits_disabled.fetch_sub(1);

    // fetch_sub returns the old value. With two nested sections the first end sees 2 and returns;
    // the second sees 1, and only then are the device told and the requests resumed.
    if (blk_quiesce_counter(blk).fetch_sub(1) != 1) {
        return;
    }
    // The counter is already 0 here, so requests that the device submits from this callback are
    // not queued.
    if (blk->dev_ops && blk->dev_ops->drained_end) {
        blk->dev_ops->drained_end(blk->dev_opaque);
    }
    YovaMutexGuard guard(&blk->queued_requests_lock);
    while (!yova_co_queue_empty(&blk->queued_requests)) {
        /* Counted before it leaves the queue, so no drain can see it as idle. */
        blk_inc_in_flight(blk);
        yova_co_enter_next(&blk->queued_requests, &blk->queued_requests_lock);
    }
}

static void blk_root_resize(BdrvChild *child)
{
    BlockBackend *blk = blk_of(child);

    if (blk->dev_ops && blk->dev_ops->resize_cb) {
        blk->dev_ops->resize_cb(blk->dev_opaque);
    }
}

static const char *blk_root_get_name(BdrvChild *child)
{
    return blk_name(blk_of(child));
}

static AioContext *blk_root_get_parent_aio_context(BdrvChild *child)
{
    return blk_get_aio_context(blk_of(child));
}

/* A context move that reached the backend through its root edge. */
struct BlockBackendSetCtx {
    BlockBackend *blk;
    AioContext *new_ctx;
};

static void blk_root_set_aio_ctx_commit(void *opaque)
{
    BlockBackendSetCtx *s = static_cast<BlockBackendSetCtx *>(opaque);

    s->blk->ctx = s->new_ctx;
    if (blk_io_limits_active(s->blk)) {
        blk_io_limits_move_timers(s->blk, s->new_ctx);
    }
}

// Nothing is changed before the commit, so an abort has nothing to undo. The record is freed by
// clean.
static const TransactionActionDrv blk_set_aio_ctx_drv = {
    .abort = nullptr,
    .commit = blk_root_set_aio_ctx_commit,
    .clean = g_free,
};

static bool blk_root_change_aio_ctx(BdrvChild *child, AioContext *ctx, GHashTable *,
                                    Transaction *tran, Error **errp)
{
    // A named backend without a device may be moved along with its node. Others need
    // allow_aio_context_change, which blk_set_aio_context sets for the length of its own moves.
    BlockBackend *blk = blk_of(child);

    /* A device or an anonymous user expects its requests in the context it chose. */
    if (!blk->allow_aio_context_change && (!blk->name || blk->dev)) {
        error_setg(errp, BLK_MSG_ACTIVE_CONTEXT_CHANGE);
        return false;
    }
    BlockBackendSetCtx *s = g_new(BlockBackendSetCtx, 1);
    *s = {blk, ctx};
    tran_add(tran, &blk_set_aio_ctx_drv, s);
    return true;
}

// The address of this table also marks an edge as a backend's: the walks over a node's parents
// compare klass with it before they treat the opaque pointer as a backend.
const BdrvChildClass child_root = {
    .stay_at_node = false,
    .parent_is_bds = false,
    .inherit_options = blk_root_inherit_options,
    .change_media = blk_root_change_media,
    .get_parent_desc = blk_root_get_parent_desc,
    .activate = blk_root_activate,
    .inactivate = blk_root_inactivate,
    .attach = blk_root_attach,
    .detach = blk_root_detach,
    .drained_begin = blk_root_drained_begin,
    .drained_end = blk_root_drained_end,
    .drained_poll = blk_root_drained_poll,
    .update_filename = nullptr,
    .change_aio_ctx = blk_root_change_aio_ctx,
    .resize = blk_root_resize,
    .get_name = blk_root_get_name,
    .get_parent_aio_context = blk_root_get_parent_aio_context,
};

/* ---- Nodes seen from their backends ---- */

/* The backend of bs's first backend parent edge, or null. */
static BlockBackend *bdrv_first_blk(BlockDriverState *bs)
{
    BdrvChild *c;

    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c->klass == &child_root) {
            return blk_of(c);
        }
    }
    return nullptr;
}

bool bdrv_has_blk(BlockDriverState *bs)
{
    BLK_MAIN_LOOP();
    return bdrv_first_blk(bs) != nullptr;
}

bool bdrv_has_matching_blk(BlockDriverState *bs, BlkMatchFunc *match, void *opaque)
{
    BdrvChild *c;

    BLK_MAIN_LOOP();
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        // The class is tested first, so match is only called with backends. A null match accepts
        // any backend.
        if (c->klass == &child_root && (!match || match(blk_of(c), opaque))) {
            return true;
        }
    }
    return false;
}

bool bdrv_is_root_node(BlockDriverState *bs)
{
    BdrvChild *c;

    BLK_MAIN_LOOP();
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c->klass != &child_root) {
            return false;
        }
    }
    // A node without any parents counts as a root node too.
    return true;
}

/* Moves the iterator's node reference to bs (which may be null) and returns it. */
static BlockDriverState *bdrv_next_hold(BdrvNextIterator *it, BlockDriverState *bs)
{
    BlockDriverState *old_bs = it->bs;

    // The new reference is taken before the old one is dropped, so bs survives even if it is the
    // same node or was kept alive only by the old one.
    if (bs) {
        bdrv_ref(bs);
    }
    it->bs = bs;
    bdrv_unref(old_bs);
    return bs;
}

/*
 * The next backend whose root is visited through it: a node under several
 * backends is visited through the first of them among its parents.
 */
static BlockBackend *bdrv_next_backend_root(BlockBackend *blk)
{
    while ((blk = blk_all_next(blk))) {
        BlockDriverState *bs = blk_bs(blk);
        // Without this test a node under two backends would be returned twice.
        if (bs && bdrv_first_blk(bs) == blk) {
            return blk;
        }
    }
    return nullptr;
}

BlockDriverState *bdrv_next(BdrvNextIterator *it)
{
    BLK_MAIN_LOOP();

    if (it->phase == BDRV_NEXT_BACKEND_ROOTS) {
        BlockBackend *old_blk = it->blk;
        // The old backend stays referenced until its successor is found and referenced, because
        // the search starts from its list link and the blk_unref below may delete it.
        it->blk = bdrv_next_backend_root(old_blk);
        if (it->blk) {
            blk_ref(it->blk);
        }
        blk_unref(old_blk);
        if (it->blk) {
            return bdrv_next_hold(it, blk_bs(it->blk));
        }
        it->phase = BDRV_NEXT_MONITOR_OWNED;
        /* The monitor-owned walk starts from its first node. */
        bdrv_next_hold(it, nullptr);
    }

    // Nodes with a backend were covered by the first phase and are skipped here. At the end bs is
    // null, which drops the last node reference, so a walk that runs to its end leaves nothing
    // held.
    BlockDriverState *bs = it->bs;
    do {
        bs = bdrv_next_monitor_owned(bs);
    } while (bs && bdrv_has_blk(bs));
    return bdrv_next_hold(it, bs);
}

// The iterator is overwritten without releasing anything, so one left over from an unfinished walk
// has to go through bdrv_next_cleanup first.
BlockDriverState *bdrv_first(BdrvNextIterator *it)
{
    BLK_MAIN_LOOP();
    *it = {};
    return bdrv_next(it);
}

// For a walk left early: drops the node and, in the first phase, the backend that the iterator
// still holds.
void bdrv_next_cleanup(BdrvNextIterator *it)
{
    BLK_MAIN_LOOP();
    bdrv_unref(it->bs);
    if (it->phase == BDRV_NEXT_BACKEND_ROOTS) {
        blk_unref(it->blk);
    }
    *it = {};
}
