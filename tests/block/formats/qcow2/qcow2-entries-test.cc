/*
 * qcow2 table entries: the cluster kind and subcluster types of L2 words
 * and bitmaps (an explicit table, and the entries the Python fixture
 * module classifies from the published layout, for several cluster
 * sizes), the subcluster-index assertion, compressed-cluster descriptors
 * decoded with each cluster size's shift and masks, and the index
 * arithmetic of guest offsets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <inttypes.h>

#include <map>
#include <string>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/io/co-wrappers.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "yobject/ystring.h"

namespace qcow2_entries_test {

namespace {

using testing::ElementsAre;

// The tests open one node and then change the geometry fields in its state, which avoids an image
// for each cluster size. After geometry() they only decode words and offsets and do no table I/O,
// since the file behind the node keeps the layout it was opened with.
class Qcow2Entries : public Qcow2NodeTest {
protected:
    /* Geometry of 2^cluster_bits clusters, with or without extended entries. */
    void geometry(int cluster_bits, bool extended)
    {
        // Drops feature bits that an earlier call left, so a test can switch between extended and
        // standard entries in either order.
        s()->incompatible_features = 0;
        qcow2_test_geometry(s(), cluster_bits, extended);
    }
};

// A multiple of 64 KiB (5 * 65536), so it is a valid host cluster offset at the 16-bit cluster
// size used with it.
constexpr uint64_t HOST = 0x50000;
constexpr uint64_t COPIED = QCOW_OFLAG_COPIED;
constexpr uint64_t COMPRESSED = QCOW_OFLAG_COMPRESSED;
constexpr uint64_t ZERO = QCOW_OFLAG_ZERO;

// One L2 entry and what it should decode to. The bitmap holds allocated bits in its low half and
// zero bits in its high half, and the standard rows leave it 0. sc_index stays 0 in those rows
// because a standard cluster has a single subcluster.
struct EntryCase {
    const char *what;
    bool extended;
    bool external;
    uint64_t entry;
    uint64_t bitmap;
    int sc_index;
    QCow2ClusterType kind;
    QCow2SubclusterType type;
};

