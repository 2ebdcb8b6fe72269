/*
 * The stand-in's process: command line, connections, signals and the one
 * poll loop that feeds the protocol interpreters.
 *
 * SIGPIPE is ignored and every write uses MSG_NOSIGNAL, so a driver that
 * went away ends the loop instead of killing the stand-in. Machine-protocol
 * clients handed over with "add_client" are served beside the monitor until
 * they close their end; the monitor closing ends the stand-in. SIGTERM, SIGINT
 * and SIGHUP arrive through a signal descriptor and end the loop the same
 * way; the exit status is then 0, which is what the driver expects when it
 * terminates the emulator.
 *
 * Writes never block on their own: while a peer's buffer is full the writer
 * waits for room and for the signal descriptor together, so a peer that
 * stops reading its replies cannot keep the stand-in alive past SIGTERM.
 */
#include "standin/standin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "standin/board.h"
#include "standin/hw/drive.h"
#include "standin/machine.h"
#include "standin/migration-channel.h"
#include "standin/options.h"
#include "standin/runstate.h"
#include "standin/standin-messages.h"
#include "standin/ymp-server.h"
#include "standin/ytest-server.h"
#include "util/async/main-loop.h"
#include "util/error-report.h"
#include "util/exec-path.h"
#include "util/module.h"
#include "util/oslib-posix.h"

#define STANDIN_READ_CHUNK 65536

typedef struct StandinProcess StandinProcess;

typedef struct StandinConnection {
    int fd;
    bool broken;             /* a write failed or was given up: the peer is gone */
    StandinProcess *process; /* whose signals end a wait for the peer to read */
} StandinConnection;

typedef struct StandinYmpClient {
    StandinConnection conn;
    StandinYmp *ymp;
    bool owns_fd; /* a handed-over client; the monitor's chardev is closed elsewhere */
} StandinYmpClient;

struct StandinProcess {
    StandinOptions opts;
    StandinMachine *machine;
    StandinYtest *ytest;
    GPtrArray *ymp_clients; /* StandinYmpClient; the monitor first, when there is one */
    StandinConnection ytest_conn;
    StandinConnection serial_conn;
    GArray *chardev_fds; /* connected chardevs, in command-line order */
    int signal_fd;
    bool signalled; /* a terminating signal is pending on signal_fd */
};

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

/*
 * Waits until the peer has room for more, or a terminating signal is
 * pending; false for the signal, which is left for the main loop to take.
 */
