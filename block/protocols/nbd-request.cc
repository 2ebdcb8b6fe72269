/*
 * The NBD client's request path: read, write, write zeroes, discard, flush
 * and block status of an NBD node, and the demultiplexing of the replies
 * that many requests in flight on one connection share.
 *
 * A request takes one of its connection's 256 slots (cookie = index + 1),
 * writes its header (and data) under send_lock and waits for its reply.
 * Whoever finds no header being handled reads the next one and hands it to
 * the request whose cookie it carries; the others sleep with `receiving`
 * set. The owner of a header reads its payload while reply.cookie still
 * names it, then resets the cookie and wakes one sleeper, so a header
 * reader is always on duty while replies are awaited.
 *
 * Locking: slots_lock (a thread mutex) guards state, slots, in_flight and
 * slot_waiters; it is held only for bookkeeping, never across channel I/O
 * or a yield, except inside the slot_waiters wait, which releases it.
 * send_lock makes a request's header and data one unit on the channel;
 * receive_lock guards reply and the slots' `receiving` flags, and is never
 * held while a payload is read. Wake-ups go through aio_co_wake, so each
 * request resumes in its own context.
 *
 * A local failure (channel broken, protocol violated) is kept apart from
 * the server's answer to a request: the first changes the connection's
 * state (-EIO reconnects, anything else quits), the second does not.
 * A structured read succeeds only when its data and hole chunks cover it
 * exactly once; bytes left uncovered would pass for data.
 */
#include <errno.h>
#include <string.h>

#include "block/io/block-status.h"
#include "block/protocols/nbd-internal.h"
#include "block/protocols/nbd-messages.h"
#include "block/trace.h"
#include "util/async/aio.h"
#include "util/lockable.h"
#include "util/range.h"

#define COOKIE_TO_INDEX(cookie) ((cookie)-1)
#define INDEX_TO_COOKIE(index) ((index) + 1)

/* The walk of one request over its reply chunks. */
typedef struct NBDReplyChunkIter {
    int ret;         /* the first local failure; the connection is no longer trusted */
    Error *err;      /* its error */
    int request_ret; /* the first error the server reported for the request */
    bool done;       /* the chunk with NBD_REPLY_FLAG_DONE was seen */
    bool only_structured;
    NBDReadCover *cover; /* what a read's chunks covered; null for other requests */
} NBDReplyChunkIter;

template <typename T>
static T nbd_load_be(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    if constexpr (sizeof(T) == 2) {
        return GUINT16_FROM_BE(v);
    } else if constexpr (sizeof(T) == 4) {
        return GUINT32_FROM_BE(v);
    } else {
        return GUINT64_FROM_BE(v);
    }
}

/* ---- What a read's chunks covered ---- */

static void nbd_read_cover_add(NBDReadCover *cover, uint64_t offset, uint64_t size)
{
    cover->chunk_bytes += size;
    if (!cover->spans) {
        if (cover->run_start == cover->run_end) {
            cover->run_start = offset;
            cover->run_end = offset + size;
            return;
        }
        if (offset == cover->run_end) {
            cover->run_end += size;
            return;
        }
        Range *run = g_new(Range, 1);
        range_set_bounds(run, cover->run_start, cover->run_end - 1);
        cover->spans = range_list_insert(nullptr, run);
    }
    Range *range = g_new(Range, 1);
    range_set_bounds(range, offset, offset + size - 1);
    cover->spans = range_list_insert(cover->spans, range);
}

/*
 * 0 when the chunks covered all size bytes of the read; an overlap is a
 * protocol violation (-EINVAL), a gap leaves bytes the caller would take
 * for data (-EIO).
 */
static int nbd_read_cover_check(const NBDReadCover *cover, uint64_t size, Error **errp)
{
    uint64_t covered = cover->run_end - cover->run_start;
    if (cover->spans) {
        covered = 0;
        for (GList *l = cover->spans; l; l = l->next) {
            const Range *range = static_cast<const Range *>(l->data);
            covered += range_upb(range) - range_lob(range) + 1;
        }
    }
    if (covered < cover->chunk_bytes) {
        error_setg(errp, NBD_MSG_OVERLAPPING_CHUNKS);
        return -EINVAL;
    }
    if (covered < size) {
        error_setg(errp, NBD_MSG_READ_NOT_COVERED);
        return -EIO;
    }
    return 0;
}

/* ---- Payload parsers ---- */

/* Whether [offset, offset + size) lies inside the size bytes asked for at orig_offset. */
static bool nbd_chunk_inside(uint64_t offset, uint64_t size, uint64_t orig_offset,
                             uint64_t orig_size)
{
    return offset >= orig_offset && size <= orig_size &&
           offset <= orig_offset + orig_size - size;
}

