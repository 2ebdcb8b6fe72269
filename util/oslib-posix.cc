/*
 * Host OS layer for POSIX hosts, process and memory side: descriptor flags,
 * socket pairs and options, threads and signals, pid files, inherited
 * descriptors, host memory, shared memory, coroutine stacks and anonymous
 * guest RAM.
 *
 * Descriptors made here are close-on-exec from birth, with a fallback for
 * kernels that reject the flag. Nothing here keeps shared state except the
 * shared-memory sequence number, which is atomic.
 */
#include "util/oslib-posix.h"

#include <atomic>
#include <dirent.h>
#include <setjmp.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>

#include "util/emulator.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/exec-path.h"
#include "util/host-os.h"
#include "util/mmap-alloc.h"
#include "util/osdep.h"
#include "util/oslib-posix-messages.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/trace.h"

/* Alignment of anonymous guest RAM: lets the kernel back it with huge pages. */
#define YOVA_VMALLOC_ALIGN (2 * 1024 * 1024)

/* Preallocation: at most this many workers, and one per this many bytes. */
#define MAX_MEM_PREALLOC_THREAD_COUNT 16
#define MEM_PREALLOC_BYTES_PER_THREAD (64 * 1024 * 1024)

/* ---- Descriptor flags ---- */

void yova_set_cloexec(int fd)
{
    int f;
    f = fcntl(fd, F_GETFD);
    assert(f != -1);
    f = fcntl(fd, F_SETFD, f | FD_CLOEXEC);
    assert(f != -1);
}

void yova_clear_cloexec(int fd)
{
    int f;
    f = fcntl(fd, F_GETFD);
    assert(f != -1);
    f = fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
    assert(f != -1);
}

bool yova_set_blocking(int fd, bool block, Error **errp)
{
    GError *gerr = NULL;
    if (!g_unix_set_fd_nonblocking(fd, !block, &gerr)) {
        int err = errno;
        error_setg_errno(errp, err, OSLIB_MSG_SET_BLOCKING, fd,
                         block ? "blocking" : "non-blocking", gerr->message);
        g_error_free(gerr);
        errno = err;
        return false;
    }
    return true;
}

/* ---- Sockets ---- */

int yova_socketpair(int domain, int type, int protocol, int sv[2])
{
    int ret = yova_host_os.socketpair(domain, type | SOCK_CLOEXEC, protocol, sv);
    if (ret != -1 || errno != EINVAL) {
        return ret;
    }
    /* A kernel that does not know SOCK_CLOEXEC. */
    ret = yova_host_os.socketpair(domain, type, protocol, sv);
    if (ret == 0) {
        yova_set_cloexec(sv[0]);
        yova_set_cloexec(sv[1]);
    }
    return ret;
}

int socket_set_fast_reuse(int fd)
{
    int val = 1;
    int ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val));
    assert(ret == 0);
    return ret;
}

int socket_set_nodelay(int fd)
{
    int v = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

int socket_set_cork(int fd, int v)
{
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof(v));
}

int socket_init(void)
{
    return 0;
}

/* ---- Descriptor passing ---- */

/* Room for one SCM_RIGHTS message of the most descriptors, aligned for its header. */
union YovaScmControl {
    char buf[CMSG_SPACE(sizeof(int) * YOVA_SCM_MAX_FDS)];
    struct cmsghdr align;
};

ssize_t yova_sendmsg_fds(int sockfd, const struct iovec *iov, size_t niov, const int *fds,
                         size_t nfds, int flags)
{
    YovaScmControl control = {};
    struct msghdr msg = {};
    ssize_t ret;

    if (nfds > YOVA_SCM_MAX_FDS) {
        errno = EINVAL;
        return -1;
    }
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = niov;
    if (nfds) {
        size_t fdsize = sizeof(int) * nfds;
        msg.msg_control = control.buf;
        msg.msg_controllen = CMSG_SPACE(fdsize);

        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_len = CMSG_LEN(fdsize);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(cmsg), fds, fdsize);
    }
    do {
        ret = sendmsg(sockfd, &msg, flags);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

/* The descriptors of every SCM_RIGHTS message in msg, appended to *fds. */
static void yova_scm_collect_fds(struct msghdr *msg, int **fds, size_t *nfds)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (cmsg->cmsg_len < CMSG_LEN(sizeof(int)) || cmsg->cmsg_level != SOL_SOCKET ||
            cmsg->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        size_t got = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        *fds = g_renew(int, *fds, *nfds + got);
        memcpy(*fds + *nfds, CMSG_DATA(cmsg), got * sizeof(int));
        *nfds += got;
    }
}

