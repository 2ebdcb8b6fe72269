/*
 * Channels waited on from coroutines: a reader and a writer parked on one
 * socket channel in one context, the handler each leaves to the other, and
 * interrupting a read wait.
 */
#include <gtest/gtest.h>

#include <string>

#include "io/channel-socket.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/event-loop.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"

namespace channel_coroutine_test {

namespace {

// Shared between a test and the coroutine it starts. It lives on the test's stack, so the
// coroutine must have finished, or never run again, before the test returns. The size of buf is
// the length of the transfer. ret starts at 1 so that a result never stored cannot pass for
// success, which is 0.
struct Transfer {
    YIOChannel *ioc;
    std::string buf;
    int ret = 1;
    Error *err = nullptr;
    bool done = false;
};

void read_all_entry(void *opaque)
{
    Transfer *t = static_cast<Transfer *>(opaque);
    // Asks for as many bytes as buf already holds, so the caller must size it first. done is set
    // after ret, so a loop that polls until done sees the final result.
    t->ret = yio_channel_read_all(t->ioc, t->buf.data(), t->buf.size(), &t->err);
    t->done = true;
}

void write_all_entry(void *opaque)
{
    Transfer *t = static_cast<Transfer *>(opaque);
    t->ret = yio_channel_write_all(t->ioc, t->buf.data(), t->buf.size(), &t->err);
    t->done = true;
}

void yield_for_input_entry(void *opaque)
{
    Transfer *t = static_cast<Transfer *>(opaque);
    // Waits once without reading anything, so done shows only that the wait ended, not that input
    // came.
    yio_channel_yield(t->ioc, G_IO_IN);
    t->done = true;
}

/* The handler registered for fd in ctx, or null. */
AioHandler *handler_of(AioContext *ctx, int fd)
{
    AioHandler *node;
    YLIST_FOREACH (node, &ctx->aio_handlers, node) {
        // A removed handler can still be on the list marked as deleted; without the second test it
        // would be reported as registered.
        if (node->pfd.fd == fd && !aio_node_is_deleted(node)) {
            return node;
        }
    }
    return nullptr;
}

} // namespace

class CoroutineChannel : public testing::Test {
protected:
    void SetUp() override
    {
        /* The coroutines run in the test's context, so their handlers go there. */
        yio_channel_set_follow_coroutine_ctx(&a_->parent, true);
    }

    // The order matters: the context exists before the channels and outlives them, and a_ and b_
    // are taken from pair_, which must be constructed first.
    TestAioContext ctx_{TestMonitor::POLL};
    ChannelPair pair_;
    YIOChannelSocket *const a_ = pair_.socket_a();
    YIOChannelSocket *const b_ = pair_.socket_b();
};

TEST_F(CoroutineChannel, reader_and_writer_on_one_channel_both_make_progress)
{
    YIOChannel *ioc = &a_->parent;
    const int fd = a_->fd;
    Transfer reader{ioc, std::string(100, '\0')};
    /* More than the socket holds: the writer must wait for room. */
    Transfer writer{ioc, std::string(4 << 20, 'w')};

    // Entering runs a coroutine until it first yields. The reader finds no input and parks at
    // once; the writer fills the socket and parks with the rest of its 4 MiB unsent.
    yova_coroutine_enter(yova_coroutine_create(read_all_entry, &reader));
    yova_coroutine_enter(yova_coroutine_create(write_all_entry, &writer));
    ASSERT_FALSE(reader.done);
    ASSERT_FALSE(writer.done);
    EXPECT_EQ(ioc->read_context, (AioContext *)ctx_);
    EXPECT_EQ(ioc->write_context, (AioContext *)ctx_);

    /* One registration carries both waiters. */
    AioHandler *node = handler_of(ctx_, fd);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->io_read, nullptr);
    EXPECT_NE(node->io_write, nullptr);

