/*
 * The blkdebug filter: its file names and the names it refreshes to, open
 * failures (leaving no node and no rule behind), rules fired by a test
 * format that reports debug events on the blkdebug node below it (error
 * injection, states, delays, offsets and request kinds; from a rule file
 * and inline alike), breakpoints with their lines on standard output, and
 * the requests, limits and permissions it passes to its child.
 *
 * Stacks: "bd-fmt" (a test format whose requests go to its file child
 * after reporting its chosen event) over "blkdebug" over either a "file"
 * node on a temporary file or "bd-proto" (a test protocol whose call log
 * shows what reached the child).
 */
#include "block/filters/blkdebug.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/filters/blkdebug-messages.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/file-posix-messages.h"
#include "tests/support/blkdebug.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/host-os.h"
#include "util/iov.h"
#include "yobject/ydict.h"

namespace blkdebug_test {

namespace {

// Size of the temporary file and of the bd-fmt node. Tests that use bd-proto as the child give it
// the same size as "1M".
constexpr int64_t IMAGE_SIZE = 1024 * 1024;

TEST(BlkdebugFilename, prefix_config_and_image)
{
    // This test has no fixture, so it sets up the main loop and registers the block drivers
    // itself; the lookup by name below depends on that.
    test_main_loop_init();
    bdrv_init();
    BlockDriver *drv = bdrv_find_format("blkdebug");
    ASSERT_NE(drv, nullptr);
    static const struct {
        const char *filename;
        const char *config; /* null: not set */
        const char *image;  /* null: not set */
        const char *error;
    } cases[] = {
        {"blkdebug::image.qcow2", nullptr, "image.qcow2", nullptr},
        {"blkdebug:rules.cfg:image.qcow2", "rules.cfg", "image.qcow2", nullptr},
        {"blkdebug:rules.cfg:a:b", "rules.cfg", "a:b", nullptr},
        {"blkdebug:cfg", nullptr, nullptr, BLKDEBUG_MSG_NEED_BOTH},
        {"image.qcow2", nullptr, "image.qcow2", nullptr},
    };
    // After the prefix, the text up to the next colon is the rule file and all that follows is the
    // image, so "rules.cfg:a:b" gives "rules.cfg" and "a:b". Nothing between the two colons leaves
    // the rule file unset. A name without the prefix is taken whole as the image, and a lone part
    // after the prefix is an error that sets neither option.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filename);
        YDict *options = ydict_new();
        ErrorCatch e;

        drv->bdrv_parse_filename(c.filename, options, &e.err);
        EXPECT_EQ(error_text(e.err), c.error ? c.error : TEST_NO_ERROR);
        const char *config = ydict_get_try_str(options, BLKDEBUG_OPT_CONFIG);
        const char *image = ydict_get_try_str(options, BLKDEBUG_OPT_IMAGE);
        EXPECT_STREQ(config ? config : "(none)", c.config ? c.config : "(none)");
        EXPECT_STREQ(image ? image : "(none)", c.image ? c.image : "(none)");
        // Counting the entries catches stray options: 2 are expected when both are set, 1 for an
        // image alone and 0 after the error.
        EXPECT_EQ(ydict_size(options), (c.config != nullptr) + (c.image != nullptr));
        ydict_unref(options);
    }
}

// Fixture for both kinds of stack. open_blkdebug puts the backend right on blkdebug, where no
// format reports events, so its rules use the event "none" or just have to exist. open_format puts
// bd-fmt on top, and the test picks the reported event through fmt_->file_event. The write and
// read helpers go through whichever backend blk_ holds.
class BlkdebugTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        image_ = dir_.path("image.raw");
        int fd = open(image_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The file is extended without writing, so it starts as one hole that reads as zeros. The
        // block status test later puts data in the middle of it.
        ASSERT_EQ(ftruncate(fd, IMAGE_SIZE), 0);
        close(fd);
        config_ = dir_.path("rules.cfg");

        fmt_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "bd-fmt");
        test_block_driver_fill_io(fmt_, TEST_IO_PART);
        fmt_->io_through_file = true;
        // BLKDBG__MAX is the resting value, set here and again in TearDown; a test that wants
        // events fired stores a real one.
        fmt_->file_event = BLKDBG__MAX;
        fmt_->length = IMAGE_SIZE;

