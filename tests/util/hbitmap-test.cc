/*
 * Hierarchical dirty bitmaps: random sequences of set, reset, merge, reverse, serialization
 * and truncation, checked step by step against a flat model of group bits and against every
 * level's invariants; then the edges of granularity, iteration, searches, truncation and
 * merge, and the SHA-256 of the serialized words against coreutils' sha256sum.
 */
#include "util/hbitmap.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "crypto/hbitmap-digest.h"
#include "tests/support/capture.h"
#include "tests/support/peer.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

namespace hbitmap_test {

namespace {

/*
 * The reference: a flat array of group bits over the same items, plus the
 * bits past the end of the final bottom word, which deserializing whole
 * words can bring in; they are never counted nor reachable by the searches,
 * and a resize drops them.
 */
struct NaiveBitmap {
    uint64_t orig_size;
    int granularity;
    // One entry per group of 2^granularity items. Items of one group cannot differ.
    std::vector<bool> groups;
    // Kept at the bit positions they have in the final word, so words() can OR them in directly.
    uint64_t stray = 0;

    NaiveBitmap(uint64_t size, int gran)
        : orig_size(size), granularity(gran), groups(groups_for(size, gran))
    {
    }

    static uint64_t groups_for(uint64_t size, int gran)
    {
        // Rounds up, so a partial last group still gets a bit: 10 items at granularity 3 give (10
        // + 7) >> 3 = 2 groups.
        return (size + (UINT64_C(1) << gran) - 1) >> gran;
    }

    bool item(uint64_t i) const { return groups[i >> granularity]; }

    void fill(uint64_t start, uint64_t count, bool value)
    {
        // Without this check, start + count - 1 would wrap for an empty range at item 0 and the
        // loop would run off the array.
        if (count == 0) {
            return;
        }
        // Both ends round outwards to whole groups: start 3 and count 1 at granularity 1 touch
        // group 1, which holds items 2 and 3.
        for (uint64_t g = start >> granularity; g <= (start + count - 1) >> granularity; g++) {
            groups[g] = value;
        }
    }

    uint64_t count() const
    {
        // Counts whole groups, so a dirty partial last group adds its full size, even for items
        // past orig_size.
        return std::count(groups.begin(), groups.end(), true) << granularity;
    }

    /* First item in [start, start + count) within orig_size with the given value. */
    int64_t next(int64_t start, int64_t count, bool value) const
    {
        uint64_t end = std::min<uint64_t>(orig_size, start + count);
        // The first step tests start itself, which may lie inside a group. After that only group
        // starts are visited: at granularity 3, item 9 moves i to 15 and the increment makes it
        // 16.
        for (uint64_t i = start; i < end; i++) {
            if (item(i) == value) {
                return i;
            }
            /* Jump to the next group. */
            i = (((i >> granularity) + 1) << granularity) - 1;
        }
        return -1;
    }

    void truncate(uint64_t size)
    {
        orig_size = size;
        // Stray bits survive a resize that keeps the number of groups, such as 10 to 12 items at
        // granularity 3, which is two groups both times.
        if (groups_for(size, granularity) != groups.size()) {
            stray = 0;
        }
        groups.resize(groups_for(size, granularity), false);
    }

    /* Bits of the final bottom word that lie past the last group. */
    uint64_t tail_mask() const
    {
        // With 100 groups, 36 bits of the last word are used and the mask covers bits 36 to 63. An
        // exactly full last word gives 0, while an empty bitmap still owns one word, all of it
        // tail.
        unsigned used = groups.size() % 64;
        return used || groups.empty() ? ~UINT64_C(0) << used : 0;
    }

    /* Takes bottom words as deserializing does, from word `first` on. */
    void load_words(uint64_t first, const std::vector<uint64_t> &w)
    {
        for (uint64_t i = 0; i < w.size(); i++) {
            uint64_t word = first + i;
            // Stops at the last real group. The word's remaining bits are handled by the stray
            // update below.
            for (uint64_t g = word * 64; g < std::min<uint64_t>(groups.size(), word * 64 + 64);
                 g++) {
                groups[g] = (w[i] >> (g % 64)) & 1;
            }
            // Only the final word has a tail. The max keeps its index at 0 for an empty bitmap.
            // Assigning rather than ORing lets a loaded zero word clear older stray bits.
            if (word == (std::max<uint64_t>(groups.size(), 1) - 1) / 64) {
                stray = w[i] & tail_mask();
            }
        }
    }

