/*
 * JSON streamer. Tokens of the current top-level value are queued until the
 * brace and bracket counts return to zero (or one goes negative), then the
 * queue is parsed as a whole. Every top-level value, or every failure,
 * produces exactly one callback, after which the streamer starts afresh;
 * nothing a peer sends can stop the stream.
 */
#include "yobject/json-streamer.h"

#include <string.h>

#include "util/macros.h"
#include "yobject/json-messages.h"
#include "yobject/json-parser.h"

/* Room for a few thousand typical tokens; a bigger token gets a chunk of its own. */
#define JSON_TOKEN_CHUNK_SIZE (64 << 10)

// Tokens are copied into a chain of chunks: a push appends at the last chunk, while peek and pop
// move a read position and free nothing. The lexer hands each token to json_message_process_token,
// which updates the counts, checks the limits, queues the token, and then either waits for more or
// parses the queue. Finished values and failures both leave through out_emit, which resets the
// collecting state before it calls emit.
struct JSONTokenChunk {
    JSONTokenChunk *next;
    size_t used;
    size_t size;
    alignas(JSONToken) char data[];
};

static size_t json_token_record_size(size_t len)
{
    // The extra byte holds the terminating NUL, and rounding keeps the next record aligned. With a
    // 12-byte header and 4-byte alignment, a 5-character token needs 18 bytes and takes 20.
    return ROUND_UP(sizeof(JSONToken) + len + 1, alignof(JSONToken));
}

void json_token_queue_init(JSONTokenQueue *queue)
{
    *queue = {};
}

static JSONTokenChunk *json_token_chunk_new(size_t size)
{
    JSONTokenChunk *chunk = (JSONTokenChunk *)g_malloc(sizeof(JSONTokenChunk) + size);

    chunk->next = nullptr;
    chunk->used = 0;
    chunk->size = size;
    return chunk;
}

void json_token_queue_push(JSONTokenQueue *queue, JSONTokenType type, int x, int y,
                           const char *text, size_t len)
{
    size_t need = json_token_record_size(len);
    JSONTokenChunk *chunk = queue->last;

    // A record never spans two chunks, so when the rest of the last chunk is too small it stays
    // unused and a new chunk is linked.
    if (!chunk || chunk->size - chunk->used < need) {
        JSONTokenChunk *fresh = json_token_chunk_new(MAX(need, (size_t)JSON_TOKEN_CHUNK_SIZE));
        if (chunk) {
            chunk->next = fresh;
        } else {
            queue->first = fresh;
        }
        queue->last = chunk = fresh;
    }
    // The first push after an init or a clear points the reader at the record about to be written,
    // so this must come before used advances.
    if (!queue->read_chunk) {
        queue->read_chunk = chunk;
        queue->read_off = chunk->used;
    }

    JSONToken *token = (JSONToken *)(chunk->data + chunk->used);
    token->type = type;
    token->x = x;
    token->y = y;
    memcpy(token->str, text, len);
    token->str[len] = '\0';
    chunk->used += need;
    queue->length++;
    queue->newest = token;
}

JSONToken *json_token_queue_peek(JSONTokenQueue *queue)
{
    if (!queue->length) {
        return nullptr;
    }
    // The reader has consumed all that was written to this chunk. As length is not zero, another
    // token exists and must lie in the next chunk, so next is not null here.
    if (queue->read_off == queue->read_chunk->used) {
        queue->read_chunk = queue->read_chunk->next;
        queue->read_off = 0;
    }
    return (JSONToken *)(queue->read_chunk->data + queue->read_off);
}

JSONToken *json_token_queue_pop(JSONTokenQueue *queue)
{
    JSONToken *token = json_token_queue_peek(queue);

    if (token) {
        // The step is recomputed from the stored text, so it matches the size used by the push
        // only if the text holds no NUL byte.
        queue->read_off += json_token_record_size(strlen(token->str));
        queue->length--;
    }
    return token;
}

