/*
 * Type registry, classes, casts and object life.
 *
 * Types live in one process-wide table from name to TypeImpl and are never
 * removed. Parent links are resolved by name on first need, so a type may be
 * registered before its parent. A type's class is built on first need: it
 * starts as a byte copy of the parent's class, gets one implementation class
 * per interface (a TypeImpl named "type::interface" that is not entered in
 * the table), then the ancestors' class_base_init and the type's class_init
 * run on it.
 *
 * Nothing here is locked: types are registered before main and classes are
 * built by the thread that first needs them. The reference count is the one
 * word several threads may touch; the thread that drops it to zero
 * finalises the object.
 */
#include "yom/object.h"

#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#include "util/error-report.h"
#include "util/memalign.h"
#include "util/module.h"
#include "yom/object-internal.h"
#include "yom/object-messages.h"
#include "yom/trace.h"

// Turns registered descriptions of types into classes, and classes into reference-counted objects.
// Registration only copies a TypeInfo; type_initialize() builds the class later, parents first,
// when a class lookup, a class walk or object_new() needs it. Casts follow the parent links, or
// the class's interface list when the target is an interface. A new object gets its class, its
// property defaults and then its init hooks; losing the last reference releases its properties,
// runs the finalisers and frees memory that object_new() allocated. object_register_types() has to
// run before any class is built, since type_initialize() relies on type_interface.
#define MAX_INTERFACES 32

/* Instances aligned beyond what the ordinary allocator guarantees. */
#define OBJECT_MALLOC_ALIGN 16

// Interfaces are kept by name and looked up when the class is built, so a type may be registered
// before them.
typedef struct InterfaceImpl {
    char *type_name;
} InterfaceImpl;

// What is known about one type: a copy of its TypeInfo plus what type_initialize() works out. A
// size or alignment of 0 means "as the nearest ancestor has it" until then.
struct TypeImpl {
    char *name;
    size_t class_size;
    size_t instance_size;
    size_t instance_align;
    void (*class_init)(ObjectClass *klass, void *data);
    void (*class_base_init)(ObjectClass *klass, void *data);
    void *class_data;
    void (*instance_init)(Object *obj);
    void (*instance_post_init)(Object *obj);
    void (*instance_finalize)(Object *obj);
    // Also set by type_initialize() when no instance size can be found, so it is final only once
    // the class exists.
    bool abstract;
    char *parent;
    // Filled in by type_get_parent() on first use, or directly for interface implementation
    // classes.
    TypeImpl *parent_type;
    // Null until type_initialize() has started on the type; set before the init hooks run, so it
    // does not prove that the class is complete.
    ObjectClass *klass;
    int num_interfaces;
    InterfaceImpl interfaces[MAX_INTERFACES];
};

/* Classes are copied byte-wise from their parent and instances zero-filled. */
static_assert(std::is_standard_layout_v<Object> && std::is_trivially_copyable_v<Object>);
static_assert(std::is_standard_layout_v<ObjectClass> &&
              std::is_trivially_copyable_v<ObjectClass>);
static_assert(std::is_standard_layout_v<InterfaceClass> &&
              std::is_trivially_copyable_v<InterfaceClass>);
// Records are allocated zero-filled and released with g_free(), so no constructor or destructor
// would ever run on them.
static_assert(std::is_standard_layout_v<ObjectProperty> &&
              std::is_trivially_copyable_v<ObjectProperty>);

// Root of the interfaces, set once by object_register_types(). Comparing against it is how an
// interface is told from an ordinary type.
static TypeImpl *type_interface;
// True while object_class_foreach() walks the type table, which must not grow during that time.
static bool enumerating_types;

static GHashTable *type_table_get(void)
{
    static GHashTable *type_table;

    if (!type_table) {
        // No destructors are given, because the key is the TypeImpl's own name and types stay for
        // good.
        type_table = g_hash_table_new(g_str_hash, g_str_equal);
    }
    return type_table;
}

