/*
 * The descriptor factory: SO_TYPE answers only for sockets, which is all
 * it needs to know to pick the kind.
 */
#include "io/channel-util.h"

#include <sys/socket.h>

#include "io/channel-file.h"
#include "io/channel-socket.h"

static bool channel_fd_is_socket(int fd)
{
    int type;
    socklen_t len = sizeof(type);

    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

YIOChannel *yio_channel_new_fd(int fd, Error **errp)
{
    if (channel_fd_is_socket(fd)) {
        YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, errp);
        return sioc ? &sioc->parent : NULL;
    }
    return &yio_channel_file_new_fd(fd)->parent;
}