ssize_t yova_recvmsg_fds(int sockfd, const struct iovec *iov, size_t niov, int **fds,
                         size_t *nfds, int flags)
{
    YovaScmControl control = {};
    struct msghdr msg = {};
    ssize_t ret;

    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = niov;
    if (fds) {
        *fds = NULL;
        *nfds = 0;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        flags |= MSG_CMSG_CLOEXEC;
    }
    do {
        ret = recvmsg(sockfd, &msg, flags);
    } while (ret < 0 && errno == EINTR);
    if (ret >= 0 && fds) {
        yova_scm_collect_fds(&msg, fds, nfds);
    }
    return ret;
}

/* ---- Processes and threads ---- */

int yova_get_thread_id(void)
{
    return gettid();
}

int yova_kill_thread(int tid, int sig)
{
    return tgkill(getpid(), tid, sig);
}

int yova_daemon(int nochdir, int noclose)
{
    return daemon(nochdir, noclose);
}

/*
 * Opens and locks the pid file. The path may be unlinked and recreated by
 * another instance between our open and our lock; then the lock is on a file
 * nobody else will look at, so start over until the locked file is the one
 * the path names.
 */
static int pidfile_open_locked(const char *path, Error **errp)
{
    ERRP_GUARD();
    for (;;) {
        int fd = yova_create(path, O_WRONLY, S_IRUSR | S_IWUSR, errp);
        if (fd == -1) {
            /* A descriptor-set path fails with errno alone. */
            if (!*errp) {
                error_setg_errno(errp, errno, OSLIB_MSG_PIDFILE_CREATE, path);
            }
            return -1;
        }

        struct stat locked, named;
        if (fstat(fd, &locked) < 0) {
            error_setg_errno(errp, errno, OSLIB_MSG_PIDFILE_STAT);
            close(fd);
            return -1;
        }
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 0;
        if (fcntl(fd, F_SETLK, &lock)) {
            error_setg_errno(errp, errno, OSLIB_MSG_PIDFILE_LOCK);
            close(fd);
            return -1;
        }
        if (stat(path, &named) == 0 && named.st_dev == locked.st_dev &&
            named.st_ino == locked.st_ino) {
            return fd;
        }
        close(fd);
    }
}

/* Replaces the contents of the locked pid file by this process's id. */
static bool pidfile_fill(int fd, Error **errp)
{
    if (ftruncate(fd, 0) < 0) {
        error_setg_errno(errp, errno, OSLIB_MSG_PIDFILE_TRUNCATE);
        return false;
    }
    char pidstr[32];
    int len = snprintf(pidstr, sizeof(pidstr), "%d\n", getpid());
    if (yova_write_full(fd, pidstr, len) != len) {
        error_setg(errp, OSLIB_MSG_PIDFILE_WRITE);
        return false;
    }
    return true;
}

bool yova_write_pidfile(const char *path, Error **errp)
{
    int fd = pidfile_open_locked(path, errp);
    if (fd == -1) {
        return false;
    }
    if (!pidfile_fill(fd, errp)) {
        unlink(path);
        close(fd);
        return false;
    }
    /* The descriptor stays open: the lock lasts as long as this process. */
    return true;
}

char *yova_get_pid_name(pid_t pid)
{
    char *name = NULL;
    g_autofree char *path = g_strdup_printf("/proc/%d/cmdline", pid);
    if (!g_file_get_contents(path, &name, NULL, NULL)) {
        return NULL;
    }
    return name;
}

char *yova_get_local_state_dir(void)
{
    return get_relocated_path("/var");
}

void yova_set_tty_echo(int fd, bool echo)
{
    struct termios tty;
    tcgetattr(fd, &tty);
    if (echo) {
        tty.c_lflag |= ECHO | ECHONL | ICANON | IEXTEN;
    } else {
        tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
    }
    tcsetattr(fd, TCSANOW, &tty);
}

