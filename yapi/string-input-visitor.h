/*
 * The string input visitor: reads one scalar from a line of text, or a list
 * of integers written as values and ranges ("1-3,5"). Structures, string
 * lists and lists of anything but integers are not supported.
 */
#ifndef YAPI_STRING_INPUT_VISITOR_H
#define YAPI_STRING_INPUT_VISITOR_H

#include "yapi/visitor.h"

/* A range "N-M" of a list holds at most this many values. */
#define STRING_INPUT_RANGE_MAX 65536

/* The text belongs to the caller and must outlive the visitor. */
Visitor *string_input_visitor_new(const char *str);

#endif
