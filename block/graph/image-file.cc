/*
 * Image file creation and deletion (see block/graph/image-file.h).
 *
 * A format creates its file through bdrv_co_create_file with the format's
 * own option set. Only options the caller actually set, and only those the
 * protocol driver knows, go on to the protocol driver: the format's
 * defaults must not override the protocol driver's own.
 */
#include "block/graph/image-file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block/graph/create-messages.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/file-posix.h"
#include "config/yova-option-ydict.h"
#include "util/async/coroutine.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

static const YovaOptDesc bdrv_create_opts_simple_desc[] = {
    {.name = BLOCK_OPT_SIZE, .type = YOVA_OPT_SIZE, .help = CREATE_MSG_HELP_SIZE},
    {.name = BLOCK_OPT_PREALLOC,
     .type = YOVA_OPT_STRING,
     .help = CREATE_MSG_HELP_PREALLOC_SIMPLE},
    {},
};

YovaOptsList bdrv_create_opts_simple = {
    .name = "simple-create-opts",
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = bdrv_create_opts_simple_desc,
};

/*
 * The driver registry is main-loop code outside coroutines (a lookup may
 * load a module): the protocol is looked up from a bottom half.
 */
CO_WRAPPER_BH(NONE, BlockDriver *, bdrv_co_find_protocol, bdrv_find_protocol,
              (const char *filename, bool allow_protocol_prefix, Error **errp),
              (filename, allow_protocol_prefix, errp))

/* Main-thread coroutines: creation may do I/O, and changes what the main loop sees. */
#define MAIN_THREAD_COROUTINE() assert(yova_in_main_thread() && yova_in_coroutine())

/*
 * The host path of filename when no file is there yet: the file a creation
 * would make itself. Null for names of other protocols and for files that
 * exist (a failed creation must never take those away).
 */
static char *bdrv_co_create_new_host_file(const char *filename)
{
    struct stat st;

    if (bdrv_co_find_protocol(filename, true, NULL) != &bdrv_file) {
        return NULL;
    }
    strstart(filename, "file:", &filename);
    if (lstat(filename, &st) == 0 || errno != ENOENT) {
        return NULL;
    }
    return g_strdup(filename);
}

int bdrv_co_create(BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp)
{
    ERRP_GUARD();
    MAIN_THREAD_COROUTINE();

    if (!drv->bdrv_co_create_opts) {
        error_setg(errp, CREATE_MSG_NO_IMAGE_CREATION, drv->format_name);
        return -ENOTSUP;
    }
    g_autofree char *new_file = bdrv_co_create_new_host_file(filename);
    int ret = drv->bdrv_co_create_opts(drv, filename, opts, errp);
    if (ret < 0 && !*errp) {
        error_setg_errno(errp, -ret, CREATE_MSG_CREATE_FAILED);
    }
    if (ret < 0 && new_file) {
        /* Half an image is no image: what this creation made goes again. */
        unlink(new_file);
    }
    return ret;
}

int bdrv_co_create_file(const char *filename, YovaOpts *opts, Error **errp)
{
    MAIN_THREAD_COROUTINE();

    BlockDriver *drv = bdrv_co_find_protocol(filename, true, errp);
    if (!drv) {
        return -ENOENT;
    }
    if (!drv->create_opts) {
        error_setg(errp, CREATE_MSG_NO_IMAGE_CREATION, drv->format_name);
        return -ENOTSUP;
    }
    /*
     * Options of the format the protocol driver does not know would be
     * refused as unknown; the format's defaults never get this far.
     */
    YDict *ydict = yova_opts_to_ydict_filtered(opts, NULL, drv->create_opts, false);
    YovaOpts *protocol_opts = yova_opts_from_ydict(drv->create_opts, ydict, errp);
    int ret = protocol_opts ? bdrv_co_create(drv, filename, protocol_opts, errp) : -EINVAL;
    yova_opts_del(protocol_opts);
    ydict_unref(ydict);
    return ret;
}

/*
 * Grows the file to size where the driver can; a driver that cannot resize
 * will do when the file is long enough already. The file's length, or a
 * negative errno.
 */
static int64_t create_file_fallback_truncate(BlockBackend *blk, int64_t size, Error **errp)
{
    Error *local_err = NULL;

    int ret =
        blk_co_truncate(blk, size, false, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &local_err);
    if (ret < 0 && ret != -ENOTSUP) {
        error_propagate(errp, local_err);
        return ret;
    }
    int64_t length = blk_co_getlength(blk);
    if (length < 0) {
        error_free(local_err);
        error_setg_errno(errp, -length, CREATE_MSG_FALLBACK_LENGTH);
        return length;
    }
    if (length < size) {
        /* Why it could not grow is the better message. */
        error_propagate(errp, local_err);
        return -ENOTSUP;
    }
    error_free(local_err);
    return length;
}

/* Zeroes the first sector (or less of a shorter file), so no old format header remains. */
static int create_file_fallback_zero_first_sector(BlockBackend *blk, int64_t length,
                                                  Error **errp)
{
    int64_t bytes = MIN(length, (int64_t)BDRV_SECTOR_SIZE);

    if (bytes <= 0) {
        return 0;
    }
    blk_inc_in_flight(blk);
    int ret = blk_co_pwrite_zeroes(blk, 0, bytes, BDRV_REQ_ALLOW_UNMAP);
    blk_dec_in_flight(blk);
    if (ret < 0) {
        error_setg_errno(errp, -ret, CREATE_MSG_FALLBACK_ZERO);
        return ret;
    }
    return 0;
}

