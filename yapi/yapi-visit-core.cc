/*
 * The visitor entry points: each fires its trace point, checks the visitor
 * contract, and dispatches to the visitor's table or supplies the default
 * of an empty slot. Narrowing of integers and enumerations are built here on
 * top of the 64-bit and string operations, so concrete visitors implement
 * only those.
 */
#include "yapi/visitor.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "yapi/trace.h"
#include "yapi/visitor-impl.h"
#include "yapi/visitor-messages.h"

/* Contract checks look at one bit; the clone visitor has both. */
static bool visit_builds(const Visitor *v)
{
    return v->type & VISITOR_INPUT;
}

static bool visit_reads(const Visitor *v)
{
    return v->type & VISITOR_OUTPUT;
}

static const char *visit_name(const char *name)
{
    return name ? name : YAPI_UNNAMED;
}

void visit_complete(Visitor *v, void *opaque)
{
    trace_visit_complete(v, opaque);
    // An output visitor without a complete slot could never hand over its result; for other kinds
    // the slot is optional.
    assert(v->type != VISITOR_OUTPUT || v->complete);
    if (v->complete) {
        v->complete(v, opaque);
    }
}

void visit_free(Visitor *v)
{
    trace_visit_free(v);
    // The trace point above runs for null too, so it must not look inside v.
    if (v) {
        v->free(v);
    }
}

bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
    trace_visit_start_struct(v, name, obj, size);
    if (obj) {
        assert(size);
        // A visitor that reads from the record needs one to read. This covers cloning as well,
        // where *obj still designates the source at this point.
        assert(!visit_reads(v) || *obj);
    }
    bool ok = v->start_struct(v, name, obj, size, errp);
    if (obj && visit_builds(v)) {
        // Callers may test either the result or the pointer, so a building visitor must keep the
        // two in agreement: a record on success, null on failure.
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

bool visit_check_struct(Visitor *v, Error **errp)
{
    trace_visit_check_struct(v);
    // With an empty slot no member can be left over, so the check passes.
    return v->check_struct ? v->check_struct(v, errp) : true;
}

void visit_end_struct(Visitor *v, void **obj)
{
    trace_visit_end_struct(v, obj);
    v->end_struct(v, obj);
}

bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp)
{
    trace_visit_start_list(v, name, list, size);
    // Each node begins with the GenericList header, so a smaller size cannot be a node.
    assert(!list || size >= sizeof(GenericList));
    bool ok = v->start_list(v, name, list, size, errp);
    if (list && visit_builds(v)) {
        // Weaker than the check for structures: success with a null list is legal and means an
        // empty list. Only a failure that leaves a node behind breaks the contract.
        assert(ok || !*list);
    }
    return ok;
}

GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size)
{
    trace_visit_next_list(v, tail, size);
    // The walk must stop at the null that ends the list; passing that null back in as tail is a
    // broken contract.
    assert(tail && size >= sizeof(GenericList));
    return v->next_list(v, tail, size);
}

bool visit_check_list(Visitor *v, Error **errp)
{
    trace_visit_check_list(v);
    return v->check_list ? v->check_list(v, errp) : true;
}

void visit_end_list(Visitor *v, void **obj)
{
    trace_visit_end_list(v, obj);
    v->end_list(v, obj);
}

bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                           Error **errp)
{
    trace_visit_start_alternate(v, name, obj, size);
    // Unlike structures and lists, an alternate cannot be walked without a pointer, because the
    // type in its header selects the branch.
    assert(obj && size >= sizeof(GenericAlternate));
    assert(!visit_reads(v) || *obj);
    if (!v->start_alternate) {
        /* only a visitor that never builds may do without */
        assert(!visit_builds(v));
        return true;
    }
    bool ok = v->start_alternate(v, name, obj, size, errp);
    if (visit_builds(v)) {
        // The same agreement between result and pointer as for structures.
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

void visit_end_alternate(Visitor *v, void **obj)
{
    trace_visit_end_alternate(v, obj);
    if (v->end_alternate) {
        v->end_alternate(v, obj);
    }
}

bool visit_optional(Visitor *v, const char *name, bool *present)
{
    trace_visit_optional(v, name, present);
    // Without a slot *present keeps the caller's value. That is how the deallocation visitor
    // follows the flags stored in the record, so the caller must have set the flag beforehand.
    if (v->optional) {
        v->optional(v, name, present);
    }
    return *present;
}

bool visit_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp)
{
    trace_visit_policy_reject(v, name);
    // No slot means nothing is refused.
    return v->policy_reject ? v->policy_reject(v, name, features, errp) : false;
}

bool visit_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    trace_visit_policy_skip(v, name);
    return v->policy_skip ? v->policy_skip(v, name, features) : false;
}

