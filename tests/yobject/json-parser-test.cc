/*
 * JSON text to YObjects: numbers given the narrowest kind, string escapes, surrogate pairs
 * and UTF-8 checks, each syntax error with its message, exactly one value per conversion,
 * duplicate keys however spelled, the nesting limit without recursion, and %-interpolation.
 */
#include "yobject/json-parser.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <string>

#include "tests/support/error.h"
#include "yobject/json-messages.h"
#include "yobject/json-streamer.h"
#include "yobject/json-writer.h"
#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace json_parser_test {

namespace {

/* The message of a failed yobject_from_json, or TEST_NO_ERROR when it succeeded. */
std::string parse_failure(const std::string &text)
{
    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    // A failure must leave no object and an error of the generic class. If the text parses after
    // all, the caller gets TEST_NO_ERROR where it expected a message.
    if (err) {
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    }
    yobject_unref(obj);
    return take_error(err);
}

// Parses text that must be valid and puts the new object in a YRef, so callers release nothing. A
// failure is recorded without stopping the test, so callers still check the pointer they cast.
YRef<YObject> parse_ok(const std::string &text)
{
    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    EXPECT_EQ(err, nullptr) << text << ": " << take_error(err);
    return YRef<YObject>(obj);
}

std::string parse_str(const std::string &text)
{
    YRef<YObject> obj = parse_ok(text);
    YString *s = yobject_to<YString>(obj.get());
    EXPECT_NE(s, nullptr) << text;
    return s ? ystring_get_str(s) : "";
}

// Integer text becomes int64_t if it fits, else uint64_t, else a double. 9223372036854775808 is
// one above INT64_MAX and turns unsigned, while -9223372036854775809 has no unsigned form and
// becomes a double. A fraction or exponent makes a double whatever the value, as 1.0 and 1E+2
// show, and 1e400 overflows to infinity without an error.
TEST(JsonParserTest, integers_pick_the_narrowest_kind)
{
    struct {
        const char *text;
        YNumKind kind;
        int64_t i;
        uint64_t u;
        double d;
    } cases[] = {
        {"0", YNUM_KIND_SIGNED, 0, 0, 0},
        {"-0", YNUM_KIND_SIGNED, 0, 0, 0},
        {"9223372036854775807", YNUM_KIND_SIGNED, INT64_MAX, 0, 0},
        {"-9223372036854775808", YNUM_KIND_SIGNED, INT64_MIN, 0, 0},
        {"9223372036854775808", YNUM_KIND_UNSIGNED, 0, 9223372036854775808ull, 0},
        {"18446744073709551615", YNUM_KIND_UNSIGNED, 0, UINT64_MAX, 0},
        {"18446744073709551616", YNUM_KIND_DOUBLE, 0, 0, 18446744073709551616.0},
        {"-9223372036854775809", YNUM_KIND_DOUBLE, 0, 0, -9223372036854775809.0},
        {"123456789012345678901234567890", YNUM_KIND_DOUBLE, 0, 0, 1.2345678901234568e29},
        {"1.0", YNUM_KIND_DOUBLE, 0, 0, 1.0},
        {"-2.5e-3", YNUM_KIND_DOUBLE, 0, 0, -2.5e-3},
        {"1E+2", YNUM_KIND_DOUBLE, 0, 0, 100},
        {"1e400", YNUM_KIND_DOUBLE, 0, 0, HUGE_VAL},
    };
    for (auto &c : cases) {
        YRef<YObject> obj = parse_ok(c.text);
        YNum *num = yobject_to<YNum>(obj.get());
        ASSERT_NE(num, nullptr) << c.text;
        EXPECT_EQ(num->kind, c.kind) << c.text;
        switch (c.kind) {
        case YNUM_KIND_SIGNED:
            EXPECT_EQ(num->u.i64, c.i) << c.text;
            break;
        case YNUM_KIND_UNSIGNED:
            EXPECT_EQ(num->u.u64, c.u) << c.text;
            break;
        case YNUM_KIND_DOUBLE:
            // Exact comparison works because the literal and the parsed text round to the same
            // nearest double: -9223372036854775809, for instance, becomes -2^63 on both sides.
            EXPECT_EQ(num->u.dbl, c.d) << c.text;
            break;
        }
    }
    EXPECT_FALSE(yobject_is_equal(parse_ok("1").get(), parse_ok("1.0").get()));
    EXPECT_TRUE(yobject_is_equal(parse_ok("1").get(), parse_ok("1").get()));
}

TEST(JsonParserTest, string_escapes_decode)
{
    EXPECT_EQ(parse_str("\"\\\"\\'\\/\\\\\\b\\f\\n\\r\\t\""), "\"'/\\\b\f\n\r\t");
    EXPECT_EQ(parse_str("'it\\'s \"quoted\"'"), "it's \"quoted\"");
    // U+0000 becomes the two bytes C0 80 instead of a zero byte, which would end the C string that
    // ystring_get_str returns. The same pair is accepted as raw input further down, although the
    // overlong C1 81 is refused.
    EXPECT_EQ(parse_str("\"\\u0000\""), "\xC0\x80");
    EXPECT_EQ(parse_str("\"\\u00e9\\u00C9\""), "\xC3\xA9\xC3\x89");
    // A surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, four
    // bytes in UTF-8. The next pair gives U+10FFFD, the highest code point that is not a
    // noncharacter.
    EXPECT_EQ(parse_str("\"\\uD83D\\uDE00\""), "\xF0\x9F\x98\x80");
    EXPECT_EQ(parse_str("\"\\udbff\\udffd\""), "\xF4\x8F\xBF\xBD");
    EXPECT_EQ(parse_str("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""),
              "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(parse_str("\"\xC0\x80\""), "\xC0\x80");
    EXPECT_EQ(parse_str("\"100%\""), "100%");
    EXPECT_EQ(parse_str("\"\x7F~\""), "\x7F~");
}

TEST(JsonParserTest, invalid_strings_are_rejected)
{
    // The raw byte rows break UTF-8 in different ways: C1 81 is an overlong 'A', ED A0 80 encodes
    // the surrogate U+D800, EF BF BE the noncharacter U+FFFE, and F4 90 80 80 is U+110000, one
    // past the last code point. The other three are a stray continuation byte, a sequence cut
    // short by the closing quote and a five-byte form.
    struct {
        const char *text;
        const char *msg;
    } cases[] = {
        {"\"\\x\"", "invalid escape sequence in string"},
        {"\"\\u\"", "\\u\" is not a valid Unicode character"},
        {"\"\\u12G4\"", "\\u12G4 is not a valid Unicode character"},
        {"\"\\uD800\"", "\\uD800 is not a valid Unicode character"},
        {"\"\\uD800x\"", "\\uD800 is not a valid Unicode character"},
        {"\"\\uDC00\\uD800\"", "\\uDC00 is not a valid Unicode character"},
        {"\"\\uD800\\u0041\"", "\\uD800\\u0041 is not a valid Unicode character"},
        {"\"\\uD83D\\uDE0\"", "\\uD83D\\uDE0\" is not a valid Unicode character"},
        {"\"\\uFFFE\"", "\\uFFFE is not a valid Unicode character"},
        {"\"\\uFDD0\"", "\\uFDD0 is not a valid Unicode character"},
        {"\"\\uD83F\\uDFFF\"", "\\uD83F\\uDFFF is not a valid Unicode character"},
        {"\"\xC1\x81\"", "invalid UTF-8 sequence in string"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 sequence in string"},
        {"\"\xEF\xBF\xBE\"", "invalid UTF-8 sequence in string"},
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 sequence in string"},
        {"\"\x80\"", "invalid UTF-8 sequence in string"},
        {"\"\xE2\x82\"", "invalid UTF-8 sequence in string"},
        {"\"\xF8\x88\x80\x80\x80\"", "invalid UTF-8 sequence in string"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse_failure(c.text), std::string("JSON parse error, ") + c.msg) << c.text;
    }
}

// Where a key belongs, a token that cannot start a value gives "expecting value", as in {"a": 1,},
// while a complete value of another type gives "key is not a string in object", as in {[]: 2}.
// Text that stops inside a container reports "premature EOI" wherever it stops.
TEST(JsonParserTest, syntax_errors)
{
    struct {
        const char *text;
        const char *msg;
    } cases[] = {
        {"{\"a\": 1, \"a\": 2}", "duplicate key"},
        {"[1, 2,]", "expecting value"},
        {"[1 2]", "expected separator in list"},
        {"[1:2]", "expected separator in list"},
        {"{1: 2}", "key is not a string in object"},
        {"{[]: 2}", "key is not a string in object"},
        {"{\"a\" 1}", "missing : in object pair"},
        {"{\"a\": }", "expecting value"},
        {"{\"a\": 1,}", "expecting value"},
        {"{\"a\": 1 \"b\": 2}", "expected separator in dict"},
        {"{\"a\": 1, :}", "expecting value"},
        {"[", "premature EOI"},
        {"[1,", "premature EOI"},
        {"[1", "premature EOI"},
        {"{", "premature EOI"},
        {"{\"a\"", "premature EOI"},
        {"{\"a\":", "premature EOI"},
        {"{\"a\": 1", "premature EOI"},
        {"tru", "invalid keyword 'tru'"},
        {"nul", "invalid keyword 'nul'"},
        {",", "expecting value"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse_failure(c.text), std::string("JSON parse error, ") + c.msg) << c.text;
    }
}

TEST(JsonParserTest, conversion_wants_exactly_one_value)
{
    EXPECT_EQ(parse_failure("1 2"), JSON_MSG_TOO_MANY_VALUES);
    EXPECT_EQ(parse_failure("{} [] \"x\""), JSON_MSG_TOO_MANY_VALUES);
    /* An error after the first value is reported the same way... */
    EXPECT_EQ(parse_failure("1 #"), JSON_MSG_TOO_MANY_VALUES);
    /* ...and the first error wins over later values. */
    EXPECT_EQ(parse_failure("# 1"), "JSON parse error, stray '#'");
    EXPECT_EQ(parse_failure(""), JSON_MSG_NO_VALUE);
    EXPECT_EQ(parse_failure(" \n\t "), JSON_MSG_NO_VALUE);
}

TEST(JsonParserTest, values_and_structure)
{
    YRef<YObject> obj =
        parse_ok(" {\"a\": [true, false, null, {}], 'b': {\"c\": \"d\"}, \"\": []} ");
    YDict *dict = yobject_to<YDict>(obj.get());
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ydict_size(dict), 3u);

    YList *a = ydict_get_ylist(dict, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ylist_size(a), 4u);
    EXPECT_EQ(yobject_to<YDict>(ydict_get(dict, "")), nullptr);
    EXPECT_TRUE(ylist_empty(ydict_get_ylist(dict, "")));
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(dict, "b"), "c"), "d");

    // The expected value is built by hand, without the parser. Each put or append takes over the
    // reference it is given, so wa, wb and the nested empty containers are not released here; want
    // alone owns the tree.
    YRef<YDict> want(ydict_new());
    YList *wa = ylist_new();
    ylist_append_bool(wa, true);
    ylist_append_bool(wa, false);
    ylist_append_null(wa);
    ylist_append_obj(wa, YOBJECT(ydict_new()));
    ydict_put_obj(want.get(), "a", YOBJECT(wa));
    YDict *wb = ydict_new();
    ydict_put_str(wb, "c", "d");
    ydict_put_obj(want.get(), "b", YOBJECT(wb));
    ydict_put_obj(want.get(), "", YOBJECT(ylist_new()));
    EXPECT_TRUE(yobject_is_equal(obj.get(), YOBJECT(want.get())));
}

