/*
 * Deferred calls: immediate outside a section, queued once per (function,
 * argument) inside, run in order when the outermost section ends.
 */
#include "util/async/defer-call.h"

#include <gtest/gtest.h>

#include <string>

#include "util/thread.h"

namespace defer_call_test {

namespace {

std::string calls;

void f(void *opaque)
{
    calls += "f";
    calls += *static_cast<const char *>(opaque);
}

void g(void *opaque)
{
    calls += "g";
    calls += *static_cast<const char *>(opaque);
}

TEST(DeferCall, outside_a_section_calls_run_at_once)
{
    char a = 'a';

    calls.clear();
    defer_call(f, &a);
    defer_call(f, &a);
    EXPECT_EQ(calls, "fafa");
}

TEST(DeferCall, duplicates_collapse_and_run_in_queue_order)
{
    char a = 'a', b = 'b';

    calls.clear();
    defer_call_begin();
    defer_call(f, &a);
    defer_call(g, &b);
    defer_call(f, &a);
    defer_call(f, &b); /* same function, other argument: distinct */
    EXPECT_EQ(calls, "");
    defer_call_end();
    EXPECT_EQ(calls, "fagbfb");

    /* The queue is empty again: a new section starts afresh. */
    calls.clear();
    defer_call_begin();
    defer_call(g, &a);
    defer_call_end();
    EXPECT_EQ(calls, "ga");
}

TEST(DeferCall, nested_sections_run_at_the_outermost_end)
{
    char a = 'a', b = 'b';

    calls.clear();
    defer_call_begin();
    defer_call(f, &a);
    defer_call_begin();
    defer_call(g, &b);
    defer_call(f, &a);
    defer_call_end();
    EXPECT_EQ(calls, "");
    defer_call_end();
    EXPECT_EQ(calls, "fagb");
}

void *thread_with_section(void *)
{
    static char t = 't';

    /* The queue created here is freed when the thread exits (ASan checks). */
    defer_call_begin();
    defer_call(g, &t);
    defer_call_end();
    return nullptr;
}

TEST(DeferCall, sections_are_per_thread)
{
    char a = 'a';
    YovaThread thread;

    calls.clear();
    defer_call_begin();
    defer_call(f, &a);
    yova_thread_create(&thread, "defer", thread_with_section, nullptr, YOVA_THREAD_JOINABLE);
    yova_thread_join(&thread);
    EXPECT_EQ(calls, "gt");
    defer_call_end();
    EXPECT_EQ(calls, "gtfa");
}

TEST(DeferCallDeathTest, end_without_begin_is_a_programming_error)
{
    EXPECT_DEATH(defer_call_end(), "thread_state->nesting_level > 0");
}

} // namespace

} // namespace defer_call_test