TEST_F(Qcow2Entries, every_kind_and_subcluster_type_from_its_combination)
{
    // Two groups of rows are easy to misread. In an external data file offset 0 is a valid host
    // offset, so the copied flag tells allocated from unallocated. Among extended rows validity is
    // judged on the whole bitmap: an allocated bit 9 without an offset makes subcluster 3 invalid,
    // and bits 31 and 63 together make subcluster 0 invalid, though neither bit belongs to the
    // subcluster asked about.
    const EntryCase cases[] = {
        /* Standard entries. */
        {"no offset", false, false, 0, 0, 0, QCOW2_CLUSTER_UNALLOCATED,
         QCOW2_SUBCLUSTER_UNALLOCATED},
        {"copied, no offset", false, false, COPIED, 0, 0, QCOW2_CLUSTER_UNALLOCATED,
         QCOW2_SUBCLUSTER_UNALLOCATED},
        {"zero flag alone", false, false, ZERO, 0, 0, QCOW2_CLUSTER_ZERO,
         QCOW2_SUBCLUSTER_ZERO},
        {"zero flag with offset", false, false, COPIED | HOST | ZERO, 0, 0,
         QCOW2_CLUSTER_ZERO_PREALLOCATED, QCOW2_SUBCLUSTER_ZERO_PREALLOCATED},
        {"offset", false, false, HOST, 0, 0, QCOW2_CLUSTER_DATA, QCOW2_SUBCLUSTER_DATA},
        {"copied offset", false, false, COPIED | HOST, 0, 0, QCOW2_CLUSTER_DATA,
         QCOW2_SUBCLUSTER_DATA},
        {"compressed", false, false, COMPRESSED | 0x10100, 0, 0, QCOW2_CLUSTER_COMPRESSED,
         QCOW2_SUBCLUSTER_COMPRESSED},
        {"compressed wins over zero", false, false, COMPRESSED | ZERO | 0x10000, 0, 0,
         QCOW2_CLUSTER_COMPRESSED, QCOW2_SUBCLUSTER_COMPRESSED},
        {"external data at offset 0", false, true, COPIED, 0, 0, QCOW2_CLUSTER_DATA,
         QCOW2_SUBCLUSTER_DATA},
        {"external data, not copied", false, true, 0, 0, 0, QCOW2_CLUSTER_UNALLOCATED,
         QCOW2_SUBCLUSTER_UNALLOCATED},
        /* Extended entries: bit 0 is not looked at. */
        {"ext: nothing", true, false, 0, 0, 3, QCOW2_CLUSTER_UNALLOCATED,
         QCOW2_SUBCLUSTER_UNALLOCATED},
        {"ext: zero flag ignored", true, false, ZERO, 0, 0, QCOW2_CLUSTER_UNALLOCATED,
         QCOW2_SUBCLUSTER_UNALLOCATED},
        {"ext: unallocated, zero bit", true, false, 0, 1ULL << (32 + 3), 3,
         QCOW2_CLUSTER_UNALLOCATED, QCOW2_SUBCLUSTER_ZERO},
        {"ext: unallocated, other zero bit", true, false, 0, 1ULL << (32 + 4), 3,
         QCOW2_CLUSTER_UNALLOCATED, QCOW2_SUBCLUSTER_UNALLOCATED},
        {"ext: unallocated with an allocated bit", true, false, 0, 1ULL << 9, 3,
         QCOW2_CLUSTER_UNALLOCATED, QCOW2_SUBCLUSTER_INVALID},
        {"ext: data, allocated bit", true, false, COPIED | HOST, 1ULL << 5, 5,
         QCOW2_CLUSTER_DATA, QCOW2_SUBCLUSTER_DATA},
        {"ext: data, zero bit", true, false, COPIED | HOST, 1ULL << (32 + 5), 5,
         QCOW2_CLUSTER_DATA, QCOW2_SUBCLUSTER_ZERO_PREALLOCATED},
        {"ext: data, neither bit", true, false, COPIED | HOST, 1ULL << 6, 5, QCOW2_CLUSTER_DATA,
         QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED},
        {"ext: data, both bits of another subcluster", true, false, COPIED | HOST,
         (1ULL << (32 + 31)) | (1ULL << 31), 0, QCOW2_CLUSTER_DATA, QCOW2_SUBCLUSTER_INVALID},
        {"ext: data at offset 0 of an external file", true, true, COPIED, 1, 0,
         QCOW2_CLUSTER_DATA, QCOW2_SUBCLUSTER_DATA},
        {"ext: compressed ignores the bitmap", true, false, COMPRESSED | 0x10100, ~0ULL, 31,
         QCOW2_CLUSTER_COMPRESSED, QCOW2_SUBCLUSTER_COMPRESSED},
    };
    open_node(16);
    for (const EntryCase &c : cases) {
        // Both settings persist in the state, so they are made for each row rather than when they
        // differ.
        geometry(16, c.extended);
        external_data(c.external);
        EXPECT_EQ(qcow2_get_cluster_type(q_, c.entry), c.kind) << c.what;
        EXPECT_EQ(qcow2_get_subcluster_type(q_, c.entry, c.bitmap, c.sc_index), c.type)
            << c.what;
    }
    // Put back before the base class closes the node, which has no external data file in truth.
    external_data(false);
}

TEST_F(Qcow2Entries, standard_entries_never_give_the_extended_only_types)
{
    open_node(16);
    geometry(16, false);
    // No offset, an ordinary one, and the largest the offset field can hold, bits 9 to 55.
    const uint64_t offsets[] = {0, HOST, 0x00fffffffffffe00ULL};
    // The three low bits of the counter stand for the zero, copied and compressed flags. Eight
    // combinations with three offsets give 24 words; counter 5, for example, is zero plus
    // compressed.
    for (uint64_t flags = 0; flags < 8; flags++) {
        for (uint64_t off : offsets) {
            uint64_t e = off | ((flags & 1) ? ZERO : 0) | ((flags & 2) ? COPIED : 0) |
                         ((flags & 4) ? COMPRESSED : 0);
            QCow2SubclusterType t = qcow2_get_subcluster_type(q_, e, 0, 0);
            EXPECT_NE(t, QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED) << std::hex << e;
            EXPECT_NE(t, QCOW2_SUBCLUSTER_INVALID) << std::hex << e;
        }
    }
    // The reverse check: bit 0 is ignored in extended words, so the zero flag must not yield
    // either of the zero kinds.
    geometry(16, true);
    for (uint64_t off : offsets) {
        QCow2ClusterType k = qcow2_get_cluster_type(q_, off | ZERO | COPIED);
        EXPECT_NE(k, QCOW2_CLUSTER_ZERO);
        EXPECT_NE(k, QCOW2_CLUSTER_ZERO_PREALLOCATED);
    }
}

