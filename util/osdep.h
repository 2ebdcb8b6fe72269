/*
 * The host OS layer's wrappers for files, byte-range locks, memory
 * protection and sockets. The general macros come along through
 * util/macros.h for the files that use both.
 *
 * Every descriptor these wrappers create is close-on-exec from birth.
 */
#ifndef UTIL_OSDEP_H
#define UTIL_OSDEP_H

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <string.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "util/macros.h"

/* ---- Host OS layer: files, locks, memory protection, sockets ---- */

typedef struct Error Error;

static inline uintptr_t yova_real_host_page_size(void)
{
    return (uintptr_t)getpagesize();
}

static inline intptr_t yova_real_host_page_mask(void)
{
    return -(intptr_t)yova_real_host_page_size();
}

/* madvise advice value that stands for an advice this host lacks. */
#define YOVA_MADV_INVALID -1

int yova_open(const char *name, int flags, Error **errp);
int yova_create(const char *name, int flags, mode_t mode, Error **errp);
int yova_open_internal(const char *name, int flags, mode_t mode, Error **errp);
int yova_open_old(const char *name, int flags, ...);
int yova_close(int fd);
int yova_unlink(const char *name);
int yova_dup(int fd);
int yova_dup_flags(int fd, int flags);
bool yova_has_direct_io(void);
ssize_t yova_write_full(int fd, const void *buf, size_t count);

bool yova_has_ofd_lock(void);
int yova_lock_fd(int fd, int64_t start, int64_t len, bool exclusive);
int yova_unlock_fd(int fd, int64_t start, int64_t len);
int yova_lock_fd_test(int fd, int64_t start, int64_t len, bool exclusive);

int yova_mprotect_rw(void *addr, size_t size);
int yova_mprotect_rwx(void *addr, size_t size);
int yova_mprotect_ro(void *addr, size_t size);
int yova_mprotect_none(void *addr, size_t size);
int yova_madvise(void *addr, size_t len, int advice);

int yova_socket(int domain, int type, int protocol);
int yova_accept(int s, struct sockaddr *addr, socklen_t *addrlen);
ssize_t yova_send_full(int s, const void *buf, size_t count);

void yova_set_hw_version(const char *version);
const char *yova_hw_version(void);

#endif
