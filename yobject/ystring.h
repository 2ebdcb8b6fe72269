/*
 * String values: an owned NUL-terminated text. A string made from a copy
 * keeps its text in the same allocation as the record; one that took over
 * a growable string's buffer points at that buffer instead.
 */
#ifndef YOBJECT_YSTRING_H
#define YOBJECT_YSTRING_H

#include <stddef.h>

#include <glib.h>

#include "yobject/yobject.h"

struct YString {
    struct YObjectBase_ base;
    char *string; /* inline_text, or a buffer of its own */
    char inline_text[];
};

YString *ystring_new(void);
YString *ystring_from_str(const char *str);
YString *ystring_from_substr(const char *str, size_t start, size_t end);
/* Takes over the growable string's buffer and frees its wrapper. */
YString *ystring_from_gstring(GString *gstr);
const char *ystring_get_str(const YString *ystring);

bool ystring_is_equal(const YObject *x, const YObject *y);
void ystring_destroy_obj(YObject *obj);

inline void ystring_unref(YString *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

#endif
