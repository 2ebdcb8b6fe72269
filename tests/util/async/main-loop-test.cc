/*
 * The main loop: the I/O-handler context on demand before the main loop
 * starts (first: it needs a process whose main loop is not running yet),
 * its two contexts as GLib sources, one iteration with the poll notifiers,
 * its timers, blocked signals delivered from the loop, waiting for other
 * contexts, and the "main-loop" object with its limits.
 */
#include "util/async/main-loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/event-loop.h"
#include "tests/support/host-os.h"
#include "tests/support/main-loop.h"
#include "util/async/aio-messages.h"
#include "util/async/aio-wait.h"
#include "util/async/main-loop-messages.h"
#include "yom/event-loop-base.h"
#include "yom/user-creatable.h"

namespace main_loop_test {

namespace {

// Runs the real main loop one iteration at a time and checks which callbacks it reaches.
// main_loop_wait(1) does not block, while main_loop_wait(0) may sleep until a descriptor, timer or
// bottom half is ready, so tests that wait for a callback repeat it until a flag or log changes.
// The first test needs a process without a main context and must run before those of MainLoopTest,
// whose SetUp starts the loop. Start-up failures and refused calls run in child processes, because
// they end the process or need its loop not yet started.
struct Counted {
    int fd;
    int reads;
};

void counted_read(void *opaque)
{
    Counted *c = static_cast<Counted *>(opaque);
    uint64_t value;
    // Reading an eventfd returns its 8-byte counter and sets it back to zero, so one write leads
    // to one counted read. With nothing to read, the non-blocking descriptor gives -1 and the
    // count stays.
    if (read(c->fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {
        c->reads++;
    }
}

TEST(MainLoop, the_io_handler_context_is_created_once_and_serves_plain_handlers)
{
    AioContext *io = iohandler_get_aio_context();
    AioContext *other = nullptr;

    ASSERT_NE(io, nullptr);
    EXPECT_EQ(iohandler_get_aio_context(), io);
    // Asking from a second thread shows that the context belongs to the process and not to the
    // calling thread.
    std::thread([&] { other = iohandler_get_aio_context(); }).join();
    EXPECT_EQ(other, io);

    Counted c = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), 0};
    yova_set_fd_handler(c.fd, counted_read, nullptr, &c);
    uint64_t one = 1;
    ASSERT_EQ(write(c.fd, &one, sizeof(one)), (ssize_t)sizeof(one));

    /* Without a main context, a thread without a context of its own runs it. */
    ASSERT_EQ(yova_get_aio_context(), nullptr);
    // A blocking poll may return for some other event, so the loop goes by the handler's count and
    // not by the result.
    while (c.reads == 0) {
        aio_poll(io, true);
    }
    EXPECT_EQ(c.reads, 1);

    // Null handlers remove the descriptor from the context. The write below makes it readable
    // again, and a handler still in place would raise the count to 2.
    yova_set_fd_handler(c.fd, nullptr, nullptr, nullptr);
    ASSERT_EQ(write(c.fd, &one, sizeof(one)), (ssize_t)sizeof(one));
    // Polls until there is no progress left, so a late call would have shown by now.
    while (aio_poll(io, false)) {
    }
    EXPECT_EQ(c.reads, 1);
    close(c.fd);
}


constexpr int64_t MS = SCALE_MS;

// The main loop starts once per process, so its contexts are shared by these tests. Each test has
// to remove the notifiers, handlers and timers it adds, many of which point into its own stack
// frame.
class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { test_main_loop_init(); }
};

// The child exits with 0 only if both hold: there is still no main context, and setting the
// property failed with the "not ready" message. The object types are registered before
// object_new() has to find one.
TEST(MainLoopBeforeInit, notify_and_update_do_nothing_without_the_main_context)
{
    /* In a fresh process: the main loop of this one may be running already. */
    EXPECT_EXIT(
        {
            yova_notify_event();
            module_call_init(MODULE_INIT_OBJECT_TYPE);
            Object *obj = object_new(TYPE_MAIN_LOOP);
            Error *err = nullptr;
            object_property_set_int(obj, "aio-max-batch", 3, &err);
            bool not_ready = take_error(err) == MAIN_LOOP_MSG_NOT_READY;
            object_unref(obj);
            exit(yova_get_aio_context() == nullptr && not_ready ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/*
 * Start-up failures, each in a fresh process (the main loop starts once):
 * the exit code is the negated result, the error text goes to stderr.
 */
void init_and_exit_with_result(const struct rlimit *restore = nullptr)
{
    Error *err = nullptr;
    int ret = yova_init_main_loop(&err);

    if (restore) {
        setrlimit(RLIMIT_NOFILE, restore); /* the exit path needs descriptors */
    }
    if (err) {
        // EXPECT_EXIT matches its pattern against the child's stderr, so the message has to be
        // printed there.
        fprintf(stderr, "%s\n", take_error(err).c_str());
    }
    // A result of -EMFILE becomes exit code EMFILE. A start-up that succeeds exits with 0 and so
    // fails the tests below.
    exit(-ret);
}

void init_without_descriptors()
{
    struct rlimit saved, limit;

    /* Every descriptor above the standard three is refused. */
    getrlimit(RLIMIT_NOFILE, &saved);
    limit = saved;
    // The limit is one more than the highest number allowed: with 3, descriptors 0 to 2 remain and
    // opening another fails with EMFILE. Only the soft limit drops, so it can be raised again
    // later.
    limit.rlim_cur = 3;
    setrlimit(RLIMIT_NOFILE, &limit);
    init_and_exit_with_result(&saved);
}

int eventfd_calls;

int eventfd_once(unsigned int initval, int flags)
{
    // The first call sees 0 and creates a real descriptor; the second sees 1 and fails. The count
    // starts at 0 in each child that uses it.
    if (eventfd_calls++ == 0) {
        return eventfd(initval, flags);
    }
    errno = EMFILE;
    return -1;
}

void init_without_a_second_context()
{
    /* The I/O-handler context gets its notifier, the main context does not. */
    yova_host_os.eventfd = eventfd_once;
    init_and_exit_with_result();
}

TEST(MainLoopInitFailure, without_a_signal_descriptor)
{
    EXPECT_EXIT(init_without_descriptors(), ::testing::ExitedWithCode(EMFILE),
                "^failed to create signalfd: Too many open files\n$");
}

TEST(MainLoopInitFailure, without_the_main_context)
{
    // The exit code is the same as in the test above; the message tells which step failed.
    EXPECT_EXIT(init_without_a_second_context(), ::testing::ExitedWithCode(EMFILE),
                AIO_MSG_NOTIFIER_FAILED);
}

TEST_F(MainLoopTest, contexts_are_named_sources_of_the_default_context)
{
    struct {
        AioContext *ctx;
        const char *name;
    } sources[] = {{yova_get_aio_context(), "aio-context"},
                   {iohandler_get_aio_context(), "io-handler"}};

    ASSERT_NE(yova_get_aio_context(), nullptr);
    EXPECT_NE(yova_get_aio_context(), iohandler_get_aio_context());
    // The test runs on the thread that started the main loop, where the current context is the
    // main one.
    EXPECT_EQ(yova_get_current_aio_context(), yova_get_aio_context());
    for (const auto &s : sources) {
        // Returns a reference that the caller owns, released at the end of each round.
        GSource *src = aio_get_g_source(s.ctx);
        EXPECT_STREQ(g_source_get_name(src), s.name);
        EXPECT_EQ(g_source_get_context(src), g_main_context_default());
        g_source_unref(src);
    }
}

/* Records each call: state and timeout as seen, optionally lowering the timeout or adding an fd. */
struct PollRecorder {
    // Embedded, so that record() can get from the notifier back to its recorder. The recorder must
    // stay in place while the notifier is registered.
    Notifier notifier;
    std::vector<std::pair<MainLoopPollState, uint32_t>> calls;
    // The highest value means "leave the timeout alone", since no timeout is greater.
    uint32_t lower_to = UINT32_MAX;
    // A negative number means that no descriptor is added.
    int add_fd = -1;
    int add_fd_index = -1;
    gushort revents = 0;

    PollRecorder() { notifier.notify = record; }

    static void record(Notifier *n, void *data)
    {
        PollRecorder *r = container_of(n, PollRecorder, notifier);
        MainLoopPollInfo *info = static_cast<MainLoopPollInfo *>(data);

        // Stored before any change below, so the log shows the timeout as it came in.
        r->calls.push_back({info->state, info->timeout});
        // Any state other than "fill" comes after the poll, when the array holds the results. The
        // descriptor's result is then read from the place noted while filling.
        if (info->state != MAIN_LOOP_POLL_FILL) {
            if (r->add_fd_index >= 0) {
                r->revents = g_array_index(info->pollfds, GPollFD, r->add_fd_index).revents;
            }
            return;
        }
        // Lowers the timeout but never raises it, so a shorter one set by another notifier still
        // holds.
        if (r->lower_to < info->timeout) {
            info->timeout = r->lower_to;
        }
        if (r->add_fd >= 0) {
            GPollFD pfd = {.fd = r->add_fd, .events = G_IO_IN, .revents = 0};
            // The length before appending is the index of the new entry. An index stays valid when
            // the array grows and moves; a pointer would not.
            r->add_fd_index = info->pollfds->len;
            g_array_append_val(info->pollfds, pfd);
        }
    }
};

TEST_F(MainLoopTest, nonblocking_iteration_calls_notifiers_before_and_after)
{
    PollRecorder first, second;
    std::string order;

    main_loop_poll_add_notifier(&first.notifier);
    main_loop_poll_add_notifier(&second.notifier);

    gint64 start = g_get_monotonic_time();
    // Non-blocking, so the notifiers see a timeout of 0 and the call must return well within a
    // second, given here in microseconds.
    main_loop_wait(1);
    EXPECT_LT(g_get_monotonic_time() - start, 1000000);

    for (PollRecorder *r : {&first, &second}) {
        ASSERT_EQ(r->calls.size(), 2u);
        EXPECT_EQ(r->calls[0], std::make_pair(MAIN_LOOP_POLL_FILL, 0u));
        EXPECT_EQ(r->calls[1].first, MAIN_LOOP_POLL_OK);
    }

    main_loop_poll_remove_notifier(&first.notifier);
    main_loop_wait(1);
    // The removed notifier stays at its 2 calls, while the other gets 2 more, one on each side of
    // the poll.
    EXPECT_EQ(first.calls.size(), 2u);
    EXPECT_EQ(second.calls.size(), 4u);
    main_loop_poll_remove_notifier(&second.notifier);
}

TEST_F(MainLoopTest, notifier_timeout_bounds_a_blocking_wait)
{
    PollRecorder r;

    main_loop_wait(1); /* whatever start-up left pending */
    // In milliseconds: the checks below expect at least 5000 us to pass.
    r.lower_to = 5;
    main_loop_poll_add_notifier(&r.notifier);
    gint64 start = g_get_monotonic_time();
    main_loop_wait(0);
    gint64 elapsed = g_get_monotonic_time() - start;
    main_loop_poll_remove_notifier(&r.notifier);

    // The loop itself sets no limit here, so the 5 ms can only come from the notifier.
    EXPECT_EQ(r.calls[0], std::make_pair(MAIN_LOOP_POLL_FILL, (uint32_t)UINT32_MAX));
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 1000000);
}

TEST_F(MainLoopTest, notifier_descriptors_are_polled_with_glib_s)
{
    PollRecorder r;
    int fds[2];

    ASSERT_EQ(pipe(fds), 0);
    // Written before the wait, so the read end is ready at once and the blocking call cannot hang.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    r.add_fd = fds[0];
    main_loop_poll_add_notifier(&r.notifier);
    main_loop_wait(0); /* returns: the pipe is readable */
    main_loop_poll_remove_notifier(&r.notifier);

    EXPECT_EQ(r.calls[1].first, MAIN_LOOP_POLL_OK);
    EXPECT_TRUE(r.revents & G_IO_IN);
    close(fds[0]);
    close(fds[1]);
}

// Used for timers, bottom halves and descriptors alike; @opaque must point to a bool that outlives
// the registration.
void set_flag(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

TEST_F(MainLoopTest, runs_the_main_loop_timers_and_bottom_halves)
{
    bool timer_fired = false, bh_ran = false;
    YOVATimer timer;

    timer_init_full(&timer, nullptr, YOVA_CLOCK_REALTIME, SCALE_NS, 0, set_flag, &timer_fired);
    // The deadline is absolute: the current time in nanoseconds plus 1 ms.
    timer_mod_ns(&timer, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + MS);
    /* The timer's deadline bounds the blocking wait. */
    while (!timer_fired) {
        main_loop_wait(0);
    }

    YOVABH *bh = yova_bh_new_full(set_flag, &bh_ran, "test", nullptr);
    yova_bh_schedule(bh);
    // A scheduled bottom half keeps this wait from sleeping, so one iteration is enough.
    main_loop_wait(0);
    EXPECT_TRUE(bh_ran);
    yova_bh_delete(bh);
    // The timer lives on the stack and must be taken down before the function returns.
    timer_deinit(&timer);
}

TEST_F(MainLoopTest, fd_handlers_run_in_the_io_handler_context)
{
    int fds[2];
    bool read_ready = false;

    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // set_flag leaves the byte in the pipe, so the handler may run more than once before it is
    // removed. Setting the flag again changes nothing.
    yova_set_fd_handler(fds[0], set_flag, nullptr, &read_ready);
    while (!read_ready) {
        main_loop_wait(0);
    }
    // Removed before the descriptors are closed, or the loop would go on polling a number that is
    // closed or belongs to another file.
    yova_set_fd_handler(fds[0], nullptr, nullptr, nullptr);
    close(fds[0]);
    close(fds[1]);
}

// Global because the handler receives the notifier alone, with no pointer for the test's own data.
EventNotifier *notified;

void record_notifier(EventNotifier *e)
{
    // Without clearing, the notifier stays readable and the loop would call the handler again.
    event_notifier_test_and_clear(e);
    notified = e;
}

TEST_F(MainLoopTest, event_notifier_handler_gets_its_notifier)
{
    EventNotifier e;

    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    notified = nullptr;
    event_notifier_set_handler(&e, record_notifier);
    event_notifier_set(&e);
    while (!notified) {
        main_loop_wait(0);
    }
    EXPECT_EQ(notified, &e);
    // The handler goes first, while the notifier's descriptor is still open.
    event_notifier_set_handler(&e, nullptr);
    event_notifier_cleanup(&e);
}

/* ---- Signals ---- */

std::vector<std::string> signal_log;

void siginfo_handler(int sig, siginfo_t *info, void *)
{
    // Building strings and growing a vector is not allowed in an asynchronous signal handler. It
    // works here because the loop calls this as an ordinary function. raise() makes the process
    // its own sender, hence "self".
    signal_log.push_back(std::string(strsignal(sig)) + " pid " +
                         (info->si_pid == getpid() ? "self" : "other"));
}

void plain_handler(int sig)
{
    signal_log.push_back(strsignal(sig));
}

// Installs a signal action and puts the old one back at the end of the scope, so that a failed
// assertion does not leave a test handler in place.
struct ScopedAction {
    int sig;
    struct sigaction old;

    ScopedAction(int sig, struct sigaction action) : sig(sig) { sigaction(sig, &action, &old); }
    ~ScopedAction() { sigaction(sig, &old, nullptr); }
};

TEST_F(MainLoopTest, blocked_signals_reach_their_handlers_from_the_loop)
{
    struct sigaction with_info = {}, plain = {}, ignored = {};

    with_info.sa_sigaction = siginfo_handler;
    with_info.sa_flags = SA_SIGINFO;
    plain.sa_handler = plain_handler;
    ignored.sa_handler = SIG_IGN;
    ScopedAction io(SIGIO, with_info), alrm(SIGALRM, plain), bus(SIGBUS, ignored);

    signal_log.clear();
    // Raised in a different order from the expected log: SIGIO comes first here but last there, as
    // its number is higher than that of SIGALRM.
    raise(SIGIO);
    raise(SIGBUS); /* ignored: read from the descriptor, nothing called */
    raise(SIGALRM);
    EXPECT_TRUE(signal_log.empty()); /* blocked: nothing ran asynchronously */

    // Two entries and not three, because the ignored SIGBUS logs nothing.
    while (signal_log.size() < 2) {
        main_loop_wait(0);
    }
    /* The kernel hands pending signals over lowest number first. */
    std::vector<std::string> expected = {strsignal(SIGALRM),
                                         std::string(strsignal(SIGIO)) + " pid self"};
    EXPECT_EQ(signal_log, expected);
}

/* ---- Waiting ---- */

TEST_F(MainLoopTest, kick_wakes_the_main_context_only_while_somebody_waits)
{
    AioContext *ctx = yova_get_aio_context();

    // Uses up work left by earlier tests, so that the results below depend on the kick alone.
    while (aio_poll(ctx, false)) {
    }
    aio_wait_kick();
    EXPECT_FALSE(aio_poll(ctx, false));

    // Counts the test as a waiter by hand. The kick schedules its bottom half only while this
    // count is above zero, and the half stays scheduled after the count drops again.
    aio_wait_num_waiters().fetch_add(1);
    aio_wait_kick();
    aio_wait_num_waiters().fetch_sub(1);
    EXPECT_TRUE(aio_poll(ctx, false)); /* the dummy bottom half */
}

TEST_F(MainLoopTest, kick_after_a_barrier_wakes_the_main_context_only_while_somebody_waits)
{
    AioContext *ctx = yova_get_aio_context();

    while (aio_poll(ctx, false)) {
    }
    // This variant follows the same rule: without a waiter it schedules nothing.
    aio_wait_kick_after_barrier();
    EXPECT_FALSE(aio_poll(ctx, false));

    aio_wait_num_waiters().fetch_add(1);
    aio_wait_kick_after_barrier();
    aio_wait_num_waiters().fetch_sub(1);
    EXPECT_TRUE(aio_poll(ctx, false));
}

TEST_F(MainLoopTest, wait_while_polls_the_callers_own_context)
{
    TestAioContext own;
    bool done = false;

    aio_bh_schedule_oneshot_full(own, set_flag, &done, "test");
    // The result tells whether there was anything to wait for. The first call polls until the
    // bottom half sets the flag and gives true; the second finds the flag set and gives false.
    EXPECT_TRUE(AIO_WAIT_WHILE(own, !done));
    EXPECT_TRUE(done);
    EXPECT_FALSE(AIO_WAIT_WHILE(own, !done));
    // Back at zero: a count left behind would make later kicks wake the main context for nobody.
    EXPECT_EQ(aio_wait_num_waiters().load(), 0u);
}

void never_called(void *)
{
    ADD_FAILURE();
}

void wait_from_another_context()
{
    // Makes the thread's current context differ from the main one, which is what the assertion
    // refuses.
    TestAioContext own;
    aio_wait_bh_oneshot(own, never_called, nullptr);
}

TEST_F(MainLoopTest, waiting_for_a_bottom_half_outside_the_main_context_is_refused)
{
    // The pattern is a regular expression, so the parentheses of the asserted text are escaped.
    EXPECT_DEATH(wait_from_another_context(),
                 "yova_get_current_aio_context\\(\\) == yova_get_aio_context\\(\\)");
}

/* ---- The "main-loop" object ---- */

std::string set_int(Object *obj, const char *name, int64_t value)
{
    Error *err = nullptr;

    object_property_set_int(obj, name, value, &err);
    // Success gives TEST_NO_ERROR and failure the message, so callers compare both in the same
    // way.
    return take_error(err);
}

std::string complete(Object *obj)
{
    Error *err = nullptr;

    user_creatable_complete(USER_CREATABLE(obj), &err);
    return take_error(err);
}

/* One test: the single "main-loop" object lives as long as the process. */
TEST_F(MainLoopTest, main_loop_object_sets_limits_and_exists_once)
{
    AioContext *ctx = yova_get_aio_context();
    Object *obj = object_new(TYPE_MAIN_LOOP);

    EXPECT_EQ(object_property_get_int(obj, "thread-pool-max", &error_abort), 8);
    EXPECT_EQ(object_property_get_int(obj, "thread-pool-min", &error_abort), 0);
    EXPECT_EQ(object_property_get_int(obj, "aio-max-batch", &error_abort), 0);

    EXPECT_EQ(set_int(obj, "thread-pool-max", 4), TEST_NO_ERROR);
    EXPECT_EQ(set_int(obj, "aio-max-batch", 16), TEST_NO_ERROR);
    EXPECT_EQ(complete(obj), TEST_NO_ERROR);
    // The limits set on the object have reached the main context once it is complete.
    EXPECT_EQ(ctx->thread_pool_max, 4);
    EXPECT_EQ(ctx->aio_max_batch, 16);

    /* Negative values are refused and leave the value as it was. */
    EXPECT_EQ(set_int(obj, "thread-pool-max", -1),
              "thread-pool-max value must be in range [0, 9223372036854775807]");
    EXPECT_EQ(object_property_get_int(obj, "thread-pool-max", &error_abort), 4);

    /* Limits the context refuses: the context keeps its own. */
    EXPECT_EQ(set_int(obj, "thread-pool-min", 5), AIO_MSG_BAD_POOL_PARAMS);
    EXPECT_EQ(ctx->thread_pool_min, 0);
    // 5 was refused because it exceeds the maximum of 4; 2 fits and reaches the context at once,
    // without completing the object again.
    EXPECT_EQ(set_int(obj, "thread-pool-min", 2), TEST_NO_ERROR);
    EXPECT_EQ(ctx->thread_pool_min, 2);
    EXPECT_EQ(set_int(obj, "thread-pool-min", 0), TEST_NO_ERROR);

    EXPECT_FALSE(user_creatable_can_be_deleted(USER_CREATABLE(obj)));

    Object *second = object_new(TYPE_MAIN_LOOP);
    // Creating a second object works; completing it is what fails.
    EXPECT_EQ(complete(second), MAIN_LOOP_MSG_ONE_INSTANCE);
    object_unref(second);

    /* The base type cannot be instantiated. */
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_EVENT_LOOP_BASE)));
    // The main context outlives this test, so its pool limits go back to the defaults of 0 and 8.
    aio_context_set_thread_pool_params(ctx, 0, 8, &error_abort);
    object_unref(obj);
}

} // namespace

} // namespace main_loop_test
