/*
 * Scatter/gather lists: helpers over plain struct iovec arrays, and
 * YOVAIOVector, an array with its total size and its ownership.
 *
 * A YOVAIOVector comes in three forms, told apart by nalloc:
 *  - owned (nalloc >= 0): iov is a heap array of nalloc elements;
 *  - external (nalloc == -1): iov points into the caller's array;
 *  - embedded (nalloc == -1, iov == &embedded_iov, niov == 1): a single
 *    buffer described without allocation; its length *is* size, because
 *    size overlays embedded_iov.iov_len.
 * Invariant: size is the sum of the lengths of the first niov elements.
 * Vectors are used by one thread or coroutine at a time.
 */
#ifndef UTIL_IOV_H
#define UTIL_IOV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>

size_t iov_size(const struct iovec *iov, unsigned int iov_cnt);
size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                         const void *buf, size_t bytes);
size_t iov_to_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset, void *buf,
                       size_t bytes);
size_t iov_memset(const struct iovec *iov, unsigned int iov_cnt, size_t offset, int fillc,
                  size_t bytes);
/* Fills dst with elements describing [offset, offset + bytes) of iov; returns their number. */
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt, const struct iovec *iov,
                  unsigned int iov_cnt, size_t offset, size_t bytes);

/*
 * Sends or receives [offset, offset + bytes) of the vector. Returns the
 * bytes transferred, or -1 with errno set; a would-block error after some
 * progress returns the progress, and a receive stops early at end of stream.
 */
ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt, size_t offset,
                      size_t bytes, bool do_send);
ssize_t iov_send_recv_with_flags(int sockfd, int sockflags, const struct iovec *src_iov,
                                 unsigned src_cnt, size_t offset, size_t bytes, bool do_send);

/* Prints the first min(total, limit) bytes of the vector as a hex listing. */
void iov_hexdump(const struct iovec *iov, unsigned int iov_cnt, FILE *fp, const char *prefix,
                 size_t limit);

/* Saves the one element a discard shortened, so that it can be undone. */
typedef struct IOVDiscardSave {
    struct iovec *modified_iov;
    struct iovec orig;
} IOVDiscardSave;

size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_front_undoable(struct iovec **iov, unsigned int *iov_cnt, size_t bytes,
                                  IOVDiscardSave *save);
size_t iov_discard_back_undoable(struct iovec *iov, unsigned int *iov_cnt, size_t bytes,
                                 IOVDiscardSave *save);
void iov_discard_undo(IOVDiscardSave *save);

typedef struct YOVAIOVector {
    struct iovec *iov;
    int niov;
    union {
        struct {
            int nalloc;
            struct iovec embedded_iov;
        };
        struct {
            char size_pad_[sizeof(int) + sizeof(void *)];
            size_t size;
        };
    };
} YOVAIOVector;

void yova_iovec_init(YOVAIOVector *yiov, int alloc_hint);
void yova_iovec_init_external(YOVAIOVector *yiov, struct iovec *iov, int niov);
/* A one-element vector over a flat buffer; iov lives in the caller's frame. */
static inline void yova_iovec_init_buf(YOVAIOVector *yiov, struct iovec *iov, void *buf,
                                       size_t len)
{
    *iov = {buf, len};
    yova_iovec_init_external(yiov, iov, 1);
}
void yova_iovec_init_slice(YOVAIOVector *yiov, YOVAIOVector *source, size_t offset, size_t len);
void yova_iovec_add(YOVAIOVector *yiov, void *base, size_t len);
size_t yova_iovec_concat_iov(YOVAIOVector *dst, struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes);
void yova_iovec_concat(YOVAIOVector *dst, YOVAIOVector *src, size_t soffset, size_t sbytes);
/*
 * The elements touched by [offset, offset + len): returns the first, with
 * head the bytes to skip in it, tail the bytes to drop from the last one.
 */
struct iovec *yova_iovec_slice(YOVAIOVector *yiov, size_t offset, size_t len, size_t *head,
                               size_t *tail, int *niov);
int yova_iovec_subvec_niov(YOVAIOVector *yiov, size_t offset, size_t len);
/* Appends elements of src's lengths pointing into buf, with src's overlaps kept. */
void yova_iovec_clone(YOVAIOVector *dest, const YOVAIOVector *src, void *buf);
bool yova_iovec_is_zero(YOVAIOVector *yiov, size_t offset, size_t bytes);
size_t yova_iovec_to_buf(YOVAIOVector *yiov, size_t offset, void *buf, size_t bytes);
size_t yova_iovec_from_buf(YOVAIOVector *yiov, size_t offset, const void *buf, size_t bytes);
size_t yova_iovec_memset(YOVAIOVector *yiov, size_t offset, int fillc, size_t bytes);
/* Offset of the first differing byte, or -1 when the vectors hold the same bytes. */
ssize_t yova_iovec_compare(YOVAIOVector *a, YOVAIOVector *b);
void yova_iovec_discard_back(YOVAIOVector *yiov, size_t bytes);
void yova_iovec_reset(YOVAIOVector *yiov);
void yova_iovec_destroy(YOVAIOVector *yiov);

#endif
