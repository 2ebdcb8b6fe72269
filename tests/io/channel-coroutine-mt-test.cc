/*
 * Coroutines waiting on a channel in an event-loop thread while another
 * thread feeds, drains and keeps waking the reader: every wake-up, from the
 * descriptor handler or from yio_channel_wake_read, resumes the waiting
 * coroutine at most once.
 */
#include <gtest/gtest.h>

#include <string>

#include "io/channel-socket.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/event-loop-thread.h"
#include "util/async/coroutine.h"

namespace channel_coroutine_mt_test {

namespace {

struct Transfer {
    YIOChannel *ioc;
    std::string buf;
    int ret = 1;
    Error *err = nullptr;
    YovaEvent done;
};

void read_all_entry(void *opaque)
{
    Transfer *t = static_cast<Transfer *>(opaque);
    t->ret = yio_channel_read_all(t->ioc, t->buf.data(), t->buf.size(), &t->err);
    yova_event_set(&t->done);
}

void write_all_entry(void *opaque)
{
    Transfer *t = static_cast<Transfer *>(opaque);
    t->ret = yio_channel_write_all(t->ioc, t->buf.data(), t->buf.size(), &t->err);
    yova_event_set(&t->done);
}

} // namespace

TEST(CoroutineChannelThreads, waiters_in_a_loop_thread_are_resumed_once_per_wake_up)
{
    ChannelPair pair;
    YIOChannelSocket *a = pair.socket_a();
    YIOChannelSocket *b = pair.socket_b();
    yio_channel_set_follow_coroutine_ctx(&a->parent, true);

    EventLoopThread loop;
    Transfer reader{&a->parent, std::string(64 * 1024, '\0')};
    Transfer writer{&a->parent, std::string(4 << 20, '\0')};
    for (size_t i = 0; i < writer.buf.size(); i++) {
        writer.buf[i] = (char)(i % 251);
    }
    yova_event_init(&reader.done, false);
    yova_event_init(&writer.done, false);
    aio_co_schedule(loop, yova_coroutine_create(read_all_entry, &reader));
    aio_co_schedule(loop, yova_coroutine_create(write_all_entry, &writer));

    /* The reader's input, a kilobyte at a time, racing spurious wake-ups. */
    std::string input(reader.buf.size(), '\0');
    for (size_t i = 0; i < input.size(); i++) {
        input[i] = (char)('a' + i % 26);
    }
    for (size_t off = 0; off < input.size(); off += 1024) {
        yio_channel_wake_read(&a->parent);
        ASSERT_EQ(yio_channel_write_all(&b->parent, input.data() + off, 1024, &error_abort), 0);
    }
    /* The writer's output, which it can only finish once this thread reads. */
    std::string output(writer.buf.size(), '\0');
    ASSERT_EQ(yio_channel_read_all(&b->parent, output.data(), output.size(), &error_abort), 0);

    yova_event_wait(&reader.done);
    yova_event_wait(&writer.done);
    loop.stop();

    EXPECT_EQ(reader.ret, 0);
    EXPECT_EQ(take_error(reader.err), "(no error)");
    EXPECT_TRUE(reader.buf == input);
    EXPECT_EQ(writer.ret, 0);
    EXPECT_EQ(take_error(writer.err), "(no error)");
    EXPECT_TRUE(output == writer.buf);
    EXPECT_EQ(a->parent.read_coroutine, nullptr);
    EXPECT_EQ(a->parent.write_coroutine, nullptr);

    yova_event_destroy(&reader.done);
    yova_event_destroy(&writer.done);
}

} // namespace channel_coroutine_mt_test
