/*
 * The null protocol drivers (see block/protocols/null.h).
 *
 * Both records share the node state, open, reopen, file names, block
 * status and sizes; they differ only in how a request is served. A
 * "null-co" request runs in the caller's coroutine and sleeps the latency
 * there. A "null-aio" request never completes inside the submitting call:
 * its completion comes from the node's event loop, through a timer when
 * there is a latency and a one-shot bottom half otherwise, so callers see
 * the same ordering as with a real asynchronous device.
 */
#include "block/protocols/null.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include "block/graph/block.h"
#include "block/io/block-status.h"
#include "block/protocols/null-messages.h"
#include "config/yova-option-ydict.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/timer.h"
#include "util/iov.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

typedef struct BDRVNullState {
    int64_t length;
    int64_t latency_ns; /* 0: none */
    bool read_zeroes;
} BDRVNullState;

/* One "null-aio" request: the callback record, and its timer when there is a latency. */
typedef struct NullAIOCB {
    BlockAIOCB common;
    YOVATimer timer;
} NullAIOCB;

static const AIOCBInfo null_aiocb_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(NullAIOCB),
};

static const YovaOptDesc null_opts_desc[] = {
    {.name = NULL_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = NULL_MSG_HELP_SIZE,
     .default_value = nullptr},
    {.name = NULL_OPT_LATENCY,
     .type = YOVA_OPT_NUMBER,
     .help = NULL_MSG_HELP_LATENCY,
     .default_value = nullptr},
    {.name = NULL_OPT_ZEROES,
     .type = YOVA_OPT_BOOL,
     .help = NULL_MSG_HELP_ZEROES,
     .default_value = nullptr},
    {},
};

static YovaOptsList null_opts = {
    .name = "null",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = null_opts_desc,
};

/* Options that make a node differ from what its plain file name would open. */
static const char *const null_strong_runtime_opts[] = {NULL_OPT_SIZE, NULL_OPT_ZEROES, nullptr};

struct NullOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

/* ---- File names, open and reopen ---- */

static void null_parse_exact_filename(const char *filename, const char *expected,
                                      const char *message, Error **errp)
{
    if (strcmp(filename, expected) != 0) {
        error_setg(errp, "%s", message);
    }
}

static void null_co_parse_filename(const char *filename, YDict *, Error **errp)
{
    null_parse_exact_filename(filename, "null-co://", NULL_MSG_CO_FILENAME, errp);
}

static void null_aio_parse_filename(const char *filename, YDict *, Error **errp)
{
    null_parse_exact_filename(filename, "null-aio://", NULL_MSG_AIO_FILENAME, errp);
}

static int null_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);
    std::unique_ptr<YovaOpts, NullOptsDel> opts(
        yova_opts_create(&null_opts, nullptr, false, &error_abort));

    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    s->length = yova_opt_get_size(opts.get(), NULL_OPT_SIZE, NULL_DEFAULT_SIZE);
    /* Read unsigned, kept signed: values of 2^63 and above would wrap below zero. */
    s->latency_ns = yova_opt_get_number(opts.get(), NULL_OPT_LATENCY, 0);
    if (s->latency_ns < 0) {
        error_setg(errp, NULL_MSG_LATENCY_INVALID);
        return -EINVAL;
    }
    s->read_zeroes = yova_opt_get_bool(opts.get(), NULL_OPT_ZEROES, false);
    bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    return 0;
}

/* Nothing of the node depends on its options beyond open: every reopen is fine. */
static int null_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

/* "null-co://" names the node only while no option but the latency changes what it is. */
static void null_refresh_filename(BlockDriverState *bs)
{
    YDict *opts = bs->full_open_options;
    for (const YDictEntry *e = opts ? ydict_first(opts) : nullptr; e; e = ydict_next(opts, e)) {
        const char *key = ydict_entry_key(e);
        if (strcmp(key, "filename") != 0 && strcmp(key, "driver") != 0 &&
            strcmp(key, NULL_OPT_LATENCY) != 0) {
            return;
        }
    }
    snprintf(bs->exact_filename, sizeof(bs->exact_filename), "%s://", bs->drv->format_name);
}

/* ---- Requests as coroutines ---- */

static int null_co_common(BlockDriverState *bs)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);

    if (s->latency_ns) {
        YovaCoSleep sleep = {};
        yova_co_sleep_ns_wakeable(&sleep, YOVA_CLOCK_REALTIME, s->latency_ns);
    }
    return 0;
}

static int null_co_preadv(BlockDriverState *bs, int64_t, int64_t bytes, YOVAIOVector *yiov,
                          BdrvRequestFlags)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);

    if (s->read_zeroes) {
        yova_iovec_memset(yiov, 0, 0, bytes);
    }
    return null_co_common(bs);
}

