/*
 * qcow2 guest-to-host mapping over images the fixture module writes: the
 * read lookup (runs merged by type and host position, slice ends,
 * compressed and extended entries, corrupt entries, the 64-bit span of a
 * slice of 2 MiB clusters), growing, shrinking and entry-wise writing of
 * the L1 table with its write order and failures, and the copy of an L2
 * table shared with a snapshot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"

namespace qcow2_cluster_test {

using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Holds what one lookup gives back. bytes goes in as the requested length and comes out as the
// length the answer covers, so a test compares it with the request to see where the run was cut.
struct Lookup {
    int ret;
    unsigned int bytes;
    uint64_t host;
    QCow2SubclusterType type;
};

// Opens an image from a JSON spec and looks both at the driver's in-memory state and at the calls
// recorded on the file below it. The two slots filled in SetUp are the ones whose calls the tests
// search for: debug events such as cluster_free, and the zero write made by shrinking.
class Qcow2Mapping : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        test_block_driver_fill(proto_.get(), "bdrv_co_debug_event");
        test_block_driver_fill(proto_.get(), "bdrv_co_pwrite_zeroes");
    }

    /* Writes the fixture image of spec (JSON text) and opens it with L2 cache tables of l2_table_size bytes. */
    void image(const std::string &spec, int l2_table_size = 0)
    {
        write_fixture_image(spec);
        open_image(BDRV_O_RDWR, 16, 4, l2_table_size);
    }

    Lookup lookup(uint64_t offset, unsigned int bytes)
    {
        // The host offset starts as all ones and the type as invalid, so an output the lookup
        // leaves unwritten can't pass for a real answer such as host 0.
        Lookup r = {0, bytes, ~0ULL, QCOW2_SUBCLUSTER_INVALID};
        r.ret = qcow2_get_host_offset(q_, offset, &r.bytes, &r.host, &r.type);
        return r;
    }

    // The mask strips flags such as the copied bit, leaving the file offset of the L2 table, which
    // is also the key under which its first slice is cached.
    uint64_t l2_offset(int l1_index = 0) { return s()->l1_table[l1_index] & L1E_OFFSET_MASK; }

    /* Sets entry index of the cached slice that starts the L2 table of L1 entry 0. */
    void poke_l2(int index, uint64_t entry)
    {
        // The entry is changed in the cached slice, which is where a following lookup finds it.
        // The slice is put back at once, so no reference stays held between calls. The index
        // counts within the first slice only.
        uint64_t *slice;
        ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_offset(), (void **)&slice), 0);
        set_l2_entry(s(), slice, index, entry);
        qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
    }

    uint64_t count(int64_t offset)
    {
        // A refcount is kept per cluster, so the byte offset is shifted down to a cluster index.
        // The all-ones start keeps a failed read from looking like a count of 0 or 1.
        uint64_t c = ~0ULL;
        EXPECT_EQ(qcow2_get_refcount(q_, offset >> s()->cluster_bits, &c), 0);
        return c;
    }

    /* The 64-bit word at offset of the file. */
    uint64_t file_word(uint64_t offset)
    {
        // Reads the whole file anew, so it shows what has been written and not what is still
        // cached. A word that would run past the end of the file reads as 0.
        std::vector<uint8_t> b = file_bytes();
        return offset + 8 <= b.size() ? qcow2_ld_be64(b.data() + offset) : 0;
    }

    /* The file's calls without the block layer's own write events. */
    std::vector<std::string> steps()
    {
        std::vector<std::string> out;
        for (const std::string &c : file_calls()) {
            // rfind with position 0 is a prefix test. Events whose names begin with pwritev are
            // dropped, while named steps such as l1_update and cluster_free stay in their order
            // among the writes and flushes.
            if (c.rfind("bdrv_co_debug_event(file, pwritev", 0) != 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    /* Index of the first call equal to c, or -1. */
    int call_index(const std::vector<std::string> &calls, const std::string &c)
    {
        // With repeated calls the first one counts. Tests rule out -1 before comparing positions,
        // since a missing call would otherwise seem to come before everything.
        auto at = std::find(calls.begin(), calls.end(), c);
        return at == calls.end() ? -1 : at - calls.begin();
    }
};

/* ---- Read lookup ---- */

TEST_F(Qcow2Mapping, no_table_answers_unallocated_to_the_slice_end_without_reading)
{
    image(R"({"cluster_bits": 16})");
    ASSERT_EQ(s()->l1_size, 1);
    ASSERT_EQ(s()->l1_table[0], 0u);
    // A 64 KiB L2 table has 8192 entries of 8 bytes, and each maps 64 KiB. Here the slice is the
    // whole table, so it spans exactly what one L1 entry maps.
    const uint64_t slice_span = (uint64_t)s()->l2_slice_size << 16; /* 512 MiB */

    // The request of 1 GiB is longer than the slice, so the answer is cut at 536870912 - 4096 =
    // 536866816 bytes. The caller has to ask again for the rest.
    Lookup r = lookup(4096, 1u << 30);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_UNALLOCATED);
    EXPECT_EQ(r.host, 0u);
    EXPECT_EQ(r.bytes, slice_span - 4096);

    /* Beyond l1_size. */
    r = lookup(slice_span + 100, 1u << 30);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_UNALLOCATED);
    // The offset belongs to L1 index 1, past the table's single entry. The length still runs to
    // the end of the slice that would hold it: 2 * span - (span + 100) = span - 100.
    EXPECT_EQ(r.bytes, slice_span - 100);
    EXPECT_THAT(file_calls(), IsEmpty());
}

