/*
 * Rewriting a qcow2 image's refcount structure: changing the count width
 * (the new structure decoded by the fixture module, the amend progress
 * reports, refusals that leave the file as it was, a failed header write)
 * and shrinking the refcount table after the image lost its tail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"

namespace qcow2_refcount_width_test {

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Each test describes an image as JSON, has it written and opened, runs a refcount operation on
// the open node, and compares the driver's in-memory fields and the file with what should result.
// The reading of the file comes from a separate program that is given only the path, so counts
// still held in the driver's caches are invisible to it. Tests that changed counts therefore flush
// the caches before they call stored() again. The prediction for a width change is built from two
// such readings, one taken before and one after.
class Qcow2RefcountWidth : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        test_block_driver_fill(proto_.get(), "bdrv_co_pdiscard");
    }

    // Call this once per test, after setting any option that affects opening. The discard flag is
    // put on file_ afterwards because that node exists only once the image is open; the shrinking
    // test expects its discards to arrive at this node.
    void image(const std::string &spec)
    {
        write_fixture_image(spec);
        open_image();
        file_->open_flags |= BDRV_O_DISCARD_UNMAP;
    }

    /* The fixture module's reading of the refcount structure; counts by cluster. */
    std::map<uint64_t, uint64_t> stored(YRef<YDict> *whole = nullptr)
    {
        PeerResult r = run_format_fixture("qcow2", {"refcounts", path_});
        EXPECT_TRUE(r.ok()) << r;
        YRef<YDict> d = test_json_dict(r.out.c_str());
        std::map<uint64_t, uint64_t> out;
        YDict *counts = ydict_get_ydict(d.get(), "counts");
        for (const YDictEntry *e = ydict_first(counts); e; e = ydict_next(counts, e)) {
            // JSON object keys are strings, so the cluster number is parsed from decimal text,
            // while the count is already a number.
            out[std::stoull(e->key)] = ynum_get_int(yobject_to<YNum>(e->value));
        }
        if (whole) {
            *whole = std::move(d);
        }
        return out;
    }

    // Returns byte offsets in the file, not cluster numbers; callers divide by 512.
    static std::vector<uint64_t> blocks_of(YDict *d)
    {
        std::vector<uint64_t> out;
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(d, "blocks"), e) {
            out.push_back(ynum_get_int(yobject_to<YNum>(e->value)));
        }
        return out;
    }

    /*
     * The counts a width change should leave, in clusters of 512 bytes:
     * those of before without the old blocks and table (old: the decoder's
     * reading before), and the new ones (now: its reading after) once each.
     */
    static std::map<uint64_t, uint64_t> counts_after_change(std::map<uint64_t, uint64_t> before,
                                                            YDict *old, YDict *now)
    {
        for (uint64_t b : blocks_of(old)) {
            before.erase(b / 512);
        }
        uint64_t old_table = ydict_get_int(old, "table_offset");
        for (int64_t k = 0; k < ydict_get_int(old, "table_clusters"); k++) {
            before.erase(old_table / 512 + k);
        }
        for (uint64_t b : blocks_of(now)) {
            // A cluster missing from the map starts at 0 and becomes 1. One that is still counted
            // for something else would become 2, so an overlap shows up in the comparison.
            before[b / 512]++;
        }
        uint64_t table = ydict_get_int(now, "table_offset");
        for (int64_t k = 0; k < ydict_get_int(now, "table_clusters"); k++) {
            before[table / 512 + k]++;
        }
        return before;
    }

    // Static, so that it can be passed as a plain callback; opaque must point to a vector of pairs
    // such as status_. Reports are kept in order of arrival, which the progress check depends on.
    static void record_status(BlockDriverState *, int64_t done, int64_t total, void *opaque)
    {
        ((std::vector<std::pair<int64_t, int64_t>> *)opaque)->emplace_back(done, total);
    }

    std::vector<std::pair<int64_t, int64_t>> status_;
};

/* 260 extra clusters: two 16-bit blocks of 256 counts before, five 64-bit blocks of 64 after. */
std::string many_clusters(int order)
{
    std::string extra;
    for (int i = 0; i < 260; i++) {
        extra += std::string(i ? "," : "") + "\"00\"";
    }
    // The order is the base-2 logarithm of the count width: 4 gives 16 bits and 6 gives 64.
    return string_printf(R"({"cluster_bits": 9, "refcount_order": %d, "extra_clusters": [%s]})",
                         order, extra.c_str());
}

