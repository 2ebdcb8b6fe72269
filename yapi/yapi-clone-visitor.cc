/*
 * The clone visitor copies as it walks: a start operation replaces the
 * pointer it is given with a byte copy of what it designates, so scalars
 * and enumeration values arrive already copied and only strings and null
 * references need their own copies. depth counts the open containers; a
 * scalar outside every container would be left shared with the source.
 */
#include "yapi/yapi-clone-visitor.h"

#include <assert.h>
#include <glib.h>

#include "util/macros.h"
#include "yapi/visitor-impl.h"
#include "yobject/ynull.h"

typedef struct YapiCloneVisitor {
    Visitor visitor;
    size_t depth;
} YapiCloneVisitor;

static YapiCloneVisitor *to_cv(Visitor *v)
{
    return container_of(v, YapiCloneVisitor, visitor);
}

/* Shared by structures, lists and alternates; a null pointer stays null. */
static bool yapi_clone_start_container(Visitor *v, void **obj, size_t size)
{
    YapiCloneVisitor *cv = to_cv(v);

    if (!obj) {
        assert(cv->depth);
        return true;
    }
    *obj = *obj ? g_memdup2(*obj, size) : nullptr;
    cv->depth++;
    return true;
}

static bool yapi_clone_start_struct(Visitor *v, const char *, void **obj, size_t size, Error **)
{
    return yapi_clone_start_container(v, obj, size);
}

static bool yapi_clone_start_list(Visitor *v, const char *, GenericList **list, size_t size,
                                  Error **)
{
    return yapi_clone_start_container(v, reinterpret_cast<void **>(list), size);
}

static bool yapi_clone_start_alternate(Visitor *v, const char *, GenericAlternate **obj,
                                       size_t size, Error **)
{
    return yapi_clone_start_container(v, reinterpret_cast<void **>(obj), size);
}

static void yapi_clone_end_container(Visitor *v, void **obj)
{
    YapiCloneVisitor *cv = to_cv(v);

    assert(cv->depth);
    if (obj) {
        cv->depth--;
    }
}

static GenericList *yapi_clone_next_list(Visitor *, GenericList *tail, size_t size)
{
    tail->next = tail->next ? static_cast<GenericList *>(g_memdup2(tail->next, size)) : nullptr;
    return tail->next;
}

static bool yapi_clone_type_int64(Visitor *v, const char *, int64_t *, Error **)
{
    assert(to_cv(v)->depth);
    return true;
}

static bool yapi_clone_type_uint64(Visitor *v, const char *, uint64_t *, Error **)
{
    assert(to_cv(v)->depth);
    return true;
}

static bool yapi_clone_type_bool(Visitor *v, const char *, bool *, Error **)
{
    assert(to_cv(v)->depth);
    return true;
}

static bool yapi_clone_type_number(Visitor *v, const char *, double *, Error **)
{
    assert(to_cv(v)->depth);
    return true;
}

static bool yapi_clone_type_str(Visitor *v, const char *, char **obj, Error **)
{
    assert(to_cv(v)->depth);
    /* a copy always holds a string, so an absent one becomes empty */
    *obj = g_strdup(*obj ? *obj : "");
    return true;
}

static bool yapi_clone_type_null(Visitor *v, const char *, YNull **obj, Error **)
{
    assert(to_cv(v)->depth);
    *obj = ynull();
    return true;
}

static void yapi_clone_free(Visitor *v)
{
    g_free(to_cv(v));
}

static const Visitor yapi_clone_visitor_ops = {
    .start_struct = yapi_clone_start_struct,
    .check_struct = nullptr,
    .end_struct = yapi_clone_end_container,
    .start_list = yapi_clone_start_list,
    .next_list = yapi_clone_next_list,
    .check_list = nullptr,
    .end_list = yapi_clone_end_container,
    .start_alternate = yapi_clone_start_alternate,
    .end_alternate = yapi_clone_end_container,
    .type_int64 = yapi_clone_type_int64,
    .type_uint64 = yapi_clone_type_uint64,
    .type_size = nullptr,
    .type_bool = yapi_clone_type_bool,
    .type_str = yapi_clone_type_str,
    .type_number = yapi_clone_type_number,
    .type_any = nullptr,
    .type_null = yapi_clone_type_null,
    .optional = nullptr,
    .policy_reject = nullptr,
    .policy_skip = nullptr,
    .type = VISITOR_CLONE,
    .compat_policy = {},
    .complete = nullptr,
    .free = yapi_clone_free,
};

static Visitor *yapi_clone_visitor_new_depth(size_t depth)
{
    YapiCloneVisitor *cv = g_new0(YapiCloneVisitor, 1);

    cv->visitor = yapi_clone_visitor_ops;
    cv->depth = depth;
    return &cv->visitor;
}

Visitor *yapi_clone_visitor_new(void)
{
    return yapi_clone_visitor_new_depth(0);
}

Visitor *yapi_clone_members_visitor_new(void)
{
    return yapi_clone_visitor_new_depth(1);
}
