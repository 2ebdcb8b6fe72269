/*
 * qcow2 persistent dirty bitmaps: loading, storing, removal, reopen, the
 * limits and the questions of the block layer, on images the fixture
 * module writes (tests/support/fixtures/qcow2_bitmaps.py, reached through
 * qcow2.py) and checked with its decoder, which reads the directory,
 * tables and data clusters from the published layout. Qcow2Bitmap calls
 * the concern's functions on a node state over the logging test file
 * node; Qcow2BitmapDriver goes through the driver's open, reopen and
 * close. python3-libqcow, which ignores bitmaps, still reads the guest
 * data of an image that carries them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/graph/activation.h"
#include "block/graph/permission.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "block/io/dirty-bitmap.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "util/log.h"
#include "util/yova-option.h"
#include "yobject/ystring.h"

namespace qcow2_bitmap_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Ending that a message carries when the code under test appends an errno text; the tests join it
// to the formatted message and compare the whole. It is taken from strerror, so it follows the
// wording of the host's C library.
const std::string EINVAL_TEXT = std::string(": ") + strerror(EINVAL);
const std::string EIO_TEXT = std::string(": ") + strerror(EIO);

/* One directory entry as the fixture module's decoder reads it. */
struct DecodedBitmap {
    std::string name;
    int64_t flags, granularity_bits, table_offset, table_size;
    // Table entries kept as the decoder's hexadecimal text, such as "0x0" for an entry with
    // neither an offset nor the all-ones bit.
    std::vector<std::string> table;
    // data_clusters holds byte offsets in the image file, dirty holds granule indices; the offset
    // of a dirty range is index << granularity_bits.
    std::vector<int64_t> data_clusters, dirty;
};

// The initial values are what a caller sees for an image without the bitmaps extension, and also
// when the decoder gave no usable output.
struct DecodedBitmaps {
    bool autoclear = false;
    bool has_extension = false;
    int64_t nb_bitmaps = 0, directory_size = 0, directory_offset = 0;
    std::vector<DecodedBitmap> bitmaps;
};

// Runs the fixture decoder on the file and copies its JSON into plain structs. A failed run is a
// non-fatal expectation and yields an empty result, so callers assert the number of bitmaps before
// they index the vector, or use at(). The decoder sees what is in the file, not metadata that
// still sits in a node's caches.
DecodedBitmaps decode_bitmaps(const std::string &path)
{
    DecodedBitmaps out;
    PeerResult r = run_format_fixture("qcow2", {"bitmaps", path});
    EXPECT_TRUE(r.ok()) << r;
    YRef<YDict> d = test_json_dict(r.out.c_str());
    if (!d) {
        return out;
    }
    out.autoclear = ydict_get_bool(d.get(), "autoclear_bitmaps");
    YDict *ext = ydict_get_ydict(d.get(), "extension");
    // No dictionary here means the header has no bitmaps extension, which differs from an
    // extension that a cleared autoclear bit tells readers to ignore.
    if (ext) {
        out.has_extension = true;
        out.nb_bitmaps = ydict_get_int(ext, "nb_bitmaps");
        out.directory_size = ydict_get_int(ext, "directory_size");
        out.directory_offset = ydict_get_int(ext, "directory_offset");
    }
    const YListEntry *e;
    YLIST_FOREACH_ENTRY (ydict_get_ylist(d.get(), "bitmaps"), e) {
        YDict *b = yobject_to<YDict>(ylist_entry_obj(e));
        DecodedBitmap bm;
        bm.name = ydict_get_str(b, "name");
        bm.flags = ydict_get_int(b, "flags");
        bm.granularity_bits = ydict_get_int(b, "granularity_bits");
        bm.table_offset = ydict_get_int(b, "table_offset");
        bm.table_size = ydict_get_int(b, "table_size");
        const YListEntry *w;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(b, "table"), w) {
            bm.table.push_back(ystring_get_str(yobject_to<YString>(ylist_entry_obj(w))));
        }
        bm.data_clusters = test_json_ints(b, "data_clusters");
        bm.dirty = test_json_ints(b, "dirty");
        out.bitmaps.push_back(bm);
    }
    return out;
}

/* The granule indices of a bitmap that are dirty, from its bits in memory. */
std::vector<int64_t> dirty_granules(BdrvDirtyBitmap *bitmap)
{
    std::vector<int64_t> out;
    uint32_t gran = bdrv_dirty_bitmap_granularity(bitmap);
    int64_t size = bdrv_dirty_bitmap_size(bitmap);
    // The search result is assigned inside the condition: a negative value means no dirty byte is
    // left and ends the loop. After a hit the next search starts one granule on, and its length
    // shrinks to what remains of the disk.
    for (int64_t off = 0; (off = bdrv_dirty_bitmap_next_dirty(bitmap, off, size - off)) >= 0;
         off += gran) {
        out.push_back(off / gran);
        // A hit in the last granule ends the walk, as no range is left to search. With 4194304
        // bytes and 65536-byte granules, index 63 gives 4128768 + 65536 = 4194304.
        if (off + gran >= size) {
            break;
        }
    }
    return out;
}

/* "name granularity flag,flag; ..." of an information list. */
std::string info_text(const Qcow2BitmapInfoList *list)
{
    std::string out;
    for (; list; list = list->next) {
        out += string_printf("%s %u", list->value->name, list->value->granularity);
        // The separator is a space before the first flag and a comma after that, so both flags
        // give "a 512 in-use,auto; " and no flags give "b 1048576; ".
        const char *sep = " ";
        for (Qcow2BitmapInfoFlagsList *f = list->value->flags; f; f = f->next) {
            out += sep;
            out += f->value == QCOW2_BITMAP_INFO_FLAGS_IN_USE ? "in-use" : "auto";
            sep = ",";
        }
        out += "; ";
    }
    return out;
}

