/*
 * Forwarding with one renamed member. depth counts the containers opened
 * through this visitor: only names at depth 0 are translated, members
 * inside a forwarded structure keep theirs. Everything goes through the
 * target's entry points, so the target's contract checks and empty-slot
 * defaults apply unchanged.
 */
#include "yapi/yapi-forward-visitor.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "util/macros.h"
#include "yapi/visitor-impl.h"
#include "yapi/visitor-messages.h"

// Stands in for a target input or output visitor and presents one of its members under another
// name. Operations that carry a name pass it through one translation step and then call the
// target's entry point, so an unknown top-level name stops here and never reaches the target.
// Operations without a name are handed straight on. Starting and ending structures and lists moves
// the depth that translation consults, so those calls must nest properly. The target is only
// borrowed and must stay alive for as long as operations pass through.
typedef struct ForwardFieldVisitor {
    Visitor visitor;
    Visitor *target;
    char *from;
    char *to;
    int depth;
} ForwardFieldVisitor;

// Valid only for a visitor made by visitor_forward_field(), since it computes the enclosing object
// from the address of the embedded member.
static ForwardFieldVisitor *to_ffv(Visitor *v)
{
    return container_of(v, ForwardFieldVisitor, visitor);
}

// Changes only the caller's local name pointer. With from "size" and to "length", a top-level
// "size" goes on as "length", while a top-level "speed" fails as missing.
static bool forward_field_translate_name(ForwardFieldVisitor *v, const char **name,
                                         Error **errp)
{
    // Inside a container the names belong to the forwarded value, and list elements may have none,
    // so even a name equal to from passes unchanged.
    if (v->depth) {
        return true;
    }
    // The null test must come first because strcmp() cannot take null. An unnamed top-level value
    // therefore ends in the error below.
    if (*name && !strcmp(*name, v->from)) {
        *name = v->to;
        return true;
    }
    error_setg(errp, YAPI_MSG_MISSING, *name ? *name : YAPI_UNNAMED);
    return false;
}

static bool forward_field_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                                       Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    if (!visit_start_struct(ffv->target, name, obj, size, errp)) {
        return false;
    }
    // Counted only once the target has opened the structure: a failed start has no matching end to
    // take the count back.
    ffv->depth++;
    return true;
}

static bool forward_field_check_struct(Visitor *v, Error **errp)
{
    return visit_check_struct(to_ffv(v)->target, errp);
}

static void forward_field_end_struct(Visitor *v, void **obj)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    // An end without a start would take depth below zero, and a nonzero depth switches translation
    // off.
    assert(ffv->depth);
    ffv->depth--;
    visit_end_struct(ffv->target, obj);
}

static bool forward_field_start_list(Visitor *v, const char *name, GenericList **list,
                                     size_t size, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    ffv->depth++;
    return visit_start_list(ffv->target, name, list, size, errp);
}

static GenericList *forward_field_next_list(Visitor *v, GenericList *tail, size_t size)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    return visit_next_list(ffv->target, tail, size);
}

static bool forward_field_check_list(Visitor *v, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    return visit_check_list(ffv->target, errp);
}

static void forward_field_end_list(Visitor *v, void **obj)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    assert(ffv->depth);
    ffv->depth--;
    visit_end_list(ffv->target, obj);
}

/* No depth change: the branch value that follows is translated again. */
static bool forward_field_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                          size_t size, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    return visit_start_alternate(ffv->target, name, obj, size, errp);
}

static void forward_field_end_alternate(Visitor *v, void **obj)
{
    visit_end_alternate(to_ffv(v)->target, obj);
}

/* The scalars differ only in their value type and the entry point used. */
template <typename T, bool (*visit)(Visitor *, const char *, T *, Error **)>
static bool forward_field_scalar(Visitor *v, const char *name, T *obj, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    return visit(ffv->target, name, obj, errp);
}

// A foreign name is simply an absent member here, so translation gets no error pointer and the
// answer is false.
static void forward_field_optional(Visitor *v, const char *name, bool *present)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    if (!forward_field_translate_name(ffv, &name, nullptr)) {
        *present = false;
        return;
    }
    visit_optional(ffv->target, name, present);
}

static bool forward_field_policy_reject(Visitor *v, const char *name, uint64_t features,
                                        Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    // True means refuse, so a failed translation returns true with its error already set.
    if (!forward_field_translate_name(ffv, &name, errp)) {
        return true;
    }
    return visit_policy_reject(ffv->target, name, features, errp);
}

static bool forward_field_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    // This operation has no way to report an error; a foreign name is just left out.
    if (!forward_field_translate_name(ffv, &name, nullptr)) {
        return true;
    }
    return visit_policy_skip(ffv->target, name, features);
}

/* The target is completed by its owner. */
static void forward_field_complete(Visitor *, void *) {}

static void forward_field_free(Visitor *v)
{
    ForwardFieldVisitor *ffv = to_ffv(v);

    g_free(ffv->from);
    g_free(ffv->to);
    g_free(ffv);
}

// The complete slot is filled although it does nothing, because visit_complete() insists on one
// when the type is VISITOR_OUTPUT.
static const Visitor forward_field_visitor_ops = {
    .start_struct = forward_field_start_struct,
    .check_struct = forward_field_check_struct,
    .end_struct = forward_field_end_struct,
    .start_list = forward_field_start_list,
    .next_list = forward_field_next_list,
    .check_list = forward_field_check_list,
    .end_list = forward_field_end_list,
    .start_alternate = forward_field_start_alternate,
    .end_alternate = forward_field_end_alternate,
    .type_int64 = forward_field_scalar<int64_t, visit_type_int64>,
    .type_uint64 = forward_field_scalar<uint64_t, visit_type_uint64>,
    .type_size = forward_field_scalar<uint64_t, visit_type_size>,
    .type_bool = forward_field_scalar<bool, visit_type_bool>,
    .type_str = forward_field_scalar<char *, visit_type_str>,
    .type_number = forward_field_scalar<double, visit_type_number>,
    .type_any = forward_field_scalar<YObject *, visit_type_any>,
    .type_null = forward_field_scalar<YNull *, visit_type_null>,
    .optional = forward_field_optional,
    .policy_reject = forward_field_policy_reject,
    .policy_skip = forward_field_policy_skip,
    /* the target's kind, set at creation */
    .type = VISITOR_INPUT,
    .compat_policy = {},
    .complete = forward_field_complete,
    .free = forward_field_free,
};

Visitor *visitor_forward_field(Visitor *target, const char *from, const char *to)
{
    // Clone and deallocation visitors are refused.
    assert(target->type == VISITOR_INPUT || target->type == VISITOR_OUTPUT);

    ForwardFieldVisitor *ffv = g_new0(ForwardFieldVisitor, 1);
    ffv->visitor = forward_field_visitor_ops;
    // The entry points choose their contract checks and the direction of enumerations by type, so
    // this must match the target.
    ffv->visitor.type = target->type;
    /* enumeration values read through here meet the target's policy */
    ffv->visitor.compat_policy = target->compat_policy;
    ffv->target = target;
    // Private copies, so the caller's strings need not outlive this call; both are released when
    // the visitor is freed.
    ffv->from = g_strdup(from);
    ffv->to = g_strdup(to);
    return &ffv->visitor;
}
