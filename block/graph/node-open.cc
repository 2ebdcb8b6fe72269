/*
 * Opening nodes: the options every node consumes, the detect-zeroes
 * choice, the node name a node is registered under, and opening a node
 * with a given driver. Main thread only, outside coroutines, like every
 * change of the graph and of the named-node list; the open holds a
 * main-loop read section of the graph and takes the writer lock (with all
 * nodes drained) only around attaching and detaching children.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block/formats/qcow2/qcow2.h"
#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/trace.h"
#include "config/yova-option-ydict.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/host-os.h"
#include "util/id.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/json-parser.h"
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
    /* A failed open has released its state, even one that lost its driver on the way. */
    bs->drv = NULL;
    bs->lost_driver_release = NULL;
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

    /* A driver that needs a file name finds it where opening by options puts it. */
    const char *filename = ydict_get_try_str(bs->options, "filename");
    pstrcpy(bs->filename, sizeof(bs->filename), filename ? filename : "");
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->filename);

    int ret = -EINVAL;
    if (drv->bdrv_needs_filename && !bs->filename[0]) {
        error_setg(errp, BLOCK_MSG_NEEDS_FILENAME, drv->format_name);
    } else {
        ret = bdrv_open_driver(bs, drv, node_name, bs->options, flags, errp);
    }
    if (ret < 0) {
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

/* ---- Opening from file names and options ---- */

/* The bytes probing reads from the start of an image. */
static constexpr int BLOCK_PROBE_BUF_SIZE = 512;

/* The format an image gets when it cannot or need not be read. */
static int find_image_format_unreadable(BlockDriver **pdrv)
{
    *pdrv = bdrv_get_raw_driver();
    return 0;
}

int find_image_format(BlockBackend *file, const char *filename, BlockDriver **pdrv,
                      Error **errp)
{
    uint8_t buf[BLOCK_PROBE_BUF_SIZE] = {};

    GLOBAL_STATE_CODE();
    if (blk_is_sg(file) || !blk_is_inserted(file) || blk_getlength(file) == 0) {
        return find_image_format_unreadable(pdrv);
    }
    int ret = blk_pread(file, 0, sizeof(buf), buf, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, BLOCK_MSG_PROBE_READ_FAILED);
        *pdrv = NULL;
        return ret;
    }
    return bdrv_probe_image_format(buf, sizeof(buf), filename, pdrv, errp);
}

static BlockDriverState *bdrv_open_inherit(const char *filename, const char *reference,
                                           YDict *options, int flags, BlockDriverState *parent,
                                           const BdrvChildClass *child_class,
                                           BdrvChildRole child_role, bool parse_filename,
                                           Error **errp);

/* The flags a driver is opened with: what only the open path itself acts on is left out. */
static int bdrv_open_flags(int flags)
{
    return flags & ~(BDRV_O_PROTOCOL | BDRV_O_SKIP_BACKING | BDRV_O_TEMP_OVERLAY);
}

/* The options of a "json:" file name, flattened; none with the reason. */
static YDict *parse_json_filename(const char *filename, Error **errp)
{
    const char *json;
    Error *local_err = NULL;

    GLOBAL_STATE_CODE();
    bool prefixed = strstart(filename, "json:", &json);
    assert(prefixed);
    YObject *obj = yobject_from_json(json, &local_err);
    if (!obj) {
        if (!local_err) {
            /* Nothing but blanks: no value at all, so certainly no object. */
            error_setg(errp, BLOCK_MSG_JSON_NOT_OBJECT);
            return NULL;
        }
        error_propagate_prepend(errp, local_err, "%s", BLOCK_MSG_JSON_PARSE);
        return NULL;
    }
    YDict *options = yobject_to<YDict>(obj);
    if (!options) {
        yobject_unref(obj);
        error_setg(errp, BLOCK_MSG_JSON_NOT_OBJECT);
        return NULL;
    }
    ydict_flatten(options);
    return options;
}

/*
 * Completes options from the file name and flags: the driver (named, or
 * the protocol of the file name), BDRV_O_PROTOCOL to match it, and the
 * state of the flags where the options do not say.
 */
