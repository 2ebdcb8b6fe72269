/*
 * Concurrent hash table: lock-free lookups validated by per-chain sequence
 * counters, per-chain spin locks for writers, and resizes published with
 * one pointer store.
 *
 * Invariants:
 * - A map's bucket array and bucket count never change; a resize makes a
 *   new map and frees the old one through call_rcu1, so a reader inside an
 *   RCU read-side section may keep walking the map it read.
 * - Only a head bucket's lock and sequence counter are used; they cover the
 *   whole chain. Every change of a chain's slots happens inside a write of
 *   that counter, so a lookup that saw the counter unchanged saw one
 *   consistent state of the chain.
 * - Within a chain the entries are packed: the first null pointer, in chain
 *   order, ends the chain's contents. Removal keeps this by moving the
 *   chain's last entry into the hole. Chains never shrink: emptied overflow
 *   buckets stay linked until the map is freed.
 * - A hash is stored before its pointer, and a slot is read hash first:
 *   readers compare four hashes before they touch a pointer.
 * - Slots and links are read and written with atomic accesses because
 *   lookups read them while writers change them.
 *
 * Writers read the map pointer inside an RCU read-side section of their
 * own, so the map they lock cannot be freed between reading the pointer
 * and finding it stale.
 */
#include "util/yht.h"

#include <assert.h>
#include <string.h>

#include <atomic>
#include <bit>

#include <glib.h>

#include "util/memalign.h"
#include "util/macros.h"
#include "util/rcu.h"
#include "util/seqlock.h"
#include "util/spinlock.h"

#define YHT_BUCKET_ALIGN 64
#define YHT_BUCKET_ENTRIES 4

/* Asserts @cond, naming it by @text when it fails. */
#define yht_assert(cond, text) \
    ((cond) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))

/* One cache line, so that no two chains share one. */
struct alignas(YHT_BUCKET_ALIGN) yht_bucket {
    YovaSpin lock;
    YovaSeqLock sequence;
    uint32_t hashes[YHT_BUCKET_ENTRIES];
    void *pointers[YHT_BUCKET_ENTRIES];
    struct yht_bucket *next;
};

static_assert(sizeof(struct yht_bucket) == YHT_BUCKET_ALIGN);

struct yht_map {
    struct rcu_head rcu;
    struct yht_bucket *buckets;
    size_t n_buckets;
    /* Overflow buckets chained so far; grows atomically. */
    size_t n_added_buckets;
    size_t resize_threshold;
};

enum yht_iter_type {
    YHT_ITER_VOID,
    YHT_ITER_RM,
};

struct yht_iter {
    union {
        yht_iter_func_t retvoid;
        yht_iter_bool_func_t retbool;
    } f;
    enum yht_iter_type type;
};

/* ---- atomic access to shared words ---- */

template <typename T>
static inline T yht_read(const T &word, std::memory_order order = std::memory_order_relaxed)
{
    return std::atomic_ref<T>(const_cast<T &>(word)).load(order);
}

template <typename T>
static inline void yht_write(T &word, T value,
                             std::memory_order order = std::memory_order_relaxed)
{
    std::atomic_ref<T>(word).store(value, order);
}

/* ---- maps ---- */

static size_t yht_elems_to_buckets(size_t n_elems)
{
    size_t n = n_elems / YHT_BUCKET_ENTRIES;

    return n ? std::bit_ceil(n) : 1;
}

static struct yht_bucket *yht_bucket_alloc(size_t n)
{
    void *buckets = yova_memalign(YHT_BUCKET_ALIGN, n * sizeof(struct yht_bucket));

    /* All zero: unlocked, counter 0, every slot empty, no next bucket. */
    memset(buckets, 0, n * sizeof(struct yht_bucket));
    return static_cast<struct yht_bucket *>(buckets);
}

static struct yht_map *yht_map_create(size_t n_buckets)
{
    struct yht_map *map = g_new0(struct yht_map, 1);

    map->n_buckets = n_buckets;
    map->resize_threshold = MAX(n_buckets / 8, 1);
    map->buckets = yht_bucket_alloc(n_buckets);
    return map;
}

static void yht_map_destroy(struct yht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        struct yht_bucket *b = map->buckets[i].next;

        while (b) {
            struct yht_bucket *next = b->next;

            yova_vfree(b);
            b = next;
        }
    }
    yova_vfree(map->buckets);
    g_free(map);
}