static void type_table_add(TypeImpl *ti)
{
    // Inserting would invalidate the iterator of object_class_foreach(), so class_init hooks and
    // callbacks that run during the walk must not register types.
    assert(!enumerating_types);
    g_hash_table_insert(type_table_get(), ti->name, ti);
}

static TypeImpl *type_table_lookup(const char *name)
{
    return (TypeImpl *)g_hash_table_lookup(type_table_get(), name);
}

// Copies the strings out of info but keeps its function pointers and class_data as they are;
// class_data must therefore stay valid until the class has been built. The result is not in the
// table yet.
static TypeImpl *type_new(const TypeInfo *info)
{
    assert(info->name != NULL);
    if (type_table_lookup(info->name)) {
        fprintf(stderr, YOM_MSG_TYPE_EXISTS, info->name);
        abort();
    }

    TypeImpl *ti = g_new0(TypeImpl, 1);
    ti->name = g_strdup(info->name);
    ti->parent = g_strdup(info->parent);
    ti->class_size = info->class_size;
    ti->instance_size = info->instance_size;
    ti->instance_align = info->instance_align;
    ti->class_init = info->class_init;
    ti->class_base_init = info->class_base_init;
    ti->class_data = info->class_data;
    ti->instance_init = info->instance_init;
    ti->instance_post_init = info->instance_post_init;
    ti->instance_finalize = info->instance_finalize;
    ti->abstract = info->abstract;

    // The list ends at an entry whose type is null. The assert stops a list with more than
    // MAX_INTERFACES names before it writes past the array.
    for (int i = 0; info->interfaces && info->interfaces[i].type; i++) {
        assert(i < MAX_INTERFACES);
        ti->interfaces[i].type_name = g_strdup(info->interfaces[i].type);
        ti->num_interfaces = i + 1;
    }
    return ti;
}

static bool type_name_is_valid(const char *name)
{
    static const char allowed[] = "abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789-_.";

    assert(name != NULL);
    size_t len = strlen(name);
    assert(len > 1);
    // Digits may come first, except zero: "8x" passes, "0x" does not.
    if (!g_ascii_isalnum(name[0]) || name[0] == '0') {
        return false;
    }
    // A colon is not allowed, so a registered name can never equal a "type::interface" name made
    // by type_initialize_interface().
    return strspn(name, allowed) == len;
}

// Also accepts a type without a parent, which the built-in roots need. An illegal or repeated name
// ends the process.
Type type_register_internal(const TypeInfo *info)
{
    if (!type_name_is_valid(info->name)) {
        fprintf(stderr, YOM_MSG_ILLEGAL_TYPE_NAME, info->name);
        abort();
    }
    TypeImpl *ti = type_new(info);
    type_table_add(ti);
    return ti;
}

Type type_register_static(const TypeInfo *info)
{
    assert(info->parent != NULL);
    return type_register_internal(info);
}

void type_register_static_array(const TypeInfo *infos, int nr_infos)
{
    for (int i = 0; i < nr_infos; i++) {
        type_register_static(&infos[i]);
    }
}

static TypeImpl *type_get_by_name_noload(const char *name)
{
    return name ? type_table_lookup(name) : NULL;
}

// Returns the type, loading a module for it if necessary. NULL can come back with no error set,
// namely when no module provides the type, so callers must test the pointer and not just the
// error.
static TypeImpl *type_get_or_load_by_name(const char *name, Error **errp)
{
    ERRP_GUARD();

    TypeImpl *ti = type_get_by_name_noload(name);
    if (ti) {
        return ti;
    }
    if (!name) {
        error_setg(errp, "%s", YOM_MSG_TYPE_NULL);
        error_prepend(errp, YOM_MSG_NO_MODULE_FOR_TYPE, "(null)");
        return NULL;
    }
    if (module_load_yom(name, errp) <= 0) {
        /* No module provides the type: not an error of its own. */
        if (*errp) {
            error_prepend(errp, YOM_MSG_NO_MODULE_FOR_TYPE, name);
        }
        return NULL;
    }
    ti = type_get_by_name_noload(name);
    // A module was loaded but did not register this name.
    if (!ti) {
        error_setg(errp, YOM_MSG_UNKNOWN_TYPE, name);
    }
    return ti;
}

