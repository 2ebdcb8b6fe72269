/*
 * Reopening nodes: building the queue with each node's options after the
 * reopen, preparing every entry (options checked, driver prepared, backing
 * and file switches recorded in one Transaction), the permission refresh,
 * and the commit or the rollback of all entries together.
 *
 * Options of a node, highest precedence first: those passed now, explicit
 * ones kept from before, those inherited from the parent, the node's
 * current ones. A driver's abort runs once for each entry whose driver
 * prepare succeeded: from the entry's own prepare when a later check of
 * that entry fails, else from the queue's rollback.
 *
 * Every node is drained from the queue's creation to its release. The
 * graph read lock covers the reads of the graph; child switches and the
 * transaction's end take the write lock; driver slots run without it.
 */
#include "block/graph/reopen.h"

#include <errno.h>
#include <string.h>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/async/main-loop.h"
#include "util/transactions.h"
#include "util/yova-option.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yobject/ystring.h"

/* ---- Building the queue ---- */

/* Joins a shallow copy of old into options: the driver's way, else keys in options win. */
static void bdrv_join_options(BlockDriverState *bs, YDict *options, const YDict *old)
{
    YDict *copy = ydict_clone_shallow(old);

    if (bs->drv && bs->drv->bdrv_join_options) {
        bs->drv->bdrv_join_options(options, copy);
    } else {
        ydict_join(options, copy, false);
    }
    ydict_unref(copy);
}

/* The open flags the common options in options give, starting from flags. */
static int bdrv_reopen_flags_of(YDict *options, int flags)
{
    YovaOpts *opts = yova_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    YDict *copy = ydict_clone_shallow(options);

    /* Malformed values are reported by the prepare step, which parses them again. */
    yova_opts_absorb_ydict(opts, copy, nullptr);
    update_flags_from_options(&flags, opts);
    yova_opts_del(opts);
    ydict_unref(copy);

    flags &= ~BDRV_O_PROTOCOL;
    if (flags & BDRV_O_RDWR) {
        flags |= BDRV_O_RDWR_ALLOWED;
    }
    return flags;
}

static BlockReopenQueueEntry *bdrv_reopen_queue_find(BlockReopenQueue *queue,
                                                     BlockDriverState *bs)
{
    BlockReopenQueueEntry *entry;

    YTAILQ_FOREACH (entry, &queue->entries, entry) {
        if (entry->state.bs == bs) {
            return entry;
        }
    }
    return nullptr;
}

static BlockReopenQueue *bdrv_reopen_queue_child(BlockReopenQueue *queue, BlockDriverState *bs,
                                                 YDict *options, const BdrvChildClass *klass,
                                                 BdrvChildRole role, bool parent_is_format,
                                                 YDict *parent_options, int parent_flags,
                                                 bool keep_old_opts);

/* Queues the children of bs that inherit from it, with the options bs passes down. */
static void bdrv_reopen_queue_children(BlockReopenQueue *queue, BlockDriverState *bs,
                                       YDict *options, YDict *explicit_options, int flags,
                                       bool keep_old_opts)
{
    BdrvChild *child;

    YLIST_FOREACH (child, &bs->children, next) {
        YDict *child_options = nullptr;
        bool child_keep_old = keep_old_opts;

        if (child->bs->inherits_from != bs) {
            continue;
        }
        if (ydict_haskey(options, child->name)) {
            /* A reference to its own node keeps the child; another one switches it. */
            if (g_strcmp0(ydict_get_try_str(options, child->name), child->bs->node_name)) {
                continue;
            }
            child_keep_old = true;
        } else {
            g_autofree char *prefix = g_strdup_printf("%s.", child->name);
            ydict_extract_subydict(explicit_options, nullptr, prefix);
            ydict_extract_subydict(options, &child_options, prefix);
        }
        bdrv_reopen_queue_child(queue, child->bs, child_options, child->klass, child->role,
                                bs->drv->is_image_format, options, flags, child_keep_old);
    }
}

