/*
 * qcow2 request path: guest requests on a qcow2 node become work on its
 * children. A request is cut into pieces that each map to one contiguous
 * host range; when there is more than one piece they run as tasks of a
 * pool of QCOW2_MAX_TASKS, otherwise the one piece runs in the caller.
 *
 * Locking: the image lock `lock` guards every lookup and change of the
 * metadata and is never held across data I/O. Reads and writes drop it
 * before touching a data child; zero writes and discards keep it for
 * their whole metadata work.
 *
 * A write allocates under the lock and hands its allocation records to
 * the piece's task, which writes the data and then links the records into
 * the L2 tables. Whatever goes wrong, every record not linked is aborted
 * (its clusters freed, its waiters woken) under the lock, so a failed
 * write leaves no half-linked metadata behind.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <atomic>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-request.h"
#include "block/graph/block.h"
#include "block/io/aio-task.h"
#include "block/io/block-status.h"
#include "block/io/copy-range.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "block/trace.h"
#include "util/macros.h"
#include "util/memalign.h"

/* Tasks of one request at a time. */
#define QCOW2_MAX_TASKS 8
/* Clusters one piece of an encrypted request may span: the bounce buffer's bound. */
#define QCOW_MAX_CRYPT_CLUSTERS 32
/* Vector elements the guest data of a merged copy-on-write write may bring. */
#define QCOW2_MERGE_MAX_NIOV (IOV_MAX - 2)

/* One piece of a request. */
typedef struct Qcow2AioTask {
    AioTask task;
    BlockDriverState *bs;
    QCow2SubclusterType subcluster_type; /* 0 for writes */
    uint64_t host_offset;
    uint64_t offset;
    uint64_t bytes;
    YOVAIOVector *yiov; /* the request's, borrowed */
    size_t yiov_offset;
    QCowL2Meta *l2meta; /* owned; null for reads and compressed writes */
} Qcow2AioTask;

static int qcow2_co_preadv_task_entry(AioTask *task);
static int qcow2_co_pwritev_task_entry(AioTask *task);
static int qcow2_co_pwritev_compressed_task_entry(AioTask *task);

