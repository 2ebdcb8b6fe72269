/*
 * The guest memory allocator on its own: first fit in address order, page
 * rounding, merging on free, the leak and paranoid checks, and the hand-over
 * of its books from one allocator to another.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "probes/libyos/libyos-malloc.h"

namespace libyos_malloc_test {

namespace {

using Blocks = std::vector<std::pair<uint64_t, uint64_t>>; /* {addr, size} */

// Copies the list in its own order without sorting, so a comparison with expected blocks also
// checks that the list is kept in address order.
Blocks blocks(YGuestBlockList *list)
{
    Blocks out;
    YGuestBlock *node;
    YTAILQ_FOREACH (node, list, link) {
        out.emplace_back(node->addr, node->size);
    }
    return out;
}

/* A PC-like allocator over [1 MiB, 16 MiB) with 4 KiB pages. */
class GuestAlloc : public testing::Test {
protected:
    void SetUp() override { alloc_init(&a_, ALLOC_NO_FLAGS, 0x100000, 0x1000000, 4096); }
    void TearDown() override
    {
        // Some tests destroy the allocator themselves, which leaves used null. The check keeps the
        // fixture from destroying it a second time.
        if (a_.used) {
            alloc_destroy(&a_);
        }
    }

    Blocks used() { return blocks(a_.used); }
    Blocks free_blocks() { return blocks(a_.free); }

    YGuestAllocator a_ = {};
};

TEST_F(GuestAlloc, zero_sizes_and_addresses_change_nothing)
{
    EXPECT_EQ(guest_alloc(&a_, 0), 0u);
    guest_free(&a_, 0);
    EXPECT_EQ(used(), Blocks{});
    // The whole range is still one free block: 0x1000000 - 0x100000 = 0xf00000.
    EXPECT_EQ(free_blocks(), (Blocks{{0x100000, 0xf00000}}));
}

TEST_F(GuestAlloc, sizes_round_up_to_whole_pages)
{
    EXPECT_EQ(guest_alloc(&a_, 1), 0x100000u);
    EXPECT_EQ(guest_alloc(&a_, 1), 0x101000u);
    // One byte more than a page takes two pages, 0x102000 to 0x104000. What stays free is
    // 0x1000000 - 0x104000 = 0xefc000.
    EXPECT_EQ(guest_alloc(&a_, 4097), 0x102000u);
    EXPECT_EQ(used(), (Blocks{{0x100000, 0x1000}, {0x101000, 0x1000}, {0x102000, 0x2000}}));
    EXPECT_EQ(free_blocks(), (Blocks{{0x104000, 0xefc000}}));
}

TEST_F(GuestAlloc, first_fit_takes_the_lowest_block_that_is_large_enough)
{
    guest_alloc(&a_, 0x1000);
    // Here b is 0x101000 and c is 0x103000, so freeing b opens a hole of two pages between two
    // used blocks. The next request takes 0x101000, the two-page one has to go past c to 0x104000,
    // and the last one fills 0x102000. Free memory then starts at c + 0x3000 = 0x106000.
    uint64_t b = guest_alloc(&a_, 0x2000);
    uint64_t c = guest_alloc(&a_, 0x1000);
    guest_free(&a_, b);
    EXPECT_EQ(guest_alloc(&a_, 0x1000), b);          /* the hole, cut from its front */
    EXPECT_EQ(guest_alloc(&a_, 0x2000), c + 0x1000); /* the rest of the hole is too small */
    EXPECT_EQ(guest_alloc(&a_, 0x1000), b + 0x1000); /* but not for one page */
    EXPECT_EQ(free_blocks(), (Blocks{{c + 0x3000, 0x1000000 - (c + 0x3000)}}));
}

TEST_F(GuestAlloc, an_exact_fit_leaves_no_empty_free_block)
{
    // The fixture's range is given up first, so that the same allocator can be set up again over
    // just two pages.
    alloc_destroy(&a_);
    alloc_init(&a_, ALLOC_PARANOID_CHECK, 0x1000, 0x3000, 0x1000);
    EXPECT_EQ(guest_alloc(&a_, 0x2000), 0x1000u);
    EXPECT_EQ(free_blocks(), Blocks{});
    EXPECT_EQ(used(), (Blocks{{0x1000, 0x2000}}));
    // The free list is empty at this point, so the block goes back without any neighbour to merge
    // with.
    guest_free(&a_, 0x1000);
    EXPECT_EQ(free_blocks(), (Blocks{{0x1000, 0x2000}}));
    EXPECT_EQ(used(), Blocks{});
}

