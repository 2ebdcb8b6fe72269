/*
 * JSON lexer. The transition table has one row per state and one entry per
 * byte value; an entry is the next state or a complete token type, and the
 * LOOKAHEAD flag on an entry means the byte is not consumed but examined
 * again in the next state. Token types start at 100 so they never collide
 * with the state numbers 0 to 17.
 *
 * The text of the token being built is always a contiguous run of consumed
 * input bytes, so within one feed call it is tracked as a pointer into the
 * caller's buffer and only copied into lexer->token when the token spans
 * feed calls. Tokens reach the streamer exactly as if every byte had been
 * appended one at a time.
 */
#include "yobject/json-lexer.h"

#include <assert.h>
#include <stdint.h>

#include <array>

#include "util/macros.h"
#include "yobject/json-streamer.h"

enum json_lexer_state {
    LEX_ERROR = 0,
    LEX_RECOVERY = 1,
    LEX_DQ_ESCAPE = 2,
    LEX_DQ_STRING = 3,
    LEX_SQ_ESCAPE = 4,
    LEX_SQ_STRING = 5,
    LEX_ZERO = 6,
    LEX_EXP_DIGITS = 7,
    LEX_EXP_SIGN = 8,
    LEX_EXP_E = 9,
    LEX_FRACTION_START = 10,
    LEX_FRACTION_DIGITS = 11,
    LEX_DIGITS = 12,
    LEX_SIGN = 13,
    LEX_KEYWORD = 14,
    LEX_INTERP = 15,
    LEX_START = 16,
    LEX_START_INTERP = 17,
    LEX_STATE_COUNT = 18,
};

static_assert((int)LEX_STATE_COUNT <= (int)JSON_MIN,
              "token types must not collide with states");

#define LOOKAHEAD 0x80
static_assert((int)JSON_MAX < LOOKAHEAD && (int)LEX_STATE_COUNT < LOOKAHEAD);

using JsonLexerRow = std::array<uint8_t, 256>;
using JsonLexerTable = std::array<JsonLexerRow, LEX_STATE_COUNT>;

static constexpr void set_range(JsonLexerRow &row, int lo, int hi, int value)
{
    for (int c = lo; c <= hi; c++) {
        row[c] = (uint8_t)value;
    }
}

static constexpr void set_bytes(JsonLexerRow &row, const char *bytes, int value)
{
    for (; *bytes; bytes++) {
        row[(unsigned char)*bytes] = (uint8_t)value;
    }
}

static constexpr void set_string_row(JsonLexerRow &row, char quote, int self, int escape)
{
    set_range(row, 0x20, 0xFD, self);
    row[(unsigned char)quote] = JSON_STRING;
    row['\\'] = (uint8_t)escape;
}

static constexpr void set_start_row(JsonLexerRow &row)
{
    set_bytes(row, "\t\n\r ", LEX_START);
    row['"'] = LEX_DQ_STRING;
    row['\''] = LEX_SQ_STRING;
    row['-'] = LEX_SIGN;
    row['0'] = LEX_ZERO;
    set_range(row, '1', '9', LEX_DIGITS);
    set_range(row, 'a', 'z', LEX_KEYWORD);
    row['{'] = JSON_LCURLY;
    row['}'] = JSON_RCURLY;
    row['['] = JSON_LSQUARE;
    row[']'] = JSON_RSQUARE;
    row[':'] = JSON_COLON;
    row[','] = JSON_COMMA;
}

