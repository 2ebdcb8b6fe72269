/*
 * Hierarchical bitmap.
 *
 * Invariants kept by every change:
 *  - bit j of level k < 6 is set exactly when word j of level k + 1 is
 *    non-zero; level 0 additionally carries the sentinel bit 63;
 *  - count is the number of set bits of level 6 below size;
 *  - set and reset only touch bits below size, so the tail of the last
 *    bottom word stays clear (deserialization copies whole words and may
 *    bring bits there; every resize clears them first).
 *
 * A level above is only visited while the level below gained its first bit
 * in some word or lost its last one, and clearing never drops an upper bit
 * while the word it stands for keeps bits.
 */
#include "util/hbitmap.h"

#include <assert.h>
#include <bit>
#include <string.h>

#include "util/macros.h"
#include "util/trace.h"

static constexpr int BITS_PER_WORD = 64;
static constexpr uint64_t ALL_ONES = ~UINT64_C(0);
static constexpr uint64_t SENTINEL = UINT64_C(1) << 63;
/* Up to this many bottom words, counting directly beats descending from the top. */
static constexpr uint64_t HB_SHORT_SPAN_WORDS = 8;

static inline unsigned hb_ctz(uint64_t w)
{
    return std::countr_zero(w);
}

static inline unsigned hb_popcount(uint64_t w)
{
    return std::popcount(w);
}

/* Word count of the level above one that has `words` words. */
static inline uint64_t hb_words_above(uint64_t words)
{
    return MAX(DIV_ROUND_UP(words, BITS_PER_WORD), UINT64_C(1));
}

/* Mask of bits start..last of one word (both taken mod 64). */
static inline uint64_t hb_word_mask(uint64_t start, uint64_t last)
{
    return (UINT64_C(2) << (last & 63)) - (UINT64_C(1) << (start & 63));
}

/*
 * Takes the next non-zero bottom word from the iterator, or 0 at the end;
 * the iterator's pos is the word's index. The word is consumed whole.
 */
static uint64_t hb_iter_next_word(HBitmapIter *hbi)
{
    uint64_t cur = hbi->cur[HBITMAP_LEVELS - 1];

    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
    }
    hbi->cur[HBITMAP_LEVELS - 1] = 0;
    return cur;
}

/*
 * Number of bits of `word` among bits start..last (mod 64). Ranges that are
 * wholly clear or wholly set, the usual case for dirty tracking, need no
 * population count.
 */
static inline uint64_t hb_count_in_word(uint64_t word, uint64_t start, uint64_t last)
{
    uint64_t mask = hb_word_mask(start, last);
    uint64_t bits = word & mask;

    if (bits == 0) {
        return 0;
    }
    if (bits == mask) {
        return (last & 63) - (start & 63) + 1;
    }
    return hb_popcount(bits);
}

/*
 * Number of set bits of level 6 in [start, last]. Short spans are counted
 * word by word; longer ones through an iterator, which skips empty regions
 * from the upper levels.
 */
static uint64_t hb_count_between(const HBitmap *hb, uint64_t start, uint64_t last)
{
    const uint64_t *bottom = hb->levels[HBITMAP_LEVELS - 1];
    uint64_t pos = start >> BITS_PER_LEVEL;
    uint64_t lastpos = last >> BITS_PER_LEVEL;

    if (pos == lastpos) {
        return hb_count_in_word(bottom[pos], start, last);
    }
    if (lastpos - pos <= HB_SHORT_SPAN_WORDS) {
        uint64_t count = hb_count_in_word(bottom[pos], start, start | 63);
        for (uint64_t i = pos + 1; i < lastpos; i++) {
            count += hb_count_in_word(bottom[i], 0, 63);
        }
        return count + hb_count_in_word(bottom[lastpos], 0, last);
    }

    HBitmapIter hbi;
    uint64_t end = last + 1;
    uint64_t end_word = end >> BITS_PER_LEVEL;
    uint64_t count = 0;
    uint64_t cur;

    hbitmap_iter_init(&hbi, hb, start << hb->granularity);
    while ((cur = hb_iter_next_word(&hbi)) != 0) {
        if (hbi.pos >= end_word) {
            if (hbi.pos == end_word && (end & 63) != 0) {
                count += hb_count_in_word(cur, 0, (end & 63) - 1);
            }
            break;
        }
        count += hb_count_in_word(cur, 0, 63);
    }
    return count;
}

