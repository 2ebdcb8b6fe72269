/*
 * Closed intervals of unsigned 64-bit values, and sorted lists of them.
 *
 * A range holds lob..upb, both included; it is empty when lob == upb + 1,
 * which lets [0, UINT64_MAX] and the empty range both be written. Lists are
 * GLists whose elements own one heap Range each, sorted, with no two
 * elements touching or overlapping.
 */
#ifndef UTIL_RANGE_H
#define UTIL_RANGE_H

#include <assert.h>
#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct Range {
    uint64_t lob; /* first value */
    uint64_t upb; /* last value */
} Range;

static inline void range_invariant(const Range *range)
{
    assert(range->lob <= range->upb || range->lob == range->upb + 1);
}

static inline bool range_is_empty(const Range *range)
{
    range_invariant(range);
    return range->lob > range->upb;
}

static inline uint64_t range_lob(const Range *range)
{
    assert(!range_is_empty(range));
    return range->lob;
}

static inline uint64_t range_upb(const Range *range)
{
    assert(!range_is_empty(range));
    return range->upb;
}

static inline void range_set_bounds(Range *range, uint64_t lob, uint64_t upb)
{
    range->lob = lob;
    range->upb = upb;
    assert(!range_is_empty(range));
}

/* -1 when a lies below b with a gap, 1 when above with a gap, 0 when they touch or overlap. */
int range_compare(const Range *a, const Range *b);

/* Inserts a non-empty heap range into a sorted list, merging; returns the new head. */
GList *range_list_insert(GList *list, Range *data);

/* Appends to *out the parts of [low, high] that no range of `in` covers. */
void range_inverse_array(GList *in, GList **out, uint64_t low, uint64_t high);

#endif
