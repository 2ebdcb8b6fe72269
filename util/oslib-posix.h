/*
 * Host OS layer, process side: descriptor flags, socket pairs and socket
 * options.
 */
#ifndef UTIL_OSLIB_POSIX_H
#define UTIL_OSLIB_POSIX_H

#include <stdbool.h>

typedef struct Error Error;

/* Descriptor flags, socket pairs and socket options. */
void yova_set_cloexec(int fd);
void yova_clear_cloexec(int fd);
bool yova_set_blocking(int fd, bool block, Error **errp);
int yova_socketpair(int domain, int type, int protocol, int sv[2]);
int socket_set_fast_reuse(int fd);
int socket_set_nodelay(int fd);
int socket_set_cork(int fd, int v);
int socket_init(void);

#endif