/* The writes and flushes among the calls that reached a file node, in order. */
std::vector<std::string> writes_and_flushes(const std::vector<std::string> &calls)
{
    std::vector<std::string> out;
    for (const std::string &c : calls) {
        // rfind with position 0 can match at the start alone, which makes it a prefix test.
        if (c.rfind("bdrv_co_pwritev_part(", 0) == 0) {
            /* Offset and length are what tells the writes apart. */
            size_t third = c.find(',', c.find(',', c.find(',') + 1) + 1);
            // Cuts at the third comma and closes the parenthesis again:
            // "bdrv_co_pwritev_part(file, 0, 65536, ...)" becomes "bdrv_co_pwritev_part(file, 0,
            // 65536)". The later arguments would make exact comparison impractical.
            out.push_back(c.substr(0, third) + ")");
        } else if (c.rfind("bdrv_co_flush", 0) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

/* ---- On the concern's functions ---- */

class Qcow2Bitmap : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
    }

    void TearDown() override
    {
        // A test may end with bitmaps still on the node, so they go before the base class takes
        // the node down. q_ is checked because a test can also end without a node.
        if (q_) {
            bdrv_release_named_dirty_bitmaps(q_);
        }
        Qcow2NodeTest::TearDown();
    }

    /* Writes the image of a bitmaps image description (JSON text): its manifest. */
    YRef<YDict> bitmaps_image(const std::string &desc)
    {
        PeerResult r = run_format_fixture("qcow2", {"bitmaps-image", path_, desc});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    /* Bitmaps image opened as the driver reads it, without loading the bitmaps. */
    void open_bitmaps_image(const std::string &desc, int flags = BDRV_O_RDWR)
    {
        bitmaps_image(desc);
        open_image(flags);
        // The driver state gets the same flags as the node, since the tests call the load function
        // directly and not through the driver's open.
        s()->flags = flags;
    }

    // Creates an enabled bitmap that a later store will write to the image. Without the
    // persistence mark it would stay in memory only and be left out of stores and size estimates.
    // A failure to create it aborts the test program.
    BdrvDirtyBitmap *persistent(const char *name, uint32_t granularity)
    {
        BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(q_, granularity, name, &error_abort);
        bdrv_dirty_bitmap_set_persistence(b, true);
        return b;
    }

    // Loads the bitmaps and drops the "updated" result. With the default argument any load error
    // aborts, so a test that expects a refusal passes its own Error pointer.
    bool load(Error **errp = &error_abort)
    {
        bool updated = false;
        return qcow2_load_dirty_bitmaps(q_, &updated, errp);
    }

    // Returns the checker's raw output. A successful run does not mean that the image is
    // consistent; the caller has to compare the text with NO_MISMATCH. Tests that changed the
    // image flush the qcow2 caches first, because the checker reads the file.
    std::string check_with_bitmaps()
    {
        PeerResult r = run_format_fixture("qcow2", {"check-bitmaps", path_});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    DecodedBitmaps decoded() { return decode_bitmaps(path_); }
};

// Compared byte for byte with the checker's standard output, hence the newline.
constexpr char NO_MISMATCH[] = "{\"mismatch\": []}\n";

// A writable load sets the in-use flag in each stored entry before the node may change the bits.
// The exact list of writes and flushes is the point of this test: the header goes out and is
// flushed before the directory is overwritten in place.
TEST_F(Qcow2Bitmap, writable_load_marks_every_bitmap_in_use_with_one_in_place_update)
{
    // 4 MiB at 64 KiB granularity is 64 granules, so bit 63 is the last one. At 4 KiB granularity
    // "b" has 1024 granules, all covered by its first table entry, so one all-ones entry makes the
    // whole disk dirty.
    open_bitmaps_image(R"({"size": 4194304, "bitmaps": [
        {"name": "a", "granularity_bits": 16, "bits": [0, 5, 63]},
        {"name": "b", "granularity_bits": 12, "flags": 0, "all_ones": [0]}]})");
    DecodedBitmaps before = decoded();
    ASSERT_EQ(before.bitmaps.size(), 2u);
    bool updated = false;
    ASSERT_TRUE(qcow2_load_dirty_bitmaps(q_, &updated, &error_abort));
    EXPECT_TRUE(updated);

    // Offset and length come from the directory as it was before the load: an update in place must
    // hit the same range with the same size.
    std::string dir = string_printf("%lld, %lld", (long long)before.directory_offset,
                                    (long long)before.directory_size);
    const std::string header = "bdrv_co_pwritev_part(file, 0, 65536)";
    const std::string flush = "bdrv_co_flush_to_disk(file)";
    // Each header write is directly followed by a flush. If the directory write could overtake the
    // first header write, an interruption could leave a half-written directory behind a header
    // that still declares the bitmaps valid.
    EXPECT_THAT(writes_and_flushes(file_calls()),
                ElementsAre(header, flush, "bdrv_co_pwritev_part(file, " + dir + ")", header,
                            flush, header, flush));

    DecodedBitmaps after = decoded();
    EXPECT_TRUE(after.autoclear);
    EXPECT_EQ(after.directory_offset, before.directory_offset);
    ASSERT_EQ(after.bitmaps.size(), 2u);
    // The in-use flag is added to the stored flags and does not replace them: "a" keeps its auto
    // flag, while "b", stored with flags 0, ends with in-use alone. That same auto flag decides
    // below which of the two is enabled after loading.
    EXPECT_EQ(after.bitmaps[0].flags, BME_FLAG_IN_USE | BME_FLAG_AUTO);
    EXPECT_EQ(after.bitmaps[1].flags, BME_FLAG_IN_USE);

    BdrvDirtyBitmap *a = bdrv_find_dirty_bitmap(q_, "a");
    BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(q_, "b");
    ASSERT_TRUE(a && b);
    EXPECT_THAT(dirty_granules(a), ElementsAre(0, 5, 63));
    EXPECT_EQ(bdrv_get_dirty_count(b), 4194304);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(a));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(b));
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(a));
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(a));
}

// Without BDRV_O_RDWR the entries cannot be marked in use, so the loaded bitmaps are made
// read-only instead, and the file has to stay identical byte for byte.
TEST_F(Qcow2Bitmap, read_only_load_writes_nothing_and_gives_read_only_bitmaps)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "a", "bits": [1]}]})", 0);
    // Taken before the load, so that a change of any kind shows, including one that the call log
    // would not list as a write.
    std::vector<uint8_t> bytes = file_bytes();
    ASSERT_TRUE(load());
    BdrvDirtyBitmap *a = bdrv_find_dirty_bitmap(q_, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(a));
    EXPECT_THAT(dirty_granules(a), ElementsAre(1));
    EXPECT_TRUE(writes_and_flushes(file_calls()).empty());
    EXPECT_EQ(file_bytes(), bytes);
}

// Both entries are stored in use. "x" already lives on the node, and that copy must survive as the
// same object with its dirty bytes; "y" has no counterpart and is loaded as inconsistent and
// disabled.
TEST_F(Qcow2Bitmap, an_in_use_bitmap_whose_name_exists_on_the_node_is_skipped)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "x", "flags": 1}, {"name": "y", "flags": 1}]})",
                       0);
    BdrvDirtyBitmap *x = persistent("x", 65536);
    bdrv_set_dirty_bitmap(x, 0, 65536);
    ASSERT_TRUE(load());
    EXPECT_EQ(bdrv_find_dirty_bitmap(q_, "x"), x);
    EXPECT_FALSE(bdrv_dirty_bitmap_inconsistent(x));
    EXPECT_EQ(bdrv_get_dirty_count(x), 65536);
    /* The other one was stored in use: loaded, but its bits cannot be trusted. */
    BdrvDirtyBitmap *y = bdrv_find_dirty_bitmap(q_, "y");
    ASSERT_NE(y, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_inconsistent(y));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(y));
}

