/*
 * Resizing qcow2 images (growing in every preallocation mode, shrinking),
 * emptying them and storing a new backing file name, through the driver
 * record ("qcow2" over a file node) on images the fixture module
 * (tests/support/fixtures/qcow2.py) writes. After each change the fixture
 * module's own reading of the image checks the header and that every
 * stored reference count matches the references the image holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"
#include "yapi/yapi-util.h"

namespace qcow2_resize_test {

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

class Qcow2Resize : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        img_ = dir_.path("a.qcow2");
    }

    void TearDown() override
    {
        close();
        FormatKitTest::TearDown();
    }

    /* Writes the fixture image of desc (JSON) at img_. */
    void image(const std::string &desc)
    {
        PeerResult r = run_format_fixture("qcow2", {"image", img_, desc});
        ASSERT_TRUE(r.ok()) << r;
    }

    /* A backend over "qcow2" over the host file img_, with more options ("a=b,..."). */
    void open(const std::string &extra = "", int flags = BDRV_O_RDWR | BDRV_O_WANT_RESIZE)
    {
        std::string opts = "driver=qcow2,file.filename=" + img_;
        if (!extra.empty()) {
            opts += "," + extra;
        }
        blk_ = format_blk_open(opts.c_str(), flags);
        ASSERT_NE(blk_, nullptr);
        bs_ = blk_bs(blk_);
    }

    /*
     * The same over node "file" of a test protocol variant that keeps its
     * bytes in img_ and logs what reaches it; its size is the image's.
     * The variant answers truncate, zero writes and discards.
     */
    void open_logged(const std::string &extra = "", int file_flags = BDRV_O_RDWR)
    {
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "resize-file");
        test_block_driver_fill_io(proto_.get(), TEST_IO_PART);
        for (const char *slot : {"bdrv_co_flush_to_disk", "bdrv_co_truncate",
                                 "bdrv_co_pwrite_zeroes", "bdrv_co_pdiscard"}) {
            ASSERT_TRUE(test_block_driver_fill(proto_.get(), slot)) << slot;
        }
        test_block_driver_set_file(proto_.get(), img_.c_str());
        std::string size = std::to_string(file_size());
        file_ = test_node_new(proto_.get(), "file", file_flags,
                              test_options({{"size", size.c_str()}}));
        test_node_refresh(file_);
        std::string opts = "driver=qcow2";
        if (!extra.empty()) {
            opts += "," + extra;
        }
        BlockDriverState *bs = format_node_over("file", opts.c_str());
        blk_ = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                               BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs);
        bs_ = bs;
        test_block_calls_clear();
    }

    void close()
    {
        if (blk_) {
            blk_unref(blk_);
        }
        if (file_) {
            bdrv_unref(file_);
        }
        blk_ = nullptr;
        bs_ = file_ = nullptr;
    }

    /* The logged calls of one slot on node "file". */
    std::vector<std::string> file_calls(const char *slot)
    {
        return test_block_driver_calls_starting(proto_.get(), slot);
    }

    BDRVQcow2State *s() { return static_cast<BDRVQcow2State *>(bs_->opaque); }

    /* Resizes through the backend: the result, and the message of a failure in *msg. */
    int truncate(int64_t size, PreallocMode mode = PREALLOC_MODE_OFF,
                 BdrvRequestFlags flags = BdrvRequestFlags(0), std::string *msg = nullptr)
    {
        Error *err = nullptr;
        int ret = blk_truncate(blk_, size, false, mode, flags, &err);
        if (err) {
            std::string text = take_error(err);
            if (msg) {
                *msg = text;
            }
        }
        return ret;
    }

    /* The fixture module's reading of the header and its extensions. */
    YRef<YDict> header()
    {
        PeerResult r = run_format_fixture("qcow2", {"parse", img_});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    /* The fixture module's refcount check of the file as it stands. */
    void expect_refcounts_agree()
    {
        PeerResult r = run_format_fixture("qcow2", {"check", img_});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_THAT(r.out, HasSubstr(R"("mismatch": [])"));
    }

    std::vector<uint8_t> read(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes, 0xee);
        EXPECT_EQ(blk_pread(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        return buf;
    }

    int64_t file_size()
    {
        struct stat st;
        EXPECT_EQ(stat(img_.c_str(), &st), 0);
        return st.st_size;
    }

    /* The host offset a guest offset maps to, or -1 when it maps to none. */
    int64_t host_offset(int64_t offset)
    {
        int64_t pnum, map = -1;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(bs_, offset, 512, &pnum, &map, &file);
        EXPECT_GE(ret, 0);
        return ret >= 0 && (ret & BDRV_BLOCK_OFFSET_VALID) ? map : -1;
    }

    /* The fixture module's stored counts: the highest cluster counted. */
    int64_t last_counted_cluster()
    {
        PeerResult r = run_format_fixture("qcow2", {"refcounts", img_});
        EXPECT_TRUE(r.ok()) << r;
        YRef<YDict> d = test_json_dict(r.out.c_str());
        YDict *counts = ydict_get_ydict(d.get(), "counts");
        int64_t last = -1;
        for (const YDictEntry *e = ydict_first(counts); e; e = ydict_next(counts, e)) {
            last = std::max<int64_t>(last, atoll(ydict_entry_key(e)));
        }
        return last;
    }

    std::string img_;
    BlockBackend *blk_ = nullptr;
    BlockDriverState *bs_ = nullptr;
    TestBlockDriverPtr proto_;
    BlockDriverState *file_ = nullptr;
};

/* ---- Growing ---- */

TEST_F(Qcow2Resize, grow_off_grows_the_l1_table_and_keeps_the_data)
{
    /* 4 KiB clusters: one L2 table maps 2 MiB. */
    image(R"({"cluster_bits": 12, "size": 1048576,
              "clusters": [{"guest": 0, "kind": "data", "fill": 7}]})");
    open();
    ASSERT_EQ(s()->l1_size, 1);

    int l2_tables = s()->l2_table_cache->size;
    ASSERT_EQ(truncate(5 * MiB), 0);
    EXPECT_EQ(blk_getlength(blk_), 5 * MiB);
    /* The L2 cache is sized for the new disk. */
    EXPECT_GT(s()->l2_table_cache->size, l2_tables);
    EXPECT_EQ(s()->l1_size, 3);
    EXPECT_EQ(s()->vm_state_l1_index, 3);
    EXPECT_EQ(read(0, 4096), std::vector<uint8_t>(4096, 7));
    EXPECT_EQ(read(5 * MiB - 8192, 8192), std::vector<uint8_t>(8192, 0));
    close();

    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "size"), 5 * MiB);
    EXPECT_EQ(ydict_get_int(h.get(), "l1_size"), 3);
    expect_refcounts_agree();

    /* The new size is the image's own. */
    open();
    EXPECT_EQ(blk_getlength(blk_), 5 * MiB);
    EXPECT_EQ(read(0, 4096), std::vector<uint8_t>(4096, 7));
}

