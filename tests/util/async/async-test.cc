/*
 * Event-loop contexts and bottom halves: scheduling order, cancel and
 * delete, nested passes, timeouts, the notify-me protocol, the GLib source,
 * creation failures, finalisation and request records.
 */
#include "util/async/aio.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/protocols/raw-aio.h"
#include "tests/support/capture.h"
#include "tests/support/event-loop.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/async/main-loop.h"
#include "util/module.h"

namespace async_test {

namespace {

/* Bottom halves that log their name when they run. */
class BottomHalves : public ::testing::Test {
protected:
    // Serves as the callback's opaque argument. Each one is a heap object, so its address stays
    // the same when the vector of pointers grows.
    struct Named {
        BottomHalves *self;
        std::string name;
        YOVABH *bh;
    };

    // The name is logged before on_run is called, so whatever a nested pass runs from on_run
    // appears after this name in the log.
    static void log_run(void *opaque)
    {
        Named *n = static_cast<Named *>(opaque);
        n->self->log.push_back(n->name);
        // An unset std::function tests false; calling it would throw, and most tests leave on_run
        // unset.
        if (n->self->on_run) {
            n->self->on_run(n);
        }
    }

    // The record must exist before the bottom half because its address is the callback argument.
    // The fixture keeps both until TearDown, which deletes every bottom half made here; a test
    // that deletes its own creates it directly instead.
    YOVABH *bh(const char *name)
    {
        named.push_back(new Named{this, name, nullptr});
        named.back()->bh = aio_bh_new_full(ctx, log_run, named.back(), name, nullptr);
        return named.back()->bh;
    }

    // Works in three steps whose order matters. Deleting only marks a bottom half, the pass then
    // frees the marked ones, and only after that can the records they point to go. The context is
    // destroyed later, with the fixture, and its finalisation aborts if a bottom half is still
    // undeleted.
    void TearDown() override
    {
        for (Named *n : named) {
            yova_bh_delete(n->bh);
        }
        aio_bh_poll(ctx);
        for (Named *n : named) {
            delete n;
        }
    }

