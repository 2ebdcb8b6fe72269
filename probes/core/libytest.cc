/*
 * The emulator instance: starting the child through the shell with both
 * socket paths on its command line, accepting its two connections, judging
 * its exit status, and killing every live child when the program aborts.
 *
 * The socket paths depend only on the process id, so one process sets up the
 * sockets of one instance at a time. Every value the command line takes from
 * outside (binary, socket and log paths, the trace value) passes through
 * ytest_shell_word, so ordinary values give the plain text and odd ones
 * cannot change the command; the extra arguments stay shell words.
 */
#include "probes/core/libytest.h"

#include <errno.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probes/core/libytest-messages.h"
#include "util/oslib-posix.h"
#include "yobject/yobject.h"
#include "yobject/ylist.h"

// Seconds. The limit holds for one accept, so ytest_connect, which accepts twice, can wait about
// twice this long.
#define SOCKET_TIMEOUT 50
// Seconds that ytest_wait_yova gives the child to end by itself before it sends SIGKILL.
#define WAITPID_TIMEOUT 30

bool silence_spawn_log;

// One list serves all instances. The SIGABRT handler is installed while the list has a live hook,
// and sigact_old keeps the disposition to put back when the last one goes.
static GHookList abrt_hooks;
static struct sigaction sigact_old;

static void kill_yova_hook_func(void *opaque);

static bool ytest_query_target_endianness(YTestState *s);

// A variable named by var wins over YTEST_YOVA_BINARY. The result points into the environment, so
// the caller must not free it.
const char *ytest_yova_binary(const char *var)
{
    const char *yova_binary = var ? getenv(var) : nullptr;
    if (!yova_binary) {
        yova_binary = getenv("YTEST_YOVA_BINARY");
    }
    if (!yova_binary) {
        fprintf(stderr, YTEST_MSG_BINARY_REQUIRED);
        exit(1);
    }
    return yova_binary;
}

// The architecture is the text after the last dash: "./yova-system-arm" gives "arm". The result
// points into the environment string and is not to be freed.
const char *ytest_get_arch(void)
{
    const char *yova = ytest_yova_binary(nullptr);
    const char *end = strrchr(yova, '-');
    if (!end) {
        fprintf(stderr, YTEST_MSG_NO_ARCH);
        exit(1);
    }
    if (!strstr(yova, "-system-")) {
        fprintf(stderr, YTEST_MSG_BAD_BINARY);
        exit(1);
    }
    return end + 1;
}

static bool ytest_shell_safe(char c)
{
    // strchr also matches the terminating zero, so callers must stop before it, as the loop in
    // ytest_shell_word does.
    return g_ascii_isalnum(c) || strchr("_-+=/.,:@%", c);
}

char *ytest_shell_word(const char *text)
{
    // Empty text must be quoted: it becomes '' and stays a word, where plain empty text would
    // vanish from the command and shift the arguments after it.
    bool safe = *text != '\0';
    for (const char *p = text; *p && safe; p++) {
        safe = ytest_shell_safe(*p);
    }
    if (safe) {
        return g_strdup(text);
    }
    GString *word = g_string_new("'");
    for (const char *p = text; *p; p++) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (*p == '\'') {
            g_string_append(word, "'\\''");
        } else {
            g_string_append_c(word, *p);
        }
    }
    g_string_append_c(word, '\'');
    return g_string_free(word, false);
}

/*
 * A path as the value of an emulator option: a comma would end the value
 * and start another option, so each is doubled; then one shell word.
 */
static char *ytest_option_path(const char *path)
{
    // "/tmp/a,b" splits into two parts and is joined as "/tmp/a,,b". The comma is among the
    // characters that need no quoting, so this example stays unquoted.
    g_auto(GStrv) parts = g_strsplit(path, ",", -1);
    g_autofree char *escaped = g_strjoinv(",,", parts);
    return ytest_shell_word(escaped);
}

// The path is computed again wherever it is needed instead of being stored in the instance. Setup,
// connection and cleanup must therefore run in the same process, or they would name different
// files.
static char *ytest_socket_path(const char *suffix)
{
    return g_strdup_printf("%s/ytest-%d.%s", g_get_tmp_dir(), getpid(), suffix);
}