int nbd_parse_offset_hole_payload(const NBDExportInfo *info,
                                  const NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                                  uint64_t orig_offset, YOVAIOVector *yiov, NBDReadCover *cover,
                                  Error **errp)
{
    if (chunk->length != sizeof(uint64_t) + sizeof(uint32_t)) {
        error_setg(errp, NBD_MSG_BAD_HOLE_PAYLOAD);
        return -EINVAL;
    }
    uint64_t offset = nbd_load_be<uint64_t>(payload);
    uint32_t hole_size = nbd_load_be<uint32_t>(payload + 8);

    if (!hole_size || !nbd_chunk_inside(offset, hole_size, orig_offset, yiov->size)) {
        error_setg(errp, NBD_MSG_CHUNK_OUTSIDE);
        return -EINVAL;
    }
    if (info->min_block && !YOVA_IS_ALIGNED(hole_size, info->min_block)) {
        trace_nbd_structured_read_compliance(NBD_TRACE_CHUNK_HOLE);
    }
    yova_iovec_memset(yiov, offset - orig_offset, 0, hole_size);
    if (cover) {
        nbd_read_cover_add(cover, offset, hole_size);
    }
    return 0;
}

int nbd_parse_error_payload(const NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                            int *request_ret, Error **errp)
{
    if (chunk->length < sizeof(uint32_t) + sizeof(uint16_t)) {
        error_setg(errp, NBD_MSG_BAD_ERROR_PAYLOAD);
        return -EINVAL;
    }
    int error = nbd_errno_to_system_errno(nbd_load_be<uint32_t>(payload));
    if (error == 0) {
        error_setg(errp, NBD_MSG_ERROR_ZERO);
        return -EINVAL;
    }
    *request_ret = -error;

    /* The message itself is of no use to the block layer. */
    uint16_t message_size = nbd_load_be<uint16_t>(payload + 4);
    if (message_size > chunk->length - 6) {
        error_setg(errp, NBD_MSG_ERROR_MESSAGE_SIZE);
        return -EINVAL;
    }
    return 0;
}

int nbd_parse_blockstatus_payload(const NBDExportInfo *info, bool allocation_depth,
                                  const NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                                  bool wide, uint64_t orig_length, NBDExtent64 *extent,
                                  Error **errp)
{
    size_t extent_size = wide ? 16 : 8;
    size_t needed = sizeof(uint32_t) + (wide ? sizeof(uint32_t) : 0) + extent_size;

    if (chunk->length < needed) {
        error_setg(errp, NBD_MSG_BAD_STATUS_PAYLOAD);
        return -EINVAL;
    }
    uint32_t context_id = nbd_load_be<uint32_t>(payload);
    if (context_id != info->context_id) {
        error_setg(errp, NBD_MSG_BAD_CONTEXT_ID, (int)context_id, (int)info->context_id);
        return -EINVAL;
    }
    const uint8_t *p = payload + sizeof(uint32_t);
    uint32_t count = 0;
    if (wide) {
        count = nbd_load_be<uint32_t>(p);
        extent->length = nbd_load_be<uint64_t>(p + 4);
        extent->flags = nbd_load_be<uint64_t>(p + 12);
    } else {
        extent->length = nbd_load_be<uint32_t>(p);
        extent->flags = nbd_load_be<uint32_t>(p + 4);
    }
    if (extent->length == 0) {
        error_setg(errp, NBD_MSG_ZERO_EXTENT);
        return -EINVAL;
    }

    /*
     * An unaligned extent from a non-compliant server: rounding down keeps
     * the answer true for what is left; a tail shorter than one block can
     * only be called allocated data, the answer that is always safe.
     */
    if (info->min_block && !YOVA_IS_ALIGNED(extent->length, info->min_block)) {
        trace_nbd_parse_blockstatus_compliance(NBD_TRACE_EXTENT_UNALIGNED);
        if (extent->length > info->min_block) {
            extent->length = YOVA_ALIGN_DOWN(extent->length, info->min_block);
        } else {
            extent->length = info->min_block;
            extent->flags = 0;
        }
    }
    if (count != (wide ? 1u : 0u) || chunk->length > needed) {
        trace_nbd_parse_blockstatus_compliance(NBD_TRACE_EXTENT_COUNT);
    }
    if (extent->length > orig_length) {
        extent->length = orig_length;
        trace_nbd_parse_blockstatus_compliance(NBD_TRACE_EXTENT_TOO_LARGE);
    }
    /* Depths above 2 mean "further down the chain", which callers see as 2. */
    if (allocation_depth && extent->flags > 2) {
        extent->flags = 2;
    }
    return 0;
}

