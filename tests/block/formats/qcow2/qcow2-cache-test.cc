/*
 * The qcow2 metadata table cache over a logged file node: borrowing and
 * giving back, which slot a miss takes, eviction with its write order
 * between the two caches, write-back errors, cleaning, emptying,
 * discarding, the whole pages it gives back to the host (seen through the
 * host-OS seam's madvise), its programming errors, and a differential run
 * against a reference model written as plain linear scans over the slots,
 * which the cache's offset-to-slot index must answer exactly like.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/death-text.h"
#include "tests/support/host-os.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"

namespace qcow2_cache_test {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

/* Every range given back through the seam's madvise, as (address, length). */
std::vector<std::pair<uintptr_t, size_t>> released;

// Stands in for madvise behind the host-OS seam: it notes the range in released, then makes the
// real call with the same arguments, so the pages are really dropped and the caller gets the real
// result.
int record_madvise(void *addr, size_t len, int advice)
{
    EXPECT_EQ(advice, MADV_DONTNEED);
    released.emplace_back((uintptr_t)addr, len);
    return madvise(addr, len, advice);
}

constexpr uint64_t BASE = 1 << 16; /* first offset past the header cluster */

// Fixture for all the tests here, the model run included. It opens a node whose file driver logs
// its calls, so that a test can compare both the slots and the exact I/O that led to them.
class Qcow2Cache : public Qcow2NodeTest {
protected:
    // The madvise hook goes in last, after the node is open and released is empty. released lives
    // outside the fixture and would otherwise carry ranges over from the previous test.
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        test_block_driver_fill(proto_.get(), "bdrv_co_debug_event");
        open_node(16);
        released.clear();
        yova_host_os.madvise = record_madvise;
    }

    ::Qcow2Cache *l2() { return s()->l2_table_cache; }
    ::Qcow2Cache *rc() { return s()->refcount_block_cache; }

    // Works out the address from the slot number alone, without asking the cache, so it also
    // serves for slots that are empty.
    uint8_t *table_of(::Qcow2Cache *c, int i)
    {
        return (uint8_t *)c->tables + i * c->table_size;
    }

    /* An offset at or after from whose scan starts at slot start. */
    static uint64_t offset_starting_at(::Qcow2Cache *c, int start, uint64_t from = BASE)
    {
        // The start slot is the table number times 4, modulo the slot count. With 7 slots of 512
        // bytes, BASE is table 128 and starts at 512 % 7 = 1; the next table starts at 5, then 2,
        // 6, 3, 0, 4. Every slot can be reached only when the count is odd: with 4 slots each
        // offset starts at slot 0, and asking for another start ends in the failure below.
        for (uint64_t o = from; o < from + 4 * c->size * c->table_size; o += c->table_size) {
            if ((o / c->table_size * 4) % c->size == (uint64_t)start) {
                return o;
            }
        }
        ADD_FAILURE() << "no offset starts at slot " << start << " of " << c->size;
        return from;
    }

    /* The file node's calls without the write path's own debug events. */
    std::vector<std::string> steps()
    {
        // Drops the debug events whose name begins with pwritev, so that the expected lists hold
        // the cache's own events and the real reads, writes and flushes.
        std::vector<std::string> out;
        for (const std::string &c : file_calls()) {
            if (c.rfind("bdrv_co_debug_event(file, pwritev", 0) != 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    /* get then put, answering the slot the table went to. */
    int touch(::Qcow2Cache *c, uint64_t offset)
    {
        // Because the put follows at once, an otherwise idle slot ends with ref 0 and the newest
        // last_use. Tests use the order of their touch calls to set the order of eviction.
        void *t = nullptr;
        EXPECT_EQ(qcow2_cache_get(q_, c, offset, &t), 0);
        int i = qcow2_cache_get_table_idx(c, t);
        qcow2_cache_put(c, &t);
        return i;
    }

    ScopedHostOs host_;
};

TEST_F(Qcow2Cache, two_gets_of_one_offset_share_the_table_until_both_puts)
{
    make_caches(7, 512, 4);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &a), 0);
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &b), 0);
    // The second get is a hit: same pointer, ref 2, and a single read in the log below.
    EXPECT_EQ(a, b);
    int i = qcow2_cache_get_table_idx(l2(), a);
    EXPECT_EQ(l2()->entries[i].ref, 2);
    EXPECT_THAT(steps(), ElementsAre("bdrv_co_debug_event(file, l2_load)",
                                     "bdrv_co_preadv_part(file, 65536, 512, 0, 1, 0x0)"));
    qcow2_cache_put(l2(), &a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(l2()->entries[i].ref, 1);
    // A put that leaves another borrower does not stamp the slot. last_use and use_counter move
    // only when ref falls to 0, which is why two puts end with a counter of 1.
    EXPECT_EQ(l2()->entries[i].last_use, 0u);
    qcow2_cache_put(l2(), &b);
    EXPECT_EQ(l2()->entries[i].ref, 0);
    EXPECT_EQ(l2()->entries[i].last_use, 1u);
    EXPECT_EQ(l2()->use_counter, 1u);
}