TEST_F(Qcow2Mapping, consecutive_data_clusters_answer_in_one_piece)
{
    std::string clusters;
    for (int i = 0; i < 16; i++) {
        clusters += string_printf(R"(%s{"guest": %d, "kind": "data", "fill": %d})",
                                  i ? "," : "", i, i + 1);
    }
    image(R"({"cluster_bits": 16, "clusters": [)" + clusters + "]}");
    uint64_t *slice;
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_offset(), (void **)&slice), 0);
    // host0 is masked because it is compared with a returned offset. The other two keep their
    // flags because they are stored back as complete entries.
    const uint64_t host0 = get_l2_entry(s(), slice, 0) & L2E_OFFSET_MASK;
    const uint64_t host8 = get_l2_entry(s(), slice, 8);
    const uint64_t host9 = get_l2_entry(s(), slice, 9);
    qcow2_cache_put(s()->l2_table_cache, (void **)&slice);

    Lookup r = lookup(0, 1 << 20);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
    EXPECT_EQ(r.host, host0);
    EXPECT_EQ(r.bytes, 1u << 20);

    /* The ninth cluster elsewhere: the answer stops after eight. */
    poke_l2(8, host9);
    // Entries 8 and 9 are now exchanged, so guest cluster 8 lies one cluster further on in the
    // file than the run expects. Both are still data, which shows that a break in host position
    // alone ends a run: 8 * 65536 = 524288 bytes.
    poke_l2(9, host8);
    r = lookup(0, 1 << 20);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
    EXPECT_EQ(r.bytes, 8u << 16);
    /* From inside the first cluster, the same eight clusters less the head. */
    r = lookup(1000, 1 << 20);
    // The offset inside the cluster is added to the host and taken off the length, so the run
    // still ends at the same guest byte: 1000 + 523288 = 524288.
    EXPECT_EQ(r.host, host0 + 1000);
    EXPECT_EQ(r.bytes, (8u << 16) - 1000);
}

TEST_F(Qcow2Mapping, standard_entries_with_512_byte_clusters)
{
    image(R"({"cluster_bits": 9, "size": 65536, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "data", "fill": 2},
        {"guest": 2, "kind": "zero"}, {"guest": 3, "kind": "zero"}]})");
    Lookup r = lookup(100, 4096);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
    // Clusters 0 and 1 merge and the zero cluster at 1024 ends the run, leaving 924 bytes from
    // offset 100.
    EXPECT_EQ(r.bytes, 1024u - 100);
    r = lookup(1024, 4096);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_ZERO);
    EXPECT_EQ(r.bytes, 1024u);
    // These zero clusters have no host cluster behind them, so the host offset is 0 and the two
    // merge by type.
    EXPECT_EQ(r.host, 0u);
    r = lookup(2048, 4096);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_UNALLOCATED);
    // The request ends at guest offset 6144. The 64 entries of a 512-byte table map 32 KiB, so
    // here it is the request and not the table that sets the length.
    EXPECT_EQ(r.bytes, 4096u);
}

