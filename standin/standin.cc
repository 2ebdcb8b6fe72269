/*
 * The stand-in's process: command line, connections, signals and the one
 * poll loop that feeds the protocol interpreters.
 *
 * SIGPIPE is ignored and every write uses MSG_NOSIGNAL, so a driver that
 * went away ends the loop instead of killing the stand-in. SIGTERM, SIGINT
 * and SIGHUP arrive through a signal descriptor and end the loop the same
 * way; the exit status is then 0, which is what the driver expects when it
 * terminates the emulator.
 */
#include "standin/standin.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "standin/board.h"
#include "standin/machine.h"
#include "standin/options.h"
#include "standin/ymp-server.h"
#include "standin/ytest-server.h"
#include "util/error-report.h"

#define STANDIN_READ_CHUNK 65536

typedef struct StandinConnection {
    int fd;
    bool broken; /* a write failed: the peer is gone */
} StandinConnection;

typedef struct StandinProcess {
    StandinOptions opts;
    StandinMachine *machine;
    StandinYtest *ytest;
    StandinYmp *ymp;
    StandinConnection ytest_conn;
    StandinConnection ymp_conn;
    StandinConnection serial_conn;
    GArray *chardev_fds; /* connected chardevs, in command-line order */
    int signal_fd;
} StandinProcess;

static int standin_connect(const char *path, Error **errp)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        error_setg_errno(errp, ENAMETOOLONG, STANDIN_MSG_CONNECT, path);
        return -1;
    }
    strcpy(addr.sun_path, path);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_setg_errno(errp, errno, STANDIN_MSG_CONNECT, path);
        return -1;
    }
    int ret;
    do {
        ret = connect(fd, (struct sockaddr *)&addr, sizeof(addr));
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        error_setg_errno(errp, errno, STANDIN_MSG_CONNECT, path);
        close(fd);
        return -1;
    }
    return fd;
}

static void standin_conn_write(StandinConnection *conn, const char *text, size_t len)
{
    while (len && !conn->broken) {
        ssize_t n = send(conn->fd, text, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            conn->broken = true;
            break;
        }
        text += n;
        len -= n;
    }
}

static void standin_conn_output(void *opaque, const char *text, size_t len)
{
    standin_conn_write((StandinConnection *)opaque, text, len);
}

static void standin_serial_output(void *opaque, uint8_t byte)
{
    StandinConnection *conn = (StandinConnection *)opaque;
    if (conn->fd >= 0) {
        standin_conn_write(conn, (const char *)&byte, 1);
    }
}

static int standin_chardev_fd(StandinProcess *p, const char *id)
{
    for (guint i = 0; i < p->opts.chardevs->len; i++) {
        const StandinChardevSpec *spec =
            (const StandinChardevSpec *)g_ptr_array_index(p->opts.chardevs, i);
        if (strcmp(spec->id, id) == 0) {
            return g_array_index(p->chardev_fds, int, i);
        }
    }
    return -1;
}

/* Connects every chardev, then the test protocol; builds the machine. */
static bool standin_setup(StandinProcess *p, Error **errp)
{
    p->chardev_fds = g_array_new(false, false, sizeof(int));
    for (guint i = 0; i < p->opts.chardevs->len; i++) {
        const StandinChardevSpec *spec =
            (const StandinChardevSpec *)g_ptr_array_index(p->opts.chardevs, i);
        int fd = standin_connect(spec->path, errp);
        if (fd < 0) {
            return false;
        }
        g_array_append_val(p->chardev_fds, fd);
    }
    p->ymp_conn.fd = p->opts.mon_chardev ? standin_chardev_fd(p, p->opts.mon_chardev) : -1;
    p->serial_conn.fd =
        p->opts.serial_chardev ? standin_chardev_fd(p, p->opts.serial_chardev) : -1;

    p->ytest_conn.fd = -1;
    if (p->opts.ytest_path) {
        p->ytest_conn.fd = standin_connect(p->opts.ytest_path, errp);
        if (p->ytest_conn.fd < 0) {
            return false;
        }
    }

    p->machine = standin_machine_new(p->opts.machine, p->opts.ram_size);
    StandinSerialSink serial = {.write = standin_serial_output, .opaque = &p->serial_conn};
    if (!standin_board_init(p->machine, &p->opts, &serial, errp)) {
        return false;
    }
    if (p->ytest_conn.fd >= 0) {
        p->ytest = standin_ytest_new(p->machine, p->opts.ytest_log, standin_conn_output,
                                     &p->ytest_conn, errp);
        if (!p->ytest) {
            return false;
        }
    }
    if (p->ymp_conn.fd >= 0) {
        p->ymp = standin_ymp_new(standin_conn_output, &p->ymp_conn);
        standin_ymp_greet(p->ymp);
    }
    return true;
}

static void standin_teardown(StandinProcess *p)
{
    standin_ymp_free(p->ymp);
    standin_ytest_free(p->ytest);
    standin_machine_free(p->machine);
    if (p->ytest_conn.fd >= 0) {
        close(p->ytest_conn.fd);
    }
    if (p->chardev_fds) {
        for (guint i = 0; i < p->chardev_fds->len; i++) {
            close(g_array_index(p->chardev_fds, int, i));
        }
        g_array_free(p->chardev_fds, true);
    }
    if (p->signal_fd >= 0) {
        close(p->signal_fd);
    }
    standin_options_clear(&p->opts);
}

