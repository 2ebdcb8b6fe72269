/*
 * qcow2 discard, zeroing and zero-cluster expansion over images the
 * fixture module writes: the new L2 words and bitmaps of each cluster
 * kind, references dropped or kept, host ranges passed down, partial
 * clusters through the subcluster bitmap, the image end, version 2
 * images, a raw external data file, and expansion of the active and
 * snapshot tables. The fixture module's decoder reads the result back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"

namespace qcow2_discard_test {

using testing::HasSubstr;

namespace {

// A test writes an image with image(), keeps the L2 words it cares about, runs discard() or
// zeroize(), and then compares new words, refcounts and the calls the protocol driver recorded.
// word() and count() ask the open node, so they see changes still held in its caches.
// check_image() flushes those caches and lets the fixture module judge the file itself. Tests also
// plant a backing child, snapshots or a data file in the node's state by hand, and TearDown()
// takes these out again.
class Qcow2Discard : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        // Gives the protocol driver these callbacks on top of the base set-up. The pdiscard one
        // yields the records that pdiscards() filters.
        test_block_driver_fill(proto_.get(), "bdrv_co_debug_event");
        test_block_driver_fill(proto_.get(), "bdrv_co_pdiscard");
        test_block_driver_fill(proto_.get(), "bdrv_co_pwrite_zeroes");
    }

    // Removes what a test planted by hand before the base class closes the node, so that closing
    // does not meet a borrowed backing child, an unlinked data file or a freed snapshot array.
    // With q_ null there is no state behind s(), hence the guard.
    void TearDown() override
    {
        if (q_) {
            // fake_backing() stores the address of a fixture member that was not linked as a
            // child, so it is simply cleared rather than unlinked.
            q_->backing = nullptr;
            if (data_edge_) {
                // The state goes back to the image file before the edge is unlinked, so data_file
                // does not point at a released child. The node reference is dropped last, once the
                // edge no longer uses it.
                s()->data_file = q_->file;
                test_child_unlink(data_edge_);
                bdrv_unref(data_node_);
            }
            // The tests allocate the entries with g_new0 and leave id_str and name null, which
            // g_free accepts.
            for (uint32_t i = 0; i < s()->nb_snapshots; i++) {
                g_free(s()->snapshots[i].id_str);
                g_free(s()->snapshots[i].name);
            }
            g_free(s()->snapshots);
            s()->snapshots = nullptr;
            // The count is cleared along with the pointer, as a count of 1 beside a null array
            // would make later code read entry 0 of nothing.
            s()->nb_snapshots = 0;
        }
        Qcow2NodeTest::TearDown();
    }

    // Writes the image, opens it, and clears the call record last, so that a test sees calls from
    // its own operations and not from opening. A test that needs a second image calls close_node()
    // first.
    void image(const std::string &spec)
    {
        write_fixture_image(spec);
        open_image();
        file_->open_flags |= BDRV_O_DISCARD_UNMAP; /* discards reach the file node */
        test_block_calls_clear();
    }

    /* Stands for a backing child: only its presence matters here. */
    void fake_backing() { q_->backing = &other_child_; }

    // Returns the L2 word at index, and its bitmap if asked. The lookup starts from L1 entry 0 and
    // loads the slice at the start of that table, so index must lie within the first slice; the
    // tests use 0 to 4. Reading through the cache shows changes that have not reached the file.
    uint64_t word(int index, uint64_t *bitmap = nullptr)
    {
        uint64_t *slice;
        // The mask strips the flag bits, such as the copied flag, from the L1 entry and leaves the
        // table's offset.
        uint64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
        EXPECT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2, (void **)&slice), 0);
        uint64_t w = get_l2_entry(s(), slice, index);
        if (bitmap) {
            *bitmap = get_l2_bitmap(s(), slice, index);
        }
        // Pairs with the get above. The word and bitmap are copied out first because the slice is
        // held only between get and put.
        qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
        return w;
    }

    // Takes a byte offset in the host file, which may point inside a cluster: with 64 KiB clusters
    // 0x50200 >> 16 gives cluster 5.
    uint64_t count(uint64_t offset)
    {
        // Starts at all ones, so a lookup that fails without storing a count cannot pass for an
        // expected 0, 1 or 2.
        uint64_t c = ~0ULL;
        EXPECT_EQ(qcow2_get_refcount(q_, offset >> s()->cluster_bits, &c), 0);
        return c;
    }

    // Runs in a coroutine because the state lock is a coroutine mutex, and holds that lock around
    // the call. The kind picks the pass_discard slot that decides whether freed ranges go down to
    // the file. With full set the words end as 0 instead of keeping a zero mark.
    int discard(uint64_t offset, uint64_t bytes, Qcow2DiscardKind type, bool full)
    {
        int ret = 0;
        test_co_run([&] {
            yova_co_mutex_lock(&s()->lock);
            ret = qcow2_subcluster_discard(q_, offset, bytes, type, full);
            yova_co_mutex_unlock(&s()->lock);
        });
        return ret;
    }

    // Same frame as discard(): a coroutine, with the state lock held around the call.
    // BDRV_REQ_ALLOW_UNMAP in flags lets ordinary data clusters be freed.
    int zeroize(uint64_t offset, uint64_t bytes, int flags)
    {
        int ret = 0;
        test_co_run([&] {
            yova_co_mutex_lock(&s()->lock);
            ret = qcow2_subcluster_zeroize(q_, offset, bytes, flags);
            yova_co_mutex_unlock(&s()->lock);
        });
        return ret;
    }

    /* The image agrees with the fixture module: guest content want (null: all zeros), exact counts. */
    void check_image(const std::vector<uint8_t> *want = nullptr)
    {
        // The fixture module reads the file, so cached L2 and refcount changes have to be written
        // before it looks. A failed ASSERT here leaves this helper, not the calling test.
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        // Covers the whole guest size, not just the range a test touched, so damage to a
        // neighbouring cluster shows up too.
        std::vector<uint8_t> zeros((size_t)q_->total_sectors * BDRV_SECTOR_SIZE, 0);
        EXPECT_EQ(fixture_guest_content(), want ? *want : zeros);
        EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
    }

    std::vector<std::string> pdiscards()
    {
        return test_block_driver_calls_starting(proto_.get(), "bdrv_co_pdiscard");
    }

    // A member rather than a local of the test, so the driver outlives the node built on it, which
    // TearDown() releases.
    TestBlockDriverPtr data_proto_;
    BdrvChild *data_edge_ = nullptr;
    BlockDriverState *data_node_ = nullptr;
};

