/*
 * Socket channels across threads: complete transfers between two threads
 * over a non-blocking socket pair, each side waiting for readiness in its
 * own private main loop whenever the socket would block; and the
 * asynchronous connect, listen and datagram forms, whose socket is made in
 * a worker thread and whose callback runs on the chosen main context.
 */
#include "io/channel-socket.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded-wait.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/thread.h"

namespace channel_socket_mt_test {

TEST(SocketThreads, write_all_and_read_all_wait_for_each_other)
{
    ChannelPair pair;

    /* Far more than the socket holds, so both sides must wait. */
    const size_t size = 8 << 20;
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) {
        out[i] = (char)(i * 7 + i / 4096);
    }
    std::string in(size, '\0');
    int read_ret = 1;
    Error *read_err = nullptr;

    std::thread reader(
        [&] { read_ret = yio_channel_read_all(pair.b(), in.data(), size, &read_err); });
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_write_all(pair.a(), out.data(), size, &err), 0);
    reader.join();

    EXPECT_EQ(take_error(err), "(no error)");
    EXPECT_EQ(read_ret, 0);
    EXPECT_EQ(take_error(read_err), "(no error)");
    EXPECT_TRUE(in == out);
}

/* ---- Asynchronous connect, listen, datagram ---- */

namespace {

/* The names of the threads that created sockets, through the host seam. */
std::mutex socket_threads_lock;
std::vector<std::string> socket_threads;

int socket_recording_thread(int domain, int type, int protocol)
{
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
        std::lock_guard<std::mutex> guard(socket_threads_lock);
        socket_threads.push_back(name);
    }
    return yova_host_os_default.socket(domain, type, protocol);
}

/* What a completion callback saw. */
struct AsyncLog {
    bool done = false;
    int callbacks = 0;
    std::string error;
    Object *source = nullptr;
    GMainContext *context = nullptr; /* of the source that ran the callback */
    bool in_test_thread = false;
    pthread_t test_thread = pthread_self();
};

void async_done(YIOTask *task, gpointer opaque)
{
    AsyncLog *log = static_cast<AsyncLog *>(opaque);
    Error *err = nullptr;

    yio_task_propagate_error(task, &err);
    log->error = take_error(err);
    log->source = yio_task_get_source(task);
    log->context = g_source_get_context(g_main_current_source());
    log->in_test_thread = pthread_equal(pthread_self(), log->test_thread);
    log->callbacks++;
    log->done = true;
}

} // namespace

class SocketAsync : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        yova_thread_naming(true);
        yova_host_os.socket = socket_recording_thread;
        std::lock_guard<std::mutex> guard(socket_threads_lock);
        socket_threads.clear();
    }
    void TearDown() override { yova_thread_naming(false); }

    /* Runs ctx (null: the default context) until log's callback has run. */
    void complete(AsyncLog *log, GMainContext *ctx)
    {
        ASSERT_TRUE(iterate_until([log] { return log->done; }, BOUNDED_WAIT_MS, ctx));
        EXPECT_EQ(log->callbacks, 1);
        EXPECT_TRUE(log->in_test_thread);
        EXPECT_EQ(log->context, ctx ? ctx : g_main_context_default());
    }

    std::vector<std::string> threads()
    {
        std::lock_guard<std::mutex> guard(socket_threads_lock);
        return socket_threads;
    }

    /* Restores the host seam after the test's worker threads are done with it. */
    ScopedHostOs host_os_;
    TempDir dir_;
};