TEST_F(Qcow2RefcountWidth, sixteen_to_sixty_four_bits_counts_the_new_structure_once)
{
    image(many_clusters(4));
    YRef<YDict> old;
    std::map<uint64_t, uint64_t> before = stored(&old);
    const uint64_t old_table = s()->refcount_table_offset;
    // A table entry takes 8 bytes, so 64 entries fill one 512-byte cluster.
    const uint64_t old_table_clusters = s()->refcount_table_size * 8 / 512;

    ErrorCatch e;
    ASSERT_EQ(qcow2_change_refcount_order(q_, 6, record_status, &status_, &e.err), 0)
        << e.text();
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    EXPECT_EQ(s()->refcount_order, 6);
    EXPECT_EQ(s()->refcount_limit, ~0ULL);
    // 512 bytes hold 4096 bits, which is 64 counts of 64 bits.
    EXPECT_EQ(s()->refcount_block_size, 64);

    YRef<YDict> now;
    std::map<uint64_t, uint64_t> after = stored(&now);
    EXPECT_EQ(ydict_get_int(now.get(), "order"), 6);
    std::vector<uint64_t> new_blocks = blocks_of(now.get());
    /* A block of 64 counts for every range of 64 clusters that holds a count, and no more. */
    std::set<uint64_t> ranges;
    for (auto &[c, n] : after) {
        // Cluster 130, for example, falls in range 2, which covers clusters 128 to 191.
        ranges.insert(c / 64);
    }
    EXPECT_EQ(new_blocks.size(), ranges.size());
    EXPECT_GT(new_blocks.size(), 2u);

    EXPECT_EQ((uint64_t)ydict_get_int(old.get(), "table_offset"), old_table);
    EXPECT_EQ((uint64_t)ydict_get_int(old.get(), "table_clusters"), old_table_clusters);
    EXPECT_EQ(after, counts_after_change(before, old.get(), now.get()));

    /* Progress: walks of the old table, the last report reaching its total. */
    const int64_t size = old_table_clusters * 512 / 8;
    ASSERT_FALSE(status_.empty());
    EXPECT_EQ(status_.back().first, status_.back().second);
    int walk = 0;
    size_t i = 0;
    while (i < status_.size()) {
        // Totals are reported in table entries, so dividing by the entries per walk gives the
        // number of walks the driver expects at that moment.
        int64_t total = status_[i].second / size;
        // A walk makes size reports plus a closing one, so the walk that uses up the remaining
        // reports is the last, the write pass.
        bool write_pass = i + size + 1 == status_.size();
        // The expected number of walks grows with the allocation passes: 3 during walks 0 and 1, 4
        // during walk 2. Only the write pass knows the real number. With 64 entries and three
        // walks, the reports run from (0, 192) to (192, 192).
        EXPECT_EQ(total, write_pass ? walk + 1 : std::max(walk + 2, 3)) << walk;
        for (int64_t t = 0; t < size; t++, i++) {
            ASSERT_EQ(status_[i], std::make_pair(walk * size + t, total * size));
        }
        // The closing report of one walk has the same done value as the first report of the next,
        // so that value appears twice in a row.
        ASSERT_EQ(status_[i++], std::make_pair((walk + 1) * size, total * size));
        walk++;
    }
    EXPECT_GE(walk, 3); /* at least two allocation passes and the write pass */
}

/* The same change through the host file driver: real writes and flushes, then the freed old blocks. */
class Qcow2RefcountWidthHostFile : public Qcow2RefcountWidth {
protected:
    void SetUp() override
    {
        Qcow2RefcountWidth::SetUp();
        // Must be set before the test calls image(), which opens the file; the test then checks
        // that the "file" driver is really in use.
        host_file_ = true;
    }
};