/*
 * Sets bits start..last of one word. True when the word was zero: only then
 * does the level above lack its bit.
 */
static inline bool hb_set_elem(uint64_t *elem, uint64_t start, uint64_t last)
{
    assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    assert(start <= last);

    uint64_t old = *elem;
    *elem = old | hb_word_mask(start, last);
    return old == 0;
}

/* Sets [start, last] of one level; true when the level above needs the range too. */
static bool hb_set_level(uint64_t *words, uint64_t start, uint64_t last)
{
    uint64_t pos = start >> BITS_PER_LEVEL;
    uint64_t lastpos = last >> BITS_PER_LEVEL;
    bool changed = false;

    if (pos < lastpos) {
        changed |= hb_set_elem(&words[pos], start, start | 63);
        for (uint64_t i = pos + 1; i < lastpos; i++) {
            changed |= words[i] == 0;
            words[i] = ALL_ONES;
        }
        start = lastpos << BITS_PER_LEVEL;
    }
    changed |= hb_set_elem(&words[lastpos], start, last);
    return changed;
}

/* Sets [first, last] of `level` and, while that changed something, the levels above. */
static void hb_set_between(HBitmap *hb, int level, uint64_t first, uint64_t last)
{
    for (; level >= 0; level--) {
        if (!hb_set_level(hb->levels[level], first, last)) {
            break;
        }
        first >>= BITS_PER_LEVEL;
        last >>= BITS_PER_LEVEL;
    }
}

/* Clears bits start..last of one word; true when a non-zero word became zero. */
static inline bool hb_reset_elem(uint64_t *elem, uint64_t start, uint64_t last)
{
    assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    assert(start <= last);

    uint64_t old = *elem;
    *elem = old & ~hb_word_mask(start, last);
    return old != 0 && *elem == 0;
}

/*
 * Clears [start, last] of `level` and, for the words it blanked, the bits
 * of the levels above. A first or last word that keeps bits drops out of
 * the range handed upwards, so its upper bit stays.
 */
static void hb_reset_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    for (; level >= 0; level--) {
        uint64_t *words = hb->levels[level];
        uint64_t first_word = start >> BITS_PER_LEVEL;
        uint64_t pos = first_word;
        uint64_t lastpos = last >> BITS_PER_LEVEL;
        bool changed = false;

        if (pos < lastpos) {
            if (hb_reset_elem(&words[pos], start, start | 63)) {
                changed = true;
            } else {
                pos++;
            }
            for (uint64_t i = first_word + 1; i < lastpos; i++) {
                changed |= words[i] != 0;
                words[i] = 0;
            }
            start = lastpos << BITS_PER_LEVEL;
        }
        if (hb_reset_elem(&words[lastpos], start, last)) {
            changed = true;
        } else {
            lastpos--;
        }
        if (!changed) {
            break;
        }
        start = pos;
        last = lastpos;
    }
}

/* The shapes of the levels for a bottom level of `bits` bits. */
static void hb_level_sizes(uint64_t bits, uint64_t sizes[HBITMAP_LEVELS])
{
    uint64_t words = bits;

    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        words = hb_words_above(words);
        sizes[level] = words;
    }
}

HBitmap *hbitmap_alloc(uint64_t size, int granularity)
{
    HBitmap *hb = g_new0(HBitmap, 1);

    assert(size <= INT64_MAX);
    hb->orig_size = size;
    assert(granularity >= 0 && granularity < 64);
    size = (size + (UINT64_C(1) << granularity) - 1) >> granularity;
    assert(size <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));

    hb->size = size;
    hb->granularity = granularity;
    hb_level_sizes(size, hb->sizes);
    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        hb->levels[level] = g_new0(uint64_t, hb->sizes[level]);
    }
    hb->levels[0][0] |= SENTINEL;
    return hb;
}

