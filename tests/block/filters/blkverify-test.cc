/*
 * The blkverify filter over two in-memory nodes of the test driver (a raw
 * copy "verify-raw" and an image under test "verify-test"): the file-name
 * table, opening and the names it refreshes to, where each kind of request
 * goes, halves that finish in either order, failures both children agree
 * on, and the mismatches that end the program with its message (death
 * tests, which run in a child process of their own).
 */
#include "block/filters/blkverify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/filters/blkverify-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/null-node.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/timer.h"
#include "yobject/ydict.h"

namespace blkverify_test {

namespace {

constexpr int64_t MiB = 1024 * 1024;

TEST(BlkverifyFilename, raw_path_ends_at_the_first_colon)
{
    // This is a plain TEST without the fixture's SetUp, so it prepares the main loop and the
    // drivers itself.
    test_main_loop_init();
    bdrv_init();
    BlockDriver *drv = bdrv_find_format("blkverify");
    ASSERT_NE(drv, nullptr);
    // The first colon after the prefix ends the raw path, so "a:b:c" gives "a" and "b:c": an image
    // name may contain colons, a raw path may not. A name without the prefix is taken as the image
    // alone.
    static const struct {
        const char *filename;
        const char *raw;   /* null: not set */
        const char *image; /* null: not set */
        const char *error;
    } cases[] = {
        {"blkverify:raw.img:test.img", "raw.img", "test.img", nullptr},
        {"blkverify:a:b:c", "a", "b:c", nullptr},
        {"blkverify::test.img", "", "test.img", nullptr},
        {"blkverify:only", nullptr, nullptr, BLKVERIFY_MSG_NO_RAW},
        {"test.img", nullptr, "test.img", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filename);
        YDict *options = ydict_new();
        ErrorCatch e;

        drv->bdrv_parse_filename(c.filename, options, &e.err);
        EXPECT_EQ(error_text(e.err), c.error ? c.error : TEST_NO_ERROR);
        const char *raw = ydict_get_try_str(options, BLKVERIFY_OPT_RAW);
        const char *image = ydict_get_try_str(options, BLKVERIFY_OPT_IMAGE);
        // Null pointers are replaced by a marker string, so an option that is absent compares
        // unequal to one that is set, and neither side builds a string from null.
        EXPECT_EQ(raw ? raw : "(none)", std::string(c.raw ? c.raw : "(none)"));
        EXPECT_EQ(image ? image : "(none)", std::string(c.image ? c.image : "(none)"));
        // Adds up the options the case expects, 0 to 2, so a stray extra key, or one left behind
        // by the failing name, is noticed.
        EXPECT_EQ(ydict_size(options), (c.raw != nullptr) + (c.image != nullptr));
        ydict_unref(options);
    }
}

/* A blkverify node over the two registered test protocols, reached through a test parent. */
class BlkverifyTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        raw_ = prepare("verify-raw");
        test_ = prepare("verify-test");
    }

    void TearDown() override
    {
        // The nodes go first, while the drivers they call still have their slots and settings.
        detach();
        for (TestBlockDriver *t : {raw_, test_}) {
            for (const char *slot : {"bdrv_co_preadv", "bdrv_co_pwritev"}) {
                // An errno of 0 takes back a failure that a test injected, since the two drivers
                // are looked up by name and used again by the next test.
                test_block_driver_fail(t, slot, 0);
            }
            t->exact_filename.clear();
            test_block_driver_empty(t, "bdrv_refresh_filename");
        }
        BlockGraphTest::TearDown();
    }

    // Gives the driver plain I/O and a flush slot, and empties its data. The lock is held for the
    // clearing, because the data are shared with the driver's I/O functions.
    static TestBlockDriver *prepare(const char *name)
    {
        TestBlockDriver *t = test_block_driver_registered(TEST_DRIVER_PROTOCOL, name);
        test_block_driver_fill_io(t, TEST_IO_PLAIN);
        test_block_driver_fill(t, "bdrv_co_flush_to_disk");
        std::lock_guard<std::mutex> guard(t->data_lock);
        t->data.clear();
        return t;
    }

    /* Opens bs_ (raw child of 1 MiB, test child of 2 MiB) from filename (may be null). */
    void open(const char *filename = nullptr)
    {
        // The two sizes differ so that a test can tell whose length the filter reports.
        YDict *options = test_options({{"raw.driver", "verify-raw"},
                                       {"raw.size", "1M"},
                                       {"test.driver", "verify-test"},
                                       {"test.size", "2M"}});
        // With a file name, the "blkverify:" prefix selects the driver. Without one, it has to be
        // named in the options.
        if (!filename) {
            ydict_put_str(options, "driver", "blkverify");
        }
        attach(
            bdrv_open(filename, nullptr, options, BDRV_O_RDWR | BDRV_O_PROTOCOL, &error_abort));
    }

