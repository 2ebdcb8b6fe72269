/*
 * JSON streamer: collects the tokens of one top-level value from the lexer,
 * counting braces and brackets, enforces the size, count and nesting limits,
 * parses each complete value and delivers it (or an error) to a callback.
 * A message parser belongs to one thread.
 */
#ifndef YOBJECT_JSON_STREAMER_H
#define YOBJECT_JSON_STREAMER_H

#include <stdarg.h>
#include <stddef.h>

#include <glib.h>

#include "util/error.h"
#include "yobject/json-lexer.h"
#include "yobject/yobject.h"

/* One queued token; the text is stored inline, NUL-terminated. */
typedef struct JSONToken {
    JSONTokenType type;
    int x;
    int y;
    char str[];
} JSONToken;

/* Receives each top-level value or error; it owns both. */
typedef void JSONMessageEmit(void *opaque, YObject *json, Error *err);

typedef struct JSONMessageParser {
    JSONMessageEmit *emit;
    void *opaque;
    va_list *ap;            /* interpolation arguments, null when off */
    JSONLexer lexer;
    int brace_count;
    int bracket_count;
    GQueue tokens;
    size_t token_size;
} JSONMessageParser;

/* Limits on what one top-level value may pin. */
#define JSON_MAX_TOKEN_COUNT (2ull << 20)
#define JSON_MAX_NESTING 1024

/* Messages of the streamer. */
#define JSON_MSG_STRAY "JSON parse error, stray '%s'"
#define JSON_MSG_TOKEN_SIZE "JSON token size limit exceeded"
#define JSON_MSG_TOKEN_COUNT "JSON token count limit exceeded"
#define JSON_MSG_NESTING "JSON nesting depth limit exceeded"

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmit *emit,
                              void *opaque, va_list *ap);
void json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size);
void json_message_parser_flush(JSONMessageParser *parser);
void json_message_parser_destroy(JSONMessageParser *parser);

/* The lexer's sink: called once per token, with the token's text. */
void json_message_process_token(JSONLexer *lexer, const char *text, size_t len,
                                JSONTokenType type, int x, int y);

#endif