// Resolves the parent by name once and remembers it; NULL means the type is a root. The parent
// must be registered by now, as no module is loaded for it and a missing one ends the process.
static TypeImpl *type_get_parent(TypeImpl *ti)
{
    if (!ti->parent_type && ti->parent) {
        ti->parent_type = type_get_by_name_noload(ti->parent);
        if (!ti->parent_type) {
            fprintf(stderr, YOM_MSG_MISSING_PARENT, ti->name, ti->parent);
            abort();
        }
    }
    return ti->parent_type;
}

// A type counts as its own ancestor. Works on types alone, so no class has to be built for the
// test.
static bool type_is_ancestor(TypeImpl *ti, TypeImpl *target)
{
    assert(target != NULL);
    for (; ti; ti = type_get_parent(ti)) {
        if (ti == target) {
            return true;
        }
    }
    return false;
}

/* The type's own value of a size field, else the nearest ancestor's non-zero one. */
static size_t type_inherited_size(TypeImpl *ti, size_t TypeImpl::*field)
{
    // With sizes 0, 0 and 64 from the type up to its grandparent, the answer is 64.
    for (; ti; ti = type_get_parent(ti)) {
        if (ti->*field) {
            return ti->*field;
        }
    }
    return 0;
}

static void type_initialize(TypeImpl *ti);

/*
 * Builds the class standing for `iface` in ti's class; it starts as a copy
 * of parent_type's class, so an inherited implementation keeps what the
 * parent's class_init stored in it.
 */
static void type_initialize_interface(TypeImpl *ti, TypeImpl *iface, TypeImpl *parent_type)
{
    g_autofree char *name = g_strdup_printf("%s::%s", ti->name, iface->name);
    TypeInfo info = {};
    // No class size is given, so the copy takes the size of parent_type's class, and having no
    // class_init it keeps the copied function pointers unchanged.
    info.name = name;
    info.parent = parent_type->name;
    info.abstract = true;

    TypeImpl *impl = type_new(&info);
    // Must be set before type_initialize(): parent_type may itself be an implementation type that
    // is not in the table, and looking it up by name would abort.
    impl->parent_type = parent_type;
    type_initialize(impl);

    InterfaceClass *new_iface = (InterfaceClass *)impl->klass;
    // Records the interface that was asked for, so a subclass can pass it on when it makes its own
    // copy.
    new_iface->interface_type = iface;
    ti->klass->interfaces = g_slist_append(ti->klass->interfaces, new_iface);
}

static void type_initialize_interfaces(TypeImpl *ti, TypeImpl *parent)
{
    for (GSList *e = parent->klass->interfaces; e; e = e->next) {
        InterfaceClass *iface = (InterfaceClass *)e->data;
        type_initialize_interface(ti, iface->interface_type, OBJECT_CLASS(iface)->type);
    }

    for (int i = 0; i < ti->num_interfaces; i++) {
        const char *iface_name = ti->interfaces[i].type_name;
        TypeImpl *t = type_get_by_name_noload(iface_name);
        if (!t) {
            error_report(YOM_MSG_MISSING_INTERFACE, iface_name, parent->name);
            abort();
        }

        bool implemented = false;
        for (GSList *e = ti->klass->interfaces; e && !implemented; e = e->next) {
            implemented = type_is_ancestor(OBJECT_CLASS(e->data)->type, t);
        }
        if (!implemented) {
            type_initialize_interface(ti, t, t);
        }
    }
}

