/*
 * The null channel: writes are taken whole and reads see end of file until
 * close, after which both fail; the other operations do nothing, and its
 * watch is ready for whatever it was asked.
 */
#include "io/channel-null.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "io/channel-messages.h"
#include "tests/support/error.h"
#include "tests/support/yom.h"

namespace channel_null_test {

// Drives the channel through the generic channel calls on a fresh object for each test. One test
// moves data before and after a close and compares the error text; the other turns a private main
// context by hand and counts how often the watch fires.
class NullChannel : public testing::Test {
protected:
    // The comma runs yom_test_init first, because the object can only be created once that setup
    // is done.
    NullChannel() : nioc_((yom_test_init(), yio_channel_null_new())) {}
    ~NullChannel() override { object_unref(nioc_); }

    YIOChannelNull *nioc_;
    // Initialised from nioc_, so nioc_ must stay declared above it.
    YIOChannel *ioc_ = &nioc_->parent;
    Error *err_ = nullptr;
};

TEST_F(NullChannel, writes_vanish_and_reads_end_until_close)
{
    char a[3] = "ab", b[5] = "cdef";
    struct iovec iov[] = {{a, 2}, {b, 4}};
    char buf[4];

    // 2 + 4 bytes: the whole vector counts as written, though nothing keeps it.
    EXPECT_EQ(yio_channel_writev(ioc_, iov, 2, &err_), 6);
    EXPECT_EQ(yio_channel_read(ioc_, buf, sizeof(buf), &err_), 0);
    EXPECT_EQ(yio_channel_io_seek(ioc_, 100, SEEK_SET, &err_), 0);
    EXPECT_TRUE(yio_channel_set_blocking(ioc_, false, &err_));
    EXPECT_EQ(err_, nullptr);

    EXPECT_EQ(yio_channel_close(ioc_, &err_), 0);
    const std::string closed = std::string(YIO_MSG_CHANNEL_CLOSED) + ": " + strerror(EINVAL);
    EXPECT_EQ(yio_channel_writev(ioc_, iov, 2, &err_), -1);
    EXPECT_EQ(take_error(err_), closed);
    EXPECT_EQ(yio_channel_read(ioc_, buf, sizeof(buf), &err_), -1);
    EXPECT_EQ(take_error(err_), closed);
}

static gboolean count_condition(YIOChannel *, GIOCondition cond, gpointer opaque)
{
    EXPECT_EQ(cond, G_IO_HUP);
    ++*(int *)opaque;
    return G_SOURCE_CONTINUE;
}

TEST_F(NullChannel, watch_is_always_ready)
{
    GMainContext *ctx = g_main_context_new();
    GSource *src = yio_channel_create_watch(ioc_, G_IO_HUP);
    int calls = 0;
    g_source_set_callback(src, G_SOURCE_FUNC(count_condition), &calls, nullptr);
    g_source_attach(src, ctx);

    // FALSE forbids blocking, so a watch that was not ready would return false here instead of
    // hanging the test.
    EXPECT_TRUE(g_main_context_iteration(ctx, FALSE));
    EXPECT_TRUE(g_main_context_iteration(ctx, FALSE));
    yio_channel_close(ioc_, &error_abort);
    EXPECT_TRUE(g_main_context_iteration(ctx, FALSE));
    EXPECT_EQ(calls, 3);

    g_source_destroy(src);
    g_source_unref(src);
    g_main_context_unref(ctx);
}

} // namespace channel_null_test
