/*
 * Word-array bitmaps: range set, clear and test-and-clear (plain and atomic) over a table
 * of ranges, whole-map operations that must ignore bits past the size, and searches and
 * offset copies checked against a bit-by-bit reference on random maps.
 */
#include "util/bitmap.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace bitmap_test {

namespace {

constexpr uint64_t ONES = ~UINT64_C(0);

// A std::array rather than a C array, so that EXPECT_EQ compares all four words by value and an
// assignment resets the whole map between checks.
typedef std::array<uint64_t, 4> Map4;

/* Reference bit access for the cross-checks. */
bool test_bit(const uint64_t *map, uint64_t nr)
{
    // Bit nr lives in word nr / 64, counted from the least significant end: bit 70 is word 1, mask
    // 0x40.
    return (map[nr / 64] >> (nr % 64)) & 1;
}

// Writes zeros as well as ones, because the reference copies must also overwrite bits that were
// set before.
void put_bit(uint64_t *map, uint64_t nr, bool value)
{
    if (value) {
        // The constant has to be 64 bits wide: shifting a plain int by up to 63 would be
        // undefined.
        map[nr / 64] |= UINT64_C(1) << (nr % 64);
    } else {
        map[nr / 64] &= ~(UINT64_C(1) << (nr % 64));
    }
}

// Draws from the caller's generator, so the maps depend on its seed and on the order of the calls.
// Bits past the caller's size in the last word are random too, which makes a search that forgets
// to mask them fail.
std::vector<uint64_t> random_map(std::mt19937_64 &rng, size_t words, int density)
{
    std::vector<uint64_t> map(words);
    for (auto &w : map) {
        switch (density) {
        case 0:
            w = rng();
            break; /* half the bits */
        case 1:
            // A bit survives four ANDed draws with a chance of 1 in 16, about four bits a word.
            w = rng() & rng() & rng() & rng();
            break; /* sparse */
        default:
            // About one word in 16 gets a single bit and the others stay zero, which gives long
            // empty runs for the searches to skip.
            w = rng() % 16 == 0 ? UINT64_C(1) << (rng() % 64) : 0;
            break;
        }
    }
    return map;
}

/* A range and the words that setting it produces in a zeroed 3-word map. */
struct RangeCase {
    int64_t start;
    // Zero is a valid length and must change nothing.
    int64_t nr;
    Map4 set_words;
};

// The cases cover an empty range, whole words, ranges inside one word and ranges that cross words.
// For {10, 150} the range ends before bit 160: word 0 from bit 10 up, all of word 1, and the low
// 160 - 128 = 32 bits of word 2. For {60, 10} the top four bits of word 0 and the low six of word
// 1 are set.
const RangeCase range_cases[] = {
    {5, 0, {0, 0, 0, 0}},
    {0, 64, {ONES, 0, 0, 0}},
    {60, 10, {UINT64_C(0xF) << 60, 0x3F, 0, 0}},
    {3, 1, {0x8, 0, 0, 0}},
    {63, 2, {UINT64_C(1) << 63, 1, 0, 0}},
    {64, 64, {0, ONES, 0, 0}},
    {100, 28, {0, ONES << 36, 0, 0}},
    {10, 150, {ONES << 10, ONES, 0xFFFFFFFF, 0}},
    {0, 192, {ONES, ONES, ONES, 0}},
    {0, 10, {0x3FF, 0, 0, 0}},
    {70, 1, {0, 0x40, 0, 0}},
};

} // namespace