static inline int64_t qcow2_disk_end(BlockDriverState *bs)
{
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

static inline bool qcow2_type_reads_zero(QCow2SubclusterType type)
{
    return type == QCOW2_SUBCLUSTER_ZERO || type == QCOW2_SUBCLUSTER_ZERO_PREALLOCATED;
}

static inline bool qcow2_type_unallocated(QCow2SubclusterType type)
{
    return type == QCOW2_SUBCLUSTER_UNALLOCATED ||
           type == QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED;
}

/*
 * Fills a task and either starts it in the pool (0; the pool waits for a
 * free slot) or, without a pool, runs it at once on this stack and returns
 * its result.
 */
static int qcow2_add_task(BlockDriverState *bs, AioTaskPool *pool, AioTaskFunc func,
                          QCow2SubclusterType subcluster_type, uint64_t host_offset,
                          uint64_t offset, uint64_t bytes, YOVAIOVector *yiov,
                          size_t yiov_offset, QCowL2Meta *l2meta)
{
    Qcow2AioTask local;
    Qcow2AioTask *task = pool ? g_new0(Qcow2AioTask, 1) : &local;

    *task = (Qcow2AioTask){
        .task = {.pool = nullptr, .func = func, .ret = 0},
        .bs = bs,
        .subcluster_type = subcluster_type,
        .host_offset = host_offset,
        .offset = offset,
        .bytes = bytes,
        .yiov = yiov,
        .yiov_offset = yiov_offset,
        .l2meta = l2meta,
    };
    trace_qcow2_add_task(yova_coroutine_self(), bs, pool,
                         func == qcow2_co_preadv_task_entry ? "read" : "write", subcluster_type,
                         host_offset, offset, bytes, yiov, yiov_offset);
    if (!pool) {
        return func(&task->task);
    }
    aio_task_pool_start_task(pool, &task->task);
    return 0;
}

/* Waits for the pool's tasks and frees it; the request's result. */
static int qcow2_finish_pool(AioTaskPool *pool, int ret)
{
    if (pool) {
        aio_task_pool_wait_all(pool);
        if (ret == 0) {
            ret = aio_task_pool_status(pool);
        }
        aio_task_pool_free(pool);
    }
    return ret;
}

/*
 * 1 when every byte of [offset, offset + bytes) of the node's chain reads
 * as zeroes, asked run by run with mode; 0 at the first run that does not
 * (or an empty run), or a negative errno.
 */
static int qcow2_chain_reads_zero(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t bytes)
{
    while (bytes > 0) {
        int64_t pnum = 0;
        int ret = bdrv_co_common_block_status_above(bs, nullptr, false, mode, offset, bytes,
                                                    &pnum, nullptr, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_BLOCK_ZERO) || pnum <= 0) {
            return 0;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return 1;
}

/* ---- Reads ---- */

/*
 * Where [yiov_offset, yiov_offset + bytes) of the vector lies in one
 * element, its address: a cluster's data can then be produced right
 * there instead of in a bounce buffer copied over afterwards. Else null.
 */
static uint8_t *qcow2_contiguous_piece(YOVAIOVector *yiov, size_t yiov_offset, uint64_t bytes)
{
    size_t head, tail;
    int niov;

    struct iovec *iov = yova_iovec_slice(yiov, yiov_offset, bytes, &head, &tail, &niov);
    return niov == 1 ? (uint8_t *)iov->iov_base + head : nullptr;
}

/*
 * The caller's buffer belongs to the read until it completes, so a piece
 * that lies in one element of it is read and decrypted there: no bounce
 * buffer to allocate and no second copy of every byte.
 */
static int qcow2_co_preadv_encrypted(BlockDriverState *bs, uint64_t host_offset,
                                     uint64_t offset, uint64_t bytes, YOVAIOVector *yiov,
                                     size_t yiov_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(bs->encrypted && s->crypto);
    assert(bytes <= (uint64_t)QCOW_MAX_CRYPT_CLUSTERS * s->cluster_size);

    uint8_t *direct = qcow2_contiguous_piece(yiov, yiov_offset, bytes);
    uint8_t *buf = direct ? direct : (uint8_t *)yova_try_blockalign(s->data_file->bs, bytes);
    if (!buf) {
        return -ENOMEM;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
    int ret = bdrv_co_pread(s->data_file, host_offset, bytes, buf, (BdrvRequestFlags)0);
    if (ret == 0) {
        if (qcow2_co_decrypt(bs, host_offset, offset, buf, bytes) < 0) {
            ret = -EIO;
        } else if (!direct) {
            yova_iovec_from_buf(yiov, yiov_offset, buf, bytes);
        }
    }
    if (!direct) {
        yova_vfree(buf);
    }
    return ret;
}

/*
 * Compressed payloads always live in the file child: an image with an
 * external data file cannot hold them.
 */
static int qcow2_co_preadv_compressed(BlockDriverState *bs, uint64_t l2_entry, uint64_t offset,
                                      uint64_t bytes, YOVAIOVector *yiov, size_t yiov_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t coffset;
    int csize;

    qcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);

    g_autofree uint8_t *payload = (uint8_t *)g_try_malloc(csize);
    if (!payload) {
        return -ENOMEM;
    }
    /* A whole cluster wanted in one element of the vector is decompressed right into it. */
    uint8_t *direct = bytes == (uint64_t)s->cluster_size
                          ? qcow2_contiguous_piece(yiov, yiov_offset, bytes)
                          : nullptr;
    uint8_t *cluster = direct ? direct : (uint8_t *)yova_try_blockalign(bs, s->cluster_size);
    if (!cluster) {
        return -ENOMEM;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_COMPRESSED);
    int ret = bdrv_co_pread(bs->file, coffset, csize, payload, (BdrvRequestFlags)0);
    if (ret == 0) {
        if (qcow2_co_decompress(bs, cluster, s->cluster_size, payload, csize) < 0) {
            ret = -EIO;
        } else if (!direct) {
            yova_iovec_from_buf(yiov, yiov_offset, cluster + offset_into_cluster(s, offset),
                                bytes);
        }
    }
    if (!direct) {
        yova_vfree(cluster);
    }
    return ret;
}

static int qcow2_co_preadv_task(BlockDriverState *bs, QCow2SubclusterType type,
                                uint64_t host_offset, uint64_t offset, uint64_t bytes,
                                YOVAIOVector *yiov, size_t yiov_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    switch (type) {
    case QCOW2_SUBCLUSTER_UNALLOCATED:
    case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
        assert(bs->backing);
        bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
        return bdrv_co_preadv_part(bs->backing, offset, bytes, yiov, yiov_offset,
                                   (BdrvRequestFlags)0);
    case QCOW2_SUBCLUSTER_DATA:
        if (bs->encrypted) {
            return qcow2_co_preadv_encrypted(bs, host_offset, offset, bytes, yiov, yiov_offset);
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
        return bdrv_co_preadv_part(s->data_file, host_offset, bytes, yiov, yiov_offset,
                                   (BdrvRequestFlags)0);
    case QCOW2_SUBCLUSTER_COMPRESSED:
        /* The lookup gives the whole L2 entry in place of a host offset. */
        return qcow2_co_preadv_compressed(bs, host_offset, offset, bytes, yiov, yiov_offset);
    default:
        g_assert_not_reached();
    }
}

static int qcow2_co_preadv_task_entry(AioTask *task)
{
    Qcow2AioTask *t = reinterpret_cast<Qcow2AioTask *>(task);

    assert(!t->l2meta);
    return qcow2_co_preadv_task(t->bs, t->subcluster_type, t->host_offset, t->offset, t->bytes,
                                t->yiov, t->yiov_offset);
}

int qcow2_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    AioTaskPool *pool = nullptr;
    int ret = 0;

    while (bytes != 0 && aio_task_pool_status(pool) == 0) {
        unsigned int cur_bytes = MIN(bytes, (int64_t)INT_MAX);
        if (s->crypto) {
            cur_bytes = MIN(cur_bytes, (unsigned)QCOW_MAX_CRYPT_CLUSTERS * s->cluster_size);
        }
        uint64_t host_offset = 0;
        QCow2SubclusterType type;

        yova_co_mutex_lock(&s->lock);
        ret = qcow2_get_host_offset(bs, offset, &cur_bytes, &host_offset, &type);
        yova_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            break;
        }

        if (qcow2_type_reads_zero(type) || (qcow2_type_unallocated(type) && !bs->backing)) {
            yova_iovec_memset(yiov, yiov_offset, 0, cur_bytes);
        } else {
            if (!pool && cur_bytes != bytes) {
                pool = aio_task_pool_new(QCOW2_MAX_TASKS);
            }
            ret = qcow2_add_task(bs, pool, qcow2_co_preadv_task_entry, type, host_offset,
                                 offset, cur_bytes, yiov, yiov_offset, nullptr);
            if (ret < 0) {
                break;
            }
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        yiov_offset += cur_bytes;
    }
    return qcow2_finish_pool(pool, ret);
}

/* ---- Writes ---- */

/*
 * Completes (link) or aborts the records of *l2meta in order, taking each
 * off the in-flight list and waking what waits on it. Linking stops at
 * the first failure, which stays at the head of *l2meta with the rest.
 * Image lock held.
 */
int qcow2_handle_l2meta(BlockDriverState *bs, QCowL2Meta **l2meta, bool link_l2)
{
    QCowL2Meta *m = *l2meta;
    int ret = 0;

    while (m) {
        if (link_l2) {
            ret = qcow2_alloc_cluster_link_l2(bs, m);
            if (ret < 0) {
                break;
            }
        } else {
            qcow2_alloc_cluster_abort(bs, m);
        }
        YLIST_REMOVE(m, in_flight_link);
        yova_co_queue_restart_all(&m->waiters);
        QCowL2Meta *next = m->next;
        g_free(m);
        m = next;
    }
    *l2meta = m;
    return ret;
}

/* 1 when both copy-on-write regions of m read as zeroes, 0 when not, or a negative errno. */
static int is_zero_cow(BlockDriverState *bs, QCowL2Meta *m)
{
    int ret = qcow2_chain_reads_zero(bs, BDRV_BLOCK_ZERO, m->offset + m->cow_start.offset,
                                     m->cow_start.nb_bytes);
    if (ret <= 0) {
        return ret;
    }
    return qcow2_chain_reads_zero(bs, BDRV_BLOCK_ZERO, m->offset + m->cow_end.offset,
                                  m->cow_end.nb_bytes);
}

/*
 * A range of the data file that begins at or past the file's end reads as
 * zeroes already, and the guest data written into it leaves a hole before
 * itself: only the range's end has to exist in the file. One aligned unit
 * of zeroes at that end, inside m's tail region and so clear of the guest
 * data, gives the file the length a zero write over the whole range would
 * have given it, without allocating the rest. Writes never shrink the
 * file, whatever other writes extend it meanwhile. 1 when done, 0 when the
 * range does not qualify, or a negative errno.
 */
static int qcow2_extend_over_zero_range(BlockDriverState *bs, QCowL2Meta *m, uint64_t start,
                                        uint64_t len)
{
    alignas(4096) static const uint8_t zeroes[4096] = {};
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t unit = MAX(s->data_file->bs->bl.request_alignment, 1u);
    uint64_t end = start + len;

    if (unit > sizeof(zeroes) || m->cow_end.nb_bytes < unit || end % unit) {
        return 0;
    }
    int64_t file_end = bdrv_co_getlength(s->data_file->bs);
    if (file_end < 0 || (uint64_t)file_end > start) {
        return 0;
    }
    int ret = bdrv_co_pwrite(s->data_file, end - unit, unit, zeroes, (BdrvRequestFlags)0);
    return ret < 0 ? ret : 1;
}

/*
 * Where both copy-on-write regions of a new allocation would copy zeroes,
 * one zero write over the whole range replaces the copying, provided the
 * data file can do it without falling back to writing zero buffers; a
 * range past the file's end needs no zeroing at all, only its end.
 */
static int handle_alloc_space(BlockDriverState *bs, QCowL2Meta *l2meta)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!(s->data_file->bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK) || bs->encrypted) {
        return 0;
    }
    for (QCowL2Meta *m = l2meta; m; m = m->next) {
        if (!m->cow_start.nb_bytes && !m->cow_end.nb_bytes) {
            continue;
        }
        int ret = is_zero_cow(bs, m);
        if (ret < 0) {
            return ret;
        }
        if (ret == 0) {
            continue;
        }
        uint64_t start = m->alloc_offset + m->cow_start.offset;
        uint64_t len = m->cow_end.offset + m->cow_end.nb_bytes - m->cow_start.offset;
        ret = qcow2_pre_write_overlap_check(bs, 0, start, len, true);
        if (ret < 0) {
            return ret;
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC_SPACE);
        ret = qcow2_extend_over_zero_range(bs, m, start, len);
        if (ret == 0) {
            ret = bdrv_co_pwrite_zeroes(s->data_file, start, len, BDRV_REQ_NO_FALLBACK);
            if (ret == -ENOTSUP || ret == -EAGAIN) {
                continue; /* the regions are copied after all */
            }
        }
        if (ret < 0) {
            return ret;
        }
        m->skip_cow = true;
        trace_qcow2_skip_cow(yova_coroutine_self(), m->offset, m->nb_clusters);
    }
    return 0;
}