// Builds the class of a type once; later calls return at once. Sizes come first because the
// allocation needs them, then the parent's class because it is copied, then the type's own tables
// and hooks.
static void type_initialize(TypeImpl *ti)
{
    if (ti->klass) {
        return;
    }

    ti->class_size = type_inherited_size(ti, &TypeImpl::class_size);
    if (!ti->class_size) {
        ti->class_size = sizeof(ObjectClass);
    }
    ti->instance_size = type_inherited_size(ti, &TypeImpl::instance_size);
    ti->instance_align = type_inherited_size(ti, &TypeImpl::instance_align);
    if (ti->instance_size == 0) {
        ti->abstract = true;
    }
    // Interfaces have no instances, so an instance size, instance hooks or interfaces of their own
    // are programming errors.
    if (type_is_ancestor(ti, type_interface)) {
        assert(ti->instance_size == 0);
        assert(ti->abstract);
        assert(!ti->instance_init);
        assert(!ti->instance_post_init);
        assert(!ti->instance_finalize);
        assert(!ti->num_interfaces);
    }

    // Set before anything else is built, so a nested call for the same type, as from its own
    // class_init, returns instead of recursing.
    ti->klass = (ObjectClass *)g_malloc0(ti->class_size);

    TypeImpl *parent = type_get_parent(ti);
    if (parent) {
        type_initialize(parent);
        // A subtype may not be smaller than its parent: the copy below would overrun the class,
        // and parent code would reach beyond the end of the instance.
        assert(parent->class_size <= ti->class_size);
        assert(parent->instance_size <= ti->instance_size);
        memcpy(ti->klass, parent->klass, parent->class_size);
        // The copied list belongs to the parent. Appending to it would alter the parent's class,
        // so a new list is made.
        ti->klass->interfaces = NULL;
        type_initialize_interfaces(ti, parent);
    }

    // Replaces the parent's table and type pointer that came with the copy; without this,
    // class_init would add its properties to the parent. Inherited properties are found by walking
    // up, not by copying them.
    ti->klass->properties = object_property_table_new();
    ti->klass->type = ti;

    // Nearest ancestor first. The type's own class_base_init is left out, as it is meant for
    // descendants, and each hook is given the class_data of the type being built, not of its own.
    for (TypeImpl *p = parent; p; p = type_get_parent(p)) {
        if (p->class_base_init) {
            p->class_base_init(ti->klass, ti->class_data);
        }
    }
    // Runs last, so it sees all inherited values and can override them.
    if (ti->class_init) {
        ti->class_init(ti->klass, ti->class_data);
    }
}

/* ---- Classes ---- */

ObjectClass *object_class_by_name(const char *type_name)
{
    TypeImpl *ti = type_get_by_name_noload(type_name);
    if (!ti) {
        return NULL;
    }
    type_initialize(ti);
    return ti->klass;
}

ObjectClass *module_object_class_by_name(const char *type_name)
{
    // Passing NULL discards the reason for a failure; the caller only learns that there is no
    // class.
    TypeImpl *ti = type_get_or_load_by_name(type_name, NULL);
    if (!ti) {
        return NULL;
    }
    type_initialize(ti);
    return ti->klass;
}

ObjectClass *object_class_get_parent(ObjectClass *klass)
{
    TypeImpl *parent = type_get_parent(klass->type);
    if (!parent) {
        return NULL;
    }
    type_initialize(parent);
    return parent->klass;
}

const char *object_class_get_name(ObjectClass *klass)
{
    return klass->type->name;
}

bool object_class_is_abstract(ObjectClass *klass)
{
    return klass->type->abstract;
}

// Visits registered classes in no fixed order. Implementation classes of interfaces do not show
// up, as they are not in the table; this is also why building classes during the walk leaves the
// table unchanged.
void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque)
{
    GHashTableIter iter;
    gpointer value;

    enumerating_types = true;
    g_hash_table_iter_init(&iter, type_table_get());
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        TypeImpl *ti = (TypeImpl *)value;
        // Comes before the abstract test because a type without an instance size becomes abstract
        // only here.
        type_initialize(ti);
        if (ti->abstract && !include_abstract) {
            continue;
        }
        if (implements_type && !object_class_dynamic_cast(ti->klass, implements_type)) {
            continue;
        }
        fn(ti->klass, opaque);
    }
    enumerating_types = false;
}