    /* Input for the reader only: it finishes, the writer's handler stays. */
    std::string input(100, 'r');
    ASSERT_EQ(yio_channel_write_all(&b_->parent, input.data(), input.size(), &error_abort), 0);
    // Blocking in the poll is fine here, because the 100 bytes are already in the socket.
    while (!reader.done) {
        aio_poll(ctx_, true);
    }
    EXPECT_EQ(reader.ret, 0);
    EXPECT_EQ(reader.buf, input);
    EXPECT_FALSE(writer.done);
    EXPECT_EQ(ioc->read_coroutine, nullptr);
    node = handler_of(ctx_, fd);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->io_read, nullptr);
    ASSERT_NE(node->io_write, nullptr);

    /* Draining the peer lets the writer finish. */
    std::string received;
    char chunk[65536];
    // Both conditions are needed: the writer is done once its last bytes are in the socket, which
    // is before this side has read them.
    while (!writer.done || received.size() < writer.buf.size()) {
        ssize_t n = yio_channel_read(&b_->parent, chunk, sizeof(chunk), &error_abort);
        if (n > 0) {
            received.append(chunk, n);
        }
        // Must not block: this loop is the peer's only reader, so a poll waiting for room in a
        // full socket could wait forever.
        aio_poll(ctx_, false);
    }
    EXPECT_EQ(writer.ret, 0);
    EXPECT_EQ(take_error(writer.err), "(no error)");
    EXPECT_TRUE(received == writer.buf);
    EXPECT_EQ(handler_of(ctx_, fd), nullptr);
}

TEST_F(CoroutineChannel, waking_a_reader_interrupts_its_wait)
{
    YIOChannel *ioc = &a_->parent;
    Transfer waiter{ioc, ""};

    yova_coroutine_enter(yova_coroutine_create(yield_for_input_entry, &waiter));
    ASSERT_FALSE(waiter.done);
    EXPECT_NE(ioc->read_coroutine, nullptr);
    EXPECT_NE(handler_of(ctx_, a_->fd), nullptr);

    // Resumes the waiter within the call itself, so its result is checked without polling the
    // context.
    yio_channel_wake_read(ioc);
    EXPECT_TRUE(waiter.done);
    EXPECT_EQ(ioc->read_coroutine, nullptr);
    EXPECT_EQ(handler_of(ctx_, a_->fd), nullptr);

    /* Nobody is waiting now: a second wake does nothing. */
    yio_channel_wake_read(ioc);
}

TEST_F(CoroutineChannel, complete_read_in_a_coroutine_yields_until_data_arrives)
{
    YIOChannel *ioc = &a_->parent;
    Transfer reader{ioc, std::string(6, '\0')};

    yova_coroutine_enter(yova_coroutine_create(read_all_entry, &reader));
    ASSERT_EQ(yio_channel_write(&b_->parent, "abc", 3, &error_abort), 3);
    // One round delivers "abc", three of the six bytes, and the coroutine parks again inside the
    // same complete read.
    aio_poll(ctx_, true);
    EXPECT_FALSE(reader.done); /* half the data: it waits again */
    ASSERT_EQ(yio_channel_write(&b_->parent, "def", 3, &error_abort), 3);
    while (!reader.done) {
        aio_poll(ctx_, true);
    }
    EXPECT_EQ(reader.buf, "abcdef");
}

TEST_F(CoroutineChannel, handlers_go_to_the_io_handler_context_unless_the_channel_follows)
{
    // SetUp makes only a_ follow the coroutine's context, so b_ shows the default although the
    // coroutine is entered from the same test.
    YIOChannel *ioc = &b_->parent;
    Transfer waiter{ioc, ""};

    yova_coroutine_enter(yova_coroutine_create(yield_for_input_entry, &waiter));
    EXPECT_EQ(ioc->read_context, iohandler_get_aio_context());
    EXPECT_NE(handler_of(iohandler_get_aio_context(), b_->fd), nullptr);
    EXPECT_EQ(handler_of(ctx_, b_->fd), nullptr);

    // Also lets the coroutine finish while waiter, which it writes to, still exists.
    yio_channel_wake_read(ioc);
    EXPECT_TRUE(waiter.done);
    EXPECT_EQ(handler_of(iohandler_get_aio_context(), b_->fd), nullptr);
}

TEST_F(CoroutineChannel, yielding_twice_in_one_direction_is_a_programming_error)
{
    YIOChannel *ioc = &a_->parent;
    Transfer first{ioc, ""}, second{ioc, ""};

    // The statement runs in a child process, so the coroutine it parks leaves no waiter on the
    // channel here. The second yield finds read_coroutine set by the first.
    EXPECT_DEATH(
        {
            yova_coroutine_enter(yova_coroutine_create(yield_for_input_entry, &first));
            yova_coroutine_enter(yova_coroutine_create(yield_for_input_entry, &second));
        },
        "read_coroutine");
    // Outside a coroutine there is nothing to suspend, so a different assertion stops the call.
    EXPECT_DEATH(yio_channel_yield(ioc, G_IO_IN), "yova_in_coroutine");
}

} // namespace channel_coroutine_test
