/*
 * Host OS layer: opening files, byte-range locks, memory protection and
 * socket creation.
 *
 * Every descriptor made here is close-on-exec from birth; interrupted lock
 * and write calls are retried here so callers never see EINTR from them.
 * The lock commands are chosen once per process by probing; the probe may
 * run in several threads at once, and each run stores the same pair.
 */
#include "util/osdep.h"

#include <atomic>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "util/emulator.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/osdep-messages.h"
#include "util/oslib-posix.h"
#include "util/string-utils.h"

#define FDSET_PREFIX "/dev/fdset/"

static const char *hw_version = "2.5+";

void yova_set_hw_version(const char *version)
{
    hw_version = version;
}

const char *yova_hw_version(void)
{
    return hw_version;
}

/* ---- Byte-range locks ---- */

static std::atomic<int> fcntl_op_setlk{-1};
static std::atomic<int> fcntl_op_getlk{-1};

static void yova_probe_lock_ops(void)
{
    if (fcntl_op_setlk.load(std::memory_order_relaxed) != -1) {
        return;
    }

    int setlk = F_SETLK;
    int getlk = F_GETLK;
    int fd = yova_host_os.open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, OSDEP_MSG_PROBE_NULL, strerror(errno));
    } else {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_OFD_GETLK, &fl) == 0) {
            setlk = F_OFD_SETLK;
            getlk = F_OFD_GETLK;
        }
        close(fd);
    }
    fcntl_op_getlk.store(getlk, std::memory_order_relaxed);
    fcntl_op_setlk.store(setlk, std::memory_order_relaxed);
}

bool yova_has_ofd_lock(void)
{
    yova_probe_lock_ops();
    return fcntl_op_setlk.load(std::memory_order_relaxed) == F_OFD_SETLK;
}

static struct flock lock_request(short type, int64_t start, int64_t len)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

static int yova_lock_fcntl(int fd, int64_t start, int64_t len, short type)
{
    yova_probe_lock_ops();
    struct flock fl = lock_request(type, start, len);
    int ret;
    do {
        ret = fcntl(fd, fcntl_op_setlk.load(std::memory_order_relaxed), &fl);
    } while (ret == -1 && errno == EINTR);
    return ret == -1 ? -errno : 0;
}

int yova_lock_fd(int fd, int64_t start, int64_t len, bool exclusive)
{
    return yova_lock_fcntl(fd, start, len, exclusive ? F_WRLCK : F_RDLCK);
}

int yova_unlock_fd(int fd, int64_t start, int64_t len)
{
    return yova_lock_fcntl(fd, start, len, F_UNLCK);
}

int yova_lock_fd_test(int fd, int64_t start, int64_t len, bool exclusive)
{
    yova_probe_lock_ops();
    struct flock fl = lock_request(exclusive ? F_WRLCK : F_RDLCK, start, len);
    if (fcntl(fd, fcntl_op_getlk.load(std::memory_order_relaxed), &fl) == -1) {
        return -errno;
    }
    return fl.l_type == F_UNLCK ? 0 : -EAGAIN;
}

/* ---- Opening files ---- */

/*
 * A descriptor-set path names a set held by the monitor; the set number is
 * the whole rest of the path.
 */
static int open_fdset(const char *name, const char *id_text, int flags, Error **errp)
{
    int fdset_id = yova_parse_fd(id_text);
    if (fdset_id == -1) {
        error_setg(errp, OSDEP_MSG_PARSE_FDSET, name);
        errno = EINVAL;
        return -1;
    }
    return monitor_fdset_dup_fd_add(fdset_id, flags);
}

static int host_open(const char *name, int flags, mode_t mode)
{
    return yova_host_os.open(name, flags | O_CLOEXEC, mode);
}

/*
 * Truncation asked for together with O_DIRECT, done once the direct open has
 * succeeded. Only regular files are truncated, as the kernel does for O_TRUNC.
 */
