/*
 * Complete transfers between two threads over a non-blocking socket pair:
 * each side waits for readiness in its own private main loop whenever the
 * socket would block.
 */
#include "io/channel-socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/channel-pair.h"
#include "tests/support/error.h"

TEST(SocketThreads, write_all_and_read_all_wait_for_each_other)
{
    ChannelPair pair;

    /* Far more than the socket holds, so both sides must wait. */
    const size_t size = 8 << 20;
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) {
        out[i] = (char)(i * 7 + i / 4096);
    }
    std::string in(size, '\0');
    int read_ret = 1;
    Error *read_err = nullptr;

    std::thread reader(
        [&] { read_ret = yio_channel_read_all(pair.b(), in.data(), size, &read_err); });
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_write_all(pair.a(), out.data(), size, &err), 0);
    reader.join();

    EXPECT_EQ(take_error(err), "(no error)");
    EXPECT_EQ(read_ret, 0);
    EXPECT_EQ(take_error(read_err), "(no error)");
    EXPECT_TRUE(in == out);
}
