/*
 * qcow2 reference counts over images the fixture module writes: the
 * packing of all seven widths against the module's packer, reading and
 * changing counts with their limits and undo, freed clusters leaving the
 * caches, new refcount blocks and tables, the free-cluster search,
 * compressed payload packing, discards, a snapshot's references, the
 * check's in-memory array and the clean and consistent marks. After a
 * sequence, the module's decoder reads the counts back from the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yobject-json.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"

namespace qcow2_refcount_test {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Takes two hex digits a byte. An empty string gives an empty vector, and an odd last digit is
// dropped because a pair must lie wholly inside the string.
std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Setter and getter are each checked against bytes packed outside the driver, so a mistake the two
// share, such as a swapped byte or bit order, can't cancel out as it would in a plain round trip.
TEST(Qcow2RefcountPacking, every_width_packs_like_the_fixture_module)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    constexpr int BYTES = 64;
    std::mt19937_64 rng(71);
    for (int order = 0; order <= 6; order++) {
        SCOPED_TRACE(order);
        const int bits = 1 << order;
        // 64 bytes are 512 bits: order 0 gives 512 counts of one bit, order 4 gives 32 of 16 bits,
        // and order 6 gives 8 of 64 bits.
        const int n = BYTES * 8 / bits;
        // Shifting a 64-bit one by 64 is undefined, so the widest counts get their limit spelled
        // out. For the others the shift gives it: order 2 has a limit of 15, order 4 of 65535.
        const uint64_t limit = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
        std::vector<uint64_t> counts(n);
        std::string json = "[";
        for (int i = 0; i < n; i++) {
            /* The largest count at both ends, small ones and random ones between. */
            counts[i] = i == 0 || i == n - 1 ? limit : i % 3 == 0 ? i % 2 : rng() & limit;
            json += (i ? "," : "") + std::to_string(counts[i]);
        }
        json += "]";
        PeerResult r = run_format_fixture(
            "qcow2", {"refblock", std::to_string(order), std::to_string(BYTES), json});
        ASSERT_TRUE(r.ok()) << r;
        // Only the first line of the output is the packed block. The size check that follows makes
        // short or odd output fail before any index reaches past the end.
        std::vector<uint8_t> want = from_hex(r.out.substr(0, r.out.find('\n')));
        ASSERT_EQ(want.size(), (size_t)BYTES);

        std::vector<uint8_t> block(BYTES, 0);
        for (int i = 0; i < n; i++) {
            qcow2_set_refcount_funcs[order](block.data(), i, counts[i]);
        }
        EXPECT_EQ(block, want);
        // The getter reads the module's bytes rather than the block the setter filled, so a
        // failure here points at the getter alone.
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(qcow2_get_refcount_funcs[order](want.data(), i), counts[i]) << i;
        }

        /* A setter changes only its own bits: from all ones, and back. */
        std::vector<uint8_t> ones(BYTES, 0xff);
        // Indexes 0 and 1 share a byte in the widths below 8 bits, where a wrong mask would spill
        // into the neighbour. The other two probe the middle and the last slot: with order 6 and n
        // = 8 they are 5 and 7.
        for (int i : {0, 1, n / 2 + 1, n - 1}) {
            qcow2_set_refcount_funcs[order](ones.data(), i, 0);
            for (int k = 0; k < n; k++) {
                ASSERT_EQ(qcow2_get_refcount_funcs[order](ones.data(), k), k == i ? 0 : limit)
                    << i << " " << k;
            }
            qcow2_set_refcount_funcs[order](ones.data(), i, limit);
            ASSERT_EQ(ones, std::vector<uint8_t>(BYTES, 0xff));
        }
    }
    /* Order 2: the low nibble holds the even index. */
    uint8_t b = 0;
    qcow2_set_refcount_funcs[2](&b, 0, 0x3);
    qcow2_set_refcount_funcs[2](&b, 1, 0xa);
    EXPECT_EQ(b, 0xa3);
}

class Qcow2Refcount : public Qcow2NodeTest {
protected:
    // The discard setup needs the protocol node, so the base class has to run first. No image is
    // open yet when this returns; each test calls image() with the sizes it wants.
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        test_block_driver_fill(proto_.get(), "bdrv_co_pdiscard");
    }

    /* An image of 2^cluster_bits-byte clusters and the order's counts, opened. */
    void image(int cluster_bits, int order = 4, const std::string &more = "")
    {
        // The text in more is pasted straight after the refcount_order value and before the
        // closing brace, so it must be empty or begin with a comma. The file has to be written
        // before open_image() reads it.
        manifest_ =
            write_fixture_image(string_printf(R"({"cluster_bits": %d, "refcount_order": %d%s})",
                                              cluster_bits, order, more.c_str()));
        open_image();
        file_->open_flags |= BDRV_O_DISCARD_UNMAP; /* discards reach the file node */
    }

    /* Every non-zero count the file's refcount structure holds, read by the fixture module. */
    std::map<uint64_t, uint64_t> stored_counts()
    {
        // Reads the file, not the driver's caches, so call sync() first if counts have changed in
        // memory. Clusters with a count of zero are absent from the map, and the full answer stays
        // in last_refcounts_ for tests that go on to look at the table and block offsets. The next
        // call replaces it, which leaves lists taken from the older one dangling unless something
        // else holds them.
        PeerResult r = run_format_fixture("qcow2", {"refcounts", path_});
        EXPECT_TRUE(r.ok()) << r;
        last_refcounts_ = test_json_dict(r.out.c_str());
        std::map<uint64_t, uint64_t> out;
        YDict *counts = ydict_get_ydict(last_refcounts_.get(), "counts");
        for (const YDictEntry *e = ydict_first(counts); e; e = ydict_next(counts, e)) {
            // The keys are cluster indexes written as decimal strings, because JSON object keys
            // can't be numbers.
            out[std::stoull(e->key)] = ynum_get_int(yobject_to<YNum>(e->value));
        }
        return out;
    }

    // Asks the driver, so it sees changes that are still only in the cache, unlike
    // stored_counts(). The result starts as all ones so that a call which leaves it unset can't
    // pass for a count of zero.
    uint64_t count(int64_t cluster)
    {
        uint64_t c = ~0ULL;
        EXPECT_EQ(qcow2_get_refcount(q_, cluster, &c), 0);
        return c;
    }

    /* Writes the caches and flushes, so the file holds what memory holds. */
    void sync() { ASSERT_EQ(qcow2_flush_caches(q_), 0); }

    /* First cluster index that no count covers yet (the end of the fixture's image). */
    int64_t end_cluster()
    {
        // One past the highest counted cluster in the file, or 0 if nothing is counted. Free
        // clusters lower down don't matter, so tests can use the index and those after it as
        // clusters with a count of zero.
        int64_t k = 0;
        for (auto &[c, n] : stored_counts()) {
            k = std::max<int64_t>(k, c + 1);
        }
        return k;
    }

    std::string manifest_;
    YRef<YDict> last_refcounts_;
};