/* Reads what is there; false when the peer has closed its end. */
static bool standin_read(int fd, GString *buf)
{
    char chunk[STANDIN_READ_CHUNK];
    ssize_t n;
    do {
        n = read(fd, chunk, sizeof(chunk));
    } while (n < 0 && errno == EINTR);
    g_string_truncate(buf, 0);
    if (n <= 0) {
        return false;
    }
    g_string_append_len(buf, chunk, n);
    return true;
}

enum { POLL_SIGNAL, POLL_YTEST, POLL_YMP, POLL_SERIAL, POLL_COUNT };

static void standin_run(StandinProcess *p)
{
    struct pollfd fds[POLL_COUNT] = {};
    fds[POLL_SIGNAL].fd = p->signal_fd;
    fds[POLL_YTEST].fd = p->ytest_conn.fd;
    fds[POLL_YMP].fd = p->ymp_conn.fd;
    fds[POLL_SERIAL].fd = p->serial_conn.fd;
    for (struct pollfd &fd : fds) {
        fd.events = POLLIN;
    }
    g_autoptr(GString) buf = g_string_new(nullptr);

    while (fds[POLL_YTEST].fd >= 0 || fds[POLL_YMP].fd >= 0) {
        if (poll(fds, POLL_COUNT, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[POLL_SIGNAL].revents) {
            struct signalfd_siginfo info;
            if (read(p->signal_fd, &info, sizeof(info)) == sizeof(info)) {
                if (p->ytest) {
                    standin_ytest_log_event(p->ytest, STANDIN_MSG_TERMINATING,
                                            (int)info.ssi_signo, (int)info.ssi_pid);
                }
                return;
            }
        }
        if (fds[POLL_YTEST].revents) {
            if (!standin_read(p->ytest_conn.fd, buf)) {
                return;
            }
            standin_ytest_feed(p->ytest, buf->str, buf->len);
        }
        if (fds[POLL_YMP].revents) {
            if (!standin_read(p->ymp_conn.fd, buf)) {
                return;
            }
            standin_ymp_feed(p->ymp, buf->str, buf->len);
        }
        if (fds[POLL_SERIAL].revents && !standin_read(p->serial_conn.fd, buf)) {
            fds[POLL_SERIAL].fd = -1; /* input is dropped; stop at its end */
        }
        if (p->ytest_conn.broken || p->ymp_conn.broken) {
            return;
        }
    }
}

int standin_main(int argc, char **argv)
{
    StandinProcess p = {};
    Error *err = nullptr;
    sigset_t mask;

    error_init(argv[0]);
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    p.signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    p.ytest_conn.fd = p.ymp_conn.fd = p.serial_conn.fd = -1;

    int status = 1;
    if (!standin_options_parse(&p.opts, argc, argv, &err) || !standin_setup(&p, &err)) {
        error_report_err(err);
    } else {
        standin_run(&p);
        status = 0;
    }
    standin_teardown(&p);
    return status;
}

typedef struct StandinInproc {
    StandinOptions opts;
    StandinMachine *machine;
    StandinYtest *ytest;
    StandinInprocRecvFn recv;
    void *recv_opaque;
} StandinInproc;

static StandinInproc *standin_inproc;

/* Replies are NUL-terminated where they are made, so the text passes as is. */
static void standin_inproc_output(void *opaque, const char *text, size_t)
{
    StandinInproc *inproc = (StandinInproc *)opaque;
    inproc->recv(inproc->recv_opaque, text);
}

static void standin_inproc_free(StandinInproc *inproc)
{
    standin_ytest_free(inproc->ytest);
    standin_machine_free(inproc->machine);
    standin_options_clear(&inproc->opts);
    g_free(inproc);
}

bool standin_inproc_start(const char *args, StandinInprocRecvFn recv, void *opaque,
                          Error **errp)
{
    g_assert(!standin_inproc);
    g_autofree char *cmdline = g_strdup_printf("standin %s", args ? args : "");
    g_auto(GStrv) argv = nullptr;
    int argc;
    GError *gerr = nullptr;

    if (!g_shell_parse_argv(cmdline, &argc, &argv, &gerr)) {
        error_setg(errp, "%s", gerr->message);
        g_error_free(gerr);
        return false;
    }
    StandinInproc *inproc = g_new0(StandinInproc, 1);
    inproc->recv = recv;
    inproc->recv_opaque = opaque;
    if (!standin_options_parse(&inproc->opts, argc, argv, errp)) {
        standin_inproc_free(inproc);
        return false;
    }
    inproc->machine = standin_machine_new(inproc->opts.machine, inproc->opts.ram_size);
    if (!standin_board_init(inproc->machine, &inproc->opts, nullptr, errp)) {
        standin_inproc_free(inproc);
        return false;
    }
    inproc->ytest = standin_ytest_new(inproc->machine, inproc->opts.ytest_log,
                                      standin_inproc_output, inproc, errp);
    if (!inproc->ytest) {
        standin_inproc_free(inproc);
        return false;
    }
    standin_inproc = inproc;
    return true;
}

void standin_inproc_send(void *, const char *text)
{
    g_assert(standin_inproc);
    standin_ytest_feed(standin_inproc->ytest, text, strlen(text));
}

void standin_inproc_stop(void)
{
    if (standin_inproc) {
        standin_inproc_free(standin_inproc);
        standin_inproc = nullptr;
    }
}