static void yht_map_reclaim(struct rcu_head *rcu)
{
    yht_map_destroy(container_of(rcu, struct yht_map, rcu));
}

static inline struct yht_bucket *yht_map_to_bucket(const struct yht_map *map, uint32_t hash)
{
    return &map->buckets[hash & (map->n_buckets - 1)];
}

static bool yht_map_needs_resize(const struct yht_map *map)
{
    return yht_read(map->n_added_buckets) > map->resize_threshold;
}

static void yht_map_lock_buckets(struct yht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        yova_spin_lock(&map->buckets[i].lock);
    }
}

static void yht_map_unlock_buckets(struct yht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        yova_spin_unlock(&map->buckets[i].lock);
    }
}

/* ---- the table's lock ---- */

static void yht_lock(struct yht *ht)
{
    if (ht->mode & YHT_MODE_RAW_MUTEXES) {
        yova_mutex_lock_impl(&ht->lock, __FILE__, __LINE__);
    } else {
        yova_mutex_lock(&ht->lock);
    }
}

/* 0 when taken. */
static int yht_trylock(struct yht *ht)
{
    if (ht->mode & YHT_MODE_RAW_MUTEXES) {
        return yova_mutex_trylock_impl(&ht->lock, __FILE__, __LINE__);
    }
    return yova_mutex_trylock(&ht->lock);
}

static void yht_unlock(struct yht *ht)
{
    yova_mutex_unlock(&ht->lock);
}

/*
 * Locks the head bucket of @hash in the current map. A resize may publish
 * a new map between reading the pointer and getting the lock; then the
 * table's lock, which every resize holds, gives a stable map to retry on.
 * Called inside an RCU read-side section.
 */
static struct yht_bucket *yht_bucket_lock__no_stale(struct yht *ht, uint32_t hash,
                                                    struct yht_map **pmap)
{
    struct yht_map *map = yht_read(ht->map, std::memory_order_acquire);
    struct yht_bucket *b = yht_map_to_bucket(map, hash);

    yova_spin_lock(&b->lock);
    if (likely(map == yht_read(ht->map))) {
        *pmap = map;
        return b;
    }
    yova_spin_unlock(&b->lock);

    yht_lock(ht);
    map = ht->map;
    b = yht_map_to_bucket(map, hash);
    yova_spin_lock(&b->lock);
    yht_unlock(ht);
    *pmap = map;
    return b;
}

/* As yht_bucket_lock__no_stale, for every head bucket of the map. */
static struct yht_map *yht_map_lock_buckets__no_stale(struct yht *ht)
{
    struct yht_map *map = yht_read(ht->map, std::memory_order_acquire);

    yht_map_lock_buckets(map);
    if (likely(map == yht_read(ht->map))) {
        return map;
    }
    yht_map_unlock_buckets(map);

    yht_lock(ht);
    map = ht->map;
    yht_map_lock_buckets(map);
    yht_unlock(ht);
    return map;
}

/* ---- lookup ---- */

static inline void *yht_do_lookup(const struct yht_bucket *head, yht_cmp_func_t func,
                                  const void *userp, uint32_t hash)
{
    const struct yht_bucket *b = head;

    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            if (yht_read(b->hashes[i]) == hash) {
                void *p = yht_read(b->pointers[i], std::memory_order_acquire);

                if (likely(p) && likely(func(p, userp))) {
                    return p;
                }
            }
        }
        b = yht_read(b->next, std::memory_order_acquire);
    } while (b);
    return NULL;
}

/* Out of line so that the common path of a lookup stays small. */
static __attribute__((noinline)) void *yht_lookup__slowpath(const struct yht_bucket *b,
                                                            yht_cmp_func_t func,
                                                            const void *userp, uint32_t hash)
{
    uint32_t version;
    void *ret;

    do {
        version = seqlock_read_begin(&b->sequence);
        ret = yht_do_lookup(b, func, userp, hash);
    } while (seqlock_read_retry(&b->sequence, version));
    return ret;
}

void *yht_lookup_custom(const struct yht *ht, const void *userp, uint32_t hash,
                        yht_cmp_func_t func)
{
    const struct yht_map *map = yht_read(ht->map, std::memory_order_acquire);
    const struct yht_bucket *b = yht_map_to_bucket(map, hash);
    uint32_t version = seqlock_read_begin(&b->sequence);
    void *ret = yht_do_lookup(b, func, userp, hash);

    if (likely(!seqlock_read_retry(&b->sequence, version))) {
        return ret;
    }
    return yht_lookup__slowpath(b, func, userp, hash);
}

