/*
 * Background NBD connections against the scripted server, with the connect
 * thread running for real beside the main loop: the back-off pauses of a
 * retrying thread (recorded through the host seam instead of slept),
 * cancelling a waiting establish and picking up the late success, what a
 * non-blocking establish reports, and a release while the thread pauses or
 * is blocked in a handshake (the thread then frees the object itself).
 * The ThreadSanitizer build runs these too.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nbd/client-connection.h"
#include "nbd/nbd-messages.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/main-loop.h"
#include "tests/support/nbd-server.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/thread-names.h"
#include "tests/support/trace-capture.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "util/thread.h"

namespace client_connection_mt_test {

namespace {

constexpr uint64_t SIZE = 1 << 20;
constexpr char CONNECT_THREAD[] = "nbd-connect";

/* One establish in a coroutine of the main context. */
struct Establish {
    NBDClientConnection *conn;
    bool blocking;
    NBDExportInfo info = {};
    YIOChannel *ioc = nullptr;
    Error *err = nullptr;
    bool done = false;
};

void establish_entry(void *opaque)
{
    Establish *e = static_cast<Establish *>(opaque);
    e->ioc = nbd_co_establish_connection(e->conn, &e->info, e->blocking, &e->err);
    e->done = true;
}

/* Starts the establish; it runs until it waits for the thread or has its answer. */
void establish_start(Establish *e)
{
    yova_aio_coroutine_enter(yova_get_aio_context(), yova_coroutine_create(establish_entry, e));
}

/* Runs the main loop until the establish has returned. */
void establish_finish(Establish *e)
{
    while (!e->done) {
        aio_poll(yova_get_aio_context(), true);
    }
}

Establish establish(NBDClientConnection *conn, bool blocking)
{
    Establish e = {.conn = conn, .blocking = blocking};
    establish_start(&e);
    establish_finish(&e);
    return e;
}

/*
 * Pauses and connect attempts of the connect thread, on a virtual clock
 * that only the pauses advance. The pause numbered hold_at blocks until
 * the test lets it go, so the test can act while the thread sleeps.
 */
struct PauseRecorder {
    std::mutex lock;
    std::condition_variable cond;
    int64_t now = 0;
    std::vector<int64_t> pauses;
    std::vector<int64_t> attempts;
    size_t hold_at = 0;
    bool go_on = false;
};

/*
 * One for the whole program: a detached thread may still be leaving the
 * condition wait when the test that held it ends.
 */
PauseRecorder recorder_state;
PauseRecorder *const recorder = &recorder_state;

int recorded_nanosleep(const struct timespec *req, struct timespec *)
{
    std::unique_lock<std::mutex> lock(recorder->lock);
    recorder->pauses.push_back(req->tv_sec);
    recorder->now += req->tv_sec;
    if (recorder->pauses.size() == recorder->hold_at) {
        recorder->cond.notify_all();
        recorder->cond.wait(lock, [] { return recorder->go_on; });
    }
    return 0;
}

int recorded_socket(int domain, int type, int protocol)
{
    {
        std::lock_guard<std::mutex> lock(recorder->lock);
        recorder->attempts.push_back(recorder->now);
    }
    recorder->cond.notify_all();
    return yova_host_os_default.socket(domain, type, protocol);
}

