/*
 * Dictionary values: a fixed table of 512 bucket chains. New keys go to the
 * head of their chain, which fixes the iteration order that JSON output and
 * flattening depend on; the hash must therefore never change.
 */
#include "yobject/ydict.h"

#include <string.h>

#include <glib.h>

#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

unsigned ydict_bucket(const char *key)
{
    const unsigned char *p = (const unsigned char *)key;
    uint32_t len = (uint32_t)strlen(key);
    uint32_t h = 0x238F13AFu * len;

    for (uint32_t i = 0; i < len; i++) {
        h += (uint32_t)p[i] << ((i * 5) % 24);
    }
    return (107u * h + 57u) % YDICT_BUCKET_MAX;
}

static YDictEntry *ydict_find(const YDict *ydict, const char *key, unsigned bucket)
{
    YDictEntry *entry;

    YLIST_FOREACH(entry, &ydict->table[bucket], next) {
        if (strcmp(entry->key, key) == 0) {
            return entry;
        }
    }
    return nullptr;
}

YDict *ydict_new(void)
{
    YDict *ydict = g_new0(YDict, 1);

    yobject_init(YOBJECT(ydict), YTYPE_YDICT);
    return ydict;
}

YDict *ydict_clone_shallow(const YDict *src)
{
    YDict *dst = ydict_new();

    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        ydict_put_obj(dst, e->key, yobject_ref(e->value));
    }
    return dst;
}

/* New entries go to the head of their bucket: iteration is newest first. */
static void ydict_insert(YDict *ydict, unsigned bucket, char *key, YObject *value)
{
    YDictEntry *entry = g_new(YDictEntry, 1);

    entry->key = key;
    entry->value = value;
    YLIST_INSERT_HEAD(&ydict->table[bucket], entry, next);
    ydict->size++;
}

void ydict_put_obj(YDict *ydict, const char *key, YObject *value)
{
    unsigned bucket = ydict_bucket(key);
    YDictEntry *entry = ydict_find(ydict, key, bucket);

    if (entry) {
        yobject_unref(entry->value);
        entry->value = value;
        return;
    }
    ydict_insert(ydict, bucket, g_strdup(key), value);
}

bool ydict_put_new_key(YDict *ydict, char *key, YObject *value)
{
    unsigned bucket = ydict_bucket(key);

    if (ydict_find(ydict, key, bucket)) {
        return false;
    }
    ydict_insert(ydict, bucket, key, value);
    return true;
}

void ydict_put_int(YDict *ydict, const char *key, int64_t value)
{
    ydict_put_obj(ydict, key, YOBJECT(ynum_from_int(value)));
}

void ydict_put_bool(YDict *ydict, const char *key, bool value)
{
    ydict_put_obj(ydict, key, YOBJECT(ybool_from_bool(value)));
}

void ydict_put_str(YDict *ydict, const char *key, const char *value)
{
    ydict_put_obj(ydict, key, YOBJECT(ystring_from_str(value)));
}

void ydict_put_null(YDict *ydict, const char *key)
{
    ydict_put_obj(ydict, key, YOBJECT(ynull()));
}

YObject *ydict_get(const YDict *ydict, const char *key)
{
    YDictEntry *entry = ydict_find(ydict, key, ydict_bucket(key));

    return entry ? entry->value : nullptr;
}

bool ydict_haskey(const YDict *ydict, const char *key)
{
    return ydict_find(ydict, key, ydict_bucket(key)) != nullptr;
}

size_t ydict_size(const YDict *ydict)
{
    return ydict->size;
}

YDict *ydict_get_ydict(const YDict *ydict, const char *key)
{
    return yobject_to<YDict>(ydict_get(ydict, key));
}

YList *ydict_get_ylist(const YDict *ydict, const char *key)
{
    return yobject_to<YList>(ydict_get(ydict, key));
}

int64_t ydict_get_try_int(const YDict *ydict, const char *key, int64_t def_value)
{
    YNum *ynum = yobject_to<YNum>(ydict_get(ydict, key));
    int64_t val;

    if (!ynum || !ynum_get_try_int(ynum, &val)) {
        return def_value;
    }
    return val;
}

bool ydict_get_try_bool(const YDict *ydict, const char *key, bool def_value)
{
    YBool *ybool = yobject_to<YBool>(ydict_get(ydict, key));

    return ybool ? ybool_get_bool(ybool) : def_value;
}

const char *ydict_get_try_str(const YDict *ydict, const char *key)
{
    YString *ystring = yobject_to<YString>(ydict_get(ydict, key));

    return ystring ? ystring_get_str(ystring) : nullptr;
}