TEST_F(Qcow2Mapping, a_compressed_cluster_is_answered_alone_with_its_whole_word)
{
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "compressed", "fill": 3},
        {"guest": 1, "kind": "compressed", "fill": 4}]})");
    uint64_t *slice;
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_offset(), (void **)&slice), 0);
    const uint64_t word = get_l2_entry(s(), slice, 0);
    qcow2_cache_put(s()->l2_table_cache, (void **)&slice);

    // Cluster 1 is compressed too, yet the answer stops at the end of cluster 0: each compressed
    // cluster has its own descriptor, and two of them can't be described by one host offset. The
    // length is 65536 - 512 = 65024.
    Lookup r = lookup(512, 3 << 16);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_COMPRESSED);
    // For this type host is the full L2 entry and not a file offset, so the 512 bytes of head are
    // not added. A caller must check the type before using host as a position.
    EXPECT_EQ(r.host, word);
    EXPECT_EQ(r.bytes, 65536u - 512);
}

TEST_F(Qcow2Mapping, extended_entries_answer_per_subcluster_run)
{
    // Each image is closed before the next is opened. Bitmap 15 sets the low four allocation bits,
    // so subclusters 0 to 3 hold data and the other 28 do not.
    for (int cluster_bits : {16, 21}) {
        SCOPED_TRACE(cluster_bits);
        close_node();
        image(string_printf(R"({"cluster_bits": %d, "extended_l2": true, "size": %d,
            "clusters": [{"guest": 0, "kind": "data", "fill": 9, "bitmap": 15}]})",
                            cluster_bits, 4 << cluster_bits));
        // A cluster has 32 subclusters, hence the shift by 5: 2 KiB each for 64 KiB clusters and
        // 64 KiB each for 2 MiB clusters.
        const unsigned sub = 1u << (cluster_bits - 5);
        const unsigned cs = 1u << cluster_bits;
        Lookup r = lookup(0, cs);
        EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
        EXPECT_EQ(r.bytes, 4 * sub);
        r = lookup(sub + 7, cs);
        EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
        // Starting 7 bytes into subcluster 1 leaves the rest of it plus subclusters 2 and 3. With
        // 64 KiB clusters that is 3 * 2048 - 7 = 6137 bytes.
        EXPECT_EQ(r.bytes, 3 * sub - 7);
        /* From subcluster 4 on the cluster is preallocated but unallocated. */
        r = lookup(4 * sub, 2 * cs);
        EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED);
        // The request runs on into cluster 1, which has no host cluster and so another type, and
        // the run ends with cluster 0: 65536 - 8192 = 57344 bytes for the smaller size.
        EXPECT_EQ(r.bytes, cs - 4 * sub);
        // The cluster does have a place in the file, so the host offset is given even though the
        // subclusters are unallocated. Its low bits are the offset inside the cluster, 8192 for 64
        // KiB clusters.
        EXPECT_EQ(r.host & ((uint64_t)cs - 1), 4u * sub);
    }
}