char *ytest_yova_args(const char *extra_args)
{
    const char *trace = getenv("YTEST_TRACE");
    g_autofree char *trace_word = trace ? ytest_shell_word(trace) : nullptr;
    // The trailing blank matters: YTEST_ARGS_FORMAT puts "-ytest" directly after this text, and
    // without a trace the empty string leaves no gap.
    g_autofree char *tracearg =
        trace ? g_strdup_printf("-trace %s ", trace_word) : g_strdup("");
    g_autofree char *socket_path = ytest_socket_path("sock");
    g_autofree char *ymp_socket_path = ytest_socket_path("ymp");
    g_autofree char *socket_word = ytest_option_path(socket_path);
    g_autofree char *ymp_word = ytest_option_path(ymp_socket_path);
    // Just the presence of YTEST_LOG counts, not its value. /dev/fd/2 is the standard error the
    // child inherits.
    const char *log = getenv("YTEST_LOG") ? "/dev/fd/2" : "/dev/null";

    return g_strdup_printf(YTEST_ARGS_FORMAT, tracearg, socket_word, log, ymp_word,
                           extra_args ? extra_args : "");
}

// Returns a listening socket that the caller owns. The path must not exist yet, because bind fails
// on an existing file and that is fatal here.
int ytest_socket_server(const char *socket_path)
{
    struct sockaddr_un addr = {};
    int sock = socket(PF_UNIX, SOCK_STREAM, 0);
    g_assert(sock != -1);

    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path);

    int ret;
    do {
        ret = bind(sock, (struct sockaddr *)&addr, sizeof(addr));
    } while (ret == -1 && errno == EINTR);
    g_assert(ret != -1);
    // The kernel completes a connection into the backlog before anyone accepts it, so the child
    // may connect at any time after this call.
    ret = listen(sock, 1);
    g_assert(ret != -1);
    return sock;
}

/*
 * Accepts with SOCK_CLOEXEC: an accepted socket left open across the next
 * instance's exec would keep this connection alive in that emulator, so a
 * dead peer would never be seen as one.
 */
int socket_accept(int sock)
{
    // On Linux the receive timeout also limits accept. When it runs out, accept4 fails with
    // EAGAIN, which ends the retry loop below and gives -1.
    struct timeval timeout = {.tv_sec = SOCKET_TIMEOUT, .tv_usec = 0};
    int ret;

    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout))) {
        fprintf(stderr, YTEST_MSG_RCVTIMEO, __func__, strerror(errno));
        close(sock);
        return -1;
    }
    do {
        ret = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    } while (ret == -1 && errno == EINTR);
    if (ret == -1) {
        fprintf(stderr, YTEST_MSG_ACCEPT, __func__, strerror(errno));
    }
    // The listener is consumed on success and on failure alike, so callers must not close or use
    // it afterwards.
    close(sock);
    return ret;
}

static void sigabrt_handler(int)
{
    // False skips a hook that is already running, so an abort raised inside a hook does not enter
    // that hook again. Once the handler returns, abort still ends the process.
    g_hook_list_invoke(&abrt_hooks, false);
}

void ytest_add_abrt_handler(GHookFunc fn, const void *data)
{
    if (!abrt_hooks.is_setup) {
        g_hook_list_init(&abrt_hooks, sizeof(GHook));
    }
    // The handler is installed with the first live hook only. Doing it again would store
    // sigabrt_handler itself in sigact_old and lose the disposition to restore.
    if (!g_hook_first_valid(&abrt_hooks, true)) {
        struct sigaction sigact = {};
        sigact.sa_handler = sigabrt_handler;
        sigemptyset(&sigact.sa_mask);
        sigaction(SIGABRT, &sigact, &sigact_old);
    }
    GHook *hook = g_hook_alloc(&abrt_hooks);
    hook->func = (gpointer)fn;
    hook->data = (void *)data;
    // Prepending makes the newest hook run first.
    g_hook_prepend(&abrt_hooks, hook);
}

// Hooks are found by their data pointer, here the instance. Removing one that is already gone does
// nothing, which ytest_quit relies on when the child was reaped earlier.
void ytest_remove_abrt_handler(void *data)
{
    if (!abrt_hooks.is_setup) {
        return;
    }
    GHook *hook = g_hook_find_data(&abrt_hooks, true, data);
    if (!hook) {
        return;
    }
    // The hook has to go before the test below, which restores the old disposition once no live
    // hook is left.
    g_hook_destroy_link(&abrt_hooks, hook);
    if (!g_hook_first_valid(&abrt_hooks, true)) {
        sigaction(SIGABRT, &sigact_old, nullptr);
    }
}

