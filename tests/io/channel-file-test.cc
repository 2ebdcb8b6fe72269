/*
 * The file channel on regular files and pipes: opening by path
 * close-on-exec, adopting and duplicating descriptors, seekability and
 * positioned I/O, the texts of failing system calls, blocking mode, close
 * and finalization, and the factory that tells sockets from files.
 */
#include "io/channel-file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/channel-messages.h"
#include "io/channel-socket.h"
#include "io/channel-util.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/pipe.h"
#include "tests/support/socket-pair.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/osdep-messages.h"

namespace channel_file_test {

class FileChannel : public testing::Test {
protected:
    void SetUp() override { yom_test_init(); }

    /* A channel on a new regular file that holds text, released after the test. */
    YIOChannelFile *file_with(const std::string &text)
    {
        // The name is fixed and O_TRUNC is not given, so a second call in one test would open the
        // same file with its old contents.
        YIOChannelFile *fioc =
            yio_channel_file_new_path(dir_.path("f").c_str(), O_RDWR | O_CREAT, 0600, &err_);
        EXPECT_NE(fioc, nullptr) << take_error(err_);
        if (fioc) {
            // The vector takes over the reference, so callers get a borrowed pointer they must not
            // unref. The write leaves the file offset just after text.
            channels_.emplace_back(OBJECT(fioc));
            EXPECT_EQ(yio_channel_write_all(&fioc->parent, text.data(), text.size(), &err_), 0);
        }
        return fioc;
    }

