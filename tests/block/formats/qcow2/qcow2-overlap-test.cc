/*
 * The qcow2 metadata overlap check against a fixture state whose every
 * section lies in a cluster of its own (64 KiB clusters): one table of
 * writes covering each section, the header rule, widening to whole
 * clusters, ignored sections, writes meant for an external data file,
 * the order in which several hits are decided, the refusal with its
 * corruption report, and the inactive-L2 section reading snapshot L1
 * tables from the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"

namespace qcow2_overlap_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr int64_t C = 65536;

/* Where the fixture state keeps each section, in clusters. */
constexpr int64_t REFTABLE = 1 * C;
constexpr int64_t REFBLOCK = 2 * C;
constexpr int64_t L1 = 3 * C;
constexpr int64_t SNAPSHOTS = 4 * C;
constexpr int64_t SN_L1 = 5 * C;
constexpr int64_t SN_L2 = 6 * C;
constexpr int64_t BITMAP_DIR = 7 * C;
constexpr int64_t DATA = 8 * C; /* 8 and 9 hold no metadata */
constexpr int64_t L2 = 10 * C;

class Qcow2Overlap : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        open_node(16);
        BDRVQcow2State *st = s();
        st->overlap_check = QCOW2_OL_ALL;

        st->l1_size = 8; /* 64 bytes of the L1 cluster */
        st->l1_table_offset = L1;
        st->l1_table = g_new0(uint64_t, 8);
        st->l1_table[1] = QCOW_OFLAG_COPIED | L2;

        st->refcount_table_offset = REFTABLE;
        st->refcount_table_size = 4;
        st->refcount_table = g_new0(uint64_t, 4);
        st->refcount_table[0] = REFBLOCK;
        st->refcount_table_last_used = 0;

        st->snapshots_offset = SNAPSHOTS;
        st->snapshots_size = 100;
        st->nb_snapshots = 1;
        st->snapshots = g_new0(Qcow2SnapshotEntry, 1);
        st->snapshots[0].l1_table_offset = SN_L1;
        st->snapshots[0].l1_size = 2;
        uint8_t sn_l1[16] = {};
        qcow2_st_be64(sn_l1 + 8, SN_L2);
        EXPECT_EQ(bdrv_pwrite(q_->file, SN_L1, sizeof(sn_l1), sn_l1, (BdrvRequestFlags)0), 0);

        st->autoclear_features = QCOW2_AUTOCLEAR_BITMAPS;
        st->bitmap_directory_offset = BITMAP_DIR;
        st->bitmap_directory_size = 100;
        test_block_calls_clear();
    }

    void TearDown() override
    {
        if (q_) {
            g_free(s()->l1_table);
            g_free(s()->refcount_table);
            g_free(s()->snapshots);
            /* close_node() frees what open_image() loads; these came from the test. */
            s()->l1_table = nullptr;
            s()->refcount_table = nullptr;
            s()->snapshots = nullptr;
        }
        Qcow2NodeTest::TearDown();
    }

    int check(int64_t offset, int64_t size, int ignore = 0)
    {
        return qcow2_check_metadata_overlap(q_, ignore, offset, size);
    }
};

