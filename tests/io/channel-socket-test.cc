/*
 * The socket channel on Unix-domain socket pairs and TCP loopback sockets:
 * adoption, single and complete transfers, descriptor passing, zero-copy
 * completion, shutdown, close, accept, peer credentials and watches; and
 * channels that connect, listen and exchange datagrams by socket address
 * (their asynchronous forms are in channel-socket-mt-test.cc).
 */
#include "io/channel-socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/channel-messages.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/schema-json.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/oslib-posix.h"

namespace channel_socket_test {

// Checks socket channels against real kernel sockets: what each call returns, the error text it
// leaves and what happens to the descriptors behind it. One fixture supplies a connected Unix
// pair, another a loopback TCP pair, and a third opens channels by address. An expected failure
// lands in an error pointer that take_error turns into text, which must happen before the next
// call reuses the pointer; steps that must not fail pass error_abort instead. Descriptor flags
// come from fdinfo_flags, which gives -1 for a closed descriptor, so ask fd_nonblocking only about
// an open one.
static bool fd_nonblocking(int fd)
{
    return fdinfo_flags(fd) & O_NONBLOCK;
}

class SocketPair : public testing::Test {
protected:
    void TearDown() override
    {
        // Closes only what make_fds created. Descriptors received over a socket are new ones in
        // this process, and the test that receives them closes them itself.
        for (int fd : fds_) {
            close(fd);
        }
        fds_.clear();
    }

    YIOChannel *A() { return pair_.a(); }
    YIOChannel *B() { return pair_.b(); }

    /* Non-blocking descriptors, closed after the test. */
    std::vector<int> make_fds(int n)
    {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            // An eventfd is a counter read and written through one descriptor, which lets a test
            // prove that two descriptors share one open file. Starting non-blocking makes a change
            // of mode on the way visible.
            fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            fds_.push_back(fds.back());
        }
        return fds;
    }

    /* Turns the channel's descriptor into a pipe behind its back. */
    void make_not_a_socket(YIOChannelSocket *sioc)
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // dup2 closes the socket and puts the pipe's read end under the same number, so the
        // channel's fd field still names an open file while socket calls on it fail with ENOTSOCK.
        // Both original pipe ends can then be closed, since the copy keeps the read end open.
        dup2(p[0], sioc->fd);
        close(p[0]);
        close(p[1]);
    }

    // Must stay declared before a_ and b_, which are initialised from it. They are the channels
    // that A() and B() return, typed so that tests can reach the socket fields.
    ChannelPair pair_;
    YIOChannelSocket *const a_ = pair_.socket_a();
    YIOChannelSocket *const b_ = pair_.socket_b();
    std::vector<int> fds_;
    Error *err_ = nullptr;
};

/* ---- Adoption ---- */

TEST_F(SocketPair, both_ends_of_a_pair_pass_descriptors)
{
    for (YIOChannelSocket *sioc : {a_, b_}) {
        // Compares the whole mask instead of testing single bits, so a feature that should be
        // absent, such as peeking, fails the test too.
        EXPECT_EQ(sioc->parent.features,
                  (1u << YIO_FEATURE_DESCRIPTORS) | (1u << YIO_FEATURE_SHUTDOWN));
        EXPECT_EQ(sioc->local_addr.ss_family, AF_UNIX);
        EXPECT_EQ(sioc->remote_addr.ss_family, AF_UNIX);
        EXPECT_EQ(sioc->zero_copy_queued, 0);
        EXPECT_EQ(sioc->zero_copy_sent, 0);
    }
}

TEST_F(SocketPair, an_empty_channel_has_no_socket)
{
    YIOChannelSocket *sioc = yio_channel_socket_new();
    EXPECT_EQ(sioc->fd, -1);
    // The shutdown bit is there before any socket is, so it says nothing about whether the channel
    // is open; fd does.
    EXPECT_EQ(sioc->parent.features, 1u << YIO_FEATURE_SHUTDOWN);
    EXPECT_EQ(yio_channel_close(&sioc->parent, &err_), 0);
    object_unref(sioc);
}

TEST_F(SocketPair, unconnected_sockets_are_adopted_with_a_zero_remote_address)
{
    static const struct {
        int family;
        bool descriptors;
    } cases[] = {{AF_UNIX, true}, {AF_INET, false}};
    static const struct sockaddr_storage zero = {};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.family);
        int fd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, &err_);
        ASSERT_NE(sioc, nullptr) << take_error(err_);
        EXPECT_EQ(sioc->fd, fd);
        // There is no peer to name, yet adoption succeeds. The length is the full storage size
        // rather than 0, and the address itself is all zero bytes.
        EXPECT_EQ(sioc->remote_addr_len, sizeof(struct sockaddr_storage));
        EXPECT_EQ(memcmp(&sioc->remote_addr, &zero, sizeof(zero)), 0);
        EXPECT_EQ(sioc->local_addr.ss_family, c.family);
        EXPECT_EQ(yio_channel_has_feature(&sioc->parent, YIO_FEATURE_DESCRIPTORS),
                  c.descriptors);
        object_unref(sioc);
        // Check this before anything else opens a descriptor: the kernel hands out the lowest free
        // number, so the next open could take this one and make it look alive.
        EXPECT_EQ(fdinfo_flags(fd), -1); /* finalizing closed it */
    }
}

