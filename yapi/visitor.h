/*
 * The visitor protocol: the entry points through which generated schema
 * code walks a typed record against some other form of the data (a value
 * tree, a string, a copy, nothing at all when freeing).
 *
 * Every entry point checks the visitor contract and dispatches to the
 * visitor's table (visitor-impl.h), supplying the default where a slot is
 * empty. A broken contract is a programming error and stops the program.
 *
 * Ownership: after a failed visit by an input visitor the generated code has
 * freed what it built and the caller's pointer is null. A visitor is used by
 * one thread at a time.
 */
#ifndef YAPI_VISITOR_H
#define YAPI_VISITOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-util.h"
#include "yobject/yobject.h"

typedef struct Visitor Visitor;

/* The header of every generated list node; the element follows it. */
typedef struct GenericList {
    struct GenericList *next;
    char padding[];
} GenericList;

/* The header of every generated alternate; the branch value follows it. */
typedef struct GenericAlternate {
    YType type;
    char padding[];
} GenericAlternate;

/*
 * Starts a structure; with obj an input visitor allocates a zeroed record of
 * size bytes into *obj (null on failure). Without obj the structure is only
 * walked. Every successful start is matched by visit_end_struct().
 */
bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp);
/* Fails when the data holds members the walk did not visit. */
bool visit_check_struct(Visitor *v, Error **errp);
void visit_end_struct(Visitor *v, void **obj);

/*
 * Starts a list; with list an input visitor allocates the first node of size
 * bytes (null for an empty list). Nodes are walked with visit_next_list().
 */
bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp);
/* The node after tail (allocated by an input visitor), or null at the end. */
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size);
/* Fails when the data holds elements the walk did not visit. */
bool visit_check_list(Visitor *v, Error **errp);
void visit_end_list(Visitor *v, void **list);

/* Starts an alternate; an input visitor allocates it and sets its type. */
bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                           Error **errp);
void visit_end_alternate(Visitor *v, void **obj);

/* Whether an optional member is present; an input visitor updates *present. */
bool visit_optional(Visitor *v, const char *name, bool *present);
/* True when a member with these special features must be refused. */
bool visit_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp);
/* True when a member with these special features is left out. */
bool visit_policy_skip(Visitor *v, const char *name, uint64_t features);
void visit_set_policy(Visitor *v, const CompatibilityPolicy *policy);

bool visit_is_input(Visitor *v);
bool visit_is_dealloc(Visitor *v);

/* Hands an output visitor's result to opaque, its creation's result pointer. */
void visit_complete(Visitor *v, void *opaque);
/* Null is ignored. */
void visit_free(Visitor *v);

bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp);
bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp);
bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp);
bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp);
bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp);
bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp);
bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp);
/* An input visitor stores a new string (null on failure). */
bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp);
bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp);
bool visit_type_any(Visitor *v, const char *name, YObject **obj, Error **errp);
bool visit_type_null(Visitor *v, const char *name, YNull **obj, Error **errp);

/* An enumeration value, read and written as its member string. */
bool visit_type_enum(Visitor *v, const char *name, int *obj, const YEnumLookup *lookup,
                     Error **errp);

#endif