    std::vector<uint64_t> words() const
    {
        // At least one word, as the bitmap under test keeps one at every level even with no
        // groups.
        std::vector<uint64_t> w(std::max<uint64_t>((groups.size() + 63) / 64, 1), 0);
        for (uint64_t g = 0; g < groups.size(); g++) {
            if (groups[g]) {
                w[g / 64] |= UINT64_C(1) << (g % 64);
            }
        }
        w.back() |= stray;
        return w;
    }
};

/* Checks every structural invariant of hb and its agreement with the model. */
void expect_consistent(const HBitmap *hb, const NaiveBitmap &model)
{
    ASSERT_EQ(hb->orig_size, model.orig_size);
    ASSERT_EQ(hb->size, model.groups.size());
    uint64_t words = hb->size;
    // Works from the bottom up: a level needs one bit for each word of the level below, rounded up
    // to whole words. 100000 groups take 1563 words, then 25, then 1 for each level above.
    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        words = std::max<uint64_t>((words + 63) / 64, 1);
        ASSERT_EQ(hb->sizes[level], words) << "level " << level;
    }
    for (int level = HBITMAP_LEVELS - 2; level >= 0; level--) {
        for (uint64_t j = 0; j < hb->sizes[level + 1]; j++) {
            bool up = (hb->levels[level][j / 64] >> (j % 64)) & 1;
            // A bit in an upper level is set exactly when the word it stands for is non-zero.
            // Searches skip clear bits, so a wrong one would hide dirty groups or lead to an empty
            // word.
            ASSERT_EQ(up, hb->levels[level + 1][j] != 0) << "level " << level << " bit " << j;
        }
        // Positions with no word beneath them must stay clear, or a walk down the levels would
        // index past the lower array.
        for (uint64_t j = hb->sizes[level + 1]; j < hb->sizes[level] * 64; j++) {
            // Bit 63 of the top word is the sentinel: it is set although no word lies below it,
            // and is checked on its own after the loops.
            if (level == 0 && j == 63) {
                continue;
            }
            ASSERT_FALSE((hb->levels[level][j / 64] >> (j % 64)) & 1) << "level " << level;
        }
    }
    ASSERT_TRUE(hb->levels[0][0] >> 63) << "sentinel";

    std::vector<uint64_t> expect = model.words();
    // Index 6 is read as the bottom level, so it has to match HBITMAP_LEVELS - 1.
    std::vector<uint64_t> got(hb->levels[6], hb->levels[6] + hb->sizes[6]);
    ASSERT_EQ(got, expect);
    ASSERT_EQ(hbitmap_count(hb), model.count());
    // Stray bits do not count: a bitmap whose only set bits lie past the end still reports itself
    // empty.
    ASSERT_EQ(hbitmap_empty(hb), model.count() == 0);
}

// Collects the first item of every dirty group from the one holding `first` onwards. A negative
// result ends the walk.
std::vector<int64_t> iterate(const HBitmap *hb, uint64_t first)
{
    std::vector<int64_t> out;
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, first);
    for (int64_t item; (item = hbitmap_iter_next(&hbi)) >= 0;) {
        out.push_back(item);
    }
    return out;
}

std::vector<int64_t> naive_iterate(const NaiveBitmap &model, uint64_t first)
{
    std::vector<int64_t> out;
    std::vector<uint64_t> words = model.words();
    /* The iterator walks whole words, so it also meets the stray bits. */
    for (uint64_t g = first >> model.granularity; g < words.size() * 64; g++) {
        if ((words[g / 64] >> (g % 64)) & 1) {
            out.push_back(g << model.granularity);
        }
    }
    return out;
}

std::vector<uint8_t> serialize_all(const HBitmap *hb)
{
    std::vector<uint8_t> buf(hbitmap_serialization_size(hb, 0, hb->orig_size));
    hbitmap_serialize_part(hb, buf.data(), 0, hb->orig_size);
    return buf;
}

std::vector<uint8_t> le_bytes(const std::vector<uint64_t> &words)
{
    std::vector<uint8_t> out;
    for (uint64_t w : words) {
        // Low byte first whatever the host's byte order, because the serialized form is
        // little-endian.
        for (int i = 0; i < 8; i++) {
            out.push_back((uint8_t)(w >> (8 * i)));
        }
    }
    return out;
}

/* The SHA-256 of bytes as computed by coreutils' sha256sum. */
std::string sha256sum_of(const std::vector<uint8_t> &bytes)
{
    std::string text =
        peer_output({"sha256sum"}, {.input = std::string(bytes.begin(), bytes.end())});
    // sha256sum prints the digest, blanks and a file name, so the text is cut at the first space.
    return text.substr(0, text.find(' '));
}

// The engine's output is fixed by the C++ standard, so a seed replays the same run. Adding,
// removing or reordering draws changes every run that follows from them.
class Rng {
public:
    explicit Rng(uint64_t seed) : gen_(seed) {}
    // Returns 0 for n = 0 instead of dividing by zero, which lets callers draw a position in an
    // empty bitmap.
    uint64_t below(uint64_t n) { return n ? gen_() % n : 0; }
    bool chance(int percent) { return below(100) < (uint64_t)percent; }
    uint64_t bits() { return gen_(); }

private:
    std::mt19937_64 gen_;
};

/* A random range of items inside [0, size), often short, sometimes long. */
void random_range(Rng &rng, uint64_t size, uint64_t *start, uint64_t *count)
{
    *start = rng.below(size);
    // Needs size > 0. The count is then between 1 and room: with size 10 and start 7, it is 1 to
    // 3.
    uint64_t room = size - *start;
    *count =
        rng.chance(70) ? rng.below(std::min<uint64_t>(room, 200)) + 1 : rng.below(room) + 1;
}

/* A range hbitmap_reset accepts: aligned to the group, or running to the end. */
void random_reset_range(Rng &rng, const NaiveBitmap &m, uint64_t *start, uint64_t *count)
{
    uint64_t gran = UINT64_C(1) << m.granularity;
    // The start is then rounded down to its group. With groups of 8, start 13 and count 20 become
    // 8 and 16; a count of 5 would round to 0 and is raised to 8, then cut if fewer items remain.
    random_range(rng, m.orig_size, start, count);
    *start &= ~(gran - 1);
    if (rng.chance(20) || *start + *count >= m.orig_size) {
        *count = m.orig_size - *start;
    } else {
        *count = std::max(*count & ~(gran - 1), gran);
        *count = std::min(*count, m.orig_size - *start);
    }
}

