/*
 * The channel base on a scripted kind: capability checks, the rules of the
 * complete-transfer loops, dispatch to empty slots, the slow-write report
 * and the watch functions.
 */
#include "io/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "io/channel-messages.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/test-clock.h"
#include "tests/support/yom.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/module.h"

namespace channel_test {

/* ---- A scripted kind ---- */

/* One result of the kind's readv or writev, in call order. */
struct ScriptedResult {
    // For a delivery, script_readv returns the number of bytes copied from data, not this field.
    // Only -1 and YIO_CHANNEL_ERR_BLOCK are acted on for reads, while for writes it is the number
    // of bytes to accept.
    ssize_t ret;      /* bytes, YIO_CHANNEL_ERR_BLOCK, or -1 with an error */
    std::string data; /* reads: the bytes delivered (ret is then their count) */
    int nfds = 0;     /* reads: fresh descriptors delivered */
};

/* What one call of readv or writev was given. */
struct RecordedCall {
    std::vector<size_t> lens;
    bool fds_given;
    size_t nfds;
    int flags;
};

// Shared by the fixture and the channels it makes. A test fills reads and writes before calling
// the channel, the kind pops one result per call from the front, and the recorded calls and bytes
// are checked afterwards.
struct ScriptState {
    std::deque<ScriptedResult> reads, writes;
    std::vector<RecordedCall> read_calls, write_calls;
    std::string written;
    std::vector<int> delivered_fds;
    int ready_fd; /* always readable and writable */
};

#define TYPE_YIO_CHANNEL_SCRIPT "yio-channel-script"
#define TYPE_YIO_CHANNEL_SCRIPT_POSITIONED "yio-channel-script-positioned"

// The parent has to stay the first member, because a YIOChannel pointer is cast straight to this
// type. The state pointer is borrowed from the fixture, which must outlive the channel.
typedef struct YIOChannelScript {
    YIOChannel parent;
    ScriptState *state;
} YIOChannelScript;

static ScriptState *script_state(YIOChannel *ioc)
{
    return ((YIOChannelScript *)ioc)->state;
}

// Copies the element lengths instead of keeping the iovec pointer, so a record stays valid after
// the caller changes or drops its vector between passes.
static RecordedCall record(const struct iovec *iov, size_t niov, bool fds_given, size_t nfds,
                           int flags)
{
    RecordedCall call{{}, fds_given, nfds, flags};
    for (size_t i = 0; i < niov; i++) {
        call.lens.push_back(iov[i].iov_len);
    }
    return call;
}

// Records the call first, so that blocked, failed and unexpected calls are counted too, then plays
// the next scripted result. The error is set only where -1 is returned; would-block leaves it
// alone.
static ssize_t script_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                            size_t *nfds, int flags, Error **errp)
{
    ScriptState *s = script_state(ioc);
    s->read_calls.push_back(record(iov, niov, fds != nullptr, nfds ? *nfds : 0, flags));
    if (s->reads.empty()) {
        // ADD_FAILURE marks the test failed but does not stop it. Returning -1 with an error as
        // well ends a transfer loop that would otherwise keep calling an empty script.
        ADD_FAILURE() << "unexpected read";
        error_setg(errp, "unexpected read");
        return -1;
    }
    ScriptedResult r = s->reads.front();
    s->reads.pop_front();
    if (r.ret == -1) {
        error_setg(errp, "scripted read failure");
        return -1;
    }
    if (r.ret == YIO_CHANNEL_ERR_BLOCK) {
        return r.ret;
    }
    // Descriptors are delivered only if this call asked for them. When the script has none, the
    // caller's outputs are left untouched.
    if (fds && nfds && r.nfds) {
        *fds = g_new(int, r.nfds);
        *nfds = r.nfds;
        // Real eventfds are used so that a test can ask the kernel whether they were closed. The
        // array passes to the caller, who frees it with g_free, and the numbers are also noted in
        // delivered_fds for checks and for TearDown.
        for (int i = 0; i < r.nfds; i++) {
            (*fds)[i] = eventfd(0, EFD_CLOEXEC);
            s->delivered_fds.push_back((*fds)[i]);
        }
    }
    return iov_from_buf_full(iov, niov, 0, r.data.data(), r.data.size());
}

