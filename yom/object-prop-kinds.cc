/*
 * Ready-made property kinds: string, boolean, enumeration and calendar-time
 * properties backed by the owner's accessor functions, unsigned-integer
 * properties backed by a variable, and aliases of another object's property.
 *
 * A failed visit never reaches the owner's setter, and a variable-backed
 * property keeps its value when the visit fails (a value out of range is
 * rejected by the narrowing visit). Object properties own their accessor
 * record and free it on release; class properties keep theirs for the life
 * of the process.
 */
#include <assert.h>
#include <string.h>

#include "yapi/visitor.h"
#include "yapi/yapi-forward-visitor.h"
#include "yapi/yapi-util.h"
#include "yom/object-internal.h"
#include "yom/object-messages.h"
#include "yom/object.h"

// Builds properties of common kinds on top of the general property table calls, so that an owner
// supplies plain functions or a variable instead of visitor code. Each adder packs what its
// accessors need into an opaque pointer, and the table hands that pointer back on every get, set
// and release. On a read, the value is fetched first and then shown to the visitor; on a write,
// the visitor fills a local, which is passed on after it succeeds. Object and class variants share
// one helper per kind. Aliases carry no value: they forward the whole access to another object's
// property, which is looked up again by name.
static void property_release_data(Object *, const char *, void *opaque)
{
    g_free(opaque);
}

/* Adds an object property, or a class property when obj is null. */
static ObjectProperty *property_add(Object *obj, ObjectClass *klass, const char *name,
                                    const char *type, ObjectPropertyAccessor *get,
                                    ObjectPropertyAccessor *set, void *opaque)
{
    // Exactly one of obj and klass is used: a non-null obj wins and klass is then ignored.
    if (obj) {
        return object_property_add(obj, name, type, get, set, property_release_data, opaque);
    }
    // No release hook here, because one record serves every instance of the class; freeing it
    // along with one instance would leave the others with a dangling pointer.
    return object_class_property_add(klass, name, type, get, set, NULL, opaque);
}

/* ---- Strings ---- */

typedef struct StringProperty {
    // Returns a string that the caller frees.
    ObjectStrGetter *get;
    ObjectStrSetter *set;
} StringProperty;

static void property_get_str(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    StringProperty *prop = (StringProperty *)opaque;
    // A local error is needed because the caller may pass a null errp, and the getter's failure
    // must still be noticed before its value is visited.
    Error *err = NULL;

    // Ownership of the returned string passes to this function, which frees it on both the error
    // path and the normal one.
    g_autofree char *value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_str(v, name, &value, errp);
}

static void property_set_str(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    StringProperty *prop = (StringProperty *)opaque;
    // The string the visitor allocates is freed when this function returns, so a setter that wants
    // to keep the text has to copy it.
    g_autofree char *value = NULL;

    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

// Shared by the object and class variants, which pass null for the one they do not use. A null get
// or set registers no accessor for that direction, so the wrappers above can call theirs without a
// null test.
static ObjectProperty *property_add_str(Object *obj, ObjectClass *klass, const char *name,
                                        ObjectStrGetter *get, ObjectStrSetter *set)
{
    StringProperty *prop = g_new0(StringProperty, 1);
    prop->get = get;
    prop->set = set;
    return property_add(obj, klass, name, "string", get ? property_get_str : NULL,
                        set ? property_set_str : NULL, prop);
}

ObjectProperty *object_property_add_str(Object *obj, const char *name, ObjectStrGetter *get,
                                        ObjectStrSetter *set)
{
    return property_add_str(obj, NULL, name, get, set);
}

ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              ObjectStrGetter *get, ObjectStrSetter *set)
{
    return property_add_str(NULL, klass, name, get, set);
}

/* ---- Booleans ---- */

typedef struct BoolProperty {
    ObjectBoolGetter *get;
    ObjectBoolSetter *set;
} BoolProperty;

static void property_get_bool(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    BoolProperty *prop = (BoolProperty *)opaque;
    Error *err = NULL;

    // A bool has no spare value to signal failure, so the error object alone tells whether the
    // result counts.
    bool value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_bool(v, name, &value, errp);
}