/* What creation does to a new image: its first L1 table lands at the end of the file. */
TEST_F(Qcow2Resize, growing_an_image_without_l1_table_appends_the_table)
{
    image(R"({"cluster_bits": 16, "size": 0, "l1_size": 0})");
    int64_t end = file_size();
    open();
    ASSERT_EQ(s()->l1_size, 0);
    ASSERT_EQ(truncate(1024 * MiB), 0);
    close();
    EXPECT_EQ(file_size(), end + 16);
    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "l1_size"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "l1_table_offset"), end);
    EXPECT_EQ(ydict_get_int(h.get(), "size"), 1024 * MiB);
    expect_refcounts_agree();
}

TEST_F(Qcow2Resize, a_size_not_a_multiple_of_512_is_refused)
{
    image(R"({"cluster_bits": 16, "size": 1048576})");
    open();
    std::string msg;
    EXPECT_EQ(truncate(2 * MiB + 100, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &msg), -EINVAL);
    EXPECT_EQ(msg, string_printf(QCOW2_MSG_RESIZE_ALIGN, 512u));
    EXPECT_EQ(blk_getlength(blk_), MiB);
}

/* A failing step gives its message with the errno, and the image keeps its old size. */
TEST_F(Qcow2Resize, failing_steps_report_what_failed)
{
    const struct {
        const char *name;
        int64_t size;
        PreallocMode mode;
        int64_t failing_write; /* file offset; -1: every write */
        std::string msg;
    } cases[] = {
        /* 4 KiB clusters: 5 MiB needs a new L1 table. */
        {"L1 table", 5 * MiB, PREALLOC_MODE_OFF, -1, QCOW2_MSG_RESIZE_GROW_L1},
        {"size field", 2 * MiB, PREALLOC_MODE_OFF, 24, QCOW2_MSG_RESIZE_SIZE},
        /* The mapping stays in the caches until the flush that ends the preallocation. */
        {"metadata", 2 * MiB, PREALLOC_MODE_METADATA, -1, QCOW2_MSG_RESIZE_FLUSH},
        {"refcount structures", 2 * MiB, PREALLOC_MODE_FALLOC, -1,
         QCOW2_MSG_RESIZE_REFCOUNT_AREA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image(R"({"cluster_bits": 12, "size": 1048576,
                  "clusters": [{"guest": 0, "kind": "data", "fill": 7}]})");
        open_logged();
        std::string msg;
        {
            Qcow2FileFaults faults(proto_.get());
            if (c.failing_write < 0) {
                faults.writes.assign(100, -EIO);
            } else {
                faults.write_at[c.failing_write] = -EIO;
            }
            EXPECT_EQ(truncate(c.size, c.mode, BdrvRequestFlags(0), &msg), -EIO);
        }
        EXPECT_EQ(msg, c.msg + ": Input/output error");
        /* The node takes its new size just before the header does. */
        EXPECT_EQ(blk_getlength(blk_), c.failing_write == 24 ? c.size : MiB);
        close();
        EXPECT_EQ(ydict_get_int(header().get(), "size"), MiB);
    }
}

/* ---- Shrinking ---- */

TEST_F(Qcow2Resize, shrinking_with_preallocation_is_refused)
{
    image(R"({"cluster_bits": 16, "size": 2097152})");
    open();
    for (PreallocMode mode :
         {PREALLOC_MODE_METADATA, PREALLOC_MODE_FALLOC, PREALLOC_MODE_FULL}) {
        std::string msg;
        EXPECT_EQ(truncate(MiB, mode, BdrvRequestFlags(0), &msg), -EINVAL);
        EXPECT_EQ(msg, QCOW2_MSG_RESIZE_SHRINK_PREALLOC);
    }
    EXPECT_EQ(blk_getlength(blk_), 2 * MiB);
}

/*
 * 1049600 bytes: sixteen whole 64 KiB clusters and 1024 bytes of a
 * seventeenth. A new end inside that last cluster keeps it; an end at a
 * cluster boundary drops every cluster behind it, the partial one too.
 */