TEST_F(Qcow2Mapping, invalid_extended_entries_mark_the_image_corrupt)
{
    // The low half of the bitmap marks allocated subclusters and the high half marks zero ones.
    // Value 4 in both halves claims both states for subcluster 2, and bitmap 1 with word 0 claims
    // an allocated subcluster in a cluster that has no host.
    struct Case {
        const char *name;
        const char *word;
        unsigned long long bitmap;
    } cases[] = {
        {"both bits of subcluster 2", "9223372036854775808", (4ULL << 32) | 4},
        {"unallocated with allocated bits", "0", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_node();
        image(string_printf(R"({"cluster_bits": 16, "extended_l2": true, "clusters": [
            {"guest": 0, "kind": "data", "fill": 1},
            {"guest": 1, "kind": "entry", "word": %s, "bitmap": %llu}]})",
                            c.word, c.bitmap));
        if (std::string(c.word) != "0") {
            /* A data word: point it at the data cluster of entry 0. */
            uint64_t *slice;
            ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_offset(), (void **)&slice),
                      0);
            // The word from the spec is only the copied flag, with host offset 0. Giving it the
            // valid offset of entry 0 leaves the bitmap as the thing that is wrong.
            set_l2_entry(s(), slice, 1, get_l2_entry(s(), slice, 0));
            qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
        }
        const uint64_t l2 = l2_offset();
        // The capture must begin before the lookup, which reports the corruption on standard
        // error.
        CapturedOutput err(STDERR_FILENO);
        /* The run from cluster 0 reaches the bad entry, which is reported by its index. */
        Lookup r = lookup(0, 4 << 16);
        EXPECT_EQ(r.ret, -EIO);
        EXPECT_THAT(err.take(),
                    HasSubstr(string_printf(QCOW2_MSG_INVALID_ENTRY_LOOKUP, l2, 1)));
        // Besides failing the request, the lookup sets the corrupt bit in the open image's feature
        // flags.
        EXPECT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_CORRUPT);
    }
}

TEST_F(Qcow2Mapping, external_data_file_offsets_equal_guest_offsets)
{
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "entry", "word": 9223372036854775808},
        {"guest": 1, "kind": "entry", "word": 9223372036855103488}]})");
    // Both words carry the copied flag, 2^63. Entry 0 adds host 0 and entry 1 adds 327680, which
    // is 0x50000. Entry 0 therefore agrees with its guest offset and entry 1 does not.
    external_data(true);
    Lookup r = lookup(0, 65536);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
    EXPECT_EQ(r.host, 0u);
    EXPECT_EQ(r.bytes, 65536u);

    /* Entry 1 says host 0x50000 for guest 0x10000. */
    CapturedOutput err(STDERR_FILENO);
    // The lookup starts 8 bytes into the cluster, but the message gives the cluster starts,
    // 0x50000 and 0x10000, together with the entry index.
    r = lookup(65536 + 8, 100);
    EXPECT_EQ(r.ret, -EIO);
    EXPECT_THAT(err.take(), HasSubstr(string_printf(QCOW2_MSG_DATA_FILE_OFFSET_MISMATCH,
                                                    0x50000UL, 0x10000UL, 1)));
}

TEST_F(Qcow2Mapping, a_zero_flag_in_a_version_2_image_is_corrupt)
{
    image(R"({"version": 2, "cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 1, "kind": "zero"}]})");
    // This request ends exactly where cluster 0 does, so the bad entry behind it is not part of
    // the answer. The zero flag exists only from version 3 on, which is why the next lookup fails.
    EXPECT_EQ(lookup(0, 65536).type, QCOW2_SUBCLUSTER_DATA);
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(lookup(65536, 65536).ret, -EIO);
    EXPECT_THAT(err.take(), HasSubstr(string_printf(QCOW2_MSG_ZERO_IN_V2, l2_offset(), 1)));
}

TEST_F(Qcow2Mapping, a_slice_of_2_mib_clusters_spans_2_gib)
{
    /* 1024 entries of 8 bytes per cached slice: the slice maps 2^31 bytes. */
    image(R"({"cluster_bits": 21, "size": 4294967296,
              "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})",
          8192);
    // 1024 entries times 2 MiB are 2^31 bytes, one more than a signed 32-bit length can hold. A
    // full-slice answer therefore shows whether the arithmetic is wide enough.
    ASSERT_EQ(s()->l2_slice_size, 1024);
    /* Entries only: the host file stays sparse, nothing reads the data. */
    const uint64_t base = 1ULL << 40;
    uint64_t *slice;
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2_offset(), (void **)&slice), 0);
    for (int i = 0; i < 1024; i++) {
        // The entries lie exactly 2 MiB apart, starting at 1 TiB, so all 1024 can merge into one
        // run. The cast keeps the shift in 64 bits; entry 1023 would overflow an int.
        set_l2_entry(s(), slice, i, QCOW_OFLAG_COPIED | (base + ((uint64_t)i << 21)));
    }
    qcow2_cache_put(s()->l2_table_cache, (void **)&slice);

    Lookup r = lookup(0, 4096);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.bytes, 4096u);
    EXPECT_EQ(r.host, base);
    r = lookup(0, 1u << 31);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_DATA);
    EXPECT_EQ(r.bytes, 1u << 31);
    /* Past the slice: unallocated up to the next slice end. */
    r = lookup(1ULL << 31, 1u << 31);
    EXPECT_EQ(r.type, QCOW2_SUBCLUSTER_UNALLOCATED);
    EXPECT_EQ(r.bytes, 1u << 31);
}

