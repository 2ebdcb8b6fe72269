/*
 * JSON parser: recursive descent over the token queue of one top-level
 * value. Recursion is bounded because the streamer never hands over a value
 * nested deeper than its limit. Only the first error of a parse counts; on
 * any failure the partly built tree is released.
 */
#include "yobject/json-parser.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/cutils.h"
#include "util/macros.h"
#include "util/unicode.h"
#include "yobject/json-messages.h"
#include "yobject/json-streamer.h"
#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

typedef struct JSONParserContext {
    Error *err;
    JSONToken *current;
    JSONTokenQueue *buf;
    va_list *ap;
    GString *scratch; /* decoded text of strings with escapes */
} JSONParserContext;

static YObject *parse_value(JSONParserContext *ctxt);

static void G_GNUC_PRINTF(2, 3) parse_error(JSONParserContext *ctxt, const char *msg, ...)
{
    va_list ap;
    char message[1024];

    if (ctxt->err) {
        return;
    }
    va_start(ap, msg);
    vsnprintf(message, sizeof(message), msg, ap);
    va_end(ap);
    error_setg(&ctxt->err, JSON_MSG_PARSE_PREFIX, message);
}

/* Taken tokens stay in the queue's chunks until the streamer clears it. */
static JSONToken *parser_context_pop_token(JSONParserContext *ctxt)
{
    ctxt->current = json_token_queue_pop(ctxt->buf);
    return ctxt->current;
}

static JSONToken *parser_context_peek_token(JSONParserContext *ctxt)
{
    return json_token_queue_peek(ctxt->buf);
}

/* Four hexadecimal digits of either case; -1 at the first other character. */
static int cvt4hex(const char *s)
{
    int value = 0;

    for (int i = 0; i < 4; i++) {
        int digit = g_ascii_xdigit_value(s[i]);
        if (digit < 0) {
            return -1;
        }
        value = (value << 4) | digit;
    }
    return value;
}

/*
 * Decodes a \u escape (and the low half of a surrogate pair) at ptr into
 * out; returns the number of escape characters consumed, or 0 after
 * reporting the escape as an invalid character.
 */
static int parse_unicode_escape(JSONParserContext *ctxt, const char *ptr, GString *out)
{
    int len = 6;
    int cp = cvt4hex(ptr + 2);

    if (cp >= 0xD800 && cp <= 0xDBFF && ptr[6] == '\\' && ptr[7] == 'u') {
        int low = cvt4hex(ptr + 8);
        len = 12;
        cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF)
                                            : -1;
    }
    /* Encoding refuses lone surrogates, noncharacters and bad digits (-1). */
    char buf[8];
    int n = mod_utf8_encode(buf, sizeof(buf), cp);
    if (n < 0) {
        parse_error(ctxt, JSON_MSG_INVALID_UNICODE, len, ptr);
        return 0;
    }
    g_string_append_len(out, buf, n);
    return len;
}

static char json_escape_char(char c)
{
    switch (c) {
    case '"':
    case '\'':
    case '/':
    case '\\':
        return c;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return 0;
    }
}

static bool json_plain_byte(const JSONParserContext *ctxt, unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '\\' && (c != '%' || !ctxt->ap);
}

/*
 * Decodes a quoted string token into *text and *len: a string without
 * escapes is its own token text, anything else is decoded into the
 * context's scratch buffer. Either stays valid until the next token is
 * decoded. The lexer guarantees the token ends with its opening quote
 * character, unescaped, so the walk stops there.
 */
