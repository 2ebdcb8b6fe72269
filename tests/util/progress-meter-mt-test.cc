/*
 * The progress meter under concurrent updates: threads add work and
 * estimates while others take snapshots; the end state is the sum of every
 * update, and no reader ever sees a counter go back.
 */
#include "util/progress-meter.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace progress_meter_mt_test {

namespace {

constexpr int UPDATERS = 4;
constexpr int READERS = 2;
constexpr int ROUNDS = 20000;

TEST(ProgressMeterMt, concurrent_updates_sum_up_and_snapshots_never_go_back)
{
    ProgressMeter *pm = g_new0(ProgressMeter, 1);
    progress_init(pm);
    std::atomic<bool> stop{false};
    std::atomic<int> went_back{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; r++) {
        readers.emplace_back([&] {
            uint64_t last_current = 0, last_total = 0;
            do {
                uint64_t current, total;
                progress_get_snapshot(pm, &current, &total);
                /* Every update adds, so no counter may be seen going back. */
                if (current < last_current || total < last_total) {
                    went_back++;
                }
                last_current = current;
                last_total = total;
            } while (!stop.load(std::memory_order_relaxed));
        });
    }
    std::vector<std::thread> updaters;
    for (int u = 0; u < UPDATERS; u++) {
        updaters.emplace_back([pm] {
            for (int i = 0; i < ROUNDS; i++) {
                progress_work_done(pm, 1);
                progress_increase_remaining(pm, 3);
            }
        });
    }
    for (std::thread &t : updaters) {
        t.join();
    }
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }

    uint64_t current, total;
    progress_get_snapshot(pm, &current, &total);
    EXPECT_EQ(current, (uint64_t)UPDATERS * ROUNDS);
    EXPECT_EQ(total, (uint64_t)UPDATERS * ROUNDS * 3);
    EXPECT_EQ(went_back.load(), 0);
    progress_destroy(pm);
    g_free(pm);
}

} // namespace

} // namespace progress_meter_mt_test
