/*
 * The buffer channel: writes always land after the bytes held, a seek past
 * them makes the next write zero-fill the gap, reads stop at the end, the
 * array is allocated on demand and again after close, seeks and writes
 * that would take the buffer past what its results can express are
 * refused without touching it, and so is a write that needs more memory
 * than can be had; its watch reports reading and writing only.
 */
#include "io/channel-buffer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "io/channel-messages.h"
#include "tests/support/asan-options.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/yom.h"

namespace channel_buffer_test {

class BufferChannel : public testing::Test {
protected:
    BufferChannel() : bioc_((yom_test_init(), yio_channel_buffer_new(0))) {}
    ~BufferChannel() override { object_unref(bioc_); }

    YIOChannel *ioc() { return &bioc_->parent; }
    std::string held() { return std::string((const char *)bioc_->data, bioc_->usage); }
    std::string read(size_t n)
    {
        std::string buf(n, '?');
        ssize_t got = yio_channel_read(ioc(), buf.data(), n, &error_abort);
        buf.resize(got < 0 ? 0 : got);
        return buf;
    }
    void write(const std::string &s)
    {
        EXPECT_EQ(yio_channel_write(ioc(), s.data(), s.size(), &error_abort),
                  (ssize_t)s.size());
    }
    void seek(off_t offset)
    {
        EXPECT_EQ(yio_channel_io_seek(ioc(), offset, SEEK_SET, &error_abort), offset);
    }

    YIOChannelBuffer *bioc_;
    Error *err_ = nullptr;
};

TEST_F(BufferChannel, bytes_written_read_back_after_a_seek)
{
    write("abc");
    seek(0);
    EXPECT_EQ(read(3), "abc");
    EXPECT_EQ(read(3), "");
}

TEST_F(BufferChannel, seek_past_the_end_zero_fills_the_gap)
{
    seek(5);
    write("x");
    EXPECT_EQ(bioc_->usage, 6u);
    EXPECT_EQ(bioc_->capacity, 6u);
    EXPECT_EQ(held(), std::string("\0\0\0\0\0x", 6));
    EXPECT_EQ(bioc_->offset, 6u);
}

TEST_F(BufferChannel, write_after_seeking_back_appends_and_moves_the_offset_on)
{
    write("abc");
    seek(0);
    write("de");
    EXPECT_EQ(held(), "abcde");
    EXPECT_EQ(bioc_->offset, 2u);
    EXPECT_EQ(read(10), "cde");
}

TEST_F(BufferChannel, reads_across_elements_stop_at_the_end)
{
    write("hello");
    seek(1);
    char a[3], b[3];
    struct iovec iov[] = {{a, sizeof(a)}, {b, sizeof(b)}};
    EXPECT_EQ(yio_channel_readv(ioc(), iov, 2, &err_), 4);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 1), "ello");
    seek(9);
    EXPECT_EQ(yio_channel_readv(ioc(), iov, 2, &err_), 0);
}

TEST_F(BufferChannel, capacity_is_allocated_up_front_or_on_the_first_write)
{
    EXPECT_EQ(bioc_->data, nullptr);
    EXPECT_EQ(bioc_->capacity, 0u);
    write("four");
    EXPECT_EQ(bioc_->capacity, 4u);
    EXPECT_EQ(held(), "four");

    YIOChannelBuffer *sized = yio_channel_buffer_new(16);
    EXPECT_EQ(sized->capacity, 16u);
    EXPECT_EQ(sized->usage, 0u);
    EXPECT_EQ(std::string((const char *)sized->data, 16), std::string(16, '\0'));
    object_unref(sized);
}

TEST_F(BufferChannel, close_empties_and_a_write_allocates_anew)
{
    write("abc");
    EXPECT_EQ(yio_channel_close(ioc(), &err_), 0);
    EXPECT_EQ(bioc_->data, nullptr);
    EXPECT_EQ(bioc_->capacity, 0u);
    EXPECT_EQ(bioc_->usage, 0u);
    EXPECT_EQ(bioc_->offset, 0u);
    write("de");
    EXPECT_EQ(held(), "de");
    EXPECT_EQ(bioc_->capacity, 2u);
}

TEST_F(BufferChannel, empty_writes_leave_the_buffer_as_it_was)
{
    struct iovec none = {nullptr, 0};
    EXPECT_EQ(yio_channel_writev(ioc(), &none, 1, &err_), 0);
    EXPECT_EQ(yio_channel_writev(ioc(), nullptr, 0, &err_), 0);
    EXPECT_EQ(bioc_->usage, 0u);
}

