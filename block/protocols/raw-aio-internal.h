/*
 * The pure steps of the host AIO engines, for their tests: preparing one
 * kernel request, reading one completion, and the Linux AIO batch limit.
 * None of them touches engine state.
 */
#ifndef BLOCK_RAW_AIO_INTERNAL_H
#define BLOCK_RAW_AIO_INTERNAL_H

#include <libaio.h>
#include <liburing.h>
#include <stdint.h>
#include <sys/uio.h>

/* The events of a Linux AIO context, which also bound what is in flight. */
inline constexpr unsigned LAIO_MAX_EVENTS = 1024;
/* Linux AIO's batch when the event loop sets none. */
inline constexpr unsigned LAIO_DEFAULT_MAX_BATCH = 32;
/* The io_uring ring's entries, which also bound queued plus in flight. */
inline constexpr unsigned LURING_MAX_ENTRIES = 128;

/* What a completion asks of its request. */
typedef enum AioOutcome {
    AIO_OUTCOME_FINISH,    /* done with result */
    AIO_OUTCOME_SHORT,     /* result bytes more went through: go on with the rest */
    AIO_OUTCOME_ZERO_FILL, /* a read hit the end of the file: zero the rest, then 0 */
    AIO_OUTCOME_REQUEUE,   /* submit the same entry again (io_uring -EAGAIN, -EINTR) */
} AioOutcome;

typedef struct AioCompletion {
    AioOutcome outcome;
    int64_t result; /* FINISH: the request's result; SHORT: the bytes done now */
} AioCompletion;

/*
 * One completion of a request of the given type (a host-file job code)
 * whose vector holds size bytes (0 without a vector), done of which went
 * through earlier, with the kernel's result res.
 */
AioCompletion laio_interpret_completion(int type, int64_t res, uint64_t size, uint64_t done);
AioCompletion luring_interpret_completion(int type, int64_t res, bool has_vector, uint64_t size,
                                          uint64_t done);

/*
 * Prepares iocb for a request; -EIO after the invalid-type message for a
 * type the engine does not take.
 */
int laio_prepare(struct iocb *iocb, int type, int fd, const struct iovec *iov, int niov,
                 uint64_t offset, int request_flags);
/* Prepares sqe for a request; aborts after the invalid-type message for another type. */
void luring_prepare(struct io_uring_sqe *sqe, int type, int fd, const struct iovec *iov,
                    int niov, uint64_t offset, int request_flags);

/*
 * The number of queued Linux AIO requests that is submitted at once: the
 * event loop's "aio-max-batch" (or the default), narrowed by the node's own
 * limit and by the room left among the context's events.
 */
unsigned laio_max_batch(int64_t ctx_max_batch, uint64_t dev_max_batch, unsigned in_flight);

#endif