/* ---- L1 table ---- */

TEST_F(Qcow2Mapping, l1_growth_sizes_and_limits)
{
    // Without exact the size grows in steps and may pass the minimum: 10 becomes 15 when 11 is
    // asked for. With exact, 13 stays 13. An exact 4194305 entries take 8 bytes more than 32 MiB
    // and are refused. 4000000 entries would take less than that, yet are refused without exact
    // because of the rounding up.
    struct Case {
        int from;
        uint64_t min_size;
        bool exact;
        int ret;
        int size;
    } cases[] = {
        {0, 2, false, 0, 2},
        {10, 11, false, 0, 15},
        {10, 13, true, 0, 13},
        {10, 10, false, 0, 10},
        {10, 268435456, true, -EFBIG, 10},
        {10, 4194305, true, -EFBIG, 10},
        {10, 4000000, false, -EFBIG, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(string_printf("%d -> %lu%s", c.from, c.min_size, c.exact ? " exact" : ""));
        close_node();
        image(string_printf(R"({"cluster_bits": 16, "l1_size": %d})", c.from));
        const uint64_t old_offset = s()->l1_table_offset;
        // Opening the image makes calls of its own, so the record is emptied to leave only those
        // of the growth.
        test_block_calls_clear();
        EXPECT_EQ(qcow2_grow_l1_table(q_, c.min_size, c.exact), c.ret);
        EXPECT_EQ(s()->l1_size, c.size);
        // Covers both the request that already fits and the refused ones. In each, the decision
        // comes before any cluster is allocated or written.
        if (c.size == c.from) {
            EXPECT_EQ(s()->l1_table_offset, old_offset);
            EXPECT_THAT(steps(), IsEmpty());
        }
    }
}

TEST_F(Qcow2Mapping, l1_growth_writes_the_table_then_the_header_then_frees_the_old_one)
{
    image(R"({"cluster_bits": 16, "l1_size": 10, "size": 5368709120,
              "clusters": [{"guest": 8192, "kind": "data", "fill": 5}]})");
    const uint64_t old_offset = s()->l1_table_offset;
    // Guest cluster 8192 lies at 512 MiB, the start of L1 entry 1. A nonzero entry there makes it
    // possible to see that the old contents move to the new table.
    const uint64_t entry1 = s()->l1_table[1];
    ASSERT_NE(entry1, 0u);
    test_block_calls_clear();

    ASSERT_EQ(qcow2_grow_l1_table(q_, 11, false), 0);
    ASSERT_EQ(s()->l1_size, 15);
    const uint64_t new_offset = s()->l1_table_offset;
    EXPECT_NE(new_offset, old_offset);
    EXPECT_EQ(s()->l1_table[1], entry1);

    std::vector<std::string> calls = steps();
    // The new table is written whole, 15 entries of 8 bytes being 120 bytes.
    int table = call_index(
        calls, string_printf("bdrv_co_pwritev_part(file, %lu, 120, 0, 1, 0x0)", new_offset));
    // Size and offset are adjacent header fields, 4 bytes at 36 and 8 bytes at 40. One 12-byte
    // write changes them together, so the header doesn't pair the new size with the old offset.
    int header = call_index(calls, "bdrv_co_pwritev_part(file, 36, 12, 0, 1, 0x0)");
    int freed = call_index(calls, "bdrv_co_debug_event(file, cluster_free)");
    ASSERT_GE(table, 0);
    // Until the header is written, the image on disk still uses the old table. Freeing that table
    // earlier would let its cluster be reused while the header points at it.
    EXPECT_GT(header, table);
    EXPECT_GT(freed, header);
    // The flush keeps the header from reaching the disk before the table it refers to.
    EXPECT_EQ(calls[table + 1], "bdrv_co_flush_to_disk(file)");

    std::vector<uint8_t> f = file_bytes();
    EXPECT_EQ(qcow2_ld_be32(f.data() + 36), 15u);
    EXPECT_EQ(qcow2_ld_be64(f.data() + 40), new_offset);
    EXPECT_EQ(file_word(new_offset + 8), entry1);
    EXPECT_EQ(count(old_offset), 0u);
    // The check reads the file, so cached refcounts and L2 entries have to be written out first.
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
}

