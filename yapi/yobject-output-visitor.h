/*
 * The output visitor: turns a schema record into a dynamic value tree.
 * Created bound to the caller's result pointer, it is filled by one
 * top-level visit and hands the tree over once, on visit_complete().
 */
#ifndef YAPI_YOBJECT_OUTPUT_VISITOR_H
#define YAPI_YOBJECT_OUTPUT_VISITOR_H

#include "yapi/visitor.h"

/* Sets *result to null; visit_complete(v, result) stores the tree there. */
Visitor *yobject_output_visitor_new(YObject **result);

#endif