    /* A backend over bs, so that the node's children get the write permission they need. */
    void attach(BlockDriverState *bs)
    {
        // Keeps the caller's reference to the node in bs_. The backend is released separately, so
        // detach() has two things to drop.
        bs_ = bs;
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);
    }

    // Lets go of the backend before the node. The pointers are cleared because TearDown calls this
    // again after tests that have already detached, and because open() overwrites them.
    void detach()
    {
        blk_unref(blk_);
        blk_ = nullptr;
        bdrv_unref(bs_);
        bs_ = nullptr;
    }

    // Requests sent through this child use the permissions attach() asked for.
    BdrvChild *root() { return blk_->root; }

    static void set_data(TestBlockDriver *t, const std::vector<uint8_t> &data)
    {
        std::lock_guard<std::mutex> guard(t->data_lock);
        t->data = data;
    }

    TestBlockDriver *raw_ = nullptr;
    TestBlockDriver *test_ = nullptr;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(BlkverifyTest, filename_opens_raw_as_file_and_image_as_test_child)
{
    open("blkverify:raw.img:test.img");

    EXPECT_STREQ(bdrv_get_format_name(bs_), "blkverify");
    // The raw child is the node's primary child, bs_->file, although its name is "raw". The test
    // child has to be looked up by name.
    ASSERT_NE(bs_->file, nullptr);
    EXPECT_STREQ(bs_->file->name, "raw");
    EXPECT_EQ(bs_->file->bs->drv, &raw_->drv);
    EXPECT_EQ(bs_->file->role, BDRV_CHILD_FILTERED_PRIMARY);
    BdrvChild *test = bdrv_find_child(bs_, "test");
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->bs->drv, &test_->drv);
    EXPECT_EQ(test->role, BDRV_CHILD_DATA);
    EXPECT_TRUE(bs_->supported_write_flags & BDRV_REQ_UNCHANGED_DATA);
    EXPECT_TRUE(bs_->supported_zero_flags & BDRV_REQ_UNCHANGED_DATA);
    /* Each child got its part of the name. */
    EXPECT_EQ(test_block_driver_calls_starting(raw_, "bdrv_parse_filename"),
              std::vector<std::string>{"bdrv_parse_filename(raw.img)"});
    EXPECT_EQ(test_block_driver_calls_starting(test_, "bdrv_parse_filename"),
              std::vector<std::string>{"bdrv_parse_filename(test.img)"});

    /* Plain names of the children, as host files would have. */
    raw_->exact_filename = "raw.img";
    // The names are set after the open, so the node's own name changes when bdrv_refresh_filename
    // asks the children again.
    test_->exact_filename = "test.img";
    test_block_driver_fill(raw_, "bdrv_refresh_filename");
    test_block_driver_fill(test_, "bdrv_refresh_filename");
    bdrv_refresh_filename(bs_);
    EXPECT_STREQ(bs_->exact_filename, "blkverify:raw.img:test.img");
    EXPECT_STREQ(bs_->filename, "blkverify:raw.img:test.img");
}