static int bdrv_fill_options(YDict **options, const char *filename, int *flags, Error **errp)
{
    bool protocol = *flags & BDRV_O_PROTOCOL;
    bool parse_filename = false;
    BlockDriver *drv = NULL;
    Error *local_err = NULL;

    GLOBAL_STATE_CODE();
    const char *drvname = ydict_get_try_str(*options, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_setg(errp, BLOCK_MSG_UNKNOWN_DRIVER, drvname);
            return -ENOENT;
        }
        /* A named driver decides by itself whether it is a protocol. */
        protocol = drv->protocol_name != NULL;
        if (protocol) {
            *flags |= BDRV_O_PROTOCOL;
        } else {
            *flags &= ~BDRV_O_PROTOCOL;
        }
    }

    update_options_from_flags(*options, *flags);

    /* Only a file name given as such may carry a protocol prefix; a "filename" option is taken as it is. */
    if (protocol && filename) {
        if (ydict_haskey(*options, "filename")) {
            error_setg(errp, BLOCK_MSG_FILE_AND_FILENAME);
            return -EINVAL;
        }
        ydict_put_str(*options, "filename", filename);
        parse_filename = true;
    }

    /* A copy: parsing the name replaces the option that holds it. */
    g_autofree char *name = g_strdup(ydict_get_try_str(*options, "filename"));
    if (!drvname && protocol) {
        if (!name) {
            error_setg(errp, BLOCK_MSG_DRIVER_OR_FILE);
            return -EINVAL;
        }
        drv = bdrv_find_protocol(name, parse_filename, errp);
        if (!drv) {
            return -EINVAL;
        }
        ydict_put_str(*options, "driver", drv->format_name);
    }
    assert(drv || !protocol);

    if (drv && drv->bdrv_parse_filename && parse_filename) {
        drv->bdrv_parse_filename(name, *options, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        if (!drv->bdrv_needs_filename) {
            ydict_del(*options, "filename");
        }
    }
    return 0;
}

void bdrv_temp_snapshot_options(int *child_flags, YDict *child_options, int parent_flags,
                                YDict *parent_options)
{
    GLOBAL_STATE_CODE();
    *child_flags =
        (parent_flags & ~(BDRV_O_TEMP_OVERLAY | BDRV_O_AIO_NATIVE)) | BDRV_O_TEMP_FILE;

    /* The overlay is thrown away at the end: caching it to the disk gains nothing. */
    ydict_set_default_str(child_options, BDRV_OPT_CACHE_DIRECT, "off");
    ydict_set_default_str(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
    ydict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
    ydict_copy_default(child_options, parent_options, BDRV_OPT_DISCARD);
}

/*
 * Puts a new qcow2 image in a temporary file on top of bs, with bs as its
 * backing node, and moves bs's parents to it. Takes over options; the
 * overlay, or null with the reason (bs is left as it was).
 */
static BlockDriverState *bdrv_append_temp_snapshot(BlockDriverState *bs, int flags,
                                                   YDict *options, Error **errp)
{
    YRef<YDict> overlay_options(options);
    int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        error_setg_errno(errp, (int)-total_size, BLOCK_MSG_IMAGE_SIZE);
        return NULL;
    }
    g_autofree char *tmp_filename = create_tmp_file(errp);
    if (!tmp_filename) {
        return NULL;
    }

    YovaOpts *opts = yova_opts_create(bdrv_qcow2.create_opts, NULL, false, &error_abort);
    yova_opt_set_number(opts, BLOCK_OPT_SIZE, total_size, &error_abort);
    Error *local_err = NULL;
    int ret = bdrv_create(&bdrv_qcow2, tmp_filename, opts, &local_err);
    yova_opts_del(opts);
    if (ret < 0) {
        /* Nothing will use the name it reserved: leave no empty file behind. */
        unlink(tmp_filename);
        error_propagate_prepend(errp, local_err, BLOCK_MSG_TEMP_OVERLAY, tmp_filename);
        return NULL;
    }

    ydict_put_str(overlay_options.get(), "file.driver", "file");
    ydict_put_str(overlay_options.get(), "file.filename", tmp_filename);
    ydict_put_str(overlay_options.get(), "driver", "qcow2");
    BlockDriverState *overlay = bdrv_open(NULL, NULL, overlay_options.release(), flags, errp);
    if (!overlay) {
        /* An open that got as far as the file removed it already. */
        unlink(tmp_filename);
        return NULL;
    }
    if (bdrv_append(overlay, bs, errp) < 0) {
        bdrv_unref(overlay);
        return NULL;
    }
    return overlay;
}

