/*
 * List values.
 */
#include "yobject/ylist.h"

#include <glib.h>

#include "yobject/ybool.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

// Builds, drains, compares and frees lists of reference-counted values, with one heap entry per
// element on a tail queue. An appended value's reference moves into its entry, so the typed
// appends can pass a freshly created value straight to ylist_append_obj. That reference leaves
// either through ylist_pop, which gives it to the caller, or through ylist_destroy_obj, which
// releases it.
YList *ylist_new(void)
{
    YList *ylist = g_new0(YList, 1);

    yobject_init(YOBJECT(ylist), YTYPE_YLIST);
    YTAILQ_INIT(&ylist->head);
    return ylist;
}

YList *ylist_copy(YList *src)
{
    YList *dst = ylist_new();
    const YListEntry *entry;

    YLIST_FOREACH_ENTRY (src, entry) {
        // The append takes over a reference, so a new one is taken here and src keeps its own.
        ylist_append_obj(dst, yobject_ref(entry->value));
    }
    return dst;
}

void ylist_append_obj(YList *ylist, YObject *value)
{
    YListEntry *entry = g_new(YListEntry, 1);

    entry->value = value;
    YTAILQ_INSERT_TAIL(&ylist->head, entry, next);
}

void ylist_append_int(YList *ylist, int64_t value)
{
    ylist_append_obj(ylist, YOBJECT(ynum_from_int(value)));
}

void ylist_append_bool(YList *ylist, bool value)
{
    ylist_append_obj(ylist, YOBJECT(ybool_from_bool(value)));
}

void ylist_append_str(YList *ylist, const char *value)
{
    ylist_append_obj(ylist, YOBJECT(ystring_from_str(value)));
}

void ylist_append_null(YList *ylist)
{
    ylist_append_obj(ylist, YOBJECT(ynull()));
}

// Takes from the head while appends go to the tail, so the list works as a first-in, first-out
// queue. Only the entry is freed; the value's count does not change.
YObject *ylist_pop(YList *ylist)
{
    if (!ylist || YTAILQ_EMPTY(&ylist->head)) {
        return nullptr;
    }
    YListEntry *entry = YTAILQ_FIRST(&ylist->head);
    YTAILQ_REMOVE(&ylist->head, entry, next);
    YObject *value = entry->value;
    g_free(entry);
    return value;
}

YObject *ylist_peek(YList *ylist)
{
    if (!ylist || YTAILQ_EMPTY(&ylist->head)) {
        return nullptr;
    }
    return YTAILQ_FIRST(&ylist->head)->value;
}

bool ylist_empty(const YList *ylist)
{
    return YTAILQ_EMPTY(&ylist->head);
}

// Walks the whole list, as no count is stored; ylist_empty answers the zero case without a walk.
size_t ylist_size(const YList *ylist)
{
    const YListEntry *entry;
    size_t count = 0;

    YLIST_FOREACH_ENTRY (ylist, entry) {
        count++;
    }
    return count;
}

bool ylist_is_equal(const YObject *x, const YObject *y)
{
    const YListEntry *a = ylist_first(yobject_to<YList>(x));
    const YListEntry *b = ylist_first(yobject_to<YList>(y));

    for (; a && b; a = ylist_next(a), b = ylist_next(b)) {
        if (!yobject_is_equal(a->value, b->value)) {
            return false;
        }
    }
    // Both walks must end together: [1, 2] against [1] leaves a non-null and gives false.
    return !a && !b;
}

void ylist_destroy_obj(YObject *obj)
{
    assert(obj != NULL);
    YList *ylist = yobject_to<YList>(obj);
    YListEntry *entry;

    while ((entry = YTAILQ_FIRST(&ylist->head))) {
        YTAILQ_REMOVE(&ylist->head, entry, next);
        yobject_unref(entry->value);
        g_free(entry);
    }
    g_free(ylist);
}