void check_queries(Rng &rng, const HBitmap *hb, const NaiveBitmap &m)
{
    // A random range needs at least one item to start from.
    if (m.orig_size == 0) {
        return;
    }
    for (int q = 0; q < 4; q++) {
        uint64_t start, count;
        random_range(rng, m.orig_size, &start, &count);
        if (rng.chance(10)) {
            count += rng.below(1000); /* past the end */
        }
        // The dirty and zero searches accept a count that runs past the end, and are expected to
        // stop at orig_size like the model.
        ASSERT_EQ(hbitmap_next_dirty(hb, start, count), m.next(start, count, true))
            << start << "+" << count;
        ASSERT_EQ(hbitmap_next_zero(hb, start, count), m.next(start, count, false))
            << start << "+" << count;
        ASSERT_EQ(hbitmap_get(hb, start), m.item(start));

        int64_t max_run = rng.chance(50) ? INT64_MAX : (int64_t)rng.below(300) + 1;
        int64_t end = start + count;
        // Negative markers that no successful search can return, so an output left unwritten is
        // noticed.
        int64_t ds = -5, dc = -5;
        bool found = hbitmap_next_dirty_area(hb, start, end, max_run, &ds, &dc);
        int64_t expect_start = m.next(start, count, true);
        ASSERT_EQ(found, expect_start >= 0);
        if (found) {
            // The area may be cut by three limits: the requested end, the bitmap's size and
            // max_run. The smallest one bounds the search for the next clean item.
            int64_t lim =
                std::min<int64_t>(std::min<int64_t>(end, m.orig_size) - expect_start, max_run);
            int64_t z = m.next(expect_start, lim, false);
            ASSERT_EQ(ds, expect_start);
            // If a clean item comes first, it ends the run. Otherwise the run fills the limit
            // exactly.
            ASSERT_EQ(dc, z >= 0 ? z - expect_start : lim);
        }

        // Unlike the searches, hbitmap_status asserts that the range ends within the bitmap, so
        // the count is cut back first.
        uint64_t scount = std::min<uint64_t>(count, m.orig_size - start);
        int64_t pnum = -1;
        bool dirty = hbitmap_status(hb, start, scount, &pnum);
        ASSERT_EQ(dirty, m.item(start));
        // The run length is the distance to the first item of the opposite state, or the whole
        // range if there is none.
        int64_t other = m.next(start, scount, !dirty);
        ASSERT_EQ(pnum, other >= 0 ? other - (int64_t)start : (int64_t)scount);
    }
    uint64_t first = rng.below(m.orig_size);
    ASSERT_EQ(iterate(hb, first), naive_iterate(m, first));
}

/*
 * Deserializes a random aligned chunk of all-ones, all-zero or random words,
 * often the final one: whole words, so bits past the end can come in.
 */
void deserialize_random_chunk(Rng &rng, HBitmap *hb, NaiveBitmap &m)
{
    // Chunks must start on this boundary, the number of items one 64-bit word covers, so that no
    // word is split between two chunks.
    uint64_t align = hbitmap_serialization_align(hb);
    // Half of the draws choose the chunk with the last item, since only the final word can bring
    // in stray bits.
    uint64_t start =
        (rng.chance(50) ? m.orig_size - 1 : rng.below(m.orig_size)) / align * align;
    // The length is one to four aligned units or everything left. An unaligned count is allowed
    // only when it reaches the end.
    uint64_t count = rng.chance(50) ? m.orig_size - start
                                    : std::min((rng.below(4) + 1) * align, m.orig_size - start);
    std::vector<uint64_t> words(hbitmap_serialization_size(hb, start, count) / 8);
    unsigned kind = rng.below(3);
    for (uint64_t &w : words) {
        w = kind == 0 ? ~UINT64_C(0) : kind == 1 ? 0 : rng.bits();
    }
    // Loading can leave the upper levels for a later finish step. Both ways are tried, and each
    // must be finished before the bitmap is checked or searched.
    bool finish = rng.chance(70);
    if (kind == 0) {
        hbitmap_deserialize_ones(hb, start, count, finish);
    } else if (kind == 1) {
        hbitmap_deserialize_zeroes(hb, start, count, finish);
    } else {
        std::vector<uint8_t> buf = le_bytes(words);
        hbitmap_deserialize_part(hb, buf.data(), start, count, finish);
    }
    if (!finish) {
        hbitmap_deserialize_finish(hb);
    }
    // Converts the start item to a bottom word index: item to group, then 64 groups to a word.
    m.load_words((start >> m.granularity) / 64, words);
}

struct Config {
    // Inclusive, as is max_granularity: both are drawn with below(limit + 1), and a size of 0 is
    // possible.
    uint64_t max_size;
    int max_granularity;
    int ops;
    // Steps between full comparisons. Each one walks every word and bit, which is slow for large
    // bitmaps.
    int check_every;
};

