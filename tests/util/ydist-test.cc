/*
 * Frequency distributions: insertion, statistics, re-binning and rendering.
 */
#include "util/ydist.h"

#include <math.h>

#include <initializer_list>
#include <string>
#include <utility>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/ydist-messages.h"

namespace ydist_test {

namespace {

/* The block characters U+2581 (lowest) to U+2588 (full), in UTF-8. */
#define B1 "\xe2\x96\x81"
// Adjacent literals are joined, so B4 B1 B8 is one nine-byte string of three characters.
#define B4 "\xe2\x96\x84"
#define B8 "\xe2\x96\x88"

/* A distribution that is destroyed with the test. */
struct Dist {
    struct ydist d;

    Dist() { ydist_init(&d); }
    // Delegating to the default constructor initialises d before the first ydist_add.
    Dist(std::initializer_list<std::pair<double, uint64_t>> entries) : Dist()
    {
        for (const auto &[x, count] : entries) {
            ydist_add(&d, x, count);
        }
    }
    ~Dist() { ydist_destroy(&d); }
    // A copied struct would share the entries array with its source, and both destructors would
    // then destroy it.
    Dist(const Dist &) = delete;
    Dist &operator=(const Dist &) = delete;
};

// Takes ownership of a string from the rendering functions: copies it, then releases the original
// with g_free, so callers can compare it without leaking.
std::string take(char *text)
{
    std::string s = text;

    g_free(text);
    return s;
}

void expect_entries(const struct ydist *dist,
                    std::initializer_list<std::pair<double, uint64_t>> expected)
{
    // The assertion leaves this helper on a wrong count, before the loop can index past the stored
    // entries. The calling test carries on.
    ASSERT_EQ(dist->n, expected.size());
    size_t i = 0;
    for (const auto &[x, count] : expected) {
        // The comparison allows a few units of rounding, which bin edges such as 1 + 2/3 need.
        EXPECT_DOUBLE_EQ(dist->entries[i].x, x) << "entry " << i;
        EXPECT_EQ(dist->entries[i].count, count) << "entry " << i;
        i++;
    }
}

TEST(ydist, add_merges_equal_values)
{
    Dist dist;

    ydist_inc(&dist.d, 1.0);
    ydist_inc(&dist.d, 3.0);
    ydist_inc(&dist.d, 1.0);
    expect_entries(&dist.d, {{1.0, 2}, {3.0, 1}});
    EXPECT_EQ(ydist_unique_entries(&dist.d), 2u);
    EXPECT_EQ(ydist_sample_count(&dist.d), 3u);
    EXPECT_DOUBLE_EQ(ydist_avg(&dist.d), 5.0 / 3.0);
    EXPECT_EQ(ydist_xmin(&dist.d), 1.0);
    EXPECT_EQ(ydist_xmax(&dist.d), 3.0);
}

TEST(ydist, entries_stay_sorted_and_room_doubles)
{
    Dist dist;

    EXPECT_EQ(dist.d.size, 1u);
    EXPECT_EQ(dist.d.n, 0u);
    // Eight insertions bring six distinct values. Room starts at 1 and doubles through 2 and 4 to
    // 8, since six entries do not fit in 4.
    for (double x : {5.0, -1.0, 3.0, 2.0, 4.0, -1.0, 5.0, 0.5}) {
        ydist_inc(&dist.d, x);
    }
    expect_entries(&dist.d, {{-1.0, 2}, {0.5, 1}, {2.0, 1}, {3.0, 1}, {4.0, 1}, {5.0, 2}});
    EXPECT_EQ(dist.d.size, 8u);
    EXPECT_EQ(ydist_xmin(&dist.d), -1.0);
    EXPECT_EQ(ydist_xmax(&dist.d), 5.0);
}

TEST(ydist, zero_of_either_sign_is_one_value)
{
    Dist dist{{0.0, 1}, {-0.0, 2}};

    EXPECT_EQ(dist.d.n, 1u);
    EXPECT_EQ(ydist_sample_count(&dist.d), 3u);
}

TEST(ydist, nan_equals_every_value)
{
    // Ordered comparisons with NaN are false both ways, so it counts as neither smaller nor larger
    // than a stored value. The later values merge into its entry: 1 + 2 + 3 = 6.
    Dist dist{{NAN, 1}};

    ydist_add(&dist.d, 1.0, 2);
    ydist_add(&dist.d, -7.0, 3);
    ASSERT_EQ(dist.d.n, 1u);
    EXPECT_EQ(dist.d.entries[0].count, 6u);

    Dist numbers{{1.0, 1}, {2.0, 1}, {3.0, 1}};
    // NaN joins one of the existing entries; the test does not fix which, only that none is added
    // and the total is 3 + 4.
    ydist_add(&numbers.d, NAN, 4);
    EXPECT_EQ(numbers.d.n, 3u);
    EXPECT_EQ(ydist_sample_count(&numbers.d), 7u);
}

TEST(ydist, empty_distribution)
{
    Dist dist;

    // NaN is unequal to itself, so these results need isnan rather than EXPECT_EQ.
    EXPECT_TRUE(isnan(ydist_xmin(&dist.d)));
    EXPECT_TRUE(isnan(ydist_xmax(&dist.d)));
    EXPECT_TRUE(isnan(ydist_avg(&dist.d)));
    EXPECT_EQ(ydist_unique_entries(&dist.d), 0u);
    EXPECT_EQ(ydist_sample_count(&dist.d), 0u);
    EXPECT_EQ(take(ydist_pr_plain(&dist.d, 0)), YDIST_EMPTY_TEXT);
    EXPECT_EQ(take(ydist_pr_plain(&dist.d, 4)), "(empty)");
    EXPECT_EQ(take(ydist_pr(&dist.d, 4, YDIST_PR_BORDER | YDIST_PR_LABELS)), "(empty)");
}

TEST(ydist, avg_without_samples_is_nan)
{
    // There are two entries but no samples, so both the weighted sum and the total are 0.
    Dist dist{{1.0, 0}, {2.0, 0}};

    EXPECT_TRUE(isnan(ydist_avg(&dist.d)));
}

TEST(ydist, avg_of_a_long_distribution)
{
    Dist dist;
    long double sum = 0;
    uint64_t total = 0;

    /* More than one run of eight, so the halves are summed separately. */
    for (int i = 0; i < 1000; i++) {
        double x = 0.1 * i + 1e-3;
        uint64_t count = 1 + i % 7;

        ydist_add(&dist.d, x, count);
        sum += (long double)x * count;
        total += count;
    }
    // The reference is summed in long double and in plain order, so the two results may differ by
    // rounding; hence a tolerance instead of equality.
    EXPECT_NEAR(ydist_avg(&dist.d), (double)(sum / total), 1e-12);
}

TEST(ydist, bin_equal_intervals_close_the_last_bin)
{
    Dist from{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {10, 1}};
    struct ydist to;

    // The bins are (10 - 0) / 2 = 5 wide: [0,5) collects 0, 1, 2 and 3, and [5,10] includes its
    // upper end so that 10 has a place. Each result entry carries the left edge of its bin. The
    // call initialises its target, but the test must destroy it.
    ydist_bin__internal(&to, &from.d, 2);
    expect_entries(&to, {{0.0, 4}, {5.0, 1}});
    ydist_destroy(&to);
}

TEST(ydist, bin_keeps_empty_bins)
{
    Dist from{{0, 1}, {10, 2}};
    struct ydist to;

    ydist_bin__internal(&to, &from.d, 5);
    // Bins are 2 wide, and the three without samples stay as entries with count 0, so positions in
    // the histogram keep their distance. The value 10 lands in the closed bin starting at 8.
    expect_entries(&to, {{0.0, 1}, {2.0, 0}, {4.0, 0}, {6.0, 0}, {8.0, 2}});
    ydist_destroy(&to);
}

TEST(ydist, bin_with_zero_bins_uses_the_entry_count)
{
    Dist from{{1, 5}, {2, 1}, {3, 9}};
    struct ydist to;

    // Three entries give three bins of width 2/3, so 2 falls in the bin from about 1.67 to 2.33.
    ydist_bin__internal(&to, &from.d, 0);
    expect_entries(&to, {{1.0, 5}, {1.0 + 2.0 / 3.0, 1}, {1.0 + 4.0 / 3.0, 9}});
    ydist_destroy(&to);
}

TEST(ydist, bin_of_a_single_entry_copies_it)
{
    Dist from{{7.5, 3}};
    struct ydist to;

    // One value spans no range to divide, so the request for five bins is ignored. The copy has
    // its own array, because both distributions are destroyed separately.
    ydist_bin__internal(&to, &from.d, 5);
    expect_entries(&to, {{7.5, 3}});
    EXPECT_EQ(to.size, 1u);
    EXPECT_NE(to.entries, from.d.entries);
    ydist_destroy(&to);
}

TEST(ydist, bin_of_an_empty_distribution_is_empty)
{
    Dist from;
    struct ydist to;

    ydist_bin__internal(&to, &from.d, 3);
    EXPECT_EQ(to.n, 0u);
    ydist_destroy(&to);
}

TEST(ydist, histogram_blocks)
{
    // Counts are scaled between the smallest and largest onto eight levels, rounding down: for 5,
    // 1 and 9, (5 - 1) / (9 - 1) * 7 = 3.5 picks level 3 counted from 0, the fourth block. Equal
    // counts all print the full block, and a count of 0 prints a space.
    static const struct {
        const char *name;
        std::initializer_list<std::pair<double, uint64_t>> entries;
        size_t bins;
        const char *text;
    } cases[] = {
        {"rebinned thirds", {{1, 5}, {2, 1}, {3, 9}}, 0, B4 B1 B8},
        {"all equal", {{1, 4}, {2, 4}}, 0, B8 B8},
        {"empty bin", {{1, 0}, {2, 4}}, 0, " " B8},
        {"single entry", {{3, 2}}, 4, B8},
        {"gap", {{0, 2}, {10, 3}}, 5, "\u2585   " B8},
        {"every block",
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}},
         8,
         "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
    };
    for (const auto &c : cases) {
        Dist dist(c.entries);

        EXPECT_EQ(take(ydist_pr_plain(&dist.d, c.bins)), c.text) << c.name;
    }
}

TEST(ydist, pr_labels_and_borders)
{
    Dist quarters{{0.25, 1}, {0.75, 1}};
    Dist thirds{{1, 5}, {2, 1}, {3, 9}};
    // Only the outer ends are labelled. For thirds the first range is [1.0,1.7) and the last
    // [2.3,3.0], closed like the last bin itself. With YDIST_PR_NOBINRANGE the right label is the
    // maximum, 3, and not the last bin's left edge of about 2.33.
    static const struct {
        const char *name;
        bool use_quarters;
        size_t bins;
        uint32_t opt;
        const char *text;
    } cases[] = {
        {"percent ranges", true, 2, YDIST_PR_LABELS | YDIST_PR_PERCENT | YDIST_PR_100X,
         "[25.0,50.0)%" B8 B8 "[50.0,75.0]%"},
        {"histogram only", false, 0, 0, B4 B1 B8},
        {"border", false, 0, YDIST_PR_BORDER, "|" B4 B1 B8 "|"},
        {"label flags need labels", false, 0,
         YDIST_PR_BORDER | YDIST_PR_PERCENT | YDIST_PR_100X | YDIST_PR_NOBINRANGE,
         "|" B4 B1 B8 "|"},
        {"ranges from the entry count", false, 0, YDIST_PR_LABELS,
         "[1.0,1.7)" B4 B1 B8 "[2.3,3.0]"},
        {"single values", false, 0,
         YDIST_PR_LABELS | YDIST_PR_NODECIMAL | YDIST_PR_NOBINRANGE | YDIST_PR_BORDER,
         "1|" B4 B1 B8 "|3"},
        {"single values in percent", true, 2,
         YDIST_PR_LABELS | YDIST_PR_NOBINRANGE | YDIST_PR_100X | YDIST_PR_PERCENT,
         "25.0%" B8 B8 "75.0%"},
    };
    for (const auto &c : cases) {
        // The table is static while the distributions are locals, so it stores a flag instead of a
        // pointer that would outlive them.
        const struct ydist *dist = c.use_quarters ? &quarters.d : &thirds.d;

        EXPECT_EQ(take(ydist_pr(dist, c.bins, c.opt)), c.text) << c.name;
    }
}

} // namespace

} // namespace ydist_test