/* Every entry not set below is LEX_ERROR: the byte is consumed and rejected. */
static constexpr JsonLexerTable json_lexer_build(void)
{
    JsonLexerTable t{};

    /* Skip to the next byte that can plausibly start over. */
    set_range(t[LEX_RECOVERY], 0, 0xFF, LEX_RECOVERY);
    set_bytes(t[LEX_RECOVERY], "{}[],:", LEX_START | LOOKAHEAD);
    set_range(t[LEX_RECOVERY], 0x00, 0x08, LEX_START | LOOKAHEAD);
    set_range(t[LEX_RECOVERY], 0x0A, 0x1F, LEX_START | LOOKAHEAD);
    set_range(t[LEX_RECOVERY], 0xFE, 0xFF, LEX_START | LOOKAHEAD);

    set_range(t[LEX_DQ_ESCAPE], 0x20, 0xFD, LEX_DQ_STRING);
    set_string_row(t[LEX_DQ_STRING], '"', LEX_DQ_STRING, LEX_DQ_ESCAPE);
    set_range(t[LEX_SQ_ESCAPE], 0x20, 0xFD, LEX_SQ_STRING);
    set_string_row(t[LEX_SQ_STRING], '\'', LEX_SQ_STRING, LEX_SQ_ESCAPE);

    /* No leading zeros; "0e1" is the integer 0 followed by a keyword. */
    set_range(t[LEX_ZERO], 0, 0xFF, JSON_INTEGER | LOOKAHEAD);
    set_range(t[LEX_ZERO], '0', '9', LEX_ERROR);
    t[LEX_ZERO]['.'] = LEX_FRACTION_START;

    set_range(t[LEX_EXP_DIGITS], 0, 0xFF, JSON_FLOAT | LOOKAHEAD);
    set_range(t[LEX_EXP_DIGITS], '0', '9', LEX_EXP_DIGITS);

    set_range(t[LEX_EXP_SIGN], '0', '9', LEX_EXP_DIGITS);

    set_bytes(t[LEX_EXP_E], "+-", LEX_EXP_SIGN);
    set_range(t[LEX_EXP_E], '0', '9', LEX_EXP_DIGITS);

    set_range(t[LEX_FRACTION_START], '0', '9', LEX_FRACTION_DIGITS);

    set_range(t[LEX_FRACTION_DIGITS], 0, 0xFF, JSON_FLOAT | LOOKAHEAD);
    set_range(t[LEX_FRACTION_DIGITS], '0', '9', LEX_FRACTION_DIGITS);
    set_bytes(t[LEX_FRACTION_DIGITS], "eE", LEX_EXP_E);

    set_range(t[LEX_DIGITS], 0, 0xFF, JSON_INTEGER | LOOKAHEAD);
    set_range(t[LEX_DIGITS], '0', '9', LEX_DIGITS);
    t[LEX_DIGITS]['.'] = LEX_FRACTION_START;
    set_bytes(t[LEX_DIGITS], "eE", LEX_EXP_E);

    t[LEX_SIGN]['0'] = LEX_ZERO;
    set_range(t[LEX_SIGN], '1', '9', LEX_DIGITS);

    set_range(t[LEX_KEYWORD], 0, 0xFF, JSON_KEYWORD | LOOKAHEAD);
    set_range(t[LEX_KEYWORD], 'a', 'z', LEX_KEYWORD);

    set_range(t[LEX_INTERP], 0, 0xFF, JSON_INTERP | LOOKAHEAD);
    set_range(t[LEX_INTERP], '0', '9', LEX_INTERP);
    set_range(t[LEX_INTERP], 'A', 'Z', LEX_INTERP);
    set_range(t[LEX_INTERP], 'a', 'z', LEX_INTERP);

    set_start_row(t[LEX_START]);
    set_start_row(t[LEX_START_INTERP]);
    t[LEX_START_INTERP]['%'] = LEX_INTERP;

    return t;
}

static constexpr JsonLexerTable json_lexer = json_lexer_build();

void json_lexer_init(JSONLexer *lexer, bool enable_interpolation)
{
    lexer->start_state = lexer->state = enable_interpolation ? LEX_START_INTERP : LEX_START;
    lexer->token = g_string_sized_new(3);
    lexer->x = lexer->y = 0;
}

/*
 * Hands the token made of lexer->token followed by the run [run, run_end)
 * to the streamer and empties the token text.
 */
static void json_lexer_emit(JSONLexer *lexer, const char *run, const char *run_end, int type)
{
    const char *text = run;
    size_t len = run_end - run;

    if (lexer->token->len) {
        g_string_append_len(lexer->token, run, len);
        text = lexer->token->str;
        len = lexer->token->len;
    }
    json_message_process_token(lexer, text, len, (JSONTokenType)type, lexer->x, lexer->y);
    if (lexer->token->len) {
        g_string_truncate(lexer->token, 0);
    }
}

