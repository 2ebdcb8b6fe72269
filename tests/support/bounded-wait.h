/*
 * Waits that give up: tests that wait on a peer (another process, a
 * thread, the far end of a socket) use these so a peer that never comes
 * fails the test in seconds instead of hanging until CTest's time-out.
 *
 *     ASSERT_TRUE(iterate_until([&] { return done; }));   // default context
 *     int fd = accept_within(listener, 10000);           // -1 on time-out
 */
#ifndef TESTS_SUPPORT_BOUNDED_WAIT_H
#define TESTS_SUPPORT_BOUNDED_WAIT_H

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>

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
    g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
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

#endif