static void property_set_bool(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    BoolProperty *prop = (BoolProperty *)opaque;
    bool value = false;

    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

// Follows the string helper: the record holds the owner's functions, and a missing one leaves that
// direction without an accessor.
static ObjectProperty *property_add_bool(Object *obj, ObjectClass *klass, const char *name,
                                         ObjectBoolGetter *get, ObjectBoolSetter *set)
{
    BoolProperty *prop = g_new0(BoolProperty, 1);
    prop->get = get;
    prop->set = set;
    return property_add(obj, klass, name, "bool", get ? property_get_bool : NULL,
                        set ? property_set_bool : NULL, prop);
}

ObjectProperty *object_property_add_bool(Object *obj, const char *name, ObjectBoolGetter *get,
                                         ObjectBoolSetter *set)
{
    return property_add_bool(obj, NULL, name, get, set);
}

ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               ObjectBoolGetter *get, ObjectBoolSetter *set)
{
    return property_add_bool(NULL, klass, name, get, set);
}

/* ---- Enumerations ---- */

typedef struct EnumProperty {
    // Kept by pointer and not copied, so the table must live as long as the property does.
    const YEnumLookup *lookup;
    ObjectEnumGetter *get;
    ObjectEnumSetter *set;
} EnumProperty;

static void property_get_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    EnumProperty *prop = (EnumProperty *)opaque;
    Error *err = NULL;

    int value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // The lookup table lets the visitor present the number by its name, while the owner's getter
    // deals in plain integers.
    visit_type_enum(v, name, &value, prop->lookup, errp);
}

static void property_set_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    EnumProperty *prop = (EnumProperty *)opaque;
    int value = 0;

    if (!visit_type_enum(v, name, &value, prop->lookup, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

// type_name becomes the property's type string, which object_property_get_enum later compares with
// the type its caller expects.
static ObjectProperty *property_add_enum(Object *obj, ObjectClass *klass, const char *name,
                                         const char *type_name, const YEnumLookup *lookup,
                                         ObjectEnumGetter *get, ObjectEnumSetter *set)
{
    EnumProperty *prop = g_new0(EnumProperty, 1);
    prop->lookup = lookup;
    prop->get = get;
    prop->set = set;
    return property_add(obj, klass, name, type_name, get ? property_get_enum : NULL,
                        set ? property_set_enum : NULL, prop);
}

ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *type_name,
                                         const YEnumLookup *lookup, ObjectEnumGetter *get,
                                         ObjectEnumSetter *set)
{
    return property_add_enum(obj, NULL, name, type_name, lookup, get, set);
}

ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *type_name, const YEnumLookup *lookup,
                                               ObjectEnumGetter *get, ObjectEnumSetter *set)
{
    return property_add_enum(NULL, klass, name, type_name, lookup, get, set);
}

static void property_get_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp);

/*
 * The enumeration record behind a property, following aliases to their
 * target; null when the property is of another kind, whose opaque value
 * holds no table even if its type string names the enumeration.
 */
static const EnumProperty *property_enum_record(ObjectProperty *prop);

// Reads an enumeration property as its integer value, or returns -1 with errp set when the
// property is missing, is of another kind or cannot be read. It goes through the string form, so
// it works on aliases as well.
int object_property_get_enum(Object *obj, const char *name, const char *type_name, Error **errp)
{
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (!prop) {
        return -1;
    }
    // Both tests are needed: the type string shows that it is the enumeration the caller means,
    // and the record shows that opaque really holds a lookup table.
    const EnumProperty *enumprop = property_enum_record(prop);
    if (strcmp(prop->type, type_name) != 0 || !enumprop) {
        error_setg(errp, YOM_MSG_NOT_ENUM_TYPE, name, object_get_typename(obj), type_name);
        return -1;
    }
    g_autofree char *str = object_property_get_str(obj, name, errp);
    if (!str) {
        return -1;
    }
    // The name read above is turned back into its number with the same table that produced it; -1
    // is the fallback for a name the table lacks.
    return yapi_enum_parse(enumprop->lookup, str, -1, errp);
}

/* ---- Calendar time ---- */

typedef struct TMProperty {
    ObjectTmGetter *get;
} TMProperty;