TEST_F(Qcow2Discard, a_guest_discard_leaves_the_zero_flag_and_frees_the_cluster)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 1, "kind": "data", "fill": 1}]})");
    // Taken before the discard, since the word loses its host offset there.
    const uint64_t host = word(1) & L2E_OFFSET_MASK;
    EXPECT_EQ(discard(65536, 65536, QCOW2_DISCARD_REQUEST, false), 0);
    // The offset and copied flag are gone and the zero flag stands alone, so the host cluster's
    // count falls from 1 to 0.
    EXPECT_EQ(word(1), QCOW_OFLAG_ZERO);
    EXPECT_EQ(count(host), 0u);
    check_image();
}

TEST_F(Qcow2Discard, discard_no_unref_keeps_the_cluster_and_passes_the_range_down)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 1, "kind": "data", "fill": 1}]})");
    // With this option the word keeps its host offset and gains the zero flag, which makes it a
    // preallocated zero cluster. The count must stay 1 because the word still refers to the
    // cluster.
    s()->discard_no_unref = true;
    s()->pass_discard[QCOW2_DISCARD_REQUEST] = true;
    const uint64_t old = word(1);
    EXPECT_EQ(discard(65536, 65536, QCOW2_DISCARD_REQUEST, false), 0);
    EXPECT_EQ(word(1), old | QCOW_OFLAG_ZERO);
    EXPECT_EQ(count(old & L2E_OFFSET_MASK), 1u);
    EXPECT_THAT(pdiscards(),
                testing::ElementsAre(string_printf("bdrv_co_pdiscard(file, %lu, 65536)",
                                                   (uint64_t)(old & L2E_OFFSET_MASK))));
    check_image();
}

