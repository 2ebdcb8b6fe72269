/*
 * The "throttle" filter: its options and their errors, the flags it passes
 * on, which requests count against which limits and which are never held
 * back, reopening into another group or the same one, and drained
 * sections, which release its waiting requests at once.
 *
 * A group without limits never holds a request back and its buckets never
 * leak (they leak at their rates, which are 0): their levels count exactly
 * the bytes that passed the group.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/graph/reopen.h"
#include "block/io/throttle-groups-internal.h"
#include "block/io/throttle-groups-messages.h"
#include "block/filters/throttle.h"
#include "tests/support/error.h"
#include "block/io/block-backend.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "yom/user-creatable.h"

namespace throttle_test {

namespace {

using testing::HasSubstr;

class ThrottleFilter : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }

    void TearDown() override
    {
        if (blk_) {
            blk_unref(blk_);
        }
        for (const std::string &id : groups_) {
            user_creatable_del(id.c_str(), &error_abort);
        }
        BlockGraphTest::TearDown();
    }

    void add_group(const std::string &opts)
    {
        user_creatable_add_from_str(("throttle-group,id=" + opts).c_str(), &error_abort);
        groups_.push_back(opts.substr(0, opts.find(',')));
    }

    /* A throttle node over a new "null-co" node (group null: none named); null with the reason. */
    static BlockDriverState *open_throttle(const char *group, Error **errp)
    {
        YDict *options = test_options(
            {{"driver", "throttle"}, {"file.driver", "null-co"}, {"file.read-zeroes", "on"}});
        if (group) {
            ydict_put_str(options, THROTTLE_OPT_GROUP, group);
        }
        return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, errp);
    }

    /* Opens bs_ in group under blk_, whose root edge issues the requests. */
    void open(const char *group)
    {
        bs_ = open_throttle(group, &error_abort);
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                               BLK_PERM_MASK_ALL, &error_abort);
        /* The backend holds the node now. */
        bdrv_unref(bs_);
    }

    ThrottleGroupMember *tgm() { return static_cast<ThrottleGroupMember *>(bs_->opaque); }
    ThrottleGroup *group() { return throttle_group_of(tgm()); }

    double level(BucketType bucket)
    {
        ThrottleConfig cfg;
        throttle_group_get_config(tgm(), &cfg);
        return cfg.buckets[bucket].level;
    }

    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
    std::vector<std::string> groups_;
};

TEST_F(ThrottleFilter, the_group_must_be_named_and_exist)
{
    Error *err = nullptr;

    EXPECT_EQ(open_throttle(nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), THROTTLE_FILTER_MSG_NO_GROUP);
    EXPECT_EQ(open_throttle("nope", &err), nullptr);
    EXPECT_EQ(take_error(err), "Throttle group 'nope' does not exist");
    /* Opening never creates a group. */
    EXPECT_FALSE(throttle_group_exists("nope"));
}

TEST_F(ThrottleFilter, flags_are_the_childs_plus_unchanged_data)
{
    add_group("flags");
    open("flags");
    BlockDriverState *child = bs_->file->bs;

    EXPECT_EQ(bs_->supported_write_flags,
              child->supported_write_flags | BDRV_REQ_UNCHANGED_DATA);
    EXPECT_EQ(bs_->supported_zero_flags, child->supported_zero_flags | BDRV_REQ_UNCHANGED_DATA);
    EXPECT_STREQ(throttle_group_get_name(tgm()), "flags");
    EXPECT_EQ(tgm()->aio_context, bdrv_get_aio_context(bs_));
}