static BlockReopenQueue *bdrv_reopen_queue_child(BlockReopenQueue *queue, BlockDriverState *bs,
                                                 YDict *options, const BdrvChildClass *klass,
                                                 BdrvChildRole role, bool parent_is_format,
                                                 YDict *parent_options, int parent_flags,
                                                 bool keep_old_opts)
{
    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    if (!queue) {
        queue = g_new0(BlockReopenQueue, 1);
        YTAILQ_INIT(&queue->entries);
    }
    if (!options) {
        options = ydict_new();
    }

    BlockReopenQueueEntry *entry = bdrv_reopen_queue_find(queue, bs);
    if (entry || keep_old_opts) {
        bdrv_join_options(bs, options,
                          entry ? entry->state.explicit_options : bs->explicit_options);
    }
    YDict *explicit_options = ydict_clone_shallow(options);

    int flags;
    if (parent_options) {
        flags = 0;
        klass->inherit_options(role, parent_is_format, &flags, options, parent_flags,
                               parent_options);
    } else {
        flags = bdrv_get_flags(bs);
    }
    if (keep_old_opts) {
        bdrv_join_options(bs, options, bs->options);
    }
    flags = bdrv_reopen_flags_of(options, flags);

    if (!entry) {
        entry = g_new0(BlockReopenQueueEntry, 1);
        YTAILQ_INSERT_TAIL(&queue->entries, entry, entry);
    } else {
        ydict_unref(entry->state.options);
        ydict_unref(entry->state.explicit_options);
    }
    entry->state.bs = bs;
    entry->state.options = options;
    entry->state.explicit_options = explicit_options;
    entry->state.flags = flags;
    if (!keep_old_opts) {
        entry->state.backing_missing =
            !ydict_haskey(options, "backing") && !ydict_haskey(options, "backing.driver");
    }

    /* A node without driver fails to reopen; its children stay as they are. */
    if (bs->drv) {
        bdrv_reopen_queue_children(queue, bs, options, explicit_options, flags, keep_old_opts);
    }
    return queue;
}

BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *queue, BlockDriverState *bs,
                                    YDict *options, bool keep_old_opts)
{
    GLOBAL_STATE_CODE();
    if (!queue) {
        bdrv_drain_all_begin();
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    return bdrv_reopen_queue_child(queue, bs, options, nullptr, (BdrvChildRole)0, false,
                                   nullptr, 0, keep_old_opts);
}

void bdrv_reopen_queue_free(BlockReopenQueue *queue)
{
    BlockReopenQueueEntry *entry, *next;

    GLOBAL_STATE_CODE();
    if (!queue) {
        return;
    }
    YTAILQ_FOREACH_SAFE (entry, &queue->entries, entry, next) {
        ydict_unref(entry->state.options);
        ydict_unref(entry->state.explicit_options);
        g_free(entry);
    }
    g_free(queue);
    bdrv_drain_all_end();
}

/* ---- Switching the backing or file child ---- */

/* The node value names, or none for null; -EINVAL for a missing node or a cycle. */
static int bdrv_reopen_new_child(BDRVReopenState *state, const char *child_name, YObject *value,
                                 BlockDriverState **new_child_bs, Error **errp)
{
    BlockDriverState *bs = state->bs;

    if (yobject_type(value) == YTYPE_YNULL) {
        /* Options are flat: only "backing" can be null here. */
        assert(!strcmp(child_name, "backing"));
        *new_child_bs = nullptr;
        return 0;
    }
    assert(yobject_type(value) == YTYPE_YSTRING);
    const char *str = ystring_get_str(yobject_to<YString>(value));
    *new_child_bs = bdrv_lookup_bs(nullptr, str, errp);
    if (!*new_child_bs) {
        return -EINVAL;
    }
    if (bdrv_recurse_has_child(*new_child_bs, bs)) {
        error_setg(errp, BLOCK_MSG_ATTACH_CYCLE, str, child_name, bs->node_name);
        return -EINVAL;
    }
    return 0;
}

/*
 * Whether the switch is needed: 0 and *old_child_bs when it is, 1 when
 * nothing changes, a negative errno when it is refused. Graph read lock.
 */
static int bdrv_reopen_check_switch(BDRVReopenState *state, bool is_backing,
                                    BlockDriverState *new_child_bs,
                                    BlockDriverState **old_child_bs, Error **errp)
{
    BlockDriverState *bs = state->bs;
    const char *child_name = is_backing ? "backing" : "file";
    BdrvChild *old = is_backing ? bs->backing : bs->file;

    *old_child_bs = old ? old->bs : nullptr;
    if (*old_child_bs == new_child_bs) {
        return 1;
    }
    if (*old_child_bs) {
        if (bdrv_skip_implicit_filters(*old_child_bs) == new_child_bs) {
            return 1;
        }
        if ((*old_child_bs)->implicit) {
            error_setg(errp, BLOCK_MSG_REPLACE_IMPLICIT, child_name, bs->node_name);
            return -EPERM;
        }
    }
    if (bs->drv->is_filter && !*old_child_bs) {
        error_setg(errp, BLOCK_MSG_FILTER_NO_CHILD, bs->node_name, bs->drv->format_name,
                   child_name);
        return -EINVAL;
    }
    return 0;
}

static int bdrv_reopen_parse_file_or_backing(BDRVReopenState *state, bool is_backing,
                                             Transaction *tran, Error **errp)
{
    const char *child_name = is_backing ? "backing" : "file";
    YObject *value = ydict_get(state->options, child_name);
    BlockDriverState *new_child_bs, *old_child_bs;

    if (!value) {
        return 0;
    }
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_reopen_new_child(state, child_name, value, &new_child_bs, errp);
    if (ret == 0) {
        ret = bdrv_reopen_check_switch(state, is_backing, new_child_bs, &old_child_bs, errp);
    }
    if (ret != 0) {
        bdrv_graph_rdunlock_main_loop();
        return ret < 0 ? ret : 0;
    }

    /* The old node takes part in the permission refresh, so it must stay until then. */
    if (is_backing) {
        state->old_backing_bs = old_child_bs;
    } else {
        state->old_file_bs = old_child_bs;
    }
    if (old_child_bs) {
        bdrv_ref(old_child_bs);
        assert(old_child_bs->quiesce_counter > 0);
    }
    bdrv_graph_rdunlock_main_loop();

    bdrv_graph_wrlock();
    ret = bdrv_set_file_or_backing_noperm(state->bs, new_child_bs, is_backing, tran, errp);
    bdrv_graph_wrunlock();
    bdrv_unref(old_child_bs);
    return ret;
}

/* ---- Preparing one entry ---- */

/* The common options every node may leave out, whatever its driver. */
static const char *const bdrv_reopen_common_opts[] = {
    "node-name",           BDRV_OPT_DISCARD,
    BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH,
    BDRV_OPT_READ_ONLY,    BDRV_OPT_AUTO_READ_ONLY,
    "detect-zeroes",       "__fz_migration-ignore-bitmaps",
};

static bool bdrv_reopen_opt_may_reset(BlockDriver *drv, const char *key)
{
    for (const char *name : bdrv_reopen_common_opts) {
        if (!strcmp(name, key)) {
            return true;
        }
    }
    for (const char *const *p = drv->reopen_mutable_opts; p && *p; p++) {
        if (!strcmp(*p, key)) {
            return true;
        }
    }
    return false;
}

/* Every option of the node that the new options leave out must be one that may be reset. */
static int bdrv_reopen_check_reset(BDRVReopenState *state, Error **errp)
{
    BlockDriverState *bs = state->bs;

    for (const YDictEntry *e = ydict_first(bs->options); e; e = ydict_next(bs->options, e)) {
        const char *key = ydict_entry_key(e);
        if (!ydict_haskey(state->options, key) && !bdrv_reopen_opt_may_reset(bs->drv, key)) {
            error_setg(errp, BLOCK_MSG_REOPEN_RESET, key);
            return -EINVAL;
        }
    }
    return 0;
}

/* Whether value names the node of one of bs's children by that child's name. */
static bool bdrv_reopen_names_child(BlockDriverState *bs, const char *key, YObject *value)
{
    BdrvChild *child;

    if (yobject_type(value) != YTYPE_YSTRING) {
        return false;
    }
    YLIST_FOREACH (child, &bs->children, next) {
        if (!strcmp(child->name, key)) {
            return !strcmp(child->bs->node_name, ystring_get_str(yobject_to<YString>(value)));
        }
    }
    return false;
}

/* What neither the common options nor the driver took must be what the node has now. */
static int bdrv_reopen_check_unchanged(BDRVReopenState *state, Error **errp)
{
    BlockDriverState *bs = state->bs;

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (const YDictEntry *e = ydict_first(state->options); e;
         e = ydict_next(state->options, e)) {
        const char *key = ydict_entry_key(e);
        YObject *new_value = ydict_entry_value(e);

        if (bdrv_reopen_names_child(bs, key, new_value)) {
            continue;
        }
        YObject *old_value = ydict_get(bs->options, key);
        if (!old_value || !yobject_is_equal(new_value, old_value)) {
            error_setg(errp, BLOCK_MSG_REOPEN_CHANGE, key);
            return -EINVAL;
        }
    }
    return 0;
}

/*
 * Takes the common options out of the state's options into its flags,
 * detect-zeroes mode and bitmap setting; what the common list names but
 * these do not use (node-name, driver, ...) goes back into the options.
 */
static int bdrv_reopen_parse_common(BDRVReopenState *state, Error **errp)
{
    YovaOpts *opts = yova_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    g_autofree char *discard = nullptr;
    Error *local_err = nullptr;
    int ret = -EINVAL;

    if (!yova_opts_absorb_ydict(opts, state->options, errp)) {
        goto out;
    }
    {
        int queued_flags = state->flags;
        update_flags_from_options(&state->flags, opts);
        assert(state->flags == queued_flags);
    }
    discard = yova_opt_get_del(opts, BDRV_OPT_DISCARD);
    if (discard && bdrv_parse_discard_flags(discard, &state->flags) != 0) {
        error_setg(errp, BLOCK_MSG_INVALID_DISCARD);
        goto out;
    }
    state->detect_zeroes = bdrv_parse_detect_zeroes(opts, state->flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    state->migration_ignore_bitmaps =
        yova_opt_get_bool_del(opts, "__fz_migration-ignore-bitmaps", false);
    yova_opts_to_ydict(opts, state->options);
    ret = 0;
out:
    yova_opts_del(opts);
    return ret;
}

static int bdrv_reopen_check_copy_on_read(BDRVReopenState *state, Error **errp)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!(state->flags & BDRV_O_RDWR) && std::atomic_ref(state->bs->copy_on_read).load() != 0) {
        error_setg(errp, BLOCK_MSG_REOPEN_COR, bdrv_get_device_or_node_name(state->bs));
        return -EINVAL;
    }
    return 0;
}