TEST_F(Qcow2Discard, a_full_discard_stores_zero_whatever_the_kind)
{
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "zero"},
        {"guest": 2, "kind": "zero_preallocated"}, {"guest": 3, "kind": "compressed", "fill": 3}]})");
    // Only clusters 0 and 2 have a plain host offset to collect. Cluster 1 has none and the
    // compressed word of cluster 3 has another layout, so its count is left to check_image().
    std::vector<uint64_t> hosts = {word(0) & L2E_OFFSET_MASK, word(2) & L2E_OFFSET_MASK};
    // Five clusters, one more than the image fills: cluster 4 starts unallocated and must stay 0.
    EXPECT_EQ(discard(0, 5 * 65536, QCOW2_DISCARD_ALWAYS, true), 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(word(i), 0u) << i;
    }
    for (uint64_t h : hosts) {
        EXPECT_EQ(count(h), 0u);
    }
    check_image();
}

TEST_F(Qcow2Discard, an_unallocated_cluster_without_backing_is_left_alone)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    // Writes out whatever opening left pending, then clears the record, so a write found after the
    // next flush can only stem from the discard.
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    test_block_calls_clear();
    EXPECT_EQ(discard(65536, 2 * 65536, QCOW2_DISCARD_REQUEST, false), 0);
    EXPECT_EQ(word(1), 0u);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    // The flush had nothing to write, so the discard did not mark the L2 table dirty. rfind with
    // position 0 is a test for a prefix.
    for (const std::string &c : file_calls()) {
        EXPECT_EQ(c.rfind("bdrv_co_pwritev", 0), std::string::npos) << c;
    }
    /* With a backing file the same cluster must read as zeros. */
    fake_backing();
    // A word of 0 would now let the backing data show through, so the zero flag has to be stored.
    EXPECT_EQ(discard(65536, 65536, QCOW2_DISCARD_REQUEST, false), 0);
    EXPECT_EQ(word(1), QCOW_OFLAG_ZERO);
}

TEST_F(Qcow2Discard, partial_extended_discards_become_whole_when_all_would_read_zero)
{
    // In these bitmaps the low 32 bits mark allocated subclusters and the high 32 bits mark zero
    // ones. The first case has bits 0 to 3 and bits 36 to 63 set, so subclusters 0 to 3 hold data
    // and 4 to 31 read as zeros. word_after is a switch, not a value to compare: non-zero means
    // the old word stays.
    struct Case {
        const char *name;
        unsigned long long bitmap;
        uint64_t word_after; /* 0: the word goes */
        uint64_t bitmap_after;
        uint64_t count_after;
    } cases[] = {
        {"4 to 31 zero", 0xfffffff00000000fULL, 0, QCOW_L2_BITMAP_ALL_ZEROES, 0},
        {"4 to 31 unallocated", 0xfULL, 1, 0xfULL << 32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_node();
        image(string_printf(R"({"cluster_bits": 16, "extended_l2": true, "clusters": [
            {"guest": 0, "kind": "data", "fill": 5, "bitmap": %llu}]})",
                            c.bitmap));
        const uint64_t old = word(0);
        // With 64 KiB clusters a subcluster has 2048 bytes, so this covers 0 to 3. In the first
        // case the zero bits then cover all 32 and the host cluster is freed. In the second, 4 to
        // 31 have neither bit, the bitmap becomes 0xf << 32, and the cluster stays with count 1.
        EXPECT_EQ(discard(0, 4 * 2048, QCOW2_DISCARD_REQUEST, false), 0);
        uint64_t bitmap;
        EXPECT_EQ(word(0, &bitmap), c.word_after ? old : 0);
        EXPECT_EQ(bitmap, c.bitmap_after);
        EXPECT_EQ(count(old & L2E_OFFSET_MASK), c.count_after);
        check_image();
    }
}

TEST_F(Qcow2Discard, part_of_a_compressed_cluster_is_refused)
{
    image(R"({"cluster_bits": 16, "extended_l2": true, "clusters": [
        {"guest": 0, "kind": "compressed", "fill": 5}]})");
    const uint64_t old = word(0);
    // One descriptor covers the whole compressed cluster and its bitmap is ignored, so there is no
    // way to mark subcluster 1 alone. Both calls must fail before they change the word.
    EXPECT_EQ(discard(2048, 2048, QCOW2_DISCARD_REQUEST, false), -ENOTSUP);
    EXPECT_EQ(zeroize(2048, 2048, 0), -ENOTSUP);
    EXPECT_EQ(word(0), old);
}

