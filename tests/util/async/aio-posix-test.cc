/*
 * Descriptor handlers and monitors: dispatch on readiness under each
 * monitor, replacement and removal during dispatch, the poll-disable count,
 * the move to epoll, io_uring re-arming and deferred frees, the switch to
 * GLib, and adaptive polling.
 */
#include "util/async/aio-posix.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/event-loop.h"
#include "util/async/aio-messages.h"

namespace aio_posix_test {

namespace {

/* An eventfd that tests signal and handlers drain. */
struct Efd {
    Efd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Efd() { close(fd); }
    void signal() const
    {
        uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof(one)), (ssize_t)sizeof(one));
    }
    bool drain() const
    {
        uint64_t value;
        return read(fd, &value, sizeof(value)) == (ssize_t)sizeof(value);
    }
    int fd;
};

/* What a test handler does and what happened to it. */
struct Probe {
    AioContext *ctx = nullptr;
    Efd *efd = nullptr;
    int reads = 0;
    int writes = 0;
    int polls = 0;
    int poll_readies = 0;
    bool poll_result = false;
    bool drain = true;
    int write_limit = 1; /* stop watching writability after this many calls */
};

void probe_read(void *opaque)
{
    Probe *p = static_cast<Probe *>(opaque);
    p->reads++;
    if (p->drain) {
        p->efd->drain();
    }
}

void probe_write(void *opaque)
{
    Probe *p = static_cast<Probe *>(opaque);
    if (++p->writes >= p->write_limit) {
        aio_set_fd_handler(p->ctx, p->efd->fd, probe_read, nullptr, nullptr, nullptr, p);
    }
}

bool probe_poll(void *opaque)
{
    Probe *p = static_cast<Probe *>(opaque);
    p->polls++;
    return p->poll_result;
}

void probe_poll_ready(void *opaque)
{
    static_cast<Probe *>(opaque)->poll_readies++;
}

void nothing_read(void *) {}

void remove_handler(AioContext *ctx, int fd)
{
    aio_set_fd_handler(ctx, fd, nullptr, nullptr, nullptr, nullptr, nullptr);
}

/* ---- Under every monitor ---- */

class Monitors : public ::testing::TestWithParam<TestMonitor> {
protected:
    Monitors() : err_(STDERR_FILENO), ctx(GetParam()) {}
    CapturedOutput err_; /* POLL_NO_EPOLL reports the missing epoll */
    TestAioContext ctx;
};

TEST_P(Monitors, handlers_dispatch_on_readability_and_writability)
{
    Efd efd;
    Probe p;
    p.ctx = ctx;
    p.efd = &efd;

    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, nullptr, nullptr, &p);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(p.reads, 0);

    for (int round = 1; round <= 3; round++) {
        efd.signal();
        EXPECT_TRUE(aio_poll(ctx, true));
        EXPECT_EQ(p.reads, round) << "re-armed after each event";
    }

    /* An eventfd is always writable: the write handler runs at once. */
    p.write_limit = 2;
    aio_set_fd_handler(ctx, efd.fd, probe_read, probe_write, nullptr, nullptr, &p);
    while (p.writes < 2) {
        EXPECT_TRUE(aio_poll(ctx, true));
    }
    EXPECT_EQ(p.reads, 3);
    EXPECT_EQ(ctx.live_handlers(efd.fd), 1);

    remove_handler(ctx, efd.fd);
    efd.signal();
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(p.reads, 3);
    EXPECT_EQ(ctx.live_handlers(efd.fd), 0);
}

struct Replacer {
    AioContext *ctx;
    Efd *efd;
    int old_reads = 0;
    int new_reads = 0;
    bool remove = false;
};

void replacement_read(void *opaque)
{
    Replacer *r = static_cast<Replacer *>(opaque);
    r->new_reads++;
    r->efd->drain();
}

/* Replaces (or removes) its own registration, then returns into dispatch. */
void replacing_read(void *opaque)
{
    Replacer *r = static_cast<Replacer *>(opaque);
    r->old_reads++;
    r->efd->drain();
    if (r->remove) {
        remove_handler(r->ctx, r->efd->fd);
    } else {
        aio_set_fd_handler(r->ctx, r->efd->fd, replacement_read, nullptr, nullptr, nullptr, r);
    }
}

void never_write(void *)
{
    ADD_FAILURE() << "a retired handler's write callback ran";
}

