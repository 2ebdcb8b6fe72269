/*
 * Concurrent hash table of caller-owned pointers with caller-computed
 * 32-bit hashes.
 *
 * Lookups take no lock and write no shared memory: they run inside the
 * caller's RCU read-side section and validate what they read against the
 * sequence counter of the head bucket. Insertions and removals lock only
 * the head bucket of their chain. A resize builds a new bucket array with
 * every old bucket locked, publishes it with one pointer store and frees
 * the old array after a grace period.
 *
 * The table never computes hashes and never frees the stored pointers;
 * null cannot be stored (it marks an empty slot). Comparison and iteration
 * functions run with bucket locks held and must not call back into the
 * same table.
 *
 * Lock order: the table's lock, then head-bucket locks in ascending order.
 */
#ifndef UTIL_YHT_H
#define UTIL_YHT_H

#include <stddef.h>
#include <stdint.h>

#include "util/thread.h"
#include "util/ydist.h"

/* Grow automatically (doubling) when chains overflow. */
#define YHT_MODE_AUTO_RESIZE 0x1
/*
 * Take the table's lock with the plain mutex functions, bypassing the
 * replaceable pointers: the lock profiler keeps its own records in tables.
 */
#define YHT_MODE_RAW_MUTEXES 0x2

/* True when the stored pointer @a and the candidate @b are equal. */
typedef bool (*yht_cmp_func_t)(const void *a, const void *b);
typedef void (*yht_iter_func_t)(void *p, uint32_t hash, void *userp);
/* Returns true to remove the entry. */
typedef bool (*yht_iter_bool_func_t)(void *p, uint32_t hash, void *userp);

struct yht_map;

struct yht {
    struct yht_map *map;
    yht_cmp_func_t cmp;
    /* Serialises resizes and resets with a size: everything that replaces map. */
    YovaMutex lock;
    unsigned int mode;
};

struct yht_stats {
    size_t n_head_buckets;
    size_t n_used_head_buckets;
    size_t n_entries;
    /* Chain lengths in buckets, of the chains holding entries. */
    struct ydist chain;
    /* Fill ratio of each head bucket's chain, 0.0 for empty ones. */
    struct ydist occupancy;
};

void yht_init(struct yht *ht, yht_cmp_func_t cmp, size_t n_elems, unsigned int mode);
/* No other operation may run on the table during or after this. */
void yht_destroy(struct yht *ht);

/*
 * Inserts @p unless an entry with the same hash that cmp calls equal
 * exists; that entry is then stored through @existing when it is non-null.
 */
bool yht_insert(struct yht *ht, void *p, uint32_t hash, void **existing);
/* Both lookups must run inside an RCU read-side section. */
void *yht_lookup(const struct yht *ht, const void *userp, uint32_t hash);
void *yht_lookup_custom(const struct yht *ht, const void *userp, uint32_t hash,
                        yht_cmp_func_t func);
/* Removes the entry that is exactly @p (compared by address). */
bool yht_remove(struct yht *ht, const void *p, uint32_t hash);

/* Both run with every bucket of the table locked. */
void yht_iter(struct yht *ht, yht_iter_func_t func, void *userp);
void yht_iter_remove(struct yht *ht, yht_iter_bool_func_t func, void *userp);

void yht_reset(struct yht *ht);
/* True when a map of a different size replaced the old one. */
bool yht_reset_size(struct yht *ht, size_t n_elems);
bool yht_resize(struct yht *ht, size_t n_elems);

/* The caller releases the result with yht_statistics_destroy. */
void yht_statistics_init(const struct yht *ht, struct yht_stats *stats);
void yht_statistics_destroy(struct yht_stats *stats);

#endif
