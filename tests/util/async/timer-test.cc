/*
 * Clocks, timer lists and timers: ordering, owner notification, deadlines,
 * the disabled virtual clock and the timeout conversions.
 */
#include "util/async/timer.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/emulator.h"

namespace timer_test {

namespace {

// An hour is far longer than a test runs, so a timer armed this far ahead stays pending, and the
// deadline checks can allow 60 s of slack for a slow machine.
constexpr int64_t HOUR_NS = 3600 * NANOSECONDS_PER_SECOND;

/* Counts owner notifications per clock. */
struct Owner {
    int notified[YOVA_CLOCK_MAX] = {};
};

void owner_notify(void *opaque, YOVAClockType type)
{
    static_cast<Owner *>(opaque)->notified[type]++;
}

/* A timer group of its own, with a record of fired timers by name. */
class Timers : public ::testing::Test {
protected:
    void SetUp() override { timerlistgroup_init(&tlg, owner_notify, &owner); }

    void TearDown() override
    {
        // Timers have to be disarmed before their lists go, because freeing a list that still
        // holds an armed timer aborts. This reaches only timers from make(); a test with a timer
        // of its own has to disarm that one itself.
        del_all();
        timerlistgroup_deinit(&tlg);
    }

    struct Fired {
        YOVATimer timer;
        std::string name;
        // Null until make() fills the slot, which is how del_all() tells an initialised timer from
        // an unused one.
        std::vector<std::string> *log;
    };

    static void record(void *opaque)
    {
        // The opaque pointer is the Fired that contains the timer, so a slot must stay in place
        // while its timer is armed.
        Fired *f = static_cast<Fired *>(opaque);
        f->log->push_back(f->name);
    }

    /* Timers with stable addresses, initialised on the given clock. */
    Fired *make(int i, const char *name, YOVAClockType type = YOVA_CLOCK_REALTIME)
    {
        // The index must be 0 to 7, and the slot must not hold an armed timer, since the timer is
        // initialised again here.
        Fired *f = &slots[i];
        f->name = name;
        f->log = &log;
        timer_init_full(&f->timer, &tlg, type, SCALE_NS, 0, record, f);
        return f;
    }

    void del_all()
    {
        for (Fired &f : slots) {
            if (f.log) {
                timer_del(&f.timer);
            }
        }
    }