// Applies each random operation to the bitmap and to the model, then compares the two. The seed
// decides the sizes, the operations and their ranges.
void run_property_test(uint64_t seed, const Config &cfg)
{
    // Adds the seed to every failure message, which is what is needed to replay the run.
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    uint64_t size = rng.below(cfg.max_size + 1);
    int gran = rng.below(cfg.max_granularity + 1);
    HBitmap *hb = hbitmap_alloc(size, gran);
    NaiveBitmap m(size, gran);

    for (int op = 0; op < cfg.ops && !testing::Test::HasFatalFailure(); op++) {
        uint64_t start, count;
        // The thresholds below share out the draws: 35 in 100 set, 25 reset, 10 merge, 5 reverse,
        // 2 clear all, 4 deserialize, 4 round-trip, 10 truncate and 5 query.
        unsigned what = rng.below(100);
        if (m.orig_size == 0 && what < 80) {
            what = 90; /* only truncation makes progress */
        }
        if (what < 35) {
            random_range(rng, m.orig_size, &start, &count);
            hbitmap_set(hb, start, count);
            m.fill(start, count, true);
        } else if (what < 60) {
            random_reset_range(rng, m, &start, &count);
            hbitmap_reset(hb, start, count);
            m.fill(start, count, false);
        } else if (what < 70) {
            /* Merge with a random bitmap, possibly of another granularity. */
            int bgran = rng.chance(50) ? gran : (int)rng.below(cfg.max_granularity + 1);
            // Both sources must have the same item count, while their granularity may differ.
            HBitmap *b = hbitmap_alloc(m.orig_size, bgran);
            NaiveBitmap bm(m.orig_size, bgran);
            for (int i = 0; i < 3; i++) {
                random_range(rng, m.orig_size, &start, &count);
                hbitmap_set(b, start, count);
                bm.fill(start, count, true);
            }
            // Going item by item handles either direction: a fine source dirties the whole target
            // group, and a coarse one dirties every target group it covers.
            for (uint64_t i = 0; i < m.orig_size; i++) {
                if (bm.item(i)) {
                    m.fill(i, 1, true);
                }
            }
            // The result is also one of the sources, in either position, so merging in place is
            // covered for both operand orders.
            if (rng.chance(50)) {
                hbitmap_merge(hb, b, hb);
            } else {
                hbitmap_merge(b, hb, hb);
            }
            hbitmap_free(b);
        } else if (what < 75) {
            hbitmap_reverse(hb);
            // Only real groups flip. The stray bits stay as they were, so the bitmap must not
            // touch its tail either.
            m.groups.flip();
        } else if (what < 77) {
            hbitmap_reset_all(hb);
            std::fill(m.groups.begin(), m.groups.end(), false);
            // Clearing everything wipes the final word as a whole, stray bits included.
            m.stray = 0;
        } else if (what < 81) {
            deserialize_random_chunk(rng, hb, m);
        } else if (what < 85) {
            /* Round-trip a random aligned chunk into a fresh bitmap. */
            uint64_t align = hbitmap_serialization_align(hb);
            start = rng.below(m.orig_size) / align * align;
            count = rng.chance(50) ? m.orig_size - start
                                   : std::min((rng.below(4) + 1) * align, m.orig_size - start);
            std::vector<uint8_t> buf(hbitmap_serialization_size(hb, start, count));
            hbitmap_serialize_part(hb, buf.data(), start, count);
            std::vector<uint64_t> words = m.words();
            uint64_t first_word = (start >> gran) / 64;
            std::vector<uint64_t> expect(words.begin() + first_word,
                                         words.begin() + first_word + buf.size() / 8);
            // The comparison covers stray bits as well, because words are written out whole.
            ASSERT_EQ(buf, le_bytes(expect));

            // The chunk is wiped without finishing and then loaded back. It ends as it began, so
            // the model needs no update.
            hbitmap_deserialize_zeroes(hb, start, count, false);
            hbitmap_deserialize_part(hb, buf.data(), start, count, true);
        } else if (what < 95) {
            // Either any allowed size or a small step of -150 to +149. A step below zero wraps to
            // a huge unsigned value, which the clamp turns into max_size.
            uint64_t new_size = rng.chance(50) ? rng.below(cfg.max_size + 1)
                                               : m.orig_size + rng.below(300) - 150;
            new_size = std::min(new_size, cfg.max_size);
            hbitmap_truncate(hb, new_size);
            m.truncate(new_size);
        } else {
            check_queries(rng, hb, m);
        }
        // Step 0 always passes this test, so the first operation is checked at once. Query steps
        // are checked in full too.
        if (op % cfg.check_every == 0 || what >= 95) {
            expect_consistent(hb, m);
            check_queries(rng, hb, m);
        }
    }
    expect_consistent(hb, m);
    hbitmap_free(hb);
}

TEST(HBitmap, random_operations_match_naive_bit_array)
{
    // Stops at the first seed with a fatal failure, so the output is not flooded by later ones.
    for (uint64_t seed = 1; seed <= 40 && !HasFatalFailure(); seed++) {
        run_property_test(
            seed, {.max_size = 3000, .max_granularity = 4, .ops = 300, .check_every = 1});
    }
}

TEST(HBitmap, random_operations_on_deep_bitmaps_match_naive_bit_array)
{
    /* Over 64^3 groups, so four levels carry real structure. */
    for (uint64_t seed = 100; seed <= 102 && !HasFatalFailure(); seed++) {
        // Compares only every 25 steps, since a full check here goes through several hundred
        // thousand bits.
        run_property_test(
            seed, {.max_size = 600000, .max_granularity = 1, .ops = 150, .check_every = 25});
    }
}