/* The names the fixture module gives kinds and types, in value order. */
const char *const KIND_NAMES[] = {"unallocated", "zero", "zero_preallocated", "data",
                                  "compressed"};
// Indexed directly with the returned enum value, as is the table above. A change to the order of
// either enum needs the same change here.
const char *const TYPE_NAMES[] = {"unallocated", "unallocated_preallocated",
                                  "zero",        "zero_preallocated",
                                  "data",        "compressed",
                                  "invalid"};

TEST_F(Qcow2Entries, classification_agrees_with_the_fixture_module)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    open_node(16);
    // 512 bytes and 2 MiB are the ends of the qcow2 cluster size range, and 64 KiB is the usual
    // size in between.
    for (int cluster_bits : {9, 16, 21}) {
        for (bool extended : {false, true}) {
            // The module gets the cluster bits and a 0 or 1 for extended entries, and prints its
            // own classification as JSON to compare with.
            PeerResult r = run_format_fixture(
                "qcow2", {"entries", std::to_string(cluster_bits), extended ? "1" : "0"});
            ASSERT_TRUE(r.ok()) << r;
            // Holds the reference to the parsed tree. The lists, dictionaries and strings used
            // below are borrowed from it and are valid while json lives.
            YRef<YObject> json(format_fixture_json(r));
            YList *cases = yobject_to<YList>(json.get());
            ASSERT_TRUE(cases);
            geometry(cluster_bits, extended);
            for (const YListEntry *e = ylist_first(cases); e; e = ylist_next(e)) {
                YDict *c = yobject_to<YDict>(ylist_entry_obj(e));
                std::string what = std::string(ydict_get_str(c, "name")) + " at " +
                                   std::to_string(cluster_bits) + (extended ? " ext" : "");
                // Words arrive as text and are turned into unsigned 64-bit values. The copied flag
                // is bit 63, which a signed integer could not hold as a positive number.
                uint64_t word = format_fixture_word(ydict_get_str(c, "word"));
                uint64_t bitmap = format_fixture_word(ydict_get_str(c, "bitmap"));
                external_data(ydict_get_bool(c, "external_data"));
                EXPECT_STREQ(KIND_NAMES[qcow2_get_cluster_type(q_, word)],
                             ydict_get_str(c, "kind"))
                    << what;
                YList *types = ydict_get_ylist(c, "types");
                int sc = 0;
                // The position in the list is the subcluster index, so sc advances together with
                // the entry.
                for (const YListEntry *t = ylist_first(types); t; t = ylist_next(t), sc++) {
                    EXPECT_STREQ(TYPE_NAMES[qcow2_get_subcluster_type(q_, word, bitmap, sc)],
                                 ystring_get_str(yobject_to<YString>(ylist_entry_obj(t))))
                        << what << " subcluster " << sc;
                }
                // The list must have 32 names for extended entries and 1 for standard ones. This
                // catches a list that is too short; one that is too long would already stop in the
                // index assertion.
                EXPECT_EQ(sc, s()->subclusters_per_cluster) << what;
            }
        }
    }
    external_data(false);
}

