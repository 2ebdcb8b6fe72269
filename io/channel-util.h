/*
 * Channels made from what a caller already holds, with the kind chosen
 * from it.
 */
#ifndef IO_CHANNEL_UTIL_H
#define IO_CHANNEL_UTIL_H

#include "io/channel.h"

/*
 * Adopts fd in a socket channel when it is a socket, else in a file
 * channel; null with an error when a socket cannot be adopted, and the
 * descriptor then stays the caller's.
 */
YIOChannel *yio_channel_new_fd(int fd, Error **errp);

#endif