// Counts that have a block must match the module's; a cluster with no block to look in reads as 0
// and is no error.
TEST_F(Qcow2Refcount, clusters_without_a_block_count_zero)
{
    image(9);
    std::map<uint64_t, uint64_t> before = stored_counts();
    for (auto &[c, n] : before) {
        EXPECT_EQ(count(c), n) << c;
    }
    /* Under an empty table entry and beyond the whole table. */
    uint64_t per_block = s()->refcount_block_size;
    // The test needs entry 10 to be empty. With 512-byte clusters and 16-bit counts a block holds
    // 256 counts, so the cluster asked for under it is 10 * 256 + 3 = 2563.
    ASSERT_EQ(s()->refcount_table[10], 0u);
    EXPECT_EQ(count(10 * per_block + 3), 0u);
    EXPECT_EQ(count((uint64_t)s()->refcount_table_size * per_block + 5), 0u);
}

// A length of zero succeeds and a negative one is refused, and neither touches the file. The calls
// are checked before count(), which may itself have to read a block.
TEST_F(Qcow2Refcount, update_refcount_of_no_bytes_or_negative_length)
{
    image(9);
    test_block_calls_clear();
    EXPECT_EQ(update_refcount(q_, 512, 0, 1, false, QCOW2_DISCARD_NEVER), 0);
    EXPECT_EQ(update_refcount(q_, 512, -1, 1, false, QCOW2_DISCARD_NEVER), -EINVAL);
    EXPECT_THAT(file_calls(), IsEmpty());
    EXPECT_EQ(count(1), 1u);
}

/*
 * Lowering the count of a cluster that no block covers (under an empty
 * table entry, or beyond the table) is refused without allocating a block
 * for it: one allocated there stayed counted, and one beyond the table
 * could not always be hooked in, so freeing a range that was never counted
 * (a table past the end of the file) leaked a cluster.
 */
TEST_F(Qcow2Refcount, lowering_a_count_no_block_covers_allocates_no_block)
{
    image(9);
    uint64_t per_block = s()->refcount_block_size;
    ASSERT_EQ(s()->refcount_table[10], 0u);
    std::map<uint64_t, uint64_t> before = stored_counts();
    int64_t end = end_cluster();
    // The sixth cluster past the last one the whole table could describe, so there is no entry for
    // it at all, empty or not.
    uint64_t far = (uint64_t)s()->refcount_table_size * per_block + 5;
    for (uint64_t c : {10 * per_block + 3, far}) {
        SCOPED_TRACE(c);
        // Three clusters are freed at once, none of which has a count to lower. Were a block
        // allocated on the way to the refusal, entry 10 would be filled or the end of the counted
        // area would move.
        EXPECT_EQ(update_refcount(q_, c * 512, 3 * 512, 1, true, QCOW2_DISCARD_NEVER), -EINVAL);
        EXPECT_EQ(s()->refcount_table[10], 0u);
    }
    // Without the flush a block allocated by mistake could sit in the cache, and the comparison
    // with the file would miss it.
    sync();
    EXPECT_EQ(end_cluster(), end);
    EXPECT_EQ(stored_counts(), before);
}

// A range is changed cluster by cluster, so a refusal in the middle has to undo the part already
// done. The narrowest counts and the default 16-bit ones show that the limit follows the width.
TEST_F(Qcow2Refcount, limits_refuse_and_the_earlier_clusters_get_their_counts_back)
{
    struct Case {
        int order;
        uint64_t limit;
    } cases[] = {{0, 1}, {4, 65535}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        // Each round opens an image with another count width, so the node of the round before has
        // to go first.
        close_node();
        image(9, c.order);
        int64_t a = end_cluster();
        const int64_t cs = 512;
        // Raises the third cluster from 0 to its limit in one step, which must still be accepted:
        // the limit itself is a legal count.
        ASSERT_EQ(update_refcount(q_, (a + 2) * cs, cs, c.limit, false, QCOW2_DISCARD_NEVER),
                  0);
        EXPECT_EQ(count(a + 2), c.limit);
        // Clusters a and a + 1 go from 0 to 1, then a + 2 would go from 65535 to 65536 (or from 1
        // to 2 with one bit) and is refused. The first two must be back at 0 afterwards.
        EXPECT_EQ(update_refcount(q_, a * cs, 3 * cs, 1, false, QCOW2_DISCARD_NEVER), -EINVAL);
        EXPECT_EQ(count(a), 0u);
        EXPECT_EQ(count(a + 1), 0u);
        EXPECT_EQ(count(a + 2), c.limit);
        /* Lowering a count of 0 is refused too, and the first cluster gets its count back. */
        EXPECT_EQ(update_refcount(q_, (a + 2) * cs, 2 * cs, 1, true, QCOW2_DISCARD_NEVER),
                  -EINVAL);
        EXPECT_EQ(count(a + 2), c.limit);
        EXPECT_EQ(count(a + 3), 0u);
        // The undo has to hold in the file as well as in the cache.
        sync();
        EXPECT_EQ(stored_counts()[a + 2], c.limit);
    }
}

