/*
 * The "throttle" filter (see block/filters/throttle.h).
 *
 * The node's state is its ThrottleGroupMember, registered from open to
 * close. Reads count against the group's read limits; writes, zero
 * writes, discards and compressed writes against its write limits;
 * flushes and length queries are never held back.
 */
#include "block/filters/throttle.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "block/io/throttle-groups-messages.h"
#include "block/io/throttle-groups.h"
#include "config/yova-option-ydict.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

// Delays data requests until the node's group admits them, then forwards them to the child.
// Opening attaches the child, checks the group name and joins the member kept in the node's opaque
// area to that group; closing leaves the group. A reopen first stores a checked name, after which
// commit moves the member if the name differs, or abort drops the name. The context and drain
// callbacks act on that same member, and its io_limits_disabled counter marks drained sections.
static const YovaOptDesc throttle_opts_desc[] = {
    {.name = THROTTLE_OPT_GROUP,
     .type = YOVA_OPT_STRING,
     .help = THROTTLE_FILTER_MSG_HELP_GROUP,
     .default_value = nullptr},
    {},
};

static YovaOptsList throttle_opts = {
    .name = "throttle",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = throttle_opts_desc,
};

// The array ends with a null pointer, so a new option name goes before it.
static const char *const throttle_strong_runtime_opts[] = {THROTTLE_OPT_GROUP, nullptr};

// Frees the option set on each return path of throttle_parse_options.
struct ThrottleOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

// The cast holds because the driver record sets instance_size to the size of a
// ThrottleGroupMember; the two must change together.
static ThrottleGroupMember *throttle_tgm(BlockDriverState *bs)
{
    return static_cast<ThrottleGroupMember *>(bs->opaque);
}

/* The name of an existing group from the options, in *group (the caller frees it). */
static int throttle_parse_options(YDict *options, char **group, Error **errp)
{
    // A failure to create an empty, unnamed set would be a programming error and not the user's,
    // hence error_abort.
    std::unique_ptr<YovaOpts, ThrottleOptsDel> opts(
        yova_opts_create(&throttle_opts, nullptr, false, &error_abort));

    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    // The string belongs to the option set, which is freed on return, so the caller is given a
    // copy.
    const char *name = yova_opt_get(opts.get(), THROTTLE_OPT_GROUP);
    if (!name) {
        error_setg(errp, THROTTLE_FILTER_MSG_NO_GROUP);
        return -EINVAL;
    }
    // The registering call has no way to report an error, so an unknown group has to be turned
    // away here.
    if (!throttle_group_exists(name)) {
        error_setg(errp, THROTTLE_FILTER_MSG_UNKNOWN_GROUP, name);
        return -EINVAL;
    }
    *group = g_strdup(name);
    return 0;
}

// Joins the group as the last step, so an open that fails leaves no member registered.
static int throttle_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    g_autofree char *group = nullptr;

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    {
        // The inner scope limits the lock to the two reads through the child link.
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        // Requests pass their flags straight to the child, so the node offers what the child
        // supports. BDRV_REQ_UNCHANGED_DATA is added whether or not the child lists it.
        bs->supported_write_flags =
            bs->file->bs->supported_write_flags | BDRV_REQ_UNCHANGED_DATA;
        bs->supported_zero_flags = bs->file->bs->supported_zero_flags | BDRV_REQ_UNCHANGED_DATA;
    }
    ret = throttle_parse_options(options, &group, errp);
    if (ret == 0) {
        throttle_group_register_tgm(throttle_tgm(bs), group, bdrv_get_aio_context(bs));
    }
    return ret;
}

// Balances the registration made by throttle_open, or by a reopen that changed the group.
static void throttle_close(BlockDriverState *bs)
{
    throttle_group_unregister_tgm(throttle_tgm(bs));
}

/* ---- Requests ---- */

static int throttle_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                              YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    // Returns once the group lets the request go, so the child sees nothing of it before then. A
    // 64 KiB read is charged as 65536 bytes.
    throttle_group_co_io_limits_intercept(throttle_tgm(bs), bytes, THROTTLE_READ);
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int throttle_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    throttle_group_co_io_limits_intercept(throttle_tgm(bs), bytes, THROTTLE_WRITE);
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int throttle_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     BdrvRequestFlags flags)
{
    // The whole zeroed range is charged although no data buffer is involved: zeroing 1 MiB counts
    // as 1048576 bytes written.
    throttle_group_co_io_limits_intercept(throttle_tgm(bs), bytes, THROTTLE_WRITE);
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int throttle_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    throttle_group_co_io_limits_intercept(throttle_tgm(bs), bytes, THROTTLE_WRITE);
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int throttle_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          YOVAIOVector *yiov)
{
    // The charge is made inside throttle_co_pwritev; intercepting here as well would count the
    // request twice.
    return throttle_co_pwritev(bs, offset, bytes, yiov, BDRV_REQ_WRITE_COMPRESSED);
}

