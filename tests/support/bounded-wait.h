/*
 * Waits that give up: tests that wait on a peer (another process, a
 * thread, the far end of a socket) use these so a peer that never comes
 * fails the test in seconds instead of hanging until CTest's time-out.
 *
 *     ASSERT_TRUE(iterate_until([&] { return done; }));   // default context
 *     int fd = accept_within(listener, 10000);           // -1 on time-out
 *     { Watchdog dog("read_all"); blocking_call(); }      // aborts if it hangs
 *     { Watchdog dog("stress", [&] { return done.load(); }); run(); }  // ... if it stalls
 *     ASSERT_TRUE(wait_in_dir(dir, [&] { return exists(pidfile); }));
 */
#ifndef TESTS_SUPPORT_BOUNDED_WAIT_H
#define TESTS_SUPPORT_BOUNDED_WAIT_H

#include <glib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

/* Generous for a loaded machine, short next to CTest's 300 s. */
inline constexpr int BOUNDED_WAIT_MS = 20000;

/*
 * Iterates ctx (null: the default context) until done() holds or
 * timeout_ms have passed; returns done(). A timer in the context makes
 * sure a blocking iteration wakes up at the deadline.
 */
template <typename Done>
bool iterate_until(Done done, int timeout_ms = BOUNDED_WAIT_MS, GMainContext *ctx = nullptr)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    GSource *timer = g_timeout_source_new(timeout_ms);
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, ctx);
    while (!done() && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(ctx, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
}

/* Accepts one connection on listener, or returns -1 after timeout_ms. */
inline int accept_within(int listener, int timeout_ms = BOUNDED_WAIT_MS)
{
    struct pollfd pfd = {.fd = listener, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, timeout_ms) != 1) {
        return -1;
    }
    return accept(listener, nullptr, nullptr);
}

/*
 * Waits until ready() holds, testing it again whenever an entry of dir is
 * created, written, closed or moved in (inotify), so a file another
 * process makes is awaited without polling; false after timeout_ms.
 */
template <typename Ready>
bool wait_in_dir(const std::string &dir, Ready ready, int timeout_ms = BOUNDED_WAIT_MS)
{
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(),
                                    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    bool done;
    while (!(done = ready())) {
        gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (left <= 0 || poll(&pfd, 1, (int)left) != 1) {
            done = ready();
            break;
        }
        char events[4096];
        while (read(fd, events, sizeof(events)) > 0) {
        }
    }
    close(fd);
    return done;
}

/*
 * For a call that blocks the test's thread with no way to give up by
 * itself: unless the scope is left within timeout_ms, the program is
 * aborted with a message naming the call, so the test fails at once
 * instead of hanging.
 *
 * A run whose length depends on the machine's load (a stress run that
 * waits for other threads to get out of its way) gives a progress count
 * instead, readable from any thread: the program is aborted only when the
 * count stays the same for timeout_ms, however long the run takes.
 */
class Watchdog {
public:
    explicit Watchdog(const char *what, int timeout_ms = BOUNDED_WAIT_MS)
        : Watchdog(what, nullptr, timeout_ms)
    {
    }

    Watchdog(const char *what, std::function<long()> progress, int timeout_ms = BOUNDED_WAIT_MS)
        : progress_(std::move(progress)), thread_([this, what, timeout_ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              long last = progress_ ? progress_() : 0;
              while (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [this] { return done_; })) {
                  if (!progress_) {
                      fprintf(stderr, "%s did not return within %d ms\n", what, timeout_ms);
                      abort();
                  }
                  long now = progress_();
                  if (now == last) {
                      fprintf(stderr, "%s made no progress within %d ms\n", what, timeout_ms);
                      abort();
                  }
                  last = now;
              }
          })
    {
    }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }

    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::function<long()> progress_;
    std::thread thread_;
};

#endif