// Each case writes an image with one defect and expects the load to fail with one exact message.
// An entry takes 24 bytes before its name, so a directory_size of 24 leaves no room for
// "abcdefgh", and an 8-byte tail is too short to start another entry.
TEST_F(Qcow2Bitmap, directory_and_table_refusals)
{
    const std::string name1024(1024, 'n');
    // The two table size cases fail at different stages. 512 MiB at 512-byte granularity is
    // 1048576 bits or 131072 bytes, two 64 KiB clusters, so a table of one entry breaks the entry
    // constraints. A table of two entries for a bitmap that needs one passes them and is refused
    // when the bits are read.
    struct Case {
        const char *what;
        std::string desc;
        std::string msg;
    } cases[] = {
        {"fewer than 24 bytes left",
         R"({"bitmaps": [{"name": "a"}], "directory": {"tail": "0000000000000000"}})",
         QCOW2_MSG_BM_DIR_BROKEN},
        {"entry past the end",
         R"({"bitmaps": [{"name": "abcdefgh"}], "directory": {"directory_size": 24}})",
         QCOW2_MSG_BM_DIR_BROKEN},
        {"one entry more",
         R"({"bitmaps": [{"name": "a"}, {"name": "b"}], "directory": {"nb_bitmaps": 1}})",
         QCOW2_MSG_BM_DIR_MORE},
        {"one entry less",
         R"({"bitmaps": [{"name": "a"}, {"name": "b"}], "directory": {"nb_bitmaps": 3}})",
         QCOW2_MSG_BM_DIR_LESS},
        {"extra data", R"({"bitmaps": [{"name": "a", "extra_data": "0102030405060708"}]})",
         QCOW2_MSG_BM_EXTRA_DATA},
        {"flag bit 2", R"({"bitmaps": [{"name": "a", "flags": 6}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1, "a")},
        {"type 2", R"({"bitmaps": [{"name": "a", "type": 2}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1, "a")},
        {"granularity bits 8", R"({"bitmaps": [{"name": "a", "granularity_bits": 8}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1, "a")},
        {"granularity bits 32", R"({"bitmaps": [{"name": "a", "granularity_bits": 32}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1, "a")},
        {"1024-byte name", R"({"bitmaps": [{"name": ")" + name1024 + R"("}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1024, name1024.c_str())},
        {"table of 0x8000001 entries",
         R"({"bitmaps": [{"name": "a", "entry_table_size": 134217729}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1, "a")},
        {"table too small for the disk",
         R"({"size": 536870912, "bitmaps": [{"name": "a", "granularity_bits": 9, "table_size": 1}]})",
         string_printf(QCOW2_MSG_BM_ENTRY_CONSTRAINTS, 1, "a")},
        {"reserved bits in a table entry",
         R"({"bitmaps": [{"name": "a", "table_words": {"0": "0x2"}}]})",
         string_printf(QCOW2_MSG_BM_READ_TABLE, "a") + EINVAL_TEXT},
        {"all-ones bit with an offset",
         R"({"bitmaps": [{"name": "a", "table_words": {"0": "0x10001"}}]})",
         string_printf(QCOW2_MSG_BM_READ_TABLE, "a") + EINVAL_TEXT},
        {"table larger than its bitmap", R"({"bitmaps": [{"name": "a", "table_size": 2}]})",
         string_printf(QCOW2_MSG_BM_READ_BITMAP, "a") + EINVAL_TEXT},
    };
    // The cases share one path and one node slot: every pass writes the image anew and closes the
    // node at its end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_bitmaps_image(c.desc, 0);
        Error *err = nullptr;
        EXPECT_FALSE(load(&err));
        EXPECT_EQ(take_error(err), c.msg);
        /* Nothing the failed load made stays on the node. */
        EXPECT_EQ(bdrv_dirty_bitmap_first(q_), nullptr);
        close_node();
    }
}

// An in-use bitmap still needs memory for its full size once it is created, although its stored
// bits are of no use. The size limit therefore has to turn into an ordinary load error here.
TEST_F(Qcow2Bitmap, an_in_use_bitmap_too_large_for_memory_fails_the_load_instead_of_aborting)
{
    // The image is first written at its default size, and only the size in the header is patched
    // afterwards. 2^50 bytes / 512 is 2^41 bits, which is 2^38 bytes.
    bitmaps_image(R"({"bitmaps": [{"name": "huge", "flags": 1, "granularity_bits": 9}]})");
    /* 1 PiB at 512-byte granularity: 256 GiB of bits. */
    PeerResult r =
        run_format_fixture("qcow2", {"patch", path_, R"({"size": 1125899906842624})"});
    ASSERT_TRUE(r.ok()) << r;
    // open_bitmaps_image() cannot be used here, as it would write the image again and undo the
    // patch; the flags are therefore set by hand.
    open_image(0);
    s()->flags = 0;
    Error *err = nullptr;
    EXPECT_FALSE(load(&err));
    EXPECT_EQ(take_error(err), QCOW2_MSG_BM_TOO_MUCH_SPACE);
    EXPECT_EQ(bdrv_dirty_bitmap_first(q_), nullptr);
}

// Stores one bitmap with a dirty bit and one without. An empty one must still get a directory
// entry and a table, so that it exists after the next load, but it takes no data cluster.
TEST_F(Qcow2Bitmap, a_bitmap_without_dirty_bits_stores_a_table_of_zeros_and_no_data)
{
    open_bitmaps_image(R"({"size": 4194304})");
    ASSERT_EQ(s()->nb_bitmaps, 0u);
    persistent("clean", 4096);
    BdrvDirtyBitmap *one = persistent("one", 512);
    // One byte at offset 1543 is enough to make its whole granule dirty: 1543 / 512 gives index 3.
    bdrv_set_dirty_bitmap(one, 3 * 512 + 7, 1);
    ASSERT_TRUE(qcow2_store_persistent_dirty_bitmaps(q_, false, &error_abort));
    // The refcounts changed by the store may still be in the caches, and the checker further down
    // compares them with the file.
    ASSERT_TRUE(qcow2_flush_caches(q_) == 0);

    DecodedBitmaps d = decoded();
    EXPECT_TRUE(d.autoclear);
    EXPECT_EQ(d.nb_bitmaps, 2);
    ASSERT_EQ(d.bitmaps.size(), 2u);
    /* The node lists its bitmaps newest first. */
    const DecodedBitmap &o = d.bitmaps[0], &c = d.bitmaps[1];
    EXPECT_EQ(o.name, "one");
    EXPECT_EQ(o.granularity_bits, 9);
    EXPECT_EQ(o.data_clusters.size(), 1u);
    EXPECT_THAT(o.dirty, ElementsAre(3));
    EXPECT_EQ(c.name, "clean");
    EXPECT_EQ(c.granularity_bits, 12);
    EXPECT_EQ(c.table_size, 1);
    EXPECT_THAT(c.table, ElementsAre("0x0"));
    EXPECT_TRUE(c.data_clusters.empty());
    EXPECT_EQ(check_with_bitmaps(), NO_MISMATCH);
    /* Without release the bitmaps stay, writable. */
    EXPECT_NE(bdrv_find_dirty_bitmap(q_, "clean"), nullptr);
}

// Checks the order that keeps one complete set of bitmaps reachable at every moment. Until the
// header is written the image still names the old directory, so the old clusters must stay
// allocated up to that point and the new structures must already be in place.
TEST_F(Qcow2Bitmap, store_writes_data_and_tables_then_directory_then_header_then_frees_the_old)
{
    /* "a" stored in use by an earlier writer: this node's copy replaces it. */
    YRef<YDict> m = bitmaps_image(
        R"({"size": 4194304, "bitmaps": [{"name": "a", "flags": 1, "bits": [2]}]})");
    open_image();
    // The old offsets have to be read now: after the store no structure in the image refers to
    // them.
    DecodedBitmaps before = decoded();
    ASSERT_EQ(before.bitmaps.size(), 1u);
    int64_t old_table = before.bitmaps[0].table_offset;
    int64_t old_data = before.bitmaps[0].data_clusters.at(0);

    BdrvDirtyBitmap *a = persistent("a", 65536);
    bdrv_set_dirty_bitmap(a, 9 * 65536, 1);
    /* Freed clusters are discarded at once: the log shows when they were freed. */
    ASSERT_TRUE(test_block_driver_fill(proto_.get(), "bdrv_co_pdiscard"));
    file_->open_flags |= BDRV_O_DISCARD_UNMAP;
    s()->pass_discard[QCOW2_DISCARD_ALWAYS] = true;
    s()->pass_discard[QCOW2_DISCARD_OTHER] = true;
    // Drops the calls made by opening the image, so the indices found below belong to the store
    // alone.
    test_block_calls_clear();
    ASSERT_TRUE(qcow2_store_persistent_dirty_bitmaps(q_, true, &error_abort));
    EXPECT_EQ(bdrv_dirty_bitmap_first(q_), nullptr) << "released";

    DecodedBitmaps after = decoded();
    ASSERT_EQ(after.bitmaps.size(), 1u);
    const DecodedBitmap &n = after.bitmaps[0];
    EXPECT_EQ(n.flags, BME_FLAG_AUTO);
    EXPECT_THAT(n.dirty, ElementsAre(9));
    std::vector<std::string> calls = file_calls();
    // Index in the log of the first write with this offset and length, or -1. The prefix ends with
    // a comma, so a length of 8 cannot match a longer number that begins with 8.
    auto at = [&](int64_t off, int64_t len) {
        std::string prefix = string_printf("bdrv_co_pwritev_part(file, %lld, %lld,",
                                           (long long)off, (long long)len);
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].rfind(prefix, 0) == 0) {
                return (int)i;
            }
        }
        return -1;
    };
    // The same for a discard, found by offset alone, because neighbouring clusters may be joined
    // into one longer discard.
    auto discarded = [&](int64_t off) {
        std::string prefix = string_printf("bdrv_co_pdiscard(file, %lld,", (long long)off);
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].rfind(prefix, 0) == 0) {
                return (int)i;
            }
        }
        return -1;
    };
    // One 64 KiB cluster holds the bits, and a table with one entry is 8 bytes long.
    int data = at(n.data_clusters.at(0), 65536);
    int table = at(n.table_offset, 8);
    int dir = at(after.directory_offset, after.directory_size);
    int header = at(0, 65536);
    // A call that was not found gives -1. This assertion and the chain of comparisons after it
    // rule that out for all four writes, since each index must be greater than the one before.
    ASSERT_GE(data, 0);
    EXPECT_LT(data, table);
    EXPECT_LT(table, dir);
    EXPECT_LT(dir, header);
    int old_dir_freed = discarded(before.directory_offset);
    int old_table_freed = discarded(old_table);
    // Compared with the first header write, because at() returns the first match. A discard that
    // was not found would be -1 and fail here as well.
    EXPECT_GT(old_dir_freed, header);
    EXPECT_GT(old_table_freed, old_dir_freed);
    EXPECT_GT(discarded(old_data), header);
    // Unlike the in-place update of a writable load, a store puts the new directory in other
    // clusters, as the old one must stay readable until the header changes.
    EXPECT_NE(after.directory_offset, before.directory_offset);

    /* The old directory, table and data are free once the header names the new ones. */
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    for (int64_t off : {before.directory_offset, old_table, old_data}) {
        // Starts at 1, so that a lookup which left the variable untouched would not pass for a
        // free cluster.
        uint64_t refcount = 1;
        ASSERT_EQ(qcow2_get_refcount(q_, off / 65536, &refcount), 0);
        EXPECT_EQ(refcount, 0u) << off;
    }
    EXPECT_EQ(check_with_bitmaps(), NO_MISMATCH);
}