TEST_F(Qcow2Resize, shrinking_discards_only_the_clusters_wholly_behind_the_new_end)
{
    image(R"({"cluster_bits": 16, "size": 1049600,
              "clusters": [{"guest": 14, "kind": "data", "fill": 14},
                           {"guest": 15, "kind": "data", "fill": 15},
                           {"guest": 16, "kind": "data", "fill": 16}]})");
    int64_t before = file_size();
    open_logged("", BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    int64_t host16 = host_offset(16 * 65536);
    ASSERT_GT(host16, 0);

    ASSERT_EQ(truncate(1049088), 0);
    EXPECT_EQ(blk_getlength(blk_), 1049088);
    EXPECT_EQ(host_offset(16 * 65536), host16);
    EXPECT_EQ(read(16 * 65536, 512), std::vector<uint8_t>(512, 16));
    /* Only the unused second refcount block of the fixture's layout goes. */
    EXPECT_THAT(file_calls("bdrv_co_pdiscard"),
                ElementsAre("bdrv_co_pdiscard(file, 196608, 65536)"));
    /* The new size reaches its header field; nothing was freed, so the file keeps its end. */
    EXPECT_THAT(file_calls("bdrv_co_pwritev_part"),
                testing::Contains("bdrv_co_pwritev_part(file, 24, 8, 0, 1, 0x0)"));
    EXPECT_TRUE(file_calls("bdrv_co_truncate").empty());
    EXPECT_EQ(ydict_get_int(header().get(), "size"), 1049088);

    test_block_calls_clear();
    ASSERT_EQ(truncate(983040), 0);
    EXPECT_EQ(blk_getlength(blk_), 983040);
    EXPECT_EQ(read(14 * 65536, 65536), std::vector<uint8_t>(65536, 14));
    EXPECT_EQ(host_offset(14 * 65536) + 65536, host16 - 65536);
    /* Clusters 15 and 16 were the last two of the file: it ends behind cluster 14's data. */
    EXPECT_THAT(file_calls("bdrv_co_pdiscard"),
                ElementsAre(string_printf("bdrv_co_pdiscard(file, %ld, 131072)",
                                          (long)(host16 - 65536))));
    EXPECT_THAT(file_calls("bdrv_co_truncate"),
                ElementsAre(string_printf("bdrv_co_truncate(file, %ld, 0, 0, 0x0)",
                                          (long)(host16 - 65536))));
    close();
    EXPECT_LT(host16 - 65536, before);
    EXPECT_EQ(ydict_get_int(header().get(), "size"), 983040);
    expect_refcounts_agree();
}

TEST_F(Qcow2Resize, shrinking_cuts_the_file_behind_its_last_used_cluster)
{
    image(R"({"cluster_bits": 16, "size": 4194304,
              "clusters": [{"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 40, "kind": "data", "fill": 2},
                           {"guest": 50, "kind": "data", "fill": 3}]})");
    int64_t before = file_size();
    open();
    ASSERT_EQ(truncate(2 * MiB), 0);
    EXPECT_EQ(read(0, 65536), std::vector<uint8_t>(65536, 1));
    close();
    expect_refcounts_agree();
    EXPECT_EQ(file_size(), (last_counted_cluster() + 1) * 65536);
    EXPECT_EQ(file_size(), before - 2 * 65536);
    open();
    EXPECT_EQ(blk_getlength(blk_), 2 * MiB);
    EXPECT_EQ(read(0, 65536), std::vector<uint8_t>(65536, 1));
}

TEST_F(Qcow2Resize, shrinking_to_nothing_drops_every_table)
{
    image(R"({"cluster_bits": 16, "size": 2097152,
              "clusters": [{"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 31, "kind": "data", "fill": 2}]})");
    open();
    ASSERT_EQ(truncate(0), 0);
    EXPECT_EQ(blk_getlength(blk_), 0);
    ASSERT_EQ(truncate(MiB), 0);
    EXPECT_EQ(read(0, 65536), std::vector<uint8_t>(65536, 0));
    close();
    expect_refcounts_agree();
}

TEST_F(Qcow2Resize, a_failing_cut_of_the_file_tail_only_warns)
{
    image(R"({"cluster_bits": 16, "size": 2097152,
              "clusters": [{"guest": 20, "kind": "data", "fill": 2}]})");
    open_logged();
    test_block_driver_fail(proto_.get(), "bdrv_co_truncate", EIO);
    CapturedOutput err(STDERR_FILENO);
    ASSERT_EQ(truncate(MiB), 0);
    EXPECT_THAT(err.take(), HasSubstr(std::string("warning: ") + QCOW2_MSG_RESIZE_TAIL +
                                      "resize-file: bdrv_co_truncate failed"));
    EXPECT_EQ(file_calls("bdrv_co_truncate").size(), 1u);
    EXPECT_EQ(blk_getlength(blk_), MiB);
    close();
    EXPECT_EQ(ydict_get_int(header().get(), "size"), MiB);
    expect_refcounts_agree();
}

/* ---- Growing ---- */

/*
 * Growing past the old end of a disk whose end is not subcluster aligned,
 * when the new area must read as zeroes: the rest of the old last cluster
 * is written with zeroes, the clusters after it get the zero flag.
 */
TEST_F(Qcow2Resize, growing_with_write_zeroes_hides_what_lay_behind_the_old_end)
{
    image(R"({"cluster_bits": 16, "size": 1049600,
              "clusters": [{"guest": 16, "kind": "data", "fill": 9}]})");
    open();
    ASSERT_EQ(truncate(2 * MiB, PREALLOC_MODE_OFF, BDRV_REQ_WRITE_ZEROES), 0);
    std::vector<uint8_t> want(65536, 0);
    std::fill(want.begin(), want.begin() + 1024, 9);
    EXPECT_EQ(read(16 * 65536, 65536), want);
    int64_t pnum;
    EXPECT_EQ(
        bdrv_block_status(bs_, 17 * 65536, 2 * MiB - 17 * 65536, &pnum, nullptr, nullptr) &
            BDRV_BLOCK_ZERO,
        BDRV_BLOCK_ZERO);
    EXPECT_EQ(pnum, 2 * MiB - 17 * 65536);
    close();
    expect_refcounts_agree();

    /* Without the flag the old bytes behind the end come back. */
    image(R"({"cluster_bits": 16, "size": 1049600,
              "clusters": [{"guest": 16, "kind": "data", "fill": 9}]})");
    open();
    ASSERT_EQ(truncate(2 * MiB), 0);
    EXPECT_EQ(read(16 * 65536, 65536), std::vector<uint8_t>(65536, 9));
}