/*
 * Lets the first record whose copy-on-write regions border the piece
 * exactly carry the piece's data, so that head, data and tail go to the
 * file in one write. False when no record fits.
 */
static bool qcow2_merge_cow(uint64_t offset, uint64_t bytes, YOVAIOVector *yiov,
                            size_t yiov_offset, QCowL2Meta *l2meta)
{
    for (QCowL2Meta *m = l2meta; m; m = m->next) {
        if ((!m->cow_start.nb_bytes && !m->cow_end.nb_bytes) || m->skip_cow) {
            continue;
        }
        /*
         * A piece may cover unallocated clusters and allocated ones, so
         * it need not border every record of its list.
         */
        uint64_t head_end = m->offset + m->cow_start.offset + m->cow_start.nb_bytes;
        if (head_end != offset) {
            assert(offset < m->offset + m->cow_start.offset && !m->cow_start.nb_bytes);
            continue;
        }
        uint64_t tail_start = m->offset + m->cow_end.offset;
        if (tail_start != offset + bytes) {
            assert(offset + bytes > tail_start && !m->cow_end.nb_bytes);
            continue;
        }
        if (yova_iovec_subvec_niov(yiov, yiov_offset, bytes) > QCOW2_MERGE_MAX_NIOV) {
            continue;
        }
        m->guest_data = yiov;
        m->guest_data_offset = yiov_offset;
        return true;
    }
    return false;
}

