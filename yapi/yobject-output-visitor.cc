/*
 * Building a value tree from a record. Every container is added to its
 * parent (or becomes the root) as soon as it starts, and a frame on the
 * stack borrows it while its members are added; the root holds the whole
 * tree until completion hands a reference to the caller.
 */
#include "yapi/yobject-output-visitor.h"

#include <assert.h>
#include <glib.h>

#include "util/macros.h"
#include "util/queue.h"
#include "yapi/visitor-impl.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

// One container that has been started but not yet ended. value is borrowed, since the parent
// container or the root holds the reference; yapi is the record pointer given at the start, kept
// only to match the end call against it.
typedef struct OutputFrame {
    YObject *value;
    void *yapi;
    YSLIST_ENTRY(OutputFrame) node;
} OutputFrame;

// root owns one reference to the finished or partly built tree. The head of stack is the innermost
// open container, and an empty stack means the next value becomes the root.
typedef struct YObjectOutputVisitor {
    Visitor visitor;
    YSLIST_HEAD(, OutputFrame) stack;
    YObject *root;
    YObject **result;
} YObjectOutputVisitor;

static YObjectOutputVisitor *to_qov(Visitor *v)
{
    return container_of(v, YObjectOutputVisitor, visitor);
}

// No reference is taken here, so value must already be in the tree when its frame is pushed.
static void yobject_output_push(YObjectOutputVisitor *qov, YObject *value, void *yapi)
{
    OutputFrame *tos = g_new0(OutputFrame, 1);

    tos->value = value;
    tos->yapi = yapi;
    YSLIST_INSERT_HEAD(&qov->stack, tos, node);
}

// Ends must mirror starts in reverse order: the pointer passed here has to be the one the
// innermost container was started with, or the assertion stops the program. The returned value is
// still borrowed.
static YObject *yobject_output_pop(YObjectOutputVisitor *qov, void *yapi)
{
    OutputFrame *tos = YSLIST_FIRST(&qov->stack);

    assert(tos && tos->yapi == yapi);
    YSLIST_REMOVE_HEAD(&qov->stack, node);
    YObject *value = tos->value;
    g_free(tos);
    return value;
}

/* Takes over the reference to value. */
static void yobject_output_add_obj(YObjectOutputVisitor *qov, const char *name, YObject *value)
{
    // With {"a": [1]}, the dictionary finds no frame and becomes the root, the list is put in it
    // under "a", and 1 is appended to the list, whose frame is then on top.
    OutputFrame *tos = YSLIST_FIRST(&qov->stack);

    if (!tos) {
        /* one visit, one top-level value */
        assert(!qov->root);
        qov->root = value;
        return;
    }
    // A dictionary member needs a name, and a repeated name replaces the earlier value. A list
    // element must come without a name, its position being the order of the visit.
    if (YDict *dict = yobject_to<YDict>(tos->value)) {
        assert(name);
        ydict_put_obj(dict, name, value);
        return;
    }
    YList *list = yobject_to<YList>(tos->value);
    assert(list && !name);
    ylist_append_obj(list, value);
}

template <typename T>
static void yobject_output_add(YObjectOutputVisitor *qov, const char *name, T *value)
{
    yobject_output_add_obj(qov, name, YOBJECT(value));
}

static bool yobject_output_start_struct(Visitor *v, const char *name, void **obj, size_t,
                                        Error **)
{
    YObjectOutputVisitor *qov = to_qov(v);
    YDict *dict = ydict_new();

    // Adding comes before pushing: the other way round, the dictionary would be its own parent.
    yobject_output_add(qov, name, dict);
    yobject_output_push(qov, YOBJECT(dict), obj);
    return true;
}

static void yobject_output_end_struct(Visitor *v, void **obj)
{
    YObject *value = yobject_output_pop(to_qov(v), obj);

    assert(yobject_type(value) == YTYPE_YDICT);
}

static bool yobject_output_start_list(Visitor *v, const char *name, GenericList **list, size_t,
                                      Error **)
{
    YObjectOutputVisitor *qov = to_qov(v);
    YList *ylist = ylist_new();

    yobject_output_add(qov, name, ylist);
    yobject_output_push(qov, YOBJECT(ylist), list);
    return true;
}

// The record's list already exists, so this only follows its links; a null return marks the end.
static GenericList *yobject_output_next_list(Visitor *, GenericList *tail, size_t)
{
    return tail->next;
}

static void yobject_output_end_list(Visitor *v, void **obj)
{
    YObject *value = yobject_output_pop(to_qov(v), obj);

    assert(yobject_type(value) == YTYPE_YLIST);
}

