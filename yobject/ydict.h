/*
 * Dictionary values: string keys hashed into exactly 512 buckets, never
 * resized. Iteration goes bucket by bucket from 0 to 511 and, within a
 * bucket, from the newest key to the oldest; replacing a key's value keeps
 * its place. Every consumer that walks a dictionary (the JSON writer, the
 * output visitor, flattening) inherits this order.
 *
 * The entries form one list in exactly that order, each remembering its
 * bucket, so a walk is a pointer chase and the entry after any entry is the
 * one the bucket chains would give at that moment. Most dictionaries hold a
 * handful of keys and are searched along that list; only a dictionary that
 * grows past YDICT_SMALL_MAX keys gets the table of bucket heads, and it drops
 * the table again when it shrinks back. Entries never move: a walker may
 * keep a pointer to any entry while others are added or deleted.
 */
#ifndef YOBJECT_YDICT_H
#define YOBJECT_YDICT_H

#include <stddef.h>
#include <stdint.h>

#include "yobject/yobject.h"

#define YDICT_BUCKET_MAX 512
/* A dictionary gets its bucket table above this many keys... */
#define YDICT_SMALL_MAX 16
/* ...and drops it again when deletions bring it down to this many. */
#define YDICT_SMALL_AGAIN 4

typedef struct YDictEntry {
    YObject *value;
    struct YDictEntry *next; /* in iteration order */
    struct YDictEntry *prev;
    uint32_t bucket;
    char key[]; /* NUL-terminated */
} YDictEntry;

/* The bucket heads of a large dictionary, with a bit per non-empty bucket. */
typedef struct YDictTable YDictTable;

struct YDict {
    struct YObjectBase_ base;
    size_t size;
    YDictEntry *first;
    YDictEntry *last;
    YDictTable *table; /* null while the dictionary is small */
};

/* The bucket a key lives in. */
unsigned ydict_bucket(const char *key);

YDict *ydict_new(void);
/* New references to the same values under copies of the keys. */
YDict *ydict_clone_shallow(const YDict *src);

void ydict_put_obj(YDict *ydict, const char *key, YObject *value);
/*
 * Adds an entry for a key of len bytes that is not present yet (the text
 * need not be NUL-terminated, and holds no NUL byte), taking over the value reference. When the
 * key is present nothing is taken and the result is false. Saves the JSON
 * parser a second lookup and a copy per member.
 */
bool ydict_put_new_key(YDict *ydict, const char *key, size_t len, YObject *value);
void ydict_put_int(YDict *ydict, const char *key, int64_t value);
void ydict_put_bool(YDict *ydict, const char *key, bool value);
void ydict_put_str(YDict *ydict, const char *key, const char *value);
void ydict_put_null(YDict *ydict, const char *key);

YObject *ydict_get(const YDict *ydict, const char *key);
bool ydict_haskey(const YDict *ydict, const char *key);
size_t ydict_size(const YDict *ydict);
YDict *ydict_get_ydict(const YDict *ydict, const char *key);
YList *ydict_get_ylist(const YDict *ydict, const char *key);

int64_t ydict_get_try_int(const YDict *ydict, const char *key, int64_t def_value);
bool ydict_get_try_bool(const YDict *ydict, const char *key, bool def_value);
const char *ydict_get_try_str(const YDict *ydict, const char *key);

/* Only for dictionaries already validated: a wrong or missing value aborts. */
int64_t ydict_get_int(const YDict *ydict, const char *key);
double ydict_get_double(const YDict *ydict, const char *key);
bool ydict_get_bool(const YDict *ydict, const char *key);
const char *ydict_get_str(const YDict *ydict, const char *key);

void ydict_del(YDict *ydict, const char *key);

const YDictEntry *ydict_first(const YDict *ydict);
const YDictEntry *ydict_next(const YDict *ydict, const YDictEntry *entry);

inline const char *ydict_entry_key(const YDictEntry *entry)
{
    return entry->key;
}

inline YObject *ydict_entry_value(const YDictEntry *entry)
{
    return entry->value;
}

bool ydict_is_equal(const YObject *x, const YObject *y);
void ydict_destroy_obj(YObject *obj);

inline void ydict_unref(YDict *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

#endif
