/*
 * Bit searches over flat bitmaps, a word at a time. "Not found" is always
 * reported by returning size (or, for the zero-area search, a value above
 * size), so callers compare against the size they passed.
 */
#include "util/bitmap.h"

#include <bit>

/* Large forward scans test four words per step: cheaper than one by one. */
static constexpr uint64_t SCAN_UNROLL_BITS = 4 * BITS_PER_LONG;

// Throughout the scan, result is the bit index of the current word's start and size the number of
// bits left from there, so result + size stays equal to the caller's size. That is why a failed
// search can return result + size.
uint64_t find_next_bit(const uint64_t *addr, uint64_t size, uint64_t offset)
{
    if (offset >= size) {
        return size;
    }

    const uint64_t *p = addr + BIT_WORD(offset);
    uint64_t result = offset & ~(uint64_t)(BITS_PER_LONG - 1);
    uint64_t tmp;

    size -= result;
    offset %= BITS_PER_LONG;
    if (offset) {
        tmp = *p++ & (~UINT64_C(0) << offset);
        // The starting word is also the final, partial one: bits past the map must be masked off
        // before tmp is trusted.
        if (size < BITS_PER_LONG) {
            goto found_first;
        }
        if (tmp) {
            goto found_middle;
        }
        size -= BITS_PER_LONG;
        result += BITS_PER_LONG;
    }
    while (size >= SCAN_UNROLL_BITS) {
        if ((tmp = p[0])) {
            goto found_middle;
        }
        // Only says that one of the three words is non-zero. Breaking with p, result and size
        // untouched lets the loop below find which one.
        if (p[1] | p[2] | p[3]) {
            break;
        }
        p += 4;
        result += SCAN_UNROLL_BITS;
        size -= SCAN_UNROLL_BITS;
    }
    while (size >= BITS_PER_LONG) {
        if ((tmp = *p++)) {
            goto found_middle;
        }
        result += BITS_PER_LONG;
        size -= BITS_PER_LONG;
    }
    // Stops a read past the array when size was a multiple of 64, and keeps the shift below under
    // 64 bits, where it is defined. With 70 bits, 6 remain and the mask is 0x3f.
    if (!size) {
        return result;
    }
    tmp = *p;

found_first:
    tmp &= ~UINT64_C(0) >> (BITS_PER_LONG - size);
    if (tmp == 0) {
        return result + size;
    }
found_middle:
    return result + std::countr_zero(tmp);
}

uint64_t find_next_zero_bit(const uint64_t *addr, uint64_t size, uint64_t offset)
{
    if (offset >= size) {
        return size;
    }

    const uint64_t *p = addr + BIT_WORD(offset);
    uint64_t result = offset & ~(uint64_t)(BITS_PER_LONG - 1);
    uint64_t tmp;

    size -= result;
    offset %= BITS_PER_LONG;
    if (offset) {
        // Bits below offset are forced to one so that they cannot be taken for clear bits. The
        // shift is valid because offset is 1 to 63 here.
        tmp = *p++ | (~UINT64_C(0) >> (BITS_PER_LONG - offset));
        if (size < BITS_PER_LONG) {
            goto found_first;
        }
        if (~tmp) {
            goto found_middle;
        }
        size -= BITS_PER_LONG;
        result += BITS_PER_LONG;
    }
    while (size >= BITS_PER_LONG) {
        if (~(tmp = *p++)) {
            goto found_middle;
        }
        result += BITS_PER_LONG;
        size -= BITS_PER_LONG;
    }
    if (!size) {
        return result;
    }
    tmp = *p;

found_first:
    // Positions past the end are filled with ones, so a clear stray bit there is not reported.
    tmp |= ~UINT64_C(0) << size;
    if (tmp == ~UINT64_C(0)) {
        return result + size;
    }
found_middle:
    return result + std::countr_zero(~tmp);
}

// Scans downwards, starting with the masked partial word if there is one. For size 70 with bit 65
// set last, that word holds 2, countl_zero gives 62, and 64 + 63 - 62 is 65.
uint64_t find_last_bit(const uint64_t *addr, uint64_t size)
{
    if (!size) {
        return size;
    }

    uint64_t words = size / BITS_PER_LONG;

    if (size % BITS_PER_LONG) {
        uint64_t tmp = addr[words] & BITMAP_LAST_WORD_MASK(size);
        if (tmp) {
            return words * BITS_PER_LONG + BITS_PER_LONG - 1 - std::countl_zero(tmp);
        }
    }
    while (words) {
        uint64_t tmp = addr[--words];
        if (tmp) {
            return words * BITS_PER_LONG + BITS_PER_LONG - 1 - std::countl_zero(tmp);
        }
    }
    return size;
}

uint64_t bitmap_find_next_zero_area(const uint64_t *map, uint64_t size, uint64_t start,
                                    uint64_t nr, uint64_t align_mask)
{
    for (;;) {
        uint64_t index = find_next_zero_bit(map, size, start);
        // Rounds up, which needs align_mask to be a power of two minus one: index 5 with mask 7
        // becomes 8. The rounded bit may itself be set, so the whole area is checked below.
        index = (index + align_mask) & ~align_mask;

        uint64_t end = index + nr;
        if (end > size) {
            return end;
        }
        // With nr 0 the area is empty and the aligned index is returned without looking at its
        // bits.
        if (index >= end) {
            return index;
        }
        uint64_t i = find_next_bit(map, end, index);
        if (i >= end) {
            return index;
        }
        // No area containing bit i can be clear, so the search resumes just past it.
        start = i + 1;
    }
}