// An entry that is not in use holds valid bits which this node never took over, so a store must
// not replace it. In the test before this one the same name was in use and was replaced.
TEST_F(Qcow2Bitmap, a_name_in_the_image_not_in_use_is_refused_and_the_file_unchanged)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "a"}]})");
    persistent("a", 65536);
    std::vector<uint8_t> bytes = file_bytes();
    Error *err = nullptr;
    EXPECT_FALSE(qcow2_store_persistent_dirty_bitmaps(q_, true, &err));
    EXPECT_EQ(take_error(err), string_printf(QCOW2_MSG_BM_EXISTS_IN_IMAGE, "a"));
    // Flushed before comparing, so that allocations made by the refused store and kept in the
    // caches would show up in the file too.
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    EXPECT_EQ(file_bytes(), bytes);
    /* A failed store releases nothing. */
    EXPECT_NE(bdrv_find_dirty_bitmap(q_, "a"), nullptr);
}

// The store fails in its middle. What it had already written for "y" must be freed again, while
// the directory in the image and its entry "kept" stay as they were.
TEST_F(Qcow2Bitmap, a_failed_store_frees_only_what_it_allocated)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "kept", "flags": 1, "bits": [4]}]})");
    DecodedBitmaps before = decoded();
    BdrvDirtyBitmap *x = persistent("x", 65536);
    BdrvDirtyBitmap *y = persistent("y", 65536);
    bdrv_set_dirty_bitmap(x, 0, 1);
    bdrv_set_dirty_bitmap(y, 0, 1);
    {
        /* y's data, then its table, then x's data: the third write fails. */
        Qcow2FileFaults faults(proto_.get());
        // One result per write, in order: two succeed and the third returns -EIO. "y" comes first
        // because the newest bitmap is stored first, so the message names "x".
        faults.writes = {0, 0, -EIO};
        Error *err = nullptr;
        EXPECT_FALSE(qcow2_store_persistent_dirty_bitmaps(q_, true, &err));
        EXPECT_EQ(take_error(err), string_printf(QCOW2_MSG_BM_WRITE, "x") + EIO_TEXT);
    }
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    DecodedBitmaps after = decoded();
    EXPECT_EQ(after.directory_offset, before.directory_offset);
    EXPECT_EQ(after.nb_bitmaps, 1);
    EXPECT_EQ(check_with_bitmaps(), NO_MISMATCH);
    EXPECT_NE(bdrv_find_dirty_bitmap(q_, "x"), nullptr);
}