TEST_F(Qcow2Cache, a_miss_takes_the_first_empty_slot_from_the_offset_start_and_wraps)
{
    make_caches(7, 512, 4);
    // The first three offsets all start at slot 5. An empty slot has last_use 0 and so beats slots
    // that were already released: o1 takes 5, o2 passes it for 6, and o3 passes both and wraps to
    // 0.
    uint64_t o1 = offset_starting_at(l2(), 5);
    uint64_t o2 = offset_starting_at(l2(), 5, o1 + 512);
    uint64_t o3 = offset_starting_at(l2(), 5, o2 + 512);
    uint64_t o4 = offset_starting_at(l2(), 3);
    EXPECT_EQ(touch(l2(), o1), 5);
    EXPECT_EQ(touch(l2(), o2), 6);
    EXPECT_EQ(touch(l2(), o3), 0);
    EXPECT_EQ(touch(l2(), o4), 3);
    /* A hit stays where it is, whatever its start says. */
    EXPECT_EQ(touch(l2(), o2), 6);
}

TEST_F(Qcow2Cache, equal_last_use_goes_to_the_first_slot_in_scan_order)
{
    make_caches(7, 512, 4);
    for (int i = 0; i < 7; i++) {
        // These offsets begin 128 tables above BASE, while the searches further down begin at BASE
        // and look at no more than 28 tables. The later offsets are therefore new to the cache and
        // must miss. After this loop slots 0 to 6 hold last_use 1 to 7.
        ASSERT_EQ(touch(l2(), offset_starting_at(l2(), i, BASE + 64 * 1024)), i);
    }
    /* Discarding is how a used slot gets last_use 0 again, beside emptying and cleaning. */
    qcow2_cache_discard(l2(), table_of(l2(), 2));
    qcow2_cache_discard(l2(), table_of(l2(), 5));
    // Slots 2 and 5 both have last_use 0. A scan from 4 meets 5 first and a tie does not replace
    // it, so 5 is taken; the scan from 6 below wraps and meets 2 first.
    EXPECT_EQ(touch(l2(), offset_starting_at(l2(), 4)), 5);
    qcow2_cache_discard(l2(), table_of(l2(), 5));
    EXPECT_EQ(touch(l2(), offset_starting_at(l2(), 6)), 2);
    uint64_t o = offset_starting_at(l2(), 3);
    // Slot 2 was just stamped 9, which leaves slot 5 as the one slot with last_use 0.
    EXPECT_EQ(touch(l2(), o), 5);
    /* With no slot at last_use 0 left, the least recently released one goes: slot 0. */
    EXPECT_EQ(touch(l2(), offset_starting_at(l2(), 3, o + 512)), 0);
}

TEST_F(Qcow2Cache, an_unaligned_get_signals_corruption_and_changes_no_slot)
{
    struct Case {
        bool l2;
        const char *name;
    } cases[] = {{true, "L2 table"}, {false, "refcount block"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already opened a node, and the first case leaves the corrupt bit set in its
        // state, so each case closes the node and opens it again before making its caches.
        close_node();
        open_node(16);
        make_caches(4, 512, 4);
        ::Qcow2Cache *cache = c.l2 ? l2() : rc();
        // Fills one slot first, so that the comparison below covers an occupied slot as well as
        // empty ones.
        touch(cache, c.l2 ? BASE : 2 * BASE);
        std::vector<Qcow2CacheEntry> before(cache->entries, cache->entries + cache->size);
        // Each offset is aligned to 512 bytes or less but not to the table size of its cache: 256
        // past a 512-byte L2 table, and 512 past a 65536-byte refcount block.
        uint64_t bad = c.l2 ? BASE + 256 : 2 * BASE + 512;
        CapturedOutput err(STDERR_FILENO);
        void *t = nullptr;
        EXPECT_EQ(qcow2_cache_get(q_, cache, bad, &t), -EIO);
        EXPECT_EQ(t, nullptr);
        std::string message = string_printf(QCOW2_MSG_CACHE_UNALIGNED, c.name, bad);
        EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_MARKING_CORRUPT, message.c_str()));
        EXPECT_EQ(memcmp(before.data(), cache->entries, sizeof(Qcow2CacheEntry) * cache->size),
                  0);
        EXPECT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_CORRUPT);
    }
}