/* The driver's prepare; without an error of its own, one naming the image. */
static int bdrv_reopen_driver_prepare(BDRVReopenState *state, BlockReopenQueue *queue,
                                      Error **errp)
{
    BlockDriverState *bs = state->bs;
    Error *local_err = nullptr;

    int ret = bs->drv->bdrv_reopen_prepare(state, queue, &local_err);
    if (ret == 0) {
        return 0;
    }
    if (local_err) {
        error_propagate(errp, local_err);
    } else {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        bdrv_refresh_filename(bs);
        error_setg(errp, BLOCK_MSG_REOPEN_PREPARE_FAILED, bs->filename);
    }
    return ret;
}

/* The steps after the driver's prepare: the backing check, child switches, unchanged options. */
static int bdrv_reopen_prepare_children(BDRVReopenState *state, Transaction *tran, Error **errp)
{
    BlockDriverState *bs = state->bs;

    if (bs->drv->supports_backing && state->backing_missing &&
        (bs->backing || bs->backing_file[0])) {
        error_setg(errp, BLOCK_MSG_BACKING_MISSING, bs->node_name);
        return -EINVAL;
    }
    int ret = bdrv_reopen_parse_file_or_backing(state, true, tran, errp);
    if (ret < 0) {
        return ret;
    }
    ydict_del(state->options, "backing");
    ret = bdrv_reopen_parse_file_or_backing(state, false, tran, errp);
    if (ret < 0) {
        return ret;
    }
    ydict_del(state->options, "file");
    return bdrv_reopen_check_unchanged(state, errp);
}

