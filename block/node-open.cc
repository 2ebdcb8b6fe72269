/*
 * Opening nodes: the options every node consumes, the detect-zeroes
 * choice, the node name a node is registered under, and opening a node
 * with a given driver. Main thread only, outside coroutines, like every
 * change of the graph and of the named-node list; the open holds a
 * main-loop read section of the graph and takes the writer lock (with all
 * nodes drained) only around attaching and detaching children.
 */
#include <string.h>

#include "block-internal.h"
#include "block-messages.h"
#include "block.h"
#include "block/block-backend.h"
#include "block/co-wrappers.h"
#include "block/graph-lock.h"
#include "block/io.h"
#include "util/cutils.h"
#include "util/id.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"

/* Defaults are not stored here: flags and inheritance fill what is missing. */
static const YovaOptDesc bdrv_runtime_opt_desc[] = {
    {.name = "node-name",
     .type = YOVA_OPT_STRING,
     .help = "Node name of the block device node"},
    {.name = "driver", .type = YOVA_OPT_STRING, .help = "Block driver to use for the node"},
    {.name = BDRV_OPT_CACHE_DIRECT,
     .type = YOVA_OPT_BOOL,
     .help = "Bypass software writeback cache on the host"},
    {.name = BDRV_OPT_CACHE_NO_FLUSH, .type = YOVA_OPT_BOOL, .help = "Ignore flush requests"},
    {.name = BDRV_OPT_ACTIVE, .type = YOVA_OPT_BOOL, .help = "Node is activated"},
    {.name = BDRV_OPT_READ_ONLY,
     .type = YOVA_OPT_BOOL,
     .help = "Node is opened in read-only mode"},
    {.name = BDRV_OPT_AUTO_READ_ONLY,
     .type = YOVA_OPT_BOOL,
     .help = "Node can become read-only if opening read-write fails"},
    {.name = "detect-zeroes",
     .type = YOVA_OPT_STRING,
     .help = "try to optimize zero writes (off, on, unmap)"},
    {.name = BDRV_OPT_DISCARD,
     .type = YOVA_OPT_STRING,
     .help = "discard operation (ignore/off, unmap/on)"},
    {.name = BDRV_OPT_FORCE_SHARE,
     .type = YOVA_OPT_BOOL,
     .help = "always accept other writers (default: off)"},
    {.name = "__fz_migration-ignore-bitmaps",
     .type = YOVA_OPT_BOOL,
     .help = "Ignore bitmaps during migration"},
    {},
};

YovaOptsList bdrv_runtime_opts = {
    .name = "bdrv_common",
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = bdrv_runtime_opt_desc,
};

BlockdevDetectZeroesOptions bdrv_parse_detect_zeroes(YovaOpts *opts, int open_flags,
                                                     Error **errp)
{
    g_autofree char *value = yova_opt_get_del(opts, "detect-zeroes");
    /* -1 stands for a value that is no member. */
    int mode = value ? yapi_enum_parse(&BlockdevDetectZeroesOptions_lookup, value, -1, NULL)
                     : BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
    if (mode < 0) {
        error_setg(errp, BLOCK_MSG_INVALID_PARAMETER_VALUE, value);
        return BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
    }
    /* Unmapping zeroes is a discard, which the node must allow. */
    if (mode == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP && !(open_flags & BDRV_O_DISCARD_UNMAP)) {
        error_setg(errp, BLOCK_MSG_DETECT_ZEROES_UNMAP);
    }
    return static_cast<BlockdevDetectZeroesOptions>(mode);
}

int bdrv_assign_node_name(BlockDriverState *bs, const char *node_name, Error **errp)
{
    g_autofree char *generated = NULL;

    GLOBAL_STATE_CODE();
    if (!node_name) {
        /* Generated names begin with '#', which no user-given name can. */
        generated = id_generate(ID_BLOCK);
        node_name = generated;
    } else if (!id_wellformed(node_name)) {
        error_setg(errp, BLOCK_MSG_INVALID_NODE_NAME, node_name);
        return -EINVAL;
    }
    if (blk_by_name(node_name)) {
        error_setg(errp, BLOCK_MSG_NODE_NAME_IS_DEVICE, node_name);
        return -EINVAL;
    }
    if (bdrv_find_node(node_name)) {
        error_setg(errp, BLOCK_MSG_DUPLICATE_NODE_NAME, node_name);
        return -EINVAL;
    }
    if (strlen(node_name) >= sizeof(bs->node_name)) {
        error_setg(errp, BLOCK_MSG_NODE_NAME_TOO_LONG);
        return -EINVAL;
    }
    pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
    YTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    return 0;
}

/* ---- Flags and options ---- */

void update_options_from_flags(YDict *options, int flags)
{
    GLOBAL_STATE_CODE();
    const struct {
        const char *key;
        bool value;
    } defaults[] = {
        {BDRV_OPT_CACHE_DIRECT, (flags & BDRV_O_CACHE_DIRECT) != 0},
        {BDRV_OPT_CACHE_NO_FLUSH, (flags & BDRV_O_CACHE_NO_FLUSH) != 0},
        {BDRV_OPT_READ_ONLY, !(flags & BDRV_O_RDWR)},
        {BDRV_OPT_AUTO_READ_ONLY, (flags & BDRV_O_AUTO_READ_ONLY) != 0},
    };
    for (const auto &d : defaults) {
        if (!ydict_haskey(options, d.key)) {
            ydict_put_bool(options, d.key, d.value);
        }
    }
}