static int null_co_pwritev(BlockDriverState *bs, int64_t, int64_t, YOVAIOVector *,
                           BdrvRequestFlags)
{
    return null_co_common(bs);
}

static int null_co_flush(BlockDriverState *bs)
{
    return null_co_common(bs);
}

/* ---- Requests through callbacks ---- */

static void null_bh_cb(void *opaque)
{
    NullAIOCB *acb = static_cast<NullAIOCB *>(opaque);

    acb->common.cb(acb->common.opaque, 0);
    yova_aio_unref(acb);
}

static void null_timer_cb(void *opaque)
{
    NullAIOCB *acb = static_cast<NullAIOCB *>(opaque);

    acb->common.cb(acb->common.opaque, 0);
    assert(!timer_pending(&acb->timer));
    timer_deinit(&acb->timer);
    yova_aio_unref(acb);
}

/* Completion always comes later, from the node's event loop. */
static BlockAIOCB *null_aio_common(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);
    NullAIOCB *acb = static_cast<NullAIOCB *>(yova_aio_get(&null_aiocb_info, bs, cb, opaque));
    AioContext *ctx = bdrv_get_aio_context(bs);

    if (s->latency_ns) {
        timer_init_full(&acb->timer, &ctx->tlg, YOVA_CLOCK_REALTIME, SCALE_NS, 0, null_timer_cb,
                        acb);
        timer_mod_ns(&acb->timer, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + s->latency_ns);
    } else {
        aio_bh_schedule_oneshot_full(ctx, null_bh_cb, acb, "cb");
    }
    return &acb->common;
}

static BlockAIOCB *null_aio_preadv(BlockDriverState *bs, int64_t, int64_t bytes,
                                   YOVAIOVector *yiov, BdrvRequestFlags,
                                   BlockCompletionFunc *cb, void *opaque)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);

    if (s->read_zeroes) {
        yova_iovec_memset(yiov, 0, 0, bytes);
    }
    return null_aio_common(bs, cb, opaque);
}

static BlockAIOCB *null_aio_pwritev(BlockDriverState *bs, int64_t, int64_t, YOVAIOVector *,
                                    BdrvRequestFlags, BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

static BlockAIOCB *null_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

/* ---- Status and sizes ---- */

/* The whole range in one answer, mapped onto the node itself. */
static int null_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                int64_t bytes, int64_t *pnum, int64_t *map,
                                BlockDriverState **file)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);

    *pnum = bytes;
    *map = offset;
    *file = bs;
    return BDRV_BLOCK_OFFSET_VALID | (s->read_zeroes ? BDRV_BLOCK_ZERO : 0);
}

static int64_t null_co_getlength(BlockDriverState *bs)
{
    return static_cast<BDRVNullState *>(bs->opaque)->length;
}

static int64_t null_co_get_allocated_file_size(BlockDriverState *)
{
    return 0;
}

/* ---- The records ---- */

static BlockDriver bdrv_null_co = {
    .format_name = "null-co",
    .instance_size = sizeof(BDRVNullState),
    .protocol_name = "null-co",
    .strong_runtime_opts = null_strong_runtime_opts,

    .bdrv_parse_filename = null_co_parse_filename,
    .bdrv_reopen_prepare = null_reopen_prepare,
    .bdrv_open = null_open,
    .bdrv_refresh_filename = null_refresh_filename,

    .bdrv_co_preadv = null_co_preadv,
    .bdrv_co_pwritev = null_co_pwritev,
    .bdrv_co_block_status = null_co_block_status,
    .bdrv_co_flush_to_disk = null_co_flush,
    .bdrv_co_getlength = null_co_getlength,
    .bdrv_co_get_allocated_file_size = null_co_get_allocated_file_size,
};

static BlockDriver bdrv_null_aio = {
    .format_name = "null-aio",
    .instance_size = sizeof(BDRVNullState),
    .protocol_name = "null-aio",
    .strong_runtime_opts = null_strong_runtime_opts,

    .bdrv_parse_filename = null_aio_parse_filename,
    .bdrv_reopen_prepare = null_reopen_prepare,
    .bdrv_open = null_open,
    .bdrv_refresh_filename = null_refresh_filename,

    .bdrv_aio_preadv = null_aio_preadv,
    .bdrv_aio_pwritev = null_aio_pwritev,
    .bdrv_aio_flush = null_aio_flush,
    .bdrv_co_block_status = null_co_block_status,
    .bdrv_co_getlength = null_co_getlength,
    .bdrv_co_get_allocated_file_size = null_co_get_allocated_file_size,
};

void bdrv_null_init(void)
{
    bdrv_register(&bdrv_null_co);
    bdrv_register(&bdrv_null_aio);
}
