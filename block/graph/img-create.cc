/*
 * Creating an image from an option string (bdrv_img_create, see
 * block/graph/image-file.h): the text-driven way to create an image file.
 *
 * The checks run in a fixed order and the first failure is the one
 * reported; whatever was made so far (the option set, the merged option
 * list, an opened backing node) is released on every path by ImgCreate's
 * destructor. The backing image is opened without I/O and sharing
 * everything, only to learn its format and size.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "block/graph/create-messages.h"
#include "block/graph/image-file.h"
#include "block/io/co-wrappers.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

namespace {

/* What one creation holds; released together whatever step ends it. */
struct ImgCreate {
    YovaOptsList *create_opts = nullptr;
    YovaOpts *opts = nullptr;
    BlockDriverState *backing = nullptr;

    ImgCreate() = default;
    ImgCreate(const ImgCreate &) = delete;
    ImgCreate &operator=(const ImgCreate &) = delete;
    ~ImgCreate()
    {
        bdrv_unref(backing);
        yova_opts_del(opts);
        yova_opts_free(create_opts);
    }
};

/* The drivers of fmt and of filename's protocol, both able to create; false with the reason. */
bool img_create_drivers(const char *filename, const char *fmt, BlockDriver **drv,
                        BlockDriver **proto_drv, Error **errp)
{
    *drv = bdrv_find_format(fmt);
    if (!*drv) {
        error_setg(errp, CREATE_MSG_UNKNOWN_FORMAT, fmt);
        return false;
    }
    *proto_drv = bdrv_find_protocol(filename, true, errp);
    if (!*proto_drv) {
        return false;
    }
    if (!(*drv)->create_opts) {
        error_setg(errp, CREATE_MSG_FORMAT_CANNOT_CREATE, (*drv)->format_name);
        return false;
    }
    if (!(*proto_drv)->create_opts) {
        error_setg(errp, CREATE_MSG_PROTOCOL_CANNOT_CREATE, (*proto_drv)->format_name);
        return false;
    }
    return true;
}

/* The size once, the backing file and its format where the format has them. */
bool img_create_set_options(ImgCreate *c, const char *filename, const char *fmt,
                            const char *base_filename, const char *base_fmt, char *options,
                            uint64_t img_size, Error **errp)
{
    if (options && !yova_opts_do_parse(c->opts, options, NULL, errp)) {
        return false;
    }
    /* A default in the format's description counts as given. */
    if (!yova_opt_get(c->opts, BLOCK_OPT_SIZE)) {
        yova_opt_set_number(c->opts, BLOCK_OPT_SIZE, img_size, &error_abort);
    } else if (img_size != UINT64_MAX) {
        error_setg(errp, CREATE_MSG_SIZE_TWICE);
        return false;
    }
    if (base_filename && !yova_opt_set(c->opts, BLOCK_OPT_BACKING_FILE, base_filename, NULL)) {
        error_setg(errp, CREATE_MSG_NO_BACKING_FILE, fmt);
        return false;
    }
    if (base_fmt && !yova_opt_set(c->opts, BLOCK_OPT_BACKING_FMT, base_fmt, NULL)) {
        error_setg(errp, CREATE_MSG_NO_BACKING_FMT, fmt);
        return false;
    }
    const char *backing_file = yova_opt_get(c->opts, BLOCK_OPT_BACKING_FILE);
    if (backing_file && !strcmp(filename, backing_file)) {
        error_setg(errp, CREATE_MSG_SAME_AS_BACKING);
        return false;
    }
    if (backing_file && !backing_file[0]) {
        error_setg(errp, CREATE_MSG_EMPTY_BACKING);
        return false;
    }
    return true;
}

/*
 * Opens the backing image to check that its format is named and, when no
 * size is given, to take its length (stored in the set and in *size).
 */