TEST_F(Qcow2Mapping, a_failed_l1_growth_keeps_the_old_table)
{
    for (bool fail_header : {false, true}) {
        SCOPED_TRACE(fail_header ? "header write" : "table write");
        close_node();
        image(R"({"cluster_bits": 16, "l1_size": 10})");
        const uint64_t old_offset = s()->l1_table_offset;
        /* Where the new table will go: the first free cluster. */
        int64_t probe = qcow2_alloc_clusters(q_, 15 * 8);
        ASSERT_GT(probe, 0);
        qcow2_free_clusters(q_, probe, 15 * 8, QCOW2_DISCARD_NEVER);
        Qcow2FileFaults faults(proto_.get());
        faults.write_at[fail_header ? QCOW2_HDR_L1_SIZE : probe] = -EIO;

        EXPECT_EQ(qcow2_grow_l1_table(q_, 11, false), -EIO);
        EXPECT_EQ(s()->l1_size, 10);
        EXPECT_EQ(s()->l1_table_offset, old_offset);
        // The cluster taken for the new table is given back on both failures, while the old table
        // keeps its count. Memory and header still agree on 10 entries.
        EXPECT_EQ(count(probe), 0u);
        EXPECT_EQ(count(old_offset), 1u);
        std::vector<uint8_t> f = file_bytes();
        EXPECT_EQ(qcow2_ld_be32(f.data() + 36), 10u);
        EXPECT_EQ(qcow2_ld_be64(f.data() + 40), old_offset);
    }
}

TEST_F(Qcow2Mapping, one_l1_entry_update_writes_one_aligned_block)
{
    struct Case {
        uint32_t alignment;
        int index;
        int start;
        int block;
    } cases[] = {{512, 70, 64, 512}, {4096, 70, 0, 4096}, {512, 599, 576, 512}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alignment);
        close_node();
        image(R"({"cluster_bits": 16, "l1_size": 600})");
        // The request alignment decides how much of the table is written around one entry, so it
        // is set on the open file before the update.
        file_->bl.request_alignment = c.alignment;
        for (int i = 0; i < 600; i++) {
            // The entries point nowhere real and exist only in memory. Each has a different value,
            // so a block written at the wrong place shows.
            s()->l1_table[i] = QCOW_OFLAG_COPIED | ((uint64_t)(i + 4096) << 16);
        }
        test_block_calls_clear();
        ASSERT_EQ(qcow2_write_l1_entry(q_, c.index), 0);
        // The start is the entry rounded down to the block. Entry 70 is at byte 560, which gives
        // byte 512, entry 64, for 512-byte blocks and entry 0 for 4096-byte ones. Entry 599 is at
        // byte 4792, which gives 4608, entry 576.
        const uint64_t at = s()->l1_table_offset + 8 * c.start;
        EXPECT_THAT(steps(), testing::ElementsAre(
                                 "bdrv_co_debug_event(file, l1_update)",
                                 string_printf("bdrv_co_pwritev_part(file, %lu, %d, 0, 1, 0x0)",
                                               at, c.block),
                                 "bdrv_co_flush_to_disk(file)"));
        std::vector<uint8_t> f = file_bytes();
        ASSERT_GE(f.size(), at + c.block);
        for (int k = 0; k < c.block / 8; k++) {
            // The block of entry 599 covers entries 576 to 639, but the table ends at 600. The
            // last 40 words must be written as zeroes, not read from beyond the table in memory.
            uint64_t want = c.start + k < 600 ? s()->l1_table[c.start + k] : 0;
            ASSERT_EQ(qcow2_ld_be64(f.data() + at + 8 * k), want) << k;
        }
    }
}