/*
 * A key is taken from its token's text, or decoded beside it when it holds
 * escapes; either must survive the decoding of its value and of everything
 * nested in it, and only its own bytes count.
 */
TEST(JsonParserTest, keys_keep_their_text_while_values_decode)
{
    // The bytes of the key a also begin the key ab, so a comparison that ignored the length would
    // mix them up. The a inside ab and the outer a belong to different dictionaries and do not
    // clash.
    YRef<YObject> obj =
        parse_ok("{\"k\\u00e9y\": \"v\\nw\", \"ab\": {\"in\\tner\": \"x\\\"y\", \"a\": 1},"
                 " \"a\": [\"\\u0041\"], 'q\\'': 'plain'}");
    YDict *dict = yobject_to<YDict>(obj.get());
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ydict_size(dict), 4u);
    EXPECT_STREQ(ydict_get_try_str(dict, "k\xC3\xA9y"), "v\nw");
    YDict *ab = ydict_get_ydict(dict, "ab");
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ydict_get_try_str(ab, "in\tner"), "x\"y");
    EXPECT_EQ(ydict_get_try_int(ab, "a", 0), 1);
    EXPECT_EQ(ylist_size(ydict_get_ylist(dict, "a")), 1u);
    EXPECT_STREQ(ydict_get_try_str(dict, "q'"), "plain");

    /* A key written with escapes and the same key written plainly are one key. */
    EXPECT_EQ(parse_failure("{\"a\\u0062\": 1, \"ab\": 2}"), "JSON parse error, duplicate key");
    EXPECT_EQ(parse_failure("{\"ab\": 1, \"a\\u0062\": 2}"), "JSON parse error, duplicate key");
    EXPECT_EQ(parse_failure("{\"ab\": 1, \"a\": 2, \"a\": 3}"),
              "JSON parse error, duplicate key");

    // A %s may stand where a key belongs. Arguments are consumed in the order of the directives,
    // so "key" names the first entry and "x" is the value of the second.
    YRef<YDict> interp(ydict_from_jsonf_nofail("{%s: 'v\\n', 'w': %s}", "key", "x"));
    EXPECT_EQ(ydict_size(interp.get()), 2u);
    EXPECT_STREQ(ydict_get_try_str(interp.get(), "key"), "v\n");
    EXPECT_STREQ(ydict_get_try_str(interp.get(), "w"), "x");
}

