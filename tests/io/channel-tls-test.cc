/*
 * TLS channels over a socket-channel pair, driven by a main context: the
 * three credential kinds handshake with one master watch per pending step
 * in the session's direction, then carry data both ways; the data path's
 * partial and blocked writes, a peer gone without a close notification,
 * watches that fire on decrypted input the socket no longer signals; bye
 * before and after the handshake, blocked, failing or ended by a close;
 * close during a handshake completing its task; a handshake failing at its
 * first step; the lines the trace points print on the way; what creation
 * takes from the master and how the channel operations reach it; the
 * thread-safety mark of concurrent I/O; and a server whose credentials are
 * reloaded after its creation.
 */
#include "io/channel-tls.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/tlssession-internal.h"
#include "crypto/tlssession-messages.h"
#include "io/channel-buffer.h"
#include "io/channel-messages.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/channel-pair.h"
#include "tests/support/event-loop.h"
#include "tests/support/fd-info.h"
#include "tests/support/main-loop.h"
#include "tests/support/string-printf.h"
#include "tests/support/task-outcome.h"
#include "tests/support/tls-creds.h"
#include "tests/support/trace-capture.h"

namespace channel_tls_test {

namespace {

// Builds the server on sockets.a() and the client on sockets.b(), so the two talk to each other
// within one thread. The destructor body drops both TLS channels before the members are destroyed,
// which means the socket pair outlives the references taken here.
struct TLSPair {
    ChannelPair sockets;
    YIOChannelTLS *server = nullptr;
    YIOChannelTLS *client = nullptr;
    // Handed to the handshakes as raw pointers, so the pair must stay at the same address until
    // both tasks have completed.
    TaskOutcome server_done, client_done;

    // The default hostname is one the client's X.509 check accepts, and a null authzid leaves the
    // server without an authorization object. Creation errors abort, so a constructed pair has two
    // live channels.
    TLSPair(YCryptoTLSCreds *sc, YCryptoTLSCreds *cc, const char *hostname = "localhost",
            const char *authzid = nullptr)
    {
        server = yio_channel_tls_new_server(sockets.a(), sc, authzid, &error_abort);
        client = yio_channel_tls_new_client(sockets.b(), cc, hostname, &error_abort);
    }
    ~TLSPair()
    {
        object_unref(server);
        object_unref(client);
    }
    YIOChannel *s() { return &server->parent; }
    YIOChannel *c() { return &client->parent; }

    /* The one master descriptor watch of a pending step, in the session's direction. */
    static void expect_one_watch(YIOChannelTLS *tioc, int fd, const GPollFD *fds, int n)
    {
        // A zero tag means this side has no step waiting: its handshake is over, so there is no
        // watch to look for.
        if (!tioc->handshake_tag) {
            return;
        }
        int seen = 0;
        for (int i = 0; i < n; i++) {
            // The poll set also holds the other side's socket and whatever descriptor the context
            // uses to wake itself up.
            if (fds[i].fd != fd) {
                continue;
            }
            seen++;
            // GnuTLS reports 1 when the interrupted operation wanted to write and 0 when it wanted
            // to read. A watch for the opposite condition could fire at once without progress, or
            // not fire at all. The mask leaves out error and hangup bits, which a watch may carry
            // as well.
            bool sending = gnutls_record_get_direction(tioc->session->handle) == 1;
            EXPECT_EQ(fds[i].events & (G_IO_IN | G_IO_OUT), sending ? G_IO_OUT : G_IO_IN);
        }
        // With no entry, nothing on this socket could wake the pending step and the handshake
        // would stall.
        EXPECT_EQ(seen, 1);
    }

