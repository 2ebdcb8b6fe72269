/*
 * The main loop's contexts before the main loop is initialised: the
 * I/O-handler context exists on demand and serves plain descriptor
 * handlers.
 */
#include "util/main-loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace {

struct Counted {
    int fd;
    int reads;
};

void counted_read(void *opaque)
{
    Counted *c = static_cast<Counted *>(opaque);
    uint64_t value;
    if (read(c->fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {
        c->reads++;
    }
}

TEST(MainLoop, the_io_handler_context_is_created_once_and_serves_plain_handlers)
{
    AioContext *io = iohandler_get_aio_context();
    AioContext *other = nullptr;

    ASSERT_NE(io, nullptr);
    EXPECT_EQ(iohandler_get_aio_context(), io);
    std::thread([&] { other = iohandler_get_aio_context(); }).join();
    EXPECT_EQ(other, io);

    Counted c = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), 0};
    yova_set_fd_handler(c.fd, counted_read, nullptr, &c);
    uint64_t one = 1;
    ASSERT_EQ(write(c.fd, &one, sizeof(one)), (ssize_t)sizeof(one));

    /* Without a main context, a thread without a context of its own runs it. */
    ASSERT_EQ(yova_get_aio_context(), nullptr);
    while (c.reads == 0) {
        aio_poll(io, true);
    }
    EXPECT_EQ(c.reads, 1);

    yova_set_fd_handler(c.fd, nullptr, nullptr, nullptr);
    ASSERT_EQ(write(c.fd, &one, sizeof(one)), (ssize_t)sizeof(one));
    while (aio_poll(io, false)) {
    }
    EXPECT_EQ(c.reads, 1);
    close(c.fd);
}

}  // namespace
