/*
 * Whole-map tests and combinations, range setting and clearing, and copies
 * with a bit offset.
 *
 * The atomic range operations touch only the partial edge words with atomic
 * read-modify-writes; whole middle words are stored or exchanged outright,
 * which is what lets a concurrent setter and a concurrent test-and-clear
 * share one map without losing a bit.
 */
#include "util/bitmap.h"

#include <assert.h>
#include <string.h>

#include <atomic>
#include <bit>

#include "util/macros.h"

// Treats an array of 64-bit words as one string of bits, with bit 0 the lowest bit of the first
// word. Range functions take the first word, the full words and the tail in turn, with masks from
// bitmap_range; offset copies join each word from two neighbours instead. No map size is checked
// here, so callers must supply words for every bit they name. Calls on this type that give no
// memory order are sequentially consistent, and the atomic range functions build on that.
typedef std::atomic_ref<uint64_t> AtomicWord;

/* ---- whole-map tests and combinations ---- */

bool slow_bitmap_empty(const uint64_t *bitmap, uint64_t bits)
{
    // lim counts full words only. For 70 bits it is 1, and the six bits left in the second word
    // are tested under a mask.
    uint64_t k, lim = bits / BITS_PER_LONG;

    for (k = 0; k < lim; k++) {
        if (bitmap[k]) {
            return false;
        }
    }
    if (bits % BITS_PER_LONG) {
        // k equals lim here. Bits past the end may hold anything and must not affect the answer.
        if (bitmap[k] & BITMAP_LAST_WORD_MASK(bits)) {
            return false;
        }
    }
    return true;
}

bool slow_bitmap_full(const uint64_t *bitmap, uint64_t bits)
{
    uint64_t k, lim = bits / BITS_PER_LONG;

    for (k = 0; k < lim; k++) {
        // Inverted, a full word becomes zero, so any bit left over is a clear bit in the map. A
        // map of no bits counts as full, and also as empty.
        if (~bitmap[k]) {
            return false;
        }
    }
    if (bits % BITS_PER_LONG) {
        if (~bitmap[k] & BITMAP_LAST_WORD_MASK(bits)) {
            return false;
        }
    }
    return true;
}

bool slow_bitmap_equal(const uint64_t *bitmap1, const uint64_t *bitmap2, uint64_t bits)
{
    uint64_t k, lim = bits / BITS_PER_LONG;

    for (k = 0; k < lim; k++) {
        if (bitmap1[k] != bitmap2[k]) {
            return false;
        }
    }
    if (bits % BITS_PER_LONG) {
        // XOR leaves a one where the maps differ, and the mask then drops differences past the
        // end.
        if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits)) {
            return false;
        }
    }
    return true;
}

bool slow_bitmap_intersects(const uint64_t *bitmap1, const uint64_t *bitmap2, uint64_t bits)
{
    uint64_t k, lim = bits / BITS_PER_LONG;

    for (k = 0; k < lim; k++) {
        if (bitmap1[k] & bitmap2[k]) {
            return true;
        }
    }
    if (bits % BITS_PER_LONG) {
        if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits)) {
            return true;
        }
    }
    return false;
}