    Owner owner;
    YOVATimerListGroup tlg;
    std::vector<std::string> log;
    Fired slots[8] = {};
};

// Firing order is by expiry first, then by arming order among equals. Here d is armed last but is
// due at 500, so it precedes a, b and c, which share 1000 and keep the order in which they were
// armed.
TEST_F(Timers, equal_expiry_fires_in_arming_order)
{
    Fired *a = make(0, "a"), *b = make(1, "b"), *c = make(2, "c"), *d = make(3, "d");

    /* All long past on the realtime clock; d is due earliest. */
    timer_mod_ns(&a->timer, 1000);
    timer_mod_ns(&b->timer, 1000);
    timer_mod_ns(&c->timer, 1000);
    timer_mod_ns(&d->timer, 500);

    EXPECT_TRUE(timerlist_run_timers(tlg.tl[YOVA_CLOCK_REALTIME]));
    EXPECT_EQ(log, (std::vector<std::string>{"d", "a", "b", "c"}));
    EXPECT_FALSE(timer_pending(&a->timer));
    // An expiry of -1 is the mark of a timer that is not armed; firing puts it back to that state.
    EXPECT_EQ(timer_expire_time_ns(&a->timer), -1);
    EXPECT_FALSE(timerlist_run_timers(tlg.tl[YOVA_CLOCK_REALTIME]));
}

TEST_F(Timers, owner_is_notified_exactly_when_the_head_changes)
{
    Fired *t1 = make(0, "t1"), *t2 = make(1, "t2"), *t3 = make(2, "t3");
    int64_t now = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    int &notified = owner.notified[YOVA_CLOCK_REALTIME];

    timer_mod_ns(&t1->timer, now + HOUR_NS);
    EXPECT_EQ(notified, 1) << "first timer becomes the head";
    timer_mod_ns(&t2->timer, now + 2 * HOUR_NS);
    EXPECT_EQ(notified, 1) << "a later timer";
    // t1 goes from 1 h to 3 h, leaving t2 at 2 h as the head. The count stays at 1, because the
    // notification depends on where the re-armed timer lands, not on which timer is left in front.
    timer_mod_ns(&t1->timer, now + 3 * HOUR_NS);
    EXPECT_EQ(notified, 1) << "the head moved behind the next timer";
    timer_mod_ns(&t3->timer, now + HOUR_NS / 2);
    EXPECT_EQ(notified, 2) << "a new earliest timer";

    // Anticipating can only bring an expiry forward: t3 is due at half an hour, so asking for one
    // hour changes nothing and notifies nobody.
    timer_mod_anticipate_ns(&t3->timer, now + HOUR_NS);
    EXPECT_EQ(timer_expire_time_ns(&t3->timer), now + HOUR_NS / 2) << "anticipating later";
    EXPECT_EQ(notified, 2);
    timer_mod_anticipate_ns(&t2->timer, now + HOUR_NS / 4);
    EXPECT_EQ(timer_expire_time_ns(&t2->timer), now + HOUR_NS / 4);
    EXPECT_EQ(notified, 3) << "anticipated to the head";

    // Deleting timers does not notify the owner: the count is 3 before this and reaches 4 only
    // through the arming that follows.
    del_all();
    timer_mod_ns(&t1->timer, now + HOUR_NS);
    EXPECT_EQ(notified, 4) << "re-arming the only timer";
    // The expiry moves later, from 1 h to 2 h, yet this still counts, since a lone timer lands at
    // the head again.
    timer_mod_ns(&t1->timer, now + 2 * HOUR_NS);
    EXPECT_EQ(notified, 5) << "it stays the head";
    for (int type : {YOVA_CLOCK_VIRTUAL, YOVA_CLOCK_HOST, YOVA_CLOCK_VIRTUAL_RT}) {
        EXPECT_EQ(owner.notified[type], 0);
    }
}

TEST_F(Timers, negative_expiry_is_stored_as_zero_and_fires_next_run)
{
    Fired *t = make(0, "t");

    // Negative times are clamped to 0 because -1 already means "not armed"; a stored negative
    // expiry could be confused with it. The deadline is then 0, meaning due now.
    timer_mod_ns(&t->timer, -5);
    EXPECT_EQ(timer_expire_time_ns(&t->timer), 0);
    EXPECT_TRUE(timer_pending(&t->timer));
    EXPECT_EQ(timerlist_deadline_ns(tlg.tl[YOVA_CLOCK_REALTIME]), 0);
    EXPECT_TRUE(timerlist_expired(tlg.tl[YOVA_CLOCK_REALTIME]));
    EXPECT_TRUE(timerlistgroup_run_timers(&tlg));
    EXPECT_EQ(log, (std::vector<std::string>{"t"}));
}

struct Rearming {
    YOVATimer timer;
    int runs;
};

void rearm_until_three(void *opaque)
{
    Rearming *r = static_cast<Rearming *>(opaque);
    // The limit ends the loop: expiry 0 has always passed, so runs 1 and 2 re-arm and are picked
    // up by the same timerlist_run_timers() call, while run 3 leaves the timer unarmed.
    if (++r->runs < 3) {
        timer_mod_ns(&r->timer, 0);
    }
}

TEST_F(Timers, callback_rearming_for_a_passed_time_runs_again_in_the_same_call)
{
    Rearming r = {};

    timer_init_full(&r.timer, &tlg, YOVA_CLOCK_REALTIME, SCALE_NS, 0, rearm_until_three, &r);
    timer_mod_ns(&r.timer, 0);
    EXPECT_TRUE(timerlist_run_timers(tlg.tl[YOVA_CLOCK_REALTIME]));
    EXPECT_EQ(r.runs, 3);
    EXPECT_FALSE(timer_pending(&r.timer));
    timer_deinit(&r.timer);
}

TEST_F(Timers, disabled_virtual_clock_has_no_deadline_and_never_runs)
{
    Fired *v = make(0, "v", YOVA_CLOCK_VIRTUAL);
    YOVATimerList *virt = tlg.tl[YOVA_CLOCK_VIRTUAL];

    // Expiry 0 would be due at once on a running clock, so only the disabled state can hold this
    // timer back. The list still reports that it has timers, but its deadline is -1, the value for
    // none.
    timer_mod_ns(&v->timer, 0);
    EXPECT_TRUE(timerlist_has_timers(virt));
    EXPECT_EQ(timerlist_deadline_ns(virt), -1);
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);
    EXPECT_FALSE(timerlist_run_timers(virt));
    EXPECT_FALSE(timerlistgroup_run_timers(&tlg));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(timer_pending(&v->timer));
    EXPECT_EQ(yova_clock_deadline_ns_all(YOVA_CLOCK_VIRTUAL, YOVA_TIMER_ATTR_ALL), -1);
}

TEST_F(Timers, group_deadline_is_the_earliest_list)
{
    Fired *rt = make(0, "rt"), *host = make(1, "host", YOVA_CLOCK_HOST);
    int64_t before = yova_clock_get_ns(YOVA_CLOCK_REALTIME);

    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);
    timer_mod_ns(&rt->timer, before + HOUR_NS);
    timer_mod_ns(&host->timer,
                 yova_clock_get_ns(YOVA_CLOCK_HOST) + 60 * NANOSECONDS_PER_SECOND);