/*
 * Kept bounce buffers are as long as the longest encrypted piece, and only
 * while that stays small: allocating and freeing a buffer of a megabyte
 * per write costs more than the cipher, as the allocator hands such
 * memory back to the system and takes it again, page by page.
 */
#define QCOW2_CRYPT_BUF_MAX (2 << 20)

static size_t qcow2_crypt_buf_size(BDRVQcow2State *s)
{
    return (size_t)QCOW_MAX_CRYPT_CLUSTERS * s->cluster_size;
}

/* A bounce buffer of at least bytes for an encrypted write: a kept one when there is one. */
static uint8_t *qcow2_crypt_buf_get(BlockDriverState *bs, uint64_t bytes)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    size_t size = qcow2_crypt_buf_size(s);

    if (size > QCOW2_CRYPT_BUF_MAX) {
        return (uint8_t *)yova_try_blockalign(bs->file->bs, bytes);
    }
    size_t align = bdrv_opt_mem_align(bs->file->bs);
    for (uint8_t *&slot : s->crypt_bufs) {
        uint8_t *buf = std::atomic_ref(slot).exchange(nullptr, std::memory_order_acquire);
        if (!buf) {
            continue;
        }
        if ((uintptr_t)buf % align == 0) {
            return buf;
        }
        /* The file node asks for more alignment since it was allocated. */
        yova_vfree(buf);
    }
    return (uint8_t *)yova_try_blockalign(bs->file->bs, size);
}

/* Gives a buffer of qcow2_crypt_buf_get back: kept while a slot is free. */
static void qcow2_crypt_buf_put(BlockDriverState *bs, uint8_t *buf)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!buf) {
        return;
    }
    if (qcow2_crypt_buf_size(s) <= QCOW2_CRYPT_BUF_MAX) {
        for (uint8_t *&slot : s->crypt_bufs) {
            uint8_t *empty = nullptr;
            if (std::atomic_ref(slot).compare_exchange_strong(empty, buf,
                                                              std::memory_order_release)) {
                return;
            }
        }
    }
    yova_vfree(buf);
}

void qcow2_crypt_bufs_free(BDRVQcow2State *s)
{
    for (uint8_t *&slot : s->crypt_bufs) {
        yova_vfree(slot);
        slot = nullptr;
    }
}

