/*
 * The qcow2 driver on images of the fixture module
 * (tests/support/fixtures/qcow2.py): "qcow2" over the host file, or over
 * node "file" of a test protocol variant that keeps its bytes in the same
 * host file, logs every request and can fail them (Qcow2FileFaults). The
 * fixture module decodes what the driver wrote and recounts its
 * references.
 *
 *     class X : public Qcow2ImageTest {};
 *     TEST_F(X, y)
 *     {
 *         image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
 *         open_ok();
 *         write(0, 4096, 7);
 *         expect_consistent();
 *     }
 */
#ifndef TESTS_SUPPORT_QCOW2_IMAGE_H
#define TESTS_SUPPORT_QCOW2_IMAGE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/yobject-json.h"

class Qcow2ImageTest : public FormatKitTest {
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

    /* sparse: zero-filled stretches stay holes, for images of huge tables. */
    void image(const std::string &desc, bool sparse = false)
    {
        PeerResult r =
            run_format_fixture("qcow2", {sparse ? "sparse-image" : "image", img_, desc});
        ASSERT_TRUE(r.ok()) << r;
    }

    /* "qcow2" over the host file; null with the reason in errp. */
    BlockDriverState *open(int flags = BDRV_O_RDWR, Error **errp = &error_abort)
    {
        std::string opts = "driver=qcow2,file.filename=" + img_;
        return bdrv_open(nullptr, nullptr, format_options(opts.c_str()), flags, errp);
    }

    void open_ok(int flags = BDRV_O_RDWR)
    {
        close();
        bs_ = open(flags);
        ASSERT_NE(bs_, nullptr);
    }

    /* "qcow2" over node "file" of the test driver, which logs and can fail requests. */
    void open_over_test_file(int flags = BDRV_O_RDWR)
    {
        close();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-snapshot-file");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_flush_to_disk"));
        test_block_driver_set_file(t_.get(), img_.c_str());
        BlockDriverState *f = test_node_new_sized(t_.get(), "file", 16 << 20);
        bs_ = format_node_over("file", "driver=qcow2", flags);
        bdrv_unref(f);
        faults_ = std::make_unique<Qcow2FileFaults>(t_.get());
        test_block_calls_clear();
    }

    void close()
    {
        faults_.reset();
        if (bs_) {
            bdrv_unref(bs_);
            bs_ = nullptr;
        }
        t_.reset();
    }

    std::string open_fails(int flags = BDRV_O_RDWR)
    {
        Error *err = nullptr;
        BlockDriverState *bs = open(flags, &err);
        if (bs) {
            bdrv_unref(bs);
            return "opened";
        }
        return take_error_with_hint(err);
    }

    BDRVQcow2State *s() { return static_cast<BDRVQcow2State *>(bs_->opaque); }

    /* The fixture module's decoding of the snapshot table, with its entries. */
    YRef<YDict> table()
    {
        PeerResult r = run_format_fixture("qcow2", {"snapshots", img_});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    static YDict *entry(YDict *t, size_t i)
    {
        const YListEntry *e;
        size_t n = 0;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(t, "entries"), e) {
            if (n++ == i) {
                return yobject_to<YDict>(ylist_entry_obj(e));
            }
        }
        ADD_FAILURE() << "no entry " << i;
        return ydict_new(); /* leaks only in a failing test */
    }

    static uint64_t hex_field(YDict *e, const char *key)
    {
        return ydict_haskey(e, key) ? strtoull(ydict_get_str(e, key), nullptr, 16) : 0;
    }

    /* Counts and copied flags of the image on disk agree with its references. */
    void expect_consistent()
    {
        if (bs_) {
            ASSERT_EQ(bdrv_flush(bs_), 0);
        }
        PeerResult r = run_format_fixture("qcow2", {"consistency", img_});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_THAT(r.out, testing::HasSubstr("\"mismatch\": []"));
        EXPECT_THAT(r.out, testing::HasSubstr("\"copied\": []"));
    }

    /* Guest bytes through a backend on the node. */
    std::vector<uint8_t> read(int64_t offset, int64_t len)
    {
        BlockBackend *blk =
            blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
        std::vector<uint8_t> buf(len);
        EXPECT_EQ(blk_pread(blk, offset, len, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
        return buf;
    }

    void write(int64_t offset, int64_t len, uint8_t fill)
    {
        BlockBackend *blk = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                            BLK_PERM_MASK_ALL, &error_abort);
        std::vector<uint8_t> buf(len, fill);
        EXPECT_EQ(blk_pwrite(blk, offset, len, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
    }

    std::string img_;
    BlockDriverState *bs_ = nullptr;
    TestBlockDriverPtr t_;
    std::unique_ptr<Qcow2FileFaults> faults_;
};


#endif
