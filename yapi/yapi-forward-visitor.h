/*
 * A visitor that passes every operation to a target visitor while renaming
 * one top-level member, so that a property can be read or written under
 * another name through the target. The target is not owned and must be an
 * input or output visitor.
 */
#ifndef YAPI_YAPI_FORWARD_VISITOR_H
#define YAPI_YAPI_FORWARD_VISITOR_H

#include "yapi/visitor.h"

/* Top-level member from becomes to; any other top-level name is missing. */
Visitor *visitor_forward_field(Visitor *target, const char *from, const char *to);

#endif