TEST_F(Qcow2Discard, a_range_ending_at_an_unaligned_image_end_takes_the_last_cluster_whole)
{
    image(R"({"cluster_bits": 16, "size": 200704, "clusters": [
        {"guest": 2, "kind": "data", "fill": 1}, {"guest": 3, "kind": "data", "fill": 2}]})");
    // The size is 3 * 65536 + 4096 = 200704, so cluster 3 holds just 4096 guest bytes.
    ASSERT_EQ(q_->total_sectors * 512, 3 * 65536 + 4096);
    const uint64_t last = word(3) & L2E_OFFSET_MASK;
    // The range starts at 131072 and is 69632 long, so it stops exactly at the image end, 60 KiB
    // short of a cluster boundary. No guest data lies behind that point, so cluster 3 can be
    // dropped as a whole.
    EXPECT_EQ(discard(2 * 65536, 65536 + 4096, QCOW2_DISCARD_REQUEST, true), 0);
    EXPECT_EQ(word(2), 0u);
    EXPECT_EQ(word(3), 0u);
    EXPECT_EQ(count(last), 0u);
    check_image();
}

TEST_F(Qcow2Discard, freed_clusters_are_discarded_merged_at_the_end_and_not_after_a_failure)
{
    image(R"({"cluster_bits": 16, "extended_l2": true, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "data", "fill": 2},
        {"guest": 2, "kind": "data", "fill": 3}, {"guest": 3, "kind": "compressed", "fill": 4}]})");
    s()->pass_discard[QCOW2_DISCARD_REQUEST] = true;
    const uint64_t host0 = word(0) & L2E_OFFSET_MASK;
    // The fixture placed the two clusters next to each other, so their discards could be merged
    // into one range.
    ASSERT_EQ(word(1) & L2E_OFFSET_MASK, host0 + 65536);
    /* Clusters 0 and 1 go, then part of the compressed cluster 3 fails. */
    EXPECT_EQ(discard(0, 3 * 65536 + 2048, QCOW2_DISCARD_REQUEST, true), -ENOTSUP);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(count(host0), 0u);
    // The tables changed and the count is 0, but a failed operation sends no discard to the file.
    EXPECT_TRUE(pdiscards().empty());


    close_node();
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "data", "fill": 2},
        {"guest": 2, "kind": "data", "fill": 3}]})");
    // Reopening builds the state afresh, so the setting is made again for the new node.
    s()->pass_discard[QCOW2_DISCARD_REQUEST] = true;
    const uint64_t first = word(0) & L2E_OFFSET_MASK;
    EXPECT_EQ(discard(0, 3 * 65536, QCOW2_DISCARD_REQUEST, true), 0);
    /* Three freed clusters, one merged range, issued once. */
    EXPECT_THAT(pdiscards(), testing::ElementsAre(
                                 string_printf("bdrv_co_pdiscard(file, %lu, 196608)", first)));
    check_image();
}

/* ---- Zeroing ---- */

TEST_F(Qcow2Discard, zeroing_frees_only_with_unmap_and_compressed_clusters_always)
{
    // Four rounds: standard and extended entries, each without and with permission to unmap.
    for (bool extended : {false, true}) {
        for (int flags : {0, (int)BDRV_REQ_ALLOW_UNMAP}) {
            SCOPED_TRACE(string_printf("extended %d flags %#x", extended, flags));
            close_node();
            image(string_printf(R"({"cluster_bits": 16, "extended_l2": %s, "clusters": [
                {"guest": 0, "kind": "data", "fill": 1},
                {"guest": 1, "kind": "compressed", "fill": 2}]})",
                                extended ? "true" : "false"));
            const uint64_t data = word(0);
            const uint64_t comp = word(1);
            EXPECT_EQ(zeroize(0, 2 * 65536, flags), 0);
            uint64_t bitmap0, bitmap1;
            uint64_t w0 = word(0, &bitmap0), w1 = word(1, &bitmap1);
            // Extended entries keep the zero state in the bitmap, not in bit 0 of the word.
            const uint64_t zero_flag = extended ? 0 : QCOW_OFLAG_ZERO;
            // Without unmap the data cluster keeps its host offset: a standard word gains the zero
            // flag and an extended word is unchanged. With unmap the offset goes, which leaves the
            // flag alone or 0.
            EXPECT_EQ(w0, (flags ? 0 : data) | zero_flag);
            // A compressed descriptor cannot double as a preallocated zero cluster, so its storage
            // is released whatever the flags say.
            EXPECT_EQ(w1, zero_flag);
            if (extended) {
                EXPECT_EQ(bitmap0, QCOW_L2_BITMAP_ALL_ZEROES);
                EXPECT_EQ(bitmap1, QCOW_L2_BITMAP_ALL_ZEROES);
            }
            EXPECT_EQ(count(data & L2E_OFFSET_MASK), flags ? 0u : 1u);
            uint64_t coffset;
            int csize;
            // Decodes the word saved before zeroing, as the new one no longer says where the
            // stream was. count() shifts the byte offset down to its host cluster.
            qcow2_parse_compressed_l2_entry(q_, comp, &coffset, &csize);
            EXPECT_EQ(count(coffset), 0u);
            check_image();
        }
    }
}