// Runs each case through the plain and the atomic functions, which must leave identical words. The
// map is reset before each operation that changes it, so no result depends on the previous one.
TEST(Bitmap, range_set_and_clear_table)
{
    for (const RangeCase &c : range_cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " nr " << c.nr);
        Map4 cleared;
        for (size_t i = 0; i < 4; i++) {
            // Clearing starts from a full map, so the expected result is the complement of what
            // setting produces.
            cleared[i] = ~c.set_words[i];
        }

        /* Word 3 lies past every range: no operation may touch it. */
        Map4 map = {};
        bitmap_set(map.data(), c.start, c.nr);
        EXPECT_EQ(map, c.set_words);

        map = {};
        bitmap_set_atomic(map.data(), c.start, c.nr);
        EXPECT_EQ(map, c.set_words);

        map = {ONES, ONES, ONES, ONES};
        bitmap_clear(map.data(), c.start, c.nr);
        EXPECT_EQ(map, cleared);

        map = {ONES, ONES, ONES, ONES};
        // The result says whether the range held a set bit. On a full map that is true for all
        // ranges but the empty one.
        EXPECT_EQ(bitmap_test_and_clear(map.data(), c.start, c.nr), c.nr > 0);
        EXPECT_EQ(map, cleared);

        map = {ONES, ONES, ONES, ONES};
        EXPECT_EQ(bitmap_test_and_clear_atomic(map.data(), c.start, c.nr), c.nr > 0);
        EXPECT_EQ(map, cleared);

        /* Set bits outside the range do not count. */
        map = cleared;
        // The range is already clear here while all bits around it are set, so a true result would
        // mean that an edge word was tested without its mask. The map is unchanged, so the atomic
        // variant can reuse it.
        EXPECT_FALSE(bitmap_test_and_clear(map.data(), c.start, c.nr));
        EXPECT_EQ(map, cleared);
        EXPECT_FALSE(bitmap_test_and_clear_atomic(map.data(), c.start, c.nr));
        EXPECT_EQ(map, cleared);
    }
}

TEST(Bitmap, test_and_clear_finds_a_single_bit_in_a_middle_word)
{
    // Both functions have the same signature, so the braces form a list of function pointers and
    // one body tests both.
    for (auto fn : {bitmap_test_and_clear, bitmap_test_and_clear_atomic}) {
        Map4 map = {};
        bitmap_set(map.data(), 100, 1);
        bitmap_set(map.data(), 5, 1); /* outside the range, kept */
        // The range is bits 10 to 209, so bit 100 sits in word 1, which the range covers
        // completely. A result taken from the edge words alone would miss it.
        EXPECT_TRUE(fn(map.data(), 10, 200));
        EXPECT_EQ(map, (Map4{0x20, 0, 0, 0}));
        // The first call cleared bit 100, and bit 5, still set in the same word as the start of
        // the range, must not be reported.
        EXPECT_FALSE(fn(map.data(), 10, 200));
    }
}

TEST(Bitmap, copy_and_clear_atomic_moves_whole_words)
{
    Map4 src = {1, 2, 3, 4};
    Map4 dst = {};

    // A zero or negative count is accepted and moves nothing, unlike the range functions, which
    // assert on negative values.
    bitmap_copy_and_clear_atomic(dst.data(), src.data(), 0);
    bitmap_copy_and_clear_atomic(dst.data(), src.data(), -5);
    EXPECT_EQ(dst, (Map4{}));
    EXPECT_EQ(src, (Map4{1, 2, 3, 4}));

    // 130 bits round up to three words. The fourth word must neither reach dst nor be cleared in
    // src.
    bitmap_copy_and_clear_atomic(dst.data(), src.data(), 130);
    EXPECT_EQ(dst, (Map4{1, 2, 3, 0}));
    EXPECT_EQ(src, (Map4{0, 0, 0, 4}));
}

// The patterns match the text of the assertion, so rewording that condition in the bitmap code
// breaks this test. Each call dies in a child process, which leaves the map here untouched.
TEST(BitmapDeathTest, negative_range_is_a_programming_error)
{
    Map4 map = {};
    EXPECT_DEATH(bitmap_set(map.data(), -1, 3), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_clear(map.data(), 0, -1), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_set_atomic(map.data(), -64, 1), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_test_and_clear(map.data(), 1, -2), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_test_and_clear_atomic(map.data(), -1, -1), "start >= 0 && nr >= 0");
}

