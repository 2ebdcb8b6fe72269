/*
 * The compress filter over a test format node "child" (1 MiB, 512-byte
 * requests) whose compressed-write slots and cluster size each test
 * chooses, under a backend that writes: which children it accepts, the
 * request alignment it takes from the cluster size, and what reaches the
 * child for each kind of request (only data writes are compressed, whole
 * clusters at a time).
 */
#include "block/filters/compress.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/filters/compress-messages.h"
#include "block/graph/graph-edits.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"

namespace compress_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Test geometry: the child spans sixteen of these clusters, since 1048576 / 65536 = 16, and each
// is 128 of the 512-byte requests the child takes.
constexpr int64_t CLUSTER = 65536;
constexpr int64_t CHILD_SIZE = 1024 * 1024;

// SetUp prepares the child's driver variant but opens nothing, so a test can still change slots,
// limits and cluster size before open() builds the child and the filter above it.
class CompressTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "compress-child");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        // These slots are filled for each test; the two compressed-write slots are left out on
        // purpose, because a test has to choose them to decide whether the filter accepts the
        // child.
        for (const char *slot : {"bdrv_co_get_info", "bdrv_co_pwrite_zeroes",
                                 "bdrv_co_pdiscard", "bdrv_refresh_limits"}) {
            test_block_driver_fill(t_.get(), slot);
        }
        t_->limits.request_alignment = 512;
        t_->supported_zero_flags = BDRV_REQ_MASK;
    }

    void TearDown() override
    {
        // The backend goes first as it holds the filter and, through it, the child. The variant is
        // freed last, because the child node runs on the driver it owns.
        blk_unref(blk_);
        bdrv_unref(child_);
        t_.reset();
        BlockGraphTest::TearDown();
    }

    // Builds the child, then the filter over it by node name. With the default errp a refusal
    // aborts the test; a test that expects one passes its own error and gets null back. child_ is
    // set either way and still has to be released.
    BlockBackend *open(Error **errp = &error_abort)
    {
        child_ = test_node_new_sized(t_.get(), "child", CHILD_SIZE);
        /* Discards reach a driver only on nodes opened to pass them on. */
        child_->open_flags |= BDRV_O_DISCARD_UNMAP;
        blk_ = blk_new_open(
            nullptr, nullptr,
            test_options(
                {{"driver", "compress"}, {"file", "child"}, {BDRV_OPT_DISCARD, "unmap"}}),
            BDRV_O_RDWR, errp);
        // Opening queries the child too, so the log is emptied here and a test sees just the calls
        // its own requests cause.
        test_block_calls_clear();
        return blk_;
    }

    std::vector<std::string> child_calls(const char *prefix)
    {
        return test_block_driver_calls_starting(t_.get(), prefix);
    }

    TestBlockDriverPtr t_;
    BlockDriverState *child_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(CompressTest, host_file_child_is_refused_and_nothing_stays_open)
{
    TempDir dir;
    std::string path = dir.path("img");
    // The image exists, though empty, so the expected error comes from the filter refusing the
    // driver and not from a missing file.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));

    ErrorCatch e;
    BlockBackend *blk = blk_new_open(
        nullptr, nullptr,
        test_options(
            {{"driver", "compress"}, {"file.driver", "file"}, {"file.filename", path.c_str()}}),
        BDRV_O_RDWR, &e.err);
    EXPECT_EQ(blk, nullptr);
    EXPECT_EQ(e.text(), string_printf(COMPRESS_MSG_NOT_SUPPORTED, "file"));
}

TEST_F(CompressTest, either_compressed_slot_is_enough)
{
    static const struct {
        const char *slot; /* null: neither */
        bool opens;
    } cases[] = {
        {"bdrv_co_pwritev_compressed_part", true},
        {"bdrv_co_pwritev_compressed", true},
        {nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot ? c.slot : "none");
        // Both slots are emptied on each turn because the variant is shared by the cases;
        // otherwise the slot of an earlier case would let the last one open.
        test_block_driver_empty(t_.get(), "bdrv_co_pwritev_compressed_part");
        test_block_driver_empty(t_.get(), "bdrv_co_pwritev_compressed");
        if (c.slot) {
            test_block_driver_fill(t_.get(), c.slot);
        }
        ErrorCatch e;
        EXPECT_EQ(open(&e.err) != nullptr, c.opens);
        EXPECT_EQ(e.text(), c.opens
                                ? TEST_NO_ERROR
                                : string_printf(COMPRESS_MSG_NOT_SUPPORTED, "compress-child"));
        // open() overwrites both pointers, so each turn gives up its references first. The nulls
        // keep TearDown from releasing them a second time.
        blk_unref(blk_);
        blk_ = nullptr;
        bdrv_unref(child_);
        child_ = nullptr;
    }
}

