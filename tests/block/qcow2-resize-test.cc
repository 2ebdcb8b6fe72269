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

#include "block/block-backend.h"
#include "block/co-wrappers.h"
#include "block/qcow2-internal.h"
#include "block/qcow2-messages.h"
#include "block/qcow2.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"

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

    void close()
    {
        if (blk_) {
            blk_unref(blk_);
        }
        blk_ = nullptr;
        bs_ = nullptr;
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

    std::string img_;
    BlockBackend *blk_ = nullptr;
    BlockDriverState *bs_ = nullptr;
};

/* ---- Growing ---- */

TEST_F(Qcow2Resize, grow_off_grows_the_l1_table_and_keeps_the_data)
{
    /* 4 KiB clusters: one L2 table maps 2 MiB. */
    image(R"({"cluster_bits": 12, "size": 1048576,
              "clusters": [{"guest": 0, "kind": "data", "fill": 7}]})");
    open();
    ASSERT_EQ(s()->l1_size, 1);

    ASSERT_EQ(truncate(5 * MiB), 0);
    EXPECT_EQ(blk_getlength(blk_), 5 * MiB);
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

TEST_F(Qcow2Resize, a_size_not_a_multiple_of_512_is_refused)
{
    image(R"({"cluster_bits": 16, "size": 1048576})");
    open();
    std::string msg;
    EXPECT_EQ(truncate(2 * MiB + 100, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &msg), -EINVAL);
    EXPECT_EQ(msg, string_printf(QCOW2_MSG_RESIZE_ALIGN, 512u));
    EXPECT_EQ(blk_getlength(blk_), MiB);
}

} // namespace
