/*
 * Inclusive ranges and sorted range lists: comparison that treats adjacent ranges as
 * touching, inserts that merge touching neighbours (random inserts checked against a set of
 * values), the inverse of a list within bounds, and empty ranges refused.
 */
#include "util/range.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace range_test {

namespace {

using Bounds = std::vector<std::pair<uint64_t, uint64_t>>;

// Works only for non-empty ranges, because range_set_bounds aborts on an empty one. Tests that
// need an empty or broken range fill the struct directly.
Range make(uint64_t lob, uint64_t upb)
{
    Range r;
    range_set_bounds(&r, lob, upb);
    return r;
}

// Allocated with g_new because free_list later releases the list's elements with g_free.
Range *heap_range(uint64_t lob, uint64_t upb)
{
    Range *r = g_new(Range, 1);
    range_set_bounds(r, lob, upb);
    return r;
}

// Copies the bounds in list order into a vector that can be compared with ==. A null list gives an
// empty vector, and the list stays with the caller.
Bounds bounds_of(GList *list)
{
    Bounds out;
    for (GList *l = list; l; l = l->next) {
        Range *r = (Range *)l->data;
        out.emplace_back(range_lob(r), range_upb(r));
    }
    return out;
}

// Builds the list with range_list_insert itself, so touching bounds in a table row would already
// be merged here, before the step under test.
GList *list_of(const Bounds &bounds)
{
    GList *list = nullptr;
    for (auto [lob, upb] : bounds) {
        // Keep the returned head: an insert into an empty list or before the first range changes
        // it.
        list = range_list_insert(list, heap_range(lob, upb));
    }
    return list;
}

void free_list(GList *list)
{
    g_list_free_full(list, g_free);
}

// The result is 0 when the ranges overlap or no value lies between them. 1-5 and 6-9 give 0, while
// 1-5 and 7-9 leave out 6 and give -1.
TEST(Range, compare_treats_adjacent_as_touching)
{
    struct Case {
        uint64_t alob, aupb, blob, bupb;
        int expect;
    } cases[] = {
        {1, 5, 6, 9, 0}, {1, 5, 7, 9, -1}, {7, 9, 1, 5, 1},
        {6, 9, 1, 5, 0}, {1, 5, 3, 4, 0},  {0, 0, 0, 0, 0},
        {5, 9, 0, 2, 1}, {0, 2, 5, 9, -1}, {0, UINT64_MAX, 7, 7, 0},
    };
    for (const Case &c : cases) {
        Range a = make(c.alob, c.aupb), b = make(c.blob, c.bupb);
        EXPECT_EQ(range_compare(&a, &b), c.expect)
            << c.alob << "-" << c.aupb << " vs " << c.blob << "-" << c.bupb;
    }
}

TEST(Range, empty_range_is_lob_one_past_upb)
{
    Range r = {.lob = 5, .upb = 4};
    EXPECT_TRUE(range_is_empty(&r));
    // Here upb + 1 wraps to 0 and equals lob, so the check for emptiness cannot rest on lob == upb
    // + 1 alone.
    Range full = {.lob = 0, .upb = UINT64_MAX};
    EXPECT_FALSE(range_is_empty(&full));
    Range top = {.lob = UINT64_MAX, .upb = UINT64_MAX - 1};
    EXPECT_TRUE(range_is_empty(&top));
}

TEST(Range, insert_merges_touching_neighbours)
{
    // Inserting 3-5 between 1-2 and 6-8 closes both gaps and leaves 1-8. Inserting 4-4 leaves 3
    // and 5 uncovered, so three ranges remain.
    struct Case {
        Bounds initial;
        std::pair<uint64_t, uint64_t> insert;
        Bounds expect;
    } cases[] = {
        {{{1, 2}, {6, 8}}, {3, 5}, {{1, 8}}},
        {{{1, 2}, {6, 8}}, {4, 4}, {{1, 2}, {4, 4}, {6, 8}}},
        {{}, {4, 4}, {{4, 4}}},
        {{{10, 20}}, {0, 5}, {{0, 5}, {10, 20}}},
        {{{10, 20}}, {30, 40}, {{10, 20}, {30, 40}}},
        {{{10, 20}}, {21, 25}, {{10, 25}}},
        {{{1, 2}, {4, 5}, {7, 8}, {20, 30}}, {0, 9}, {{0, 9}, {20, 30}}},
        {{{1, 2}, {4, 5}, {7, 8}}, {3, 3}, {{1, 5}, {7, 8}}},
        {{{5, 10}}, {6, 7}, {{5, 10}}},
    };
    for (const Case &c : cases) {
        GList *list = list_of(c.initial);
        list = range_list_insert(list, heap_range(c.insert.first, c.insert.second));
        EXPECT_EQ(bounds_of(list), c.expect) << c.insert.first << "-" << c.insert.second;
        free_list(list);
    }
}

TEST(Range, random_inserts_match_value_set)
{
    // The fixed seed repeats the same inserts on every run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int round = 0; round < 50; round++) {
        std::set<uint64_t> values;
        GList *list = nullptr;
        for (int i = 0; i < 30; i++) {
            // Each range holds 1 to 6 values and ends at 204 at most, so 30 of them often overlap
            // or touch.
            uint64_t lob = rng() % 200, len = rng() % 6;
            for (uint64_t v = lob; v <= lob + len; v++) {
                values.insert(v);
            }
            list = range_list_insert(list, heap_range(lob, lob + len));
        }
        std::set<uint64_t> covered;
        uint64_t prev_upb = 0;
        bool first = true;
        for (auto [lob, upb] : bounds_of(list)) {
            if (!first) {
                // Equal value sets alone would not show unmerged or unsorted ranges. After a range
                // ending at 4, the next must start at 6 or later; a start at 5 should have been
                // merged.
                EXPECT_GT(lob, prev_upb + 1) << "ranges must not touch";
            }
            for (uint64_t v = lob; v <= upb; v++) {
                covered.insert(v);
            }
            prev_upb = upb;
            first = false;
        }
        EXPECT_EQ(covered, values);
        free_list(list);
    }
}