static void object_class_prepend(ObjectClass *klass, void *opaque)
{
    GSList **list = (GSList **)opaque;
    *list = g_slist_prepend(*list, klass);
}

// The caller owns the list but not the classes in it.
GSList *object_class_get_list(const char *implements_type, bool include_abstract)
{
    GSList *list = NULL;
    object_class_foreach(object_class_prepend, implements_type, include_abstract, &list);
    return list;
}

static gint object_class_cmp(gconstpointer a, gconstpointer b)
{
    // Ignores case, so the sorted order does not separate upper from lower case names.
    return strcasecmp(object_class_get_name((ObjectClass *)a),
                      object_class_get_name((ObjectClass *)b));
}

GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract)
{
    return g_slist_sort(object_class_get_list(implements_type, include_abstract),
                        object_class_cmp);
}

/* ---- Casts ---- */

ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *type_name)
{
    if (!klass) {
        return NULL;
    }
    /* Callers usually pass the very name the type was registered with. */
    TypeImpl *type = klass->type;
    // Compares pointers, not text; an equal name at another address simply takes the slower way
    // below.
    if (type->name == type_name) {
        return klass;
    }

    TypeImpl *target = type_get_by_name_noload(type_name);
    if (!target) {
        return NULL;
    }

    if (klass->interfaces && type_is_ancestor(target, type_interface)) {
        ObjectClass *found = NULL;
        int matches = 0;
        for (GSList *e = klass->interfaces; e; e = e->next) {
            ObjectClass *iface = OBJECT_CLASS(e->data);
            if (type_is_ancestor(iface->type, target)) {
                found = iface;
                matches++;
            }
        }
        /* Two implementations below one interface: no single answer. */
        return matches == 1 ? found : NULL;
    }
    return type_is_ancestor(type, target) ? klass : NULL;
}

ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *type_name,
                                              const char *file, int line, const char *func)
{
    trace_object_class_dynamic_cast_assert(klass ? klass->type->name : "(null)", type_name,
                                           file, line, func);
    // A class without interfaces is returned as it is, without a type test. With interfaces the
    // cast may have to give another pointer, so it is carried out and a failure ends the process.
    if (!klass || !klass->interfaces) {
        return klass;
    }
    ObjectClass *ret = object_class_dynamic_cast(klass, type_name);
    if (!ret) {
        fprintf(stderr, YOM_MSG_BAD_CAST, file, line, func, (void *)klass, type_name);
        abort();
    }
    return ret;
}

// Returns the object itself even for an interface; only the class cast yields the interface's
// class.
Object *object_dynamic_cast(Object *obj, const char *type_name)
{
    if (obj && object_class_dynamic_cast(object_get_class(obj), type_name)) {
        return obj;
    }
    return NULL;
}

// Writes a trace entry and returns obj unchanged without testing the type. Code that needs an
// answer calls object_dynamic_cast().
Object *object_dynamic_cast_assert(Object *obj, const char *type_name, const char *file,
                                   int line, const char *func)
{
    trace_object_dynamic_cast_assert(obj ? obj->y_class->type->name : "(null)", type_name, file,
                                     line, func);
    return obj;
}

ObjectClass *object_get_class(Object *obj)
{
    return obj->y_class;
}

const char *object_get_typename(const Object *obj)
{
    return obj->y_class->type->name;
}

/* ---- Object life ---- */

static std::atomic_ref<uint32_t> object_refcount(Object *obj)
{
    // The count is a plain integer in Object, made atomic only for each access, which keeps the
    // struct trivially copyable as asserted above.
    return std::atomic_ref<uint32_t>(obj->ref);
}