    /* Runs both handshakes on a context of their own, checking the watches at each turn. */
    bool handshake()
    {
        // The loop is run by hand, as prepare, query, poll, check and dispatch, because an
        // ordinary iteration gives no chance to look at the descriptors between query and poll. A
        // private context keeps unrelated sources out of it.
        GMainContext *ctx = g_main_context_new();
        // GLib wants the calling thread to own the context while it goes through these phases
        // itself.
        g_main_context_acquire(ctx);
        yio_channel_tls_handshake(server, record_task_outcome, &server_done, nullptr, ctx);
        yio_channel_tls_handshake(client, record_task_outcome, &client_done, nullptr, ctx);
        // Ends when both tasks have completed, whether they succeeded or not: one side's failure
        // does not stop the other from being run to its own result. The turn limit keeps a
        // handshake that makes no progress from looping for ever.
        for (int turn = 0; turn < 1000 && (!server_done.calls || !client_done.calls); turn++) {
            gint prio;
            g_main_context_prepare(ctx, &prio);
            GPollFD fds[16];
            gint timeout;
            // The 16 slots have to cover the whole set, since the query returns the number of
            // records needed even when the array is smaller.
            int n = g_main_context_query(ctx, prio, &timeout, fds, 16);
            // Checked before the dispatch, while the tag and the session's direction still
            // describe the step that blocked. Dispatching runs the next step, which can change
            // both.
            expect_one_watch(server, sockets.socket_a()->fd, fds, n);
            expect_one_watch(client, sockets.socket_b()->fd, fds, n);
            // Waits a second at most instead of using the queried timeout, which may be -1 for no
            // limit. If no event comes, control still returns to the turn check.
            g_poll(fds, n, 1000);
            // Takes the same priority and the array g_poll has just filled in, which is how the
            // ready events reach the watches before they are dispatched.
            g_main_context_check(ctx, prio, fds, n);
            g_main_context_dispatch(ctx);
        }
        g_main_context_release(ctx);
        g_main_context_unref(ctx);
        // Zero calls means the turns ran out, and two would mean that a task completed twice.
        EXPECT_EQ(server_done.calls, 1);
        EXPECT_EQ(client_done.calls, 1);
        // True needs both tasks completed without an error, so a test that expects a refusal can
        // check for false and then read the two error texts.
        return server_done.calls == 1 && client_done.calls == 1 && server_done.error.empty() &&
               client_done.error.empty();
    }
};

// Each message is written before it is read and is small enough to rest in the socket buffer, so
// one thread can play both sides. The zeroed buffer has room for more than five bytes, which
// leaves a terminator for the string comparisons. A failed assertion returns from this helper
// alone, not from the test that called it.
void expect_data_both_ways(TLSPair &p)
{
    ASSERT_EQ(yio_channel_write(p.c(), "hello", 5, &error_abort), 5);
    char buf[8] = {};
    ASSERT_EQ(yio_channel_read_all(p.s(), buf, 5, &error_abort), 0);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(yio_channel_write_all(p.s(), "world", 5, &error_abort), 0);
    ASSERT_EQ(yio_channel_read_all(p.c(), buf, 5, &error_abort), 0);
    EXPECT_STREQ(buf, "world");
}

/* Writes until the master's socket is full and a write would block. */
void fill_until_blocked(YIOChannel *ioc)
{
    // At most 10000 chunks of 1 KiB, about 10 MB, are tried. The loop stops at the first negative
    // result, which has to come well before that because nobody reads the other end.
    std::vector<char> chunk(1024, 'f');
    ErrorCatch e;
    ssize_t ret = 0;
    for (int i = 0; i < 10000 && ret >= 0; i++) {
        ret = yio_channel_write(ioc, chunk.data(), chunk.size(), &e.err);
    }
    // Blocking is a return value of its own and not a failure, so no error may be set with it.
    // These assertions return from this function only, and a caller that depends on the full
    // socket must check for a fatal failure itself.
    ASSERT_EQ(ret, YIO_CHANNEL_ERR_BLOCK);
    ASSERT_EQ(e.text(), TEST_NO_ERROR);
}

/* The lines of a trace that name ioc as "ioc=<pointer>", in order. */
std::string lines_of(const std::string &text, const void *ioc)
{
    // One pointer's text can be the beginning of another's: "ioc=0x10" is also found in
    // "ioc=0x100". The match therefore counts only when a space or the end of the line follows;
    // here the next character is "0" and the line is left out.
    const std::string token = string_printf("ioc=%p", ioc);
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(token);
        // When the token is absent this sum wraps around, but the condition tests at first and
        // then does not use end.
        size_t end = at + token.size();
        if (at != std::string::npos && (end == line.size() || line[end] == ' ')) {
            out += line + "\n";
        }
    }
    return out;
}

/*
 * Takes ioc's handshake-pending lines out of lines and returns the statuses
 * they print, in order. How many steps a handshake takes is the library's
 * business; each line must still read exactly as declared, with a direction.
 */
std::vector<int> take_pending(std::string &lines, const void *ioc)
{
    // The stream works on its own copy of the text, so lines can be replaced at the end.
    std::istringstream in(lines);
    std::string rest;
    std::vector<int> statuses;
    for (std::string line; std::getline(in, line);) {
        bool taken = false;
        // The whole line is compared for either direction. A pending line with another status or
        // wording stays in the remaining text and makes the caller's exact comparison fail.
        for (int status : {YCRYPTO_TLS_STEP_SENDING, YCRYPTO_TLS_STEP_RECEIVING}) {
            if (line == string_printf("yio_channel_tls_handshake_pending TLS handshake "
                                      "pending ioc=%p status=%d",
                                      ioc, status)) {
                statuses.push_back(status);
                taken = true;
            }
        }
        if (!taken) {
            rest += line + "\n";
        }
    }
    lines = rest;
    return statuses;
}

/* A step's failure message when writing to the master's socket failed with err. */
std::string transport_failure(const char *format, int library_error, int err)
{
    // The socket's own message, "<write message>: <strerror>", becomes the second argument of the
    // session's format, after the library's text. With EPIPE it ends in the system's wording for a
    // broken pipe.
    std::string socket = string_printf("%s: %s", YIO_MSG_SOCKET_WRITE, strerror(err));
    return string_printf(format, gnutls_strerror(library_error), socket.c_str());
}

class TLSChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        REQUIRE_TLS_TOOLS();
        dir_ = tls_session_files();
    }
    // Directory of the credential files, from which the tests load both the server's and the
    // client's side.
    std::string dir_;
};

