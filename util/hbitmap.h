/*
 * Hierarchical bitmap: one bit per group of 2^granularity items on the
 * bottom level (6) and six coarser levels above it, where bit j of level k
 * is set exactly when word j of level k + 1 is non-zero. Searches descend
 * from the coarse levels, so an empty region costs one word test per level.
 *
 * Bit 63 of level 0's single word is a sentinel that is always set: it ends
 * every upward search without a bound check.
 *
 * A bitmap and its iterators are used under the caller's exclusion. An
 * iterator tolerates changes made between its steps: a group cleared before
 * the iterator reaches it is never returned; a group set after it started is
 * returned only if the upper-level bits it saved already covered it.
 */
#ifndef UTIL_HBITMAP_H
#define UTIL_HBITMAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

#define HBITMAP_LEVELS 7
#define BITS_PER_LEVEL 6
#define HBITMAP_LOG_MAX_SIZE 41

typedef struct HBitmap {
    uint64_t orig_size; /* items, as passed at allocation or truncation */
    uint64_t size;      /* bits of level 6: ceil(orig_size / 2^granularity) */
    uint64_t count;     /* set bits of level 6 below size */
    int granularity;    /* one bit stands for 2^granularity items */
    uint64_t *levels[HBITMAP_LEVELS];
    uint64_t sizes[HBITMAP_LEVELS]; /* words per level */
} HBitmap;

typedef struct HBitmapIter {
    const HBitmap *hb;
    int granularity;
    uint64_t pos;                 /* current word of level 6 */
    uint64_t cur[HBITMAP_LEVELS]; /* bits of each level still to visit */
} HBitmapIter;

HBitmap *hbitmap_alloc(uint64_t size, int granularity);
void hbitmap_free(HBitmap *hb);
void hbitmap_truncate(HBitmap *hb, uint64_t size);

bool hbitmap_empty(const HBitmap *hb);
int hbitmap_granularity(const HBitmap *hb);
uint64_t hbitmap_count(const HBitmap *hb);
bool hbitmap_get(const HBitmap *hb, uint64_t item);
int64_t hbitmap_next_dirty(const HBitmap *hb, int64_t start, int64_t count);
int64_t hbitmap_next_zero(const HBitmap *hb, int64_t start, int64_t count);
bool hbitmap_next_dirty_area(const HBitmap *hb, int64_t start, int64_t end,
                             int64_t max_dirty_count, int64_t *dirty_start,
                             int64_t *dirty_count);
bool hbitmap_status(const HBitmap *hb, int64_t start, int64_t count, int64_t *pnum);

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset_all(HBitmap *hb);
void hbitmap_merge(const HBitmap *a, const HBitmap *b, HBitmap *result);
void hbitmap_reverse(HBitmap *hb);
/*
 * The bottom level, one bit per granule-sized group of items, as *count
 * words: what a digest of the bitmap's contents covers.
 */
const uint64_t *hbitmap_bottom_words(const HBitmap *hb, size_t *count);

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first);
int64_t hbitmap_iter_next(HBitmapIter *hbi);
uint64_t hbitmap_iter_skip_words(HBitmapIter *hbi);

/*
 * Serialized form: the level-6 words of a chunk as little-endian 64-bit
 * values, group 64w + i at bit i of word w. Chunks start on a multiple of
 * hbitmap_serialization_align() items and span whole words, except the one
 * that ends at the last group.
 */
bool hbitmap_is_serializable(const HBitmap *hb);
uint64_t hbitmap_serialization_align(const HBitmap *hb);
uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count);
void hbitmap_deserialize_part(HBitmap *hb, const uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish);
void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_finish(HBitmap *hb);

#endif
