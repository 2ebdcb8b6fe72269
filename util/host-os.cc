/*
 * Default contents of the host seam: the libc calls themselves, the host's
 * clocks, sysfs where the kernel mounts it, and the program runner over the
 * system's own program directories.
 */
#include "util/host-os.h"

#include <errno.h>
#include <fcntl.h>
#include <libaio.h>
#include <liburing.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "util/error.h"
#include "util/host-os-messages.h"
#include "util/osdep.h"

static int host_open(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

static int host_close_range(unsigned int first, unsigned int last, int flags)
{
    return close_range(first, last, flags);
}

/* glibc has no wrapper for it. */
static long host_keyctl(int operation, unsigned long arg2, unsigned long arg3,
                        unsigned long arg4, unsigned long arg5)
{
    return syscall(SYS_keyctl, operation, arg2, arg3, arg4, arg5);
}

/* libc's ioctl is variadic: a table slot cannot hold it as it is. */
static int host_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

/*
 * Where host programs come from: the system's own directories, never the
 * caller's PATH, so nobody who can change the environment chooses what runs.
 */
static const char *const host_trusted_dirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", NULL};

/* The first executable regular file called name in a trusted directory. */
static char *host_find_trusted(const char *name)
{
    for (const char *const *dir = yova_host_os.trusted_dirs; *dir; dir++) {
        char *path = g_build_filename(*dir, name, NULL);
        struct stat st;

        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0) {
            return path;
        }
        g_free(path);
    }
    return NULL;
}

/*
 * Runs in the child before exec. Threads of this process block most
 * signals (workers block all but faults), and an exec keeps the mask: the
 * program must start with none blocked, or it could not be interrupted or
 * terminated.
 */
static void host_child_unblock_signals(gpointer)
{
    sigset_t none;

    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

static int host_run_program(const char *const *argv, char **err_out, Error **errp)
{
    g_assert(argv && argv[0]);
    if (!*argv[0] || strchr(argv[0], '/')) {
        error_setg(errp, HOST_OS_MSG_PROGRAM_NOT_BARE, argv[0]);
        return -1;
    }
    g_autofree char *path = host_find_trusted(argv[0]);
    if (!path) {
        error_setg(errp, HOST_OS_MSG_PROGRAM_NOT_TRUSTED, argv[0]);
        return -1;
    }

    /* The child sees the name it was asked by, run from the resolved file. */
    guint argc = g_strv_length((char **)argv);
    g_autofree char **child_argv = g_new0(char *, argc + 2);
    child_argv[0] = path;
    memcpy(child_argv + 1, argv, argc * sizeof(char *));

    int flags = G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_STDOUT_TO_DEV_NULL;
    if (!err_out) {
        flags |= G_SPAWN_STDERR_TO_DEV_NULL;
    }
    GError *gerr = NULL;
    int status = 0;
    if (!g_spawn_sync(NULL, child_argv, NULL, (GSpawnFlags)flags, host_child_unblock_signals,
                      NULL, NULL, err_out, &status, &gerr)) {
        error_setg(errp, HOST_OS_MSG_PROGRAM_START, argv[0], gerr->message);
        g_error_free(gerr);
        return -1;
    }
    return status;
}

static int64_t host_monotonic_ns(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int64_t host_realtime_ns(void)
{
    struct timeval tv;

    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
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
    .waitpid = waitpid,
    .kill = kill,
    .keyctl = host_keyctl,
    .fstat = fstat,
    .fstatfs = fstatfs,
    .stat = stat,
    .pread = pread,
    .pwrite = pwrite,
    .preadv = preadv,
    .pwritev = pwritev,
    .lseek = lseek,
    .fallocate = fallocate,
    .posix_fallocate = posix_fallocate,
    .ftruncate = ftruncate,
    .fdatasync = fdatasync,
    .fsync = fsync,
    .copy_file_range = copy_file_range,
    .posix_fadvise = posix_fadvise,
    .mmap = mmap,
    .munmap = munmap,
    .mincore = mincore,
    .ioctl = host_ioctl,
    .io_setup = io_setup,
    .io_submit = io_submit,
    .io_destroy = io_destroy,
    .io_uring_submit = io_uring_submit,
    .has_ofd_lock = yova_has_ofd_lock,
    .close = close,
    .readlink = readlink,
    .vfio_root = "/dev/vfio",
    .sysfs_root = "/sys",
    .run_program = host_run_program,
    .trusted_dirs = host_trusted_dirs,
    .monotonic_ns = host_monotonic_ns,
    .realtime_ns = host_realtime_ns,
    .nanosleep = nanosleep,
};

const YovaHostOs yova_host_os_default = host_os_libc;
YovaHostOs yova_host_os = host_os_libc;

void yova_host_sleep_ns(int64_t ns)
{
    auto slot = std::atomic_ref<int (*)(const struct timespec *, struct timespec *)>(
        yova_host_os.nanosleep);
    struct timespec req = {.tv_sec = ns / 1000000000LL, .tv_nsec = ns % 1000000000LL};
    struct timespec rem;

    while (slot.load(std::memory_order_relaxed)(&req, &rem) < 0 && errno == EINTR) {
        req = rem;
    }
}

char *yova_host_sysfs_path(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    g_autofree char *rel = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    return g_strconcat(yova_host_os.sysfs_root, "/", rel, NULL);
}

bool yova_host_wait_status_check(int status, Error **errp)
{
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return true;
        }
        error_setg(errp, HOST_OS_MSG_PROGRAM_EXIT, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        error_setg(errp, HOST_OS_MSG_PROGRAM_SIGNAL, WTERMSIG(status));
    } else {
        error_setg(errp, HOST_OS_MSG_PROGRAM_WAIT, status);
    }
    return false;
}

GDateTime *yova_host_now_utc(void)
{
    int64_t us = yova_host_realtime_ns() / 1000;
    int64_t s = us / G_USEC_PER_SEC;
    int64_t rest = us % G_USEC_PER_SEC;

    /* Whole seconds first: the calendar constructors take no finer unit. */
    if (rest < 0) {
        s--;
        rest += G_USEC_PER_SEC;
    }
    GDateTime *whole = g_date_time_new_from_unix_utc(s);
    GDateTime *now = g_date_time_add(whole, rest);
    g_date_time_unref(whole);
    return now;
}