void json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size)
{
    const char *end = buffer + size;
    const char *run = buffer; /* consumed bytes not yet in lexer->token */

    for (const char *p = buffer; p < end; p++) {
        unsigned char ch = (unsigned char)*p;
        bool consumed = false;

        lexer->x++;
        if (ch == '\n') {
            lexer->x = 0;
            lexer->y++;
        }
        do {
            assert(lexer->state < (int)ARRAY_SIZE(json_lexer));
            int next = json_lexer[lexer->state][ch];
            if (!(next & LOOKAHEAD)) {
                consumed = true;
            }
            next &= ~LOOKAHEAD;
            const char *run_end = consumed ? p + 1 : p;

            if (likely(next > LEX_RECOVERY && next < LEX_START)) {
                lexer->state = next;
                if (consumed) {
                    /*
                     * Inside a string, number or keyword most bytes keep the
                     * state; take such a run in one go. None of them is a
                     * line feed, so only the column moves. The run stops
                     * where the token reaches the size limit, so the byte
                     * that crosses it goes through the cut-off below.
                     */
                    const uint8_t *row = json_lexer[next].data();
                    size_t len = lexer->token->len + (size_t)(p + 1 - run);
                    size_t room = len < JSON_MAX_TOKEN_SIZE ? JSON_MAX_TOKEN_SIZE - len : 0;
                    const char *stop = (size_t)(end - (p + 1)) < room ? end : p + 1 + room;
                    const char *q = p + 1;
                    while (q < stop && row[(unsigned char)*q] == next) {
                        q++;
                    }
                    lexer->x += q - (p + 1);
                    p = q - 1;
                }
            } else if (next >= JSON_MIN) {
                json_lexer_emit(lexer, run, run_end, next);
                run = run_end;
                lexer->state = lexer->start_state;
            } else if (next == LEX_ERROR) {
                json_lexer_emit(lexer, run, run_end, JSON_ERROR);
                run = run_end;
                lexer->state = LEX_RECOVERY;
            } else {
                /* LEX_START discards whitespace, LEX_RECOVERY skipped bytes. */
                if (lexer->token->len) {
                    g_string_truncate(lexer->token, 0);
                }
                run = run_end;
                lexer->state = next == LEX_START ? lexer->start_state : next;
            }
        } while (!consumed);

        if (unlikely(lexer->token->len + (size_t)(p + 1 - run) > JSON_MAX_TOKEN_SIZE)) {
            /* The streamer rejects this by its size limit. */
            json_lexer_emit(lexer, run, p + 1, lexer->state);
            run = p + 1;
            lexer->state = lexer->start_state;
        }
    }
    g_string_append_len(lexer->token, run, end - run);
}

/*
 * Feeds one byte. In flush mode the byte is never consumed and the machine
 * runs until it is back in its start state; flushes drive it with NUL, on
 * which every state that is not the start state moves towards it: a pending
 * number or keyword is emitted, an unterminated string becomes an error.
 */
void json_lexer_feed_char(JSONLexer *lexer, char ch, bool flush)
{
    static const char nothing[] = "";

    if (!flush) {
        json_lexer_feed(lexer, &ch, 1);
        return;
    }
    lexer->x++;
    if (ch == '\n') {
        lexer->x = 0;
        lexer->y++;
    }
    while (lexer->state != lexer->start_state) {
        assert(lexer->state < (int)ARRAY_SIZE(json_lexer));
        int next = json_lexer[lexer->state][(unsigned char)ch] & ~LOOKAHEAD;

        if (next >= JSON_MIN) {
            json_lexer_emit(lexer, nothing, nothing, next);
            lexer->state = lexer->start_state;
        } else if (next == LEX_ERROR) {
            json_lexer_emit(lexer, nothing, nothing, JSON_ERROR);
            lexer->state = LEX_RECOVERY;
        } else if (next == LEX_START || next == LEX_RECOVERY) {
            g_string_truncate(lexer->token, 0);
            lexer->state = next == LEX_START ? lexer->start_state : next;
        } else {
            lexer->state = next;
        }
    }
}

void json_lexer_flush(JSONLexer *lexer)
{
    json_lexer_feed_char(lexer, '\0', true);
    assert(lexer->state == lexer->start_state);
    json_message_process_token(lexer, "", 0, JSON_END, lexer->x, lexer->y);
}

void json_lexer_destroy(JSONLexer *lexer)
{
    g_string_free(lexer->token, TRUE);
}