static int qcow2_co_pwritev_task(BlockDriverState *bs, uint64_t host_offset, uint64_t offset,
                                 uint64_t bytes, YOVAIOVector *yiov, size_t yiov_offset,
                                 QCowL2Meta *l2meta)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint8_t *crypt_buf = nullptr;
    struct iovec crypt_iov;
    YOVAIOVector crypt_yiov;
    int ret = 0;

    if (bs->encrypted) {
        assert(s->crypto);
        assert(bytes <= (uint64_t)QCOW_MAX_CRYPT_CLUSTERS * s->cluster_size);
        crypt_buf = qcow2_crypt_buf_get(bs, bytes);
        if (!crypt_buf) {
            ret = -ENOMEM;
        } else {
            yova_iovec_to_buf(yiov, yiov_offset, crypt_buf, bytes);
            if (qcow2_co_encrypt(bs, host_offset, offset, crypt_buf, bytes) < 0) {
                ret = -EIO;
            }
            /* Whatever is written from here on, merged or not, is the ciphertext. */
            yova_iovec_init_buf(&crypt_yiov, &crypt_iov, crypt_buf, bytes);
            yiov = &crypt_yiov;
            yiov_offset = 0;
        }
    }
    if (ret == 0) {
        ret = handle_alloc_space(bs, l2meta);
    }
    if (ret == 0 && !qcow2_merge_cow(offset, bytes, yiov, yiov_offset, l2meta)) {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        trace_qcow2_writev_data(yova_coroutine_self(), host_offset);
        ret = bdrv_co_pwritev_part(s->data_file, host_offset, bytes, yiov, yiov_offset,
                                   (BdrvRequestFlags)0);
    }

    yova_co_mutex_lock(&s->lock);
    if (ret == 0) {
        ret = qcow2_handle_l2meta(bs, &l2meta, true);
    }
    qcow2_handle_l2meta(bs, &l2meta, false);
    yova_co_mutex_unlock(&s->lock);
    qcow2_crypt_buf_put(bs, crypt_buf);
    return ret;
}

static int qcow2_co_pwritev_task_entry(AioTask *task)
{
    Qcow2AioTask *t = reinterpret_cast<Qcow2AioTask *>(task);

    assert(!t->subcluster_type);
    return qcow2_co_pwritev_task(t->bs, t->host_offset, t->offset, t->bytes, t->yiov,
                                 t->yiov_offset, t->l2meta);
}

int qcow2_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    AioTaskPool *pool = nullptr;
    QCowL2Meta *l2meta = nullptr;
    int ret = 0;

    trace_qcow2_writev_start_req(yova_coroutine_self(), offset, bytes);

    while (bytes != 0 && aio_task_pool_status(pool) == 0) {
        trace_qcow2_writev_start_part(yova_coroutine_self());
        unsigned int cur_bytes = MIN(bytes, (int64_t)INT_MAX);
        if (bs->encrypted) {
            cur_bytes = MIN(cur_bytes, (unsigned)QCOW_MAX_CRYPT_CLUSTERS * s->cluster_size -
                                           (unsigned)offset_into_cluster(s, offset));
        }
        uint64_t host_offset;

        yova_co_mutex_lock(&s->lock);
        ret = qcow2_alloc_host_offset(bs, offset, &cur_bytes, &host_offset, &l2meta);
        if (ret == 0) {
            ret = qcow2_pre_write_overlap_check(bs, 0, host_offset, cur_bytes, true);
        }
        if (ret < 0) {
            /* Nothing was written for these records: give their clusters back. */
            qcow2_handle_l2meta(bs, &l2meta, false);
            yova_co_mutex_unlock(&s->lock);
            break;
        }
        yova_co_mutex_unlock(&s->lock);

        if (!pool && cur_bytes != bytes) {
            pool = aio_task_pool_new(QCOW2_MAX_TASKS);
        }
        /* The task owns the records from here on, also when it fails. */
        ret =
            qcow2_add_task(bs, pool, qcow2_co_pwritev_task_entry, QCOW2_SUBCLUSTER_UNALLOCATED,
                           host_offset, offset, cur_bytes, yiov, yiov_offset, l2meta);
        l2meta = nullptr;
        if (ret < 0) {
            break;
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        yiov_offset += cur_bytes;
        trace_qcow2_writev_done_part(yova_coroutine_self(), cur_bytes);
    }
    ret = qcow2_finish_pool(pool, ret);
    trace_qcow2_writev_done_req(yova_coroutine_self(), ret);
    return ret;
}

/* ---- Compressed writes ---- */

/*
 * Stores the guest cluster held in cluster, compressed through out (one
 * cluster of room); one that does not shrink by at least a byte is
 * written as a normal cluster instead.
 */