TEST_F(Qcow2Mapping, shrinking_zeroes_the_tail_then_frees_its_l2_tables)
{
    /* L2 tables under L1 entries 1 to 3 (512 MiB each). */
    image(R"({"cluster_bits": 16, "size": 2147483648, "clusters": [
        {"guest": 8192, "kind": "data", "fill": 1}, {"guest": 16384, "kind": "data", "fill": 2},
        {"guest": 24576, "kind": "data", "fill": 3}]})");
    ASSERT_EQ(s()->l1_size, 4);
    // The offsets are saved first because shrinking clears the entries they come from.
    uint64_t l2s[3] = {l2_offset(1), l2_offset(2), l2_offset(3)};
    test_block_calls_clear();

    test_co_run([&] { EXPECT_EQ(qcow2_shrink_l1_table(q_, 1), 0); });
    // Shrinking to 1 empties entries 1 to 3 but keeps the table's size, in memory and in the
    // header.
    EXPECT_EQ(s()->l1_size, 4);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(s()->l1_table[i], 0u);
    }
    std::vector<std::string> calls = steps();
    // Entries 1 to 3 are 24 bytes, starting 8 bytes into the table, and are cleared with a single
    // request.
    int zero = call_index(calls, string_printf("bdrv_co_pwrite_zeroes(file, %lu, 24, 0x0)",
                                               s()->l1_table_offset + 8));
    int flush = call_index(calls, "bdrv_co_flush_to_disk(file)");
    int freed = call_index(calls, "bdrv_co_debug_event(file, cluster_free)");
    ASSERT_GE(zero, 0);
    // The cleared entries must be on disk before the L2 tables are freed. Otherwise a crash could
    // leave the table pointing at clusters already given to something else.
    EXPECT_GT(flush, zero);
    EXPECT_GT(freed, flush);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "bdrv_co_debug_event(file, cluster_free)"),
              3);
    for (uint64_t l2 : l2s) {
        EXPECT_EQ(count(l2), 0u);
    }
    std::vector<uint8_t> f = file_bytes();
    EXPECT_EQ(qcow2_ld_be32(f.data() + 36), 4u);
    EXPECT_EQ(file_word(s()->l1_table_offset + 8), 0u);
}

TEST_F(Qcow2Mapping, a_failed_shrink_clears_the_entries_and_frees_nothing)
{
    for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_co_flush_to_disk"}) {
        SCOPED_TRACE(slot);
        close_node();
        image(R"({"cluster_bits": 16, "size": 1610612736, "clusters": [
            {"guest": 8192, "kind": "data", "fill": 1}, {"guest": 16384, "kind": "data", "fill": 2}]})");
        uint64_t l2s[2] = {l2_offset(1), l2_offset(2)};
        // Either the zero write or the flush after it fails. The fault is removed after the call
        // so that it doesn't affect closing this image or opening the next.
        test_block_driver_fail(proto_.get(), slot, EIO);
        test_co_run([&] { EXPECT_EQ(qcow2_shrink_l1_table(q_, 1), -EIO); });
        test_block_driver_fail(proto_.get(), slot, 0);
        EXPECT_EQ(s()->l1_table[1], 0u);
        EXPECT_EQ(s()->l1_table[2], 0u);
        for (uint64_t l2 : l2s) {
            // After the failure the table on disk may still point at these L2 tables, so they keep
            // their count. The cost is leaked space, where freeing them could let live metadata be
            // overwritten.
            EXPECT_EQ(count(l2), 1u);
        }
    }
}

/* ---- L2 tables ---- */