// A table left dirty in a cache after its cluster is freed would be written out later, over
// whatever the cluster has been given to by then. The test plants one table in each cache and
// frees both clusters.
TEST_F(Qcow2Refcount, a_freed_cluster_leaves_both_caches_unwritten_and_is_reused)
{
    image(9);
    int64_t x = qcow2_alloc_clusters(q_, 512);
    ASSERT_GT(x, 0);
    int64_t y = qcow2_alloc_clusters(q_, 512);
    ASSERT_EQ(y, x + 512);
    void *t = nullptr;
    // The cache entry is taken without a table having been written at x, then filled with a
    // pattern. It is marked dirty while still held, since the put gives the pointer back.
    ASSERT_EQ(qcow2_cache_get_empty(q_, s()->l2_table_cache, x, &t), 0);
    memset(t, 0x77, 512);
    qcow2_cache_entry_mark_dirty(s()->l2_table_cache, t);
    qcow2_cache_put(s()->l2_table_cache, &t);
    ASSERT_EQ(qcow2_cache_get_empty(q_, s()->refcount_block_cache, y, &t), 0);
    memset(t, 0x66, 512);
    qcow2_cache_entry_mark_dirty(s()->refcount_block_cache, t);
    qcow2_cache_put(s()->refcount_block_cache, &t);

    // One call frees both clusters, x from the L2 cache and y from the refcount cache, so each
    // cache has to be searched for the range whatever the cluster was used for.
    qcow2_free_clusters(q_, x, 1024, QCOW2_DISCARD_NEVER);
    EXPECT_EQ(qcow2_cache_is_table_offset(s()->l2_table_cache, x), nullptr);
    EXPECT_EQ(qcow2_cache_is_table_offset(s()->refcount_block_cache, y), nullptr);
    // The hint goes back to the lowest freed cluster, which is why the allocation at the end gets
    // x again rather than the cluster after y.
    EXPECT_EQ(s()->free_cluster_hint, (uint64_t)x / 512);
    // This flush is the moment at which a dirty table that had stayed behind would show up as a
    // 512-byte write at x or y.
    sync();
    for (const std::string &call : file_calls()) {
        EXPECT_THAT(call, testing::Not(HasSubstr(string_printf("(file, %ld, 512,", x))));
        EXPECT_THAT(call, testing::Not(HasSubstr(string_printf("(file, %ld, 512,", y))));
    }
    EXPECT_EQ(count(x / 512), 0u);
    EXPECT_EQ(qcow2_alloc_clusters(q_, 512), x);
}

// The first allocation in a range without a block needs a block to hold its count, and that
// block's own cluster lies in the same range, so the new block must hold a count for itself too.
TEST_F(Qcow2Refcount, a_new_block_in_its_own_range_counts_itself_and_is_hooked_in_with_8_bytes)
{
    image(9);
    const int64_t per_block = s()->refcount_block_size;
    uint32_t t = s()->refcount_table_last_used + 1;
    ASSERT_LT(t, s()->refcount_table_size);
    // The first cluster that table entry t covers. Moving the hint there makes the search start in
    // a range that has no block yet.
    int64_t first = t * per_block;
    s()->free_cluster_hint = first;
    test_block_calls_clear();

    // The data takes the first cluster and the block the next one. If t were 1, the data would be
    // cluster 256 and the block cluster 257, at byte 131584.
    EXPECT_EQ(qcow2_alloc_clusters(q_, 512), first * 512);
    EXPECT_EQ(s()->refcount_table[t], (uint64_t)(first + 1) * 512);
    EXPECT_EQ(s()->refcount_table_last_used, t);
    // Only the one changed table entry is written: 8 bytes at index t of the table, not the
    // cluster around it.
    std::string hookup = string_printf("bdrv_co_pwritev_part(file, %lu, 8, 0, 1, 0x0)",
                                       s()->refcount_table_offset + 8 * t);
    std::vector<std::string> calls = file_calls();
    auto at = std::find(calls.begin(), calls.end(), hookup);
    ASSERT_NE(at, calls.end());
    /* Written synchronously: a flush follows before anything else reaches the file. */
    auto next = std::find_if(at + 1, calls.end(), [](const std::string &c) {
        // Debug events are recorded among the calls but carry no data, so they may come between
        // the write and its flush.
        return c.rfind("bdrv_co_debug_event", 0) != 0;
    });
    ASSERT_NE(next, calls.end());
    EXPECT_EQ(*next, "bdrv_co_flush_to_disk(file)");
    sync();
    std::map<uint64_t, uint64_t> counts = stored_counts();
    EXPECT_EQ(counts[first], 1u);
    EXPECT_EQ(counts[first + 1], 1u);
}