TEST_F(BufferChannel, offsets_beyond_reach_are_refused_untouched)
{
    write("abc");
    seek(1);
    const std::string bad_seek =
        string_printf(YIO_MSG_BUFFER_SEEK, -1LL) + ": " + strerror(EINVAL);
    EXPECT_EQ(yio_channel_io_seek(ioc(), -1, SEEK_SET, &err_), -1);
    EXPECT_EQ(take_error(err_), bad_seek);
    EXPECT_EQ(bioc_->offset, 1u);

    /* The largest offset a seek can report is fine; no byte fits after it. */
    seek(SSIZE_MAX);
    EXPECT_EQ(yio_channel_write(ioc(), "x", 1, &err_), -1);
    EXPECT_EQ(take_error(err_),
              string_printf(YIO_MSG_BUFFER_WRITE, (size_t)1, (size_t)SSIZE_MAX) + ": " +
                  strerror(EFBIG));

    /* Element lengths whose sum wraps around are refused before any is looked at. */
    seek(0);
    char *nowhere = (char *)(uintptr_t)1;
    struct iovec huge[] = {{nowhere, SIZE_MAX / 2 + 1}, {nowhere, SIZE_MAX / 2 + 1}};
    EXPECT_EQ(yio_channel_writev(ioc(), huge, 2, &err_), -1);
    EXPECT_EQ(take_error(err_),
              string_printf(YIO_MSG_BUFFER_WRITE, (size_t)SIZE_MAX, (size_t)3) + ": " +
                  strerror(EFBIG));

    EXPECT_EQ(held(), "abc");
    EXPECT_EQ(bioc_->capacity, 3u);
}

/*
 * Run in a child whose sanitizer allocator returns null like the C library
 * instead of stopping the program, so that the buffer's own answer to a
 * failed allocation is what is seen.
 */
TEST(BufferChannelDeathTest, write_needing_more_memory_than_there_is_is_refused)
{
    AllocatorMayReturnNull may_fail;
    EXPECT_EXIT(
        {
            yom_test_init();
            YIOChannelBuffer *bioc = yio_channel_buffer_new(0);
            YIOChannel *ioc = &bioc->parent;
            Error *err = nullptr;
            const off_t far = (off_t)1 << 62;
            bool ok = yio_channel_write(ioc, "abc", 3, &error_abort) == 3 &&
                      yio_channel_io_seek(ioc, far, SEEK_SET, &error_abort) == far &&
                      yio_channel_write(ioc, "x", 1, &err) == -1;
            std::string text = take_error(err);
            ok = ok && text == string_printf(YIO_MSG_BUFFER_WRITE, (size_t)1, (size_t)far) +
                                   ": " + strerror(ENOMEM);
            ok = ok && bioc->usage == 3 && bioc->capacity == 3 &&
                 memcmp(bioc->data, "abc", 3) == 0;
            object_unref(bioc);
            fprintf(stderr, "%s\n", ok ? "refused, buffer kept" : text.c_str());
            exit(0);
        },
        testing::ExitedWithCode(0), "refused, buffer kept");
}

static gboolean record_condition(YIOChannel *, GIOCondition cond, gpointer opaque)
{
    *(GIOCondition *)opaque = cond;
    return G_SOURCE_CONTINUE;
}

TEST_F(BufferChannel, watch_reports_reading_and_writing_only)
{
    const struct {
        GIOCondition asked;
        GIOCondition reported; /* 0: never ready */
    } cases[] = {
        {G_IO_IN, G_IO_IN},
        {G_IO_OUT, G_IO_OUT},
        {(GIOCondition)(G_IO_IN | G_IO_OUT | G_IO_HUP), (GIOCondition)(G_IO_IN | G_IO_OUT)},
        {G_IO_HUP, (GIOCondition)0},
        {(GIOCondition)(G_IO_ERR | G_IO_PRI), (GIOCondition)0},
    };
    GMainContext *ctx = g_main_context_new();
    for (const auto &c : cases) {
        GIOCondition seen = (GIOCondition)0;
        GSource *src = yio_channel_create_watch(ioc(), c.asked);
        g_source_set_callback(src, G_SOURCE_FUNC(record_condition), &seen, nullptr);
        g_source_attach(src, ctx);
        EXPECT_EQ(g_main_context_iteration(ctx, FALSE), c.reported != 0) << c.asked;
        EXPECT_EQ(seen, c.reported) << c.asked;
        g_source_destroy(src);
        g_source_unref(src);
    }
    g_main_context_unref(ctx);
}

} // namespace channel_buffer_test
