/*
 * Property tables of objects and classes, and reading and writing property
 * values through visitors.
 *
 * Each object and each class owns a table from name to ObjectProperty; the
 * table frees a record when it drops it, but never calls the record's
 * release hook: the code that deletes a property does that first. A name
 * resolves to a class property whenever one exists (the class chain is
 * searched root first, then the object's own table).
 *
 * Property tables belong to the thread that owns the object; nothing here
 * is locked.
 */
#include <assert.h>
#include <inttypes.h>
#include <string.h>

#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"
#include "yom/object-internal.h"
#include "yom/object-messages.h"
#include "yom/object.h"

/* Array names: "stem[*]" takes the first free "stem[N]". */
#define OBJECT_PROPERTY_ARRAY_SUFFIX "[*]"
// Bounds the search for a free slot: indices 0 to 32766 are tried.
#define OBJECT_PROPERTY_ARRAY_MAX 32767

// Value destructor of the property tables, run when a record is removed or its table dies. The
// name freed here is also the table's key, so nothing may use that key afterwards.
void object_property_free(gpointer data)
{
    ObjectProperty *prop = (ObjectProperty *)data;

    yobject_unref(prop->defval);
    g_free(prop->name);
    g_free(prop->type);
    g_free(prop->description);
    g_free(prop);
}

// No key destructor is given because each key is the name inside its own record; freeing both
// would free the string twice.
GHashTable *object_property_table_new(void)
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, NULL, object_property_free);
}

// Copies name and type. The fields not set here (init, defval, resolve, description) start out as
// null through g_new0(), and other functions fill them in where needed.
static ObjectProperty *object_property_new(const char *name, const char *type,
                                           ObjectPropertyAccessor *get,
                                           ObjectPropertyAccessor *set,
                                           ObjectPropertyRelease *release, void *opaque)
{
    ObjectProperty *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    return prop;
}

// Returns the new record, which the table owns, or NULL with errp set when the name is taken. On
// failure nothing has been stored and opaque is untouched, so the caller still has to deal with
// it.
ObjectProperty *object_property_try_add(Object *obj, const char *name, const char *type,
                                        ObjectPropertyAccessor *get,
                                        ObjectPropertyAccessor *set,
                                        ObjectPropertyRelease *release, void *opaque,
                                        Error **errp)
{
    size_t name_len = strlen(name);
    size_t suffix_len = strlen(OBJECT_PROPERTY_ARRAY_SUFFIX);

    if (name_len >= suffix_len &&
        strcmp(name + name_len - suffix_len, OBJECT_PROPERTY_ARRAY_SUFFIX) == 0) {
        g_autofree char *stem = g_strndup(name, name_len - suffix_len);
        // The lowest free index wins: with "port[0]" and "port[1]" present, "port[*]" becomes
        // "port[2]". If "port[0]" is deleted later, the next "port[*]" takes index 0 again.
        for (int i = 0; i < OBJECT_PROPERTY_ARRAY_MAX; i++) {
            g_autofree char *slot = g_strdup_printf("%s[%d]", stem, i);
            // The recursion ends after one level, since a slot name ends in a number and a bracket
            // and not in the suffix. NULL for errp keeps a taken slot from being reported as an
            // error.
            ObjectProperty *prop =
                object_property_try_add(obj, slot, type, get, set, release, opaque, NULL);
            if (prop) {
                return prop;
            }
        }
        assert(!"no free array slot");
    }

    // Covers the class chain as well as the object's own table, so an object cannot add a property
    // under the name of a class property.
    if (object_property_find(obj, name)) {
        error_setg(errp, YOM_MSG_PROP_DUPLICATE, name, object_get_typename(obj));
        return NULL;
    }

    ObjectProperty *prop = object_property_new(name, type, get, set, release, opaque);
    // The name must be new at this point. On a duplicate key GLib keeps the old key pointer but
    // destroys the old value, and that key would then point into a freed record.
    g_hash_table_insert(obj->properties, prop->name, prop);
    return prop;
}

