/*
 * The composition tree: child properties, detaching, walking children,
 * canonical paths and the resolution of absolute and partial paths.
 *
 * A parent holds each child under a "child<type>" property of its own
 * table, whose opaque value is the child; the property owns one reference
 * on the child and the child's parent field points back. The release hook
 * clears the parent field before it drops the reference, because a
 * finalised object must have no parent.
 *
 * The tree is built and walked on the thread that owns the objects; nothing
 * here is locked.
 */
#include <assert.h>
#include <string.h>

#include <initializer_list>

#include "yapi/visitor.h"
#include "yom/object-internal.h"
#include "yom/object-messages.h"
#include "yom/object.h"

// Arranges objects in a tree by storing each child as a property of its parent, and translates
// between objects and paths over those properties. object_property_try_add_child() makes a link
// and object_unparent() breaks it; the walks and the partial path search follow child properties
// only, which they know by this type prefix. Single path components go through the resolve hook
// instead, so they follow whatever property has one. Absolute and canonical paths are relative to
// the object from object_get_root(), which is built on first use. Objects returned by lookups
// carry no extra reference.
#define CHILD_TYPE_PREFIX "child<"

static bool object_property_is_child(const ObjectProperty *prop)
{
    return g_str_has_prefix(prop->type, CHILD_TYPE_PREFIX);
}

/* The parent's own child property that holds obj, or null. */
static ObjectProperty *object_child_property_of(Object *parent, const Object *obj)
{
    GHashTableIter iter;
    gpointer value;

    g_hash_table_iter_init(&iter, parent->properties);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (object_property_is_child(prop) && prop->opaque == obj) {
            return prop;
        }
    }
    return NULL;
}

/* ---- Child properties ---- */

static void object_get_child_property(Object *, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    g_autofree char *path = object_get_canonical_path(OBJECT(opaque));
    visit_type_str(v, name, &path, errp);
}

static Object *object_resolve_child_property(Object *, void *opaque, const char *)
{
    return OBJECT(opaque);
}

// Release hook of a child property. The class's unparent hook runs first, while child->parent is
// still set and the parent's reference still keeps the child alive.
static void object_finalize_child_property(Object *, const char *, void *opaque)
{
    Object *child = OBJECT(opaque);

    if (child->y_class->unparent) {
        child->y_class->unparent(child);
    }
    child->parent = NULL;
    object_unref(child);
}

ObjectProperty *object_property_try_add_child(Object *obj, const char *name, Object *child,
                                              Error **errp)
{
    // An object has one parent at a time: it must be unparented before it can be added elsewhere.
    assert(!child->parent);

    g_autofree char *type =
        g_strdup_printf(CHILD_TYPE_PREFIX "%s>", object_get_typename(child));
    // NULL is passed as the setter, so a child cannot be replaced by writing the property.
    ObjectProperty *prop =
        object_property_try_add(obj, name, type, object_get_child_property, NULL,
                                object_finalize_child_property, child, errp);
    if (!prop) {
        return NULL;
    }
    prop->resolve = object_resolve_child_property;
    // Taken only after the property exists, so a duplicate name leaves the child's count and
    // parent as they were. The caller keeps its own reference as well.
    object_ref(child);
    child->parent = obj;
    return prop;
}

ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child)
{
    return object_property_try_add_child(obj, name, child, &error_abort);
}

// Detaches obj from its parent; an object without one is left alone. The parent's reference may be
// the last, so a caller that goes on using obj must hold one of its own.
void object_unparent(Object *obj)
{
    Object *parent = obj->parent;
    if (!parent) {
        return;
    }

    ObjectProperty *prop = object_child_property_of(parent, obj);
    assert(prop != NULL);
    if (prop->release) {
        ObjectPropertyRelease *release = prop->release;
        // Cleared before the call because the unparent hook may itself call object_unparent()
        // while obj->parent is still set. The inner call then finds no hook, removes the record
        // and returns, and the child's reference is dropped just once.
        prop->release = NULL;
        release(parent, prop->name, prop->opaque);
    }
    /* The hook may have changed the table: look the record up again. */
    prop = object_child_property_of(parent, obj);
    if (prop) {
        g_hash_table_remove(parent->properties, prop->name);
    }
}

/* ---- Walking children ---- */

static int do_object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque, bool recurse)
{
    GHashTableIter iter;
    gpointer value;

    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *child = OBJECT(prop->opaque);
        int ret = fn(child, opaque);
        if (ret == 0 && recurse) {
            ret = do_object_child_foreach(child, fn, opaque, true);
        }
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, false);
}

int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, true);
}

/* ---- Root and containers ---- */

Object *object_property_add_new_container(Object *obj, const char *name)
{
    Object *child = object_new(TYPE_CONTAINER);
    object_property_add_child(obj, name, child);
    object_unref(child);
    return child;
}

// The static pointer keeps the first reference, so the root stays alive for the whole process.
Object *object_get_root(void)
{
    static Object *root;

    if (!root) {
        root = object_new(TYPE_CONTAINER);
        for (const char *name : {"chardevs", "objects", "backend"}) {
            object_property_add_new_container(root, name);
        }
    }
    return root;
}

// Separate from the main tree: as long as this root has no parent, objects below it have no
// canonical path and path searches from the main root do not reach them.
Object *object_get_internal_root(void)
{
    static Object *internal_root;

    if (!internal_root) {
        internal_root = object_new(TYPE_CONTAINER);
    }
    return internal_root;
}

