/*
 * The deallocation visitor frees a record on the way out of it: members
 * first, then the structure at its end operation. List nodes are freed as
 * the walk steps past them, so the walk must not look at a node again once
 * it has asked for the next one. It has no optional slot: the presence flags
 * stored in the record decide which members are visited, and so freed.
 */
#include "yapi/yapi-dealloc-visitor.h"

#include <glib.h>

#include "yapi/visitor-impl.h"
#include "yobject/ynull.h"

static bool yapi_dealloc_start_struct(Visitor *, const char *, void **, size_t, Error **)
{
    return true;
}

static void yapi_dealloc_end_struct(Visitor *, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

static bool yapi_dealloc_start_list(Visitor *, const char *, GenericList **, size_t, Error **)
{
    return true;
}

static GenericList *yapi_dealloc_next_list(Visitor *, GenericList *tail, size_t)
{
    GenericList *next = tail->next;

    g_free(tail);
    return next;
}

static void yapi_dealloc_end_list(Visitor *, void **) {}

static bool yapi_dealloc_type_int64(Visitor *, const char *, int64_t *, Error **)
{
    return true;
}

static bool yapi_dealloc_type_uint64(Visitor *, const char *, uint64_t *, Error **)
{
    return true;
}

static bool yapi_dealloc_type_bool(Visitor *, const char *, bool *, Error **)
{
    return true;
}

static bool yapi_dealloc_type_str(Visitor *, const char *, char **obj, Error **)
{
    if (obj) {
        g_free(*obj);
    }
    return true;
}

static bool yapi_dealloc_type_number(Visitor *, const char *, double *, Error **)
{
    return true;
}

static bool yapi_dealloc_type_any(Visitor *, const char *, YObject **obj, Error **)
{
    if (obj) {
        yobject_unref(*obj);
    }
    return true;
}

static bool yapi_dealloc_type_null(Visitor *, const char *, YNull **obj, Error **)
{
    if (obj) {
        ynull_unref(*obj);
    }
    return true;
}

static void yapi_dealloc_free(Visitor *v)
{
    g_free(v);
}

static const Visitor yapi_dealloc_visitor_ops = {
    .start_struct = yapi_dealloc_start_struct,
    .check_struct = nullptr,
    .end_struct = yapi_dealloc_end_struct,
    .start_list = yapi_dealloc_start_list,
    .next_list = yapi_dealloc_next_list,
    .check_list = nullptr,
    .end_list = yapi_dealloc_end_list,
    .start_alternate = nullptr,
    .end_alternate = yapi_dealloc_end_struct,
    .type_int64 = yapi_dealloc_type_int64,
    .type_uint64 = yapi_dealloc_type_uint64,
    .type_size = nullptr,
    .type_bool = yapi_dealloc_type_bool,
    .type_str = yapi_dealloc_type_str,
    .type_number = yapi_dealloc_type_number,
    .type_any = yapi_dealloc_type_any,
    .type_null = yapi_dealloc_type_null,
    .optional = nullptr,
    .policy_reject = nullptr,
    .policy_skip = nullptr,
    .type = VISITOR_DEALLOC,
    .compat_policy = {},
    .complete = nullptr,
    .free = yapi_dealloc_free,
};

Visitor *yapi_dealloc_visitor_new(void)
{
    Visitor *v = g_new0(Visitor, 1);

    *v = yapi_dealloc_visitor_ops;
    return v;
}
