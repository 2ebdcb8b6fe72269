/*
 * Host OS layer, process and memory side: descriptor flags, socket pairs,
 * socket options and descriptor passing; thread ids and signals, pid files,
 * closing inherited descriptors; host memory size, POSIX shared memory,
 * coroutine stacks with a guard page and anonymous guest RAM.
 */
#ifndef UTIL_OSLIB_POSIX_H
#define UTIL_OSLIB_POSIX_H

#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/uio.h>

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

/*
 * Descriptor passing on Unix-domain sockets: descriptors travel as one
 * SCM_RIGHTS message attached to the bytes of one sendmsg, at most
 * YOVA_SCM_MAX_FDS of them.
 */
#define YOVA_SCM_MAX_FDS 16

/*
 * Sends the bytes of iov with nfds descriptors attached (none when nfds is
 * 0) in one sendmsg with flags, retried on EINTR: the bytes sent, or -1 with
 * errno set (EINVAL for more than YOVA_SCM_MAX_FDS descriptors).
 */
ssize_t yova_sendmsg_fds(int sockfd, const struct iovec *iov, size_t niov, const int *fds,
                         size_t nfds, int flags);

/*
 * Receives into iov with one recvmsg with flags, retried on EINTR: the
 * bytes read (0 at end of file), or -1 with errno set. With fds, the
 * descriptors that came along, close-on-exec, go into a new array in *fds
 * (g_free; null when none came) and their number into *nfds; without, the
 * kernel closes any that were sent.
 */
ssize_t yova_recvmsg_fds(int sockfd, const struct iovec *iov, size_t niov, int **fds,
                         size_t *nfds, int flags);

/* Processes and threads. */
int yova_get_thread_id(void);
int yova_kill_thread(int tid, int sig);
int yova_daemon(int nochdir, int noclose);
/* Writes this process's id to path and keeps the file locked while it lives. */
bool yova_write_pidfile(const char *path, Error **errp);
/* The raw contents of /proc/<pid>/cmdline (g_free), or null. */
char *yova_get_pid_name(pid_t pid);
char *yova_get_local_state_dir(void);
void yova_set_tty_echo(int fd, bool echo);
/* Runs a three-argument signal handler for a record read from a signalfd. */
void sigaction_invoke(struct sigaction *action, struct signalfd_siginfo *info);
/* Closes every descriptor but those of skip, which is in ascending order. */
void yova_close_all_open_fd(const int *skip, unsigned int nskip);

/* Memory. */
uint64_t yova_get_host_physmem(void);
int yova_msync(void *addr, size_t length, int fd);
/* An unlinked POSIX shared-memory object of size bytes, or -1. */
int yova_shm_alloc(size_t size, Error **errp);
/* Anonymous RAM aligned to 2 MiB with a trailing guard page, or null. */
void *yova_anon_ram_alloc(size_t size, uint64_t *alignment, bool shared, bool noreserve);
void yova_anon_ram_free(void *ptr, size_t size);
/*
 * A coroutine stack of at least *sz bytes with an inaccessible guard page at
 * its low end; *sz becomes the size mapped, guard included. Never fails.
 */
void *yova_alloc_stack(size_t *sz);
void yova_free_stack(void *stack, size_t sz);

typedef struct ThreadContext ThreadContext;

/*
 * Creates a thread through a thread context, exactly as yova_thread_create
 * would. The thread-context object type lies above the utilities and
 * registers its creator at start-up; preallocation given a tc calls it.
 */
typedef void YovaThreadContextCreateFunc(ThreadContext *tc, struct YovaThread *thread,
                                         const char *name, void *(*start_routine)(void *),
                                         void *arg, int mode);
void yova_set_thread_context_creator(YovaThreadContextCreateFunc *create);

/*
 * Faults in every page of the size bytes at area (backed by fd, or anonymous
 * for -1) with up to max_threads "touch_pages" workers, created through tc
 * when one is given (they then run with its CPU affinity); false with an
 * error when a page cannot be provided. With async, a tc and a kernel that
 * populates pages itself, the workers only get ready and the call returns
 * true at once: yova_finish_async_prealloc_mem() runs them. Asynchronous
 * runs need the big lock.
 */
bool yova_prealloc_mem(int fd, char *area, size_t sz, int max_threads, ThreadContext *tc,
                       bool async, Error **errp);
/*
 * Releases the workers of every pending asynchronous run and waits for them;
 * false with an error when any of them failed. Needs the big lock.
 */
bool yova_finish_async_prealloc_mem(Error **errp);

/* The SIGBUS action in place before preallocation installed its own. */
extern struct sigaction sigbus_oldact;

#endif
