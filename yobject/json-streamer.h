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

/*
 * The tokens of the value being collected, stored back to back in chunks:
 * each token is copied once, text included, and a parser that has seen one
 * value queues the next without allocating. Taken tokens stay valid until
 * the queue is cleared.
 */
typedef struct JSONTokenChunk JSONTokenChunk;

typedef struct JSONTokenQueue {
    JSONTokenChunk *first;
    JSONTokenChunk *last;
    JSONTokenChunk *read_chunk;
    size_t read_off;
    size_t length; /* queued and not yet taken */
    JSONToken *newest;
} JSONTokenQueue;

void json_token_queue_init(JSONTokenQueue *queue);
void json_token_queue_push(JSONTokenQueue *queue, JSONTokenType type, int x, int y,
                           const char *text, size_t len);
JSONToken *json_token_queue_peek(JSONTokenQueue *queue);
JSONToken *json_token_queue_pop(JSONTokenQueue *queue);
/* Drops every token; keeps one chunk of the usual size for the next value. */
void json_token_queue_clear(JSONTokenQueue *queue);
void json_token_queue_destroy(JSONTokenQueue *queue);

inline bool json_token_queue_is_empty(const JSONTokenQueue *queue)
{
    return queue->length == 0;
}

/* Receives each top-level value or error; it owns both. */
typedef void JSONMessageEmit(void *opaque, YObject *json, Error *err);

typedef struct JSONMessageParser {
    JSONMessageEmit *emit;
    void *opaque;
    va_list *ap; /* interpolation arguments, null when off */
    JSONLexer lexer;
    int brace_count;
    int bracket_count;
    JSONTokenQueue tokens;
    size_t token_size;
} JSONMessageParser;

/* Limits on what one top-level value may pin. */
#define JSON_MAX_TOKEN_COUNT (2ull << 20)
#define JSON_MAX_NESTING 1024

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmit *emit, void *opaque,
                              va_list *ap);
void json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size);
void json_message_parser_flush(JSONMessageParser *parser);
void json_message_parser_destroy(JSONMessageParser *parser);

/* The lexer's sink: called once per token, with the token's text. */
void json_message_process_token(JSONLexer *lexer, const char *text, size_t len,
                                JSONTokenType type, int x, int y);

#endif
