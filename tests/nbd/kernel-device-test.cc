/*
 * The kernel NBD device calls through a recording host seam (this machine
 * has no /dev/nbd*): the requests each call makes, in order, with their
 * arguments and descriptor; the read-only fallback of kernels without
 * NBD_SET_FLAGS; each failure's message and negative errno; the end of the
 * serve loop (EPIPE is a clean disconnect, errno survives the clean-up);
 * and the trace lines of each path.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/trace-capture.h"

namespace kernel_device_test {

namespace {

/* The device requests by their kernel numbers, so the test checks the encoding too. */
const std::map<unsigned long, std::string> request_names = {
    {0xab00, "NBD_SET_SOCK"},   {0xab01, "NBD_SET_BLKSIZE"}, {0xab03, "NBD_DO_IT"},
    {0xab04, "NBD_CLEAR_SOCK"}, {0xab05, "NBD_CLEAR_QUE"},   {0xab07, "NBD_SET_SIZE_BLOCKS"},
    {0xab08, "NBD_DISCONNECT"}, {0xab0a, "NBD_SET_FLAGS"},   {0x125d, "BLKROSET"},
};

/*
 * Stands in for the device: records every request as "NAME arg" (BLKROSET:
 * the int it points to) and fails the requests a test names with their
 * errno. Only one recorder is installed at a time.
 */
class RecordingDevice {
public:
    // The hook is a static function without an object pointer, so the recorder publishes itself in
    // current before installing it. /dev/null gives a real descriptor of its own, which record()
    // can tell apart from the socket's. host_ is already constructed when this body replaces the
    // ioctl hook.
    RecordingDevice()
    {
        fd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
        current = this;
        yova_host_os.ioctl = record;
    }
    ~RecordingDevice()
    {
        current = nullptr;
        close(fd_);
    }

    int fd() const { return fd_; }
    // Stays in force until reset(). The name has to match the text that record() logs, since
    // failures are looked up by it.
    void fail(const std::string &name, int err) { failures_[name] = err; }
    void reset()
    {
        failures_.clear();
        log_.clear();
    }
    std::string take()
    {
        std::string out;
        out.swap(log_);
        return out;
    }

private:
    // Behaves like ioctl() towards the caller: 0, or -1 with errno set. The request is logged
    // before the failure is looked up, so a failed request still appears in the log.
    static int record(int fd, unsigned long request, void *arg)
    {
        RecordingDevice *dev = current;
        auto name = request_names.find(request);
        std::string text =
            name == request_names.end() ? "unknown " + std::to_string(request) : name->second;
        // BLKROSET takes a pointer to an int, so the value behind it is logged; for the other
        // requests the argument itself is the value.
        uintptr_t value = request == 0x125d ? *(int *)arg : (uintptr_t)arg;
        dev->log_ += text + " " + std::to_string(value);
        // The descriptor is logged only when it is not the device's, so the expected strings need
        // not mention it and a request on a wrong one still breaks the comparison.
        if (fd != dev->fd_) {
            dev->log_ += " on fd " + std::to_string(fd);
        }
        dev->log_ += "\n";
        auto failure = dev->failures_.find(text);
        if (failure != dev->failures_.end()) {
            errno = failure->second;
            return -1;
        }
        return 0;
    }

    static inline RecordingDevice *current;
    ScopedHostOs host_;
    int fd_;
    std::map<std::string, int> failures_;
    std::string log_;
};

class NbdKernelDevice : public testing::Test {
protected:
    // Fields not set here are zero, so request_sizes is false, which nbd_init() insists on.
    NBDExportInfo export_info(uint64_t size, uint16_t flags, uint32_t min_block = 0)
    {
        NBDExportInfo info = {};
        info.size = size;
        info.flags = flags;
        info.min_block = min_block;
        return info;
    }

    std::string sock() const { return std::to_string(pair_.socket_a()->fd); }

    ChannelPair pair_;
    RecordingDevice dev_;
    Error *err_ = nullptr;
};