TEST_F(Qcow2Resize, growing_an_image_with_a_raw_data_file_maps_the_new_area)
{
    std::string data = dir_.path("a.raw");
    PeerResult r = run_format_fixture("qcow2", {"data-file-image", img_, data,
                                                R"({"cluster_bits": 16, "size": 1048576,
                      "clusters": [{"guest": 1, "fill": 4}]})"});
    ASSERT_TRUE(r.ok()) << r;
    open("data-file.driver=file,data-file.filename=" + data);
    ASSERT_EQ(truncate(2 * MiB), 0);
    /* Every new cluster maps to the same offset of the data file, as a raw file needs. */
    for (int64_t c : {16, 17, 31}) {
        EXPECT_EQ(host_offset(c * 65536), c * 65536) << c;
    }
    EXPECT_EQ(read(65536, 65536), std::vector<uint8_t>(65536, 4));
    EXPECT_EQ(read(MiB, MiB), std::vector<uint8_t>(MiB, 0));
    struct stat st;
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * MiB);
}

TEST_F(Qcow2Resize, growing_in_mode_off_with_a_data_file_resizes_it_exactly)
{
    std::string data = dir_.path("a.raw");
    PeerResult r =
        run_format_fixture("qcow2", {"data-file-image", img_, data,
                                     R"({"cluster_bits": 16, "size": 1048576, "raw": false})"});
    ASSERT_TRUE(r.ok()) << r;
    open("data-file.driver=file,data-file.filename=" + data);
    ASSERT_EQ(truncate(3 * MiB), 0);
    /* Not raw: nothing is mapped, the data file just follows the size. */
    EXPECT_EQ(host_offset(2 * MiB), -1);
    struct stat st;
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * MiB);
}

/* ---- Growing with preallocation ---- */

const char *mode_name(PreallocMode mode)
{
    return yapi_enum_lookup(&PreallocMode_lookup, mode);
}

/* One data cluster in a 1 MiB disk of 64 KiB clusters. */
constexpr char SMALL_IMAGE[] = R"({"cluster_bits": 16, "size": 1048576,
    "clusters": [{"guest": 0, "kind": "data", "fill": 7}]})";

TEST_F(Qcow2Resize, falloc_and_full_place_the_new_clusters_behind_the_used_ones)
{
    for (PreallocMode mode : {PREALLOC_MODE_FALLOC, PREALLOC_MODE_FULL}) {
        SCOPED_TRACE(mode_name(mode));
        image(SMALL_IMAGE);
        int64_t old_file_size = file_size();
        open_logged();
        ASSERT_EQ(truncate(3 * MiB, mode), 0);

        /* A new refcount table where the file ended, the 32 data clusters right behind it. */
        EXPECT_EQ(s()->refcount_table_offset, (uint64_t)old_file_size);
        int64_t start = s()->refcount_table_offset + s()->refcount_table_size * 8;
        for (int64_t c = 16; c < 48; c++) {
            ASSERT_EQ(host_offset(c * 65536), start + (c - 16) * 65536) << c;
        }
        /* The file grew once, to the end of the data. */
        EXPECT_THAT(file_calls("bdrv_co_truncate"),
                    ElementsAre(string_printf("bdrv_co_truncate(file, %ld, 0, %d, 0x0)",
                                              (long)(start + 32 * 65536), (int)mode)));
        EXPECT_EQ(read(0, 65536), std::vector<uint8_t>(65536, 7));
        EXPECT_EQ(read(MiB, 2 * MiB), std::vector<uint8_t>(2 * MiB, 0));
        close();
        EXPECT_EQ(ydict_get_int(header().get(), "size"), 3 * MiB);
        expect_refcounts_agree();
    }
}

/* A grown area whose start is not cluster aligned: the old last cluster moves into the new run. */
TEST_F(Qcow2Resize, falloc_from_inside_a_cluster_copies_the_head_of_the_old_last_cluster)
{
    image(R"({"cluster_bits": 16, "size": 1049600,
              "clusters": [{"guest": 16, "kind": "data", "fill": 9}]})");
    open();
    ASSERT_EQ(truncate(2 * MiB, PREALLOC_MODE_FALLOC), 0);
    int64_t start = host_offset(16 * 65536);
    for (int64_t c = 17; c < 32; c++) {
        ASSERT_EQ(host_offset(c * 65536), start + (c - 16) * 65536) << c;
    }
    EXPECT_EQ(read(16 * 65536, 1024), std::vector<uint8_t>(1024, 9));
    EXPECT_EQ(read(16 * 65536 + 1024, 65536 - 1024), std::vector<uint8_t>(65536 - 1024, 0));
    close();
    expect_refcounts_agree();
}

/* L2 slices of 512 entries: the new clusters are mapped one slice at a time. */
TEST_F(Qcow2Resize, falloc_maps_the_new_clusters_slice_by_slice)
{
    image(SMALL_IMAGE);
    open_logged("l2-cache-entry-size=4096");
    ASSERT_EQ(s()->l2_slice_size, 512);
    ASSERT_EQ(truncate(40 * MiB, PREALLOC_MODE_FALLOC), 0);
    int64_t start = host_offset(MiB);
    for (int64_t c = 16; c < 640; c++) {
        ASSERT_EQ(host_offset(c * 65536), start + (c - 16) * 65536) << c;
    }
    EXPECT_EQ(file_calls("bdrv_co_truncate").size(), 1u);
    close();
    expect_refcounts_agree();
}

