/*
 * The I/O command interpreter: the table built before main, help against
 * its golden listing, line splitting and dispatch with their messages and
 * results, the permission raise, the shared helpers with the examples the
 * commands rely on, and the process-level commands (sleep, sigraise, abort;
 * the last two in child processes).
 */
#include "block/monitor/yova-io-cmds.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "block/io/accounting.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/graph/permission-messages.h"
#include "tests/support/test-block-device.h"
#include "tests/support/build-paths.h"
#include "tests/support/capture.h"
#include "tests/support/golden.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-clock.h"
#include "tests/support/yom.h"
#include "util/memalign.h"
#include "block/monitor/yova-io-cmds-messages.h"

namespace yova_io_cmds_test {

namespace {

struct Outcome {
    int ret;
    std::string out;
    std::string err;
};

// Both streams are captured separately, so a message that moves from one to the other breaks a
// test. Standard output is taken first and standard error last, the reverse of the order in which
// the captures began.
Outcome run(BlockBackend *blk, const char *line)
{
    CapturedOutput err(STDERR_FILENO);
    CapturedOutput out(STDOUT_FILENO);
    int ret = yovaio_command(blk, line);
    std::string o = out.take();
    return {ret, o, err.take()};
}

/* A golden listing of tests/block/monitor/golden. */
std::string read_golden(const char *name, const std::string &actual)
{
    return test_golden(std::string("tests/block/monitor/golden/") + name, actual);
}

class YovaIoCmds : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        /*
         * The address sanitizer notes the first coroutine switch of the
         * process on standard error; it is made here, before any test
         * captures that stream.
         */
        test_co_run([] {});
    }

    void TearDown() override
    {
        // The order matters: a backend holds an edge to its node, and a node calls into its driver
        // when it closes. So backends go first, then the test's own node references, then the
        // driver, and the graph fixture last.
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        drv_.reset();
        BlockGraphTest::TearDown();
    }

    BlockBackend *backend(uint64_t perm = 0)
    {
        // The backend shares all permissions, so the tests see the effect of the permissions it
        // takes itself. It is recorded here and released in TearDown(), so tests must not unref
        // it.
        backends_.push_back(blk_new(yova_get_aio_context(), perm, BLK_PERM_MASK_ALL));
        return backends_.back();
    }

    /* A backend over a node of the test protocol, writable or read-only. */
    BlockBackend *backend_on_node(int flags)
    {
        // drv_ holds one driver. A second call in the same test would replace the driver under the
        // first node, so a test uses one of these node helpers once.
        drv_ = test_block_driver_make(TEST_DRIVER_PROTOCOL);
        nodes_.push_back(test_node_new(drv_.get(), "io-node", flags));
        BlockBackend *blk = backend(BLK_PERM_READ_CONSISTENT);
        EXPECT_EQ(blk_insert_bs(blk, nodes_.back(), &error_abort), 0);
        return blk;
    }

    /*
     * A backend holding perm over a read-write node of size bytes (1 MiB)
     * of a test protocol with the request, block-status and
     * debug-breakpoint slots.
     */
    BlockBackend *backend_on_sized_node(uint64_t perm = BLK_PERM_READ_CONSISTENT,
                                        int64_t size = 1 << 20)
    {
        drv_ = test_block_driver_make(TEST_DRIVER_PROTOCOL);
        // The slots are filled before the node is made, so it starts out with them. The debug
        // slots let the break, wait_break, resume and remove_break commands work on this node.
        test_block_driver_fill_io(drv_.get(), TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_block_status", "bdrv_co_debug_event", "bdrv_debug_breakpoint",
              "bdrv_debug_remove_breakpoint", "bdrv_debug_resume", "bdrv_debug_is_suspended"}) {
            test_block_driver_fill(drv_.get(), slot);
        }
        nodes_.push_back(test_node_new_sized(drv_.get(), "io-node", size));
        BlockBackend *blk = backend(perm);
        EXPECT_EQ(blk_insert_bs(blk, nodes_.back(), &error_abort), 0);
        // Creating and inserting the node may itself call the driver. Clearing the record here
        // lets a test compare the later calls with an exact list.
        test_block_calls_clear();
        return blk;
    }

    TestBlockDriverPtr drv_;
    std::vector<BlockBackend *> backends_;
    std::vector<BlockDriverState *> nodes_;
};

/* A write of 512 bytes through the backend's root edge, in a coroutine of its own. */
struct WriteCo {
    BlockBackend *blk;
    std::vector<uint8_t> buf = std::vector<uint8_t>(512, 0x5a);
    // 1 is neither success nor a negative errno, so a write that has not finished cannot be
    // mistaken for one that returned 0.
    int ret = 1;
    bool done = false;

    void start()
    {
        // The coroutine holds a pointer to this object, so the WriteCo must outlive the write.
        // Entering it runs the write up to its first wait; if nothing parks it, done is already
        // true when start() returns.
        yova_coroutine_enter(yova_coroutine_create(
            [](void *opaque) {
                WriteCo *w = static_cast<WriteCo *>(opaque);
                GRAPH_RDLOCK_GUARD();
                w->ret = bdrv_co_pwrite(blk_root(w->blk), 0, 512, w->buf.data(), {});
                w->done = true;
            },
            this));
    }

    /* Starts from a bottom half, so only a command that runs the event loop starts it. */
    void start_later()
    {
        aio_bh_schedule_oneshot_full(
            yova_get_aio_context(),
            [](void *opaque) { static_cast<WriteCo *>(opaque)->start(); }, this, "write-co");
    }
};

/* ---- Table and help ---- */

TEST(YovaIoCmdsTable, thirty_commands_in_name_order_before_main)
{
    // The strict comparison below rejects a duplicate name as well as a wrong order. A new command
    // changes this count, and also the first or last name checked if it sorts outside the present
    // range.
    ASSERT_EQ(ncmds, 30);
    for (int i = 1; i < ncmds; i++) {
        EXPECT_LT(strcmp(cmdtab[i - 1].name, cmdtab[i].name), 0) << cmdtab[i].name;
    }
    EXPECT_STREQ(cmdtab[0].name, "abort");
    EXPECT_STREQ(cmdtab[ncmds - 1].name, "zone_reset");
}

TEST(YovaIoCmdsTable, completion_offers_names_by_prefix_not_second_names)
{
    std::vector<std::string> got;
    auto collect = [](const char *cmd, void *opaque) {
        static_cast<std::vector<std::string> *>(opaque)->push_back(cmd);
    };
    // "r" is itself a second name of read, yet the offers are full names starting with it. "zr"
    // matches the start of no full name, so the callback is not called and the vector stays empty.
    yovaio_complete_command("r", collect, &got);
    EXPECT_EQ(got,
              (std::vector<std::string>{"read", "readv", "remove_break", "reopen", "resume"}));
    got.clear();
    yovaio_complete_command("zr", collect, &got);
    EXPECT_TRUE(got.empty());
}

TEST(YovaIoCmdsHelp, listing_matches_golden_file)
{
    // Help needs no open file, so it runs with a null backend. "?" is a second name for the same
    // command and has to print the identical listing.
    Outcome o = run(nullptr, "help");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, read_golden("yova-io-cmds-help.txt", o.out));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(run(nullptr, "?").out, o.out);
}