// Passes only a normal exit with the expected status. Another exit code or death by a signal
// prints a message and aborts, and that includes the SIGKILL sent after a timeout.
static void ytest_check_status(YTestState *s)
{
    // Before the child is reaped, wstatus does not hold its final status.
    g_assert(s->yova_pid == -1);

    int wstatus = s->wstatus;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != s->expected_status) {
        fprintf(stderr, YTEST_MSG_EXIT_STATUS, __FILE__, __LINE__, WEXITSTATUS(wstatus),
                s->expected_status);
        abort();
    } else if (WIFSIGNALED(wstatus)) {
        int sig = WTERMSIG(wstatus);
        const char *signame = strsignal(sig);
        const char *dump = WCOREDUMP(wstatus) ? " (core dumped)" : "";
        fprintf(stderr, YTEST_MSG_SIGNAL, __FILE__, __LINE__, sig,
                signame ? signame : "unknown ???", dump);
        abort();
    }
}

// Reaps the child if that has not happened yet, then judges the stored status. A second call skips
// the wait and judges the same status again.
void ytest_wait_yova(YTestState *s)
{
    if (s->yova_pid != -1) {
        gint64 end = g_get_monotonic_time() + WAITPID_TIMEOUT * G_TIME_SPAN_SECOND;
        pid_t pid;

        do {
            // The result is 0 while the child runs, its process id once it is reaped, and -1 on an
            // error, which leaves the loop and fails the assertion below.
            pid = waitpid(s->yova_pid, &s->wstatus, WNOHANG);
            if (pid != 0) {
                break;
            }
            g_usleep(100 * 1000);
        } while (g_get_monotonic_time() < end);

        // Still 0 means the time ran out. After SIGKILL the wait may block, since the child cannot
        // ignore that signal.
        if (pid == 0) {
            kill(s->yova_pid, SIGKILL);
            do {
                pid = waitpid(s->yova_pid, &s->wstatus, 0);
            } while (pid == -1 && errno == EINTR);
        }
        g_assert(pid == s->yova_pid);
        // Marks the child as reaped. The system may reuse the process id from here on, so a later
        // kill with the old number could hit a stranger.
        s->yova_pid = -1;
        ytest_remove_abrt_handler(s);
    }
    ytest_check_status(s);
}

// SIGTERM lets the emulator shut down by itself. It has to turn that into a normal exit with the
// expected status, because dying from the signal counts as a failure.
void ytest_kill_yova(YTestState *s)
{
    if (s->yova_pid != -1) {
        kill(s->yova_pid, SIGTERM);
        ytest_wait_yova(s);
        return;
    }
    ytest_check_status(s);
}

/*
 * An instance that never connected still has its socket files; connecting
 * removes them, and so must ending the instance any other way.
 */
static void ytest_unlink_unconnected_sockets(YTestState *s)
{
    // ytest_connect sets both to -1 once it has removed the files. Without this test, ending a
    // connected instance could delete the files of another one being set up under the same paths.
    if (s->sock < 0 && s->ympsock < 0) {
        return;
    }
    g_autofree char *socket_path = ytest_socket_path("sock");
    g_autofree char *ymp_socket_path = ytest_socket_path("ymp");
    unlink(socket_path);
    unlink(ymp_socket_path);
}

static void kill_yova_hook_func(void *opaque)
{
    YTestState *s = (YTestState *)opaque;
    // The files go first because ytest_kill_yova may abort over the exit status and not return.
    ytest_unlink_unconnected_sockets(s);
    ytest_kill_yova(s);
}

// Tells whether the child still runs, without blocking. An ended child is reaped here but not
// judged; that happens in a later wait, kill or quit.
bool ytest_probe_child(YTestState *s)
{
    if (s->yova_pid == -1) {
        return false;
    }
    if (waitpid(s->yova_pid, &s->wstatus, WNOHANG) == 0) {
        return true;
    }
    s->yova_pid = -1;
    ytest_remove_abrt_handler(s);
    return false;
}

// Takes effect when the status is judged, so it must be set before the wait, kill or quit. A new
// instance expects 0.
void ytest_set_expected_status(YTestState *s, int status)
{
    s->expected_status = status;
}

pid_t ytest_pid(YTestState *s)
{
    return s->yova_pid;
}

bool ytest_big_endian(YTestState *s)
{
    return s->big_endian;
}