// For names that must be free: a duplicate ends the process through error_abort.
ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque)
{
    return object_property_try_add(obj, name, type, get, set, release, opaque, &error_abort);
}

// Refuses a name that this class or an ancestor already has. Subclasses and existing objects are
// not searched, so add class properties while the class is being set up, before either can claim
// the name.
ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque)
{
    assert(!object_class_property_find(klass, name));

    ObjectProperty *prop = object_property_new(name, type, get, set, release, opaque);
    g_hash_table_insert(klass->properties, prop->name, prop);
    return prop;
}

// Recurses to the root before looking at its own table, so the definition nearest the root is the
// one returned. Asking for the parent also builds the parent's class if that has not happened yet.
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name)
{
    ObjectClass *parent = object_class_get_parent(klass);
    if (parent) {
        ObjectProperty *prop = object_class_property_find(parent, name);
        if (prop) {
            return prop;
        }
    }
    return (ObjectProperty *)g_hash_table_lookup(klass->properties, name);
}

ObjectProperty *object_class_property_find_err(ObjectClass *klass, const char *name,
                                               Error **errp)
{
    ObjectProperty *prop = object_class_property_find(klass, name);
    if (!prop) {
        error_setg(errp, YOM_MSG_CLASS_PROP_NOT_FOUND, name);
    }
    return prop;
}

// An own property is reached only when no class in the chain has the name. The early return also
// keeps class properties reachable while obj->properties is still null during creation.
ObjectProperty *object_property_find(Object *obj, const char *name)
{
    ObjectProperty *prop = object_class_property_find(object_get_class(obj), name);
    if (prop) {
        return prop;
    }
    return (ObjectProperty *)g_hash_table_lookup(obj->properties, name);
}

ObjectProperty *object_property_find_err(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name);
    if (!prop) {
        error_setg(errp, YOM_MSG_PROP_NOT_FOUND, object_get_typename(obj), name);
    }
    return prop;
}

// Starts in the object's own table; nextclass names the class whose table follows, here the
// object's class itself.
void object_property_iter_init(ObjectPropertyIter *iter, Object *obj)
{
    g_hash_table_iter_init(&iter->iter, obj->properties);
    iter->nextclass = object_get_class(obj);
}

// Starts in the table of klass, so the next one to visit is already its parent.
void object_class_property_iter_init(ObjectPropertyIter *iter, ObjectClass *klass)
{
    g_hash_table_iter_init(&iter->iter, klass->properties);
    iter->nextclass = object_class_get_parent(klass);
}

// Returns the records of one table after another, moving up the class chain, and NULL at the end.
// No table may gain or lose entries during the walk, because a GHashTableIter does not survive
// changes; code that has to change a table must start again.
ObjectProperty *object_property_iter_next(ObjectPropertyIter *iter)
{
    gpointer value;

    // A loop and not a single test, because several tables in a row may be empty.
    while (!g_hash_table_iter_next(&iter->iter, NULL, &value)) {
        if (!iter->nextclass) {
            return NULL;
        }
        g_hash_table_iter_init(&iter->iter, iter->nextclass->properties);
        iter->nextclass = object_class_get_parent(iter->nextclass);
    }
    return (ObjectProperty *)value;
}

// Works on the object's own properties only. A class property is not in this table, so its name
// fails the assert just as an unknown name does.
void object_property_del(Object *obj, const char *name)
{
    ObjectProperty *prop = (ObjectProperty *)g_hash_table_lookup(obj->properties, name);
    assert(prop != NULL);

    // The hook runs while the record is still in the table, since it needs the opaque value and
    // removal frees the record.
    if (prop->release) {
        prop->release(obj, name, prop->opaque);
    }
    g_hash_table_remove(obj->properties, name);
}

/* ---- Reading and writing through a visitor ---- */