void visit_set_policy(Visitor *v, const CompatibilityPolicy *policy)
{
    // Copied by value, so the caller's policy may change or go away afterwards without affecting
    // this visitor. Visitors that took their own copy of the policy earlier are not updated.
    v->compat_policy = *policy;
}

bool visit_is_input(Visitor *v)
{
    // An exact comparison rather than a bit test, so that the clone visitor does not count as
    // input.
    return v->type == VISITOR_INPUT;
}

bool visit_is_dealloc(Visitor *v)
{
    return v->type == VISITOR_DEALLOC;
}

bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    trace_visit_type_int(v, name, obj);
    assert(obj);
    return v->type_int64(v, name, obj, errp);
}

bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    trace_visit_type_int64(v, name, obj);
    assert(obj);
    return v->type_int64(v, name, obj, errp);
}

/*
 * The narrow integers go through the 64-bit operation on a temporary; a
 * value the narrow type cannot hold can only come from data being read, and
 * leaves the destination as it was.
 */
static bool visit_type_uintN(Visitor *v, uint64_t *obj, const char *name, uint64_t max,
                             const char *type, Error **errp)
{
    // Starts from the current value because an output visitor reads it from here, while a clone or
    // deallocation visitor leaves it untouched.
    uint64_t value = *obj;

    if (!v->type_uint64(v, name, &value, errp)) {
        return false;
    }
    if (value > max) {
        // Other visitors hand back the value they were given, which came from the narrow type and
        // so always fits.
        assert(v->type == VISITOR_INPUT);
        error_setg(errp, YAPI_MSG_EXPECTS, visit_name(name), type);
        return false;
    }
    *obj = value;
    return true;
}

bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp)
{
    trace_visit_type_uint8(v, name, obj);
    // Reading 300 into a uint8_t that holds 7 fails since 300 is above 255. The temporary keeps 7,
    // and storing it back below changes nothing, so the store needs no test of ok.
    uint64_t value = *obj;
    bool ok = visit_type_uintN(v, &value, name, UINT8_MAX, "uint8_t", errp);
    *obj = value;
    return ok;
}

bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp)
{
    trace_visit_type_uint16(v, name, obj);
    uint64_t value = *obj;
    bool ok = visit_type_uintN(v, &value, name, UINT16_MAX, "uint16_t", errp);
    *obj = value;
    return ok;
}

bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp)
{
    trace_visit_type_uint32(v, name, obj);
    uint64_t value = *obj;
    bool ok = visit_type_uintN(v, &value, name, UINT32_MAX, "uint32_t", errp);
    *obj = value;
    return ok;
}

bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    trace_visit_type_uint64(v, name, obj);
    assert(obj);
    return v->type_uint64(v, name, obj, errp);
}

// The signed counterpart of visit_type_uintN(), with a lower bound to check too. For int8_t, -128
// and 127 pass while -129 and 128 are refused, leaving *obj alone.
static bool visit_type_intN(Visitor *v, int64_t *obj, const char *name, int64_t min,
                            int64_t max, const char *type, Error **errp)
{
    int64_t value = *obj;

    if (!v->type_int64(v, name, &value, errp)) {
        return false;
    }
    if (value < min || value > max) {
        assert(v->type == VISITOR_INPUT);
        error_setg(errp, YAPI_MSG_EXPECTS, visit_name(name), type);
        return false;
    }
    *obj = value;
    return true;
}

bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp)
{
    trace_visit_type_int8(v, name, obj);
    int64_t value = *obj;
    bool ok = visit_type_intN(v, &value, name, INT8_MIN, INT8_MAX, "int8_t", errp);
    *obj = value;
    return ok;
}

bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp)
{
    trace_visit_type_int16(v, name, obj);
    int64_t value = *obj;
    bool ok = visit_type_intN(v, &value, name, INT16_MIN, INT16_MAX, "int16_t", errp);
    *obj = value;
    return ok;
}

bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp)
{
    trace_visit_type_int32(v, name, obj);
    int64_t value = *obj;
    bool ok = visit_type_intN(v, &value, name, INT32_MIN, INT32_MAX, "int32_t", errp);
    *obj = value;
    return ok;
}

bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    trace_visit_type_size(v, name, obj);
    assert(obj);
    // The slot of its own lets a visitor treat sizes differently from plain integers; without it a
    // size is an ordinary uint64.
    if (v->type_size) {
        return v->type_size(v, name, obj, errp);
    }
    return v->type_uint64(v, name, obj, errp);
}

bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    trace_visit_type_bool(v, name, obj);
    assert(obj);
    return v->type_bool(v, name, obj, errp);
}

bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    trace_visit_type_str(v, name, obj);
    assert(obj);
    bool ok = v->type_str(v, name, obj, errp);
    if (visit_builds(v)) {
        // For a building visitor null means failure, so an empty string must be stored as an
        // allocated "" and not as null.
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    trace_visit_type_number(v, name, obj);
    assert(obj);
    return v->type_number(v, name, obj, errp);
}

bool visit_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    trace_visit_type_any(v, name, obj);
    assert(obj);
    /* no slot: this visitor cannot carry arbitrary values */
    assert(v->type_any);
    // An output visitor needs a value to write; a deallocation visitor may meet null in a partly
    // built record.
    assert(v->type != VISITOR_OUTPUT || *obj);
    bool ok = v->type_any(v, name, obj, errp);
    if (v->type == VISITOR_INPUT) {
        // Success must deliver an object and failure must leave null, as with strings.
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

bool visit_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    trace_visit_type_null(v, name, obj);
    return v->type_null(v, name, obj, errp);
}

static bool output_type_enum(Visitor *v, const char *name, int *obj, const YEnumLookup *lookup,
                             Error **errp)
{
    // The cast only satisfies the string operation's parameter type. The text belongs to the
    // shared read-only table, so an output visitor must neither modify nor free it.
    char *enum_str = const_cast<char *>(yapi_enum_lookup(lookup, *obj));

    return visit_type_str(v, name, &enum_str, errp);
}

static bool input_type_enum(Visitor *v, const char *name, int *obj, const YEnumLookup *lookup,
                            Error **errp)
{
    // The string is needed only for the lookup and the messages; it is released on every return
    // path.
    g_autofree char *enum_str = nullptr;

    if (!visit_type_str(v, name, &enum_str, errp)) {
        return false;
    }

    int index = -1;
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(enum_str, lookup->array[i])) {
            index = i;
            break;
        }
    }
    // Index 0 is a valid member, so -1 marks an unknown string. *obj is written only at the very
    // end and keeps its old value on each failure.
    if (index < 0) {
        error_setg(errp, YAPI_MSG_BAD_ENUM_VALUE, visit_name(name), enum_str);
        return false;
    }
    // The feature table runs parallel to the strings, so the index found above selects the mask.
    // The policy is the one stored in v itself, which is why a wrapping visitor needs its own
    // copy.
    if (lookup->special_features &&
        !compat_policy_input_ok(lookup->special_features[index], &v->compat_policy,
                                ERROR_CLASS_GENERIC_ERROR, "value", enum_str, errp)) {
        return false;
    }
    *obj = index;
    return true;
}

bool visit_type_enum(Visitor *v, const char *name, int *obj, const YEnumLookup *lookup,
                     Error **errp)
{
    trace_visit_type_enum(v, name, obj);
    assert(obj && lookup);
    // For input and output the string operation is called on v itself, so a forwarding visitor
    // still translates the member's name.
    switch (v->type) {
    case VISITOR_INPUT:
        return input_type_enum(v, name, obj, lookup, errp);
    case VISITOR_OUTPUT:
        return output_type_enum(v, name, obj, lookup, errp);
    case VISITOR_CLONE:
    case VISITOR_DEALLOC:
        /* the value travelled with its container */
        return true;
    default:
        abort();
    }
}
