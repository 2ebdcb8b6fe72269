/*
 * The file channel: a channel over one descriptor that is not a socket (a
 * regular file, a pipe, a character device), adopted, duplicated or opened
 * by path. It is the one kind with positioned reads and writes, which it
 * offers when the descriptor can seek.
 *
 * The channel owns its descriptor: close and finalization close it.
 */
#ifndef IO_CHANNEL_FILE_H
#define IO_CHANNEL_FILE_H

#include <sys/types.h>

#include "io/channel.h"

#define TYPE_YIO_CHANNEL_FILE "yio-channel-file"
#define YIO_CHANNEL_FILE(obj) OBJECT_CHECK(YIOChannelFile, (obj), TYPE_YIO_CHANNEL_FILE)

typedef struct YIOChannelFile {
    YIOChannel parent;
    /* -1 once closed. */
    int fd;
} YIOChannelFile;

/* Adopts fd: the channel closes it. */
YIOChannelFile *yio_channel_file_new_fd(int fd);
/* A channel over a close-on-exec duplicate of fd, which stays the caller's. */
YIOChannelFile *yio_channel_file_new_dupfd(int fd, Error **errp);
/* Opens path close-on-exec; mode counts only with O_CREAT in flags. */
YIOChannelFile *yio_channel_file_new_path(const char *path, int flags, mode_t mode,
                                          Error **errp);

#endif
