/*
 * The request list: conflicts share a byte (ranges that only touch do
 * not), a wait without a conflict does not yield, shrinking to the same
 * length wakes nobody, shrink and remove wake every waiter in queue order,
 * and shrinking to 0 or to a larger length is a programming error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/io/reqlist.h"
#include "tests/support/death-text.h"
#include "tests/support/main-loop.h"
#include "util/async/aio.h"

namespace reqlist_test {

namespace {

class RequestList : public testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        YLIST_INIT(&reqs_);
        yova_co_mutex_init(&lock_);
    }

    /* A coroutine that waits (once or for all) on [offset, offset + bytes) and logs its name. */
    struct Waiter {
        RequestList *t;
        std::string name;
        int64_t offset, bytes;
        bool all;
        bool waited = false;
        bool done = false;
    };

    static void waiter_entry(void *opaque)
    {
        Waiter *w = static_cast<Waiter *>(opaque);
        yova_co_mutex_lock(&w->t->lock_);
        YovaLockable lockable = yova_make_lockable(&w->t->lock_);
        if (w->all) {
            reqlist_wait_all(&w->t->reqs_, w->offset, w->bytes, &lockable);
        } else {
            w->waited = reqlist_wait_one(&w->t->reqs_, w->offset, w->bytes, &lockable);
        }
        w->t->woken_.push_back(w->name);
        yova_co_mutex_unlock(&w->t->lock_);
        w->done = true;
    }

    void start(Waiter *w) { yova_coroutine_enter(yova_coroutine_create(waiter_entry, w)); }

    void run_pending()
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    BlockReqList reqs_;
    CoMutex lock_;
    std::vector<std::string> woken_;
};

TEST_F(RequestList, conflicts_share_a_byte)
{
    BlockReq a, b;
    EXPECT_EQ(reqlist_find_conflict(&reqs_, 0, 10), nullptr) << "empty list";
    reqlist_init_req(&reqs_, &a, 100, 100);
    reqlist_init_req(&reqs_, &b, 150, 100);
    EXPECT_EQ(reqlist_find_conflict(&reqs_, 0, 100), nullptr) << "ends at 99, a starts at 100";
    EXPECT_EQ(reqlist_find_conflict(&reqs_, 250, 10), nullptr) << "b ends at 249";
    EXPECT_EQ(reqlist_find_conflict(&reqs_, 99, 2), &a);
    EXPECT_EQ(reqlist_find_conflict(&reqs_, 160, 1), &b) << "the newest first";
    reqlist_remove_req(&b);
    reqlist_remove_req(&a);
    EXPECT_TRUE(YLIST_EMPTY(&reqs_));
}

TEST_F(RequestList, wait_one_without_conflict_does_not_yield)
{
    BlockReq a;
    reqlist_init_req(&reqs_, &a, 100, 100);
    Waiter w{this, "w", 200, 10, false};
    start(&w);
    EXPECT_TRUE(w.done) << "returned without yielding";
    EXPECT_FALSE(w.waited);
    reqlist_remove_req(&a);
}

TEST_F(RequestList, shrink_and_remove_wake_waiters_in_queue_order)
{
    BlockReq a;
    reqlist_init_req(&reqs_, &a, 0, 1000);
    Waiter w1{this, "w1", 900, 10, false}, w2{this, "w2", 500, 10, true},
        w3{this, "w3", 100, 10, false};
    for (Waiter *w : {&w1, &w2, &w3}) {
        start(w);
        EXPECT_FALSE(w->done);
    }

    reqlist_shrink_req(&a, 1000);
    run_pending();
    EXPECT_TRUE(woken_.empty()) << "the same length wakes nobody";

    reqlist_shrink_req(&a, 200);
    run_pending();
    /* Everyone woke in order; w2 searched again and found nothing left in its way. */
    EXPECT_EQ(woken_, (std::vector<std::string>{"w1", "w2", "w3"}));
    EXPECT_TRUE(w1.waited);
    EXPECT_TRUE(w3.waited) << "wait_one returns after one wait, even though a still conflicts";

    woken_.clear();
    Waiter w4{this, "w4", 150, 10, true}, w5{this, "w5", 0, 1, true};
    start(&w4);
    start(&w5);
    reqlist_remove_req(&a);
    run_pending();
    EXPECT_EQ(woken_, (std::vector<std::string>{"w4", "w5"}));
}

TEST_F(RequestList, shrinking_to_zero_or_more_dies)
{
    BlockReq a;
    reqlist_init_req(&reqs_, &a, 0, 100);
    EXPECT_DEATH(reqlist_shrink_req(&a, 0),
                 death_text("new_bytes > 0 && new_bytes < req->bytes"));
    EXPECT_DEATH(reqlist_shrink_req(&a, 101),
                 death_text("new_bytes > 0 && new_bytes < req->bytes"));
    reqlist_remove_req(&a);
}

} // namespace

} // namespace reqlist_test