TEST_F(CompressTest, data_writes_become_whole_compressed_clusters)
{
    test_block_driver_fill(t_.get(), "bdrv_co_pwritev_compressed_part");
    t_->info.cluster_size = CLUSTER;
    open();
    EXPECT_EQ(blk_bs(blk_)->bl.request_alignment, (uint32_t)CLUSTER);

    std::vector<uint8_t> buf(4096, 0x3c);
    // The write covers 4096 to 8191, less than the 65536 alignment. It is therefore padded to the
    // cluster 0 to 65535: one read of the whole cluster, then one compressed write of it.
    ASSERT_EQ(blk_pwrite(blk_, 4096, 4096, buf.data(), BdrvRequestFlags(0)), 0);

    EXPECT_THAT(child_calls("bdrv_co_preadv"),
                ElementsAre(StartsWith("bdrv_co_preadv_part(child, 0, 65536, ")));
    EXPECT_THAT(child_calls("bdrv_co_pwritev"),
                ElementsAre(StartsWith("bdrv_co_pwritev_compressed_part(child, 0, 65536, ")));
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
    ASSERT_GE(data.size(), (size_t)CLUSTER);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 4096, data.begin() + 8192), buf);
    // The bytes before the guest's data come from the padding read and must return unchanged, here
    // as zeros.
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4096),
              std::vector<uint8_t>(4096, 0));
}

TEST_F(CompressTest, reads_zero_writes_and_discards_pass_as_they_are)
{
    test_block_driver_fill(t_.get(), "bdrv_co_pwritev_compressed");
    t_->info.cluster_size = CLUSTER;
    open();
    std::vector<uint8_t> buf(CLUSTER);

    // The three requests are whole clusters at 65536, 131072 and 196608, so none needs padding and
    // each must show up at the child as exactly one call with the same range.
    ASSERT_EQ(blk_pread(blk_, CLUSTER, CLUSTER, buf.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 2 * CLUSTER, CLUSTER, BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pdiscard(blk_, 3 * CLUSTER, CLUSTER, BdrvRequestFlags(0)), 0);

    EXPECT_THAT(child_calls("bdrv_co_p"),
                ElementsAre("bdrv_co_preadv_part(child, 65536, 65536, 0, 1, 0x0)",
                            "bdrv_co_pwrite_zeroes(child, 131072, 65536, 0x2)",
                            "bdrv_co_pdiscard(child, 196608, 65536)"));
}

/* bdrv_append refreshes the limits of the node it covers with the graph writer lock held. */
TEST_F(CompressTest, limits_refresh_under_the_writer_lock_asks_the_child)
{
    test_block_driver_fill(t_.get(), "bdrv_co_pwritev_compressed_part");
    t_->info.cluster_size = CLUSTER;
    open();
    BlockDriverState *compress = blk_bs(blk_);
    TestBlockDriverPtr overlay_t =
        test_block_driver_make(TEST_DRIVER_FORMAT, "compress-overlay");
    test_block_driver_fill(overlay_t.get(), "bdrv_child_perm");
    BlockDriverState *overlay = test_node_new_sized(overlay_t.get(), "overlay", CHILD_SIZE);
    // The size changes after the filter has opened. An alignment of 131072 further down can then
    // come just from a new query to the child, not from the value of 65536 taken at open.
    t_->info.cluster_size = 2 * CLUSTER;
    test_block_calls_clear();

    ASSERT_EQ(bdrv_append(overlay, compress, &error_abort), 0);
    EXPECT_EQ(compress->bl.request_alignment, (uint32_t)(2 * CLUSTER));
    EXPECT_THAT(child_calls("bdrv_co_get_info"), ElementsAre("bdrv_co_get_info(child)"));
    EXPECT_EQ(blk_bs(blk_), overlay);
    // Gives up the test's own reference; the backend now sits on the overlay and keeps it alive
    // until it is released below.
    bdrv_unref(overlay);
    /* The overlay's driver goes with this scope: so must the backend that holds it. */
    blk_unref(blk_);
    blk_ = nullptr;
}

/* Without a cluster size the filter imposes nothing: the child pads its own requests. */
TEST_F(CompressTest, no_cluster_size_leaves_alignment_to_the_child)
{
    test_block_driver_fill(t_.get(), "bdrv_co_pwritev_compressed_part");
    t_->limits.request_alignment = 4096;
    t_->info.cluster_size = 0;
    open();
    EXPECT_EQ(blk_bs(blk_)->bl.request_alignment, 1u);

    std::vector<uint8_t> buf(512, 0x3c);
    // The offset is a multiple of 4096 but the length is 512. The filter, with alignment 1, passes
    // the request on as it is, and the child's own limit widens it to 4096 bytes.
    ASSERT_EQ(blk_pwrite(blk_, 4096, 512, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_THAT(child_calls("bdrv_co_pwritev"),
                ElementsAre(StartsWith("bdrv_co_pwritev_compressed_part(child, 4096, 4096, ")));
}

} // namespace

} // namespace compress_test
