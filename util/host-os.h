/*
 * The one seam between this system and the host kernel: the calls that tests
 * must be able to fail or redirect (a file system that refuses O_DIRECT, a
 * kernel without SOCK_CLOEXEC, close_range or MADV_POPULATE_WRITE, a procfs
 * file with other contents, a child process that must not be waited for or
 * signalled, a kernel key that changes between two reads) go through this
 * table, which holds the libc functions by default.
 *
 * It is also the one clock seam: every read of the host's time that a test
 * may need to control (the event loop's clocks, I/O accounting and its
 * slow-request line, the lock profiler, the slow-write report of channels,
 * timestamps of error reports, the debug log, WebSocket replies and
 * machine-protocol events) goes through the two time slots below. Deadlines
 * handed to the kernel (timed condition waits) read the kernel's clock
 * directly: a test clock there would only change how long a thread sleeps.
 *
 * Only tests change the table, and only while no other thread of theirs is
 * inside a wrapper that uses it; the time slots are the exception, as
 * threads read the clocks all the time: they are read and switched with
 * atomic accesses (yova_host_monotonic_ns and the like, and the test clock
 * fixture), which cost one indirect call on the hot paths that read them.
 *
 * The host drivers (files, devices, their engines, changed-block tracking,
 * VFIO, the kernel NBD device) make every call on a descriptor, every
 * ioctl, every sysfs read and every program run through the table as well,
 * so that a test can stand in for a device, a file system or a kernel
 * interface this machine lacks. Each default is the libc call itself, or a
 * direct call behind the one indirect call where libc's form cannot be held
 * (ioctl is variadic).
 *
 * Every slot is one pointer (functions, the sysfs and VFIO roots, the trusted list),
 * which tests/support/host-os.h relies on to put changed slots back.
 */
#ifndef UTIL_HOST_OS_H
#define UTIL_HOST_OS_H

#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>

struct io_uring;
struct io_context;
struct iocb;
typedef struct Error Error;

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
    /* Child processes: collecting them and signalling them. */
    pid_t (*waitpid)(pid_t pid, int *status, int options);
    int (*kill)(pid_t pid, int sig);
    /*
     * The kernel key retention service (the keyctl system call), through
     * which secrets read the keys they name; a key that changes between two
     * reads can only be staged here.
     */
    long (*keyctl)(int operation, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
    /*
     * Descriptors of image files and devices. posix_fallocate and
     * posix_fadvise return the error number, the others -1 with errno set,
     * as in libc.
     */
    int (*fstat)(int fd, struct stat *st);
    int (*fstatfs)(int fd, struct statfs *st);
    /* A device node by name: probing and the SCSI-generic check of host devices. */
    int (*stat)(const char *path, struct stat *st);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
    ssize_t (*preadv)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
    ssize_t (*pwritev)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fallocate)(int fd, int mode, off_t offset, off_t len);
    int (*posix_fallocate)(int fd, off_t offset, off_t len);
    int (*ftruncate)(int fd, off_t length);
    int (*fdatasync)(int fd);
    int (*fsync)(int fd);
    ssize_t (*copy_file_range)(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out,
                               size_t len, unsigned int flags);
    int (*posix_fadvise)(int fd, off_t offset, off_t len, int advice);
    /* Mappings of image files, and the page-cache residency of their pages. */
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*mincore)(void *addr, size_t length, unsigned char *vec);
    /*
     * Device requests. The argument is the pointer or the value the request
     * takes (a value travels as (void *)(uintptr_t)value, as the kernel
     * reads both from one register).
     */
    int (*ioctl)(int fd, unsigned long request, void *arg);
    /*
     * The host drivers' submission engines: the Linux native AIO context
     * calls (libaio's convention: a negative errno is returned) and the
     * io_uring submission of queued entries (liburing's io_uring_submit).
     */
    int (*io_setup)(int maxevents, struct io_context **ctxp);
    int (*io_submit)(struct io_context *ctx, long nr, struct iocb **iocbs);
    int (*io_destroy)(struct io_context *ctx);
    int (*io_uring_submit)(struct io_uring *ring);
    /* Whether the kernel has open-file-description record locks (image locking). */
    bool (*has_ofd_lock)(void);
    /*
     * Device access through VFIO: closing the descriptors the kernel hands
     * out, reading the sysfs link that names a device's IOMMU group, and
     * the directory of the VFIO character devices ("/dev/vfio").
     */
    int (*close)(int fd);
    ssize_t (*readlink)(const char *path, char *buf, size_t size);
    const char *vfio_root;
    /*
     * Where sysfs is mounted ("/sys"): attribute paths are built under it
     * with yova_host_sysfs_path, so a test can lay out a fake device tree.
     */
    const char *sysfs_root;
    /*
     * Runs a host program by name (argv[0], no directory part) from the
     * first of trusted_dirs that holds an executable file of that name,
     * with argv as given and no shell; never from PATH. Standard input is
     * /dev/null, standard output is discarded, and standard error is
     * captured into *err_out (a new string) when err_out is not null and
     * discarded otherwise. Waits for the program and returns its wait
     * status (yova_host_wait_status_check reads it), or -1 with errp set
     * when the program cannot be found or started.
     */
    int (*run_program)(const char *const *argv, char **err_out, Error **errp);
    /* Null-terminated list of absolute directories, searched in order. */
    const char *const *trusted_dirs;
    /*
     * Host time in nanoseconds: the monotonic clock, and the time of day
     * since the epoch (in the microsecond steps of gettimeofday).
     */
    int64_t (*monotonic_ns)(void);
    int64_t (*realtime_ns)(void);
    /*
     * Pauses of threads that wait out a back-off without an event loop
     * (background connects); read atomically, like the clocks, because
     * such a thread may still be running when a test swaps the slot.
     */
    int (*nanosleep)(const struct timespec *req, struct timespec *rem);
} YovaHostOs;

extern YovaHostOs yova_host_os;

/* The table as it is at start-up, for tests that put it back. */
extern const YovaHostOs yova_host_os_default;

/* A time slot of the table, for atomic reads and switches. */
static inline std::atomic_ref<int64_t (*)(void)> yova_host_clock_slot(int64_t (**slot)(void))
{
    return std::atomic_ref<int64_t (*)(void)>(*slot);
}

static inline int64_t yova_host_monotonic_ns(void)
{
    return yova_host_clock_slot(&yova_host_os.monotonic_ns).load(std::memory_order_relaxed)();
}

static inline int64_t yova_host_realtime_ns(void)
{
    return yova_host_clock_slot(&yova_host_os.realtime_ns).load(std::memory_order_relaxed)();
}

/* Sleeps ns nanoseconds through the seam, resuming after signals. */
void yova_host_sleep_ns(int64_t ns);

/* The path of a sysfs attribute under the seam's root; g_free it. */
char *yova_host_sysfs_path(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/*
 * True when a wait status of run_program is a normal exit with status 0;
 * false with errp set to what happened to the program otherwise.
 */
bool yova_host_wait_status_check(int status, Error **errp);

/* The time of day as a calendar time in UTC; g_date_time_unref it. */
GDateTime *yova_host_now_utc(void);

#endif
