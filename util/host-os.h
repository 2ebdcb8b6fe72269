/*
 * The one seam between this system and the host kernel: the calls that tests
 * must be able to fail or redirect (a file system that refuses O_DIRECT, a
 * kernel without SOCK_CLOEXEC, close_range or MADV_POPULATE_WRITE, a procfs
 * file with other contents) go through this table, which holds the libc
 * functions by default.
 *
 * Only tests change the table, and only while no other thread of theirs is
 * inside a wrapper that uses it.
 */
#ifndef UTIL_HOST_OS_H
#define UTIL_HOST_OS_H

#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

struct io_uring;

typedef struct YovaHostOs {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*socket)(int domain, int type, int protocol);
    int (*socketpair)(int domain, int type, int protocol, int sv[2]);
    int (*accept4)(int sockfd, struct sockaddr *addr, socklen_t *addrlen, int flags);
    int (*close_range)(unsigned int first, unsigned int last, int flags);
    DIR *(*opendir)(const char *path);
    int (*madvise)(void *addr, size_t length, int advice);
    /* Event-loop set-up: wake-up descriptors and descriptor monitors. */
    int (*eventfd)(unsigned int initval, int flags);
    int (*epoll_create1)(int flags);
    int (*io_uring_queue_init)(unsigned entries, struct io_uring *ring, unsigned flags);
    /* The file monitor's inotify descriptor and the reads of its records. */
    int (*inotify_init1)(int flags);
    ssize_t (*read)(int fd, void *buf, size_t count);
    /* Signal descriptors: a kernel that refuses them gets the pipe fallback. */
    int (*signalfd)(int fd, const sigset_t *mask, int flags);
} YovaHostOs;

extern YovaHostOs yova_host_os;

/* The table as it is at start-up, for tests that put it back. */
extern const YovaHostOs yova_host_os_default;

#endif
