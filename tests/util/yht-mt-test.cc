/*
 * Concurrent hash table under load: writers insert and remove their own
 * keys, readers look keys up under RCU, and a maintenance thread resizes,
 * iterates and takes statistics, all at once.
 */
#include "util/yht.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/rcu.h"

namespace yht_mt_test {

namespace {

constexpr uint32_t N_KEYS = 4096;
constexpr int N_WRITERS = 2;
constexpr int N_READERS = 3;
constexpr auto RUN_TIME = std::chrono::milliseconds(1500);
/* Lookups per read-side section, so that grace periods can complete. */
constexpr int LOOKUPS_PER_SECTION = 64;

struct Item {
    uint32_t key;
    uint32_t hash;
};

/*
 * Four keys share each hash, so chains hold unequal entries of one hash;
 * and the low six bits, which pick the head bucket, take only 64 values, so
 * chains stay long (and entries move) however large the table grows.
 */
uint32_t key_hash(uint32_t key)
{
    uint32_t group = key / 4;

    return group << 6 | group % 64;
}

bool item_cmp(const void *a, const void *b)
{
    return static_cast<const Item *>(a)->key == static_cast<const Item *>(b)->key;
}

bool any_item(const void *, const void *)
{
    return true;
}

uint32_t next_random(uint32_t *state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

struct Shared {
    struct yht ht;
    Item items[N_KEYS];
    /* Which keys each writer left in the table; written by their owners only. */
    bool present[N_KEYS];
    std::chrono::steady_clock::time_point deadline;
    std::atomic<uint64_t> wrong_key{0};
    std::atomic<uint64_t> wrong_hash{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> ghost{0};
    std::atomic<uint64_t> failed_updates{0};
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> resizes{0};

    bool running() const { return std::chrono::steady_clock::now() < deadline; }

    void *lookup(uint32_t key) { return yht_lookup(&ht, &items[key], key_hash(key)); }
};

void writer(Shared *s, uint32_t id)
{
    uint32_t rnd = 0x9e3779b9u * (id + 1);

    rcu_register_thread();
    while (s->running()) {
        uint32_t key = next_random(&rnd) % (N_KEYS / N_WRITERS) * N_WRITERS + id;
        Item *item = &s->items[key];

        if (s->present[key]) {
            s->failed_updates += !yht_remove(&s->ht, item, item->hash);
        } else {
            s->failed_updates += !yht_insert(&s->ht, item, item->hash, nullptr);
        }
        s->present[key] = !s->present[key];

        /* Nobody else touches this key: it must be exactly as just left. */
        RCU_READ_LOCK_GUARD();
        void *found = s->lookup(key);
        if (s->present[key] && found != item) {
            s->lost++;
        } else if (!s->present[key] && found) {
            s->ghost++;
        }
    }
    rcu_unregister_thread();
}

void reader(Shared *s, uint32_t id)
{
    uint32_t rnd = 0x85ebca6bu * (id + 1);
    uint64_t n = 0;

    rcu_register_thread();
    /* At least one section even when starved until the deadline. */
    do {
        RCU_READ_LOCK_GUARD();
        for (int i = 0; i < LOOKUPS_PER_SECTION; i++, n++) {
            uint32_t key = next_random(&rnd) % N_KEYS;
            uint32_t hash = key_hash(key);
            const Item *found = static_cast<const Item *>(s->lookup(key));

            if (found && (found->key != key || found->hash != hash)) {
                s->wrong_key++;
            }
            /* Accepting any entry leaves only the hash to tell them apart. */
            found =
                static_cast<const Item *>(yht_lookup_custom(&s->ht, nullptr, hash, any_item));
            if (found && found->hash != hash) {
                s->wrong_hash++;
            }
        }
    } while (s->running());
    s->lookups += n;
    rcu_unregister_thread();
}

void maintainer(Shared *s)
{
    static const size_t sizes[] = {0, 64, 4096, 16, 1024};
    size_t i = 0;

    rcu_register_thread();
    /* A starved maintainer keeps going past the deadline until it has resized
     * at least twice, so a loaded machine cannot make the run prove nothing. */
    while (s->running() || s->resizes < 2) {
        s->resizes += yht_resize(&s->ht, sizes[i++ % G_N_ELEMENTS(sizes)]);

        yht_iter(
            &s->ht,
            [](void *p, uint32_t hash, void *up) {
                const Item *item = static_cast<const Item *>(p);
                if (item->hash != hash || key_hash(item->key) != hash) {
                    static_cast<Shared *>(up)->wrong_hash++;
                }
            },
            s);

        struct yht_stats stats;
        yht_statistics_init(&s->ht, &stats);
        if (stats.n_entries > N_KEYS) {
            s->ghost++;
        }
        yht_statistics_destroy(&stats);
        sched_yield();
    }
    rcu_unregister_thread();
}

TEST(yht_mt, lookups_racing_writers_and_resizes_never_mismatch)
{
    auto s = std::make_unique<Shared>();

    yht_init(&s->ht, item_cmp, 0, YHT_MODE_AUTO_RESIZE);
    for (uint32_t key = 0; key < N_KEYS; key++) {
        s->items[key] = {key, key_hash(key)};
        s->present[key] = false;
    }
    s->deadline = std::chrono::steady_clock::now() + RUN_TIME;

    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < N_WRITERS; i++) {
        threads.emplace_back(writer, s.get(), i);
    }
    for (uint32_t i = 0; i < N_READERS; i++) {
        threads.emplace_back(reader, s.get(), i);
    }
    threads.emplace_back(maintainer, s.get());
    for (std::thread &t : threads) {
        t.join();
    }

    EXPECT_EQ(s->wrong_key, 0u);
    EXPECT_EQ(s->wrong_hash, 0u);
    EXPECT_EQ(s->lost, 0u);
    EXPECT_EQ(s->ghost, 0u);
    EXPECT_EQ(s->failed_updates, 0u);
    EXPECT_GT(s->lookups, 0u);
    EXPECT_GT(s->resizes, 0u);

    /* What is left is exactly what the writers left. */
    size_t expected = 0;
    for (uint32_t key = 0; key < N_KEYS; key++) {
        RCU_READ_LOCK_GUARD();
        EXPECT_EQ(s->lookup(key), s->present[key] ? &s->items[key] : nullptr) << key;
        expected += s->present[key];
    }
    struct yht_stats stats;
    yht_statistics_init(&s->ht, &stats);
    EXPECT_EQ(stats.n_entries, expected);
    yht_statistics_destroy(&stats);

    yht_destroy(&s->ht);
    drain_call_rcu();
}

} // namespace

} // namespace yht_mt_test
