/*
 * Block-status queries over test nodes whose driver answers from an
 * allocation map: the end of a node, nodes whose driver cannot tell
 * (protocol nodes and filters), chains whose lower layers are shorter, the
 * allocation depth, the zero tests, the probe-file and pass-through
 * questions a driver hands back, the block-status cache, and failures.
 * Every query goes through the synchronous wrappers from the main thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "tests/support/death-text.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-chain.h"
#include "tests/support/test-block-driver-gtest.h"

namespace block_status_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr int DATA = BDRV_BLOCK_DATA;
constexpr int ZERO = BDRV_BLOCK_ZERO;
constexpr int VALID = BDRV_BLOCK_OFFSET_VALID;
constexpr int ALLOC = BDRV_BLOCK_ALLOCATED;
constexpr int END = BDRV_BLOCK_EOF;
// Bits a driver may put in its own answer as a request to the block layer. The query helpers below
// check that neither one is left in what the caller gets.
constexpr int DRIVER_ONLY = BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_PROBE_FILE;
constexpr unsigned int FULL = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;

/* One query's whole answer. */
struct Answer {
    // A negative errno on failure, otherwise a mask of status bits.
    int ret;
    // How many bytes, counted from the queried offset, the answer holds for. It can be shorter
    // than the request.
    int64_t pnum;
    // Offset inside file. It is a real mapping when ret has the VALID bit; without that bit the
    // tests below still expect a plain 0 here.
    int64_t map;
    BlockDriverState *file;

    // Memberwise, so an expected answer must name the exact set of bits, and file is compared by
    // node identity rather than by name.
    bool operator==(const Answer &) const = default;
};

// Lets a failed comparison print readable values. The status is in hex so its bits can be told
// apart, and std::dec must follow because std::hex stays in force on the stream for the numbers
// after it.
std::ostream &operator<<(std::ostream &os, const Answer &a)
{
    return os << "{ret 0x" << std::hex << a.ret << std::dec << ", pnum " << a.pnum << ", map "
              << a.map << ", file " << (a.file ? bdrv_get_node_name(a.file) : "none") << "}";
}

Answer status_of(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    // The -1 values mark outputs the query did not write, so a missing write cannot pass for a
    // length or offset of 0.
    Answer a = {0, -1, -1, nullptr};
    a.ret = bdrv_block_status(bs, offset, bytes, &a.pnum, &a.map, &a.file);
    // The sign is tested first because a negative errno has most high bits set and would match the
    // mask by accident.
    EXPECT_FALSE(a.ret >= 0 && (a.ret & DRIVER_ONLY)) << "a driver-only bit reached the caller";
    return a;
}

// Same as status_of, but the query may go on down the backing chain. A null base lets it run to
// the bottom.
Answer status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset, int64_t bytes)
{
    Answer a = {0, -1, -1, nullptr};
    a.ret = bdrv_block_status_above(bs, base, offset, bytes, &a.pnum, &a.map, &a.file);
    EXPECT_FALSE(a.ret >= 0 && (a.ret & DRIVER_ONLY)) << "a driver-only bit reached the caller";
    return a;
}

/* The zero test has no synchronous form: a coroutine under the graph read lock. */
int is_zero_fast(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    // Written through the lambda's reference capture, so this relies on test_co_run having run the
    // coroutine to its end before it returns.
    int ret;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_is_zero_fast(bs, offset, bytes);
    });
    return ret;
}

// Provides one driver of each kind. The format driver starts with the block-status slot filled,
// while the protocol and filter drivers start without it; a test that wants another mix fills or
// empties slots itself.
class BlockStatus : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "bs-proto");
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "bs-fmt");
        test_block_driver_fill(fmt_.get(), "bdrv_co_block_status");
        flt_ = test_block_driver_make(TEST_DRIVER_FILTER, "bs-flt");
        test_block_driver_fill(flt_.get(), "bdrv_co_getlength");
    }

    // Nodes run on these drivers, so the tests and derived fixtures drop their nodes before these
    // members are destroyed.
    TestBlockDriverPtr proto_, fmt_, flt_;
};