        proto_ = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "bd-proto");
        test_block_driver_fill_io(proto_, TEST_IO_PLAIN);
        test_block_driver_fill(proto_, "bdrv_co_pwrite_zeroes");
        test_block_driver_fill(proto_, "bdrv_co_flush_to_disk");
        // The stored bytes are shared under this lock and may still hold what an earlier test
        // wrote.
        std::lock_guard<std::mutex> guard(proto_->data_lock);
        proto_->data.clear();
    }

    void TearDown() override
    {
        // A test that releases blk_ itself has to null or replace it, or it would be released a
        // second time here.
        if (blk_) {
            blk_unref(blk_);
        }
        // The event sits in the registered driver and ytest_allowed is a global, so both are put
        // back lest they leak into the next test.
        fmt_->file_event = BLKDBG__MAX;
        ytest_allowed = false;
        test_main_loop_settle();
        BlockGraphTest::TearDown();
    }

    /* A backend over blkdebug (extra options: its own) over the image file. */
    BlockBackend *open_blkdebug(TestOpts extra, Error **errp = &error_abort)
    {
        YDict *options = test_options(extra);
        ydict_put_str(options, "driver", "blkdebug");
        // A test that names its own image driver supplies all the image options itself; otherwise
        // the child is the temporary file.
        if (!ydict_haskey(options, "image.driver")) {
            ydict_put_str(options, "image.driver", "file");
            ydict_put_str(options, "image.filename", image_.c_str());
        }
        // With the default errp a failed open ends the test program at once, so callers that
        // expect success need no check of their own.
        return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, errp);
    }

    /* A backend over bd-fmt over blkdebug with the rules (from the rule file or inline). */
    void open_format(const std::vector<BlkdebugRuleText> &rules, bool inline_rules = false)
    {
        std::string config;
        if (!rules.empty() && !inline_rules) {
            blkdebug_write_rules(config_, rules);
            config = config_;
        }
        YDict *options = blkdebug_format_options("bd-fmt", image_, config);
        if (inline_rules) {
            // blkdebug is the "file" child of bd-fmt here, so its inline rules need that prefix to
            // reach it.
            blkdebug_put_rules(options, "file.", rules);
        }
        blk_ = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    }

    BlockDriverState *blkdebug_node(void)
    {
        BlockDriverState *bs = blk_bs(blk_);
        return strcmp(bs->drv->format_name, "blkdebug") == 0 ? bs : bs->file->bs;
    }

    int write(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes, 0x5a);
        return blk_pwrite(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0));
    }

    int read(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes);
        return blk_pread(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0));
    }

    TempDir dir_;
    std::string image_;
    std::string config_;
    TestBlockDriver *fmt_ = nullptr;
    TestBlockDriver *proto_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

/* ---- File names ---- */

TEST_F(BlkdebugTest, refreshed_names_are_plain_only_without_inline_rules)
{
    // The rule file may be empty but has to exist, as a missing one makes the open fail with
    // ENOENT.
    blkdebug_write_rules(config_, {});
    std::string name = "blkdebug:" + config_ + ":" + image_;
    BlockDriverState *bs =
        bdrv_open(name.c_str(), nullptr, nullptr, BDRV_O_RDWR | BDRV_O_PROTOCOL, &error_abort);
    bdrv_refresh_filename(bs);
    EXPECT_EQ(std::string(bs->exact_filename), name);
    EXPECT_EQ(std::string(bs->filename), name);
    bdrv_unref(bs);

    // The event is never reported in this test: the rule matters just as an option given inline.
    blk_ = open_blkdebug({{"inject-error.0.event", "l2_update"}});
    BlockDriverState *inline_bs = blk_bs(blk_);
    bdrv_refresh_filename(inline_bs);
    // The form blkdebug:rules:image has no room for inline rules, so the exact name stays empty
    // and the file name falls back to a json: description that carries the options.
    EXPECT_EQ(inline_bs->exact_filename[0], '\0');
    EXPECT_TRUE(g_str_has_prefix(inline_bs->filename, "json:")) << inline_bs->filename;
    EXPECT_NE(strstr(inline_bs->filename, "\"inject-error.0.event\""), nullptr)
        << inline_bs->filename;
}