static int qcow2_store_compressed(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  YOVAIOVector *yiov, size_t yiov_offset,
                                  const uint8_t *cluster, uint8_t *out)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    ssize_t out_len = qcow2_co_compress(bs, out, s->cluster_size - 1, cluster, s->cluster_size);
    if (out_len == -ENOMEM) {
        return qcow2_co_pwritev_part(bs, offset, bytes, yiov, yiov_offset, (BdrvRequestFlags)0);
    }
    if (out_len < 0) {
        return -EINVAL;
    }

    uint64_t host_offset = 0;
    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_alloc_compressed_cluster_offset(bs, offset, out_len, &host_offset);
    if (ret == 0) {
        ret = qcow2_pre_write_overlap_check(bs, 0, host_offset, out_len, true);
    }
    yova_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    bdrv_co_debug_event(s->data_file->bs, BLKDBG_WRITE_COMPRESSED);
    return bdrv_co_pwrite(s->data_file, host_offset, out_len, out, (BdrvRequestFlags)0);
}

static int qcow2_co_pwritev_compressed_task(BlockDriverState *bs, uint64_t offset,
                                            uint64_t bytes, YOVAIOVector *yiov,
                                            size_t yiov_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(
        bytes == (uint64_t)s->cluster_size ||
        (bytes < (uint64_t)s->cluster_size && (int64_t)(offset + bytes) == qcow2_disk_end(bs)));

    /* A whole cluster in one element of the vector is compressed where it lies. */
    const uint8_t *direct = bytes == (uint64_t)s->cluster_size
                                ? qcow2_contiguous_piece(yiov, yiov_offset, bytes)
                                : nullptr;
    uint8_t *cluster = direct ? nullptr : (uint8_t *)yova_try_blockalign(bs, s->cluster_size);
    g_autofree uint8_t *out = (uint8_t *)g_try_malloc(s->cluster_size);
    int ret = -ENOMEM;
    if (direct && out) {
        ret = qcow2_store_compressed(bs, offset, bytes, yiov, yiov_offset, direct, out);
    } else if (cluster && out) {
        /* A short last cluster is compressed as a whole one. */
        memset(cluster + bytes, 0, s->cluster_size - bytes);
        yova_iovec_to_buf(yiov, yiov_offset, cluster, bytes);
        ret = qcow2_store_compressed(bs, offset, bytes, yiov, yiov_offset, cluster, out);
    }
    yova_vfree(cluster);
    return ret;
}

static int qcow2_co_pwritev_compressed_task_entry(AioTask *task)
{
    Qcow2AioTask *t = reinterpret_cast<Qcow2AioTask *>(task);

    assert(!t->subcluster_type && !t->l2meta);
    return qcow2_co_pwritev_compressed_task(t->bs, t->offset, t->bytes, t->yiov,
                                            t->yiov_offset);
}

int qcow2_co_pwritev_compressed_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     YOVAIOVector *yiov, size_t yiov_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    /*
     * The compressed payload would be stored as it comes out of the codec,
     * in the clear inside an encrypted image: refuse before anything is
     * written, the file's length included.
     */
    if (s->crypto || bs->encrypted) {
        return -ENOTSUP;
    }
    if (bytes == 0) {
        /* End the file on a sector boundary: the last payload may stop short of one. */
        int64_t len = bdrv_co_getlength(bs->file->bs);
        if (len < 0) {
            return len;
        }
        return bdrv_co_truncate(bs->file, len, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0,
                                nullptr);
    }
    if (offset_into_cluster(s, offset) ||
        (offset_into_cluster(s, bytes) && offset + bytes != qcow2_disk_end(bs))) {
        return -EINVAL;
    }

    AioTaskPool *pool = nullptr;
    int ret = 0;
    while (bytes && aio_task_pool_status(pool) == 0) {
        uint64_t chunk = MIN(bytes, (int64_t)s->cluster_size);
        if (!pool && (int64_t)chunk != bytes) {
            pool = aio_task_pool_new(QCOW2_MAX_TASKS);
        }
        ret = qcow2_add_task(bs, pool, qcow2_co_pwritev_compressed_task_entry,
                             QCOW2_SUBCLUSTER_UNALLOCATED, 0, offset, chunk, yiov, yiov_offset,
                             nullptr);
        if (ret < 0) {
            break;
        }
        bytes -= chunk;
        offset += chunk;
        yiov_offset += chunk;
    }
    return qcow2_finish_pool(pool, ret);
}

/* ---- Zero writes and discard ---- */

/* Whether [offset, offset + bytes), clamped to the disk, reads as zeroes in the whole chain. */
static bool is_zero(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    bytes = MIN(bytes, qcow2_disk_end(bs) - offset);
    if (bytes <= 0) {
        return true;
    }
    return qcow2_chain_reads_zero(bs, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, offset,
                                  bytes) == 1;
}

int qcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           BdrvRequestFlags flags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint32_t head = offset_into_subcluster(s, offset);
    uint32_t tail = ROUND_UP(offset + bytes, (int64_t)s->subcluster_size) - (offset + bytes);
    int ret;

    trace_qcow2_pwrite_zeroes_start_req(yova_coroutine_self(), offset, bytes);
    if (offset + bytes == qcow2_disk_end(bs)) {
        tail = 0;
    }

    if (head || tail) {
        /* The block layer cuts larger requests at subcluster boundaries. */
        assert(head + bytes + tail <= (int64_t)s->subcluster_size);

        /* Zeroing the whole subcluster must not change what the rest of it reads. */
        if (!is_zero(bs, offset - head, head) || !is_zero(bs, offset + bytes, tail)) {
            return -ENOTSUP;
        }

        yova_co_mutex_lock(&s->lock);
        offset -= head;
        bytes = s->subcluster_size;
        unsigned int nr = s->subcluster_size;
        uint64_t host_offset;
        QCow2SubclusterType type;
        /* A write in flight could still allocate the subcluster under us. */
        qcow2_wait_for_dependencies(bs, offset, bytes);
        ret = qcow2_get_host_offset(bs, offset, &nr, &host_offset, &type);
        if (ret < 0 || !(qcow2_type_unallocated(type) || qcow2_type_reads_zero(type))) {
            yova_co_mutex_unlock(&s->lock);
            return ret < 0 ? ret : -ENOTSUP;
        }
    } else {
        yova_co_mutex_lock(&s->lock);
    }

    trace_qcow2_pwrite_zeroes(yova_coroutine_self(), offset, bytes);
    ret = qcow2_subcluster_zeroize(bs, offset, bytes, flags);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

int qcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    /* The discard alignment the driver announces is the subcluster size. */
    int64_t align = s->subcluster_size;

    /* Without zero flags a discarded cluster would show the backing file's data. */
    if (s->qcow_version < 3 && bs->backing) {
        return -ENOTSUP;
    }
    if ((offset | bytes) & (align - 1)) {
        assert(bytes < align);
        /* Only the unaligned tail of the disk may be discarded in part. */
        if ((offset & (align - 1)) || offset + bytes != qcow2_disk_end(bs)) {
            return -ENOTSUP;
        }
    }

    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_subcluster_discard(bs, offset, bytes, QCOW2_DISCARD_REQUEST, false);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- Copy offload ---- */

int qcow2_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                             BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                             BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret = 0;

    (void)src;
    assert(!bs->encrypted);
    yova_co_mutex_lock(&s->lock);
    while (bytes != 0) {
        unsigned int cur_bytes = MIN(bytes, (int64_t)INT_MAX);
        uint64_t copy_offset = 0;
        QCow2SubclusterType type;
        BdrvChild *child = nullptr;
        BdrvRequestFlags cur_write_flags = write_flags;

        ret = qcow2_get_host_offset(bs, src_offset, &cur_bytes, &copy_offset, &type);
        if (ret < 0) {
            break;
        }
        switch (type) {
        case QCOW2_SUBCLUSTER_UNALLOCATED:
        case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
            if (bs->backing && bs->backing->bs) {
                int64_t backing_length = bdrv_co_getlength(bs->backing->bs);
                if (backing_length < 0) {
                    ret = backing_length;
                    break;
                }
                if (src_offset >= backing_length) {
                    cur_write_flags =
                        (BdrvRequestFlags)(cur_write_flags | BDRV_REQ_WRITE_ZEROES);
                } else {
                    child = bs->backing;
                    cur_bytes = MIN((int64_t)cur_bytes, backing_length - src_offset);
                    copy_offset = src_offset;
                }
            } else {
                cur_write_flags = (BdrvRequestFlags)(cur_write_flags | BDRV_REQ_WRITE_ZEROES);
            }
            break;
        case QCOW2_SUBCLUSTER_ZERO:
        case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
            cur_write_flags = (BdrvRequestFlags)(cur_write_flags | BDRV_REQ_WRITE_ZEROES);
            break;
        case QCOW2_SUBCLUSTER_COMPRESSED:
            ret = -ENOTSUP;
            break;
        case QCOW2_SUBCLUSTER_DATA:
            child = s->data_file;
            break;
        default:
            g_assert_not_reached();
        }
        if (ret < 0) {
            break;
        }
        yova_co_mutex_unlock(&s->lock);
        ret = bdrv_co_copy_range_from(child, copy_offset, dst, dst_offset, cur_bytes,
                                      read_flags, cur_write_flags);
        yova_co_mutex_lock(&s->lock);
        if (ret < 0) {
            break;
        }
        bytes -= cur_bytes;
        src_offset += cur_bytes;
        dst_offset += cur_bytes;
    }
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

