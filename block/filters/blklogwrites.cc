/*
 * The blklogwrites filter (see block/filters/blklogwrites.h).
 *
 * Log layout: log sector 0 holds the superblock, records follow from log
 * sector 1, each a header sector plus its data sectors (none for a discard
 * or a flush). A request goes to the data child first; then its record
 * reserves the next log range and number under s->mutex, so concurrent
 * records get disjoint, consecutive ranges, and is written there.
 *
 * A reader trusts the records the superblock counts, so the count written
 * is never more than the longest run of records, from the first, whose log
 * writes have all completed (s->nr_done): a record still in flight, or one
 * whose log write failed, is never counted, nor is any record after it.
 * Completions that arrive out of order wait in s->done_early until the
 * run reaches them. Superblock updates run one at a time; an update gives
 * way when the one in progress already counts its record.
 *
 * s->mutex guards the counters, the run and the update state; it is never
 * held across I/O.
 */
#include "block/filters/blklogwrites.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include "block/filters/blklogwrites-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/async/coroutine.h"
#include "util/cutils.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/thread.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

/* Bytes of a record header and of the superblock's fields. */
static constexpr uint32_t LOG_ENTRY_SIZE = 32;
static constexpr uint32_t LOG_SUPER_SIZE = 28;
static constexpr uint64_t LOG_SECTOR_SIZE_LIMIT = 1ULL << 24;
/* Elements of a record's vector kept in the request's frame. */
static constexpr unsigned LOG_INLINE_IOV = 8;

typedef struct BDRVBlkLogWritesState {
    BdrvChild *log_file;
    uint32_t sectorsize;
    uint32_t sectorbits;
    uint64_t update_interval;
    uint64_t cur_log_sector;
    uint64_t nr_entries;
    YovaMutex mutex;
    uint64_t super_update_seq; /* the record whose update is in progress; 0: none */
    CoQueue counter_queue;
    /* The records counted in the superblock a running update writes. */
    uint64_t super_update_count;
    /* Records 1 to nr_done have completed their log writes. */
    uint64_t nr_done;
    /* A log write failed: the run ends before that record for good. */
    bool run_broken;
    /* Records past the run that completed already (record numbers as pointer keys). */
    GHashTable *done_early;
} BDRVBlkLogWritesState;

typedef int (*BlkLogWritesFileFn)(struct BlkLogWritesFileReq *fr);

typedef struct BlkLogWritesFileReq {
    BlockDriverState *bs;
    uint64_t offset;
    uint64_t bytes;
    int file_flags;
    YOVAIOVector *yiov;
    BlkLogWritesFileFn func;
    int file_ret;
} BlkLogWritesFileReq;

typedef struct BlkLogWritesLogReq {
    BlockDriverState *bs;
    YOVAIOVector *yiov;
    uint64_t sector;
    uint64_t nr_sectors;
    uint64_t flags;
    uint64_t zero_size;
    int log_ret;
} BlkLogWritesLogReq;

static BDRVBlkLogWritesState *blk_log_writes_state(BlockDriverState *bs)
{
    return static_cast<BDRVBlkLogWritesState *>(bs->opaque);
}

static const YovaOptDesc blk_log_writes_opts_desc[] = {
    {.name = "log-append",
     .type = YOVA_OPT_BOOL,
     .help = BLK_LOG_WRITES_MSG_HELP_APPEND,
     .default_value = nullptr},
    {.name = "log-sector-size",
     .type = YOVA_OPT_SIZE,
     .help = BLK_LOG_WRITES_MSG_HELP_SECTOR_SIZE,
     .default_value = nullptr},
    {.name = "log-super-update-interval",
     .type = YOVA_OPT_NUMBER,
     .help = BLK_LOG_WRITES_MSG_HELP_INTERVAL,
     .default_value = nullptr},
    {},
};

static YovaOptsList blk_log_writes_runtime_opts = {
    .name = "blklogwrites",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = YTAILQ_HEAD_INITIALIZER(blk_log_writes_runtime_opts.head),
    .desc = blk_log_writes_opts_desc,
};

struct BlkLogWritesOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

static int blk_log_writes_log2(uint32_t value)
{
    assert(value > 0);
    return 31 - __builtin_clz(value);
}

/* A power of two of at least a header's 32 bytes and below 2^24 (the whole 64-bit value). */
static bool blk_log_writes_sector_size_valid(uint64_t size)
{
    return is_power_of_2(size) && size >= LOG_ENTRY_SIZE && size < LOG_SECTOR_SIZE_LIMIT;
}

/* ---- Opening an existing log ---- */