static YTestState *ytest_spawn_yova(const char *yova_binary, const char *yova_args)
{
    g_autofree char *binary_word = ytest_shell_word(yova_binary);
    // With exec the emulator replaces the shell and keeps its process id, so the signals sent to
    // yova_pid reach the emulator itself.
    g_autofree char *command = g_strdup_printf("exec %s %s", binary_word, yova_args);

    if (!silence_spawn_log) {
        g_test_message(YTEST_MSG_STARTING, command);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Covers a parent that dies without running its abort hooks, for example from SIGKILL. The
        // setting stays in force across the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        execlp("/bin/sh", "sh", "-c", command, (char *)nullptr);
        // Reached only when the shell cannot be started. _exit skips the exit handlers and the
        // buffered output copied from the parent.
        _exit(1);
    }

    YTestState *s = g_new0(YTestState, 1);
    g_queue_init(&s->pending_events);
    s->yova_pid = pid;
    // Registered before any connection is tried, so an assertion that fails while connecting still
    // kills the child.
    ytest_add_abrt_handler(kill_yova_hook_func, s);
    return s;
}

static void ytest_use_socket_transport(YTestState *s)
{
    s->ops.send = ytest_client_socket_send;
    s->ops.recv_line = ytest_client_socket_recv_line;
    s->rx = g_string_new("");
}

static YTestState *ytest_init_internal(const char *yova_binary, const char *extra_args,
                                       bool do_connect)
{
    g_autofree char *socket_path = ytest_socket_path("sock");
    g_autofree char *ymp_socket_path = ytest_socket_path("ymp");
    g_autofree char *args = ytest_yova_args(extra_args);

    // An earlier process with the same id may have left these files behind, and bind would fail on
    // them.
    unlink(socket_path);
    unlink(ymp_socket_path);

    // Both listeners exist before the child starts, so its connections cannot arrive too early.
    int sock = ytest_socket_server(socket_path);
    yova_set_cloexec(sock);
    int ympsock = ytest_socket_server(ymp_socket_path);
    yova_set_cloexec(ympsock);

    YTestState *s = ytest_spawn_yova(yova_binary, args);
    ytest_use_socket_transport(s);
    for (int i = 0; i < MAX_IRQ; i++) {
        s->irq_level[i] = false;
    }
    // The zeroed structure would otherwise claim descriptor 0, which ytest_quit would then close.
    s->fd = -1;
    s->ymp_fd = -1;
    s->sock = sock;
    s->ympsock = ympsock;

    if (do_connect) {
        ytest_connect(s);
    }
    // The child stops after the connection and the byte-order query. The handshake in
    // ytest_init_ext then gets no answer until something continues the child.
    if (getenv("YTEST_STOP")) {
        kill(s->yova_pid, SIGSTOP);
    }
    return s;
}

void ytest_connect(YTestState *s)
{
    // Works once per instance: the listeners are -1 after a successful connection.
    g_assert(s->sock >= 0 && s->ympsock >= 0);

    s->fd = socket_accept(s->sock);
    // If the first accept failed, the second is not tried, which saves another full timeout.
    if (s->fd >= 0) {
        s->ymp_fd = socket_accept(s->ympsock);
    }

    g_autofree char *socket_path = ytest_socket_path("sock");
    g_autofree char *ymp_socket_path = ytest_socket_path("ymp");
    // Removed before the assertion, so a failed connection leaves no files. An established
    // connection no longer needs the names, and the next instance can bind them.
    unlink(socket_path);
    unlink(ymp_socket_path);

    g_assert(s->fd >= 0 && s->ymp_fd >= 0);
    // socket_accept has closed both listeners, and -1 keeps ytest_quit from closing those numbers
    // again.
    s->sock = -1;
    s->ympsock = -1;
    s->big_endian = ytest_query_target_endianness(s);
}

static bool ytest_query_target_endianness(YTestState *s)
{
    ytest_sendf(s, "endianness\n");
    gchar **args = ytest_rsp_args(s, 1);
    // g_strcmp0 accepts a missing word, so a short reply fails this assertion instead of crashing
    // in strcmp.
    g_assert(g_strcmp0(args[1], "big") == 0 || g_strcmp0(args[1], "little") == 0);
    bool big_endian = strcmp(args[1], "big") == 0;
    g_strfreev(args);
    return big_endian;
}

