/*
 * The host AIO engines an event-loop context can own: Linux native AIO and
 * io_uring. Each engine belongs to one context and is used only by that
 * context's thread; the context creates it on first use, attaches it and
 * detaches and frees it when it is finalised.
 */
#ifndef BLOCK_RAW_AIO_H
#define BLOCK_RAW_AIO_H

#include <stdint.h>

#include "util/async/aio.h"

typedef struct YOVAIOVector YOVAIOVector;

/*
 * Submission, from a coroutine of the event loop that owns the engine:
 * type is a host-file job code (read, write, zone append or flush; yiov
 * null for a flush), request_flags the block layer's request flags. The
 * result is 0 or a negative errno.
 */
int laio_co_submit(int fd, uint64_t offset, YOVAIOVector *yiov, int type, int request_flags,
                   uint64_t dev_max_batch);
int luring_co_submit(BlockDriverState *bs, int fd, uint64_t offset, YOVAIOVector *yiov,
                     int type, int request_flags);
/* Whether the kernel takes a Linux AIO flush on fd: false only when it refuses it as invalid. */
bool laio_has_fdsync(int fd);
bool laio_has_fua(void);
bool luring_has_fua(void);

LinuxAioState *laio_init(Error **errp);
void laio_cleanup(LinuxAioState *s);
void laio_detach_aio_context(LinuxAioState *s, AioContext *old_context);
void laio_attach_aio_context(LinuxAioState *s, AioContext *new_context);

LuringState *luring_init(Error **errp);
void luring_cleanup(LuringState *s);
void luring_detach_aio_context(LuringState *s, AioContext *old_context);
void luring_attach_aio_context(LuringState *s, AioContext *new_context);

#endif
