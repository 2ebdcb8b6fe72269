/*
 * List values: a tail queue of entries in insertion order, each holding one
 * reference to its value. A list may hold the same value more than once.
 */
#ifndef YOBJECT_YLIST_H
#define YOBJECT_YLIST_H

#include <stddef.h>
#include <stdint.h>

#include "util/queue.h"
#include "yobject/yobject.h"

typedef struct YListEntry {
    YObject *value;
    YTAILQ_ENTRY(YListEntry) next;
} YListEntry;

struct YList {
    struct YObjectBase_ base;
    YTAILQ_HEAD(, YListEntry) head;
};

YList *ylist_new(void);
/* A shallow copy: new references to the same elements, same order. */
YList *ylist_copy(YList *src);

void ylist_append_obj(YList *ylist, YObject *value);
void ylist_append_int(YList *ylist, int64_t value);
void ylist_append_bool(YList *ylist, bool value);
void ylist_append_str(YList *ylist, const char *value);
void ylist_append_null(YList *ylist);

/* Hands the first element's reference to the caller; null when empty. */
YObject *ylist_pop(YList *ylist);
YObject *ylist_peek(YList *ylist);
bool ylist_empty(const YList *ylist);
size_t ylist_size(const YList *ylist);

bool ylist_is_equal(const YObject *x, const YObject *y);
void ylist_destroy_obj(YObject *obj);

inline void ylist_unref(YList *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

inline const YListEntry *ylist_first(const YList *ylist)
{
    return YTAILQ_FIRST(&ylist->head);
}

inline const YListEntry *ylist_next(const YListEntry *entry)
{
    return YTAILQ_NEXT(entry, next);
}

inline YObject *ylist_entry_obj(const YListEntry *entry)
{
    return entry->value;
}

/* Walks the entries of a list in order; the list must not change meanwhile. */
#define YLIST_FOREACH_ENTRY(ylist, var) \
    for ((var) = ylist_first(ylist); (var); (var) = ylist_next(var))

#endif