TEST_F(Qcow2Cache, evicting_a_dirty_slot_writes_its_dependency_and_flushes_first)
{
    // With one slot in each cache, the next miss has no choice but to evict the dirty table.
    make_caches(1, 512, 1);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, rc(), 3 * BASE, &t), 0);
    qcow2_cache_entry_mark_dirty(rc(), t);
    qcow2_cache_put(rc(), &t);
    ASSERT_EQ(qcow2_cache_get(q_, l2(), 2 * BASE, &t), 0);
    qcow2_cache_entry_mark_dirty(l2(), t);
    qcow2_cache_put(l2(), &t);
    // Records that the refcount block must be on disk before any L2 table is written. The log is
    // cleared after this, so it shows only what the eviction does.
    ASSERT_EQ(qcow2_cache_set_dependency(q_, l2(), rc()), 0);
    test_block_calls_clear();

    // The miss evicts the L2 table at 131072. The refcount block at 196608 has to go out and be
    // flushed before that table is written, or a crash could leave an L2 table on disk ahead of
    // the refcounts it relies on. The new table is read last, once the slot is free.
    ASSERT_EQ(qcow2_cache_get(q_, l2(), 2 * BASE + 512, &t), 0);
    qcow2_cache_put(l2(), &t);
    EXPECT_THAT(steps(), ElementsAre("bdrv_co_debug_event(file, refblock_update_part)",
                                     "bdrv_co_pwritev_part(file, 196608, 65536, 0, 1, 0x0)",
                                     "bdrv_co_flush_to_disk(file)",
                                     "bdrv_co_debug_event(file, l2_update)",
                                     "bdrv_co_pwritev_part(file, 131072, 512, 0, 1, 0x0)",
                                     "bdrv_co_debug_event(file, l2_load)",
                                     "bdrv_co_preadv_part(file, 131584, 512, 0, 1, 0x0)"));
    // The flush has satisfied the dependency, so it is dropped and the next eviction need not
    // flush again.
    EXPECT_EQ(l2()->dependency, nullptr);
    EXPECT_FALSE(rc()->entries[0].dirty);

    /* Without a dependency, eviction writes the dirty slot alone. */
    ASSERT_EQ(qcow2_cache_get(q_, l2(), 2 * BASE + 512, &t), 0);
    // The table at 131584 is already in the slot, so the get above was a hit and did no I/O.
    // Marking it dirty makes the touch below write it back before it reads 131072.
    qcow2_cache_entry_mark_dirty(l2(), t);
    qcow2_cache_put(l2(), &t);
    test_block_calls_clear();
    touch(l2(), 2 * BASE);
    EXPECT_THAT(steps(), ElementsAre("bdrv_co_debug_event(file, l2_update)",
                                     "bdrv_co_pwritev_part(file, 131584, 512, 0, 1, 0x0)",
                                     "bdrv_co_debug_event(file, l2_load)",
                                     "bdrv_co_preadv_part(file, 131072, 512, 0, 1, 0x0)"));
}

TEST_F(Qcow2Cache, a_failed_eviction_keeps_the_victim_and_a_failed_read_leaves_the_slot_empty)
{
    make_caches(1, 512, 1);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &t), 0);
    qcow2_cache_entry_mark_dirty(l2(), t);
    qcow2_cache_put(l2(), &t);
    {
        Qcow2FileFaults faults(proto_.get());
        faults.writes = {-ENOSPC};
        EXPECT_EQ(qcow2_cache_get(q_, l2(), BASE + 512, &t), -ENOSPC);
        // The write-back comes before any change to the slot, so its failure leaves the old table
        // in place, still dirty and still found by its offset. No change is lost.
        EXPECT_EQ(l2()->entries[0].offset, (int64_t)BASE);
        EXPECT_TRUE(l2()->entries[0].dirty);
        EXPECT_EQ(qcow2_cache_is_table_offset(l2(), BASE), table_of(l2(), 0));

        // The scripted write error is used up, so this time the write-back succeeds and it is the
        // read that fails.
        faults.reads = {-EIO};
        EXPECT_EQ(qcow2_cache_get(q_, l2(), BASE + 512, &t), -EIO);
    }
    // The slot gives up its old offset before the read begins, since the read overwrites the old
    // contents. After a failed read neither offset may be found: BASE is gone and BASE + 512 never
    // arrived.
    EXPECT_EQ(l2()->entries[0].offset, 0);
    EXPECT_FALSE(l2()->entries[0].dirty);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), BASE), nullptr);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), BASE + 512), nullptr);
}

TEST_F(Qcow2Cache, cache_write_tries_every_slot_and_prefers_enospc)
{
    struct Case {
        // Results of the writes of slot 0 and slot 1, then what the whole call returns. A later
        // error replaces an earlier one unless the earlier one is -ENOSPC: -EIO then -EINVAL gives
        // -EINVAL, but -ENOSPC then -EIO stays -ENOSPC. A 0 lets that write succeed.
        int first, second, expected;
    } cases[] = {
        {-ENOSPC, -EIO, -ENOSPC},
        {-EIO, -ENOSPC, -ENOSPC},
        {-EIO, -EINVAL, -EINVAL},
        {0, -EIO, -EIO},
    };
    make_caches(3, 512, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        void *a = nullptr, *b = nullptr;
        ASSERT_EQ(qcow2_cache_get(q_, l2(), offset_starting_at(l2(), 0), &a), 0);
        ASSERT_EQ(qcow2_cache_get(q_, l2(), offset_starting_at(l2(), 1), &b), 0);
        // Slots are written in index order, so the scripted results match the case only if a sits
        // in slot 0 and b in slot 1. In later rounds both offsets are hits and keep those slots.
        ASSERT_EQ(qcow2_cache_get_table_idx(l2(), a), 0);
        qcow2_cache_entry_mark_dirty(l2(), a);
        qcow2_cache_entry_mark_dirty(l2(), b);
        qcow2_cache_put(l2(), &a);
        qcow2_cache_put(l2(), &b);
        test_block_calls_clear();
        {
            Qcow2FileFaults faults(proto_.get());
            faults.writes = {c.first, c.second};
            EXPECT_EQ(qcow2_cache_write(q_, l2()), c.expected);
            // An empty queue shows that the second write was tried even though the first one
            // failed.
            EXPECT_TRUE(faults.writes.empty());
        }
        EXPECT_EQ(l2()->entries[0].dirty, c.first != 0);
        EXPECT_EQ(l2()->entries[1].dirty, c.second != 0);
        /* The slots that failed stayed dirty and go out now. */
        EXPECT_EQ(qcow2_cache_write(q_, l2()), 0);
        EXPECT_FALSE(l2()->entries[0].dirty);
        EXPECT_FALSE(l2()->entries[1].dirty);
    }
}

