/*
 * qcow2 cluster workers: compression, decompression and the cipher pass
 * over whole sectors run on the worker pool of the node's context, never
 * in the coroutine that needs them. At most QCOW2_MAX_THREADS jobs of one
 * image occupy the pool at a time; further coroutines queue on the image
 * lock, so one busy image leaves pool threads for the others and bounds
 * the buffers in flight.
 *
 * Compressed clusters are stored in whole 512-byte sectors without their
 * exact length, so the decoders accept input that ends early or carries
 * trailing bytes, and succeed exactly when the output is filled.
 */
#include <assert.h>
#define ZLIB_CONST
#include <zlib.h>
#include <zstd.h>

#include <bit>

#include "block/formats/qcow2/qcow2-internal.h"
#include "util/async/thread-pool.h"
#include "util/macros.h"

typedef ssize_t Qcow2CompressFunc(void *dest, size_t dest_size, const void *src,
                                  size_t src_size);

typedef struct Qcow2CompressJob {
    void *dest;
    size_t dest_size;
    const void *src;
    size_t src_size;
    ssize_t ret;
    Qcow2CompressFunc *func;
} Qcow2CompressJob;

typedef int Qcow2EncDecFunc(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                            Error **errp);

typedef struct Qcow2CryptJob {
    YCryptoBlock *block;
    uint64_t offset;
    void *buf;
    size_t len;
    Qcow2EncDecFunc *func;
} Qcow2CryptJob;

int qcow2_co_process(BlockDriverState *bs, int (*func)(void *), void *arg)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    yova_co_mutex_lock(&s->lock);
    while (s->nb_threads >= QCOW2_MAX_THREADS) {
        yova_co_queue_wait(&s->thread_task_queue, &s->lock);
    }
    s->nb_threads++;
    yova_co_mutex_unlock(&s->lock);

    int ret = thread_pool_submit_co(func, arg);

    yova_co_mutex_lock(&s->lock);
    s->nb_threads--;
    yova_co_queue_next(&s->thread_task_queue);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- Codecs: each one call over the whole cluster, on a worker thread ---- */

ssize_t qcow2_zlib_compress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream strm = {};

    /* Raw deflate with a 4 KiB window: no header or trailer in the cluster. */
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return -EIO;
    }
    strm.next_in = (const Bytef *)src;
    strm.avail_in = src_size;
    strm.next_out = (Bytef *)dest;
    strm.avail_out = dest_size;

    ssize_t ret;
    switch (deflate(&strm, Z_FINISH)) {
    case Z_STREAM_END:
        ret = dest_size - strm.avail_out;
        break;
    case Z_OK:
        /* The output filled up before the input was done. */
        ret = -ENOMEM;
        break;
    default:
        ret = -EIO;
        break;
    }
    deflateEnd(&strm);
    return ret;
}

ssize_t qcow2_zlib_decompress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream strm = {};

    strm.next_in = (const Bytef *)src;
    strm.avail_in = src_size;
    strm.next_out = (Bytef *)dest;
    strm.avail_out = dest_size;
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -EIO;
    }

    ssize_t ret = -EIO;
    int zret = inflate(&strm, Z_FINISH);
    if ((zret == Z_STREAM_END || zret == Z_BUF_ERROR) && strm.avail_out == 0) {
        ret = 0;
    }
    inflateEnd(&strm);
    return ret;
}

ssize_t qcow2_zstd_compress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (!cctx) {
        return -EIO;
    }
    ZSTD_outBuffer output = {dest, dest_size, 0};
    ZSTD_inBuffer input = {src, src_size, 0};

    /*
     * One call only: the output cannot grow, so what the library still
     * holds back after it can never be written out.
     */
    size_t zret = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    ssize_t ret;
    if (zret == 0) {
        ret = output.pos;
    } else if (zret > output.size - output.pos) {
        /* Library error codes are huge values, so they land here too. */
        ret = -ENOMEM;
    } else {
        ret = -EIO;
    }
    ZSTD_freeCCtx(cctx);
    return ret;
}

/*
 * The largest window a frame that decodes into dest_size bytes may ask
 * for, as a power of two: the decoder allocates the window a frame header
 * names before it writes any output, and a frame without a content size
 * could otherwise make one cluster read allocate up to the library's own
 * limit. Every frame that fits a cluster fits this window.
 */
static int qcow2_zstd_window_log(size_t dest_size)
{
    int floor = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).lowerBound;
    int log = dest_size > 1 ? (int)std::bit_width(dest_size - 1) : 0;
    return MAX(floor, log);
}

