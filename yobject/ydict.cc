/*
 * Dictionary values. The entries form one doubly linked list sorted by
 * bucket and, within a bucket, newest first: the order a walk of 512 bucket
 * chains from 0 to 511 would give. New keys go in front of the first entry
 * of their bucket or of a later one, which fixes the iteration order that
 * JSON output and flattening depend on; the hash must therefore never
 * change.
 *
 * A small dictionary is searched along the list, which stops at the first
 * later bucket. A large one also keeps a table pointing at the first entry of
 * every non-empty bucket and a bitmap of those buckets, so a lookup walks
 * one bucket and an insertion into an empty bucket finds the next
 * non-empty one in a few words. Either way an entry is found and linked
 * the same, so the two forms behave identically.
 */
#include "yobject/ydict.h"

#include <string.h>

#include <glib.h>

#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

#define YDICT_BITMAP_WORDS (YDICT_BUCKET_MAX / 64)

struct YDictTable {
    uint64_t nonempty[YDICT_BITMAP_WORDS];
    YDictEntry *head[YDICT_BUCKET_MAX];
};

static unsigned ydict_bucket_len(const char *key, size_t len)
{
    const unsigned char *p = (const unsigned char *)key;
    uint32_t h = 0x238F13AFu * (uint32_t)len;

    for (uint32_t i = 0; i < (uint32_t)len; i++) {
        h += (uint32_t)p[i] << ((i * 5) % 24);
    }
    return (107u * h + 57u) % YDICT_BUCKET_MAX;
}

unsigned ydict_bucket(const char *key)
{
    return ydict_bucket_len(key, strlen(key));
}

/* The key need not be NUL-terminated; the entry's key ends any comparison. */
static bool ydict_entry_has_key(const YDictEntry *e, const char *key, size_t len)
{
    return strncmp(e->key, key, len) == 0 && e->key[len] == '\0';
}

/*
 * The first entry of the bucket or of a later one: where a new key of the
 * bucket goes, and where a search of the bucket starts. Null when every
 * entry lies in an earlier bucket.
 */
static YDictEntry *ydict_bucket_start(const YDict *ydict, unsigned bucket)
{
    const YDictTable *t = ydict->table;

    if (!t) {
        YDictEntry *e = ydict->first;
        while (e && e->bucket < bucket) {
            e = e->next;
        }
        return e;
    }
    unsigned word = bucket / 64;
    uint64_t bits = t->nonempty[word] & (~0ull << (bucket % 64));
    while (!bits) {
        if (++word == YDICT_BITMAP_WORDS) {
            return nullptr;
        }
        bits = t->nonempty[word];
    }
    return t->head[word * 64 + __builtin_ctzll(bits)];
}

static YDictEntry *ydict_find(const YDict *ydict, const char *key, size_t len, unsigned bucket)
{
    for (YDictEntry *e = ydict_bucket_start(ydict, bucket); e && e->bucket == bucket;
         e = e->next) {
        if (ydict_entry_has_key(e, key, len)) {
            return e;
        }
    }
    return nullptr;
}

static void ydict_table_mark(YDictTable *t, YDictEntry *head, unsigned bucket)
{
    t->head[bucket] = head;
    t->nonempty[bucket / 64] |= 1ull << (bucket % 64);
}

static void ydict_table_build(YDict *ydict)
{
    YDictTable *t = g_new0(YDictTable, 1);

    for (YDictEntry *e = ydict->first; e; e = e->next) {
        if (!e->prev || e->prev->bucket != e->bucket) {
            ydict_table_mark(t, e, e->bucket);
        }
    }
    ydict->table = t;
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

/* Links entry in front of before (at the end when before is null). */
static void ydict_link_before(YDict *ydict, YDictEntry *entry, YDictEntry *before)
{
    YDictEntry *prev = before ? before->prev : ydict->last;

    entry->next = before;
    entry->prev = prev;
    *(before ? &before->prev : &ydict->last) = entry;
    *(prev ? &prev->next : &ydict->first) = entry;
}

/* New entries go to the head of their bucket: iteration is newest first. */
static void ydict_insert(YDict *ydict, unsigned bucket, const char *key, size_t len,
                         YObject *value)
{
    YDictEntry *entry = (YDictEntry *)g_malloc(offsetof(YDictEntry, key) + len + 1);

    entry->value = value;
    entry->bucket = bucket;
    memcpy(entry->key, key, len);
    entry->key[len] = '\0';
    ydict_link_before(ydict, entry, ydict_bucket_start(ydict, bucket));
    if (ydict->table) {
        ydict_table_mark(ydict->table, entry, bucket);
    } else if (ydict->size == YDICT_SMALL_MAX) {
        ydict_table_build(ydict);
    }
    ydict->size++;
}

void ydict_put_obj(YDict *ydict, const char *key, YObject *value)
{
    size_t len = strlen(key);
    unsigned bucket = ydict_bucket_len(key, len);
    YDictEntry *entry = ydict_find(ydict, key, len, bucket);

    if (entry) {
        yobject_unref(entry->value);
        entry->value = value;
        return;
    }
    ydict_insert(ydict, bucket, key, len, value);
}

bool ydict_put_new_key(YDict *ydict, const char *key, size_t len, YObject *value)
{
    unsigned bucket = ydict_bucket_len(key, len);

    if (ydict_find(ydict, key, len, bucket)) {
        return false;
    }
    ydict_insert(ydict, bucket, key, len, value);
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

static YDictEntry *ydict_lookup(const YDict *ydict, const char *key)
{
    size_t len = strlen(key);

    return ydict_find(ydict, key, len, ydict_bucket_len(key, len));
}

YObject *ydict_get(const YDict *ydict, const char *key)
{
    YDictEntry *entry = ydict_lookup(ydict, key);

    return entry ? entry->value : nullptr;
}

bool ydict_haskey(const YDict *ydict, const char *key)
{
    return ydict_lookup(ydict, key) != nullptr;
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
template <typename T>
static T *ydict_get_checked(const YDict *ydict, const char *key)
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
    assert(e->value != NULL);
    yobject_unref(e->value);
    g_free(e);
}

static void ydict_unlink(YDict *ydict, YDictEntry *entry)
{
    YDictTable *t = ydict->table;

    if (t && t->head[entry->bucket] == entry) {
        YDictEntry *next = entry->next;
        if (next && next->bucket == entry->bucket) {
            t->head[entry->bucket] = next;
        } else {
            t->head[entry->bucket] = nullptr;
            t->nonempty[entry->bucket / 64] &= ~(1ull << (entry->bucket % 64));
        }
    }
    *(entry->prev ? &entry->prev->next : &ydict->first) = entry->next;
    *(entry->next ? &entry->next->prev : &ydict->last) = entry->prev;
}

void ydict_del(YDict *ydict, const char *key)
{
    YDictEntry *entry = ydict_lookup(ydict, key);

    if (!entry) {
        return;
    }
    ydict_unlink(ydict, entry);
    ydict_entry_free(entry);
    ydict->size--;
    if (ydict->table && ydict->size <= YDICT_SMALL_AGAIN) {
        g_free(ydict->table);
        ydict->table = nullptr;
    }
}

const YDictEntry *ydict_first(const YDict *ydict)
{
    return ydict->first;
}

const YDictEntry *ydict_next(const YDict *, const YDictEntry *entry)
{
    return entry->next;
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

    for (YDictEntry *e = ydict->first, *next; e; e = next) {
        next = e->next;
        ydict_entry_free(e);
    }
    g_free(ydict->table);
    g_free(ydict);
}