TEST_F(BlockStatus, at_or_past_the_end_is_eof_with_length_zero)
{
    BlockDriverState *plain = test_node_new_sized(proto_.get(), "plain", 4096);
    BlockDriverState *fmt = test_node_new_sized(fmt_.get(), "fmt", 4096);
    // Drops the calls logged while the nodes were created, so the empty log expected at the end
    // speaks for the queries alone.
    test_block_calls_clear();

    for (BlockDriverState *bs : {plain, fmt}) {
        // The first offset past the last byte, an unaligned one just after it, and one far away.
        for (int64_t offset : {4096, 4097, 1 << 20}) {
            Answer a = status_of(bs, offset, 512);
            EXPECT_EQ(a.ret, END) << bdrv_get_node_name(bs) << " at " << offset;
            EXPECT_EQ(a.pnum, 0);
        }
    }
    /* Zero bytes inside the node: no status, no length. */
    EXPECT_EQ(status_of(fmt, 512, 0), (Answer{0, 0, 0, nullptr}));
    // The end check and the zero-length check both come before the driver is asked, even though
    // this driver has the slot.
    EXPECT_THAT(test_block_driver_calls(fmt_.get()), IsEmpty());
    bdrv_unref(plain);
    bdrv_unref(fmt);
}

TEST_F(BlockStatus, protocol_node_without_slot_is_data_mapped_onto_itself)
{
    BlockDriverState *bs = test_node_new_sized(proto_.get(), "p", 4096);
    int in_flight = bs->in_flight;

    // The request [100, 10100) is cut at the node's end: 4096 - 100 = 3996 bytes. The run touches
    // the end, so END is set; the next query stops at 1000 and must not have it.
    EXPECT_EQ(status_of(bs, 100, 10000), (Answer{DATA | ALLOC | VALID | END, 3996, 100, bs}));
    EXPECT_EQ(status_of(bs, 0, 1000), (Answer{DATA | ALLOC | VALID, 1000, 0, bs}));
    // The count is back at its starting value, so each of the two queries released what it took.
    EXPECT_EQ(bs->in_flight, (unsigned)in_flight);

    /* A format without the slot has no mapping to give. */
    test_block_driver_empty(fmt_.get(), "bdrv_co_block_status");
    BlockDriverState *f = test_node_new_sized(fmt_.get(), "f", 4096);
    // Without a mapping the outputs are still written: map becomes 0 and file null, not the -1
    // that status_of put in.
    EXPECT_EQ(status_of(f, 0, 1000), (Answer{DATA | ALLOC, 1000, 0, nullptr}));
    bdrv_unref(f);
    bdrv_unref(bs);
}

TEST_F(BlockStatus, filter_without_slot_answers_its_childs_status_at_the_same_offsets)
{
    BlockDriverState *child = test_node_new_sized(fmt_.get(), "child", 8192);
    BlockDriverState *filter = test_node_new_sized(flt_.get(), "filter", 8192);
    BdrvChild *edge = test_child_link(filter, child, "file", BDRV_CHILD_FILTERED_PRIMARY);
    // Long enough to hold the mapped range used below, [40960, 43008).
    BlockDriverState *other = test_node_new_sized(proto_.get(), "other", 65536);
    BdrvChild *file_edge = test_child_link(child, other, "file", BDRV_CHILD_IMAGE);
    // The child now has three runs: zeroes in [0, 1024), data in [1024, 3072) stored in "other",
    // and an unallocated tail up to 8192.
    test_node_set_status(child, 0, 1024, ZERO);
    test_node_set_status(child, 1024, 2048, DATA | VALID, other, 40960);

    // Covers the start and the inside of the three runs, with 8000 off the 512-byte grid. From a
    // non-zero offset the 8192 bytes overshoot the end, so the clamping is compared too.
    for (int64_t offset : {0, 512, 1024, 1536, 3072, 8000}) {
        Answer through = status_of(filter, offset, 8192);
        EXPECT_EQ(through, status_of(child, offset, 8192)) << "at " << offset;
    }
    // 1536 lies 512 bytes into the data run, so the mapping is 40960 + 512 = 41472 and 3072 - 1536
    // = 1536 bytes remain. The file reported is the child's, not the child itself.
    EXPECT_EQ(status_of(filter, 1536, 8192),
              (Answer{DATA | VALID | ALLOC, 1536, 41472, other}));
    EXPECT_EQ(status_of(filter, 3072, 8192).ret, ZERO | END);

    // The edges go first, while the nodes at both ends still exist.
    test_child_unlink(edge);
    test_child_unlink(file_edge);
    bdrv_unref(filter);
    bdrv_unref(child);
    bdrv_unref(other);
}

