/*
 * Link properties: a reference from one object to another, read and written
 * as the target's canonical path in the composition tree.
 *
 * The target slot is the link record's own field (fixed links), a field at
 * an offset in each instance (class links, whose record is shared by every
 * instance and never freed) or a variable the owner gave the address of.
 * A strong link holds one reference on its target. A failed write leaves
 * the target and every reference count as they were.
 */
#include <assert.h>
#include <string.h>

#include "yapi/visitor.h"
#include "yom/object-internal.h"
#include "yom/object-messages.h"
#include "yom/object.h"

#define LINK_TYPE_PREFIX "link<"
#define LINK_TYPE_SUFFIX ">"

typedef struct LinkProperty {
    union {
        Object **targetp;
        Object *target;
        ptrdiff_t offset;
    };
    ObjectLinkCheck *check;
    uint32_t flags;
} LinkProperty;

static Object **object_link_get_targetp(Object *obj, LinkProperty *lprop)
{
    if (lprop->flags & LINK_PROP_DIRECT) {
        return &lprop->target;
    }
    if (lprop->flags & LINK_PROP_CLASS) {
        return (Object **)((char *)obj + lprop->offset);
    }
    return lprop->targetp;
}

void object_property_allow_set_link(const Object *, const char *, Object *, Error **) {}

static void object_get_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    Object *target = *object_link_get_targetp(obj, (LinkProperty *)opaque);
    g_autofree char *path = target ? object_get_canonical_path(target) : NULL;
    char *text = path ? path : (char *)"";

    visit_type_str(v, name, &text, errp);
}

/*
 * The object a link of this property's type may point at, from a path.
 * A path that names an object of another type is told apart from one that
 * names nothing.
 */
static Object *object_resolve_link(Object *obj, const char *name, const char *path,
                                   Error **errp)
{
    const char *type = object_property_find(obj, name)->type;
    assert(g_str_has_prefix(type, LINK_TYPE_PREFIX) &&
           g_str_has_suffix(type, LINK_TYPE_SUFFIX));
    g_autofree char *target_type =
        g_strndup(type + strlen(LINK_TYPE_PREFIX),
                  strlen(type) - strlen(LINK_TYPE_PREFIX) - strlen(LINK_TYPE_SUFFIX));
    bool ambiguous;

    Object *target = object_resolve_path_type(path, target_type, &ambiguous);
    if (ambiguous) {
        error_setg(errp, YOM_MSG_PATH_AMBIGUOUS, path);
        return NULL;
    }
    if (!target) {
        if (object_resolve_path(path, &ambiguous) || ambiguous) {
            error_setg(errp, YOM_MSG_INVALID_TYPE, name, target_type);
        } else {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, YOM_MSG_DEVICE_NOT_FOUND, path);
        }
    }
    return target;
}

static void object_set_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    LinkProperty *lprop = (LinkProperty *)opaque;
    char *path = NULL;

    if (!visit_type_str(v, name, &path, errp)) {
        return;
    }

    Object *new_target = NULL;
    if (*path) {
        new_target = object_resolve_link(obj, name, path, errp);
        if (!new_target) {
            g_free(path);
            return;
        }
    }
    g_free(path);

    Error *err = NULL;
    lprop->check(obj, name, new_target, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }

    Object **targetp = object_link_get_targetp(obj, lprop);
    Object *old_target = *targetp;
    *targetp = new_target;
    if (lprop->flags & LINK_PROP_STRONG) {
        /* In this order, so that storing the current target again keeps it alive. */
        object_ref(new_target);
        object_unref(old_target);
    }
}

static Object *object_resolve_link_property(Object *obj, void *opaque, const char *)
{
    return *object_link_get_targetp(obj, (LinkProperty *)opaque);
}

static void object_release_link_property(Object *obj, const char *, void *opaque)
{
    LinkProperty *lprop = (LinkProperty *)opaque;
    Object **targetp = object_link_get_targetp(obj, lprop);

    if ((lprop->flags & LINK_PROP_STRONG) && *targetp) {
        object_unref(*targetp);
    }
    if (!(lprop->flags & LINK_PROP_CLASS)) {
        g_free(lprop);
    }
}

static ObjectProperty *object_add_link_prop(Object *obj, const char *name, const char *type,
                                            LinkProperty *lprop)
{
    g_autofree char *full_type = g_strdup_printf(LINK_TYPE_PREFIX "%s" LINK_TYPE_SUFFIX, type);
    ObjectProperty *op = object_property_add(obj, name, full_type, object_get_link_property,
                                             lprop->check ? object_set_link_property : NULL,
                                             object_release_link_property, lprop);
    op->resolve = object_resolve_link_property;
    return op;
}

ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **targetp, ObjectLinkCheck *check,
                                         uint32_t flags)
{
    LinkProperty *lprop = g_new0(LinkProperty, 1);
    lprop->targetp = targetp;
    lprop->check = check;
    lprop->flags = flags;
    return object_add_link_prop(obj, name, type, lprop);
}

ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target)
{
    LinkProperty *lprop = g_new0(LinkProperty, 1);
    lprop->target = target;
    lprop->flags = LINK_PROP_DIRECT;
    return object_add_link_prop(obj, name, object_get_typename(target), lprop);
}

ObjectProperty *object_class_property_add_link(ObjectClass *klass, const char *name,
                                               const char *type, ptrdiff_t offset,
                                               ObjectLinkCheck *check, uint32_t flags)
{
    LinkProperty *lprop = g_new0(LinkProperty, 1);
    lprop->offset = offset;
    lprop->check = check;
    lprop->flags = flags | LINK_PROP_CLASS;

    g_autofree char *full_type = g_strdup_printf(LINK_TYPE_PREFIX "%s" LINK_TYPE_SUFFIX, type);
    ObjectProperty *op = object_class_property_add(
        klass, name, full_type, object_get_link_property,
        check ? object_set_link_property : NULL, object_release_link_property, lprop);
    op->resolve = object_resolve_link_property;
    return op;
}

/* ---- String-form conveniences ---- */

bool object_property_set_link(Object *obj, const char *name, Object *value, Error **errp)
{
    g_autofree char *path = value ? object_get_canonical_path(value) : NULL;
    return object_property_set_str(obj, name, path ? path : "", errp);
}

Object *object_property_get_link(Object *obj, const char *name, Error **errp)
{
    g_autofree char *path = object_property_get_str(obj, name, errp);
    if (!path || !*path) {
        return NULL;
    }
    Object *target = object_resolve_path(path, NULL);
    if (!target) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, YOM_MSG_DEVICE_NOT_FOUND, path);
    }
    return target;
}