// When the table has no room for an entry, a larger one is written elsewhere, the header is
// pointed at it and the old table is freed. Afterwards the counts in the file must cover the new
// table and blocks, and the old clusters must keep theirs.
TEST_F(Qcow2Refcount, a_block_beyond_the_table_moves_the_table_past_the_covered_area)
{
    image(9);
    std::map<uint64_t, uint64_t> before = stored_counts();
    const uint64_t old_table = s()->refcount_table_offset;
    const uint32_t old_size = s()->refcount_table_size;
    const int64_t per_block = s()->refcount_block_size;
    int64_t target = (int64_t)old_size * per_block + 7; /* beyond what the table can cover */
    test_block_calls_clear();

    EXPECT_EQ(qcow2_alloc_clusters_at(q_, target * 512, 1), 1);
    EXPECT_NE(s()->refcount_table_offset, old_table);
    EXPECT_GT(s()->refcount_table_size, old_size);
    // One 12-byte request at byte 48 replaces the table's offset (8 bytes) and its size in
    // clusters (4 bytes) together, so no request leaves the header with a new offset and the old
    // size.
    EXPECT_THAT(file_calls(),
                testing::Contains("bdrv_co_pwritev_part(file, 48, 12, 0, 1, 0x0)"));
    sync();

    std::map<uint64_t, uint64_t> after = stored_counts();
    YDict *rc = last_refcounts_.get();
    // Offset and size are taken from the file as the module decodes it, which shows that an
    // independent reader finds the new table too.
    EXPECT_EQ((uint64_t)ydict_get_int(rc, "table_offset"), s()->refcount_table_offset);
    /* The old table's cluster is free; the new table and every block count once. */
    EXPECT_EQ(after.count(old_table / 512), 0u);
    uint64_t table_clusters = ydict_get_int(rc, "table_clusters");
    for (uint64_t k = 0; k < table_clusters; k++) {
        // A cluster missing from the map reads as 0 here, so an uncounted table cluster fails the
        // comparison as well as one counted twice.
        EXPECT_EQ(after[s()->refcount_table_offset / 512 + k], 1u) << k;
    }
    YList *blocks = ydict_get_ylist(rc, "blocks");
    for (const YListEntry *e = ylist_first(blocks); e; e = ylist_next(e)) {
        EXPECT_EQ(after[ynum_get_int(yobject_to<YNum>(e->value)) / 512], 1u);
    }
    EXPECT_EQ(after[target], 1u);
    /* The blocks the table gained sit past the old end, before the new table. */
    int64_t old_end = 0;
    for (auto &[c, n] : before) {
        old_end = std::max<int64_t>(old_end, c + 1);
    }
    for (const YListEntry *e = ylist_first(blocks); e; e = ylist_next(e)) {
        uint64_t b = ynum_get_int(yobject_to<YNum>(e->value));
        // Blocks whose cluster was already counted before are the old ones, which stay where they
        // were; the position rule is for the new ones only.
        if (!before.count(b / 512)) {
            EXPECT_GE(b / 512, (uint64_t)old_end);
            EXPECT_LT(b, s()->refcount_table_offset);
        }
    }
    // Moving the table must not disturb any other count. The old table's cluster is the one
    // exception, as it was freed.
    for (auto &[c, n] : before) {
        if (c != old_table / 512) {
            EXPECT_EQ(after[c], n) << c;
        }
    }
}

/* The allocation and freeing paths over the host file driver: real writes, flushes and holes. */
class Qcow2RefcountHostFile : public Qcow2Refcount {
protected:
    void SetUp() override
    {
        Qcow2Refcount::SetUp();
        // Set after the base setup and before any test calls image(), because the file node is
        // opened there.
        host_file_ = true;
    }
};

TEST_F(Qcow2RefcountHostFile, allocated_then_freed_clusters_read_back_from_the_file)
{
    image(12); /* 4 KiB clusters: 2048 16-bit counts a block */
    ASSERT_STREQ(file_->drv->format_name, "file");
    std::map<uint64_t, uint64_t> before = stored_counts();
    const size_t blocks_before = ylist_size(ydict_get_ylist(last_refcounts_.get(), "blocks"));
    // Frees of this type pass their discard on to the file node, which is what turns the freed
    // clusters into holes.
    s()->pass_discard[QCOW2_DISCARD_REQUEST] = true;

    /* The fixture's two blocks cover two ranges; a run as long as both needs a third. */
    ASSERT_EQ(blocks_before, 2u);
    // 2 * 2048 = 4096 clusters, or 16 MiB. The fixture already uses some clusters of the two
    // covered ranges, so a run this long can't fit in what is left of them.
    const int64_t n = 2 * s()->refcount_block_size;
    int64_t run = qcow2_alloc_clusters(q_, n << 12);
    ASSERT_GT(run, 0);
    const int64_t first = run >> 12;
    // Covers the first two clusters of the run: the first will be freed and the second kept, so
    // one write tests both outcomes.
    std::vector<uint8_t> pattern(2 << 12, 0x5a);
    ASSERT_EQ(bdrv_pwrite(q_->file, run, pattern.size(), pattern.data(), (BdrvRequestFlags)0),
              0);
    // Frees the even clusters one at a time, so no two freed clusters touch and each discard has
    // to stop exactly at a neighbour in use.
    for (int64_t i = 0; i < n; i += 2) {
        qcow2_free_clusters(q_, run + (i << 12), 1 << 12, QCOW2_DISCARD_REQUEST);
    }
    sync();

    std::map<uint64_t, uint64_t> after = stored_counts();
    YList *blocks = ydict_get_ylist(last_refcounts_.get(), "blocks");
    EXPECT_GT(ylist_size(blocks), blocks_before);
    std::map<uint64_t, uint64_t> want = before;
    // The expected map is the old counts, one for each odd cluster of the run, and one for each
    // block that was added. Comparing whole maps also catches a leaked cluster, which single
    // lookups would miss.
    for (int64_t i = 1; i < n; i += 2) {
        want[first + i] = 1;
    }
    for (const YListEntry *e = ylist_first(blocks); e; e = ylist_next(e)) {
        uint64_t b = ynum_get_int(yobject_to<YNum>(e->value)) >> 12;
        if (!before.count(b)) {
            want[b] = 1;
        }
    }
    EXPECT_EQ(after, want);

    /* The freed cluster became a hole; its neighbour kept its bytes. */
    std::vector<uint8_t> bytes = file_bytes();
    // Guards the iterator arithmetic below against a file that is shorter than the pattern's end.
    ASSERT_GE(bytes.size(), (size_t)run + pattern.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + run, bytes.begin() + run + 4096),
              std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + run + 4096, bytes.begin() + run + 8192),
              std::vector<uint8_t>(4096, 0x5a));
    /* Freed clusters are handed out again, lowest first. */
    EXPECT_EQ(qcow2_alloc_clusters(q_, 1 << 12), run);
}