void sigaction_invoke(struct sigaction *action, struct signalfd_siginfo *info)
{
    siginfo_t si = {};
    si.si_signo = info->ssi_signo;
    si.si_errno = info->ssi_errno;
    si.si_code = info->ssi_code;

    /* Which members of the record mean something depends on the code. */
    if (si.si_code == SI_USER || si.si_code == SI_QUEUE || si.si_code <= 0) {
        si.si_pid = info->ssi_pid;
        si.si_uid = info->ssi_uid;
    } else if (info->ssi_signo == SIGILL || info->ssi_signo == SIGFPE ||
               info->ssi_signo == SIGSEGV || info->ssi_signo == SIGBUS) {
        si.si_addr = (void *)(uintptr_t)info->ssi_addr;
    } else if (info->ssi_signo == SIGCHLD) {
        si.si_pid = info->ssi_pid;
        si.si_status = info->ssi_status;
        si.si_uid = info->ssi_uid;
    }
    action->sa_sigaction(info->ssi_signo, &si, NULL);
}

/* ---- Closing inherited descriptors ---- */

/* Closes the gaps between the skipped descriptors; false when unsupported. */
static bool close_all_open_fd_close_range(const int *skip, unsigned int nskip, int open_max)
{
    const int max_fd = open_max - 1;
    unsigned int cur = 0;
    int first = 0;
    int last;

    do {
        while (cur < nskip && skip[cur] == first) {
            first++;
            cur++;
        }
        last = cur < nskip ? MIN(skip[cur] - 1, max_fd) : max_fd;
        if (first > last) {
            break;
        }
        if (yova_host_os.close_range(first, last, 0) < 0) {
            return false;
        }
        first = last + 1;
    } while (last < max_fd);
    return true;
}

/* Closes what /proc lists; false when the listing cannot be read. */
static bool close_all_open_fd_proc(const int *skip, unsigned int nskip)
{
    DIR *dir = yova_host_os.opendir("/proc/self/fd");
    if (!dir) {
        return false;
    }

    const int dfd = dirfd(dir);
    for (struct dirent *de = readdir(dir); de; de = readdir(dir)) {
        if (de->d_name[0] == '.') {
            continue;
        }
        int fd = yova_parse_fd(de->d_name);
        if (fd == -1 || fd == dfd) {
            continue;
        }

        bool keep = false;
        for (unsigned int i = 0; i < nskip; i++) {
            if (fd == skip[i]) {
                keep = true;
                /* The listing is mostly ascending: a match at the front is done with. */
                if (i == 0) {
                    skip++;
                    nskip--;
                }
                break;
            }
        }
        if (!keep) {
            close(fd);
        }
    }
    closedir(dir);
    return true;
}

static void close_all_open_fd_each(const int *skip, unsigned int nskip, int open_max)
{
    unsigned int cur = 0;
    for (int fd = 0; fd < open_max; fd++) {
        while (cur < nskip && skip[cur] < fd) {
            cur++;
        }
        if (cur < nskip && skip[cur] == fd) {
            continue;
        }
        close(fd);
    }
}

void yova_close_all_open_fd(const int *skip, unsigned int nskip)
{
    const int open_max = sysconf(_SC_OPEN_MAX);
    assert(skip != NULL || nskip == 0);

    if (close_all_open_fd_close_range(skip, nskip, open_max)) {
        return;
    }
    if (close_all_open_fd_proc(skip, nskip)) {
        return;
    }
    close_all_open_fd_each(skip, nskip, open_max);
}

/* ---- Memory ---- */

uint64_t yova_get_host_physmem(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    if (pages <= 0) {
        return 0;
    }
    const uint64_t page_size = yova_real_host_page_size();
    if ((uint64_t)pages > UINT64_MAX / page_size) {
        return UINT64_MAX;
    }
    return (uint64_t)pages * page_size;
}

int yova_msync(void *addr, size_t length, int fd)
{
    (void)fd;
    /* msync wants whole pages: widen the range to the pages it touches. */
    const size_t page_size = yova_real_host_page_size();
    const size_t head = (uintptr_t)addr & (page_size - 1);
    void *start = static_cast<char *>(addr) - head;
    return msync(start, ROUND_UP(length + head, page_size), MS_SYNC);
}

static std::atomic<int> shm_seq{0};