    TestAioContext ctx;
    std::vector<std::string> log;
    std::vector<Named *> named;
    std::function<void(Named *)> on_run;
};

// A pass takes the most recently scheduled bottom half first. The second pass returns false
// because running one also ends its scheduled state.
TEST_F(BottomHalves, scheduled_a_b_c_run_c_b_a)
{
    YOVABH *a = bh("a"), *b = bh("b"), *c = bh("c");

    yova_bh_schedule(a);
    yova_bh_schedule(b);
    yova_bh_schedule(c);
    EXPECT_TRUE(aio_bh_poll(ctx));
    EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_FALSE(aio_bh_poll(ctx));
}

TEST_F(BottomHalves, a_double_schedule_runs_once)
{
    YOVABH *a = bh("a");

    yova_bh_schedule(a);
    // Scheduling one that is already pending changes nothing; the request is a flag, not a count.
    yova_bh_schedule(a);
    EXPECT_TRUE(aio_bh_poll(ctx));
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(aio_bh_poll(ctx));
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(BottomHalves, a_cancelled_one_is_skipped_and_kept)
{
    YOVABH *a = bh("a");

    yova_bh_schedule(a);
    yova_bh_cancel(a);
    // -1 means no limit on the wait. A cancelled bottom half must not pull this down to 0, or the
    // loop would spin without anything to run.
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    EXPECT_FALSE(aio_bh_poll(ctx));
    EXPECT_TRUE(log.empty());

    /* Still allocated and usable: it runs when scheduled again. */
    yova_bh_schedule(a);
    // Uses aio_poll rather than aio_bh_poll, which shows that a full loop iteration runs bottom
    // halves too.
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
}

TEST_F(BottomHalves, a_deleted_one_is_not_run_and_freed_by_the_next_pass)
{
    // Made without bh(), so TearDown does not delete them a second time. The null argument makes a
    // wrong run obvious, since log_run would dereference it.
    YOVABH *a = aio_bh_new_full(ctx, log_run, nullptr, "a", nullptr);
    YOVABH *b = aio_bh_new_full(ctx, log_run, nullptr, "b", nullptr);

    /* Scheduled, then deleted before the pass; and deleted never scheduled. */
    yova_bh_schedule(a);
    yova_bh_delete(a);
    yova_bh_delete(b);
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    // Freeing deleted bottom halves is not progress, so the pass still returns false.
    EXPECT_FALSE(aio_bh_poll(ctx));
    EXPECT_TRUE(log.empty());
    /* The leak checker reports them if the pass did not free them. */
}

// The argument is the address of the variable holding the bottom half, because the pointer itself
// is not known until creation has returned.
void delete_self(void *opaque)
{
    YOVABH **self = static_cast<YOVABH **>(opaque);
    yova_bh_delete(*self);
    *self = nullptr;
}

TEST_F(BottomHalves, a_callback_may_delete_its_own_bottom_half)
{
    YOVABH *self = nullptr;

    self = aio_bh_new_full(ctx, delete_self, &self, "self", nullptr);
    yova_bh_schedule(self);
    // Running the callback counts as progress even though the bottom half is gone afterwards. The
    // pass therefore has to keep it valid until its callback returns.
    EXPECT_TRUE(aio_bh_poll(ctx));
    EXPECT_EQ(self, nullptr);
    EXPECT_FALSE(aio_bh_poll(ctx));
}

// Shared by bottom halves and a timer, as both take a callback with one opaque pointer. The leak
// tests pass null, which is fine only because the callback never runs there.
void count(void *opaque)
{
    ++*static_cast<int *>(opaque);
}

TEST_F(BottomHalves, a_oneshot_runs_once_and_is_freed)
{
    int runs = 0;

    aio_bh_schedule_oneshot_full(ctx, count, &runs, "oneshot");
    // A pending bottom half makes the timeout 0, so the blocking aio_poll below returns at once
    // instead of sleeping.
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(runs, 1);
    // Must not block: with the oneshot gone there is nothing left that would end the wait.
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(runs, 1);
}

// The outer pass has taken c, b and a. While c runs, it schedules d and starts a nested pass,
// which first runs b and a from the outer batch and then d. The outer pass finds nothing left,
// giving c, b, a, d rather than c, d, b, a.
TEST_F(BottomHalves, a_nested_pass_first_finishes_the_outer_batch)
{
    YOVABH *a = bh("a"), *b = bh("b"), *c = bh("c"), *d = bh("d");

    on_run = [&](Named *n) {
        // Only c nests; the hook is also called for b, a and d, where it must do nothing.
        if (n->name == "c") {
            yova_bh_schedule(d);
            EXPECT_TRUE(aio_bh_poll(ctx));
        }
    };
    yova_bh_schedule(a);
    yova_bh_schedule(b);
    yova_bh_schedule(c);
    EXPECT_TRUE(aio_bh_poll(ctx));
    EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a", "d"}));
}

// Timeouts are in nanoseconds, so 10000000 is 10 ms. The values step through -1 with nothing
// pending, 10 ms with an idle one, 0 once a normal one joins it, and 10 ms again after the normal
// one is cancelled.
TEST_F(BottomHalves, idle_ones_bound_the_timeout_to_10_ms)
{
    YOVABH *idle = bh("idle"), *busy = bh("busy");

    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    yova_bh_schedule_idle(idle);
    EXPECT_EQ(aio_compute_timeout(ctx), 10000000);
    yova_bh_schedule(busy);
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    yova_bh_cancel(busy);
    EXPECT_EQ(aio_compute_timeout(ctx), 10000000);

    /* An idle bottom half runs but is no progress. */
    EXPECT_FALSE(aio_bh_poll(ctx));
    EXPECT_EQ(log, (std::vector<std::string>{"idle"}));
    // Idle ones also lose their scheduled state by running, so the wait is unlimited again.
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
}

TEST_F(BottomHalves, the_timeout_follows_the_earliest_timer)
{
    int runs = 0;
    YOVATimer t;

    timer_init_full(&t, &ctx->tlg, YOVA_CLOCK_REALTIME, SCALE_NS, 0, count, &runs);
    // Armed one second ahead. Some time passes before the timeout is computed, so the result is
    // checked as a range from just above 0 to one second, not as an exact value.
    timer_mod_ns(&t, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + NANOSECONDS_PER_SECOND);
    int64_t timeout = aio_compute_timeout(ctx);
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, NANOSECONDS_PER_SECOND);

    // The shorter limit wins: 10 ms for the idle bottom half against almost one second for the
    // timer.
    yova_bh_schedule_idle(bh("idle"));
    EXPECT_EQ(aio_compute_timeout(ctx), 10000000);

    /* A due timer ends a blocking aio_poll at once and runs. */
    timer_mod_ns(&t, 0);
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(runs, 1);
    // The timer is a local variable attached to the context's timer lists, which outlive this
    // function, so it has to be detached before it goes out of scope.
    timer_deinit(&t);
}

TEST_F(BottomHalves, reentrancy_guard_is_raised_while_the_callback_runs)
{
    MemReentrancyGuard guard = {false};
    std::vector<bool> seen;
    YOVABH *g;

    module_call_init(MODULE_INIT_TRACE_GROUP);
    // Tracing is switched on for this event only and switched off again below, so later tests in
    // the same process do not print it.
    trace_event_set_state_dynamic(trace_event_name("reentrant_aio"), true);
    yova_set_log(0);

    // Samples the flag from inside the callback, the only moment at which the first run would show
    // it raised.
    on_run = [&](Named *) { seen.push_back(guard.engaged_in_io); };
    // Built by hand because bh() passes no guard, but still added to named so that TearDown cleans
    // it up.
    named.push_back(new Named{this, "guarded", nullptr});
    g = named.back()->bh = aio_bh_new_full(ctx, log_run, named.back(), "guarded", &guard);

    CapturedOutput err(STDERR_FILENO);
    yova_bh_schedule(g);
    aio_bh_poll(ctx);
    // The first run started with the flag clear, so it is clear again afterwards.
    EXPECT_FALSE(guard.engaged_in_io);

    /* Re-entered while the device is busy: traced, and the flag restored. */
    guard.engaged_in_io = true;
    yova_bh_schedule(g);
    aio_bh_poll(ctx);
    // The second run started with the flag set and must leave it set; clearing it would end the
    // busy state of the outer user too early.
    EXPECT_TRUE(guard.engaged_in_io);
    std::string text = err.take();
    trace_event_set_state_dynamic(trace_event_name("reentrant_aio"), false);

    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
    // One line is expected for two runs, as only the second found the flag already raised.
    g_autofree char *expected =
        g_strdup_printf("reentrant_aio ctx %p name guarded\n", (void *)(AioContext *)ctx);
    EXPECT_EQ(text, expected);
}

/* ---- Contexts ---- */

TEST(AioContextTest, a_new_context_is_current_with_its_notifier_timer_lists_and_default_limits)
{
    TestAioContext ctx;

    EXPECT_EQ(ctx->thread_pool_min, 0);
    EXPECT_EQ(ctx->thread_pool_max, 8);
    EXPECT_EQ(ctx->poll_max_ns, 0);
    EXPECT_NE(ctx->bdrv_graph, nullptr);
    EXPECT_EQ(ctx->bdrv_graph->reader_count, 0u);
    EXPECT_TRUE(ctx->notifier.initialized);
    // The context watches its own notifier, so another thread's write to that descriptor can end a
    // blocking poll.
    EXPECT_EQ(ctx.live_handlers(event_notifier_get_fd(&ctx->notifier)), 1);
    EXPECT_EQ(ctx->poll_disable_cnt, 0) << "the notifier has a poll function";
    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        EXPECT_NE(ctx->tlg.tl[type], nullptr);
    }
    EXPECT_EQ(yova_get_current_aio_context(), (AioContext *)ctx);
    EXPECT_TRUE(in_aio_context_home_thread(ctx));
}

TEST(AioContextTest, aio_poll_with_nothing_to_do_does_not_block)
{
    TestAioContext ctx;

    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST(AioContextTest, notify_writes_the_notifier_only_for_a_waiter)
{
    TestAioContext ctx;

    aio_notify(ctx);
    // With notify_me at 0 only the flag is set, which saves a system call when no thread is
    // sleeping.
    EXPECT_TRUE(ctx->notified);
    EXPECT_FALSE(event_notifier_test_and_clear(&ctx->notifier)) << "nobody was waiting";
    aio_notify_accept(ctx);
    EXPECT_FALSE(ctx->notified);

    /* A waiter announced in notify_me gets the descriptor write. */
    ctx->notify_me = 2;
    aio_notify(ctx);
    ctx->notify_me = 0;
    EXPECT_TRUE(event_notifier_test_and_clear(&ctx->notifier));

    /* A pending notification turns a blocking aio_poll into a check. */
    aio_notify(ctx);
    // Would sleep without limit if the flag were ignored. It returns false because a notification
    // alone is not progress, and it consumes the flag on the way.
    EXPECT_FALSE(aio_poll(ctx, true));
    EXPECT_FALSE(ctx->notified);
}

TEST(AioContextTest, thread_pool_limits)
{
    TestAioContext ctx;
    // The accepted range is 0 <= min <= max with max at least 1 and both within INT_MAX. The
    // fields are 64 bits wide so that INT_MAX + 1 reaches the check without being truncated.
    const struct {
        int64_t min, max;
        bool ok;
    } cases[] = {
        {4, 2, false},
        {0, 1, true},
        {-1, 1, false},
        {0, 0, false},
        {0, (int64_t)INT_MAX + 1, false},
        {(int64_t)INT_MAX + 1, (int64_t)INT_MAX + 2, false},
        {3, 3, true},
        {0, INT_MAX, true},
    };

    for (const auto &c : cases) {
        Error *err = nullptr;
        // The context is shared by all rows, so a refused row must keep the values of the last
        // accepted one: after {0, 1}, the row {-1, 1} has to leave 0 and 1 in place.
        int old_min = ctx->thread_pool_min, old_max = ctx->thread_pool_max;

        aio_context_set_thread_pool_params(ctx, c.min, c.max, &err);
        if (c.ok) {
            EXPECT_EQ(err, nullptr) << c.min << "," << c.max;
            EXPECT_EQ(ctx->thread_pool_min, c.min);
            EXPECT_EQ(ctx->thread_pool_max, c.max);
        } else {
            // Stops the test here, since reading the message of a null error would crash.
            ASSERT_NE(err, nullptr) << c.min << "," << c.max;
            EXPECT_STREQ(error_get_pretty(err), "bad thread-pool-min/thread-pool-max values");
            EXPECT_EQ(ctx->thread_pool_min, old_min);
            EXPECT_EQ(ctx->thread_pool_max, old_max);
            error_free(err);
        }
    }
}

TEST(AioContextTest, the_current_context_is_per_thread)
{
    TestAioContext ctx;
    // Starts as a non-null address that is no context, so the null checked below can only come
    // from the other thread.
    AioContext *seen = (AioContext *)&seen;

    std::thread([&] { seen = yova_get_current_aio_context(); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(yova_get_current_aio_context(), (AioContext *)ctx);
}

TEST(AioContextDeathTest, setting_the_current_context_twice_aborts)
{
    TestAioContext ctx;

    // The fixture context is already current in this thread, so a single further call is the
    // second one.
    EXPECT_DEATH(yova_set_current_aio_context(ctx), "!get_my_aiocontext\\(\\)");
}

TEST(AioContextDeathTest, aio_poll_outside_the_home_thread_aborts)
{
    // Created directly and never made current, so this thread is not its home thread.
    AioContext *ctx = aio_context_new(&error_abort);

    EXPECT_DEATH(aio_poll(ctx, false),
                 "in_aio_context_home_thread\\(ctx == iohandler_get_aio_context\\(\\) \\? "
                 "yova_get_aio_context\\(\\) : ctx\\)");
    aio_context_unref(ctx);
}

TEST(AioContextDeathTest, a_leaked_bottom_half_aborts_finalisation)
{
    // Death tests run the statement in a child process. The context is created inside it, so the
    // parent has nothing to clean up.
    EXPECT_DEATH(
        {
            AioContext *ctx = aio_context_new(&error_abort);
            YOVABH *bh = aio_bh_new_full(ctx, count, nullptr, "leaky_bh", nullptr);
            yova_bh_schedule(bh);
            aio_context_unref(ctx);
        },
        "^aio_ctx_finalize: BH 'leaky_bh' leaked, aborting\\.\\.\\.\n");
}

TEST(AioContextTest, a_cancelled_bottom_half_is_still_a_leak_unless_deleted)
{
    AioContext *ctx = aio_context_new(&error_abort);
    YOVABH *bh = aio_bh_new_full(ctx, count, nullptr, "cancelled", nullptr);

    yova_bh_schedule(bh);
    yova_bh_cancel(bh);
    // The abort happens in the child process only. The parent still holds its reference and can go
    // on to delete the bottom half.
    EXPECT_DEATH(aio_context_unref(ctx), "BH 'cancelled' leaked");
    yova_bh_delete(bh);
    // Succeeds without a pass in between: finalisation accepts a bottom half that is marked
    // deleted.
    aio_context_unref(ctx);
}

// Follows the system call's convention of -1 plus errno, because the expected message ends with
// the text for EMFILE.
int eventfd_exhausted(unsigned int, int)
{
    errno = EMFILE;
    return -1;
}

TEST(AioContextTest, a_notifier_failure_returns_null_and_releases_everything)
{
    ScopedHostOs host;
    Error *err = nullptr;

    yova_host_os.eventfd = eventfd_exhausted;
    EXPECT_EQ(aio_context_new(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Failed to initialize event notifier: Too many open files");
    error_free(err);
    /* The ring and the source: the leak checker sees anything left. */
}

/* ---- The GLib source ---- */

void read_one(void *opaque)
{
    // Element 0 is the descriptor and element 1 counts the calls.
    int *fd_and_count = static_cast<int *>(opaque);
    uint64_t value;
    // Reading resets the eventfd counter. Left unread, the descriptor would stay readable and the
    // handler would be called again.
    ASSERT_EQ(read(fd_and_count[0], &value, sizeof(value)), (ssize_t)sizeof(value));
    fd_and_count[1]++;
}

TEST(AioContextTest, glib_drives_the_context_as_a_source)
{
    TestAioContext ctx;
    // A private main context keeps sources of the default one from being dispatched by the
    // iterations below.
    GMainContext *gctx = g_main_context_new();
    GSource *source = aio_get_g_source(ctx);
    int state[2] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), 0};
    int runs = 0;

    EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops) << "io_uring is dropped for GLib";
    g_source_attach(source, gctx);

    aio_bh_schedule_oneshot_full(ctx, count, &runs, "from_glib");
    // Need not block, as the pending bottom half makes the source ready at once.
    EXPECT_TRUE(g_main_context_iteration(gctx, false));
    EXPECT_EQ(runs, 1);

    aio_set_fd_handler(ctx, state[0], read_one, nullptr, nullptr, nullptr, state);
    uint64_t one = 1;
    ASSERT_EQ(write(state[0], &one, sizeof(one)), (ssize_t)sizeof(one));
    // One iteration may dispatch something other than this descriptor, so it repeats until the
    // handler has run.
    while (state[1] == 0) {
        g_main_context_iteration(gctx, true);
    }
    EXPECT_EQ(state[1], 1);
    // Passing no callbacks removes the handler, which has to happen before the descriptor is
    // closed.
    aio_set_fd_handler(ctx, state[0], nullptr, nullptr, nullptr, nullptr, nullptr);
    // A count of 0 shows that no walk over the handler list is still open after the dispatches.
    EXPECT_EQ(yova_lockcnt_count(&ctx->list_lock), 0u);

    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(gctx);
    close(state[0]);
}

/* ---- Engines ---- */

int ring_unavailable(unsigned, struct io_uring *, unsigned)
{
    return -ENOSYS;
}

TEST(AioContextTest, engines_are_created_once_and_freed_with_the_context)
{
    TestAioContext ctx;
    Error *err = nullptr;
    int before = 0, after = 0;
    AioHandler *node;

    YLIST_FOREACH (node, &ctx->aio_handlers, node) {
        // Removed handlers can stay on the list, marked as deleted, so only the live ones are
        // counted.
        before += !aio_node_is_deleted(node);
    }
    LinuxAioState *laio = aio_setup_linux_aio(ctx, &error_abort);
    ASSERT_NE(laio, nullptr);
    EXPECT_EQ(aio_setup_linux_aio(ctx, &error_abort), laio);
    EXPECT_EQ(aio_get_linux_aio(ctx), laio);

    {
        // The inner scope ends the replacement, so the later setup call reaches the real ring
        // initialisation.
        ScopedHostOs host;
        yova_host_os.io_uring_queue_init = ring_unavailable;
        EXPECT_EQ(aio_setup_linux_io_uring(ctx, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     "failed to init linux io_uring ring: Function not implemented");
        error_free(err);
        // The field must stay null after a failure; a stored pointer would be returned as the
        // existing engine next time.
        EXPECT_EQ(ctx->linux_io_uring, nullptr);
    }
    // Uses error_abort, so this test needs a host on which io_uring can be set up.
    LuringState *luring = aio_setup_linux_io_uring(ctx, &error_abort);
    ASSERT_NE(luring, nullptr) << "a later call tries again";
    EXPECT_EQ(aio_get_linux_io_uring(ctx), luring);

    YLIST_FOREACH (node, &ctx->aio_handlers, node) {
        after += !aio_node_is_deleted(node);
    }
    EXPECT_EQ(after, before + 2) << "each engine registers its descriptor";
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST(AioContextDeathTest, getting_an_engine_that_was_never_set_up_aborts)
{
    TestAioContext ctx;

    // The getters do not create an engine; setup has to come first.
    EXPECT_DEATH(aio_get_linux_aio(ctx), "ctx->linux_aio");
    EXPECT_DEATH(aio_get_linux_io_uring(ctx), "ctx->linux_io_uring");
}

/* ---- Request records ---- */

struct TestRequest {
    // Has to be the first member, because the record is passed around as a pointer to this common
    // part.
    BlockAIOCB common;
    int payload;
};

const AIOCBInfo test_request_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(TestRequest),
};

void request_done(void *, int) {}

TEST(AioRequest, records_are_reference_counted)
{
    int opaque;
    TestRequest *req = static_cast<TestRequest *>(
        yova_aio_get(&test_request_info, nullptr, request_done, &opaque));

    EXPECT_EQ(req->common.aiocb_info, &test_request_info);
    EXPECT_EQ(req->common.cb, request_done);
    EXPECT_EQ(req->common.opaque, &opaque);
    EXPECT_EQ(req->common.refcnt, 1);
    req->payload = 7; /* the whole record is allocated */
    yova_aio_ref(req);
    EXPECT_EQ(req->common.refcnt, 2);
    yova_aio_unref(req);
    EXPECT_EQ(req->common.refcnt, 1);
    // Drops the last reference, which frees the record; it must not be touched after this.
    yova_aio_unref(req);
}

TEST(AioRequestDeathTest, dropping_an_unreferenced_record_aborts)
{
    // Zeroed, so its count is already 0 and the assertion fires before anything tries to free this
    // stack object.
    TestRequest req = {};

    EXPECT_DEATH(yova_aio_unref(&req), "acb->refcnt > 0");
}

} // namespace

} // namespace async_test