TEST_F(Qcow2Discard, zeroing_part_of_a_cluster_sets_zero_bits)
{
    // The same subclusters at two scales: 2 KiB each in 64 KiB clusters and 64 KiB each in 2 MiB
    // clusters.
    for (int cluster_bits : {16, 21}) {
        SCOPED_TRACE(cluster_bits);
        close_node();
        image(string_printf(R"({"cluster_bits": %d, "extended_l2": true, "size": %d,
            "clusters": [{"guest": 0, "kind": "data", "fill": 7}]})",
                            cluster_bits, 2 << cluster_bits));
        // A cluster has 32 subclusters, so the shift is 5 less: 1 << 11 = 2048 for 16 bits.
        const uint64_t sub = 1ULL << (cluster_bits - 5);
        const uint64_t old = word(0);
        EXPECT_EQ(zeroize(3 * sub, 2 * sub, 0), 0);
        uint64_t bitmap;
        EXPECT_EQ(word(0, &bitmap), old);
        // Subclusters 3 and 4 lose allocated bits 3 and 4 and gain zero bits 35 and 36; the range
        // end 5 is exclusive. Both steps matter, since a subcluster with both bits set is invalid.
        EXPECT_EQ(bitmap, (QCOW_L2_BITMAP_ALL_ALLOC & ~qcow2_sub_alloc_range(3, 5)) |
                              qcow2_sub_zero_range(3, 5));
        std::vector<uint8_t> want((size_t)q_->total_sectors * BDRV_SECTOR_SIZE, 0);
        // Sevens over the first cluster with a hole at 3 * sub, which for 64 KiB clusters is bytes
        // 6144 to 10239. The second cluster stays zero.
        std::fill_n(want.begin(), 1ULL << cluster_bits, 7);
        std::fill_n(want.begin() + 3 * sub, 2 * sub, 0);
        check_image(&want);
    }
}

TEST_F(Qcow2Discard, version_2_zeroing_needs_no_backing_file)
{
    image(R"({"version": 2, "cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}]})");
    const uint64_t old = word(0);
    fake_backing();
    // Version 2 words have no zero flag, and an unallocated cluster would show the backing file,
    // so the request is refused with word and count untouched.
    EXPECT_EQ(zeroize(0, 65536, BDRV_REQ_ALLOW_UNMAP), -ENOTSUP);
    EXPECT_EQ(word(0), old);
    EXPECT_EQ(count(old & L2E_OFFSET_MASK), 1u);
    q_->backing = nullptr;
    /* Without one, the range is discarded: unallocated reads as zeros. */
    EXPECT_EQ(zeroize(0, 65536, 0), 0);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(count(old & L2E_OFFSET_MASK), 0u);
    check_image();
}

