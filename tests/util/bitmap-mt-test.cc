/* The atomic range operations racing on shared edge words. */
#include "util/bitmap.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace bitmap_mt_test {

namespace {

constexpr int OWNERS = 4;
constexpr int64_t SPAN = 150; /* whole middle words, and edge words shared with neighbours */
constexpr int ROUNDS = 20000;

struct Shared {
    uint64_t map[BITS_TO_LONGS(OWNERS * SPAN + 64)];
    std::atomic<int> lost;
    YovaEvent go; /* all owners start together, so that they really race */
};

struct Owner {
    YovaThread thread;
    Shared *shared;
    int64_t start;
};

/*
 * Each owner sets and clears only its own bits. A non-atomic update of an
 * edge word would wipe a neighbour's bits, which its next test-and-clear or
 * the final check would notice.
 */
void *own_range(void *opaque)
{
    Owner *o = static_cast<Owner *>(opaque);
    yova_event_wait(&o->shared->go);
    for (int i = 0; i < ROUNDS; i++) {
        bitmap_set_atomic(o->shared->map, o->start, SPAN);
        if (!bitmap_test_and_clear_atomic(o->shared->map, o->start, SPAN)) {
            o->shared->lost++;
        }
        /* One bit on its own: an edge word with neither end aligned. */
        bitmap_set_atomic(o->shared->map, o->start + i % SPAN, 1);
        if (!bitmap_test_and_clear_atomic(o->shared->map, o->start + i % SPAN, 1)) {
            o->shared->lost++;
        }
    }
    bitmap_set_atomic(o->shared->map, o->start, SPAN);
    return nullptr;
}

} // namespace

TEST(BitmapMt, owners_of_neighbouring_ranges_never_lose_bits)
{
    Shared shared = {};
    Owner owners[OWNERS];

    yova_event_init(&shared.go, false);
    for (int t = 0; t < OWNERS; t++) {
        owners[t].shared = &shared;
        owners[t].start = 10 + t * SPAN;
        yova_thread_create(&owners[t].thread, "owner", own_range, &owners[t],
                           YOVA_THREAD_JOINABLE);
    }
    yova_event_set(&shared.go);
    for (Owner &o : owners) {
        yova_thread_join(&o.thread);
    }
    yova_event_destroy(&shared.go);
    EXPECT_EQ(shared.lost.load(), 0);

    uint64_t expected[BITS_TO_LONGS(OWNERS * SPAN + 64)] = {};
    bitmap_set(expected, 10, OWNERS * SPAN);
    EXPECT_TRUE(slow_bitmap_equal(shared.map, expected, OWNERS * SPAN + 64));
}

namespace {

struct Drain {
    uint64_t map[8];
    uint64_t drained[8];
};

void *set_every_bit_once(void *opaque)
{
    Drain *d = static_cast<Drain *>(opaque);
    for (int64_t bit = 0; bit < 512; bit += 3) {
        bitmap_set_atomic(d->map, bit, 2);
    }
    return nullptr;
}

} // namespace

TEST(BitmapMt, copy_and_clear_never_loses_a_concurrently_set_bit)
{
    Drain d = {};
    YovaThread setter;

    yova_thread_create(&setter, "setter", set_every_bit_once, &d, YOVA_THREAD_JOINABLE);
    for (int round = 0; round < 2000; round++) {
        uint64_t taken[8];
        bitmap_copy_and_clear_atomic(taken, d.map, 512);
        slow_bitmap_or(d.drained, d.drained, taken, 512);
    }
    yova_thread_join(&setter);
    uint64_t rest[8];
    bitmap_copy_and_clear_atomic(rest, d.map, 512);
    slow_bitmap_or(d.drained, d.drained, rest, 512);

    uint64_t expected[8] = {};
    for (int64_t bit = 0; bit < 512; bit += 3) {
        bitmap_set(expected, bit, 2);
    }
    EXPECT_TRUE(slow_bitmap_equal(d.drained, expected, 512));
    EXPECT_TRUE(slow_bitmap_empty(d.map, 512));
}

} // namespace bitmap_mt_test