void hbitmap_free(HBitmap *hb)
{
    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        g_free(hb->levels[level]);
    }
    g_free(hb);
}

bool hbitmap_empty(const HBitmap *hb)
{
    return hb->count == 0;
}

int hbitmap_granularity(const HBitmap *hb)
{
    return hb->granularity;
}

uint64_t hbitmap_count(const HBitmap *hb)
{
    return hb->count << hb->granularity;
}

bool hbitmap_get(const HBitmap *hb, uint64_t item)
{
    uint64_t pos = item >> hb->granularity;

    assert(pos < hb->size);
    return (hb->levels[HBITMAP_LEVELS - 1][pos >> BITS_PER_LEVEL] >> (pos & 63)) & 1;
}

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first)
{
    uint64_t pos = first >> hb->granularity;

    assert(pos < hb->size);
    hbi->hb = hb;
    hbi->granularity = hb->granularity;
    hbi->pos = pos >> BITS_PER_LEVEL;

    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        unsigned bit = pos & 63;
        pos >>= BITS_PER_LEVEL;
        uint64_t cur = hb->levels[level][pos] & ~((UINT64_C(1) << bit) - 1);
        /* Above the bottom, the subtree of `bit` is already loaded below. */
        if (level != HBITMAP_LEVELS - 1) {
            cur &= ~(UINT64_C(1) << bit);
        }
        hbi->cur[level] = cur;
    }
}

uint64_t hbitmap_iter_skip_words(HBitmapIter *hbi)
{
    const HBitmap *hb = hbi->hb;
    uint64_t pos = hbi->pos;
    int level = HBITMAP_LEVELS - 1;
    uint64_t cur;

    /* Climb until some saved word still has live bits; the sentinel stops us. */
    do {
        level--;
        pos >>= BITS_PER_LEVEL;
        cur = hbi->cur[level] & hb->levels[level][pos];
    } while (cur == 0);

    if (level == 0 && cur == SENTINEL) {
        return 0;
    }

    for (; level < HBITMAP_LEVELS - 1; level++) {
        pos = (pos << BITS_PER_LEVEL) + hb_ctz(cur);
        hbi->cur[level] = cur & (cur - 1);
        cur = hb->levels[level + 1][pos];
    }

    hbi->pos = pos;
    trace_hbitmap_iter_skip_words((void *)hb, hbi, pos, cur);
    assert(cur);
    return cur;
}

int64_t hbitmap_iter_next(HBitmapIter *hbi)
{
    uint64_t cur = hbi->cur[HBITMAP_LEVELS - 1] & hbi->hb->levels[HBITMAP_LEVELS - 1][hbi->pos];

    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }
    hbi->cur[HBITMAP_LEVELS - 1] = cur & (cur - 1);
    uint64_t bit = (hbi->pos << BITS_PER_LEVEL) + hb_ctz(cur);
    return (int64_t)(bit << hbi->granularity);
}

int64_t hbitmap_next_dirty(const HBitmap *hb, int64_t start, int64_t count)
{
    assert(start >= 0 && count >= 0);
    if ((uint64_t)start >= hb->orig_size || count == 0) {
        return -1;
    }

    uint64_t end =
        (uint64_t)count > hb->orig_size - start ? hb->orig_size : (uint64_t)(start + count);
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, start);
    int64_t first_dirty = hbitmap_iter_next(&hbi);
    if (first_dirty < 0 || (uint64_t)first_dirty >= end) {
        return -1;
    }
    /* The group holding start may begin before it. */
    return MAX(start, first_dirty);
}

