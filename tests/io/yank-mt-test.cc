/*
 * The yank registry used from several threads at once: each worker
 * registers, yanks, queries and unregisters instances of its own while
 * another thread keeps yanking a shared instance, whose function then runs
 * in that thread. Every yank must run exactly the functions registered at
 * the time, every query must see each worker's instance while it is
 * registered, and the registry must end empty.
 */
#include "io/yank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/yank-instance.h"

namespace yank_mt_test {

namespace {

constexpr int WORKERS = 4;
constexpr int ROUNDS = 300;

void count_yank(void *opaque)
{
    static_cast<std::atomic<int> *>(opaque)->fetch_add(1, std::memory_order_relaxed);
}

/* One worker's rounds; false at the first thing that went wrong. */
bool worker_rounds(int id, std::atomic<int> *hits)
{
    std::string name = "worker" + std::to_string(id);
    YankInstanceRef own = yank_block_node(name.c_str());
    BorrowedYankList list({own.get()});
    std::string listed_as = "block-node:" + name;

    for (int round = 0; round < ROUNDS; round++) {
        Error *err = nullptr;
        if (!yank_register_instance(own.get(), &err)) {
            ADD_FAILURE() << take_error(err);
            return false;
        }
        yank_register_function(own.get(), count_yank, hits);
        ymp_yank(list.get(), &err);
        if (err || hits->load(std::memory_order_relaxed) != round + 1) {
            ADD_FAILURE() << name << " round " << round << ": " << take_error(err);
            return false;
        }
        YankInstanceListRef all(ymp_query_yank(&err));
        std::vector<std::string> texts = yank_list_texts(all.get());
        if (std::count(texts.begin(), texts.end(), listed_as) != 1) {
            ADD_FAILURE() << name << " listed " << texts.size() << " instances without itself";
            return false;
        }
        yank_unregister_function(own.get(), count_yank, hits);
        yank_unregister_instance(own.get());
    }
    return true;
}

TEST(YankThreads, distinct_instances_from_many_threads_stay_consistent)
{
    YankInstanceRef shared = yank_migration();
    std::atomic<int> shared_hits{0};
    ASSERT_TRUE(yank_register_instance(shared.get(), &error_abort));
    yank_register_function(shared.get(), count_yank, &shared_hits);

    std::atomic<bool> stop{false};
    int shared_yanks = 0;
    std::thread yanker([&] {
        BorrowedYankList list({shared.get()});
        while (!stop.load(std::memory_order_relaxed)) {
            ymp_yank(list.get(), &error_abort);
            shared_yanks++;
        }
    });

    std::vector<std::atomic<int>> hits(WORKERS);
    std::vector<char> ok(WORKERS, false);
    std::vector<std::thread> workers;
    for (int i = 0; i < WORKERS; i++) {
        workers.emplace_back([&, i] { ok[i] = worker_rounds(i, &hits[i]); });
    }
    for (auto &t : workers) {
        t.join();
    }
    stop.store(true, std::memory_order_relaxed);
    yanker.join();

    for (int i = 0; i < WORKERS; i++) {
        EXPECT_TRUE(ok[i]) << "worker " << i;
        EXPECT_EQ(hits[i].load(), ROUNDS) << "worker " << i;
    }
    EXPECT_EQ(shared_hits.load(), shared_yanks);

    YankInstanceListRef left(ymp_query_yank(&error_abort));
    EXPECT_EQ(yank_list_texts(left.get()), std::vector<std::string>{"migration"});
    yank_unregister_function(shared.get(), count_yank, &shared_hits);
    yank_unregister_instance(shared.get());
    EXPECT_EQ(ymp_query_yank(&error_abort), nullptr);
}

} // namespace

} // namespace yank_mt_test