void ytest_ymp_handshake(YTestState *s, YList *capabilities)
{
    /* The greeting. */
    yobject_unref(ytest_ymp_receive(s));

    if (capabilities) {
        yobject_ref(capabilities);
        ytest_ymp_assert_success(
            s, "{ 'execute': 'ymp_capabilities', 'arguments': { 'enable': %p } }",
            (void *)capabilities);
    } else {
        ytest_ymp_assert_success(s, "{ 'execute': 'ymp_capabilities' }");
    }
}

YTestState *ytest_init_ext(const char *var, const char *extra_args, YList *capabilities,
                           bool do_connect)
{
    YTestState *s = ytest_init_internal(ytest_yova_binary(var), extra_args, do_connect);
    if (do_connect) {
        ytest_ymp_handshake(s, capabilities);
    } else {
        // Without a connection there is no handshake, and the capabilities would be dropped
        // silently. Such a caller runs ytest_connect and ytest_ymp_handshake itself.
        g_assert(!capabilities);
    }
    return s;
}

YTestState *ytest_init(const char *extra_args)
{
    return ytest_init_ext(nullptr, extra_args, nullptr, true);
}

// The formatted text becomes part of a shell command, so a value that may hold blanks or quotes
// should go through ytest_shell_word first.
YTestState *ytest_vinitf(const char *fmt, va_list ap)
{
    g_autofree char *args = g_strdup_vprintf(fmt, ap);
    return ytest_init(args);
}

YTestState *ytest_initf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YTestState *s = ytest_vinitf(fmt, ap);
    va_end(ap);
    return s;
}

// Connects but leaves the greeting unread, so the caller has to receive it or run
// ytest_ymp_handshake before other commands.
YTestState *ytest_init_without_ymp_handshake(const char *extra_args)
{
    return ytest_init_internal(ytest_yova_binary(nullptr), extra_args, true);
}

// The caller owns the descriptor stored in sock_fd; ytest_quit does not close it.
YTestState *ytest_init_with_serial(const char *extra_args, int *sock_fd)
{
    g_autofree char *sock_dir = g_dir_make_tmp("ytest-serial-XXXXXX", nullptr);
    g_assert_true(sock_dir != NULL);
    g_autofree char *sock_path = g_strdup_printf("%s/sock", sock_dir);
    g_autofree char *path_word = ytest_option_path(sock_path);

    // Listening must start before the emulator does, since the emulator connects as a client. Its
    // connection waits in the backlog while ytest_initf finishes the handshake.
    int sock_fd_init = ytest_socket_server(sock_path);
    yova_set_cloexec(sock_fd_init);

    YTestState *s = ytest_initf("-chardev socket,id=s0,path=%s -serial chardev:s0 %s",
                                path_word, extra_args ? extra_args : "");

    *sock_fd = socket_accept(sock_fd_init);
    // The socket file goes first because only an empty directory can be removed.
    unlink(sock_path);
    g_rmdir(sock_dir);
    g_assert_true(*sock_fd >= 0);
    return s;
}

// Moves the child and both connections from old to a new instance. Unread input, queued events,
// interrupt levels, the event callback and the expected status are not carried over.
YTestState *ytest_init_after_exec(YTestState *old)
{
    YTestState *s = g_new0(YTestState, 1);
    g_queue_init(&s->pending_events);

    s->yova_pid = old->yova_pid;
    s->fd = old->fd;
    s->ymp_fd = old->ymp_fd;
    s->sock = -1;
    s->ympsock = -1;
    // With -1 in these fields, ending old neither signals the child nor closes the moved
    // connections.
    old->yova_pid = -1;
    old->fd = -1;
    old->ymp_fd = -1;

    ytest_add_abrt_handler(kill_yova_hook_func, s);
    ytest_use_socket_transport(s);
    s->big_endian = ytest_query_target_endianness(s);
    return s;
}

void ytest_quit(YTestState *s)
{
    // Removed first, so an abort over the exit status below does not run the hook for this
    // instance again.
    ytest_remove_abrt_handler(s);
    ytest_kill_yova(s);
    if (s->fd >= 0) {
        close(s->fd);
    }
    if (s->ymp_fd >= 0) {
        close(s->ymp_fd);
    }
    /* An instance that never connected still holds its listeners. */
    ytest_unlink_unconnected_sockets(s);
    if (s->sock >= 0) {
        close(s->sock);
    }
    if (s->ympsock >= 0) {
        close(s->ympsock);
    }
    // An in-process instance has no buffer until its first reply arrives.
    if (s->rx) {
        g_string_free(s->rx, true);
    }
    while (!g_queue_is_empty(&s->pending_events)) {
        yobject_unref((YObject *)g_queue_pop_head(&s->pending_events));
    }
    g_free(s);
}

