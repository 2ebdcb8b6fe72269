/*
 * Snapshot mode: an open with BDRV_O_TEMP_OVERLAY puts a new qcow2 image in
 * a temporary file on top of the opened image, which becomes its read-only
 * backing node, so writes land in the overlay and the image is left as it
 * was.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/format-kit.h"
#include "tests/support/host-os.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"

namespace temp_overlay_test {

namespace {

constexpr int64_t MiB = 1024 * 1024;

class TempOverlay : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        base_ = dir_.path("base.raw");
        copy_ = dir_.path("copy.raw");
        std::vector<char> data(MiB);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (char)(i * 7 + i / 4096);
        }
        for (const std::string &path : {base_, copy_}) {
            std::ofstream(path, std::ios::binary).write(data.data(), data.size());
        }
        const char *tmp = g_get_tmp_dir();
        /* /tmp is often in memory: the overlay goes to /var/tmp instead. */
        tmp_dir_ = strcmp(tmp, "/tmp") ? tmp : "/var/tmp";
    }

    YDict *base_options()
    {
        return test_options({{"driver", "raw"}, {"file.filename", base_.c_str()}});
    }

    std::string base_, copy_, tmp_dir_;
};

TEST_F(TempOverlay, writes_land_in_a_qcow2_overlay_over_the_unchanged_image)
{
    BlockBackend *blk = blk_new_open(nullptr, nullptr, base_options(),
                                     BDRV_O_RDWR | BDRV_O_TEMP_OVERLAY, &error_abort);
    BlockDriverState *overlay = blk_bs(blk);
    ASSERT_EQ(overlay->drv, &bdrv_qcow2);
    std::string name = overlay->file->bs->filename;
    EXPECT_TRUE(std::regex_match(name, std::regex(tmp_dir_ + "/vl\\.[A-Za-z0-9]{6}"))) << name;
    /* The file goes with the last descriptor: nothing is left to clean up. */
    EXPECT_FALSE(g_file_test(name.c_str(), G_FILE_TEST_EXISTS)) << name;

    ASSERT_NE(overlay->backing, nullptr);
    BlockDriverState *image = overlay->backing->bs;
    EXPECT_STREQ(image->drv->format_name, "raw");
    EXPECT_TRUE(bdrv_is_read_only(image));
    EXPECT_FALSE(bdrv_is_read_only(overlay));
    EXPECT_EQ(blk_getlength(blk), MiB);

    std::vector<uint8_t> before(MiB), after(MiB);
    ASSERT_EQ(blk_pread(blk, 0, MiB, before.data(), (BdrvRequestFlags)0), 0);
    std::vector<uint8_t> ones(65536 + 512, 0x11);
    ASSERT_EQ(blk_pwrite(blk, 4096, ones.size(), ones.data(), (BdrvRequestFlags)0), 0);
    ASSERT_EQ(blk_pread(blk, 0, MiB, after.data(), (BdrvRequestFlags)0), 0);
    std::copy(ones.begin(), ones.end(), before.begin() + 4096);
    EXPECT_TRUE(after == before);
    blk_unref(blk);

    PeerResult r = run_peer({"cmp", base_, copy_});
    EXPECT_TRUE(r.ok()) << r;
}

TEST_F(TempOverlay, read_only_stays_with_the_overlay)
{
    YDict *options = base_options();
    ydict_put_str(options, "read-only", "on");
    BlockDriverState *overlay =
        bdrv_open(nullptr, nullptr, options, BDRV_O_TEMP_OVERLAY, &error_abort);
    EXPECT_EQ(overlay->drv, &bdrv_qcow2);
    EXPECT_TRUE(bdrv_is_read_only(overlay));
    EXPECT_TRUE(bdrv_is_read_only(overlay->backing->bs));
    bdrv_unref(overlay);
}

decltype(YovaHostOs::open) real_open;
std::string refused_path;

/* Refuses to create anything in the overlays' directory. */
int fail_overlay_files(const char *path, int flags, mode_t mode)
{
    if (g_str_has_prefix(path, refused_path.c_str())) {
        errno = EACCES;
        return -1;
    }
    return real_open(path, flags, mode);
}

TEST_F(TempOverlay, a_failed_creation_names_the_file_and_leaves_no_node)
{
    ScopedHostOs host;
    real_open = yova_host_os.open;
    refused_path = tmp_dir_ + "/vl.";
    yova_host_os.open = fail_overlay_files;

    ErrorCatch e;
    EXPECT_EQ(
        bdrv_open(nullptr, nullptr, base_options(), BDRV_O_RDWR | BDRV_O_TEMP_OVERLAY, &e.err),
        nullptr);
    std::smatch m;
    std::string text = e.text();
    std::string file_pattern = "(" + tmp_dir_ + "/vl\\.[A-Za-z0-9]{6})";
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("^" + string_printf(BLOCK_MSG_TEMP_OVERLAY, file_pattern.c_str()))))
        << text;
    EXPECT_THAT(text, testing::HasSubstr(strerror(EACCES)));
    /* The empty file that reserved the name is gone too. */
    EXPECT_FALSE(g_file_test(m[1].str().c_str(), G_FILE_TEST_EXISTS));
    unlink(m[1].str().c_str());
}

} // namespace

} // namespace temp_overlay_test
