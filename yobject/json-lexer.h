/*
 * JSON lexer: a table-driven state machine that turns bytes into tokens and
 * hands each one to the streamer (json_message_process_token). Besides
 * standard JSON it accepts single-quoted strings and, when interpolation is
 * enabled, "%" directives. A lexer belongs to one thread.
 */
#ifndef YOBJECT_JSON_LEXER_H
#define YOBJECT_JSON_LEXER_H

#include <stddef.h>

#include <glib.h>

typedef enum JSONTokenType {
    JSON_ERROR = 0, /* lexical error; the text is the rejected input */
    JSON_MIN = 100, /* above every lexer state */
    JSON_LCURLY = JSON_MIN,
    JSON_RCURLY,
    JSON_LSQUARE,
    JSON_RSQUARE,
    JSON_COLON,
    JSON_COMMA,
    JSON_INTEGER,
    JSON_FLOAT,
    JSON_KEYWORD,
    JSON_STRING,
    JSON_INTERP,
    JSON_END, /* end of input, sent only by a flush */
    JSON_MAX = JSON_END,
} JSONTokenType;

typedef struct JSONLexer {
    int start_state;
    int state;
    GString *token; /* text of the token being built */
    int x;          /* column: characters since the last line feed */
    int y;          /* line: line feeds seen */
} JSONLexer;

/* The lexer cuts off a single token longer than this. */
#define JSON_MAX_TOKEN_SIZE (64ull << 20)

void json_lexer_init(JSONLexer *lexer, bool enable_interpolation);
void json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size);
/* One byte at a time, as json_lexer_feed would take it; see json_lexer_flush for flush mode. */
void json_lexer_feed_char(JSONLexer *lexer, char ch, bool flush);
void json_lexer_flush(JSONLexer *lexer);
void json_lexer_destroy(JSONLexer *lexer);

#endif
