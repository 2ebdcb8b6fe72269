/*
 * Growable byte buffers: capacity growing and shrinking in powers of two from 4096,
 * advance keeping the remaining bytes in order, storage handed over by a move, the trace
 * points naming unnamed buffers, and the assertions that stop misuse.
 */
#include "util/buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "tests/support/capture.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

namespace buffer_test {

namespace {

TEST(Buffer, reserve_grows_in_powers_of_two_from_4096)
{
    Buffer b = {};
    // The name is a printf-style format, so a name that contains a percent sign needs escaping.
    buffer_init(&b, "test-%d", 1);
    EXPECT_STREQ(b.name, "test-1");
    EXPECT_TRUE(buffer_empty(&b));

    buffer_reserve(&b, 1);
    EXPECT_EQ(b.capacity, 4096u);

    std::vector<uint8_t> bytes(100, 0xab);
    buffer_append(&b, bytes.data(), bytes.size());
    EXPECT_EQ(b.offset, 100u);
    EXPECT_EQ(buffer_end(&b), b.data + 100);
    // The request comes on top of the content: 100 + 5000 = 5100 bytes round up to 8192. Growing
    // must keep the bytes already stored.
    buffer_reserve(&b, 5000);
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(b.data[99], 0xab);

    // Advancing over all the content empties the buffer and lets the capacity fall back to the
    // 4096 minimum.
    buffer_advance(&b, 100);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_GE(b.average, 4096u * 128);
    buffer_free(&b);
    // Freeing drops the name along with the storage, so the structure ends up without either.
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.name, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(Buffer, advance_keeps_remaining_bytes_in_order)
{
    // A zero-filled structure works without buffer_init; it merely has no name.
    Buffer b = {};
    uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    buffer_reserve(&b, sizeof(bytes));
    buffer_append(&b, bytes, sizeof(bytes));
    // Consumes bytes 0 to 3 and moves bytes 4 to 9 to the start of the storage, where data always
    // points to the first unread byte.
    buffer_advance(&b, 4);
    ASSERT_EQ(b.offset, 6u);
    EXPECT_EQ(memcmp(b.data, bytes + 4, 6), 0);
    buffer_free(&b);
}

TEST(Buffer, advance_of_nothing_leaves_the_buffer_as_it_was)
{
    Buffer never_used = {};
    // There is no storage yet, and advancing by zero must not allocate any.
    buffer_advance(&never_used, 0);
    EXPECT_EQ(never_used.data, nullptr);
    EXPECT_EQ(never_used.capacity, 0u);

    Buffer b = {};
    buffer_reserve(&b, 3);
    buffer_append(&b, "abc", 3);
    uint8_t *data = b.data;
    buffer_advance(&b, 0);
    // The same pointer shows that nothing was reallocated.
    EXPECT_EQ(b.data, data);
    ASSERT_EQ(b.offset, 3u);
    EXPECT_EQ(memcmp(b.data, "abc", 3), 0);
    buffer_free(&b);
}

TEST(Buffer, shrink_returns_memory_after_burst)
{
    Buffer b = {};
    std::vector<uint8_t> big(1 << 20, 1);
    buffer_reserve(&b, big.size());
    buffer_append(&b, big.data(), big.size());
    // The size is already a power of two, so it is not rounded up further.
    EXPECT_EQ(b.capacity, 1u << 20);

    // Leaves the last 5000 bytes, which no longer fit 4096.
    buffer_advance(&b, big.size() - 5000);
    /* The smallest power of two, at least 4096, that holds the content. */
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(b.offset, 5000u);
    EXPECT_EQ(b.data[4999], 1);

    buffer_reset(&b);
    EXPECT_EQ(b.capacity, 4096u);
    // The minimum has been reached, so another shrink changes nothing.
    buffer_shrink(&b);
    EXPECT_EQ(b.capacity, 4096u);
    buffer_free(&b);
}

TEST(Buffer, move_into_empty_hands_over_storage)
{
    Buffer to = {}, from = {};
    buffer_init(&to, "to");
    buffer_init(&from, "from");
    // The target has storage but no content, so it counts as empty and takes the source's storage
    // in place of its own.
    buffer_reserve(&to, 10);
    buffer_reserve(&from, 3);
    buffer_append(&from, "abc", 3);
    uint8_t *storage = from.data;

    buffer_move(&to, &from);
    EXPECT_EQ(to.data, storage);
    EXPECT_EQ(to.offset, 3u);
    EXPECT_EQ(from.data, nullptr);
    EXPECT_EQ(from.capacity, 0u);
    EXPECT_EQ(from.offset, 0u);
    // Only storage and content move; each buffer keeps its own name.
    EXPECT_STREQ(from.name, "from");

    /* Into a non-empty buffer: appended, source left without storage. */
    buffer_reserve(&from, 2);
    buffer_append(&from, "de", 2);
    buffer_move(&to, &from);
    EXPECT_EQ(to.offset, 5u);
    EXPECT_EQ(memcmp(to.data, "abcde", 5), 0);
    EXPECT_EQ(from.data, nullptr);
    EXPECT_EQ(from.offset, 0u);

    buffer_free(&to);
    buffer_free(&from);
}

TEST(Buffer, trace_points_name_unnamed_buffers)
{
    // Must run before the lookups by name below, which otherwise could find no events.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    const char *names[] = {"buffer_resize", "buffer_move_empty", "buffer_move", "buffer_free"};
    for (const char *name : names) {
        TraceEvent *ev = trace_event_name(name);
        ASSERT_NE(ev, nullptr) << name;
        trace_event_set_state_dynamic(ev, true);
    }
    yova_set_log(0);

    Buffer a = {}, b = {};
    buffer_init(&a, "a");
    // Capturing begins after the setup, so the text holds just the output of the calls below.
    CapturedOutput err(STDERR_FILENO);
    buffer_reserve(&a, 10);
    buffer_reserve(&b, 3);
    buffer_append(&b, "xyz", 3);
    buffer_move_empty(&a, &b);
    // The move took b's storage, so this reserve allocates again and its trace line starts from
    // old 0.
    buffer_reserve(&b, 2);
    buffer_append(&b, "uv", 2);
    buffer_move(&a, &b);
    buffer_free(&a);
    buffer_free(&b);
    std::string text = err.take();
    // The event states are shared by the whole process, so they are switched off before the
    // comparison, and tests that run later do not print.
    for (const char *name : names) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }

    // The order and the numbers follow the calls above. The last line reports capacity 0 because
    // the second move left b without storage.
    EXPECT_EQ(text, "buffer_resize a: old 0, new 4096\n"
                    "buffer_resize unnamed: old 0, new 4096\n"
                    "buffer_move_empty a: 3 bytes from unnamed\n"
                    "buffer_resize unnamed: old 0, new 4096\n"
                    "buffer_move a: 2 bytes from unnamed\n"
                    "buffer_free a: capacity 4096\n"
                    "buffer_free unnamed: capacity 0\n");
}

using BufferDeathTest = testing::Test;

TEST_F(BufferDeathTest, move_empty_needs_empty_target)
{
    Buffer to = {}, from = {};
    buffer_reserve(&to, 1);
    buffer_append(&to, "x", 1);
    // The failing call dies in a child process, so the buffer in this process keeps its one byte
    // for the next check and is still freed at the end.
    EXPECT_DEATH(buffer_move_empty(&to, &from), "to->offset == 0");
    /* Advancing past the content would move bytes from beyond the storage. */
    EXPECT_DEATH(buffer_advance(&to, 2), "len <= buffer->offset");
    buffer_free(&to);
}

} // namespace

} // namespace buffer_test