TEST_F(Qcow2RefcountWidthHostFile, sixteen_to_sixty_four_bits_reads_back_from_the_file)
{
    image(many_clusters(4));
    ASSERT_STREQ(file_->drv->format_name, "file");
    YRef<YDict> old;
    std::map<uint64_t, uint64_t> before = stored(&old);

    ErrorCatch e;
    ASSERT_EQ(qcow2_change_refcount_order(q_, 6, record_status, &status_, &e.err), 0)
        << e.text();
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    ASSERT_FALSE(status_.empty());
    EXPECT_EQ(status_.back().first, status_.back().second);

    YRef<YDict> now;
    std::map<uint64_t, uint64_t> after = stored(&now);
    EXPECT_EQ(ydict_get_int(now.get(), "order"), 6);
    EXPECT_NE(ydict_get_int(now.get(), "table_offset"),
              ydict_get_int(old.get(), "table_offset"));
    EXPECT_GT(blocks_of(now.get()).size(), blocks_of(old.get()).size());
    EXPECT_EQ(after, counts_after_change(before, old.get(), now.get()));
}

TEST_F(Qcow2RefcountWidth, one_bit_refuses_a_shared_cluster_and_leaves_the_file_alone)
{
    image(R"({"cluster_bits": 9})");
    // Raises the count of cluster 1 from 1 to 2. A one-bit count can hold only 0 or 1, so the
    // change has to be refused, and the message names offset 0x200 and count 2.
    ASSERT_EQ(update_refcount(q_, 512, 512, 1, false, QCOW2_DISCARD_NEVER), 0);
    // Puts the raised count into the file before the snapshot, so that a later write of it cannot
    // be mistaken for a change made by the refused call.
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    std::vector<uint8_t> before = file_bytes();

    ErrorCatch e;
    EXPECT_EQ(qcow2_change_refcount_order(q_, 0, record_status, &status_, &e.err), -EINVAL);
    EXPECT_EQ(e.text(), string_printf(QCOW2_MSG_WIDTH_DECREASE, 1, 0x200UL, 2UL));
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(s()->refcount_order, 4);
}

TEST_F(Qcow2RefcountWidth, a_table_beyond_its_limit_is_refused_and_the_counts_stay)
{
    /* One cluster counted at 32 GiB: with 64-bit counts its block would be entry 2^20. */
    image(R"({"cluster_bits": 9, "refcount_order": 0, "far_cluster": 67108864})");
    std::map<uint64_t, uint64_t> before = stored();

    ErrorCatch e;
    EXPECT_EQ(qcow2_change_refcount_order(q_, 6, record_status, &status_, &e.err), -ENOTSUP);
    EXPECT_EQ(e.text(), QCOW2_MSG_WIDTH_TABLE_TOO_BIG);
    // Without the flush, counts changed during the refused attempt could remain in the cache and
    // escape the comparison with before.
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    EXPECT_EQ(
        ydict_get_int(test_json_dict(parse_fixture_image().c_str()).get(), "refcount_order"),
        0);
    EXPECT_EQ(s()->refcount_order, 0);
    EXPECT_EQ(stored(), before);
}

TEST_F(Qcow2RefcountWidth, a_failed_header_write_keeps_the_old_structure)
{
    image(many_clusters(4));
    std::map<uint64_t, uint64_t> before = stored();
    const uint64_t table = s()->refcount_table_offset;
    const uint32_t size = s()->refcount_table_size;
    std::vector<uint8_t> header = file_bytes();
    // Only the first cluster, which holds the header, is compared byte for byte. Other parts of
    // the file may differ, since new blocks and a new table can have been written to free clusters
    // before the header write failed.
    header.resize(512);

    ErrorCatch e;
    {
        Qcow2FileFaults faults(proto_.get());
        // Fails the write at file offset 0, where the header lies, so the error strikes at the
        // step that would switch the image to the new structure.
        faults.write_at[0] = -EIO;
        EXPECT_EQ(qcow2_change_refcount_order(q_, 5, record_status, &status_, &e.err), -EIO);
    }
    EXPECT_THAT(e.text(), HasSubstr(QCOW2_MSG_WIDTH_HEADER));
    EXPECT_EQ(s()->refcount_order, 4);
    EXPECT_EQ(s()->refcount_table_offset, table);
    EXPECT_EQ(s()->refcount_table_size, size);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    std::vector<uint8_t> now = file_bytes();
    now.resize(512);
    EXPECT_EQ(now, header);
    EXPECT_EQ(stored(), before);
}

/* ---- Shrinking ---- */