int yova_shm_alloc(size_t size, Error **errp)
{
    g_autofree char *name = g_strdup_printf("/yova-%d-shm-%d", getpid(), shm_seq.fetch_add(1));

    /* Mode 0 and O_EXCL: nobody else can open, or have planted, the object. */
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0);
    if (fd < 0) {
        error_setg_errno(errp, errno, OSLIB_MSG_SHM_CREATE);
        return -1;
    }
    shm_unlink(name);

    if (ftruncate(fd, size) == -1) {
        error_setg_errno(errp, errno, OSLIB_MSG_SHM_RESIZE, size);
        close(fd);
        return -1;
    }
    return fd;
}

void *yova_anon_ram_alloc(size_t size, uint64_t *alignment, bool shared, bool noreserve)
{
    const uint32_t flags =
        (shared ? YOVA_MAP_SHARED : 0) | (noreserve ? YOVA_MAP_NORESERVE : 0);
    void *ptr = yova_ram_mmap(-1, size, YOVA_VMALLOC_ALIGN, flags, 0);
    if (ptr == MAP_FAILED) {
        return NULL;
    }
    if (alignment) {
        *alignment = YOVA_VMALLOC_ALIGN;
    }
    trace_yova_anon_ram_alloc(size, ptr);
    return ptr;
}

void yova_anon_ram_free(void *ptr, size_t size)
{
    trace_yova_anon_ram_free(ptr, size);
    yova_ram_munmap(-1, ptr, size);
}

void *yova_alloc_stack(size_t *sz)
{
    const size_t page_size = yova_real_host_page_size();
    const long min_stack_sz = sysconf(_SC_THREAD_STACK_MIN);
    if (min_stack_sz > 0 && *sz < (size_t)min_stack_sz) {
        *sz = min_stack_sz;
    }
    *sz = ROUND_UP(*sz, page_size);
    *sz += page_size;

    void *ptr = mmap(NULL, *sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ptr == MAP_FAILED) {
        perror(OSLIB_MSG_STACK_MAP);
        abort();
    }
    /* Stacks grow down: an overflow runs into this page and faults. */
    if (mprotect(ptr, page_size, PROT_NONE) != 0) {
        perror(OSLIB_MSG_STACK_GUARD);
        abort();
    }
    return ptr;
}

void yova_free_stack(void *stack, size_t sz)
{
    munmap(stack, sz);
}

/* ---- Memory preallocation ---- */

/*
 * Workers fault in disjoint page ranges of the area. None starts before the
 * creating thread has made all of them and set all_threads_created under
 * page_mutex. The touch method reads and writes back one byte per page with
 * SIGBUS caught: a page the backing file cannot provide makes the handler
 * jump back into the faulting worker. One such run at a time holds
 * sigbus_mutex, because the handler, the context it looks at and the saved
 * old action are process-wide. The populate method lets the kernel fault the
 * pages in (MADV_POPULATE_WRITE) and needs none of that.
 *
 * Workers made through a thread context inherit its CPU affinity. With one,
 * a populate run may be asynchronous: its workers are created and wait on
 * the pending list (touched only under the big lock) until
 * yova_finish_async_prealloc_mem() releases and joins them.
 */

typedef struct PreallocContext PreallocContext;

typedef struct PreallocWorker {
    char *addr;
    size_t numpages;
    size_t hpagesize;
    YovaThread pgthread;
    sigjmp_buf env;
    PreallocContext *context;
} PreallocWorker;

struct PreallocContext {
    bool all_threads_created;
    PreallocWorker *workers;
    int num_workers;
    YLIST_ENTRY(PreallocContext) next;
};

static YovaMutex page_mutex;
static YovaCond page_cond;
static YovaMutex sigbus_mutex;
/* The touch-method run the SIGBUS handler serves, or null. */
static std::atomic<PreallocContext *> sigbus_memset_context{nullptr};
struct sigaction sigbus_oldact;
/* Asynchronous runs whose workers wait to be released, newest first. */
static YLIST_HEAD(, PreallocContext) memset_contexts = YLIST_HEAD_INITIALIZER(memset_contexts);

static void prealloc_init_once(void)
{
    static gsize initialized;
    if (g_once_init_enter(&initialized)) {
        yova_mutex_init(&page_mutex);
        yova_cond_init(&page_cond);
        yova_mutex_init(&sigbus_mutex);
        g_once_init_leave(&initialized, 1);
    }
}