// In-use entries in the image that the node does not have in memory count towards the limit too:
// 65534 + 1 reaches 65535 and is accepted, 65535 + 1 is refused.
TEST_F(Qcow2Bitmap, the_65535th_stored_bitmap_is_accepted_and_the_65536th_refused)
{
    for (int stored : {65534, 65535}) {
        SCOPED_TRACE(stored);
        open_bitmaps_image(
            string_printf(R"({"bitmaps": [{"name": "b", "flags": 1, "copies": %d}]})", stored));
        ASSERT_EQ(s()->nb_bitmaps, (uint32_t)stored);
        persistent("new", 65536);
        Error *err = nullptr;
        bool ok = qcow2_store_persistent_dirty_bitmaps(q_, true, &err);
        if (stored == 65534) {
            EXPECT_TRUE(ok) << take_error(err);
            EXPECT_EQ(s()->nb_bitmaps, 65535u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(take_error(err), QCOW2_MSG_BM_TOO_MANY);
        }
        // A refused store leaves the new bitmap on the node even though release was requested, so
        // it is removed here before the node is closed.
        bdrv_release_named_dirty_bitmaps(q_);
        close_node();
    }
}

// Asks whether a bitmap could be stored, without storing one. The version is changed in the driver
// state only, which is enough because the answer comes from there.
TEST_F(Qcow2Bitmap, can_store_refuses_version_2_and_names_the_node)
{
    open_node(16);
    s()->qcow_version = 2;
    EXPECT_FALSE(qcow2_supports_persistent_dirty_bitmap(q_));
    Error *err = nullptr;
    EXPECT_FALSE(qcow2_co_can_store_new_dirty_bitmap(q_, "x", 65536, &err));
    EXPECT_EQ(take_error(err),
              string_printf(QCOW2_MSG_BM_PREFIX_PERSISTENT, "x", "q") + QCOW2_MSG_BM_V2);
    s()->qcow_version = 3;
    EXPECT_TRUE(qcow2_supports_persistent_dirty_bitmap(q_));
    EXPECT_TRUE(qcow2_co_can_store_new_dirty_bitmap(q_, "x", 65536, &error_abort));
    persistent("x", 65536);
    // Now "x" exists in memory. The name clash is reported in the block layer's own words, without
    // the prefix that names the bitmap and the node.
    EXPECT_FALSE(qcow2_co_can_store_new_dirty_bitmap(q_, "x", 65536, &err));
    EXPECT_EQ(take_error(err), "Bitmap already exists: x");
}

// Each case breaks one limit by the smallest step or a clear margin: 2^32 against a maximum of
// 2^31, 256 against a minimum of 512, a name of 1024 bytes against 1023, and 2^41 bits for a disk
// of 2^50 bytes.
TEST_F(Qcow2Bitmap, constraint_messages)
{
    open_node(16);
    const std::string name1024(1024, 'n');
    struct {
        uint64_t granularity;
        int64_t disk;
        std::string name;
        std::string msg;
    } cases[] = {
        {1ULL << 32, 1 << 20, "a", string_printf(QCOW2_MSG_BM_GRANULARITY_MAX, 2147483648ULL)},
        {256, 1 << 20, "a", string_printf(QCOW2_MSG_BM_GRANULARITY_MIN, 512ULL)},
        {512, 1LL << 50, "a", QCOW2_MSG_BM_TOO_MUCH_SPACE},
        {512, 1 << 20, name1024, string_printf(QCOW2_MSG_BM_NAME_TOO_LONG, 1023u)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        // Sets the disk size on the node without touching the file, since the check works from the
        // node's length.
        q_->total_sectors = c.disk / BDRV_SECTOR_SIZE;
        Error *err = nullptr;
        EXPECT_EQ(qcow2_check_constraints_on_bitmap(q_, c.name.c_str(), c.granularity, &err),
                  -EINVAL);
        EXPECT_EQ(take_error(err), c.msg);
    }
    q_->total_sectors = (1 << 20) / BDRV_SECTOR_SIZE;
    // The largest accepted values together: substr(1) drops one byte of the 1024, leaving 1023,
    // and the granularity is exactly 2^31.
    EXPECT_EQ(qcow2_check_constraints_on_bitmap(q_, name1024.substr(1).c_str(), 1ULL << 31,
                                                &error_abort),
              0);
    /* Through the block layer's question, with its prefix. */
    Error *err = nullptr;
    EXPECT_FALSE(qcow2_co_can_store_new_dirty_bitmap(q_, "g", 256, &err));
    EXPECT_EQ(take_error(err), string_printf(QCOW2_MSG_BM_PREFIX_PERSISTENT, "g", "q") +
                                   string_printf(QCOW2_MSG_BM_GRANULARITY_MIN, 512ULL));
}

// Removes from the image only. An unknown name counts as success, even on a read-only node; a
// known name on a read-only node gives -EACCES. Neither case may write.
TEST_F(Qcow2Bitmap, removal)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "a", "bits": [1]}, {"name": "b"}]})", 0);
    EXPECT_EQ(qcow2_co_remove_persistent_dirty_bitmap_locked(q_, "zzz", &error_abort), 0);
    Error *err = nullptr;
    EXPECT_EQ(qcow2_co_remove_persistent_dirty_bitmap_locked(q_, "a", &err), -EACCES);
    EXPECT_EQ(take_error(err), string_printf(QCOW2_MSG_BM_REMOVE_RO, "a", "q"));
    EXPECT_TRUE(writes_and_flushes(file_calls()).empty());
    close_node();

    // Opens the same file again, this time writable, so the bitmaps are those the read-only part
    // left untouched.
    open_image();
    // This variant is run inside a coroutine, whereas the one with the _locked suffix is called
    // directly.
    test_co_run([&] {
        EXPECT_EQ(qcow2_co_remove_persistent_dirty_bitmap(q_, "zzz", &error_abort), 0);
    });
    EXPECT_TRUE(writes_and_flushes(file_calls()).empty());
    test_co_run(
        [&] { EXPECT_EQ(qcow2_co_remove_persistent_dirty_bitmap(q_, "a", &error_abort), 0); });
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    DecodedBitmaps d = decoded();
    ASSERT_EQ(d.bitmaps.size(), 1u);
    EXPECT_EQ(d.bitmaps[0].name, "b");
    EXPECT_EQ(check_with_bitmaps(), NO_MISMATCH);
    /* The last one goes with the extension and the autoclear bit. */
    EXPECT_EQ(qcow2_co_remove_persistent_dirty_bitmap_locked(q_, "b", &error_abort), 0);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    d = decoded();
    EXPECT_FALSE(d.autoclear);
    EXPECT_FALSE(d.has_extension);
    EXPECT_EQ(check_with_bitmaps(), NO_MISMATCH);
}

// A resize has to adjust every stored bitmap, which is possible only for those in memory. The
// check names the missing one's state first, and once all are present it still refuses a bitmap
// that is read-only.
TEST_F(Qcow2Bitmap, resize_is_refused_while_a_stored_bitmap_is_not_in_memory)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "a"}, {"name": "b"}]})");
    persistent("a", 65536);
    Error *err = nullptr;
    EXPECT_EQ(qcow2_truncate_bitmaps_check(q_, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), QCOW2_MSG_BM_NOT_LOADED);
    BdrvDirtyBitmap *b = persistent("b", 65536);
    EXPECT_EQ(qcow2_truncate_bitmaps_check(q_, &error_abort), 0);
    bdrv_dirty_bitmap_set_readonly(b, true);
    EXPECT_EQ(qcow2_truncate_bitmaps_check(q_, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Bitmap 'b' is readonly and cannot be modified");
    bdrv_dirty_bitmap_set_readonly(b, false);
}

// The list comes from the directory in the image; no bitmap has been loaded here. Granularity is
// reported in bytes, so 9 bits give 512 and 20 bits give 1048576, and flags 3 means in use and
// auto together.
TEST_F(Qcow2Bitmap, information_lists_names_granularities_and_flags)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "a", "granularity_bits": 9, "flags": 3},
        {"name": "b", "granularity_bits": 20, "flags": 0}]})",
                       0);
    Qcow2BitmapInfoList *list = nullptr;
    ASSERT_TRUE(qcow2_get_bitmap_info_list(q_, &list, &error_abort));
    EXPECT_EQ(info_text(list), "a 512 in-use,auto; b 1048576; ");
    yapi_free_Qcow2BitmapInfoList(list);
    close_node();

    /* Without bitmaps: an empty list. */
    open_node(16);
    // An invalid, non-null start value that is never dereferenced: it shows that the call itself
    // stores the null of an empty list.
    list = reinterpret_cast<Qcow2BitmapInfoList *>(1);
    ASSERT_TRUE(qcow2_get_bitmap_info_list(q_, &list, &error_abort));
    EXPECT_EQ(list, nullptr);
}

// The estimate rounds the bits of each bitmap up to whole clusters, adds its table and then the
// directory. The bitmap without the persistence mark must not count.
TEST_F(Qcow2Bitmap, size_estimate_counts_whole_bitmaps_tables_and_the_directory)
{
    open_node(16);
    q_->total_sectors = (4 << 20) / BDRV_SECTOR_SIZE;
    persistent("a", 512);    /* 8192 granules: 1024 bytes */
    persistent("bb", 65536); /* 64 granules: 8 bytes */
    bdrv_create_dirty_bitmap(q_, 512, "not-persistent", &error_abort);
    /* Per bitmap one data cluster and one table cluster; one directory cluster. */
    EXPECT_EQ(qcow2_get_persistent_dirty_bitmap_size(q_, 65536), 5u * 65536);
    /* 512-byte clusters: two data clusters for "a". */
    EXPECT_EQ(qcow2_get_persistent_dirty_bitmap_size(q_, 512), (2 + 1 + 1 + 1 + 1) * 512u);
}