static bool yobject_output_type_int64(Visitor *v, const char *name, int64_t *obj, Error **)
{
    yobject_output_add(to_qov(v), name, ynum_from_int(*obj));
    return true;
}

static bool yobject_output_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **)
{
    // The unsigned constructor keeps values above INT64_MAX, such as 2^63, from turning negative.
    yobject_output_add(to_qov(v), name, ynum_from_uint(*obj));
    return true;
}

static bool yobject_output_type_bool(Visitor *v, const char *name, bool *obj, Error **)
{
    yobject_output_add(to_qov(v), name, ybool_from_bool(*obj));
    return true;
}

static bool yobject_output_type_str(Visitor *v, const char *name, char **obj, Error **)
{
    // A null string is written as an empty one, so the two can't be told apart in the tree.
    yobject_output_add(to_qov(v), name, ystring_from_str(*obj ? *obj : ""));
    return true;
}

static bool yobject_output_type_number(Visitor *v, const char *name, double *obj, Error **)
{
    yobject_output_add(to_qov(v), name, ynum_from_double(*obj));
    return true;
}

static bool yobject_output_type_any(Visitor *v, const char *name, YObject **obj, Error **)
{
    // The tree shares the caller's value instead of copying it; the extra reference is the one the
    // add takes over.
    yobject_output_add(to_qov(v), name, yobject_ref(*obj));
    return true;
}

static bool yobject_output_type_null(Visitor *v, const char *name, YNull **, Error **)
{
    yobject_output_add(to_qov(v), name, ynull());
    return true;
}

// A member is skipped when at least one of its feature flags is set to be hidden. One that is both
// deprecated and unstable is left out even if only unstable output is hidden.
static bool yobject_output_policy_skip(Visitor *v, const char *, uint64_t features)
{
    const CompatibilityPolicy *policy = &v->compat_policy;

    return ((features & YAPI_FEATURE_DEPRECATED) &&
            policy->deprecated_output == COMPAT_POLICY_OUTPUT_HIDE) ||
           ((features & YAPI_FEATURE_UNSTABLE) &&
            policy->unstable_output == COMPAT_POLICY_OUTPUT_HIDE);
}

// Needs a finished visit: a root must exist and each started container must have been ended. The
// caller gets its own reference, so the tree outlives the visitor.
static void yobject_output_complete(Visitor *v, void *opaque)
{
    YObjectOutputVisitor *qov = to_qov(v);

    assert(opaque == qov->result);
    assert(qov->root);
    assert(YSLIST_EMPTY(&qov->stack));
    *qov->result = yobject_ref(qov->root);
    /* a second completion finds no result pointer and stops the program */
    qov->result = nullptr;
}

static void yobject_output_free(Visitor *v)
{
    YObjectOutputVisitor *qov = to_qov(v);

    // Frames remain only when a visit was abandoned midway. Their values are borrowed, so just the
    // frames are freed here, and dropping the root releases the partial tree.
    while (!YSLIST_EMPTY(&qov->stack)) {
        OutputFrame *tos = YSLIST_FIRST(&qov->stack);
        YSLIST_REMOVE_HEAD(&qov->stack, node);
        g_free(tos);
    }
    yobject_unref(qov->root);
    g_free(qov);
}

static const Visitor yobject_output_visitor_ops = {
    .start_struct = yobject_output_start_struct,
    .check_struct = nullptr,
    .end_struct = yobject_output_end_struct,
    .start_list = yobject_output_start_list,
    .next_list = yobject_output_next_list,
    .check_list = nullptr,
    .end_list = yobject_output_end_list,
    .start_alternate = nullptr,
    .end_alternate = nullptr,
    .type_int64 = yobject_output_type_int64,
    .type_uint64 = yobject_output_type_uint64,
    .type_size = nullptr,
    .type_bool = yobject_output_type_bool,
    .type_str = yobject_output_type_str,
    .type_number = yobject_output_type_number,
    .type_any = yobject_output_type_any,
    .type_null = yobject_output_type_null,
    .optional = nullptr,
    .policy_reject = nullptr,
    .policy_skip = yobject_output_policy_skip,
    .type = VISITOR_OUTPUT,
    .compat_policy = {},
    .complete = yobject_output_complete,
    .free = yobject_output_free,
};

// Zeroed allocation gives an empty stack and a null root. The result pointer is kept until
// completion, so what it points to must stay valid until then.
Visitor *yobject_output_visitor_new(YObject **result)
{
    YObjectOutputVisitor *qov = g_new0(YObjectOutputVisitor, 1);

    // The table is copied into each visitor, so its compat_policy can differ from one visitor to
    // the next while the table stays constant.
    qov->visitor = yobject_output_visitor_ops;
    *result = nullptr;
    qov->result = result;
    return &qov->visitor;
}