static void sigbus_handler(int signal, siginfo_t *siginfo, void *ctx)
{
    PreallocContext *context = sigbus_memset_context.load(std::memory_order_acquire);
    if (context) {
        for (int i = 0; i < context->num_workers; i++) {
            PreallocWorker *w = &context->workers[i];
            if (yova_thread_is_self(&w->pgthread)) {
                siglongjmp(w->env, 1);
            }
        }
    }
    if (sigbus_oldact.sa_flags & SA_SIGINFO) {
        sigbus_oldact.sa_sigaction(signal, siginfo, ctx);
        return;
    }
    warn_report(OSLIB_MSG_PREALLOC_UNRELATED);
}

static void prealloc_wait_for_start(PreallocContext *context)
{
    YovaMutexGuard guard(&page_mutex);
    while (!context->all_threads_created) {
        yova_cond_wait(&page_cond, &page_mutex);
    }
}

/* Reads and writes back one byte per page: faults each in, data unchanged. */
static void touch_pages(char *addr, size_t numpages, size_t hpagesize)
{
    for (size_t i = 0; i < numpages; i++) {
        volatile char *p = addr + i * hpagesize;
        *p = *p;
    }
}

static void *do_touch_pages(void *arg)
{
    PreallocWorker *w = static_cast<PreallocWorker *>(arg);
    prealloc_wait_for_start(w->context);

    /* New threads start with SIGBUS blocked; this one must take it. */
    sigset_t set, oldset;
    sigemptyset(&set);
    sigaddset(&set, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &set, &oldset);

    intptr_t ret = 0;
    if (sigsetjmp(w->env, 1)) {
        ret = -EFAULT;
    } else {
        touch_pages(w->addr, w->numpages, w->hpagesize);
    }
    pthread_sigmask(SIG_SETMASK, &oldset, NULL);
    return (void *)ret;
}

static int populate_write(char *addr, size_t size)
{
    if (size && yova_host_os.madvise(addr, size, MADV_POPULATE_WRITE)) {
        return -errno;
    }
    return 0;
}

static void *do_madv_populate_write_pages(void *arg)
{
    PreallocWorker *w = static_cast<PreallocWorker *>(arg);
    prealloc_wait_for_start(w->context);
    return (void *)(intptr_t)populate_write(w->addr, w->numpages * w->hpagesize);
}

/*
 * One worker per 64 MiB, at most one per online processor, max_threads and
 * 16, and never more than there are pages. At least one: an empty area or a
 * max_threads below 1 must not leave the pages to be shared by no workers.
 */
static int prealloc_num_workers(size_t hpagesize, size_t numpages, int max_threads)
{
    const long host_procs = sysconf(_SC_NPROCESSORS_ONLN);
    size_t n = 1;
    if (host_procs > 0) {
        n = MIN((size_t)host_procs, (size_t)MAX(max_threads, 0));
        n = MIN(n, (size_t)MAX_MEM_PREALLOC_THREAD_COUNT);
    }
    n = MIN(n, numpages);
    n = MIN(n, MAX((size_t)1, hpagesize * numpages / MEM_PREALLOC_BYTES_PER_THREAD));
    return (int)MAX(n, (size_t)1);
}

/* Joins every worker; 0 or the last non-zero result, a -errno. */
static int prealloc_join_workers(PreallocContext *context)
{
    int ret = 0;
    for (int i = 0; i < context->num_workers; i++) {
        int worker_ret = (int)(intptr_t)yova_thread_join(&context->workers[i].pgthread);
        if (worker_ret) {
            ret = worker_ret;
        }
    }
    return ret;
}

static void prealloc_context_free(PreallocContext *context)
{
    g_free(context->workers);
    g_free(context);
}

static YovaThreadContextCreateFunc *thread_context_creator;

void yova_set_thread_context_creator(YovaThreadContextCreateFunc *create)
{
    thread_context_creator = create;
}

/*
 * Starts the workers, through tc when given. A synchronous run releases and
 * joins them and returns 0 or the last worker's -errno; an asynchronous one
 * leaves them waiting on the pending list and returns 0.
 */