static bool decode_string(JSONParserContext *ctxt, JSONToken *token, const char **text,
                          size_t *len)
{
    const char *ptr = token->str;
    char quote = *ptr++;
    const char *end = ptr + strlen(ptr) - 1;
    const char *start = ptr;
    GString *str = ctxt->scratch;

    assert(quote == '"' || quote == '\'');
    while (ptr < end && json_plain_byte(ctxt, *ptr)) {
        ptr++;
    }
    if (ptr == end) {
        *text = start;
        *len = end - start;
        return true;
    }

    g_string_truncate(str, 0);
    g_string_append_len(str, start, ptr - start);
    while (ptr < end) {
        if (*ptr == '\\') {
            if (ptr[1] == 'u') {
                int n = parse_unicode_escape(ctxt, ptr, str);
                if (!n) {
                    return false;
                }
                ptr += n;
            } else {
                char c = json_escape_char(ptr[1]);
                if (!c) {
                    parse_error(ctxt, JSON_MSG_INVALID_ESCAPE);
                    return false;
                }
                g_string_append_c(str, c);
                ptr += 2;
            }
        } else if (*ptr == '%' && ctxt->ap) {
            if (ptr[1] != '%') {
                parse_error(ctxt, JSON_MSG_INTERP_IN_STRING);
                return false;
            }
            g_string_append_c(str, '%');
            ptr += 2;
        } else if ((unsigned char)*ptr < 0x80) {
            g_string_append_c(str, *ptr++);
        } else {
            /* A valid sequence re-encodes to the very same bytes, so copy them. */
            const char *seq_end;
            if (mod_utf8_codepoint(ptr, 6, &seq_end) < 0) {
                parse_error(ctxt, JSON_MSG_INVALID_UTF8);
                return false;
            }
            g_string_append_len(str, ptr, seq_end - ptr);
            ptr = seq_end;
        }

        const char *run = ptr;
        while (ptr < end && json_plain_byte(ctxt, *ptr)) {
            ptr++;
        }
        g_string_append_len(str, run, ptr - run);
    }
    *text = str->str;
    *len = str->len;
    return true;
}

/*
 * An integer token is -?(0|[1-9][0-9]*): signed when it fits, else unsigned
 * when it is not negative and fits, else a double.
 */
static YObject *parse_integer(const char *text)
{
    const char *digits = text + (text[0] == '-');
    size_t ndigits = strlen(digits);

    /* Up to 18 digits always fit: skip the general conversion on the common path. */
    if (ndigits <= 18) {
        int64_t value = 0;
        for (const char *p = digits; *p; p++) {
            value = value * 10 + (*p - '0');
        }
        return YOBJECT(ynum_from_int(digits == text ? value : -value));
    }

    int64_t i64;
    int ret = yova_strtoi64(text, nullptr, 10, &i64);
    if (ret == 0) {
        return YOBJECT(ynum_from_int(i64));
    }
    assert(ret == -ERANGE);
    if (text[0] != '-') {
        uint64_t u64;
        ret = yova_strtou64(text, nullptr, 10, &u64);
        if (ret == 0) {
            return YOBJECT(ynum_from_uint(u64));
        }
        assert(ret == -ERANGE);
    }
    return YOBJECT(ynum_from_double(strtod(text, nullptr)));
}

static YObject *parse_literal(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);

    assert(token);
    switch (token->type) {
    case JSON_STRING: {
        const char *text;
        size_t len;
        if (!decode_string(ctxt, token, &text, &len)) {
            return nullptr;
        }
        return YOBJECT(ystring_from_substr(text, 0, len));
    }
    case JSON_INTEGER:
        return parse_integer(token->str);
    case JSON_FLOAT:
        return YOBJECT(ynum_from_double(strtod(token->str, nullptr)));
    default:
        abort();
    }
}

static YObject *parse_keyword(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);

    assert(token && token->type == JSON_KEYWORD);
    if (!strcmp(token->str, "true")) {
        return YOBJECT(ybool_from_bool(true));
    }
    if (!strcmp(token->str, "false")) {
        return YOBJECT(ybool_from_bool(false));
    }
    if (!strcmp(token->str, "null")) {
        return YOBJECT(ynull());
    }
    parse_error(ctxt, JSON_MSG_INVALID_KEYWORD, token->str);
    return nullptr;
}

