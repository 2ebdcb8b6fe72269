/*
 * What the object model's own files share and nobody else calls.
 */
#ifndef YOM_OBJECT_INTERNAL_H
#define YOM_OBJECT_INTERNAL_H

#include "yom/object.h"

/* Frees a record dropped from a property table; does not call its release hook. */
void object_property_free(gpointer data);

/* A new, empty property table that frees its records. */
GHashTable *object_property_table_new(void);

/* The "type" property of every object: a copy of its type name. */
char *object_get_type(Object *obj, Error **errp);

#endif