TEST_F(Qcow2Cache, flush_does_not_flush_the_file_when_a_write_failed)
{
    make_caches(2, 512, 1);
    void *a = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &a), 0);
    qcow2_cache_entry_mark_dirty(l2(), a);
    qcow2_cache_put(l2(), &a);
    test_block_calls_clear();
    {
        Qcow2FileFaults faults(proto_.get());
        faults.writes = {-EIO};
        EXPECT_EQ(qcow2_cache_flush(q_, l2()), -EIO);
    }
    // Flushing the file after a failed write would suggest that the tables are on stable storage.
    // The error is returned first, and the slot stays dirty for the second call, which writes it
    // and then flushes.
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_flush"), IsEmpty());
    EXPECT_EQ(qcow2_cache_flush(q_, l2()), 0);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_flush"),
                ElementsAre("bdrv_co_flush_to_disk(file)"));
}

TEST_F(Qcow2Cache, two_cleanings_empty_idle_clean_slots_and_spare_the_rest)
{
    make_caches(7, 512, 1);
    for (int i = 0; i < 6; i++) {
        // Each offset lands in the slot of the same number because that slot is still empty when
        // its scan starts there. Slot 6 stays unused.
        ASSERT_EQ(touch(l2(), offset_starting_at(l2(), i)), i);
    }
    void *dirty = nullptr, *held = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), offset_starting_at(l2(), 4), &dirty), 0);
    qcow2_cache_entry_mark_dirty(l2(), dirty);
    qcow2_cache_put(l2(), &dirty);
    ASSERT_EQ(qcow2_cache_get(q_, l2(), offset_starting_at(l2(), 5), &held), 0);

    // A cleaning empties slots whose last_use is at or below clean_mark, the use_counter noted by
    // the cleaning before. The mark is still 0 here and the used slots have stamps from 1 up, so
    // this one only moves the mark to 7.
    qcow2_cache_clean_unused(l2());
    for (int i = 0; i < 6; i++) {
        EXPECT_NE(l2()->entries[i].offset, 0) << i;
    }
    EXPECT_EQ(l2()->clean_mark, l2()->use_counter);
    touch(l2(), offset_starting_at(l2(), 1)); /* released after the first cleaning */

    // Slots 0, 2 and 3 carry stamps 1, 3 and 4, at or below the mark of 7, and are emptied. Slot 1
    // was stamped 8 by the touch above and stays.
    qcow2_cache_clean_unused(l2());
    EXPECT_EQ(l2()->entries[0].offset, 0);
    EXPECT_NE(l2()->entries[1].offset, 0);
    EXPECT_EQ(l2()->entries[2].offset, 0);
    EXPECT_EQ(l2()->entries[3].offset, 0);
    EXPECT_NE(l2()->entries[4].offset, 0); /* dirty */
    EXPECT_NE(l2()->entries[5].offset, 0); /* borrowed */
    EXPECT_EQ(l2()->entries[0].last_use, 0u);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), offset_starting_at(l2(), 0)), nullptr);
    // qcow2_cache_destroy asserts that no table is borrowed, so the held one goes back before the
    // test ends.
    qcow2_cache_put(l2(), &held);
}

TEST_F(Qcow2Cache, emptying_writes_flushes_and_forgets_or_forgets_nothing)
{
    make_caches(4, 512, 1);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &t), 0);
    memset(t, 0x5a, 512);
    qcow2_cache_entry_mark_dirty(l2(), t);
    qcow2_cache_put(l2(), &t);
    touch(l2(), BASE + 512);
    test_block_calls_clear();
    {
        Qcow2FileFaults faults(proto_.get());
        faults.writes = {-EIO};
        EXPECT_EQ(qcow2_cache_empty(q_, l2()), -EIO);
    }
    // A failed write must leave everything in place, the clean second table and the use counter
    // included, since the dirty table exists nowhere else.
    EXPECT_NE(qcow2_cache_is_table_offset(l2(), BASE), nullptr);
    EXPECT_NE(qcow2_cache_is_table_offset(l2(), BASE + 512), nullptr);
    EXPECT_EQ(l2()->use_counter, 2u);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_flush"), IsEmpty());

    test_block_calls_clear();
    // Set by hand to a value other than 0, to show that emptying restarts use_counter at 0 but
    // leaves clean_mark alone.
    l2()->clean_mark = 1;
    EXPECT_EQ(qcow2_cache_empty(q_, l2()), 0);
    EXPECT_THAT(steps(), ElementsAre("bdrv_co_debug_event(file, l2_update)",
                                     "bdrv_co_pwritev_part(file, 65536, 512, 0, 1, 0x0)",
                                     "bdrv_co_flush_to_disk(file)"));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(l2()->entries[i].offset, 0);
        EXPECT_EQ(l2()->entries[i].last_use, 0u);
    }
    EXPECT_EQ(l2()->use_counter, 0u);
    EXPECT_EQ(l2()->clean_mark, 1u);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), BASE), nullptr);
    // The pattern set through the borrowed pointer has reached the file, so the table was written
    // before it was forgotten.
    EXPECT_EQ(file_bytes()[BASE], 0x5a);
}

