/*
 * A visitor for tests that walks an existing record like an output visitor
 * and writes down every operation the generated code calls, with member
 * names and values, one line each, indented by nesting:
 *
 *     start_struct (null)
 *       str id = "job0"
 *       optional error = false
 *       check_struct
 *     end_struct
 *
 * Golden listings of these lines pin the visit order and the member types
 * of every schema type.
 */
#ifndef TESTS_SUPPORT_RECORDING_VISITOR_H
#define TESTS_SUPPORT_RECORDING_VISITOR_H

#include <string>

#include "yapi/visitor.h"

/* A new recording visitor; freed with visit_free(). */
Visitor *recording_visitor_new(void);

/* Everything recorded so far. */
std::string recording_visitor_text(Visitor *v);

#endif