static int bdrv_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue,
                               Transaction *tran, Error **errp)
{
    BlockDriverState *bs = state->bs;
    BlockDriver *drv = bs->drv;

    if (!drv) {
        error_setg(errp, BLOCK_MSG_REOPEN_NO_DRIVER, bdrv_get_device_or_node_name(bs));
        return -ENOMEDIUM;
    }
    /* Commit stores the options as they came, common ones included. */
    YDict *incoming = ydict_clone_shallow(state->options);
    int ret = bdrv_reopen_parse_common(state, errp);
    if (ret == 0) {
        ret = bdrv_reopen_check_copy_on_read(state, errp);
    }
    if (ret == 0 && !drv->bdrv_reopen_prepare) {
        error_setg(errp, BLOCK_MSG_REOPEN_UNSUPPORTED, drv->format_name,
                   bdrv_get_device_or_node_name(bs));
        ret = -1;
    }
    if (ret == 0) {
        ret = bdrv_reopen_check_reset(state, errp);
    }
    if (ret == 0) {
        ret = bdrv_reopen_driver_prepare(state, queue, errp);
        if (ret == 0) {
            ret = bdrv_reopen_prepare_children(state, tran, errp);
            /* The entry fails after its driver prepared: only this step can undo that. */
            if (ret < 0 && drv->bdrv_reopen_abort) {
                drv->bdrv_reopen_abort(state);
            }
        }
    }
    if (ret == 0) {
        std::swap(state->options, incoming);
    }
    ydict_unref(incoming);
    return ret;
}

/* ---- Committing ---- */

static void bdrv_reopen_commit(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    BdrvChild *child;

    GLOBAL_STATE_CODE();
    if (bs->drv->bdrv_reopen_commit) {
        bs->drv->bdrv_reopen_commit(state);
    }
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ydict_unref(bs->explicit_options);
        ydict_unref(bs->options);
        bs->explicit_options = yobject_ref(state->explicit_options);
        bs->options = yobject_ref(state->options);
        bs->open_flags = state->flags;
        bs->detect_zeroes = state->detect_zeroes;
        bs->migration_ignore_bitmaps =
            !(state->flags & BDRV_O_RDWR) || state->migration_ignore_bitmaps;

        /* Children are edges, not options: a later reopen names them anew. */
        YLIST_FOREACH (child, &bs->children, next) {
            ydict_del(bs->explicit_options, child->name);
            ydict_del(bs->options, child->name);
        }
        ydict_del(bs->explicit_options, "backing");
        ydict_del(bs->options, "backing");
    }
    bdrv_refresh_limits(bs, nullptr, nullptr);
    bdrv_refresh_total_sectors(bs, bs->total_sectors);
}

/* ---- Applying the queue ---- */

static int bdrv_reopen_flush_all(BlockReopenQueue *queue, Error **errp)
{
    BlockReopenQueueEntry *entry;

    YTAILQ_FOREACH (entry, &queue->entries, entry) {
        int ret = bdrv_flush(entry->state.bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, BLOCK_MSG_FLUSH_FAILED);
            return ret;
        }
    }
    return 0;
}