/*
 * The searches take signed positions, checked to be non-negative first, and
 * compare them with the unsigned sizes in their preconditions.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

int64_t hbitmap_next_zero(const HBitmap *hb, int64_t start, int64_t count)
{
    assert(start >= 0 && count >= 0);
    if ((uint64_t)start >= hb->orig_size || count == 0) {
        return -1;
    }

    uint64_t end_bit = (uint64_t)count > hb->orig_size - start
                           ? hb->size
                           : ((uint64_t)(start + count - 1) >> hb->granularity) + 1;
    uint64_t sz = DIV_ROUND_UP(end_bit, BITS_PER_WORD);
    uint64_t pos = (uint64_t)start >> hb->granularity;
    const uint64_t *bottom = hb->levels[HBITMAP_LEVELS - 1];

    assert((start >> hb->granularity) < hb->size);
    uint64_t i = pos >> BITS_PER_LEVEL;
    uint64_t word = bottom[i] | ((UINT64_C(1) << (pos & 63)) - 1);
    while (word == ALL_ONES) {
        if (++i >= sz) {
            return -1;
        }
        word = bottom[i];
    }

    uint64_t res = i * BITS_PER_WORD + hb_ctz(~word);
    if (res >= end_bit) {
        return -1;
    }
    res <<= hb->granularity;
    if (res < (uint64_t)start) {
        assert(((start - res) >> hb->granularity) == 0);
        return start;
    }
    return (int64_t)res;
}

bool hbitmap_next_dirty_area(const HBitmap *hb, int64_t start, int64_t end,
                             int64_t max_dirty_count, int64_t *dirty_start,
                             int64_t *dirty_count)
{
    assert(start >= 0 && end >= 0 && max_dirty_count > 0);

    end = MIN((uint64_t)end, hb->orig_size);
    if (start >= end) {
        return false;
    }
    start = hbitmap_next_dirty(hb, start, end - start);
    if (start < 0) {
        return false;
    }
    end = start + MIN(end - start, max_dirty_count);
    int64_t next_zero = hbitmap_next_zero(hb, start, end - start);
    if (next_zero >= 0) {
        end = next_zero;
    }
    *dirty_start = start;
    *dirty_count = end - start;
    return true;
}

bool hbitmap_status(const HBitmap *hb, int64_t start, int64_t count, int64_t *pnum)
{
    assert(start >= 0);
    assert(count > 0);
    assert(start + count <= hb->orig_size);

    int64_t next_dirty = hbitmap_next_dirty(hb, start, count);
    if (next_dirty == -1) {
        *pnum = count;
        return false;
    }
    if (next_dirty > start) {
        *pnum = next_dirty - start;
        return false;
    }
    assert(next_dirty == start);

    int64_t next_zero = hbitmap_next_zero(hb, start, count);
    if (next_zero == -1) {
        *pnum = count;
        return true;
    }
    assert(next_zero > start);
    *pnum = next_zero - start;
    return true;
}

#pragma GCC diagnostic pop

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t first = start >> hb->granularity;
    uint64_t last = (start + count - 1) >> hb->granularity;
    assert(last < hb->size);
    trace_hbitmap_set(hb, start, count, first, last);

    uint64_t pos = first >> BITS_PER_LEVEL;
    if (pos == last >> BITS_PER_LEVEL) {
        /*
         * One bottom word, what nearly every write marks: count and set it
         * in place, and stop there when its bits were set already or the
         * word had others, since the level above has its bit then.
         */
        uint64_t *word = &hb->levels[HBITMAP_LEVELS - 1][pos];
        uint64_t old = *word;
        uint64_t mask = hb_word_mask(first, last);
        if ((old & mask) == mask) {
            return;
        }
        hb->count += (last - first + 1) - hb_count_in_word(old, first, last);
        *word = old | mask;
        if (old == 0) {
            hb_set_between(hb, HBITMAP_LEVELS - 2, pos, pos);
        }
        return;
    }
    hb->count += (last - first + 1) - hb_count_between(hb, first, last);
    hb_set_between(hb, HBITMAP_LEVELS - 1, first, last);
}

void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t gran = UINT64_C(1) << hb->granularity;
    assert(YOVA_IS_ALIGNED(start, gran));
    assert(YOVA_IS_ALIGNED(count, gran) || (start + count == hb->orig_size));

    uint64_t first = start >> hb->granularity;
    uint64_t last = (start + count - 1) >> hb->granularity;
    assert(last < hb->size);
    trace_hbitmap_reset(hb, start, count, first, last);

    hb->count -= hb_count_between(hb, first, last);
    hb_reset_between(hb, HBITMAP_LEVELS - 1, first, last);
}

