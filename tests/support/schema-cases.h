/*
 * Test tables of the schema modules: the generator writes one per module
 * (yapi-cases-<module>.cc), listing every type with a maximal sample value in
 * JSON and its generated functions behind uniform signatures, and every
 * enumeration with its table. Each table registers itself at start-up; the
 * schema tests walk them all.
 */
#ifndef TESTS_SUPPORT_SCHEMA_CASES_H
#define TESTS_SUPPORT_SCHEMA_CASES_H

#include <stddef.h>

#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"

/* One type, or one branch of a union or an alternate. */
struct SchemaCase {
    const char *type;
    /* "struct", "union", "alternate", "list" or "implicit" */
    const char *kind;
    /* The branch: "member=value" of a union, the field of an alternate. */
    const char *variant;
    /* A value with every optional member present and two list elements. */
    const char *json;
    /* The visiting function (null for implicit types). */
    bool (*visit)(Visitor *v, const char *name, void **obj, Error **errp);
    /* The members function (structs, unions and implicit types). */
    bool (*members)(Visitor *v, void *obj, Error **errp);
    /* The deallocator (null for implicit types). */
    void (*free)(void *obj);
    size_t size;
    /* False where the value may hold an "any" member, which cannot be cloned. */
    bool clonable;
};

struct SchemaEnumCase {
    const char *type;
    const YEnumLookup *lookup;
    bool (*visit)(Visitor *v, const char *name, int *value, Error **errp);
    /* The type's __MAX constant. */
    int max;
};

class SchemaModuleCases {
public:
    SchemaModuleCases(const char *module, std::span<const SchemaCase> cases,
                      std::span<const SchemaEnumCase> enums)
        : module_(module), cases_(cases), enums_(enums)
    {
        all().push_back(this);
    }

    const char *module() const { return module_; }
    std::span<const SchemaCase> cases() const { return cases_; }
    std::span<const SchemaEnumCase> enums() const { return enums_; }

    /* Every registered module; the order is the link order. */
    static std::vector<const SchemaModuleCases *> &all()
    {
        static std::vector<const SchemaModuleCases *> modules;
        return modules;
    }

    /* The module of that name, or null. */
    static const SchemaModuleCases *find(const char *module);

private:
    const char *module_;
    std::span<const SchemaCase> cases_;
    std::span<const SchemaEnumCase> enums_;
};

inline const SchemaModuleCases *SchemaModuleCases::find(const char *module)
{
    for (const SchemaModuleCases *m : all()) {
        if (std::string_view(m->module()) == module) {
            return m;
        }
    }
    return nullptr;
}

#endif