TEST_F(BlockStatus, one_layer_counts_itself_in_flight_while_asking_the_driver)
{
    // Static because the slot is a plain function pointer: a lambda with captures would not
    // convert to one, and a static local needs no capture.
    static unsigned seen;
    fmt_->drv.bdrv_co_block_status = [](BlockDriverState *bs, unsigned int mode, int64_t offset,
                                        int64_t bytes, int64_t *pnum, int64_t *map,
                                        BlockDriverState **file) {
        seen = bs->in_flight;
        // Hands over to the usual slot, so the node still answers from its allocation map.
        return test_block_status_slot(bs, mode, offset, bytes, pnum, map, file);
    };
    BlockDriverState *bs = test_node_new_sized(fmt_.get(), "n", 4096);

    status_of(bs, 0, 4096);
    // Exactly one reference is held while the driver runs, and it is gone once the query returns.
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(bs->in_flight, 0u);
    bdrv_unref(bs);
}

TEST_F(BlockStatus, query_is_widened_to_the_alignment_and_cut_back)
{
    BlockDriverState *bs = test_node_new_sized(fmt_.get(), "n", 8192);
    test_node_set_status(bs, 0, 4096, DATA | VALID);
    test_block_calls_clear();

    /* Asked [700, 1700): the driver sees [512, 2048) and answers the whole run. */
    EXPECT_EQ(status_of(bs, 700, 1000), (Answer{DATA | VALID | ALLOC, 1000, 700, bs}));
    /* A hole without backing reads as zeroes; the driver saw [4608, 6144). */
    Answer hole = status_of(bs, 5000, 1000);
    EXPECT_EQ(hole.ret, ZERO);
    EXPECT_EQ(hole.pnum, 1000);
    // Exact list and order: one driver call for each query, with the widened offset and length.
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                ElementsAre("bdrv_co_block_status(n, 0x6, 512, 1536)",
                            "bdrv_co_block_status(n, 0x6, 4608, 1536)"));
    bdrv_unref(bs);
}

/* ---- Chains ---- */

/* top (8 KiB) -> mid (8 KiB) -> base (4 KiB). */
class StatusChain : public BlockStatus {
protected:
    void SetUp() override
    {
        BlockStatus::SetUp();
        chain_ = std::make_unique<TestChain>(
            fmt_.get(), std::initializer_list<std::pair<const char *, int64_t>>{
                            {"top", 8192}, {"mid", 8192}, {"base", 4096}});
        // No range is allocated in two layers: mid has [0, 1024), top [1024, 2048) and base [2048,
        // 4096). [4096, 8192) is allocated nowhere and lies past the end of base.
        test_node_set_status(mid(), 0, 1024, DATA);
        test_node_set_status(top(), 1024, 1024, DATA);
        test_node_set_status(base(), 2048, 2048, DATA);
    }

    void TearDown() override
    {
        // Done by hand because members are destroyed after TearDown has finished; the nodes have
        // to go before the parent fixture is torn down.
        chain_.reset();
        BlockStatus::TearDown();
    }

