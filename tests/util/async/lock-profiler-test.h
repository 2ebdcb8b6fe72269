/*
 * Shared by the lock profiler's tests: a fixture that starts every test
 * from a fresh snapshot with a host clock the tests step by hand, and
 * helpers that take a lock at a chosen call site and split a printed
 * report.
 *
 * The profiler's records are process-wide and only a reset hides them, so
 * the fixture resets first; and it lets queued RCU callbacks finish before
 * enabling, so that the "call_rcu" thread's own locking stays out of the
 * report.
 */
#ifndef TESTS_UTIL_ASYNC_LOCK_PROFILER_TEST_H
#define TESTS_UTIL_ASYNC_LOCK_PROFILER_TEST_H

#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/test-clock.h"
#include "util/async/lock-profiler.h"
#include "util/rcu.h"
#include "util/thread.h"

class LockProfilerTest : public testing::Test {
protected:
    void SetUp() override
    {
        drain_call_rcu();
        /* Stopped until a test sets a step: each timed operation then takes one step. */
        clock_.emplace();
        ysp_reset();
        /* The replaced snapshot is freed by the call_rcu thread. */
        drain_call_rcu();
        ysp_enable();
    }

    void TearDown() override
    {
        ysp_disable();
        clock_.reset();
    }

    /* Locks and unlocks @mutex as code at @file:@line would. */
    static void lock_at(YovaMutex *mutex, const char *file, int line)
    {
        yova_mutex_lock_func.load()(mutex, file, line);
        yova_mutex_unlock_impl(mutex, file, line);
    }

    /* The report's lines, without their line feeds. */
    static std::vector<std::string> report(size_t max, YspSortBy sort_by, bool coalesce)
    {
        CapturedOutput out(STDOUT_FILENO);
        ysp_report(max, sort_by, coalesce);
        std::istringstream text(out.take());
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    /* The report's rows: the lines between the two rules. */
    static std::vector<std::string> rows(size_t max, YspSortBy sort_by, bool coalesce)
    {
        std::vector<std::string> lines = report(max, sort_by, coalesce);
        EXPECT_GE(lines.size(), 3u);
        if (lines.size() < 3) {
            return {};
        }
        return std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
    }

    /* The object column as the report prints an address. */
    static std::string object(const void *obj)
    {
        char buf[32];
        snprintf(buf, sizeof(buf), "%14p", obj);
        return buf;
    }

    /* Empty once a test goes back to the host's clock. */
    std::optional<TestHostClock> clock_;
};

#endif
