/*
 * The placeholders of the emulator-only services: each fixed answer, the
 * big-lock bookkeeping and its assertions, the ones that abort, and those
 * that reach the event loop (main thread, bottom halves without replay).
 */
#include "util/emulator.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <thread>

#include "util/async/aio.h"
#include "util/async/main-loop.h"

namespace emulator_test {

// Checks each placeholder directly against its fixed answer, with no emulator running. Calls that
// return are checked in the test process, while calls expected to abort run in death-test
// children, so the parent's state survives them. The big-lock tests share a process-wide flag and
// counter, which their fixture resets after each test. The event-loop tests make their own
// context, attach it to the current thread where needed, and detach it before dropping the
// reference. The function below builds nanoseconds from a microsecond clock, giving the clock
// tests an independent reference.
static int64_t wall_clock_ns(void)
{
    struct timeval tv;

    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}

TEST(Placeholders, clock_is_the_wall_clock_in_nanoseconds)
{
    int64_t before = wall_clock_ns();
    int64_t clock = cpu_get_clock();
    int64_t virt = cpus_get_virtual_clock();
    int64_t after = wall_clock_ns();

    // The four readings were taken in this order, so each may equal the next but not exceed it.
    // Equality must be allowed because several calls can fall within one microsecond.
    EXPECT_LE(before, clock);
    EXPECT_LE(clock, virt);
    EXPECT_LE(virt, after);
    // A time built from whole microseconds is a multiple of 1000 ns; a finer clock source would
    // soon fail here.
    EXPECT_EQ(clock % 1000, 0);

    /* Setting the virtual clock has no effect on it. */
    cpus_set_virtual_clock(0);
    EXPECT_GE(cpus_get_virtual_clock(), after);
}

TEST(Placeholders, run_state_is_6_and_nothing_else)
{
    // The range includes a negative value and runs well past 6, so a placeholder that tests a
    // range or a bit mask would be caught.
    for (int state = -1; state < 32; state++) {
        EXPECT_EQ(runstate_check(state), state == 6) << state;
    }
}

static void never_called(void *, bool, int)
{
    ADD_FAILURE() << "change-state handler called";
}

TEST(Placeholders, constant_answers)
{
    // Only the address is used, as a non-null pointer to pass in; the value is never set or read
    // here.
    int opaque;

    EXPECT_FALSE(is_daemonized());
    EXPECT_EQ(monitor_cur(), nullptr);
    EXPECT_EQ(monitor_set_cur(NULL, (Monitor *)&opaque), nullptr);
    // Still null after the set above, so the monitor passed in was not remembered.
    EXPECT_EQ(monitor_cur(), nullptr);
    EXPECT_FALSE(cpr_is_incoming());
    EXPECT_FALSE(cpr_exec_is_incoming());
    EXPECT_EQ(cpr_find_fd("name", 1), -1);
    cpr_save_fd("name", 1, 0);
    // Saving the descriptor under the same name and id does not make it findable.
    EXPECT_EQ(cpr_find_fd("name", 1), -1);
    cpr_delete_fd("name", 1);

    EXPECT_EQ(bdrv_next_monitor_owned(NULL), nullptr);
    EXPECT_EQ(blk_exp_find_by_blk((BlockBackend *)&opaque), nullptr);
    blockdev_close_all_bdrv_states();

    VMChangeStateEntry *entry = yova_add_vm_change_state_handler(never_called, &opaque);
    EXPECT_EQ(entry, nullptr);
    yova_del_vm_change_state_handler(entry);

    EXPECT_EQ(yova_ram_get_host_addr(NULL), nullptr);
    EXPECT_EQ(yova_ram_get_offset(NULL), 0u);
    EXPECT_EQ(yova_ram_get_used_length(NULL), 0u);
    // The callback fails the test if it runs at all, so the 0 result must come from an empty walk.
    EXPECT_EQ(yova_ram_foreach_block(
                  [](RAMBlock *, void *) {
                      ADD_FAILURE() << "visited a RAM block";
                      return 1;
                  },
                  NULL),
              0);
    EXPECT_EQ(ram_block_discard_disable(true), 0);
    ram_block_notifier_add(NULL);
    ram_block_notifier_remove(NULL);

    EXPECT_TRUE(replay_checkpoint(0));
    EXPECT_FALSE(replay_events_enabled());
    EXPECT_EQ(replay_get_current_icount(), 0u);
    replay_mutex_lock();
    replay_mutex_unlock();
    replay_register_char_driver(NULL);
    EXPECT_EQ(use_icount, 0);
    EXPECT_EQ(replay_mode, 0);

    EXPECT_TRUE(ymp_command_available("query-block"));
    monitor_fdset_dup_fd_remove(3);
    monitor_fdsets_cleanup();
    monitor_init_hmp(NULL, false, &error_abort);
}

TEST(Placeholders, migration_blockers_are_accepted_and_left_with_the_caller)
{
    Error *reason = NULL;

    error_setg(&reason, "blocks migration");
    // The calls below receive the address of reason and could clear or replace it. Comparing with
    // this copy proves the caller still owns the same object and must free it once.
    Error *kept = reason;
    EXPECT_EQ(migrate_add_blocker(&reason, &error_abort), 0);
    EXPECT_EQ(migrate_add_blocker_normal(&reason, &error_abort), 0);
    EXPECT_EQ(migrate_add_blocker_modes(&reason, &error_abort, 0, -1), 0);
    migrate_del_blocker(&reason);
    EXPECT_EQ(reason, kept);
    error_free(reason);
}

TEST(Placeholders, failing_services_report_and_return)
{
    Error *err = NULL;

    EXPECT_FALSE(icount_configure(NULL, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "cannot configure icount, TCG support not available");
    error_free(err);

    // Without this reset the freed pointer would remain, and the next null check would pass even
    // if no error were reported.
    err = NULL;
    EXPECT_EQ(monitor_get_fd(NULL, "fd0", &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "only YOVA supports file descriptor passing");
    error_free(err);

    // Cleared first so that ENOSYS can only come from the call below.
    errno = 0;
    EXPECT_EQ(monitor_fdset_dup_fd_add(0, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
}

class BigLock : public ::testing::Test {
protected:
    void TearDown() override
    {
        byl_test_set_locked(false);
        // Assigned directly, because byl_block_unlock(false) asserts when the counter is already
        // zero.
        byl_unlock_blocked = 0;
    }
};

TEST_F(BigLock, flag_starts_clear_and_lock_unlock_do_not_set_it)
{
    EXPECT_FALSE(byl_locked());
    byl_lock();
    EXPECT_FALSE(byl_locked());
    byl_unlock();
    EXPECT_FALSE(byl_locked());
}

TEST_F(BigLock, block_and_unblock_balance_to_zero)
{
    // byl_block_unlock asserts that the lock is held, and byl_lock does not set the flag, so the
    // test sets it by hand.
    byl_test_set_locked(true);
    byl_block_unlock(true);
    byl_block_unlock(true);
    EXPECT_EQ(byl_unlock_blocked, 2u);
    byl_block_unlock(false);
    byl_block_unlock(false);
    EXPECT_EQ(byl_unlock_blocked, 0u);
    // Accepted because the counter is back at 0; a nonzero count would trip the assertion in
    // byl_unlock.
    byl_unlock();
}

using BigLockDeathTest = BigLock;

TEST_F(BigLockDeathTest, misuse_fails_its_assertion)
{
    // Must come before the flag is set, since the clear flag is what makes this call die.
    EXPECT_DEATH(byl_block_unlock(true), "byl_locked\\(\\)");

    byl_test_set_locked(true);
    // With the counter at 0, subtracting 1 wraps to the largest unsigned value. The new value is
    // then greater than the old although a decrease was asked for, so the two sides of the
    // assertion differ.
    EXPECT_DEATH(byl_block_unlock(false), "\\(new_value > byl_unlock_blocked\\) == increase");

    // Raised in the parent so the child starts with a count of 1. The child's death leaves that
    // count in place, hence the matching decrease afterwards.
    byl_block_unlock(true);
    EXPECT_DEATH(byl_unlock(), "!byl_unlock_blocked");
    byl_block_unlock(false);
}

TEST(PlaceholdersDeathTest, services_that_cannot_be_done_without_the_emulator_abort)
{
    // Static, so the lambdas with an empty capture list can use it; res and offset are locals and
    // need the capture by reference.
    static uint8_t buf[4];
    int res, offset;
    static const struct {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"monitor_vprintf",
         [] {
             va_list ap;
             monitor_vprintf(NULL, "%s", ap);
         }},
        {"replay_save_clock", [] { replay_save_clock(0, 0, 0); }},
        {"replay_read_clock", [] { replay_read_clock(0, 0); }},
        {"replay_chr_be_write", [] { replay_chr_be_write(NULL, buf, 1); }},
        {"replay_char_write_event_save", [] { replay_char_write_event_save(0, 0); }},
        {"replay_char_write_event_load", [&] { replay_char_write_event_load(&res, &offset); }},
        {"replay_char_read_all_load", [] { replay_char_read_all_load(buf); }},
        {"replay_char_read_all_save_error", [] { replay_char_read_all_save_error(0); }},
        {"replay_char_read_all_save_buf", [] { replay_char_read_all_save_buf(buf, 0); }},
        {"icount_get_raw", [] { icount_get_raw(); }},
        {"icount_start_warp_timer", [] { icount_start_warp_timer(); }},
        {"icount_account_warp_timer", [] { icount_account_warp_timer(); }},
        {"icount_notify_exit", [] { icount_notify_exit(); }},
        {"yova_system_vmstop_request_prepare", [] { yova_system_vmstop_request_prepare(); }},
        {"yova_system_vmstop_request", [] { yova_system_vmstop_request(0); }},
    };
    for (const auto &c : cases) {
        // Each call dies in its own child, so the loop reaches every entry, and the name tells
        // which one failed to abort.
        EXPECT_EXIT(c.call(), testing::KilledBySignal(SIGABRT), "") << c.name;
    }
}

/* ---- Placeholders that reach the event loop ---- */

static void count_run(void *opaque)
{
    ++*static_cast<int *>(opaque);
}

TEST(EventLoopPlaceholders, the_main_thread_is_one_without_a_context_of_its_own)
{
    /* No main context here: every thread without a context counts. */
    ASSERT_EQ(yova_get_aio_context(), nullptr);
    EXPECT_TRUE(yova_in_main_thread());
    bool other = false;
    std::thread([&] { other = yova_in_main_thread(); }).join();
    EXPECT_TRUE(other);

    AioContext *ctx = aio_context_new(&error_abort);
    set_my_aiocontext(ctx);
    // The same thread gave true before it had a context, so the answer depends on the thread's
    // context, not on which thread asks.
    EXPECT_FALSE(yova_in_main_thread());
    set_my_aiocontext(NULL);
    aio_context_unref(ctx);
}

TEST(EventLoopPlaceholders, replay_schedules_bottom_halves_at_once)
{
    AioContext *ctx = aio_context_new(&error_abort);
    int runs = 0, oneshot_runs = 0;
    YOVABH *bh = aio_bh_new_full(ctx, count_run, &runs, "replayed", NULL);

    set_my_aiocontext(ctx);
    replay_bh_schedule_event(bh);
    replay_bh_schedule_oneshot_event(ctx, count_run, &oneshot_runs);
    // Work already scheduled gives a zero timeout, so a poll would not sleep before running it.
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(oneshot_runs, 1);
    // No progress on a second poll shows that neither bottom half stayed scheduled after its
    // single run.
    EXPECT_FALSE(aio_poll(ctx, false));

    yova_bh_delete(bh);
    // Gives the context a pass to release the deleted bottom half before its last reference is
    // dropped.
    aio_bh_poll(ctx);
    set_my_aiocontext(NULL);
    aio_context_unref(ctx);
}

TEST(EventLoopPlaceholdersDeathTest, the_replayed_oneshot_is_named_cb)
{
    AioContext *ctx = aio_context_new(&error_abort);
    int runs = 0;

    /* The name shows in the message of a bottom half left scheduled. */
    EXPECT_DEATH(
        {
            replay_bh_schedule_oneshot_event(ctx, count_run, &runs);
            aio_context_unref(ctx);
        },
        "aio_ctx_finalize: BH 'cb' leaked");
    // The bottom half was scheduled only in the child, so the parent's context has nothing pending
    // and can be released normally.
    aio_context_unref(ctx);
}

} // namespace emulator_test