TEST_P(Monitors, a_handler_replaced_during_dispatch_stays_valid_until_the_walk_ends)
{
    Efd efd;

    for (bool remove : {false, true}) {
        Replacer r{ctx, &efd};
        r.remove = remove;

        /* Dispatch reads the record again after the read callback. */
        aio_set_fd_handler(ctx, efd.fd, replacing_read, never_write, nullptr, nullptr, &r);
        uint64_t value;
        while (read(efd.fd, &value, sizeof(value)) > 0) {
        }
        efd.signal();
        while (r.old_reads == 0) {
            aio_poll(ctx, true);
        }
        EXPECT_EQ(ctx.live_handlers(efd.fd), remove ? 0 : 1);

        efd.signal();
        for (int i = 0; i < 100 && (ctx.retired_handlers(efd.fd) || r.new_reads < !remove);
             i++) {
            aio_poll(ctx, false);
        }
        EXPECT_EQ(r.old_reads, 1);
        EXPECT_EQ(r.new_reads, remove ? 0 : 1);
        EXPECT_EQ(ctx.retired_handlers(efd.fd), 0) << "freed once the walk ended";
        remove_handler(ctx, efd.fd);
        aio_poll(ctx, false);
    }
}

TEST_P(Monitors, removing_an_unknown_descriptor_is_harmless)
{
    aio_notify_accept(ctx);
    remove_handler(ctx, 12345);
    EXPECT_FALSE(ctx->notified) << "nothing changed, nobody notified";
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST_P(Monitors, a_poll_function_without_poll_ready_counts_as_none)
{
    Efd a, b;
    Probe p;
    p.efd = &a;

    EXPECT_EQ(ctx->poll_disable_cnt, 0);
    aio_set_fd_handler(ctx, a.fd, probe_read, nullptr, probe_poll, nullptr, &p);
    EXPECT_EQ(ctx->poll_disable_cnt, 1);
    aio_set_fd_handler(ctx, a.fd, probe_read, nullptr, probe_poll, probe_poll_ready, &p);
    EXPECT_EQ(ctx->poll_disable_cnt, 0) << "replaced by a pollable handler";
    aio_set_fd_handler(ctx, b.fd, probe_read, nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(ctx->poll_disable_cnt, 1);
    aio_set_fd_handler(ctx, a.fd, probe_read, nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(ctx->poll_disable_cnt, 2);
    remove_handler(ctx, a.fd);
    remove_handler(ctx, b.fd);
    EXPECT_EQ(ctx->poll_disable_cnt, 0);
    aio_poll(ctx, false);
}

struct CountedNotifier {
    EventNotifier e;
    int reads;
};

void notifier_read(EventNotifier *e)
{
    event_notifier_test_and_clear(e);
    container_of(e, CountedNotifier, e)->reads++;
}

TEST_P(Monitors, event_notifier_handlers)
{
    CountedNotifier n = {};

    ASSERT_EQ(event_notifier_init(&n.e, false), 0);
    aio_set_event_notifier(ctx, &n.e, notifier_read, nullptr, nullptr);
    event_notifier_set(&n.e);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(n.reads, 1);
    aio_set_event_notifier(ctx, &n.e, nullptr, nullptr, nullptr);
    aio_poll(ctx, false);
    event_notifier_cleanup(&n.e);
}

INSTANTIATE_TEST_SUITE_P(AioPosix, Monitors,
                         ::testing::Values(TestMonitor::IO_URING, TestMonitor::POLL,
                                           TestMonitor::POLL_NO_EPOLL),
                         [](const auto &info) {
                             switch (info.param) {
                             case TestMonitor::IO_URING:
                                 return "io_uring";
                             case TestMonitor::POLL:
                                 return "poll";
                             default:
                                 return "poll_no_epoll";
                             }
                         });

/* ---- Monitor choice and switches ---- */

TEST(FdMonitor, io_uring_is_preferred_and_a_failed_set_up_falls_back)
{
    {
        TestAioContext ctx;
        EXPECT_NE(ctx->fdmon_ops, &fdmon_poll_ops);
        EXPECT_EQ(ctx->epollfd, -1) << "no epoll descriptor beside io_uring";
    }
    {
        TestAioContext ctx(TestMonitor::POLL);
        EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops);
        EXPECT_GE(ctx->epollfd, 0);
    }
    {
        CapturedOutput err(STDERR_FILENO);
        TestAioContext ctx(TestMonitor::POLL_NO_EPOLL);
        EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops);
        EXPECT_EQ(ctx->epollfd, -1);
        g_autofree char *expected =
            g_strdup_printf(AIO_MSG_EPOLL_CREATE_FAILED, strerror(EMFILE));
        EXPECT_EQ(err.take(), expected);
    }
}

class EpollUpgrade : public ::testing::TestWithParam<TestMonitor> {};

TEST_P(EpollUpgrade, sixty_four_descriptors_switch_plain_poll_to_epoll)
{
    CapturedOutput err(STDERR_FILENO);
    TestAioContext ctx(GetParam());
    std::vector<Efd> fds(EPOLL_ENABLE_THRESHOLD - 1);
    Probe p;
    p.efd = &fds[0];

    /* With the context's own notifier: 63 descriptors. */
    for (size_t i = 0; i < fds.size() - 1; i++) {
        aio_set_fd_handler(ctx, fds[i].fd, probe_read, nullptr, nullptr, nullptr, &p);
    }
    aio_poll(ctx, false);
    EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops);

    aio_set_fd_handler(ctx, fds.back().fd, probe_read, nullptr, nullptr, nullptr, &p);
    aio_poll(ctx, false);
    bool has_epoll = GetParam() == TestMonitor::POLL;
    EXPECT_EQ(ctx->fdmon_ops != &fdmon_poll_ops, has_epoll);

    /* Events, replacements and removals keep working under epoll. */
    fds[0].signal();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(p.reads, 1);
    aio_set_fd_handler(ctx, fds[0].fd, probe_read, nullptr, nullptr, nullptr, &p);
    fds[0].signal();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(p.reads, 2);
    for (Efd &f : fds) {
        remove_handler(ctx, f.fd);
    }
    fds[0].signal();
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(p.reads, 2);
    EXPECT_EQ(ctx->fdmon_ops != &fdmon_poll_ops, has_epoll);
}