TEST_F(TLSChannel, each_kind_handshakes_on_the_main_loop_and_carries_data)
{
    for (const char *type : {TYPE_YCRYPTO_TLS_CREDS_ANON, TYPE_YCRYPTO_TLS_CREDS_PSK,
                             TYPE_YCRYPTO_TLS_CREDS_X509}) {
        SCOPED_TRACE(type);
        ObjectRef sc = tls_creds(type, "server", dir_);
        ObjectRef cc = tls_creds(type, "client", dir_);
        TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        // Both error texts are printed because a failure on one side often shows its cause on the
        // other.
        ASSERT_TRUE(p.handshake()) << p.server_done.error << " / " << p.client_done.error;
        expect_data_both_ways(p);
    }
}

// Both sides refuse in the same handshake: the server because the client's name is not the
// admitted one, the client because the certificate does not match the requested host. Each task
// must end with its own side's reason, not with an echo of the other's failure.
TEST_F(TLSChannel, peer_check_failure_ends_in_the_task)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    // Admits an identity other than the client certificate's TLS_CLIENT_DN. It is declared before
    // the pair and so outlives the server that refers to it by id.
    TLSAuthz authz("CN=nobody");
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()), "otherhost",
              authz.id());
    EXPECT_FALSE(p.handshake());
    g_autofree char *deny =
        g_strdup_printf(YCRYPTO_TLS_SESSION_MSG_AUTHZ_DENIED, TLS_CLIENT_DN);
    g_autofree char *host = g_strdup_printf(YCRYPTO_TLS_SESSION_MSG_HOSTNAME, "otherhost");
    EXPECT_EQ(p.server_done.error, deny);
    EXPECT_EQ(p.client_done.error, host);

    ErrorCatch e;
    // Credentials loaded for the server endpoint cannot make a client. The mismatch is reported at
    // creation, with a null channel and an error, and does not wait for a handshake.
    EXPECT_EQ(yio_channel_tls_new_client(p.sockets.a(), YCRYPTO_TLS_CREDS(sc.get()),
                                         "localhost", &e.err),
              nullptr);
    EXPECT_EQ(e.text(), YCRYPTO_TLS_SESSION_MSG_ENDPOINT);
}

TEST_F(TLSChannel, partial_and_blocked_writes)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ASSERT_TRUE(p.handshake());

    /* A record carries at most 16 KiB: the second element goes in part. */
    std::vector<char> small(100, 's'), big(65536, 'b');
    struct iovec iov[2] = {{small.data(), small.size()}, {big.data(), big.size()}};
    // The two elements hold 100 + 65536 = 65636 bytes. The result must lie strictly between 100
    // and 65636: the first element went out whole, the second was begun but not finished, and the
    // short count is a success without an error.
    ssize_t n = yio_channel_writev(p.c(), iov, 2, &error_abort);
    EXPECT_GT(n, (ssize_t)small.size());
    EXPECT_LT(n, (ssize_t)(small.size() + big.size()));

    /* With nobody reading, the socket fills and a write before any byte would block. */
    fill_until_blocked(p.c());
}

