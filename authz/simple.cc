/*
 * "authz-simple": one permitted identity, required at completion.
 */
#include "authz/simple.h"

#include <glib.h>

#include "authz/authz-messages.h"
#include "authz/trace.h"
#include "util/module.h"
#include "yom/user-creatable.h"

// Compares the asked identity with the one string the object holds. The string arrives through the
// "identity" property, which stores its own copy, and completion refuses an object that never got
// one. The comparison relies on that, as it needs two non-null strings; it is case-sensitive and
// knows no patterns, so "Fred" does not match "fred".
static bool yauthz_simple_is_allowed(YAuthZ *authz, const char *identity, Error **)
{
    YAuthZSimple *sauthz = YAUTHZ_SIMPLE(authz);

    trace_yauthz_simple_is_allowed(authz, sauthz->identity, identity);
    return g_str_equal(identity, sauthz->identity);
}

static void yauthz_simple_complete(UserCreatable *uc, Error **errp)
{
    // A setter runs only for a property that is given, so a missing one can be noticed only here,
    // once all have been set.
    if (!YAUTHZ_SIMPLE(uc)->identity) {
        error_setg(errp, YAUTHZ_MSG_NO_IDENTITY);
    }
}

static char *yauthz_simple_prop_get_identity(Object *obj, Error **)
{
    // The caller gets a copy to free, or null while no identity is set.
    return g_strdup(YAUTHZ_SIMPLE(obj)->identity);
}

static void yauthz_simple_prop_set_identity(Object *obj, const char *value, Error **)
{
    YAuthZSimple *sauthz = YAUTHZ_SIMPLE(obj);
    // On the first set the old value is null, which g_free accepts; later sets release the
    // previous copy.
    g_free(sauthz->identity);
    sauthz->identity = g_strdup(value);
}

static void yauthz_simple_finalize(Object *obj)
{
    g_free(YAUTHZ_SIMPLE(obj)->identity);
}

static void yauthz_simple_class_init(ObjectClass *oc, void *)
{
    USER_CREATABLE_CLASS(oc)->complete = yauthz_simple_complete;
    // This is the pointer yauthz_is_allowed calls, so the object can be asked directly or by id.
    YAUTHZ_CLASS(oc)->is_allowed = yauthz_simple_is_allowed;
    object_class_property_add_str(oc, "identity", yauthz_simple_prop_get_identity,
                                  yauthz_simple_prop_set_identity);
}

YAuthZSimple *yauthz_simple_new(const char *id, const char *identity, Error **errp)
{
    return YAUTHZ_SIMPLE(object_new_with_props(TYPE_YAUTHZ_SIMPLE, object_get_objects_root(),
                                               id, errp, "identity", identity, NULL));
}

static const InterfaceInfo yauthz_simple_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo yauthz_simple_info = {
    .name = TYPE_YAUTHZ_SIMPLE,
    .parent = TYPE_YAUTHZ,
    .instance_size = sizeof(YAuthZSimple),
    .instance_finalize = yauthz_simple_finalize,
    .class_size = sizeof(YAuthZClass),
    .class_init = yauthz_simple_class_init,
    .interfaces = yauthz_simple_interfaces,
};

static void yauthz_simple_register_types(void)
{
    type_register_static(&yauthz_simple_info);
}

module_init(yauthz_simple_register_types, MODULE_INIT_OBJECT_TYPE)