/*
 * The log sector after the last of the nr_entries records the superblock
 * counts. The walk never leaves the log: a count no log of this length can
 * hold, a header at or past its end, or one whose end would wrap, is refused.
 */
static uint64_t blk_log_writes_find_cur_log_sector(BdrvChild *log, uint32_t sectorbits,
                                                   uint64_t nr_entries, Error **errp)
{
    int64_t log_len = bdrv_getlength(log->bs);
    if (log_len < 0) {
        error_setg_errno(errp, -log_len, BLK_LOG_WRITES_MSG_READ_ENTRY, (uint64_t)0);
        return 0;
    }
    uint64_t log_sectors = (uint64_t)log_len >> sectorbits;
    /* Every record takes a sector at least, after the superblock's. */
    if (nr_entries && nr_entries >= log_sectors) {
        error_setg(errp, BLK_LOG_WRITES_MSG_TOO_MANY_ENTRIES, nr_entries, log_sectors);
        return 0;
    }

    uint64_t cur_sector = 1;
    for (uint64_t i = 0; i < nr_entries; i++) {
        if (cur_sector >= log_sectors) {
            error_setg(errp, BLK_LOG_WRITES_MSG_ENTRY_OUTSIDE, i);
            return 0;
        }
        uint64_t header[4];
        int ret = bdrv_pread(log, cur_sector << sectorbits, sizeof(header), header,
                             BdrvRequestFlags(0));
        if (ret < 0) {
            error_setg_errno(errp, -ret, BLK_LOG_WRITES_MSG_READ_ENTRY, i);
            return 0;
        }
        uint64_t nr_sectors = GUINT64_FROM_LE(header[1]);
        uint64_t flags = GUINT64_FROM_LE(header[2]);
        if (flags & ~LOG_FLAG_MASK) {
            error_setg(errp, BLK_LOG_WRITES_MSG_BAD_FLAGS, flags, i);
            return 0;
        }
        uint64_t span = flags & LOG_DISCARD_FLAG ? 0 : nr_sectors;
        if (span >= UINT64_MAX - cur_sector) {
            error_setg(errp, BLK_LOG_WRITES_MSG_ENTRY_OUTSIDE, i);
            return 0;
        }
        cur_sector += 1 + span;
    }
    return cur_sector;
}

/* Reads the superblock of an existing log: its sector size, record count and end. */
static int blk_log_writes_resume(BDRVBlkLogWritesState *s, uint64_t *sector_size, Error **errp)
{
    uint64_t super[4] = {GUINT64_TO_LE(BLK_LOG_WRITES_MAGIC),
                         GUINT64_TO_LE(BLK_LOG_WRITES_VERSION), 0, 0};
    uint32_t super_sector_size = GUINT32_TO_LE(BDRV_SECTOR_SIZE);

    int64_t log_len = bdrv_getlength(s->log_file->bs);
    if (log_len < 0) {
        error_setg_errno(errp, -log_len, BLK_LOG_WRITES_MSG_READ_SUPER);
        return (int)log_len;
    }
    if (log_len > 0) {
        uint8_t raw[LOG_SUPER_SIZE];
        int ret = bdrv_pread(s->log_file, 0, LOG_SUPER_SIZE, raw, BdrvRequestFlags(0));
        if (ret < 0) {
            error_setg_errno(errp, -ret, BLK_LOG_WRITES_MSG_READ_SUPER);
            return ret;
        }
        memcpy(super, raw, 24);
        memcpy(&super_sector_size, raw + 24, 4);
    }
    if (GUINT64_FROM_LE(super[0]) != BLK_LOG_WRITES_MAGIC) {
        error_setg(errp, BLK_LOG_WRITES_MSG_BAD_MAGIC);
        return -EINVAL;
    }
    if (GUINT64_FROM_LE(super[1]) != BLK_LOG_WRITES_VERSION) {
        error_setg(errp, BLK_LOG_WRITES_MSG_BAD_VERSION, (uint64_t)GUINT64_FROM_LE(super[1]));
        return -EINVAL;
    }

    *sector_size = GUINT32_FROM_LE(super_sector_size);
    s->cur_log_sector = 1;
    s->nr_entries = 0;
    if (blk_log_writes_sector_size_valid(*sector_size)) {
        uint64_t count = GUINT64_FROM_LE(super[2]);
        Error *local_err = nullptr;
        s->cur_log_sector = blk_log_writes_find_cur_log_sector(
            s->log_file, blk_log_writes_log2(*sector_size), count, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        s->nr_entries = count;
    }
    return 0;
}

/* ---- Open and close ---- */

static void blk_log_writes_detach_log(BlockDriverState *bs)
{
    BDRVBlkLogWritesState *s = blk_log_writes_state(bs);

    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, s->log_file);
    s->log_file = nullptr;
    bdrv_graph_wrunlock();
    yova_mutex_destroy(&s->mutex);
    g_hash_table_destroy(s->done_early);
    s->done_early = nullptr;
}