/*
 * With extended L2 entries the preallocated clusters are mapped with no
 * subcluster allocated; when the file's own resize wrote zeroes, they
 * count as written.
 */
TEST_F(Qcow2Resize, a_zero_writing_file_resize_makes_the_new_clusters_written_zeroes)
{
    for (bool file_zeroes : {false, true}) {
        SCOPED_TRACE(file_zeroes);
        image(R"({"cluster_bits": 16, "size": 1048576, "extended_l2": true})");
        open_logged();
        if (file_zeroes) {
            file_->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;
        }
        ASSERT_EQ(truncate(2 * MiB, PREALLOC_MODE_FULL, BDRV_REQ_WRITE_ZEROES), 0);
        /* The zero-writing resize is tried first; the block layer refuses it for this file. */
        EXPECT_THAT(file_calls("bdrv_co_truncate"),
                    ElementsAre(HasSubstr(file_zeroes ? ", 3, 0x2)" : ", 3, 0x0)")));
        int64_t pnum;
        int ret = bdrv_block_status(bs_, MiB, MiB, &pnum, nullptr, nullptr);
        ASSERT_GE(ret, 0);
        EXPECT_EQ(pnum, MiB);
        EXPECT_EQ(ret & BDRV_BLOCK_DATA, file_zeroes ? BDRV_BLOCK_DATA : 0);
        EXPECT_EQ(read(MiB, MiB), std::vector<uint8_t>(MiB, 0));
        close();
        expect_refcounts_agree();
    }
}

/*
 * 2 MiB clusters with extended L2 entries: one L2 slice maps 256 GiB, far
 * more than one allocation record's byte offsets can describe; 8 GiB of
 * new clusters written as zeroes still map correctly.
 */
TEST_F(Qcow2Resize, written_zero_clusters_of_a_huge_slice_are_mapped_in_describable_pieces)
{
    image(R"({"cluster_bits": 21, "size": 2097152, "extended_l2": true})");
    open_logged("l2-cache-entry-size=2097152");
    ASSERT_EQ(s()->l2_slice_size, 131072);
    file_->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;
    constexpr int64_t GiB = 1024 * MiB;
    ASSERT_EQ(truncate(8 * GiB + 2 * MiB, PREALLOC_MODE_FALLOC, BDRV_REQ_WRITE_ZEROES), 0);
    int64_t start = host_offset(2 * MiB);
    for (int64_t off : {2 * MiB, 2 * GiB, 4 * GiB, 4 * GiB + 2 * MiB, 8 * GiB}) {
        int64_t pnum;
        int ret = bdrv_block_status(bs_, off, 2 * MiB, &pnum, nullptr, nullptr);
        ASSERT_GE(ret, 0);
        EXPECT_EQ(ret & BDRV_BLOCK_DATA, BDRV_BLOCK_DATA) << off;
        EXPECT_EQ(host_offset(off), start + off - 2 * MiB) << off;
    }
}

TEST_F(Qcow2Resize, a_failed_file_resize_gives_the_new_clusters_back)
{
    image(SMALL_IMAGE);
    open_logged();
    test_block_driver_fail(proto_.get(), "bdrv_co_truncate", EIO);
    std::string msg;
    EXPECT_EQ(truncate(3 * MiB, PREALLOC_MODE_FALLOC, BdrvRequestFlags(0), &msg), -EIO);
    EXPECT_EQ(msg, std::string(QCOW2_MSG_RESIZE_FILE) +
                       "resize-file: bdrv_co_truncate failed: Input/output error");
    EXPECT_EQ(blk_getlength(blk_), MiB);
    test_block_driver_fail(proto_.get(), "bdrv_co_truncate", 0);
    close();
    EXPECT_EQ(ydict_get_int(header().get(), "size"), MiB);
    expect_refcounts_agree();
}

TEST_F(Qcow2Resize, metadata_maps_every_cluster_and_extends_the_file_once_at_the_end)
{
    image(SMALL_IMAGE);
    open_logged();
    ASSERT_EQ(truncate(3 * MiB, PREALLOC_MODE_METADATA), 0);
    int64_t last = 0;
    for (int64_t c = 16; c < 48; c++) {
        int64_t host = host_offset(c * 65536);
        ASSERT_GT(host, 0) << c;
        last = std::max(last, host);
    }
    EXPECT_THAT(file_calls("bdrv_co_truncate"),
                ElementsAre(string_printf("bdrv_co_truncate(file, %ld, 0, 0, 0x0)",
                                          (long)(last + 65536))));
    EXPECT_EQ(read(MiB, 2 * MiB), std::vector<uint8_t>(2 * MiB, 0));
    close();
    expect_refcounts_agree();
}

/* Blocks of the host file behind the data of a grown image: given for falloc and full only. */
TEST_F(Qcow2Resize, only_falloc_and_full_allocate_host_blocks)
{
    for (PreallocMode mode :
         {PREALLOC_MODE_METADATA, PREALLOC_MODE_FALLOC, PREALLOC_MODE_FULL}) {
        SCOPED_TRACE(mode_name(mode));
        image(SMALL_IMAGE);
        open();
        ASSERT_EQ(truncate(9 * MiB, mode), 0);
        close();
        struct stat st;
        ASSERT_EQ(stat(img_.c_str(), &st), 0);
        EXPECT_GE(st.st_size, 8 * MiB);
        if (mode == PREALLOC_MODE_METADATA) {
            EXPECT_LT((int64_t)st.st_blocks * 512, 2 * MiB);
        } else {
            EXPECT_GE((int64_t)st.st_blocks * 512, 8 * MiB);
        }
        PeerResult du = run_peer({"du", "-k", img_});
        ASSERT_TRUE(du.ok()) << du;
        EXPECT_EQ(atoll(du.out.c_str()), (int64_t)st.st_blocks / 2);
        expect_refcounts_agree();
    }
}