class NbdClientConnection : public testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        yova_thread_naming(true);
        {
            std::lock_guard<std::mutex> lock(recorder->lock);
            recorder->now = 0;
            recorder->pauses.clear();
            recorder->attempts.clear();
            recorder->hold_at = 0;
            recorder->go_on = false;
        }
        yova_host_os.nanosleep = recorded_nanosleep;
        yova_host_os.socket = recorded_socket;
    }

    void TearDown() override
    {
        /* Every thread has ended, so none still reads the slots ScopedHostOs puts back. */
        EXPECT_TRUE(wait_threads_gone(CONNECT_THREAD));
    }

    /* Waits until the hold_at'th pause has begun. */
    bool wait_paused()
    {
        std::unique_lock<std::mutex> lock(recorder_.lock);
        return recorder_.cond.wait_for(lock, std::chrono::milliseconds(BOUNDED_WAIT_MS), [&] {
            return recorder_.pauses.size() >= recorder_.hold_at;
        });
    }

    /*
     * Waits until n connect attempts have begun. A thread that has made one
     * carries its name, so wait_threads_gone sees it from then on.
     */
    bool wait_attempts(size_t n)
    {
        std::unique_lock<std::mutex> lock(recorder_.lock);
        return recorder_.cond.wait_for(lock, std::chrono::milliseconds(BOUNDED_WAIT_MS),
                                       [&] { return recorder_.attempts.size() >= n; });
    }

    void let_pause_end()
    {
        {
            std::lock_guard<std::mutex> lock(recorder_.lock);
            recorder_.go_on = true;
        }
        recorder_.cond.notify_all();
    }

    /* A Unix address nothing listens on. */
    SocketAddressPtr nowhere() { return unix_address(dir_.path("down.sock")); }

    NBDClientConnection *conn_new(SocketAddress *addr, bool negotiate = true)
    {
        return nbd_client_connection_new(addr, negotiate, nullptr, nullptr, nullptr, nullptr);
    }

    ScopedHostOs host_;
    PauseRecorder &recorder_ = recorder_state;
    TempDir dir_;
};

/* An old-style server: the greeting alone, then it reads until the client closes. */
std::vector<NbdStep> oldstyle(bool hold_first = false)
{
    std::vector<NbdStep> script;
    if (hold_first) {
        script.push_back(nbd_hold());
    }
    script.push_back(nbd_send(nbd_oldstyle_greeting(SIZE, NBD_FLAG_HAS_FLAGS)));
    return script;
}

TEST_F(NbdClientConnection, a_retrying_thread_pauses_1_2_4_8_then_16_seconds)
{
    SocketAddressPtr addr = nowhere();
    NBDClientConnection *conn = conn_new(addr.get());
    nbd_client_connection_enable_retry(conn);
    recorder_.hold_at = 7;
    TraceCapture trace({"nbd_connect_thread_sleep"});

    /* Nothing has failed yet: the first attempt has not been made. */
    Establish first = establish(conn, false);
    EXPECT_EQ(first.ioc, nullptr);
    EXPECT_EQ(take_error(first.err), NBD_MSG_NO_CONNECTION);

    ASSERT_TRUE(wait_paused());
    /* Released during its pause, the thread frees the object when the pause ends. */
    nbd_client_connection_release(conn);
    let_pause_end();
    ASSERT_TRUE(wait_threads_gone(CONNECT_THREAD));

    EXPECT_EQ(recorder_.pauses, (std::vector<int64_t>{1, 2, 4, 8, 16, 16, 16}));
    EXPECT_EQ(recorder_.attempts, (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 47}));
    std::string expected;
    for (int64_t pause : recorder_.pauses) {
        expected += "nbd_connect_thread_sleep timeout " + std::to_string(pause) + "\n";
    }
    EXPECT_EQ(trace.take(), expected);
}

