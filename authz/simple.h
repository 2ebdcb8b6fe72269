/*
 * "authz-simple": allows exactly one identity, compared byte for byte.
 */
#ifndef AUTHZ_SIMPLE_H
#define AUTHZ_SIMPLE_H

#include "authz/base.h"

#define TYPE_YAUTHZ_SIMPLE "authz-simple"

typedef struct YAuthZSimple {
    YAuthZ parent_obj;
    char *identity;
} YAuthZSimple;

#define YAUTHZ_SIMPLE(obj) OBJECT_CHECK(YAuthZSimple, obj, TYPE_YAUTHZ_SIMPLE)

/* A new object filed under "objects" as id, or null with errp set. */
YAuthZSimple *yauthz_simple_new(const char *id, const char *identity, Error **errp);

#endif