static int blk_log_writes_configure(BlockDriverState *bs, YovaOpts *opts, Error **errp)
{
    BDRVBlkLogWritesState *s = blk_log_writes_state(bs);
    uint64_t sector_size = BDRV_SECTOR_SIZE;

    if (yova_opt_get_bool(opts, "log-append", false)) {
        if (yova_opt_find(opts, "log-sector-size")) {
            error_setg(errp, BLK_LOG_WRITES_MSG_APPEND_SECTOR_SIZE);
            return -EINVAL;
        }
        int ret = blk_log_writes_resume(s, &sector_size, errp);
        if (ret < 0) {
            return ret;
        }
    } else {
        sector_size = yova_opt_get_size(opts, "log-sector-size", BDRV_SECTOR_SIZE);
        s->cur_log_sector = 1;
        s->nr_entries = 0;
    }
    /* Sizes of 2^32 and above are refused whole, not through their low 32 bits. */
    if (!blk_log_writes_sector_size_valid(sector_size)) {
        error_setg(errp, BLK_LOG_WRITES_MSG_BAD_SECTOR_SIZE, sector_size);
        return -EINVAL;
    }
    s->sectorsize = (uint32_t)sector_size;
    s->sectorbits = blk_log_writes_log2(s->sectorsize);
    s->update_interval = yova_opt_get_number(opts, "log-super-update-interval", 4096);
    if (!s->update_interval) {
        error_setg(errp, BLK_LOG_WRITES_MSG_BAD_INTERVAL, s->update_interval);
        return -EINVAL;
    }
    /* Every record the superblock counts is on the log already. */
    s->nr_done = s->nr_entries;
    return 0;
}

static int blk_log_writes_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVBlkLogWritesState *s = blk_log_writes_state(bs);
    std::unique_ptr<YovaOpts, BlkLogWritesOptsDel> opts(
        yova_opts_create(&blk_log_writes_runtime_opts, nullptr, false, &error_abort));

    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    s->log_file = bdrv_open_child(nullptr, options, "log", bs, &child_of_bds,
                                  BDRV_CHILD_METADATA, false, errp);
    if (!s->log_file) {
        return -EINVAL;
    }

    yova_mutex_init(&s->mutex);
    yova_co_queue_init(&s->counter_queue);
    s->super_update_seq = 0;
    s->done_early = g_hash_table_new(g_direct_hash, g_direct_equal);
    ret = blk_log_writes_configure(bs, opts.get(), errp);
    if (ret < 0) {
        blk_log_writes_detach_log(bs);
    }
    return ret;
}

static void blk_log_writes_close(BlockDriverState *bs)
{
    blk_log_writes_detach_log(bs);
}

static void blk_log_writes_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = blk_log_writes_state(bs)->sectorsize;
}

static void blk_log_writes_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                                      BlockReopenQueue *ro_q, uint64_t perm, uint64_t shrd,
                                      uint64_t *nperm, uint64_t *nshared)
{
    if (!c) {
        /* A child being attached: pass on what the parents hold and share. */
        *nperm = perm & BLK_PERM_MASK_ALL;
        *nshared = shrd & BLK_PERM_MASK_ALL;
        return;
    }
    bdrv_default_perms(bs, c, role, ro_q, perm, shrd, nperm, nshared);
}

/* ---- Records ---- */

/*
 * A record number as a key of done_early, held in the pointer itself so
 * that an early completion allocates nothing.
 */
static_assert(sizeof(gpointer) >= sizeof(uint64_t), "record numbers fit in a pointer");
static gpointer blk_log_writes_record_key(uint64_t c)
{
    return reinterpret_cast<gpointer>(static_cast<uintptr_t>(c));
}

/* Marks record c's log write done (or failed) and extends the completed run. */
static void blk_log_writes_complete(BDRVBlkLogWritesState *s, uint64_t c, bool ok)
{
    YovaMutexGuard guard(&s->mutex);

    if (s->run_broken) {
        return;
    }
    if (!ok) {
        s->run_broken = true;
        return;
    }
    if (c != s->nr_done + 1) {
        g_hash_table_add(s->done_early, blk_log_writes_record_key(c));
        return;
    }
    s->nr_done = c;
    for (;;) {
        uint64_t next = s->nr_done + 1;
        if (!g_hash_table_remove(s->done_early, blk_log_writes_record_key(next))) {
            break;
        }
        s->nr_done = next;
    }
}