void *yht_lookup(const struct yht *ht, const void *userp, uint32_t hash)
{
    return yht_lookup_custom(ht, userp, hash, ht->cmp);
}

/* ---- insertion ---- */

/*
 * Inserts into the chain of @head, whose lock the caller holds (or which
 * no other thread can see yet). Returns the equal entry that prevented
 * the insertion, or null. *needs_resize is set when the chain had to grow
 * past the map's threshold; null when growth must not be considered.
 */
static void *yht_insert__locked(const struct yht *ht, struct yht_map *map,
                                struct yht_bucket *head, void *p, uint32_t hash,
                                bool *needs_resize)
{
    struct yht_bucket *b = head;
    struct yht_bucket *prev = NULL;
    struct yht_bucket *new_b = NULL;
    int i;

    do {
        for (i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            void *q = yht_read(b->pointers[i]);

            if (!q) {
                goto found;
            }
            if (unlikely(yht_read(b->hashes[i]) == hash && ht->cmp(q, p))) {
                return q;
            }
        }
        prev = b;
        b = yht_read(b->next);
    } while (b);

    b = new_b = yht_bucket_alloc(1);
    i = 0;
    if (std::atomic_ref<size_t>(map->n_added_buckets).fetch_add(1) + 1 >
            map->resize_threshold &&
        needs_resize) {
        *needs_resize = true;
    }

found:
    seqlock_write_begin(&head->sequence);
    if (new_b) {
        yht_write(prev->next, new_b, std::memory_order_release);
    }
    yht_write(b->hashes[i], hash);
    yht_write(b->pointers[i], p, std::memory_order_release);
    seqlock_write_end(&head->sequence);
    return NULL;
}

static void yht_do_resize_reset(struct yht *ht, struct yht_map *new_map, bool reset);

/* Doubles the table unless another resize or reset is under way. */
static void yht_grow_maybe(struct yht *ht)
{
    if (yht_trylock(ht)) {
        return;
    }
    struct yht_map *map = ht->map;
    if (yht_map_needs_resize(map)) {
        yht_do_resize_reset(ht, yht_map_create(map->n_buckets * 2), false);
    }
    yht_unlock(ht);
}

bool yht_insert(struct yht *ht, void *p, uint32_t hash, void **existing)
{
    bool needs_resize = false;
    void *prev;

    assert(p);
    {
        RCU_READ_LOCK_GUARD();
        struct yht_map *map;
        struct yht_bucket *b = yht_bucket_lock__no_stale(ht, hash, &map);

        prev = yht_insert__locked(ht, map, b, p, hash, &needs_resize);
        yova_spin_unlock(&b->lock);
    }

    if (unlikely(needs_resize) && (ht->mode & YHT_MODE_AUTO_RESIZE)) {
        yht_grow_maybe(ht);
    }
    if (likely(!prev)) {
        return true;
    }
    if (existing) {
        *existing = prev;
    }
    return false;
}

/* ---- removal ---- */

static inline bool yht_entry_is_last(const struct yht_bucket *b, int pos)
{
    if (pos == YHT_BUCKET_ENTRIES - 1) {
        return !b->next || !yht_read(b->next->pointers[0]);
    }
    return !yht_read(b->pointers[pos + 1]);
}

static void yht_entry_move(struct yht_bucket *to, int i, struct yht_bucket *from, int j)
{
    yht_write(to->hashes[i], yht_read(from->hashes[j]));
    yht_write(to->pointers[i], yht_read(from->pointers[j]), std::memory_order_release);
    yht_write(from->pointers[j], (void *)NULL);
    yht_write(from->hashes[j], 0u);
}

/*
 * Empties slot @pos of bucket @orig, keeping the chain packed: the last
 * entry of the chain moves into the hole. Called inside a write of the
 * head's sequence counter.
 */
static void yht_bucket_remove_entry(struct yht_bucket *orig, int pos)
{
    struct yht_bucket *b = orig;
    struct yht_bucket *prev = NULL;

    if (yht_entry_is_last(orig, pos)) {
        yht_write(orig->pointers[pos], (void *)NULL);
        yht_write(orig->hashes[pos], 0u);
        return;
    }
    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            if (yht_read(b->pointers[i])) {
                continue;
            }
            if (i > 0) {
                yht_entry_move(orig, pos, b, i - 1);
            } else {
                yht_entry_move(orig, pos, prev, YHT_BUCKET_ENTRIES - 1);
            }
            return;
        }
        prev = b;
        b = b->next;
    } while (b);
    /* The chain is full up to its last slot. */
    yht_entry_move(orig, pos, prev, YHT_BUCKET_ENTRIES - 1);
}