TEST(Bitmap, whole_map_tests_mask_the_last_word)
{
    /* Only bit 70 is set; it lies past a 70-bit map. */
    Map4 past = {0, 0x40, 0, 0};
    Map4 zero = {};
    // 64 + 6 = 70 set bits, so this map is full at size 70 but not at 71.
    Map4 full = {ONES, 0x3F, 0, 0};

    EXPECT_TRUE(slow_bitmap_empty(past.data(), 70));
    EXPECT_FALSE(slow_bitmap_empty(past.data(), 71));
    EXPECT_TRUE(slow_bitmap_full(full.data(), 70));
    EXPECT_FALSE(slow_bitmap_full(full.data(), 71));
    // A size that is a multiple of 64 has no partial word, so word 1 must not be looked at.
    EXPECT_TRUE(slow_bitmap_full(full.data(), 64));
    EXPECT_TRUE(slow_bitmap_equal(past.data(), zero.data(), 70));
    EXPECT_FALSE(slow_bitmap_equal(past.data(), zero.data(), 71));
    EXPECT_EQ(slow_bitmap_count_one(full.data(), 70), 70u);
    // Word 1 holds six set bits, but only 67 - 64 = 3 of them lie within the size.
    EXPECT_EQ(slow_bitmap_count_one(full.data(), 67), 67u);
    EXPECT_EQ(slow_bitmap_count_one(past.data(), 70), 0u);
}

TEST(Bitmap, and_counts_bits_past_the_size_but_intersects_does_not)
{
    // Bits 70 and 71 are set here and only bit 70 in b, so at size 70 all of them lie past the
    // end.
    Map4 a = {0, 0x40 | 0x80, 0, 0};
    Map4 b = {0, 0x40, 0, 0};
    Map4 dst = {};

    // The result reflects the whole words written to dst, so the common bit 70 makes it true.
    // Callers that need an exact answer at a partial last word must use the intersect test, which
    // masks that word.
    EXPECT_TRUE(slow_bitmap_and(dst.data(), a.data(), b.data(), 70));
    EXPECT_EQ(dst[1], 0x40u);
    EXPECT_FALSE(slow_bitmap_intersects(a.data(), b.data(), 70));
    EXPECT_TRUE(slow_bitmap_intersects(a.data(), b.data(), 71));

    // b without a leaves nothing, while a without b leaves bit 71 (0x80), which counts although it
    // is past the size.
    EXPECT_FALSE(slow_bitmap_andnot(dst.data(), b.data(), a.data(), 70));
    EXPECT_TRUE(slow_bitmap_andnot(dst.data(), a.data(), b.data(), 70));
    EXPECT_EQ(dst[1], 0x80u);
}

TEST(Bitmap, combinations_work_on_whole_words)
{
    Map4 a = {0xF0F0, 0xFF00, 7, 9};
    Map4 b = {0xFF00, 0x0FF0, 7, 9};
    // Starting from all ones shows which words are written: the fourth must keep its value.
    Map4 dst = {ONES, ONES, ONES, ONES};

    // 129 bits take three words, and the third is combined whole: 7 | 7 stays 7 although only its
    // lowest bit is within the size.
    slow_bitmap_or(dst.data(), a.data(), b.data(), 129);
    EXPECT_EQ(dst, (Map4{0xFFF0, 0xFFF0, 7, ONES}));
    slow_bitmap_xor(dst.data(), a.data(), b.data(), 129);
    EXPECT_EQ(dst, (Map4{0x0FF0, 0xF0F0, 0, ONES}));
}

TEST(Bitmap, complement_zeroes_the_tail_of_a_partial_last_word)
{
    Map4 src = {0xF, 0, 0, 0};
    Map4 dst = {0, ONES, ONES, ONES};

    // 70 bits leave six in word 1, so the inverted zero word is cut down to 0x3F. Words 2 and 3
    // are not written.
    slow_bitmap_complement(dst.data(), src.data(), 70);
    EXPECT_EQ(dst, (Map4{~UINT64_C(0xF), 0x3F, ONES, ONES}));
    // With 128 bits the last word is complete and must not be masked, least of all down to zero.
    slow_bitmap_complement(dst.data(), src.data(), 128);
    EXPECT_EQ(dst, (Map4{~UINT64_C(0xF), ONES, ONES, ONES}));
}