TEST_F(Qcow2Overlap, every_section_is_found_where_it_lies)
{
    struct {
        int64_t offset;
        int64_t size;
        int result;
    } cases[] = {
        {0, 1, QCOW2_OL_MAIN_HEADER},
        {C - 1, 1, QCOW2_OL_MAIN_HEADER},
        {L1, 8, QCOW2_OL_ACTIVE_L1},
        {L2 + 100, 1, QCOW2_OL_ACTIVE_L2},
        {REFTABLE + 8, 8, QCOW2_OL_REFCOUNT_TABLE},
        {REFBLOCK, C, QCOW2_OL_REFCOUNT_BLOCK},
        {SNAPSHOTS + 4000, 512, QCOW2_OL_SNAPSHOT_TABLE},
        {SN_L1, 16, QCOW2_OL_INACTIVE_L1},
        {SN_L2 + C - 1, 1, QCOW2_OL_INACTIVE_L2},
        {BITMAP_DIR + 200, 10, QCOW2_OL_BITMAP_DIRECTORY},
        {DATA, 2 * C, 0},
        {L2 + C, 10 * C, 0},
        /* The cluster before a section, ending on its last byte. */
        {L2 - C, C, 0},
        {L2 - 1, 1, 0},
        {L2 - 1, 2, QCOW2_OL_ACTIVE_L2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(check(c.offset, c.size), c.result) << std::hex << c.offset << " " << c.size;
    }
    EXPECT_THAT(QCOW2_OL_NAMES[QCOW2_OL_INACTIVE_L2_BITNR],
                testing::StrEq("inactive L2 table"));
}

TEST_F(Qcow2Overlap, the_header_rule_takes_any_write_into_cluster_0_but_an_empty_one)
{
    for (int mask : {QCOW2_OL_CONSTANT, QCOW2_OL_CACHED, QCOW2_OL_ALL}) {
        s()->overlap_check = mask;
        EXPECT_EQ(check(0, 1), QCOW2_OL_MAIN_HEADER) << mask;
        EXPECT_EQ(check(C - 1, 100 * C), QCOW2_OL_MAIN_HEADER) << mask;
        EXPECT_EQ(check(100, 0), 0) << mask;
        EXPECT_EQ(check(DATA, 1), 0) << mask;
    }
    s()->overlap_check = QCOW2_OL_NONE;
    EXPECT_EQ(check(0, 1), 0);
}

TEST_F(Qcow2Overlap, writes_count_as_the_whole_clusters_they_touch)
{
    /* The table's 64 bytes end at L1 + 64; the rest of its cluster is still refused. */
    EXPECT_EQ(check(L1 + 64, 1), QCOW2_OL_ACTIVE_L1);
    EXPECT_EQ(check(L1 + C - 1, 1), QCOW2_OL_ACTIVE_L1);
    EXPECT_EQ(check(BITMAP_DIR + C - 512, 512), QCOW2_OL_BITMAP_DIRECTORY);
}

TEST_F(Qcow2Overlap, ignored_sections_pass_and_sections_follow_their_conditions)
{
    EXPECT_EQ(check(L1, 8, QCOW2_OL_ACTIVE_L1), 0);
    EXPECT_EQ(check(L2, 8, QCOW2_OL_ACTIVE_L2), 0);
    EXPECT_EQ(check(0, 8, QCOW2_OL_MAIN_HEADER), 0);
    EXPECT_EQ(check(L2, 8, QCOW2_OL_ACTIVE_L1), QCOW2_OL_ACTIVE_L2);
    /* Without the bitmaps autoclear bit the directory is not metadata. */
    s()->autoclear_features = 0;
    EXPECT_EQ(check(BITMAP_DIR, 8), 0);
    /* An empty bitmap directory covers nothing, not even the byte before it. */
    s()->autoclear_features = QCOW2_AUTOCLEAR_BITMAPS;
    s()->bitmap_directory_size = 0;
    EXPECT_EQ(check(BITMAP_DIR - C, 2 * C, QCOW2_OL_ALL & ~QCOW2_OL_BITMAP_DIRECTORY), 0);
    /* Empty tables cover nothing. */
    s()->l1_size = 0;
    s()->snapshots_size = 0;
    EXPECT_EQ(check(L1, 8), 0);
    EXPECT_EQ(check(SNAPSHOTS, 8), 0);
}

TEST_F(Qcow2Overlap, several_hits_are_decided_in_test_order)
{
    /* One write over every section but the header; ignoring each winner reveals the next. */
    const int order[] = {QCOW2_OL_ACTIVE_L1,      QCOW2_OL_REFCOUNT_TABLE,
                         QCOW2_OL_SNAPSHOT_TABLE, QCOW2_OL_INACTIVE_L1,
                         QCOW2_OL_ACTIVE_L2,      QCOW2_OL_REFCOUNT_BLOCK,
                         QCOW2_OL_INACTIVE_L2,    QCOW2_OL_BITMAP_DIRECTORY};
    int ignore = 0;
    for (int section : order) {
        EXPECT_EQ(check(REFTABLE, L2 + C - REFTABLE, ignore), section) << std::hex << ignore;
        ignore |= section;
    }
    EXPECT_EQ(check(REFTABLE, L2 + C - REFTABLE, ignore), 0);
}

TEST_F(Qcow2Overlap, a_hit_is_refused_with_a_fatal_corruption_report)
{
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(qcow2_pre_write_overlap_check(q_, 0, REFTABLE, SN_L1 + C - REFTABLE, false),
              -EIO);
    EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_MARKING_CORRUPT,
                                        "Preventing invalid write on metadata (overlaps with "
                                        "active L1 table)"));
    /* The mark went into the header; the node serves no more requests. */
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_pwritev_part(file, 0, 65536, 0, 1, 0x0)"));
    EXPECT_EQ(qcow2_ld_be64(&file_bytes()[72]), (uint64_t)QCOW2_INCOMPAT_CORRUPT);
    EXPECT_EQ(q_->drv, nullptr);
}

TEST_F(Qcow2Overlap, writes_for_an_external_data_file_are_not_checked)
{
    external_data(true);
    EXPECT_EQ(qcow2_pre_write_overlap_check(q_, 0, 0, C, true), 0);
    EXPECT_EQ(qcow2_pre_write_overlap_check(q_, 0, L1, C, true), 0);
    /* Metadata writes to the image file still are. */
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(qcow2_pre_write_overlap_check(q_, 0, L1, C, false), -EIO);
    EXPECT_THAT(err.take(), HasSubstr("(overlaps with active L1 table)"));
    external_data(false);
}

TEST_F(Qcow2Overlap, without_an_external_data_file_data_writes_are_checked_too)
{
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(qcow2_pre_write_overlap_check(q_, 0, 0, 1, true), -EIO);
    EXPECT_THAT(err.take(), HasSubstr("(overlaps with qcow2_header)"));
}

TEST_F(Qcow2Overlap, a_corrupt_snapshot_l1_offset_fails_the_inactive_l2_test)
{
    s()->snapshots[0].l1_table_offset = SN_L1 + 512;
    EXPECT_EQ(check(DATA, C), -EINVAL);
    EXPECT_EQ(qcow2_pre_write_overlap_check(q_, 0, DATA, C, false), -EINVAL);
    s()->snapshots[0].l1_size = 4194305;
    s()->snapshots[0].l1_table_offset = SN_L1;
    EXPECT_EQ(check(L2 + 100 * C, C, QCOW2_OL_INACTIVE_L1), -EFBIG);
    EXPECT_THAT(file_calls(), IsEmpty());
    EXPECT_NE(q_->drv, nullptr);
    /* The cached template leaves the section out and reads nothing. */
    s()->overlap_check = QCOW2_OL_CACHED;
    EXPECT_EQ(check(L2 + 100 * C, C, QCOW2_OL_INACTIVE_L1), 0);
}

TEST_F(Qcow2Overlap, snapshot_l1_read_errors_are_returned_as_they_are)
{
    test_block_driver_fail(proto_.get(), "bdrv_co_preadv_part", ENOSPC);
    EXPECT_EQ(check(DATA, C), -ENOSPC);
    test_block_driver_fail(proto_.get(), "bdrv_co_preadv_part", 0);
    EXPECT_EQ(check(DATA, C), 0);
}

} // namespace

} // namespace qcow2_overlap_test
