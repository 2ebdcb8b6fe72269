/*
 * The table a visitor fills in: a C-style table of operations embedded as
 * the first member of each concrete visitor, followed by its own state.
 *
 * An empty slot has a meaning of its own, applied by the entry points of
 * visitor.h: check_struct, check_list and start_alternate succeed, type_size
 * falls back to type_uint64, optional leaves the flag alone, policy_reject
 * and policy_skip answer false, end_alternate does nothing. The other slots
 * are required wherever the corresponding values are visited.
 */
#ifndef YAPI_VISITOR_IMPL_H
#define YAPI_VISITOR_IMPL_H

#include "yapi/visitor.h"

/*
 * Bit 0 marks visitors that build records, bit 1 visitors that read them;
 * the clone visitor does both.
 */
typedef enum VisitorType {
    VISITOR_INPUT = 1,
    VISITOR_OUTPUT = 2,
    VISITOR_CLONE = 1 | 2,
    VISITOR_DEALLOC = 4,
} VisitorType;

struct Visitor {
    bool (*start_struct)(Visitor *v, const char *name, void **obj, size_t size, Error **errp);
    bool (*check_struct)(Visitor *v, Error **errp);
    void (*end_struct)(Visitor *v, void **obj);

    bool (*start_list)(Visitor *v, const char *name, GenericList **list, size_t size,
                       Error **errp);
    GenericList *(*next_list)(Visitor *v, GenericList *tail, size_t size);
    bool (*check_list)(Visitor *v, Error **errp);
    void (*end_list)(Visitor *v, void **list);

    bool (*start_alternate)(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                            Error **errp);
    void (*end_alternate)(Visitor *v, void **obj);

    bool (*type_int64)(Visitor *v, const char *name, int64_t *obj, Error **errp);
    bool (*type_uint64)(Visitor *v, const char *name, uint64_t *obj, Error **errp);
    bool (*type_size)(Visitor *v, const char *name, uint64_t *obj, Error **errp);
    bool (*type_bool)(Visitor *v, const char *name, bool *obj, Error **errp);
    bool (*type_str)(Visitor *v, const char *name, char **obj, Error **errp);
    bool (*type_number)(Visitor *v, const char *name, double *obj, Error **errp);
    bool (*type_any)(Visitor *v, const char *name, YObject **obj, Error **errp);
    bool (*type_null)(Visitor *v, const char *name, YNull **obj, Error **errp);

    void (*optional)(Visitor *v, const char *name, bool *present);
    bool (*policy_reject)(Visitor *v, const char *name, uint64_t features, Error **errp);
    bool (*policy_skip)(Visitor *v, const char *name, uint64_t features);

    VisitorType type;
    CompatibilityPolicy compat_policy;

    void (*complete)(Visitor *v, void *opaque);
    void (*free)(Visitor *v);
};

#endif