/* The value under a key that validation already guaranteed to be a T. */
template <typename T> static T *ydict_get_checked(const YDict *ydict, const char *key)
{
    T *value = yobject_to<T>(ydict_get(ydict, key));

    assert(value);
    return value;
}

int64_t ydict_get_int(const YDict *ydict, const char *key)
{
    return ynum_get_int(ydict_get_checked<YNum>(ydict, key));
}

double ydict_get_double(const YDict *ydict, const char *key)
{
    return ynum_get_double(ydict_get_checked<YNum>(ydict, key));
}

bool ydict_get_bool(const YDict *ydict, const char *key)
{
    return ybool_get_bool(ydict_get_checked<YBool>(ydict, key));
}

const char *ydict_get_str(const YDict *ydict, const char *key)
{
    return ystring_get_str(ydict_get_checked<YString>(ydict, key));
}

static void ydict_entry_free(YDictEntry *e)
{
    assert(e->key != NULL);
    assert(e->value != NULL);
    yobject_unref(e->value);
    g_free(e->key);
    g_free(e);
}

void ydict_del(YDict *ydict, const char *key)
{
    YDictEntry *entry = ydict_find(ydict, key, ydict_bucket(key));

    if (entry) {
        YLIST_REMOVE(entry, next);
        ydict_entry_free(entry);
        ydict->size--;
    }
}

/*
 * The first non-empty bucket from bucket on, or YDICT_BUCKET_MAX. Most
 * buckets of most dictionaries are empty, so aligned groups of eight heads
 * are tested at once.
 */
static unsigned ydict_nonempty_bucket(const YDict *ydict, unsigned bucket)
{
    for (; bucket < YDICT_BUCKET_MAX && bucket % 8; bucket++) {
        if (!YLIST_EMPTY(&ydict->table[bucket])) {
            return bucket;
        }
    }
    for (; bucket < YDICT_BUCKET_MAX; bucket += 8) {
        uintptr_t any = 0;
        for (unsigned i = 0; i < 8; i++) {
            any |= (uintptr_t)YLIST_FIRST(&ydict->table[bucket + i]);
        }
        if (any) {
            while (YLIST_EMPTY(&ydict->table[bucket])) {
                bucket++;
            }
            return bucket;
        }
    }
    return YDICT_BUCKET_MAX;
}

static const YDictEntry *ydict_first_from(const YDict *ydict, unsigned bucket)
{
    bucket = ydict_nonempty_bucket(ydict, bucket);
    return bucket < YDICT_BUCKET_MAX ? YLIST_FIRST(&ydict->table[bucket]) : nullptr;
}

/*
 * A walk reads the whole bucket table, which is usually cold; asking for all
 * of it at once overlaps the misses instead of taking them one by one.
 */
static void ydict_prefetch_table(const YDict *ydict)
{
    const char *table = (const char *)ydict->table;

    for (size_t off = 0; off < sizeof(ydict->table); off += 64) {
        __builtin_prefetch(table + off);
    }
}

const YDictEntry *ydict_first(const YDict *ydict)
{
    ydict_prefetch_table(ydict);
    return ydict_first_from(ydict, 0);
}

const YDictEntry *ydict_next(const YDict *ydict, const YDictEntry *entry)
{
    const YDictEntry *next = YLIST_NEXT(entry, next);

    return next ? next : ydict_first_from(ydict, ydict_bucket(entry->key) + 1);
}

bool ydict_is_equal(const YObject *x, const YObject *y)
{
    const YDict *a = yobject_to<YDict>(x);
    const YDict *b = yobject_to<YDict>(y);

    if (a->size != b->size) {
        return false;
    }
    for (const YDictEntry *e = ydict_first(a); e; e = ydict_next(a, e)) {
        if (!yobject_is_equal(e->value, ydict_get(b, e->key))) {
            return false;
        }
    }
    return true;
}

void ydict_destroy_obj(YObject *obj)
{
    assert(obj != NULL);
    YDict *ydict = yobject_to<YDict>(obj);

    /* Most dictionaries are small: stop once the last entry is gone. */
    size_t left = ydict->size;
    if (left) {
        ydict_prefetch_table(ydict);
    }
    for (unsigned bucket = 0; left; bucket++) {
        bucket = ydict_nonempty_bucket(ydict, bucket);
        assert(bucket < YDICT_BUCKET_MAX);
        YDictEntry *entry;
        while ((entry = YLIST_FIRST(&ydict->table[bucket]))) {
            YLIST_REMOVE(entry, next);
            ydict_entry_free(entry);
            left--;
        }
    }
    g_free(ydict);
}