// The counterpart of script_readv. The descriptors are only counted in the record, never sent or
// closed, so a test may pass the same number twice.
static ssize_t script_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                             size_t nfds, int flags, Error **errp)
{
    ScriptState *s = script_state(ioc);
    s->write_calls.push_back(record(iov, niov, fds != nullptr, nfds, flags));
    if (s->writes.empty()) {
        ADD_FAILURE() << "unexpected write";
        error_setg(errp, "unexpected write");
        return -1;
    }
    ScriptedResult r = s->writes.front();
    s->writes.pop_front();
    if (r.ret == -1) {
        error_setg(errp, "scripted write failure");
        return -1;
    }
    // Takes up to ret bytes from the front of the vector, across element borders: with "abc" and
    // "defgh" offered and a ret of 4, written grows by "abcd". Zero and would-block skip this and
    // are returned unchanged.
    if (r.ret > 0) {
        std::string bytes(r.ret, '\0');
        r.ret = iov_to_buf_full(iov, niov, 0, bytes.data(), r.ret);
        s->written.append(bytes, 0, r.ret);
    }
    return r.ret;
}

static int script_close(YIOChannel *, Error **)
{
    return 0;
}

// Watches ready_fd instead of anything tied to the script. That descriptor is ready at all times,
// so a loop that waits after a scripted would-block wakes at once and calls the kind again.
static GSource *script_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    return yio_channel_create_fd_watch(ioc, script_state(ioc)->ready_fd, condition);
}

static int script_set_blocking(YIOChannel *, bool, Error **)
{
    return 0;
}

// Claims the whole vector was written without touching the data, the offset or the script state. A
// test can therefore check only the returned length and the checks made before the slot is called.
static ssize_t script_pwritev(YIOChannel *, const struct iovec *iov, size_t niov, off_t,
                              Error **)
{
    return iov_size(iov, niov);
}

static ssize_t script_preadv(YIOChannel *, const struct iovec *iov, size_t niov, off_t,
                             Error **)
{
    return iov_size(iov, niov);
}

// The slots not named here stay null. operations_without_a_slot depends on that, so adding a slot
// such as shutdown or flush would change what it tests.
static const YIOChannelOps script_ops = {
    .writev = script_writev,
    .readv = script_readv,
    .close = script_close,
    .create_watch = script_create_watch,
    .set_blocking = script_set_blocking,
};

static void script_class_init(ObjectClass *klass, void *)
{
    YIO_CHANNEL_CLASS(klass)->ops = script_ops;
}

// Fills in just the two positioned slots that script_ops leaves null, which lets a channel of this
// type get past the missing-slot errors and reach the seekable check.
static void script_positioned_class_init(ObjectClass *klass, void *)
{
    YIO_CHANNEL_CLASS(klass)->ops.pwritev = script_pwritev;
    YIO_CHANNEL_CLASS(klass)->ops.preadv = script_preadv;
}

static const TypeInfo script_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_SCRIPT,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(YIOChannelScript),
        .class_init = script_class_init,
    },
    {
        .name = TYPE_YIO_CHANNEL_SCRIPT_POSITIONED,
        .parent = TYPE_YIO_CHANNEL_SCRIPT,
        .instance_size = sizeof(YIOChannelScript),
        .class_init = script_positioned_class_init,
    },
};

static void register_script_types(void)
{
    type_register_static_array(script_types, G_N_ELEMENTS(script_types));
}

module_init(register_script_types, MODULE_INIT_OBJECT_TYPE)

    class ScriptChannel : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        // An eventfd with a count of 1 is readable because the count is not zero, and writable
        // because it is far below its maximum. Nothing here reads or writes it, so it stays that
        // way for the whole test.
        state_.ready_fd = eventfd(1, EFD_CLOEXEC);
        ASSERT_GE(state_.ready_fd, 0);
        ioc_ = make(TYPE_YIO_CHANNEL_SCRIPT);
    }

    // Closes every descriptor still listed in delivered_fds. A test whose descriptors were already
    // closed must clear the list first, or a number could be closed twice.
    void TearDown() override
    {
        object_unref(ioc_);
        for (int fd : state_.delivered_fds) {
            close(fd);
        }
        close(state_.ready_fd);
    }

    // The caller owns the returned reference. Each channel made here points at the same state_, so
    // two channels in one test would share one script and one call record.
    YIOChannel *make(const char *type)
    {
        YIOChannel *ioc = YIO_CHANNEL(object_new(type));
        ((YIOChannelScript *)ioc)->state = &state_;
        return ioc;
    }

    // F_GETFD fails on a number that is not open, so it probes the descriptor without changing it.
    // The answer means something only while the number has not been reused by a later open.
    static bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

    ScriptState state_;
    YIOChannel *ioc_ = nullptr;
    Error *err_ = nullptr;
};

