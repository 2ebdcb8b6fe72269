/*
 * The abstract authorization type and the questions asked of it.
 */
#include "authz/base.h"

#include "authz/authz-messages.h"
#include "authz/trace.h"
#include "crypto/tlssession.h"
#include "util/module.h"

// Puts the question to an authorization object through its class's is_allowed pointer and traces
// the answer. Asking by id first finds the object in the "objects" container and checks its type,
// then goes through the direct call, so both routes leave the same trace.
bool yauthz_is_allowed(YAuthZ *authz, const char *identity, Error **errp)
{
    YAuthZClass *cls = YAUTHZ_GET_CLASS(authz);
    bool allowed = cls->is_allowed(authz, identity, errp);
    trace_yauthz_is_allowed(authz, identity, allowed);
    return allowed;
}

bool yauthz_is_allowed_by_id(const char *authzid, const char *identity, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_container("objects"), authzid);
    if (!obj) {
        error_setg(errp, YAUTHZ_MSG_NOT_FOUND, authzid);
        return false;
    }
    // Finding the id is not enough, as an object of another type may be filed there. Both failures
    // return false like a refusal does; only errp tells them apart.
    if (!object_dynamic_cast(obj, TYPE_YAUTHZ)) {
        error_setg(errp, YAUTHZ_MSG_NOT_AUTHZ, authzid);
        return false;
    }
    return yauthz_is_allowed(YAUTHZ(obj), identity, errp);
}

static const TypeInfo yauthz_info = {
    .name = TYPE_YAUTHZ,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YAuthZ),
    .abstract = true,
    .class_size = sizeof(YAuthZClass),
};

static void yauthz_register_types(void)
{
    type_register_static(&yauthz_info);
    /* TLS sessions sit below this folder and reach the objects through this hook. */
    ycrypto_tls_session_set_authz_func(yauthz_is_allowed_by_id);
}

module_init(yauthz_register_types, MODULE_INIT_OBJECT_TYPE)