TEST_F(GuestAlloc, freed_neighbours_merge_back_into_the_range)
{
    alloc_set_flags(&a_, ALLOC_PARANOID_CHECK);
    uint64_t first = guest_alloc(&a_, 0x1000);
    uint64_t second = guest_alloc(&a_, 0x1000);
    uint64_t third = guest_alloc(&a_, 0x1000);
    guest_free(&a_, first);
    guest_free(&a_, third);
    // The third block, at 0x102000, has already joined the free tail behind it: 0x1000 + 0xefd000
    // = 0xefe000. The first stays apart because the second is still in use.
    EXPECT_EQ(free_blocks(), (Blocks{{first, 0x1000}, {third, 0xf00000 - 0x2000}}));
    // Freeing the middle block has to join both sides at once, which leaves one free block.
    guest_free(&a_, second);
    EXPECT_EQ(free_blocks(), (Blocks{{0x100000, 0xf00000}}));
    EXPECT_EQ(used(), Blocks{});
}

TEST_F(GuestAlloc, flags_are_only_ever_added)
{
    alloc_set_flags(&a_, ALLOC_LEAK_REPORT);
    alloc_set_flags(&a_, ALLOC_PARANOID_CHECK);
    // The second call must not clear the flag set by the first.
    EXPECT_EQ(a_.flags, (uint32_t)(ALLOC_LEAK_REPORT | ALLOC_PARANOID_CHECK));
}

TEST_F(GuestAlloc, strict_destruction_passes_when_everything_was_freed)
{
    alloc_set_flags(&a_, ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK);
    uint64_t a = guest_alloc(&a_, 0x3000);
    uint64_t b = guest_alloc(&a_, 0x1000);
    guest_free(&a_, a);
    guest_free(&a_, b);
    alloc_destroy(&a_);
    // TearDown relies on this null to skip its own destruction.
    EXPECT_EQ(a_.used, nullptr);
}

TEST_F(GuestAlloc, leak_report_lists_every_block_and_goes_on)
{
    // Capturing has to begin before alloc_destroy, which writes the report. A one-byte request is
    // listed with its rounded size, 0x1000.
    testing::internal::CaptureStderr();
    alloc_set_flags(&a_, ALLOC_LEAK_REPORT);
    guest_alloc(&a_, 1);
    guest_alloc(&a_, 0x2000);
    alloc_destroy(&a_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "guest malloc leak @ 0x0000000000100000; size 0x0000000000001000.\n"
              "guest malloc leak @ 0x0000000000101000; size 0x0000000000002000.\n");
}

TEST_F(GuestAlloc, migration_hands_the_blocks_over)
{
    YGuestAllocator dst = {};
    alloc_init(&dst, ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK, 0x100000, 0x1000000, 4096);
    // This block covers 0x100000 to 0x105000, where the source's two blocks also lie. The
    // hand-over must therefore replace the destination's lists and not add to them.
    guest_alloc(&dst, 0x5000); /* forgotten by the migration */
    uint64_t a = guest_alloc(&a_, 0x1000);
    uint64_t b = guest_alloc(&a_, 0x1000);

    migrate_allocator(&a_, &dst);
    EXPECT_EQ(blocks(dst.used), (Blocks{{a, 0x1000}, {b, 0x1000}}));
    EXPECT_EQ(used(), Blocks{});
    EXPECT_EQ(free_blocks(), (Blocks{{0x100000, 0xf00000}}));
    // Flags are not part of the hand-over: the source had none, and the destination keeps its own.
    EXPECT_EQ(dst.flags, (uint32_t)(ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK));

    guest_free(&dst, a);
    guest_free(&dst, b);
    alloc_destroy(&dst); /* strict: the range is whole again */
}

TEST(GuestAllocSpapr, range_is_fixed_and_needs_no_emulator)
{
    YGuestAllocator a = {};
    spapr_alloc_init(&a, nullptr, ALLOC_LEAK_REPORT);
    EXPECT_EQ(a.flags, (uint32_t)ALLOC_LEAK_REPORT);
    EXPECT_EQ(blocks(a.free), (Blocks{{0x100000, 0x10000000 - 0x100000}}));
    EXPECT_EQ(a.page_size, 4096u);
    alloc_destroy(&a);
}