/* ---- Capability checks ---- */

TEST_F(ScriptChannel, single_transfers_refuse_what_the_channel_lacks)
{
    char buf[4] = "abc";
    struct iovec iov = {buf, 3};
    int fd = state_.ready_fd;
    int *fds = nullptr;
    size_t nfds = 0;

    EXPECT_EQ(yio_channel_readv_full(ioc_, &iov, 1, &fds, &nfds, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NO_FD_PASSING) + ": Invalid argument");
    // Passing just one of the two descriptor pointers already counts as asking for descriptors.
    EXPECT_EQ(yio_channel_readv_full(ioc_, &iov, 1, nullptr, &nfds, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NO_FD_PASSING) + ": Invalid argument");
    EXPECT_EQ(yio_channel_readv_full(ioc_, &iov, 1, nullptr, nullptr, YIO_READ_PEEK, &err_),
              -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NO_PEEK) + ": Invalid argument");

    EXPECT_EQ(yio_channel_writev_full(ioc_, &iov, 1, &fd, 1, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NO_FD_PASSING) + ": Invalid argument");
    EXPECT_EQ(yio_channel_writev_full(ioc_, &iov, 1, nullptr, 0, YIO_WRITE_ZERO_COPY, &err_),
              -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NO_ZERO_COPY) + ": Invalid argument");

    // With both features set, descriptors and zero copy would each be allowed alone, so the
    // refusal that follows can come only from combining them.
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);
    yio_channel_set_feature(ioc_, YIO_FEATURE_ZERO_COPY_WRITE);
    EXPECT_EQ(yio_channel_writev_full(ioc_, &iov, 1, &fd, 1, YIO_WRITE_ZERO_COPY, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_ZERO_COPY_FDS) + ": Invalid argument");

    // No results were scripted, and the empty call lists show that each refusal happened before
    // the kind was reached.
    EXPECT_TRUE(state_.read_calls.empty());
    EXPECT_TRUE(state_.write_calls.empty());
}

