/*
 * Throttle groups across threads: one group whose members (throttle nodes)
 * live in the main context and in two I/O threads, their timers moved with
 * the nodes, all issuing reads at once under one limit while the main
 * thread reads the group's properties; and a throttle node in an I/O
 * thread closed right after a drain began, whose close must wait for the
 * restart coroutines the drain started there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "block/filters/throttle.h"
#include "block/io/block-backend.h"
#include "block/io/io.h"
#include "block/io/throttle-groups-internal.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"
#include "yom/user-creatable.h"

namespace throttle_groups_mt_test {

namespace {

constexpr int MEMBERS = 3;
constexpr int READS_PER_MEMBER = 10;
constexpr int IOPS = 100;

BlockDriverState *open_throttle_node(const char *group)
{
    YDict *options = test_options({{"driver", "throttle"},
                                   {THROTTLE_OPT_GROUP, group},
                                   {"file.driver", "null-co"},
                                   {"file.read-zeroes", "on"}});
    return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

struct Reader {
    BlockBackend *blk;
    std::atomic<int> *done;
    int ret;
};

void reader_entry(void *opaque)
{
    Reader *r = static_cast<Reader *>(opaque);
    uint8_t buf[512];

    r->ret = blk_co_pread(r->blk, 0, sizeof(buf), buf, {});
    r->done->fetch_add(1);
    aio_wait_kick();
}

class ThrottleGroupThreads : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }

    void TearDown() override
    {
        user_creatable_del("mt", &error_abort);
        BlockGraphTest::TearDown();
    }
};

TEST_F(ThrottleGroupThreads, members_in_three_contexts_share_one_limit)
{
    user_creatable_add_from_str("throttle-group,id=mt,x-iops-total=100", &error_abort);
    Object *group = object_resolve_path_component(object_get_objects_root(), "mt");
    EventLoopThread io1("throttle-io1"), io2("throttle-io2");
    AioContext *ctxs[MEMBERS] = {yova_get_aio_context(), io1, io2};
    BlockDriverState *nodes[MEMBERS];
    BlockBackend *blks[MEMBERS];

    for (int i = 0; i < MEMBERS; i++) {
        nodes[i] = open_throttle_node("mt");
        ASSERT_EQ(bdrv_try_change_aio_context(nodes[i], ctxs[i], nullptr, &error_abort), 0);
        ThrottleGroupMember *tgm = static_cast<ThrottleGroupMember *>(nodes[i]->opaque);
        /* The timers followed the node through detach and attach. */
        EXPECT_EQ(tgm->aio_context, ctxs[i]);
        EXPECT_EQ(tgm->throttle_timers.timers[THROTTLE_READ]->timer_list,
                  ctxs[i]->tlg.tl[tgm->throttle_timers.clock_type]);
        blks[i] = blk_new_with_bs(nodes[i], BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL,
                                  &error_abort);
    }

    std::atomic<int> done{0};
    std::vector<Reader> readers;
    readers.reserve(MEMBERS * READS_PER_MEMBER);
    gint64 start = g_get_monotonic_time();
    for (int i = 0; i < MEMBERS; i++) {
        for (int j = 0; j < READS_PER_MEMBER; j++) {
            readers.push_back(Reader{blks[i], &done, -1});
            aio_co_schedule(ctxs[i], yova_coroutine_create(reader_entry, &readers.back()));
        }
    }
    const int total = MEMBERS * READS_PER_MEMBER;
    int64_t seen_iops = 0;
    {
        Watchdog dog("the throttled reads");
        /* The properties are read while member threads update the buckets. */
        AIO_WAIT_WHILE(
            nullptr, (seen_iops = object_property_get_int(group, "x-iops-total", &error_abort),
                      done.load() < total));
    }
    gint64 elapsed_us = g_get_monotonic_time() - start;

    EXPECT_EQ(seen_iops, IOPS);
    for (const Reader &r : readers) {
        EXPECT_EQ(r.ret, 0);
    }
    /* A tenth of a second's worth goes at once, the rest at the limit. */
    double least_us = (double)(total - IOPS / 10) * 1e6 / IOPS;
    EXPECT_GE((double)elapsed_us, least_us * 0.9);

    for (int i = 0; i < MEMBERS; i++) {
        blk_unref(blks[i]);
    }
    aio_poll(yova_get_aio_context(), false);
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
}

TEST_F(ThrottleGroupThreads, closing_right_after_a_drain_waits_for_the_restarts)
{
    user_creatable_add_from_str("throttle-group,id=mt,x-iops-total=1", &error_abort);
    EventLoopThread io("throttle-io");

    for (int round = 0; round < 20; round++) {
        BlockDriverState *bs = open_throttle_node("mt");
        ASSERT_EQ(bdrv_try_change_aio_context(bs, io, nullptr, &error_abort), 0);
        /* Each drain starts two restart coroutines in the I/O thread. */
        bdrv_drained_begin(bs);
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
    Object *group = object_resolve_path_component(object_get_objects_root(), "mt");
    EXPECT_TRUE(user_creatable_can_be_deleted(USER_CREATABLE(group)));
}

} // namespace

} // namespace throttle_groups_mt_test