TEST_F(ThrottleFilter, requests_count_against_the_limits_of_their_direction)
{
    add_group("count");
    open("count");
    /* Discards reach the filter only when the node passes them on. */
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;
    BdrvChild *edge = blk_root(blk_);
    uint8_t buf[4096] = {};
    static const struct {
        const char *request;
        double read_bytes, write_bytes;
    } cases[] = {
        {"read", 4096, 0},       {"write", 0, 2048}, {"zeroes", 0, 1024}, {"discard", 0, 512},
        {"compressed", 0, 4096}, {"flush", 0, 0},    {"length", 0, 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        std::string r = c.request;
        double rd = level(THROTTLE_BPS_READ), wr = level(THROTTLE_BPS_WRITE);

        GRAPH_RDLOCK_GUARD_MAINLOOP();
        if (r == "read") {
            EXPECT_EQ(bdrv_pread(edge, 0, 4096, buf, {}), 0);
        } else if (r == "write") {
            EXPECT_EQ(bdrv_pwrite(edge, 0, 2048, buf, {}), 0);
        } else if (r == "zeroes") {
            EXPECT_EQ(bdrv_pwrite_zeroes(edge, 0, 1024, {}), 0);
        } else if (r == "discard") {
            EXPECT_EQ(bdrv_pdiscard(edge, 0, 512), 0);
        } else if (r == "compressed") {
            /* The child has no compressed writes; the filter counted it before asking. */
            bdrv_pwrite(edge, 0, 4096, buf, BDRV_REQ_WRITE_COMPRESSED);
        } else if (r == "flush") {
            EXPECT_EQ(bdrv_flush(bs_), 0);
        } else {
            EXPECT_GT(bdrv_getlength(bs_), 0);
        }
        EXPECT_EQ(level(THROTTLE_BPS_READ) - rd, c.read_bytes);
        EXPECT_EQ(level(THROTTLE_BPS_WRITE) - wr, c.write_bytes);
    }
}

/* A read of the node in its own coroutine. */
struct NodeRead {
    BdrvChild *edge;
    int ret;
    bool done;
};

static void node_read_entry(void *opaque)
{
    NodeRead *r = static_cast<NodeRead *>(opaque);
    uint8_t buf[512];

    bdrv_graph_co_rdlock();
    r->ret = bdrv_co_pread(r->edge, 0, sizeof(buf), buf, {});
    bdrv_graph_co_rdunlock();
    r->done = true;
}

static std::vector<NodeRead> start_reads(BdrvChild *edge, int n)
{
    std::vector<NodeRead> reads(n, NodeRead{edge, -1, false});
    for (NodeRead &r : reads) {
        yova_coroutine_enter(yova_coroutine_create(node_read_entry, &r));
    }
    return reads;
}

static int finished(const std::vector<NodeRead> &reads)
{
    int n = 0;
    for (const NodeRead &r : reads) {
        n += r.done && r.ret == 0;
    }
    return n;
}

TEST_F(ThrottleFilter, flushes_and_lengths_pass_while_reads_wait)
{
    add_group("slow,x-iops-total=1");
    open("slow");
    std::vector<NodeRead> reads = start_reads(blk_root(blk_), 3);
    ASSERT_EQ(finished(reads), 1);
    /* Minutes of waiting ahead: the synchronous calls below poll, and no timer may fire. */
    {
        YovaMutexGuard guard(&group()->lock);
        group()->ts.cfg.buckets[THROTTLE_OPS_TOTAL].level = 100;
    }

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_flush(bs_), 0);
        EXPECT_GT(bdrv_getlength(bs_), 0);
    }
    EXPECT_EQ(finished(reads), 1);
    bdrv_drained_begin(bs_);
    bdrv_drained_end(bs_);
    EXPECT_EQ(finished(reads), 3);
}

TEST_F(ThrottleFilter, draining_releases_waiting_reads_at_once_and_arms_no_timer)
{
    add_group("drain,x-iops-total=1");
    open("drain");
    std::vector<NodeRead> reads = start_reads(blk_root(blk_), 5);
    /* One read went; each of the others would wait a second. */
    ASSERT_EQ(finished(reads), 1);
    EXPECT_TRUE(timer_pending(tgm()->throttle_timers.timers[THROTTLE_READ]));

    gint64 start = g_get_monotonic_time();
    bdrv_drained_begin(bs_);
    EXPECT_EQ(finished(reads), 5);
    EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC / 2);
    for (ThrottleDirection d : {THROTTLE_READ, THROTTLE_WRITE}) {
        EXPECT_FALSE(timer_pending(tgm()->throttle_timers.timers[d]));
        EXPECT_FALSE(group()->any_timer_armed[d]);
    }
    EXPECT_EQ(tgm()->io_limits_disabled, 1u);
    bdrv_drained_end(bs_);
    EXPECT_EQ(tgm()->io_limits_disabled, 0u);
}

TEST_F(ThrottleFilter, a_reopen_into_another_group_moves_the_member)
{
    add_group("first");
    add_group("second");
    open("first");

    YDict *opts = test_options({{THROTTLE_OPT_GROUP, "second"}});
    ASSERT_EQ(bdrv_reopen(bs_, opts, true, &error_abort), 0);
    EXPECT_STREQ(throttle_group_get_name(tgm()), "second");
    /* The old group, left without members, can be deleted again. */
    Object *first = object_resolve_path_component(object_get_objects_root(), "first");
    EXPECT_TRUE(user_creatable_can_be_deleted(USER_CREATABLE(first)));

    Error *err = nullptr;
    opts = test_options({{THROTTLE_OPT_GROUP, "nope"}});
    EXPECT_LT(bdrv_reopen(bs_, opts, true, &err), 0);
    EXPECT_THAT(take_error(err), HasSubstr("'nope'"));
    EXPECT_STREQ(throttle_group_get_name(tgm()), "second");
}

TEST_F(ThrottleFilter, a_reopen_into_the_same_group_keeps_the_member_in_place)
{
    add_group("same");
    open("same");
    /* A newer member: a member registered again would come before it. */
    ThrottleGroupMember other = {};
    throttle_group_register_tgm(&other, "same", yova_get_aio_context());
    ASSERT_EQ(YLIST_FIRST(&group()->members), &other);

    YDict *opts = test_options({{THROTTLE_OPT_GROUP, "same"}});
    ASSERT_EQ(bdrv_reopen(bs_, opts, true, &error_abort), 0);
    EXPECT_EQ(YLIST_FIRST(&group()->members), &other);
    EXPECT_EQ(YLIST_NEXT(&other, round_robin), tgm());
    throttle_group_unregister_tgm(&other);
}

class ThrottleFilterDeathTest : public ThrottleFilter {};

TEST_F(ThrottleFilterDeathTest, a_drain_end_needs_its_begin)
{
    add_group("unbalanced");
    open("unbalanced");
    EXPECT_DEATH(bs_->drv->bdrv_drain_end(bs_), "tgm->io_limits_disabled");
}

} // namespace

} // namespace throttle_test