TEST(YovaIoCmdsHelp, long_texts_match_golden_file)
{
    // The long texts are joined in the order of this list and compared with one golden file, so
    // reordering or adding a command here changes the expected file as well.
    std::string all;
    for (const char *cmd : {"read", "readv", "write", "writev", "aio_read", "aio_write",
                            "discard", "aio_discard", "reopen", "sigraise"}) {
        Outcome o = run(nullptr, string_printf("help %s", cmd).c_str());
        EXPECT_EQ(o.ret, 0) << cmd;
        all += o.out;
    }
    EXPECT_EQ(all, read_golden("yova-io-cmds-help-long.txt", all));
    EXPECT_NE(all.find("'sigraise 15' - raises SIGTERM\n"), std::string::npos);
}

TEST(YovaIoCmdsHelp, one_command_by_name_as_typed)
{
    // rfind() with position 0 returns 0 just when the output starts with the given text, so the
    // long text behind it may grow. The header repeats the name as typed, "r", and not the full
    // name "read".
    Outcome o = run(nullptr, "help r");
    EXPECT_EQ(
        o.out.rfind("r [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads a number "
                    "of bytes at a specified offset\n\n reads a range of bytes",
                    0),
        0u)
        << o.out;
    // The two spaces after "map" belong to the expected text, while "length" is followed by one.
    // Both commands stop after the one-line form.
    EXPECT_EQ(run(nullptr, "help map").out, "map  -- prints the allocated areas of a file\n");
    EXPECT_EQ(run(nullptr, "help length").out,
              "length -- gets the length of the current file\n");

    // Help reports an unknown name on standard output. Dispatch reports one on standard error and
    // with quotes around it, as the table of lines below shows.
    o = run(nullptr, "help nosuch");
    EXPECT_EQ(o.ret, -EINVAL);
    EXPECT_EQ(o.out, "command nosuch not found\n");
}

/* ---- Dispatch ---- */

TEST_F(YovaIoCmds, dispatch_table_of_lines)
{
    // This backend has no node. That is enough to get past the "no file open" check, so "length"
    // reaches its own code and reports the missing medium itself on standard output, while the
    // refusals of dispatch go to standard error. The argument counts in the messages leave out the
    // command name, which is why "read 0" counts 1.
    BlockBackend *blk = backend();
    struct Case {
        BlockBackend *blk;
        const char *line;
        int ret;
        const char *out;
        const char *err;
    } cases[] = {
        {nullptr, "", 0, "", ""},
        {nullptr, "     ", 0, "", ""},
        {nullptr, "help   length", 0, "length -- gets the length of the current file\n", ""},
        {nullptr, "  help length  ", 0, "length -- gets the length of the current file\n", ""},
        {nullptr, "nosuch 1", -EINVAL, "", "command \"nosuch\" not found\n"},
        /* Tabs are ordinary characters. */
        {nullptr, "help\tlength", -EINVAL, "", "command \"help\tlength\" not found\n"},
        {nullptr, "flush", -EINVAL, "", "no file open, try 'help open'\n"},
        {nullptr, "f", -EINVAL, "", "no file open, try 'help open'\n"},
        {blk, "read 0", -EINVAL, "",
         "bad argument count 1 to read, expected at least 2 arguments\n"},
        {blk, "r 0", -EINVAL, "", "bad argument count 1 to r, expected at least 2 arguments\n"},
        {blk, "length 1", -EINVAL, "",
         "bad argument count 1 to length, expected 0 arguments\n"},
        {blk, "alloc 1 2 3", -EINVAL, "",
         "bad argument count 3 to alloc, expected between 1 and 2 arguments\n"},
        {blk, "zap 0 512", -EINVAL, "",
         "bad argument count 2 to zap, expected between 3 and 4 arguments\n"},
        {nullptr, "sleep", -EINVAL, "",
         "bad argument count 0 to sleep, expected 1 arguments\n"},
        {nullptr, "help a b", -EINVAL, "",
         "bad argument count 2 to help, expected between 0 and 1 arguments\n"},
        {blk, "length", -ENOMEDIUM, "getlength: No medium found\n", ""},
        {blk, "aio_flush", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Outcome o = run(c.blk, c.line);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(YovaIoCmds, aio_flush_counts_one_flush)
{
    BlockBackend *blk = backend();
    EXPECT_EQ(run(blk, "aio_flush").ret, 0);
    // The backend has no medium, and still the flush is accounted: the count follows the command,
    // not any data written.
    EXPECT_EQ(blk_get_stats(blk)->operations[BLOCK_ACCT_FLUSH], 1u);
}

TEST_F(YovaIoCmds, dispatch_raises_permissions_that_then_stay)
{
    BlockBackend *blk = backend_on_node(BDRV_O_RDWR);
    uint64_t perm, shared;

    // The result is left unchecked, because the driver has no truncate slot here. What counts is
    // that dispatch added WRITE and RESIZE to the READ_CONSISTENT the backend started with, and
    // that they remain after the command.
    run(blk, "truncate 0");
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    EXPECT_EQ(shared, (uint64_t)BLK_PERM_MASK_ALL);
}

TEST_F(YovaIoCmds, a_write_on_a_read_only_node_fails_at_dispatch)
{
    // Flags of 0 make the node read-only, so the raise to WRITE is refused before the command
    // runs. That is why standard output stays empty and the backend keeps exactly the permissions
    // it had.
    BlockBackend *blk = backend_on_node(0);
    uint64_t perm, shared;

    Outcome o = run(blk, "write 0 512");
    EXPECT_EQ(o.ret, -EPERM);
    EXPECT_NE(o.err.find(PERM_MSG_NODE_READ_ONLY), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, (uint64_t)BLK_PERM_READ_CONSISTENT);
}

TEST_F(YovaIoCmds, a_backend_without_node_skips_the_permission_raise)
{
    BlockBackend *blk = backend();
    uint64_t perm, shared;

    // With no node there is nothing to ask for permissions, so dispatch goes on and the write
    // itself reports the missing medium. The backend's own permissions stay 0.
    Outcome o = run(blk, "write 0 512");
    EXPECT_EQ(o.ret, -ENOMEDIUM);
    EXPECT_EQ(o.out, "write failed: No medium found\n");
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, 0u);
}

/* ---- Debug breakpoints ---- */

TEST_F(YovaIoCmds, break_wait_break_and_resume_hold_one_write)
{
    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    Outcome o = run(blk, "break pwritev A");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "");

    WriteCo w{blk};
    // The write waits in a bottom half, so wait_break has to run the event loop for the request to
    // start and reach breakpoint A. Had it been started directly, it would already be parked and
    // the waiting would go untested.
    w.start_later();
    EXPECT_EQ(run(blk, "wait_break A").ret, 0);
    EXPECT_FALSE(w.done) << "the write is parked at its event";
    EXPECT_TRUE(bdrv_debug_is_suspended(blk_bs(blk), "A"));

    // Resume enters the parked coroutine, which runs to its end before the command returns. The
    // data can therefore be compared at once, without another turn of the event loop.
    EXPECT_EQ(run(blk, "resume A").ret, 0);
    EXPECT_TRUE(w.done) << "the write runs inside resume";
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(test_block_driver_data(drv_.get()), w.buf);

    /* The breakpoint was spent on the first write. */
    WriteCo again{blk};
    again.start();
    EXPECT_TRUE(again.done);
    // The list has to match exactly. The second write adds nothing to it, and neither do the
    // queries for a suspended request.
    EXPECT_THAT(test_block_driver_calls_starting(drv_.get(), "bdrv_debug"),
                testing::ElementsAre("bdrv_debug_breakpoint(io-node, pwritev, A)",
                                     "bdrv_debug_resume(io-node, A)"));
}

TEST_F(YovaIoCmds, remove_break_drops_the_breakpoint_and_wakes_its_requests)
{
    // Two breakpoints sit on the same event. Removing C must leave B in force, so the write still
    // parks; removing B then both drops it and wakes the write, which completes inside the
    // command.
    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    ASSERT_EQ(run(blk, "break pwritev B").ret, 0);
    ASSERT_EQ(run(blk, "break pwritev C").ret, 0);
    EXPECT_EQ(run(blk, "remove_break C").ret, 0);

    WriteCo w{blk};
    w.start();
    ASSERT_FALSE(w.done) << "B still holds";
    EXPECT_EQ(run(blk, "remove_break B").ret, 0);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.ret, 0);
}