TEST(JsonParserTest, nesting_at_the_limit_parses_and_beyond_fails)
{
    std::string ok = std::string(1024, '[') + std::string(1024, ']');
    YRef<YObject> obj = parse_ok(ok);
    int depth = 0;
    // Walks down the first elements, counting one per list; the innermost list is empty, so
    // ylist_peek returns null and ends the loop.
    for (YObject *o = obj.get(); o; o = ylist_peek(yobject_to<YList>(o))) {
        depth++;
    }
    EXPECT_EQ(depth, 1024);

    std::string deep = std::string(1025, '[') + std::string(1025, ']');
    EXPECT_EQ(parse_failure(deep), JSON_MSG_NESTING);
    /* Far deeper input fails the same way, without recursing into it. */
    std::string deeper(1 << 20, '[');
    // None of the 1048576 brackets is closed, yet the answer is the nesting message rather than
    // "premature EOI": the limit takes effect before the end of the text matters.
    EXPECT_EQ(parse_failure(deeper), JSON_MSG_NESTING);
}

TEST(JsonParserTest, long_messages_are_cut_to_1023_characters)
{
    std::string keyword(2000, 'q');
    std::string msg = parse_failure(keyword);
    std::string full = "invalid keyword '" + keyword + "'";
    // The limit applies to the part after the prefix. The words before the keyword and its opening
    // quote take 17 characters, so 1006 of the 2000 letters remain and the closing quote is lost;
    // with the 18-character prefix the whole message has 1041.
    EXPECT_EQ(msg, "JSON parse error, " + full.substr(0, 1023));
}