TEST_F(Qcow2Discard, a_raw_external_data_file_is_zeroed_first)
{
    image(R"({"cluster_bits": 16})");
    data_proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-data");
    test_block_driver_fill_io(data_proto_.get(), TEST_IO_PART);
    test_block_driver_fill(data_proto_.get(), "bdrv_co_pwrite_zeroes");
    // 1 MiB, which leaves room for the range zeroed below.
    data_node_ = test_node_new_sized(data_proto_.get(), "data", 1 << 20);
    data_edge_ = test_child_link(q_, data_node_, "data-file", BDRV_CHILD_DATA,
                                 BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    // Data now goes to the second node while the tables stay in the image file. TearDown() undoes
    // this link.
    s()->data_file = data_edge_;
    // A raw data file has to read as the guest content by itself, at the same offsets. Marking L2
    // words is therefore not enough: guest range 65536 to 196607 must be zeroed at that very place
    // in the file.
    s()->autoclear_features |= QCOW2_AUTOCLEAR_DATA_FILE_RAW;
    test_block_calls_clear();
    EXPECT_EQ(zeroize(65536, 2 * 65536, 0), 0);
    /* The data file first, then the metadata in the image file. */
    std::vector<std::string> calls = test_block_calls();
    auto zero = std::find(calls.begin(), calls.end(),
                          "qcow2-data.bdrv_co_pwrite_zeroes(data, 65536, 131072, 0x0)");
    // The prefix matches reads as well as writes, so the data file has to be zeroed before the
    // first table access of the image file.
    auto meta = std::find_if(calls.begin(), calls.end(), [](const std::string &c) {
        return c.rfind("qcow2-file.bdrv_co_p", 0) == 0;
    });
    // Checked before the comparison, because a missing metadata call would leave meta at the end
    // and make the order test pass by itself.
    ASSERT_NE(zero, calls.end()) << testing::PrintToString(calls);
    ASSERT_NE(meta, calls.end());
    EXPECT_LT(zero, meta);
    EXPECT_EQ(word(1), QCOW_OFLAG_ZERO);
    EXPECT_EQ(word(2), QCOW_OFLAG_ZERO);
}

/* ---- Zero-cluster expansion ---- */

TEST_F(Qcow2Discard, expansion_without_backing_unallocates_or_fills)
{
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "zero"}, {"guest": 1, "kind": "zero_preallocated"},
        {"guest": 2, "kind": "data", "fill": 6}]})");
    const uint64_t prealloc = word(1) & L2E_OFFSET_MASK;
    const uint64_t data = word(2);
    // The status callback and its argument may be null when no progress is wanted.
    ASSERT_EQ(qcow2_expand_zero_clusters(q_, nullptr, nullptr), 0);
    // A plain zero cluster has no host cluster. Without a backing file an unallocated one reads
    // the same, so the word becomes 0.
    EXPECT_EQ(word(0), 0u);
    // The preallocated cluster keeps its place and turns into ordinary data by losing the zero
    // flag. Guests then read the host bytes, so these must be zeros, as the check of the file
    // below confirms.
    EXPECT_EQ(word(1), prealloc | QCOW_OFLAG_COPIED);
    EXPECT_EQ(word(2), data);
    std::vector<uint8_t> f = file_bytes();
    // Guards the iterators below, which would run past the end of a shorter file.
    ASSERT_GE(f.size(), prealloc + 65536);
    EXPECT_TRUE(std::all_of(f.begin() + prealloc, f.begin() + prealloc + 65536,
                            [](uint8_t b) { return b == 0; }));
    std::vector<uint8_t> want((size_t)q_->total_sectors * BDRV_SECTOR_SIZE, 0);
    std::fill_n(want.begin() + 2 * 65536, 65536, 6);
    check_image(&want);
}