TEST_F(ScriptChannel, single_transfers_pass_flags_and_return_would_block_without_waiting)
{
    char buf[8];
    struct iovec iov = {buf, sizeof(buf)};
    yio_channel_set_feature(ioc_, YIO_FEATURE_PEEK_READ);
    yio_channel_set_feature(ioc_, YIO_FEATURE_ZERO_COPY_WRITE);
    // One would-block result per expected call. A single transfer that waited and retried would
    // take a second result, and the call counts below would no longer be 2.
    state_.reads = {{YIO_CHANNEL_ERR_BLOCK, ""}, {YIO_CHANNEL_ERR_BLOCK, ""}};
    state_.writes = {{YIO_CHANNEL_ERR_BLOCK, ""}, {YIO_CHANNEL_ERR_BLOCK, ""}};

    EXPECT_EQ(yio_channel_readv_full(ioc_, &iov, 1, nullptr, nullptr, YIO_READ_PEEK, &err_),
              YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(yio_channel_read(ioc_, buf, 3, &err_), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(yio_channel_writev_full(ioc_, &iov, 1, nullptr, 0, YIO_WRITE_ZERO_COPY, &err_),
              YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(yio_channel_write(ioc_, buf, 5, &err_), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err_, nullptr);

    ASSERT_EQ(state_.read_calls.size(), 2u);
    EXPECT_EQ(state_.read_calls[0].flags, YIO_READ_PEEK);
    EXPECT_EQ(state_.read_calls[1].lens, std::vector<size_t>{3});
    EXPECT_EQ(state_.read_calls[1].flags, 0);
    ASSERT_EQ(state_.write_calls.size(), 2u);
    EXPECT_EQ(state_.write_calls[0].flags, YIO_WRITE_ZERO_COPY);
    EXPECT_EQ(state_.write_calls[1].lens, std::vector<size_t>{5});
}

/* ---- Read all ---- */

TEST_F(ScriptChannel, read_all_of_nothing_does_not_call_the_kind)
{
    char a[1];
    struct iovec iov[2] = {{a, 0}, {a, 0}};

    // The eof variant returns 1 here, since 0 is its answer for end of file; the plain variant has
    // no such case to report and returns 0 for success.
    EXPECT_EQ(yio_channel_readv_all_eof(ioc_, iov, 2, &err_), 1);
    EXPECT_EQ(yio_channel_readv_all(ioc_, iov, 0, &err_), 0);
    EXPECT_EQ(err_, nullptr);
    EXPECT_TRUE(state_.read_calls.empty());
}

TEST_F(ScriptChannel, read_all_skips_empty_elements_and_resumes_inside_an_element)
{
    char a[3], b[4];
    struct iovec iov[4] = {{a, 0}, {a, 3}, {b, 0}, {b, 4}};
    // Seven bytes are wanted. "ab" leaves 1 byte of a and all of b, so the next request is {1, 4};
    // the would-block repeats it; "cde" finishes a and puts two bytes in b, leaving {2} for "fg".
    // The empty elements never reach the kind.
    state_.reads = {{2, "ab"}, {YIO_CHANNEL_ERR_BLOCK, ""}, {3, "cde"}, {2, "fg"}};

    EXPECT_EQ(yio_channel_readv_all(ioc_, iov, 4, &err_), 0);
    EXPECT_EQ(take_error(err_), "(no error)");
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "abcdefg");

    /* The would-block pass waited on the watch and repeated the same call. */
    std::vector<std::vector<size_t>> lens;
    for (const RecordedCall &c : state_.read_calls) {
        lens.push_back(c.lens);
    }
    EXPECT_EQ(lens, (std::vector<std::vector<size_t>>{{3, 4}, {1, 4}, {1, 4}, {2}}));
    /* The caller's vector is left as it was. */
    EXPECT_EQ(iov[1].iov_base, a);
    EXPECT_EQ(iov[1].iov_len, 3u);
}

TEST_F(ScriptChannel, end_of_file_rules)
{
    static const struct {
        const char *name;
        std::deque<ScriptedResult> reads;
        // 1 means the vector was filled, 0 means end of file before anything arrived, and -1 means
        // an error, including end of file after a part.
        int eof_result; /* yio_channel_readv_all_eof */
        const char *eof_error;
        int all_result; /* yio_channel_readv_all */
        const char *all_error;
    } cases[] = {
        {"eof at once", {{0, ""}}, 0, "(no error)", -1, YIO_MSG_UNEXPECTED_EOF},
        {"eof after part",
         {{2, "ab"}, {0, ""}},
         -1,
         YIO_MSG_UNEXPECTED_EOF,
         -1,
         YIO_MSG_UNEXPECTED_EOF},
        {"kind fails",
         {{1, "a"}, {-1, ""}},
         -1,
         "scripted read failure",
         -1,
         "scripted read failure"},
        {"complete", {{4, "abcd"}}, 1, "(no error)", 0, "(no error)"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[4];
        struct iovec iov = {buf, sizeof(buf)};

        state_.reads = c.reads;
        EXPECT_EQ(yio_channel_readv_all_eof(ioc_, &iov, 1, &err_), c.eof_result);
        EXPECT_EQ(take_error(err_), c.eof_error);
        // The first call used up the script, so it is loaded again for the second variant.
        state_.reads = c.reads;
        EXPECT_EQ(yio_channel_readv_all(ioc_, &iov, 1, &err_), c.all_result);
        EXPECT_EQ(take_error(err_), c.all_error);
        // An empty queue shows that the transfer went on to the last scripted result and did not
        // stop early.
        EXPECT_TRUE(state_.reads.empty());
    }
}

TEST_F(ScriptChannel, descriptors_are_asked_for_in_the_first_pass_only)
{
    char buf[4];
    struct iovec iov = {buf, sizeof(buf)};
    int *fds = nullptr;
    // A leftover value that must be overwritten: the count is an output, not a limit on how many
    // descriptors may arrive.
    size_t nfds = 99;
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);
    yio_channel_set_feature(ioc_, YIO_FEATURE_PEEK_READ);
    // The first pass brings two descriptors and no bytes, then 1 and 3 bytes fill the buffer of 4.
    // From the second pass on the kind is given no descriptor pointers, so the array already
    // received cannot be replaced.
    state_.reads = {{0, "", 2}, {1, "a"}, {3, "bcd"}};

    /* No bytes, but descriptors: not end of file. */
    EXPECT_EQ(yio_channel_readv_full_all_eof(ioc_, &iov, 1, &fds, &nfds, YIO_READ_PEEK, &err_),
              1);
    EXPECT_EQ(err_, nullptr);
    ASSERT_EQ(nfds, 2u);
    EXPECT_EQ(std::vector<int>(fds, fds + 2), state_.delivered_fds);
    // Frees the array only. The descriptors in it are still open and are closed by TearDown
    // through delivered_fds.
    g_free(fds);

    ASSERT_EQ(state_.read_calls.size(), 3u);
    EXPECT_TRUE(state_.read_calls[0].fds_given);
    EXPECT_FALSE(state_.read_calls[1].fds_given);
    EXPECT_FALSE(state_.read_calls[2].fds_given);
    for (const RecordedCall &c : state_.read_calls) {
        EXPECT_EQ(c.flags, YIO_READ_PEEK);
    }
}

TEST_F(ScriptChannel, descriptor_request_with_no_bytes_still_reads_once)
{
    int *fds = nullptr;
    size_t nfds = 0;
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);
    // Unlike read_all_of_nothing_does_not_call_the_kind, there is something to fetch here although
    // no bytes are wanted, so one pass is made. Its result of 0 bytes is success because a
    // descriptor came with it.
    state_.reads = {{0, "", 1}};

    EXPECT_EQ(yio_channel_readv_full_all(ioc_, nullptr, 0, &fds, &nfds, &err_), 0);
    EXPECT_EQ(err_, nullptr);
    EXPECT_EQ(state_.read_calls.size(), 1u);
    ASSERT_EQ(nfds, 1u);
    EXPECT_EQ(fds[0], state_.delivered_fds[0]);
    g_free(fds);
}

TEST_F(ScriptChannel, failure_after_descriptors_closes_them)
{
    static const struct {
        const char *name;
        std::deque<ScriptedResult> reads;
        const char *error;
    } cases[] = {
        {"kind fails", {{1, "a", 3}, {-1, ""}}, "scripted read failure"},
        {"end of file", {{0, "", 3}, {0, ""}}, YIO_MSG_UNEXPECTED_EOF},
    };
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[4];
        struct iovec iov = {buf, sizeof(buf)};
        int *fds = nullptr;
        size_t nfds = 0;
        state_.reads = c.reads;
        state_.delivered_fds.clear();

        EXPECT_EQ(yio_channel_readv_full_all_eof(ioc_, &iov, 1, &fds, &nfds, 0, &err_), -1);
        EXPECT_EQ(take_error(err_), c.error);
        // The outputs are reset on failure, so the caller has nothing to free or close.
        EXPECT_EQ(fds, nullptr);
        EXPECT_EQ(nfds, 0u);
        ASSERT_EQ(state_.delivered_fds.size(), 3u);
        for (int fd : state_.delivered_fds) {
            EXPECT_FALSE(fd_open(fd)) << fd;
        }
        // These numbers are closed already, so they are dropped before TearDown or the next case
        // can use them.
        state_.delivered_fds.clear();
    }
}