INSTANTIATE_TEST_SUITE_P(AioPosix, EpollUpgrade,
                         ::testing::Values(TestMonitor::POLL, TestMonitor::POLL_NO_EPOLL),
                         [](const auto &info) {
                             return info.param == TestMonitor::POLL ? "with_epoll"
                                                                    : "without_epoll";
                         });

/* A descriptor epoll refuses (a regular file) sends the context back to plain poll. */
class EpollFailure : public ::testing::Test {
protected:
    EpollFailure() : ctx(TestMonitor::POLL), fds(EPOLL_ENABLE_THRESHOLD - 1)
    {
        p.efd = &fds[0];
        file = fileno(tmpfile_);
    }
    ~EpollFailure() override
    {
        for (Efd &f : fds) {
            remove_handler(ctx, f.fd);
        }
        remove_handler(ctx, file);
        aio_poll(ctx, false);
        fclose(tmpfile_);
    }

    void register_all()
    {
        for (Efd &f : fds) {
            aio_set_fd_handler(ctx, f.fd, probe_read, nullptr, nullptr, nullptr, &p);
        }
    }

    void expect_plain_poll_still_dispatches()
    {
        EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops);
        EXPECT_EQ(ctx->epollfd, -1) << "never tried again";
        int reads = p.reads;
        fds[1].signal();
        EXPECT_TRUE(aio_poll(ctx, true));
        EXPECT_EQ(p.reads, reads + 1);
    }

    TestAioContext ctx;
    std::vector<Efd> fds;
    Probe p;
    FILE *tmpfile_ = tmpfile();
    int file;
};