TEST_F(NbdClientConnection, a_cancelled_wait_fails_and_the_late_success_comes_next)
{
    ScriptedNbdServer server(oldstyle(true), ScriptedNbdServer::UNIX, 2);
    NBDClientConnection *conn = conn_new(server.address());

    Establish waiting = {.conn = conn, .blocking = true};
    establish_start(&waiting);
    ASSERT_TRUE(server.wait_accepted(1));
    EXPECT_FALSE(waiting.done);
    nbd_co_establish_connection_cancel(conn);
    establish_finish(&waiting);
    EXPECT_EQ(waiting.ioc, nullptr);
    EXPECT_EQ(take_error(waiting.err), NBD_MSG_CONNECT_CANCELLED);

    /* The thread goes on; once it has ended, its channel is handed out without waiting. */
    server.release();
    ASSERT_TRUE(wait_threads_gone(CONNECT_THREAD));
    Establish next = establish(conn, false);
    ASSERT_NE(next.ioc, nullptr) << take_error(next.err);
    EXPECT_EQ(next.info.mode, NBD_MODE_OLDSTYLE);
    EXPECT_EQ(next.info.size, SIZE);
    EXPECT_EQ(next.info.name, nullptr);
    EXPECT_EQ(next.info.x_dirty_bitmap, nullptr);
    EXPECT_EQ(threads_named(CONNECT_THREAD), 0);

    object_unref(next.ioc);
    nbd_client_connection_release(conn);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(NbdClientConnection, a_blocking_establish_hands_out_the_channel_and_the_info)
{
    ScriptedNbdServer server(oldstyle());
    NBDClientConnection *conn = nbd_client_connection_new(
        server.address(), true, nullptr, "yova:allocation-depth", nullptr, nullptr);
    Establish e = establish(conn, true);
    ASSERT_NE(e.ioc, nullptr) << take_error(e.err);
    EXPECT_EQ(e.info.size, SIZE);
    EXPECT_EQ(e.info.flags, NBD_FLAG_HAS_FLAGS);
    EXPECT_EQ(e.info.name, nullptr);
    EXPECT_EQ(e.info.x_dirty_bitmap, nullptr);
    object_unref(e.ioc);
    nbd_client_connection_release(conn);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdClientConnection, without_negotiation_the_connected_socket_comes_back)
{
    ScriptedNbdServer server({nbd_expect_bytes("ping")});
    NBDClientConnection *conn = conn_new(server.address(), false);
    Establish e = {.conn = conn, .blocking = true};
    establish_start(&e);
    establish_finish(&e);
    ASSERT_NE(e.ioc, nullptr) << take_error(e.err);
    ASSERT_EQ(yio_channel_write_all(e.ioc, "ping", 4, &error_abort), 0);
    object_unref(e.ioc);
    nbd_client_connection_release(conn);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdClientConnection, a_non_blocking_establish_reports_the_last_failure_and_tries_again)
{
    SocketAddressPtr addr = nowhere();
    NBDClientConnection *conn = conn_new(addr.get());

    Establish failed = establish(conn, true);
    EXPECT_EQ(failed.ioc, nullptr);
    std::string error = take_error(failed.err);
    EXPECT_NE(error, TEST_NO_ERROR);
    EXPECT_EQ(recorder_.attempts.size(), 1u);

    /* Reports that failure, and leaves a new attempt running. */
    Establish again = establish(conn, false);
    EXPECT_EQ(again.ioc, nullptr);
    EXPECT_EQ(take_error(again.err), error);
    ASSERT_TRUE(wait_attempts(2));
    ASSERT_TRUE(wait_threads_gone(CONNECT_THREAD));
    {
        std::lock_guard<std::mutex> lock(recorder_.lock);
        EXPECT_EQ(recorder_.attempts.size(), 2u);
    }
    EXPECT_TRUE(recorder_.pauses.empty());
    nbd_client_connection_release(conn);
}

TEST_F(NbdClientConnection, release_during_a_handshake_makes_it_fail_at_once)
{
    ScriptedNbdServer server(oldstyle(true));
    NBDClientConnection *conn = conn_new(server.address());
    nbd_client_connection_enable_retry(conn);

    Establish started = establish(conn, false);
    EXPECT_EQ(take_error(started.err), NBD_MSG_NO_CONNECTION);
    ASSERT_TRUE(server.wait_accepted(1));
    /* The server still holds its greeting back: only the shutdown can end the handshake. */
    nbd_client_connection_release(conn);
    ASSERT_TRUE(wait_threads_gone(CONNECT_THREAD, BOUNDED_WAIT_MS / 2));
    /* Released, the thread does not retry. */
    EXPECT_TRUE(recorder_.pauses.empty());
    server.release();
    server.finish();
    EXPECT_EQ(server.accepted(), 1);
}

} // namespace

} // namespace client_connection_mt_test
