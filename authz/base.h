/*
 * Authorization objects answer one question: may this identity (a user
 * name, an X.509 distinguished name) in? The abstract "authz" type defines
 * it; "authz-simple", "authz-list" and "authz-list-file" answer it. Callers
 * usually ask by the id of an object in the "objects" container:
 *
 *     Error *err = NULL;
 *     if (!yauthz_is_allowed_by_id("authz0", dname, &err)) {
 *         // refused, or err says why the question could not be asked
 *     }
 *
 * Objects are asked on the thread that owns the object tree.
 */
#ifndef AUTHZ_BASE_H
#define AUTHZ_BASE_H

#include "util/error.h"
#include "yom/object.h"

#define TYPE_YAUTHZ "authz"

typedef struct YAuthZ {
    Object parent_obj;
} YAuthZ;

typedef struct YAuthZClass {
    ObjectClass parent_class;
    bool (*is_allowed)(YAuthZ *authz, const char *identity, Error **errp);
} YAuthZClass;

#define YAUTHZ(obj) OBJECT_CHECK(YAuthZ, obj, TYPE_YAUTHZ)
#define YAUTHZ_CLASS(klass) OBJECT_CLASS_CHECK(YAuthZClass, klass, TYPE_YAUTHZ)
#define YAUTHZ_GET_CLASS(obj) OBJECT_GET_CLASS(YAuthZClass, obj, TYPE_YAUTHZ)

bool yauthz_is_allowed(YAuthZ *authz, const char *identity, Error **errp);
/* False with errp set when authzid names no authorization object. */
bool yauthz_is_allowed_by_id(const char *authzid, const char *identity, Error **errp);

#endif