TEST_F(BlkverifyTest, missing_image_fails_the_open)
{
    ErrorCatch e;
    // The raw child is complete, so the open fails for want of the test child alone.
    YDict *options = test_options(
        {{"driver", "blkverify"}, {"raw.driver", "verify-raw"}, {"raw.size", "1M"}});

    EXPECT_EQ(bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_NE(e.err, nullptr);
}

TEST_F(BlkverifyTest, plain_name_only_when_both_children_have_one_and_it_fits)
{
    static const struct {
        size_t raw_len; /* of the children's exact names; 0: none */
        size_t test_len;
        bool plain;
    } cases[] = {
        {7, 8, true},
        {0, 8, false},
        {7, 0, false},
        /* "blkverify:" and the second ':' are 11 characters; 4095 in all still fit. */
        {2000, 4095 - 11 - 2000, true},
        {2000, 4096 - 11 - 2000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.raw_len << ", " << c.test_len);
        // The children's names are in place before open(), and a length of 0 leaves that child
        // without a plain name.
        raw_->exact_filename = std::string(c.raw_len, 'r');
        test_->exact_filename = std::string(c.test_len, 't');
        test_block_driver_fill(raw_, "bdrv_refresh_filename");
        test_block_driver_fill(test_, "bdrv_refresh_filename");
        open();

        bdrv_refresh_filename(bs_);
        // For the longest case that fits, the sum is 10 + 2000 + 1 + 2084 = 4095 characters.
        std::string expected =
            "blkverify:" + raw_->exact_filename + ":" + test_->exact_filename;
        if (c.plain) {
            EXPECT_EQ(std::string(bs_->exact_filename), expected);
            EXPECT_EQ(std::string(bs_->filename), expected);
        } else {
            // Without a plain name, the node is still described by a json: name that spells out
            // its options.
            EXPECT_STREQ(bs_->exact_filename, "");
            EXPECT_EQ(std::string(bs_->filename).rfind("json:{", 0), 0u);
        }
        // Each case opens its own node, so this one must be released before the next open()
        // overwrites the pointers.
        detach();
    }
}

TEST_F(BlkverifyTest, dirname_fails_and_either_child_may_be_replaced)
{
    open();
    ErrorCatch e;

    EXPECT_EQ(bdrv_dirname(bs_, &e.err), nullptr);
    EXPECT_EQ(error_text(e.err), BLKVERIFY_MSG_NO_DIRNAME);

    // A node outside this graph, to show that the answer depends on the search through the two
    // children and isn't true for whatever node is asked about.
    BlockDriverState *other = null_node_open("null-co");
    EXPECT_TRUE(bdrv_recurse_can_replace(bs_, bs_->file->bs));
    EXPECT_TRUE(bdrv_recurse_can_replace(bs_, bdrv_find_child(bs_, "test")->bs));
    EXPECT_FALSE(bdrv_recurse_can_replace(bs_, other));
    bdrv_unref(other);
}

TEST_F(BlkverifyTest, writes_reach_both_children_flush_only_the_test_child)
{
    open();
    std::vector<uint8_t> data(512, 0x3C);

    EXPECT_EQ(bdrv_getlength(bs_), 2 * MiB); /* the test child's */
    EXPECT_EQ(bdrv_pwrite(root(), 4096, 512, data.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(test_block_driver_calls_starting(raw_, "bdrv_co_pwritev").size(), 1u);
    EXPECT_EQ(test_block_driver_calls_starting(test_, "bdrv_co_pwritev").size(), 1u);
    for (TestBlockDriver *t : {raw_, test_}) {
        std::vector<uint8_t> stored = test_block_driver_data(t);
        // The drivers started with empty data, so the store ends where the write ended, at 4096 +
        // 512 = 4608.
        ASSERT_EQ(stored.size(), 4096u + 512u);
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 4096, stored.end()), data);
    }

    EXPECT_EQ(bdrv_flush(bs_), 0);
    // The prefix also matches bdrv_co_flush_to_disk, which prepare() filled for this child, so a
    // count of 0 rules out both flush calls.
    EXPECT_EQ(test_block_driver_calls_starting(raw_, "bdrv_co_flush").size(), 0u);
    EXPECT_EQ(test_block_driver_calls_starting(test_, "bdrv_co_flush_to_disk").size(), 1u);

    /* Reading what both hold back verifies. */
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(bdrv_pread(root(), 4096, 512, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, data);
}

TEST_F(BlkverifyTest, failure_both_children_share_is_returned)
{
    open();
    std::vector<uint8_t> buf(512);
    // If the filter compared buffers in spite of the failures, it could end the program over
    // different data. Both sides fail with the same errno, so the results agree.
    set_data(raw_, std::vector<uint8_t>(8192, 0x11));
    set_data(test_, std::vector<uint8_t>(8192, 0x22));
    test_block_driver_fail(raw_, "bdrv_co_preadv", EIO);
    test_block_driver_fail(test_, "bdrv_co_preadv", EIO);

    /* The data differ, but nothing was read: no comparison, the error goes back. */
    EXPECT_EQ(bdrv_pread(root(), 4096, 512, buf.data(), BdrvRequestFlags(0)), -EIO);
}

/* A read run in a coroutine of the main context, counted each time it finishes. */
struct GatedRead {
    BdrvChild *child;
    std::vector<uint8_t> buf = std::vector<uint8_t>(512);
    int ret = 1;
    // A counter rather than a flag, so that a coroutine resumed twice would show as 2.
    int finished = 0;

    static void entry(void *opaque)
    {
        GatedRead *r = static_cast<GatedRead *>(opaque);
        // The graph lock is held for reading around the request, because the coroutine uses a
        // child of the graph and may be suspended in the middle.
        bdrv_graph_co_rdlock();
        r->ret = bdrv_co_pread(r->child, 4096, 512, r->buf.data(), BdrvRequestFlags(0));
        bdrv_graph_co_rdunlock();
        r->finished++;
    }
};

TEST_F(BlkverifyTest, caller_resumes_once_after_the_later_half)
{
    open();
    // Both children hold the same bytes over the range that is read, so the comparison passes and
    // just the timing matters.
    set_data(raw_, std::vector<uint8_t>(8192, 0x44));
    set_data(test_, std::vector<uint8_t>(8192, 0x44));

    // Runs once with the test child late and once with the raw child late, since the caller must
    // wait for whichever half comes last.
    for (TestBlockDriver *late : {test_, raw_}) {
        SCOPED_TRACE(late->format_name);
        GatedRead r{root()};
        // The gate has to be closed before the coroutine starts, or the read could pass before the
        // test looks.
        test_block_driver_close_gate(late, "bdrv_co_preadv");

        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(GatedRead::entry, &r));
        // Polls without blocking until nothing more happens, so the open half has finished and
        // what remains is waiting at the gate.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        /* The other half is done; the caller still waits for this one. */
        EXPECT_EQ(test_block_driver_parked(late, "bdrv_co_preadv"), 1u);
        EXPECT_EQ(r.finished, 0);

        test_block_driver_open_gate(late, "bdrv_co_preadv");
        while (r.finished == 0) {
            aio_poll(yova_get_aio_context(), true);
        }
        // Runs what is still pending after the first finish, so that a second resumption would
        // happen before the count is checked. r lives on this stack and must not be used after the
        // round.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        EXPECT_EQ(r.finished, 1);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.buf, std::vector<uint8_t>(512, 0x44));
    }
}

TEST_F(BlkverifyTest, one_child_at_once_the_other_after_a_latency)
{
    for (bool test_late : {true, false}) {
        SCOPED_TRACE(test_late ? "test child late" : "raw child late");
        // null-co leaves the buffer alone unless read-zeroes is on. With it on both sides, the two
        // halves hold equal, known bytes. The latency of 1000000 ns is one millisecond.
        const char *late =
            "{\"driver\": \"null-co\", \"read-zeroes\": true, \"latency-ns\": 1000000}";
        const char *soon = "{\"driver\": \"null-co\", \"read-zeroes\": true}";
        g_autofree char *json =
            g_strdup_printf("json:{\"driver\": \"blkverify\", \"raw\": %s, \"test\": %s}",
                            test_late ? soon : late, test_late ? late : soon);
        attach(bdrv_open(json, nullptr, nullptr, BDRV_O_RDWR, &error_abort));
        // Filled with a value other than zero, so the zeroes found afterwards must have come from
        // the read.
        std::vector<uint8_t> buf(512, 0xA5);

        int64_t start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
        EXPECT_EQ(bdrv_pread(root(), 0, 512, buf.data(), BdrvRequestFlags(0)), 0);
        // At least the slow child's latency has passed, whichever child that is: the result of the
        // quick one does not complete the request.
        EXPECT_GE(yova_clock_get_ns(YOVA_CLOCK_REALTIME) - start, 1000000);
        EXPECT_EQ(buf, std::vector<uint8_t>(512, 0));

        detach();
    }
}

/* ---- Mismatches end the program ---- */

TEST_F(BlkverifyTest, differing_data_end_the_program_at_the_first_differing_byte)
{
    open();
    std::vector<uint8_t> raw(8192, 0x55), test(8192, 0x55);
    // The bytes at 4101 and 4105 differ. The message must name the first, and as an offset in the
    // node, 4096 + 5, rather than as the position 5 in the buffer.
    test[4096 + 5] = 0x56;
    test[4096 + 9] = 0x57;
    set_data(raw_, raw);
    set_data(test_, test);
    std::vector<uint8_t> buf(1024);

    // The statement runs in a child process, so the exit with status 1 does not end the test
    // program. The message on the child's standard error is matched against the last argument.
    EXPECT_EXIT(bdrv_pread(root(), 4096, 1024, buf.data(), BdrvRequestFlags(0)),
                testing::ExitedWithCode(1),
                "blkverify: read offset=4096 bytes=1024 contents mismatch at offset 4101\n");
}

TEST_F(BlkverifyTest, differing_results_end_the_program)
{
    open();
    std::vector<uint8_t> buf(512);
    // The -5 is -EIO from the test child and the 0 is the raw child's success. A failure on one
    // side alone is a mismatch, unlike the shared failure that is handed back to the caller.
    static const struct {
        const char *slot;
        bool write;
        const char *line;
    } cases[] = {
        {"bdrv_co_preadv", false,
         "blkverify: read offset=4096 bytes=512 return value mismatch -5 != 0\n"},
        {"bdrv_co_pwritev", true,
         "blkverify: write offset=4096 bytes=512 return value mismatch -5 != 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The failure is injected inside the statement, hence in the child process, and the
        // parent's driver keeps working for the next case.
        EXPECT_EXIT(
            {
                /* The test child fails; the raw child's result comes second. */
                test_block_driver_fail(test_, c.slot, EIO);
                if (c.write) {
                    bdrv_pwrite(root(), 4096, 512, buf.data(), BdrvRequestFlags(0));
                } else {
                    bdrv_pread(root(), 4096, 512, buf.data(), BdrvRequestFlags(0));
                }
            },
            testing::ExitedWithCode(1), c.line);
    }
}

} // namespace

} // namespace blkverify_test