static YObject *parse_interpolation(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);
    va_list *ap = ctxt->ap;

    assert(token && token->type == JSON_INTERP && ap);
    const char *d = token->str;
    if (!strcmp(d, "%p")) {
        return va_arg(*ap, YObject *);
    } else if (!strcmp(d, "%i")) {
        return YOBJECT(ybool_from_bool(va_arg(*ap, int)));
    } else if (!strcmp(d, "%d")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, int)));
    } else if (!strcmp(d, "%ld")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, long)));
    } else if (!strcmp(d, "%lld")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, long long)));
    } else if (!strcmp(d, "%u")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned int)));
    } else if (!strcmp(d, "%lu")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned long)));
    } else if (!strcmp(d, "%llu")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned long long)));
    } else if (!strcmp(d, "%f")) {
        return YOBJECT(ynum_from_double(va_arg(*ap, double)));
    } else if (!strcmp(d, "%s")) {
        return YOBJECT(ystring_from_str(va_arg(*ap, const char *)));
    }
    parse_error(ctxt, JSON_MSG_INVALID_INTERP, d);
    return nullptr;
}

/*
 * The key of a pair, or false after an error. A string token is decoded
 * straight into the key, which borrows the token's text unless it held
 * escapes; then, like a key from anything else, it is copied into *owned,
 * since parsing the value reuses the decoding buffer. Anything but a string
 * token goes through parse_value so that the first error is the one a
 * nested value reports.
 */
static bool parse_key(JSONParserContext *ctxt, const char **key, size_t *len, char **owned)
{
    JSONToken *token = parser_context_peek_token(ctxt);

    if (!token) {
        parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
        return false;
    }
    if (token->type == JSON_STRING) {
        if (!decode_string(ctxt, parser_context_pop_token(ctxt), key, len)) {
            return false;
        }
        if (*key == ctxt->scratch->str) {
            *key = *owned = g_strndup(*key, *len);
        }
        return true;
    }
    YRef<YObject> key_obj(parse_value(ctxt));
    YString *key_str = yobject_to<YString>(key_obj.get());
    if (!key_str) {
        parse_error(ctxt, JSON_MSG_KEY_NOT_STRING);
        return false;
    }
    *key = *owned = g_strdup(ystring_get_str(key_str));
    *len = strlen(*key);
    return true;
}

static bool parse_pair(JSONParserContext *ctxt, YDict *dict)
{
    g_autofree char *owned = nullptr;
    const char *key;
    size_t len;
    JSONToken *token;

    if (!parse_key(ctxt, &key, &len, &owned)) {
        return false;
    }
    token = parser_context_pop_token(ctxt);
    if (!token) {
        parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
        return false;
    }
    if (token->type != JSON_COLON) {
        parse_error(ctxt, JSON_MSG_MISSING_COLON);
        return false;
    }

    YObject *value = parse_value(ctxt);
    if (!value) {
        parse_error(ctxt, JSON_MSG_MISSING_VALUE);
        return false;
    }
    if (!ydict_put_new_key(dict, key, len, value)) {
        yobject_unref(value);
        parse_error(ctxt, JSON_MSG_DUPLICATE_KEY);
        return false;
    }
    return true;
}

static YObject *parse_object(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);
    YRef<YDict> dict(ydict_new());

    assert(token && token->type == JSON_LCURLY);
    token = parser_context_peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
        return nullptr;
    }
    if (token->type == JSON_RCURLY) {
        parser_context_pop_token(ctxt);
        return YOBJECT(dict.release());
    }
    if (!parse_pair(ctxt, dict.get())) {
        return nullptr;
    }
    for (;;) {
        token = parser_context_pop_token(ctxt);
        if (!token) {
            parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
            return nullptr;
        }
        if (token->type == JSON_RCURLY) {
            return YOBJECT(dict.release());
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, JSON_MSG_DICT_SEPARATOR);
            return nullptr;
        }
        if (!parse_pair(ctxt, dict.get())) {
            return nullptr;
        }
    }
}

static YObject *parse_array(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_pop_token(ctxt);
    YRef<YList> list(ylist_new());

    assert(token && token->type == JSON_LSQUARE);
    token = parser_context_peek_token(ctxt);
    if (!token) {
        parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
        return nullptr;
    }
    if (token->type == JSON_RSQUARE) {
        parser_context_pop_token(ctxt);
        return YOBJECT(list.release());
    }
    for (;;) {
        YObject *value = parse_value(ctxt);
        if (!value) {
            parse_error(ctxt, JSON_MSG_EXPECTING_VALUE);
            return nullptr;
        }
        ylist_append_obj(list.get(), value);

        token = parser_context_pop_token(ctxt);
        if (!token) {
            parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
            return nullptr;
        }
        if (token->type == JSON_RSQUARE) {
            return YOBJECT(list.release());
        }
        if (token->type != JSON_COMMA) {
            parse_error(ctxt, JSON_MSG_LIST_SEPARATOR);
            return nullptr;
        }
    }
}

