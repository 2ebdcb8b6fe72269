/*
 * JSON parser and conversions: the recursive-descent parser that turns the
 * tokens of one top-level value into a value tree, and the calls that take a
 * whole text and return one value. The input language is JSON plus
 * single-quoted strings, the escape \' and, when arguments are given, "%"
 * directives that interpolate the caller's native values:
 *
 *   %p  a YObject pointer; the tree takes over the caller's reference
 *   %i  int, as a boolean        %d  int
 *   %ld, %lld  int64_t           %u  unsigned    %lu, %llu  uint64_t
 *   %f  double                   %s  text, copied
 *
 * Decoded strings are modified UTF-8: U+0000 is stored as 0xC0 0x80, so a
 * string value never contains a NUL byte.
 */
#ifndef YOBJECT_JSON_PARSER_H
#define YOBJECT_JSON_PARSER_H

#include <stdarg.h>

#include <glib.h>

#include "util/error.h"
#include "yobject/ydict.h"
#include "yobject/yobject.h"

typedef struct JSONTokenQueue JSONTokenQueue;

/* Parses the queued tokens of one value; takes every token, even on failure. */
YObject *json_parser_parse(JSONTokenQueue *tokens, va_list *ap, Error **errp);

YObject *yobject_from_json(const char *string, Error **errp);
YObject *yobject_from_jsonv(const char *string, va_list *ap, Error **errp);

/* For templates fixed at build time: any failure aborts. */
YObject *yobject_from_jsonf_nofail(const char *string, ...) G_GNUC_PRINTF(1, 2);
YObject *yobject_from_vjsonf_nofail(const char *string, va_list ap) G_GNUC_PRINTF(1, 0);
YDict *ydict_from_jsonf_nofail(const char *string, ...) G_GNUC_PRINTF(1, 2);
YDict *ydict_from_vjsonf_nofail(const char *string, va_list ap) G_GNUC_PRINTF(1, 0);

#endif