TEST_F(Qcow2Refcount, the_search_beyond_its_limit_gives_efbig_and_keeps_the_hint)
{
    image(9);
    // The first cluster index whose byte offset lies beyond the largest allowed one; the shift by
    // 9 turns bytes into 512-byte clusters.
    uint64_t start = (QCOW_MAX_CLUSTER_OFFSET >> 9) + 1;
    s()->free_cluster_hint = start;
    EXPECT_EQ(qcow2_alloc_clusters(q_, 512), -EFBIG);
    // The hint ends one past the cluster that was looked at, though the allocation failed.
    EXPECT_EQ(s()->free_cluster_hint, start + 1);
}

// Compressed payloads share clusters, and free_byte_offset remembers where the next may go. A
// cluster's count is the number of payloads with bytes in it, so each payload can be freed on its
// own.
TEST_F(Qcow2Refcount, compressed_payloads_pack_back_to_back_and_straddle_clusters)
{
    image(9);
    int64_t a = qcow2_alloc_bytes(q_, 100);
    ASSERT_GT(a, 0);
    EXPECT_EQ(a % 512, 0);
    EXPECT_EQ(qcow2_alloc_bytes(q_, 200), a + 100);
    EXPECT_EQ(s()->free_byte_offset, (uint64_t)a + 300);
    /* 300 bytes do not fit the 212 left; the next cluster follows, so the payload straddles. */
    EXPECT_EQ(qcow2_alloc_bytes(q_, 300), a + 300);
    // Cluster a holds the payloads of 100 and 200 bytes and the first 212 bytes of the third,
    // hence 3. The remaining 88 bytes are alone in the next cluster, hence 1, and packing goes on
    // at 512 + 88 = 600.
    EXPECT_EQ(count(a / 512), 3u);
    EXPECT_EQ(count(a / 512 + 1), 1u);
    EXPECT_EQ(s()->free_byte_offset, (uint64_t)a + 600);
    /* Ending on a cluster boundary leaves no packing cluster. */
    EXPECT_EQ(qcow2_alloc_bytes(q_, 424), a + 600);
    EXPECT_EQ(s()->free_byte_offset, 0u);
    EXPECT_EQ(count(a / 512 + 1), 2u);
    // The dependency makes the raised counts reach the file before L2 tables that may point at the
    // payloads. In the other order a crash could leave an entry whose cluster looks free.
    EXPECT_EQ(s()->l2_table_cache->dependency, s()->refcount_block_cache);

    /* A cluster that does not directly follow starts anew. */
    EXPECT_EQ(qcow2_alloc_bytes(q_, 500), a + 1024);
    int64_t gap = qcow2_alloc_clusters(q_, 512);
    EXPECT_EQ(gap, a + 1536);
    EXPECT_EQ(qcow2_alloc_bytes(q_, 100), a + 2048);
    EXPECT_EQ(count(a / 512 + 2), 1u);
}

// A second payload in a cluster would need a count of 2, which one bit can't hold. Sharing is
// therefore ruled out even though 412 bytes are left.
TEST_F(Qcow2Refcount, with_one_bit_counts_every_payload_starts_a_new_cluster)
{
    image(9, 0);
    int64_t a = qcow2_alloc_bytes(q_, 100);
    ASSERT_GT(a, 0);
    EXPECT_EQ(qcow2_alloc_bytes(q_, 100), a + 512);
    EXPECT_EQ(qcow2_alloc_bytes(q_, 100), a + 1024);
    EXPECT_EQ(count(a / 512), 1u);
}

// The remembered packing position goes stale when the payloads in its cluster are freed. It must
// not be used once the cluster has been handed out for something else.
TEST_F(Qcow2Refcount, a_packing_cluster_its_payloads_left_is_not_packed_again)
{
    image(9);
    int64_t a = qcow2_alloc_bytes(q_, 300);
    ASSERT_GT(a, 0);
    // 212 bytes go into the first cluster and 88 into the next, so the packing position is now a +
    // 600, inside a + 512.
    ASSERT_EQ(qcow2_alloc_bytes(q_, 300), a + 300); /* runs on into cluster a + 512 */
    /* The second payload goes: its second cluster is free, and data takes it. */
    qcow2_free_clusters(q_, a + 300, 300, QCOW2_DISCARD_NEVER);
    EXPECT_EQ(count(a / 512 + 1), 0u);
    ASSERT_EQ(qcow2_alloc_clusters(q_, 512), a + 512);
    /* A payload packed behind the old one would land in that data. */
    EXPECT_EQ(qcow2_alloc_bytes(q_, 100), a + 1024);
    // Still only the data's own reference: the refused packing must not have raised the count.
    EXPECT_EQ(count(a / 512 + 1), 1u);
}