TEST(JsonParserTest, interpolation_directives)
{
    // %p hands the caller's reference over to the dictionary, so p must not be released
    // separately; the count of 1 below confirms that none was added.
    YString *p = ystring_from_str("passed");
    // The casts matter because a variadic argument must already have the type its directive reads.
    // The ld and lu checks also rely on a 64-bit long. %i takes an int and gives a boolean.
    YRef<YDict> dict(ydict_from_jsonf_nofail(
        "{'p': %p, 'i': %i, 'i0': %i, 'd': %d, 'ld': %ld, 'lld': %lld, 'u': %u, 'lu': %lu,"
        " 'llu': %llu, 'f': %f, 's': %s, 'pct': '100%%', 'list': [%d, %s]}",
        p, 7, 0, -5, (long)INT64_MIN, (long long)INT64_MAX, 4000000000u,
        (unsigned long)UINT64_MAX, (unsigned long long)1, 0.5, "text", 1, "two"));

    EXPECT_EQ(ydict_get(dict.get(), "p"), YOBJECT(p));
    EXPECT_EQ(p->base.refcnt, 1u);
    EXPECT_TRUE(ydict_get_bool(dict.get(), "i"));
    EXPECT_FALSE(ydict_get_bool(dict.get(), "i0"));
    EXPECT_EQ(ydict_get_int(dict.get(), "d"), -5);
    EXPECT_EQ(ydict_get_int(dict.get(), "ld"), INT64_MIN);
    EXPECT_EQ(ydict_get_int(dict.get(), "lld"), INT64_MAX);
    YNum *u = yobject_to<YNum>(ydict_get(dict.get(), "u"));
    EXPECT_EQ(u->kind, YNUM_KIND_UNSIGNED);
    EXPECT_EQ(u->u.u64, 4000000000u);
    EXPECT_EQ(ynum_get_uint(yobject_to<YNum>(ydict_get(dict.get(), "lu"))), UINT64_MAX);
    YNum *llu = yobject_to<YNum>(ydict_get(dict.get(), "llu"));
    // Unsigned directives keep the unsigned kind even for 1, whereas the text 1 parses as signed.
    EXPECT_EQ(llu->kind, YNUM_KIND_UNSIGNED);
    EXPECT_EQ(yobject_to<YNum>(ydict_get(dict.get(), "f"))->kind, YNUM_KIND_DOUBLE);
    EXPECT_EQ(ydict_get_double(dict.get(), "f"), 0.5);
    EXPECT_STREQ(ydict_get_str(dict.get(), "s"), "text");
    EXPECT_STREQ(ydict_get_str(dict.get(), "pct"), "100%");
    GString *list = yobject_to_json(ydict_get(dict.get(), "list"));
    EXPECT_STREQ(list->str, "[1, \"two\"]");
    g_string_free(list, TRUE);
}