int qcow2_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                           BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                           BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    QCowL2Meta *l2meta = nullptr;
    int ret = 0;

    (void)dst;
    assert(!bs->encrypted);
    yova_co_mutex_lock(&s->lock);
    while (bytes != 0) {
        unsigned int cur_bytes = MIN(bytes, (int64_t)INT_MAX);
        uint64_t host_offset;

        ret = qcow2_alloc_host_offset(bs, dst_offset, &cur_bytes, &host_offset, &l2meta);
        if (ret == 0) {
            ret = qcow2_pre_write_overlap_check(bs, 0, host_offset, cur_bytes, true);
        }
        if (ret < 0) {
            break;
        }
        yova_co_mutex_unlock(&s->lock);
        ret = bdrv_co_copy_range_to(src, src_offset, s->data_file, host_offset, cur_bytes,
                                    read_flags, write_flags);
        yova_co_mutex_lock(&s->lock);
        if (ret == 0) {
            ret = qcow2_handle_l2meta(bs, &l2meta, true);
        }
        if (ret < 0) {
            break;
        }
        bytes -= cur_bytes;
        src_offset += cur_bytes;
        dst_offset += cur_bytes;
    }
    qcow2_handle_l2meta(bs, &l2meta, false);
    yova_co_mutex_unlock(&s->lock);
    trace_qcow2_writev_done_req(yova_coroutine_self(), ret);
    return ret;
}

/* ---- Block status and flush ---- */

int qcow2_detect_metadata_preallocation(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        return file_length;
    }
    int64_t allocated = bdrv_co_get_allocated_file_size(bs->file->bs);
    if (allocated < 0) {
        return allocated;
    }
    int64_t real_clusters = allocated / s->cluster_size;
    /* Clearly more counted clusters than occupied ones: a margin of a ninth, at least two. */
    int64_t threshold = MAX(real_clusters * 10 / 9, real_clusters + 2);
    int64_t nb_clusters = DIV_ROUND_UP(file_length, (int64_t)s->cluster_size);
    int64_t counted = 0;

    for (int64_t i = 0; i < nb_clusters && counted < threshold; i++) {
        uint64_t refcount;
        int ret = qcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            return ret;
        }
        counted += refcount > 0;
    }
    return counted >= threshold;
}

int qcow2_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset, int64_t count,
                          int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    unsigned int bytes = MIN(count, (int64_t)INT_MAX);
    uint64_t host_offset;
    QCow2SubclusterType type;
    int status = 0;

    yova_co_mutex_lock(&s->lock);
    if (!s->metadata_preallocation_checked) {
        /* An error only means that the hint is not given. */
        s->metadata_preallocation = qcow2_detect_metadata_preallocation(bs) == 1;
        s->metadata_preallocation_checked = true;
    }
    int ret = qcow2_get_host_offset(bs, offset, &bytes, &host_offset, &type);
    yova_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }

    *pnum = bytes;
    if ((type == QCOW2_SUBCLUSTER_DATA || type == QCOW2_SUBCLUSTER_ZERO_PREALLOCATED ||
         type == QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED) &&
        !s->crypto) {
        *map = host_offset;
        *file = s->data_file->bs;
        status |= BDRV_BLOCK_OFFSET_VALID;
    }
    if (qcow2_type_reads_zero(type)) {
        status |= BDRV_BLOCK_ZERO;
    } else if (!qcow2_type_unallocated(type)) {
        status |= BDRV_BLOCK_DATA;
    }
    /* Preallocated clusters may be holes in the file: let the caller ask it. */
    if (s->metadata_preallocation && (status & BDRV_BLOCK_DATA) &&
        (status & BDRV_BLOCK_OFFSET_VALID)) {
        status |= BDRV_BLOCK_PROBE_FILE;
    }
    if (type == QCOW2_SUBCLUSTER_COMPRESSED) {
        status |= BDRV_BLOCK_COMPRESSED;
    }
    trace_qcow2_co_block_status(bs, offset, count, *pnum, status);
    return status;
}

int qcow2_co_flush_to_os(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_write_caches(bs);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- VM state ---- */

/* Where the VM state area starts: the first guest offset past what the L1 table maps. */
static int64_t qcow2_vm_state_offset(const BDRVQcow2State *s)
{
    return (int64_t)s->vm_state_l1_index << (s->cluster_bits + s->l2_bits);
}

/* The guest offset of VM state position pos, or -EIO when it does not fit a request. */
static int64_t qcow2_vm_state_request(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int64_t offset = qcow2_vm_state_offset(s);

    assert(bdrv_check_yiov_request(pos, yiov->size, yiov, 0, nullptr) == 0);
    if (pos > INT64_MAX - offset) {
        return -EIO;
    }
    offset += pos;
    int ret = bdrv_check_yiov_request(offset, yiov->size, yiov, 0, nullptr);
    return ret < 0 ? ret : offset;
}

int qcow2_co_save_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    int64_t offset = qcow2_vm_state_request(bs, yiov, pos);
    if (offset < 0) {
        return offset;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_VMSTATE_SAVE);
    return qcow2_co_pwritev_part(bs, offset, yiov->size, yiov, 0, (BdrvRequestFlags)0);
}

int qcow2_co_load_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    int64_t offset = qcow2_vm_state_request(bs, yiov, pos);
    if (offset < 0) {
        return offset;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_VMSTATE_LOAD);
    return qcow2_co_preadv_part(bs, offset, yiov->size, yiov, 0, (BdrvRequestFlags)0);
}
