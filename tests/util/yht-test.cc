/*
 * Concurrent hash table, single-threaded: sizing, overflow chains and
 * growth, duplicate detection, removal that keeps chains packed,
 * iteration, resets, resizes, statistics and the table lock's mode.
 */
#include "util/yht.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/rcu.h"

namespace yht_test {

namespace {

// The table stores pointers to these items, not copies, so an item must stay at its address while
// it is an entry. Keeping the hash beside the key lets a test check the hash the table reports.
struct Item {
    uint32_t key;
    uint32_t hash;
};

// Compares keys only. The table matches the hash separately, so one key under two hashes makes two
// entries.
bool item_cmp(const void *a, const void *b)
{
    return static_cast<const Item *>(a)->key == static_cast<const Item *>(b)->key;
}

/* Statistics released with the test. */
struct Stats {
    explicit Stats(const struct yht *ht) { yht_statistics_init(ht, &s); }
    ~Stats() { yht_statistics_destroy(&s); }
    // A copy would share the distributions inside s, and both destructors would release them.
    Stats(const Stats &) = delete;
    Stats &operator=(const Stats &) = delete;
    struct yht_stats s;
};

size_t head_buckets(const struct yht *ht)
{
    Stats stats(ht);
    return stats.s.n_head_buckets;
}

/* A table destroyed with the test, with items whose key is their index. */
class Table {
public:
    explicit Table(size_t n_elems, unsigned int mode = 0)
    {
        yht_init(&ht, item_cmp, n_elems, mode);
        // Remembered so that the destructor can tell whether a resize has replaced the map.
        initial_buckets_ = head_buckets(&ht);
    }
    ~Table()
    {
        // This must be read before yht_destroy, which zeroes the table and with it the bucket
        // count.
        bool resized = head_buckets(&ht) != initial_buckets_;

        yht_destroy(&ht);
        /* Maps replaced by resizes are freed by the call_rcu thread. */
        if (resized) {
            drain_call_rcu();
        }
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    /* Inserts item i of a pool of n items, all with the given hash. */
    void fill(std::vector<Item> &items, uint32_t hash)
    {
        // The table keeps the addresses of the vector's elements, so the vector must not be
        // resized once it is filled.
        for (size_t i = 0; i < items.size(); i++) {
            items[i] = {(uint32_t)i, hash};
            ASSERT_TRUE(yht_insert(&ht, &items[i], hash, nullptr));
        }
    }

    Item *lookup(uint32_t key, uint32_t hash)
    {
        // The candidate only supplies the key for the comparison; what comes back is the stored
        // item, or null.
        Item candidate = {key, hash};
        // The read lock ends on return, yet the pointer stays usable because the test, not the
        // table, owns the items.
        RCU_READ_LOCK_GUARD();
        return static_cast<Item *>(yht_lookup(&ht, &candidate, hash));
    }

    /* Keys in iteration order: head buckets in order, each chain slot by slot. */
    std::vector<uint32_t> keys()
    {
        std::vector<uint32_t> keys;
        // The callback captures nothing, as it is passed as a plain function; the vector travels
        // through the user pointer instead.
        yht_iter(
            &ht,
            [](void *p, uint32_t hash, void *up) {
                EXPECT_EQ(static_cast<Item *>(p)->hash, hash);
                static_cast<std::vector<uint32_t> *>(up)->push_back(
                    static_cast<Item *>(p)->key);
            },
            &keys);
        return keys;
    }

    struct yht ht;

private:
    size_t initial_buckets_;
};

void expect_dist(const struct ydist *dist,
                 std::initializer_list<std::pair<double, uint64_t>> expected)
{
    // Stops here on a wrong count, before the loop indexes past the stored entries.
    ASSERT_EQ(dist->n, expected.size());
    size_t i = 0;
    for (const auto &[x, count] : expected) {
        EXPECT_DOUBLE_EQ(dist->entries[i].x, x) << "entry " << i;
        EXPECT_EQ(dist->entries[i].count, count) << "entry " << i;
        i++;
    }
}

TEST(yht, head_buckets_for_expected_elements)
{
    // A bucket holds four entries. The element count is divided by four, rounding down, and the
    // quotient is raised to a power of two: 11 / 4 = 2 gives 2 buckets, 12 / 4 = 3 gives 4, and
    // 100 / 4 = 25 gives 32.
    const std::pair<size_t, size_t> cases[] = {
        {0, 1}, {7, 1}, {8, 2}, {11, 2}, {12, 4}, {19, 4}, {20, 8}, {100, 32},
    };
    for (const auto &[n_elems, n_buckets] : cases) {
        Table t(n_elems);
        EXPECT_EQ(head_buckets(&t.ht), n_buckets) << n_elems << " elements";
    }
}

TEST(yht, fifth_insert_chains_overflow_bucket_ninth_grows)
{
    Table t(0, YHT_MODE_AUTO_RESIZE);
    Item items[9];

    for (uint32_t i = 0; i < 9; i++) {
        items[i] = {i, i};
        ASSERT_TRUE(yht_insert(&t.ht, &items[i], i, nullptr));
        Stats stats(&t.ht);
        // In the chain distribution x is a chain's length in buckets and the count is how many
        // chains have it, so {2, 1} means one chain of two buckets.
        if (i < 4) {
            expect_dist(&stats.s.chain, {{1, 1}});
        } else if (i < 8) {
            /* The fifth entry opened the first overflow bucket: no growth yet. */
            EXPECT_EQ(stats.s.n_head_buckets, 1u);
            expect_dist(&stats.s.chain, {{2, 1}});
        } else {
            /* The second overflow bucket exceeds the threshold of 1. */
            EXPECT_EQ(stats.s.n_head_buckets, 2u);
            EXPECT_EQ(stats.s.n_entries, 9u);
            /* Even hashes (5 entries) and odd hashes (4) now fill separate chains. */
            expect_dist(&stats.s.chain, {{1, 1}, {2, 1}});
        }
    }
    // Growth moved the entries to a new map, so each must still be found under its own hash.
    for (uint32_t i = 0; i < 9; i++) {
        EXPECT_EQ(t.lookup(i, i), &items[i]);
    }
}

TEST(yht, without_auto_resize_chains_keep_growing)
{
    Table t(0);
    std::vector<Item> items(9);

    t.fill(items, 0);
    Stats stats(&t.ht);
    EXPECT_EQ(stats.s.n_head_buckets, 1u);
    EXPECT_EQ(stats.s.n_entries, 9u);
    // Nine entries of one hash fill two buckets of four and start a third, all on the single head
    // bucket.
    expect_dist(&stats.s.chain, {{3, 1}});
}

TEST(yht, insert_of_equal_entry_reports_the_stored_one)
{
    Table t(16);
    Item stored = {1, 5};
    Item same_key = {1, 5};
    Item other_hash = {1, 6};
    void *existing = nullptr;

    // A successful insertion leaves existing alone. A refused one sets it to the entry already
    // stored, and the caller may pass null when that is of no interest.
    ASSERT_TRUE(yht_insert(&t.ht, &stored, 5, &existing));
    EXPECT_EQ(existing, nullptr);
    EXPECT_FALSE(yht_insert(&t.ht, &same_key, 5, &existing));
    EXPECT_EQ(existing, &stored);
    EXPECT_FALSE(yht_insert(&t.ht, &same_key, 5, nullptr));
    /* Equal by the comparison, but under another hash: a separate entry. */
    EXPECT_TRUE(yht_insert(&t.ht, &other_hash, 6, nullptr));
    EXPECT_EQ(t.lookup(1, 5), &stored);
    EXPECT_EQ(t.lookup(1, 6), &other_hash);
}

TEST(yht, lookup_needs_hash_and_comparison_to_match)
{
    Table t(16);
    Item item = {13, 7};

    ASSERT_TRUE(yht_insert(&t.ht, &item, 7, nullptr));
    EXPECT_EQ(t.lookup(13, 7), &item);
    EXPECT_EQ(t.lookup(3, 7), nullptr);
    EXPECT_EQ(t.lookup(13, 8), nullptr);
    /* Hash 0 meets the empty slots, whose hashes are 0 too. */
    EXPECT_EQ(t.lookup(13, 0), nullptr);

    /* The custom comparison replaces the table's: keys equal modulo 10. */
    Item candidate = {3, 7};
    // The guard holds the read lock to the end of the test, so the result is also checked inside
    // the read-side section.
    RCU_READ_LOCK_GUARD();
    void *found = yht_lookup_custom(&t.ht, &candidate, 7, [](const void *a, const void *b) {
        return static_cast<const Item *>(a)->key % 10 == static_cast<const Item *>(b)->key % 10;
    });
    EXPECT_EQ(found, &item);
}

TEST(yht, removal_moves_the_chains_last_entry_into_the_hole)
{
    struct Case {
        size_t n;
        uint32_t removed;
        std::vector<uint32_t> order;
    };
    // The order lists keys slot by slot, four to a bucket. With five entries, key 4 is alone in
    // the overflow bucket; removing key 2 moves it into slot 2, giving 0, 1, 4, 3. Moving just the
    // last entry keeps the chain without gaps.
    const Case cases[] = {
        {5, 0, {4, 1, 2, 3}}, /* last entry sits in the overflow bucket */
        {5, 4, {0, 1, 2, 3}}, /* the last entry itself */
        {5, 3, {0, 1, 2, 4}}, /* slot 3 with a used next bucket */
        {5, 2, {0, 1, 4, 3}},
        {4, 1, {0, 3, 2}},                /* within the head bucket */
        {4, 3, {0, 1, 2}},                /* slot 3 without a next bucket */
        {8, 2, {0, 1, 7, 3, 4, 5, 6}},    /* chain full up to its last slot */
        {9, 0, {8, 1, 2, 3, 4, 5, 6, 7}}, /* three buckets */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " entries, removing " << c.removed);
        Table t(0);
        std::vector<Item> items(c.n);
        t.fill(items, 0);

        EXPECT_TRUE(yht_remove(&t.ht, &items[c.removed], 0));
        EXPECT_EQ(t.keys(), c.order);
        EXPECT_EQ(t.lookup(c.removed, 0), nullptr);
        // A second removal finds nothing and reports false instead of failing.
        EXPECT_FALSE(yht_remove(&t.ht, &items[c.removed], 0));
    }
}

TEST(yht, removal_compares_by_address_and_keeps_chains)
{
    Table t(0);
    std::vector<Item> items(5);
    t.fill(items, 0);
    // The twin has the same key and hash but another address. A lookup would accept it as equal;
    // removal must not.
    Item twin = items[1];

    EXPECT_FALSE(yht_remove(&t.ht, &twin, 0));
    EXPECT_TRUE(yht_remove(&t.ht, &items[4], 0));
    /* The emptied overflow bucket stays linked. */
    Stats stats(&t.ht);
    expect_dist(&stats.s.chain, {{2, 1}});
    // Four entries remain in the eight slots of the two linked buckets, hence 0.5.
    expect_dist(&stats.s.occupancy, {{0.5, 1}});

    /* A new entry refills the hole left before it. */
    Item again = {4, 0};
    ASSERT_TRUE(yht_insert(&t.ht, &again, 0, nullptr));
    EXPECT_EQ(t.keys(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(yht, iter_remove_visits_every_entry_once)
{
    Table t(0);
    std::vector<Item> items(9);
    t.fill(items, 0);
    std::vector<int> visits(items.size());

    // Removal puts the chain's last entry into the hole, so the filled slot has to be looked at
    // again. Removing key 0 brings key 8 into slot 0; stepping on at once would skip it and leave
    // an even key behind.
    yht_iter_remove(
        &t.ht,
        [](void *p, uint32_t, void *up) {
            uint32_t key = static_cast<Item *>(p)->key;
            (*static_cast<std::vector<int> *>(up))[key]++;
            return key % 2 == 0;
        },
        &visits);
    EXPECT_EQ(visits, std::vector<int>(items.size(), 1));
    for (uint32_t key : t.keys()) {
        EXPECT_EQ(key % 2, 1u) << key;
    }
    // The odd keys 1, 3, 5 and 7 remain.
    EXPECT_EQ(t.keys().size(), 4u);
}

TEST(yht, iter_remove_all_empties_the_table)
{
    Table t(8, YHT_MODE_AUTO_RESIZE);
    Item items[20];
    size_t calls = 0;

    for (uint32_t i = 0; i < 20; i++) {
        // The hashes cycle through 0, 1 and 2, giving groups of 7, 7 and 6 entries, so the walk
        // crosses several chains that are longer than one bucket.
        items[i] = {i, i * 7 % 3};
        ASSERT_TRUE(yht_insert(&t.ht, &items[i], items[i].hash, nullptr));
    }
    yht_iter_remove(
        &t.ht,
        [](void *, uint32_t, void *up) {
            ++*static_cast<size_t *>(up);
            return true;
        },
        &calls);
    EXPECT_EQ(calls, 20u);
    EXPECT_TRUE(t.keys().empty());
    Stats stats(&t.ht);
    EXPECT_EQ(stats.s.n_entries, 0u);
    EXPECT_EQ(stats.s.n_used_head_buckets, 0u);
    for (uint32_t i = 0; i < 20; i++) {
        EXPECT_EQ(t.lookup(i, items[i].hash), nullptr);
    }
}

TEST(yht, reset_empties_and_keeps_size)
{
    Table t(100);
    std::vector<Item> items(10);
    t.fill(items, 3);

    // All ten entries share a hash and fill a chain of three buckets, so the reset has to clear
    // overflow buckets as well as the head. The items themselves are untouched, and one is
    // inserted again below.
    yht_reset(&t.ht);
    EXPECT_TRUE(t.keys().empty());
    EXPECT_EQ(t.lookup(0, 3), nullptr);
    EXPECT_EQ(head_buckets(&t.ht), 32u);
    ASSERT_TRUE(yht_insert(&t.ht, &items[0], 3, nullptr));
    EXPECT_EQ(t.lookup(0, 3), &items[0]);
}

TEST(yht, resize_changes_map_only_for_another_bucket_count)
{
    Table t(0);
    Item items[3];
    for (uint32_t i = 0; i < 3; i++) {
        // The hashes 0, 11 and 22 share the only bucket at first and spread out once there are 32.
        items[i] = {i, i * 11};
        ASSERT_TRUE(yht_insert(&t.ht, &items[i], items[i].hash, nullptr));
    }

    // Three elements still need one bucket, so nothing is replaced and the call returns false.
    EXPECT_FALSE(yht_resize(&t.ht, 3));
    EXPECT_EQ(head_buckets(&t.ht), 1u);
    EXPECT_EQ(t.keys().size(), 3u);

    EXPECT_TRUE(yht_resize(&t.ht, 100));
    EXPECT_EQ(head_buckets(&t.ht), 32u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(t.lookup(i, items[i].hash), &items[i]);
    }

    /* Shrinking works too. */
    EXPECT_TRUE(yht_resize(&t.ht, 8));
    EXPECT_EQ(head_buckets(&t.ht), 2u);
    EXPECT_EQ(t.keys().size(), 3u);
}

TEST(yht, reset_size_empties_and_replaces_map_when_count_differs)
{
    Table t(100);
    std::vector<Item> items(5);
    t.fill(items, 9);

    // The result tells whether the map was replaced, not whether entries were dropped: 100
    // elements again need 32 buckets, so it is false although the table is now empty.
    EXPECT_FALSE(yht_reset_size(&t.ht, 100));
    EXPECT_EQ(head_buckets(&t.ht), 32u);
    EXPECT_TRUE(t.keys().empty());

    // The same items can go in again because the reset left no entry pointing at them.
    t.fill(items, 9);
    EXPECT_TRUE(yht_reset_size(&t.ht, 0));
    EXPECT_EQ(head_buckets(&t.ht), 1u);
    EXPECT_TRUE(t.keys().empty());
    EXPECT_EQ(t.lookup(0, 9), nullptr);
}

TEST(yht, statistics_of_one_partly_filled_chain)
{
    Table t(12);
    // With four head buckets the low two bits of the hash choose one, and 1, 5 and 9 all choose
    // bucket 1.
    Item items[3] = {{0, 1}, {1, 5}, {2, 9}};
    for (Item &item : items) {
        ASSERT_TRUE(yht_insert(&t.ht, &item, item.hash, nullptr));
    }

    Stats stats(&t.ht);
    EXPECT_EQ(stats.s.n_head_buckets, 4u);
    EXPECT_EQ(stats.s.n_used_head_buckets, 1u);
    EXPECT_EQ(stats.s.n_entries, 3u);
    // Empty head buckets are left out of the chain lengths but counted in the occupancy: three at
    // 0.0, and one with 3 of 4 slots used.
    expect_dist(&stats.s.chain, {{1, 1}});
    expect_dist(&stats.s.occupancy, {{0.0, 3}, {0.75, 1}});
}

TEST(yht, statistics_of_a_table_never_initialised)
{
    struct yht ht;
    memset(&ht, 0, sizeof(ht));

    // A zeroed table has no map to read. The distributions must come out initialised even so,
    // because the Stats destructor destroys them.
    Stats stats(&ht);
    EXPECT_EQ(stats.s.n_head_buckets, 0u);
    EXPECT_EQ(stats.s.n_used_head_buckets, 0u);
    EXPECT_EQ(stats.s.n_entries, 0u);
    EXPECT_EQ(stats.s.chain.n, 0u);
    EXPECT_EQ(stats.s.occupancy.n, 0u);
}

TEST(yht, destroy_zeroes_the_table)
{
    struct yht ht;
    struct yht zero;
    Item items[6];

    // memset clears padding bytes too, which the memcmp below compares along with the fields.
    memset(&zero, 0, sizeof(zero));
    yht_init(&ht, item_cmp, 0, 0);
    // Six entries of one hash need an overflow bucket, so destruction has a chain to deal with,
    // not just the head.
    for (uint32_t i = 0; i < 6; i++) {
        items[i] = {i, 0};
        ASSERT_TRUE(yht_insert(&ht, &items[i], 0, nullptr));
    }
    yht_destroy(&ht);
    EXPECT_EQ(memcmp(&ht, &zero, sizeof(ht)), 0);
}

/* Counts the calls that reach the replaceable mutex functions. */
int lock_calls;
int trylock_calls;

// Forwards to the real function after counting, so the mutex is truly held when the table later
// unlocks it.
void counting_lock(YovaMutex *mutex, const char *file, int line)
{
    lock_calls++;
    yova_mutex_lock_impl(mutex, file, line);
}

int counting_trylock(YovaMutex *mutex, const char *file, int line)
{
    trylock_calls++;
    // The result is passed on because the table must know whether it got the lock.
    return yova_mutex_trylock_impl(mutex, file, line);
}

class YhtLockMode : public testing::TestWithParam<unsigned int> {
protected:
    void SetUp() override
    {
        // The counters and the function pointers are globals shared by both parameter runs, so
        // each run starts from zero.
        lock_calls = trylock_calls = 0;
        yova_mutex_lock_func = counting_lock;
        yova_mutex_trylock_func = counting_trylock;
    }
    void TearDown() override
    {
        // Without this, later tests in the same process would go on locking through the counting
        // functions.
        yova_mutex_lock_func = yova_mutex_lock_impl;
        yova_mutex_trylock_func = yova_mutex_trylock_impl;
    }
};

TEST_P(YhtLockMode, raw_mutexes_bypass_the_replaceable_functions)
{
    unsigned int mode = GetParam();
    bool raw = mode & YHT_MODE_RAW_MUTEXES;
    Table t(0, mode | YHT_MODE_AUTO_RESIZE);
    std::vector<Item> items(9);

    /* The ninth entry grows the table through a try-lock. */
    t.fill(items, 0);
    EXPECT_EQ(head_buckets(&t.ht), 2u);
    // The table must grow exactly once here: the fill stops at the ninth entry, the first to need
    // a second overflow bucket.
    EXPECT_EQ(trylock_calls, raw ? 0 : 1);

    EXPECT_TRUE(yht_resize(&t.ht, 100));
    // An explicit resize takes the lock with a plain, waiting lock. A count of 1 also shows that
    // the growth during the fill did not use it.
    EXPECT_EQ(lock_calls, raw ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(yht, YhtLockMode, testing::Values(0u, YHT_MODE_RAW_MUTEXES));

TEST(yhtDeathTest, init_without_comparison_aborts)
{
    struct yht ht;
    // The call runs in a child process, so the uninitialised table in this one is never touched.
    // The text is a pattern that must match the child's error output.
    EXPECT_DEATH(yht_init(&ht, nullptr, 0, 0), "cmp");
}

TEST(yhtDeathTest, null_pointers_cannot_be_stored_or_removed)
{
    Table t(0);
    // Each dot matches whatever single character encloses p in the assertion message. The abort
    // happens in a child process, so this table is still intact for the second check and its
    // destructor.
    EXPECT_DEATH(yht_insert(&t.ht, nullptr, 0, nullptr), "Assertion .p. failed");
    EXPECT_DEATH(yht_remove(&t.ht, nullptr, 0), "Assertion .p. failed");
}

} // namespace

} // namespace yht_test