// The first two regions leave a gap of 64 KiB that the third fills, so it has to join with both
// its neighbours. One request of 3 * 65536 = 196608 bytes must come out, whatever the order of
// queueing.
TEST_F(Qcow2Refcount, touching_discards_merge_into_one)
{
    image(16);
    qcow2_queue_discard(q_, 0, 64 << 10);
    qcow2_queue_discard(q_, 128 << 10, 64 << 10);
    qcow2_queue_discard(q_, 64 << 10, 64 << 10);
    test_block_calls_clear();
    qcow2_process_discards(q_, 0);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pdiscard"),
                ElementsAre("bdrv_co_pdiscard(file, 0, 196608)"));
    EXPECT_TRUE(YTAILQ_EMPTY(&s()->discard_queue));
}

TEST_F(Qcow2Refcount, deferred_discards_wait_and_a_failed_operation_drops_them)
{
    image(16);
    s()->pass_discard[QCOW2_DISCARD_REQUEST] = true;
    int64_t x = qcow2_alloc_clusters(q_, 128 << 10);
    ASSERT_GT(x, 0);
    test_block_calls_clear();

    /* Without deferral the freeing issues its discard at once. */
    qcow2_free_clusters(q_, x, 64 << 10, QCOW2_DISCARD_REQUEST);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pdiscard"),
                ElementsAre(string_printf("bdrv_co_pdiscard(file, %ld, 65536)", x)));

    test_block_calls_clear();
    // While this is set, freeing only queues the discard. The queue is then settled with the
    // result of the whole operation: an error drops it, because metadata that still refers to the
    // clusters may remain in the file.
    s()->defer_discards = true;
    qcow2_free_clusters(q_, x + (64 << 10), 64 << 10, QCOW2_DISCARD_REQUEST);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pdiscard"), IsEmpty());
    s()->defer_discards = false;
    qcow2_process_discards(q_, -EIO);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pdiscard"), IsEmpty());
    EXPECT_TRUE(YTAILQ_EMPTY(&s()->discard_queue));
}

TEST_F(Qcow2Refcount, a_failed_discard_only_fires_its_trace_point)
{
    image(16);
    qcow2_queue_discard(q_, 1 << 20, 64 << 10);
    // The driver answers the one discard with an I/O error. The clusters are free either way, so
    // the region is reported, taken off the queue and not tried again.
    test_block_driver_answer(proto_.get(), "bdrv_co_pdiscard", {-EIO});
    TraceCapture trace({"qcow2_process_discards_failed_region"});
    qcow2_process_discards(q_, 0);
    EXPECT_EQ(trace.take(),
              "qcow2_process_discards_failed_region offset 0x100000 bytes 0x10000 ret -5\n");
    EXPECT_TRUE(YTAILQ_EMPTY(&s()->discard_queue));
}

TEST_F(Qcow2Refcount, get_refblock_offset_outside_the_table_signals_corruption)
{
    image(16);
    EXPECT_EQ(get_refblock_offset(q_, 0), (int64_t)(s()->refcount_table[0] & REFT_OFFSET_MASK));
    // The first byte the table doesn't cover. With 64 KiB clusters and 16-bit counts a block holds
    // 2^15 counts, so each table entry stands for 2^(16 + 15) bytes, or 2 GiB.
    uint64_t far = (uint64_t)s()->refcount_table_size << (16 + s()->refcount_block_bits);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(get_refblock_offset(q_, far), -EIO);
    EXPECT_THAT(err.take(), HasSubstr(string_printf(QCOW2_MSG_REFBLOCK_NOT_COVERED, far)));
}

TEST_F(Qcow2Refcount, in_memory_array_rounds_to_clusters_and_reports_what_it_cannot_count)
{
    image(9, 0);
    // With one-bit counts a 512-byte cluster holds 4096 of them, so the 4097th makes the array
    // grow by a whole cluster.
    EXPECT_EQ(refcount_array_byte_size(s(), 1), 512);
    EXPECT_EQ(refcount_array_byte_size(s(), 4096), 512);
    EXPECT_EQ(refcount_array_byte_size(s(), 4097), 1024);

    BdrvCheckResult res = {};
    // The array starts out null with no clusters; the first call allocates it and later ones
    // enlarge it as needed. It belongs to the caller, who frees it at the end.
    void *array = nullptr;
    int64_t nb = 0;
    int64_t len = bdrv_getlength(file_);
    ASSERT_GT(len, 0);
    /* The last cluster may run past the end by less than a cluster. */
    EXPECT_EQ(qcow2_inc_refcounts_imrt(q_, &res, &array, &nb, len - 512, 1000), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(nb, (len - 512 + 1000 + 511) / 512);
    {
        CapturedOutput err(STDERR_FILENO);
        // A range that starts at the end of the file is wholly outside it. The call still returns
        // 0, because a corruption found is counted in the result rather than failing the check.
        EXPECT_EQ(qcow2_inc_refcounts_imrt(q_, &res, &array, &nb, len, 512), 0);
        EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_IMRT_PAST_END, len, 512L));
        EXPECT_EQ(res.corruptions, 1);
    }
    {
        /* One-bit counts overflow at the second reference. */
        EXPECT_EQ(qcow2_inc_refcounts_imrt(q_, &res, &array, &nb, 0, 512), 0);
        CapturedOutput err(STDERR_FILENO);
        // The second reference to cluster 0 can't be stored in one bit. It is reported with a hint
        // and counted, and the stored count stays at 1 instead of wrapping to 0.
        EXPECT_EQ(qcow2_inc_refcounts_imrt(q_, &res, &array, &nb, 0, 512), 0);
        EXPECT_EQ(err.take(),
                  string_printf(QCOW2_MSG_IMRT_OVERFLOW, 0L) + QCOW2_MSG_IMRT_AMEND_HINT);
        EXPECT_EQ(res.corruptions, 2);
    }
    EXPECT_EQ(s()->get_refcount(array, 0), 1u);
    g_free(array);
}