TEST_F(YovaIoCmds, breakpoint_command_failures)
{
    BlockBackend *blk = backend_on_sized_node();
    // The error texts come from strerror, so the expectations follow the C library in use. ENOENT
    // means the driver does not know the event or tag; ENOTSUP means no driver took the call.
    std::string enoent = strerror(ENOENT), enotsup = strerror(ENOTSUP);
    struct Case {
        BlockBackend *blk;
        const char *line;
        int ret;
        std::string out;
    } cases[] = {
        {blk, "break nosuch_event A", -ENOENT, "Could not set breakpoint: " + enoent + "\n"},
        {blk, "remove_break A", -ENOENT, "Could not remove breakpoint A: " + enoent + "\n"},
        {blk, "resume A", -ENOENT, "Could not resume request: " + enoent + "\n"},
        /* A backend without medium reaches no driver with the slots. */
        {backend(), "break pwritev A", -ENOTSUP, "Could not set breakpoint: " + enotsup + "\n"},
        {backend(), "resume A", -ENOTSUP, "Could not resume request: " + enotsup + "\n"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.blk, c.line);
        EXPECT_EQ(o.ret, c.ret) << c.line;
        EXPECT_EQ(o.out, c.out) << c.line;
        EXPECT_EQ(o.err, "") << c.line;
    }
}

/* ---- Allocation and driver information ---- */

TEST_F(YovaIoCmds, alloc_counts_allocated_bytes_up_to_the_end)
{
    BlockBackend *blk = backend_on_sized_node();
    // The node now has data at 4096 to 8191 and zeroes at 16384 to 16895, and both kinds count as
    // allocated: "alloc 0 32k" finds 4096 + 512 = 4608. "a 6k 4k" starts inside the first range
    // and finds 8192 - 6144 = 2048. Without a count the command looks at 512 bytes. The node ends
    // at 1024k, so 4096 bytes remain from 1020k.
    test_node_set_status(blk_bs(blk), 4096, 4096, BDRV_BLOCK_DATA);
    test_node_set_status(blk_bs(blk), 16384, 512, BDRV_BLOCK_ZERO);
    struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"alloc 0", "0/512 bytes allocated at offset 0 bytes\n"},
        {"alloc 0 0", "0/0 bytes allocated at offset 0 bytes\n"},
        {"alloc 4k", "512/512 bytes allocated at offset 4 KiB\n"},
        {"alloc 0 32k", "4608/32768 bytes allocated at offset 0 bytes\n"},
        {"a 6k 4k", "2048/4096 bytes allocated at offset 6 KiB\n"},
        /* Past the end only the bytes before it count. */
        {"alloc 1020k 8k", "0/4096 bytes allocated at offset 1020 KiB\n"},
        {"alloc 2M 512", "0/0 bytes allocated at offset 2 MiB\n"},
    };
    for (const auto &c : cases) {
        Outcome o = run(blk, c.line);
        EXPECT_EQ(o.ret, 0) << c.line;
        EXPECT_EQ(o.out, c.out) << c.line;
    }

    Outcome o = run(blk, "alloc 1x");
    EXPECT_EQ(o.ret, -EINVAL);
    EXPECT_EQ(o.out, "Parsing error: non-numeric argument, or extraneous/unrecognized suffix "
                     "-- 1x\n");
    // 9E is 9 * 2^60, above the largest signed 64-bit value of 2^63 - 1, so the size is refused as
    // out of range and not as malformed.
    o = run(blk, "alloc 0 9E");
    EXPECT_EQ(o.ret, -ERANGE);

    test_block_driver_fail(drv_.get(), "bdrv_co_block_status", EIO);
    o = run(blk, "alloc 0 4k");
    EXPECT_EQ(o.ret, -EIO);
    EXPECT_EQ(o.out, string_printf("is_allocated failed: %s\n", strerror(EIO)));
}

TEST_F(YovaIoCmds, info_prints_names_and_driver_information)
{
    BlockBackend *blk = backend_on_sized_node();
    Outcome o = run(blk, "info");
    /* A protocol names itself twice; without driver information nothing follows. */
    EXPECT_EQ(o.ret, -ENOTSUP);
    EXPECT_EQ(o.out, "format name: test-protocol\nformat name: test-protocol\n");

    // With the slot filled the same command goes on past the names. 65536 prints as the whole "64
    // KiB", while 1536 is not a whole number of KiB and prints with three decimals.
    test_block_driver_fill(drv_.get(), "bdrv_co_get_info");
    drv_->info.cluster_size = 65536;
    drv_->info.vm_state_offset = 1536;
    o = run(blk, "i");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "format name: test-protocol\nformat name: test-protocol\n"
                     "cluster size: 64 KiB\nvm state offset: 1.500 KiB\n");

    // Without a protocol name the second "format name" line disappears. The names are printed
    // before the driver is asked, so they appear even though the request then fails with EIO.
    test_block_driver_set_names(drv_.get(), "test-image", nullptr);
    test_block_driver_fail(drv_.get(), "bdrv_co_get_info", EIO);
    o = run(blk, "info");
    EXPECT_EQ(o.ret, -EIO);
    EXPECT_EQ(o.out, "format name: test-image\n");

    o = run(backend(), "info");
    EXPECT_EQ(o.ret, -ENOMEDIUM);
    EXPECT_EQ(o.out, string_printf("info: %s\n", strerror(ENOMEDIUM)));
}

TEST_F(YovaIoCmds, info_reports_a_failing_specific_information_slot)
{
    BlockBackend *blk = backend_on_sized_node();
    test_block_driver_fill(drv_.get(), "bdrv_co_get_info");
    // The slot signals failure by setting errp and returning null. The command turns that into
    // -EIO and puts the error's text on standard error.
    drv_->drv.bdrv_get_specific_info = [](BlockDriverState *, Error **errp) {
        error_setg(errp, "no details");
        return (ImageInfoSpecific *)nullptr;
    };
    Outcome o = run(blk, "info");
    EXPECT_EQ(o.ret, -EIO);
    EXPECT_NE(o.err.find("no details\n"), std::string::npos) << o.err;
}

TEST_F(YovaIoCmds, info_prints_the_format_specific_information_as_a_tree)
{
    BlockBackend *blk = backend_on_sized_node();
    test_block_driver_fill(drv_.get(), "bdrv_co_get_info");
    drv_->info.cluster_size = 512;
    // The slot hands out a newly allocated tree on each call, so the caller owns it. The tree
    // prints under its title, after the driver information, with the key spelled with spaces.
    drv_->drv.bdrv_get_specific_info = [](BlockDriverState *, Error **) {
        ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
        spec->type = IMAGE_INFO_SPECIFIC_KIND_FILE;
        spec->u.file.data = g_new0(ImageInfoSpecificFile, 1);
        spec->u.file.data->has_extent_size_hint = true;
        spec->u.file.data->extent_size_hint = 1048576;
        return spec;
    };
    Outcome o = run(blk, "info");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "format name: test-protocol\nformat name: test-protocol\n"
                     "cluster size: 512 bytes\nvm state offset: 0 bytes\n"
                     "Format specific information:\n    extent size hint: 1048576\n");
}