TEST_F(Qcow2Cache, a_discarded_dirty_table_is_read_again_from_the_file)
{
    make_caches(4, 512, 1);
    std::vector<uint8_t> old(512, 0x11);
    // The file holds 0x11 and the cached copy is changed to 0x22, so the bytes seen after the
    // discard tell which of the two was used.
    ASSERT_EQ(bdrv_pwrite(q_->file, BASE, 512, old.data(), (BdrvRequestFlags)0), 0);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &t), 0);
    memset(t, 0x22, 512);
    qcow2_cache_entry_mark_dirty(l2(), t);
    qcow2_cache_put(l2(), &t);
    // The put has set t to null, so the table's address is looked up again. The slot is idle by
    // now, which discarding requires.
    void *cached = qcow2_cache_is_table_offset(l2(), BASE);
    ASSERT_NE(cached, nullptr);
    qcow2_cache_discard(l2(), cached);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), BASE), nullptr);
    test_block_calls_clear();

    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &t), 0);
    EXPECT_EQ(memcmp(t, old.data(), 512), 0);
    qcow2_cache_put(l2(), &t);
    // The discard must clear the dirty flag along with the offset. If the flag survived, this call
    // would write the table after it was read back.
    EXPECT_EQ(qcow2_cache_write(q_, l2()), 0);
    EXPECT_THAT(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwritev"), IsEmpty());
}

TEST_F(Qcow2Cache, released_ranges_cover_whole_pages_only)
{
    const size_t page = getpagesize();
    make_caches(17, 512, 1);
    uintptr_t base = (uintptr_t)l2()->tables;
    ASSERT_EQ(base % page, 0u) << "tables are aligned for the file node";
    // With 4096-byte pages this is 8 tables to a page, and the 17 tables take 8704 bytes: two
    // whole pages and 512 bytes more.
    const int per_page = page / 512;

    /* One small table alone gives nothing back. */
    touch(l2(), offset_starting_at(l2(), 0));
    qcow2_cache_discard(l2(), table_of(l2(), 0));
    EXPECT_THAT(released, IsEmpty());

    /* A page's worth of cleanable neighbours that straddles two pages gives nothing back. */
    for (int i = 1; i <= per_page; i++) {
        ASSERT_EQ(touch(l2(), offset_starting_at(l2(), i)), i);
    }
    // The first cleaning only moves the mark past the new stamps; the second empties slots 1 to 8.
    // They span bytes 512 to 4608, a page's worth in length, yet hold no whole aligned page.
    qcow2_cache_clean_unused(l2());
    qcow2_cache_clean_unused(l2());
    EXPECT_EQ(l2()->entries[1].offset, 0);
    EXPECT_THAT(released, IsEmpty());

    /* Slots 0 .. per_page - 1 cleaned together give back exactly the first page. */
    for (int i = 0; i < per_page; i++) {
        ASSERT_EQ(touch(l2(), offset_starting_at(l2(), i, 4 * BASE)), i);
    }
    qcow2_cache_clean_unused(l2());
    // Cleared between the two cleanings, so that the expected range can come only from the second,
    // which handles the neighbouring slots as one run.
    released.clear();
    qcow2_cache_clean_unused(l2());
    EXPECT_THAT(released, ElementsAre(std::make_pair(base, page)));
    released.clear();

    /* Emptying gives back every whole page of the tables at once. */
    EXPECT_EQ(qcow2_cache_empty(q_, l2()), 0);
    // All 17 tables go as one range, rounded down to whole pages: 8704 bytes become 8192 with
    // 4096-byte pages.
    EXPECT_THAT(released, ElementsAre(std::make_pair(base, (size_t)17 * 512 / page * page)));
}

TEST_F(Qcow2Cache, index_follows_every_change_of_a_slot_offset)
{
    make_caches(3, 512, 1);
    // Both offsets start at slot 0, so b finds it used and goes to slot 1. Their places in the
    // index thus differ from what their start slots alone would say.
    uint64_t a = offset_starting_at(l2(), 0), b = offset_starting_at(l2(), 0, a + 512);
    touch(l2(), a);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), a), table_of(l2(), 0));
    touch(l2(), b);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), b), table_of(l2(), 1));
    /* Offset 0 names the first empty slot, as a scan over the slots finds it. */
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), 0), table_of(l2(), 2));
    uint64_t c = offset_starting_at(l2(), 2, b + 512);
    touch(l2(), c);
    // All three slots are in use now, so no slot has offset 0 and the lookup finds nothing.
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), 0), nullptr);
    /* The fourth table evicts the least recently released one (a, in slot 0). */
    uint64_t d = offset_starting_at(l2(), 1, c + 512);
    // The scan starts at slot 1, but the stamps are 2, 3 and 1 in the order 1, 2, 0, so slot 0
    // wins. The index must drop a and learn d without disturbing b and c.
    EXPECT_EQ(touch(l2(), d), 0);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), a), nullptr);
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), d), table_of(l2(), 0));
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), b), table_of(l2(), 1));
    EXPECT_EQ(qcow2_cache_is_table_offset(l2(), c), table_of(l2(), 2));
}

/* ---- Programming errors ---- */

using Qcow2CacheDeathTest = Qcow2Cache;