TEST(HBitmap, sha256_matches_sha256sum_of_serialized_words)
{
    REQUIRE_PEER("sha256sum");
    Rng rng(7);
    const struct {
        uint64_t size;
        int gran;
    } cases[] = {{1, 0}, {100, 0}, {4096, 3}, {100000, 1}};
    // The cases cover a single bit, a partly used last word (100 groups), exactly full words (512
    // groups) and a long run of 782 words.
    for (const auto &c : cases) {
        HBitmap *hb = hbitmap_alloc(c.size, c.gran);
        for (int i = 0; i < 20; i++) {
            uint64_t start, count;
            random_range(rng, c.size, &start, &count);
            hbitmap_set(hb, start, count);
        }
        Error *err = nullptr;
        char *digest = hbitmap_sha256(hb, &err);
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(err, nullptr);
        // 32 digest bytes written as hexadecimal digits.
        EXPECT_EQ(strlen(digest), 64u);
        EXPECT_EQ(digest, sha256sum_of(serialize_all(hb))) << c.size;
        g_free(digest);
        hbitmap_free(hb);
    }
}

TEST(HBitmap, granularity_groups_items)
{
    HBitmap *hb = hbitmap_alloc(16, 1);
    EXPECT_EQ(hb->size, 8u);
    EXPECT_TRUE(hbitmap_empty(hb));

    // Item 3 belongs to group 1, so item 2 becomes dirty with it and the count rises by 2.
    hbitmap_set(hb, 3, 1);
    EXPECT_EQ(hbitmap_count(hb), 2u);
    EXPECT_TRUE(hbitmap_get(hb, 2));
    EXPECT_TRUE(hbitmap_get(hb, 3));
    EXPECT_FALSE(hbitmap_get(hb, 4));
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, 16), 2);
    // A search starting inside a dirty group returns its own start, while the iterator reports the
    // group's first item.
    EXPECT_EQ(hbitmap_next_dirty(hb, 3, 13), 3);
    EXPECT_EQ(hbitmap_next_dirty(hb, 4, 12), -1);
    EXPECT_EQ(iterate(hb, 0), std::vector<int64_t>{2});
    hbitmap_free(hb);
}

TEST(HBitmap, count_covers_whole_last_group)
{
    HBitmap *hb = hbitmap_alloc(10, 3); /* groups of 8: items 8 and 9 share a group */
    hbitmap_set(hb, 9, 1);
    // Group 1 spans items 8 to 15, so it counts as 8 although only two of them exist.
    EXPECT_EQ(hbitmap_count(hb), 8u);
    /* The final partial group may be reset without alignment. */
    hbitmap_reset(hb, 8, 2);
    EXPECT_TRUE(hbitmap_empty(hb));
    hbitmap_free(hb);
}

TEST(HBitmap, empty_iteration_stops_at_sentinel)
{
    // The sizes give one partly used word, one full word and a bitmap with several levels in use.
    for (uint64_t size : {UINT64_C(1), UINT64_C(64), UINT64_C(100000)}) {
        HBitmap *hb = hbitmap_alloc(size, 0);
        HBitmapIter hbi;
        hbitmap_iter_init(&hbi, hb, 0);
        EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
        // Asking again after the end must keep returning -1 rather than run past the top level.
        EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
        EXPECT_EQ(hbitmap_iter_skip_words(&hbi), 0u);
        hbitmap_free(hb);
    }
}

TEST(HBitmap, iterator_skips_groups_cleared_after_start)
{
    HBitmap *hb = hbitmap_alloc(1 << 16, 0);
    // The three bits lie in bottom words 0, 78 and 937, which belong to different words one level
    // up (0, 1 and 14).
    hbitmap_set(hb, 10, 1);
    hbitmap_set(hb, 5000, 1);
    hbitmap_set(hb, 60000, 1);

    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, 0);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 10);
    hbitmap_reset(hb, 5000, 1);
    /* Set after the iterator passed over its upper-level word: not seen. */
    hbitmap_set(hb, 9, 1);
    // Item 5000 was dirty when the iterator was set up, yet it is not returned: the iterator has
    // to heed later resets.
    EXPECT_EQ(hbitmap_iter_next(&hbi), 60000);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
    hbitmap_free(hb);
}

TEST(HBitmap, skip_words_walks_nonzero_bottom_words)
{
    HBitmap *hb = hbitmap_alloc(1 << 20, 0);
    // Items 193 and 194 are bits 1 and 2 of word 3, so that word reads 6. Item 256000 is bit 0 of
    // word 4000.
    hbitmap_set(hb, 64 * 3 + 1, 2);
    hbitmap_set(hb, 64 * 4000, 1);

    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, 0);
    // Returns the word's contents, and pos gives its index. A result of 0 means the end, as words
    // that are zero are skipped.
    EXPECT_EQ(hbitmap_iter_skip_words(&hbi), UINT64_C(6));
    EXPECT_EQ(hbi.pos, 3u);
    EXPECT_EQ(hbitmap_iter_skip_words(&hbi), UINT64_C(1));
    EXPECT_EQ(hbi.pos, 4000u);
    EXPECT_EQ(hbitmap_iter_skip_words(&hbi), 0u);
    hbitmap_free(hb);
}