static int truncate_opened(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return -1;
    }
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) == -1) {
        return -1;
    }
    return 0;
}

/*
 * The first attempt of an open that carries O_DIRECT, and may therefore be
 * probed again without it when the file system refuses direct I/O. Such a
 * refusal must leave nothing behind: a file truncated by the attempt could
 * not be restored, so the attempt never truncates (the caller does that after
 * success), and a file it created must be removed, so *absent_before tells
 * whether the path was free before. A free path is created exclusively, so a
 * file that someone else makes meanwhile is opened as theirs, never ours.
 */
static int open_direct_attempt(const char *name, int flags, mode_t mode, bool *absent_before)
{
    flags &= ~O_TRUNC;
    *absent_before = false;

    struct stat st;
    if ((flags & O_CREAT) && lstat(name, &st) == -1 && errno == ENOENT) {
        int fd = host_open(name, flags | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST || (flags & O_EXCL)) {
            *absent_before = true;
            return fd;
        }
    }
    return host_open(name, flags, mode);
}

/*
 * After the direct attempt failed with EINVAL: tells whether the file system
 * merely refuses O_DIRECT by opening once more without it. The probe neither
 * truncates nor keeps anything it (or the direct attempt) created.
 */
static bool direct_io_refused(const char *name, int flags, mode_t mode, bool absent_before)
{
    int probe_flags = flags & ~(O_DIRECT | O_TRUNC | O_EXCL);
    if (!absent_before) {
        probe_flags &= ~O_CREAT;
    }
    int fd = host_open(name, probe_flags, mode);
    int probe_errno = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (absent_before) {
        unlink(name);
    }
    errno = probe_errno;
    return fd >= 0;
}

int yova_open_internal(const char *name, int flags, mode_t mode, Error **errp)
{
    const char *fdset_id_text;
    if (strstart(name, FDSET_PREFIX, &fdset_id_text)) {
        return open_fdset(name, fdset_id_text, flags, errp);
    }

    const char *action = (flags & O_CREAT) ? "create" : "open";
    if (!(flags & O_DIRECT)) {
        int fd = host_open(name, flags, mode);
        if (fd == -1) {
            error_setg_errno(errp, errno, OSDEP_MSG_OPEN_FAILED, action, name);
        }
        return fd;
    }

    bool absent_before;
    int fd = open_direct_attempt(name, flags, mode, &absent_before);
    if (fd >= 0) {
        if ((flags & O_TRUNC) && truncate_opened(fd) == -1) {
            int err = errno;
            close(fd);
            error_setg_errno(errp, err, OSDEP_MSG_OPEN_FAILED, action, name);
            errno = err;
            return -1;
        }
        return fd;
    }

    if (errno == EINVAL && direct_io_refused(name, flags, mode, absent_before)) {
        error_setg(errp, OSDEP_MSG_NO_O_DIRECT, action, name);
        errno = EINVAL;
        return -1;
    }
    error_setg_errno(errp, errno, OSDEP_MSG_OPEN_FAILED, action, name);
    return -1;
}

int yova_open(const char *name, int flags, Error **errp)
{
    assert(!(flags & O_CREAT));
    return yova_open_internal(name, flags, 0, errp);
}

int yova_create(const char *name, int flags, mode_t mode, Error **errp)
{
    assert(!(flags & O_CREAT));
    return yova_open_internal(name, flags | O_CREAT, mode, errp);
}

int yova_open_old(const char *name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }

    int ret = yova_open_internal(name, flags, mode, NULL);
    if (ret == -1 && (flags & O_DIRECT) && errno == EINVAL) {
        error_report(OSDEP_MSG_MAY_NOT_O_DIRECT);
        errno = EINVAL;
    }
    return ret;
}

int yova_close(int fd)
{
    return close(fd);
}

int yova_unlink(const char *name)
{
    if (strstart(name, FDSET_PREFIX, NULL)) {
        return 0;
    }
    return unlink(name);
}

