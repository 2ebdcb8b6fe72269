/*
 * The streaming JSON message parser: values delivered once complete, numbers waiting for a
 * lookahead byte or a flush, lexical errors and the recovery after them, the nesting, token
 * count and token size limits, and the same deliveries however the input is split.
 */
#include "yobject/json-streamer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "yobject/json-messages.h"
#include "yobject/json-writer.h"
#include "yobject/ystring.h"

namespace json_streamer_test {

namespace {

/*
 * Feeds a message parser and records each delivery as the compact JSON of
 * the value or "error: " and the message.
 */
class Sink {
public:
    explicit Sink(va_list *ap = nullptr) { json_message_parser_init(&parser_, emit, this, ap); }
    ~Sink() { json_message_parser_destroy(&parser_); }

    Sink &feed(const std::string &text)
    {
        json_message_parser_feed(&parser_, text.data(), text.size());
        return *this;
    }
    Sink &flush()
    {
        json_message_parser_flush(&parser_);
        return *this;
    }
    /* Everything delivered since the last call. */
    std::vector<std::string> take() { return std::move(got_); }

    JSONMessageParser parser_;

private:
    static void emit(void *opaque, YObject *json, Error *err)
    {
        Sink *s = static_cast<Sink *>(opaque);
        EXPECT_TRUE(!json != !err);
        if (err) {
            s->got_.push_back("error: " + take_error(err));
        } else {
            GString *text = yobject_to_json(json);
            s->got_.push_back(text->str);
            g_string_free(text, TRUE);
            yobject_unref(json);
        }
    }
    std::vector<std::string> got_;
};

using Strings = std::vector<std::string>;

TEST(JsonStreamerTest, object_split_over_two_feeds_arrives_once_complete)
{
    Sink s;
    EXPECT_EQ(s.feed("{").take(), Strings{});
    EXPECT_EQ(s.feed("}").take(), Strings{"{}"});
    EXPECT_EQ(s.flush().take(), Strings{});
}

TEST(JsonStreamerTest, number_waits_for_a_lookahead_byte_or_flush)
{
    Sink s;
    EXPECT_EQ(s.feed("12").take(), Strings{});
    EXPECT_EQ(s.flush().take(), Strings{"12"});
    EXPECT_EQ(s.feed("34").take(), Strings{});
    EXPECT_EQ(s.feed(" ").take(), Strings{"34"});
    /* A string is complete at its closing quote. */
    EXPECT_EQ(s.feed("\"x\"").take(), Strings{"\"x\""});
    EXPECT_EQ(s.feed("tru").take(), Strings{});
    EXPECT_EQ(s.feed("e").flush().take(), Strings{"true"});
}

TEST(JsonStreamerTest, whitespace_and_empty_flush_deliver_nothing)
{
    Sink s;
    EXPECT_EQ(s.feed(" \t\r\n  ").flush().take(), Strings{});
    EXPECT_EQ(s.flush().take(), Strings{});
}

TEST(JsonStreamerTest, several_values_in_one_feed)
{
    Sink s;
    EXPECT_EQ(s.feed("[1] {\"a\": null}\"s\" 2.5 false").flush().take(),
              (Strings{"[1]", "{\"a\": null}", "\"s\"", "2.5", "false"}));
}

TEST(JsonStreamerTest, lexical_errors_report_the_rejected_text)
{
    struct {
        const char *input;
        Strings want;
    } cases[] = {
        /* Recovery skips up to the next structural byte. */
        {"# abc [1]", {"error: JSON parse error, stray '#'", "[1]"}},
        {"01", {"error: JSON parse error, stray '01'"}},
        {"-a", {"error: JSON parse error, stray '-a'"}},
        {"1e ", {"error: JSON parse error, stray '1e '"}},
        {"1.x", {"error: JSON parse error, stray '1.x'"}},
        {"TRUE", {"error: JSON parse error, stray 'T'"}},
        /* Without interpolation a directive is a stray '%'. */
        {"%d", {"error: JSON parse error, stray '%'"}},
        /* A control byte inside a string. */
        {"\"a\x01\" [2]", {"error: JSON parse error, stray '\"a\x01'", "[2]"}},
        /* An unterminated string at a flush. */
        {"\"abc", {"error: JSON parse error, stray '\"abc'"}},
        /* The lone 0 is an integer, the letter starts a keyword. */
        {"0e1", {"0", "error: JSON parse error, invalid keyword 'e'", "1"}},
    };
    for (auto &c : cases) {
        Sink s;
        EXPECT_EQ(s.feed(c.input).flush().take(), c.want) << c.input;
    }
}

TEST(JsonStreamerTest, stray_byte_inside_object_drops_queued_tokens)
{
    Sink s;
    EXPECT_EQ(s.feed("{\"a\": # } [3]").flush().take(),
              (Strings{"error: JSON parse error, stray '#'",
                       "error: JSON parse error, expecting value", "[3]"}));
}

TEST(JsonStreamerTest, stray_closing_bracket_is_parsed_at_once)
{
    Sink s;
    EXPECT_EQ(s.feed("] [1]").take(),
              (Strings{"error: JSON parse error, expecting value", "[1]"}));
    EXPECT_EQ(s.feed("{]").take(), Strings{"error: JSON parse error, expecting value"});
}

TEST(JsonStreamerTest, nesting_limit_trips_on_the_1025th_level)
{
    Sink s;
    std::string open(1024, '[');
    EXPECT_EQ(s.feed(open).take(), Strings{});
    EXPECT_EQ(s.feed("{").take(), Strings{std::string("error: ") + JSON_MSG_NESTING});

    /* 1024 levels of mixed containers are fine. */
    Sink ok;
    std::string deep;
    for (int i = 0; i < 512; i++) {
        deep += "{\"k\": [";
    }
    deep += "0";
    for (int i = 0; i < 512; i++) {
        deep += "]}";
    }
    Strings got = ok.feed(deep).take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 13), "{\"k\": [{\"k\": ");
}