static int blk_log_writes_write_super(BDRVBlkLogWritesState *s, uint64_t count)
{
    g_autofree uint8_t *super = static_cast<uint8_t *>(g_malloc0(s->sectorsize));
    uint64_t fields[3] = {GUINT64_TO_LE(BLK_LOG_WRITES_MAGIC),
                          GUINT64_TO_LE(BLK_LOG_WRITES_VERSION), GUINT64_TO_LE(count)};
    uint32_t sector_size = GUINT32_TO_LE(s->sectorsize);

    memcpy(super, fields, sizeof(fields));
    memcpy(super + sizeof(fields), &sector_size, sizeof(sector_size));
    int ret = bdrv_co_pwrite(s->log_file, 0, s->sectorsize, super, BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(s->log_file->bs);
}

/* Rewrites the superblock for record c, unless an update in progress already counts it. */
static int blk_log_writes_update_super(BDRVBlkLogWritesState *s, uint64_t c)
{
    uint64_t count;
    {
        YovaMutexGuard guard(&s->mutex);
        CoQueueWaitFlags flags = CO_QUEUE_WAIT_NONE;
        while (s->super_update_seq) {
            if (s->super_update_count >= c) {
                return 0;
            }
            yova_co_queue_wait(&s->counter_queue, &s->mutex, flags);
            flags = CO_QUEUE_WAIT_FRONT;
        }
        s->super_update_seq = c;
        s->super_update_count = count = s->nr_done;
    }

    int ret = blk_log_writes_write_super(s, count);

    YovaMutexGuard guard(&s->mutex);
    s->super_update_seq = 0;
    yova_co_enter_next(&s->counter_queue, &s->mutex);
    return ret;
}

static void blk_log_writes_co_do_log(BlkLogWritesLogReq *lr)
{
    BDRVBlkLogWritesState *s = blk_log_writes_state(lr->bs);
    uint64_t first_sector, c;
    uint64_t vec_size = ROUND_UP(lr->yiov->size, s->sectorsize);

    {
        YovaMutexGuard guard(&s->mutex);
        first_sector = s->cur_log_sector;
        c = ++s->nr_entries;
        s->cur_log_sector +=
            (vec_size + ROUND_UP(lr->zero_size, s->sectorsize)) >> s->sectorbits;
    }

    uint64_t pos = first_sector << s->sectorbits;
    lr->log_ret =
        bdrv_co_pwritev(s->log_file, pos, lr->yiov->size, lr->yiov, BdrvRequestFlags(0));
    if (lr->log_ret == 0 && lr->zero_size) {
        lr->log_ret = bdrv_co_pwrite_zeroes(s->log_file, pos + vec_size, lr->zero_size,
                                            BdrvRequestFlags(0));
    }
    blk_log_writes_complete(s, c, lr->log_ret == 0);

    if (lr->log_ret == 0 && ((lr->flags & LOG_FLUSH_FLAG) || c % s->update_interval == 0)) {
        lr->log_ret = blk_log_writes_update_super(s, c);
    }
}

static int blk_log_writes_co_log(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YOVAIOVector *yiov, int file_flags, BlkLogWritesFileFn file_fn,
                                 uint64_t entry_flags, bool is_zero_write)
{
    BDRVBlkLogWritesState *s = blk_log_writes_state(bs);

    assert((1U << s->sectorbits) == s->sectorsize);
    assert(bs->bl.request_alignment == s->sectorsize);
    assert(YOVA_IS_ALIGNED(offset, bs->bl.request_alignment));
    assert(YOVA_IS_ALIGNED(bytes, bs->bl.request_alignment));

    /*
     * Every request passes here: the usual record, a header of the default
     * sector size before a short vector, is built in this frame without
     * allocating; larger sectors and long vectors go to the heap.
     */
    uint8_t header_buf[BDRV_SECTOR_SIZE];
    struct iovec log_iov_buf[LOG_INLINE_IOV];
    g_autofree uint8_t *header_heap = nullptr;
    uint8_t *header = header_buf;
    if (s->sectorsize > sizeof(header_buf)) {
        header = header_heap = static_cast<uint8_t *>(g_malloc0(s->sectorsize));
    } else {
        memset(header, 0, s->sectorsize);
    }
    uint64_t fields[4] = {GUINT64_TO_LE(offset >> s->sectorbits),
                          GUINT64_TO_LE(bytes >> s->sectorbits), GUINT64_TO_LE(entry_flags), 0};
    memcpy(header, fields, sizeof(fields));

    YOVAIOVector log_yiov;
    unsigned data_niov = yiov ? yiov->niov : 0;
    if (data_niov < ARRAY_SIZE(log_iov_buf)) {
        log_iov_buf[0] = {header, s->sectorsize};
        unsigned n =
            yiov ? iov_copy(log_iov_buf + 1, data_niov, yiov->iov, data_niov, 0, yiov->size)
                 : 0;
        yova_iovec_init_external(&log_yiov, log_iov_buf, 1 + n);
    } else {
        yova_iovec_init(&log_yiov, data_niov + 1);
        yova_iovec_add(&log_yiov, header, s->sectorsize);
        yova_iovec_concat(&log_yiov, yiov, 0, yiov->size);
    }

    BlkLogWritesFileReq fr = {
        .bs = bs,
        .offset = offset,
        .bytes = bytes,
        .file_flags = file_flags,
        .yiov = yiov,
        .func = file_fn,
        .file_ret = 0,
    };
    BlkLogWritesLogReq lr = {
        .bs = bs,
        .yiov = &log_yiov,
        .sector = offset >> s->sectorbits,
        .nr_sectors = bytes >> s->sectorbits,
        .flags = entry_flags,
        .zero_size = is_zero_write ? bytes : 0,
        .log_ret = 0,
    };

    /* The data side first: a record describes a request the data child has seen. */
    fr.file_ret = fr.func(&fr);
    blk_log_writes_co_do_log(&lr);
    yova_iovec_destroy(&log_yiov);
    return lr.log_ret < 0 ? lr.log_ret : fr.file_ret;
}

static int blk_log_writes_co_do_file_pwritev(BlkLogWritesFileReq *fr)
{
    return bdrv_co_pwritev(fr->bs->file, fr->offset, fr->bytes, fr->yiov,
                           BdrvRequestFlags(fr->file_flags));
}

static int blk_log_writes_co_do_file_pwrite_zeroes(BlkLogWritesFileReq *fr)
{
    return bdrv_co_pwrite_zeroes(fr->bs->file, fr->offset, fr->bytes,
                                 BdrvRequestFlags(fr->file_flags));
}

static int blk_log_writes_co_do_file_pdiscard(BlkLogWritesFileReq *fr)
{
    return bdrv_co_pdiscard(fr->bs->file, fr->offset, fr->bytes);
}

static int blk_log_writes_co_do_file_flush(BlkLogWritesFileReq *fr)
{
    return bdrv_co_flush(fr->bs->file->bs);
}

static int blk_log_writes_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int blk_log_writes_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return blk_log_writes_co_log(bs, offset, bytes, yiov, flags,
                                 blk_log_writes_co_do_file_pwritev, 0, false);
}