int yova_dup(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

/* Adjusts a fresh duplicate to the flags; false with errno on failure. */
static bool dup_apply_flags(int fd, int flags)
{
    int dup_flags = fcntl(fd, F_GETFL);
    if (dup_flags == -1) {
        return false;
    }
    if ((flags & O_SYNC) != (dup_flags & O_SYNC)) {
        errno = EINVAL;
        return false;
    }
    /* The kernel changes the status flags it can and ignores the others. */
    if (fcntl(fd, F_SETFL, flags) == -1) {
        return false;
    }
    if ((flags & O_TRUNC) || ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))) {
        return ftruncate(fd, 0) == 0;
    }
    return true;
}

int yova_dup_flags(int fd, int flags)
{
    int ret = yova_dup(fd);
    if (ret != -1 && !dup_apply_flags(ret, flags)) {
        int err = errno;
        close(ret);
        errno = err;
        return -1;
    }
    return ret;
}

bool yova_has_direct_io(void)
{
    return true;
}

/* Keeps writing through short writes and EINTR; stops at any other error. */
template <typename WriteFn>
static ssize_t write_all(const void *buf, size_t count, WriteFn write_some)
{
    const char *p = static_cast<const char *>(buf);
    ssize_t total = 0;
    while (count > 0) {
        ssize_t ret = write_some(p, count);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        p += ret;
        count -= ret;
        total += ret;
    }
    return total;
}

ssize_t yova_write_full(int fd, const void *buf, size_t count)
{
    return write_all(buf, count, [fd](const char *p, size_t n) { return write(fd, p, n); });
}

ssize_t yova_send_full(int s, const void *buf, size_t count)
{
    return write_all(buf, count, [s](const char *p, size_t n) { return send(s, p, n, 0); });
}

/* ---- Memory protection ---- */

static int yova_mprotect__osdep(void *addr, size_t size, int prot)
{
    assert(!((uintptr_t)addr & ~yova_real_host_page_mask()));
    assert(!(size & ~yova_real_host_page_mask()));

    if (mprotect(addr, size, prot)) {
        error_report(OSDEP_MSG_MPROTECT, __func__, strerror(errno));
        return -1;
    }
    return 0;
}

int yova_mprotect_rw(void *addr, size_t size)
{
    return yova_mprotect__osdep(addr, size, PROT_READ | PROT_WRITE);
}

int yova_mprotect_rwx(void *addr, size_t size)
{
    return yova_mprotect__osdep(addr, size, PROT_READ | PROT_WRITE | PROT_EXEC);
}

int yova_mprotect_ro(void *addr, size_t size)
{
    return yova_mprotect__osdep(addr, size, PROT_READ);
}

int yova_mprotect_none(void *addr, size_t size)
{
    return yova_mprotect__osdep(addr, size, PROT_NONE);
}

int yova_madvise(void *addr, size_t len, int advice)
{
    if (advice == YOVA_MADV_INVALID) {
        errno = EINVAL;
        return -1;
    }
    return madvise(addr, len, advice);
}

/* ---- Sockets ---- */

int yova_socket(int domain, int type, int protocol)
{
    int ret = yova_host_os.socket(domain, type | SOCK_CLOEXEC, protocol);
    if (ret != -1 || errno != EINVAL) {
        return ret;
    }
    /* A kernel that does not know SOCK_CLOEXEC. */
    ret = yova_host_os.socket(domain, type, protocol);
    if (ret >= 0) {
        yova_set_cloexec(ret);
    }
    return ret;
}

int yova_accept(int s, struct sockaddr *addr, socklen_t *addrlen)
{
    int ret = yova_host_os.accept4(s, addr, addrlen, SOCK_CLOEXEC);
    if (ret != -1 || errno != ENOSYS) {
        return ret;
    }
    ret = accept(s, addr, addrlen);
    if (ret >= 0) {
        yova_set_cloexec(ret);
    }
    return ret;
}