TEST_F(NbdKernelDevice, init_hands_socket_block_size_size_and_flags_over_in_order)
{
    const uint16_t flags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_TRIM;
    // The size is divided by the block size, and the rest is traced and dropped: 1000000 / 512 is
    // 1953 blocks, or 999936 bytes, with 64 over; 1073741824 + 4095 at 4096 is 262144 blocks with
    // 4095 over. An empty export gives 0 blocks and no trailing line.
    const struct {
        uint64_t size;
        uint32_t min_block;
        const char *block_size, *blocks;
        const char *trailing; /* the trace line, or "" */
    } cases[] = {
        {1000000, 0, "512", "1953",
         "nbd_init_trailing_bytes Ignoring trailing 64 bytes of export\n"},
        /* A minimum below 512 still gives 512-byte sectors. */
        {1048576, 256, "512", "2048", ""},
        {1073741824 + 4095, 4096, "4096", "262144",
         "nbd_init_trailing_bytes Ignoring trailing 4095 bytes of export\n"},
        {0, 0, "512", "0", ""},
    };
    for (const auto &c : cases) {
        NBDExportInfo info = export_info(c.size, flags, c.min_block);
        int ret = 99;
        std::string trace = traced(
            {"nbd_init_*"}, [&] { ret = nbd_init(dev_.fd(), pair_.socket_a(), &info, &err_); });
        EXPECT_EQ(ret, 0) << c.size << ": " << take_error(err_);
        EXPECT_EQ(dev_.take(), "NBD_SET_SOCK " + sock() + "\n" + "NBD_SET_BLKSIZE " +
                                   c.block_size + "\n" + "NBD_SET_SIZE_BLOCKS " + c.blocks +
                                   "\n" + "NBD_SET_FLAGS " + std::to_string(flags) + "\n")
            << c.size;
        EXPECT_EQ(trace, "nbd_init_set_socket Setting NBD socket\n"
                         "nbd_init_set_block_size Setting block size to " +
                             std::string(c.block_size) +
                             "\n"
                             "nbd_init_set_size Setting size to " +
                             c.blocks + " block(s)\n" + c.trailing +
                             "nbd_init_finish Negotiation ended\n")
            << c.size;
    }
}

TEST_F(NbdKernelDevice, without_set_flags_only_the_read_only_attribute_is_set)
{
    // ENOTTY is how a kernel without the request answers. There is no reset() in the loop, so the
    // failure holds for both rounds.
    dev_.fail("NBD_SET_FLAGS", ENOTTY);
    // A writable export makes the BLKROSET request too, with 0, and so clears the attribute
    // instead of leaving it as it was.
    for (bool read_only : {true, false}) {
        uint16_t flags = NBD_FLAG_HAS_FLAGS | (read_only ? NBD_FLAG_READ_ONLY : 0);
        NBDExportInfo info = export_info(1 << 20, flags);
        int ret = 99;
        std::string trace = traced({"nbd_init_set_readonly", "nbd_init_finish"}, [&] {
            ret = nbd_init(dev_.fd(), pair_.socket_a(), &info, &err_);
        });
        EXPECT_EQ(ret, 0) << take_error(err_);
        EXPECT_EQ(dev_.take(), "NBD_SET_SOCK " + sock() +
                                   "\n"
                                   "NBD_SET_BLKSIZE 512\n"
                                   "NBD_SET_SIZE_BLOCKS 2048\n"
                                   "NBD_SET_FLAGS " +
                                   std::to_string(flags) + "\nBLKROSET " +
                                   (read_only ? "1" : "0") + "\n");
        EXPECT_EQ(trace, "nbd_init_set_readonly Setting readonly attribute\n"
                         "nbd_init_finish Negotiation ended\n");
    }
}

TEST_F(NbdKernelDevice, init_failures_stop_at_the_failing_request)
{
    const struct {
        // A list, because BLKROSET is reached only after NBD_SET_FLAGS has failed with ENOTTY: its
        // own failure needs both entries.
        std::vector<std::pair<const char *, int>> failures;
        const char *error;
        int ret;
        const char *last; /* the last request made */
    } cases[] = {
        {{{"NBD_SET_SOCK", EBADF}}, NBD_MSG_DEV_SET_SOCKET, -EBADF, "NBD_SET_SOCK"},
        {{{"NBD_SET_BLKSIZE", EINVAL}}, NBD_MSG_DEV_SET_BLOCK_SIZE, -EINVAL, "NBD_SET_BLKSIZE"},
        {{{"NBD_SET_SIZE_BLOCKS", EFBIG}}, NBD_MSG_DEV_SET_SIZE, -EFBIG, "NBD_SET_SIZE_BLOCKS"},
        /* Only ENOTTY means the kernel lacks the request. */
        {{{"NBD_SET_FLAGS", EINVAL}}, NBD_MSG_DEV_SET_FLAGS, -EINVAL, "NBD_SET_FLAGS"},
        {{{"NBD_SET_FLAGS", ENOTTY}, {"BLKROSET", EACCES}},
         NBD_MSG_DEV_SET_READ_ONLY,
         -EACCES,
         "BLKROSET"},
    };
    for (const auto &c : cases) {
        dev_.reset();
        for (const auto &[name, err] : c.failures) {
            dev_.fail(name, err);
        }
        NBDExportInfo info = export_info(1 << 20, NBD_FLAG_HAS_FLAGS);
        std::string trace = traced({"nbd_init_finish"}, [&] {
            EXPECT_EQ(nbd_init(dev_.fd(), pair_.socket_a(), &info, &err_), c.ret) << c.last;
        });
        EXPECT_EQ(take_error(err_), c.error);
        EXPECT_EQ(trace, "") << c.last;
        std::string log = dev_.take();
        // The log ends in a newline, so the search starts just before it. With a first line of 15
        // characters and a second of 20, newlines included, it finds index 14 and the last line
        // starts at 15. With a single line rfind() gives npos, and npos + 1 wraps to 0, the start
        // of the log.
        size_t last_line = log.rfind('\n', log.size() - 2) + 1;
        EXPECT_EQ(log.compare(last_line, strlen(c.last), c.last), 0) << log;
    }
}