static bool standin_conn_wait(StandinConnection *conn)
{
    StandinProcess *p = conn->process;
    struct pollfd pfds[] = {
        {.fd = conn->fd, .events = POLLOUT, .revents = 0},
        {.fd = p->signal_fd, .events = POLLIN, .revents = 0},
    };
    int n;
    do {
        n = poll(pfds, G_N_ELEMENTS(pfds), -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || pfds[1].revents) {
        p->signalled = n > 0;
        return false;
    }
    return true; /* room, or an error that the next send reports */
}

/* False once the connection is broken: nothing written reaches the peer. */
static bool standin_conn_write(StandinConnection *conn, const char *text, size_t len)
{
    while (len && !conn->broken) {
        ssize_t n = send(conn->fd, text, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            conn->broken = !standin_conn_wait(conn);
            continue;
        }
        if (n <= 0) {
            conn->broken = true;
            break;
        }
        text += n;
        len -= n;
    }
    return !conn->broken;
}

static bool standin_conn_output(void *opaque, const char *text, size_t len)
{
    return standin_conn_write((StandinConnection *)opaque, text, len);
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

static void standin_ymp_client_free(void *data)
{
    StandinYmpClient *client = (StandinYmpClient *)data;
    standin_ymp_free(client->ymp);
    if (client->owns_fd) {
        close(client->conn.fd);
    }
    g_free(client);
}

static bool standin_ymp_client_hook(void *opaque, int fd, Error **errp);

static void standin_add_ymp_client(StandinProcess *p, int fd, bool owns_fd)
{
    StandinYmpClient *client = g_new0(StandinYmpClient, 1);
    client->conn.fd = fd;
    client->conn.process = p;
    client->owns_fd = owns_fd;
    client->ymp = standin_ymp_new(p->machine, standin_conn_output, &client->conn);
    standin_ymp_set_client_hook(client->ymp, standin_ymp_client_hook, p);
    g_ptr_array_add(p->ymp_clients, client);
    standin_ymp_greet(client->ymp);
}

static bool standin_ymp_client_hook(void *opaque, int fd, Error **)
{
    standin_add_ymp_client((StandinProcess *)opaque, fd, true);
    return true;
}

/* Devices' events go to every machine-protocol client. */
static void standin_broadcast_event(void *opaque, const char *name, YDict *data)
{
    StandinProcess *p = (StandinProcess *)opaque;
    for (guint i = 0; i < p->ymp_clients->len; i++) {
        StandinYmpClient *client = (StandinYmpClient *)g_ptr_array_index(p->ymp_clients, i);
        if (data) {
            yobject_ref(data);
        }
        standin_ymp_event_now(client->ymp, name, data);
    }
    if (data) {
        yobject_unref(data);
    }
}

/* Connects every chardev, then the test protocol; builds the machine. */
static bool standin_setup(StandinProcess *p, Error **errp)
{
    p->chardev_fds = g_array_new(false, false, sizeof(int));
    for (guint i = 0; i < p->opts.chardevs->len; i++) {
        const StandinChardevSpec *spec =
            (const StandinChardevSpec *)g_ptr_array_index(p->opts.chardevs, i);
        int fd = spec->path ? standin_connect(spec->path, errp) : -1;
        if (spec->path && fd < 0) {
            return false;
        }
        g_array_append_val(p->chardev_fds, fd);
    }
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
    standin_machine_set_event(p->machine, standin_broadcast_event, p);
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
    if (!standin_migration_init(p->machine, p->opts.incoming, p->opts.migrate_delay_ms, errp)) {
        return false;
    }
    if (p->opts.mon_chardev) {
        standin_add_ymp_client(p, standin_chardev_fd(p, p->opts.mon_chardev), false);
    }
    return true;
}

static void standin_teardown(StandinProcess *p)
{
    if (p->ymp_clients) {
        g_ptr_array_free(p->ymp_clients, true);
    }
    standin_ytest_free(p->ytest);
    standin_migration_free(p->machine);
    standin_machine_free(p->machine);
    if (p->ytest_conn.fd >= 0) {
        close(p->ytest_conn.fd);
    }
    if (p->chardev_fds) {
        for (guint i = 0; i < p->chardev_fds->len; i++) {
            int fd = g_array_index(p->chardev_fds, int, i);
            if (fd >= 0) {
                close(fd);
            }
        }
        g_array_free(p->chardev_fds, true);
    }
    if (p->signal_fd >= 0) {
        close(p->signal_fd);
    }
    standin_options_clear(&p->opts);
}

/*
 * Reads what is there, with any descriptors that came along when fds is
 * given; false when the peer has closed its end.
 */
static bool standin_read(int fd, GString *buf, GArray *fds)
{
    char chunk[STANDIN_READ_CHUNK];
    struct iovec iov = {.iov_base = chunk, .iov_len = sizeof(chunk)};
    g_autofree int *received = nullptr;
    size_t nreceived = 0;

    ssize_t n = yova_recvmsg_fds(fd, &iov, 1, fds ? &received : nullptr, &nreceived, 0);
    if (fds) {
        g_array_append_vals(fds, received, nreceived);
    }
    g_string_truncate(buf, 0);
    if (n <= 0) {
        return false;
    }
    g_string_append_len(buf, chunk, n);
    return true;
}

/* Serves one machine-protocol client; false when it has gone. */
static bool standin_serve_ymp(StandinYmpClient *client, GString *buf)
{
    g_autoptr(GArray) fds = g_array_new(false, false, sizeof(int));
    bool open = standin_read(client->conn.fd, buf, fds);
    standin_ymp_receive_fds(client->ymp, (const int *)fds->data, fds->len);
    if (open) {
        standin_ymp_feed(client->ymp, buf->str, buf->len);
    }
    return open && !client->conn.broken;
}

enum { POLL_SIGNAL, POLL_YTEST, POLL_SERIAL, POLL_YMP };

/* Takes the pending terminating signal and notes it in the log. */
static void standin_take_signal(StandinProcess *p)
{
    struct signalfd_siginfo info;
    if (read(p->signal_fd, &info, sizeof(info)) == sizeof(info) && p->ytest) {
        standin_ytest_log_event(p->ytest, STANDIN_MSG_TERMINATING, (int)info.ssi_signo,
                                (int)info.ssi_pid);
    }
}

static void standin_fd_readable(void *opaque)
{
    ((struct pollfd *)opaque)->revents = POLLIN;
}

/*
 * Waits in the main loop until one of the descriptors has input, so that
 * the block layer's requests, bottom halves and a migration's stream
 * progress meanwhile; also ends when a failed incoming migration ends the
 * stand-in.
 */
static void standin_wait_input(StandinMachine *m, GArray *fds)
{
    struct pollfd *pfds = (struct pollfd *)fds->data;
    for (guint i = 0; i < fds->len; i++) {
        if (pfds[i].fd >= 0) {
            yova_set_fd_handler(pfds[i].fd, standin_fd_readable, nullptr, &pfds[i]);
        }
    }
    for (bool ready = false; !ready && standin_migration_exit_status(m) < 0;) {
        main_loop_wait(false);
        for (guint i = 0; i < fds->len; i++) {
            ready = ready || pfds[i].revents;
        }
    }
    for (guint i = 0; i < fds->len; i++) {
        if (pfds[i].fd >= 0) {
            yova_set_fd_handler(pfds[i].fd, nullptr, nullptr, nullptr);
        }
    }
}

/* Waits for input once and serves it; false when the stand-in should end. */
static bool standin_serve_round(StandinProcess *p, GString *buf, GArray *fds, int *serial_fd)
{
    const int fixed[] = {p->signal_fd, p->ytest_conn.fd, *serial_fd};
    g_array_set_size(fds, 0);
    for (int fd : fixed) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        g_array_append_val(fds, pfd);
    }
    for (guint i = 0; i < p->ymp_clients->len; i++) {
        StandinYmpClient *client = (StandinYmpClient *)g_ptr_array_index(p->ymp_clients, i);
        struct pollfd pfd = {.fd = client->conn.fd, .events = POLLIN, .revents = 0};
        g_array_append_val(fds, pfd);
    }
    standin_wait_input(p->machine, fds);
    struct pollfd *pfds = (struct pollfd *)fds->data;
    if (standin_migration_exit_status(p->machine) >= 0) {
        return false;
    }
    if (pfds[POLL_SIGNAL].revents) {
        p->signalled = true;
        return false;
    }
    if (pfds[POLL_YTEST].revents) {
        if (!standin_read(p->ytest_conn.fd, buf, nullptr)) {
            return false;
        }
        standin_ytest_feed(p->ytest, buf->str, buf->len);
    }
    /* Clients added while serving these are polled from the next round. */
    guint served = fds->len - POLL_YMP;
    for (guint i = served; i-- > 0;) {
        StandinYmpClient *client = (StandinYmpClient *)g_ptr_array_index(p->ymp_clients, i);
        if (!pfds[POLL_YMP + i].revents || standin_serve_ymp(client, buf)) {
            continue;
        }
        if (!client->owns_fd) {
            return false; /* the monitor */
        }
        g_ptr_array_remove_index(p->ymp_clients, i);
    }
    if (pfds[POLL_SERIAL].revents && !standin_read(*serial_fd, buf, nullptr)) {
        *serial_fd = -1; /* input is dropped; stop at its end */
    }
    return !p->ytest_conn.broken && !p->signalled;
}

static void standin_run(StandinProcess *p)
{
    g_autoptr(GString) buf = g_string_new(nullptr);
    g_autoptr(GArray) fds = g_array_new(false, true, sizeof(struct pollfd));
    int serial_fd = p->serial_conn.fd;

    if (p->ytest_conn.fd >= 0 || p->opts.mon_chardev) {
        while (standin_serve_round(p, buf, fds, &serial_fd)) {
        }
    }
    if (p->signalled) {
        standin_take_signal(p);
    }
}

/*
 * Appends one line per start to the file named by STANDIN_START_LOG, so
 * tests can count how many emulators a check started.
 */
static void standin_log_start(int argc, char **argv)
{
    const char *path = getenv(STANDIN_START_LOG_ENV);
    if (!path) {
        return;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    g_autofree char *args = g_strjoinv(" ", argv + 1);
    g_autofree char *line = g_strdup_printf("%d %s\n", argc - 1, args);
    ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

int standin_main(int argc, char **argv)
{
    StandinProcess p = {};
    Error *err = nullptr;
    sigset_t mask;

    yova_init_exec_dir(argv[0]);
    error_init(argv[0]);
    standin_log_start(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    p.signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    p.ytest_conn.fd = p.serial_conn.fd = -1;
    p.ytest_conn.process = p.serial_conn.process = &p;
    p.ymp_clients = g_ptr_array_new_with_free_func(standin_ymp_client_free);

    /* Drives are block backends; their requests complete on the main loop's context. */
    module_call_init(MODULE_INIT_BLOCK_DRIVER);
    /* A migration's stream goes through socket channels. */
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    yova_init_main_loop(&error_fatal);
    standin_drive_use_block_layer();

    int status = 1;
    if (!standin_options_parse(&p.opts, argc, argv, &err) || !standin_setup(&p, &err)) {
        error_report_err(err);
    } else {
        standin_runstate_set_stop_target(p.machine);
        standin_run(&p);
        status = MAX(standin_migration_exit_status(p.machine), 0);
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
static bool standin_inproc_output(void *opaque, const char *text, size_t)
{
    StandinInproc *inproc = (StandinInproc *)opaque;
    inproc->recv(inproc->recv_opaque, text);
    return true;
}

static void standin_inproc_free(StandinInproc *inproc)
{
    standin_ytest_free(inproc->ytest);
    standin_machine_free(inproc->machine);
    standin_options_clear(&inproc->opts);
    g_free(inproc);
}

bool standin_inproc_start(const char *family, const char *args, StandinInprocRecvFn recv,
                          void *opaque, Error **errp)
{
    g_assert(!standin_inproc);
    g_autofree char *cmdline = g_strdup_printf("standin-%s %s", family, args ? args : "");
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

struct StandinMachine *standin_inproc_machine(void)
{
    g_assert(standin_inproc);
    return standin_inproc->machine;
}