TEST_F(TLSChannel, peer_gone_without_close_notification)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    // The same abrupt end gives three results: an error by default, end of file when the read
    // tolerates it, and end of file when this side has already shut its read direction.
    struct Case {
        const char *name;
        int flags;
        bool shut_read;
        ssize_t want;
    } cases[] = {
        {"plain read", 0, false, -1},
        {"tolerate EOF", YIO_READ_TOLERATE_EOF, false, 0},
        {"read direction shut", 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, since the case ends its connection.
        TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake());
        // Closes the socket channel underneath the client, not the client itself, so the TLS layer
        // gets no chance to send its close notification.
        ASSERT_EQ(yio_channel_close(p.sockets.b(), &error_abort), 0);
        if (c.shut_read) {
            // Shutting the read direction on the TLS channel tells it that an end is expected, so
            // the read below returns 0 even though no flag is passed.
            ASSERT_EQ(yio_channel_shutdown(p.s(), YIO_CHANNEL_SHUTDOWN_READ, &error_abort), 0);
        }
        char buf[8];
        struct iovec iov = {buf, sizeof(buf)};
        ErrorCatch e;
        EXPECT_EQ(yio_channel_readv_full(p.s(), &iov, 1, nullptr, nullptr, c.flags, &e.err),
                  c.want);
        if (c.want < 0) {
            // The library's code for a connection that ended without a notification must reach the
            // message, as this is what tells a cut-off stream from a regular end.
            g_autofree char *want = g_strdup_printf(
                YCRYPTO_TLS_SESSION_MSG_READ, gnutls_strerror(GNUTLS_E_PREMATURE_TERMINATION));
            EXPECT_EQ(e.text(), want);
        } else {
            EXPECT_EQ(e.text(), TEST_NO_ERROR);
        }
    }
}

// Removes its own watch after the first call, so no source is left holding the pointer to the
// test's local counter.
gboolean count_fire(YIOChannel *, GIOCondition, gpointer data)
{
    ++*static_cast<int *>(data);
    return G_SOURCE_REMOVE;
}

TEST_F(TLSChannel, watch_fires_on_decrypted_input_the_socket_does_not_signal)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ASSERT_TRUE(p.handshake());
    // The ten bytes are sent in one write and the server takes one of them. Decrypting the record
    // empties the socket and leaves 10 - 1 = 9 bytes inside the session, where polling the
    // descriptor cannot see them.
    ASSERT_EQ(yio_channel_write_all(p.c(), "0123456789", 10, &error_abort), 0);
    char buf[4];
    bool got = false;
    ASSERT_TRUE(iterate_until([&] {
        // Once a byte has arrived, got short-circuits the read. Should the condition be evaluated
        // again, a second read would take another byte and spoil the count of nine.
        got = got || yio_channel_read(p.s(), buf, 1, nullptr) == 1;
        return got;
    }));
    char peek;
    // The peek goes straight to the descriptor and finds nothing, so a watch that relied on the
    // socket alone would not fire below.
    EXPECT_EQ(recv(p.sockets.socket_a()->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    ASSERT_EQ(ycrypto_tls_session_check_pending(p.server->session), 9u);

    // A context of its own holds just this watch, so the single iteration cannot be used up by
    // other sources.
    GMainContext *ctx = g_main_context_new();
    int fired = 0;
    guint id = yio_channel_add_watch_full(p.s(), G_IO_IN, count_fire, &fired, nullptr, ctx);
    EXPECT_NE(id, 0u);
    // FALSE means the iteration does not wait. The watch has to be ready already because of the
    // session's pending bytes.
    g_main_context_iteration(ctx, FALSE);
    EXPECT_EQ(fired, 1);
    g_main_context_unref(ctx);
}

TEST_F(TLSChannel, bye_before_handshake_is_silent_after_it_notifies)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ErrorCatch e;
    // Without a session set up there is no one to notify. Bytes sent now would arrive at the
    // server ahead of the client's hello, so the peek below must find the socket empty, and the
    // handshake after it must still succeed.
    yio_channel_tls_bye(p.client, &e.err);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
    EXPECT_EQ(p.client->bye_tag, 0u);
    char peek;
    EXPECT_EQ(recv(p.sockets.socket_a()->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1);

    ASSERT_TRUE(p.handshake());
    yio_channel_tls_bye(p.client, &e.err);
    // The bye may finish within the call or leave a watch behind. A zero tag covers both cases,
    // and e must stay alive until then because a later step could still fill it.
    ASSERT_TRUE(iterate_until([&] { return p.client->bye_tag == 0; }));
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
    char buf[4];
    ssize_t n = YIO_CHANNEL_ERR_BLOCK;
    ASSERT_TRUE(iterate_until([&] {
        // With error_abort, a missing close notification would end the program here. A result of 0
        // therefore shows that the notification arrived, unlike an abrupt end, which reads as an
        // error.
        n = yio_channel_read(p.s(), buf, sizeof(buf), &error_abort);
        return n != YIO_CHANNEL_ERR_BLOCK;
    }));
    EXPECT_EQ(n, 0);
}

TEST_F(TLSChannel, close_during_handshake_completes_the_task_once)
{
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    ChannelPair sockets;
    // No hostname is needed, as anonymous credentials bring no certificate to check it against. No
    // server is created on the other socket, so the client sends its hello and then waits for an
    // answer that does not come.
    YIOChannelTLS *client = yio_channel_tls_new_client(sockets.b(), YCRYPTO_TLS_CREDS(cc.get()),
                                                       nullptr, &error_abort);
    TaskOutcome done;
    guint tag = 0;
    std::string text = traced({"yio_channel_tls_*"}, [&] {
        yio_channel_tls_handshake(client, record_task_outcome, &done, nullptr, nullptr);
        // Kept before the close, which resets the field. The old value is needed to show that the
        // source itself has gone from the main context.
        tag = client->handshake_tag;
        EXPECT_EQ(done.calls, 0);
        EXPECT_EQ(yio_channel_close(&client->parent, &error_abort), 0);
    });
    // Proves that a step was really pending when the channel was closed. The lookup below also
    // needs a nonzero id.
    ASSERT_NE(tag, 0u);
    EXPECT_EQ(text,
              string_printf("yio_channel_tls_handshake_start TLS handshake start ioc=%1$p\n"
                            "yio_channel_tls_handshake_pending TLS handshake pending "
                            "ioc=%1$p status=%2$d\n"
                            "yio_channel_tls_handshake_cancel TLS handshake cancel "
                            "ioc=%1$p\n",
                            (void *)client, YCRYPTO_TLS_STEP_RECEIVING));
    EXPECT_EQ(client->handshake_tag, 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tag), nullptr);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, YIO_MSG_TLS_HANDSHAKE_CLOSED);
    // Runs whatever is still queued on the default context, so that a late second completion would
    // show up in the count.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(done.calls, 1);
    /* The task's reference is gone: this is the last one (LSan checks the rest). */
    EXPECT_EQ(OBJECT(client)->ref, 1u);
    object_unref(client);
}

