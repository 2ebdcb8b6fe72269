/*
 * Host OS layer, process side: descriptor flags and socket options.
 */
#include "util/oslib-posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

#include "tests/support/fd-info.h"
#include "util/error.h"
#include "util/osdep.h"

namespace {

std::string take_error(Error *&err)
{
    if (!err) {
        return "<no error>";
    }
    std::string msg = error_get_pretty(err);
    error_free(err);
    err = nullptr;
    return msg;
}

/* ---- Descriptor flags ---- */

TEST(OslibFd, cloexec_is_set_and_cleared)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(fd_is_cloexec(p[0]));
    yova_set_cloexec(p[0]);
    EXPECT_TRUE(fd_is_cloexec(p[0]));
    yova_set_cloexec(p[0]);
    EXPECT_TRUE(fd_is_cloexec(p[0]));
    yova_clear_cloexec(p[0]);
    EXPECT_FALSE(fd_is_cloexec(p[0]));
    close(p[0]);
    close(p[1]);
}

TEST(OslibFdDeathTest, cloexec_on_a_closed_descriptor_stops)
{
    EXPECT_DEATH(yova_set_cloexec(-1), "f != -1");
    EXPECT_DEATH(yova_clear_cloexec(-1), "f != -1");
}

TEST(OslibFd, set_blocking_switches_non_blocking_mode)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_TRUE(yova_set_blocking(p[0], false, &error_abort));
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(yova_set_blocking(p[0], true, &error_abort));
    EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);

    Error *err = nullptr;
    errno = 0;
    EXPECT_FALSE(yova_set_blocking(-1, false, &err));
    EXPECT_EQ(errno, EBADF);
    std::string text = g_strerror(EBADF);
    EXPECT_EQ(take_error(err),
              "Can't set file descriptor -1 non-blocking: " + text + ": " + text);
    EXPECT_FALSE(yova_set_blocking(-1, true, &err));
    EXPECT_EQ(take_error(err), "Can't set file descriptor -1 blocking: " + text + ": " + text);
}

int sockopt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(OslibSocket, options_are_applied)
{
    int s = yova_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(socket_set_fast_reuse(s), 0);
    EXPECT_NE(sockopt(s, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(socket_set_nodelay(s), 0);
    EXPECT_NE(sockopt(s, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(socket_set_cork(s, 1), 0);
    EXPECT_NE(sockopt(s, IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_EQ(socket_set_cork(s, 0), 0);
    EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_CORK), 0);
    close(s);

    /* TCP options on a Unix socket: the call's own result. */
    int sv[2];
    ASSERT_EQ(yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(socket_set_nodelay(sv[0]), -1);
    EXPECT_EQ(socket_set_cork(sv[0], 1), -1);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(socket_init(), 0);
}

TEST(OslibSocketDeathTest, fast_reuse_on_a_non_socket_stops)
{
    EXPECT_DEATH(socket_set_fast_reuse(STDIN_FILENO), "ret == 0");
}

} // namespace
