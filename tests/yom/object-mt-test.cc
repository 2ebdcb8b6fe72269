/*
 * Reference counts shared between threads: an object is finalised on the
 * thread that drops its last reference, and concurrent references and
 * releases neither lose counts nor finalise twice.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/yom.h"
#include "yom/object.h"

namespace object_mt_test {

namespace {

typedef struct Counted {
    Object parent_obj;
    int payload;
} Counted;

std::atomic<int> finalised;
pthread_t finalised_on;

void counted_finalize(Object *obj)
{
    /* Writes made by other threads before their release are visible here. */
    EXPECT_EQ(((Counted *)obj)->payload, 99);
    finalised_on = pthread_self();
    finalised.fetch_add(1);
}

void register_counted(void)
{
    static const TypeInfo info = {.name = "mt-counted",
                                  .parent = TYPE_OBJECT,
                                  .instance_size = sizeof(Counted),
                                  .instance_finalize = counted_finalize};
    type_register_static(&info);
}

} // namespace

module_init(register_counted, MODULE_INIT_OBJECT_TYPE)

    class ObjectMtTest : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        finalised = 0;
    }
};

TEST_F(ObjectMtTest, last_reference_dropped_on_another_thread_finalises_there)
{
    Object *obj = object_new("mt-counted");
    object_ref(obj);
    object_unref(obj);
    EXPECT_EQ(finalised.load(), 0);

    pthread_t worker_id{};
    std::thread worker([&] {
        worker_id = pthread_self();
        ((Counted *)obj)->payload = 99;
        object_unref(obj);
    });
    worker.join();

    EXPECT_EQ(finalised.load(), 1);
    EXPECT_TRUE(pthread_equal(finalised_on, worker_id));
    EXPECT_FALSE(pthread_equal(finalised_on, pthread_self()));
}

TEST_F(ObjectMtTest, racing_references_keep_the_count_exact)
{
    Object *obj = object_new("mt-counted");
    ((Counted *)obj)->payload = 99;
    constexpr int threads = 4;
    constexpr int rounds = 20000;

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([obj] {
            for (int i = 0; i < rounds; i++) {
                object_ref(obj);
                object_unref(obj);
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    EXPECT_EQ(std::atomic_ref<uint32_t>(obj->ref).load(), 1u);
    EXPECT_EQ(finalised.load(), 0);

    /* Hand one reference to each thread; whichever drops last finalises. */
    for (int t = 0; t < threads; t++) {
        object_ref(obj);
    }
    object_unref(obj);
    workers.clear();
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([obj] { object_unref(obj); });
    }
    for (auto &w : workers) {
        w.join();
    }
    EXPECT_EQ(finalised.load(), 1);
}

} // namespace object_mt_test