TEST_F(TLSChannel, server_created_before_a_reload_runs_after_it)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(sc.get());
    TLSPair p(creds, YCRYPTO_TLS_CREDS(cc.get()));
    // Kept for comparing addresses only and not dereferenced, since the reload may release what it
    // points to.
    YCryptoTLSCredsHandle *before = creds->handle;
    ASSERT_TRUE(ycrypto_tls_creds_x509_reload(creds, &error_abort));
    // If the handle had stayed the same, the handshake below would say nothing about a server
    // whose session was set up before the swap.
    ASSERT_NE(creds->handle, before);
    ASSERT_TRUE(p.handshake()) << p.server_done.error << " / " << p.client_done.error;
    expect_data_both_ways(p);
}


TEST_F(TLSChannel, trace_points_follow_a_handshake)
{
    // The third case fails the check on both sides while the TLS exchange itself succeeds, which
    // separates the "complete" line from the verdict line.
    struct Case {
        const char *name;
        const char *type;
        const char *hostname;
        const char *admit; /* the identity an authz-simple admits, or null: no authz id */
        const char *server_verdict;
        const char *client_verdict;
    } cases[] = {
        {"anonymous", TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr, nullptr, "allow", "allow"},
        {"x509 admitted", TYPE_YCRYPTO_TLS_CREDS_X509, "localhost", TLS_CLIENT_DN, "allow",
         "allow"},
        {"x509 refused both ways", TYPE_YCRYPTO_TLS_CREDS_X509, "otherhost", "CN=nobody",
         "deny", "deny"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TLSAuthz authz(c.admit);
        ObjectRef sc = tls_creds(c.type, "server", dir_);
        ObjectRef cc = tls_creds(c.type, "client", dir_);
        // Constructed inside the traced call so that the creation lines are captured too, yet kept
        // outside it because the expected text needs the channels' addresses afterwards.
        std::optional<TLSPair> p;
        std::string text = traced({"yio_channel_tls_*"}, [&] {
            p.emplace(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()), c.hostname,
                      authz.id());
            // The result is ignored on purpose, as the refused case returns false. The verdict
            // lines are what is checked.
            p->handshake();
        });
        std::string server = lines_of(text, p->server);
        std::string client = lines_of(text, p->client);
        // lines_of copies whole lines with their newline, so the two sizes add up to the full text
        // only if no line is left that names neither channel.
        EXPECT_EQ(server.size() + client.size(), text.size()) << text;

        /* Each side first waits for the other's hello. */
        std::vector<int> server_pending = take_pending(server, p->server);
        std::vector<int> client_pending = take_pending(client, p->client);
        ASSERT_FALSE(server_pending.empty()) << text;
        ASSERT_FALSE(client_pending.empty()) << text;
        EXPECT_EQ(server_pending[0], YCRYPTO_TLS_STEP_RECEIVING);
        EXPECT_EQ(client_pending[0], YCRYPTO_TLS_STEP_RECEIVING);

        // With the pending lines taken out, the rest has a fixed order: creation, start, complete,
        // verdict. "Complete" is expected even before "deny", because the peer is checked after
        // the TLS exchange has finished. The numbered conversions let one pointer fill several
        // places.
        EXPECT_EQ(server,
                  string_printf("yio_channel_tls_new_server TLS new client ioc=%1$p "
                                "master=%2$p creds=%3$p acltname=%4$s\n"
                                "yio_channel_tls_handshake_start TLS handshake start ioc=%1$p\n"
                                "yio_channel_tls_handshake_complete TLS handshake complete "
                                "ioc=%1$p\n"
                                "yio_channel_tls_credentials_%5$s TLS credentials %5$s "
                                "ioc=%1$p\n",
                                (void *)p->server, (void *)p->sockets.a(), (void *)sc.get(),
                                c.admit ? TLSAuthz::ID : "<none>", c.server_verdict));
        EXPECT_EQ(client,
                  string_printf("yio_channel_tls_new_client TLS new client ioc=%1$p "
                                "master=%2$p creds=%3$p hostname=%4$s\n"
                                "yio_channel_tls_handshake_start TLS handshake start ioc=%1$p\n"
                                "yio_channel_tls_handshake_complete TLS handshake complete "
                                "ioc=%1$p\n"
                                "yio_channel_tls_credentials_%5$s TLS credentials %5$s "
                                "ioc=%1$p\n",
                                (void *)p->client, (void *)p->sockets.b(), (void *)cc.get(),
                                c.hostname ? c.hostname : "<none>", c.client_verdict));
    }
}

