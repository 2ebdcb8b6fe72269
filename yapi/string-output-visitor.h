/*
 * The string output visitor: prints one scalar, or a list, as one line of
 * text. Integer lists print as sorted ranges ("1-3,5"); other lists join
 * their elements with ", "; structures print as "<omitted>". In human form
 * integers add their hexadecimal form, sizes their human-readable size and
 * strings their quotes. Arbitrary values cannot be printed.
 */
#ifndef YAPI_STRING_OUTPUT_VISITOR_H
#define YAPI_STRING_OUTPUT_VISITOR_H

#include "yapi/visitor.h"

/* Sets *result to null; visit_complete(v, result) stores the text there (g_free). */
Visitor *string_output_visitor_new(bool human, char **result);

#endif