/* With the graph read section the caller holds. */
static bool bdrv_open_is_whitelisted(BlockDriverState *bs, BlockDriver *drv, Error **errp)
{
    bool ro = bdrv_is_read_only(bs);
    int ret;

    if (!bdrv_uses_whitelist() || bdrv_is_whitelisted(drv, ro)) {
        return true;
    }
    /* A driver that may only read can still open a node that may fall back to reading. */
    bool read_only_driver = !ro && bdrv_is_whitelisted(drv, true);
    ret = read_only_driver ? bdrv_apply_auto_read_only(bs, NULL, NULL) : -ENOTSUP;
    if (ret < 0) {
        error_setg(errp,
                   read_only_driver ? BLOCK_MSG_READ_ONLY_DRIVER : BLOCK_MSG_NOT_WHITELISTED,
                   drv->format_name);
        return false;
    }
    return true;
}

/* The part of opening that is the same for every node: common options, checks, the driver. */
static int bdrv_open_common_opts(BlockDriverState *bs, BlockBackend *file, YDict *options,
                                 YovaOpts *opts, Error **errp)
{
    Error *local_err = NULL;
    const char *filename;

    if (!yova_opts_absorb_ydict(opts, options, errp)) {
        return -EINVAL;
    }
    update_flags_from_options(&bs->open_flags, opts);

    BlockDriver *drv = bdrv_find_format(yova_opt_get(opts, "driver"));
    assert(drv);

    bs->force_share = yova_opt_get_bool(opts, BDRV_OPT_FORCE_SHARE, false);
    /* A read-only node remembers nothing it could write back. */
    bs->migration_ignore_bitmaps =
        yova_opt_get_bool(opts, "__fz_migration-ignore-bitmaps", false) ||
        bdrv_is_read_only(bs);
    if (bs->force_share && (bs->open_flags & BDRV_O_RDWR)) {
        error_setg(errp, BLOCK_MSG_FORCE_SHARE_RW);
        return -EINVAL;
    }

    if (file) {
        bdrv_graph_rdlock_main_loop();
        bdrv_refresh_filename(blk_bs(file));
        bdrv_graph_rdunlock_main_loop();
        filename = blk_bs(file)->filename;
    } else {
        filename = ydict_get_try_str(options, "filename");
    }
    if (drv->bdrv_needs_filename && (!filename || !filename[0])) {
        error_setg(errp, BLOCK_MSG_NEEDS_FILENAME, drv->format_name);
        return -EINVAL;
    }

    trace_bdrv_open_common(bs, filename ? filename : "", bs->open_flags, drv->format_name);

    bdrv_graph_rdlock_main_loop();
    bool allowed = bdrv_open_is_whitelisted(bs, drv, errp);
    bdrv_graph_rdunlock_main_loop();
    if (!allowed) {
        return -ENOTSUP;
    }

    /* bdrv_new and bdrv_close leave it so. */
    assert(std::atomic_ref(bs->copy_on_read).load() == 0);
    if (bs->open_flags & BDRV_O_COPY_READS) {
        if (bdrv_is_read_only(bs)) {
            error_setg(errp, BLOCK_MSG_COR_READ_ONLY);
            return -EINVAL;
        }
        bdrv_enable_copy_on_read(bs);
    }

    const char *discard = yova_opt_get(opts, BDRV_OPT_DISCARD);
    if (discard && bdrv_parse_discard_flags(discard, &bs->open_flags) != 0) {
        error_setg(errp, BLOCK_MSG_INVALID_DISCARD);
        return -EINVAL;
    }

    bs->detect_zeroes = bdrv_parse_detect_zeroes(opts, bs->open_flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    pstrcpy(bs->filename, sizeof(bs->filename), filename ? filename : "");
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->filename);

    assert(!drv->protocol_name || !file);
    return bdrv_open_driver(bs, drv, yova_opt_get(opts, "node-name"), options,
                            bdrv_open_flags(bs->open_flags), errp);
}