/* ---- Write all ---- */

TEST_F(ScriptChannel, write_all_of_nothing_sends_nothing)
{
    char a[1];
    struct iovec iov = {a, 0};
    int fd = state_.ready_fd;
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);

    // Descriptors travel with bytes: with none to send, the call succeeds and the descriptor is
    // not passed on. This differs from reading, where a descriptor request alone causes a pass.
    EXPECT_EQ(yio_channel_writev_full_all(ioc_, &iov, 1, &fd, 1, 0, &err_), 0);
    EXPECT_EQ(yio_channel_write_all(ioc_, a, 0, &err_), 0);
    EXPECT_EQ(err_, nullptr);
    EXPECT_TRUE(state_.write_calls.empty());
}

TEST_F(ScriptChannel, write_all_sends_descriptors_once_and_flags_every_pass)
{
    char a[] = "abc", b[] = "defgh";
    struct iovec iov[3] = {{a, 3}, {a, 0}, {b, 5}};
    int fds[2] = {state_.ready_fd, state_.ready_fd};
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);
    yio_channel_set_feature(ioc_, YIO_FEATURE_ZERO_COPY_WRITE);
    // The would-block is retried whole, {3, 5} with both descriptors. Accepting 4 bytes takes
    // "abc" and "d", which leaves {4} and uses up the descriptors. The pass that accepts 0 is no
    // error; the same {4} is offered again.
    state_.writes = {{YIO_CHANNEL_ERR_BLOCK, ""}, {4, ""}, {0, ""}, {4, ""}};

    EXPECT_EQ(yio_channel_writev_full_all(ioc_, iov, 3, fds, 2, 0, &err_), 0);
    EXPECT_EQ(err_, nullptr);
    EXPECT_EQ(state_.written, "abcdefgh");
    ASSERT_EQ(state_.write_calls.size(), 4u);
    EXPECT_EQ(state_.write_calls[0].nfds, 2u);
    EXPECT_EQ(state_.write_calls[1].nfds, 2u); /* the would-block pass sent nothing */
    EXPECT_EQ(state_.write_calls[1].lens, (std::vector<size_t>{3, 5}));
    EXPECT_EQ(state_.write_calls[2].nfds, 0u);
    EXPECT_FALSE(state_.write_calls[2].fds_given);
    EXPECT_EQ(state_.write_calls[2].lens, (std::vector<size_t>{4}));
    EXPECT_EQ(state_.write_calls[3].lens, (std::vector<size_t>{4}));

    state_.write_calls.clear();
    // Only the first element, "abc", is sent this time, in passes of 1 and 2 bytes, to show that
    // the flag is repeated and not spent on the first pass.
    state_.writes = {{1, ""}, {2, ""}};
    EXPECT_EQ(yio_channel_writev_full_all(ioc_, iov, 1, nullptr, 0, YIO_WRITE_ZERO_COPY, &err_),
              0);
    ASSERT_EQ(state_.write_calls.size(), 2u);
    EXPECT_EQ(state_.write_calls[0].flags, YIO_WRITE_ZERO_COPY);
    EXPECT_EQ(state_.write_calls[1].flags, YIO_WRITE_ZERO_COPY);
}

