/*
 * The object model: a registry of named types, lazily built classes with the
 * interfaces they implement, dynamic casts, reference-counted instances,
 * property tables read and written through visitors, the composition tree
 * and the ready-made property kinds.
 *
 * Class and instance records are plain structs: a class record starts as a
 * byte copy of its parent's and an instance is zero-filled, so neither may
 * hold members with constructors. Types are registered by start-up
 * constructors into MODULE_INIT_OBJECT_TYPE; a program runs that list before
 * it creates objects.
 *
 * Threads: the type table and class building are not locked (registration
 * happens before main, classes are built by whichever thread first needs
 * them, in practice the main thread). Property tables and the tree belong to
 * the thread that owns the objects. Only the reference count is atomic:
 * object_ref()/object_unref() may run anywhere, and an object is finalised
 * on the thread that drops its last reference.
 */
#ifndef YOM_OBJECT_H
#define YOM_OBJECT_H

#include <glib.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "util/error.h"
#include "yobject/yobject.h"

typedef struct Visitor Visitor;
typedef struct YEnumLookup YEnumLookup;

typedef struct TypeImpl *Type;
typedef struct TypeInfo TypeInfo;
typedef struct InterfaceInfo InterfaceInfo;
typedef struct ObjectClass ObjectClass;
typedef struct InterfaceClass InterfaceClass;
typedef struct Object Object;
typedef struct ObjectProperty ObjectProperty;

#define TYPE_OBJECT "object"
#define TYPE_INTERFACE "interface"
#define TYPE_CONTAINER "container"

/* ---- Properties: records and hooks ---- */

/* Moves the value between the object and the visitor; fails through errp. */
typedef void ObjectPropertyAccessor(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp);
/* Resolves one path component through this property (child, link, alias). */
typedef Object *ObjectPropertyResolve(Object *obj, void *opaque, const char *part);
/* Called once when the property goes away. */
typedef void ObjectPropertyRelease(Object *obj, const char *name, void *opaque);
/* Run on every new instance for class properties (defaults). */
typedef void ObjectPropertyInit(Object *obj, ObjectProperty *prop);

struct ObjectProperty {
    char *name;
    char *type;
    char *description;
    ObjectPropertyAccessor *get;
    ObjectPropertyAccessor *set;
    ObjectPropertyResolve *resolve;
    ObjectPropertyRelease *release;
    ObjectPropertyInit *init;
    void *opaque;
    YObject *defval;
};

/* ---- Classes and instances ---- */

typedef void ObjectUnparent(Object *obj);
typedef void ObjectFree(void *obj);

struct ObjectClass {
    Type type;
    GSList *interfaces; /* of InterfaceClass, in implementation order */
    ObjectUnparent *unparent;
    GHashTable *properties;
};

struct Object {
    ObjectClass *y_class;
    ObjectFree *free; /* null for objects embedded in caller storage */
    GHashTable *properties;
    uint32_t ref; /* only ever touched atomically */
    Object *parent;
};

struct InterfaceInfo {
    const char *type;
};

struct TypeInfo {
    const char *name;
    const char *parent;
    size_t instance_size;
    size_t instance_align;
    void (*instance_init)(Object *obj);
    void (*instance_post_init)(Object *obj);
    void (*instance_finalize)(Object *obj);
    bool abstract;
    size_t class_size;
    void (*class_init)(ObjectClass *klass, void *data);
    void (*class_base_init)(ObjectClass *klass, void *data);
    void *class_data;
    const InterfaceInfo *interfaces; /* ends with an entry whose type is null */
};

/* The class of every interface and of every interface implementation. */
struct InterfaceClass {
    ObjectClass parent_class;
    Type interface_type;
};

#define OBJECT(obj) ((Object *)(obj))
#define OBJECT_CLASS(klass) ((ObjectClass *)(klass))

/*
 * Checked casts. The file, line and function are the call site's, for the
 * trace points and the failure line.
 */
#define OBJECT_CHECK(type, obj, name) \
    ((type *)object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__))
#define OBJECT_CLASS_CHECK(class_type, klass, name) \
    ((class_type *)object_class_dynamic_cast_assert(OBJECT_CLASS(klass), (name), __FILE__, \
                                                    __LINE__, __func__))
#define OBJECT_GET_CLASS(class_type, obj, name) \
    OBJECT_CLASS_CHECK(class_type, object_get_class(OBJECT(obj)), name)
/* An object viewed as an interface it implements (the same address). */
#define INTERFACE_CHECK(interface, obj, name) \
    ((interface *)object_dynamic_cast_assert(OBJECT((obj)), (name), __FILE__, __LINE__, \
                                             __func__))

/* ---- Type registry ---- */

Type type_register_static(const TypeInfo *info);
void type_register_static_array(const TypeInfo *infos, int nr_infos);
Type type_register_internal(const TypeInfo *info);

