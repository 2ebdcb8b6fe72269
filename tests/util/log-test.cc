/*
 * The debug log as far as trace points need it: closed until configured,
 * then standard error with the trace item always on.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/capture.h"
#include "util/error-report.h"

TEST(LogDeathTest, nothing_is_written_before_the_log_is_configured)
{
    /* A fresh process: the log of this one may already be open. */
    EXPECT_EXIT(
        {
            yova_log("dropped %d\n", 1);
            fputs("end", stderr);
            exit(0);
        },
        testing::ExitedWithCode(0), "^end$");
}

TEST(Log, configuring_opens_standard_error_and_keeps_the_trace_item_on)
{
    EXPECT_TRUE(yova_set_log(0x12));
    EXPECT_EQ(yova_loglevel, 0x12 | LOG_TRACE);
    EXPECT_TRUE(yova_loglevel_mask(LOG_TRACE));
    EXPECT_FALSE(yova_loglevel_mask(0x1));

    CapturedOutput err(STDERR_FILENO);
    yova_log("one %s %d\n", "message", 2);
    EXPECT_EQ(err.take(), "one message 2\n");
}

TEST(Log, message_is_written_unchanged_after_the_timestamp)
{
    yova_set_log(0);
    message_with_timestamp = true;
    CapturedOutput err(STDERR_FILENO);
    yova_log("partial ");
    yova_log("line\n");
    std::string text = err.take();
    message_with_timestamp = false;

    GRegex *stamp = g_regex_new("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9.]+Z ",
                                (GRegexCompileFlags)0, (GRegexMatchFlags)0, NULL);
    g_autofree char *marked = g_regex_replace_literal(stamp, text.c_str(), -1, 0, "<T> ",
                                                      (GRegexMatchFlags)0, NULL);
    g_regex_unref(stamp);
    EXPECT_STREQ(marked, "<T> partial <T> line\n") << text;
}

TEST(Log, locked_stream_is_the_published_one)
{
    yova_set_log(0);
    FILE *f = yova_log_trylock();
    EXPECT_EQ(f, stderr);
    yova_log_unlock(f);
    yova_log_unlock(NULL);
}