TEST_F(ScriptChannel, write_all_stops_at_the_first_failure)
{
    state_.writes = {{2, ""}, {-1, ""}};
    EXPECT_EQ(yio_channel_write_all(ioc_, "abcdef", 6, &err_), -1);
    EXPECT_EQ(take_error(err_), "scripted write failure");
    // Bytes accepted before the failure stay written, and the result of -1 does not tell the
    // caller how many there were.
    EXPECT_EQ(state_.written, "ab");
    EXPECT_TRUE(state_.writes.empty());
}

/* ---- The slow-write report ---- */

/* 14 March 2024, 12:00:05.250 (the tests run with TZ=UTC). */
static const int64_t MARCH_14_NS = 1710417605250LL * 1000000LL;

TEST_F(ScriptChannel, slow_write_is_reported_after_sixty_seconds)
{
    static const struct {
        int64_t elapsed_ns;
        const char *line;
    } cases[] = {
        {60000LL * 1000000, ""},
        {60000LL * 1000000 + 999999, ""},
        {60001LL * 1000000, "long write to socket: 60.001 since 03-14 12:00:05.250 "},
        {61005LL * 1000000, "long write to socket: 61.005 since 03-14 12:00:05.250 "},
        {125123LL * 1000000, "long write to socket: 125.123 since 03-14 12:00:05.250 "},
    };
    ASSERT_TRUE(yova_set_log(0));

    /*
     * The write reads the time of day once before and once after: with the
     * elapsed time as the step, the first reading is 12:00:05.250 and the
     * second that much later.
     */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each reading steps the clock before it returns, so the clock starts one step early. For
        // 61.005 seconds it starts at 11:59:04.245 and reads 12:00:05.250, then 12:01:06.255.
        TestHostClock clock(MARCH_14_NS - c.elapsed_ns);
        clock.set_step(c.elapsed_ns);
        state_.writes = {{3, ""}};
        CapturedOutput log(STDERR_FILENO);
        EXPECT_EQ(yio_channel_write_all(ioc_, "abc", 3, &err_), 0);
        EXPECT_EQ(log.take(), c.line);
        // A further reading inside the write would push the clock one step past this value, so the
        // check pins the number of readings at two.
        EXPECT_EQ(clock.realtime(), MARCH_14_NS + c.elapsed_ns) << "two readings";
    }

    /* Failures are timed too. */
    TestHostClock clock(MARCH_14_NS - 61005LL * 1000000);
    clock.set_step(61005LL * 1000000);
    state_.writes = {{-1, ""}};
    CapturedOutput log(STDERR_FILENO);
    EXPECT_EQ(yio_channel_write_all(ioc_, "abc", 3, &err_), -1);
    EXPECT_EQ(log.take(), "long write to socket: 61.005 since 03-14 12:00:05.250 ");
    take_error(err_);
}