/* ---- Open failures ---- */

TEST_F(BlkdebugTest, open_failures_leave_nothing_behind)
{
    // The limits fail on their numbers: 3000 is no power of two, 6144 no multiple of 4096,
    // 4294967296 is 2^32 and does not fit 32 bits, 512 and 1000 are no multiples of 4096, and a
    // maximum of 4096 lies below the preferred 8192 or 65536. Two of the rule files put a valid
    // rule before the bad one, so the open fails when one rule has already been read.
    static const struct {
        std::vector<BlkdebugRuleText> rules; /* written to the rule file */
        TestOpts opts;
        std::string error; /* empty: only the result is checked */
        int ret;
    } cases[] = {
        {{},
         {{"config", "/nonexistent/rules.cfg"}},
         std::string(BLKDEBUG_MSG_READ_CONFIG) + ": No such file or directory",
         -ENOENT},
        {{{"inject-error", {{"errno", "5"}}}}, {}, BLKDEBUG_MSG_NO_EVENT, -EINVAL},
        {{{"inject-error", {{"event", "l2_update"}}},
          {"inject-error", {{"event", "l2_updat"}}}},
         {},
         "invalid parameter value: l2_updat",
         -EINVAL},
        {{{"set-state", {{"event", "l2_update"}, {"new_state", "2"}}},
          {"inject-error", {{"event", "l2_update"}, {"iotype", "scribble"}}}},
         {},
         "invalid parameter value: scribble",
         -EINVAL},
        {{}, {{"take-child-perms.0", "resize"}, {"take-child-perms.1", "bogus"}}, "", -EINVAL},
        {{}, {{"align", "3000"}}, "Cannot meet constraints with align 3000", -EINVAL},
        {{},
         {{"align", "4096"}, {"max-transfer", "6144"}},
         "Cannot meet constraints with max-transfer 6144",
         -EINVAL},
        {{},
         {{"max-transfer", "4294967296"}},
         "Cannot meet constraints with max-transfer 4294967296",
         -EINVAL},
        {{},
         {{"align", "4096"}, {"opt-write-zero", "512"}},
         "Cannot meet constraints with opt-write-zero 512",
         -EINVAL},
        {{},
         {{"opt-write-zero", "8192"}, {"max-write-zero", "4096"}},
         "Cannot meet constraints with max-write-zero 4096",
         -EINVAL},
        {{},
         {{"align", "4096"}, {"opt-discard", "1000"}},
         "Cannot meet constraints with opt-discard 1000",
         -EINVAL},
        {{},
         {{"opt-discard", "65536"}, {"max-discard", "4096"}},
         "Cannot meet constraints with max-discard 4096",
         -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        TestOpts opts = c.opts;
        if (!c.rules.empty()) {
            blkdebug_write_rules(config_, c.rules);
            opts.push_back({"config", config_.c_str()});
        }
        // Options and rules differ by case, but the child is the same valid image file throughout,
        // so the failure comes from blkdebug's own settings.
        YDict *options = test_options(opts);
        ydict_put_str(options, "driver", "blkdebug");
        ydict_put_str(options, "image.driver", "file");
        ydict_put_str(options, "image.filename", image_.c_str());
        ErrorCatch e;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &e.err);
        EXPECT_EQ(bs, nullptr);
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(e.err), c.error);
        } else {
            // For the bad permission name any error will do, since the table gives no text for it.
            EXPECT_NE(e.err, nullptr);
        }
        // The node list is read once the main loop has settled, so that cleanup left to it does
        // not count as a leftover.
        test_main_loop_settle();
        EXPECT_TRUE(test_all_node_names().empty()) << "a failed open left nodes";
    }
}

/* ---- Rules ---- */

