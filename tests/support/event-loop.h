/*
 * Event-loop contexts for tests.
 *
 *     TestAioContext ctx;                     // io_uring monitor where available
 *     TestAioContext ctx(TestMonitor::POLL);  // plain poll, with an epoll descriptor
 *     aio_poll(ctx, false);
 *
 * The context is the calling thread's current one for its lifetime (so that
 * aio_poll's home-thread check passes) and is released at the end; the test
 * must have removed its handlers and deleted its bottom halves by then.
 * Choosing a monitor replaces io_uring set-up (and, for NO_EPOLL, epoll
 * creation) with a failure during the construction only.
 */
#ifndef TESTS_SUPPORT_EVENT_LOOP_H
#define TESTS_SUPPORT_EVENT_LOOP_H

#include <errno.h>
#include <gtest/gtest.h>

#include "tests/support/host-os.h"
#include "util/async/aio-posix.h"

/* Named apart from the emulator's Monitor, which block tests see too. */
enum class TestMonitor { IO_URING, POLL, POLL_NO_EPOLL };

static inline int test_io_uring_queue_init_fails(unsigned, struct io_uring *, unsigned)
{
    return -ENOMEM;
}

static inline int test_epoll_create1_fails(int)
{
    errno = EMFILE;
    return -1;
}

/* A new context with the given monitor; null when creation failed. */
static inline AioContext *test_aio_context_new(TestMonitor monitor, Error **errp)
{
    ScopedHostOs saved;

    if (monitor != TestMonitor::IO_URING) {
        yova_host_os.io_uring_queue_init = test_io_uring_queue_init_fails;
    }
    if (monitor == TestMonitor::POLL_NO_EPOLL) {
        yova_host_os.epoll_create1 = test_epoll_create1_fails;
    }
    return aio_context_new(errp);
}

class TestAioContext {
public:
    explicit TestAioContext(TestMonitor monitor = TestMonitor::IO_URING)
        : ctx_(test_aio_context_new(monitor, &error_abort)), saved_(get_my_aiocontext())
    {
        set_my_aiocontext(ctx_);
    }

    ~TestAioContext()
    {
        set_my_aiocontext(saved_);
        aio_context_unref(ctx_);
    }

    TestAioContext(const TestAioContext &) = delete;
    TestAioContext &operator=(const TestAioContext &) = delete;

    operator AioContext *() const { return ctx_; }
    AioContext *operator->() const { return ctx_; }

    /* Live handlers registered for fd (0 or 1), and retired ones not yet freed. */
    int live_handlers(int fd) const { return count(fd, false); }
    int retired_handlers(int fd) const { return count(fd, true); }

private:
    int count(int fd, bool deleted) const
    {
        int n = 0;
        AioHandler *node;
        YLIST_FOREACH (node, &ctx_->aio_handlers, node) {
            if (node->pfd.fd == fd && aio_node_is_deleted(node) == deleted) {
                n++;
            }
        }
        return n;
    }

    AioContext *ctx_;
    AioContext *saved_;
};

#endif
