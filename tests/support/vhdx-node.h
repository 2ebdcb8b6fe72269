/*
 * A VHDX node state for tests of the format routines and the log before
 * the driver opens images itself: node "v", driven by a test format variant
 * whose instance is a zero-filled BDRVVHDXState, over node "file" of a test
 * protocol variant that keeps its bytes in a host file (written by the
 * Python fixture module tests/support/fixtures/vhdx.py) and logs every
 * request that reaches it, in order, with its flags.
 *
 *     class X : public VhdxNodeTest {};
 *     TEST_F(X, y)
 *     {
 *         write_fixture_image("{}");              // the module's default image
 *         open_node();
 *         ASSERT_EQ(open_steps(), 0);            // header pair, log, region table, metadata
 *         EXPECT_THAT(file_calls(), ...);
 *     }
 *
 * The file node's size is the host file's when the node opens; what the
 * state owns is released at the end of the test.
 */
#ifndef TESTS_SUPPORT_VHDX_NODE_H
#define TESTS_SUPPORT_VHDX_NODE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block/formats/vhdx-internal.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"

class VhdxNodeTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "vhdx-state");
        fmt_->drv.instance_size = sizeof(BDRVVHDXState);
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vhdx-file");
        test_block_driver_fill_io(proto_.get(), TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_flush_to_disk", "bdrv_co_pwrite_zeroes", "bdrv_co_truncate"}) {
            test_block_driver_fill(proto_.get(), slot);
        }
        path_ = dir_.path("image.vhdx");
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        test_block_driver_set_file(proto_.get(), path_.c_str());
        REQUIRE_FORMAT_FIXTURE("vhdx");
    }

    void TearDown() override
    {
        close_node();
        BlockGraphTest::TearDown();
    }

    /* Opens "v" over "file" (sized as the host file is now) with a zero-filled state. */
    void open_node(int flags = BDRV_O_RDWR)
    {
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        file_ = test_node_new_sized(proto_.get(), "file", st.st_size);
        v_ = test_node_new(fmt_.get(), "v", flags);
        edge_ = test_child_link(v_, file_, "file", BDRV_CHILD_IMAGE,
                                BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
        vhdx_guid_generate(&s()->open_file_guid);
        test_block_calls_clear();
    }

    /* Releases "v" and "file" with what the state owns; open_node() may follow again. */
    void close_node()
    {
        if (!v_) {
            return;
        }
        vhdx_release_state(s());
        test_child_unlink(edge_);
        bdrv_unref(v_);
        bdrv_unref(file_);
        v_ = file_ = nullptr;
    }

    BDRVVHDXState *s() { return (BDRVVHDXState *)v_->opaque; }

    /* The steps of an open in order: header pair, log (with replay), region table, metadata. */
    int open_steps(Error **errp = &error_abort)
    {
        int ret = vhdx_parse_header(v_, s(), errp);
        if (ret == 0) {
            ret = vhdx_parse_log(v_, s(), &s()->log_replayed_at_open, errp);
        }
        if (ret == 0) {
            ret = vhdx_load_region_table(v_, s());
        }
        if (ret == 0) {
            ret = vhdx_load_metadata(v_, s());
        }
        return ret;
    }

    /* The requests that reached the file node, oldest first. */
    std::vector<std::string> file_calls() { return test_block_driver_calls(proto_.get()); }

    std::vector<uint8_t> file_bytes()
    {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    /* Writes the image the fixture module builds from spec (JSON text); its manifest. */
    std::string write_fixture_image(const std::string &spec)
    {
        PeerResult r = run_format_fixture("vhdx", {"image", path_, spec});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    /* The fixture module's reading of the file ("parse" or "log"), as JSON text. */
    std::string fixture_read(const char *what)
    {
        PeerResult r = run_format_fixture("vhdx", {what, path_});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    TempDir dir_;
    std::string path_;
    TestBlockDriverPtr fmt_, proto_;
    BlockDriverState *v_ = nullptr, *file_ = nullptr;
    BdrvChild *edge_ = nullptr;
};

#endif