TEST_F(Qcow2Resize, preallocation_with_a_data_file_extends_it_once)
{
    for (PreallocMode mode : {PREALLOC_MODE_METADATA, PREALLOC_MODE_FALLOC}) {
        SCOPED_TRACE(mode_name(mode));
        std::string data = dir_.path("a.raw");
        PeerResult r = run_format_fixture(
            "qcow2", {"data-file-image", img_, data,
                      R"({"cluster_bits": 16, "size": 1048576, "raw": false})"});
        ASSERT_TRUE(r.ok()) << r;
        open("data-file.driver=file,data-file.filename=" + data);
        ASSERT_EQ(truncate(3 * MiB, mode), 0);
        for (int64_t c : {16, 30, 47}) {
            EXPECT_EQ(host_offset(c * 65536), c * 65536) << c;
        }
        EXPECT_EQ(read(MiB, 2 * MiB), std::vector<uint8_t>(2 * MiB, 0));
        close();
        struct stat st;
        ASSERT_EQ(stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 3 * MiB);
        if (mode == PREALLOC_MODE_FALLOC) {
            EXPECT_GE((int64_t)st.st_blocks * 512, 2 * MiB);
        }
    }
}

/* Reads the guest bytes from an offset on and prints the size and whether they are all zero. */
constexpr char PYQCOW_ZEROES[] = R"(
import sys, pyqcow
f = pyqcow.file()
f.open(sys.argv[1])
size = f.get_media_size()
off = int(sys.argv[2])
zero = True
while off < size:
    n = min(1 << 20, size - off)
    zero = zero and f.read_buffer_at_offset(n, off) == bytes(n)
    off += n
print(size, zero)
f.close()
)";

TEST_F(Qcow2Resize, libqcow_reads_zeroes_from_images_grown_in_every_mode)
{
    REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    const struct {
        PreallocMode mode;
        int version;
    } cases[] = {
        {PREALLOC_MODE_OFF, 3},  {PREALLOC_MODE_METADATA, 3}, {PREALLOC_MODE_FALLOC, 3},
        {PREALLOC_MODE_FULL, 3}, {PREALLOC_MODE_FALLOC, 2},
    };
    for (auto [mode, version] : cases) {
        SCOPED_TRACE(string_printf("%s v%d", mode_name(mode), version));
        image(string_printf(R"({"version": %d, "cluster_bits": 16, "size": 1048576,
            "clusters": [{"guest": 0, "kind": "data", "fill": 7}]})",
                            version));
        open();
        ASSERT_EQ(truncate(3 * MiB, mode), 0);
        close();
        PeerResult r = run_python(PYQCOW_ZEROES, {img_, std::to_string(MiB)});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.out, string_printf("%ld True\n", (long)(3 * MiB)));
    }
}

/* ---- Emptying ---- */

int make_empty(BlockBackend *blk)
{
    Error *err = nullptr;
    int ret = blk_make_empty(blk, &err);
    error_free(err);
    return ret;
}

/* 4 KiB clusters and 1.5 GiB: an L1 table of 768 entries, two clusters. */
constexpr char WIDE_L1_IMAGE[] = R"({"cluster_bits": 12, "size": 1610612736,
    "clusters": [{"guest": 0, "kind": "data", "fill": 1},
                 {"guest": 300000, "kind": "data", "fill": 2}]})";

