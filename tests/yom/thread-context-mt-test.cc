/*
 * One thread context serving creation requests from several threads at
 * once: every request is answered with its own thread.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/yom.h"
#include "yom/thread-context.h"
#include "yom/user-creatable.h"

namespace thread_context_mt_test {

namespace {

// Four requester threads share one completed context and concurrently ask it for sixteen joinable
// threads apiece. A created thread adds one to a shared atomic counter, and a requester joins its
// own batch before it ends. The test joins the requesters last, so the count is final when it is
// compared with 4 * 16 = 64.
constexpr int REQUESTERS = 4;
constexpr int THREADS_EACH = 16;

struct Requester {
    ThreadContext *tc;
    std::atomic<int> *ran;
};

void *count_run(void *opaque)
{
    static_cast<std::atomic<int> *>(opaque)->fetch_add(1);
    return NULL;
}

void *request_run(void *opaque)
{
    Requester *r = static_cast<Requester *>(opaque);
    // The handles live on this stack, so the whole batch must be joined before the function
    // returns.
    YovaThread threads[THREADS_EACH];
    for (YovaThread &t : threads) {
        thread_context_create_thread(r->tc, &t, "counted", count_run, r->ran,
                                     YOVA_THREAD_JOINABLE);
    }
    for (YovaThread &t : threads) {
        yova_thread_join(&t);
    }
    return NULL;
}

TEST(ThreadContextMt, concurrent_requests_each_get_their_thread)
{
    yom_test_init();
    ObjectRef obj(object_new(TYPE_THREAD_CONTEXT));
    ASSERT_TRUE(user_creatable_complete(USER_CREATABLE(obj.get()), &error_abort));

    std::atomic<int> ran{0};
    // The requesters share this one struct and only read it; the joins below keep it alive long
    // enough.
    Requester r = {THREAD_CONTEXT(obj.get()), &ran};
    YovaThread requesters[REQUESTERS];
    for (YovaThread &t : requesters) {
        yova_thread_create(&t, "requester", request_run, &r, YOVA_THREAD_JOINABLE);
    }
    for (YovaThread &t : requesters) {
        yova_thread_join(&t);
    }
    EXPECT_EQ(ran.load(), REQUESTERS * THREADS_EACH);
}

} // namespace

} // namespace thread_context_mt_test
