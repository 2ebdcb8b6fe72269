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
#include <vector>

#include "yapi/visitor.h"

/* A new recording visitor; freed with visit_free(). */
Visitor *recording_visitor_new(void);

/* Everything recorded so far. */
std::string recording_visitor_text(Visitor *v);

/*
 * The names of the values recorded at one nesting depth, in order: at depth
 * 1 the members of the top-level record (those of an alternate's embedded
 * record at 2). Presence questions, policy checks and steps through lists
 * are not values. For an output walk these are the keys written.
 */
std::vector<std::string> recording_visitor_members(Visitor *v, int depth = 1);

#endif