    BlockDriverState *top() { return (*chain_)[0]; }
    BlockDriverState *mid() { return (*chain_)[1]; }
    BlockDriverState *base() { return (*chain_)[2]; }

    std::unique_ptr<TestChain> chain_;
};

TEST_F(StatusChain, lower_layer_shorter_than_the_top_reads_zero_beyond_its_end)
{
    Answer a = status_above(top(), nullptr, 4096, 4096);
    // The zeroes past the short layer's end count as allocated in that layer, hence ALLOC and file
    // == base(), though there is no VALID bit and so no mapping.
    EXPECT_EQ(a.ret, ZERO | ALLOC | END);
    EXPECT_EQ(a.pnum, 4096);
    EXPECT_EQ(a.file, base());

    /* The whole chain, run by run. */
    std::vector<std::pair<int, int64_t>> runs;
    for (int64_t offset = 0; offset < 8192;) {
        Answer r = status_above(top(), nullptr, offset, 8192 - offset);
        // An assertion rather than an expectation: with a length of 0 the loop would not advance.
        ASSERT_GT(r.pnum, 0);
        runs.emplace_back(r.ret, r.pnum);
        offset += r.pnum;
    }
    // The first two runs have equal bits but stay apart because different layers hold them. The
    // third ends at base's own end, 4096, without END, since END refers to the end of top.
    EXPECT_THAT(runs, ElementsAre(std::pair(DATA | ALLOC, 1024), std::pair(DATA | ALLOC, 1024),
                                  std::pair(DATA | ALLOC, 2048),
                                  std::pair(ZERO | ALLOC | END, 4096)));
}

// The result counts layers from 1 at the top, so mid is 2 and base is 3; 0 means no layer in the
// searched part allocates the range.
TEST_F(StatusChain, is_allocated_above_gives_the_depth_of_the_allocating_layer)
{
    struct Case {
        BlockDriverState *base;
        bool include_base;
        int64_t offset;
        int depth;
        int64_t pnum;
    };
    // With mid excluded as base, just top is searched: offset 0 gives depth 0 for the 1024 bytes
    // up to top's data, and offset 2048 gives 0 for the remaining 8192 - 2048 = 6144. Including
    // mid turns the answer at 0 into 2. Offset 4096 gives 3 because zeroes past base's end belong
    // to base.
    const Case cases[] = {
        {nullptr, false, 0, 2, 1024},    {nullptr, false, 1024, 1, 1024},
        {nullptr, false, 2048, 3, 2048}, {nullptr, false, 4096, 3, 4096},
        {mid(), false, 0, 0, 1024},      {mid(), true, 0, 2, 1024},
        {mid(), false, 2048, 0, 6144},   {base(), true, 2048, 3, 2048},
    };
    for (const Case &c : cases) {
        int64_t pnum = -1;
        EXPECT_EQ(bdrv_is_allocated_above(top(), c.base, c.include_base, c.offset,
                                          8192 - c.offset, &pnum),
                  c.depth)
            << "at " << c.offset << " base " << (c.base ? bdrv_get_node_name(c.base) : "none")
            << (c.include_base ? " included" : "");
        EXPECT_EQ(pnum, c.pnum) << "at " << c.offset;
    }

    /* The node alone. */
    int64_t pnum = -1;
    EXPECT_EQ(bdrv_is_allocated(top(), 0, 8192, &pnum), 0);
    EXPECT_EQ(pnum, 1024);
    // A null length pointer is accepted, and the result is a plain 1, not a status bit. The
    // request runs past the end on purpose.
    EXPECT_EQ(bdrv_is_allocated(top(), 1024, 8192, nullptr), 1);
}