static int touch_all_pages(char *area, size_t hpagesize, size_t numpages, int max_threads,
                           ThreadContext *tc, bool async, bool use_madv)
{
    const int n = prealloc_num_workers(hpagesize, numpages, max_threads);
    if (use_madv && n == 1 && !async) {
        /* A single worker would only make this thread wait for it. */
        return populate_write(area, numpages * hpagesize);
    }

    PreallocContext *context = g_new0(PreallocContext, 1);
    context->num_workers = n;
    context->workers = g_new0(PreallocWorker, n);
    void *(*touch_fn)(void *) = use_madv ? do_madv_populate_write_pages : do_touch_pages;
    const size_t per_worker = numpages / n;
    const size_t leftover = numpages % n;
    char *addr = area;
    for (int i = 0; i < n; i++) {
        PreallocWorker *w = &context->workers[i];
        w->addr = addr;
        w->numpages = per_worker + ((size_t)i < leftover ? 1 : 0);
        w->hpagesize = hpagesize;
        w->context = context;
        if (tc) {
            /* A tc exists only where its type, and so the creator, is linked. */
            assert(thread_context_creator);
            thread_context_creator(tc, &w->pgthread, "touch_pages", touch_fn, w,
                                   YOVA_THREAD_JOINABLE);
        } else {
            yova_thread_create(&w->pgthread, "touch_pages", touch_fn, w, YOVA_THREAD_JOINABLE);
        }
        addr += w->numpages * hpagesize;
    }

    if (async) {
        assert(byl_locked());
        YLIST_INSERT_HEAD(&memset_contexts, context, next);
        return 0;
    }

    if (!use_madv) {
        sigbus_memset_context.store(context, std::memory_order_release);
    }
    {
        YovaMutexGuard guard(&page_mutex);
        context->all_threads_created = true;
        yova_cond_broadcast(&page_cond);
    }

    int ret = prealloc_join_workers(context);
    /* Withdrawn before it is freed: an unrelated SIGBUS may still look at it. */
    if (!use_madv) {
        sigbus_memset_context.store(nullptr, std::memory_order_release);
    }
    prealloc_context_free(context);
    return ret;
}

bool yova_prealloc_mem(int fd, char *area, size_t sz, int max_threads, ThreadContext *tc,
                       bool async, Error **errp)
{
    prealloc_init_once();

    const size_t hpagesize = yova_fd_getpagesize(fd);
    const size_t numpages = DIV_ROUND_UP(sz, hpagesize);
    const bool use_madv =
        yova_host_os.madvise(area, hpagesize, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;

    if (!use_madv) {
        yova_mutex_lock(&sigbus_mutex);
        struct sigaction act = {};
        act.sa_sigaction = sigbus_handler;
        act.sa_flags = SA_SIGINFO;
        if (sigaction(SIGBUS, &act, &sigbus_oldact)) {
            int err = errno;
            yova_mutex_unlock(&sigbus_mutex);
            error_setg_errno(errp, err, OSLIB_MSG_PREALLOC_INSTALL);
            return false;
        }
    }

    /* Only kernel-populated runs made through a context may go on in the background. */
    async = async && use_madv && tc != NULL;

    bool ok = true;
    int ret = touch_all_pages(area, hpagesize, numpages, max_threads, tc, async, use_madv);
    if (ret) {
        error_setg_errno(errp, -ret, OSLIB_MSG_PREALLOC_FAILED);
        ok = false;
    }

    if (!use_madv) {
        if (sigaction(SIGBUS, &sigbus_oldact, NULL)) {
            perror(OSLIB_MSG_PREALLOC_REINSTALL);
            exit(1);
        }
        yova_mutex_unlock(&sigbus_mutex);
    }
    return ok;
}

bool yova_finish_async_prealloc_mem(Error **errp)
{
    assert(byl_locked());
    if (YLIST_EMPTY(&memset_contexts)) {
        return true;
    }

    PreallocContext *context, *next_context;
    {
        YovaMutexGuard guard(&page_mutex);
        YLIST_FOREACH (context, &memset_contexts, next) {
            context->all_threads_created = true;
        }
        yova_cond_broadcast(&page_cond);
    }

    int ret = 0;
    YLIST_FOREACH_SAFE (context, &memset_contexts, next, next_context) {
        YLIST_REMOVE(context, next);
        int context_ret = prealloc_join_workers(context);
        if (context_ret) {
            ret = context_ret;
        }
        prealloc_context_free(context);
    }
    if (ret) {
        error_setg_errno(errp, -ret, OSLIB_MSG_PREALLOC_FAILED);
        return false;
    }
    return true;
}