TEST_F(Qcow2Discard, expansion_with_backing_gives_shared_tables_shared_clusters)
{
    image(R"({"cluster_bits": 16, "size": 1073741824, "clusters": [
        {"guest": 0, "kind": "zero"}, {"guest": 8192, "kind": "zero"},
        {"guest": 8193, "kind": "data", "fill": 1}]})");
    fake_backing();
    // A 64 KiB table holds 8192 words of 8 bytes and maps 512 MiB, so 1 GiB needs two L1 entries.
    // Guest cluster 8192 is the first word of the second table.
    ASSERT_EQ(s()->l1_size, 2);
    /* A snapshot of L1 entry 1's table only: its own L1 table, one entry long. */
    const uint64_t shared_l2 = s()->l1_table[1] & L1E_OFFSET_MASK;
    int64_t snap_l1 = qcow2_alloc_clusters(q_, 8);
    ASSERT_GT(snap_l1, 0);
    uint8_t entry[8];
    // Table entries are big-endian on disk. The copied flag is left out because the L2 table will
    // have two users.
    qcow2_st_be64(entry, shared_l2);
    ASSERT_EQ(bdrv_pwrite(q_->file, snap_l1, 8, entry, (BdrvRequestFlags)0), 0);
    // Adds 1 to the counts of what this L1 table reaches, so the L2 table behind entry 1 now has a
    // count of 2.
    ASSERT_EQ(qcow2_update_snapshot_refcount(q_, snap_l1, 1, 1), 0);
    /* The active entry loses its copied flag as a snapshot's take leaves it. */
    s()->l1_table[1] &= ~QCOW_OFLAG_COPIED;
    s()->snapshots = g_new0(Qcow2SnapshotEntry, 1);
    s()->snapshots[0].l1_table_offset = snap_l1;
    s()->snapshots[0].l1_size = 1;
    s()->nb_snapshots = 1;
    ASSERT_EQ(count(shared_l2), 2u);
    test_block_calls_clear();

    std::vector<std::pair<int64_t, int64_t>> status;
    ASSERT_EQ(
        qcow2_expand_zero_clusters(
            q_,
            [](BlockDriverState *, int64_t done, int64_t total, void *opaque) {
                static_cast<std::vector<std::pair<int64_t, int64_t>> *>(opaque)->push_back(
                    {done, total});
            },
            &status),
        0);
    /* Once per L1 entry of the active table (2) and of the snapshot's (1), against 3. */
    EXPECT_THAT(status, testing::ElementsAre(std::make_pair(1, 3), std::make_pair(2, 3),
                                             std::make_pair(3, 3)));

    // With a backing file the word cannot be dropped, so cluster 0 gets a host cluster of its own.
    // Its table has one user, hence count 1 and the copied flag.
    uint64_t own = word(0);
    EXPECT_TRUE(own & QCOW_OFLAG_COPIED);
    EXPECT_EQ(count(own & L2E_OFFSET_MASK), 1u);
    uint64_t *slice;
    // word() looks only behind L1 entry 0, so the second table is fetched here by its own offset.
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, shared_l2, (void **)&slice), 0);
    uint64_t shared = get_l2_entry(s(), slice, 0);
    qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
    EXPECT_FALSE(shared & QCOW_OFLAG_COPIED);
    EXPECT_NE(shared & L2E_OFFSET_MASK, 0u);
    // The active table and the snapshot both reach the new cluster through the one L2 table. It
    // therefore needs count 2 and no copied flag, or a guest write would change the snapshot in
    // place.
    EXPECT_EQ(count(shared & L2E_OFFSET_MASK), 2u);

    /* The cache was emptied (the table written) before the snapshot's L1 table was read. */
    std::vector<std::string> calls = file_calls();
    auto l2_write = std::find(
        calls.begin(), calls.end(),
        string_printf("bdrv_co_pwritev_part(file, %lu, 65536, 0, 1, 0x0)", shared_l2));
    auto snap_read = std::find_if(calls.begin(), calls.end(), [&](const std::string &c) {
        // The comma after the offset keeps a longer number that starts with the same digits from
        // matching.
        return c.rfind(string_printf("bdrv_co_preadv_part(file, %lu,", snap_l1), 0) == 0;
    });
    ASSERT_NE(l2_write, calls.end());
    ASSERT_NE(snap_read, calls.end());
    EXPECT_LT(l2_write, snap_read);
}

TEST_F(Qcow2Discard, an_unaligned_snapshot_l1_table_is_refused)
{
    image(R"({"cluster_bits": 16, "clusters": [{"guest": 0, "kind": "zero"}]})");
    s()->snapshots = g_new0(Qcow2SnapshotEntry, 1);
    // 66048 is 512 bytes past a cluster boundary, while an L1 table has to start on one.
    s()->snapshots[0].l1_table_offset = 65536 + 512;
    s()->snapshots[0].l1_size = 1;
    s()->nb_snapshots = 1;
    // The capture starts before the call so that it holds the message the call prints.
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(qcow2_expand_zero_clusters(q_, nullptr, nullptr), -EINVAL);
    EXPECT_THAT(err.take(), HasSubstr("Snapshot L1 table offset invalid"));
}

} // namespace

} // namespace qcow2_discard_test