    // The host timer at 60 s wins over the realtime one at an hour. The HOST and REALTIME lists
    // each measure against their own clock, so the group compares remaining times, not expiry
    // times.
    int64_t deadline = timerlistgroup_deadline_ns(&tlg);
    EXPECT_GT(deadline, 0);
    EXPECT_LE(deadline, 60 * NANOSECONDS_PER_SECOND);
    EXPECT_FALSE(timerlist_expired(tlg.tl[YOVA_CLOCK_REALTIME]));
    int64_t rt_deadline = timerlist_deadline_ns(tlg.tl[YOVA_CLOCK_REALTIME]);
    EXPECT_GT(rt_deadline, HOUR_NS - 60 * NANOSECONDS_PER_SECOND);
    EXPECT_LE(rt_deadline, HOUR_NS);
    del_all();
}

TEST_F(Timers, scaled_timers_count_in_their_units)
{
    YOVATimer ms;

    // The null opaque is acceptable only because this timer is never run; record() would
    // dereference it.
    timer_init_full(&ms, &tlg, YOVA_CLOCK_REALTIME, SCALE_MS, 0, record, nullptr);
    timer_mod(&ms, 5);
    EXPECT_EQ(timer_expire_time_ns(&ms), 5 * SCALE_MS);
    // The time passed in is in the timer's own unit, here milliseconds, and a timer counts as
    // expired from the exact moment it is due: at 5, but not at 4.
    EXPECT_TRUE(timer_expired(&ms, 5));
    EXPECT_FALSE(timer_expired(&ms, 4));
    timer_mod_anticipate(&ms, 3);
    EXPECT_EQ(timer_expire_time_ns(&ms), 3 * SCALE_MS);
    timer_del(&ms);
    // Deleting a timer that is not armed has no effect, so callers need not check first.
    timer_del(&ms);
    EXPECT_FALSE(timer_pending(&ms));
    // The unarmed value -1 is below any current time, yet it must not be taken for a timer long
    // overdue.
    EXPECT_FALSE(timer_expired(&ms, 1000));
    timer_deinit(&ms);
}

TEST_F(Timers, enabling_a_clock_notifies_its_lists)
{
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, true);
    EXPECT_EQ(owner.notified[YOVA_CLOCK_VIRTUAL], 1);
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, true);
    EXPECT_EQ(owner.notified[YOVA_CLOCK_VIRTUAL], 1) << "no change, no notification";

    Fired *v = make(0, "v", YOVA_CLOCK_VIRTUAL);
    timer_mod_ns(&v->timer, 0);
    EXPECT_TRUE(timerlist_run_timers(tlg.tl[YOVA_CLOCK_VIRTUAL]));
    EXPECT_EQ(log, (std::vector<std::string>{"v"}));

    // The enabled state belongs to the clock and outlives this fixture. Other tests, and the first
    // notification count above, expect the virtual clock to start disabled.
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, false);
    EXPECT_EQ(timerlist_deadline_ns(tlg.tl[YOVA_CLOCK_VIRTUAL]), -1);
}