/*
 * A first step that fails completes the task before the handshake call
 * returns; the transport's message follows the library's.
 */
TEST_F(TLSChannel, handshake_over_a_closed_peer_fails_at_once)
{
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    ChannelPair sockets;
    YIOChannelTLS *client = yio_channel_tls_new_client(sockets.b(), YCRYPTO_TLS_CREDS(cc.get()),
                                                       nullptr, &error_abort);
    // Closed after the client was created, so creation succeeds and the first write of the hello
    // is what fails, with EPIPE.
    ASSERT_EQ(yio_channel_close(sockets.a(), &error_abort), 0);
    TaskOutcome done;
    std::string text = traced({"yio_channel_tls_*"}, [&] {
        yio_channel_tls_handshake(client, record_task_outcome, &done, nullptr, nullptr);
        // Checked inside the traced call, before any main loop turn: the failure has to be
        // delivered by the handshake call itself.
        EXPECT_EQ(done.calls, 1);
    });
    // No pending line may appear between start and fail, because a step that fails has nothing to
    // wait for.
    EXPECT_EQ(text,
              string_printf("yio_channel_tls_handshake_start TLS handshake start ioc=%1$p\n"
                            "yio_channel_tls_handshake_fail TLS handshake fail ioc=%1$p\n",
                            (void *)client));
    EXPECT_EQ(done.error, transport_failure(YCRYPTO_TLS_SESSION_MSG_HANDSHAKE_IO,
                                            GNUTLS_E_PUSH_ERROR, EPIPE));
    EXPECT_EQ(client->handshake_tag, 0u);
    // A count of one shows that the finished task has given back its reference to the channel, as
    // it must on the failure path too.
    EXPECT_EQ(OBJECT(client)->ref, 1u);
    object_unref(client);
}