TEST_F(Qcow2Mapping, writing_through_a_shared_l2_table_copies_it_first)
{
    /* 16 KiB cache tables: the 64 KiB L2 table is copied in four slices. */
    image(R"({"cluster_bits": 16, "clusters": [
        {"guest": 0, "kind": "data", "fill": 1}, {"guest": 5, "kind": "data", "fill": 2}]})",
          16384);
    const uint64_t old_l2 = l2_offset();
    uint64_t *slice;
    ASSERT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, old_l2, (void **)&slice), 0);
    const uint64_t entry5 = get_l2_entry(s(), slice, 5);
    qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
    /* As a snapshot takes it: the table and its clusters count twice, no copied flags. */
    ASSERT_EQ(qcow2_update_snapshot_refcount(q_, s()->l1_table_offset, s()->l1_size, 1), 0);
    ASSERT_EQ(count(old_l2), 2u);
    ASSERT_FALSE(s()->l1_table[0] & QCOW_OFLAG_COPIED);
    test_block_calls_clear();

    int index = -1;
    test_co_run([&] {
        // On success the slice comes back with a reference held, which the put below releases.
        ASSERT_EQ(get_cluster_table(q_, 5 << 16, &slice, &index), 0);
        EXPECT_EQ(index, 5);
        // The data cluster is still shared with the snapshot although the table no longer is, so
        // the entry in the copy stays without the copied flag.
        EXPECT_EQ(get_l2_entry(s(), slice, index), entry5 & ~QCOW_OFLAG_COPIED);
        qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
    });
    const uint64_t new_l2 = l2_offset();
    EXPECT_NE(new_l2, old_l2);
    // The new table has a single user, so its L1 entry gets the copied flag back and later writes
    // can change the table in place.
    EXPECT_EQ(s()->l1_table[0], new_l2 | QCOW_OFLAG_COPIED);
    EXPECT_EQ(count(old_l2), 1u);
    EXPECT_EQ(count(new_l2), 1u);

    std::vector<std::string> calls = steps();
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "bdrv_co_debug_event(file, l2_alloc_cow_read)"),
        4);
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "bdrv_co_debug_event(file, l2_alloc_write)"), 4);
    /* Refcounts, then the new table's slices, then the L1 entry. */
    int l1_write = call_index(
        calls, string_printf("bdrv_co_pwritev_part(file, %lu, %u, 0, 1, 0x0)",
                             s()->l1_table_offset, std::max(8u, file_->bl.request_alignment)));
    ASSERT_GE(l1_write, 0) << testing::PrintToString(calls);
    int last_slice = -1, first_slice = -1;
    // The order among the four slices is left open. Only the earliest and the latest matter, as
    // the refcounts must come before all of them and the L1 entry after.
    for (int k = 0; k < 4; k++) {
        int at =
            call_index(calls, string_printf("bdrv_co_pwritev_part(file, %lu, 16384, 0, 1, 0x0)",
                                            new_l2 + 16384 * k));
        ASSERT_GE(at, 0) << k;
        last_slice = std::max(last_slice, at);
        first_slice = first_slice < 0 ? at : std::min(first_slice, at);
    }
    EXPECT_LT(last_slice, l1_write);
    // The refcount block is recognised by its length, a full cluster of 65536 bytes, since the
    // slices of the new table are written 16384 bytes at a time.
    auto refblock_write = std::find_if(calls.begin(), calls.end(), [&](const std::string &c) {
        return c.rfind("bdrv_co_pwritev_part(file, ", 0) == 0 &&
               c.find(", 65536, 0, 1,") != std::string::npos;
    });
    ASSERT_NE(refblock_write, calls.end());
    // The new cluster must be counted as used on disk before anything refers to it, or a crash
    // could leave it in use but marked free.
    EXPECT_LT(refblock_write - calls.begin(), first_slice);
    /* The copy holds the old entries. */
    EXPECT_EQ(file_word(new_l2 + 5 * 8), entry5 & ~QCOW_OFLAG_COPIED);
}

} // namespace

} // namespace qcow2_cluster_test