static int bdrv_open_common(BlockDriverState *bs, BlockBackend *file, YDict *options,
                            Error **errp)
{
    GLOBAL_STATE_CODE();
    assert(!bs->file);
    assert(options && bs->options != options);

    YovaOpts *opts = yova_opts_create(&bdrv_runtime_opts, NULL, false, &error_abort);
    int ret = bdrv_open_common_opts(bs, file, options, opts, errp);
    yova_opts_del(opts);
    return ret;
}

/* A backing child of a filter is the filtered one; any other backing child holds older data. */
static BdrvChildRole bdrv_backing_role(BlockDriverState *bs)
{
    if (bs->drv && bs->drv->is_filter) {
        return BDRV_CHILD_FILTERED_PRIMARY;
    }
    return BDRV_CHILD_COW;
}

/*
 * The images whose backing files are being opened, innermost first: one
 * frame on the stack of each bdrv_open_backing_file_from call that opens
 * a new node. A file met again in it would open the same chain without
 * end, so it is compared by what the host says the file is (device and
 * inode), whatever name led there; files that are not host paths compare
 * by their name, and nodes without one not at all (the depth bound still
 * holds for them).
 */
struct BackingChainFrame {
    const BackingChainFrame *outer;
    const BlockDriverState *leaf;
    bool has_identity;
    dev_t dev;
    ino_t ino;
};

static const BackingChainFrame *backing_chain_innermost;

/*
 * Chains of hundreds of images are real; the bound stops a chain that
 * never repeats a file (every name new) long before descriptors run out.
 */
static constexpr int BACKING_CHAIN_MAX_DEPTH = 1000;

/* The node at the bottom of bs's primary children: the file its data comes from. */
static const BlockDriverState *bdrv_backing_chain_leaf(BlockDriverState *bs)
{
    for (BdrvChild *c = bdrv_primary_child(bs); c; c = bdrv_primary_child(bs)) {
        bs = c->bs;
    }
    return bs;
}

static void backing_chain_frame_init(BackingChainFrame *f, BlockDriverState *bs)
{
    struct stat st;

    f->outer = backing_chain_innermost;
    f->leaf = bdrv_backing_chain_leaf(bs);
    /* Only the drivers of host paths name a file that stat can find. */
    f->has_identity = f->leaf->drv && f->leaf->drv->bdrv_needs_filename &&
                      yova_host_os.stat(f->leaf->filename, &st) == 0;
    if (f->has_identity) {
        f->dev = st.st_dev;
        f->ino = st.st_ino;
    }
}

static bool backing_chain_same_file(const BackingChainFrame *a, const BackingChainFrame *b)
{
    if (a->has_identity || b->has_identity) {
        return a->has_identity && b->has_identity && a->dev == b->dev && a->ino == b->ino;
    }
    /* A node without a name (an in-memory one) cannot be told from another. */
    return a->leaf->filename[0] && strcmp(a->leaf->filename, b->leaf->filename) == 0;
}

/* 0 when a backing file may be opened below f's image, else -ELOOP with the reason. */
static int backing_chain_check(const BackingChainFrame *f, Error **errp)
{
    int depth = 0;

    for (const BackingChainFrame *o = f->outer; o; o = o->outer) {
        if (backing_chain_same_file(f, o)) {
            error_setg(errp, BLOCK_MSG_BACKING_LOOP, f->leaf->filename);
            return -ELOOP;
        }
        depth++;
    }
    if (depth >= BACKING_CHAIN_MAX_DEPTH) {
        error_setg(errp, BLOCK_MSG_BACKING_TOO_DEEP, BACKING_CHAIN_MAX_DEPTH,
                   f->leaf->filename);
        return -ELOOP;
    }
    return 0;
}

