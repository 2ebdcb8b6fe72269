/*
 * YObjects written as JSON: dictionaries in bucket order, escapes that keep the output ASCII
 * (invalid UTF-8 as U+FFFD), number formatting, the compact and pretty forms, the writer
 * interface and its assertions, and output that parses back to an equal tree.
 */
#include "yobject/json-writer.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "yobject/json-parser.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace json_writer_test {

namespace {

// The serializer hands back a GString that the caller owns, so the text is copied by its stored
// length and the buffer is then freed, character data included (TRUE). The object is only
// borrowed: the caller still has to drop its own reference.
std::string to_json_text(const YObject *obj, bool pretty = false)
{
    GString *text = yobject_to_json_pretty(obj, pretty);
    std::string out(text->str, text->len);
    g_string_free(text, TRUE);
    return out;
}

// The input is a C string and so ends at its first zero byte. That is why U+0000 is tested through
// the two-byte form C0 80 and not through a raw zero byte.
std::string quoted(const char *str)
{
    YRef<YString> s(ystring_from_str(str));
    return to_json_text(YOBJECT(s.get()));
}

TEST(JsonWriterTest, dictionary_follows_bucket_order)
{
    YRef<YDict> dict(ydict_new());
    // "file" goes in first but comes out last, because its bucket is 463 and that of "driver" is
    // 239.
    ydict_put_str(dict.get(), "file", "x");
    ydict_put_str(dict.get(), "driver", "qcow2");
    EXPECT_EQ(to_json_text(YOBJECT(dict.get())), "{\"driver\": \"qcow2\", \"file\": \"x\"}");
}

TEST(JsonWriterTest, keys_sharing_a_bucket_swap_on_each_round_trip)
{
    /* "dt" and "file" both live in bucket 463. */
    YRef<YObject> first(yobject_from_json("{\"dt\": 1, \"file\": 2}", &error_abort));
    // Parsing puts "dt" and then "file", and a new key goes to the head of its bucket chain, so
    // "file" is written first. Parsing that text puts them the other way round and restores the
    // first order.
    std::string text = to_json_text(first.get());
    EXPECT_EQ(text, "{\"file\": 2, \"dt\": 1}");
    YRef<YObject> second(yobject_from_json(text.c_str(), &error_abort));
    EXPECT_EQ(to_json_text(second.get()), "{\"dt\": 1, \"file\": 2}");
    // Equality looks keys up and does not compare order, so the swap leaves the two trees equal.
    EXPECT_TRUE(yobject_is_equal(first.get(), second.get()));
}

TEST(JsonWriterTest, string_escapes_keep_output_ascii)
{
    // Characters above U+FFFF become a surrogate pair. F0 9F 98 80 is U+1F600: less 0x10000 that
    // leaves 0xF600, whose top ten bits 0x3D give D83D and low ten bits 0x200 give DE00. C0 80 is
    // accepted as U+0000, while the other overlong form, C1 81, becomes U+FFFD. The literal after
    // \xFF is split because "b" is a hex digit and would be read as part of the escape.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain / text ~", "\"plain / text ~\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"\x01\x1F\x7F", "\"\\u0001\\u001F\\u007F\""},
        {"\xC3\xA9", "\"\\u00E9\""},
        {"\xE2\x82\xAC", "\"\\u20AC\""},
        {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
        {"\xF4\x8F\xBF\xBD", "\"\\uDBFF\\uDFFD\""},
        {"\xC0\x80", "\"\\u0000\""},
        /* Invalid sequences count as U+FFFD, one per decoding step. */
        {"a\xFF"
         "b",
         "\"a\\uFFFDb\""},
        {"\xC1\x81", "\"\\uFFFD\""},
        {"\xE2\x82", "\"\\uFFFD\""},
        {"\x80\x80", "\"\\uFFFD\\uFFFD\""},
        {"\xED\xA0\x80", "\"\\uFFFD\""},
        {"", "\"\""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(quoted(c.in), c.out) << c.in;
    }
}

TEST(JsonWriterTest, numbers)
{
    // Each row owns the one reference its constructor returned, and the loop below releases it.
    // Doubles are written with up to 17 significant digits, enough to restore the same value,
    // which is why 0.1 shows its rounding tail while 1 stays short.
    struct {
        YObject *num;
        const char *out;
    } cases[] = {
        {YOBJECT(ynum_from_double(0.1)), "0.10000000000000001"},
        {YOBJECT(ynum_from_double(1)), "1"},
        {YOBJECT(ynum_from_double(-0.0)), "-0"},
        {YOBJECT(ynum_from_double(1e300)), "1.0000000000000001e+300"},
        {YOBJECT(ynum_from_double(5e-324)), "4.9406564584124654e-324"},
        /* Not JSON, written as the platform prints it. */
        {YOBJECT(ynum_from_double(INFINITY)), "inf"},
        {YOBJECT(ynum_from_double(-NAN)), "-nan"},
        {YOBJECT(ynum_from_int(0)), "0"},
        {YOBJECT(ynum_from_int(-42)), "-42"},
        {YOBJECT(ynum_from_int(INT64_MIN)), "-9223372036854775808"},
        {YOBJECT(ynum_from_int(INT64_MAX)), "9223372036854775807"},
        {YOBJECT(ynum_from_uint(UINT64_MAX)), "18446744073709551615"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(to_json_text(c.num), c.out);
        yobject_unref(c.num);
    }
}

TEST(JsonWriterTest, compact_and_pretty_forms)
{
    YRef<YObject> obj(yobject_from_json("{\"a\": 1, \"b\": [true, {}, []]}", &error_abort));
    EXPECT_EQ(to_json_text(obj.get()), "{\"a\": 1, \"b\": [true, {}, []]}");
    // Pretty output indents four spaces a level. An empty container still gets a line break before
    // its closing bracket, so {} spreads over two lines.
    EXPECT_EQ(to_json_text(obj.get(), true), "{\n"
                                             "    \"a\": 1,\n"
                                             "    \"b\": [\n"
                                             "        true,\n"
                                             "        {\n"
                                             "        },\n"
                                             "        [\n"
                                             "        ]\n"
                                             "    ]\n"
                                             "}");

    YRef<YDict> empty(ydict_new());
    EXPECT_EQ(to_json_text(YOBJECT(empty.get())), "{}");
    EXPECT_EQ(to_json_text(YOBJECT(empty.get()), true), "{\n}");

    YRef<YObject> lists(yobject_from_json("[[1, 2], [], null, \"s\", -1.5]", &error_abort));
    EXPECT_EQ(to_json_text(lists.get()), "[[1, 2], [], null, \"s\", -1.5]");

    // A scalar has no container around it, so pretty mode adds neither line breaks nor
    // indentation.
    YRef<YObject> scalar(yobject_from_json("false", &error_abort));
    EXPECT_EQ(to_json_text(scalar.get(), true), "false");
}

TEST(JsonWriterTest, writer_interface_uses_names_only_inside_objects)
{
    JSONWriter *w = json_writer_new(false);

    // A name is written only when the enclosing container is an object. At top level and inside
    // arrays it is dropped, and in an array it may be null.
    json_writer_start_object(w, "ignored at top level");
    json_writer_int64(w, "i", -1);
    json_writer_uint64(w, "u", 2);
    json_writer_double(w, "d", 0.5);
    json_writer_bool(w, "b", false);
    json_writer_null(w, "n");
    // Names go through the same escaping as string values, so the quote inside this one comes out
    // as \".
    json_writer_str(w, "k\"ey", "v");
    json_writer_start_array(w, "arr");
    json_writer_str(w, "ignored in arrays", "x");
    json_writer_start_object(w, nullptr);
    json_writer_end_object(w);
    json_writer_end_array(w);
    json_writer_end_object(w);
    // The text can be read only once every container is closed. Reading it leaves the writer
    // usable, while the later json_writer_get_and_free ends the writer and passes the GString to
    // the caller.
    EXPECT_STREQ(
        json_writer_get(w),
        "{\"i\": -1, \"u\": 2, \"d\": 0.5, \"b\": false, \"n\": null, \"k\\\"ey\": \"v\", "
        "\"arr\": [\"x\", {}]}");

    GString *text = json_writer_get_and_free(w);
    EXPECT_EQ(text->len, strlen(text->str));
    g_string_free(text, TRUE);
    json_writer_free(nullptr);
}

TEST(JsonWriterTest, misuse_fails_its_assertions)
{
    // The block runs in a child process, so the writer left behind there does not matter to this
    // one. The array is still open when the text is asked for.
    EXPECT_DEATH(
        {
            JSONWriter *w = json_writer_new(false);
            json_writer_start_array(w, nullptr);
            json_writer_get(w);
        },
        "!writer->container_is_array->len");
    // The pattern is a regular expression, hence the escaped square brackets. An array is open
    // here and an object is being closed.
    EXPECT_DEATH(
        {
            JSONWriter *w = json_writer_new(true);
            json_writer_start_array(w, nullptr);
            json_writer_end_object(w);
        },
        "writer->container_is_array->data\\[depth - 1\\] == is_array");
    // Nothing has been opened, so the depth is zero and there is no container to close.
    EXPECT_DEATH(
        {
            JSONWriter *w = json_writer_new(false);
            json_writer_end_array(w);
        },
        "depth");
}

TEST(JsonWriterTest, output_parses_back_to_an_equal_tree)
{
    // The numbers include the lowest int64 and the highest uint64, which would lose digits if they
    // passed through a double.
    const char *texts[] = {
        "{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", \"filename\": \"/tmp/x y\"}}",
        "[0, -9223372036854775808, 18446744073709551615, 0.10000000000000001, -2.5e-300]",
        "[\"\\u0000\\u0001\\u007f\\u00e9\\uD83D\\uDE00\\\"\\\\/\", true, false, null]",
        "{\"\": {\"\": [[], {}]}}",
    };
    for (const char *t : texts) {
        YRef<YObject> obj(yobject_from_json(t, &error_abort));
        for (bool pretty : {false, true}) {
            std::string out = to_json_text(obj.get(), pretty);
            // The bytes are read as unsigned char because a plain char may be signed, and then a
            // byte of 0x80 or more would be negative and pass the check.
            for (unsigned char c : out) {
                ASSERT_LT(c, 0x80) << out;
            }
            YRef<YObject> back(yobject_from_json(out.c_str(), &error_abort));
            EXPECT_TRUE(yobject_is_equal(obj.get(), back.get())) << out;
        }
    }
}

} // namespace

} // namespace json_writer_test