TEST_F(StatusChain, node_alone_stops_at_its_backing_node)
{
    /* Unallocated in top: not zero, since the backing node reaches that far. */
    Answer a = status_of(top(), 0, 8192);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.pnum, 1024);
    /* Beyond the base's end, top's unallocated run reads as zeroes (full mode only). */
    a = status_of(mid(), 4096, 4096);
    // No ALLOC here, unlike the walk down the whole chain: mid alone does not allocate these
    // bytes.
    EXPECT_EQ(a.ret, ZERO | END);
    int64_t pnum;
    // Same range in allocation mode: the zero bit is not worked out, so END is what remains.
    EXPECT_EQ(bdrv_common_block_status_above(mid(), base(), false, BDRV_BLOCK_ALLOCATED, 4096,
                                             4096, &pnum, nullptr, nullptr, nullptr),
              END);
    /* The node itself excluded as base: nothing asked. */
    test_block_calls_clear();
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int depth = -1;
    EXPECT_EQ(bdrv_common_block_status_above(top(), top(), false, FULL, 0, 4096, &pnum, nullptr,
                                             nullptr, &depth),
              0);
    // With no layer to ask, the whole request is reported as unallocated instead of a length of 0,
    // so a caller that advances by pnum still moves on.
    EXPECT_EQ(pnum, 4096);
    EXPECT_EQ(depth, 0);
    EXPECT_THAT(test_block_calls(), IsEmpty());
}

TEST_F(StatusChain, failures_are_returned_with_length_zero)
{
    // The error is given as a positive errno and comes back negated; setting 0 later removes the
    // failure.
    test_block_driver_fail(fmt_.get(), "bdrv_co_block_status", EIO);
    int64_t pnum = -1;
    EXPECT_EQ(bdrv_block_status_above(top(), nullptr, 0, 4096, &pnum, nullptr, nullptr), -EIO);
    EXPECT_EQ(pnum, 0);
    EXPECT_EQ(bdrv_is_allocated_above(top(), nullptr, false, 0, 4096, &pnum), -EIO);
    EXPECT_EQ(is_zero_fast(top(), 0, 4096), -EIO);
    test_block_driver_fail(fmt_.get(), "bdrv_co_block_status", 0);

    // With a variable length the query has to ask the driver for the length first, so a failing
    // getlength ends it with that error.
    top()->bl.variable_length = true;
    test_block_driver_fail(fmt_.get(), "bdrv_co_getlength", ENOMEDIUM);
    EXPECT_EQ(bdrv_block_status(top(), 0, 4096, &pnum, nullptr, nullptr), -ENOMEDIUM);
    EXPECT_EQ(pnum, 0);
    test_block_driver_fail(fmt_.get(), "bdrv_co_getlength", 0);
    top()->bl.variable_length = false;
    // The failing paths must release the in-flight count as well.
    EXPECT_EQ(top()->in_flight, 0u);
}

/* ---- Zero tests ---- */

TEST_F(BlockStatus, is_zero_fast)
{
    BlockDriverState *bs = test_node_new_sized(fmt_.get(), "n", 16384);
    // Resulting layout: zeroes in [0, 4096), unallocated [4096, 8192), data [8192, 12288),
    // unallocated [12288, 16384).
    test_node_set_status(bs, 0, 4096, ZERO);
    test_node_set_status(bs, 8192, 4096, DATA);

    // An empty range counts as zero whatever its offset, even far past the end of the node.
    EXPECT_EQ(is_zero_fast(bs, 0, 0), 1);
    EXPECT_EQ(is_zero_fast(bs, 1 << 30, 0), 1);
    /* Zero, then unallocated without backing: zero as well. */
    EXPECT_EQ(is_zero_fast(bs, 0, 8192), 1);
    // [4096, 12288) starts with a hole but runs into the data at 8192, so one non-zero run decides
    // against the whole range.
    EXPECT_EQ(is_zero_fast(bs, 4096, 8192), 0);
    EXPECT_EQ(is_zero_fast(bs, 12288, 4096), 1);
    /* Past the end nothing is known. */
    EXPECT_EQ(is_zero_fast(bs, 12288, 8192), 0);
    bdrv_unref(bs);
}