static int bdrv_open_backing_file_from(BlockDriverState *bs, YDict *parent_options,
                                       const char *bdref_key, Error **errp)
{
    g_autofree char *backing_filename = NULL;
    g_autofree char *bdref_key_dot = g_strdup_printf("%s.", bdref_key);
    YDict *options;
    bool implicit_backing = false;
    Error *local_err = NULL;
    int ret;

    bs->open_flags &= ~BDRV_O_SKIP_BACKING;
    ydict_extract_subydict(parent_options, &options, bdref_key_dot);
    const char *reference = ydict_get_try_str(parent_options, bdref_key);

    if (!reference && !ydict_haskey(options, "file.filename")) {
        if (bs->backing_file[0] == '\0' && ydict_size(options) == 0) {
            ydict_unref(options);
            return 0;
        }
        /*
         * Options that leave the image alone keep the backing the image
         * names implicit, so that its file name can follow it later.
         */
        implicit_backing =
            ydict_size(options) == 0 && strcmp(bs->auto_backing_file, bs->backing_file) == 0;
        backing_filename = bdrv_get_full_backing_filename(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            ydict_unref(options);
            return -EINVAL;
        }
    }

    if (!bs->drv || !bs->drv->supports_backing) {
        error_setg(errp, BLOCK_MSG_NO_BACKING_FILES);
        ydict_unref(options);
        return -EINVAL;
    }

    if (!reference && bs->backing_format[0] != '\0' && !ydict_haskey(options, "driver")) {
        ydict_put_str(options, "driver", bs->backing_format);
    }

    /* A reference names a node already in the graph, which has no cycles. */
    BackingChainFrame frame;
    if (!reference) {
        backing_chain_frame_init(&frame, bs);
        ret = backing_chain_check(&frame, errp);
        if (ret < 0) {
            bs->open_flags |= BDRV_O_SKIP_BACKING;
            ydict_unref(options);
            return ret;
        }
        backing_chain_innermost = &frame;
    }
    BlockDriverState *backing_hd =
        bdrv_open_inherit(backing_filename, reference, options, 0, bs, &child_of_bds,
                          bdrv_backing_role(bs), true, &local_err);
    if (!reference) {
        backing_chain_innermost = frame.outer;
    }
    if (!backing_hd) {
        bs->open_flags |= BDRV_O_SKIP_BACKING;
        error_propagate_prepend(errp, local_err, "%s", BLOCK_MSG_BACKING_OPEN_FAILED);
        return -EINVAL;
    }

    if (implicit_backing) {
        bdrv_refresh_filename(backing_hd);
        pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), backing_hd->filename);
    }

    /* bs takes its own reference through the edge. */
    bdrv_graph_wrlock_drained();
    ret = bdrv_set_backing_hd(bs, backing_hd, errp);
    bdrv_graph_wrunlock();
    bdrv_unref(backing_hd);
    if (ret < 0) {
        return ret;
    }
    ydict_del(parent_options, bdref_key);
    return 0;
}

int bdrv_open_backing_file(BlockDriverState *bs, YDict *parent_options, const char *bdref_key,
                           Error **errp)
{
    GLOBAL_STATE_CODE();
    if (bs->backing) {
        return 0;
    }
    if (parent_options) {
        return bdrv_open_backing_file_from(bs, parent_options, bdref_key, errp);
    }
    YDict *empty = ydict_new();
    int ret = bdrv_open_backing_file_from(bs, empty, bdref_key, errp);
    ydict_unref(empty);
    return ret;
}

BlockDriverState *bdrv_open_child_bs(const char *filename, YDict *options,
                                     const char *bdref_key, BlockDriverState *parent,
                                     const BdrvChildClass *child_class,
                                     BdrvChildRole child_role, bool allow_none,
                                     bool parse_filename, Error **errp)
{
    g_autofree char *bdref_key_dot = g_strdup_printf("%s.", bdref_key);
    BlockDriverState *bs = NULL;
    YDict *image_options;

    GLOBAL_STATE_CODE();
    assert(child_class);
    ydict_extract_subydict(options, &image_options, bdref_key_dot);
    const char *reference = ydict_get_try_str(options, bdref_key);
    if (!filename && !reference && !ydict_size(image_options)) {
        if (!allow_none) {
            error_setg(errp, BLOCK_MSG_DEVICE_REQUIRED, bdref_key);
        }
        ydict_unref(image_options);
    } else {
        bs = bdrv_open_inherit(filename, reference, image_options, 0, parent, child_class,
                               child_role, parse_filename, errp);
    }
    /* The reference is used up either way. */
    ydict_del(options, bdref_key);
    return bs;
}