/* ---- Empty slots ---- */

TEST_F(ScriptChannel, operations_without_a_slot)
{
    char buf[4];
    struct iovec iov = {buf, sizeof(buf)};
    pid_t pid = 0;

    EXPECT_EQ(yio_channel_shutdown(ioc_, YIO_CHANNEL_SHUTDOWN_BOTH, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_SHUTDOWN);
    EXPECT_EQ(yio_channel_io_seek(ioc_, 0, SEEK_SET, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_SEEK);
    // This kind lacks the seekable feature as well as the slot, and the error names the slot, so
    // the slot is checked first. The single-buffer forms give the same errors as the vector forms.
    EXPECT_EQ(yio_channel_pwritev(ioc_, &iov, 1, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_PWRITEV);
    EXPECT_EQ(yio_channel_pwrite(ioc_, buf, 4, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_PWRITEV);
    EXPECT_EQ(yio_channel_preadv(ioc_, &iov, 1, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_PREADV);
    EXPECT_EQ(yio_channel_pread(ioc_, buf, 4, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_PREADV);
    EXPECT_EQ(yio_channel_get_peerpid(ioc_, &pid, &err_), -1);
    EXPECT_EQ(take_error(err_), YIO_MSG_NO_PEERPID);

    /* No flush slot: nothing to wait for, whatever the features say. */
    yio_channel_set_feature(ioc_, YIO_FEATURE_ZERO_COPY_WRITE);
    EXPECT_EQ(yio_channel_flush(ioc_, &err_), 0);
    // Cork and delay return nothing and take no error pointer. Without a slot they are hints that
    // do nothing, and the calls only have to come back.
    yio_channel_set_cork(ioc_, true);
    yio_channel_set_delay(ioc_, false);
    EXPECT_EQ(err_, nullptr);
}

TEST_F(ScriptChannel, positioned_io_needs_a_seekable_channel)
{
    YIOChannel *pioc = make(TYPE_YIO_CHANNEL_SCRIPT_POSITIONED);
    char buf[4];

    EXPECT_EQ(yio_channel_pwrite(pioc, buf, 4, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NOT_SEEKABLE) + ": Invalid argument");
    EXPECT_EQ(yio_channel_pread(pioc, buf, 4, 0, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_NOT_SEEKABLE) + ": Invalid argument");

    yio_channel_set_feature(pioc, YIO_FEATURE_SEEKABLE);
    // The 4 and 3 returned are the lengths passed in, as the kind adds up the vector and ignores
    // the offset of 100.
    EXPECT_EQ(yio_channel_pwrite(pioc, buf, 4, 100, &err_), 4);
    EXPECT_EQ(yio_channel_pread(pioc, buf, 3, 100, &err_), 3);
    EXPECT_EQ(err_, nullptr);
    object_unref(pioc);
}

/* ---- Features, name and watches ---- */

TEST_F(ScriptChannel, features_are_bits_by_number)
{
    EXPECT_EQ(ioc_->features, 0u);
    yio_channel_set_feature(ioc_, YIO_FEATURE_SEEKABLE);
    yio_channel_set_feature(ioc_, YIO_FEATURE_DESCRIPTORS);
    // The feature constants are bit positions, not masks: the two set here are numbers 0 and 5,
    // giving 1 and 32.
    EXPECT_EQ(ioc_->features, (1u << 5) | 1u);
    EXPECT_TRUE(yio_channel_has_feature(ioc_, YIO_FEATURE_SEEKABLE));
    EXPECT_FALSE(yio_channel_has_feature(ioc_, YIO_FEATURE_CONCURRENT_IO));
}

// Returning TRUE keeps the source attached. With FALSE, GLib would remove it after the first
// dispatch, and the second iteration would not be counted.
static gboolean count_and_keep(YIOChannel *, GIOCondition cond, gpointer opaque)
{
    *static_cast<int *>(opaque) += 1;
    EXPECT_EQ(cond, G_IO_IN);
    return TRUE;
}

// A file-level counter, because the destroy callback receives only the user data, which is the
// call counter here. It outlives a test, so the test that uses it resets it first.
static int destroyed;

static void count_destroy(gpointer)
{
    destroyed++;
}

TEST_F(ScriptChannel, watches_are_named_after_the_channel_and_hold_a_reference)
{
    GMainContext *ctx = g_main_context_new();
    int calls = 0;
    destroyed = 0;

    GSource *unnamed = yio_channel_create_watch(ioc_, G_IO_IN);
    EXPECT_EQ(g_source_get_name(unnamed), nullptr);
    g_source_unref(unnamed);

    yio_channel_set_name(ioc_, "first");
    yio_channel_set_name(ioc_, "script-channel");
    // Back to one reference: the unnamed watch gave up its own when it was freed.
    EXPECT_EQ(ioc_->parent.ref, 1u);
    GSource *source =
        yio_channel_add_watch_source(ioc_, G_IO_IN, count_and_keep, &calls, count_destroy, ctx);
    EXPECT_STREQ(g_source_get_name(source), "script-channel");
    EXPECT_EQ(g_source_get_context(source), ctx);
    EXPECT_EQ(ioc_->parent.ref, 2u);

    // ready_fd is always readable, so each iteration dispatches the watch once without blocking.
    // The private context keeps sources of the default context out of the count.
    g_main_context_iteration(ctx, FALSE);
    g_main_context_iteration(ctx, FALSE);
    EXPECT_EQ(calls, 2);

    // Destroying detaches the source and releases the callback data, which runs count_destroy. The
    // channel reference belongs to the source itself and goes only with the last unref.
    g_source_destroy(source);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(ioc_->parent.ref, 2u); /* our reference keeps it */
    g_source_unref(source);
    EXPECT_EQ(ioc_->parent.ref, 1u);
    g_main_context_unref(ctx);
}

TEST_F(ScriptChannel, add_watch_uses_the_default_context)
{
    int calls = 0;
    guint id = yio_channel_add_watch(ioc_, G_IO_IN, count_and_keep, &calls, nullptr);
    // Looking the id up in the null context, which GLib takes as the default one, shows where the
    // watch was attached.
    GSource *source = g_main_context_find_source_by_id(nullptr, id);
    ASSERT_NE(source, nullptr);

    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(calls, 1);
    // The default context outlives this test, so the watch must be removed; left attached, it
    // could later call back with a pointer to the dead local counter.
    g_source_remove(id);
}

TEST_F(ScriptChannel, wait_returns_once_the_condition_is_reported)
{
    // Both waits return because ready_fd satisfies either condition. The count of 1 afterwards
    // shows that no watch made for waiting still holds the channel.
    yio_channel_wait(ioc_, G_IO_OUT);
    yio_channel_wait(ioc_, G_IO_IN);
    EXPECT_EQ(ioc_->parent.ref, 1u);
}

} // namespace channel_test