TEST_F(EpollFailure, a_refused_registration_after_the_upgrade)
{
    register_all();
    aio_poll(ctx, false);
    ASSERT_NE(ctx->fdmon_ops, &fdmon_poll_ops);

    /*
     * The home thread may be waiting on the epoll descriptor: it stays open
     * until that thread's next wait makes the switch.
     */
    aio_set_fd_handler(ctx, file, nothing_read, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GE(ctx->epollfd, 0);
    aio_poll(ctx, false);
    expect_plain_poll_still_dispatches();
}

TEST_F(EpollFailure, a_refused_descriptor_during_the_upgrade)
{
    aio_set_fd_handler(ctx, file, nothing_read, nullptr, nullptr, nullptr, nullptr);
    register_all();
    aio_poll(ctx, false); /* the regular file is readable at once */
    expect_plain_poll_still_dispatches();
}

TEST(FdMonitor, io_uring_frees_a_removed_handler_only_after_its_completion)
{
    TestAioContext ctx;
    Efd efd;
    Probe p;
    p.efd = &efd;

    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, nullptr, nullptr, &p);
    aio_poll(ctx, false); /* submits the POLL_ADD */
    remove_handler(ctx, efd.fd);

    /* Marked deleted, but the kernel may still hand its pointer back. */
    EXPECT_EQ(ctx.live_handlers(efd.fd), 0);
    EXPECT_EQ(ctx.retired_handlers(efd.fd), 1);
    EXPECT_TRUE(YLIST_EMPTY(&ctx->deleted_aio_handlers));

    /* The next waits submit the POLL_REMOVE and reap the cancelled poll. */
    efd.signal();
    for (int i = 0; i < 100 && ctx.retired_handlers(efd.fd); i++) {
        aio_poll(ctx, false);
    }
    EXPECT_EQ(ctx.retired_handlers(efd.fd), 0);
    EXPECT_EQ(p.reads, 0);
}

TEST(FdMonitor, handing_the_context_to_glib_drops_io_uring_and_frees_retired_handlers)
{
    TestAioContext ctx;
    Efd efd;
    Probe p;
    p.efd = &efd;

    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, nullptr, nullptr, &p);
    aio_poll(ctx, false);
    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(ctx.retired_handlers(efd.fd), 1);

    GSource *source = aio_get_g_source(ctx);
    EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops);
    EXPECT_EQ(ctx.retired_handlers(efd.fd), 0);
    EXPECT_EQ(yova_lockcnt_count(&ctx->list_lock), 0u) << "no walker left counted";

    /* Plain poll serves the live handler; removals free at once again. */
    efd.signal();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(p.reads, 1);
    remove_handler(ctx, efd.fd);
    EXPECT_EQ(ctx.retired_handlers(efd.fd), 0);
    g_source_unref(source);
}

TEST(FdMonitor, finalising_with_an_unsubmitted_removal_frees_the_handler)
{
    Efd efd;
    Probe p;
    p.efd = &efd;
    AioContext *ctx = aio_context_new(&error_abort);

    set_my_aiocontext(ctx);
    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, nullptr, nullptr, &p);
    aio_poll(ctx, false);
    remove_handler(ctx, efd.fd);
    set_my_aiocontext(nullptr);
    aio_context_unref(ctx); /* the leak checker sees a handler left behind */
}

/* ---- GLib dispatch of poll-ready handlers ---- */

TEST(FdMonitor, leaving_polling_for_glib_keeps_no_link_to_a_dead_ready_list)
{
    TestAioContext ctx(TestMonitor::POLL);
    Efd efd;
    Probe p;
    p.efd = &efd;

    aio_context_set_poll_params(ctx, 1000000, 0, 0, &error_abort);
    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, probe_poll, probe_poll_ready, &p);
    /*
     * Registering notified the context, which makes the next iteration a
     * non-blocking one; with only pollable handlers that one does not even
     * look at the descriptors.
     */
    EXPECT_FALSE(aio_poll(ctx, false));

    /* A first event puts the handler on the polling list. */
    efd.signal();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(p.reads, 1);

    /* Polling finds it ready: polling mode stays on after the iteration. */
    p.poll_result = true;
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(p.poll_readies, 1);
    EXPECT_TRUE(ctx->poll_started);

    /* GLib's prepare ends polling; the last poll finds the handler ready. */
    aio_prepare(ctx);
    EXPECT_FALSE(ctx->poll_started);
    AioHandler *node = YLIST_FIRST(&ctx->aio_handlers);
    ASSERT_EQ(node->pfd.fd, efd.fd);
    EXPECT_TRUE(node->poll_ready);
    EXPECT_FALSE(YLIST_IS_INSERTED(node, node_ready));

    /* GLib dispatch honours the flag. */
    p.poll_result = false;
    aio_dispatch(ctx);
    EXPECT_EQ(p.poll_readies, 2);
    remove_handler(ctx, efd.fd);
}

/* ---- Adaptive polling ---- */