// The check adds one reference for each cluster the bitmaps occupy. The two bad table entries of
// "b", a reserved bit and an all-ones bit with an offset, each count as a corruption, yet the
// function returns 0 because the check itself ran to its end.
TEST_F(Qcow2Bitmap, check_counts_directory_tables_and_data_and_each_bad_entry)
{
    YRef<YDict> m = bitmaps_image(R"({"size": 536870912, "bitmaps": [
        {"name": "a", "granularity_bits": 9, "bits": [0, 600000]},
        {"name": "b", "granularity_bits": 9, "table_words": {"0": "0x2", "1": "0x10001"}}]})");
    open_image(0);
    DecodedBitmaps d = decoded();
    ASSERT_EQ(d.bitmaps.size(), 2u);
    // A 64 KiB cluster covers 524288 granules, so bit 0 lies in the first data cluster and bit
    // 600000 in the second.
    ASSERT_EQ(d.bitmaps[0].data_clusters.size(), 2u);
    BdrvCheckResult res = {};
    void *array = nullptr;
    int64_t entries = 0;
    EXPECT_EQ(qcow2_check_bitmaps_refcounts(q_, &res, &array, &entries), 0);
    EXPECT_EQ(res.corruptions, 2);
    auto count = [&](int64_t off) {
        int64_t c = off / 65536;
        // The array grows only as far as the check needed it; a cluster beyond its end has no
        // references.
        return c < entries ? s()->get_refcount(array, c) : 0;
    };
    EXPECT_EQ(count(d.directory_offset), 1u);
    EXPECT_EQ(count(d.bitmaps[0].table_offset), 1u);
    EXPECT_EQ(count(d.bitmaps[1].table_offset), 1u);
    for (int64_t off : d.bitmaps[0].data_clusters) {
        EXPECT_EQ(count(off), 1u);
    }
    // The check allocated the array through the pointer passed in, and it is the caller's to free.
    g_free(array);
}

// The header with autoclear bit 0 cleared is already on disk when the directory write fails, and
// the failed load does not set the bit again.
TEST_F(Qcow2Bitmap, a_failed_in_place_update_leaves_autoclear_bit_0_clear)
{
    open_bitmaps_image(R"({"bitmaps": [{"name": "a", "bits": [3]}]})");
    DecodedBitmaps before = decoded();
    {
        Qcow2FileFaults faults(proto_.get());
        // Fails by offset, not by position in the sequence, so the header write before the
        // directory still succeeds.
        faults.write_at[before.directory_offset] = -EIO;
        Error *err = nullptr;
        EXPECT_FALSE(load(&err));
        EXPECT_EQ(take_error(err), std::string(QCOW2_MSG_BM_UPDATE_DIR_OPEN) + EIO_TEXT);
    }
    EXPECT_EQ(bdrv_dirty_bitmap_first(q_), nullptr);
    DecodedBitmaps after = decoded();
    /* The design: a reader ignores the bitmaps rather than trusting a half-written directory. */
    EXPECT_FALSE(after.autoclear);
    EXPECT_TRUE(after.has_extension);
    close_node();

    CapturedOutput err(STDERR_FILENO);
    open_image(0);
    EXPECT_THAT(err.take(), HasSubstr(QCOW2_MSG_BITMAPS_IGNORED));
    EXPECT_EQ(s()->nb_bitmaps, 0u);
    // With the bitmaps ignored at open there is nothing to load, which is a success and not an
    // error.
    ASSERT_TRUE(load());
    EXPECT_EQ(bdrv_dirty_bitmap_first(q_), nullptr);
}

/* ---- Through the driver ---- */

class Qcow2BitmapDriver : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        img_ = dir_.path("a.qcow2");
    }

    void TearDown() override
    {
        if (bs_) {
            bdrv_unref(bs_);
        }
        FormatKitTest::TearDown();
    }

    // A failed assertion in a helper returns from the helper only; the test goes on and then fails
    // at its next step.
    void image(const std::string &desc)
    {
        PeerResult r = run_format_fixture("qcow2", {"bitmaps-image", img_, desc});
        ASSERT_TRUE(r.ok()) << r;
    }

    void open(int flags = BDRV_O_RDWR)
    {
        bs_ = bdrv_open(
            nullptr, nullptr,
            format_options(("driver=qcow2,node-name=q,file.filename=" + img_).c_str()), flags,
            &error_abort);
        ASSERT_NE(bs_, nullptr);
    }

    // Drops the test's reference, which closes the node and thereby stores its persistent bitmaps.
    // The pointer is cleared so that TearDown does not drop the reference twice.
    void close()
    {
        bdrv_unref(bs_);
        bs_ = nullptr;
    }

    BdrvDirtyBitmap *find(const char *name) { return bdrv_find_dirty_bitmap(bs_, name); }

    std::string img_;
    BlockDriverState *bs_ = nullptr;
};

// Full round trip through close and open. A disabled bitmap is stored without the auto flag and
// comes back disabled; an enabled one is stored with it.
TEST_F(Qcow2BitmapDriver, bitmaps_survive_close_and_open)
{
    image(R"({"size": 4194304})");
    open();
    BdrvDirtyBitmap *fine = bdrv_create_dirty_bitmap(bs_, 512, "fine", &error_abort);
    BdrvDirtyBitmap *coarse = bdrv_create_dirty_bitmap(bs_, 1 << 20, "coarse", &error_abort);
    for (BdrvDirtyBitmap *b : {fine, coarse}) {
        bdrv_dirty_bitmap_set_persistence(b, true);
    }
    bdrv_set_dirty_bitmap(fine, 0, 512);
    // Three granules starting at index 5000, so 5000, 5001 and 5002 must come back.
    bdrv_set_dirty_bitmap(fine, 5000 * 512, 3 * 512);
    bdrv_set_dirty_bitmap(coarse, 3 << 20, 1);
    bdrv_disable_dirty_bitmap(coarse);
    close();

    DecodedBitmaps d = decode_bitmaps(img_);
    ASSERT_EQ(d.bitmaps.size(), 2u);
    EXPECT_EQ(d.bitmaps[0].name, "coarse");
    EXPECT_EQ(d.bitmaps[0].granularity_bits, 20);
    EXPECT_EQ(d.bitmaps[0].flags, 0);
    EXPECT_THAT(d.bitmaps[0].dirty, ElementsAre(3));
    EXPECT_EQ(d.bitmaps[1].name, "fine");
    EXPECT_EQ(d.bitmaps[1].granularity_bits, 9);
    EXPECT_EQ(d.bitmaps[1].flags, BME_FLAG_AUTO);
    EXPECT_THAT(d.bitmaps[1].dirty, ElementsAre(0, 5000, 5001, 5002));

    open(0);
    ASSERT_NE(find("fine"), nullptr);
    ASSERT_NE(find("coarse"), nullptr);
    EXPECT_THAT(dirty_granules(find("fine")), ElementsAre(0, 5000, 5001, 5002));
    EXPECT_THAT(dirty_granules(find("coarse")), ElementsAre(3));
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(find("fine")));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(find("coarse")));
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(find("coarse")), 1u << 20);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(find("fine")));
}

