/*
 * The command channel kind. The child is started by GLib with
 * close-on-exec pipes, and GLib does not reap it: close collects it with
 * waitpid, or the finalizer terminates and collects it.
 *
 * Waiting for and signalling the child go through the host-OS table, so
 * tests can see which of those calls a channel makes. Once close has
 * waited, the id is never waited for or signalled again: the kernel may
 * have handed it to another process, another child of ours included.
 */
#include "io/channel-command.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/channel-fd-internal.h"
#include "io/channel-messages.h"
#include "io/trace.h"
#include "util/host-os.h"
#include "util/module.h"
#include "util/oslib-posix.h"

/* How long a signalled child gets before it is looked at again. */
#define YIO_CHANNEL_COMMAND_ABORT_WAIT_US 10000

/* ---- Creation ---- */

YIOChannelCommand *yio_channel_command_new_spawn(const char *const argv[], int flags,
                                                 Error **errp)
{
    int mode = flags & O_ACCMODE;
    int spawn_flags = G_SPAWN_CLOEXEC_PIPES | G_SPAWN_DO_NOT_REAP_CHILD;
    int stdinfd = -1;
    int stdoutfd = -1;
    GPid pid = 0;
    GError *gerr = NULL;

    if (mode == O_RDONLY) {
        spawn_flags |= G_SPAWN_CHILD_INHERITS_STDIN;
    } else if (mode == O_WRONLY) {
        spawn_flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
    }
    trace_yio_channel_command_new_spawn(argv[0], flags);
    if (!g_spawn_async_with_pipes(NULL, (gchar **)argv, NULL, (GSpawnFlags)spawn_flags, NULL,
                                  NULL, &pid, mode == O_RDONLY ? NULL : &stdinfd,
                                  mode == O_WRONLY ? NULL : &stdoutfd, NULL, &gerr)) {
        error_setg(errp, "%s", gerr->message);
        g_error_free(gerr);
        return NULL;
    }

    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(object_new(TYPE_YIO_CHANNEL_COMMAND));
    cioc->writefd = stdinfd;
    cioc->readfd = stdoutfd;
    cioc->pid = pid;
    trace_yio_channel_command_new_pid(cioc, stdinfd, stdoutfd, pid);
    return cioc;
}

/* ---- Transfers ---- */

/*
 * A write to the pipe of a child that exited must fail with EPIPE, not end
 * this process with SIGPIPE: the signal is blocked in this thread for the
 * write, and one the write raised is taken before the mask is put back (one
 * that was pending already is left alone).
 */
static ssize_t yio_channel_command_writev_nosignal(int fd, const struct iovec *iov, int niov)
{
    sigset_t pipe_signal, saved, pending;

    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);

    ssize_t ret = writev(fd, iov, niov);
    int err = errno;
    if (ret < 0 && err == EPIPE && !was_pending) {
        struct timespec now = {0, 0};
        while (sigtimedwait(&pipe_signal, NULL, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    errno = err;
    return ret;
}

static ssize_t yio_channel_command_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                          int *, size_t, int, Error **errp)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    return yio_channel_fd_transfer(
        [&] { return yio_channel_command_writev_nosignal(cioc->writefd, iov, (int)niov); },
        YIO_MSG_COMMAND_WRITE, errp);
}

static ssize_t yio_channel_command_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int **, size_t *, int, Error **errp)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    return yio_channel_fd_transfer([&] { return readv(cioc->readfd, iov, (int)niov); },
                                   YIO_MSG_COMMAND_READ, errp);
}

/* ---- Closing and ending the child ---- */

/* Closes both pipes: 0, or the error number of the first close that failed. */
static int yio_channel_command_close_pipes(YIOChannelCommand *cioc)
{
    int err = 0;

    if (cioc->readfd != -1 && close(cioc->readfd) < 0) {
        err = errno;
    }
    if (cioc->writefd != -1 && cioc->writefd != cioc->readfd && close(cioc->writefd) < 0 &&
        !err) {
        err = errno;
    }
    cioc->readfd = -1;
    cioc->writefd = -1;
    return err;
}

