/*
 * The blkverify filter (see block/filters/blkverify.h).
 *
 * Each request runs its two halves as two coroutines in the caller's
 * thread, the test child's first, and the caller waits until both have
 * finished: a half wakes the caller only when it is not running, so the
 * caller goes on exactly once, after the second half, whichever finishes
 * last. The verify request lives in the caller's frame for that time.
 *
 * A mismatch ends the program at once: going on would let the guest see
 * data from an image that is already known to be wrong.
 */
#include "block/filters/blkverify.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "block/filters/blkverify-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

typedef struct BDRVBlkverifyState {
    BdrvChild *test_file; /* the raw reference copy is bs->file */
} BDRVBlkverifyState;

typedef int BlkverifyRequestFn(BdrvChild *child, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, BdrvRequestFlags flags);

/* One request, in the caller's frame until both halves have finished. */
typedef struct BlkverifyRequest {
    Coroutine *co;
    BlockDriverState *bs;
    bool is_write;
    int64_t offset;
    int64_t bytes;
    int flags;
    BlkverifyRequestFn *request_fn;
    int ret;     /* the test child's result */
    int raw_ret; /* the raw child's */
    unsigned int done;
    YOVAIOVector *yiov;
    YOVAIOVector *raw_yiov;
} BlkverifyRequest;

static const YovaOptDesc blkverify_opts_desc[] = {
    {.name = BLKVERIFY_OPT_RAW,
     .type = YOVA_OPT_STRING,
     .help = BLKVERIFY_MSG_HELP_INTERNAL,
     .default_value = nullptr},
    {.name = BLKVERIFY_OPT_IMAGE,
     .type = YOVA_OPT_STRING,
     .help = BLKVERIFY_MSG_HELP_INTERNAL,
     .default_value = nullptr},
    {},
};

static YovaOptsList blkverify_opts = {
    .name = "blkverify",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = blkverify_opts_desc,
};

struct BlkverifyOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

static BDRVBlkverifyState *blkverify_state(BlockDriverState *bs)
{
    return static_cast<BDRVBlkverifyState *>(bs->opaque);
}

[[noreturn]] static void blkverify_err(BlkverifyRequest *r, const char *fmt, ...)
    G_GNUC_PRINTF(2, 3);

static void blkverify_err(BlkverifyRequest *r, const char *fmt, ...)
{
    va_list ap;

    fprintf(stderr, BLKVERIFY_MSG_PREFIX, r->is_write ? "write" : "read", r->offset, r->bytes);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

/* ---- File names, open and close ---- */

/* "blkverify:<raw>:<test>": the raw path ends at the first ':', the test path may hold more. */
static void blkverify_parse_filename(const char *filename, YDict *options, Error **errp)
{
    const char *rest;

    if (!strstart(filename, "blkverify:", &rest)) {
        /* The raw copy must then come with the options. */
        ydict_put_str(options, BLKVERIFY_OPT_IMAGE, filename);
        return;
    }
    const char *colon = strchr(rest, ':');
    if (!colon) {
        error_setg(errp, BLKVERIFY_MSG_NO_RAW);
        return;
    }
    g_autofree char *raw = g_strndup(rest, colon - rest);
    ydict_put_str(options, BLKVERIFY_OPT_RAW, raw);
    ydict_put_str(options, BLKVERIFY_OPT_IMAGE, colon + 1);
}

static int blkverify_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVBlkverifyState *s = blkverify_state(bs);
    std::unique_ptr<YovaOpts, BlkverifyOptsDel> opts(
        yova_opts_create(&blkverify_opts, nullptr, false, &error_abort));

    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    int ret = bdrv_open_file_child(yova_opt_get(opts.get(), BLKVERIFY_OPT_RAW), options, "raw",
                                   bs, errp);
    if (ret < 0) {
        return ret;
    }
    s->test_file = bdrv_open_child(yova_opt_get(opts.get(), BLKVERIFY_OPT_IMAGE), options,
                                   "test", bs, &child_of_bds, BDRV_CHILD_DATA, false, errp);
    if (!s->test_file) {
        return -EINVAL;
    }
    bs->supported_write_flags = BDRV_REQ_UNCHANGED_DATA;
    bs->supported_zero_flags = BDRV_REQ_UNCHANGED_DATA;
    return 0;
}

static void blkverify_close(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = blkverify_state(bs);

    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, s->test_file);
    s->test_file = nullptr;
    bdrv_graph_wrunlock();
}

/* Either child may be replaced by to_replace; the raw one is asked first. */
static bool blkverify_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    return bdrv_recurse_can_replace(bs->file->bs, to_replace) ||
           bdrv_recurse_can_replace(blkverify_state(bs)->test_file->bs, to_replace);
}

/* Named after both children, only when both have plain names (else opening needs "json:"). */
static void blkverify_refresh_filename(BlockDriverState *bs)
{
    const char *raw = bs->file->bs->exact_filename;
    const char *test = blkverify_state(bs)->test_file->bs->exact_filename;

    if (raw[0] && test[0]) {
        int len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkverify:%s:%s",
                           raw, test);
        if (len < 0 || (size_t)len >= sizeof(bs->exact_filename)) {
            bs->exact_filename[0] = '\0';
        }
    }
}

