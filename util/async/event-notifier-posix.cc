/*
 * Event notifiers over eventfd, with a pipe where eventfd is missing.
 */
#include "util/async/event-notifier.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "util/error.h"
#include "util/host-os.h"
#include "util/oslib-posix.h"

/* Reads drain this much at a time: one read empties an eventfd. */
enum { EVENT_NOTIFIER_DRAIN_CHUNK = 512 };

// Takes the descriptor with its flags unchanged, so it must already be non-blocking or
// test-and-clear could block on it when nothing is set. Cleanup will close it.
void event_notifier_init_fd(EventNotifier *e, int fd)
{
    e->rfd = fd;
    e->wfd = fd;
    e->initialized = true;
}

/* Both ends of a fresh pipe, non-blocking; 0 or -errno. */
static int event_notifier_init_pipe(EventNotifier *e)
{
    int fds[2];
    Error *err = NULL;

    if (!g_unix_open_pipe(fds, FD_CLOEXEC, NULL)) {
        return -errno;
    }
    if (!yova_set_blocking(fds[0], false, &err) || !yova_set_blocking(fds[1], false, &err)) {
        // Reporting and closing may overwrite errno, so it is kept first.
        int saved_errno = errno;

        error_report_err(err);
        close(fds[0]);
        close(fds[1]);
        return -saved_errno;
    }
    e->rfd = fds[0];
    e->wfd = fds[1];
    return 0;
}

int event_notifier_init(EventNotifier *e, int active)
{
    int fd = yova_host_os.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (fd >= 0) {
        e->rfd = fd;
        e->wfd = fd;
    } else {
        // Only a kernel without eventfd leads to the pipe; other failures, such as running out of
        // descriptors, go to the caller.
        if (errno != ENOSYS) {
            return -errno;
        }
        int ret = event_notifier_init_pipe(e);
        if (ret < 0) {
            return ret;
        }
    }
    e->initialized = true;
    if (active) {
        event_notifier_set(e);
    }
    return 0;
}

void event_notifier_cleanup(EventNotifier *e)
{
    if (!e->initialized) {
        return;
    }
    // An eventfd sits in both fields and must be closed once: a second close could hit an
    // unrelated descriptor that has just reused the number.
    if (e->rfd != e->wfd) {
        close(e->rfd);
    }
    close(e->wfd);
    e->rfd = -1;
    e->wfd = -1;
    e->initialized = false;
}

int event_notifier_get_fd(const EventNotifier *e)
{
    return e->rfd;
}

int event_notifier_get_wfd(const EventNotifier *e)
{
    return e->wfd;
}

int event_notifier_set(EventNotifier *e)
{
    // An eventfd accepts only writes of at least eight bytes and adds the value to its counter; a
    // pipe just gains eight bytes.
    static const uint64_t value = 1;
    ssize_t ret;

    if (!e->initialized) {
        return -1;
    }
    do {
        ret = write(e->wfd, &value, sizeof(value));
    } while (ret < 0 && errno == EINTR);

    /* A full counter or pipe means the notifier is set already. */
    if (ret < 0 && errno != EAGAIN) {
        return -errno;
    }
    return 0;
}

bool event_notifier_test_and_clear(EventNotifier *e)
{
    char buffer[EVENT_NOTIFIER_DRAIN_CHUNK];
    bool value = false;
    ssize_t len;

    if (!e->initialized) {
        return false;
    }
    // A full buffer may mean more is waiting. After 70 sets a pipe holds 560 bytes: the first read
    // takes 512, the second 48, and the short read ends the loop.
    do {
        len = read(e->rfd, buffer, sizeof(buffer));
        value |= len > 0;
    } while ((len == -1 && errno == EINTR) || len == (ssize_t)sizeof(buffer));
    return value;
}