static BdrvChild *bdrv_open_and_attach_child(const char *filename, YDict *options,
                                             const char *bdref_key, BlockDriverState *parent,
                                             const BdrvChildClass *child_class,
                                             BdrvChildRole child_role, bool allow_none,
                                             bool parse_filename, Error **errp)
{
    BlockDriverState *bs = bdrv_open_child_bs(filename, options, bdref_key, parent, child_class,
                                              child_role, allow_none, parse_filename, errp);
    if (!bs) {
        return NULL;
    }
    /* The edge takes the reference over, or drops it when attaching fails. */
    bdrv_graph_wrlock_drained();
    BdrvChild *child = bdrv_attach_child(parent, bs, bdref_key, child_class, child_role, errp);
    bdrv_graph_wrunlock();
    return child;
}

BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *bdref_key,
                           BlockDriverState *parent, const BdrvChildClass *child_class,
                           BdrvChildRole child_role, bool allow_none, Error **errp)
{
    GLOBAL_STATE_CODE();
    return bdrv_open_and_attach_child(filename, options, bdref_key, parent, child_class,
                                      child_role, allow_none, false, errp);
}

int bdrv_open_file_child(const char *filename, YDict *options, const char *bdref_key,
                         BlockDriverState *parent, Error **errp)
{
    GLOBAL_STATE_CODE();
    /* Such a driver's filtered child is its backing child, which opening attaches itself. */
    assert(!parent->drv->filtered_child_is_backing);
    BdrvChildRole role =
        parent->drv->is_filter ? BDRV_CHILD_FILTERED_PRIMARY : BDRV_CHILD_IMAGE;
    if (!bdrv_open_and_attach_child(filename, options, bdref_key, parent, &child_of_bds, role,
                                    false, true, errp)) {
        return -EINVAL;
    }
    return 0;
}

/* "backing": null or "" asks for no backing node at all. */
static bool bdrv_backing_suppressed(YDict *options)
{
    YObject *backing = ydict_get(options, "backing");
    if (!backing) {
        return false;
    }
    if (yobject_type(backing) == YTYPE_YNULL) {
        return true;
    }
    const char *name = ydict_get_try_str(options, "backing");
    if (name && name[0] == '\0') {
        warn_report("%s", BLOCK_MSG_BACKING_EMPTY_DEPRECATED);
        return true;
    }
    return false;
}

/* Drops from bs's options what belongs to its children, which hold their own now. */
static void bdrv_drop_child_options(BlockDriverState *bs)
{
    BdrvChild *child;

    YLIST_FOREACH (child, &bs->children, next) {
        g_autofree char *child_key_dot = g_strdup_printf("%s.", child->name);
        ydict_extract_subydict(bs->explicit_options, NULL, child_key_dot);
        ydict_extract_subydict(bs->options, NULL, child_key_dot);
        ydict_del(bs->explicit_options, child->name);
        ydict_del(bs->options, child->name);
    }
}

/* An option nobody consumed is a mistake of the caller's, never silently ignored. */
static bool bdrv_check_options_consumed(BlockDriverState *bs, YDict *options, Error **errp)
{
    const YDictEntry *entry = ydict_first(options);
    if (!entry) {
        return true;
    }
    error_setg(errp,
               (bs->open_flags & BDRV_O_PROTOCOL) ? BLOCK_MSG_PROTOCOL_OPTION
                                                  : BLOCK_MSG_FORMAT_OPTION,
               bs->drv->format_name, ydict_entry_key(entry));
    return false;
}

/* Everything of a failed open before its node was opened. */
static BlockDriverState *bdrv_open_fail(BlockDriverState *bs, BlockBackend *file,
                                        YDict *snapshot_options, YDict *options, Error *err,
                                        Error **errp)
{
    blk_unref(file);
    ydict_unref(snapshot_options);
    ydict_unref(bs->explicit_options);
    ydict_unref(bs->options);
    ydict_unref(options);
    bs->options = NULL;
    bs->explicit_options = NULL;
    bdrv_unref(bs);
    error_propagate(errp, err);
    return NULL;
}