static char *blkverify_dirname(BlockDriverState *, Error **errp)
{
    /* Relative names below a blkverify node could mean either child's directory. */
    error_setg(errp, BLKVERIFY_MSG_NO_DIRNAME);
    return nullptr;
}

/* ---- Requests ---- */

static void blkverify_half_done(BlkverifyRequest *r)
{
    r->done++;
    yova_coroutine_enter_if_inactive(r->co);
}

static void blkverify_do_test_req(void *opaque)
{
    BlkverifyRequest *r = static_cast<BlkverifyRequest *>(opaque);
    BDRVBlkverifyState *s = blkverify_state(r->bs);

    bdrv_graph_co_rdlock();
    r->ret =
        r->request_fn(s->test_file, r->offset, r->bytes, r->yiov, (BdrvRequestFlags)r->flags);
    bdrv_graph_co_rdunlock();
    blkverify_half_done(r);
}

static void blkverify_do_raw_req(void *opaque)
{
    BlkverifyRequest *r = static_cast<BlkverifyRequest *>(opaque);

    bdrv_graph_co_rdlock();
    r->raw_ret = r->request_fn(r->bs->file, r->offset, r->bytes, r->raw_yiov,
                               (BdrvRequestFlags)r->flags);
    bdrv_graph_co_rdunlock();
    blkverify_half_done(r);
}

/* Runs both halves at once and returns the test child's result once both agree. */
static int blkverify_co_prwv(BlockDriverState *bs, BlkverifyRequest *r, int64_t offset,
                             int64_t bytes, YOVAIOVector *yiov, YOVAIOVector *raw_yiov,
                             int flags, bool is_write)
{
    *r = BlkverifyRequest{
        .co = yova_coroutine_self(),
        .bs = bs,
        .is_write = is_write,
        .offset = offset,
        .bytes = bytes,
        .flags = flags,
        .request_fn = is_write ? bdrv_co_pwritev : bdrv_co_preadv,
        .ret = 0,
        .raw_ret = 0,
        .done = 0,
        .yiov = yiov,
        .raw_yiov = raw_yiov,
    };

    Coroutine *co_a = yova_coroutine_create(blkverify_do_test_req, r);
    Coroutine *co_b = yova_coroutine_create(blkverify_do_raw_req, r);
    yova_coroutine_enter(co_a);
    yova_coroutine_enter(co_b);
    while (r->done < 2) {
        yova_coroutine_yield();
    }

    if (r->ret != r->raw_ret) {
        blkverify_err(r, BLKVERIFY_MSG_RETURN_MISMATCH, r->ret, r->raw_ret);
    }
    return r->ret;
}

struct BlkverifyVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

static int blkverify_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    BlkverifyRequest r;
    YOVAIOVector raw_yiov;
    std::unique_ptr<void, BlkverifyVfree> buf(yova_blockalign(bs->file->bs, yiov->size));

    yova_iovec_init(&raw_yiov, yiov->niov);
    yova_iovec_clone(&raw_yiov, yiov, buf.get());

    /* The bounce buffer does not lie in the caller's registered memory. */
    int ret = blkverify_co_prwv(bs, &r, offset, bytes, yiov, &raw_yiov,
                                flags & ~BDRV_REQ_REGISTERED_BUF, false);
    /*
     * Both children failed alike: the raw vector was never filled, and
     * comparing it would end the program over an error that is simply
     * the caller's to handle.
     */
    if (ret >= 0) {
        ssize_t pos = yova_iovec_compare(yiov, &raw_yiov);
        if (pos != -1) {
            blkverify_err(&r, BLKVERIFY_MSG_CONTENTS_MISMATCH, offset + (int64_t)pos);
        }
    }
    yova_iovec_destroy(&raw_yiov);
    return ret;
}

static int blkverify_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    BlkverifyRequest r;
    return blkverify_co_prwv(bs, &r, offset, bytes, yiov, yiov, flags, true);
}

/* The raw copy is only a reference: its durability does not matter. */
static int blkverify_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(blkverify_state(bs)->test_file->bs);
}

static int64_t blkverify_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(blkverify_state(bs)->test_file->bs);
}

static BlockDriver bdrv_blkverify = {
    .format_name = "blkverify",
    .instance_size = sizeof(BDRVBlkverifyState),
    .is_filter = true,
    .protocol_name = "blkverify",

    .bdrv_recurse_can_replace = blkverify_recurse_can_replace,
    .bdrv_parse_filename = blkverify_parse_filename,
    .bdrv_open = blkverify_open,
    .bdrv_close = blkverify_close,
    .bdrv_refresh_filename = blkverify_refresh_filename,
    .bdrv_dirname = blkverify_dirname,
    .bdrv_child_perm = bdrv_default_perms,

    .bdrv_co_preadv = blkverify_co_preadv,
    .bdrv_co_pwritev = blkverify_co_pwritev,
    .bdrv_co_flush = blkverify_co_flush,
    .bdrv_co_getlength = blkverify_co_getlength,
};

void bdrv_blkverify_init(void)
{
    bdrv_register(&bdrv_blkverify);
}