/* ---- Sending ---- */

static NBDConnStatus nbd_conn_state(NBDConnState *cs)
{
    YovaMutexGuard guard(&cs->slots_lock);
    return cs->state;
}

/* slots_lock held: the slot (or -1) goes back and the next waiter may take one. */
static void nbd_release_slot_locked(NBDConnState *cs, int index)
{
    if (index >= 0) {
        assert(cs->slots[index].coroutine);
        cs->slots[index].coroutine = nullptr;
    }
    cs->in_flight--;
    yova_co_queue_next(&cs->slot_waiters);
}

/* 0 with a slot taken and the request on the wire, or a negative errno. */
static int nbd_co_send_request(NBDConnState *cs, NBDRequest *request, YOVAIOVector *write_yiov)
{
    int index = -1;
    int rc;

    yova_mutex_lock(&cs->slots_lock);
    while (cs->in_flight == MAX_NBD_REQUESTS ||
           (cs->state != NBD_CONN_CONNECTED && cs->in_flight != 0)) {
        yova_co_queue_wait(&cs->slot_waiters, &cs->slots_lock);
    }
    cs->in_flight++;
    if (cs->state != NBD_CONN_CONNECTED) {
        if (nbd_client_connecting(cs)) {
            nbd_reconnect_attempt(cs);
            yova_co_queue_restart_all(&cs->slot_waiters);
        }
        if (cs->state != NBD_CONN_CONNECTED) {
            rc = -EIO;
            goto fail_locked;
        }
    }
    for (index = 0; index < MAX_NBD_REQUESTS; index++) {
        if (!cs->slots[index].coroutine) {
            break;
        }
    }
    assert(index < MAX_NBD_REQUESTS);
    cs->slots[index] = {
        .coroutine = yova_coroutine_self(), .offset = request->from, .receiving = false};
    yova_mutex_unlock(&cs->slots_lock);

    yova_co_mutex_lock(&cs->send_lock);
    request->cookie = INDEX_TO_COOKIE((uint64_t)index);
    request->mode = cs->info.mode;
    assert(cs->ioc);
    if (write_yiov) {
        /* Header and data leave together. */
        yio_channel_set_cork(cs->ioc, true);
        rc = nbd_send_request(cs->ioc, request);
        if (rc >= 0 &&
            yio_channel_writev_all(cs->ioc, write_yiov->iov, write_yiov->niov, nullptr) < 0) {
            rc = -EIO;
        }
        yio_channel_set_cork(cs->ioc, false);
    } else {
        rc = nbd_send_request(cs->ioc, request);
    }
    yova_co_mutex_unlock(&cs->send_lock);
    if (rc >= 0) {
        return 0;
    }
    yova_mutex_lock(&cs->slots_lock);

fail_locked:
    nbd_channel_error_locked(cs, rc);
    nbd_release_slot_locked(cs, index);
    yova_mutex_unlock(&cs->slots_lock);
    return rc;
}

/* ---- Demultiplexing ---- */

/* The held slot a reply's cookie names, or null with the error set. */
static NBDRequestSlot *nbd_request_by_cookie(NBDConnState *cs, uint64_t cookie, Error **errp)
{
    if (cookie < 1 || cookie > MAX_NBD_REQUESTS ||
        !cs->slots[COOKIE_TO_INDEX(cookie)].coroutine) {
        error_setg(errp, NBD_MSG_UNEXPECTED_COOKIE);
        return nullptr;
    }
    return &cs->slots[COOKIE_TO_INDEX(cookie)];
}

/* Reads the next header: 0, or a negative errno with the error set. */
static int nbd_receive_next_header(NBDConnState *cs, Error **errp)
{
    int ret = nbd_receive_reply(cs->ioc, &cs->reply, cs->info.mode, errp);
    if (ret == 0) {
        error_setg(errp, NBD_MSG_SERVER_DROPPED);
        return -EIO;
    }
    if (ret < 0) {
        return ret;
    }
    if (nbd_reply_is_structured(&cs->reply) && cs->info.mode < NBD_MODE_STRUCTURED) {
        error_setg(errp, NBD_MSG_UNEXPECTED_STRUCTURED);
        return -EINVAL;
    }
    if (!nbd_request_by_cookie(cs, cs->reply.cookie, errp)) {
        return -EINVAL;
    }
    return 0;
}