void hbitmap_reset_all(HBitmap *hb)
{
    for (int level = HBITMAP_LEVELS - 1; level > 0; level--) {
        memset(hb->levels[level], 0, hb->sizes[level] * sizeof(uint64_t));
    }
    hb->levels[0][0] = SENTINEL;
    hb->count = 0;
}

/* Set bits of level 6 below size. */
static uint64_t hb_count_all(const HBitmap *hb)
{
    return hb->size ? hb_count_between(hb, 0, hb->size - 1) : 0;
}

/* Rebuilds levels 0 to 5 and the count from level 6. */
static void hb_rebuild_upper(HBitmap *hb)
{
    for (int level = HBITMAP_LEVELS - 2; level >= 0; level--) {
        uint64_t *words = hb->levels[level];
        const uint64_t *below = hb->levels[level + 1];

        memset(words, 0, hb->sizes[level] * sizeof(uint64_t));
        for (uint64_t j = 0; j < hb->sizes[level + 1]; j++) {
            if (below[j]) {
                words[j >> BITS_PER_LEVEL] |= UINT64_C(1) << (j & 63);
            }
        }
    }
    hb->levels[0][0] |= SENTINEL;
    hb->count = hb_count_all(hb);
}

void hbitmap_truncate(HBitmap *hb, uint64_t size)
{
    assert(size <= INT64_MAX);
    hb->orig_size = size;
    uint64_t bits = (size + (UINT64_C(1) << hb->granularity) - 1) >> hb->granularity;
    assert(bits <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));

    if (bits == hb->size) {
        return;
    }
    /*
     * Deserialized words may carry bits past the old end. They are not
     * counted, so growing must not let them surface as set groups, and
     * shrinking must not leave them, or their bits on the levels above,
     * pointing at words that are about to go.
     */
    if (hb->size % BITS_PER_WORD != 0 || hb->size == 0) {
        hb_reset_between(hb, HBITMAP_LEVELS - 1, hb->size, hb->size | 63);
    }
    bool shrink = bits < hb->size;
    if (shrink) {
        /* Keeps count right and leaves no stale bits past the new end. */
        uint64_t from = bits << hb->granularity;
        hbitmap_reset(hb, from, (hb->size << hb->granularity) - from);
    }

    hb->size = bits;
    uint64_t words = bits;
    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        words = hb_words_above(words);
        uint64_t old_words = hb->sizes[level];
        if (words == old_words) {
            break;
        }
        hb->sizes[level] = words;
        hb->levels[level] = g_renew(uint64_t, hb->levels[level], words);
        if (!shrink) {
            memset(&hb->levels[level][old_words], 0, (words - old_words) * sizeof(uint64_t));
        }
    }
}

/* Sets into `result` every dirty run of `src`, which may have another granularity. */
static void hbitmap_sparse_merge(HBitmap *result, const HBitmap *src)
{
    int64_t offset = 0;
    int64_t run_start;
    int64_t run_count;

    while (hbitmap_next_dirty_area(src, offset, src->orig_size, INT64_MAX, &run_start,
                                   &run_count)) {
        hbitmap_set(result, run_start, run_count);
        offset = run_start + run_count;
    }
}

void hbitmap_merge(const HBitmap *a, const HBitmap *b, HBitmap *result)
{
    assert(a->orig_size == result->orig_size);
    assert(b->orig_size == result->orig_size);

    if ((hbitmap_empty(a) && result == b) || (hbitmap_empty(b) && result == a)) {
        return;
    }
    if (hbitmap_empty(a) && hbitmap_empty(b)) {
        hbitmap_reset_all(result);
        return;
    }

    if (a->granularity != b->granularity) {
        if (result != a && result != b) {
            hbitmap_reset_all(result);
        }
        if (a != result) {
            hbitmap_sparse_merge(result, a);
        }
        if (b != result) {
            hbitmap_sparse_merge(result, b);
        }
        return;
    }

    assert(a->size == b->size);
    /* Equal sizes would still leave result's arrays shorter than a's. */
    assert(result->granularity == a->granularity);
    for (int level = HBITMAP_LEVELS - 1; level >= 0; level--) {
        for (uint64_t i = 0; i < a->sizes[level]; i++) {
            result->levels[level][i] = a->levels[level][i] | b->levels[level][i];
        }
    }
    result->count = hb_count_all(result);
}

