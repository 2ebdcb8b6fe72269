/*
 * Flat bitmaps in arrays of 64-bit words: bit i is bit (i mod 64) of word
 * (i div 64), bit 0 being the least significant. The caller owns the arrays;
 * nothing here allocates.
 *
 * Bits past the map's size in its last word are not part of the map. The
 * whole-map tests mask them off; the word-wise combinations (and, or, xor,
 * andnot) work on whole words and include them; writes through a mask leave
 * them alone.
 *
 * The plain operations need the caller's exclusion. The _atomic ones may run
 * concurrently with each other on the same map.
 */
#ifndef UTIL_BITMAP_H
#define UTIL_BITMAP_H

#include <stdbool.h>
#include <stdint.h>

#define BITS_PER_LONG 64
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
/* The bits from start upwards within its word. */
#define BITMAP_FIRST_WORD_MASK(start) (~UINT64_C(0) << ((start) & (BITS_PER_LONG - 1)))
/* The low (nbits mod 64) bits; all ones when nbits is a multiple of 64. */
#define BITMAP_LAST_WORD_MASK(nbits) (~UINT64_C(0) >> (-(nbits) & (BITS_PER_LONG - 1)))

bool slow_bitmap_empty(const uint64_t *bitmap, uint64_t bits);
bool slow_bitmap_full(const uint64_t *bitmap, uint64_t bits);
bool slow_bitmap_equal(const uint64_t *bitmap1, const uint64_t *bitmap2, uint64_t bits);
bool slow_bitmap_intersects(const uint64_t *bitmap1, const uint64_t *bitmap2, uint64_t bits);
uint64_t slow_bitmap_count_one(const uint64_t *bitmap, uint64_t nbits);
void slow_bitmap_complement(uint64_t *dst, const uint64_t *src, uint64_t bits);
bool slow_bitmap_and(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                     uint64_t bits);
void slow_bitmap_or(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                    uint64_t bits);
void slow_bitmap_xor(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                     uint64_t bits);
bool slow_bitmap_andnot(uint64_t *dst, const uint64_t *bitmap1, const uint64_t *bitmap2,
                        uint64_t bits);

/* Range operations; a negative start or count is a programming error. */
void bitmap_set(uint64_t *map, int64_t start, int64_t nr);
void bitmap_set_atomic(uint64_t *map, int64_t start, int64_t nr);
void bitmap_clear(uint64_t *map, int64_t start, int64_t nr);
bool bitmap_test_and_clear(uint64_t *map, int64_t start, int64_t nr);
bool bitmap_test_and_clear_atomic(uint64_t *map, int64_t start, int64_t nr);
/* Moves ceil(nr/64) words from src to dst, clearing each source word atomically. */
void bitmap_copy_and_clear_atomic(uint64_t *dst, uint64_t *src, int64_t nr);

/* Searches report "none" by returning size. */
uint64_t find_next_bit(const uint64_t *addr, uint64_t size, uint64_t offset);
uint64_t find_next_zero_bit(const uint64_t *addr, uint64_t size, uint64_t offset);
uint64_t find_last_bit(const uint64_t *addr, uint64_t size);
/* Any result above size means that no area of nr clear bits fits. */
uint64_t bitmap_find_next_zero_area(const uint64_t *map, uint64_t size, uint64_t start,
                                    uint64_t nr, uint64_t align_mask);

void bitmap_copy_with_src_offset(uint64_t *dst, const uint64_t *src, uint64_t shift,
                                 uint64_t nbits);
void bitmap_copy_with_dst_offset(uint64_t *dst, const uint64_t *src, uint64_t shift,
                                 uint64_t nbits);
/* The map as ceil(nbits/64) little-endian 64-bit words, and back. */
void bitmap_to_le(uint64_t *dst, const uint64_t *src, uint64_t nbits);
void bitmap_from_le(uint64_t *dst, const uint64_t *src, uint64_t nbits);

#endif