/* ---- Reopening ---- */

TEST_F(YovaIoCmds, reopen_read_only_drops_write_permissions_and_back)
{
    BlockBackend *blk = backend_on_sized_node();
    for (const char *slot :
         {"bdrv_reopen_prepare", "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
        test_block_driver_fill(drv_.get(), slot);
    }
    uint64_t perm, shared;
    // The backend starts without WRITE. This write makes dispatch add it, so the reopen to
    // read-only has a permission to give up.
    ASSERT_EQ(run(blk, "write -q 0 512").ret, 0) << "dispatch raised the permission";
    blk_get_perm(blk, &perm, &shared);
    ASSERT_TRUE(perm & BLK_PERM_WRITE);

    Outcome o = run(blk, "reopen -r");
    EXPECT_EQ(o.ret, 0) << o.err;
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(blk)));
    blk_get_perm(blk, &perm, &shared);
    EXPECT_FALSE(perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED));
    EXPECT_EQ(shared, (uint64_t)BLK_PERM_MASK_ALL);

    // The write permission was given up with the reopen, so dispatch has to raise it again and is
    // refused by the read-only node.
    o = run(blk, "write 0 512");
    EXPECT_EQ(o.ret, -EPERM);

    EXPECT_EQ(run(blk, "reopen -w").ret, 0);
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(blk)));
    // Two prepare calls are expected, one for each reopen; the refused write in between must not
    // cause another.
    EXPECT_THAT(test_block_driver_calls_starting(drv_.get(), "bdrv_reopen_prepare"),
                testing::ElementsAre("bdrv_reopen_prepare(io-node, 0x0)",
                                     "bdrv_reopen_prepare(io-node, 0x2002)"));
}

