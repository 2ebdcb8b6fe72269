/*
 * The host AIO engines an event-loop context can own: Linux native AIO and
 * io_uring. Each engine belongs to one context and is used only by that
 * context's thread; the context creates it on first use, attaches it and
 * detaches and frees it when it is finalised.
 */
#ifndef BLOCK_RAW_AIO_H
#define BLOCK_RAW_AIO_H

#include "util/async/aio.h"

LinuxAioState *laio_init(Error **errp);
void laio_cleanup(LinuxAioState *s);
void laio_detach_aio_context(LinuxAioState *s, AioContext *old_context);
void laio_attach_aio_context(LinuxAioState *s, AioContext *new_context);

LuringState *luring_init(Error **errp);
void luring_cleanup(LuringState *s);
void luring_detach_aio_context(LuringState *s, AioContext *old_context);
void luring_attach_aio_context(LuringState *s, AioContext *new_context);

#endif