TEST(Bitmap, zero_bits_touch_nothing)
{
    // a and b share a full word, so the AND and the intersect test can only be false because the
    // size is zero.
    Map4 a = {ONES, 0, 0, 0};
    Map4 b = {ONES, 0, 0, 0};
    Map4 dst = {5, 5, 5, 5};

    EXPECT_FALSE(slow_bitmap_and(dst.data(), a.data(), b.data(), 0));
    slow_bitmap_or(dst.data(), a.data(), b.data(), 0);
    slow_bitmap_xor(dst.data(), a.data(), b.data(), 0);
    EXPECT_FALSE(slow_bitmap_andnot(dst.data(), a.data(), b.data(), 0));
    slow_bitmap_complement(dst.data(), a.data(), 0);
    EXPECT_EQ(dst, (Map4{5, 5, 5, 5}));

    // Over no bits the questions hold trivially: a has bits set yet is empty, dst is not all ones
    // yet is full, and the two differ yet are equal.
    EXPECT_TRUE(slow_bitmap_empty(a.data(), 0));
    EXPECT_TRUE(slow_bitmap_full(dst.data(), 0));
    EXPECT_TRUE(slow_bitmap_equal(a.data(), dst.data(), 0));
    EXPECT_FALSE(slow_bitmap_intersects(a.data(), b.data(), 0));
    EXPECT_EQ(slow_bitmap_count_one(a.data(), 0), 0u);
}

TEST(Bitmap, search_edges)
{
    Map4 map = {};
    bitmap_set(map.data(), 40, 1);

    // Searches report failure by returning the size, also when the offset is at the end or beyond
    // it. The offset itself must not come back: 200 gives 100.
    EXPECT_EQ(find_next_bit(map.data(), 100, 100), 100u);
    EXPECT_EQ(find_next_bit(map.data(), 100, 200), 100u);
    EXPECT_EQ(find_next_zero_bit(map.data(), 100, 100), 100u);
    EXPECT_EQ(find_next_zero_bit(map.data(), 100, 200), 100u);
    EXPECT_EQ(find_next_bit(map.data(), 100, 41), 100u);
    EXPECT_EQ(find_next_bit(map.data(), 100, 0), 40u);
    EXPECT_EQ(find_last_bit(map.data(), 100), 40u);
    // Bit 40 is outside a 40-bit map, so this 40 is the size and means not found, whereas the 40
    // above is a position.
    EXPECT_EQ(find_last_bit(map.data(), 40), 40u);

    Map4 empty = {};
    Map4 full = {ONES, ONES, ONES, ONES};
    // The sizes include zero and both sides of a word boundary, where masking the last word is
    // easiest to get wrong.
    for (uint64_t size : {0u, 1u, 63u, 64u, 65u, 200u, 256u}) {
        EXPECT_EQ(find_next_bit(empty.data(), size, 0), size);
        EXPECT_EQ(find_last_bit(empty.data(), size), size);
        EXPECT_EQ(find_next_zero_bit(full.data(), size, 0), size);
    }

    /* The only set bit lies past the size. */
    Map4 past = {0, 0x40, 0, 0};
    EXPECT_EQ(find_last_bit(past.data(), 70), 70u);
    EXPECT_EQ(find_next_bit(past.data(), 70, 0), 70u);
    // One bit more in the size turns the same 70 from not found into the position of the bit.
    EXPECT_EQ(find_last_bit(past.data(), 71), 70u);
}

TEST(Bitmap, searches_agree_with_a_bit_by_bit_scan)
{
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 rng(42);
    const uint64_t sizes[] = {1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 320, 511, 700, 1024};

    for (int density = 0; density < 3; density++) {
        for (uint64_t size : sizes) {
            std::vector<uint64_t> map = random_map(rng, (size + 63) / 64, density);
            SCOPED_TRACE(testing::Message() << "size " << size << " density " << density);

            // Starts at the size, which stays as the expected result if no bit is set.
            uint64_t last = size;
            for (uint64_t i = 0; i < size; i++) {
                if (test_bit(map.data(), i)) {
                    last = i;
                }
            }
            ASSERT_EQ(find_last_bit(map.data(), size), last);

            // Goes one past the size, to cover offsets at the end and beyond it.
            for (uint64_t offset = 0; offset <= size + 1; offset++) {
                uint64_t next = offset, next_zero = offset;
                while (next < size && !test_bit(map.data(), next)) {
                    next++;
                }
                while (next_zero < size && test_bit(map.data(), next_zero)) {
                    next_zero++;
                }
                // For offset size + 1 the scan does not run and next stays above the size, so it
                // is capped to the value the search returns.
                ASSERT_EQ(find_next_bit(map.data(), size, offset), std::min(next, size))
                    << "offset " << offset;
                ASSERT_EQ(find_next_zero_bit(map.data(), size, offset),
                          std::min(next_zero, size))
                    << "offset " << offset;
            }
        }
    }
}

