/*
 * The input visitor over a dynamic value tree: builds schema records from
 * the values it finds. The keyval flavour reads trees made from key-value
 * text, whose scalars are all strings, and parses each one by the type of
 * the member it is read into.
 *
 * Messages name the offending member by its full path: a[2].b in the plain
 * flavour, a.2.b in the keyval flavour.
 */
#ifndef YAPI_YOBJECT_INPUT_VISITOR_H
#define YAPI_YOBJECT_INPUT_VISITOR_H

#include "yapi/visitor.h"

/* Reads obj, which must be given; the visitor takes its own reference. */
Visitor *yobject_input_visitor_new(YObject *obj);
Visitor *yobject_input_visitor_new_keyval(YObject *obj);

/*
 * Text starting with '{' is one JSON object, read by the plain flavour; any
 * other text is key-value text (with implied_key for a leading bare value),
 * read by the keyval flavour. Null with errp set when the text does not
 * parse. The visitor owns the tree.
 */
Visitor *yobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp);

#endif