TEST_F(Qcow2RefcountWidth, shrinking_drops_a_block_that_counts_only_itself)
{
    image(R"({"cluster_bits": 9})");
    const int64_t per_block = s()->refcount_block_size;
    uint32_t t = s()->refcount_table_last_used + 1;
    // The first cluster that no existing block covers. With 256 counts per block and only entry 0
    // in use, t is 1 and first is 256.
    int64_t first = t * per_block;
    // Steers the allocator into the uncovered range, so it must also create a refcount block. The
    // data takes cluster first and the block the one after it, which makes the block count itself.
    s()->free_cluster_hint = first;
    ASSERT_EQ(qcow2_alloc_clusters(q_, 512), first * 512);
    const uint64_t block = (first + 1) * 512;
    ASSERT_EQ(s()->refcount_table[t], block);
    // Drops the data cluster's count, leaving the block's own count as the only one in it.
    qcow2_free_clusters(q_, first * 512, 512, QCOW2_DISCARD_NEVER);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    // From here on the log holds only what shrinking does, which the checks on steps[0] and
    // steps[1] need.
    test_block_calls_clear();

    ASSERT_EQ(qcow2_shrink_reftable(q_), 0);
    EXPECT_EQ(s()->refcount_table[t], 0u);
    EXPECT_NE(s()->refcount_table[0], 0u);
    std::vector<std::string> steps;
    for (const std::string &c : file_calls()) {
        // Other calls, such as reads, are left out because they would shift the positions checked
        // below.
        if (c.rfind("bdrv_co_pwritev_part", 0) == 0 || c.rfind("bdrv_co_pdiscard", 0) == 0 ||
            c.rfind("bdrv_co_flush", 0) == 0) {
            steps.push_back(c);
        }
    }
    ASSERT_GE(steps.size(), 3u);
    /* The table is rewritten and flushed before any block is released. */
    EXPECT_EQ(steps[0],
              string_printf("bdrv_co_pwritev_part(file, %lu, %u, 0, 1, 0x0)",
                            s()->refcount_table_offset, s()->refcount_table_size * 8));
    // If a block were released before the shorter table is on disk, a crash could leave the table
    // pointing at a cluster already given up or reused.
    EXPECT_EQ(steps[1], "bdrv_co_flush_to_disk(file)");
    EXPECT_THAT(steps,
                testing::Contains(string_printf("bdrv_co_pdiscard(file, %lu, 512)", block)));
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    std::map<uint64_t, uint64_t> counts = stored();
    EXPECT_EQ(counts.count(block / 512), 0u);
    EXPECT_EQ(counts.count(first), 0u);
}

TEST_F(Qcow2RefcountWidth, releasing_a_block_with_another_count_signals_corruption)
{
    image(R"({"cluster_bits": 9})");
    // Cluster 1 now has count 2, while a refcount block may be released only with a count of
    // exactly 1.
    ASSERT_EQ(update_refcount(q_, 512, 512, 1, false, QCOW2_DISCARD_NEVER), 0);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(qcow2_discard_refcount_block(q_, 512), -EINVAL);
    // Entry 0 points to the block that holds the count of cluster 1; the message names this block,
    // not the cluster being released.
    uint64_t covering = s()->refcount_table[0] & REFT_OFFSET_MASK;
    EXPECT_THAT(err.take(), HasSubstr(string_printf(QCOW2_MSG_INVALID_REFCOUNT, covering, 0u,
                                                    0x200UL, 2UL)));
}

TEST_F(Qcow2RefcountWidth, last_cluster_in_use)
{
    image(R"({"cluster_bits": 9})");
    EXPECT_EQ(qcow2_get_last_cluster(q_, 512), 0);
    // The size limits the search: four clusters make cluster 3 the last candidate, and it is in
    // use.
    EXPECT_EQ(qcow2_get_last_cluster(q_, 4 * 512), 3);
    // Takes the count of cluster 0 from 1 to 0. A search limited to 512 bytes then finds no
    // cluster in use and must fail instead of returning an index.
    ASSERT_EQ(update_refcount(q_, 0, 512, 1, true, QCOW2_DISCARD_NEVER), 0);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(qcow2_get_last_cluster(q_, 512), -EIO);
    EXPECT_THAT(err.take(), HasSubstr(QCOW2_MSG_NO_REFERENCES));
}

} // namespace

} // namespace qcow2_refcount_width_test