// The dirty bit says the counts in the file may be out of date, so the header that clears it must
// come last. If it reached the disk before the flush, a crash could leave stale counts in an image
// marked clean.
TEST_F(Qcow2Refcount, mark_clean_writes_l2_then_refcounts_then_flushes_then_the_header)
{
    image(16);
    // The allocation leaves a changed refcount block in the cache and the table planted at x
    // leaves a changed L2 table, so both caches have something to write.
    int64_t x = qcow2_alloc_clusters(q_, 65536);
    ASSERT_GT(x, 0);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get_empty(q_, s()->l2_table_cache, x, &t), 0);
    memset(t, 0, 65536);
    qcow2_cache_entry_mark_dirty(s()->l2_table_cache, t);
    qcow2_cache_put(s()->l2_table_cache, &t);
    s()->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
    test_block_calls_clear();

    EXPECT_EQ(qcow2_mark_clean(q_), 0);
    std::vector<std::string> writes;
    for (const std::string &c : file_calls()) {
        // Reads and debug events are left out; only the order of writes and flushes matters here.
        if (c.rfind("bdrv_co_pwritev_part", 0) == 0 || c.rfind("bdrv_co_flush", 0) == 0) {
            writes.push_back(c);
        }
    }
    uint64_t block = s()->refcount_table[0] & REFT_OFFSET_MASK;
    EXPECT_THAT(writes,
                ElementsAre(string_printf("bdrv_co_pwritev_part(file, %ld, 65536, 0, 1, "
                                          "0x0)",
                                          x),
                            string_printf("bdrv_co_pwritev_part(file, %lu, 65536, 0, 1, "
                                          "0x0)",
                                          block),
                            "bdrv_co_flush_to_disk(file)",
                            "bdrv_co_pwritev_part(file, 0, 65536, 0, 1, 0x0)"));
    EXPECT_FALSE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);

    /* With keep_dirty the header keeps its dirty bit: it is not rewritten. */
    s()->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
    // The flush still has to happen. No cache write is expected either, since the first call has
    // already emptied both caches of changes.
    s()->keep_dirty = true;
    test_block_calls_clear();
    EXPECT_EQ(qcow2_mark_clean(q_), 0);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwritev"), IsEmpty());
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_flush"),
                ElementsAre("bdrv_co_flush_to_disk(file)"));
}

TEST_F(Qcow2Refcount, mark_consistent_keeps_refcounts_cached_while_dirty_and_clears_corrupt)
{
    image(16);
    // A length of one byte counts the whole cluster it falls in, cluster 5, and leaves its
    // refcount block dirty in the cache.
    ASSERT_EQ(update_refcount(q_, 0x50000, 1, 1, false, QCOW2_DISCARD_NEVER), 0);
    s()->incompatible_features |= QCOW2_INCOMPAT_DIRTY | QCOW2_INCOMPAT_CORRUPT;
    test_block_calls_clear();
    // The header is the only write: as the dirty bit stays set, the file may go on holding old
    // counts, and the refcount block can wait in the cache.
    EXPECT_EQ(qcow2_mark_consistent(q_), 0);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwritev"),
                ElementsAre("bdrv_co_pwritev_part(file, 0, 65536, 0, 1, 0x0)"));
    EXPECT_EQ(
        ydict_get_int(test_json_dict(parse_fixture_image().c_str()).get(), "incompatible"),
        QCOW2_INCOMPAT_DIRTY);
    // The test doesn't fix which slot the block lands in, so the first four are searched; the
    // cache must have at least that many.
    EXPECT_TRUE(s()->refcount_block_cache->entries[0].dirty ||
                s()->refcount_block_cache->entries[1].dirty ||
                s()->refcount_block_cache->entries[2].dirty ||
                s()->refcount_block_cache->entries[3].dirty);
}


/* ---- A snapshot's references ---- */

class Qcow2SnapshotRefcount : public Qcow2Refcount {
protected:
    void SetUp() override
    {
        Qcow2Refcount::SetUp();
        load();
    }

    // Kept apart from SetUp so that a test can close the node and start again from a fresh image.
    void load()
    {
        image(16, 4,
              R"(, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
                                {"guest": 1, "kind": "data", "fill": 2},
                                {"guest": 2, "kind": "compressed", "fill": 3}])");
        // The three guest clusters all fall under the first L1 entry, so this one L2 table holds
        // everything the tests look at.
        l2_ = s()->l1_table[0] & L1E_OFFSET_MASK;
        ASSERT_NE(l2_, 0u);
    }

    // Goes through the cache, so it shows flags that have been changed in memory but not yet
    // written. The reference is given back at once so the table can be evicted.
    uint64_t l2_entry(int i)
    {
        void *t = nullptr;
        EXPECT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_, &t), 0);
        uint64_t e = qcow2_ld_be64((uint8_t *)t + 8 * i);
        qcow2_cache_put(s()->l2_table_cache, &t);
        return e;
    }

    // Reads the file past the driver's in-memory L1 table, as the two may differ after an update.
    uint64_t file_l1_entry()
    {
        uint8_t b[8];
        EXPECT_EQ(bdrv_pread(q_->file, s()->l1_table_offset, 8, b, (BdrvRequestFlags)0), 0);
        return qcow2_ld_be64(b);
    }

    // Passes the active L1 table where a snapshot's would go. That is why the flags in
    // s()->l1_table change too, and not only the counts.
    int update(int addend)
    {
        return qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, addend);
    }

    uint64_t l2_ = 0;
};