/* Returns once reply holds the header for cookie: 0, or a negative errno. */
static int nbd_receive_replies(NBDConnState *cs, uint64_t cookie, Error **errp)
{
    NBDRequestSlot *own = nbd_request_by_cookie(cs, cookie, &error_abort);

    yova_co_mutex_lock(&cs->receive_lock);
    while (cs->reply.cookie != cookie) {
        if (cs->reply.cookie != 0) {
            /* Another request is handling its header: wait to be woken. */
            assert(!cs->slots[COOKIE_TO_INDEX(cs->reply.cookie)].receiving);
            own->receiving = true;
            yova_co_mutex_unlock(&cs->receive_lock);
            yova_coroutine_yield();
            yova_co_mutex_lock(&cs->receive_lock);
            assert(!own->receiving);
            continue;
        }
        int ret = nbd_receive_next_header(cs, errp);
        if (ret < 0) {
            cs->reply.cookie = 0;
            nbd_channel_error(cs, ret);
            yova_co_mutex_unlock(&cs->receive_lock);
            return ret;
        }
        NBDRequestSlot *owner = &cs->slots[COOKIE_TO_INDEX(cs->reply.cookie)];
        if (owner != own && owner->receiving) {
            owner->receiving = false;
            aio_co_wake(owner->coroutine);
        }
    }
    yova_co_mutex_unlock(&cs->receive_lock);
    return 0;
}

/* receive_lock held: the sleeping receiver with the lowest slot takes the reader's seat. */
static void nbd_recv_coroutines_wake(NBDConnState *cs)
{
    for (NBDRequestSlot &slot : cs->slots) {
        if (slot.coroutine && slot.receiving) {
            slot.receiving = false;
            aio_co_wake(slot.coroutine);
            return;
        }
    }
}

/* ---- Chunks ---- */

static int nbd_co_receive_structured_payload(NBDConnState *cs, void **payload, Error **errp)
{
    uint32_t len = cs->reply.structured.length;

    if (len == 0) {
        return 0;
    }
    if (!payload) {
        error_setg(errp, NBD_MSG_UNEXPECTED_PAYLOAD);
        return -EINVAL;
    }
    if (len > NBD_MAX_MALLOC_PAYLOAD) {
        error_setg(errp, NBD_MSG_PAYLOAD_TOO_LARGE);
        return -EINVAL;
    }
    *payload = g_malloc(len);
    if (nbd_read(cs->ioc, *payload, len, NBD_DESC_STRUCTURED_PAYLOAD, errp) < 0) {
        g_clear_pointer(payload, g_free);
        return -EIO;
    }
    return 0;
}

/* Data goes straight into the caller's buffers, through a sub-vector over them. */
static int nbd_co_receive_offset_data_payload(NBDConnState *cs, uint64_t orig_offset,
                                              YOVAIOVector *yiov, NBDReadCover *cover,
                                              Error **errp)
{
    const NBDStructuredReplyChunk *chunk = &cs->reply.structured;
    uint64_t offset;

    if (chunk->length <= sizeof(offset)) {
        error_setg(errp, NBD_MSG_BAD_DATA_PAYLOAD);
        return -EINVAL;
    }
    if (nbd_read64(cs->ioc, &offset, NBD_DESC_OFFSET_DATA_OFFSET, errp) < 0) {
        return -EIO;
    }
    uint64_t data_size = chunk->length - sizeof(offset);
    if (!nbd_chunk_inside(offset, data_size, orig_offset, yiov->size)) {
        error_setg(errp, NBD_MSG_CHUNK_OUTSIDE);
        return -EINVAL;
    }
    if (cs->info.min_block && !YOVA_IS_ALIGNED(data_size, cs->info.min_block)) {
        trace_nbd_structured_read_compliance(NBD_TRACE_CHUNK_DATA);
    }

    YOVAIOVector sub;
    yova_iovec_init(&sub, yiov->niov);
    yova_iovec_concat(&sub, yiov, offset - orig_offset, data_size);
    int ret = yio_channel_readv_all(cs->ioc, sub.iov, sub.niov, errp);
    yova_iovec_destroy(&sub);
    if (ret < 0) {
        return -EIO;
    }
    nbd_read_cover_add(cover, offset, data_size);
    return 0;
}

/*
 * Reads the header for cookie and what goes with it: the data of a simple
 * read reply or of a data chunk, the payload of other chunks (*payload,
 * freed by the caller). *request_ret gets the server's error; the range
 * of a data chunk goes to cover, which a read vector comes with.
 */