// GoogleTest runs suites whose name ends in DeathTest before the others, hence the alias of the
// fixture. Each EXPECT_DEATH statement runs in a child process, so the parent's cache is unchanged
// and one borrowed table serves the first three checks.
TEST_F(Qcow2CacheDeathTest, misuse_dies_with_its_assertion)
{
    // In this style the child starts the test program afresh and runs this test up to the
    // statement in question, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make_caches(4, 512, 1);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get(q_, l2(), BASE, &t), 0);
    EXPECT_DEATH(qcow2_cache_destroy(l2()), death_text("c->entries[i].ref == 0"));
    EXPECT_DEATH(qcow2_cache_empty(q_, l2()), death_text("c->entries[i].ref == 0"));
    EXPECT_DEATH(qcow2_cache_discard(l2(), t), death_text("c->entries[i].ref == 0"));
    // The put clears the pointer it is given, so a copy is needed to give the same table back
    // twice. The second put would take ref from 0 to -1.
    void *copy = t;
    qcow2_cache_put(l2(), &t);
    EXPECT_DEATH(qcow2_cache_put(l2(), &copy), death_text("c->entries[i].ref >= 0"));
    // The 4-slot cache has only slot 0 filled, by BASE, so slot 3 is empty and has nothing to
    // write.
    EXPECT_DEATH(qcow2_cache_entry_mark_dirty(l2(), table_of(l2(), 3)),
                 death_text("c->entries[i].offset != 0"));
    // Offset 0 is the mark of an empty slot and so cannot name a table.
    EXPECT_DEATH(qcow2_cache_get(q_, l2(), 0, &t), death_text("offset != 0"));
    // Points 8 bytes into slot 1: a valid slot number, but not the start of a table.
    void *inside = (uint8_t *)table_of(l2(), 1) + 8;
    EXPECT_DEATH(qcow2_cache_entry_mark_dirty(l2(), inside),
                 death_text("idx >= 0 && idx < c->size && table_offset % c->table_size == 0"));
}

/* ---- Against a model made of literal scans ---- */

/*
 * The cache as plain scans over its slots, with the same I/O outcomes
 * scripted: what the cache must do, slot for slot, without its index.
 */
struct CacheModel {
    std::vector<Qcow2CacheEntry> e; /* value-initialized: zero, padding included */
    int table_size;
    uint64_t use_counter = 0, clean_mark = 0;
    uintptr_t tables;
    // Scripted I/O results, one taken per read or write. The test queues the same values in the
    // file node's faults, so both sides meet the same errors at the same step.
    std::deque<int> reads, writes;
    std::vector<std::pair<uintptr_t, size_t>> released;
    // The trace lines the cache should print, with X in place of the coroutine pointer, which
    // differs from run to run.
    std::string trace;

    CacheModel(int size, int ts, uintptr_t t) : e(size), table_size(ts), tables(t) {}

    // An empty queue means success, so a test needs to script only the calls that fail.
    static int next(std::deque<int> &q)
    {
        int r = q.empty() ? 0 : q.front();
        if (!q.empty()) {
            q.pop_front();
        }
        return r;
    }
    void line(const char *what, int i)
    {
        trace += string_printf("qcow2_cache_%s co X is_l2_cache 1 index %d\n", what, i);
    }
    // Keeps only the whole pages inside the n tables from slot i. Take page-aligned tables of 512
    // bytes and 4096-byte pages: i = 1, n = 16 covers bytes 512 to 8704, skip is 3584, and the
    // page at 4096 is released. The test length > skip comes first because the unsigned difference
    // would wrap for a short range, such as one table of 512 bytes.
    void release(int i, int n)
    {
        uintptr_t page = getpagesize();
        uintptr_t t = tables + (uintptr_t)i * table_size;
        size_t length = (size_t)n * table_size;
        size_t skip = (t + page - 1) / page * page - t;
        if (length > skip && (length - skip) / page != 0) {
            released.emplace_back(t + skip, (length - skip) / page * page);
        }
    }
    // A clean or empty slot costs no write and no trace line. The line is added before the write,
    // so a failing write is traced too, and the slot then stays dirty.
    int entry_flush(int i)
    {
        if (!e[i].dirty || !e[i].offset) {
            return 0;
        }
        line("entry_flush", i);
        int r = next(writes);
        if (r < 0) {
            return r;
        }
        e[i].dirty = false;
        return 0;
    }
    // One pass over the ring looks for the offset and, on the way, for the idle slot with the
    // lowest last_use. The caller must leave at least one slot idle: with all of them borrowed, a
    // miss would have no victim.
    int get(uint64_t offset, bool read, int *slot)
    {
        trace +=
            string_printf("qcow2_cache_get co X is_l2_cache 1 offset 0x%lx read_from_disk %d\n",
                          offset, read);
        int size = e.size();
        int start = (offset / table_size * 4) % size;
        int victim = -1, hit = -1;
        for (int k = 0; k < size; k++) {
            int i = (start + k) % size;
            if ((uint64_t)e[i].offset == offset) {
                hit = i;
                break;
            }
            // The strict comparison makes the first slot in scan order win a tie. Empty slots
            // mostly have last_use 0 and so go before used ones.
            if (e[i].ref == 0 && (victim < 0 || e[i].last_use < e[victim].last_use)) {
                victim = i;
            }
        }
        if (hit < 0) {
            line("get_replace_entry", victim);
            int r = entry_flush(victim);
            if (r < 0) {
                return r;
            }
            line("get_read", victim);
            // Cleared before the read, so a failed read leaves an empty slot. last_use is not
            // touched, so that slot keeps its old stamp in the next search.
            e[victim].offset = 0;
            // With read false no scripted result is taken, though the get_read line above is
            // traced either way.
            if (read && (r = next(reads)) < 0) {
                return r;
            }
            e[victim].offset = offset;
            hit = victim;
        }
        e[hit].ref++;
        line("get_done", hit);
        *slot = hit;
        return 0;
    }
    void put(int i)
    {
        if (--e[i].ref == 0) {
            e[i].last_use = ++use_counter;
        }
    }
    // Goes on after a failure so that each slot gets its try. Once result is -ENOSPC it stays;
    // otherwise the last error counts.
    int write()
    {
        trace += "qcow2_cache_flush co X is_l2_cache 1\n";
        int result = 0;
        for (size_t i = 0; i < e.size(); i++) {
            int r = entry_flush(i);
            if (r < 0 && result != -ENOSPC) {
                result = r;
            }
        }
        return result;
    }
    // Gathers neighbouring cleanable slots into runs and releases each run as one range: eight
    // 512-byte tables can fill a page that none of them fills alone. The slot that ended a run is
    // already known not to be cleanable, so the outer loop steps past it.
    void clean()
    {
        int size = e.size();
        for (int i = 0; i < size;) {
            int run = 0;
            while (i < size && e[i].ref == 0 && !e[i].dirty && e[i].offset &&
                   e[i].last_use <= clean_mark) {
                e[i].offset = 0;
                e[i].last_use = 0;
                run++;
                i++;
            }
            if (run) {
                release(i - run, run);
            }
            i++;
        }
        clean_mark = use_counter;
    }
    // Stops before any change if a write fails. The caller must hold no borrowed table. No dirty
    // flag needs clearing, since the successful write has done that, and clean_mark is left as it
    // is.
    int empty()
    {
        int r = write();
        if (r) {
            return r;
        }
        for (Qcow2CacheEntry &x : e) {
            x.offset = 0;
            x.last_use = 0;
        }
        release(0, e.size());
        use_counter = 0;
        return 0;
    }
    void discard(int i)
    {
        e[i].offset = 0;
        e[i].last_use = 0;
        e[i].dirty = false;
        release(i, 1);
    }
    // Answers the lowest matching slot, so offset 0 gives the first empty one, or -1 when no slot
    // is empty.
    int is_table_offset(uint64_t offset)
    {
        for (size_t i = 0; i < e.size(); i++) {
            if ((uint64_t)e[i].offset == offset) {
                return i;
            }
        }
        return -1;
    }
};