ObjectClass *object_class_by_name(const char *type_name);
ObjectClass *module_object_class_by_name(const char *type_name);
ObjectClass *object_class_get_parent(ObjectClass *klass);
const char *object_class_get_name(ObjectClass *klass);
bool object_class_is_abstract(ObjectClass *klass);
void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque);
GSList *object_class_get_list(const char *implements_type, bool include_abstract);
GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract);

ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *type_name);
ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *type_name,
                                              const char *file, int line, const char *func);
Object *object_dynamic_cast(Object *obj, const char *type_name);
Object *object_dynamic_cast_assert(Object *obj, const char *type_name, const char *file,
                                   int line, const char *func);
ObjectClass *object_get_class(Object *obj);
const char *object_get_typename(const Object *obj);

/* ---- Object life ---- */

Object *object_new(const char *type_name);
Object *object_new_with_class(ObjectClass *klass);
void object_initialize(void *data, size_t size, const char *type_name);
Object *object_ref(void *obj);
void object_unref(void *obj);

/* ---- Property tables ---- */

typedef struct ObjectPropertyIter {
    ObjectClass *nextclass;
    GHashTableIter iter;
} ObjectPropertyIter;

ObjectProperty *object_property_try_add(Object *obj, const char *name, const char *type,
                                        ObjectPropertyAccessor *get,
                                        ObjectPropertyAccessor *set,
                                        ObjectPropertyRelease *release, void *opaque,
                                        Error **errp);
ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque);
ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque);
ObjectProperty *object_property_find(Object *obj, const char *name);
ObjectProperty *object_property_find_err(Object *obj, const char *name, Error **errp);
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name);
ObjectProperty *object_class_property_find_err(ObjectClass *klass, const char *name,
                                               Error **errp);
void object_property_iter_init(ObjectPropertyIter *iter, Object *obj);
void object_class_property_iter_init(ObjectPropertyIter *iter, ObjectClass *klass);
ObjectProperty *object_property_iter_next(ObjectPropertyIter *iter);
void object_property_del(Object *obj, const char *name);

/* ---- Property values ---- */

bool object_property_get(Object *obj, const char *name, Visitor *v, Error **errp);
bool object_property_set(Object *obj, const char *name, Visitor *v, Error **errp);
bool object_property_set_yobject(Object *obj, const char *name, YObject *value, Error **errp);
YObject *object_property_get_yobject(Object *obj, const char *name, Error **errp);
bool object_property_set_str(Object *obj, const char *name, const char *value, Error **errp);
char *object_property_get_str(Object *obj, const char *name, Error **errp);
bool object_property_set_bool(Object *obj, const char *name, bool value, Error **errp);
bool object_property_get_bool(Object *obj, const char *name, Error **errp);
bool object_property_set_int(Object *obj, const char *name, int64_t value, Error **errp);
int64_t object_property_get_int(Object *obj, const char *name, Error **errp);
bool object_property_set_uint(Object *obj, const char *name, uint64_t value, Error **errp);
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp);
int object_property_get_enum(Object *obj, const char *name, const char *type_name,
                             Error **errp);
bool object_property_parse(Object *obj, const char *name, const char *string, Error **errp);
char *object_property_print(Object *obj, const char *name, bool human, Error **errp);
const char *object_property_get_type(Object *obj, const char *name, Error **errp);
bool object_set_propv(Object *obj, Error **errp, va_list vargs);
bool object_set_props(Object *obj, Error **errp, ...) G_GNUC_NULL_TERMINATED;

/* ---- Defaults and descriptions ---- */

void object_property_set_default_bool(ObjectProperty *prop, bool value);
void object_property_set_default_str(ObjectProperty *prop, const char *value);
void object_property_set_default_int(ObjectProperty *prop, int64_t value);
void object_property_set_default_uint(ObjectProperty *prop, uint64_t value);
void object_property_set_default_list(ObjectProperty *prop);
void object_property_init_defval(Object *obj, ObjectProperty *prop);
void object_property_set_description(Object *obj, const char *name, const char *description);
void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description);

/* ---- Global property defaults ---- */

typedef struct GlobalPropDefault {
    const char *driver;
    const char *property;
    const char *value;
    bool used;
    bool optional;
} GlobalPropDefault;

/* Applied in index order: the accelerator's, the machine's, the user's. */
extern GPtrArray *object_compat_props[3];

void object_set_accelerator_compat_props(GPtrArray *compat_props);
void object_set_machine_compat_props(GPtrArray *compat_props);
void object_register_sugar_prop(const char *driver, const char *prop, const char *value,
                                bool optional);
bool object_apply_global_props(Object *obj, const GPtrArray *props, Error **errp);
void object_apply_compat_props(Object *obj);