bool object_property_get(Object *obj, const char *name, Visitor *v, Error **errp)
{
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (!prop) {
        return false;
    }
    if (!prop->get) {
        error_setg(errp, YOM_MSG_PROP_NOT_READABLE, object_get_typename(obj), name);
        return false;
    }

    // A local error tells whether the getter failed even when the caller passed NULL for errp.
    Error *err = NULL;
    prop->get(obj, v, name, prop->opaque, &err);
    bool ok = !err;
    error_propagate(errp, err);
    return ok;
}

bool object_property_set(Object *obj, const char *name, Visitor *v, Error **errp)
{
    // Makes *errp readable below when the caller passed NULL, which the return value depends on.
    ERRP_GUARD();

    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (!prop) {
        return false;
    }
    // A property added without a setter is read-only, and writing it is an ordinary error, not an
    // assertion.
    if (!prop->set) {
        error_setg(errp, YOM_MSG_PROP_NOT_WRITABLE, object_get_typename(obj), name);
        return false;
    }
    prop->set(obj, v, name, prop->opaque, errp);
    return !*errp;
}

// Wraps the value in an input visitor for the duration of the call. The caller keeps its own
// reference to value.
bool object_property_set_yobject(Object *obj, const char *name, YObject *value, Error **errp)
{
    Visitor *v = yobject_input_visitor_new(value);
    bool ok = object_property_set(obj, name, v, errp);
    visit_free(v);
    return ok;
}

// Returns NULL on failure, as ret is filled only once the getter has succeeded and the visitor is
// completed. Otherwise the caller receives the reference.
YObject *object_property_get_yobject(Object *obj, const char *name, Error **errp)
{
    YObject *ret = NULL;
    Visitor *v = yobject_output_visitor_new(&ret);
    if (object_property_get(obj, name, v, errp)) {
        visit_complete(v, &ret);
    }
    visit_free(v);
    return ret;
}

/* Sets the property from a value and drops the value's reference. */
template <typename T>
static bool object_property_set_value(Object *obj, const char *name, T *value, Error **errp)
{
    bool ok = object_property_set_yobject(obj, name, YOBJECT(value), errp);
    // Dropped whether or not the write succeeded, so the typed setters below can pass a newly made
    // value and forget it.
    yobject_unref(value);
    return ok;
}

bool object_property_set_str(Object *obj, const char *name, const char *value, Error **errp)
{
    return object_property_set_value(obj, name, ystring_from_str(value), errp);
}

bool object_property_set_bool(Object *obj, const char *name, bool value, Error **errp)
{
    return object_property_set_value(obj, name, ybool_from_bool(value), errp);
}

bool object_property_set_int(Object *obj, const char *name, int64_t value, Error **errp)
{
    return object_property_set_value(obj, name, ynum_from_int(value), errp);
}

bool object_property_set_uint(Object *obj, const char *name, uint64_t value, Error **errp)
{
    return object_property_set_value(obj, name, ynum_from_uint(value), errp);
}

// Returns a copy the caller must free, or NULL when the read fails or the value is not a string.
char *object_property_get_str(Object *obj, const char *name, Error **errp)
{
    YRef<YObject> ret(object_property_get_yobject(obj, name, errp));
    if (!ret) {
        return NULL;
    }
    YString *ystr = yobject_to<YString>(ret.get());
    if (!ystr) {
        error_setg(errp, YOM_MSG_INVALID_TYPE, name, "string");
        return NULL;
    }
    // The text belongs to the value held by ret, which goes away on return, hence the copy.
    return g_strdup(ystring_get_str(ystr));
}

// False stands for a failure as well as for a real false; only errp tells them apart.
bool object_property_get_bool(Object *obj, const char *name, Error **errp)
{
    YRef<YObject> ret(object_property_get_yobject(obj, name, errp));
    if (!ret) {
        return false;
    }
    YBool *ybool = yobject_to<YBool>(ret.get());
    if (!ybool) {
        error_setg(errp, YOM_MSG_INVALID_TYPE, name, "boolean");
        return false;
    }
    return ybool_get_bool(ybool);
}