// The parameter is the number of slots in the L2 cache.
class Qcow2CacheModel : public Qcow2Cache, public testing::WithParamInterface<int> {};

uint64_t cache_seed()
{
    const char *env = getenv("YOVA_TEST_SEED");
    // Base 0 lets the variable hold decimal or 0x-prefixed hexadecimal.
    return env ? strtoull(env, nullptr, 0) : std::random_device{}();
}

// Applies one random operation at a time to the cache and to the model, then compares the result,
// the slot, the faults used up, the whole slot array, the counters and the released ranges. The
// trace is compared once at the end.
TEST_P(Qcow2CacheModel, index_answers_as_the_linear_scans)
{
    const int size = GetParam();
    const uint64_t seed = cache_seed();
    printf("cache of %d slots, seed %lu (YOVA_TEST_SEED=%lu repeats it)\n", size, seed, seed);
    SCOPED_TRACE(string_printf("seed %lu", seed));
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return (int)(rng() % 100) < percent; };

    make_caches(size, 512, 1);
    ::Qcow2Cache *c = l2();
    CacheModel m(size, 512, (uintptr_t)c->tables);
    // Slightly more than twice as many offsets as slots, so that hits, misses and evictions all
    // occur. With 7 slots there are 17 offsets.
    const int domain = 2 * size + 3;
    auto random_offset = [&] { return BASE + 512 * (rng() % domain); };
    const int ops = std::max(600, 3 * size);
    // borrowed and tables run in step: entry k of each describes the same borrow, and a slot
    // borrowed twice appears twice.
    std::vector<int> borrowed; /* slots, one per borrow */
    std::vector<void *> tables;
    std::string real_trace;
    {
        Qcow2FileFaults faults(proto_.get());
        TraceCapture capture({"qcow2_cache_*"});
        for (int n = 0; n < ops && !HasFailure(); n++) {
            int op = rng() % 100;
            // Operations without a result leave both values at -2 and both slots at -1, so the
            // shared checks below hold for them as well.
            int want = -2, got = -2, want_slot = -1, got_slot = -1;
            auto fault = [&](std::deque<int> &real, std::deque<int> &model, int percent) {
                if (chance(percent)) {
                    int err = chance(50) ? -ENOSPC : -EIO;
                    real.push_back(err);
                    model.push_back(err);
                }
            };
            // At most size - 1 borrows are open at once, so a miss finds an idle slot. When a
            // branch's condition fails, the draw falls to a later branch: 60 with nothing borrowed
            // becomes a write.
            if (op < 50 && (int)borrowed.size() < size - 1) {
                bool read = op < 40;
                uint64_t o = random_offset();
                // These faults may go unused, for instance on a hit or when the victim is clean.
                // The queue sizes compared below show whether both sides used the same number.
                fault(faults.writes, m.writes, 10);
                fault(faults.reads, m.reads, 10);
                void *t = nullptr;
                got =
                    read ? qcow2_cache_get(q_, c, o, &t) : qcow2_cache_get_empty(q_, c, o, &t);
                want = m.get(o, read, &want_slot);
                if (got == 0) {
                    got_slot = qcow2_cache_get_table_idx(c, t);
                    borrowed.push_back(got_slot);
                    tables.push_back(t);
                }
                if (want != 0) {
                    want_slot = -1;
                }
            } else if (op < 72 && !borrowed.empty()) {
                size_t k = rng() % borrowed.size();
                // Only borrowed tables are marked dirty, so the slot is sure to hold a table.
                if (chance(40)) {
                    qcow2_cache_entry_mark_dirty(c, tables[k]);
                    m.e[borrowed[k]].dirty = true;
                } else {
                    qcow2_cache_put(c, &tables[k]);
                    m.put(borrowed[k]);
                    borrowed.erase(borrowed.begin() + k);
                    tables.erase(tables.begin() + k);
                }
            } else if (op < 76) {
                for (int k = 0; k < 3; k++) {
                    fault(faults.writes, m.writes, 15);
                }
                got = qcow2_cache_write(q_, c);
                want = m.write();
            } else if (op < 82) {
                qcow2_cache_clean_unused(c);
                // Cleaning returns nothing; its effects show in the slot array, clean_mark and the
                // released ranges.
                m.clean();
            } else if (op < 84 && borrowed.empty()) {
                // Reached only with nothing borrowed, since emptying asserts that every ref is 0.
                fault(faults.writes, m.writes, 20);
                got = qcow2_cache_empty(q_, c);
                want = m.empty();
            } else if (op < 90) {
                // The model picks the slot, so a lookup fault in the cache cannot steer the
                // choice. Borrowed slots are passed over because discarding one would hit an
                // assertion.
                int i = m.is_table_offset(random_offset());
                if (i >= 0 && m.e[i].ref == 0) {
                    qcow2_cache_discard(c, (uint8_t *)c->tables + i * 512);
                    m.discard(i);
                }
            } else {
                // One lookup in ten asks for offset 0, which must give the first empty slot, or
                // none.
                uint64_t o = chance(10) ? 0 : random_offset();
                void *t = qcow2_cache_is_table_offset(c, o);
                got_slot = t ? qcow2_cache_get_table_idx(c, t) : -1;
                want_slot = m.is_table_offset(o);
            }
            ASSERT_EQ(got, want) << "op " << n;
            ASSERT_EQ(got_slot, want_slot) << "op " << n;
            ASSERT_EQ(faults.reads.size(), m.reads.size()) << "op " << n;
            ASSERT_EQ(faults.writes.size(), m.writes.size()) << "op " << n;
            // Unused faults are dropped on both sides, so that they cannot strike a later
            // operation that did not ask for them.
            faults.reads.clear();
            faults.writes.clear();
            m.reads.clear();
            m.writes.clear();
            /* One comparison of the whole slot array; the slot that differs when it fails. */
            if (memcmp(c->entries, m.e.data(), sizeof(Qcow2CacheEntry) * size) != 0) {
                for (int i = 0; i < size; i++) {
                    const Qcow2CacheEntry &r = c->entries[i];
                    const Qcow2CacheEntry &x = m.e[i];
                    // In each pair of the message the cache's value stands before the slash and
                    // the model's after it.
                    ASSERT_TRUE(r.offset == x.offset && r.last_use == x.last_use &&
                                r.ref == x.ref && r.dirty == x.dirty)
                        << "op " << n << " slot " << i << ": offset " << r.offset << "/"
                        << x.offset << " last_use " << r.last_use << "/" << x.last_use
                        << " ref " << r.ref << "/" << x.ref << " dirty " << r.dirty << "/"
                        << x.dirty;
                }
            }
            ASSERT_EQ(c->use_counter, m.use_counter) << "op " << n;
            ASSERT_EQ(c->clean_mark, m.clean_mark) << "op " << n;
            // Both lists grow over the whole run, so the ranges must agree in number, order and
            // extent.
            ASSERT_EQ(released, m.released) << "op " << n;
        }
        real_trace = capture.take();
    }
    // Gives back what the random run still holds, as a cache with borrowed tables cannot be
    // destroyed. This comes after the capture and the comparisons, so the model need not follow.
    for (void *&t : tables) {
        qcow2_cache_put(c, &t);
    }
    // The coroutine is printed as an address or as (nil); both become X, as in the model's lines.
    // The offset in the get lines does not follow "co " and is kept.
    real_trace =
        std::regex_replace(real_trace, std::regex("co (0x[0-9a-f]+|\\(nil\\))"), "co X");
    if (real_trace != m.trace) {
        std::vector<std::string> a, b;
        // Splits both texts into lines only once they are known to differ, so that the failure
        // names the first differing line instead of printing two whole traces.
        for (auto *v : {&a, &b}) {
            const std::string &text = v == &a ? real_trace : m.trace;
            size_t start = 0, end;
            while ((end = text.find('\n', start)) != std::string::npos) {
                v->push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        size_t k = 0;
        while (k < a.size() && k < b.size() && a[k] == b[k]) {
            k++;
        }
        // If one trace is the beginning of the other, the shorter one shows as (end).
        ADD_FAILURE() << "trace line " << k << ": cache '" << (k < a.size() ? a[k] : "(end)")
                      << "', model '" << (k < b.size() ? b[k] : "(end)") << "'";
    }
}

// The start slot moves by 4 per table, so the counts behave differently: odd ones use every start,
// 8 uses only 0 and 4, and 4 always starts at 0, which makes many offsets compete. 8192 tries the
// index at a large size, with 24576 operations.
INSTANTIATE_TEST_SUITE_P(Sizes, Qcow2CacheModel,
                         testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 8192));

} // namespace

} // namespace qcow2_cache_test