static bool yht_remove__locked(struct yht_bucket *head, const void *p)
{
    struct yht_bucket *b = head;

    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            void *q = yht_read(b->pointers[i]);

            if (unlikely(!q)) {
                return false;
            }
            if (q == p) {
                seqlock_write_begin(&head->sequence);
                yht_bucket_remove_entry(b, i);
                seqlock_write_end(&head->sequence);
                return true;
            }
        }
        b = b->next;
    } while (b);
    return false;
}

bool yht_remove(struct yht *ht, const void *p, uint32_t hash)
{
    assert(p);
    RCU_READ_LOCK_GUARD();
    struct yht_map *map;
    struct yht_bucket *b = yht_bucket_lock__no_stale(ht, hash, &map);
    bool ret = yht_remove__locked(b, p);

    yova_spin_unlock(&b->lock);
    return ret;
}

/* ---- iteration and reset, with every bucket locked ---- */

static void yht_bucket_iter(struct yht_bucket *head, const struct yht_iter *iter, void *userp)
{
    struct yht_bucket *b = head;

    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            void *p = yht_read(b->pointers[i]);

            if (!p) {
                return;
            }
            switch (iter->type) {
            case YHT_ITER_VOID:
                iter->f.retvoid(p, yht_read(b->hashes[i]), userp);
                break;
            case YHT_ITER_RM:
                if (iter->f.retbool(p, yht_read(b->hashes[i]), userp)) {
                    seqlock_write_begin(&head->sequence);
                    yht_bucket_remove_entry(b, i);
                    seqlock_write_end(&head->sequence);
                    /* The slot now holds the moved entry, or nothing. */
                    i--;
                }
                break;
            default:
                g_assert_not_reached();
            }
        }
        b = b->next;
    } while (b);
}

static void yht_map_iter__all_locked(struct yht_map *map, const struct yht_iter *iter,
                                     void *userp)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        yht_bucket_iter(&map->buckets[i], iter, userp);
    }
}

static void yht_do_iter(struct yht *ht, const struct yht_iter *iter, void *userp)
{
    RCU_READ_LOCK_GUARD();
    struct yht_map *map = yht_map_lock_buckets__no_stale(ht);

    yht_map_iter__all_locked(map, iter, userp);
    yht_map_unlock_buckets(map);
}

void yht_iter(struct yht *ht, yht_iter_func_t func, void *userp)
{
    struct yht_iter iter = {.f = {.retvoid = func}, .type = YHT_ITER_VOID};

    yht_do_iter(ht, &iter, userp);
}

void yht_iter_remove(struct yht *ht, yht_iter_bool_func_t func, void *userp)
{
    struct yht_iter iter = {.f = {.retbool = func}, .type = YHT_ITER_RM};

    yht_do_iter(ht, &iter, userp);
}

static void yht_map_reset__all_locked(struct yht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        struct yht_bucket *head = &map->buckets[i];

        seqlock_write_begin(&head->sequence);
        for (struct yht_bucket *b = head; b; b = b->next) {
            for (int j = 0; j < YHT_BUCKET_ENTRIES; j++) {
                if (!yht_read(b->pointers[j])) {
                    goto done;
                }
                yht_write(b->hashes[j], 0u);
                yht_write(b->pointers[j], (void *)NULL);
            }
        }
    done:
        seqlock_write_end(&head->sequence);
    }
}

void yht_reset(struct yht *ht)
{
    RCU_READ_LOCK_GUARD();
    struct yht_map *map = yht_map_lock_buckets__no_stale(ht);

    yht_map_reset__all_locked(map);
    yht_map_unlock_buckets(map);
}

/* ---- resizing ---- */

struct yht_copy {
    const struct yht *ht;
    struct yht_map *new_map;
};

static void yht_map_copy(void *p, uint32_t hash, void *userp)
{
    struct yht_copy *copy = static_cast<struct yht_copy *>(userp);
    struct yht_bucket *b = yht_map_to_bucket(copy->new_map, hash);

    /* Nobody sees the new map yet: no lock, and no growth while copying. */
    yht_insert__locked(copy->ht, copy->new_map, b, p, hash, NULL);
}