static int nbd_co_do_receive_one_chunk(NBDConnState *cs, uint64_t cookie, bool only_structured,
                                       int *request_ret, YOVAIOVector *yiov,
                                       NBDReadCover *cover, void **payload, Error **errp)
{
    if (payload) {
        *payload = nullptr;
    }
    *request_ret = 0;

    int ret = nbd_receive_replies(cs, cookie, errp);
    if (ret < 0) {
        error_prepend(errp, NBD_MSG_CONNECTION_CLOSED);
        return -EIO;
    }
    assert(cs->ioc);
    assert(cs->reply.cookie == cookie);

    if (nbd_reply_is_simple(&cs->reply)) {
        if (only_structured) {
            error_setg(errp, NBD_MSG_SIMPLE_WHEN_STRUCTURED);
            return -EINVAL;
        }
        *request_ret = -nbd_errno_to_system_errno(cs->reply.simple.error);
        if (*request_ret < 0 || !yiov) {
            return 0;
        }
        return yio_channel_readv_all(cs->ioc, yiov->iov, yiov->niov, errp) < 0 ? -EIO : 0;
    }

    assert(cs->info.mode >= NBD_MODE_STRUCTURED);
    const NBDStructuredReplyChunk *chunk = &cs->reply.structured;
    if (chunk->type == NBD_REPLY_TYPE_NONE) {
        if (!(chunk->flags & NBD_REPLY_FLAG_DONE)) {
            error_setg(errp, NBD_MSG_NONE_WITHOUT_DONE);
            return -EINVAL;
        }
        if (chunk->length) {
            error_setg(errp, NBD_MSG_NONE_WITH_LENGTH);
            return -EINVAL;
        }
        return 0;
    }
    if (chunk->type == NBD_REPLY_TYPE_OFFSET_DATA) {
        if (!yiov) {
            error_setg(errp, NBD_MSG_UNEXPECTED_DATA_CHUNK);
            return -EINVAL;
        }
        return nbd_co_receive_offset_data_payload(cs, cs->slots[COOKIE_TO_INDEX(cookie)].offset,
                                                  yiov, cover, errp);
    }
    if (NBD_REPLY_ERR(chunk->type)) {
        void *error_payload = nullptr;
        ret = nbd_co_receive_structured_payload(cs, &error_payload, errp);
        if (ret == 0) {
            ret = nbd_parse_error_payload(chunk, static_cast<uint8_t *>(error_payload),
                                          request_ret, errp);
        }
        g_free(error_payload);
        return ret;
    }
    return nbd_co_receive_structured_payload(cs, payload, errp);
}

/* The same, then hands the reader's seat on; the header is copied to *reply. */
static int nbd_co_receive_one_chunk(NBDConnState *cs, uint64_t cookie, bool only_structured,
                                    int *request_ret, YOVAIOVector *yiov, NBDReadCover *cover,
                                    NBDReply *reply, void **payload, Error **errp)
{
    int ret = nbd_co_do_receive_one_chunk(cs, cookie, only_structured, request_ret, yiov, cover,
                                          payload, errp);
    if (ret < 0) {
        memset(reply, 0, sizeof(*reply));
        nbd_channel_error(cs, ret);
    } else {
        *reply = cs->reply;
    }

    yova_co_mutex_lock(&cs->receive_lock);
    cs->reply.cookie = 0;
    nbd_recv_coroutines_wake(cs);
    yova_co_mutex_unlock(&cs->receive_lock);
    return ret;
}

/* Keeps the first local failure; later ones say nothing new. */
static void nbd_iter_channel_error(NBDReplyChunkIter *iter, int ret, Error **local_err)
{
    assert(local_err && *local_err);
    if (!iter->ret) {
        iter->ret = ret;
        error_propagate(&iter->err, *local_err);
    } else {
        error_free(*local_err);
    }
    *local_err = nullptr;
}

/* The end of a walk: the slot goes back. false, for the caller's loop. */
static bool nbd_reply_chunk_iter_end(NBDConnState *cs, uint64_t cookie)
{
    YovaMutexGuard guard(&cs->slots_lock);
    nbd_release_slot_locked(cs, COOKIE_TO_INDEX(cookie));
    return false;
}

/* One chunk per call while it returns true; the slot is freed when it returns false. */
static bool nbd_reply_chunk_iter_receive(NBDConnState *cs, NBDReplyChunkIter *iter,
                                         uint64_t cookie, YOVAIOVector *yiov, NBDReply *reply,
                                         void **payload)
{
    NBDReply local_reply;
    Error *local_err = nullptr;
    int request_ret;

    if (iter->done) {
        return nbd_reply_chunk_iter_end(cs, cookie);
    }
    if (!reply) {
        reply = &local_reply;
    }
    int ret = nbd_co_receive_one_chunk(cs, cookie, iter->only_structured, &request_ret, yiov,
                                       iter->cover, reply, payload, &local_err);
    if (ret < 0) {
        nbd_iter_channel_error(iter, ret, &local_err);
    } else if (request_ret < 0 && !iter->request_ret) {
        iter->request_ret = request_ret;
    }
    if (nbd_reply_is_simple(reply) || iter->ret < 0) {
        /*
         * After an earlier chunk failed, a later one is still read (it may
         * already be in the channel) but never handed to the caller's body,
         * which would have freed its payload.
         */
        if (payload) {
            g_clear_pointer(payload, g_free);
        }
        return nbd_reply_chunk_iter_end(cs, cookie);
    }
    iter->only_structured = true;
    if (reply->structured.type == NBD_REPLY_TYPE_NONE) {
        return nbd_reply_chunk_iter_end(cs, cookie);
    }
    if (reply->structured.flags & NBD_REPLY_FLAG_DONE) {
        iter->done = true;
    }
    return true;
}