TEST_F(YovaIoCmds, reopen_cache_modes_set_flags_and_the_write_cache)
{
    BlockBackend *blk = backend_on_sized_node();
    for (const char *slot :
         {"bdrv_reopen_prepare", "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
        test_block_driver_fill(drv_.get(), slot);
    }
    // The lines run in order on one node and the state carries over. "writethrough" has to clear
    // the direct flag set by "none". The last line gives no -c, so the write cache is still off
    // from "directsync". Flags of -1 mark a line that must be refused.
    struct {
        const char *line;
        int flags;
        bool write_cache;
    } cases[] = {
        {"reopen -c none", BDRV_O_CACHE_DIRECT, true},
        {"reopen -c writethrough", 0, false},
        {"reopen -c unsafe", BDRV_O_CACHE_NO_FLUSH, true},
        {"reopen -c directsync", BDRV_O_CACHE_DIRECT, false},
        {"reopen -c writeback -o cache.no-flush=on", -1, false},
        {"reopen -o cache.direct=on", BDRV_O_CACHE_DIRECT, false},
    };
    for (const auto &c : cases) {
        Outcome o = run(blk, c.line);
        if (c.flags < 0) {
            EXPECT_EQ(o.ret, -EINVAL) << c.line;
            EXPECT_NE(o.err.find("Cannot set both -c and the cache options\n"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(o.ret, 0) << c.line << o.err;
        // Other open flags may be set on the node, so the comparison is cut down to the two cache
        // bits that the modes control.
        EXPECT_EQ(bdrv_get_flags(blk_bs(blk)) & (BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH),
                  c.flags)
            << c.line;
        EXPECT_EQ(blk_enable_write_cache(blk), c.write_cache) << c.line;
    }
}

TEST_F(YovaIoCmds, reopen_refusals_and_the_options_they_keep)
{
    BlockBackend *blk = backend_on_sized_node();
    for (const char *slot :
         {"bdrv_reopen_prepare", "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
        test_block_driver_fill(drv_.get(), slot);
    }
    const char usage[] =
        "reopen [(-r|-w)] [-c cache] [-o options] -- reopens an image with new options\n";
    // The order of the rows is part of the test, because gathered options survive some refusals.
    // After "-o read-only=on -c bogus" the plain "reopen" applies the kept option and the node
    // turns read-only. After "-r -r" the kept option makes the next "-w" fail, that failure
    // empties the list, and the plain "reopen" after it changes nothing.
    struct {
        const char *line;
        int ret;
        const char *out;
        const char *err;
        bool read_only; /* the node afterwards */
    } cases[] = {
        {"reopen -c bogus", -EINVAL, "", "Invalid cache option: bogus\n", false},
        {"reopen -r -w", -EINVAL, "", "Only one -r/-w option may be given\n", false},
        {"reopen -r -r", -EINVAL, "", "Only one -r/-w option may be given\n", false},
        {"reopen -o read-only=on -w", -EINVAL, "", "Cannot set both -r/-w and 'read-only'\n",
         false},
        {"reopen -o cache.direct=on -c none", -EINVAL, "",
         "Cannot set both -c and the cache options\n", false},
        {"reopen extra", -EINVAL, usage, "", false},
        /* A bad -c keeps what -o gathered before it for the next reopen... */
        {"reopen -o read-only=on -c bogus", -EINVAL, "", "Invalid cache option: bogus\n",
         false},
        {"reopen", 0, "", "", true},
        {"reopen -w", 0, "", "", false},
        /* ...and so does a second -r/-w, whose kept option then meets the next -w. */
        {"reopen -o read-only=on -r -r", -EINVAL, "", "Only one -r/-w option may be given\n",
         false},
        {"reopen -w", -EINVAL, "", "Cannot set both -r/-w and 'read-only'\n", false},
        {"reopen", 0, "", "", false},
        /* Every other way out empties the list. */
        {"reopen -o read-only=on extra", -EINVAL, usage, "", false},
        {"reopen -o read-only=on -o cache.direct=on -c none", -EINVAL, "",
         "Cannot set both -c and the cache options\n", false},
        {"reopen", 0, "", "", false},
    };
    for (const auto &c : cases) {
        Outcome o = run(blk, c.line);
        EXPECT_EQ(o.ret, c.ret) << c.line;
        EXPECT_EQ(o.out, c.out) << c.line;
        // The message is compared at the end of the stream, so a prefix in front of it is allowed.
        EXPECT_TRUE(o.err.ends_with(c.err)) << c.line << ": " << o.err;
        EXPECT_EQ(bdrv_is_read_only(blk_bs(blk)), c.read_only) << c.line;
    }
}

TEST_F(YovaIoCmds, reopen_keeps_the_write_cache_while_a_device_is_attached)
{
    BlockBackend *blk = backend_on_sized_node();
    yom_test_init();
    DeviceState *dev = test_device_new("dev0");
    // While a device is attached the write cache setting is fixed, so "-c writethrough", which
    // would turn it off, fails with -EBUSY and the cache stays on.
    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    Outcome o = run(blk, "reopen -c writethrough");
    EXPECT_EQ(o.ret, -EBUSY);
    EXPECT_TRUE(o.err.ends_with("Cannot change cache.writeback: Device attached\n")) << o.err;
    EXPECT_TRUE(blk_enable_write_cache(blk));
    // The device is detached before its reference is dropped, so the backend does not point to it
    // when TearDown() releases the backend.
    blk_detach_dev(blk, dev);
    object_unref(OBJECT(dev));
}

/* ---- Requests: what reaches the driver and the statistics ---- */

/* Runs the main loop until the backend has no request in flight. */
void settle(void)
{
    blk_drain_all();
}

/*
 * read -P checks the range [s, s + l) against the data read; -s and -l are
 * sizes up to 2^63 - 1, so the range's end may not fit in 64 bits.
 */
TEST_F(YovaIoCmds, read_pattern_range_stays_inside_the_data_read)
{
    BlockBackend *blk = backend_on_sized_node();
    // The first two rows add up to 2^63, one past the largest signed 64-bit value (4E is 2^62), so
    // adding start and length before the check would overflow. 511 + 2 = 513 is past the 512 bytes
    // read, while 511 + 1 = 512 just fits, as does an empty range at 512. Without -l the range
    // runs to the end, so "-s 511" checks one byte. The node reads as zeroes, hence pattern 1
    // fails there.
    struct {
        const char *line;
        int ret;
        const char *out;
    } cases[] = {
        {"read -q -P 0 -s 4E -l 4E 0 512", -EINVAL, YOVAIO_MSG_PATTERN_RANGE},
        {"read -q -P 0xab -s 1 -l 9223372036854775807 0 512", -EINVAL,
         YOVAIO_MSG_PATTERN_RANGE},
        {"read -q -P 0 -s 4E 0 512", -EINVAL, YOVAIO_MSG_PATTERN_RANGE},
        {"read -q -P 0 -s 513 0 512", -EINVAL, YOVAIO_MSG_PATTERN_RANGE},
        {"read -q -P 0 -s 511 -l 2 0 512", -EINVAL, YOVAIO_MSG_PATTERN_RANGE},
        {"read -q -P 0 -s 511 -l 1 0 512", 0, ""},
        {"read -q -P 0 -s 512 -l 0 0 512", 0, ""},
        {"read -q -P 0 -l 512 0 512", 0, ""},
        {"read -q -P 1 -s 511 0 512", -EINVAL,
         "Pattern verification failed at offset 511, 1 bytes\n"},
    };
    for (const auto &c : cases) {
        Outcome o = run(blk, c.line);
        EXPECT_EQ(o.ret, c.ret) << c.line;
        EXPECT_EQ(o.out, c.out) << c.line;
    }
}

TEST_F(YovaIoCmds, request_flags_reach_the_driver)
{
    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    // The flag is declared supported on the driver and on the node, so -f arrives in the driver's
    // call, where it shows as the final 0x10.
    drv_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    blk_bs(blk)->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    // The fifth value in a call is the number of vector elements and the third their total: "readv
    // 0 512 512 1k" arrives as one request of 512 + 512 + 1024 = 2048 bytes in 3 elements.
    struct {
        const char *line;
        const char *call;
    } cases[] = {
        {"write -q 0 512", "bdrv_co_pwritev_part(io-node, 0, 512, 0, 1, 0x0)"},
        {"write -q -f 512 512", "bdrv_co_pwritev_part(io-node, 512, 512, 0, 1, 0x10)"},
        {"writev -q -f 1k 512 512", "bdrv_co_pwritev_part(io-node, 1024, 1024, 0, 2, 0x10)"},
        {"aio_write -q -f 2k 512", "bdrv_co_pwritev_part(io-node, 2048, 512, 0, 1, 0x10)"},
        {"readv -q 0 512 512 1k", "bdrv_co_preadv_part(io-node, 0, 2048, 0, 3, 0x0)"},
        {"aio_read -q 4k 512", "bdrv_co_preadv_part(io-node, 4096, 512, 0, 1, 0x0)"},
    };
    for (const auto &c : cases) {
        test_block_calls_clear();
        Outcome o = run(blk, c.line);
        // The aio commands return once the request is submitted, so the backend is drained before
        // the recorded calls are read.
        settle();
        EXPECT_EQ(o.ret, 0) << c.line;
        EXPECT_THAT(test_block_driver_calls_starting(drv_.get(), "bdrv_co_p"),
                    testing::ElementsAre(c.call))
            << c.line;
    }
}

TEST_F(YovaIoCmds, asynchronous_requests_are_accounted_at_completion)
{
    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    BlockAcctStats *stats = blk_get_stats(blk);
    // Failed and invalid requests are counted because these switches are on; the last part of the
    // test relies on the failed one.
    stats->account_invalid = stats->account_failed = true;

    // The two lengths form one request, so after completion there is one operation of 512 + 512 =
    // 1024 bytes. The count is still 0 when the command returns, and aio_flush waits for the
    // request.
    EXPECT_EQ(run(blk, "aio_write -q 0 512 512").ret, 0);
    EXPECT_EQ(stats->operations[BLOCK_ACCT_WRITE], 0u) << "not before its completion";
    EXPECT_EQ(run(blk, "aio_flush").ret, 0);
    EXPECT_EQ(stats->operations[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats->bytes_total[BLOCK_ACCT_WRITE], 1024u);

    /* A zero write opens no record. */
    EXPECT_EQ(run(blk, "aio_write -q -z 4k 4k").ret, 0);
    settle();
    EXPECT_EQ(stats->operations[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats->bytes_total[BLOCK_ACCT_WRITE], 1024u);

    EXPECT_EQ(run(blk, "aio_read -q 0 1k").ret, 0);
    // A discard is accounted under UNMAP, with the length of the range as its byte count.
    EXPECT_EQ(run(blk, "aio_discard -q 0 4k").ret, 0);
    settle();
    EXPECT_EQ(stats->operations[BLOCK_ACCT_READ], 1u);
    EXPECT_EQ(stats->bytes_total[BLOCK_ACCT_READ], 1024u);
    EXPECT_EQ(stats->operations[BLOCK_ACCT_UNMAP], 1u);
    EXPECT_EQ(stats->bytes_total[BLOCK_ACCT_UNMAP], 4096u);

    /* A request past the end fails at completion and is counted as failed. */
    Outcome o = run(blk, "aio_read -q 2M 512");
    EXPECT_EQ(o.ret, 0) << "submitted";
    o = run(blk, "aio_flush");
    EXPECT_EQ(o.out, string_printf("readv failed: %s\n", strerror(EIO)));
    EXPECT_EQ(stats->failed_operations[BLOCK_ACCT_READ], 1u);
    EXPECT_EQ(stats->operations[BLOCK_ACCT_READ], 1u);
}

TEST_F(YovaIoCmds, invalid_requests_are_counted_without_io)
{
    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    BlockAcctStats *stats = blk_get_stats(blk);
    stats->account_invalid = stats->account_failed = true;
    // The maximum in the message is 2147483136 = 2^31 - 512, so 2G = 2^31 is refused. Injected
    // requests and arguments that fail to parse are counted the same way, under the type of the
    // command.
    struct {
        const char *line;
        const char *out;
        BlockAcctType type;
    } cases[] = {
        {"aio_read -i 0 512", "injecting invalid read request\n", BLOCK_ACCT_READ},
        {"aio_write -i 0 512", "injecting invalid write request\n", BLOCK_ACCT_WRITE},
        {"aio_read 0 2G", "Argument '2G' exceeds maximum size 2147483136\n", BLOCK_ACCT_READ},
        {"aio_write 0 1x",
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1x\n",
         BLOCK_ACCT_WRITE},
    };
    // The counters in the backend add up over the rows, so the expectation does too: the read rows
    // bring its count to 1 and then 2, and the write rows do the same for theirs.
    uint64_t expected[BLOCK_MAX_IOTYPE] = {};
    for (const auto &c : cases) {
        Outcome o = run(blk, c.line);
        expected[c.type]++;
        EXPECT_EQ(o.out, c.out) << c.line;
        EXPECT_EQ(stats->invalid_operations[c.type], expected[c.type]) << c.line;
    }
    settle();
    // The prefix covers the driver's read and write slots, so an empty list shows that none of the
    // rows reached it.
    EXPECT_TRUE(test_block_driver_calls_starting(drv_.get(), "bdrv_co_p").empty());
}

TEST_F(YovaIoCmds, zone_append_returns_one_and_reports_the_sector)
{
    drv_ = test_block_driver_make(TEST_DRIVER_PROTOCOL);
    // Four zones of 1 MiB match the node's length of 4 MiB. The zone layout and the limits slot
    // are set up before the node is made, so it already sees them when it is created.
    test_block_driver_set_zoned(drv_.get(), 1 << 20, 4);
    test_block_driver_fill(drv_.get(), "bdrv_refresh_limits");
    nodes_.push_back(test_node_new_sized(drv_.get(), "zoned", 4 << 20));
    BlockBackend *blk = backend(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    ASSERT_EQ(blk_insert_bs(blk, nodes_.back(), &error_abort), 0);

    // Zone append returns 1 on success, not 0. The offset 1M is sector 2048 = 0x800, where the
    // empty second zone begins, and -p prints that sector.
    Outcome o = run(blk, "zap -p 1M 512 1k");
    EXPECT_EQ(o.ret, 1);
    EXPECT_EQ(o.out, "After zap done, the append sector is 0x800\n");
    o = run(blk, "zone_append 1M 512 512");
    EXPECT_EQ(o.ret, 1);
    EXPECT_EQ(o.out, "");
    // The appends wrote 512 + 1024 bytes and then 512 + 512, which is 3 + 2 = 5 sectors, so the
    // write pointer stands at 0x800 + 5 = 0x805.
    o = run(blk, "zone_report 1M 1");
    EXPECT_EQ(o.out, "start: 0x800, len 0x800, cap 0x800, wptr 0x805, zcond:2, [type: 2]\n");
}

TEST_F(YovaIoCmds, truncate_passes_length_and_preallocation)
{
    BlockBackend *blk = backend_on_sized_node();
    test_block_driver_fill(drv_.get(), "bdrv_co_truncate");
    // With two sizes the first one is used: "1G 2G" asks for 1073741824 bytes. The fourth value is
    // the preallocation mode, 0 without -m, 2 for falloc and 3 for full.
    struct {
        const char *line;
        const char *call;
    } cases[] = {
        {"truncate 2M", "bdrv_co_truncate(io-node, 2097152, 0, 0, 0x0)"},
        {"truncate 1G 2G", "bdrv_co_truncate(io-node, 1073741824, 0, 0, 0x0)"},
        {"t -m falloc 3M", "bdrv_co_truncate(io-node, 3145728, 0, 2, 0x0)"},
        {"truncate -m full 4M", "bdrv_co_truncate(io-node, 4194304, 0, 3, 0x0)"},
    };
    for (const auto &c : cases) {
        test_block_calls_clear();
        EXPECT_EQ(run(blk, c.line).ret, 0) << c.line;
        EXPECT_THAT(test_block_driver_calls_starting(drv_.get(), "bdrv_co_truncate"),
                    testing::ElementsAre(c.call))
            << c.line;
    }
    // The last row asked for 4M, and the backend has to report that new length.
    EXPECT_EQ(blk_getlength(blk), 4 << 20);

    test_block_driver_fail(drv_.get(), "bdrv_co_truncate", ENOSPC);
    Outcome o = run(blk, "truncate 8M");
    EXPECT_EQ(o.ret, -ENOSPC);
    EXPECT_NE(o.err.find("bdrv_co_truncate failed"), std::string::npos) << o.err;
}

/* ---- Block status of a file-backed node against xfs_io ---- */

/* Runs of (offset, data?) from offset 0 to the end, neighbours of one kind merged. */
typedef std::vector<std::pair<int64_t, bool>> Runs;

void add_run(Runs *runs, int64_t offset, bool data)
{
    // Just a change of kind opens a new run, so two listings that cut the same area into different
    // pieces still compare equal. Offsets must be passed in ascending order.
    if (runs->empty() || runs->back().second != data) {
        runs->emplace_back(offset, data);
    }
}

/* The DATA and HOLE lines of "seek -a -r 0". */
Runs xfs_io_runs(const std::string &out)
{
    Runs runs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        int64_t offset;
        // A title line has no number as its second word, and other kinds of line fail the
        // comparison of the first word, so both are skipped.
        if (words >> kind >> offset && (kind == "DATA" || kind == "HOLE")) {
            add_run(&runs, offset, kind == "DATA");
        }
    }
    return runs;
}

TEST_F(YovaIoCmds, block_status_of_a_punched_file_is_what_xfs_io_seeks)
{
    REQUIRE_PEER("xfs_io");
    TempDir dir;
    std::string file = dir.path("img");
    // The file holds 64 KiB of data with holes at 4k to 8k, 16k to 24k and 60k to 64k. The last
    // hole reaches the end on purpose: for a file ending in data, a seek for holes reports one at
    // the file size, 65536, which the loop below does not reach.
    PeerResult x =
        run_peer({"xfs_io", "-f", "-c", "pwrite -S 0x61 0 64k", "-c", "fpunch 4k 4k", "-c",
                  "fpunch 16k 8k", "-c", "fpunch 60k 4k", "-c", "seek -a -r 0", file});
    ASSERT_TRUE(x.ok()) << x;
    Runs theirs = xfs_io_runs(x.out);
    // A file system that does not report the punched areas would give one data run and the hole at
    // the end, two runs in total. Three or more show that the comparison has real holes to work
    // on.
    ASSERT_GE(theirs.size(), 3u) << x.out;

    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT, 65536);
    test_block_driver_set_file(drv_.get(), file.c_str());

    Runs ours;
    for (int64_t offset = 0, pnum; offset < 65536; offset += pnum) {
        int ret =
            bdrv_block_status(blk_bs(blk), offset, 65536 - offset, &pnum, nullptr, nullptr);
        ASSERT_GE(ret, 0);
        // A length of zero would keep the loop at the same offset for good, so the test stops
        // here.
        ASSERT_GT(pnum, 0);
        // Negating both sides turns the masked bits into plain truth values. The assertion holds
        // when exactly one of the two flags is set.
        EXPECT_NE(!(ret & BDRV_BLOCK_DATA), !(ret & BDRV_BLOCK_ZERO)) << "one of the two";
        add_run(&ours, offset, ret & BDRV_BLOCK_DATA);
    }
    EXPECT_EQ(ours, theirs) << x.out;
}

TEST_F(YovaIoCmds, registered_buffers_are_registered_whole_and_released)
{
    BlockBackend *blk = backend_on_sized_node(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    test_block_driver_fill(drv_.get(), "bdrv_register_buf");
    test_block_driver_fill(drv_.get(), "bdrv_unregister_buf");
    /* What opening adds to every node's flags (the node here is made by hand). */
    blk_bs(blk)->supported_read_flags |= BDRV_REQ_REGISTERED_BUF;
    blk_bs(blk)->supported_write_flags |= BDRV_REQ_REGISTERED_BUF;
    // The registered size covers the whole allocation. A vector is one buffer of 1024 + 512 = 1536
    // bytes, and misaligned buffers include the 16 bytes in front: 4096 + 16 = 4112 and 512 + 16 =
    // 528.
    struct {
        bool misalign;
        const char *line;
        const char *size;
    } cases[] = {
        {false, "write -q -r 0 4k", "4096"},
        {false, "readv -q -r 0 1k 512", "1536"},
        {true, "read -q -r 0 4k", "4112"},
        {true, "aio_write -q -r 0 512", "528"},
    };
    for (const auto &c : cases) {
        yovaio_misalign = c.misalign;
        test_block_calls_clear();
        EXPECT_EQ(run(blk, c.line).ret, 0) << c.line;
        // An asynchronous write still uses its buffer when the command returns, so its release is
        // looked for after the drain.
        settle();
        std::string reg = string_printf("bdrv_register_buf(io-node, %s)", c.size);
        std::string unreg = string_printf("bdrv_unregister_buf(io-node, %s)", c.size);
        EXPECT_THAT(test_block_driver_calls_starting(drv_.get(), "bdrv_"),
                    testing::AllOf(testing::Contains(reg), testing::Contains(unreg)))
            << c.line;
    }
    // The switch is a global that the allocator reads, so it is cleared again for the tests that
    // follow.
    yovaio_misalign = false;
}

/* ---- Helpers ---- */

TEST(YovaIoCmdsHelpers, cvtnum_and_its_messages)
{
    // A failure comes back as a negative errno in place of the value, and print_cvtnum_err() picks
    // the text from it. 1.5M is 1.5 * 1048576 = 1572864. An errno other than EINVAL and ERANGE
    // falls back to strerror, as the EIO check at the end shows.
    struct {
        const char *text;
        int64_t value;
        const char *message;
    } cases[] = {
        {"1k", 1024, ""},
        {"1.5M", 1572864, ""},
        {"4096", 4096, ""},
        {"0", 0, ""},
        {"12x", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 12x\n"},
        {"", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- \n"},
        {"9E", -ERANGE, "Parsing error: argument too large -- 9E\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v = cvtnum(c.text);
        EXPECT_EQ(v, c.value);
        CapturedOutput out(STDOUT_FILENO);
        if (v < 0) {
            print_cvtnum_err(v, c.text);
        }
        EXPECT_EQ(out.take(), c.message);
    }
    CapturedOutput out(STDOUT_FILENO);
    print_cvtnum_err(-EIO, "x");
    EXPECT_EQ(out.take(), string_printf("Parsing error: %s\n", strerror(EIO)));
}

TEST(YovaIoCmdsHelpers, parse_pattern_takes_one_byte_in_any_base)
{
    // 0xcd, 205 and octal 0315 (3 * 64 + 8 + 5) are the same byte. The result is -1 for anything
    // outside 0 to 255 or with characters left over, even a trailing space, and the refusal is
    // printed here and not by the caller.
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"0xcd", 0xcd}, {"205", 0xcd}, {"0315", 0xcd}, {"0", 0}, {"255", 255},
        {"0x100", -1},  {"-1", -1},    {"5x", -1},     {"", -1}, {"1 ", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CapturedOutput out(STDOUT_FILENO);
        EXPECT_EQ(parse_pattern(c.text), c.value);
        EXPECT_EQ(out.take(),
                  c.value < 0 ? string_printf("%s is not a valid pattern byte\n", c.text) : "");
    }
}

TEST(YovaIoCmdsHelpers, cvtstr_units)
{
    // A value that is whole in its unit prints without decimals, others get three: 4096000 /
    // 1048576 = 3.90625 gives "3.906 MiB". Below 1 KiB a fraction prints with six decimals
    // instead.
    struct {
        double value;
        const char *text;
    } cases[] = {
        {4096, "4 KiB"},
        {1536, "1.500 KiB"},
        {512, "512 bytes"},
        {0, "0 bytes"},
        {1023.5, "1023.500000 bytes"},
        {4096000, "3.906 MiB"},
        {0x1p30, "1 GiB"},
        {0x1p40, "1 TiB"},
        {0x1p50 * 3, "3 PiB"},
        {0x1p60 * 1.25, "1.250 EiB"},
    };
    for (const auto &c : cases) {
        char buf[64];
        cvtstr(c.value, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.value;
    }
}

TEST(YovaIoCmdsHelpers, dump_buffer_lines)
{
    const uint8_t three[] = {0x41, 0x00, 0x7a};
    CapturedOutput out(STDOUT_FILENO);
    // The second argument is the offset printed at the start of the line, 16 = 0x10, and does not
    // index the buffer. A byte without a printable character shows as a dot, and a length of 0
    // prints no line.
    dump_buffer(three, 16, 3);
    dump_buffer(three, 0, 0);
    EXPECT_EQ(out.take(), "00000010:  41 00 7a  A.z\n");

    // 18 bytes fill one line of 16 and leave 2 for a second line, whose offset grows by 0x10. The
    // short line is not padded, so its text column moves left.
    uint8_t bytes[18];
    for (size_t i = 0; i < sizeof(bytes); i++) {
        bytes[i] = 'a' + i;
    }
    CapturedOutput out2(STDOUT_FILENO);
    dump_buffer(bytes, 0x1000, sizeof(bytes));
    EXPECT_EQ(out2.take(),
              "00001000:  61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"
              "00001010:  71 72  qr\n");
}

TEST(YovaIoCmdsHelpers, time_texts_and_differences)
{
    // 100 - 200 ns is negative, so one second is borrowed: 1000000000 - 100 = 999999900 ns, and 5
    // - 3 - 1 = 1 s.
    struct timespec d = tsub({5, 100}, {3, 200});
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_nsec, 999999900);

    // Time is shown in hundredths, so 1 ms reads as .00. The reader's form leaves out hours and
    // minutes for short times and has them for 3725 s = 1 h 2 min 5 s; the machine form keeps them
    // even when they are zero.
    struct {
        struct timespec t;
        bool machine;
        const char *text;
    } cases[] = {
        {{0, 1000000}, false, "00.00 sec"},
        {{0, 1000000}, true, "0:00:00.00"},
        {{0, 250000000}, false, "00.25 sec"},
        {{3725, 500000000}, false, "1:02:05.50"},
    };
    for (const auto &c : cases) {
        char buf[64];
        timestr(&c.t, buf, sizeof(buf), c.machine);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(YovaIoCmdsHelpers, report_of_a_read_taking_one_millisecond)
{
    // The rates come from the exact time although it prints as 00.00: 4096 bytes in 1 ms is
    // 4096000 bytes per second, or 3.906 MiB, and one operation in 1 ms is 1000 per second. The
    // space inside "discarded " gives the doubled space in the text.
    struct timespec ms = {0, 1000000};
    CapturedOutput out(STDOUT_FILENO);
    print_report("read", &ms, 0, 4096, 4096, false);
    print_report("read", &ms, 0, 4096, 4096, true);
    print_report("discarded ", &ms, 512, 1024, 1024, false);
    EXPECT_EQ(out.take(), "read 4096/4096 bytes at offset 0\n"
                          "4 KiB, 1 ops; 00.00 sec (3.906 MiB/sec and 1000.0000 ops/sec)\n"
                          "4096,1,0:00:00.00,4096000.000,1000.000\n"
                          "discarded  1024/1024 bytes at offset 512\n"
                          "1 KiB, 1 ops; 00.00 sec (1000 KiB/sec and 1000.0000 ops/sec)\n");
}

TEST(YovaIoCmdsHelpers, the_monotonic_time_comes_through_the_host_seam)
{
    TestHostClock clock;
    // The test clock moves on by 1000000 ns at a reading, so two readings in a row differ by
    // exactly one millisecond, whatever the real time does.
    clock.set_step(1000000);
    struct timespec t1 = yovaio_now();
    struct timespec t2 = yovaio_now();
    struct timespec d = tsub(t2, t1);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_nsec, 1000000);
}

TEST(YovaIoCmdsHelpers, buffers_are_aligned_filled_and_misaligned_on_request)
{
    void *buf = yova_io_alloc(nullptr, 100, 0xab, false);
    EXPECT_EQ((uintptr_t)buf % 4096, 0u);
    EXPECT_EQ(((uint8_t *)buf)[0], 0xab);
    EXPECT_EQ(((uint8_t *)buf)[99], 0xab);
    yova_io_free(nullptr, buf, 100, false);

    // With the switch on the buffer starts 16 bytes into a page-aligned block, and those 16 bytes
    // are filled with the pattern as well, which is why buf[-16] may be read. The buffer is freed
    // before the switch is cleared, so both calls see the same setting.
    yovaio_misalign = true;
    buf = yova_io_alloc(nullptr, 100, 0xcd, false);
    EXPECT_EQ((uintptr_t)buf % 4096, 16u);
    EXPECT_EQ(((uint8_t *)buf)[-16], 0xcd);
    EXPECT_EQ(((uint8_t *)buf)[99], 0xcd);
    yova_io_free(nullptr, buf, 100, false);
    yovaio_misalign = false;
}

TEST(YovaIoCmdsHelpers, buffer_from_file_repeats_its_bytes)
{
    TempDir dir;
    std::string abc = dir.path("abc"), empty = dir.path("empty");
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before it is read below.
    std::ofstream(abc) << "abc";
    std::ofstream(empty) << "";

    // Three bytes repeated into eight give "abc", "abc" and a cut "ab". An empty file has nothing
    // to repeat, so it is refused with a message and a null result, like a file that cannot be
    // opened.
    char *buf = (char *)yova_io_alloc_from_file(nullptr, 8, abc.c_str(), false);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf, 8), "abcabcab");
    yova_io_free(nullptr, buf, 8, false);

    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(yova_io_alloc_from_file(nullptr, 8, empty.c_str(), false), nullptr);
    EXPECT_EQ(err.take(), empty + ": file is empty\n");

    std::string missing = dir.path("missing");
    CapturedOutput err2(STDERR_FILENO);
    EXPECT_EQ(yova_io_alloc_from_file(nullptr, 8, missing.c_str(), false), nullptr);
    EXPECT_EQ(err2.take(), missing + ": " + strerror(ENOENT) + "\n");
}

TEST(YovaIoCmdsHelpers, create_iovec_slices_one_buffer_and_checks_sizes)
{
    YOVAIOVector yiov;
    // The lengths are writable arrays because the function takes them as char pointers, the form
    // in which a command receives its arguments.
    char a[] = "512", b[] = "0", c[] = "1k";
    char *lens[] = {a, b, c};
    char *buf = (char *)create_iovec(nullptr, &yiov, lens, 3, 0xab, false);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(yiov.size, 1536u);
    ASSERT_EQ(yiov.niov, 3);
    EXPECT_EQ(yiov.iov[0].iov_base, buf);
    EXPECT_EQ(yiov.iov[1].iov_len, 0u);
    // The elements lie one behind the other in the same buffer. The one of length 0 takes no room,
    // so the third begins at 512, right where the first ends, and the total is 512 + 0 + 1024 =
    // 1536.
    EXPECT_EQ(yiov.iov[2].iov_base, buf + 512);
    EXPECT_EQ((uint8_t)buf[1535], 0xab);
    // The buffer and the vector are released separately, and the buffer goes first because its
    // size is read from the vector.
    yova_io_free(nullptr, buf, yiov.size, false);
    yova_iovec_destroy(&yiov);

    // 1G passes the check of a single length, but two of them make 2^31, which is above
    // 2147483136, so the sum is checked too. A bad length after a good one still gives null for
    // the whole call.
    struct {
        std::vector<std::string> lens;
        const char *message;
    } bad[] = {
        {{"2G"}, "Argument '2G' exceeds maximum size 2147483136\n"},
        {{"1G", "1G"}, "The total number of bytes exceed the maximum size 2147483136\n"},
        {{"1", "x"},
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x\n"},
    };
    for (auto &c : bad) {
        std::vector<char *> argv;
        for (std::string &s : c.lens) {
            argv.push_back(s.data());
        }
        CapturedOutput out(STDOUT_FILENO);
        EXPECT_EQ(create_iovec(nullptr, &yiov, argv.data(), argv.size(), 0, false), nullptr);
        EXPECT_EQ(out.take(), c.message);
    }
}

TEST(YovaIoCmdsHelpers, aio_rw_done_stores_the_result)
{
    int ret = NOT_DONE;
    aio_rw_done(&ret, -EIO);
    EXPECT_EQ(ret, -EIO);
}

/* ---- Process-level commands ---- */

TEST_F(YovaIoCmds, sleep_waits_and_refuses_bad_counts)
{
    int64_t start = yova_clock_get_ns(YOVA_CLOCK_HOST);
    // The argument is in milliseconds and may be hexadecimal, so 0x10 waits 16 ms, or 16000000 ns
    // on the host clock. The check is a lower bound, because a busy machine may take longer.
    Outcome o = run(nullptr, "sleep 0x10");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_GE(yova_clock_get_ns(YOVA_CLOCK_HOST) - start, 16 * 1000000);

    /* The last one would overflow the expiry in nanoseconds. */
    for (const char *arg : {"-1", "5x", "1k", "9223372036854"}) {
        o = run(nullptr, string_printf("sleep %s", arg).c_str());
        EXPECT_EQ(o.ret, -EINVAL) << arg;
        EXPECT_EQ(o.out, string_printf("%s is not a valid number\n", arg));
    }
}

TEST(YovaIoCmdsProcess, sigraise_range_and_failures)
{
    // The empty output tells the two refusals apart: a number above 65 gets the message of the
    // range check, while 32, 33 and 65 pass it and fail when raised. 1k is read as 1024 and so
    // counts as too large, not as malformed.
    struct {
        const char *line;
        int ret;
        const char *out;
    } cases[] = {
        {"sigraise 66", -EINVAL, "signal argument '66' is too large to be a valid signal\n"},
        {"sigraise 1k", -EINVAL, "signal argument '1k' is too large to be a valid signal\n"},
        {"sigraise x", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x\n"},
        /* The C library refuses these; 65 passes the range check. */
        {"sigraise 32", -EINVAL, ""},
        {"sigraise 33", -EINVAL, ""},
        {"sigraise 65", -EINVAL, ""},
        /* Signal 0 is raised and survived. */
        {"sigraise 0", 0, ""},
    };
    for (const auto &c : cases) {
        Outcome o = run(nullptr, c.line);
        EXPECT_EQ(o.ret, c.ret) << c.line;
        EXPECT_EQ(o.out, c.out) << c.line;
    }
}

TEST(YovaIoCmdsProcessDeathTest, sigraise_ends_the_process_with_the_signal)
{
    // The signal ends the process, so the command runs in a child. The text written first shows
    // that the child got as far as the command.
    EXPECT_EXIT(
        {
            fputs("before", stderr);
            yovaio_command(nullptr, "sigraise 15");
        },
        testing::KilledBySignal(SIGTERM), "before");
}

TEST(YovaIoCmdsProcessDeathTest, abort_ends_the_process_with_sigabrt)
{
    // The child has to die from the signal itself; ending with an exit status, even a failing one,
    // would not satisfy KilledBySignal.
    EXPECT_EXIT(yovaio_command(nullptr, "abort"), testing::KilledBySignal(SIGABRT), "");
}

} // namespace

} // namespace yova_io_cmds_test