static void property_get_tm(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    TMProperty *prop = (TMProperty *)opaque;
    Error *err = NULL;
    struct tm value;

    prop->get(obj, &value, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // The null object and zero size mean that no C structure is allocated for the visitor; the
    // members below are visited straight from the local value.
    if (!visit_start_struct(v, name, NULL, 0, errp)) {
        return;
    }
    // The members go out as struct tm stores them, with years counted from 1900 and months from 0:
    // 15 March 2024 appears as tm_year 124, tm_mon 2, tm_mday 15.
    const struct {
        const char *name;
        int *field;
    } members[] = {
        {"tm_year", &value.tm_year}, {"tm_mon", &value.tm_mon}, {"tm_mday", &value.tm_mday},
        {"tm_hour", &value.tm_hour}, {"tm_min", &value.tm_min}, {"tm_sec", &value.tm_sec},
    };
    bool ok = true;
    // Stops at the first failing member, so that errp is not set a second time.
    for (size_t i = 0; ok && i < G_N_ELEMENTS(members); i++) {
        ok = visit_type_int32(v, members[i].name, members[i].field, errp);
    }
    // Skipped after a failed member, since errp already holds that error.
    if (ok) {
        visit_check_struct(v, errp);
    }
    // Runs whether or not the members succeeded, because every successful start must be paired
    // with an end.
    visit_end_struct(v, NULL);
}

// Calendar-time properties have no setter, so they can be read but not written.
static ObjectProperty *property_add_tm(Object *obj, ObjectClass *klass, const char *name,
                                       ObjectTmGetter *get)
{
    TMProperty *prop = g_new0(TMProperty, 1);
    prop->get = get;
    return property_add(obj, klass, name, "struct tm", get ? property_get_tm : NULL, NULL,
                        prop);
}

ObjectProperty *object_property_add_tm(Object *obj, const char *name, ObjectTmGetter *get)
{
    return property_add_tm(obj, NULL, name, get);
}

ObjectProperty *object_class_property_add_tm(ObjectClass *klass, const char *name,
                                             ObjectTmGetter *get)
{
    return property_add_tm(NULL, klass, name, get);
}

/* ---- Unsigned integers backed by a variable ---- */

template <typename T>
struct UintPtrKind;
// Each specialization pairs a width's type string with its visit function. The primary template
// has no body, so using any other type fails to compile.
template <>
struct UintPtrKind<uint8_t> {
    static constexpr const char *type = "uint8";
    static constexpr auto visit = visit_type_uint8;
};
template <>
struct UintPtrKind<uint16_t> {
    static constexpr const char *type = "uint16";
    static constexpr auto visit = visit_type_uint16;
};
template <>
struct UintPtrKind<uint32_t> {
    static constexpr const char *type = "uint32";
    static constexpr auto visit = visit_type_uint32;
};
template <>
struct UintPtrKind<uint64_t> {
    static constexpr const char *type = "uint64";
    static constexpr auto visit = visit_type_uint64;
};

template <typename T>
static void property_get_uint_ptr(Object *, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    // The visitor works on a copy, so nothing it does to its argument can change the variable.
    T value = *(T *)opaque;
    UintPtrKind<T>::visit(v, name, &value, errp);
}

template <typename T>
static void property_set_uint_ptr(Object *, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    // The visit fills a local first, and the variable is assigned after success.
    T value = 0;
    if (UintPtrKind<T>::visit(v, name, &value, errp)) {
        *(T *)opaque = value;
    }
}

/* The variable is not owned: no release hook, also for object properties. */
template <typename T>
static ObjectProperty *property_add_uint_ptr(Object *obj, ObjectClass *klass, const char *name,
                                             T *v, uint32_t flags)
{
    // A direction whose flag is absent gets no accessor: with PROP_ACCESS_READ alone, set is null
    // and the property is read-only.
    ObjectPropertyAccessor *get = (flags & PROP_ACCESS_READ) ? property_get_uint_ptr<T> : NULL;
    ObjectPropertyAccessor *set = (flags & PROP_ACCESS_WRITE) ? property_set_uint_ptr<T> : NULL;
    if (obj) {
        return object_property_add(obj, name, UintPtrKind<T>::type, get, set, NULL, v);
    }
    // The accessors ignore the object they are called on, so a class property has one variable
    // behind all instances, and a write through one is seen through the others. That variable must
    // outlive the class.
    return object_class_property_add(klass, name, UintPtrKind<T>::type, get, set, NULL, v);
}

// T is deduced from the pointer, so the variable's own type selects the type string and the
// visitor; the wrappers for the other widths work the same way.
ObjectProperty *object_property_add_uint8_ptr(Object *obj, const char *name, uint8_t *v,
                                              uint32_t flags)
{
    return property_add_uint_ptr(obj, NULL, name, v, flags);
}

ObjectProperty *object_class_property_add_uint8_ptr(ObjectClass *klass, const char *name,
                                                    uint8_t *v, uint32_t flags)
{
    return property_add_uint_ptr(NULL, klass, name, v, flags);
}

ObjectProperty *object_property_add_uint16_ptr(Object *obj, const char *name, uint16_t *v,
                                               uint32_t flags)
{
    return property_add_uint_ptr(obj, NULL, name, v, flags);
}

ObjectProperty *object_class_property_add_uint16_ptr(ObjectClass *klass, const char *name,
                                                     uint16_t *v, uint32_t flags)
{
    return property_add_uint_ptr(NULL, klass, name, v, flags);
}

ObjectProperty *object_property_add_uint32_ptr(Object *obj, const char *name, uint32_t *v,
                                               uint32_t flags)
{
    return property_add_uint_ptr(obj, NULL, name, v, flags);
}

ObjectProperty *object_class_property_add_uint32_ptr(ObjectClass *klass, const char *name,
                                                     uint32_t *v, uint32_t flags)
{
    return property_add_uint_ptr(NULL, klass, name, v, flags);
}

ObjectProperty *object_property_add_uint64_ptr(Object *obj, const char *name, uint64_t *v,
                                               uint32_t flags)
{
    return property_add_uint_ptr(obj, NULL, name, v, flags);
}

ObjectProperty *object_class_property_add_uint64_ptr(ObjectClass *klass, const char *name,
                                                     uint64_t *v, uint32_t flags)
{
    return property_add_uint_ptr(NULL, klass, name, v, flags);
}

/* ---- Aliases ---- */

#define CHILD_TYPE_STEM "child"

// Stores the target's name and not its property record, so each access finds the property as it is
// at that moment.
typedef struct AliasProperty {
    Object *target_obj; /* no reference held */
    // A copy owned by this record.
    char *target_name;
} AliasProperty;

static void property_get_alias(Object *, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    AliasProperty *prop = (AliasProperty *)opaque;
    // The caller's visitor knows the value by the alias's name, but the target's accessor will
    // visit it by the target's name. The forwarding visitor translates between the two.
    Visitor *alias_v = visitor_forward_field(v, prop->target_name, name);

    object_property_get(prop->target_obj, prop->target_name, alias_v, errp);
    // Frees just the forwarding wrapper, on success and failure alike; v still belongs to the
    // caller.
    visit_free(alias_v);
}

static void property_set_alias(Object *, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    AliasProperty *prop = (AliasProperty *)opaque;
    Visitor *alias_v = visitor_forward_field(v, prop->target_name, name);

    object_property_set(prop->target_obj, prop->target_name, alias_v, errp);
    visit_free(alias_v);
}

// Lets a path step through the alias: the component resolves to whatever the target property
// resolves to on its own object.
static Object *property_resolve_alias(Object *, void *opaque, const char *)
{
    AliasProperty *prop = (AliasProperty *)opaque;
    return object_resolve_path_component(prop->target_obj, prop->target_name);
}

// Needs its own hook because the record owns a string, which the plain g_free of the other kinds
// would leak.
static void property_release_alias(Object *, const char *, void *opaque)
{
    AliasProperty *prop = (AliasProperty *)opaque;

    g_free(prop->target_name);
    g_free(prop);
}

static const EnumProperty *property_enum_record(ObjectProperty *prop)
{
    // The getter identifies an alias, since every alias is registered with it. The loop handles an
    // alias of an alias, and ends with null if a target property no longer exists.
    while (prop && prop->get == property_get_alias) {
        AliasProperty *alias = (AliasProperty *)prop->opaque;
        prop = object_property_find(alias->target_obj, alias->target_name);
    }
    // Either accessor is enough proof, because a read-only or write-only enumeration has just one
    // of the two.
    if (prop && (prop->get == property_get_enum || prop->set == property_set_enum)) {
        return (const EnumProperty *)prop->opaque;
    }
    return NULL;
}

// Adds a property to obj that stands for target_name on target_obj. Type, default and description
// are taken from the target now and do not follow later changes, while values are forwarded on
// each access.
ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name)
{
    // The target must already exist: a missing one aborts the process through error_abort.
    ObjectProperty *target_prop =
        object_property_find_err(target_obj, target_name, &error_abort);

    /* A child shows through an alias as a link to the same object type. */
    g_autofree char *type =
        g_str_has_prefix(target_prop->type, CHILD_TYPE_STEM "<")
            ? g_strdup_printf("link%s", target_prop->type + strlen(CHILD_TYPE_STEM))
            : g_strdup(target_prop->type);

    AliasProperty *prop = g_new0(AliasProperty, 1);
    prop->target_obj = target_obj;
    prop->target_name = g_strdup(target_name);

    // Both accessors are registered even if the target lacks one; the forwarded call then meets
    // the target's own restriction and reports it.
    ObjectProperty *op = object_property_add(obj, name, type, property_get_alias,
                                             property_set_alias, property_release_alias, prop);
    op->resolve = property_resolve_alias;
    // The default value is shared with the target, so the alias takes a reference of its own.
    if (target_prop->defval) {
        op->defval = yobject_ref(target_prop->defval);
    }
    // g_strdup returns null for null, so a target without a description needs no special case.
    op->description = g_strdup(target_prop->description);
    return op;
}