// Returns -1 on failure, which is also a valid value, so callers that may meet negative numbers
// have to look at errp.
int64_t object_property_get_int(Object *obj, const char *name, Error **errp)
{
    YRef<YObject> ret(object_property_get_yobject(obj, name, errp));
    if (!ret) {
        return -1;
    }
    YNum *ynum = yobject_to<YNum>(ret.get());
    int64_t value;
    // The second test rejects a number that cannot be given as int64_t, with the same error as a
    // value that is no number at all.
    if (!ynum || !ynum_get_try_int(ynum, &value)) {
        error_setg(errp, YOM_MSG_INVALID_TYPE, name, "int");
        return -1;
    }
    return value;
}

// Returns 0 on failure, so a real zero can be told from an error only through errp.
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp)
{
    YRef<YObject> ret(object_property_get_yobject(obj, name, errp));
    if (!ret) {
        return 0;
    }
    YNum *ynum = yobject_to<YNum>(ret.get());
    uint64_t value;
    if (!ynum || !ynum_get_try_uint(ynum, &value)) {
        error_setg(errp, YOM_MSG_INVALID_TYPE, name, "uint");
        return 0;
    }
    return value;
}

// The string belongs to the property record and lasts only as long as that record does.
const char *object_property_get_type(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    return prop ? prop->type : NULL;
}

/* ---- Defaults and descriptions ---- */

void object_property_init_defval(Object *obj, ObjectProperty *prop)
{
    Visitor *v = yobject_input_visitor_new(prop->defval);

    assert(prop->set != NULL);
    prop->set(obj, v, prop->name, prop->opaque, &error_abort);
    visit_free(v);
}

// Takes over the reference to defval, which object_property_free() drops later.
// object_class_property_init_all() runs the init hook for class properties of each new object; a
// default given to an object's own property is not written by that walk.
static void object_property_set_default(ObjectProperty *prop, YObject *defval)
{
    // A property takes one default, and not one next to an init hook of its own. A second call
    // would otherwise lose the first reference.
    assert(!prop->defval);
    assert(!prop->init);

    prop->defval = defval;
    prop->init = object_property_init_defval;
}

// The value is stored once in the record and written again for each new object, so the setter must
// leave it reusable.
void object_property_set_default_bool(ObjectProperty *prop, bool value)
{
    object_property_set_default(prop, YOBJECT(ybool_from_bool(value)));
}

void object_property_set_default_str(ObjectProperty *prop, const char *value)
{
    object_property_set_default(prop, YOBJECT(ystring_from_str(value)));
}

void object_property_set_default_int(ObjectProperty *prop, int64_t value)
{
    object_property_set_default(prop, YOBJECT(ynum_from_int(value)));
}

void object_property_set_default_uint(ObjectProperty *prop, uint64_t value)
{
    object_property_set_default(prop, YOBJECT(ynum_from_uint(value)));
}

// The default is an empty list, passed through the setter like any other value.
void object_property_set_default_list(ObjectProperty *prop)
{
    object_property_set_default(prop, YOBJECT(ylist_new()));
}

// The lookup covers the class chain, so naming a class property here changes the description for
// every object sharing it. An unknown name ends the process.
void object_property_set_description(Object *obj, const char *name, const char *description)
{
    ObjectProperty *prop = object_property_find_err(obj, name, &error_abort);

    g_free(prop->description);
    prop->description = g_strdup(description);
}

void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description)
{
    // Only the class's own table is searched: an inherited property has to be described on the
    // class that added it, or the assert fails.
    ObjectProperty *prop = (ObjectProperty *)g_hash_table_lookup(klass->properties, name);
    assert(prop != NULL);

    g_free(prop->description);
    prop->description = g_strdup(description);
}