ssize_t qcow2_zstd_decompress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    if (!dctx) {
        return -EIO;
    }
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax,
                                            qcow2_zstd_window_log(dest_size)))) {
        ZSTD_freeDCtx(dctx);
        return -EIO;
    }
    ZSTD_outBuffer output = {dest, dest_size, 0};
    ZSTD_inBuffer input = {src, src_size, 0};
    size_t zret = 0;
    ssize_t ret = 0;

    /* Frames follow each other until the output is full; sector padding after them is ignored. */
    while (output.pos < output.size) {
        size_t last_in = input.pos;
        size_t last_out = output.pos;
        zret = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(zret)) {
            ret = -EIO;
            break;
        }
        if (input.pos == last_in && output.pos == last_out) {
            /* Truncated input: no call would ever make progress. */
            ret = -EIO;
            break;
        }
    }
    if (ret == 0 && zret) {
        /* The frame holds more than the cluster. */
        ret = -EIO;
    }
    ZSTD_freeDCtx(dctx);
    return ret;
}

/* ---- Coroutine front ends ---- */

static int qcow2_compress_pool_func(void *opaque)
{
    Qcow2CompressJob *job = (Qcow2CompressJob *)opaque;

    job->ret = job->func(job->dest, job->dest_size, job->src, job->src_size);
    return 0;
}

static ssize_t qcow2_co_do_compress(BlockDriverState *bs, void *dest, size_t dest_size,
                                    const void *src, size_t src_size, Qcow2CompressFunc *func)
{
    Qcow2CompressJob job = {dest, dest_size, src, src_size, 0, func};

    qcow2_co_process(bs, qcow2_compress_pool_func, &job);
    return job.ret;
}

ssize_t qcow2_co_compress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                          size_t src_size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2CompressFunc *fn;

    switch (s->compression_type) {
    case QCOW2_COMPRESSION_TYPE_ZLIB:
        fn = qcow2_zlib_compress;
        break;
    case QCOW2_COMPRESSION_TYPE_ZSTD:
        fn = qcow2_zstd_compress;
        break;
    default:
        /* Open refuses other types. */
        abort();
    }
    return qcow2_co_do_compress(bs, dest, dest_size, src, src_size, fn);
}

ssize_t qcow2_co_decompress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                            size_t src_size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2CompressFunc *fn;

    switch (s->compression_type) {
    case QCOW2_COMPRESSION_TYPE_ZLIB:
        fn = qcow2_zlib_decompress;
        break;
    case QCOW2_COMPRESSION_TYPE_ZSTD:
        fn = qcow2_zstd_decompress;
        break;
    default:
        abort();
    }
    return qcow2_co_do_compress(bs, dest, dest_size, src, src_size, fn);
}

static int qcow2_encdec_pool_func(void *opaque)
{
    Qcow2CryptJob *job = (Qcow2CryptJob *)opaque;

    return job->func(job->block, job->offset, (uint8_t *)job->buf, job->len, nullptr);
}

/*
 * LUKS numbers its sectors by where they lie in the file, the legacy
 * cipher by where they lie in the guest disk.
 */
static int qcow2_co_encdec(BlockDriverState *bs, uint64_t host_offset, uint64_t guest_offset,
                           void *buf, size_t len, Qcow2EncDecFunc *func)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(s->crypto);
    uint64_t sector_size = ycrypto_block_get_sector_size(s->crypto);
    assert(YOVA_IS_ALIGNED(guest_offset, sector_size));
    assert(YOVA_IS_ALIGNED(host_offset, sector_size));
    assert(YOVA_IS_ALIGNED(len, sector_size));
    if (!len) {
        return 0;
    }
    Qcow2CryptJob job = {s->crypto, s->crypt_physical_offset ? host_offset : guest_offset, buf,
                         len, func};
    return qcow2_co_process(bs, qcow2_encdec_pool_func, &job);
}

int qcow2_co_encrypt(BlockDriverState *bs, uint64_t host_offset, uint64_t guest_offset,
                     void *buf, size_t len)
{
    return qcow2_co_encdec(bs, host_offset, guest_offset, buf, len, ycrypto_block_encrypt);
}

int qcow2_co_decrypt(BlockDriverState *bs, uint64_t host_offset, uint64_t guest_offset,
                     void *buf, size_t len)
{
    return qcow2_co_encdec(bs, host_offset, guest_offset, buf, len, ycrypto_block_decrypt);
}