/* Blocks until the child ends: 0, or the error number of the wait. */
static int yio_channel_command_wait_child(YIOChannelCommand *cioc)
{
    if (cioc->waited) {
        /* Collected before: whatever has this id now is not our child. */
        return ECHILD;
    }
    pid_t ret;
    do {
        ret = yova_host_os.waitpid(cioc->pid, NULL, 0);
    } while (ret < 0 && errno == EINTR);
    cioc->waited = true;
    return ret < 0 ? errno : 0;
}

static int yio_channel_command_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);

    int close_err = yio_channel_command_close_pipes(cioc);
    if (cioc->pid > 0) {
        int wait_err = yio_channel_command_wait_child(cioc);
        if (wait_err) {
            error_setg_errno(errp, wait_err, YIO_MSG_COMMAND_WAIT,
                             (unsigned long long)cioc->pid);
            return -1;
        }
    }
    if (close_err) {
        error_setg_errno(errp, close_err, YIO_MSG_COMMAND_CLOSE);
        return -1;
    }
    return 0;
}

/*
 * Ends a child nobody waited for: SIGTERM, then SIGKILL for a child that
 * ignores it, each followed by a short grace period. A child that survives
 * both, or a wait that fails, ends the attempt: a finalizer has no one to
 * report to.
 */
static void yio_channel_command_abort(YIOChannelCommand *cioc)
{
    static const int signals[] = {SIGTERM, SIGKILL};
    size_t sent = 0;

    for (;;) {
        int status = 0;
        trace_yio_channel_command_abort(cioc, cioc->pid);
        pid_t ret = yova_host_os.waitpid(cioc->pid, &status, WNOHANG);
        int err = errno;
        trace_yio_channel_command_wait(cioc, cioc->pid, ret, status);
        if (ret < 0 && err == EINTR) {
            continue;
        }
        if (ret != 0 || sent == G_N_ELEMENTS(signals)) {
            return;
        }
        yova_host_os.kill(cioc->pid, signals[sent++]);
        g_usleep(YIO_CHANNEL_COMMAND_ABORT_WAIT_US);
    }
}

/* ---- Other operations ---- */

static int yio_channel_command_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);

    if (cioc->writefd >= 0 && !yova_set_blocking(cioc->writefd, enabled, errp)) {
        return -1;
    }
    if (cioc->readfd >= 0 && !yova_set_blocking(cioc->readfd, enabled, errp)) {
        return -1;
    }
    return 0;
}

static GSource *yio_channel_command_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    return yio_channel_create_fd_pair_watch(ioc, cioc->readfd, cioc->writefd, condition);
}

static void yio_channel_command_set_aio_fd_handler(YIOChannel *ioc, AioContext *read_ctx,
                                                   IOHandler *io_read, AioContext *write_ctx,
                                                   IOHandler *io_write, void *opaque)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    yio_channel_util_set_aio_fd_handler(cioc->readfd, read_ctx, io_read, cioc->writefd,
                                        write_ctx, io_write, opaque);
}

/* ---- The type ---- */

static void yio_channel_command_init(Object *obj)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(obj);

    cioc->writefd = -1;
    cioc->readfd = -1;
    cioc->pid = 0;
}

static void yio_channel_command_finalize(Object *obj)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(obj);

    yio_channel_command_close_pipes(cioc);
    if (cioc->pid > 0) {
        if (!cioc->waited) {
            yio_channel_command_abort(cioc);
        }
        g_spawn_close_pid(cioc->pid);
    }
}

static const YIOChannelOps yio_channel_command_ops = {
    .writev = yio_channel_command_writev,
    .readv = yio_channel_command_readv,
    .close = yio_channel_command_close,
    .create_watch = yio_channel_command_create_watch,
    .set_blocking = yio_channel_command_set_blocking,
    .set_aio_fd_handler = yio_channel_command_set_aio_fd_handler,
};

static void yio_channel_command_class_init(ObjectClass *klass, void *)
{
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_command_ops;
}

static const TypeInfo yio_channel_command_info = {
    .name = TYPE_YIO_CHANNEL_COMMAND,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelCommand),
    .instance_init = yio_channel_command_init,
    .instance_finalize = yio_channel_command_finalize,
    .class_init = yio_channel_command_class_init,
};

static void yio_channel_command_register_types(void)
{
    type_register_static(&yio_channel_command_info);
}

module_init(yio_channel_command_register_types, MODULE_INIT_OBJECT_TYPE)
