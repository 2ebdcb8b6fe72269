/*
 * The VFIO layer's DMA calls from several threads at once: four threads map
 * fixed and temporary mappings and undo fixed ones against one device. The
 * simulated kernel refuses a MAP_DMA that overlaps a live mapping, so two
 * threads handed overlapping IOVA ranges would see a failed map; at the
 * end the layer's record and the kernel's table agree.
 */
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error.h"
#include "tests/support/vfio-kernel.h"
#include "util/async/vfio.h"

namespace vfio_mt_test {

namespace {

constexpr int THREADS = 4;
constexpr int ROUNDS = 300;

TEST(VfioThreads, concurrent_maps_never_share_an_iova)
{
    const uint64_t page = getpagesize();
    VfioKernel k;
    YOVAVFIOState *s = yova_vfio_open_pci(VfioKernel::DEVICE, &error_abort);
    int failures[THREADS] = {};
    int kept[THREADS] = {};

    auto worker = [&](int t) {
        /* Each thread's host pages: fixed ones first, temporary ones after. */
        uint64_t base = 0x7e0000000000ULL + (uint64_t)t * 0x100000000ULL;
        void *to_undo = nullptr;
        for (int i = 0; i < ROUNDS; i++) {
            void *fixed = (void *)(uintptr_t)(base + (uint64_t)i * 4 * page);
            void *temp = (void *)(uintptr_t)(base + 0x80000000ULL + (uint64_t)i * page);
            Error *err = nullptr;
            uint64_t iova;
            if (yova_vfio_dma_map(s, fixed, (1 + i % 2) * page, false, &iova, &err) < 0 ||
                yova_vfio_dma_map(s, temp, page, true, &iova, &err) < 0) {
                ADD_FAILURE() << "thread " << t << " round " << i << ": " << take_error(err);
                failures[t]++;
                return;
            }
            /* An odd round undoes the even round's fixed mapping and keeps its own. */
            if (i % 2 == 0) {
                to_undo = fixed;
            } else {
                yova_vfio_dma_unmap(s, to_undo);
                kept[t]++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back(worker, t);
    }
    for (auto &th : threads) {
        th.join();
    }

    int expect_fixed = 0;
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(failures[t], 0);
        expect_fixed += kept[t];
    }
    EXPECT_EQ(s->nr_mappings, expect_fixed);
    std::vector<VfioKernel::DmaMapping> table = k.dma_table();
    EXPECT_EQ(table.size(), (size_t)expect_fixed + THREADS * ROUNDS);
    for (size_t i = 1; i < table.size(); i++) {
        EXPECT_LE(table[i - 1].iova + table[i - 1].size, table[i].iova);
    }
    EXPECT_EQ(yova_vfio_dma_reset_temporary(s), 0);
    EXPECT_EQ(k.dma_table().size(), (size_t)expect_fixed);
    yova_vfio_close(s);
}

} // namespace

} // namespace vfio_mt_test