TEST(GuestAllocDeathTest, misuse_and_exhaustion_fail)
{
    // The lambdas capture nothing, so they convert to plain function pointers. Messages are
    // regular expressions, hence the escaped brackets. Each case gets a range of four pages,
    // 0x1000 to 0x5000: 0x5001 rounds up to 0x6000 and overruns it, while UINT64_MAX - 10 wraps to
    // 0 when rounded up.
    static const struct {
        void (*run)(YGuestAllocator *a);
        const char *message;
    } cases[] = {
        {[](YGuestAllocator *a) { guest_alloc(a, 0x5001); },
         "assertion failed: \\(\\(allocator->start \\+ rsize\\) <= allocator->end\\)"},
        {[](YGuestAllocator *a) { guest_alloc(a, UINT64_MAX - 10); },
         "assertion failed: \\(rsize >= size\\)"},
        {[](YGuestAllocator *a) {
             // After the free, one page at 0x1000 and two at 0x3000 are available. Three pages
             // pass the range check, as 0x1000 + 0x3000 is below 0x5000, but no free block holds
             // them.
             uint64_t first = guest_alloc(a, 0x1000);
             guest_alloc(a, 0x1000);
             guest_free(a, first);
             guest_alloc(a, 0x3000); /* fits the range, but no single free block */
         },
         "Out of guest memory.\n.*mlist_alloc.*code should not be reached"},
        {[](YGuestAllocator *a) { guest_free(a, 0x1234); },
         "Error: no record found for an allocation at 0x0000000000001234.\n"
         ".*mlist_free.*code should not be reached"},
        {[](YGuestAllocator *a) {
             alloc_set_flags(a, ALLOC_LEAK_FAIL);
             guest_alloc(a, 0x1000);
             guest_alloc(a, 0x1000);
             alloc_destroy(a);
         },
         "guest malloc leak @ 0x0000000000001000; size 0x0000000000001000.\n"
         ".*alloc_destroy.*code should not be reached"},
        {[](YGuestAllocator *a) {
             alloc_set_flags(a, ALLOC_PARANOID_CHECK);
             guest_alloc(a, 0x1000);
             // The next allocation takes 0x2000 to 0x3000, and 0x2800 lies inside it. The
             // addresses still rise, so only the overlap check can object.
             YTAILQ_FIRST(a->used)->addr = 0x2800; /* overlaps the next allocation */
             guest_alloc(a, 0x1000);
         },
         "mlist_check.*assertion failed: \\(node->addr >= next\\)"},
        {[](YGuestAllocator *a) {
             alloc_set_flags(a, ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK);
             // With nothing in use, the free block should span 0x4000 bytes; it now claims 0x3000,
             // so the range is no longer whole.
             YTAILQ_FIRST(a->free)->size -= 0x1000;
             alloc_destroy(a);
         },
         "Free list is corrupted.\n.*alloc_destroy.*code should not be reached"},
        {[](YGuestAllocator *a) {
             YGuestAllocator other = {};
             // Only the end differs from the other allocator, which is enough to refuse the
             // hand-over.
             alloc_init(&other, 0, 0x1000, 0x6000, 0x1000);
             migrate_allocator(a, &other);
         },
         "assertion failed \\(src->end == dst->end\\): \\(0x0*5000 == 0x0*6000\\)"},
    };
    for (const auto &c : cases) {
        // The statement runs in a child process, so the abort and the damaged lists of one case
        // never reach the next.
        EXPECT_DEATH(
            {
                YGuestAllocator a = {};
                alloc_init(&a, ALLOC_NO_FLAGS, 0x1000, 0x5000, 0x1000);
                c.run(&a);
            },
            c.message)
            << c.message;
    }
}

/* Disorder in either list is caught by the first check of each block. */
TEST(GuestAllocDeathTest, paranoid_check_catches_disorder)
{
    // The first block is moved from 0x1000 to 0x2000, the address of the second. The comparison is
    // strict, so equal addresses fail as well, and the third allocation runs the check.
    EXPECT_DEATH(
        {
            YGuestAllocator a = {};
            alloc_init(&a, ALLOC_PARANOID_CHECK, 0x1000, 0x9000, 0x1000);
            uint64_t first = guest_alloc(&a, 0x1000);
            guest_alloc(&a, 0x1000);
            YTAILQ_FIRST(a.used)->addr = first + 0x1000; /* equal to the next one */
            guest_alloc(&a, 0x1000);
        },
        "mlist_check.*assertion failed: \\(node->addr > addr\\)");
}

} // namespace

} // namespace libyos_malloc_test