TEST_F(BlkdebugTest, once_rule_fails_exactly_one_write_after_its_event)
{
    fmt_->file_event = BLKDBG_WRITE_AIO;
    open_format({{"inject-error", {{"event", "write_aio"}, {"once", "on"}}}});
    // The event reported ahead of the write arms the rule, which has no errno and so fails with
    // the default EIO. Being a "once" rule it is used up by that. The later requests report the
    // same event but find no rule to arm.
    EXPECT_EQ(write(0, 512), -EIO);
    EXPECT_EQ(write(0, 512), 0);
    EXPECT_EQ(read(0, 512), 0) << "the rule is gone with its event";
    EXPECT_EQ(write(512, 512), 0);
}

TEST_F(BlkdebugTest, lasting_rule_fails_until_another_event_replaces_it)
{
    // Error 28 is ENOSPC. Neither rule has "once", so each keeps failing requests for as long as
    // it is active; the second is limited to reads and has the default EIO.
    open_format({{"inject-error", {{"event", "write_aio"}, {"errno", "28"}}},
                 {"inject-error", {{"event", "l2_update"}, {"iotype", "read"}}}});
    fmt_->file_event = BLKDBG_WRITE_AIO;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(write(i * 512, 512), -ENOSPC);
        EXPECT_EQ(read(0, 512), -ENOSPC) << "the default mask holds reads";
    }
    fmt_->file_event = BLKDBG_L2_UPDATE;
    // Reporting l2_update swaps the ENOSPC rule for the read rule, so this write passes and the
    // read after it fails.
    EXPECT_EQ(write(0, 512), 0);
    EXPECT_EQ(read(0, 512), -EIO);
    fmt_->file_event = BLKDBG_CLUSTER_ALLOC;
    EXPECT_EQ(read(0, 512), -EIO) << "an event without inject rules leaves the active list";
}