// The copied flag means a cluster has exactly one reference and may be written in place. Raising
// the counts to 2 has to clear it, and lowering them to 1 has to set it again, for the L2 table as
// well as for the data.
TEST_F(Qcow2SnapshotRefcount, up_then_down_restores_counts_and_copied_flags)
{
    const uint64_t data0 = l2_entry(0) & L2E_OFFSET_MASK, data1 = l2_entry(1) & L2E_OFFSET_MASK;
    uint64_t coffset;
    int csize;
    qcow2_parse_compressed_l2_entry(q_, l2_entry(2), &coffset, &csize);
    const uint64_t e0 = l2_entry(0), e1 = l2_entry(1), e2 = l2_entry(2), l1 = s()->l1_table[0];
    // The flag is set for plain data but not for the compressed cluster, so the third entry must
    // come through both updates unchanged.
    ASSERT_TRUE(e0 & QCOW_OFLAG_COPIED);
    ASSERT_FALSE(e2 & QCOW_OFLAG_COPIED);

    // Takes one reference to each thing the table reaches: both data clusters, the compressed
    // payload's cluster and the L2 table itself. Each goes from 1 to 2.
    ASSERT_EQ(update(1), 0);
    EXPECT_EQ(count(data0 >> 16), 2u);
    EXPECT_EQ(count(data1 >> 16), 2u);
    EXPECT_EQ(count(coffset >> 16), 2u);
    EXPECT_EQ(count(l2_ >> 16), 2u);
    EXPECT_EQ(l2_entry(0), e0 & ~QCOW_OFLAG_COPIED);
    EXPECT_EQ(l2_entry(2), e2);
    EXPECT_EQ(s()->l1_table[0], l1 & ~QCOW_OFLAG_COPIED);
    EXPECT_EQ(file_l1_entry(), l1 & ~QCOW_OFLAG_COPIED);

    test_block_calls_clear();
    ASSERT_EQ(update(-1), 0);
    EXPECT_EQ(count(data0 >> 16), 1u);
    EXPECT_EQ(count(coffset >> 16), 1u);
    EXPECT_EQ(count(l2_ >> 16), 1u);
    EXPECT_EQ(l2_entry(0), e0);
    EXPECT_EQ(l2_entry(1), e1);
    EXPECT_EQ(l2_entry(2), e2);
    EXPECT_EQ(s()->l1_table[0], l1);
    /* A dropped reference does not write the L1 table: the file keeps the flags +1 wrote. */
    EXPECT_EQ(file_l1_entry(), l1 & ~QCOW_OFLAG_COPIED);
    for (const std::string &c :
         test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwritev")) {
        EXPECT_THAT(
            c, testing::Not(HasSubstr(string_printf("(file, %lu, 8,", s()->l1_table_offset))));
    }
    // Up to here the lowered counts were seen only through the driver; after the flush they must
    // be in the file too.
    sync();
    std::map<uint64_t, uint64_t> counts = stored_counts();
    EXPECT_EQ(counts[data0 >> 16], 1u);
    EXPECT_EQ(counts[l2_ >> 16], 1u);
}

TEST_F(Qcow2SnapshotRefcount, addend_zero_only_brings_copied_flags_in_line)
{
    const uint64_t l1 = s()->l1_table[0];
    const uint64_t data0 = l2_entry(0) & L2E_OFFSET_MASK;
    // Plants two mismatches: an L1 entry without the flag although its table has one reference,
    // and below it a data entry with the flag although its cluster now has two.
    s()->l1_table[0] &= ~QCOW_OFLAG_COPIED;
    ASSERT_EQ(update_refcount(q_, data0, 1, 1, false, QCOW2_DISCARD_NEVER), 0);
    ASSERT_EQ(update(0), 0);
    EXPECT_EQ(s()->l1_table[0], l1);
    EXPECT_EQ(file_l1_entry(), l1);
    /* A count of 2 takes the flag away without changing the count. */
    EXPECT_EQ(l2_entry(0), data0);
    EXPECT_EQ(count(data0 >> 16), 2u);
    EXPECT_EQ(count(l2_ >> 16), 1u);
}

TEST_F(Qcow2SnapshotRefcount, unaligned_offsets_signal_corruption)
{
    {
        const uint64_t saved = s()->l1_table[0];
        // 0x200 is 512 bytes off the 64 KiB cluster boundary that an L2 table must start on.
        s()->l1_table[0] = l2_ | 0x200 | QCOW_OFLAG_COPIED;
        CapturedOutput err(STDERR_FILENO);
        EXPECT_EQ(update(0), -EIO);
        EXPECT_THAT(err.take(),
                    HasSubstr(string_printf(QCOW2_MSG_L2_UNALIGNED, l2_ | 0x200, 0)));
        s()->l1_table[0] = saved;
    }
    // The first case has signalled corruption on this node, so the second starts from a newly
    // written image.
    close_node();
    load();
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_, &t), 0);
    // l2_entry() takes a second reference to the table that is already held here and drops only
    // its own, so t stays valid for the store that follows.
    uint64_t bad = (l2_entry(1) & L2E_OFFSET_MASK) + 0x400;
    // Entry 1 sits at byte 8. The change is made in the cached table only, which is enough because
    // the update reads the same cached copy.
    qcow2_st_be64((uint8_t *)t + 8, bad | QCOW_OFLAG_COPIED);
    qcow2_cache_put(s()->l2_table_cache, &t);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(update(0), -EIO);
    // The message names the bad data offset, the table it was found in and the index 1, so all
    // three must have been carried through to the report.
    EXPECT_THAT(err.take(), HasSubstr(string_printf(QCOW2_MSG_CLUSTER_UNALIGNED, bad, l2_, 1)));
}

} // namespace

} // namespace qcow2_refcount_test