TEST_F(Qcow2Resize, emptying_rewrites_a_plain_image_from_scratch)
{
    image(WIDE_L1_IMAGE);
    open();
    ASSERT_EQ(s()->l1_size, 768);
    ASSERT_EQ(make_empty(blk_), 0);
    EXPECT_EQ(read(0, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(read(300000 * 4096LL, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(blk_getlength(blk_), 1610612736);
    close();

    /* Header, refcount table, refcount block, and the two clusters of a zeroed L1 table. */
    EXPECT_EQ(file_size(), 5 * 4096);
    YRef<YDict> h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "l1_table_offset"), 3 * 4096);
    EXPECT_EQ(ydict_get_int(h.get(), "l1_size"), 768);
    EXPECT_EQ(ydict_get_int(h.get(), "refcount_table_offset"), 4096);
    EXPECT_EQ(ydict_get_int(h.get(), "refcount_table_clusters"), 1);
    EXPECT_EQ(ydict_get_int(h.get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
    PeerResult r = run_format_fixture("qcow2", {"refcounts", img_});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, HasSubstr(R"("entries": ["0x2000", "0x0")"));
    EXPECT_THAT(r.out, HasSubstr(R"("counts": {"0": 1, "1": 1, "2": 1, "3": 1, "4": 1})"));
    std::vector<uint8_t> bytes = qcow2_test_file_bytes(img_);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3 * 4096, bytes.end()),
              std::vector<uint8_t>(2 * 4096, 0));
    expect_refcounts_agree();

    open();
    EXPECT_EQ(read(0, 4096), std::vector<uint8_t>(4096, 0));
    std::vector<uint8_t> data(4096, 5);
    ASSERT_EQ(blk_pwrite(blk_, 8192, 4096, data.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(read(8192, 4096), data);
}

TEST_F(Qcow2Resize, emptying_forgets_the_cluster_compressed_payloads_were_packed_into)
{
    /* Clusters 0-4 are the header, the refcount table and blocks, and the L1 table. */
    image(R"({"cluster_bits": 12, "size": 65536})");
    open();
    std::vector<uint8_t> text(4096), data(8192, 7);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = 'a' + i % 7;
    }
    ASSERT_EQ(blk_pwrite_compressed(blk_, 0, 4096, text.data()), 0); /* packed into cluster 6 */
    ASSERT_EQ(make_empty(blk_), 0);
    /* After the new L1 table in cluster 3, an L2 table and this data take clusters 4 to 6. */
    ASSERT_EQ(blk_pwrite(blk_, 4096, 8192, data.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pwrite_compressed(blk_, 12288, 4096, text.data()), 0);
    EXPECT_TRUE(read(4096, 8192) == data) << "a payload was packed into the data";
    EXPECT_TRUE(read(12288, 4096) == text);
    close();
    expect_refcounts_agree();
}

TEST_F(Qcow2Resize, emptying_an_image_without_l1_table_leaves_three_clusters)
{
    image(R"({"cluster_bits": 16, "size": 0, "l1_size": 0})");
    open();
    ASSERT_EQ(make_empty(blk_), 0);
    close();
    EXPECT_EQ(file_size(), 3 * 65536);
    EXPECT_EQ(ydict_get_int(header().get(), "l1_size"), 0);
    expect_refcounts_agree();
}

/*
 * The header is marked dirty before the first table is touched and clean
 * only once the new counts are complete; a failure in between leaves the
 * node without a driver and an image its next writable open repairs.
 */
TEST_F(Qcow2Resize, emptying_keeps_the_image_dirty_while_it_rewrites_it)
{
    image(WIDE_L1_IMAGE);
    open_logged();
    ASSERT_EQ(make_empty(blk_), 0);
    /* 4 KiB clusters, the old L1 table of two clusters at 16384. */
    EXPECT_THAT(test_block_driver_calls(proto_.get()),
                ElementsAre("bdrv_co_pwritev_part(file, 72, 8, 0, 1, 0x0)", /* dirty */
                            "bdrv_co_flush_to_disk(file)",
                            "bdrv_co_pwrite_zeroes(file, 16384, 8192, 0x0)", /* old L1 */
                            "bdrv_co_pwrite_zeroes(file, 4096, 16384, 0x0)", /* clusters 1-4 */
                            "bdrv_co_pwritev_part(file, 40, 20, 0, 1, 0x0)", /* tables */
                            "bdrv_co_flush_to_disk(file)",
                            "bdrv_co_pwritev_part(file, 4096, 8, 0, 1, 0x0)", /* entry 0 */
                            "bdrv_co_flush_to_disk(file)",
                            "bdrv_co_preadv_part(file, 8192, 4096, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(file, 8192, 4096, 0, 1, 0x0)", /* counts */
                            "bdrv_co_flush_to_disk(file)",
                            "bdrv_co_pwritev_part(file, 0, 4096, 0, 1, 0x0)", /* clean */
                            "bdrv_co_truncate(file, 20480, 0, 0, 0x0)",
                            "bdrv_co_getlength(file)"));
    close();
    EXPECT_EQ(ydict_get_int(header().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
    expect_refcounts_agree();

    image(WIDE_L1_IMAGE);
    open_logged();
    test_block_driver_fail(proto_.get(), "bdrv_co_pwrite_zeroes", EIO);
    EXPECT_EQ(make_empty(blk_), -EIO);
    EXPECT_EQ(bs_->drv, nullptr);
    EXPECT_NE(ydict_get_int(header().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
    /* The node's close releases what the state owns, and writes nothing more. */
    test_block_driver_fail(proto_.get(), "bdrv_co_pwrite_zeroes", 0);
    std::vector<uint8_t> left = qcow2_test_file_bytes(img_);
    close();
    EXPECT_EQ(qcow2_test_file_bytes(img_), left);
}

TEST_F(Qcow2Resize, emptying_other_images_discards_their_guest_range)
{
    yom_test_init();
    TestSecrets secrets;
    const char *key = secrets.add("resize-key", "secret words");
    const struct {
        const char *name;
        std::string desc;
        std::string options;
    } cases[] = {
        {"version 2", R"({"version": 2, "cluster_bits": 16, "size": 4194304, )", ""},
        /*
         * 512-byte clusters and 64-bit counts: 64 clusters per refcount
         * block, fewer than the 3 + 63 of the new layout with this L1 table.
         */
        {"L1 beyond one refcount block",
         R"({"cluster_bits": 9, "refcount_order": 6, "l1_size": 4000, )", ""},
        {"LUKS", R"({"encryption": {"format": "luks", "password": "secret words"}, )",
         std::string("encrypt.key-secret=") + key},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.desc + R"("clusters": [{"guest": 1, "kind": "data", "fill": 1},
                                       {"guest": 3, "kind": "data", "fill": 3}]})");
        YRef<YDict> before = header();
        open(c.options);
        int64_t cs = s()->cluster_size;
        ASSERT_EQ(make_empty(blk_), 0);
        EXPECT_EQ(read(cs, 3 * cs), std::vector<uint8_t>(3 * cs, 0));
        close();
        /* The tables stay where they were; only the data clusters are gone. */
        YRef<YDict> after = header();
        EXPECT_EQ(ydict_get_int(after.get(), "l1_table_offset"),
                  ydict_get_int(before.get(), "l1_table_offset"));
        EXPECT_EQ(ydict_get_int(after.get(), "refcount_table_offset"),
                  ydict_get_int(before.get(), "refcount_table_offset"));
        expect_refcounts_agree();
    }
}

TEST_F(Qcow2Resize, emptying_an_image_with_a_data_file_discards_its_guest_range)
{
    std::string data = dir_.path("a.raw");
    PeerResult r =
        run_format_fixture("qcow2", {"data-file-image", img_, data,
                                     R"({"cluster_bits": 16, "size": 1048576, "raw": false,
                      "clusters": [{"guest": 1, "fill": 4}]})"});
    ASSERT_TRUE(r.ok()) << r;
    YRef<YDict> before = header();
    open("data-file.driver=file,data-file.filename=" + data);
    ASSERT_EQ(read(65536, 65536), std::vector<uint8_t>(65536, 4));
    ASSERT_EQ(make_empty(blk_), 0);
    EXPECT_EQ(host_offset(65536), -1);
    EXPECT_EQ(read(65536, 65536), std::vector<uint8_t>(65536, 0));
    close();
    EXPECT_EQ(ydict_get_int(header().get(), "l1_table_offset"),
              ydict_get_int(before.get(), "l1_table_offset"));
}

/* Discarding the guest range goes in steps of the largest cluster multiple below 2 GiB. */
TEST_F(Qcow2Resize, emptying_by_discard_goes_in_steps_below_2_gib)
{
    /* Guest clusters 32766 and 32767 meet at 2147418112, one step: adjacent host clusters. */
    image(R"({"version": 2, "cluster_bits": 16, "size": 5368709120,
              "clusters": [{"guest": 32766, "kind": "data", "fill": 1},
                           {"guest": 32767, "kind": "data", "fill": 2}]})");
    open_logged("", BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    int64_t host = host_offset(32766 * 65536LL);
    ASSERT_EQ(host_offset(32767 * 65536LL), host + 65536);
    ASSERT_EQ(make_empty(blk_), 0);
    /* Merged, the two would have been one discard of 128 KiB. */
    EXPECT_THAT(
        file_calls("bdrv_co_pdiscard"),
        ElementsAre(string_printf("bdrv_co_pdiscard(file, %ld, 65536)", (long)host),
                    string_printf("bdrv_co_pdiscard(file, %ld, 65536)", (long)(host + 65536))));
    EXPECT_EQ(host_offset(32766 * 65536LL), -1);
    close();
    expect_refcounts_agree();
}

/* ---- Backing file name ---- */

TEST_F(Qcow2Resize, a_new_backing_name_follows_the_end_marker)
{
    image(R"({"cluster_bits": 16})");
    open();
    ASSERT_EQ(bdrv_change_backing_file(bs_, "base.img", "raw", false), 0);
    EXPECT_STREQ(s()->image_backing_file, "base.img");
    EXPECT_STREQ(s()->image_backing_format, "raw");
    EXPECT_STREQ(bs_->backing_file, "base.img");
    EXPECT_STREQ(bs_->auto_backing_file, "base.img");
    EXPECT_STREQ(bs_->backing_format, "raw");

    YRef<YDict> h = header();
    YList *exts = ydict_get_ylist(h.get(), "extensions");
    std::vector<std::string> kinds;
    int64_t end = -1;
    for (const YListEntry *e = ylist_first(exts); e; e = ylist_next(e)) {
        YDict *ext = yobject_to<YDict>(ylist_entry_obj(e));
        kinds.push_back(ydict_get_str(ext, "kind"));
        if (kinds.back() == "backing_format") {
            EXPECT_STREQ(ydict_get_str(ext, "name"), "raw");
        }
        end = ydict_get_int(ext, "offset") + 8;
    }
    EXPECT_THAT(kinds, ElementsAre("backing_format", "feature_table", "end"));
    EXPECT_EQ(ydict_get_int(h.get(), "backing_file_offset"), end);
    EXPECT_EQ(ydict_get_int(h.get(), "backing_file_size"), 8);
    EXPECT_STREQ(ydict_get_str(h.get(), "backing_file"), "base.img");

    /* A name without a format stores no format. */
    ASSERT_EQ(bdrv_change_backing_file(bs_, "other.img", nullptr, false), 0);
    EXPECT_EQ(s()->image_backing_format, nullptr);
    h = header();
    EXPECT_STREQ(ydict_get_str(h.get(), "backing_file"), "other.img");
    EXPECT_EQ(ylist_size(ydict_get_ylist(h.get(), "extensions")), 2u);

    /* None: the header no longer names one. */
    ASSERT_EQ(bdrv_change_backing_file(bs_, nullptr, nullptr, false), 0);
    EXPECT_EQ(s()->image_backing_file, nullptr);
    EXPECT_STREQ(bs_->backing_file, "");
    h = header();
    EXPECT_EQ(ydict_get_int(h.get(), "backing_file_offset"), 0);
    EXPECT_FALSE(ydict_haskey(h.get(), "backing_file"));
    close();
    expect_refcounts_agree();
}

TEST_F(Qcow2Resize, backing_names_that_cannot_be_stored_are_refused)
{
    image(R"({"cluster_bits": 16})");
    open();
    EXPECT_EQ(bdrv_change_backing_file(bs_, std::string(1024, 'b').c_str(), nullptr, false),
              -EINVAL);
    EXPECT_EQ(s()->image_backing_file, nullptr);
    std::string longest(1023, 'b');
    ASSERT_EQ(bdrv_change_backing_file(bs_, longest.c_str(), nullptr, false), 0);
    close();
    EXPECT_EQ(std::string(ydict_get_str(header().get(), "backing_file")), longest);

    /* A raw data file is the whole disk: no backing file, but removing one is fine. */
    std::string data = dir_.path("a.raw");
    PeerResult r = run_format_fixture("qcow2", {"data-file-image", img_, data, "{}"});
    ASSERT_TRUE(r.ok()) << r;
    open("data-file.driver=file,data-file.filename=" + data);
    EXPECT_EQ(bdrv_change_backing_file(bs_, "base.img", "raw", false), -EINVAL);
    EXPECT_EQ(bdrv_change_backing_file(bs_, nullptr, nullptr, false), 0);
    close();
    EXPECT_EQ(ydict_get_int(header().get(), "backing_file_offset"), 0);
}

} // namespace

} // namespace qcow2_resize_test
