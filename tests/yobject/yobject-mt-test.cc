/* The null singleton's count, which every thread shares, under concurrent use. */
#include "yobject/ynull.h"

#include <gtest/gtest.h>

#include "util/thread.h"
#include "yobject/ydict.h"

namespace yobject_mt_test {

namespace {

constexpr int USERS = 4;
constexpr int ROUNDS = 20000;

struct User {
    YovaThread thread;
    YovaEvent *go;
};

/*
 * Takes and drops references to null in pairs, directly and through a
 * value tree of the thread's own; an increment lost to a race would leave
 * the count off at the end.
 */
void *use_null(void *opaque)
{
    User *u = static_cast<User *>(opaque);
    yova_event_wait(u->go);
    for (int i = 0; i < ROUNDS; i++) {
        YNull *n = ynull();
        YDict *own = ydict_new();
        ydict_put_null(own, "n");
        ynull_unref(n);
        ydict_unref(own);
    }
    return nullptr;
}

} // namespace

TEST(YNullMt, threads_share_the_null_count_without_losing_updates)
{
    YovaEvent go;
    User users[USERS];
    size_t before = ynull_.base.refcnt;

    yova_event_init(&go, false);
    for (User &u : users) {
        u.go = &go;
        yova_thread_create(&u.thread, "null-user", use_null, &u, YOVA_THREAD_JOINABLE);
    }
    yova_event_set(&go);
    for (User &u : users) {
        yova_thread_join(&u.thread);
    }
    yova_event_destroy(&go);

    EXPECT_EQ(ynull_.base.refcnt, before);
}

} // namespace yobject_mt_test