/* ---- Composition tree ---- */

ObjectProperty *object_property_try_add_child(Object *obj, const char *name, Object *child,
                                              Error **errp);
ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child);
void object_unparent(Object *obj);
int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque);
int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque);

Object *object_get_root(void);
Object *object_get_internal_root(void);
Object *object_get_container(const char *name);
Object *object_get_objects_root(void);
Object *object_property_add_new_container(Object *obj, const char *name);

const char *object_get_canonical_path_component(const Object *obj);
char *object_get_canonical_path(const Object *obj);
Object *object_resolve_path_component(Object *parent, const char *part);
Object *object_resolve_path_type(const char *path, const char *type_name, bool *ambiguous);
Object *object_resolve_path(const char *path, bool *ambiguous);
Object *object_resolve_path_at(Object *parent, const char *path);
Object *object_resolve_type_unambiguous(const char *type_name, Error **errp);

/* ---- Link properties ---- */

typedef enum LinkPropertyFlags {
    LINK_PROP_STRONG = 1, /* the link holds a reference on its target */
    LINK_PROP_DIRECT = 2, /* the target is kept in the link's own record */
    LINK_PROP_CLASS = 4,  /* the target is a field at an offset in each instance */
} LinkPropertyFlags;

/* Called before a new target is stored; refuses by setting an error. */
typedef void ObjectLinkCheck(const Object *obj, const char *name, Object *val, Error **errp);

ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **targetp, ObjectLinkCheck *check,
                                         uint32_t flags);
ObjectProperty *object_class_property_add_link(ObjectClass *klass, const char *name,
                                               const char *type, ptrdiff_t offset,
                                               ObjectLinkCheck *check, uint32_t flags);
ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target);
void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp);
bool object_property_set_link(Object *obj, const char *name, Object *value, Error **errp);
Object *object_property_get_link(Object *obj, const char *name, Error **errp);

/* ---- Accessor-backed and variable-backed kinds ---- */

typedef char *ObjectStrGetter(Object *obj, Error **errp);
typedef void ObjectStrSetter(Object *obj, const char *value, Error **errp);
typedef bool ObjectBoolGetter(Object *obj, Error **errp);
typedef void ObjectBoolSetter(Object *obj, bool value, Error **errp);
typedef int ObjectEnumGetter(Object *obj, Error **errp);
typedef void ObjectEnumSetter(Object *obj, int value, Error **errp);
typedef void ObjectTmGetter(Object *obj, struct tm *tm, Error **errp);

typedef enum PropertyAccessFlags {
    PROP_ACCESS_READ = 1,
    PROP_ACCESS_WRITE = 2,
} PropertyAccessFlags;

ObjectProperty *object_property_add_str(Object *obj, const char *name, ObjectStrGetter *get,
                                        ObjectStrSetter *set);
ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              ObjectStrGetter *get, ObjectStrSetter *set);
ObjectProperty *object_property_add_bool(Object *obj, const char *name, ObjectBoolGetter *get,
                                         ObjectBoolSetter *set);
ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               ObjectBoolGetter *get, ObjectBoolSetter *set);
ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *type_name,
                                         const YEnumLookup *lookup, ObjectEnumGetter *get,
                                         ObjectEnumSetter *set);
ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *type_name, const YEnumLookup *lookup,
                                               ObjectEnumGetter *get, ObjectEnumSetter *set);
ObjectProperty *object_property_add_tm(Object *obj, const char *name, ObjectTmGetter *get);
ObjectProperty *object_class_property_add_tm(ObjectClass *klass, const char *name,
                                             ObjectTmGetter *get);

ObjectProperty *object_property_add_uint8_ptr(Object *obj, const char *name, uint8_t *v,
                                              uint32_t flags);
ObjectProperty *object_class_property_add_uint8_ptr(ObjectClass *klass, const char *name,
                                                    uint8_t *v, uint32_t flags);
ObjectProperty *object_property_add_uint16_ptr(Object *obj, const char *name, uint16_t *v,
                                               uint32_t flags);
ObjectProperty *object_class_property_add_uint16_ptr(ObjectClass *klass, const char *name,
                                                     uint16_t *v, uint32_t flags);
ObjectProperty *object_property_add_uint32_ptr(Object *obj, const char *name, uint32_t *v,
                                               uint32_t flags);
ObjectProperty *object_class_property_add_uint32_ptr(ObjectClass *klass, const char *name,
                                                     uint32_t *v, uint32_t flags);
ObjectProperty *object_property_add_uint64_ptr(Object *obj, const char *name, uint64_t *v,
                                               uint32_t flags);
ObjectProperty *object_class_property_add_uint64_ptr(ObjectClass *klass, const char *name,
                                                     uint64_t *v, uint32_t flags);

/* ---- Aliases ---- */

ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name);

#endif