/* Everything of a failed open after its node was opened: closing it releases the rest. */
static BlockDriverState *bdrv_open_close_and_fail(BlockDriverState *bs, YDict *snapshot_options,
                                                  YDict *options, Error *err, Error **errp)
{
    bdrv_unref(bs);
    ydict_unref(snapshot_options);
    ydict_unref(options);
    error_propagate(errp, err);
    return NULL;
}

/* The file child of a format node, under a backend of its own while the format is chosen. */
static int bdrv_open_file_backend(BlockDriverState *bs, const char *filename, YDict *options,
                                  BlockBackend **file, Error **errp)
{
    Error *local_err = NULL;
    BlockDriverState *file_bs = bdrv_open_child_bs(filename, options, "file", bs, &child_of_bds,
                                                   BDRV_CHILD_IMAGE, true, true, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (!file_bs) {
        return 0;
    }
    *file = blk_new(bdrv_get_aio_context(file_bs), 0, BLK_PERM_MASK_ALL);
    int ret = blk_insert_bs(*file, file_bs, errp);
    bdrv_unref(file_bs);
    if (ret < 0) {
        return ret;
    }
    /* The format driver attaches it by name. */
    ydict_put_str(options, "file", bdrv_get_node_name(file_bs));
    return 0;
}

static BlockDriverState *bdrv_open_inherit(const char *filename, const char *reference,
                                           YDict *options, int flags, BlockDriverState *parent,
                                           const BdrvChildClass *child_class,
                                           BdrvChildRole child_role, bool parse_filename,
                                           Error **errp)
{
    BlockBackend *file = NULL;
    BlockDriver *drv = NULL;
    Error *local_err = NULL;
    YDict *snapshot_options = NULL;
    int snapshot_flags = 0;

    assert(!child_class || !flags);
    assert(!child_class == !parent);
    GLOBAL_STATE_CODE();

    if (reference) {
        bool options_non_empty = options && ydict_size(options);
        ydict_unref(options);
        if (filename || options_non_empty) {
            error_setg(errp, BLOCK_MSG_REFERENCE_WITH_OPTIONS);
            return NULL;
        }
        BlockDriverState *bs = bdrv_lookup_bs(reference, reference, errp);
        if (bs) {
            bdrv_ref(bs);
        }
        return bs;
    }

    BlockDriverState *bs = bdrv_new();
    if (!options) {
        options = ydict_new();
    }

    if (parse_filename && filename && g_str_has_prefix(filename, "json:")) {
        YDict *json_options = parse_json_filename(filename, &local_err);
        if (!json_options) {
            return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
        }
        /* What the caller gave explicitly wins over the object. */
        ydict_join(options, json_options, false);
        ydict_unref(json_options);
        filename = NULL;
    }

    bs->explicit_options = ydict_clone_shallow(options);

    if (child_class) {
        bool parent_is_format = parent->drv ? parent->drv->is_image_format : true;
        bs->inherits_from = parent;
        child_class->inherit_options(child_role, parent_is_format, &flags, options,
                                     parent->open_flags, parent->options);
    }

    if (bdrv_fill_options(&options, filename, &flags, &local_err) < 0) {
        return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
    }

    /* Read-write unless asked otherwise; the node may then be switched between both later. */
    if (g_strcmp0(ydict_get_try_str(options, BDRV_OPT_READ_ONLY), "on") &&
        !ydict_get_try_bool(options, BDRV_OPT_READ_ONLY, false)) {
        flags |= BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED;
    } else {
        flags &= ~BDRV_O_RDWR;
    }

    if (flags & BDRV_O_TEMP_OVERLAY) {
        snapshot_options = ydict_new();
        bdrv_temp_snapshot_options(&snapshot_flags, snapshot_options, flags, options);
        /* Below the overlay the node is opened as a backing image: read-only by default. */
        ydict_del(options, BDRV_OPT_READ_ONLY);
        bdrv_inherited_options(BDRV_CHILD_COW, true, &flags, options, flags, options);
    }

    bs->open_flags = flags;
    bs->options = options;
    /* What is left to consume; each consumer takes its options out. */
    options = ydict_clone_shallow(options);

    const char *drvname = ydict_get_try_str(options, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_setg(&local_err, BLOCK_MSG_UNKNOWN_DRIVER_COLON, drvname);
            return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
        }
    }
    assert(drvname || !(flags & BDRV_O_PROTOCOL));

    if (bdrv_backing_suppressed(options)) {
        flags |= BDRV_O_SKIP_BACKING;
        bs->open_flags |= BDRV_O_SKIP_BACKING;
        ydict_del(bs->explicit_options, "backing");
        ydict_del(bs->options, "backing");
        ydict_del(options, "backing");
    }

    if (!(flags & BDRV_O_PROTOCOL) &&
        bdrv_open_file_backend(bs, filename, options, &file, &local_err) < 0) {
        return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
    }

    bs->probed = !drv;
    if (!drv) {
        if (!file) {
            error_setg(&local_err, BLOCK_MSG_DRIVER_OR_FILE);
            return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
        }
        if (find_image_format(file, filename, &drv, &local_err) < 0) {
            return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
        }
        ydict_put_str(bs->options, "driver", drv->format_name);
        ydict_put_str(options, "driver", drv->format_name);
    }

    assert(!!(flags & BDRV_O_PROTOCOL) == !!drv->protocol_name);
    assert(!(flags & BDRV_O_PROTOCOL) || !file);

    if (bdrv_open_common(bs, file, options, &local_err) < 0) {
        return bdrv_open_fail(bs, file, snapshot_options, options, local_err, errp);
    }
    /* The node's file edge keeps the file node now. */
    blk_unref(file);
    file = NULL;

    if (!(flags & BDRV_O_SKIP_BACKING) &&
        bdrv_open_backing_file(bs, options, "backing", &local_err) < 0) {
        return bdrv_open_close_and_fail(bs, snapshot_options, options, local_err, errp);
    }

    bdrv_drop_child_options(bs);
    if (!bdrv_check_options_consumed(bs, options, &local_err)) {
        return bdrv_open_close_and_fail(bs, snapshot_options, options, local_err, errp);
    }

    bdrv_parent_cb_change_media(bs, true);
    ydict_unref(options);
    options = NULL;

    if (snapshot_flags) {
        BlockDriverState *snapshot_bs =
            bdrv_append_temp_snapshot(bs, snapshot_flags, snapshot_options, &local_err);
        snapshot_options = NULL;
        if (!snapshot_bs) {
            return bdrv_open_close_and_fail(bs, snapshot_options, options, local_err, errp);
        }
        /* The overlay holds bs as its backing child. */
        bdrv_unref(bs);
        bs = snapshot_bs;
    }
    return bs;
}