static int blk_log_writes_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags flags)
{
    return blk_log_writes_co_log(bs, offset, bytes, nullptr, flags,
                                 blk_log_writes_co_do_file_pwrite_zeroes, 0, true);
}

static int blk_log_writes_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return blk_log_writes_co_log(bs, offset, bytes, nullptr, 0,
                                 blk_log_writes_co_do_file_pdiscard, LOG_DISCARD_FLAG, false);
}

static int blk_log_writes_co_flush_to_disk(BlockDriverState *bs)
{
    return blk_log_writes_co_log(bs, 0, 0, nullptr, 0, blk_log_writes_co_do_file_flush,
                                 LOG_FLUSH_FLAG, false);
}

static int64_t blk_log_writes_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static const char *const blk_log_writes_strong_opts[] = {
    "log-append",
    "log-sector-size",
    nullptr,
};

static BlockDriver bdrv_blk_log_writes = {
    .format_name = "blklogwrites",
    .instance_size = sizeof(BDRVBlkLogWritesState),
    .is_filter = true,
    .strong_runtime_opts = blk_log_writes_strong_opts,

    .bdrv_open = blk_log_writes_open,
    .bdrv_close = blk_log_writes_close,
    .bdrv_refresh_limits = blk_log_writes_refresh_limits,
    .bdrv_child_perm = blk_log_writes_child_perm,

    .bdrv_co_preadv = blk_log_writes_co_preadv,
    .bdrv_co_pwritev = blk_log_writes_co_pwritev,
    .bdrv_co_pwrite_zeroes = blk_log_writes_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blk_log_writes_co_pdiscard,
    .bdrv_co_flush_to_disk = blk_log_writes_co_flush_to_disk,
    .bdrv_co_getlength = blk_log_writes_co_getlength,
};

void bdrv_blk_log_writes_init(void)
{
    bdrv_register(&bdrv_blk_log_writes);
}