// Input outside low..high is cut off: 0-10 and 20-30 within 5..25 leave just 11-19. The rows
// ending at UINT64_MAX check that stepping past the last value does not wrap to 0.
TEST(Range, inverse_covers_the_gaps_within_bounds)
{
    struct Case {
        Bounds in;
        uint64_t low, high;
        Bounds expect;
    } cases[] = {
        {{{2, 3}, {6, 7}}, 0, 9, {{0, 1}, {4, 5}, {8, 9}}},
        {{}, 3, 7, {{3, 7}}},
        {{{0, 10}, {20, 30}}, 0, 5, {}},
        {{{0, 10}, {20, 30}}, 5, 25, {{11, 19}}},
        {{{0, 1}}, 5, 9, {{5, 9}}},
        {{{20, 30}}, 0, 5, {{0, 5}}},
        {{{2, 3}}, 0, UINT64_MAX, {{0, 1}, {4, UINT64_MAX}}},
        {{{0, UINT64_MAX}}, 0, UINT64_MAX, {}},
        {{{5, 6}, {10, 11}}, 6, 10, {{7, 9}}},
    };
    for (const Case &c : cases) {
        GList *in = list_of(c.in);
        GList *out = nullptr;
        range_inverse_array(in, &out, c.low, c.high);
        EXPECT_EQ(bounds_of(out), c.expect) << c.low << ".." << c.high;
        free_list(in);
        free_list(out);
    }
}

TEST(Range, inverse_appends_to_existing_output)
{
    GList *in = list_of({{2, 3}});
    GList *out = list_of({{100, 100}});
    range_inverse_array(in, &out, 0, 5);
    // New gaps go after the existing elements without sorting, so 100-100 stays first.
    EXPECT_EQ(bounds_of(out), (Bounds{{100, 100}, {0, 1}, {4, 5}}));
    free_list(in);
    free_list(out);
}

using RangeDeathTest = testing::Test;

// EXPECT_DEATH runs each statement in a child process, so r and the lists here are unaffected. The
// patterns are regular expressions matched against the assertion text, hence the escapes.
TEST_F(RangeDeathTest, empty_ranges_are_refused)
{
    Range empty = {.lob = 5, .upb = 4};
    Range r = make(1, 2);
    EXPECT_DEATH(range_compare(&empty, &r), "!range_is_empty\\(a\\) && !range_is_empty\\(b\\)");
    EXPECT_DEATH(range_list_insert(nullptr, &empty), "!range_is_empty\\(data\\)");
    Range broken = {.lob = 9, .upb = 4};
    EXPECT_DEATH(range_is_empty(&broken),
                 "range->lob <= range->upb \\|\\| range->lob == range->upb \\+ 1");
    // Bounds 3 and 2 are the well-formed empty range, which range_is_empty accepts but
    // range_set_bounds does not.
    EXPECT_DEATH(range_set_bounds(&r, 3, 2), "!range_is_empty\\(range\\)");
}

} // namespace

} // namespace range_test