// Visits the class of obj and then its ancestors. Runs while obj->properties is still null, so a
// setter called from an init hook must not add own properties.
static void object_class_property_init_all(Object *obj)
{
    ObjectPropertyIter iter;
    ObjectProperty *prop;

    object_class_property_iter_init(&iter, object_get_class(obj));
    while ((prop = object_property_iter_next(&iter))) {
        if (prop->init) {
            prop->init(obj, prop);
        }
    }
}

// Goes to the root first, so a type's instance_init can build on what its ancestors have set up.
static void object_init_with_type(Object *obj, TypeImpl *ti)
{
    if (ti->parent) {
        object_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_init) {
        ti->instance_init(obj);
    }
}

// Also root first, but started only when every instance_init has finished, so these hooks see a
// fully initialised object.
static void object_post_init_with_type(Object *obj, TypeImpl *ti)
{
    if (ti->parent) {
        object_post_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_post_init) {
        ti->instance_post_init(obj);
    }
}

// Turns raw memory of at least instance_size bytes into an object with one reference. The caller
// keeps ownership of the memory unless it sets obj->free afterwards.
static void object_initialize_with_type(Object *obj, size_t size, TypeImpl *ti)
{
    type_initialize(ti);
    assert(ti->instance_size >= sizeof(Object));
    assert(!ti->abstract);
    assert(size >= ti->instance_size);

    // Clears the free field too, so an object in memory supplied by the caller is finalised but
    // not freed. The count starts at 0 and becomes 1 through object_ref() below.
    memset((void *)obj, 0, ti->instance_size);
    obj->y_class = ti->klass;
    object_ref(obj);
    /* Defaults are in place before any instance_init runs. */
    object_class_property_init_all(obj);
    obj->properties = object_property_table_new();
    object_init_with_type(obj, ti);
    object_post_init_with_type(obj, ti);
}

void object_initialize(void *data, size_t size, const char *type_name)
{
    TypeImpl *ti = type_get_or_load_by_name(type_name, &error_fatal);
    // Needed although error_fatal was passed: when no module provides the type, NULL is returned
    // without an error.
    assert(ti != NULL);
    object_initialize_with_type((Object *)data, size, ti);
}

static Object *object_new_with_type(TypeImpl *type)
{
    assert(type != NULL);
    // Has to come before the allocation, as an inherited size or alignment is 0 until the class
    // has been built.
    type_initialize(type);

    Object *obj;
    ObjectFree *obj_free;
    // The ordinary allocator will do for alignments up to 16; an alignment of 64, say, takes the
    // other branch. Each branch records the matching free function.
    if (type->instance_align > OBJECT_MALLOC_ALIGN) {
        obj = (Object *)yova_memalign(type->instance_align, type->instance_size);
        obj_free = yova_vfree;
    } else {
        obj = (Object *)g_malloc(type->instance_size);
        obj_free = g_free;
    }
    object_initialize_with_type(obj, type->instance_size, type);
    // Set after initialisation, which zeroes the whole object and would wipe it.
    obj->free = obj_free;
    return obj;
}

// The caller owns the one reference of the new object. An unknown or abstract type ends the
// process.
Object *object_new(const char *type_name)
{
    TypeImpl *ti = type_get_or_load_by_name(type_name, &error_fatal);
    return object_new_with_type(ti);
}

Object *object_new_with_class(ObjectClass *klass)
{
    return object_new_with_type(klass->type);
}

/*
 * Releases every property. A release hook may delete other properties, so
 * the walk restarts after each hook and remembers what it has seen. An own
 * property whose hook has run loses the hook: a later hook that deletes it
 * must not release it a second time.
 */
