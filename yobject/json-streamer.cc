/*
 * JSON streamer. Tokens of the current top-level value are queued until the
 * brace and bracket counts return to zero (or one goes negative), then the
 * queue is parsed as a whole. Every top-level value, or every failure,
 * produces exactly one callback, after which the streamer starts afresh;
 * nothing a peer sends can stop the stream.
 */
#include "yobject/json-streamer.h"

#include <string.h>

#include "util/osdep.h"
#include "yobject/json-parser.h"

static void json_message_free_tokens(JSONMessageParser *parser)
{
    JSONToken *token;

    while ((token = (JSONToken *)g_queue_pop_head(&parser->tokens))) {
        g_free(token);
    }
}

static JSONToken *json_token_new(JSONTokenType type, int x, int y, const char *text, size_t len)
{
    JSONToken *token = (JSONToken *)g_malloc(sizeof(JSONToken) + len + 1);

    token->type = type;
    token->x = x;
    token->y = y;
    memcpy(token->str, text, len);
    token->str[len] = '\0';
    return token;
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
        if (g_queue_is_empty(&parser->tokens)) {
            return;
        }
        json = json_parser_parse(&parser->tokens, parser->ap, &err);
        goto out_emit;
    default:
        break;
    }

    if (parser->token_size + len + 1 > JSON_MAX_TOKEN_SIZE) {
        error_setg(&err, JSON_MSG_TOKEN_SIZE);
        goto out_emit;
    }
    if (g_queue_get_length(&parser->tokens) + 1 > JSON_MAX_TOKEN_COUNT) {
        error_setg(&err, JSON_MSG_TOKEN_COUNT);
        goto out_emit;
    }
    if (parser->brace_count + parser->bracket_count > JSON_MAX_NESTING) {
        error_setg(&err, JSON_MSG_NESTING);
        goto out_emit;
    }

    g_queue_push_tail(&parser->tokens, json_token_new(type, x, y, text, len));
    parser->token_size += len;

    if (parser->brace_count > 0 || parser->bracket_count > 0) {
        if (parser->brace_count >= 0 && parser->bracket_count >= 0) {
            return;
        }
    }
    json = json_parser_parse(&parser->tokens, parser->ap, &err);

out_emit:
    parser->brace_count = 0;
    parser->bracket_count = 0;
    json_message_free_tokens(parser);
    parser->token_size = 0;
    parser->emit(parser->opaque, json, err);
}

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmit *emit,
                              void *opaque, va_list *ap)
{
    parser->emit = emit;
    parser->opaque = opaque;
    parser->ap = ap;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    g_queue_init(&parser->tokens);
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
    assert(g_queue_is_empty(&parser->tokens));
}

void json_message_parser_destroy(JSONMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_message_free_tokens(parser);
}