TEST(TimersDeathTest, freeing_a_list_with_armed_timers_aborts)
{
    // The statement runs in a child process, so the abort and the armed timer never reach the
    // other tests. The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            Owner owner;
            YOVATimerList *tl = timerlist_new(YOVA_CLOCK_REALTIME, owner_notify, &owner);
            YOVATimerListGroup g = {};
            YOVATimer t;
            g.tl[YOVA_CLOCK_REALTIME] = tl;
            timer_init_full(&t, &g, YOVA_CLOCK_REALTIME, SCALE_NS, 0, nullptr, nullptr);
            timer_mod_ns(&t, HOUR_NS);
            timerlist_free(tl);
        },
        "!timerlist_has_timers\\(timer_list\\)");
}

TEST(TimersDeathTest, deinitialising_an_armed_timer_aborts)
{
    EXPECT_DEATH(
        {
            Owner owner;
            YOVATimerListGroup g;
            YOVATimer t;
            timerlistgroup_init(&g, owner_notify, &owner);
            timer_init_full(&t, &g, YOVA_CLOCK_REALTIME, SCALE_NS, 0, nullptr, nullptr);
            timer_mod_ns(&t, HOUR_NS);
            timer_deinit(&t);
        },
        "ts->expire_time == -1");
}

/* ---- The main loop's lists and the clocks ---- */

void init_clocks_once(void)
{
    // The main loop's lists are global to the process and several tests need them, in whatever
    // order or selection they are run, so a non-null list serves as the sign that the set-up has
    // been done.
    if (!main_loop_tlg.tl[YOVA_CLOCK_REALTIME]) {
        init_clocks(yova_timer_notify_cb);
    }
}

void count_run(void *opaque)
{
    ++*static_cast<int *>(opaque);
}

TEST(Clocks, main_loop_lists_and_external_timers)
{
    init_clocks_once();
    int runs = 0;
    YOVATimer ext, past;

    // With a null group the timer joins the main loop's list for its clock.
    timer_init_full(&ext, nullptr, YOVA_CLOCK_REALTIME, SCALE_NS, YOVA_TIMER_ATTR_EXTERNAL,
                    count_run, &runs);
    EXPECT_EQ(ext.timer_list, main_loop_tlg.tl[YOVA_CLOCK_REALTIME]);
    timer_mod_ns(&ext, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + HOUR_NS);
    EXPECT_TRUE(yova_clock_has_timers(YOVA_CLOCK_REALTIME));
    EXPECT_FALSE(yova_clock_expired(YOVA_CLOCK_REALTIME));

    /* An external timer counts only when the mask asks for it. */
    EXPECT_EQ(yova_clock_deadline_ns_all(YOVA_CLOCK_REALTIME, 0), -1);
    int64_t all = yova_clock_deadline_ns_all(YOVA_CLOCK_REALTIME, YOVA_TIMER_ATTR_ALL);
    EXPECT_GT(all, HOUR_NS - 60 * NANOSECONDS_PER_SECOND);
    EXPECT_LE(all, HOUR_NS);

    // With no attributes this timer counts even under mask 0. Its expiry of 1 ns is long past, and
    // the deadline is reported as 0 rather than as a negative number.
    timer_init_full(&past, nullptr, YOVA_CLOCK_REALTIME, SCALE_NS, 0, count_run, &runs);
    timer_mod_ns(&past, 1);
    EXPECT_EQ(yova_clock_deadline_ns_all(YOVA_CLOCK_REALTIME, 0), 0);
    EXPECT_TRUE(yova_clock_expired(YOVA_CLOCK_REALTIME));
    EXPECT_TRUE(yova_clock_run_all_timers());
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(yova_clock_run_timers(YOVA_CLOCK_REALTIME));

    // ext is still an hour from firing and has to be disarmed before timer_deinit(), which aborts
    // on an armed timer; past was disarmed by firing. Both live on this stack frame, so neither
    // may stay on the global list.
    timer_del(&ext);
    timer_deinit(&ext);
    timer_deinit(&past);
    EXPECT_FALSE(yova_clock_has_timers(YOVA_CLOCK_REALTIME));
}