    // Members are destroyed in reverse order, so the channels are released while the directory
    // they have files in is still there.
    TempDir dir_;
    Error *err_ = nullptr;
    std::vector<ObjectRef> channels_;
};

TEST_F(FileChannel, path_opens_close_on_exec_with_the_mode_given)
{
    std::string path = dir_.path("created");
    ObjectRef fioc(
        OBJECT(yio_channel_file_new_path(path.c_str(), O_RDWR | O_CREAT, 0600, &err_)));
    ASSERT_NE(fioc, nullptr) << take_error(err_);
    int fd = YIO_CHANNEL_FILE(fioc.get())->fd;

    EXPECT_TRUE(fd_is_cloexec(fd));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0600 has no group or other bits, so a usual umask such as 022 takes nothing away and the
    // mode can be compared exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(yio_channel_has_feature(YIO_CHANNEL(fioc.get()), YIO_FEATURE_SEEKABLE));
}

TEST_F(FileChannel, path_that_cannot_be_opened_gives_the_open_error)
{
    std::string path = dir_.path("missing/file");
    // The directory "missing" is never created, so the open fails with ENOENT whatever the flags.
    EXPECT_EQ(yio_channel_file_new_path(path.c_str(), O_RDONLY, 0, &err_), nullptr);
    EXPECT_EQ(take_error(err_), string_printf(OSDEP_MSG_OPEN_FAILED, "open", path.c_str()) +
                                    ": " + strerror(ENOENT));
}

TEST_F(FileChannel, positioned_io_lands_at_its_offsets)
{
    YIOChannelFile *fioc = file_with("0123456789");
    ASSERT_NE(fioc, nullptr);
    YIOChannel *ioc = &fioc->parent;
    char buf[4] = {};

    // Overwrites two digits, giving "012ab56789". The next write starts at 12, two bytes past the
    // end, so bytes 10 and 11 become a hole that reads as zeros and the file grows to 15 bytes.
    EXPECT_EQ(yio_channel_pwrite(ioc, "ab", 2, 3, &err_), 2);
    EXPECT_EQ(yio_channel_pwrite(ioc, "xyz", 3, 12, &err_), 3);
    EXPECT_EQ(yio_channel_pread(ioc, buf, 4, 2, &err_), 4);
    EXPECT_EQ(std::string(buf, 4), "2ab5");
    // Starts on the second byte of the hole, hence one zero before "xyz".
    EXPECT_EQ(yio_channel_pread(ioc, buf, 4, 11, &err_), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\0xyz", 4));
    // Offset 15 is exactly the end: the result is 0, as at any end of file, and not an error.
    EXPECT_EQ(yio_channel_pread(ioc, buf, 4, 15, &err_), 0);
    EXPECT_EQ(err_, nullptr);

    /* Positioned I/O leaves the file offset where the stream left it. */
    EXPECT_EQ(yio_channel_io_seek(ioc, 0, SEEK_CUR, &err_), 10);
    EXPECT_EQ(yio_channel_io_seek(ioc, 0, SEEK_END, &err_), 15);
    // Byte 1 onwards is now "12ab", so the stream sees what the positioned write stored.
    EXPECT_EQ(yio_channel_io_seek(ioc, 1, SEEK_SET, &err_), 1);
    EXPECT_EQ(yio_channel_read(ioc, buf, 3, &err_), 3);
    EXPECT_EQ(std::string(buf, 3), "12a");
}

TEST_F(FileChannel, a_pipe_is_not_seekable)
{
    Pipe p;
    ObjectRef fioc(OBJECT(yio_channel_file_new_fd(p.release(0))));
    YIOChannel *ioc = YIO_CHANNEL(fioc.get());
    // The channel refuses by itself because the feature is absent, so the text carries EINVAL and
    // not the ESPIPE that a seek on a pipe gives.
    const std::string refused = std::string(YIO_MSG_NOT_SEEKABLE) + ": " + strerror(EINVAL);
    char c;

    EXPECT_FALSE(yio_channel_has_feature(ioc, YIO_FEATURE_SEEKABLE));
    EXPECT_EQ(yio_channel_pread(ioc, &c, 1, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), refused);
    EXPECT_EQ(yio_channel_pwrite(ioc, "c", 1, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), refused);
}

TEST_F(FileChannel, failing_system_calls_name_the_operation)
{
    Pipe p;
    ObjectRef reader(OBJECT(yio_channel_file_new_fd(p.release(0))));
    ObjectRef writer(OBJECT(yio_channel_file_new_fd(p.release(1))));
    YIOChannelFile *fioc = file_with("");
    ASSERT_NE(fioc, nullptr);
    char c;

    // Unlike positioned I/O, a plain seek is not stopped by the missing feature: the system call
    // is made and its ESPIPE is reported.
    EXPECT_EQ(yio_channel_io_seek(YIO_CHANNEL(reader.get()), 0, SEEK_SET, &err_), -1);
    EXPECT_EQ(take_error(err_),
              string_printf(YIO_MSG_FILE_SEEK, 0LL, SEEK_SET) + ": " + strerror(ESPIPE));
    // The file is seekable, so what fails here is the negative offset itself.
    EXPECT_EQ(yio_channel_io_seek(&fioc->parent, -1, SEEK_SET, &err_), -1);
    EXPECT_EQ(take_error(err_),
              string_printf(YIO_MSG_FILE_SEEK, -1LL, SEEK_SET) + ": " + strerror(EINVAL));

    /* Each end of a pipe refuses the other direction. */
    EXPECT_EQ(yio_channel_write(YIO_CHANNEL(reader.get()), "c", 1, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_FILE_WRITE) + ": " + strerror(EBADF));
    EXPECT_EQ(yio_channel_read(YIO_CHANNEL(writer.get()), &c, 1, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_FILE_READ) + ": " + strerror(EBADF));
}

TEST_F(FileChannel, a_failing_dup_names_the_descriptor)
{
    // Opening and closing yields a number known to be unused. Nothing may open a descriptor
    // between the close and the dup, or the number could be valid again.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);

    EXPECT_EQ(yio_channel_file_new_dupfd(fd, &err_), nullptr);
    EXPECT_EQ(take_error(err_), string_printf(YIO_MSG_FILE_DUP, fd) + ": " + strerror(EBADF));
}

TEST_F(FileChannel, dup_leaves_the_original_with_the_caller)
{
    Pipe p;
    ObjectRef fioc(OBJECT(yio_channel_file_new_dupfd(p.fd[1], &err_)));
    ASSERT_NE(fioc, nullptr) << take_error(err_);
    // Kept in a variable because the channel is gone by the time the number is checked again.
    int dupfd = YIO_CHANNEL_FILE(fioc.get())->fd;
    char buf[2];

    EXPECT_NE(dupfd, p.fd[1]);
    EXPECT_TRUE(fd_is_cloexec(dupfd));
    EXPECT_EQ(yio_channel_write_all(YIO_CHANNEL(fioc.get()), "d", 1, &err_), 0);
    // Drops the only reference, which closes the duplicate; the flags lookup then gives -1 for it.
    fioc.reset();
    EXPECT_EQ(fdinfo_flags(dupfd), -1);
    // The original descriptor still works, and both refer to the same pipe, so the bytes arrive in
    // writing order: "d" from the channel, then "o".
    EXPECT_EQ(write(p.fd[1], "o", 1), 1);
    EXPECT_EQ(read(p.fd[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "do");
}

TEST_F(FileChannel, empty_vectors_and_would_block)
{
    Pipe p;
    // Both ends stay open for the whole test. With the write end closed, the empty pipe would read
    // as end of file instead of as would-block.
    ObjectRef reader(OBJECT(yio_channel_file_new_fd(p.release(0))));
    ObjectRef writer(OBJECT(yio_channel_file_new_fd(p.release(1))));
    YIOChannel *r = YIO_CHANNEL(reader.get());
    char c;

    EXPECT_EQ(yio_channel_writev(YIO_CHANNEL(writer.get()), nullptr, 0, &err_), 0);
    EXPECT_TRUE(yio_channel_set_blocking(r, false, &err_));
    EXPECT_TRUE(fdinfo_flags(YIO_CHANNEL_FILE(r)->fd) & O_NONBLOCK);
    // Would-block has its own negative result and sets no error, so callers can tell it from a
    // failure, which returns -1 with one.
    EXPECT_EQ(yio_channel_read(r, &c, 1, &err_), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err_, nullptr);
    EXPECT_TRUE(yio_channel_set_blocking(r, true, &err_));
    EXPECT_FALSE(fdinfo_flags(YIO_CHANNEL_FILE(r)->fd) & O_NONBLOCK);
}

TEST_F(FileChannel, close_releases_the_descriptor_once)
{
    YIOChannelFile *fioc = file_with("x");
    ASSERT_NE(fioc, nullptr);
    // Saved first, since closing sets the field to -1 and the old number is needed to see that it
    // was released.
    int fd = fioc->fd;

    EXPECT_EQ(yio_channel_close(&fioc->parent, &err_), 0);
    EXPECT_EQ(fioc->fd, -1);
    EXPECT_EQ(fdinfo_flags(fd), -1);
    // With the field at -1, the second close reports EBADF and cannot close another file that has
    // since been given the old number. The fixture still holds the channel, so it is finalized
    // later in this closed state.
    EXPECT_EQ(yio_channel_close(&fioc->parent, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_FILE_CLOSE) + ": " + strerror(EBADF));
}

TEST_F(FileChannel, finalizing_closes_the_descriptor)
{
    Pipe p;
    int fd = p.release(0);
    // The channel adopted the descriptor and this is its only reference, so the finalizer runs
    // here without any explicit close.
    object_unref(yio_channel_file_new_fd(fd));
    EXPECT_EQ(fdinfo_flags(fd), -1);
}

TEST_F(FileChannel, watch_reports_a_readable_pipe)
{
    Pipe p;
    ObjectRef fioc(OBJECT(yio_channel_file_new_fd(p.release(0))));
    // A context of its own keeps other sources out, so the result of an iteration tells about this
    // watch alone.
    GMainContext *ctx = g_main_context_new();
    GSource *src = yio_channel_create_watch(YIO_CHANNEL(fioc.get()), G_IO_IN);
    int calls = 0;
    g_source_set_callback(
        src, G_SOURCE_FUNC(+[](YIOChannel *, GIOCondition cond, gpointer opaque) -> gboolean {
            EXPECT_EQ(cond, G_IO_IN);
            ++*(int *)opaque;
            // Keeps the source attached after it fires, which is why it is destroyed explicitly
            // below.
            return G_SOURCE_CONTINUE;
        }),
        &calls, nullptr);
    g_source_attach(src, ctx);

    // A non-blocking iteration returns whether anything was dispatched: false while the pipe is
    // empty, true once a byte is in it.
    EXPECT_FALSE(g_main_context_iteration(ctx, FALSE));
    EXPECT_EQ(write(p.fd[1], "x", 1), 1);
    EXPECT_TRUE(g_main_context_iteration(ctx, FALSE));
    // One iteration dispatches the watch once. The byte is never read, so the pipe stays readable
    // and a further iteration would raise the count.
    EXPECT_EQ(calls, 1);

    g_source_destroy(src);
    g_source_unref(src);
    g_main_context_unref(ctx);
}

/* ---- The factory ---- */

TEST_F(FileChannel, new_fd_picks_the_kind_from_the_descriptor)
{
    UnixSocketPair sp;
    YIOChannel *sock = yio_channel_new_fd(sp.release(0), &err_);
    ASSERT_NE(sock, nullptr) << take_error(err_);
    ObjectRef hold_sock(OBJECT(sock));
    // Fatal if the kind is wrong, because the casts and field accesses after it depend on it.
    ASSERT_NE(object_dynamic_cast(OBJECT(sock), TYPE_YIO_CHANNEL_SOCKET), nullptr);
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(sock);
    // Both addresses are filled in although the socket was connected before the channel existed;
    // the two ends of a Unix pair have the same family.
    EXPECT_EQ(sioc->local_addr.ss_family, AF_UNIX);
    EXPECT_EQ(sioc->remote_addr.ss_family, AF_UNIX);
    EXPECT_TRUE(yio_channel_has_feature(sock, YIO_FEATURE_DESCRIPTORS));

    int fd = open(dir_.path("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    YIOChannel *file = yio_channel_new_fd(fd, &err_);
    ASSERT_NE(file, nullptr) << take_error(err_);
    ObjectRef hold_file(OBJECT(file));
    ASSERT_NE(object_dynamic_cast(OBJECT(file), TYPE_YIO_CHANNEL_FILE), nullptr);
    // The same number shows that the descriptor was adopted, not duplicated, so the channel closes
    // it and the test does not.
    EXPECT_EQ(YIO_CHANNEL_FILE(file)->fd, fd);
    EXPECT_TRUE(yio_channel_has_feature(file, YIO_FEATURE_SEEKABLE));
}

} // namespace channel_file_test