uint64_t slow_bitmap_count_one(const uint64_t *bitmap, uint64_t nbits)
{
    uint64_t k, count = 0, lim = nbits / BITS_PER_LONG;

    for (k = 0; k < lim; k++) {
        count += std::popcount(bitmap[k]);
    }
    if (nbits % BITS_PER_LONG) {
        count += std::popcount(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
    }
    return count;
}

void slow_bitmap_complement(uint64_t *dst, const uint64_t *src, uint64_t bits)
{
    uint64_t k, lim = bits / BITS_PER_LONG;

    for (k = 0; k < lim; k++) {
        dst[k] = ~src[k];
    }
    if (bits % BITS_PER_LONG) {
        // Unlike the full words, the last one is masked, so dst ends in zeros instead of inverted
        // stray bits.
        dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
    }
}

// Returns whether the result has any bit set. Whole words are combined and tested, so bits past
// the end count too unless one of the inputs has them clear.
bool slow_bitmap_and(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                     uint64_t bits)
{
    uint64_t result = 0;

    for (uint64_t k = 0; k < BITS_TO_LONGS(bits); k++) {
        result |= (dst[k] = bitmap1[k] & bitmap2[k]);
    }
    return result != 0;
}

void slow_bitmap_or(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                    uint64_t bits)
{
    for (uint64_t k = 0; k < BITS_TO_LONGS(bits); k++) {
        dst[k] = bitmap1[k] | bitmap2[k];
    }
}

void slow_bitmap_xor(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                     uint64_t bits)
{
    for (uint64_t k = 0; k < BITS_TO_LONGS(bits); k++) {
        dst[k] = bitmap1[k] ^ bitmap2[k];
    }
}

// Keeps the bits of bitmap1 that bitmap2 lacks. As in slow_bitmap_and, the last word is not
// masked, so a stray bit of bitmap1 past the end can make the result true.
bool slow_bitmap_andnot(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                        uint64_t bits)
{
    uint64_t result = 0;

    for (uint64_t k = 0; k < BITS_TO_LONGS(bits); k++) {
        result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
    }
    return result != 0;
}

/* ---- range operations ---- */

/* The word walk shared by the range operations: the state after step one. */
struct BitmapRange {
    uint64_t *p;
    // Bits from the start position to the end of its word, 1 to 64; reset to 64 once the walk is
    // on a word boundary.
    int64_t bits_to_go;
    uint64_t mask;
    // Stays fixed while nr counts down, because the tail mask depends on where the range ends, not
    // on its length.
    int64_t end;
};

// For start 60 and nr 10, bits_to_go is 4, the mask covers bits 60 to 63 and end is 70. The walk
// then has 6 bits left, which the mask for end 70 places in bits 0 to 5 of the next word.
static BitmapRange bitmap_range(uint64_t *map, int64_t start, int64_t nr)
{
    return BitmapRange{
        .p = map + BIT_WORD(start),
        .bits_to_go = BITS_PER_LONG - start % BITS_PER_LONG,
        .mask = BITMAP_FIRST_WORD_MASK(start),
        .end = start + nr,
    };
}

void bitmap_set(uint64_t *map, int64_t start, int64_t nr)
{
    assert(start >= 0 && nr >= 0);
    BitmapRange r = bitmap_range(map, start, nr);

    while (nr >= r.bits_to_go) {
        *r.p++ |= r.mask;
        nr -= r.bits_to_go;
        r.bits_to_go = BITS_PER_LONG;
        r.mask = ~UINT64_C(0);
    }
    // Also handles a range that lies inside one word: for start 8 and nr 8 the loop never runs,
    // and both masks together leave bits 8 to 15.
    if (nr > 0) {
        *r.p |= r.mask & BITMAP_LAST_WORD_MASK(r.end);
    }
}

void bitmap_clear(uint64_t *map, int64_t start, int64_t nr)
{
    assert(start >= 0 && nr >= 0);
    BitmapRange r = bitmap_range(map, start, nr);

    while (nr >= r.bits_to_go) {
        *r.p++ &= ~r.mask;
        nr -= r.bits_to_go;
        r.bits_to_go = BITS_PER_LONG;
        r.mask = ~UINT64_C(0);
    }
    if (nr > 0) {
        *r.p &= ~(r.mask & BITMAP_LAST_WORD_MASK(r.end));
    }
}

void bitmap_set_atomic(uint64_t *map, int64_t start, int64_t nr)
{
    assert(start >= 0 && nr >= 0);
    BitmapRange r = bitmap_range(map, start, nr);

    /* First word */
    if (nr - r.bits_to_go > 0) {
        AtomicWord(*r.p).fetch_or(r.mask);
        nr -= r.bits_to_go;
        r.bits_to_go = BITS_PER_LONG;
        r.mask = ~UINT64_C(0);
        r.p++;
    }

    /* Whole middle words: plain stores, ordered by the barrier or OR below. */
    if (r.bits_to_go == BITS_PER_LONG) {
        // Every bit of these words is to become one, so a store cannot lose a bit that another
        // thread sets at the same time.
        while (nr >= BITS_PER_LONG) {
            AtomicWord(*r.p).store(~UINT64_C(0), std::memory_order_relaxed);
            nr -= BITS_PER_LONG;
            r.p++;
        }
    }

    // Besides a tail, this takes a range that ends within or exactly at the end of its first
    // partial word, which the step above leaves alone.
    if (nr > 0) {
        AtomicWord(*r.p).fetch_or(r.mask & BITMAP_LAST_WORD_MASK(r.end));
    } else {
        // No OR came last, so the fence orders the relaxed stores before what the caller does
        // next. It runs for an empty range too.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

bool bitmap_test_and_clear(uint64_t *map, int64_t start, int64_t nr)
{
    assert(start >= 0 && nr >= 0);
    BitmapRange r = bitmap_range(map, start, nr);
    // Only compared with zero at the end, so it need not hold an exact set of bits.
    uint64_t dirty = 0;

    if (nr - r.bits_to_go > 0) {
        dirty |= *r.p & r.mask;
        *r.p &= ~r.mask;
        nr -= r.bits_to_go;
        r.bits_to_go = BITS_PER_LONG;
        r.mask = ~UINT64_C(0);
        r.p++;
    }

    if (r.bits_to_go == BITS_PER_LONG) {
        while (nr >= BITS_PER_LONG) {
            if (*r.p) {
                dirty = 1;
                *r.p = 0;
            }
            nr -= BITS_PER_LONG;
            r.p++;
        }
    }

    if (nr > 0) {
        r.mask &= BITMAP_LAST_WORD_MASK(r.end);
        dirty |= *r.p & r.mask;
        *r.p &= ~r.mask;
    }
    return dirty != 0;
}

bool bitmap_test_and_clear_atomic(uint64_t *map, int64_t start, int64_t nr)
{
    assert(start >= 0 && nr >= 0);
    BitmapRange r = bitmap_range(map, start, nr);
    uint64_t dirty = 0;

    if (nr - r.bits_to_go > 0) {
        // fetch_and returns the old word, so the bits reported are exactly those this call
        // cleared; a separate read could miss one set in between.
        dirty |= AtomicWord(*r.p).fetch_and(~r.mask) & r.mask;
        nr -= r.bits_to_go;
        r.bits_to_go = BITS_PER_LONG;
        r.mask = ~UINT64_C(0);
        r.p++;
    }

    /* A middle word that reads zero is not written. */
    if (r.bits_to_go == BITS_PER_LONG) {
        while (nr >= BITS_PER_LONG) {
            AtomicWord word(*r.p);
            if (word.load(std::memory_order_relaxed)) {
                // The exchange also returns bits set since the load above, which a plain store of
                // zero would wipe out unseen.
                dirty |= word.exchange(0);
            }
            nr -= BITS_PER_LONG;
            r.p++;
        }
    }

    if (nr > 0) {
        r.mask &= BITMAP_LAST_WORD_MASK(r.end);
        dirty |= AtomicWord(*r.p).fetch_and(~r.mask) & r.mask;
    } else if (!dirty) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return dirty != 0;
}

void bitmap_copy_and_clear_atomic(uint64_t *dst, uint64_t *src, int64_t nr)
{
    if (nr <= 0) {
        return;
    }
    // Moves whole words: for nr 70 all 128 bits of two words are taken and cleared. Only src is
    // accessed atomically, so dst must be private to the caller.
    for (int64_t k = 0; k < (int64_t)BITS_TO_LONGS(nr); k++) {
        dst[k] = AtomicWord(src[k]).exchange(0);
    }
}

/* ---- copies ---- */

/* At most 64 bits copy one whole word, the bits past nbits included. */
static void bitmap_copy_words(uint64_t *dst, const uint64_t *src, uint64_t nbits)
{
    if (nbits <= BITS_PER_LONG) {
        *dst = *src;
    } else {
        // memcpy requires that the two maps do not overlap.
        memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(uint64_t));
    }
}

// Copies nbits starting at bit shift of src to bit 0 of dst. With an unaligned shift, the bits of
// the last dst word past nbits become zero; with an aligned one they come from src.
void bitmap_copy_with_src_offset(uint64_t *dst, const uint64_t *src, uint64_t shift,
                                 uint64_t nbits)
{
    src += BIT_WORD(shift);
    shift %= BITS_PER_LONG;
    // The aligned case must leave here, since the code below would shift by 64, which is
    // undefined.
    if (!shift) {
        bitmap_copy_words(dst, src, nbits);
        return;
    }

    const uint64_t low_mask = (UINT64_C(1) << shift) - 1;
    const uint64_t high_mask = ~low_mask;

    // With shift 4, dst takes bits 4 to 63 of the current word as its low 60 bits and bits 0 to 3
    // of the next as its top four.
    while (nbits >= BITS_PER_LONG) {
        *dst = (*src & high_mask) >> shift;
        *dst |= (src[1] & low_mask) << (BITS_PER_LONG - shift);
        dst++;
        src++;
        nbits -= BITS_PER_LONG;
    }

    // For shift 60 and 10 bits, four come from this word and six from the next. When the rest fits
    // in this word, src[1] is not read, as it may lie past the end of the map.
    if (nbits > BITS_PER_LONG - shift) {
        *dst = (*src & high_mask) >> shift;
        nbits -= BITS_PER_LONG - shift;
        const uint64_t last_mask = (UINT64_C(1) << nbits) - 1;
        *dst |= (src[1] & last_mask) << (BITS_PER_LONG - shift);
    } else if (nbits) {
        const uint64_t last_mask = (UINT64_C(1) << nbits) - 1;
        *dst = (*src >> shift) & last_mask;
    }
}

// Copies nbits from bit 0 of src to bit shift of dst. In the unaligned case the dst bits below
// shift survive, while those after the copied range in the last word written are cleared.
void bitmap_copy_with_dst_offset(uint64_t *dst, const uint64_t *src, uint64_t shift,
                                 uint64_t nbits)
{
    dst += BIT_WORD(shift);
    shift %= BITS_PER_LONG;
    if (!shift) {
        bitmap_copy_words(dst, src, nbits);
        return;
    }

    /* The source bits that land in the current and in the next dst word. */
    const uint64_t stay_mask = (UINT64_C(1) << (BITS_PER_LONG - shift)) - 1;
    const uint64_t spill_mask = ~stay_mask;

    *dst &= (UINT64_C(1) << shift) - 1;
    // dst[1] is assigned, not ORed, which clears its upper part for the next round to OR into.
    // With shift 4, the top four bits of src land in its bits 0 to 3.
    while (nbits >= BITS_PER_LONG) {
        *dst |= (*src & stay_mask) << shift;
        dst[1] = (*src & spill_mask) >> (BITS_PER_LONG - shift);
        dst++;
        src++;
        nbits -= BITS_PER_LONG;
    }

    if (nbits > BITS_PER_LONG - shift) {
        *dst |= (*src & stay_mask) << shift;
        nbits -= BITS_PER_LONG - shift;
        // Selects the source bits that did not fit. For shift 4 and 62 bits, 60 stay in this word
        // and bits 60 and 61 move to bits 0 and 1 of the next.
        const uint64_t last_mask = ((UINT64_C(1) << nbits) - 1) << (BITS_PER_LONG - shift);
        dst[1] = (*src & last_mask) >> (BITS_PER_LONG - shift);
    } else if (nbits) {
        const uint64_t last_mask = (UINT64_C(1) << nbits) - 1;
        *dst |= (*src & last_mask) << shift;
    }
}

/* ---- little-endian layout ---- */

static void bitmap_to_from_le(uint64_t *dst, const uint64_t *src, uint64_t nbits)
{
    const uint64_t words = BITS_TO_LONGS(nbits);

    // One routine serves both directions because swapping the bytes twice restores the word. Whole
    // words are converted, including bits past nbits.
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(dst, src, words * sizeof(uint64_t));
    } else {
        for (uint64_t k = 0; k < words; k++) {
            dst[k] = __builtin_bswap64(src[k]);
        }
    }
}

void bitmap_to_le(uint64_t *dst, const uint64_t *src, uint64_t nbits)
{
    bitmap_to_from_le(dst, src, nbits);
}

void bitmap_from_le(uint64_t *dst, const uint64_t *src, uint64_t nbits)
{
    bitmap_to_from_le(dst, src, nbits);
}