/* Ends a walk: hands out the server's error and passes the local failure on. */
static int nbd_reply_chunk_iter_finish(NBDReplyChunkIter *iter, int *request_ret, Error **errp)
{
    error_propagate(errp, iter->err);
    *request_ret = iter->request_ret;
    return iter->ret;
}

static int nbd_co_receive_return_code(NBDConnState *cs, uint64_t cookie, int *request_ret,
                                      Error **errp)
{
    NBDReplyChunkIter iter = {};

    while (nbd_reply_chunk_iter_receive(cs, &iter, cookie, nullptr, nullptr, nullptr)) {
        /* Only the return code matters. */
    }
    return nbd_reply_chunk_iter_finish(&iter, request_ret, errp);
}

/* A protocol violation while applying a chunk: the connection quits. */
static void nbd_iter_protocol_error(NBDConnState *cs, NBDReplyChunkIter *iter, int ret,
                                    Error **local_err)
{
    nbd_channel_error(cs, ret);
    nbd_iter_channel_error(iter, ret, local_err);
}

static int nbd_co_receive_cmdread_reply(NBDConnState *cs, uint64_t cookie, uint64_t offset,
                                        YOVAIOVector *yiov, int *request_ret, Error **errp)
{
    const bool structured = cs->info.mode >= NBD_MODE_STRUCTURED;
    NBDReadCover cover = {};
    NBDReplyChunkIter iter = {.only_structured = structured, .cover = &cover};
    NBDReply reply;
    void *payload = nullptr;
    Error *local_err = nullptr;

    while (nbd_reply_chunk_iter_receive(cs, &iter, cookie, yiov, &reply, &payload)) {
        const NBDStructuredReplyChunk *chunk = &reply.structured;
        assert(nbd_reply_is_structured(&reply));

        if (chunk->type == NBD_REPLY_TYPE_OFFSET_HOLE) {
            if (nbd_parse_offset_hole_payload(&cs->info, chunk, static_cast<uint8_t *>(payload),
                                              offset, yiov, &cover, &local_err) < 0) {
                nbd_iter_protocol_error(cs, &iter, -EINVAL, &local_err);
            }
        } else if (chunk->type != NBD_REPLY_TYPE_OFFSET_DATA && !NBD_REPLY_ERR(chunk->type)) {
            /* Data is already in place and an error already counted. */
            error_setg(&local_err, NBD_MSG_UNEXPECTED_READ_TYPE, chunk->type,
                       nbd_reply_type_lookup(chunk->type));
            nbd_iter_protocol_error(cs, &iter, -EINVAL, &local_err);
        }
        g_clear_pointer(&payload, g_free);
    }

    /*
     * A simple reply carries the whole range; chunks must cover it all, or
     * the caller would take what its buffer held before for data.
     */
    if (structured && !iter.ret && !iter.request_ret) {
        int ret = nbd_read_cover_check(&cover, yiov->size, &local_err);
        if (ret == -EINVAL) {
            nbd_iter_protocol_error(cs, &iter, ret, &local_err);
        } else if (ret < 0) {
            nbd_iter_channel_error(&iter, ret, &local_err);
        }
    }
    g_list_free_full(cover.spans, g_free);
    return nbd_reply_chunk_iter_finish(&iter, request_ret, errp);
}

