/*
 * The texts the JSON streamer and parser report, shared with their tests.
 */
#ifndef YOBJECT_JSON_MESSAGES_H
#define YOBJECT_JSON_MESSAGES_H

/* The streamer's: stray input and the limits it enforces. */
inline constexpr char JSON_MSG_STRAY[] = "JSON parse error, stray '%s'";
inline constexpr char JSON_MSG_TOKEN_SIZE[] = "JSON token size limit exceeded";
inline constexpr char JSON_MSG_TOKEN_COUNT[] = "JSON token count limit exceeded";
inline constexpr char JSON_MSG_NESTING[] = "JSON nesting depth limit exceeded";

/* The parser's: a syntax error is JSON_MSG_PARSE_PREFIX filled with one of the others. */
inline constexpr char JSON_MSG_PARSE_PREFIX[] = "JSON parse error, %s";
inline constexpr char JSON_MSG_PREMATURE_EOI[] = "premature EOI";
/* Also covers a trailing comma: in [1,] the closing bracket reaches parse_value, which cannot
   start a value with it. */
inline constexpr char JSON_MSG_EXPECTING_VALUE[] = "expecting value";
inline constexpr char JSON_MSG_DICT_SEPARATOR[] = "expected separator in dict";
inline constexpr char JSON_MSG_LIST_SEPARATOR[] = "expected separator in list";
inline constexpr char JSON_MSG_KEY_NOT_STRING[] = "key is not a string in object";
inline constexpr char JSON_MSG_MISSING_COLON[] = "missing : in object pair";
/* Seen only when parse_value returns null without an error, as for %p with a null pointer; {"a":}
   already reports "expecting value", and the first error wins. */
inline constexpr char JSON_MSG_MISSING_VALUE[] = "Missing value in dict";
inline constexpr char JSON_MSG_DUPLICATE_KEY[] = "duplicate key";
/* A very long keyword is truncated by parse_error's 1024-byte buffer. */
inline constexpr char JSON_MSG_INVALID_KEYWORD[] = "invalid keyword '%s'";
inline constexpr char JSON_MSG_INVALID_ESCAPE[] = "invalid escape sequence in string";
inline constexpr char JSON_MSG_INVALID_UNICODE[] = "%.*s is not a valid Unicode character";
/* Raised only when parsing with arguments, where %% stands for a literal percent sign. */
inline constexpr char JSON_MSG_INTERP_IN_STRING[] = "can't interpolate into string";
inline constexpr char JSON_MSG_INVALID_UTF8[] = "invalid UTF-8 sequence in string";
inline constexpr char JSON_MSG_INVALID_INTERP[] = "invalid interpolation '%s'";
/* Used without the parse prefix, when input such as blank text yields neither value nor error. */
inline constexpr char JSON_MSG_NO_VALUE[] = "Expecting a JSON value";
inline constexpr char JSON_MSG_TOO_MANY_VALUES[] = "Expecting at most one JSON value";

#endif