BlockDriverState *bdrv_open(const char *filename, const char *reference, YDict *options,
                            int flags, Error **errp)
{
    GLOBAL_STATE_CODE();
    return bdrv_open_inherit(filename, reference, options, flags, NULL, NULL, (BdrvChildRole)0,
                             true, errp);
}

BlockDriverState *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp)
{
    const char *reference = NULL;
    YDict *options = NULL;

    GLOBAL_STATE_CODE();
    if (ref->type == YTYPE_YSTRING) {
        reference = ref->u.reference;
    } else {
        BlockdevOptions *definition = &ref->u.definition;
        YObject *obj = NULL;

        assert(ref->type == YTYPE_YDICT);
        Visitor *v = yobject_output_visitor_new(&obj);
        visit_type_BlockdevOptions(v, NULL, &definition, &error_abort);
        visit_complete(v, &obj);
        visit_free(v);
        options = yobject_to<YDict>(obj);
        ydict_flatten(options);

        /*
         * A definition means what it says: what it leaves out is off,
         * rather than taken from flags as for other callers.
         */
        for (const char *key :
             {BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_READ_ONLY,
              BDRV_OPT_AUTO_READ_ONLY, "__fz_migration-ignore-bitmaps"}) {
            ydict_set_default_str(options, key, "off");
        }
    }
    return bdrv_open_inherit(NULL, reference, options, 0, NULL, NULL, (BdrvChildRole)0, false,
                             errp);
}