static int nbd_co_receive_blockstatus_reply(NBDConnState *cs, uint64_t cookie, uint64_t length,
                                            NBDExtent64 *extent, int *request_ret, Error **errp)
{
    NBDReplyChunkIter iter = {};
    NBDReply reply;
    void *payload = nullptr;
    Error *local_err = nullptr;
    bool received = false;

    assert(!extent->length);
    while (nbd_reply_chunk_iter_receive(cs, &iter, cookie, nullptr, &reply, &payload)) {
        const NBDStructuredReplyChunk *chunk = &reply.structured;
        assert(nbd_reply_is_structured(&reply));

        if (chunk->type == NBD_REPLY_TYPE_BLOCK_STATUS ||
            chunk->type == NBD_REPLY_TYPE_BLOCK_STATUS_EXT) {
            bool wide = chunk->type == NBD_REPLY_TYPE_BLOCK_STATUS_EXT;
            if ((cs->info.mode >= NBD_MODE_EXTENDED) != wide) {
                trace_nbd_extended_headers_compliance(NBD_TRACE_BLOCK_STATUS);
            }
            if (received) {
                error_setg(&local_err, NBD_MSG_SEVERAL_STATUS_CHUNKS);
                nbd_iter_protocol_error(cs, &iter, -EINVAL, &local_err);
            }
            received = true;
            int ret = nbd_parse_blockstatus_payload(&cs->info, cs->s->allocation_depth, chunk,
                                                    static_cast<uint8_t *>(payload), wide,
                                                    length, extent, &local_err);
            if (ret < 0) {
                nbd_iter_protocol_error(cs, &iter, ret, &local_err);
            }
        } else if (!NBD_REPLY_ERR(chunk->type)) {
            error_setg(&local_err, NBD_MSG_UNEXPECTED_STATUS_TYPE, chunk->type,
                       nbd_reply_type_lookup(chunk->type));
            nbd_iter_protocol_error(cs, &iter, -EINVAL, &local_err);
        }
        g_clear_pointer(&payload, g_free);
    }

    if (!extent->length && !iter.request_ret) {
        error_setg(&local_err, NBD_MSG_NO_EXTENTS);
        nbd_iter_channel_error(&iter, -EIO, &local_err);
    }
    return nbd_reply_chunk_iter_finish(&iter, request_ret, errp);
}

/* ---- Requests ---- */

static void nbd_trace_request_fail(const NBDRequest *request, int ret, Error **local_err)
{
    if (*local_err) {
        trace_nbd_co_request_fail(request->from, request->len, request->cookie, request->flags,
                                  request->type, nbd_cmd_lookup(request->type), ret,
                                  error_get_pretty(*local_err));
        error_free(*local_err);
        *local_err = nullptr;
    }
}

/* A request with a status answer: write, write zeroes, discard and flush. */
static int nbd_co_request(NBDConnState *cs, NBDRequest *request, YOVAIOVector *write_yiov)
{
    int ret;
    int request_ret = 0;

    assert(request->type != NBD_CMD_READ);
    assert((request->type == NBD_CMD_WRITE) == (write_yiov != nullptr));
    assert(!write_yiov || request->len == write_yiov->size);
    do {
        ret = nbd_co_send_request(cs, request, write_yiov);
        if (ret < 0) {
            continue;
        }
        Error *local_err = nullptr;
        ret = nbd_co_receive_return_code(cs, request->cookie, &request_ret, &local_err);
        nbd_trace_request_fail(request, ret, &local_err);
    } while (ret < 0 && nbd_conn_state(cs) == NBD_CONN_CONNECTING_WAIT);

    return ret ? ret : request_ret;
}

int nbd_client_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    NBDRequest request = {
        .from = (uint64_t)offset, .len = (uint64_t)bytes, .type = NBD_CMD_READ};
    int ret;
    int request_ret = 0;

    (void)flags;
    assert(bytes <= NBD_MAX_BUFFER_SIZE);
    if (!bytes) {
        return 0;
    }
    /*
     * The node's size is rounded up to whole sectors, so only the export's
     * last partial sector can lie beyond its end: that tail reads as zeroes
     * and is not asked for.
     */
    if ((uint64_t)offset >= cs->info.size) {
        assert(bytes < (int64_t)BDRV_SECTOR_SIZE);
        yova_iovec_memset(yiov, 0, 0, bytes);
        return 0;
    }
    YOVAIOVector *reply_yiov = yiov;
    YOVAIOVector short_yiov = {};
    if ((uint64_t)(offset + bytes) > cs->info.size) {
        uint64_t slop = offset + bytes - cs->info.size;
        assert(slop < BDRV_SECTOR_SIZE);
        yova_iovec_memset(yiov, bytes - slop, 0, slop);
        request.len -= slop;
        /* A simple reply carries request.len bytes: read no more than that. */
        yova_iovec_init(&short_yiov, yiov->niov);
        yova_iovec_concat(&short_yiov, yiov, 0, request.len);
        reply_yiov = &short_yiov;
    }

    do {
        ret = nbd_co_send_request(cs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        Error *local_err = nullptr;
        ret = nbd_co_receive_cmdread_reply(cs, request.cookie, offset, reply_yiov, &request_ret,
                                           &local_err);
        nbd_trace_request_fail(&request, ret, &local_err);
    } while (ret < 0 && nbd_conn_state(cs) == NBD_CONN_CONNECTING_WAIT);

    if (reply_yiov == &short_yiov) {
        yova_iovec_destroy(&short_yiov);
    }
    return ret ? ret : request_ret;
}