TEST(Bitmap, long_scan_finds_a_bit_in_each_word_of_a_four_word_step)
{
    /* Hits in the first word and among the three ORed ones of a step. */
    for (uint64_t bit = 0; bit < 1024; bit += 37) {
        std::vector<uint64_t> map(16);
        // The single bit moves on by 37, less than a word, so each of the 16 words holds it at
        // least once.
        put_bit(map.data(), bit, true);
        EXPECT_EQ(find_next_bit(map.data(), 1024, 0), bit);
        EXPECT_EQ(find_next_bit(map.data(), 1024, bit + 1), 1024u);
        EXPECT_EQ(find_last_bit(map.data(), 1024), bit);
    }
}

TEST(Bitmap, next_zero_area)
{
    Map4 map = {};
    bitmap_set(map.data(), 0, 10);   /* 0-9 used */
    bitmap_set(map.data(), 12, 4);   /* 12-15 used */
    bitmap_set(map.data(), 20, 100); /* 20-119 used, 120-191 free */

    /* nr = 0: the first clear position, rounded up by the alignment. */
    EXPECT_EQ(bitmap_find_next_zero_area(map.data(), 192, 0, 0, 0), 10u);
    // The last argument is an alignment mask: 7 asks for a multiple of 8, so position 10 is
    // rounded up to 16, which is free.
    EXPECT_EQ(bitmap_find_next_zero_area(map.data(), 192, 0, 0, 7), 16u);
    /* 10-11 is too short for 3 bits, 16-19 fits 3. */
    EXPECT_EQ(bitmap_find_next_zero_area(map.data(), 192, 0, 3, 0), 16u);
    /* 5 bits do not fit before 120. */
    EXPECT_EQ(bitmap_find_next_zero_area(map.data(), 192, 0, 5, 0), 120u);
    // Bit 120 is free but not a multiple of 16, and the next multiple, 128, has room for five
    // bits.
    EXPECT_EQ(bitmap_find_next_zero_area(map.data(), 192, 0, 5, 15), 128u);
    /* A free tail shorter than nr gives a value above the size. */
    EXPECT_GT(bitmap_find_next_zero_area(map.data(), 192, 0, 73, 0), 192u);
    // 192 - 120 = 72, so this request fills the tail exactly, and one bit more fails above.
    EXPECT_EQ(bitmap_find_next_zero_area(map.data(), 192, 0, 72, 0), 120u);
}

namespace {

/* The words bitmap_copy_with_src_offset writes, as the interface defines them. */
std::vector<uint64_t> expected_src_copy(const std::vector<uint64_t> &dst_in,
                                        const std::vector<uint64_t> &src, uint64_t shift,
                                        uint64_t nbits)
{
    std::vector<uint64_t> dst = dst_in;
    // With a whole-word shift complete words are copied, including source bits past nbits in the
    // last one.
    if (shift % 64 == 0) {
        // Even nbits = 0 copies one word in this case, so both buffers must have that word. 65
        // bits give two.
        uint64_t words = nbits <= 64 ? 1 : (nbits + 63) / 64;
        for (uint64_t k = 0; k < words; k++) {
            dst[k] = src[shift / 64 + k];
        }
        return dst;
    }
    // With any other shift the rest of the last word becomes zero instead of keeping old or source
    // bits, and nbits = 0 writes nothing.
    for (uint64_t k = 0; k < (nbits + 63) / 64; k++) {
        dst[k] = 0;
    }
    for (uint64_t i = 0; i < nbits; i++) {
        put_bit(dst.data(), i, test_bit(src.data(), shift + i));
    }
    return dst;
}

/* The words bitmap_copy_with_dst_offset writes, as the interface defines them. */
std::vector<uint64_t> expected_dst_copy(const std::vector<uint64_t> &dst_in,
                                        const std::vector<uint64_t> &src, uint64_t shift,
                                        uint64_t nbits)
{
    std::vector<uint64_t> dst = dst_in;
    uint64_t base = shift / 64;
    if (shift % 64 == 0) {
        // As for the source offset, a whole-word shift copies full words, at least one.
        uint64_t words = nbits <= 64 ? 1 : (nbits + 63) / 64;
        for (uint64_t k = 0; k < words; k++) {
            dst[base + k] = src[k];
        }
        return dst;
    }
    // With shift 63 and two bits the last bit is 64, so words 0 and 1 are written. With no bits
    // the base word alone is affected.
    uint64_t last_word = nbits ? (shift + nbits - 1) / 64 : base;
    for (uint64_t k = base; k <= last_word; k++) {
        dst[k] = 0;
    }
    // Destination bits below the shift are kept, for shift 5 the low five (mask 0x1F). The bits
    // above are zeroed, even when nbits is 0.
    dst[base] = dst_in[base] & ((UINT64_C(1) << (shift % 64)) - 1);
    for (uint64_t i = 0; i < nbits; i++) {
        put_bit(dst.data(), shift + i, test_bit(src.data(), i));
    }
    return dst;
}

} // namespace