TEST(Clocks, sources)
{
    struct timeval tv;
    struct timespec ts;

    EXPECT_EQ(use_rt_clock.load(), 1);
    // The reference time is read before the clock under test, here and for the wall clock below,
    // so it is a valid lower bound.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t mono = ts.tv_sec * NANOSECONDS_PER_SECOND + ts.tv_nsec;
    int64_t rt = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    EXPECT_GE(rt, mono);
    EXPECT_LE(clock_start.load(), rt);

    gettimeofday(&tv, nullptr);
    int64_t wall = tv.tv_sec * NANOSECONDS_PER_SECOND + tv.tv_usec * 1000;
    for (YOVAClockType type : {YOVA_CLOCK_VIRTUAL, YOVA_CLOCK_HOST, YOVA_CLOCK_VIRTUAL_RT}) {
        int64_t v = yova_clock_get_ns(type);
        EXPECT_GE(v, wall) << type;
        EXPECT_LT(v, wall + 60 * NANOSECONDS_PER_SECOND) << type;
    }
    EXPECT_TRUE(yova_clock_use_for_deadline(YOVA_CLOCK_VIRTUAL));
}

TEST(Clocks, advancing_virtual_time_returns_once_the_destination_has_passed)
{
    init_clocks_once();
    int64_t dest = yova_clock_get_ns(YOVA_CLOCK_VIRTUAL) + 200 * SCALE_US;
    EXPECT_GE(yova_clock_advance_virtual_time(dest), dest);
}

/* ---- Conversions ---- */

TEST(TimeoutConversion, nanoseconds_to_poll_milliseconds)
{
    // Positive times round up, so 1 ns gives 1 ms; rounding down would give 0 and make a caller
    // poll without waiting. Any negative time becomes -1, poll's endless wait, and results above
    // the largest int are capped at 2147483647.
    const struct {
        int64_t ns;
        int ms;
    } cases[] = {
        {-5, -1},
        {-1, -1},
        {INT64_MIN, -1},
        {0, 0},
        {1, 1},
        {999999, 1},
        {1000000, 1},
        {1000001, 2},
        {2147483647LL * 1000000, 2147483647},
        {2147483647LL * 1000000 + 1, 2147483647},
        {INT64_MAX, 2147483647},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yova_timeout_ns_to_ms(c.ns), c.ms) << c.ns;
    }
}

// -1 stands for no timeout, so a plain signed minimum would be wrong: it would choose -1 over 5.
TEST(TimeoutConversion, soonest_timeout_lets_any_deadline_beat_none)
{
    EXPECT_EQ(yova_soonest_timeout(-1, 5), 5);
    EXPECT_EQ(yova_soonest_timeout(7, -1), 7);
    EXPECT_EQ(yova_soonest_timeout(-1, -1), -1);
    EXPECT_EQ(yova_soonest_timeout(3, 0), 0);
}

TEST(PollNs, waits_at_most_the_timeout_and_reports_readiness)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    GPollFD pfd = {.fd = fds[0], .events = G_IO_IN, .revents = 0};

    int64_t start = get_clock();
    EXPECT_EQ(yova_poll_ns(&pfd, 1, 2 * SCALE_MS), 0);
    EXPECT_GE(get_clock() - start, 2 * SCALE_MS);
    EXPECT_EQ(yova_poll_ns(&pfd, 1, 0), 0);

    // The byte is never read, so the pipe stays readable and the remaining calls return at once.
    // Without it, the call with timeout -1 would wait forever.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(yova_poll_ns(&pfd, 1, -1), 1);
    EXPECT_EQ(pfd.revents, G_IO_IN);
    EXPECT_EQ(yova_poll_ns(&pfd, 1, INT64_MAX), 1);
    close(fds[0]);
    close(fds[1]);
}

} // namespace

} // namespace timer_test