static int throttle_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

static int64_t throttle_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

/* ---- Reopen ---- */

static int throttle_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *,
                                   Error **errp)
{
    char *group = nullptr;

    assert(reopen_state != NULL);
    assert(reopen_state->bs != NULL);
    int ret = throttle_parse_options(reopen_state->options, &group, errp);
    // Stored on failure too, when it is still null, so that abort can free it without a special
    // case.
    reopen_state->opaque = group;
    return ret;
}

// Has no way to report failure, which is why prepare checks the name beforehand. It takes over the
// name that prepare stored, frees it on return, and clears the pointer so that nothing frees it
// again.
static void throttle_reopen_commit(BDRVReopenState *reopen_state)
{
    g_autofree char *group = static_cast<char *>(reopen_state->opaque);
    BlockDriverState *bs = reopen_state->bs;
    ThrottleGroupMember *tgm = throttle_tgm(bs);

    assert(group);
    reopen_state->opaque = nullptr;
    /* The same group keeps the member in place, its waiting requests included. */
    if (strcmp(throttle_group_get_name(tgm), group) != 0) {
        // The member leaves its old group before joining the new one, as it belongs to one group
        // at a time.
        throttle_group_unregister_tgm(tgm);
        throttle_group_register_tgm(tgm, group, bdrv_get_aio_context(bs));
    }
}

// Drops the name stored by prepare; g_free accepts null, so a prepare that found no valid name
// needs no test.
static void throttle_reopen_abort(BDRVReopenState *reopen_state)
{
    g_free(reopen_state->opaque);
    reopen_state->opaque = nullptr;
}

/* ---- Contexts and drained sections ---- */

static void throttle_detach_aio_context(BlockDriverState *bs)
{
    throttle_group_detach_aio_context(throttle_tgm(bs));
}

// The group name is untouched by a move between contexts; only the member's context changes.
static void throttle_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    throttle_group_attach_aio_context(throttle_tgm(bs), new_context);
}

static void throttle_drain_begin(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = throttle_tgm(bs);

    /* Waiting requests must leave at once, or the drained section never completes. */
    if (std::atomic_ref<unsigned int>(tgm->io_limits_disabled).fetch_add(1) == 0) {
        // Drained sections can nest. Two begins take the counter from 0 to 1 and then to 2, and
        // only the first one restarts the queue.
        throttle_group_restart_tgm(tgm);
    }
}

static void throttle_drain_end(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = throttle_tgm(bs);

    // An end without a begin would wrap the unsigned counter from 0 to its largest value and leave
    // the limits off.
    assert(tgm->io_limits_disabled);
    std::atomic_ref<unsigned int>(tgm->io_limits_disabled).fetch_sub(1);
}

// The record is static, so the pointer given to bdrv_register stays valid for the life of the
// process.
static BlockDriver bdrv_throttle = {
    .format_name = "throttle",
    .instance_size = sizeof(ThrottleGroupMember),
    .is_filter = true,
    .strong_runtime_opts = throttle_strong_runtime_opts,

    .bdrv_reopen_prepare = throttle_reopen_prepare,
    .bdrv_reopen_commit = throttle_reopen_commit,
    .bdrv_reopen_abort = throttle_reopen_abort,
    .bdrv_open = throttle_open,
    .bdrv_close = throttle_close,
    .bdrv_detach_aio_context = throttle_detach_aio_context,
    .bdrv_attach_aio_context = throttle_attach_aio_context,
    .bdrv_drain_begin = throttle_drain_begin,
    .bdrv_drain_end = throttle_drain_end,
    .bdrv_child_perm = bdrv_default_perms,

    .bdrv_co_preadv = throttle_co_preadv,
    .bdrv_co_pwritev = throttle_co_pwritev,
    .bdrv_co_pwrite_zeroes = throttle_co_pwrite_zeroes,
    .bdrv_co_pdiscard = throttle_co_pdiscard,
    .bdrv_co_flush = throttle_co_flush,
    .bdrv_co_getlength = throttle_co_getlength,
    .bdrv_co_pwritev_compressed = throttle_co_pwritev_compressed,
};

void bdrv_throttle_init(void)
{
    bdrv_register(&bdrv_throttle);
}
