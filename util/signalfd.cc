/*
 * Signal descriptors, with a relay thread and a pipe where the kernel has no
 * signalfd. The relay thread is the only writer of its pipe; it ends when a
 * wait or a write fails (for example once the read end is closed), and its
 * state lives as long as it does.
 */
#include "util/signalfd.h"

#include <errno.h>
#include <glib-unix.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "util/host-os.h"
#include "util/osdep.h"
#include "util/thread.h"

static_assert(sizeof(struct signalfd_siginfo) == 128, "the kernel's record layout");

typedef struct SignalRelay {
    sigset_t mask;
    int fd;
} SignalRelay;

static void *signal_relay_run(void *opaque)
{
    SignalRelay *relay = static_cast<SignalRelay *>(opaque);

    for (;;) {
        int sig;
        int err = sigwait(&relay->mask, &sig);
        if (err == EINTR) {
            continue;
        }
        if (err != 0) {
            return NULL;
        }

        struct signalfd_siginfo record;
        memset(&record, 0, sizeof(record));
        record.ssi_signo = sig;
        if (yova_write_full(relay->fd, &record, sizeof(record)) < (ssize_t)sizeof(record)) {
            return NULL;
        }
    }
}

int yova_signalfd(const sigset_t *mask)
{
    int fd = yova_host_os.signalfd(-1, mask, SFD_CLOEXEC);
    if (fd != -1) {
        return fd;
    }

    SignalRelay *relay = g_new0(SignalRelay, 1);
    int fds[2];
    if (!g_unix_open_pipe(fds, FD_CLOEXEC, NULL)) {
        g_free(relay);
        return -1;
    }
    memcpy(&relay->mask, mask, sizeof(relay->mask));
    relay->fd = fds[1];

    YovaThread thread;
    yova_thread_create(&thread, "signalfd_compat", signal_relay_run, relay,
                       YOVA_THREAD_DETACHED);
    return fds[0];
}
