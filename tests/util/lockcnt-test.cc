/*
 * Lock-and-count words: each operation's effect on the packed counter word, from start
 * states where it never has to wait, the walker and freer sequence, and the trace points.
 * Contention is left to lockcnt-mt-test.cc.
 */
#include "util/lockcnt.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

namespace lockcnt_test {

namespace {

// Runs the normal initialiser first and then overwrites only the packed word, so a test can begin
// in a state such as 5 (one reference, lock held) without performing the operations that lead
// there.
YovaLockCnt word(unsigned int value)
{
    YovaLockCnt lockcnt;
    yova_lockcnt_init(&lockcnt);
    lockcnt.count = value;
    return lockcnt;
}

/* An operation that never waits in the given start state, and what it leaves. */
struct Transition {
    const char *name;
    unsigned int before;
    bool (*op)(YovaLockCnt *);
    unsigned int after;
    // Only the decrement operations report something, namely whether the caller now holds the
    // lock. The void ones go through wrappers that return a constant false.
    bool result;
};

// The wrappers down to inc_and_unlock give void operations the bool signature that Transition::op
// needs.
bool inc(YovaLockCnt *l)
{
    yova_lockcnt_inc(l);
    return false;
}
bool dec(YovaLockCnt *l)
{
    yova_lockcnt_dec(l);
    return false;
}
bool lock(YovaLockCnt *l)
{
    yova_lockcnt_lock(l);
    return false;
}
bool unlock(YovaLockCnt *l)
{
    yova_lockcnt_unlock(l);
    return false;
}
bool inc_and_unlock(YovaLockCnt *l)
{
    yova_lockcnt_inc_and_unlock(l);
    return false;
}

// A word is four times the reference count plus the low two bits: 0 free, 1 locked, 2 locked with
// waiters. So 10 is two references with waiters, and unlocking it leaves 8. A decrement that takes
// the lock does so only on the last reference: 4 becomes 1.
const Transition transitions[] = {
    {"dec_if_lock, two references", 8, yova_lockcnt_dec_if_lock, 8, false},
    {"dec_and_lock, two references", 8, yova_lockcnt_dec_and_lock, 4, false},
    {"dec_and_lock, last reference", 4, yova_lockcnt_dec_and_lock, 1, true},
    {"dec_if_lock, last reference", 4, yova_lockcnt_dec_if_lock, 1, true},
    {"inc_and_unlock, locked at 0", 1, inc_and_unlock, 4, false},
    {"inc, one reference and locked", 5, inc, 9, false},
    {"inc, free at 0", 0, inc, 4, false},
    {"inc, locked with waiters and referenced", 6, inc, 10, false},
    {"lock, two references", 8, lock, 9, false},
    {"unlock, two references", 9, unlock, 8, false},
    {"unlock, two references with waiters", 10, unlock, 8, false},
    {"inc_and_unlock, one reference with waiters", 6, inc_and_unlock, 8, false},
    {"lock, free at 0", 0, lock, 1, false},
    {"dec, one reference and locked", 5, dec, 1, false},
    {"dec, three references", 12, dec, 8, false},
};

} // namespace

TEST(LockCnt, word_transitions)
{
    for (const Transition &t : transitions) {
        SCOPED_TRACE(t.name);
        YovaLockCnt lockcnt = word(t.before);
        EXPECT_EQ(t.op(&lockcnt), t.result);
        EXPECT_EQ(lockcnt.count, t.after);
        yova_lockcnt_destroy(&lockcnt);
    }
}

// The low two lock bits must not leak into the count: 10 is binary 1010, which gives 2.
TEST(LockCnt, count_is_the_word_shifted_right_by_two)
{
    YovaLockCnt lockcnt = word(10);
    EXPECT_EQ(yova_lockcnt_count(&lockcnt), 2u);
    lockcnt.count = 0;
    EXPECT_EQ(yova_lockcnt_count(&lockcnt), 0u);
    // With the top bit set the shift must be unsigned: 0x80000005 gives 0x20000001, without sign
    // bits filling in from the left.
    lockcnt.count = 0x80000005u;
    EXPECT_EQ(yova_lockcnt_count(&lockcnt), 0x20000001u);
}

TEST(LockCnt, walker_and_freer_sequence)
{
    YovaLockCnt lockcnt;
    yova_lockcnt_init(&lockcnt);

    // The word goes 0, 4, 8 here. The first dec_and_lock leaves 4 without locking, and the second
    // turns 4 into 1.
    yova_lockcnt_inc(&lockcnt);
    yova_lockcnt_inc(&lockcnt);
    EXPECT_EQ(yova_lockcnt_count(&lockcnt), 2u);
    EXPECT_FALSE(yova_lockcnt_dec_and_lock(&lockcnt));
    /* The last walker out frees with the lock held; nobody can enter. */
    ASSERT_TRUE(yova_lockcnt_dec_and_lock(&lockcnt));
    EXPECT_EQ(lockcnt.count, 1u);
    yova_lockcnt_unlock(&lockcnt);
    EXPECT_EQ(lockcnt.count, 0u);
}

TEST(LockCnt, trace_points_show_the_word_transitions)
{
    // The events must be registered before trace_event_name() can find them.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    const char *names[] = {"lockcnt_fast_path_attempt", "lockcnt_fast_path_success",
                           "lockcnt_unlock_attempt", "lockcnt_unlock_success"};
    for (const char *name : names) {
        ASSERT_NE(trace_event_name(name), nullptr) << name;
        trace_event_set_state_dynamic(trace_event_name(name), true);
    }
    yova_set_log(0);

    // One reference, so dec_and_lock moves the word from 4 to 1 and inc_and_unlock moves it back
    // to 4, giving one attempt and one success line for each.
    YovaLockCnt lockcnt = word(4);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_TRUE(yova_lockcnt_dec_and_lock(&lockcnt));
    yova_lockcnt_inc_and_unlock(&lockcnt);
    std::string text = err.take();
    // The events are process-wide state, so they are switched off before the comparison.
    for (const char *name : names) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }

    // The positional %1$p prints the same address in all four lines from a single argument.
    g_autofree char *expected =
        g_strdup_printf("lockcnt_fast_path_attempt lockcnt %1$p fast path 4->1\n"
                        "lockcnt_fast_path_success lockcnt %1$p fast path 4->1 succeeded\n"
                        "lockcnt_unlock_attempt lockcnt %1$p unlock 1->4\n"
                        "lockcnt_unlock_success lockcnt %1$p unlock 1->4 succeeded\n",
                        (void *)&lockcnt);
    EXPECT_EQ(text, expected);
}

} // namespace lockcnt_test
