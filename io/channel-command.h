/*
 * The command channel: a channel to a child process, writing to its
 * standard input and reading its standard output through pipes.
 *
 * Closing the channel closes the pipes and waits for the child to end;
 * finalizing a channel whose child was never waited for terminates it
 * (SIGTERM, then SIGKILL), so no child outlives its channel. A child that
 * close has waited for is never signalled again: by then its process id
 * may name another process.
 */
#ifndef IO_CHANNEL_COMMAND_H
#define IO_CHANNEL_COMMAND_H

#include <sys/types.h>

#include "io/channel.h"

#define TYPE_YIO_CHANNEL_COMMAND "yio-channel-command"
#define YIO_CHANNEL_COMMAND(obj) \
    OBJECT_CHECK(YIOChannelCommand, (obj), TYPE_YIO_CHANNEL_COMMAND)

typedef struct YIOChannelCommand {
    YIOChannel parent;
    /* The child's standard input and standard output; -1 when there is none. */
    int writefd;
    int readfd;
    /* 0 when there is no child; kept after close. */
    pid_t pid;
    /* Close has waited for the child, so it is no longer this channel's to signal. */
    bool waited;
} YIOChannelCommand;

/*
 * Starts argv[0] (a path: PATH is not searched) with argv and this
 * process's environment. The access mode of flags chooses the pipes:
 * O_RDONLY reads the child's output and leaves it this process's standard
 * input, O_WRONLY writes its input and sends its output to /dev/null,
 * O_RDWR does both. Standard error is inherited.
 */
YIOChannelCommand *yio_channel_command_new_spawn(const char *const argv[], int flags,
                                                 Error **errp);

#endif