TEST(Bitmap, copy_with_src_offset_of_whole_words_copies_the_word)
{
    Map4 src = {1, 2, 0xABCDEF, 4};
    Map4 dst = {};

    // Ten bits would be 0x1EF, but a shift of exactly two words copies word 2 whole.
    bitmap_copy_with_src_offset(dst.data(), src.data(), 128, 10);
    EXPECT_EQ(dst, (Map4{0xABCDEF, 0, 0, 0}));
}

TEST(Bitmap, offset_copies_agree_with_a_bit_by_bit_copy)
{
    std::mt19937_64 rng(7);
    const uint64_t shifts[] = {0, 1, 5, 63, 64, 65, 100, 128, 191};
    // Besides word boundaries, 58 and 59 matter with shift 5: 5 + 59 = 64 ends exactly at a word,
    // 58 one bit before it.
    const uint64_t lengths[] = {0, 1, 10, 58, 59, 63, 64, 65, 127, 128, 129, 200};

    for (uint64_t shift : shifts) {
        for (uint64_t nbits : lengths) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " nbits " << nbits);
            // Eight words suffice: the largest case ends at 191 + 200 = 391 bits, inside the
            // seventh.
            std::vector<uint64_t> src = random_map(rng, 8, 0);
            std::vector<uint64_t> dst = random_map(rng, 8, 0);

            std::vector<uint64_t> got = dst;
            bitmap_copy_with_src_offset(got.data(), src.data(), shift, nbits);
            // Comparing whole vectors also catches writes outside the copied words, since dst
            // starts out random.
            EXPECT_EQ(got, expected_src_copy(dst, src, shift, nbits));

            got = dst;
            bitmap_copy_with_dst_offset(got.data(), src.data(), shift, nbits);
            EXPECT_EQ(got, expected_dst_copy(dst, src, shift, nbits));
        }
    }
}

TEST(Bitmap, little_endian_layout)
{
    const uint64_t src[2] = {UINT64_C(0x0102030405060708), UINT64_C(0x1112131415161718)};
    uint64_t le[3] = {0, 0, 0x99};
    uint64_t back[3] = {0, 0, 0x99};

    // 65 bits take two words, and the second is converted whole although one bit of it is in
    // range. The 0x99 word behind them must survive.
    bitmap_to_le(le, src, 65);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(le);
    const uint8_t want[16] = {8,    7,    6,    5,    4,    3,    2,    1,
                              0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(memcmp(bytes, want, sizeof(want)), 0);
    EXPECT_EQ(le[2], 0x99u);

    bitmap_from_le(back, le, 65);
    EXPECT_EQ(back[0], src[0]);
    EXPECT_EQ(back[1], src[1]);
    EXPECT_EQ(back[2], 0x99u);

    uint64_t one[2] = {0, 0x99};
    // Exactly 64 bits convert one word, so the marker directly behind it stays.
    bitmap_to_le(one, src, 64);
    EXPECT_EQ(one[0], src[0]);
    EXPECT_EQ(one[1], 0x99u);
}

} // namespace bitmap_test
