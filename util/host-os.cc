/*
 * Default contents of the host seam: the libc calls themselves.
 */
#include "util/host-os.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

static int host_open(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

static int host_close_range(unsigned int first, unsigned int last, int flags)
{
    return close_range(first, last, flags);
}

/* constexpr, so both tables are filled before any start-up constructor runs. */
static constexpr YovaHostOs host_os_libc = {
    .open = host_open,
    .socket = socket,
    .socketpair = socketpair,
    .accept4 = accept4,
    .close_range = host_close_range,
    .opendir = opendir,
    .madvise = madvise,
    .eventfd = eventfd,
    .epoll_create1 = epoll_create1,
    .io_uring_queue_init = io_uring_queue_init,
    .inotify_init1 = inotify_init1,
    .read = read,
    .signalfd = signalfd,
};

const YovaHostOs yova_host_os_default = host_os_libc;
YovaHostOs yova_host_os = host_os_libc;