// A writable open deletes entries left in use from the image and the node, whereas a read-only
// load keeps them as inconsistent bitmaps. The removal is reported in the log only.
TEST_F(Qcow2BitmapDriver, writable_open_removes_stale_bitmaps_and_logs_it)
{
    image(R"({"bitmaps": [{"name": "stale", "flags": 1}, {"name": "good", "bits": [7]}]})");
    std::string log = dir_.path("debug.log");
    // Logging goes to the file just for the open, the step whose message is checked.
    ASSERT_TRUE(yova_set_log_filename(log.c_str(), &error_abort));
    open();
    yova_set_log_filename(nullptr, &error_abort);
    EXPECT_EQ(find("stale"), nullptr);
    ASSERT_NE(find("good"), nullptr);
    EXPECT_THAT(dirty_granules(find("good")), ElementsAre(7));
    // Both temporary byte vectors live until the end of this declaration, so the pointer is still
    // valid while the string copies from it.
    std::string text(reinterpret_cast<const char *>(qcow2_test_file_bytes(log).data()),
                     qcow2_test_file_bytes(log).size());
    EXPECT_THAT(text, HasSubstr(string_printf(QCOW2_LOG_BM_REMOVED, "stale", img_.c_str())));
    DecodedBitmaps d = decode_bitmaps(img_);
    ASSERT_EQ(d.bitmaps.size(), 1u);
    EXPECT_EQ(d.bitmaps[0].name, "good");
    EXPECT_EQ(d.bitmaps[0].flags, BME_FLAG_IN_USE | BME_FLAG_AUTO);
}

// The flags in the image follow the access mode: in use while writable, cleared when the reopen to
// read-only stores the bits, and set again on the way back. The bitmap stays on the node
// throughout and only its read-only state changes.
TEST_F(Qcow2BitmapDriver, reopen_read_only_stores_and_read_write_marks_in_use_again)
{
    image(R"({"bitmaps": [{"name": "a", "bits": [1]}]})");
    open();
    EXPECT_EQ(decode_bitmaps(img_).bitmaps.at(0).flags, BME_FLAG_IN_USE | BME_FLAG_AUTO);
    bdrv_set_dirty_bitmap(find("a"), 2 * 65536, 1);

    ASSERT_EQ(bdrv_reopen_set_read_only(bs_, true, &error_abort), 0);
    DecodedBitmaps d = decode_bitmaps(img_);
    EXPECT_EQ(d.bitmaps.at(0).flags, BME_FLAG_AUTO);
    EXPECT_THAT(d.bitmaps.at(0).dirty, ElementsAre(1, 2));
    ASSERT_NE(find("a"), nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(find("a")));

    ASSERT_EQ(bdrv_reopen_set_read_only(bs_, false, &error_abort), 0);
    EXPECT_EQ(decode_bitmaps(img_).bitmaps.at(0).flags, BME_FLAG_IN_USE | BME_FLAG_AUTO);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(find("a")));
}

// Puts the node's bitmap at odds with its entry in the image and expects the switch to read-write
// to notice. After a writable open the entry is in use; after a read-only one it is not, and the
// bitmap is read-only.
TEST_F(Qcow2BitmapDriver, read_write_reopen_refuses_corrupt_states)
{
    enum Start { RO, RW };
    struct Case {
        const char *what;
        Start start;
        // A plain function pointer is enough, as the lambdas capture nothing and get the node as
        // an argument.
        void (*change)(BlockDriverState *bs);
        const char *msg;
    } cases[] = {
        {"unexpected bitmap", RW,
         [](BlockDriverState *bs) {
             bdrv_release_dirty_bitmap(bdrv_find_dirty_bitmap(bs, "a"));
         },
         QCOW2_MSG_BM_UNEXPECTED},
        {"not in use, not read-only", RO,
         [](BlockDriverState *bs) {
             bdrv_dirty_bitmap_set_readonly(bdrv_find_dirty_bitmap(bs, "a"), false);
         },
         QCOW2_MSG_BM_NOT_IN_USE_NOT_RO},
        {"inconsistent, not in use", RO,
         [](BlockDriverState *bs) {
             bdrv_dirty_bitmap_set_inconsistent(bdrv_find_dirty_bitmap(bs, "a"));
         },
         QCOW2_MSG_BM_INCONSISTENT_NOT_IN_USE},
        {"in use, read-only and consistent", RW,
         [](BlockDriverState *bs) {
             bdrv_dirty_bitmap_set_readonly(bdrv_find_dirty_bitmap(bs, "a"), true);
         },
         QCOW2_MSG_BM_IN_USE_RO_CONSISTENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(R"({"bitmaps": [{"name": "a"}]})");
        open(c.start == RW ? BDRV_O_RDWR : 0);
        c.change(bs_);
        std::string msg = string_printf(c.msg, "a", img_.c_str());
        Error *err = nullptr;
        EXPECT_EQ(qcow2_reopen_bitmaps_rw(bs_, &err), -EINVAL);
        EXPECT_EQ(take_error(err), msg);
        // Only the cases that start read-only can go through a real reopen to read-write.
        if (c.start == RO) {
            /* Through a reopen the failure is reported, and the reopen stands. */
            CapturedOutput out(STDERR_FILENO);
            EXPECT_EQ(bdrv_reopen_set_read_only(bs_, false, &error_abort), 0);
            EXPECT_THAT(out.take(), HasSubstr(string_printf(QCOW2_MSG_BITMAPS_RW, "q") + msg));
            EXPECT_TRUE(bs_->open_flags & BDRV_O_RDWR);
        }
        // Takes every named bitmap off the node before it closes, so that close has no
        // contradictory state to store. In the first case "a" is gone already, hence the test for
        // null.
        if (BdrvDirtyBitmap *a = find("a")) {
            bdrv_dirty_bitmap_set_readonly(a, false);
        }
        bdrv_release_named_dirty_bitmaps(bs_);
        close();
    }
}

// The node and its file are both read-only here. The cases of the previous test get their own
// messages in the same situation, so the state of the bitmaps is examined before the access to the
// file.
TEST_F(Qcow2BitmapDriver, read_write_reopen_needs_write_access_to_the_protocol_file)
{
    image(R"({"bitmaps": [{"name": "a"}]})");
    open(0);
    Error *err = nullptr;
    EXPECT_EQ(qcow2_reopen_bitmaps_rw(bs_, &err), -EINVAL);
    EXPECT_EQ(take_error(err), QCOW2_MSG_BM_PROTOCOL_RO);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(find("a")));

    // A reopen state filled in by hand with just the node and the new flags. The commit callback
    // has no way to return an error, so the message is looked for on standard error.
    BDRVReopenState state = {};
    state.bs = bs_;
    state.flags = BDRV_O_RDWR;
    CapturedOutput out(STDERR_FILENO);
    bdrv_qcow2.bdrv_reopen_commit_post(&state);
    EXPECT_THAT(out.take(),
                HasSubstr(string_printf(QCOW2_MSG_BITMAPS_RW, "q") + QCOW2_MSG_BM_PROTOCOL_RO));
}