void update_flags_from_options(int *flags, YovaOpts *opts)
{
    GLOBAL_STATE_CODE();
    *flags &=
        ~(BDRV_O_AUTO_READ_ONLY | BDRV_O_CACHE_NO_FLUSH | BDRV_O_CACHE_DIRECT | BDRV_O_RDWR);
    if (yova_opt_get_bool_del(opts, BDRV_OPT_CACHE_NO_FLUSH, false)) {
        *flags |= BDRV_O_CACHE_NO_FLUSH;
    }
    if (yova_opt_get_bool_del(opts, BDRV_OPT_CACHE_DIRECT, false)) {
        *flags |= BDRV_O_CACHE_DIRECT;
    }
    if (!yova_opt_get_bool_del(opts, BDRV_OPT_READ_ONLY, false)) {
        *flags |= BDRV_O_RDWR;
    }
    if (yova_opt_get_bool_del(opts, BDRV_OPT_AUTO_READ_ONLY, false)) {
        *flags |= BDRV_O_AUTO_READ_ONLY;
    }
    /* Activation is the only way back: an option never clears the flag. */
    if (!yova_opt_get_bool_del(opts, BDRV_OPT_ACTIVE, true)) {
        *flags |= BDRV_O_INACTIVE;
    }
}

/* ---- Opening with a known driver ---- */

/* Undoes a driver open that failed: the driver may have attached its file child already. */
static void bdrv_open_driver_undo(BlockDriverState *bs)
{
    bs->drv = NULL;
    if (bs->file) {
        bdrv_graph_wrlock_drained();
        bdrv_unref_child(bs, bs->file);
        assert(!bs->file);
        bdrv_graph_wrunlock();
    }
    g_free(bs->opaque);
    bs->opaque = NULL;
}

int bdrv_open_driver(BlockDriverState *bs, BlockDriver *drv, const char *node_name,
                     YDict *options, int open_flags, Error **errp)
{
    Error *local_err = NULL;
    int ret;

    GLOBAL_STATE_CODE();
    ret = bdrv_assign_node_name(bs, node_name, errp);
    if (ret < 0) {
        return ret;
    }

    bs->drv = drv;
    bs->opaque = g_malloc0(drv->instance_size);
    assert(!drv->bdrv_needs_filename || bs->filename[0]);
    if (drv->bdrv_open) {
        ret = drv->bdrv_open(bs, options, open_flags, &local_err);
    }
    if (ret < 0) {
        if (local_err) {
            error_propagate(errp, local_err);
        } else if (bs->filename[0]) {
            error_setg_errno(errp, -ret, BLOCK_MSG_COULD_NOT_OPEN, bs->filename);
        } else {
            error_setg_errno(errp, -ret, BLOCK_MSG_COULD_NOT_OPEN_IMAGE);
        }
        bdrv_open_driver_undo(bs);
        return ret;
    }

    assert(!(bs->supported_read_flags & ~BDRV_REQ_MASK));
    assert(!(bs->supported_write_flags & ~BDRV_REQ_MASK));
    /* Registering buffers is only a hint: every driver may be handed registered ones. */
    bs->supported_read_flags |= BDRV_REQ_REGISTERED_BUF;
    bs->supported_write_flags |= BDRV_REQ_REGISTERED_BUF;

    ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        error_setg_errno(errp, -ret, BLOCK_MSG_REFRESH_SECTORS);
        return ret;
    }

    bdrv_graph_rdlock_main_loop();
    bdrv_refresh_limits(bs, NULL, &local_err);
    bdrv_graph_rdunlock_main_loop();
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    assert(bdrv_opt_mem_align(bs) != 0);
    assert(bdrv_min_mem_align(bs) != 0);
    assert(is_power_of_2(bs->bl.request_alignment));

    /* Opened inside drained sections: the driver must hear of each one it missed. */
    for (int i = 0; i < bs->quiesce_counter && drv->bdrv_drain_begin; i++) {
        drv->bdrv_drain_begin(bs);
    }
    return 0;
}

BlockDriverState *bdrv_new_open_driver_opts(BlockDriver *drv, const char *node_name,
                                            YDict *options, int flags, Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *bs = bdrv_new();

    bs->open_flags = flags;
    bs->options = options ? options : ydict_new();
    bs->explicit_options = ydict_clone_shallow(bs->options);
    bs->opaque = NULL;
    update_options_from_flags(bs->options, flags);

    if (bdrv_open_driver(bs, drv, node_name, bs->options, flags, errp) < 0) {
        ydict_unref(bs->explicit_options);
        bs->explicit_options = NULL;
        ydict_unref(bs->options);
        bs->options = NULL;
        bdrv_unref(bs);
        return NULL;
    }
    return bs;
}

BlockDriverState *bdrv_new_open_driver(BlockDriver *drv, const char *node_name, int flags,
                                       Error **errp)
{
    GLOBAL_STATE_CODE();
    return bdrv_new_open_driver_opts(drv, node_name, NULL, flags, errp);
}

void bdrv_parent_cb_change_media(BlockDriverState *bs, bool load)
{
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c->klass->change_media) {
            c->klass->change_media(c, load);
        }
    }
}
