/*
 * A generated schema type behind one signature, so that tables of cases and
 * fuzz targets can mix types: a record type with its visiting function and
 * deallocator, or a command's argument record, which has only a members
 * function and is visited here as a record of its own (allocated on input,
 * freed there when the visit fails, like a generated record).
 *
 *     const SchemaRecord opts = SCHEMA_RECORD(BlockdevOptions);
 *     const SchemaRecord args = SCHEMA_ARGS(blockdev_del);   // y_obj_blockdev_del_arg
 *     void *obj = nullptr;
 *     if (opts.visit(v, nullptr, &obj, &err)) { ...; opts.free(obj); }
 *
 * The visiting function has the signature the helpers of schema-json.h take
 * for a type T, with T void.
 */
#ifndef TESTS_SUPPORT_SCHEMA_RECORD_H
#define TESTS_SUPPORT_SCHEMA_RECORD_H

#include <glib.h>

#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-dealloc-visitor.h"

struct SchemaRecord {
    bool (*visit)(Visitor *v, const char *name, void **obj, Error **errp);
    void (*free)(void *obj);
};

template <typename T, bool (*VISIT)(Visitor *, const char *, T **, Error **), void (*FREE)(T *)>
constexpr SchemaRecord schema_record()
{
    return {[](Visitor *v, const char *name, void **obj, Error **errp) {
                return VISIT(v, name, reinterpret_cast<T **>(obj), errp);
            },
            [](void *obj) { FREE(static_cast<T *>(obj)); }};
}

/* Frees an argument record and what its members own; null is a no-op. */
template <typename T, bool (*MEMBERS)(Visitor *, T *, Error **)>
void schema_free_args(void *obj)
{
    if (obj) {
        Visitor *v = yapi_dealloc_visitor_new();
        MEMBERS(v, static_cast<T *>(obj), nullptr);
        visit_free(v);
        g_free(obj);
    }
}

template <typename T, bool (*MEMBERS)(Visitor *, T *, Error **)>
constexpr SchemaRecord schema_args()
{
    return {[](Visitor *v, const char *name, void **obj, Error **errp) {
                if (visit_is_input(v)) {
                    *obj = g_new0(T, 1);
                }
                bool ok = false;
                if (visit_start_struct(v, name, nullptr, 0, errp)) {
                    ok =
                        MEMBERS(v, static_cast<T *>(*obj), errp) && visit_check_struct(v, errp);
                    visit_end_struct(v, nullptr);
                }
                if (!ok && visit_is_input(v)) {
                    schema_free_args<T, MEMBERS>(*obj);
                    *obj = nullptr;
                }
                return ok;
            },
            schema_free_args<T, MEMBERS>};
}

#define SCHEMA_RECORD(T) schema_record<T, visit_type_##T, yapi_free_##T>()
/* The arguments of a command, by the command's name with "_" for "-". */
#define SCHEMA_ARGS(command) \
    schema_args<y_obj_##command##_arg, visit_type_y_obj_##command##_arg_members>()

#endif