TEST(HBitmap, next_zero_on_full_and_inside_clear_group)
{
    HBitmap *hb = hbitmap_alloc(1000, 2);
    hbitmap_set(hb, 0, 1000);
    // 250 groups leave six unused bits in the last word. They are clear, but must not be reported
    // as clean items.
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 1000), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 999, 1), -1);

    hbitmap_reset(hb, 400, 8);
    // Item 401 is inside the cleared group starting at 400, so the search returns the start itself
    // and does not go back to 400.
    EXPECT_EQ(hbitmap_next_zero(hb, 401, 100), 401);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 1000), 400);
    // The range ends just before the first clean item, since its end is exclusive.
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 400), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 1000, 5), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 0), -1);
    hbitmap_free(hb);
}

TEST(HBitmap, status_reports_uniform_runs)
{
    HBitmap *hb = hbitmap_alloc(100, 0);
    hbitmap_set(hb, 10, 5);
    int64_t pnum;
    // Dirty items are 10 to 14, so the run is 5 long although 90 items were asked for.
    EXPECT_TRUE(hbitmap_status(hb, 10, 90, &pnum));
    EXPECT_EQ(pnum, 5);
    EXPECT_FALSE(hbitmap_status(hb, 0, 100, &pnum));
    EXPECT_EQ(pnum, 10);
    EXPECT_FALSE(hbitmap_status(hb, 15, 85, &pnum));
    EXPECT_EQ(pnum, 85);
    // The dirty run goes on to item 14, but the answer never exceeds the requested count.
    EXPECT_TRUE(hbitmap_status(hb, 12, 2, &pnum));
    EXPECT_EQ(pnum, 2);
    hbitmap_free(hb);
}

TEST(HBitmap, next_dirty_area_cuts_at_end_and_max)
{
    HBitmap *hb = hbitmap_alloc(1000, 0);
    hbitmap_set(hb, 100, 300);
    int64_t s, c;
    EXPECT_TRUE(hbitmap_next_dirty_area(hb, 0, 1000, INT64_MAX, &s, &c));
    EXPECT_EQ(s, 100);
    EXPECT_EQ(c, 300);
    // The second and third arguments are start and end, not start and count: items 150 to 199 make
    // 50.
    EXPECT_TRUE(hbitmap_next_dirty_area(hb, 150, 200, INT64_MAX, &s, &c));
    EXPECT_EQ(s, 150);
    EXPECT_EQ(c, 50);
    // An end beyond the bitmap is accepted. The run of 300 is cut to the maximum of 7.
    EXPECT_TRUE(hbitmap_next_dirty_area(hb, 0, 5000, 7, &s, &c));
    EXPECT_EQ(s, 100);
    EXPECT_EQ(c, 7);
    EXPECT_FALSE(hbitmap_next_dirty_area(hb, 400, 5000, 7, &s, &c));
    // Item 100 is the first dirty one, and an exclusive end of 100 leaves it out.
    EXPECT_FALSE(hbitmap_next_dirty_area(hb, 0, 100, 7, &s, &c));
    hbitmap_free(hb);
}

TEST(HBitmap, truncate_shrink_then_grow_leaves_cut_part_clear)
{
    HBitmap *hb = hbitmap_alloc(10000, 0);
    NaiveBitmap m(10000, 0);
    hbitmap_set(hb, 0, 10000);
    m.fill(0, 10000, true);

    // 4100 groups fill 64 bottom words and 4 bits of another, so the cut falls inside a word and
    // the upper levels shrink from 157 words to 65 beneath them.
    hbitmap_truncate(hb, 4100);
    m.truncate(4100);
    expect_consistent(hb, m);
    EXPECT_EQ(hbitmap_count(hb), 4100u);

    hbitmap_truncate(hb, 300000);
    m.truncate(300000);
    expect_consistent(hb, m);
    EXPECT_EQ(hbitmap_count(hb), 4100u);
    // Growing must not bring back the groups dropped by the shrink, so everything from 4100 on is
    // clean.
    EXPECT_EQ(hbitmap_next_dirty(hb, 4100, 300000), -1);
    hbitmap_free(hb);
}

TEST(HBitmap, truncate_grow_hides_deserialized_bits_past_old_end)
{
    /* Serialized words are taken whole, so bits past the end can arrive. */
    HBitmap *hb = hbitmap_alloc(100, 0);
    // 100 groups take two words, so all 128 bits are set, of which 28 lie past the end and are not
    // counted.
    hbitmap_deserialize_ones(hb, 0, 100, true);
    EXPECT_EQ(hbitmap_count(hb), 100u);

    // The number of words stays at two, but bits 100 to 127 now belong to real items and must read
    // as clean.
    hbitmap_truncate(hb, 128);
    EXPECT_EQ(hbitmap_count(hb), 100u);
    std::vector<int64_t> items = iterate(hb, 0);
    EXPECT_EQ(items.size(), 100u);
    EXPECT_EQ(hbitmap_next_dirty(hb, 100, 28), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 128), 100);
    hbitmap_free(hb);
}

TEST(HBitmap, truncate_shrink_drops_deserialized_bits_past_old_end)
{
    HBitmap *hb = hbitmap_alloc(100, 0);
    NaiveBitmap m(100, 0);
    hbitmap_deserialize_ones(hb, 0, 100, true);
    // The model is not told about the stray bits. The next truncate changes the group count and
    // would drop them anyway.
    m.fill(0, 100, true);

    hbitmap_truncate(hb, 50);
    m.truncate(50);
    expect_consistent(hb, m);
    EXPECT_EQ(iterate(hb, 0).size(), 50u);

    // Growing again exposes items 50 to 127. They were cut off or never real, so none may be
    // dirty.
    hbitmap_truncate(hb, 128);
    m.truncate(128);
    expect_consistent(hb, m);
    EXPECT_EQ(iterate(hb, 0).size(), 50u);
    hbitmap_free(hb);
}