TEST_F(BlockStatus, is_all_zeroes_reads_a_short_leading_data_run)
{
    // The zero test has to read data through the driver here, so the I/O slots are needed besides
    // block status.
    test_block_driver_fill_io(fmt_.get(), TEST_IO_PART);
    BlockDriverState *bs = test_node_new_sized(fmt_.get(), "z", 1 << 20);
    auto all_zeroes = [bs] {
        int ret;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_is_all_zeroes(bs);
        });
        return ret;
    };

    /* 64 KiB of data that read as zeroes, the rest unallocated without backing. */
    test_node_set_status(bs, 0, 65536, DATA);
    EXPECT_EQ(all_zeroes(), 1);
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                testing::Contains("bdrv_co_preadv_part(z, 0, 65536, 0, 1, 0x0)"));
    // A single non-zero byte at index 100 must be found, so looking at the first few bytes would
    // not be enough.
    fmt_->data.assign(101, 0);
    fmt_->data[100] = 1;
    EXPECT_EQ(all_zeroes(), 0);

    /* A data run longer than 128 KiB is not read. */
    test_block_calls_clear();
    test_node_set_status(bs, 0, 0x20000 + 512, DATA);
    EXPECT_EQ(all_zeroes(), 0);
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                testing::Not(testing::Contains(testing::StartsWith("bdrv_co_preadv_part"))));

    /* A zero first run: the rest decides. */
    test_node_set_status(bs, 0, 0x20000 + 512, ZERO);
    EXPECT_EQ(all_zeroes(), 1);
    // 512 bytes of data at 256 KiB, behind the zero run, are enough to change the answer.
    test_node_set_status(bs, 0x40000, 512, DATA);
    EXPECT_EQ(all_zeroes(), 0);
    bdrv_unref(bs);
}

TEST_F(BlockStatus, file_backed_node_answers_from_data_extents_and_holes)
{
    TempDir dir;
    std::string path = dir.path("extents.img");
    constexpr int64_t MIB = 1 << 20;
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Whole 4 KiB blocks, so that data and holes meet on a file system block boundary; the
        // expected lengths depend on holes being reported that finely.
        std::vector<uint8_t> block(4096, 0xa5);
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), 4096);
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), MIB), 4096);
        // Grows the file without writing, which leaves holes in [4096, 1 MiB) and [1 MiB + 4096, 2
        // MiB).
        ASSERT_EQ(ftruncate(fd, 2 * MIB), 0);
        close(fd);
    }
    test_block_driver_fill_io(proto_.get(), TEST_IO_PART);
    test_block_driver_fill(proto_.get(), "bdrv_co_block_status");
    test_block_driver_set_file(proto_.get(), path.c_str());
    BlockDriverState *bs = test_node_new_sized(proto_.get(), "f", 2 * MIB);

    EXPECT_EQ(status_of(bs, 0, 2 * MIB), (Answer{DATA | VALID | ALLOC, 4096, 0, bs}));
    // The hole ends where the second block starts: 1048576 - 4096 = 1044480 bytes. Holes of a
    // protocol node keep ALLOC and a mapping, unlike the holes of a format node above.
    EXPECT_EQ(status_of(bs, 4096, 2 * MIB),
              (Answer{ZERO | VALID | ALLOC, MIB - 4096, 4096, bs}));
    EXPECT_EQ(status_of(bs, MIB, MIB), (Answer{DATA | VALID | ALLOC, 4096, MIB, bs}));
    EXPECT_EQ(status_of(bs, MIB + 4096, MIB),
              (Answer{ZERO | VALID | ALLOC | END, MIB - 4096, MIB + 4096, bs}));
    bdrv_unref(bs);
}

/* ---- Questions a driver hands back ---- */