bool img_create_probe_backing(ImgCreate *c, const char *filename, const char *backing_file,
                              const char *backing_fmt, int flags, uint64_t *size, Error **errp)
{
    g_autofree char *full_backing =
        bdrv_get_full_backing_filename_from_filename(filename, backing_file, errp);
    if (!full_backing) {
        return false;
    }
    YDict *backing_options = ydict_new();
    if (backing_fmt) {
        ydict_put_str(backing_options, "driver", backing_fmt);
    }
    ydict_put_bool(backing_options, BDRV_OPT_FORCE_SHARE, true);
    int back_flags =
        (flags & ~(BDRV_O_RDWR | BDRV_O_TEMP_OVERLAY | BDRV_O_SKIP_BACKING)) | BDRV_O_NO_IO;

    Error *local_err = NULL;
    c->backing = bdrv_open(full_backing, NULL, backing_options, back_flags, &local_err);
    if (!c->backing) {
        error_append_hint(&local_err, CREATE_MSG_HINT_OPEN_BACKING);
        error_propagate(errp, local_err);
        return false;
    }
    if (!backing_fmt) {
        error_setg(errp, CREATE_MSG_BACKING_WITHOUT_FMT);
        error_append_hint(errp, CREATE_MSG_HINT_DETECTED, c->backing->drv->format_name);
        return false;
    }
    if (*size == UINT64_MAX) {
        int64_t backing_size = bdrv_getlength(c->backing);
        if (backing_size < 0) {
            error_setg_errno(errp, -backing_size, CREATE_MSG_BACKING_SIZE, backing_file);
            return false;
        }
        yova_opt_set_number(c->opts, BLOCK_OPT_SIZE, backing_size, &error_abort);
        *size = backing_size;
    }
    bdrv_unref(c->backing);
    c->backing = nullptr;
    return true;
}

/* One line naming the file, the format and every option, before the driver runs. */
void img_create_print(const char *filename, const char *fmt, YovaOpts *opts)
{
    printf(CREATE_MSG_FORMATTING, filename, fmt);
    yova_opts_print(opts, " ");
    puts("");
    fflush(stdout);
}

} // namespace

void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp)
{
    ERRP_GUARD();
    GLOBAL_STATE_CODE();
    ImgCreate c;
    BlockDriver *drv, *proto_drv;

    if (!img_create_drivers(filename, fmt, &drv, &proto_drv, errp)) {
        return;
    }
    c.create_opts = yova_opts_append(c.create_opts, drv->create_opts);
    c.create_opts = yova_opts_append(c.create_opts, proto_drv->create_opts);
    c.opts = yova_opts_create(c.create_opts, NULL, false, &error_abort);
    if (!img_create_set_options(&c, filename, fmt, base_filename, base_fmt, options, img_size,
                                errp)) {
        return;
    }

    const char *backing_file = yova_opt_get(c.opts, BLOCK_OPT_BACKING_FILE);
    const char *backing_fmt = yova_opt_get(c.opts, BLOCK_OPT_BACKING_FMT);
    uint64_t size = yova_opt_get_size(c.opts, BLOCK_OPT_SIZE, img_size);
    if (backing_file && !(flags & BDRV_O_SKIP_BACKING)) {
        if (!img_create_probe_backing(&c, filename, backing_file, backing_fmt, flags, &size,
                                      errp)) {
            return;
        }
    } else if (backing_file && !backing_fmt) {
        error_setg(errp, CREATE_MSG_BACKING_WITHOUT_FMT);
        return;
    }
    /* A detached LUKS header carries no payload, so it has no size. */
    if (size == UINT64_MAX && !(!strcmp(fmt, "luks") &&
                                yova_opt_get_bool(c.opts, BLOCK_OPT_DETACHED_HEADER, false))) {
        error_setg(errp, CREATE_MSG_NEEDS_SIZE);
        return;
    }
    if (!quiet) {
        img_create_print(filename, fmt, c.opts);
    }

    Error *local_err = NULL;
    if (bdrv_create(drv, filename, c.opts, &local_err) == -EFBIG) {
        /* The way out leads; the driver's own words follow, as they name the limit. */
        bool has_cluster_size = yova_opt_get_size(c.opts, BLOCK_OPT_CLUSTER_SIZE, 0) != 0;
        error_setg(errp, CREATE_MSG_TOO_LARGE, fmt,
                   has_cluster_size ? CREATE_MSG_HINT_CLUSTER : "");
        error_append_hint(errp, CREATE_MSG_HINT_DRIVER, error_get_pretty(local_err));
        error_free(local_err);
        return;
    }
    error_propagate(errp, local_err);
}