static void send_wrapper(YTestState *s, const char *buf)
{
    s->ops.external_send(s, buf);
}

static char *ytest_client_inproc_recv_line(YTestState *s)
{
    /* The in-process emulator has answered in full when its send returned. */
    g_assert(s->rx);
    const char *eol = (const char *)memchr(s->rx->str, '\n', s->rx->len);
    g_assert(eol);
    // With "OK 5\nOK\n" buffered, the offset is 4: the line is "OK 5", five bytes are erased with
    // the newline, and "OK\n" stays for the next call.
    size_t offset = eol - s->rx->str;
    char *line = g_strndup(s->rx->str, offset);
    g_string_erase(s->rx, 0, offset + 1);
    return line;
}

/*
 * There is no child and there are no sockets: every descriptor and the
 * process id are -1, so ending the instance never signals a process.
 */
void ytest_inproc_init(YTestState **s, bool, const char *arch, ExternalSendFn send)
{
    YTestState *state = g_new0(YTestState, 1);
    g_queue_init(&state->pending_events);
    *s = state;

    state->fd = -1;
    state->ymp_fd = -1;
    state->sock = -1;
    state->ympsock = -1;
    state->yova_pid = -1;
    state->wstatus = 0;
    for (int i = 0; i < MAX_IRQ; i++) {
        state->irq_level[i] = false;
    }
    state->ops.recv_line = ytest_client_inproc_recv_line;
    state->ops.external_send = send;
    state->ops.send = send_wrapper;

    // Needs the send and receive functions, and also the pointer already stored in *s, through
    // which ytest_client_inproc_recv finds the buffer while the send is still running.
    state->big_endian = ytest_query_target_endianness(state);

    g_autofree char *bin_path = g_strconcat("/yova-system-", arch, nullptr);
    // The 0 keeps a value that is already set. Otherwise arch "arm" gives "/yova-system-arm", from
    // which ytest_get_arch reads "arm" back.
    if (setenv("YTEST_YOVA_BINARY", bin_path, 0)) {
        fprintf(stderr, YTEST_MSG_SETENV_FAILED);
        exit(1);
    }
}

// Opaque is the address of the instance pointer, not the instance. A reply may come in several
// pieces, which are joined here.
void ytest_client_inproc_recv(void *opaque, const char *str)
{
    YTestState **s = (YTestState **)opaque;
    if (!(*s)->rx) {
        (*s)->rx = g_string_new(nullptr);
    }
    g_string_append((*s)->rx, str);
}

// Gives null both when the variable is unset and when its path does not resolve. The string
// belongs to the caller through resolved; the return value is the same pointer.
static const char *ytest_image_tool(char **resolved)
{
    const char *tool = getenv("YTEST_YOVA_IMG");
    *resolved = tool ? realpath(tool, nullptr) : nullptr;
    return *resolved;
}

bool have_yova_img(void)
{
    g_autofree char *resolved = nullptr;
    return ytest_image_tool(&resolved) != nullptr;
}

/*
 * The command line is split into words by GLib, not run by a shell; each
 * value is one quoted word, so a file name with blanks stays one argument.
 */
bool mkimg(const char *file, const char *fmt, unsigned size_mb)
{
    g_autofree char *resolved = nullptr;
    if (!ytest_image_tool(&resolved)) {
        return false;
    }
    g_autofree char *tool_word = ytest_shell_word(resolved);
    g_autofree char *fmt_word = ytest_shell_word(fmt);
    g_autofree char *file_word = ytest_shell_word(file);
    g_autofree char *cli =
        g_strdup_printf("%s create -f %s %s %uM", tool_word, fmt_word, file_word, size_mb);
    g_autofree char *out = nullptr;
    g_autofree char *out2 = nullptr;
    GError *err = nullptr;
    int rc = 0;

    bool ret = g_spawn_command_line_sync(cli, &out, &out2, &rc, &err);
    // A successful spawn only means the tool ran. Its exit status is checked here, and a failing
    // one also fills err.
    if (ret && !g_spawn_check_wait_status(rc, &err)) {
        ret = false;
    }
    // At most one of the two calls has set err, since the second runs only after the first
    // succeeded.
    if (err) {
        fprintf(stderr, "%s\n", err->message);
        g_error_free(err);
    }
    return ret;
}