TEST_F(BlkdebugTest, sector_flush_and_block_status_matching)
{
    struct Probe {
        TestOpts rule;
        int write_0_4096, write_4096_512, write_0_8192, flush, block_status;
    };
    // The event "none" makes a rule active from the open on. Sector 8 starts at byte 4096: the
    // write of bytes 0 to 4095 ends just before it, the write at 4096 starts on it and the one of
    // 8192 bytes covers it. A flush has no sector and passes such a rule, but a rule without a
    // sector fails it too. Block status requests are outside the default kinds and fail when the
    // rule names them.
    const Probe probes[] = {
        {{{"inject-error.0.event", "none"}, {"inject-error.0.sector", "8"}},
         0,
         -EIO,
         -EIO,
         0,
         0},
        {{{"inject-error.0.event", "none"}}, -EIO, -EIO, -EIO, -EIO, 0},
        {{{"inject-error.0.event", "none"}, {"inject-error.0.iotype", "block-status"}},
         0,
         0,
         0,
         0,
         -EIO},
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(p.rule.size());
        blk_ = open_blkdebug(p.rule);
        BlockDriverState *bs = blk_bs(blk_);
        EXPECT_EQ(write(0, 4096), p.write_0_4096);
        EXPECT_EQ(write(4096, 512), p.write_4096_512);
        EXPECT_EQ(write(0, 8192), p.write_0_8192);
        EXPECT_EQ(blk_flush(blk_), p.flush);
        int64_t pnum;
        int ret = bdrv_block_status(bs, 0, 4096, &pnum, nullptr, nullptr);
        // A result of zero or more holds status flags, not an error, so it is folded to 0 before
        // comparing.
        EXPECT_EQ(ret < 0 ? ret : 0, p.block_status);
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

TEST_F(BlkdebugTest, errno_zero_with_a_delay_only_delays)
{
    blk_ = open_blkdebug({{"inject-error.0.event", "none"},
                          {"inject-error.0.errno", "0"},
                          {"inject-error.0.delay-ns", "20000000"}});
    // The rule has no "once", so both writes wait 20000000 ns, which is 20 ms, and then succeed.
    // Just the lower bound is checked, since a busy machine may take longer.
    for (int i = 0; i < 2; i++) {
        int64_t start = yova_host_monotonic_ns();
        EXPECT_EQ(write(0, 512), 0);
        EXPECT_GE(yova_host_monotonic_ns() - start, 20000000);
    }
}

/* Rules of state 1 fail with EIO once, rules of state 2 with ENOSPC, every time. */
const std::vector<BlkdebugRuleText> state_rules = {
    {"set-state", {{"event", "l2_update"}, {"state", "1"}, {"new_state", "2"}}},
    {"inject-error", {{"event", "l2_update"}, {"state", "1"}, {"once", "on"}}},
    {"inject-error", {{"event", "l2_update"}, {"state", "2"}, {"errno", "28"}}},
};

TEST_F(BlkdebugTest, set_state_switches_which_rules_fire_from_file_and_inline)
{
    for (bool inline_rules : {false, true}) {
        SCOPED_TRACE(inline_rules ? "inline" : "rule file");
        fmt_->file_event = BLKDBG_L2_UPDATE;
        // The node starts in state 1. The first write's event matches both rules of that state:
        // the write fails with EIO and the state becomes 2 for later events. From then on the
        // ENOSPC rule is armed, for the read as well.
        open_format(state_rules, inline_rules);
        EXPECT_EQ(write(0, 512), -EIO);
        EXPECT_EQ(write(0, 512), -ENOSPC);
        EXPECT_EQ(write(0, 512), -ENOSPC);
        EXPECT_EQ(read(0, 512), -ENOSPC);
        // A new node for the next pass starts in state 1 again with its "once" rule unspent.
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

/* ---- Breakpoints ---- */

struct AioDone {
    bool done = false;
    // Starts at 1, which is neither success nor a negative errno, so a callback that never ran
    // cannot pass for a completed read.
    int ret = 1;
};

void aio_done_cb(void *opaque, int ret)
{
    AioDone *d = static_cast<AioDone *>(opaque);
    d->done = true;
    d->ret = ret;
}

class BlkdebugBreakTest : public BlkdebugTest {
protected:
    /* bd-fmt over blkdebug over bd-proto, reads reporting read_aio. */
    void SetUp() override
    {
        BlkdebugTest::SetUp();
        fmt_->file_event = BLKDBG_READ_AIO;
        YDict *options = test_options({{"driver", "bd-fmt"},
                                       {"file.driver", "blkdebug"},
                                       {"file.image.driver", "bd-proto"},
                                       {"file.image.size", "1M"}});
        blk_ = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        // This is the bd-fmt node. The breakpoint calls made on it have to find their way down to
        // the blkdebug node below.
        bs_ = blk_bs(blk_);
        yiov_ = {};
        yova_iovec_init_buf(&yiov_, &iov_, buf_, sizeof(buf_));
    }

    void start_read(AioDone *d)
    {
        // Reads 512 bytes at offset 0. Requests in flight together share the one buffer, so tests
        // look at results and counts, not at the data. The AioDone must live until the callback
        // has run.
        blk_aio_preadv(blk_, 0, &yiov_, BdrvRequestFlags(0), aio_done_cb, d);
    }

    void finish(AioDone *d)
    {
        // Each poll blocks until there is something to do, so the request must already be resumed,
        // or this would not return.
        while (!d->done) {
            aio_poll(yova_get_aio_context(), true);
        }
    }

    size_t proto_reads(void)
    {
        // A read held at a breakpoint has not reached bd-proto, so this count tells parked reads
        // from those that went on.
        return test_block_driver_calls_starting(proto_, "bdrv_co_preadv").size();
    }

    BlockDriverState *bs_ = nullptr;
    uint8_t buf_[512];
    struct iovec iov_;
    YOVAIOVector yiov_;
};

TEST_F(BlkdebugBreakTest, breakpoint_suspends_and_resume_runs_the_request_inside_the_call)
{
    // blkdebug prints its suspend and resume lines to standard output, so the capture has to start
    // before the breakpoint can fire.
    CapturedOutput out(STDOUT_FILENO);
    ASSERT_EQ(bdrv_debug_breakpoint(bs_, "read_aio", "t"), 0);
    AioDone d;
    start_read(&d);
    ASSERT_TRUE(blkdebug_wait_suspended(bs_, "t"));
    EXPECT_EQ(proto_reads(), 0u);
    EXPECT_FALSE(d.done);

    // No poll comes between this call and the count below, so the read must have reached the child
    // before the resume returned.
    EXPECT_EQ(bdrv_debug_resume(bs_, "t"), 0);
    EXPECT_EQ(proto_reads(), 1u) << "the read ran on inside the resume call";
    EXPECT_FALSE(bdrv_debug_is_suspended(bs_, "t"));
    finish(&d);
    EXPECT_EQ(d.ret, 0);
    // The request has moved on, so no suspended request carries the tag any more.
    EXPECT_EQ(bdrv_debug_resume(bs_, "t"), -ENOENT);
    EXPECT_EQ(out.take(), std::string("blkdebug: Suspended request 't'\n"
                                      "blkdebug: Resuming request 't'\n"));

    AioDone again;
    start_read(&again);
    finish(&again);
    EXPECT_EQ(proto_reads(), 2u) << "the breakpoint was spent";
}

TEST_F(BlkdebugBreakTest, removing_a_breakpoint_resumes_its_requests)
{
    // The misspelt event name is refused and sets nothing, which is why removing the tag on the
    // next line finds nothing either.
    EXPECT_EQ(bdrv_debug_breakpoint(bs_, "read_aoi", "t"), -ENOENT);
    EXPECT_EQ(bdrv_debug_remove_breakpoint(bs_, "t"), -ENOENT);

    // With this flag set blkdebug keeps its suspend and resume lines to itself; the empty capture
    // at the end relies on it.
    ytest_allowed = true;
    CapturedOutput out(STDOUT_FILENO);
    AioDone first, second;
    for (AioDone *d : {&first, &second}) {
        // The breakpoint is spent by the read that hits it, so it is set again under the same tag
        // for the second read. Both then wait under one tag.
        ASSERT_EQ(bdrv_debug_breakpoint(bs_, "read_aio", "t"), 0);
        start_read(d);
        ASSERT_TRUE(blkdebug_wait_suspended(bs_, "t"));
    }
    // The first read already satisfies the wait for the tag in the second round, so that wait
    // alone does not prove the second read is parked. Polling without blocking until nothing is
    // ready lets it run as far as it can.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    EXPECT_EQ(proto_reads(), 0u) << "both reads are parked";
    EXPECT_EQ(bdrv_debug_remove_breakpoint(bs_, "t"), 0);
    EXPECT_FALSE(bdrv_debug_is_suspended(bs_, "t"));
    finish(&first);
    finish(&second);
    EXPECT_EQ(first.ret, 0);
    EXPECT_EQ(second.ret, 0);
    EXPECT_EQ(bdrv_debug_remove_breakpoint(bs_, "t"), -ENOENT);
    EXPECT_EQ(out.take(), "") << "the test protocol silences both lines";

    /* A breakpoint that never fired is removed without resuming anything. */
    ASSERT_EQ(bdrv_debug_breakpoint(bs_, "l2_update", "u"), 0);
    EXPECT_EQ(bdrv_debug_remove_breakpoint(bs_, "u"), 0);
    // The first removal took the breakpoint away, so the tag is unknown now.
    EXPECT_EQ(bdrv_debug_remove_breakpoint(bs_, "u"), -ENOENT);
}

/* ---- Requests, limits and permissions ---- */

TEST_F(BlkdebugTest, align_makes_a_small_write_read_modify_write_on_the_child)
{
    blk_ =
        open_blkdebug({{"align", "4096"}, {"image.driver", "bd-proto"}, {"image.size", "1M"}});
    EXPECT_EQ(blk_bs(blk_)->bl.request_alignment, 4096u);
    // Drops the calls made while opening, so that the log holds just those of the write.
    test_block_calls_clear();
    EXPECT_EQ(write(512, 512), 0);
    std::vector<std::string> calls = test_block_driver_calls(proto_);
    // The 512 bytes at offset 512 lie inside the aligned block from 0 to 4096. That block is read
    // from the child, the new bytes are merged in and the whole block is written back, so both
    // calls carry offset 0 and length 4096.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("bdrv_co_preadv("), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find(", 0, 4096,"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("bdrv_co_pwritev("), std::string::npos) << calls[1];
    EXPECT_NE(calls[1].find(", 0, 4096,"), std::string::npos) << calls[1];
}

TEST_F(BlkdebugTest, short_zero_write_is_not_supported_on_the_driver_slot)
{
    blk_ =
        open_blkdebug({{"align", "4096"}, {"image.driver", "bd-proto"}, {"image.size", "1M"}});
    BlockDriverState *bs = blk_bs(blk_);
    test_block_calls_clear();
    test_co_run([&] {
        // Calling the driver's slot directly skips the generic layer, which would first deal with
        // the alignment. The 512 bytes are less than the 4096 required, so the driver declines,
        // and the empty log below shows that it did so before reaching the child.
        EXPECT_EQ(bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 512, BdrvRequestFlags(0)), -ENOTSUP);
    });
    EXPECT_TRUE(test_block_driver_calls(proto_).empty());
}

TEST_F(BlkdebugTest, block_status_answers_what_the_file_answers)
{
    int fd = open(image_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(65536, 0xab);
    // Writes 64 KiB of data at 256 KiB into the hole, so the file reads hole, data, hole.
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 262144), (ssize_t)data.size());
    close(fd);
    blk_ = open_blkdebug({});
    BlockDriverState *bs = blk_bs(blk_);
    BlockDriverState *file = bs->file->bs;
    // The three offsets are the start of the first hole, the start of the data and the first byte
    // after it: 262144 + 65536 = 327680.
    for (int64_t offset : {0LL, 262144LL, 327680LL}) {
        SCOPED_TRACE(offset);
        int64_t pnum_f, pnum_b;
        // The file node's own answer is the reference, so the test holds whether or not the file
        // system reports holes. Asking up to the end of the image lets pnum show where each run
        // stops.
        int ret_f =
            bdrv_block_status(file, offset, IMAGE_SIZE - offset, &pnum_f, nullptr, nullptr);
        int ret_b = bdrv_block_status_above(bs, nullptr, offset, IMAGE_SIZE - offset, &pnum_b,
                                            nullptr, nullptr);
        ASSERT_GE(ret_f, 0);
        // Just the data and zero bits must agree; the other flags may differ between the two
        // nodes.
        EXPECT_EQ(ret_b & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO),
                  ret_f & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO));
        EXPECT_EQ(pnum_b, pnum_f);
    }
}

