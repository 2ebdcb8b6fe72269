/*
 * I/O vector helpers. Offsets past the end of a vector are not errors in
 * the copy, fill and concatenation helpers: they transfer nothing.
 */
#include "util/iov.h"

#include <algorithm>
#include <assert.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "util/bufferiszero.h"
#include "util/hexdump.h"
#include "util/macros.h"

// Plain iovec arrays and YOVAIOVector objects are read, filled, cut and joined here, mostly by
// moving pointers and lengths rather than data. The copy, fill and concatenation helpers share one
// walker that turns a byte range into contiguous pieces and runs a small callback on each. The
// socket path instead builds a private element array and loops until the range has moved. The
// vector functions delegate to the plain helpers while keeping niov, nalloc and size in step. A
// vector is set up by an init function first, and only an owned one may then grow or be reset.
static_assert(offsetof(YOVAIOVector, size) == offsetof(YOVAIOVector, embedded_iov.iov_len),
              "size must overlay the embedded element's length");

size_t iov_size(const struct iovec *iov, unsigned int iov_cnt)
{
    size_t len = 0;

    for (unsigned int i = 0; i < iov_cnt; i++) {
        len += iov[i].iov_len;
    }
    return len;
}

/*
 * Walks [offset, offset + bytes) of the vector and hands each contiguous
 * piece to fn (element base + offset into it, length, bytes done so far).
 */
template <typename Fn>
static size_t iov_walk(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                       size_t bytes, Fn fn)
{
    // With lengths 4 and 8, offset 2 and bytes 5, fn gets 2 bytes at base0 + 2 with done 0, then 3
    // bytes at base1 with done 2. The result falls below bytes when the vector ends first.
    size_t done = 0;

    for (unsigned int i = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        if (offset < iov[i].iov_len) {
            size_t len = MIN(iov[i].iov_len - offset, bytes - done);
            // len is 0 only when bytes is 0 and a nonzero offset kept the loop running; fn is not
            // called for it.
            if (len) {
                fn((char *)iov[i].iov_base + offset, len, done);
            }
            done += len;
            offset = 0;
        } else {
            offset -= iov[i].iov_len;
        }
    }
    return done;
}

size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                         const void *buf, size_t bytes)
{
    return iov_walk(iov, iov_cnt, offset, bytes, [buf](char *p, size_t len, size_t done) {
        memcpy(p, (const char *)buf + done, len);
    });
}

size_t iov_to_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset, void *buf,
                       size_t bytes)
{
    return iov_walk(iov, iov_cnt, offset, bytes, [buf](char *p, size_t len, size_t done) {
        memcpy((char *)buf + done, p, len);
    });
}

size_t iov_memset(const struct iovec *iov, unsigned int iov_cnt, size_t offset, int fillc,
                  size_t bytes)
{
    return iov_walk(iov, iov_cnt, offset, bytes,
                    [fillc](char *p, size_t len, size_t) { memset(p, fillc, len); });
}

// Only descriptors are written: the new elements point into the same buffers as iov. When dst_iov
// fills up first, the result covers less than the requested range, and the return value does not
// tell how many bytes are missing.
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt, const struct iovec *iov,
                  unsigned int iov_cnt, size_t offset, size_t bytes)
{
    unsigned int j = 0;

    for (unsigned int i = 0; i < iov_cnt && j < dst_iov_cnt && (offset || bytes); i++) {
        // The >= also drops empty elements, even once offset has reached 0, so they use up no slot
        // in dst_iov.
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        size_t len = MIN(bytes, iov[i].iov_len - offset);
        dst_iov[j].iov_base = (char *)iov[i].iov_base + offset;
        dst_iov[j].iov_len = len;
        j++;
        bytes -= len;
        offset = 0;
    }
    return j;
}

