/*
 * Opening nodes: the options every node consumes, the detect-zeroes
 * choice, and the node name a node is registered under. Main thread only,
 * like every change of the named-node list.
 */
#include <string.h>

#include "block-internal.h"
#include "block-messages.h"
#include "block.h"
#include "block/block-backend.h"
#include "util/id.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/yapi-util.h"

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
    {.name = "active", .type = YOVA_OPT_BOOL, .help = "Node is activated"},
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

void update_flags_from_options(int *flags, YovaOpts *opts)
{
    *flags &=
        ~(BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH | BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY);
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
    /* Activation clears the flag; options only ever set it. */
    if (!yova_opt_get_bool_del(opts, "active", true)) {
        *flags |= BDRV_O_INACTIVE;
    }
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