TEST_F(SocketAsync, listen_and_connect_run_in_worker_threads_and_report_on_the_context)
{
    for (GMainContext *ctx : {(GMainContext *)nullptr, g_main_context_new()}) {
        SCOPED_TRACE(ctx ? "own context" : "default context");
        std::string path = dir_.path(ctx ? "own" : "default");
        SocketAddressPtr addr = unix_address(path);

        YIOChannelSocket *lioc = yio_channel_socket_new();
        AsyncLog listen_log;
        yio_channel_socket_listen_async(lioc, addr.get(), 1, async_done, &listen_log, nullptr,
                                        ctx);
        /* The channel took a copy: the caller's address may go at once. */
        addr.reset();
        complete(&listen_log, ctx);
        EXPECT_EQ(listen_log.error, TEST_NO_ERROR);
        EXPECT_EQ(listen_log.source, OBJECT(lioc));
        EXPECT_TRUE(yio_channel_has_feature(&lioc->parent, YIO_FEATURE_LISTENING));

        YIOChannelSocket *cioc = yio_channel_socket_new();
        AsyncLog connect_log;
        addr = unix_address(path);
        yio_channel_socket_connect_async(cioc, addr.get(), async_done, &connect_log, nullptr,
                                         ctx);
        complete(&connect_log, ctx);
        EXPECT_EQ(connect_log.error, TEST_NO_ERROR);
        EXPECT_TRUE(yio_channel_has_feature(&cioc->parent, YIO_FEATURE_PEEK_READ));

        YIOChannelSocket *sioc = yio_channel_socket_accept(lioc, -1, &error_abort);
        char buf[2];
        ASSERT_EQ(yio_channel_write_all(&cioc->parent, "ok", 2, &error_abort), 0);
        ASSERT_EQ(yio_channel_read_all(&sioc->parent, buf, 2, &error_abort), 0);
        EXPECT_EQ(threads(), (std::vector<std::string>{"io-task-worker", "io-task-worker"}));

        object_unref(sioc);
        object_unref(cioc);
        object_unref(lioc);
        if (ctx) {
            g_main_context_unref(ctx);
        }
        std::lock_guard<std::mutex> guard(socket_threads_lock);
        socket_threads.clear();
    }
}

TEST_F(SocketAsync, a_failure_reaches_the_callback_and_releases_the_data)
{
    std::string missing = dir_.path("missing");
    YIOChannelSocket *sioc = yio_channel_socket_new();
    AsyncLog log;

    yio_channel_socket_connect_async(sioc, unix_address(missing).get(), async_done, &log,
                                     nullptr, nullptr);
    complete(&log, nullptr);
    EXPECT_EQ(log.error, "Failed to connect to '" + missing + "': No such file or directory");
    EXPECT_EQ(sioc->fd, -1);

    /* The same channel then listens; the destroy function runs after the callback. */
    AsyncLog log2;
    bool destroyed = false;
    struct Both {
        AsyncLog *log;
        bool *destroyed;
    } both = {&log2, &destroyed};
    yio_channel_socket_listen_async(
        sioc, unix_address(dir_.path("l")).get(), 1,
        [](YIOTask *task, gpointer opaque) {
            Both *b = static_cast<Both *>(opaque);
            EXPECT_FALSE(*b->destroyed);
            async_done(task, b->log);
        },
        &both, [](gpointer opaque) { *static_cast<Both *>(opaque)->destroyed = true; },
        nullptr);
    complete(&log2, nullptr);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log2.error, TEST_NO_ERROR);
    object_unref(sioc);
}

TEST_F(SocketAsync, datagram_channels_open_in_a_worker_thread)
{
    const std::string b_port = free_udp_port();
    YIOChannelSocket *a = yio_channel_socket_new();
    YIOChannelSocket *b = yio_channel_socket_new();
    GMainContext *ctx = g_main_context_new();
    AsyncLog a_log, b_log;

    /* A null local address binds to any address and port. */
    yio_channel_socket_dgram_async(a, nullptr, inet_address("127.0.0.1", b_port).get(),
                                   async_done, &a_log, nullptr, ctx);
    complete(&a_log, ctx);
    ASSERT_EQ(a_log.error, TEST_NO_ERROR);
    SocketAddressPtr a_addr(yio_channel_socket_get_local_address(a, &error_abort));
    g_free(a_addr->u.inet.host);
    a_addr->u.inet.host = g_strdup("127.0.0.1");
    yio_channel_socket_dgram_async(b, inet_address("127.0.0.1", b_port).get(), a_addr.get(),
                                   async_done, &b_log, nullptr, ctx);
    complete(&b_log, ctx);
    ASSERT_EQ(b_log.error, TEST_NO_ERROR);
    EXPECT_EQ(threads(), (std::vector<std::string>{"io-task-worker", "io-task-worker"}));

    char buf[8];
    ASSERT_EQ(yio_channel_write(&a->parent, "dgram", 5, &error_abort), 5);
    EXPECT_EQ(yio_channel_read(&b->parent, buf, sizeof(buf), &error_abort), 5);
    object_unref(a);
    object_unref(b);
    g_main_context_unref(ctx);
}

} // namespace channel_socket_mt_test