// Makes one transfer, which may be partial, and restarts it only when a signal interrupted it.
// Looping over the remainder is left to the caller.
static ssize_t iov_sendmsg_recvmsg(int sockfd, int sockflags, struct iovec *iov,
                                   unsigned int iov_cnt, bool do_send)
{
    struct msghdr msg = {};
    ssize_t ret;

    msg.msg_iov = iov;
    msg.msg_iovlen = iov_cnt;
    do {
        ret = do_send ? sendmsg(sockfd, &msg, sockflags) : recvmsg(sockfd, &msg, sockflags);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

// The range must lie within the vector: the asserts in the loop stop the program if the elements
// run out while bytes are still due. An error other than EAGAIN returns -1 even after earlier
// calls moved data.
ssize_t iov_send_recv_with_flags(int sockfd, int sockflags, const struct iovec *src_iov,
                                 unsigned src_cnt, size_t offset, size_t bytes, bool do_send)
{
    if (bytes == 0) {
        return 0;
    }

    /*
     * A private copy of the range, so the first and last element can be
     * adjusted in place for each call; from here on offset counts bytes
     * already transferred.
     */
    g_autofree struct iovec *local_iov = g_new0(struct iovec, src_cnt);
    // src_cnt slots are enough, since each source element yields at most one element of the copy.
    unsigned iov_cnt = iov_copy(local_iov, src_cnt, src_iov, src_cnt, offset, bytes);
    struct iovec *iov = local_iov;
    ssize_t total = 0;
    offset = 0;

    while (bytes > 0) {
        // Elements finished by earlier calls are stepped over for good. With lengths 4 and 6, a
        // first call that moves 5 bytes leaves offset 5: element 0 is skipped, offset becomes 1,
        // and the next call starts 1 byte into the second element with 5 bytes left.
        unsigned niov = 0;
        while (niov < iov_cnt && offset >= iov[niov].iov_len) {
            offset -= iov[niov].iov_len;
            niov++;
        }
        assert(niov < iov_cnt);
        iov += niov;
        iov_cnt -= niov;

        struct iovec first_saved = iov[0];
        iov[0].iov_base = (char *)iov[0].iov_base + offset;
        iov[0].iov_len -= offset;

        /* As many whole elements as fit, then the next one cut to what is left. */
        size_t tail = bytes;
        for (niov = 0; niov < iov_cnt && iov[niov].iov_len <= tail; niov++) {
            tail -= iov[niov].iov_len;
        }
        size_t cut_len = 0;
        if (tail) {
            // Bytes left over after the last element mean that the range ran past the end of the
            // vector.
            assert(niov < iov_cnt);
            assert(iov[niov].iov_len > tail);
            cut_len = iov[niov].iov_len;
            iov[niov++].iov_len = tail;
        }

        ssize_t ret = iov_sendmsg_recvmsg(sockfd, sockflags, iov, niov, do_send);

        if (tail) {
            iov[niov - 1].iov_len = cut_len;
        }
        /* Element 0 may also be the cut one: restore it last. */
        iov[0] = first_saved;

        if (ret < 0) {
            assert(errno != EINTR);
            if (errno == EAGAIN && total > 0) {
                return total;
            }
            return -1;
        }
        // A send that returns 0 is not an end of stream, so it goes round the loop again.
        if (ret == 0 && !do_send) {
            break; /* the peer shut down */
        }
        // offset is added to, not replaced, because element 0 is back at its full length and
        // offset still counts from its start. If 1 byte of it was already done and this call moved
        // 2, the next call must start at 3.
        offset += ret;
        total += ret;
        bytes -= ret;
    }
    return total;
}

ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt, size_t offset,
                      size_t bytes, bool do_send)
{
    return iov_send_recv_with_flags(sockfd, 0, iov, iov_cnt, offset, bytes, do_send);
}

void iov_hexdump(const struct iovec *iov, unsigned int iov_cnt, FILE *fp, const char *prefix,
                 size_t limit)
{
    size_t size = MIN(iov_size(iov, iov_cnt), limit);
    // The listing needs contiguous bytes, so the range is flattened first; the temporary buffer is
    // as large as the part printed.
    g_autofree char *buf = (char *)g_malloc(size);

    iov_to_buf_full(iov, iov_cnt, 0, buf, size);
    yova_hexdump(fp, prefix, buf, size);
}

// Moves *iov and *iov_cnt past the consumed elements and trims the first survivor in place, so the
// caller's array is modified. With lengths 4 and 6, discarding 7 drops element 0 and leaves 3
// bytes of element 1. The result is less than bytes when the whole vector was shorter.
size_t iov_discard_front_undoable(struct iovec **iov, unsigned int *iov_cnt, size_t bytes,
                                  IOVDiscardSave *save)
{
    struct iovec *cur = *iov;
    size_t total = 0;

    // Cleared up front, so that undo does nothing when the discard consumes every element and
    // trims none.
    if (save) {
        save->modified_iov = nullptr;
    }
    for (; *iov_cnt > 0; cur++) {
        // The strict comparison removes an element that is used up exactly instead of leaving it
        // behind with length 0.
        if (cur->iov_len > bytes) {
            if (save) {
                save->modified_iov = cur;
                save->orig = *cur;
            }
            cur->iov_base = (char *)cur->iov_base + bytes;
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        *iov_cnt -= 1;
    }
    *iov = cur;
    return total;
}

size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes)
{
    return iov_discard_front_undoable(iov, iov_cnt, bytes, nullptr);
}

// Works from the last element backwards: with lengths 4 and 6, discarding 8 drops element 1 and
// shortens element 0 to 2. The bases stay as they are; only lengths and *iov_cnt change.
size_t iov_discard_back_undoable(struct iovec *iov, unsigned int *iov_cnt, size_t bytes,
                                 IOVDiscardSave *save)
{
    size_t total = 0;

    if (save) {
        save->modified_iov = nullptr;
    }
    while (*iov_cnt > 0) {
        struct iovec *cur = &iov[*iov_cnt - 1];
        if (cur->iov_len > bytes) {
            if (save) {
                save->modified_iov = cur;
                save->orig = *cur;
            }
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        *iov_cnt -= 1;
    }
    return total;
}

size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes)
{
    return iov_discard_back_undoable(iov, iov_cnt, bytes, nullptr);
}

// Restores only the trimmed element; the caller must put back its own array pointer and count.
// When a front and a back discard trimmed the same element, undo them in reverse order, because
// the later save holds the already trimmed state.
void iov_discard_undo(IOVDiscardSave *save)
{
    if (save->modified_iov) {
        *save->modified_iov = save->orig;
    }
}

// alloc_hint is only a starting capacity. 0 is valid, since the first add allocates.
void yova_iovec_init(YOVAIOVector *yiov, int alloc_hint)
{
    yiov->iov = g_new(struct iovec, alloc_hint);
    yiov->niov = 0;
    yiov->nalloc = alloc_hint;
    yiov->size = 0;
}

// The array is borrowed and must outlive the vector. The nalloc of -1 makes add and reset assert,
// and keeps destroy from freeing the array.
void yova_iovec_init_external(YOVAIOVector *yiov, struct iovec *iov, int niov)
{
    yiov->iov = iov;
    yiov->niov = niov;
    yiov->nalloc = -1;
    yiov->size = iov_size(iov, niov);
}

// Stores the pointer without copying the data, so the buffer must stay valid as long as the vector
// is used. Growth may move the array, so pointers to its elements do not survive an add.
void yova_iovec_add(YOVAIOVector *yiov, void *base, size_t len)
{
    assert(yiov->nalloc != -1);

    if (yiov->niov == yiov->nalloc) {
        // Capacity goes 0, 1, 3, 7 and so on; the + 1 is what lets it grow from 0.
        yiov->nalloc = 2 * yiov->nalloc + 1;
        yiov->iov = g_renew(struct iovec, yiov->iov, yiov->nalloc);
    }
    yiov->iov[yiov->niov].iov_base = base;
    yiov->iov[yiov->niov].iov_len = len;
    yiov->size += len;
    yiov->niov++;
}

// dst gains elements that point into src's buffers, one for each nonempty piece of the range, so
// empty source elements disappear. Returns the bytes added, fewer than sbytes if src ends early.
size_t yova_iovec_concat_iov(YOVAIOVector *dst, struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes)
{
    if (!sbytes) {
        return 0;
    }
    assert(dst->nalloc != -1);
    return iov_walk(src_iov, src_cnt, soffset, sbytes,
                    [dst](char *p, size_t len, size_t) { yova_iovec_add(dst, p, len); });
}

void yova_iovec_concat(YOVAIOVector *dst, YOVAIOVector *src, size_t soffset, size_t sbytes)
{
    yova_iovec_concat_iov(dst, src->iov, src->niov, soffset, sbytes);
}

/* The element holding byte `offset`, with the offset within it in *remaining. */
static struct iovec *iov_skip_offset(struct iovec *iov, size_t offset, size_t *remaining)
{
    // Testing offset > 0 first matters when the offset equals the total length: the walk then
    // stops one past the last element without reading it.
    while (offset > 0 && offset >= iov->iov_len) {
        offset -= iov->iov_len;
        iov++;
    }
    *remaining = offset;
    return iov;
}

// With three elements of 4 bytes, offset 2 and len 7, head is 2; the end lies at 2 + 7 = 9, which
// is 1 byte into the third element, so tail becomes 4 - 1 = 3 and niov is 3. The returned pointer
// refers to yiov's own array, not to a copy.
struct iovec *yova_iovec_slice(YOVAIOVector *yiov, size_t offset, size_t len, size_t *head,
                               size_t *tail, int *niov)
{
    assert(offset + len <= yiov->size);

    struct iovec *iov = iov_skip_offset(yiov->iov, offset, head);
    // The second walk starts at the first touched element, so head is added back to measure the
    // end from that element's start.
    struct iovec *end_iov = iov_skip_offset(iov, *head + len, tail);
    if (*tail > 0) {
        assert(*tail < end_iov->iov_len);
        *tail = end_iov->iov_len - *tail;
        end_iov++;
    }
    *niov = end_iov - iov;
    return iov;
}

int yova_iovec_subvec_niov(YOVAIOVector *yiov, size_t offset, size_t len)
{
    size_t head, tail;
    int niov;

    yova_iovec_slice(yiov, offset, len, &head, &tail, &niov);
    return niov;
}

// The slice shares source's buffers. In the one-element case iov points into yiov itself, so the
// struct must not be copied or moved by plain assignment: the copy would still refer to the old
// object.
void yova_iovec_init_slice(YOVAIOVector *yiov, YOVAIOVector *source, size_t offset, size_t len)
{
    size_t head, tail;
    int niov;

    // Comparing by subtraction keeps the bounds check correct even where offset + len would wrap.
    assert(source->size >= len);
    assert(source->size - len >= offset);

    struct iovec *slice = yova_iovec_slice(source, offset, len, &head, &tail, &niov);
    if (niov == 1) {
        yiov->iov = &yiov->embedded_iov;
        yiov->niov = 1;
        yiov->nalloc = -1;
        yiov->embedded_iov.iov_base = (char *)slice->iov_base + head;
        yiov->embedded_iov.iov_len = len; /* this is also size */
    } else {
        // niov is an upper bound on the elements added next, so the array does not have to grow.
        yova_iovec_init(yiov, niov);
        yova_iovec_concat_iov(yiov, slice, niov, head, len);
    }
}

// No data is copied; only the layout is reproduced. buf must have room for the source bytes with
// overlaps counted once, and dest must be an owned vector.
void yova_iovec_clone(YOVAIOVector *dest, const YOVAIOVector *src, void *buf)
{
    struct CloneElem {
        uintptr_t base;
        size_t len;
        int index;
        char *dest_base;
    };
    g_autofree CloneElem *elems = g_new(CloneElem, src->niov);

    for (int i = 0; i < src->niov; i++) {
        elems[i] = {(uintptr_t)src->iov[i].iov_base, src->iov[i].iov_len, i, nullptr};
    }
    // Sorting by address lets one running end, last_end, reveal each overlap with the elements
    // before it.
    std::sort(elems, elems + src->niov,
              [](const CloneElem &a, const CloneElem &b) { return a.base < b.base; });

    /* In address order, an element that starts inside an earlier one rewinds into its copy. */
    char *next = (char *)buf;
    uintptr_t last_end = 0;
    bool have_last = false;
    for (int i = 0; i < src->niov; i++) {
        CloneElem &e = elems[i];
        // For 8 bytes at 100 and 8 at 104, the first goes to buf + 0 and last_end is 108; the
        // second rewinds 4, lands at buf + 4, and next ends at 12 rather than 16.
        size_t rewind = have_last && last_end > e.base ? last_end - e.base : 0;
        e.dest_base = next - rewind;
        // An element wholly inside an earlier one has a rewind larger than its length; the MIN
        // then advances next by 0 instead of moving it backwards.
        next += e.len - MIN(rewind, e.len);
        last_end = have_last ? MAX(last_end, e.base + e.len) : e.base + e.len;
        have_last = true;
    }

    // dest must list the elements in src's order, not in address order.
    std::sort(elems, elems + src->niov,
              [](const CloneElem &a, const CloneElem &b) { return a.index < b.index; });
    for (int i = 0; i < src->niov; i++) {
        yova_iovec_add(dest, elems[i].dest_base, elems[i].len);
    }
}

// An empty range counts as zero. The loop has no element limit of its own and relies on the assert
// to end within the array.
bool yova_iovec_is_zero(YOVAIOVector *yiov, size_t offset, size_t bytes)
{
    assert(offset + bytes <= yiov->size);

    struct iovec *iov = iov_skip_offset(yiov->iov, offset, &offset);
    for (; bytes > 0; iov++) {
        size_t len = MIN(iov->iov_len - offset, bytes);
        if (!buffer_is_zero((char *)iov->iov_base + offset, len)) {
            return false;
        }
        offset = 0;
        bytes -= len;
    }
    return true;
}

size_t yova_iovec_to_buf(YOVAIOVector *yiov, size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf_full(yiov->iov, yiov->niov, offset, buf, bytes);
}

size_t yova_iovec_from_buf(YOVAIOVector *yiov, size_t offset, const void *buf, size_t bytes)
{
    return iov_from_buf_full(yiov->iov, yiov->niov, offset, buf, bytes);
}

size_t yova_iovec_memset(YOVAIOVector *yiov, size_t offset, int fillc, size_t bytes)
{
    return iov_memset(yiov->iov, yiov->niov, offset, fillc, bytes);
}

// Both vectors must have the same number of elements with pairwise equal lengths; equal bytes
// split differently fail the asserts. With lengths 4 and 4, a first difference at byte 1 of the
// second element returns 5.
ssize_t yova_iovec_compare(YOVAIOVector *a, YOVAIOVector *b)
{
    ssize_t offset = 0;

    assert(a->niov == b->niov);
    for (int i = 0; i < a->niov; i++) {
        assert(a->iov[i].iov_len == b->iov[i].iov_len);
        const uint8_t *p = (const uint8_t *)a->iov[i].iov_base;
        const uint8_t *q = (const uint8_t *)b->iov[i].iov_base;
        size_t len = a->iov[i].iov_len;

        /* An empty element may have no buffer, which memcmp must not see. */
        if (len && memcmp(p, q, len) != 0) {
            size_t j = 0;
            // Needs no bound, because memcmp has just reported a difference within len.
            while (p[j] == q[j]) {
                j++;
            }
            return offset + j;
        }
        offset += len;
    }
    return -1;
}

// Shortens the last remaining element in place, so for an external vector the caller's own array
// changes too.
void yova_iovec_discard_back(YOVAIOVector *yiov, size_t bytes)
{
    assert(yiov->size >= bytes);

    /* In the embedded form the discard itself already shortens size; set it once. */
    size_t new_size = yiov->size - bytes;
    unsigned int niov = yiov->niov;
    size_t total = iov_discard_back(yiov->iov, &niov, bytes);
    assert(total == bytes);
    yiov->niov = niov;
    yiov->size = new_size;
}

// Empties the vector but keeps its array for later adds; the buffers it described are not freed.
void yova_iovec_reset(YOVAIOVector *yiov)
{
    assert(yiov->nalloc != -1);

    yiov->niov = 0;
    yiov->size = 0;
}

// Frees at most the element array, never the buffers. Zeroing leaves nalloc at 0 and iov null,
// which is an empty owned vector, so a second destroy does no harm.
void yova_iovec_destroy(YOVAIOVector *yiov)
{
    if (yiov->nalloc != -1) {
        g_free(yiov->iov);
    }
    memset(yiov, 0, sizeof(*yiov));
}