TEST_F(NbdKernelDevice, client_serves_then_clears_queue_and_socket_keeping_errno)
{
    const char *const calls = "NBD_DO_IT 0\nNBD_CLEAR_QUE 0\nNBD_CLEAR_SOCK 0\n";
    // ret and errno_after are separate because a disconnect counts as success and still leaves
    // EPIPE in errno: the loop's -1 becomes 0, while with EIO it stays -1.
    const struct {
        int do_it_errno; /* 0: the loop returns 0 */
        int ret;
        int errno_after;
    } cases[] = {
        /* A disconnect ends the loop with EPIPE. */
        {EPIPE, 0, EPIPE},
        {EIO, -1, EIO},
        {0, 0, 0},
    };
    for (const auto &c : cases) {
        dev_.reset();
        if (c.do_it_errno) {
            dev_.fail("NBD_DO_IT", c.do_it_errno);
        }
        /* The clean-up's own failures do not replace the loop's errno. */
        dev_.fail("NBD_CLEAR_QUE", EBADF);
        dev_.fail("NBD_CLEAR_SOCK", EBADF);
        int ret = 99, errno_after = 99;
        std::string trace = traced({"nbd_client_*"}, [&] {
            // Cleared first, since a successful NBD_DO_IT does not set errno here. The last case
            // then expects 0, although both clean-up requests set EBADF after the loop.
            errno = 0;
            ret = nbd_client(dev_.fd());
            errno_after = errno;
        });
        EXPECT_EQ(ret, c.ret) << c.do_it_errno;
        EXPECT_EQ(errno_after, c.errno_after);
        EXPECT_EQ(dev_.take(), calls);
        // The trace shows the result after the mapping, so a disconnect is logged as returning 0
        // together with the text for EPIPE.
        EXPECT_EQ(trace, "nbd_client_loop Doing NBD loop\n"
                         "nbd_client_loop_ret NBD loop returned " +
                             std::to_string(c.ret) + ": " + strerror(c.errno_after) +
                             "\n"
                             "nbd_client_clear_queue Clearing NBD queue\n"
                             "nbd_client_clear_socket Clearing NBD socket\n");
    }
}

TEST_F(NbdKernelDevice, disconnect_makes_all_three_requests_whatever_they_return)
{
    EXPECT_EQ(nbd_disconnect(dev_.fd()), 0);
    EXPECT_EQ(dev_.take(), "NBD_CLEAR_QUE 0\nNBD_DISCONNECT 0\nNBD_CLEAR_SOCK 0\n");

    dev_.fail("NBD_CLEAR_QUE", EBADF);
    dev_.fail("NBD_DISCONNECT", EINVAL);
    dev_.fail("NBD_CLEAR_SOCK", EBADF);
    // None of the failures stops the sequence or reaches the caller: the same three requests
    // follow in the same order and the result is still 0.
    EXPECT_EQ(nbd_disconnect(dev_.fd()), 0);
    EXPECT_EQ(dev_.take(), "NBD_CLEAR_QUE 0\nNBD_DISCONNECT 0\nNBD_CLEAR_SOCK 0\n");
}

TEST_F(NbdKernelDevice, init_refuses_an_export_that_asked_for_block_sizes)
{
    NBDExportInfo info = export_info(1 << 20, NBD_FLAG_HAS_FLAGS);
    info.request_sizes = true;
    // The death test runs nbd_init() in a child process and looks for the text in what it prints
    // to stderr, so the refusal ends that child and the test itself goes on.
    EXPECT_DEATH(nbd_init(dev_.fd(), pair_.socket_a(), &info, nullptr), "request_sizes");
}

} // namespace

} // namespace kernel_device_test
