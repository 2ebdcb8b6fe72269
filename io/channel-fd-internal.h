/*
 * What the channel kinds built on plain descriptors (files, a child
 * process's pipes) share: one transfer system call, retried while it is
 * interrupted, with the would-block case turned into the channel's own
 * result so that callers never see EINTR or EAGAIN.
 */
#ifndef IO_CHANNEL_FD_INTERNAL_H
#define IO_CHANNEL_FD_INTERNAL_H

#include <errno.h>
#include <sys/types.h>

#include "io/channel.h"

/*
 * The byte count of call(), YIO_CHANNEL_ERR_BLOCK when it would block, or
 * -1 with msg and the system error.
 */
template <typename Call>
static inline ssize_t yio_channel_fd_transfer(Call call, const char *msg, Error **errp)
{
    for (;;) {
        ssize_t ret = call();
        if (ret >= 0) {
            return ret;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, "%s", msg);
        return -1;
    }
}

#endif