TEST_F(Qcow2Entries, tables_of_fixture_images_classify_as_written)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    for (int cluster_bits : {9, 16, 21}) {
        for (bool extended : {false, true}) {
            // Bitmap 15 marks subclusters 0 to 3 as allocated. The last cluster is a raw entry
            // with word 0 and an allocated bit, and cluster 4 is left out, so the tables also have
            // a gap.
            std::string spec = string_printf(
                R"({"cluster_bits": %d, "extended_l2": %s, "clusters": [
                {"guest": 0, "kind": "data", "fill": 1, "bitmap": 15},
                {"guest": 1, "kind": "compressed", "fill": 2, "payload_shift": 200},
                {"guest": 2, "kind": "zero"},
                {"guest": 3, "kind": "zero_preallocated"},
                {"guest": 5, "kind": "entry", "word": 0, "bitmap": 1}]})",
                cluster_bits, extended ? "true" : "false");
            // write_fixture_image() returns a manifest of what it wrote, which serves as the
            // expected side below. Text that does not parse ends the program through error_abort.
            YRef<YObject> manifest(
                yobject_from_json(write_fixture_image(spec).c_str(), &error_abort));
            YDict *m = yobject_to<YDict>(manifest.get());
            ASSERT_TRUE(m);
            open_node(cluster_bits, BDRV_O_RDWR, extended);
            size_t entry_size = l2_entry_size(s());
            const YListEntry *e;
            YLIST_FOREACH_ENTRY (ydict_get_ylist(m, "clusters"), e) {
                YDict *c = yobject_to<YDict>(ylist_entry_obj(e));
                // Turns the cluster number into a guest byte offset: cluster 5 at 9 bits is 2560.
                int64_t guest = ydict_get_int(c, "guest") << cluster_bits;
                std::string what =
                    string_printf("cluster %" PRId64 " at %d%s", ydict_get_int(c, "guest"),
                                  cluster_bits, extended ? " ext" : "");
                /* Through the tables as the file holds them. */
                uint8_t l1e[8], l2e[16] = {};
                // Reads the file child directly instead of the L2 cache, so the bytes compared are
                // those on disk. An L1 entry has 8 bytes in both formats.
                ASSERT_EQ(bdrv_pread(q_->file,
                                     ydict_get_int(m, "l1_table_offset") +
                                         8 * offset_to_l1_index(s(), guest),
                                     8, l1e, (BdrvRequestFlags)0),
                          0);
                uint64_t l2_offset = qcow2_ld_be64(l1e) & L1E_OFFSET_MASK;
                // Stops before the next read, which would otherwise take bytes from the image
                // header at offset 0.
                ASSERT_NE(l2_offset, 0u) << what;
                // Standard entries have 8 bytes and extended ones 16, so cluster 3 lies at byte 24
                // or 48 of the table.
                ASSERT_EQ(bdrv_pread(q_->file,
                                     l2_offset + entry_size * offset_to_l2_index(s(), guest),
                                     entry_size, l2e, (BdrvRequestFlags)0),
                          0);
                uint64_t word = qcow2_ld_be64(l2e);
                // The bitmap follows the word in an extended entry. A standard entry has none, so
                // the expected value there is 0.
                uint64_t bitmap = extended ? qcow2_ld_be64(l2e + 8) : 0;
                EXPECT_EQ(word, format_fixture_word(ydict_get_str(c, "word"))) << what;
                EXPECT_EQ(bitmap, format_fixture_word(ydict_get_str(c, "bitmap"))) << what;
                EXPECT_STREQ(KIND_NAMES[qcow2_get_cluster_type(q_, word)],
                             ydict_get_str(c, "kind"))
                    << what;
                if (qcow2_get_cluster_type(q_, word) == QCOW2_CLUSTER_COMPRESSED) {
                    uint64_t coffset;
                    int csize;
                    qcow2_parse_compressed_l2_entry(q_, word, &coffset, &csize);
                    // payload_shift 200 starts the stream 200 bytes into a host cluster, which
                    // fits even in 512 bytes. This shows that a compressed offset keeps its low
                    // bits, unlike a plain cluster offset.
                    EXPECT_EQ(coffset % s()->cluster_size, 200u) << what;
                    EXPECT_GT(csize, 0) << what;
                    EXPECT_LE(csize, s()->cluster_size) << what;
                }
            }
            // Each round writes a new image, so the node on the present one is closed first.
            close_node();
        }
    }
}

using Qcow2EntriesDeathTest = Qcow2Entries;