void hbitmap_reverse(HBitmap *hb)
{
    uint64_t offset = 0;

    while (offset < hb->orig_size) {
        int64_t run;
        bool dirty = hbitmap_status(hb, offset, hb->orig_size - offset, &run);
        if (dirty) {
            hbitmap_reset(hb, offset, run);
        } else {
            hbitmap_set(hb, offset, run);
        }
        offset += run;
    }
}

const uint64_t *hbitmap_bottom_words(const HBitmap *hb, size_t *count)
{
    *count = hb->sizes[HBITMAP_LEVELS - 1];
    return hb->levels[HBITMAP_LEVELS - 1];
}

bool hbitmap_is_serializable(const HBitmap *hb)
{
    /* One serialized word must cover an item count that fits 64 bits. */
    return hb->granularity < 58;
}

uint64_t hbitmap_serialization_align(const HBitmap *hb)
{
    assert(hbitmap_is_serializable(hb));
    return UINT64_C(64) << hb->granularity;
}

/* The bottom-level words that hold [start, start + count); count > 0. */
static void hb_serialization_range(const HBitmap *hb, uint64_t start, uint64_t count,
                                   uint64_t *first_word, uint64_t *word_count)
{
    uint64_t gran = hbitmap_serialization_align(hb);
    uint64_t last = start + count - 1;

    assert((start & (gran - 1)) == 0);
    assert((last >> hb->granularity) < hb->size);
    if ((last >> hb->granularity) != hb->size - 1) {
        assert((count & (gran - 1)) == 0);
    }

    uint64_t first = (start >> hb->granularity) >> BITS_PER_LEVEL;
    last = (last >> hb->granularity) >> BITS_PER_LEVEL;
    *first_word = first;
    *word_count = last - first + 1;
}

uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count)
{
    uint64_t first;
    uint64_t words;

    if (count == 0) {
        return 0;
    }
    hb_serialization_range(hb, start, count, &first, &words);
    return words * sizeof(uint64_t);
}

void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count)
{
    uint64_t first;
    uint64_t words;

    if (count == 0) {
        return;
    }
    hb_serialization_range(hb, start, count, &first, &words);
    const uint64_t *src = &hb->levels[HBITMAP_LEVELS - 1][first];
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(buf, src, words * sizeof(uint64_t));
    } else {
        for (uint64_t i = 0; i < words; i++) {
            uint64_t le = GUINT64_TO_LE(src[i]);
            memcpy(buf + i * sizeof(uint64_t), &le, sizeof(le));
        }
    }
}

void hbitmap_deserialize_part(HBitmap *hb, const uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish)
{
    uint64_t first;
    uint64_t words;

    if (count == 0) {
        return;
    }
    hb_serialization_range(hb, start, count, &first, &words);
    uint64_t *dst = &hb->levels[HBITMAP_LEVELS - 1][first];
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(dst, buf, words * sizeof(uint64_t));
    } else {
        for (uint64_t i = 0; i < words; i++) {
            uint64_t le;
            memcpy(&le, buf + i * sizeof(uint64_t), sizeof(le));
            dst[i] = GUINT64_FROM_LE(le);
        }
    }
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

static void hb_deserialize_fill(HBitmap *hb, uint64_t start, uint64_t count, bool finish,
                                int fill)
{
    uint64_t first;
    uint64_t words;

    if (count == 0) {
        return;
    }
    hb_serialization_range(hb, start, count, &first, &words);
    memset(&hb->levels[HBITMAP_LEVELS - 1][first], fill, words * sizeof(uint64_t));
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    hb_deserialize_fill(hb, start, count, finish, 0);
}

void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    hb_deserialize_fill(hb, start, count, finish, 0xff);
}

void hbitmap_deserialize_finish(HBitmap *hb)
{
    hb_rebuild_upper(hb);
}
