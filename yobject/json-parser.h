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

/* Messages of the parser; a syntax error reads "JSON parse error, " and one of these. */
#define JSON_MSG_PARSE_PREFIX "JSON parse error, %s"
#define JSON_MSG_PREMATURE_EOI "premature EOI"
#define JSON_MSG_EXPECTING_VALUE "expecting value"
#define JSON_MSG_DICT_SEPARATOR "expected separator in dict"
#define JSON_MSG_LIST_SEPARATOR "expected separator in list"
#define JSON_MSG_KEY_NOT_STRING "key is not a string in object"
#define JSON_MSG_MISSING_COLON "missing : in object pair"
#define JSON_MSG_MISSING_VALUE "Missing value in dict"
#define JSON_MSG_DUPLICATE_KEY "duplicate key"
#define JSON_MSG_INVALID_KEYWORD "invalid keyword '%s'"
#define JSON_MSG_INVALID_ESCAPE "invalid escape sequence in string"
#define JSON_MSG_INVALID_UNICODE "%.*s is not a valid Unicode character"
#define JSON_MSG_INTERP_IN_STRING "can't interpolate into string"
#define JSON_MSG_INVALID_UTF8 "invalid UTF-8 sequence in string"
#define JSON_MSG_INVALID_INTERP "invalid interpolation '%s'"
#define JSON_MSG_NO_VALUE "Expecting a JSON value"
#define JSON_MSG_TOO_MANY_VALUES "Expecting at most one JSON value"

#endif