TEST(HBitmap, merge_cases)
{
    /* With an empty bitmap into itself: unchanged. */
    HBitmap *a = hbitmap_alloc(5000, 0);
    HBitmap *empty = hbitmap_alloc(5000, 0);
    hbitmap_set(a, 100, 50);
    hbitmap_merge(a, empty, a);
    EXPECT_EQ(hbitmap_count(a), 50u);
    hbitmap_merge(empty, a, a);
    EXPECT_EQ(hbitmap_count(a), 50u);

    /* Two empty ones clear the result. */
    HBitmap *result = hbitmap_alloc(5000, 0);
    // The result is not a source here, so its old contents must be replaced rather than added to.
    hbitmap_set(result, 0, 10);
    HBitmap *empty2 = hbitmap_alloc(5000, 0);
    hbitmap_merge(empty, empty2, result);
    EXPECT_TRUE(hbitmap_empty(result));

    /* Granularities 0 and 3: every group covering a dirty item of either is set. */
    HBitmap *coarse = hbitmap_alloc(5000, 3);
    hbitmap_set(coarse, 4000, 1); /* group 4000..4007 */
    HBitmap *r3 = hbitmap_alloc(5000, 3);
    hbitmap_merge(a, coarse, r3);
    EXPECT_EQ(hbitmap_count(r3), 56u + 8u); /* 100..149 spans groups 96..151 */
    EXPECT_EQ(hbitmap_next_dirty(r3, 0, 5000), 96);
    EXPECT_EQ(hbitmap_next_zero(r3, 96, 5000), 152);
    EXPECT_EQ(hbitmap_next_dirty(r3, 152, 5000), 4000);

    HBitmap *r0 = hbitmap_alloc(5000, 0);
    // A finer result keeps the 50 exact items and takes all 8 items of the coarse group.
    hbitmap_merge(a, coarse, r0);
    EXPECT_EQ(hbitmap_count(r0), 50u + 8u);
    // The result is also the finer source, so its own 50 items have to survive while the coarse
    // group is added.
    hbitmap_merge(coarse, a, a);
    EXPECT_EQ(hbitmap_count(a), 58u);

    for (HBitmap *hb : {a, empty, result, empty2, coarse, r3, r0}) {
        hbitmap_free(hb);
    }
}

TEST(HBitmap, serialization_sizes_and_alignment)
{
    HBitmap *hb = hbitmap_alloc(100, 0);
    EXPECT_TRUE(hbitmap_is_serializable(hb));
    EXPECT_EQ(hbitmap_serialization_align(hb), 64u);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 100), 16u);
    // The last 36 items still take one full word of 8 bytes.
    EXPECT_EQ(hbitmap_serialization_size(hb, 64, 36), 8u);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 0), 0u);
    hbitmap_free(hb);

    // One word covers 64 << granularity items: 2^63 at granularity 57, but 2^64 at 58, which no
    // longer fits in 64 bits.
    hb = hbitmap_alloc(UINT64_C(1) << 40, 57);
    EXPECT_TRUE(hbitmap_is_serializable(hb));
    hbitmap_free(hb);
    hb = hbitmap_alloc(UINT64_C(1) << 62, 58);
    EXPECT_FALSE(hbitmap_is_serializable(hb));
    hbitmap_free(hb);
}

TEST(HBitmap, serialized_words_are_little_endian_groups)
{
    HBitmap *hb = hbitmap_alloc(200, 1); /* 100 groups, 2 words */
    hbitmap_set(hb, 0, 1);               /* group 0 */
    hbitmap_set(hb, 2 * 65, 2);          /* group 65 */
    std::vector<uint8_t> buf = serialize_all(hb);
    ASSERT_EQ(buf.size(), 16u);
    EXPECT_EQ(buf, le_bytes({UINT64_C(1), UINT64_C(2)}));

    HBitmap *copy = hbitmap_alloc(200, 1);
    // At granularity 1 a word covers 128 items, so the two words are loaded as separate chunks and
    // only the last call finishes the upper levels.
    hbitmap_deserialize_part(copy, buf.data(), 0, 128, false);
    hbitmap_deserialize_part(copy, buf.data() + 8, 128, 72, true);
    EXPECT_EQ(hbitmap_count(copy), 4u);
    EXPECT_EQ(hbitmap_next_dirty(copy, 1, 199), 1);
    EXPECT_EQ(hbitmap_next_dirty(copy, 2, 198), 130);
    EXPECT_EQ(iterate(copy, 0), (std::vector<int64_t>{0, 130}));

    // The first word's 64 groups hold 128 items, and the second word is cleared in the same pass.
    hbitmap_deserialize_ones(copy, 0, 128, false);
    hbitmap_deserialize_zeroes(copy, 128, 72, true);
    EXPECT_EQ(hbitmap_count(copy), 128u);
    /* A count of 0 does nothing, the finish step included. */
    hbitmap_deserialize_zeroes(copy, 0, 0, true);
    EXPECT_EQ(hbitmap_count(copy), 128u);
    hbitmap_free(copy);
    hbitmap_free(hb);
}