static YObject *parse_value(JSONParserContext *ctxt)
{
    JSONToken *token = parser_context_peek_token(ctxt);

    if (!token) {
        parse_error(ctxt, JSON_MSG_PREMATURE_EOI);
        return nullptr;
    }
    switch (token->type) {
    case JSON_LCURLY:
        return parse_object(ctxt);
    case JSON_LSQUARE:
        return parse_array(ctxt);
    case JSON_INTERP:
        return parse_interpolation(ctxt);
    case JSON_INTEGER:
    case JSON_FLOAT:
    case JSON_STRING:
        return parse_literal(ctxt);
    case JSON_KEYWORD:
        return parse_keyword(ctxt);
    default:
        parse_error(ctxt, JSON_MSG_EXPECTING_VALUE);
        return nullptr;
    }
}

YObject *json_parser_parse(JSONTokenQueue *tokens, va_list *ap, Error **errp)
{
    JSONParserContext ctxt = {.err = nullptr,
                              .current = nullptr,
                              .buf = tokens,
                              .ap = ap,
                              .scratch = g_string_new(nullptr)};
    YObject *result = parse_value(&ctxt);

    g_string_free(ctxt.scratch, TRUE);
    assert(ctxt.err || json_token_queue_is_empty(ctxt.buf));
    error_propagate(errp, ctxt.err);
    while (parser_context_pop_token(&ctxt)) {
        /* drop what a failed parse left */
    }
    return result;
}

typedef struct JSONParsingState {
    JSONMessageParser parser;
    YObject *result;
    Error *err;
} JSONParsingState;

static void consume_json(void *opaque, YObject *json, Error *err)
{
    JSONParsingState *s = (JSONParsingState *)opaque;

    assert(!json != !err);
    assert(!s->result || !s->err);

    if (s->result) {
        yobject_unref(s->result);
        s->result = nullptr;
        error_setg(&s->err, JSON_MSG_TOO_MANY_VALUES);
    }
    if (s->err) {
        yobject_unref(json);
        error_free(err);
        return;
    }
    s->result = json;
    s->err = err;
}

YObject *yobject_from_jsonv(const char *string, va_list *ap, Error **errp)
{
    JSONParsingState state = {};

    json_message_parser_init(&state.parser, consume_json, &state, ap);
    json_message_parser_feed(&state.parser, string, strlen(string));
    json_message_parser_flush(&state.parser);
    json_message_parser_destroy(&state.parser);

    if (!state.result && !state.err) {
        error_setg(&state.err, JSON_MSG_NO_VALUE);
    }
    error_propagate(errp, state.err);
    return state.result;
}

YObject *yobject_from_json(const char *string, Error **errp)
{
    return yobject_from_jsonv(string, nullptr, errp);
}

YObject *yobject_from_vjsonf_nofail(const char *string, va_list ap)
{
    va_list ap_copy;
    YObject *obj;

    /* The parser needs the address of a va_list it may advance. */
    va_copy(ap_copy, ap);
    obj = yobject_from_jsonv(string, &ap_copy, &error_abort);
    va_end(ap_copy);

    assert(obj);
    return obj;
}

YObject *yobject_from_jsonf_nofail(const char *string, ...)
{
    va_list ap;
    YObject *obj;

    va_start(ap, string);
    obj = yobject_from_vjsonf_nofail(string, ap);
    va_end(ap);
    return obj;
}

YDict *ydict_from_vjsonf_nofail(const char *string, va_list ap)
{
    YDict *ydict = yobject_to<YDict>(yobject_from_vjsonf_nofail(string, ap));

    assert(ydict);
    return ydict;
}

YDict *ydict_from_jsonf_nofail(const char *string, ...)
{
    va_list ap;
    YDict *ydict;

    va_start(ap, string);
    ydict = ydict_from_vjsonf_nofail(string, ap);
    va_end(ap);
    return ydict;
}
