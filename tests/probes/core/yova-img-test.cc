/*
 * yova-img, the disk-image tool that YTEST_YOVA_IMG names (CTest sets it to
 * the build's standin/yova-img): mkimg and have_yova_img run it, and the
 * images it makes open through our qcow2 driver. Its failures are checked
 * by running it directly: names that only the block driver module table
 * knows, and sizes above a format's largest, which leave no file behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/graph/block-messages.h"
#include "block/graph/create-messages.h"
#include "probes/core/libytest.h"
#include "standin/yova-img-messages.h"
#include "tests/support/capture.h"
#include "tests/support/main-loop.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "yobject/ydict.h"

namespace yova_img_test {

namespace {

class YovaImgTool : public testing::Test {
protected:
    void SetUp() override
    {
        const char *tool = getenv("YTEST_YOVA_IMG");
        ASSERT_NE(tool, nullptr) << "YTEST_YOVA_IMG names the tool (CTest sets it)";
        tool_ = tool;
    }

    PeerResult run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_peer(argv);
    }

    std::string tool_;
    TempDir dir_;
};

TEST_F(YovaImgTool, mkimg_makes_a_qcow2_image_that_reads_zeroes)
{
    std::string img = dir_.path("disk.qcow2");
    EXPECT_TRUE(have_yova_img());
    ASSERT_TRUE(mkimg(img.c_str(), "qcow2", 64));

    test_main_loop_init();
    bdrv_init();
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file.filename", img.c_str());
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, 0, &error_abort);
    EXPECT_EQ(blk_getlength(blk), 64 << 20);
    std::vector<uint8_t> buf(65536, 0xa5);
    for (int64_t offset : {0LL, 32LL << 20, (64LL << 20) - 65536}) {
        ASSERT_EQ(blk_pread(blk, offset, buf.size(), buf.data(), (BdrvRequestFlags)0), 0);
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0)) << offset;
    }
    blk_unref(blk);
}

TEST_F(YovaImgTool, failures_exit_1_with_the_reason)
{
    std::string img = dir_.path("disk.img");
    PeerResult r = run({"create", "-f", "nosuch", img, "1M"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(string_printf(CREATE_MSG_UNKNOWN_FORMAT, "nosuch")), std::string::npos)
        << r;

    std::string lost = dir_.path("no-such-dir/disk.qcow2");
    r = run({"create", "-f", "qcow2", lost, "1M"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(lost), std::string::npos) << r;
    EXPECT_FALSE(g_file_test(lost.c_str(), G_FILE_TEST_EXISTS));

    r = run({"create", "-f", "qcow2", img, "12Q"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(string_printf(YOVA_IMG_MSG_SIZE, "12Q")), std::string::npos) << r;

    r = run({"check", img});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r;
    EXPECT_FALSE(g_file_test(img.c_str(), G_FILE_TEST_EXISTS));

    /* mkimg reports the tool's exit status. */
    CapturedOutput err(STDERR_FILENO);
    EXPECT_FALSE(mkimg(lost.c_str(), "qcow2", 1));
    EXPECT_NE(err.take().find("exited with code 1"), std::string::npos);
}

/* The module table's names reach the module loader, which finds nothing here. */
TEST_F(YovaImgTool, module_table_names_are_unknown_rather_than_fatal)
{
    std::string img = dir_.path("x.img");
    PeerResult r = run({"create", "-f", "raw", "http://127.0.0.1:1/x", "1M"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(string_printf(BLOCK_MSG_UNKNOWN_PROTOCOL, "http")), std::string::npos)
        << r;

    r = run({"create", "-f", "rbd", img, "1M"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(string_printf(CREATE_MSG_UNKNOWN_FORMAT, "rbd")), std::string::npos)
        << r;
    EXPECT_FALSE(g_file_test(img.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(YovaImgTool, sizes_above_a_format_maximum_are_refused_leaving_no_file)
{
    struct Case {
        const char *format;
        const char *size;
        std::string says; /* names the maximum */
    } cases[] = {
        {"vmdk", "100P",
         string_printf(CREATE_MSG_SIZE_ABOVE_MAX, (uint64_t)100 << 50, "vmdk",
                       (uint64_t)1 << 50)},
        /* 8 EiB is a size, not a negative number. */
        {"raw", "8E",
         string_printf(CREATE_MSG_SIZE_ABOVE_MAX, (uint64_t)1 << 63, "file",
                       (uint64_t)0x7fffffffc0000000)},
        {"vdi", "100P", "max supported is 0x1fffff8000000"},
        {"vhdx", "100P", "max of 64TB"},
        {"vpc", "100P", "max size is 2040 GiB"},
        {"parallels", "100P",
         string_printf(CREATE_MSG_HINT_MAX, "parallels", ((uint64_t)1 << 52) - 512)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        std::string img = dir_.path("big.img");
        PeerResult r = run({"create", "-f", c.format, img, c.size});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r;
        EXPECT_EQ(r.err.find("-9223372036854775808"), std::string::npos) << r;
        EXPECT_FALSE(g_file_test(img.c_str(), G_FILE_TEST_EXISTS)) << c.format;
    }

    /* A file that was there before is the caller's: a failed create leaves it. */
    std::string kept = dir_.path("kept.img");
    ASSERT_TRUE(g_file_set_contents(kept.c_str(), "x", 1, nullptr));
    PeerResult r = run({"create", "-f", "vdi", kept, "100P"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(g_file_test(kept.c_str(), G_FILE_TEST_EXISTS));
}

} // namespace

} // namespace yova_img_test