void json_token_queue_clear(JSONTokenQueue *queue)
{
    JSONTokenChunk *keep = queue->first;

    // Only a first chunk of the usual size is kept; one made for an oversized token would
    // otherwise stay pinned between values.
    if (keep && keep->size != JSON_TOKEN_CHUNK_SIZE) {
        keep = nullptr;
    }
    for (JSONTokenChunk *c = queue->first, *next; c; c = next) {
        next = c->next;
        if (c != keep) {
            g_free(c);
        }
    }
    if (keep) {
        keep->next = nullptr;
        keep->used = 0;
    }
    *queue = {};
    // read_chunk stays null, which makes the next push set the reader up again.
    queue->first = queue->last = keep;
}

void json_token_queue_destroy(JSONTokenQueue *queue)
{
    json_token_queue_clear(queue);
    g_free(queue->first);
    *queue = {};
}

void json_message_process_token(JSONLexer *lexer, const char *text, size_t len,
                                JSONTokenType type, int x, int y)
{
    JSONMessageParser *parser = container_of(lexer, JSONMessageParser, lexer);
    YObject *json = nullptr;
    Error *err = nullptr;

    switch (type) {
    case JSON_LCURLY:
        parser->brace_count++;
        break;
    case JSON_RCURLY:
        parser->brace_count--;
        break;
    case JSON_LSQUARE:
        parser->bracket_count++;
        break;
    case JSON_RSQUARE:
        parser->bracket_count--;
        break;
    case JSON_ERROR: {
        /* The text may hold a NUL byte; the report shows what precedes it. */
        g_autofree char *stray = g_strndup(text, len);
        error_setg(&err, JSON_MSG_STRAY, stray);
        goto out_emit;
    }
    case JSON_END:
        // An end with nothing queued gives no callback; otherwise an unfinished value is still
        // waiting and goes to the parser as it stands.
        if (json_token_queue_is_empty(&parser->tokens)) {
            return;
        }
        json = json_parser_parse(&parser->tokens, parser->ap, &err);
        goto out_emit;
    default:
        break;
    }

    // The limits are checked before the push, so a token that exceeds one is never stored. The
    // total counts text bytes only, not record headers or padding.
    if (parser->token_size + len + 1 > JSON_MAX_TOKEN_SIZE) {
        error_setg(&err, JSON_MSG_TOKEN_SIZE);
        goto out_emit;
    }
    if (parser->tokens.length + 1 > JSON_MAX_TOKEN_COUNT) {
        error_setg(&err, JSON_MSG_TOKEN_COUNT);
        goto out_emit;
    }
    // Braces and brackets share one limit: 1024 open containers pass, and opening one more fails.
    if (parser->brace_count + parser->bracket_count > JSON_MAX_NESTING) {
        error_setg(&err, JSON_MSG_NESTING);
        goto out_emit;
    }

    json_token_queue_push(&parser->tokens, type, x, y, text, len);
    parser->token_size += len;

    // More tokens are awaited only while one count is positive and neither is negative. After "["
    // the counts are 0 and 1, so it waits; "[}" gives -1 and 1 and is parsed at once, as is a lone
    // scalar with 0 and 0.
    if (parser->brace_count > 0 || parser->bracket_count > 0) {
        if (parser->brace_count >= 0 && parser->bracket_count >= 0) {
            return;
        }
    }
    json = json_parser_parse(&parser->tokens, parser->ap, &err);

out_emit:
    parser->brace_count = 0;
    parser->bracket_count = 0;
    json_token_queue_clear(&parser->tokens);
    parser->token_size = 0;
    parser->emit(parser->opaque, json, err);
}

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmit *emit, void *opaque,
                              va_list *ap)
{
    parser->emit = emit;
    parser->opaque = opaque;
    parser->ap = ap;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    json_token_queue_init(&parser->tokens);
    parser->token_size = 0;
    json_lexer_init(&parser->lexer, ap != nullptr);
}

void json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size)
{
    json_lexer_feed(&parser->lexer, buffer, size);
}

void json_message_parser_flush(JSONMessageParser *parser)
{
    json_lexer_flush(&parser->lexer);
    assert(json_token_queue_is_empty(&parser->tokens));
}

void json_message_parser_destroy(JSONMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_token_queue_destroy(&parser->tokens);
}