TEST_F(TLSChannel, bye_outcomes_and_their_trace_points)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    // The four cases cover a bye that completes at once, with and without a session, one that must
    // wait for room in the socket and is then cancelled, and one whose write fails.
    struct Case {
        const char *name;
        bool handshake;
        bool fill;       /* the socket is full when the bye starts */
        bool close_peer; /* the server's socket is gone when the bye starts */
    } cases[] = {
        {"before the handshake", false, false, false},
        {"after the handshake", true, false, false},
        {"blocked, then the channel closed", true, true, false},
        {"peer gone", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        if (c.handshake) {
            ASSERT_TRUE(p.handshake());
        }
        if (c.fill) {
            // The helper's assertions would otherwise end just the helper, and the bye would run
            // on a socket that still has room and leave nothing to cancel.
            ASSERT_NO_FATAL_FAILURE(fill_until_blocked(p.c()));
        }
        if (c.close_peer) {
            ASSERT_EQ(yio_channel_close(p.sockets.a(), &error_abort), 0);
        }
        // Declared outside the traced call because a pending bye keeps the error's address: in the
        // blocked case it is the later close that fills it.
        ErrorCatch e;
        guint tag = 0;
        std::string text = traced({"yio_channel_tls_*"}, [&] {
            yio_channel_tls_bye(p.client, &e.err);
            // Read before the close below clears it. A nonzero value shows that the bye left a
            // watch waiting.
            tag = p.client->bye_tag;
            if (c.fill) {
                EXPECT_EQ(yio_channel_close(p.c(), &error_abort), 0);
            }
        });
        // Only the full socket makes the bye wait. In the other cases it completes or fails before
        // the call returns.
        EXPECT_EQ(tag != 0, c.fill);
        EXPECT_EQ(p.client->bye_tag, 0u);
        EXPECT_EQ(OBJECT(p.client)->ref, 1u) << "the bye's task is gone";

        std::string want = string_printf(
            "yio_channel_tls_bye_start TLS termination start ioc=%p\n", (void *)p.client);
        // The status must be SENDING, as the notification could not be written. The close then
        // cancels the waiting step and reports its own message through e.
        if (c.fill) {
            EXPECT_EQ(e.text(), YIO_MSG_TLS_BYE_CLOSED);
            want += string_printf("yio_channel_tls_bye_pending TLS termination pending ioc=%p "
                                  "status=%d\n"
                                  "yio_channel_tls_bye_cancel TLS termination cancel ioc=%p\n",
                                  (void *)p.client, YCRYPTO_TLS_STEP_SENDING, (void *)p.client);
        } else if (c.close_peer) {
            EXPECT_EQ(e.text(), transport_failure(YCRYPTO_TLS_SESSION_MSG_BYE_IO,
                                                  GNUTLS_E_PUSH_ERROR, EPIPE));
            want += string_printf("yio_channel_tls_bye_fail TLS termination fail ioc=%p\n",
                                  (void *)p.client);
        } else {
            // Shared by the bye before the handshake and the one after it: both report completion,
            // although the first has nothing to send.
            EXPECT_EQ(e.text(), TEST_NO_ERROR);
            want +=
                string_printf("yio_channel_tls_bye_complete TLS termination complete ioc=%p\n",
                              (void *)p.client);
        }
        EXPECT_EQ(text, want);
    }
}


// Serves just to be registered as a read handler: the test counts handlers and runs no event loop
// on them.
void no_io(void *) {}