TEST_F(BlkdebugTest, child_permissions_taken_and_unshared)
{
    blk_ = open_blkdebug({{"take-child-perms.0", "resize"}});
    // The backend never asked for resize, so the permission on the child edge comes from the
    // option, as the second open without it confirms.
    EXPECT_TRUE(blk_bs(blk_)->file->perm & BLK_PERM_RESIZE);
    blk_unref(blk_);
    blk_ = open_blkdebug({});
    EXPECT_FALSE(blk_bs(blk_)->file->perm & BLK_PERM_RESIZE);
    blk_unref(blk_);

    // This backend stays open while the second open is tried, and TearDown releases it.
    blk_ = open_blkdebug({{"unshare-child-perms.0", "write"}});
    YDict *options = test_options({{"driver", "file"}});
    ydict_put_str(options, "filename", image_.c_str());
    ErrorCatch e;
    // The second open makes a separate node on the same file, not related to the first in the
    // graph. The refusal comes from the file driver's lock for "write", which is how an unshared
    // permission reaches other users of the file.
    BlockBackend *other = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &e.err);
    EXPECT_EQ(other, nullptr);
    g_autofree char *expected = g_strdup_printf(RAW_MSG_GET_LOCK, "write");
    EXPECT_EQ(error_text(e.err), expected);
}

} // namespace

} // namespace blkdebug_test