TEST(JsonStreamerTest, token_count_limit)
{
    Sink s;
    std::string text = "[";
    for (int i = 0; i < (int)(JSON_MAX_TOKEN_COUNT / 2) - 1; i++) {
        text += "0,";
    }
    text += "0"; /* 2 Mi tokens queued */
    EXPECT_EQ(s.feed(text).take(), Strings{});
    EXPECT_EQ(s.feed(",").take(), Strings{std::string("error: ") + JSON_MSG_TOKEN_COUNT});
    EXPECT_TRUE(json_token_queue_is_empty(&s.parser_.tokens));
}

TEST(JsonStreamerTest, token_size_limit_over_several_tokens)
{
    Sink s;
    std::string half = "\"" + std::string(JSON_MAX_TOKEN_SIZE / 2, 'x') + "\"";
    EXPECT_EQ(s.feed("[").feed(half).feed(",").take(), Strings{});
    EXPECT_EQ(s.feed(half).take(), Strings{std::string("error: ") + JSON_MSG_TOKEN_SIZE});
    EXPECT_EQ(s.parser_.token_size, 0u);
}

TEST(JsonStreamerTest, single_oversized_token_is_cut_off)
{
    Sink s;
    std::string chunk(1 << 20, 'y');
    s.feed("\"");
    for (size_t i = 0; i < JSON_MAX_TOKEN_SIZE / chunk.size() - 1; i++) {
        s.feed(chunk);
    }
    /* Exactly at the limit is still fine. */
    EXPECT_EQ(s.feed(chunk.substr(1)).take(), Strings{});
    EXPECT_EQ(s.parser_.lexer.token->len, JSON_MAX_TOKEN_SIZE);
    /* One byte more than the limit: the lexer hands the text over and starts afresh. */
    EXPECT_EQ(s.feed("y").take(), Strings{std::string("error: ") + JSON_MSG_TOKEN_SIZE});
    EXPECT_EQ(s.parser_.lexer.token->len, 0u);
}

/* Splitting the input anywhere must not change what is delivered. */
TEST(JsonStreamerTest, byte_at_a_time_equals_whole)
{
    const std::string text =
        "{\"driver\": \"qcow2\", \"file\": {\"filename\": \"a b\\\\c\\u00e9\\uD83D\\uDE00\"}}\n"
        "[1, -2, 3.5e-3, 18446744073709551615, true, false, null, 'single \\' quote', []]"
        " 12 #junk, {} \"\xc3\xa9\" -0 0.0 1E+2 {\"a\": [1, {\"b\": 2}]} [1,] \"unterminated";
    Sink whole;
    Strings want = whole.feed(text).flush().take();
    ASSERT_EQ(want.size(), 13u);
    EXPECT_EQ(want[3], "error: JSON parse error, stray '#'");
    EXPECT_EQ(want[4], "error: JSON parse error, expecting value"); /* the lone ',' */

    Sink bytes;
    for (char c : text) {
        bytes.feed(std::string(1, c));
    }
    EXPECT_EQ(bytes.flush().take(), want);

    Sink chars;
    for (char c : text) {
        json_lexer_feed_char(&chars.parser_.lexer, c, false);
    }
    EXPECT_EQ(chars.flush().take(), want);

    for (size_t step : {2u, 3u, 7u, 64u}) {
        Sink chunks;
        for (size_t i = 0; i < text.size(); i += step) {
            chunks.feed(text.substr(i, step));
        }
        EXPECT_EQ(chunks.flush().take(), want) << "chunks of " << step;
    }
}

TEST(JsonStreamerTest, lexer_counts_lines_and_columns)
{
    JSONMessageParser *p;
    Sink s;
    p = &s.parser_;
    s.feed("[1,\n  2");
    EXPECT_EQ(p->lexer.y, 1);
    EXPECT_EQ(p->lexer.x, 3);
    JSONToken *last = p->tokens.newest;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->type, JSON_COMMA);
    EXPECT_EQ(last->y, 0);
    EXPECT_EQ(last->x, 3);
    EXPECT_EQ(s.feed("]").take(), Strings{"[1, 2]"});
}

} // namespace

} // namespace json_streamer_test