/* Creation takes from the master what the channel can offer; the operations act on it. */
TEST_F(TLSChannel, creation_and_channel_operations_follow_the_master)
{
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(cc.get());

    /* Of a Unix socket's features only shutdown carries over. */
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        ChannelPair sockets;
        // Set before the TLS channel exists, since the value is taken over at creation.
        yio_channel_set_follow_coroutine_ctx(sockets.b(), follow);
        YIOChannelTLS *tioc =
            yio_channel_tls_new_client(sockets.b(), creds, nullptr, &error_abort);
        EXPECT_EQ(tioc->parent.follow_coroutine_ctx, follow);
        EXPECT_TRUE(yio_channel_has_feature(sockets.b(), YIO_FEATURE_DESCRIPTORS));
        // Compares the whole mask, so a feature carried over by mistake fails the test as well as
        // a missing one. The line above shows that the master did have another feature to offer.
        EXPECT_EQ(tioc->parent.features, 1u << YIO_FEATURE_SHUTDOWN);
        EXPECT_EQ(yio_channel_tls_get_session(tioc), tioc->session);
        object_unref(tioc);
    }

    ChannelPair sockets;
    YIOChannelTLS *tioc = yio_channel_tls_new_client(sockets.b(), creds, nullptr, &error_abort);
    YIOChannel *ioc = &tioc->parent;
    // Kept separately because the channel's own field is overwritten further down, and the real
    // descriptor must still be closed.
    int fd = sockets.socket_b()->fd;

    ASSERT_TRUE(yio_channel_set_blocking(ioc, true, &error_abort));
    // The flags are read from the descriptor, which shows that the request went through the TLS
    // channel to the master's socket.
    EXPECT_EQ(fdinfo_flags(fd) & O_NONBLOCK, 0);
    ASSERT_TRUE(yio_channel_set_blocking(ioc, false, &error_abort));
    EXPECT_NE(fdinfo_flags(fd) & O_NONBLOCK, 0);
    {
        TestAioContext ctx;
        // Registering on the TLS channel must put the handler on the master's descriptor, and
        // passing null for all the handlers takes it away again.
        yio_channel_set_aio_fd_handler(ioc, ctx, no_io, nullptr, nullptr, nullptr);
        EXPECT_EQ(ctx.live_handlers(fd), 1);
        yio_channel_set_aio_fd_handler(ioc, ctx, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(ctx.live_handlers(fd), 0);
    }

    /* The session sends nothing on shutdown: the peer sees the socket's end at once. */
    ASSERT_EQ(yio_channel_shutdown(ioc, YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);
    EXPECT_EQ(tioc->shut_directions, (uint32_t)YIO_CHANNEL_SHUTDOWN_WRITE);
    char byte;
    // A result of 0 is the end of the stream. Had the session sent a notification first, this
    // would have read one byte of it.
    EXPECT_EQ(recv(sockets.socket_a()->fd, &byte, 1, MSG_DONTWAIT), 0);

    /* Close gives the master's result: here its close of a descriptor that is gone. */
    sockets.socket_b()->fd = INT_MAX;
    ErrorCatch e;
    EXPECT_EQ(yio_channel_close(ioc, &e.err), -1);
    EXPECT_EQ(e.text(), string_printf("%s: %s", YIO_MSG_SOCKET_CLOSE, strerror(EBADF)));
    // The field is reset even though the close failed, so destroying the pair later does not try
    // to close the bogus number again.
    EXPECT_EQ(sockets.socket_b()->fd, -1);
    // The channel lost track of the real descriptor when its field was overwritten, so it is
    // closed by hand to avoid a leak.
    close(fd);
    object_unref(tioc);

    /* Cork and delay reach a TCP master's socket options. */
    TcpChannelPair tcp;
    tioc = yio_channel_tls_new_client(&tcp.client()->parent, creds, nullptr, &error_abort);
    ioc = &tioc->parent;
    // The two settings are opposites: delay off means TCP_NODELAY is 1, and delay on means it is
    // 0.
    yio_channel_set_delay(ioc, false);
    EXPECT_EQ(socket_option(tcp.client(), IPPROTO_TCP, TCP_NODELAY), 1);
    yio_channel_set_delay(ioc, true);
    EXPECT_EQ(socket_option(tcp.client(), IPPROTO_TCP, TCP_NODELAY), 0);
    yio_channel_set_cork(ioc, true);
    EXPECT_EQ(socket_option(tcp.client(), IPPROTO_TCP, TCP_CORK), 1);
    yio_channel_set_cork(ioc, false);
    EXPECT_EQ(socket_option(tcp.client(), IPPROTO_TCP, TCP_CORK), 0);
    object_unref(tioc);

    /* A master without shutdown, cork or delay: no feature, and shutdown is refused. */
    YIOChannelBuffer *buffer = yio_channel_buffer_new(16);
    tioc = yio_channel_tls_new_client(&buffer->parent, creds, nullptr, &error_abort);
    // The TLS channel holds a reference of its own to its master, so the caller's can be dropped
    // at once.
    object_unref(buffer);
    ioc = &tioc->parent;
    EXPECT_EQ(tioc->parent.features, 0u);
    // Cork and delay return no result, so on a master without them the calls simply have to come
    // back without harm.
    yio_channel_set_cork(ioc, true);
    yio_channel_set_delay(ioc, false);
    // Still holds the failed close's error from above, and an error slot must be empty before it
    // is passed on again.
    e.clear();
    EXPECT_EQ(yio_channel_shutdown(ioc, YIO_CHANNEL_SHUTDOWN_BOTH, &e.err), -1);
    EXPECT_EQ(e.text(), YIO_MSG_NO_SHUTDOWN);
    object_unref(tioc);
}

/* Concurrent I/O on the channel asks the session for thread safety when the handshake starts. */
TEST_F(TLSChannel, concurrent_io_marks_the_session_at_the_handshake)
{
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    for (bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent);
        ChannelPair sockets;
        YIOChannelTLS *tioc = yio_channel_tls_new_client(
            sockets.b(), YCRYPTO_TLS_CREDS(cc.get()), nullptr, &error_abort);
        // Set after creation and before the handshake. The check that follows shows that setting
        // the feature alone does not yet mark the session.
        if (concurrent) {
            yio_channel_set_feature(&tioc->parent, YIO_FEATURE_CONCURRENT_IO);
        }
        EXPECT_FALSE(tioc->session->require_thread_safety);
        TaskOutcome done;
        yio_channel_tls_handshake(tioc, record_task_outcome, &done, nullptr, nullptr);
        // The mark is set as soon as the handshake starts. No peer answers here, so it is seen
        // while the exchange is still unfinished.
        EXPECT_EQ(tioc->session->require_thread_safety, concurrent);
        // Closing completes the waiting task, which has to happen before done goes out of scope
        // because the task holds its address.
        EXPECT_EQ(yio_channel_close(&tioc->parent, &error_abort), 0);
        EXPECT_EQ(done.calls, 1);
        object_unref(tioc);
    }
}

} // namespace

} // namespace channel_tls_test