TEST(HBitmap, large_item_counts_at_coarse_granularity)
{
    HBitmap *hb = hbitmap_alloc(UINT64_C(1) << 50, 30);
    EXPECT_EQ(hb->size, UINT64_C(1) << 20);
    // The very last item dirties the whole last group, which counts 2^30 items and starts at 2^50
    // - 2^30.
    hbitmap_set(hb, (UINT64_C(1) << 50) - 1, 1);
    EXPECT_EQ(hbitmap_count(hb), UINT64_C(1) << 30);
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, INT64_MAX), (int64_t)((UINT64_C(1) << 50) - (1 << 30)));
    hbitmap_free(hb);
}

TEST(HBitmap, trace_points_show_items_and_bits)
{
    // Runs before the lookups by name below, which have to find every event.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    const char *names[] = {"hbitmap_set", "hbitmap_reset", "hbitmap_iter_skip_words"};
    for (const char *name : names) {
        TraceEvent *ev = trace_event_name(name);
        ASSERT_NE(ev, nullptr) << name;
        trace_event_set_state_dynamic(ev, true);
    }
    yova_set_log(0);

    HBitmap *hb = hbitmap_alloc(16, 1);
    HBitmap *wide = hbitmap_alloc(256, 0);
    // Set before the capture begins, so its own trace line stays out of the compared text.
    hbitmap_set(wide, 70, 2);
    HBitmapIter hbi;
    CapturedOutput err(STDERR_FILENO);
    // Items 3 to 6 fall into groups 1 to 3 at granularity 1. The reset of items 4 and 5 touches
    // group 2 alone.
    hbitmap_set(hb, 3, 4);
    hbitmap_reset(hb, 4, 2);
    hbitmap_iter_init(&hbi, wide, 0);
    // Items 70 and 71 are bits 6 and 7 of word 1, hence pos 1 and cur 0xc0.
    hbitmap_iter_skip_words(&hbi);
    std::string text = err.take();
    // Switched off again, so that tests run later in the same process print no trace lines.
    for (const char *name : names) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }

    g_autofree char *expected =
        g_strdup_printf("hbitmap_set hb %p items 3,4 bits 1..3\n"
                        "hbitmap_reset hb %p items 4,2 bits 2..2\n"
                        "hbitmap_iter_skip_words hb %p hbi %p pos 1 cur 0xc0\n",
                        (void *)hb, (void *)hb, (void *)wide, (void *)&hbi);
    EXPECT_EQ(text, expected);
    hbitmap_free(hb);
    hbitmap_free(wide);
}

using HBitmapDeathTest = testing::Test;

TEST_F(HBitmapDeathTest, preconditions_stop_the_program)
{
    // At granularity 0 each item is a group, so this is one group over the maximum.
    EXPECT_DEATH(hbitmap_alloc((UINT64_C(1) << 41) + 1, 0),
                 "size <= \\(\\(uint64_t\\)1 << HBITMAP_LOG_MAX_SIZE\\)");
    EXPECT_DEATH(hbitmap_alloc(10, 64), "granularity >= 0 && granularity < 64");
    EXPECT_DEATH(hbitmap_alloc((uint64_t)INT64_MAX + 1, 0), "size <= INT64_MAX");

    // Each death test runs in a child process, so the parent's bitmap stays intact and serves the
    // next checks.
    HBitmap *hb = hbitmap_alloc(16, 1);
    EXPECT_DEATH(hbitmap_reset(hb, 3, 1), "YOVA_IS_ALIGNED\\(start, gran\\)");
    // The start is aligned, but a count of 1 is neither a whole group nor does 2 + 1 reach the end
    // at 16.
    EXPECT_DEATH(
        hbitmap_reset(hb, 2, 1),
        "YOVA_IS_ALIGNED\\(count, gran\\) \\|\\| \\(start \\+ count == hb->orig_size\\)");
    // The last item is 10 + 7 - 1 = 16, which is group 8 of a bitmap with groups 0 to 7.
    EXPECT_DEATH(hbitmap_set(hb, 10, 7), "last < hb->size");
    EXPECT_DEATH(hbitmap_next_dirty(hb, -1, 3), "start >= 0 && count >= 0");
    EXPECT_DEATH(hbitmap_get(hb, 16), "pos < hb->size");
    hbitmap_free(hb);

    hb = hbitmap_alloc(100, 0);
    EXPECT_DEATH(hbitmap_serialization_size(hb, 32, 64), "\\(start & \\(gran - 1\\)\\) == 0");
    // 32 items are less than a word and stop short of the end at 100, so the partial-chunk
    // exception does not apply.
    EXPECT_DEATH(hbitmap_serialization_size(hb, 0, 32), "\\(count & \\(gran - 1\\)\\) == 0");
    EXPECT_DEATH(hbitmap_status(hb, 90, 20, nullptr), "start \\+ count <= hb->orig_size");
    HBitmap *other = hbitmap_alloc(101, 0);
    EXPECT_DEATH(hbitmap_merge(hb, other, hb), "b->orig_size == result->orig_size");
    hbitmap_free(other);
    /* Same-granularity sources OR whole words: a coarser result has fewer of them. */
    HBitmap *coarse = hbitmap_alloc(100, 3);
    hbitmap_set(hb, 5, 1);
    EXPECT_DEATH(hbitmap_merge(hb, hb, coarse), "result->granularity == a->granularity");
    hbitmap_free(coarse);
    hbitmap_free(hb);
}

} // namespace

} // namespace hbitmap_test
