/*
 * The deallocation visitor: a visit with it frees a schema value. Every
 * generated deallocator is such a visit.
 */
#ifndef YAPI_YAPI_DEALLOC_VISITOR_H
#define YAPI_YAPI_DEALLOC_VISITOR_H

#include "yapi/visitor.h"

Visitor *yapi_dealloc_visitor_new(void);

#endif