TEST(JsonParserTest, jsonf_template_builds_dictionary)
{
    YRef<YDict> dict(ydict_from_jsonf_nofail("{'a': %d, 'b': %s}", 5, "x"));
    EXPECT_EQ(ydict_size(dict.get()), 2u);
    YNum *a = yobject_to<YNum>(ydict_get(dict.get(), "a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, YNUM_KIND_SIGNED);
    EXPECT_EQ(a->u.i64, 5);
    EXPECT_STREQ(ydict_get_str(dict.get(), "b"), "x");

    YRef<YObject> num(yobject_from_jsonf_nofail("%d", 3));
    EXPECT_EQ(ynum_get_int(yobject_to<YNum>(num.get())), 3);
}

// Gives tests the error that the nofail variants would abort on. The parser reads the arguments
// through a pointer to ap, so va_start and va_end stay here, around the whole parse.
YObject *from_jsonv(Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YObject *obj = yobject_from_jsonv(fmt, &ap, errp);
    va_end(ap);
    return obj;
}

TEST(JsonParserTest, interpolation_errors)
{
    Error *err = nullptr;

    EXPECT_EQ(from_jsonv(&err, "[%x]", 1), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "JSON parse error, invalid interpolation '%x'");
    error_free(err);
    err = nullptr;

    EXPECT_EQ(from_jsonv(&err, "['%s']", "x"), nullptr);
    EXPECT_EQ(error_get_pretty(err),
              std::string("JSON parse error, ") + JSON_MSG_INTERP_IN_STRING);
    error_free(err);
    err = nullptr;

    /* Without arguments a directive is not even a token. */
    EXPECT_EQ(parse_failure("[%d]"), "JSON parse error, stray '%'");
}

TEST(JsonParserTest, nofail_variants_abort_on_bad_templates)
{
    // EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
    // process wrote to stderr, so the aborts do not end the test program.
    EXPECT_DEATH(ydict_from_jsonf_nofail("{'a': %x}", 1), "invalid interpolation '%x'");
    EXPECT_DEATH(yobject_from_jsonf_nofail("[1,"), "premature EOI");
    // The template is valid, but it yields a list, which the dictionary variant cannot return.
    EXPECT_DEATH(ydict_from_jsonf_nofail("[%d]", 1), "ydict");
    EXPECT_DEATH(yobject_from_jsonf_nofail(" "), "Expecting a JSON value");
}

TEST(JsonParserTest, directive_tokens_allow_letters_and_digits_only)
{
    Error *err = nullptr;
    // No space follows either directive: %d has to end at the comma and %lld at the bracket, since
    // neither character can belong to the token.
    YRef<YObject> obj(from_jsonv(&err, "[%d,%lld]", 1, 2LL));
    ASSERT_NE(obj, nullptr);
    GString *text = yobject_to_json(obj.get());
    EXPECT_STREQ(text->str, "[1, 2]");
    g_string_free(text, TRUE);
}

} // namespace

} // namespace json_parser_test