/* A format node "img" over a protocol node "file" (16 KiB) whose driver has the slot. */
class FileQuestions : public BlockStatus {
protected:
    void SetUp() override
    {
        BlockStatus::SetUp();
        // The questions go to the file node, so its driver must be able to tell data from zeroes.
        test_block_driver_fill(proto_.get(), "bdrv_co_block_status");
        file_ = test_node_new_sized(proto_.get(), "file", 16384);
        img_ = test_node_new_sized(fmt_.get(), "img", 16384);
        edge_ = test_child_link(img_, file_, "file", BDRV_CHILD_IMAGE);
        test_node_refresh(img_);
    }

    void TearDown() override
    {
        test_child_unlink(edge_);
        bdrv_unref(img_);
        bdrv_unref(file_);
        BlockStatus::TearDown();
    }

    BlockDriverState *file_, *img_;
    BdrvChild *edge_;
};

TEST_F(FileQuestions, probe_file_adds_the_zero_bit_or_shortens_the_run)
{
    constexpr int MAPPED = DATA | VALID | ALLOC;
    test_node_set_status(img_, 0, 8192, DATA | VALID | BDRV_BLOCK_PROBE_FILE, file_, 0);
    // Maps [8192, 12288) of the image to offset 16384, the first byte past the end of the file
    // node.
    test_node_set_status(img_, 8192, 4096, DATA | VALID | BDRV_BLOCK_PROBE_FILE, file_, 16384);

    /* The file reads as zeroes there. */
    test_node_set_status(file_, 0, 4096, ZERO | VALID);
    // The image's run is 8192 bytes, but the file vouches for zeroes in 4096 of them, so the
    // answer is cut to that length.
    EXPECT_EQ(status_of(img_, 0, 8192), (Answer{MAPPED | ZERO, 4096, 0, file_}));
    /* The file has data for 2 KiB: the run gets that short, without the zero bit. */
    test_node_set_status(file_, 0, 4096, DATA | VALID);
    // Overrides the second half of the range set just before, which leaves data in [0, 2048).
    test_node_set_status(file_, 2048, 2048, ZERO | VALID);
    EXPECT_EQ(status_of(img_, 0, 8192), (Answer{MAPPED, 2048, 0, file_}));
    /* Mapped beyond the file's end: zeroes. */
    EXPECT_EQ(status_of(img_, 8192, 4096), (Answer{MAPPED | ZERO, 4096, 16384, file_}));
    /* A failing question to the file changes nothing. */
    test_block_driver_fail(proto_.get(), "bdrv_co_block_status", EIO);
    // The image's own answer stands: full length, no zero bit, and no error for the caller.
    EXPECT_EQ(status_of(img_, 4096, 4096), (Answer{MAPPED, 4096, 4096, file_}));
    test_block_driver_fail(proto_.get(), "bdrv_co_block_status", 0);
    /* Only the full mode asks the file. */
    test_block_calls_clear();
    int64_t pnum;
    // Passing the node as its own included base limits the query to this one layer.
    EXPECT_EQ(bdrv_common_block_status_above(img_, img_, true, BDRV_BLOCK_ALLOCATED, 0, 8192,
                                             &pnum, nullptr, nullptr, nullptr),
              MAPPED);
    EXPECT_THAT(test_block_driver_calls(proto_.get()), IsEmpty());
}

TEST_F(FileQuestions, passthrough_answers_the_file_nodes_status_at_the_mapped_offset)
{
    test_node_set_status(img_, 0, 4096, BDRV_BLOCK_PASSTHROUGH | VALID, file_, 8192);
    test_node_set_status(file_, 8192, 1024, ZERO | VALID);
    test_node_set_status(file_, 9216, 8192 - 1024, DATA | VALID);

    // The image says neither data nor zero; those bits come from the file. Image offset 0 maps to
    // 8192, where the file's zero run is 1024 long, so 4096 requested bytes give 1024.
    EXPECT_EQ(status_of(img_, 0, 4096), (Answer{ZERO | VALID | ALLOC, 1024, 8192, file_}));
    // 8192 + 1024 = 9216 falls in the file's data run of 7168 bytes, which covers the whole
    // request.
    EXPECT_EQ(status_of(img_, 1024, 3072), (Answer{DATA | VALID | ALLOC, 3072, 9216, file_}));
}