int nbd_client_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    NBDRequest request = {
        .from = (uint64_t)offset, .len = (uint64_t)bytes, .type = NBD_CMD_WRITE};

    assert(!(cs->info.flags & NBD_FLAG_READ_ONLY));
    if (flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
        assert(cs->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    assert(bytes <= NBD_MAX_BUFFER_SIZE);
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(cs, &request, yiov);
}

int nbd_client_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    NBDRequest request = {
        .from = (uint64_t)offset, .len = (uint64_t)bytes, .type = NBD_CMD_WRITE_ZEROES};

    assert(cs->info.mode >= NBD_MODE_EXTENDED || bytes <= UINT32_MAX);
    assert(!(cs->info.flags & NBD_FLAG_READ_ONLY));
    if (!(cs->info.flags & NBD_FLAG_SEND_WRITE_ZEROES)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
        assert(cs->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    if (!(flags & BDRV_REQ_ALLOW_UNMAP)) {
        request.flags |= NBD_CMD_FLAG_NO_HOLE;
    }
    if (flags & BDRV_REQ_NO_FALLBACK) {
        assert(cs->info.flags & NBD_FLAG_SEND_FAST_ZERO);
        request.flags |= NBD_CMD_FLAG_FAST_ZERO;
    }
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(cs, &request, nullptr);
}

int nbd_client_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    NBDRequest request = {
        .from = (uint64_t)offset, .len = (uint64_t)bytes, .type = NBD_CMD_TRIM};

    assert(cs->info.mode >= NBD_MODE_EXTENDED || bytes <= UINT32_MAX);
    assert(!(cs->info.flags & NBD_FLAG_READ_ONLY));
    if (!(cs->info.flags & NBD_FLAG_SEND_TRIM) || !bytes) {
        return 0;
    }
    return nbd_co_request(cs, &request, nullptr);
}

int nbd_client_co_flush(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    NBDRequest request = {.from = 0, .len = 0, .type = NBD_CMD_FLUSH};

    if (!(cs->info.flags & NBD_FLAG_SEND_FLUSH)) {
        return 0;
    }
    return nbd_co_request(cs, &request, nullptr);
}

int nbd_client_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    NBDExtent64 extent = {};
    NBDRequest request = {
        .from = (uint64_t)offset,
        .len = MIN((uint64_t)bytes, cs->info.size - MIN((uint64_t)offset, cs->info.size)),
        .flags = NBD_CMD_FLAG_REQ_ONE,
        .type = NBD_CMD_BLOCK_STATUS,
    };
    int ret;
    int request_ret = 0;

    (void)mode;
    if (!cs->info.base_allocation) {
        *pnum = bytes;
        *map = offset;
        *file = bs;
        trace_nbd_client_co_block_status_no_ext(bs, offset, bytes, *pnum,
                                                BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    if (cs->info.mode < NBD_MODE_EXTENDED) {
        request.len = MIN(YOVA_ALIGN_DOWN(INT_MAX, bs->bl.request_alignment), request.len);
    }
    /* Only the export's last partial sector lies beyond its end. */
    if ((uint64_t)offset >= cs->info.size) {
        *pnum = bytes;
        assert(bytes < (int64_t)BDRV_SECTOR_SIZE);
        return BDRV_BLOCK_ZERO;
    }
    if (cs->info.min_block) {
        assert(YOVA_IS_ALIGNED(request.len, cs->info.min_block));
    }

    do {
        ret = nbd_co_send_request(cs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        Error *local_err = nullptr;
        extent = {};
        ret = nbd_co_receive_blockstatus_reply(cs, request.cookie, bytes, &extent, &request_ret,
                                               &local_err);
        nbd_trace_request_fail(&request, ret, &local_err);
    } while (ret < 0 && nbd_conn_state(cs) == NBD_CONN_CONNECTING_WAIT);

    if (ret < 0 || request_ret < 0) {
        trace_nbd_client_co_block_status(bs, offset, bytes, 0, ret ? ret : request_ret);
        return ret ? ret : request_ret;
    }
    assert(extent.length);
    *pnum = extent.length;
    *map = offset;
    *file = bs;
    int status = (extent.flags & NBD_STATE_HOLE ? 0 : BDRV_BLOCK_DATA) |
                 (extent.flags & NBD_STATE_ZERO ? BDRV_BLOCK_ZERO : 0) |
                 BDRV_BLOCK_OFFSET_VALID;
    trace_nbd_client_co_block_status(bs, offset, bytes, *pnum, status);
    return status;
}