// GoogleTest runs suites whose names end in DeathTest before the others, while few threads exist;
// the alias gives these checks such a name on the same fixture.
TEST_F(Qcow2EntriesDeathTest, subcluster_index_beyond_the_cluster_stops_the_program)
{
    // This style starts the test program anew for the child instead of going on from a plain fork,
    // which is more robust when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open_node(16);
    geometry(16, true);
    // 32 is the first index outside an extended cluster, whose subclusters are 0 to 31.
    EXPECT_DEATH(qcow2_get_subcluster_type(q_, COPIED | HOST, 1, 32),
                 "sc_index < s->subclusters_per_cluster");
    geometry(16, false);
    // A standard cluster counts as one subcluster, so index 1 is already outside.
    EXPECT_DEATH(qcow2_get_subcluster_type(q_, COPIED | HOST, 0, 1),
                 "sc_index < s->subclusters_per_cluster");
}

TEST_F(Qcow2Entries, compressed_descriptors_follow_the_cluster_size)
{
    open_node(16);
    /* Sector field 6 at 64 KiB clusters; the same word read with other sizes. */
    const uint64_t word = COMPRESSED | (6ULL << 54) | 0x10100;
    // The size field starts at bit 62 - (cluster_bits - 8), that is 61, 54 or 49, and the offset
    // takes the bits below. The field counts sectors beyond the first, so the size is (field + 1)
    // * 512 less the 256 bytes before the stream. At 16 bits that is 7 * 512 - 256 = 3328. At 9
    // bits the 6 falls into the offset and the field is 0, giving 256. At 21 bits it is read five
    // bits higher, as 6 * 32 = 192, giving 98560.
    struct {
        int cluster_bits;
        int shift;
        uint64_t offset_mask;
        uint64_t coffset;
        int csize;
    } cases[] = {
        {9, 61, (1ULL << 61) - 1, (6ULL << 54) | 0x10100, 512 - 256},
        {16, 54, 0x003fffffffffffffULL, 0x10100, 7 * 512 - 256},
        {21, 49, (1ULL << 49) - 1, 0x10100, (6 * 32 + 1) * 512 - 256},
    };
    for (const auto &c : cases) {
        geometry(c.cluster_bits, false);
        EXPECT_EQ(s()->csize_shift, c.shift);
        EXPECT_EQ(s()->cluster_offset_mask, c.offset_mask);
        uint64_t coffset = 0;
        int csize = 0;
        qcow2_parse_compressed_l2_entry(q_, word, &coffset, &csize);
        EXPECT_EQ(coffset, c.coffset) << c.cluster_bits;
        EXPECT_EQ(csize, c.csize) << c.cluster_bits;
    }
}

TEST_F(Qcow2Entries, guest_offsets_split_into_table_indexes)
{
    open_node(16);
    geometry(16, true); /* 16-byte entries: 4096 per table */
    // Set after geometry() to make a slice smaller than the table: 512 of 4096 entries, or eight
    // slices per table. With equal sizes the table index and the slice index could not be told
    // apart.
    s()->l2_slice_size = 512;
    BDRVQcow2State *st = s();
    /* L1 entry 3, L2 entry 1000 (slice 1, entry 488), byte 0x1234 (subcluster 2). */
    int64_t offset = (3LL << 28) + (1000LL << 16) + 0x1234;
    EXPECT_EQ(offset_to_l1_index(st, offset), 3u);
    EXPECT_EQ(offset_to_l2_index(st, offset), 1000);
    EXPECT_EQ(offset_to_l2_slice_index(st, offset), 488);
    EXPECT_EQ(offset_into_cluster(st, offset), 0x1234);
    EXPECT_EQ(offset_to_sc_index(st, offset), 2);
    EXPECT_EQ(start_of_cluster(st, offset), offset - 0x1234);
    // Slice 1 starts one slice into the table: 512 entries of 16 bytes, or 8192 bytes past its
    // offset.
    EXPECT_EQ(qcow2_l2_slice_offset(st, 0x70000, offset), 0x70000u + 16 * 512);
}

} // namespace

} // namespace qcow2_entries_test