/* ---- The block-status cache ---- */

TEST_F(BlockStatus, full_query_on_a_protocol_node_fills_the_cache)
{
    test_block_driver_fill(proto_.get(), "bdrv_co_block_status");
    BlockDriverState *bs = test_node_new_sized(proto_.get(), "p", 1 << 20);
    test_node_set_status(bs, 0, 65536, DATA | VALID);

    /* Zero-only and allocation modes leave the cache alone. */
    int64_t pnum;
    bdrv_common_block_status_above(bs, nullptr, false, BDRV_BLOCK_ZERO, 4096, 512, &pnum,
                                   nullptr, nullptr, nullptr);
    EXPECT_FALSE(bdrv_bsc_is_data(bs, 4096, nullptr));

    EXPECT_EQ(status_of(bs, 4096, 512), (Answer{DATA | VALID | ALLOC, 512, 4096, bs}));
    EXPECT_TRUE(bdrv_bsc_is_data(bs, 4096, &pnum));
    // The caller asked for 512 bytes, yet the cache holds the driver's whole run up to 65536, so
    // 61440 bytes are known from 4096 on.
    EXPECT_EQ(pnum, 65536 - 4096);

    test_block_calls_clear();
    EXPECT_EQ(status_of(bs, 8192, 4096), (Answer{DATA | VALID | ALLOC, 4096, 8192, bs}));
    // An unaligned offset is served too, cut at the end of the cached run: 65536 - 60000 = 5536
    // bytes.
    EXPECT_EQ(status_of(bs, 60000, 1 << 20),
              (Answer{DATA | VALID | ALLOC, 65536 - 60000, 60000, bs}));
    EXPECT_THAT(test_block_driver_calls(proto_.get()), IsEmpty());

    /* Outside the cached run the driver is asked again. */
    EXPECT_EQ(status_of(bs, 65536, 512).ret, 0);
    EXPECT_THAT(test_block_driver_calls(proto_.get()),
                ElementsAre("bdrv_co_block_status(p, 0x6, 65536, 512)"));
    bdrv_unref(bs);
}

TEST_F(FileQuestions, node_with_children_does_not_use_the_cache)
{
    // Data mapped onto the node itself at equal offsets, like the run that gets cached for the
    // protocol node above; here the node also has a child.
    test_node_set_status(img_, 0, 8192, DATA | VALID, img_, 0);
    status_of(img_, 0, 4096);
    EXPECT_FALSE(bdrv_bsc_is_data(img_, 0, nullptr));
    test_block_calls_clear();
    status_of(img_, 0, 4096);
    // The repeated query reaches the driver again instead of being answered from memory.
    EXPECT_EQ(test_block_driver_calls(fmt_.get()).size(), 1u);
}

TEST_F(BlockStatus, answer_off_the_alignment_is_a_programming_error)
{
    BlockDriverState *bs = test_node_new_sized(fmt_.get(), "n", 4096);
    // 100 is no multiple of the 512-byte alignment, and a driver's length must be one.
    test_node_set_status(bs, 0, 100, DATA);
    // The statement runs in a child process, so the abort leaves the node here intact for the next
    // case and the final unref.
    EXPECT_DEATH(status_of(bs, 0, 4096), "YOVA_IS_ALIGNED");
    // Probing the file needs a mapped offset to look at, so the request bit without the VALID bit
    // is refused, even with an aligned length.
    test_node_set_status(bs, 0, 512, DATA | BDRV_BLOCK_PROBE_FILE);
    EXPECT_DEATH(status_of(bs, 0, 4096), death_text("ret & BDRV_BLOCK_OFFSET_VALID"));
    bdrv_unref(bs);
}

} // namespace

} // namespace block_status_test