Object *object_get_container(const char *name)
{
    Object *container = object_resolve_path_component(object_get_root(), name);
    // An unknown name resolves to NULL, which the cast passes on, so the assert catches both a
    // missing object and one of another type.
    assert(object_dynamic_cast(container, TYPE_CONTAINER));
    return container;
}

Object *object_get_objects_root(void)
{
    return object_get_container("objects");
}

/* ---- Canonical paths ---- */

const char *object_get_canonical_path_component(const Object *obj)
{
    if (!obj->parent) {
        return NULL;
    }
    ObjectProperty *prop = object_child_property_of(obj->parent, obj);
    assert(prop != NULL);
    return prop->name;
}

char *object_get_canonical_path(const Object *obj)
{
    Object *root = object_get_root();
    // The root has no component of its own, so the loop below would answer NULL for it.
    if (obj == root) {
        return g_strdup("/");
    }

    char *path = g_strdup("");
    do {
        const char *component = object_get_canonical_path_component(obj);
        // The top was reached without meeting the root, so the object is not in the main tree and
        // has no path.
        if (!component) {
            g_free(path);
            return NULL;
        }
        // Builds from the object upwards: with "/disk0" so far and the component "objects", path
        // becomes "/objects/disk0".
        char *longer = g_strdup_printf("/%s%s", component, path);
        g_free(path);
        path = longer;
        obj = obj->parent;
    } while (obj != root);
    return path;
}

/* ---- Resolving paths ---- */

Object *object_resolve_path_component(Object *parent, const char *part)
{
    ObjectProperty *prop = object_property_find(parent, part);
    // A property without a resolve hook holds a plain value and leads nowhere.
    if (!prop || !prop->resolve) {
        return NULL;
    }
    return prop->resolve(parent, prop->opaque, part);
}

/* Walks the components from obj; empty components are skipped. */
static Object *object_resolve_abs_path(Object *obj, char *const *parts, const char *type_name)
{
    for (; *parts; parts++) {
        if (**parts == '\0') {
            continue;
        }
        obj = object_resolve_path_component(obj, *parts);
        if (!obj) {
            return NULL;
        }
    }
    // The type is tested on the final object only; those along the way may be of any type.
    return object_dynamic_cast(obj, type_name);
}

/*
 * Matches the components below every object of the subtree; two matches,
 * even of one object reached by two routes, make the path ambiguous.
 */
static Object *object_resolve_partial_path(Object *parent, char *const *parts,
                                           const char *type_name, bool *ambiguous)
{
    // The parent itself counts as a starting point, and the recursion repeats this for each object
    // below it.
    Object *obj = object_resolve_abs_path(parent, parts, type_name);
    GHashTableIter iter;
    gpointer value;

    g_hash_table_iter_init(&iter, parent->properties);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *found =
            object_resolve_partial_path(OBJECT(prop->opaque), parts, type_name, ambiguous);
        if (found) {
            if (obj) {
                *ambiguous = true;
                return NULL;
            }
            obj = found;
        }
        // A nested search reports ambiguity with NULL, the same as no match, so the flag has to be
        // checked separately to end the search.
        if (*ambiguous) {
            return NULL;
        }
    }
    return obj;
}

Object *object_resolve_path_type(const char *path, const char *type_name, bool *ambiguous)
{
    g_auto(GStrv) parts = g_strsplit(path, "/", 0);
    assert(parts != NULL);

    // A leading slash leaves an empty first part: "/objects/disk0" splits into an empty part,
    // "objects" and "disk0". A path that splits into no parts counts as partial too, and then
    // every object of the right type in the tree matches.
    if (!parts[0] || *parts[0] != '\0') {
        bool ambig = false;
        Object *obj = object_resolve_partial_path(object_get_root(), parts, type_name, &ambig);
        if (ambiguous) {
            *ambiguous = ambig;
        }
        return obj;
    }
    if (ambiguous) {
        *ambiguous = false;
    }
    // An absolute path has at most one answer. For "/" only empty parts are left, so the root
    // itself is the result.
    return object_resolve_abs_path(object_get_root(), parts + 1, type_name);
}

Object *object_resolve_path(const char *path, bool *ambiguous)
{
    return object_resolve_path_type(path, TYPE_OBJECT, ambiguous);
}

// A path without a leading slash is followed from parent alone; unlike object_resolve_path() it is
// not tried below every object of the tree.
Object *object_resolve_path_at(Object *parent, const char *path)
{
    g_auto(GStrv) parts = g_strsplit(path, "/", 0);

    if (*path == '/') {
        return object_resolve_abs_path(object_get_root(), parts + 1, TYPE_OBJECT);
    }
    return object_resolve_abs_path(parent, parts, TYPE_OBJECT);
}

Object *object_resolve_type_unambiguous(const char *type_name, Error **errp)
{
    bool ambiguous;
    Object *obj = object_resolve_path_type("", type_name, &ambiguous);

    // Tested first because an ambiguous search returns NULL as well and would otherwise be
    // reported as not found.
    if (ambiguous) {
        error_setg(errp, YOM_MSG_TYPE_AMBIGUOUS, type_name);
        return NULL;
    }
    if (!obj) {
        error_setg(errp, YOM_MSG_TYPE_NOT_FOUND, type_name);
        return NULL;
    }
    return obj;
}