/*
 * Called with the table's lock held. Empties the current map when @reset
 * is set, then, given a new map, moves every entry into it and publishes
 * it. The old map is freed after a grace period.
 */
static void yht_do_resize_reset(struct yht *ht, struct yht_map *new_map, bool reset)
{
    struct yht_map *old = ht->map;

    yht_map_lock_buckets(old);
    if (reset) {
        yht_map_reset__all_locked(old);
    }
    if (!new_map) {
        yht_map_unlock_buckets(old);
        return;
    }
    yht_assert(new_map->n_buckets != old->n_buckets, "new->n_buckets != old->n_buckets");

    struct yht_copy copy = {.ht = ht, .new_map = new_map};
    struct yht_iter iter = {.f = {.retvoid = yht_map_copy}, .type = YHT_ITER_VOID};
    yht_map_iter__all_locked(old, &iter, &copy);

    yht_write(ht->map, new_map, std::memory_order_release);
    yht_map_unlock_buckets(old);
    call_rcu1(&old->rcu, yht_map_reclaim);
}

bool yht_resize(struct yht *ht, size_t n_elems)
{
    size_t n_buckets = yht_elems_to_buckets(n_elems);
    bool ret = false;

    yht_lock(ht);
    if (n_buckets != ht->map->n_buckets) {
        yht_do_resize_reset(ht, yht_map_create(n_buckets), false);
        ret = true;
    }
    yht_unlock(ht);
    return ret;
}

bool yht_reset_size(struct yht *ht, size_t n_elems)
{
    size_t n_buckets = yht_elems_to_buckets(n_elems);
    struct yht_map *new_map = NULL;

    yht_lock(ht);
    if (n_buckets != ht->map->n_buckets) {
        new_map = yht_map_create(n_buckets);
    }
    yht_do_resize_reset(ht, new_map, true);
    yht_unlock(ht);
    return new_map != NULL;
}

/* ---- life ---- */

void yht_init(struct yht *ht, yht_cmp_func_t cmp, size_t n_elems, unsigned int mode)
{
    assert(cmp);
    ht->cmp = cmp;
    ht->mode = mode;
    yova_mutex_init(&ht->lock);
    yht_write(ht->map, yht_map_create(yht_elems_to_buckets(n_elems)),
              std::memory_order_release);
}

void yht_destroy(struct yht *ht)
{
    yht_map_destroy(ht->map);
    yova_mutex_destroy(&ht->lock);
    memset(ht, 0, sizeof(*ht));
}

/* ---- statistics ---- */

void yht_statistics_init(const struct yht *ht, struct yht_stats *stats)
{
    RCU_READ_LOCK_GUARD();
    const struct yht_map *map = yht_read(ht->map, std::memory_order_acquire);

    stats->n_used_head_buckets = 0;
    stats->n_entries = 0;
    ydist_init(&stats->chain);
    ydist_init(&stats->occupancy);
    if (!map) {
        stats->n_head_buckets = 0;
        return;
    }
    stats->n_head_buckets = map->n_buckets;

    for (size_t i = 0; i < map->n_buckets; i++) {
        const struct yht_bucket *head = &map->buckets[i];
        size_t buckets;
        size_t entries;
        uint32_t version;

        do {
            version = seqlock_read_begin(&head->sequence);
            buckets = 0;
            entries = 0;
            for (const struct yht_bucket *b = head; b;
                 b = yht_read(b->next, std::memory_order_acquire)) {
                for (int j = 0; j < YHT_BUCKET_ENTRIES; j++) {
                    if (!yht_read(b->pointers[j])) {
                        break;
                    }
                    entries++;
                }
                buckets++;
            }
        } while (seqlock_read_retry(&head->sequence, version));

        if (entries) {
            ydist_inc(&stats->chain, buckets);
            ydist_inc(&stats->occupancy,
                      (double)entries / YHT_BUCKET_ENTRIES / (double)buckets);
            stats->n_used_head_buckets++;
            stats->n_entries += entries;
        } else {
            ydist_inc(&stats->occupancy, 0.0);
        }
    }
}

void yht_statistics_destroy(struct yht_stats *stats)
{
    ydist_destroy(&stats->occupancy);
    ydist_destroy(&stats->chain);
}