static void object_property_del_all(Object *obj)
{
    g_autoptr(GHashTable) done = g_hash_table_new(NULL, NULL);
    bool released;

    do {
        ObjectPropertyIter iter;
        ObjectProperty *prop;

        released = false;
        object_property_iter_init(&iter, obj);
        while ((prop = object_property_iter_next(&iter))) {
            // Adding fails for a record already seen, which is how a restarted walk gets past the
            // hooks that have run.
            if (!g_hash_table_add(done, prop)) {
                continue;
            }
            if (prop->release) {
                ObjectPropertyRelease *release = prop->release;
                // Only an own record may lose its hook. A class property's record is shared by all
                // objects of the class, and the next one to be finalised still needs it.
                if (g_hash_table_lookup(obj->properties, prop->name) == prop) {
                    prop->release = NULL;
                }
                release(obj, prop->name, prop->opaque);
                released = true;
                // The hook may have changed the table, so the iterator cannot be used any further.
                break;
            }
        }
    } while (released);

    // Frees the remaining own records; no release hook runs from here.
    g_hash_table_unref(obj->properties);
}

// Finalises the most derived type first and the root last, the reverse of object_init_with_type(),
// so a finaliser can still use what its ancestors set up.
static void object_deinit(Object *obj, TypeImpl *ti)
{
    if (ti->instance_finalize) {
        ti->instance_finalize(obj);
    }
    if (ti->parent) {
        object_deinit(obj, type_get_parent(ti));
    }
}

// Properties go first, so children are already detached and the own property table is gone when
// instance_finalize runs.
static void object_finalize(Object *obj)
{
    object_property_del_all(obj);
    object_deinit(obj, obj->y_class->type);

    uint32_t ref = object_refcount(obj).load(std::memory_order_relaxed);
    // A hook or finaliser that took a new reference and kept it would be left holding freed
    // memory.
    assert(ref == 0);
    // A parent holds a reference to its child, so an object still linked here has lost a reference
    // it did not own.
    assert(obj->parent == NULL);
    if (obj->free) {
        obj->free(obj);
    }
}

// Accepts NULL and returns its argument as an Object. The caller must already hold a reference or
// otherwise know that the object is alive.
Object *object_ref(void *objptr)
{
    Object *obj = OBJECT(objptr);
    if (!obj) {
        return NULL;
    }
    // Relaxed order is enough, because taking another reference does not publish any data. The old
    // value is returned, so the assert stops a count about to pass INT_MAX.
    uint32_t ref = object_refcount(obj).fetch_add(1, std::memory_order_relaxed);
    assert(ref < INT_MAX);
    return obj;
}

// Drops one reference; after that the caller must not touch the object. If the old count was 2 the
// object lives on with 1; if it was 1, this thread finalises it.
void object_unref(void *objptr)
{
    Object *obj = OBJECT(objptr);
    if (!obj) {
        return;
    }
    uint32_t ref = object_refcount(obj).load(std::memory_order_relaxed);
    assert(ref > 0);
    /* Release our writes to the finaliser; the finaliser acquires everyone's. */
    if (object_refcount(obj).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        object_finalize(obj);
    }
}

/* ---- Built-in types ---- */

char *object_get_type(Object *obj, Error **)
{
    return g_strdup(object_get_typename(obj));
}

static void object_class_init(ObjectClass *klass, void *)
{
    // Added to the root class, so each descendant finds it through the class chain and none may
    // add another property called "type". No setter is given.
    object_class_property_add_str(klass, "type", object_get_type, NULL);
}

// Registers the two roots. Neither has a parent, so both go through type_register_internal(), as
// type_register_static() insists on one.
static void object_register_types(void)
{
    static const TypeInfo interface_info = {
        .name = TYPE_INTERFACE,
        .abstract = true,
        .class_size = sizeof(InterfaceClass),
    };
    static const TypeInfo object_info = {
        .name = TYPE_OBJECT,
        .instance_size = sizeof(Object),
        .abstract = true,
        .class_init = object_class_init,
    };

    type_interface = type_register_internal(&interface_info);
    type_register_internal(&object_info);
}

module_init(object_register_types, MODULE_INIT_OBJECT_TYPE)