static int bdrv_reopen_prepare_all(BlockReopenQueue *queue, Transaction *tran, Error **errp)
{
    BlockReopenQueueEntry *entry;

    YTAILQ_FOREACH (entry, &queue->entries, entry) {
        assert(entry->state.bs->quiesce_counter > 0);
        int ret = bdrv_reopen_prepare(&entry->state, queue, tran, errp);
        if (ret < 0) {
            return ret;
        }
        entry->prepared = true;
    }
    return 0;
}

/* Every reopened node and every node it lost as child, and everything below them. */
static int bdrv_reopen_refresh_perms(BlockReopenQueue *queue, Transaction *tran, Error **errp)
{
    BlockReopenQueueEntry *entry;
    GSList *list = nullptr;

    YTAILQ_FOREACH (entry, &queue->entries, entry) {
        list = g_slist_prepend(list, entry->state.bs);
        if (entry->state.old_backing_bs) {
            list = g_slist_prepend(list, entry->state.old_backing_bs);
        }
        if (entry->state.old_file_bs) {
            list = g_slist_prepend(list, entry->state.old_file_bs);
        }
    }
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_list_refresh_perms(list, queue, tran, errp);
    bdrv_graph_rdunlock_main_loop();
    g_slist_free(list);
    return ret;
}

static void bdrv_reopen_commit_all(BlockReopenQueue *queue, Transaction *tran)
{
    BlockReopenQueueEntry *entry;

    YTAILQ_FOREACH_REVERSE (entry, &queue->entries, entry) {
        bdrv_reopen_commit(&entry->state);
    }
    bdrv_graph_wrlock();
    tran_commit(tran);
    bdrv_graph_wrunlock();
    YTAILQ_FOREACH_REVERSE (entry, &queue->entries, entry) {
        BlockDriverState *bs = entry->state.bs;
        if (bs->drv->bdrv_reopen_commit_post) {
            bs->drv->bdrv_reopen_commit_post(&entry->state);
        }
    }
}

static void bdrv_reopen_abort_all(BlockReopenQueue *queue, Transaction *tran)
{
    BlockReopenQueueEntry *entry;

    bdrv_graph_wrlock();
    tran_abort(tran);
    bdrv_graph_wrunlock();
    YTAILQ_FOREACH (entry, &queue->entries, entry) {
        BlockDriverState *bs = entry->state.bs;
        if (entry->prepared && bs->drv->bdrv_reopen_abort) {
            bs->drv->bdrv_reopen_abort(&entry->state);
        }
    }
}

int bdrv_reopen_multiple(BlockReopenQueue *queue, Error **errp)
{
    GLOBAL_STATE_CODE();
    assert(yova_get_current_aio_context() == yova_get_aio_context());
    assert(queue);

    Transaction *tran = tran_new();
    int ret = bdrv_reopen_flush_all(queue, errp);
    if (ret == 0) {
        ret = bdrv_reopen_prepare_all(queue, tran, errp);
    }
    if (ret == 0) {
        ret = bdrv_reopen_refresh_perms(queue, tran, errp);
    }
    if (ret == 0) {
        bdrv_reopen_commit_all(queue, tran);
    } else {
        bdrv_reopen_abort_all(queue, tran);
    }
    bdrv_reopen_queue_free(queue);
    return ret < 0 ? ret : 0;
}

int bdrv_reopen(BlockDriverState *bs, YDict *opts, bool keep_old_opts, Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, opts, keep_old_opts);
    return bdrv_reopen_multiple(queue, errp);
}

int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp)
{
    YDict *opts = ydict_new();

    GLOBAL_STATE_CODE();
    ydict_put_bool(opts, BDRV_OPT_READ_ONLY, read_only);
    return bdrv_reopen(bs, opts, true, errp);
}