TEST_F(Qcow2BitmapDriver, specific_information_lists_the_bitmaps)
{
    image(R"({"bitmaps": [{"name": "a", "granularity_bits": 12}]})");
    open(0);
    ImageInfoSpecific *info = bdrv_get_specific_info(bs_, &error_abort);
    ASSERT_NE(info, nullptr);
    ImageInfoSpecificQCow2 *q = info->u.qcow2.data;
    EXPECT_TRUE(q->has_bitmaps);
    EXPECT_EQ(info_text(q->bitmaps), "a 4096 auto; ");
    yapi_free_ImageInfoSpecific(info);
}

// Inactivation must leave the image complete for another user: bits stored, in-use flag cleared,
// nothing left on the node. Activation takes the bitmaps over again and marks them in use.
TEST_F(Qcow2BitmapDriver, inactivation_stores_and_releases_and_activation_loads_again)
{
    image(R"({"bitmaps": [{"name": "a"}]})");
    open();
    bdrv_set_dirty_bitmap(find("a"), 5 * 65536, 1);
    bdrv_drain_all_begin();
    ASSERT_EQ(bdrv_inactivate(bs_, &error_abort), 0);
    bdrv_drain_all_end();
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs_), nullptr);
    DecodedBitmaps d = decode_bitmaps(img_);
    ASSERT_EQ(d.bitmaps.size(), 1u);
    EXPECT_EQ(d.bitmaps[0].flags, BME_FLAG_AUTO);
    EXPECT_THAT(d.bitmaps[0].dirty, ElementsAre(5));

    ASSERT_EQ(bdrv_activate(bs_, &error_abort), 0);
    ASSERT_NE(find("a"), nullptr);
    EXPECT_THAT(dirty_granules(find("a")), ElementsAre(5));
    EXPECT_EQ(decode_bitmaps(img_).bitmaps.at(0).flags, BME_FLAG_IN_USE | BME_FLAG_AUTO);
}

// The same rule as in the direct check, reached through a real truncate. A refusal has to come
// before the size changes, so total_sectors is still that of 1 MiB.
TEST_F(Qcow2BitmapDriver, resize_needs_every_stored_bitmap_in_memory)
{
    image(R"({"bitmaps": [{"name": "a"}, {"name": "b"}]})");
    open();
    BlockBackend *blk = blk_new_with_bs(bs_, BLK_PERM_RESIZE, BLK_PERM_MASK_ALL, &error_abort);
    /* "b" stays in the image, marked in use, but this node no longer has it. */
    bdrv_release_dirty_bitmap(find("b"));
    Error *err = nullptr;
    EXPECT_EQ(blk_truncate(blk, 2 << 20, false, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &err),
              -ENOTSUP);
    EXPECT_EQ(take_error(err), QCOW2_MSG_BM_NOT_LOADED);
    EXPECT_EQ(bs_->total_sectors, (1 << 20) / BDRV_SECTOR_SIZE);

    // Any persistent bitmap with the stored name satisfies the check; it need not be the one that
    // was loaded.
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs_, 65536, "b", &error_abort);
    bdrv_dirty_bitmap_set_persistence(b, true);
    EXPECT_EQ(
        blk_truncate(blk, 2 << 20, false, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &error_abort),
        0);
    EXPECT_EQ(bdrv_dirty_bitmap_size(find("a")), 2 << 20);
    // The backend holds its own reference to the node, which has to go first for close() to really
    // close it.
    blk_unref(blk);
    close();
    /* Stored for the new size: a table that covers it. */
    DecodedBitmaps d = decode_bitmaps(img_);
    ASSERT_EQ(d.bitmaps.size(), 2u);
    open(0);
    EXPECT_EQ(bdrv_dirty_bitmap_size(find("a")), 2 << 20);
}

// A version 2 target, chosen with compat 0.10, cannot hold bitmaps, so the field is absent there
// and not merely zero. For version 3 the source's bitmaps are counted in 64 KiB clusters: 2 * 2 +
// 1 = 5.
TEST_F(Qcow2BitmapDriver, measure_reports_the_bitmaps_of_a_version_3_target)
{
    image(R"({"size": 4194304, "bitmaps": [{"name": "a", "granularity_bits": 9},
        {"name": "bb", "granularity_bits": 16}]})");
    open(0);
    for (const char *compat : {"1.1", "0.10"}) {
        SCOPED_TRACE(compat);
        YovaOpts *opts = yova_opts_create(bdrv_qcow2.create_opts, nullptr, false, &error_abort);
        ASSERT_TRUE(yova_opts_do_parse(opts, (std::string("compat=") + compat).c_str(), nullptr,
                                       &error_abort));
        BlockMeasureInfo *info = bdrv_qcow2.bdrv_measure(opts, bs_, &error_abort);
        yova_opts_del(opts);
        ASSERT_NE(info, nullptr);
        bool v3 = std::string(compat) == "1.1";
        EXPECT_EQ(info->has_bitmaps, v3);
        /* A data and a table cluster per bitmap, and one directory cluster. */
        EXPECT_EQ(info->bitmaps, v3 ? 5 * 65536 : 0);
        yapi_free_BlockMeasureInfo(info);
    }
}

// The disk has three 64 KiB clusters, and the middle one is filled with 171, which is 0xab. The
// peer prints two hex digits per byte, so each cluster is 131072 characters.
TEST_F(Qcow2BitmapDriver, libqcow_reads_guest_data_of_an_image_with_bitmaps)
{
    REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    image(R"({"size": 196608, "clusters": [{"guest": 1, "kind": "data", "fill": 171}],
        "bitmaps": [{"name": "a", "bits": [1]}]})");
    ASSERT_TRUE(decode_bitmaps(img_).autoclear);
    PeerResult r = run_python(PYQCOW_READ, {img_, "196608"});
    ASSERT_TRUE(r.ok()) << r;
    std::string want = std::string(65536 * 2, '0') +
                       [] {
                           std::string s;
                           for (int i = 0; i < 65536; i++) {
                               s += "ab";
                           }
                           return s;
                       }() +
                       std::string(65536 * 2, '0') + "\n";
    EXPECT_EQ(r.out, want);
}

} // namespace

namespace {

// Needs no image from the fixture module, so it builds on the node fixture directly. It therefore
// lacks the TearDown that releases bitmaps, and the test does that itself.
class Qcow2BitmapMany : public Qcow2NodeTest {};

// Counts bitmaps in memory, while the store test counts entries in the image. Numbers 0 to 65533
// make 65534 bitmaps, "last" is the 65535th and is accepted, "more" would be the 65536th.
TEST_F(Qcow2BitmapMany, can_store_accepts_the_65535th_persistent_bitmap_and_refuses_the_next)
{
    open_node(16);
    char name[16];
    for (int i = 0; i < 65534; i++) {
        snprintf(name, sizeof(name), "%d", i);
        BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(q_, 65536, name, &error_abort);
        bdrv_dirty_bitmap_set_persistence(b, true);
    }
    EXPECT_TRUE(qcow2_co_can_store_new_dirty_bitmap(q_, "last", 65536, &error_abort));
    BdrvDirtyBitmap *last = bdrv_create_dirty_bitmap(q_, 65536, "last", &error_abort);
    bdrv_dirty_bitmap_set_persistence(last, true);
    Error *err = nullptr;
    EXPECT_FALSE(qcow2_co_can_store_new_dirty_bitmap(q_, "more", 65536, &err));
    EXPECT_EQ(take_error(err), string_printf(QCOW2_MSG_BM_PREFIX_PERSISTENT, "more", "q") +
                                   QCOW2_MSG_BM_MAX_REACHED);
    bdrv_release_named_dirty_bitmaps(q_);
}

} // namespace

} // namespace qcow2_bitmap_test