TEST(AdaptivePolling, one_adjustment)
{
    const struct {
        int64_t max, grow, shrink, poll, block, expected;
    } cases[] = {
        /* Blocked no longer than polled: no change. */
        {100000, 0, 0, 8000, 8000, 8000},
        {100000, 0, 0, 8000, 10, 8000},
        /* Room to grow: from 0 to 4000, then by the factor (2 by default), capped. */
        {100000, 0, 0, 0, 1, 4000},
        {100000, 0, 0, 4000, 5000, 8000},
        {100000, 3, 0, 4000, 5000, 12000},
        {100000, 0, 0, 64000, 99999, 100000},
        {100000, INT64_MAX, 0, 8000, 9000, 100000},
        /* Blocked exactly the maximum: no change. */
        {100000, 0, 0, 8000, 100000, 8000},
        /* Blocked longer than the maximum: shrink, to 0 without a factor. */
        {100000, 0, 0, 64000, 100001, 0},
        {100000, 0, 4, 64000, 100001, 16000},
        {100000, 0, 4, 0, 100001, 0},
    };
    TestAioContext ctx(TestMonitor::POLL);
    AioHandler node = {};

    for (const auto &c : cases) {
        aio_context_set_poll_params(ctx, c.max, c.grow, c.shrink, &error_abort);
        node.poll_ns = c.poll;
        aio_adjust_polling_time(ctx, &node, c.block);
        EXPECT_EQ(node.poll_ns, c.expected)
            << "max " << c.max << " grow " << c.grow << " shrink " << c.shrink << " poll "
            << c.poll << " block " << c.block;
    }
}

TEST(AdaptivePolling, grows_while_blocks_stay_short_then_shrinks)
{
    /* A wide margin between each poll time and the maximum keeps scheduling noise out. */
    const int64_t max_ns = 16 * SCALE_MS;
    const int64_t grow = 4;
    TestAioContext ctx(TestMonitor::POLL);
    Efd efd;
    Probe p;
    p.efd = &efd;

    aio_context_set_poll_params(ctx, max_ns, grow, 2, &error_abort);
    aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, probe_poll, probe_poll_ready, &p);
    AioHandler *node = YLIST_FIRST(&ctx->aio_handlers);
    ASSERT_EQ(node->pfd.fd, efd.fd);
    EXPECT_FALSE(aio_poll(ctx, false)); /* takes the registration's notification */

    /*
     * The poll function never finds anything, so each iteration busy-polls
     * for the handler's whole poll time and then finds the descriptor ready:
     * it blocked a little longer than it polled. An iteration that took less
     * than the maximum in all must have grown the poll time; one that took
     * longer (the test was descheduled) may have shrunk it instead.
     */
    int64_t poll_ns = 0;
    for (int i = 0; poll_ns < max_ns; i++) {
        ASSERT_LT(i, 100) << "the poll time never reached the maximum";
        int64_t grown = poll_ns ? MIN(poll_ns * grow, max_ns) : 4000;
        int64_t shrunk = poll_ns / 2;
        int64_t start = get_clock();

        efd.signal();
        EXPECT_TRUE(aio_poll(ctx, true));
        bool short_block = get_clock() - start < max_ns;
        if (short_block) {
            ASSERT_EQ(node->poll_ns, grown) << "from " << poll_ns;
        } else {
            ASSERT_TRUE(node->poll_ns == grown || node->poll_ns == shrunk)
                << "from " << poll_ns;
        }
        poll_ns = node->poll_ns;
    }
    EXPECT_GT(p.polls, 0);

    /* Polling for the maximum makes the block longer than the maximum. */
    efd.signal();
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(node->poll_ns, max_ns / 2);

    /* New parameters start every handler over. */
    aio_context_set_poll_params(ctx, max_ns, 0, 0, &error_abort);
    EXPECT_EQ(node->poll_ns, 0);
    remove_handler(ctx, efd.fd);
}

TEST(AdaptivePolling, a_zero_maximum_never_busy_polls)
{
    for (TestMonitor monitor : {TestMonitor::IO_URING, TestMonitor::POLL}) {
        TestAioContext ctx(monitor);
        Efd efd;
        Probe p;
        p.efd = &efd;

        aio_set_fd_handler(ctx, efd.fd, probe_read, nullptr, probe_poll, probe_poll_ready, &p);
        EXPECT_FALSE(aio_poll(ctx, false));
        for (int i = 0; i < 5; i++) {
            efd.signal();
            EXPECT_TRUE(aio_poll(ctx, true));
        }
        EXPECT_EQ(p.reads, 5);
        EXPECT_EQ(p.polls, 0);
        EXPECT_FALSE(ctx->poll_started);
        remove_handler(ctx, efd.fd);
    }
}

} // namespace

} // namespace aio_posix_test