TEST_F(SocketPair, adoption_refusals_leave_the_descriptor_with_the_caller)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    // p[0] is not a socket either, but the complaint is that the channel is already open: that
    // check comes first, and a_ keeps its socket.
    EXPECT_EQ(yio_channel_socket_set_fd(a_, p[0], &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_ALREADY_OPEN);

    EXPECT_EQ(yio_channel_socket_new_fd(p[0], &err_), nullptr);
    EXPECT_EQ(take_error(err_),
              std::string(YIO_MSG_SOCKET_REMOTE_ADDRESS) + ": Socket operation on non-socket");
    // After both refusals the caller still owns the pipe, which is why the test closes both ends
    // itself at the end.
    EXPECT_NE(fdinfo_flags(p[0]), -1);

    /* A failed adoption leaves the channel empty and ready for another. */
    YIOChannelSocket *sioc = yio_channel_socket_new();
    EXPECT_EQ(yio_channel_socket_set_fd(sioc, p[1], &err_), -1);
    // Only empties err_ for the next call; the message was already checked for the other pipe end.
    take_error(err_);
    EXPECT_EQ(sioc->fd, -1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(yio_channel_socket_set_fd(sioc, fd, &err_), 0);
    EXPECT_EQ(sioc->fd, fd);
    // fd was adopted successfully, so the channel owns it and this closes it. Closing fd
    // separately as well would be a double close.
    object_unref(sioc);
    close(p[0]);
    close(p[1]);
}

/* ---- Single transfers ---- */

TEST_F(SocketPair, single_transfers_return_would_block_without_an_error)
{
    char buf[4096] = {};

    // Nothing has been written yet. Would-block has its own return value and leaves err_ null, so
    // a caller can tell it from a failure, which returns -1 with an error set.
    EXPECT_EQ(yio_channel_read(B(), buf, sizeof(buf), &err_), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err_, nullptr);

    ssize_t ret;
    size_t sent = 0;
    // Nobody reads from B, so the buffers fill up and the loop ends. How much fits is up to the
    // kernel, so the test only asks that something was sent before the refusal.
    while ((ret = yio_channel_write(A(), buf, sizeof(buf), &err_)) > 0) {
        sent += ret;
    }
    EXPECT_EQ(ret, YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err_, nullptr);
    EXPECT_GT(sent, 0u);
}

TEST_F(SocketPair, vectors_go_out_and_in_as_one_stream)
{
    char one[] = "hello ", two[] = "world";
    struct iovec out[2] = {{one, 6}, {two, 5}};
    char x[4], y[7];
    // The split differs from the sender's on purpose: 6 + 5 bytes go out and 4 + 7 come in, so x
    // gets "hell" and y gets "o world". Vector boundaries must not survive the stream.
    struct iovec in[2] = {{x, 4}, {y, 7}};

    EXPECT_EQ(yio_channel_writev(A(), out, 2, &err_), 11);
    EXPECT_EQ(yio_channel_readv(B(), in, 2, &err_), 11);
    EXPECT_EQ(std::string(x, 4) + std::string(y, 7), "hello world");
    EXPECT_EQ(err_, nullptr);
}

/* ---- Descriptor passing ---- */

TEST_F(SocketPair, sixteen_descriptors_pass_in_one_message)
{
    std::vector<int> sent = make_fds(16);
    // On a stream socket, descriptors travel as ancillary data and need at least one byte of
    // ordinary data to carry them.
    struct iovec iov = {(void *)"x", 1};
    char c;
    struct iovec in = {&c, 1};
    // The read allocates this array. The caller then owns both the array, released with g_free,
    // and every descriptor in it.
    int *fds = nullptr;
    size_t nfds = 0;

    EXPECT_EQ(yio_channel_writev_full(A(), &iov, 1, sent.data(), 16, 0, &err_), 1);
    EXPECT_EQ(yio_channel_readv_full(B(), &in, 1, &fds, &nfds, 0, &err_), 1);
    EXPECT_EQ(err_, nullptr);
    ASSERT_EQ(nfds, 16u);
    for (size_t i = 0; i < nfds; i++) {
        // Close-on-exec belongs to a descriptor, not to the open file, so it does not cross the
        // socket and has to be set on the receiving side. O_NONBLOCK belongs to the open file, so
        // clearing it through fds[i] changes sent[i] as well.
        EXPECT_TRUE(fd_is_cloexec(fds[i]));
        /* Switched to blocking mode, though they were sent non-blocking. */
        EXPECT_FALSE(fd_nonblocking(fds[i]));
        /* The same open file: a value written through one end is read through the other. */
        uint64_t v = i + 1;
        // Eventfd transfers are 8 bytes. The value starts at 1 because reading a counter of 0
        // waits, and fds[i] is in blocking mode by now. A different value for each index also ties
        // each received descriptor to the one sent at that position.
        EXPECT_EQ(write(sent[i], &v, sizeof(v)), 8);
        EXPECT_EQ(read(fds[i], &v, sizeof(v)), 8);
        EXPECT_EQ(v, i + 1);
        close(fds[i]);
    }
    g_free(fds);
}

TEST_F(SocketPair, seventeen_descriptors_fail_and_nothing_is_sent)
{
    std::vector<int> sent = make_fds(17);
    struct iovec iov = {(void *)"x", 1};
    char c;

    EXPECT_EQ(yio_channel_writev_full(A(), &iov, 1, sent.data(), 17, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), "Only 16 FDs can be sent, got 17: Invalid argument");
    // The data byte must not go out without its descriptors. The stream is still empty, so the
    // reader would block instead of finding the "x".
    EXPECT_EQ(yio_channel_read(B(), &c, 1, &err_), YIO_CHANNEL_ERR_BLOCK);
}

TEST_F(SocketPair, received_descriptors_can_keep_their_mode)
{
    std::vector<int> sent = make_fds(2);
    struct iovec iov = {(void *)"x", 1};
    char c;
    struct iovec in = {&c, 1};
    int *fds = nullptr;
    size_t nfds = 0;

    ASSERT_EQ(yio_channel_writev_full(A(), &iov, 1, sent.data(), 2, 0, &err_), 1);
    // Without this flag the eventfds would arrive in blocking mode, as in the sixteen-descriptor
    // test. With it, the O_NONBLOCK that make_fds set survives.
    ASSERT_EQ(yio_channel_readv_full(B(), &in, 1, &fds, &nfds, YIO_READ_KEEP_FD_MODE, &err_),
              1);
    ASSERT_EQ(nfds, 2u);
    EXPECT_TRUE(fd_nonblocking(fds[0]));
    EXPECT_TRUE(fd_nonblocking(fds[1]));
    close(fds[0]);
    close(fds[1]);
    g_free(fds);
}

TEST_F(SocketPair, read_offering_descriptor_outputs_may_receive_none)
{
    char c;
    struct iovec in = {&c, 1};
    int *fds = (int *)&c; /* overwritten */
    // Both outputs start out as junk, so the 0 and the null pointer checked below can only have
    // been stored by the read. A caller may then free and loop over them without a special case.
    size_t nfds = 7;

    ASSERT_EQ(yio_channel_write(A(), "y", 1, &err_), 1);
    EXPECT_EQ(yio_channel_readv_full(B(), &in, 1, &fds, &nfds, 0, &err_), 1);
    EXPECT_EQ(nfds, 0u);
    EXPECT_EQ(fds, nullptr);
    EXPECT_EQ(c, 'y');
}

TEST_F(SocketPair, descriptors_travel_through_the_complete_transfers)
{
    std::vector<int> sent = make_fds(3);
    char buf[5];
    struct iovec in = {buf, sizeof(buf)};
    int *fds = nullptr;
    size_t nfds = 0;

    struct iovec out = {(void *)"abcde", 5};
    // The complete forms return 0 for success, not a byte count as the single transfers do.
    ASSERT_EQ(yio_channel_writev_full_all(A(), &out, 1, sent.data(), 3, 0, &err_), 0);
    ASSERT_EQ(yio_channel_readv_full_all(B(), &in, 1, &fds, &nfds, &err_), 0);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    ASSERT_EQ(nfds, 3u);
    for (size_t i = 0; i < nfds; i++) {
        close(fds[i]);
    }
    g_free(fds);
}

TEST_F(SocketPair, read_all_closes_received_descriptors_when_the_data_stops_short)
{
    std::vector<int> sent = make_fds(4);
    char buf[8];
    // Asks for 8 bytes while only 3 will ever arrive. The descriptors come with those first bytes,
    // so the read already holds four of them when it finds that the data ends.
    struct iovec in = {buf, sizeof(buf)};
    struct iovec out = {(void *)"abc", 3};
    int *fds = nullptr;
    size_t nfds = 0;

    ASSERT_EQ(yio_channel_writev_full(A(), &out, 1, sent.data(), 4, 0, &err_), 3);
    // Closing the writer turns the missing 5 bytes into end of file. With A still open, the read
    // would wait for them.
    yio_channel_close(A(), &error_abort);
    // Counted after the close, so only the read below can change the number. It takes in four
    // descriptors and must close all four before it fails, since the caller gets a null array and
    // could not close them.
    int before = open_fd_count();

    EXPECT_EQ(yio_channel_readv_full_all(B(), &in, 1, &fds, &nfds, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_UNEXPECTED_EOF);
    EXPECT_EQ(fds, nullptr);
    EXPECT_EQ(nfds, 0u);
    EXPECT_EQ(open_fd_count(), before);
}

/* ---- Complete reads and end of file ---- */

TEST_F(SocketPair, end_of_file_before_any_byte_is_clean_only_for_the_eof_form)
{
    char buf[4];

    yio_channel_shutdown(A(), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    // The eof form has three results: 0 for end of file before the first byte, 1 when the buffer
    // was filled, and -1 for an error. The plain form treats the same clean end as an error. End
    // of file persists, so the second call meets it again.
    EXPECT_EQ(yio_channel_read_all_eof(B(), buf, sizeof(buf), &err_), 0);
    EXPECT_EQ(err_, nullptr);
    EXPECT_EQ(yio_channel_read_all(B(), buf, sizeof(buf), &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_UNEXPECTED_EOF);
}

TEST_F(SocketPair, end_of_file_after_part_of_the_data_is_an_error)
{
    char buf[4];

    ASSERT_EQ(yio_channel_write(A(), "ab", 2, &err_), 2);
    yio_channel_shutdown(A(), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    // 2 of the 4 bytes arrived before the end. A cut-off message is an error even for the form
    // that accepts end of file, since returning 0 would hide the lost bytes.
    EXPECT_EQ(yio_channel_read_all_eof(B(), buf, sizeof(buf), &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_UNEXPECTED_EOF);
}

TEST_F(SocketPair, complete_transfers_of_data_already_there)
{
    char buf[6];

    ASSERT_EQ(yio_channel_write_all(A(), "abcdef", 6, &err_), 0);
    EXPECT_EQ(yio_channel_read_all_eof(B(), buf, 6, &err_), 1);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

/* ---- Shutdown, close, write to a dead peer ---- */

TEST_F(SocketPair, shutdown_directions)
{
    static const struct {
        // An int rather than the enum, so that the table can also hold 0 and 7. Both are expected
        // to act like shutting down both directions.
        int how;
        bool reads_eof;   /* reading from the channel shut down */
        bool writes_fail; /* writing to it */
    } cases[] = {
        {YIO_CHANNEL_SHUTDOWN_READ, true, false},
        {YIO_CHANNEL_SHUTDOWN_WRITE, false, true},
        {YIO_CHANNEL_SHUTDOWN_BOTH, true, true},
        {0, true, true},
        {7, true, true},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        ChannelPair pair; /* a fresh pair for every case */
        char ch;

        EXPECT_EQ(yio_channel_shutdown(pair.a(), (YIOChannelShutdown)c.how, &err_), 0);
        // The other end never writes, so a read direction that is still open has nothing to give
        // and would block. Only one that was shut down reports end of file.
        EXPECT_EQ(yio_channel_read(pair.a(), &ch, 1, &err_),
                  c.reads_eof ? 0 : YIO_CHANNEL_ERR_BLOCK);
        // Uses the same end that was shut down. After a read-only shutdown the byte still goes out
        // and 1 comes back; once the write direction is shut, the kernel answers EPIPE.
        ssize_t ret = yio_channel_write(pair.a(), "z", 1, &err_);
        if (c.writes_fail) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(take_error(err_), std::string(YIO_MSG_SOCKET_WRITE) + ": Broken pipe");
        } else {
            EXPECT_EQ(ret, 1);
        }
    }
}

TEST_F(SocketPair, writing_to_a_closed_peer_fails_without_a_signal)
{
    yio_channel_close(B(), &error_abort);
    // Such a write raises SIGPIPE by default, and that would end the whole test program. Getting
    // -1 and "Broken pipe" back shows that the signal was held off.
    EXPECT_EQ(yio_channel_write_all(A(), "abc", 3, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_SOCKET_WRITE) + ": Broken pipe");
}

TEST_F(SocketPair, closing_twice_does_nothing_the_second_time)
{
    // Remembered now because closing sets the field to -1, and the number is needed afterwards to
    // see that the kernel's descriptor is really gone.
    int fd = a_->fd;
    EXPECT_EQ(yio_channel_close(A(), &err_), 0);
    EXPECT_EQ(a_->fd, -1);
    EXPECT_EQ(fdinfo_flags(fd), -1);
    // A second close that still used the old number would fail with EBADF, or close whatever file
    // had been given that number since.
    EXPECT_EQ(yio_channel_close(A(), &err_), 0);
    EXPECT_EQ(err_, nullptr);
}

TEST_F(SocketPair, system_call_failures_name_the_operation)
{
    // Starts at 0 so that the -1 expected after the failed call can only come from that call.
    pid_t pid = 0;
    char c;

    make_not_a_socket(a_);
    const std::string suffix = ": Socket operation on non-socket";
    // Each call here reaches the kernel and gets the same ENOTSOCK, so only the text in front of
    // the suffix tells the operations apart.
    EXPECT_EQ(yio_channel_read(A(), &c, 1, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_READ + suffix);
    EXPECT_EQ(yio_channel_write(A(), "c", 1, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_WRITE + suffix);
    EXPECT_EQ(yio_channel_shutdown(A(), YIO_CHANNEL_SHUTDOWN_BOTH, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_SHUTDOWN + suffix);
    EXPECT_EQ(yio_channel_get_peerpid(A(), &pid, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_PEERCRED + suffix);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(yio_channel_socket_set_send_buffer(a_, 65536, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_SNDBUF + suffix);

    /* A close that fails still leaves the channel closed. */
    close(a_->fd);
    // Closing a pipe would succeed, so the descriptor was closed behind the channel's back to make
    // the channel's own close fail with EBADF.
    EXPECT_EQ(yio_channel_close(A(), &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_SOCKET_CLOSE) + ": Bad file descriptor");
    EXPECT_EQ(a_->fd, -1);
}

/* ---- Peer credentials, socket options ---- */

TEST_F(SocketPair, peer_credentials_report_this_process)
{
    pid_t pid = 0;
    EXPECT_EQ(yio_channel_get_peerpid(A(), &pid, &err_), 0);
    // Both ends of the pair belong to this process, so the peer's pid is its own.
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(err_, nullptr);
}

TEST_F(SocketPair, blocking_mode_and_send_buffer)
{
    // The pair starts out non-blocking, which the would-block tests depend on. Checking it first
    // makes sure that the call below really changes the mode.
    EXPECT_TRUE(fd_nonblocking(a_->fd));
    EXPECT_TRUE(yio_channel_set_blocking(A(), true, &err_));
    EXPECT_FALSE(fd_nonblocking(a_->fd));

    EXPECT_EQ(yio_channel_socket_set_send_buffer(a_, 65536, &err_), 0);
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(getsockopt(a_->fd, SOL_SOCKET, SO_SNDBUF, &value, &len), 0);
    EXPECT_EQ(value, 2 * 65536); /* the kernel doubles what it is given */
}

TEST_F(SocketPair, send_buffer_beyond_an_int_is_refused_not_cut_down)
{
    // Sets a known size first. Every refused call below must leave 2 * 65536 = 131072 in place,
    // which shows that no shortened value reached the kernel.
    ASSERT_EQ(yio_channel_socket_set_send_buffer(a_, 65536, &err_), 0);
    /* 4 GiB + 8 KiB would reach the kernel as 8 KiB if passed as a wider value. */
    for (size_t size : {(size_t)INT_MAX + 1, ((size_t)1 << 32) + 8192, SIZE_MAX}) {
        SCOPED_TRACE(size);
        // The option is an int. INT_MAX + 1 is the first size that does not fit, and SIZE_MAX
        // would turn into -1 if narrowed, so all three sizes must be refused before the system
        // call.
        EXPECT_EQ(yio_channel_socket_set_send_buffer(a_, size, &err_), -1);
        EXPECT_EQ(take_error(err_),
                  std::string(YIO_MSG_SOCKET_SNDBUF) + ": " + strerror(EINVAL));
        int value = 0;
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(a_->fd, SOL_SOCKET, SO_SNDBUF, &value, &len), 0);
        EXPECT_EQ(value, 2 * 65536);
    }
    /* The largest int is passed on; the kernel caps it at its own maximum. */
    EXPECT_EQ(yio_channel_socket_set_send_buffer(a_, INT_MAX, &err_), 0) << take_error(err_);
}

/* ---- TCP loopback: socket options, zero copy ---- */

class TcpPair : public testing::Test {
protected:
    // TCP is needed here because Unix sockets have no TCP_NODELAY or TCP_CORK and refuse
    // SO_ZEROCOPY. The two pointers below are read from this pair, so it has to be declared first.
    TcpChannelPair pair_;
    YIOChannelSocket *client_ = pair_.client();
    YIOChannelSocket *server_ = pair_.server();
    Error *err_ = nullptr;
};

TEST_F(TcpPair, tcp_channels_pass_no_descriptors)
{
    int fd = client_->fd;
    struct iovec iov = {(void *)"x", 1};
    EXPECT_FALSE(yio_channel_has_feature(&client_->parent, YIO_FEATURE_DESCRIPTORS));
    // Any open descriptor would do as the one to send, so the client's own is used. The channel
    // refuses because it lacks the feature, and fd stays open.
    EXPECT_EQ(yio_channel_writev_full(&client_->parent, &iov, 1, &fd, 1, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NO_FD_PASSING) + ": Invalid argument");
}

TEST_F(TcpPair, cork_and_delay_set_the_tcp_options)
{
    YIOChannel *ioc = &client_->parent;

    // The two settings are opposites: allowing no delay means TCP_NODELAY is 1, and allowing delay
    // means it is 0.
    yio_channel_set_delay(ioc, false);
    EXPECT_EQ(socket_option(client_, IPPROTO_TCP, TCP_NODELAY), 1);
    yio_channel_set_delay(ioc, true);
    EXPECT_EQ(socket_option(client_, IPPROTO_TCP, TCP_NODELAY), 0);
    yio_channel_set_cork(ioc, true);
    EXPECT_EQ(socket_option(client_, IPPROTO_TCP, TCP_CORK), 1);
    yio_channel_set_cork(ioc, false);
    EXPECT_EQ(socket_option(client_, IPPROTO_TCP, TCP_CORK), 0);
}

/*
 * Three zero-copy writes from client to server, then a flush: loopback
 * delivery copies the pages, and the notices say so.
 */
static void expect_zero_copy_flush(YIOChannelSocket *client, YIOChannelSocket *server)
{
    YIOChannel *ioc = &client->parent;
    Error *err = nullptr;
    // With zero copy the kernel may still read these pages after the write returns, so a buffer
    // must not be changed or freed until its notice has arrived. Static storage and a separate
    // buffer for each write keep to that.
    static char payload[3][8192];
    for (int i = 0; i < 3; i++) {
        memset(payload[i], 'a' + i, sizeof(payload[i]));
        struct iovec iov = {payload[i], sizeof(payload[i])};
        ASSERT_EQ(
            yio_channel_writev_full_all(ioc, &iov, 1, nullptr, 0, YIO_WRITE_ZERO_COPY, &err), 0)
            << take_error(err);
    }
    // One count for each of the three writes, not for bytes. This is the number of notices that
    // the flush has to wait for.
    EXPECT_EQ(client->zero_copy_queued, 3);

    // 1 reports that the kernel copied the data after all; a flush with nothing outstanding
    // returns 0. The sent counter then catches up with the queued one, so no notice is left over.
    EXPECT_EQ(yio_channel_flush(ioc, &err), 1);
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    EXPECT_EQ(client->zero_copy_sent, client->zero_copy_queued);

    static char got[3 * 8192];
    // Nobody reads until the flush is over, so all 3 * 8192 = 24576 bytes have to fit in the
    // connection's buffers. Larger payloads could leave the writes waiting for ever.
    ASSERT_EQ(yio_channel_read_all(&server->parent, got, sizeof(got), &err), 0);
    EXPECT_EQ(memcmp(got, payload, sizeof(got)), 0);
}

TEST_F(TcpPair, flush_collects_zero_copy_notices)
{
    int one = 1;
    // Two switches are set by hand: the socket option makes the kernel honour zero-copy sends, and
    // the feature bit makes the channel offer them. A channel connected by address does both
    // itself, as a later test checks.
    ASSERT_EQ(setsockopt(client_->fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)), 0);
    yio_channel_set_feature(&client_->parent, YIO_FEATURE_ZERO_COPY_WRITE);
    expect_zero_copy_flush(client_, server_);
}

TEST_F(TcpPair, flush_with_nothing_outstanding_makes_no_system_call)
{
    YIOChannel *ioc = &client_->parent;
    yio_channel_set_feature(ioc, YIO_FEATURE_ZERO_COPY_WRITE);
    // Equal counters mean that nothing is outstanding. 5 rather than 0 shows that the difference
    // decides, not whether zero copy was ever used.
    client_->zero_copy_queued = client_->zero_copy_sent = 5;
    /* Any call on the descriptor would now fail. */
    close(client_->fd);

    EXPECT_EQ(yio_channel_flush(ioc, &err_), 0);
    EXPECT_EQ(err_, nullptr);
    // The number is already closed. -1 keeps the channel from closing it again when the fixture is
    // destroyed.
    client_->fd = -1;
}

/* ---- Accept ---- */

TEST(SocketAccept, accepted_channels_peek_and_pass_descriptors)
{
    yom_test_init();
    TempDir dir;
    Error *err = nullptr;
    std::string path = dir.path("sock");
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());

    // Non-blocking, so that accepting with no client waiting fails at once instead of hanging the
    // test.
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    YIOChannelSocket *lioc = yio_channel_socket_new_fd(lfd, &error_abort);

    // Unlike a read, an accept that would block is an ordinary failure here: it returns null and
    // sets an error. The -1 asks the channel to accept for itself.
    EXPECT_EQ(yio_channel_socket_accept(lioc, -1, &err), nullptr);
    EXPECT_EQ(take_error(err),
              std::string(YIO_MSG_SOCKET_ACCEPT) + ": Resource temporarily unavailable");

    int cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connection completes in the listener's backlog before anyone accepts it, so one thread
    // can connect, write and only then accept.
    ASSERT_EQ(connect(cfd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(write(cfd, "peek", 4), 4);
    YIOChannelSocket *cioc = yio_channel_socket_accept(lioc, -1, &err);
    ASSERT_NE(cioc, nullptr) << take_error(err);
    EXPECT_EQ(cioc->parent.features, (1u << YIO_FEATURE_DESCRIPTORS) |
                                         (1u << YIO_FEATURE_SHUTDOWN) |
                                         (1u << YIO_FEATURE_PEEK_READ));
    EXPECT_TRUE(fd_is_cloexec(cioc->fd));
    EXPECT_EQ(cioc->local_addr.ss_family, AF_UNIX);

    char buf[4];
    struct iovec iov = {buf, 4};
    // A peek leaves the bytes in the socket, so the read after it gets the same four. Had the peek
    // consumed them, that read would find none left.
    EXPECT_EQ(
        yio_channel_readv_full(&cioc->parent, &iov, 1, nullptr, nullptr, YIO_READ_PEEK, &err),
        4);
    EXPECT_EQ(yio_channel_read_all(&cioc->parent, buf, 4, &err), 0);
    EXPECT_EQ(std::string(buf, 4), "peek");

    /* A descriptor accepted elsewhere is taken as it is. */
    YIOChannelSocket *given = yio_channel_socket_accept(lioc, cfd, &err);
    ASSERT_NE(given, nullptr);
    // Any connected socket serves, so cfd, the client end, stands for one accepted elsewhere. The
    // channel owns it from here on, and the test must not close it.
    EXPECT_EQ(given->fd, cfd);
    EXPECT_TRUE(yio_channel_has_feature(&given->parent, YIO_FEATURE_PEEK_READ));

    object_unref(given);
    object_unref(cioc);
    object_unref(lioc);
}

TEST(SocketAccept, a_peek_needs_the_feature)
{
    yom_test_init();
    int sv[2];
    Error *err = nullptr;
    char buf[1];
    struct iovec iov = {buf, 1};
    ASSERT_EQ(yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    YIOChannelSocket *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);

    // An adopted socket does not get the peek feature, while an accepted one does. The refusal is
    // an error about the missing feature rather than would-block, although the socket is empty.
    EXPECT_EQ(
        yio_channel_readv_full(&sioc->parent, &iov, 1, nullptr, nullptr, YIO_READ_PEEK, &err),
        -1);
    EXPECT_EQ(take_error(err), std::string(YIO_MSG_NO_PEEK) + ": Invalid argument");
    object_unref(sioc);
    // Only sv[0] was handed to a channel, so this end is still the test's to close.
    close(sv[1]);
}

/* ---- Watches ---- */

static gboolean count_ready(YIOChannel *, GIOCondition cond, gpointer opaque)
{
    // Keeps the condition of every call in order, so a test can check both how often a watch fired
    // and why. Returning TRUE keeps the source attached for the next iteration.
    static_cast<std::vector<int> *>(opaque)->push_back(cond);
    return TRUE;
}

TEST_F(SocketPair, watches_are_level_triggered)
{
    GMainContext *ctx = g_main_context_new();
    std::vector<int> seen;
    guint id = yio_channel_add_watch_full(B(), G_IO_IN, count_ready, &seen, nullptr, ctx);

    // Must not block: with nothing to read, the result is false and no callback runs.
    EXPECT_FALSE(g_main_context_iteration(ctx, FALSE));
    ASSERT_EQ(yio_channel_write(A(), "q", 1, &err_), 1);
    EXPECT_TRUE(g_main_context_iteration(ctx, FALSE));
    EXPECT_TRUE(g_main_context_iteration(ctx, FALSE)); /* still unread: ready again */
    EXPECT_EQ(seen, (std::vector<int>{G_IO_IN, G_IO_IN}));

    char c;
    ASSERT_EQ(yio_channel_read(B(), &c, 1, &err_), 1);
    EXPECT_FALSE(g_main_context_iteration(ctx, FALSE));
    EXPECT_EQ(seen.size(), 2u);

    // One reference is the fixture's and one the watch's, which keeps the channel alive while it
    // is being polled. Destroying the source gives its reference back at once.
    EXPECT_EQ(b_->parent.parent.ref, 2u);
    g_source_destroy(g_main_context_find_source_by_id(ctx, id));
    EXPECT_EQ(b_->parent.parent.ref, 1u);
    g_main_context_unref(ctx);
}

TEST_F(SocketPair, descriptor_pair_watch_polls_each_direction_on_its_own_descriptor)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    GMainContext *ctx = g_main_context_new();
    std::vector<int> seen;

    // The channel only lends its type and a reference. Polling happens on the pipes: in[0] for
    // reading and out[1] for writing, not on the channel's own socket.
    GSource *both = yio_channel_create_fd_pair_watch(A(), in[0], out[1],
                                                     (GIOCondition)(G_IO_IN | G_IO_OUT));
    GSource *read_only = yio_channel_create_fd_pair_watch(A(), in[0], out[1], G_IO_IN);
    for (GSource *s : {both, read_only}) {
        g_source_set_callback(s, G_SOURCE_FUNC(count_ready), &seen, nullptr);
        g_source_attach(s, ctx);
    }
    // The fixture's reference plus one for each of the two sources.
    EXPECT_EQ(a_->parent.parent.ref, 3u);

    /* Only the write end is ready, and only the watch that asked for it sees it. */
    g_main_context_iteration(ctx, FALSE);
    EXPECT_EQ(seen, (std::vector<int>{G_IO_OUT}));

    seen.clear();
    ASSERT_EQ(write(in[1], "r", 1), 1);
    g_main_context_iteration(ctx, FALSE);
    // The order in which the two sources run is not part of the test, so the results are sorted.
    // read_only adds G_IO_IN (1) and both adds G_IO_IN | G_IO_OUT (1 | 4 = 5).
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{G_IO_IN, G_IO_IN | G_IO_OUT}));

    for (GSource *s : {both, read_only}) {
        // Destroying detaches the source and releases its hold on the channel; the unref drops the
        // reference that creating it gave to the test.
        g_source_destroy(s);
        g_source_unref(s);
    }
    EXPECT_EQ(a_->parent.parent.ref, 1u);
    g_main_context_unref(ctx);
    for (int fd : {in[0], in[1], out[0], out[1]}) {
        close(fd);
    }
}

TEST_F(SocketPair, wait_outside_coroutines_returns_when_ready)
{
    // The byte has to be there before the wait, which has no time limit: with nothing to read, it
    // would not return. A has room to send, so its wait ends at once too.
    ASSERT_EQ(yio_channel_write(A(), "w", 1, &err_), 1);
    yio_channel_wait(B(), G_IO_IN);
    yio_channel_wait(A(), G_IO_OUT);
    EXPECT_EQ(b_->parent.parent.ref, 1u);
}

/* ---- Connecting, listening, datagrams by address ---- */

class SocketByAddress : public testing::Test {
protected:
    void SetUp() override { yom_test_init(); }

    /* A new channel listening on addr, or null with the test failed. */
    YIOChannelSocket *listening(SocketAddress *addr)
    {
        YIOChannelSocket *sioc = yio_channel_socket_new();
        EXPECT_EQ(yio_channel_socket_listen_sync(sioc, addr, 1, &err_), 0) << take_error(err_);
        return sioc;
    }

    YIOChannelSocket *connected(SocketAddress *addr)
    {
        YIOChannelSocket *sioc = yio_channel_socket_new();
        EXPECT_EQ(yio_channel_socket_connect_sync(sioc, addr, &err_), 0) << take_error(err_);
        return sioc;
    }

    static unsigned features(std::initializer_list<YIOChannelFeature> list)
    {
        // Starts from the shutdown bit, which even an empty channel has, so callers list only what
        // comes on top. features({}) is therefore the mask of a channel without a socket.
        unsigned bits = 1u << YIO_FEATURE_SHUTDOWN;
        for (YIOChannelFeature f : list) {
            bits |= 1u << f;
        }
        return bits;
    }

    TempDir dir_;
    Error *err_ = nullptr;
};

TEST_F(SocketByAddress, connected_and_listening_channels_and_their_features)
{
    const struct {
        const char *what;
        SocketAddressPtr listen_addr;
        unsigned listening_features, connected_features;
    } cases[] = {
        {"tcp", inet_address("127.0.0.1", "0"), features({YIO_FEATURE_LISTENING}),
         /* TCP takes SO_ZEROCOPY; a Unix socket refuses it and copies */
         features({YIO_FEATURE_PEEK_READ, YIO_FEATURE_ZERO_COPY_WRITE})},
        {"unix", unix_address(dir_.path("s")),
         features({YIO_FEATURE_LISTENING, YIO_FEATURE_DESCRIPTORS}),
         features({YIO_FEATURE_PEEK_READ, YIO_FEATURE_DESCRIPTORS})},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        YIOChannelSocket *lioc = listening(c.listen_addr.get());
        EXPECT_EQ(lioc->parent.features, c.listening_features);
        // The TCP case listens on port 0, which lets the kernel choose a free port. The client has
        // to use the address read back from the listener, since the one in the table names no real
        // port.
        SocketAddressPtr local(yio_channel_socket_get_local_address(lioc, &error_abort));

        YIOChannelSocket *cioc = connected(local.get());
        EXPECT_EQ(cioc->parent.features, c.connected_features);
        YIOChannelSocket *sioc = yio_channel_socket_accept(lioc, -1, &error_abort);
        char buf[5] = {};
        ASSERT_EQ(yio_channel_write_all(&cioc->parent, "hello", 5, &err_), 0);
        ASSERT_EQ(yio_channel_read_all(&sioc->parent, buf, 5, &err_), 0);
        EXPECT_EQ(std::string(buf, 5), "hello");

        /* The client's remote address is the listener's local one. */
        SocketAddressPtr remote(yio_channel_socket_get_remote_address(cioc, &error_abort));
        SocketAddressPtr listener_local(
            yio_channel_socket_get_local_address(lioc, &error_abort));
        if (remote->type == SOCKET_ADDRESS_TYPE_INET) {
            EXPECT_STREQ(remote->u.inet.port, listener_local->u.inet.port);
            EXPECT_STREQ(remote->u.inet.host, "127.0.0.1");
        } else {
            EXPECT_STREQ(remote->u.y_unix.path, listener_local->u.y_unix.path);
        }

        object_unref(sioc);
        object_unref(cioc);
        object_unref(lioc);
    }
}

TEST_F(SocketByAddress, failures_leave_the_channel_empty_and_reusable)
{
    std::string missing = dir_.path("missing");
    YIOChannelSocket *sioc = yio_channel_socket_new();
    SocketAddressPtr nowhere = unix_address(missing);

    EXPECT_EQ(yio_channel_socket_connect_sync(sioc, nowhere.get(), &err_), -1);
    EXPECT_EQ(take_error(err_),
              "Failed to connect to '" + missing + "': No such file or directory");
    EXPECT_EQ(sioc->fd, -1);
    // Only the shutdown bit remains: a failed connect must not leave behind features that describe
    // a socket the channel does not have.
    EXPECT_EQ(sioc->parent.features, features({}));
    EXPECT_EQ(yio_channel_socket_dgram_sync(sioc, nullptr, nowhere.get(), &err_), -1);
    EXPECT_EQ(take_error(err_), "socket type unsupported for datagram");

    /* The same channel listens afterwards; a second open is refused and closes its socket. */
    EXPECT_EQ(yio_channel_socket_listen_sync(sioc, nowhere.get(), 1, &err_), 0);
    // Counted after the first listen, so the socket in use is included. The refused second one
    // must not add to it.
    int before = open_fd_count();
    SocketAddressPtr other = unix_address(dir_.path("other"));
    EXPECT_EQ(yio_channel_socket_listen_sync(sioc, other.get(), 1, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_SOCKET_ALREADY_OPEN);
    EXPECT_EQ(open_fd_count(), before);
    object_unref(sioc);
}

TEST_F(SocketByAddress, closing_or_finalizing_a_listener_removes_its_socket_file)
{
    std::string closed = dir_.path("closed"), finalized = dir_.path("finalized");
    struct stat st;

    YIOChannelSocket *a = listening(unix_address(closed).get());
    YIOChannelSocket *b = listening(unix_address(finalized).get());
    ASSERT_EQ(lstat(closed.c_str(), &st), 0);
    ASSERT_EQ(lstat(finalized.c_str(), &st), 0);

    EXPECT_EQ(yio_channel_close(&a->parent, &err_), 0);
    EXPECT_EQ(take_error(err_), TEST_NO_ERROR);
    EXPECT_NE(lstat(closed.c_str(), &st), 0);
    // Drops the last reference without a close, so the file has to be removed when the object is
    // finalized. For a, closing alone was enough, while the object still existed.
    object_unref(b);
    EXPECT_NE(lstat(finalized.c_str(), &st), 0);
    object_unref(a);

    /* A channel that connected is no listener: its peer's file stays. */
    YIOChannelSocket *lioc = listening(unix_address(closed).get());
    YIOChannelSocket *cioc = connected(unix_address(closed).get());
    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0);
    // Had the client removed the file, the listener would still be running, but nobody could reach
    // it by path any more.
    EXPECT_EQ(lstat(closed.c_str(), &st), 0);
    object_unref(cioc);
    object_unref(lioc);
    EXPECT_EQ(dir_.files(), "");
}

TEST_F(SocketByAddress, a_connected_tcp_channel_collects_zero_copy_notices_itself)
{
    YIOChannelSocket *lioc = listening(inet_address("127.0.0.1", "0").get());
    YIOChannelSocket *client = connected(inet_address("127.0.0.1", bound_port(lioc->fd)).get());
    YIOChannelSocket *server = yio_channel_socket_accept(lioc, -1, &error_abort);

    // Nothing was set by hand here, unlike in the TCP pair test: connecting by address has
    // switched on both the socket option and the feature.
    ASSERT_TRUE(yio_channel_has_feature(&client->parent, YIO_FEATURE_ZERO_COPY_WRITE));
    expect_zero_copy_flush(client, server);
    object_unref(server);
    object_unref(client);
    object_unref(lioc);
}

TEST_F(SocketByAddress, datagram_channels_exchange_datagrams)
{
    // Each side needs the other's port, so one has to be known before its socket exists. b's port
    // is picked first; a binds to port 0 and its address is read back for b.
    const std::string b_port = free_udp_port();
    YIOChannelSocket *a = yio_channel_socket_new();
    YIOChannelSocket *b = yio_channel_socket_new();

    ASSERT_EQ(yio_channel_socket_dgram_sync(a, inet_address("127.0.0.1", "0").get(),
                                            inet_address("127.0.0.1", b_port).get(), &err_),
              0)
        << take_error(err_);
    SocketAddressPtr a_addr(yio_channel_socket_get_local_address(a, &error_abort));
    ASSERT_EQ(yio_channel_socket_dgram_sync(b, inet_address("127.0.0.1", b_port).get(),
                                            a_addr.get(), &err_),
              0)
        << take_error(err_);
    EXPECT_EQ(a->parent.features, features({}));

    /* Each read takes one datagram, whatever room it offers. */
    char buf[16];
    ASSERT_EQ(yio_channel_write(&a->parent, "one", 3, &err_), 3);
    ASSERT_EQ(yio_channel_write(&a->parent, "four", 4, &err_), 4);
    // 7 bytes are waiting and the buffer holds 16, yet only the 3 of "one" come back. A stream
    // socket could have returned both writes together.
    EXPECT_EQ(yio_channel_read(&b->parent, buf, sizeof(buf), &err_), 3);
    EXPECT_EQ(yio_channel_read(&b->parent, buf, sizeof(buf), &err_), 4);
    EXPECT_EQ(std::string(buf, 4), "four");
    // Works without naming a target because b was opened with a's address as its remote one.
    ASSERT_EQ(yio_channel_write(&b->parent, "back", 4, &err_), 4);
    ASSERT_EQ(yio_channel_read(&a->parent, buf, sizeof(buf), &err_), 4);
    EXPECT_EQ(std::string(buf, 4), "back");
    EXPECT_EQ(take_error(err_), TEST_NO_ERROR);
    object_unref(a);
    object_unref(b);
}

} // namespace channel_socket_test