int bdrv_co_create_opts_simple(BlockDriver *drv, const char *filename, YovaOpts *opts,
                               Error **errp)
{
    MAIN_THREAD_COROUTINE();
    Error *local_err = NULL;

    int64_t size = yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0);
    g_autofree char *prealloc_name = yova_opt_get_del(opts, BLOCK_OPT_PREALLOC);
    PreallocMode prealloc = (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, prealloc_name,
                                                          PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, CREATE_MSG_UNSUPPORTED_PREALLOC,
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }

    YDict *options = ydict_new();
    ydict_put_str(options, "driver", drv->format_name);
    BlockBackend *blk =
        blk_co_new_open(filename, NULL, options, BDRV_O_RDWR | BDRV_O_WANT_RESIZE, errp);
    if (!blk) {
        error_prepend(errp, CREATE_MSG_FALLBACK_OPEN, drv->format_name);
        return -EINVAL;
    }
    int64_t length = create_file_fallback_truncate(blk, size, errp);
    int ret =
        length < 0 ? (int)length : create_file_fallback_zero_first_sector(blk, length, errp);
    blk_co_unref(blk);
    return ret;
}

int bdrv_co_delete_file(BlockDriverState *bs, Error **errp)
{
    MAIN_THREAD_COROUTINE();
    assert(bs != NULL);
    assert_bdrv_graph_readable();

    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, CREATE_MSG_NOT_OPENED, bs->filename);
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_delete_file) {
        error_setg(errp, CREATE_MSG_NO_DELETION, drv->format_name);
        return -ENOTSUP;
    }
    return drv->bdrv_co_delete_file(bs, errp);
}

void bdrv_co_delete_file_noerr(BlockDriverState *bs)
{
    Error *local_err = NULL;

    MAIN_THREAD_COROUTINE();
    if (!bs) {
        return;
    }
    int ret = bdrv_co_delete_file(bs, &local_err);
    /* Leaving the file behind is all a driver that cannot delete can do. */
    if (ret == -ENOTSUP) {
        error_free(local_err);
    } else if (ret < 0) {
        error_report_err(local_err);
    }
}

char *create_tmp_file(Error **errp)
{
    const char *tmpdir = g_get_tmp_dir();
    /* /tmp is often a memory file system; an image overlay may grow large. */
    if (!strcmp(tmpdir, "/tmp")) {
        tmpdir = "/var/tmp";
    }
    g_autofree char *filename = g_strdup_printf("%s/vl.XXXXXX", tmpdir);
    int fd = g_mkstemp(filename);
    if (fd < 0) {
        error_setg_errno(errp, errno, CREATE_MSG_TMP_FILE, filename);
        return NULL;
    }
    close(fd);
    return g_steal_pointer(&filename);
}

void BdrvCoUnref::operator()(BlockDriverState *bs) const
{
    bdrv_co_unref(bs);
}

void BlkCoUnref::operator()(BlockBackend *blk) const
{
    blk_co_unref(blk);
}

BlkCoPtr image_create_co_open_file(BlockdevRef *ref, int *ret, Error **errp)
{
    /* The backend takes its own reference; this one goes when we return. */
    BdrvCoPtr bs(bdrv_co_open_blockdev_ref(ref, errp));
    if (!bs) {
        *ret = -EIO;
        return nullptr;
    }
    BlkCoPtr blk(blk_co_new_with_bs(bs.get(), BLK_PERM_WRITE | BLK_PERM_RESIZE,
                                    BLK_PERM_MASK_ALL, errp));
    if (!blk) {
        *ret = -EPERM;
    }
    return blk;
}

BlockdevCreateOptions *image_create_record_from_dict(YDict *dict, Error **errp)
{
    Visitor *v = yobject_input_visitor_new_flat_confused(dict, errp);
    if (!v) {
        return nullptr;
    }
    BlockdevCreateOptions *record = nullptr;
    visit_type_BlockdevCreateOptions(v, nullptr, &record, errp);
    visit_free(v);
    return record;
}

BlockdevCreateOptions *image_create_co_record_from_opts(const char *format,
                                                        const char *filename, YovaOpts *opts,
                                                        YDict *dict, BdrvCoPtr *file, int *ret,
                                                        Error **errp)
{
    *ret = bdrv_co_create_file(filename, opts, errp);
    if (*ret < 0) {
        return nullptr;
    }
    file->reset(bdrv_co_open(filename, nullptr, nullptr,
                             BDRV_O_RDWR | BDRV_O_WANT_RESIZE | BDRV_O_PROTOCOL, errp));
    if (!*file) {
        *ret = -EIO;
        return nullptr;
    }
    ydict_put_str(dict, "driver", format);
    ydict_put_str(dict, "file", bdrv_get_node_name(file->get()));
    BlockdevCreateOptions *record = image_create_record_from_dict(dict, errp);
    *ret = record ? 0 : -EINVAL;
    return record;
}
