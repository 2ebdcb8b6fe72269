/*
 * Deep copies of schema values. The generated visit function walks the
 * source while the clone visitor replaces every pointer it passes with a
 * copy, so the walk ends on the copy. Values holding arbitrary dynamic
 * values (schema type "any") cannot be cloned.
 */
#ifndef YAPI_YAPI_CLONE_VISITOR_H
#define YAPI_YAPI_CLONE_VISITOR_H

#include <string.h>

#include "yapi/visitor.h"

/* Starts at a structure, list or alternate pointer. */
Visitor *yapi_clone_visitor_new(void);
/* Starts inside a structure already copied byte-wise, at its members. */
Visitor *yapi_clone_members_visitor_new(void);

/*
 * A deep copy of src made with the type's generated visit function; null
 * for a null source. Cloning cannot fail: an error stops the program.
 */
template <typename T>
T *yapi_clone_value(const T *src, bool (*visit_type)(Visitor *, const char *, T **, Error **))
{
    if (!src) {
        return nullptr;
    }
    Visitor *v = yapi_clone_visitor_new();
    /* the walk reads the source and leaves the copy in its place */
    T *dst = const_cast<T *>(src);
    visit_type(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

/*
 * Copies size bytes of src over dst, then deepens the copy with the type's
 * generated members function.
 */
template <typename T>
void yapi_clone_members_into(T *dst, const T *src, size_t size,
                             bool (*visit_members)(Visitor *, T *, Error **))
{
    memcpy(static_cast<void *>(dst), src, size);
    Visitor *v = yapi_clone_members_visitor_new();
    visit_members(v, dst, &error_abort);
    visit_free(v);
}

#endif
