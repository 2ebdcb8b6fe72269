/*
 * The string input visitor: scalars from a line of text, and integer lists
 * of values and ranges.
 */
#include "yapi/string-input-visitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/test-records.h"
#include "util/error.h"
#include "util/yova-option-messages.h"
#include "util/yova-option.h"
#include "yapi/visitor-messages.h"

namespace string_input_visitor_test {

typedef struct TestInt64List {
    struct TestInt64List *next;
    int64_t value;
} TestInt64List;

typedef struct TestUint64List {
    struct TestUint64List *next;
    uint64_t value;
} TestUint64List;

// The same function serves for reading and for freeing: read_list calls it with a string visitor
// and later hands it to test_free together with the list.
static bool visit_type_TestInt64List(Visitor *v, const char *name, TestInt64List **obj,
                                     Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_int64, visit_type_TestInt64List);
}

// The elements go through the unsigned scalar visit, so values above INT64_MAX can be read.
static bool visit_type_TestUint64List(Visitor *v, const char *name, TestUint64List **obj,
                                      Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_uint64, visit_type_TestUint64List);
}

/* Reads text as a list of T through visit; the values, or the error message. */
template <typename L, typename T>
static std::vector<T> read_list(const char *text,
                                bool (*visit)(Visitor *, const char *, L **, Error **),
                                std::string *msg)
{
    // The list is visited under the name "ids", yet errors about its elements say 'null', because
    // an element has no name of its own.
    Visitor *v = string_input_visitor_new(text);
    L *list = NULL;
    Error *err = NULL;
    std::vector<T> values;

    if (visit(v, "ids", &list, &err)) {
        for (L *l = list; l; l = l->next) {
            values.push_back(l->value);
        }
    } else {
        // A failed read must not hand out a partial list. For "1,,2" the first value is good, but
        // the caller still gets null.
        EXPECT_EQ(list, nullptr);
    }
    *msg = take_error_with_hint(err);
    // The values have been copied by now, so the list can go. After a failed read this is called
    // with a null list.
    test_free(list, visit);
    visit_free(v);
    return values;
}

// Both ends are included. The end must be below INT64_MAX, or the increment after the last value
// would overflow.
static std::vector<int64_t> seq(int64_t from, int64_t to)
{
    std::vector<int64_t> v;
    for (int64_t i = from; i <= to; i++) {
        v.push_back(i);
    }
    return v;
}

TEST(StringInputVisitor, signed_lists_of_values_and_ranges)
{
    const std::string bad =
        std::string("Parameter 'null' expects ") + STRING_INPUT_EXPECTS_INT64_LIST;
    // Numbers follow the C prefixes, so 0x10 is 16 and 010 is 8. In "-3--1" the first and last
    // dashes are signs and the middle one separates the ends. One trailing comma is accepted, but
    // an empty part between commas is not. The range 0-65536 has 65537 values, one more than the
    // limit.
    static const struct {
        const char *text;
        std::vector<int64_t> values;
        bool fails;
    } cases[] = {
        {"1-3,5", {1, 2, 3, 5}, false},
        {"", {}, false},
        {"7", {7}, false},
        {"0x10,010,-2", {16, 8, -2}, false},
        {"-3--1,7-7", {-3, -2, -1, 7}, false},
        {"5,1,5", {5, 1, 5}, false},
        {"1,2,", {1, 2}, false},
        {"9223372036854775806-9223372036854775807", {INT64_MAX - 1, INT64_MAX}, false},
        {"-9223372036854775808--9223372036854775807", {INT64_MIN, INT64_MIN + 1}, false},
        {"5-3", {}, true},
        {"1;2", {}, true},
        {"1-", {}, true},
        {"1,,2", {}, true},
        {"1-2x", {}, true},
        {"x", {}, true},
        {"0-65536", {}, true},
        /* The width of a range is computed without overflow. */
        {"-9223372036854775808-9223372036854775807", {}, true},
        {"-1-18446744073709551615", {}, true},
    };
    for (const auto &c : cases) {
        std::string msg;
        std::vector<int64_t> values =
            read_list<TestInt64List, int64_t>(c.text, visit_type_TestInt64List, &msg);
        EXPECT_EQ(values, c.values) << c.text;
        EXPECT_EQ(msg, c.fails ? bad : TEST_NO_ERROR) << c.text;
    }

    std::string msg;
    // This is the widest range allowed, with 65536 values.
    EXPECT_EQ((read_list<TestInt64List, int64_t>("0-65535", visit_type_TestInt64List, &msg)),
              seq(0, 65535));
    // The limit is on the number of values and not on the upper end: 65530 + 5 + 1 is again 65536.
    EXPECT_EQ((read_list<TestInt64List, int64_t>("-5-65530", visit_type_TestInt64List, &msg)),
              seq(-5, 65530));
    EXPECT_EQ(msg, TEST_NO_ERROR);
}

TEST(StringInputVisitor, unsigned_lists_of_values_and_ranges)
{
    const std::string bad =
        std::string("Parameter 'null' expects ") + STRING_INPUT_EXPECTS_UINT64_LIST;
    // The second row lies entirely above INT64_MAX, so it fails if a bound passes through a signed
    // type. It also shows that a lower value may follow a higher range.
    static const struct {
        const char *text;
        std::vector<uint64_t> values;
        bool fails;
    } cases[] = {
        {"1-3,5", {1, 2, 3, 5}, false},
        {"18446744073709551614-18446744073709551615,0", {UINT64_MAX - 1, UINT64_MAX, 0}, false},
        {"0-65536", {}, true},
        {"3-1", {}, true},
        {"1:2", {}, true},
    };
    for (const auto &c : cases) {
        std::string msg;
        std::vector<uint64_t> values =
            read_list<TestUint64List, uint64_t>(c.text, visit_type_TestUint64List, &msg);
        EXPECT_EQ(values, c.values) << c.text;
        EXPECT_EQ(msg, c.fails ? bad : TEST_NO_ERROR) << c.text;
    }
}

TEST(StringInputVisitor, element_counts_are_checked_both_ways)
{
    // The text has two parts but four elements, 1, 2, 3 and 5, so the reads cross from a range to
    // a single value.
    Visitor *v = string_input_visitor_new("1-3,5");
    Error *err = NULL;
    int64_t x;

    /* Walked by hand, without a list to fill. */
    ASSERT_TRUE(visit_start_list(v, "l", NULL, 0, &error_abort));
    for (int64_t expected : {1, 2, 3, 5}) {
        ASSERT_TRUE(visit_type_int64(v, NULL, &x, &error_abort));
        EXPECT_EQ(x, expected);
    }
    // This fifth read asks for an element that does not exist.
    EXPECT_FALSE(visit_type_int64(v, NULL, &x, &err));
    EXPECT_EQ(take_error_with_hint(err), STRING_INPUT_ERR_FEWER);
    // The failed extra read does not spoil the check, as all values of the text have been taken.
    EXPECT_TRUE(visit_check_list(v, &error_abort));
    visit_end_list(v, NULL);

    /* The same visitor reads the list again from the start. */
    ASSERT_TRUE(visit_start_list(v, "l", NULL, 0, &error_abort));
    ASSERT_TRUE(visit_type_int64(v, NULL, &x, &error_abort));
    ASSERT_TRUE(visit_type_int64(v, NULL, &x, &error_abort));
    EXPECT_EQ(x, 2);
    // Two reads stop inside the range 1-3, so 3 and 5 are left and the check must fail.
    EXPECT_FALSE(visit_check_list(v, &err));
    EXPECT_EQ(take_error_with_hint(err), STRING_INPUT_ERR_FEWER);
    visit_end_list(v, NULL);

    /* Values left after the last range, too. */
    ASSERT_TRUE(visit_start_list(v, "l", NULL, 0, &error_abort));
    // Three reads use up the range exactly, leaving only the separate value 5.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(visit_type_int64(v, NULL, &x, &error_abort));
    }
    EXPECT_FALSE(visit_check_list(v, &err));
    EXPECT_EQ(take_error_with_hint(err), STRING_INPUT_ERR_FEWER);
    visit_end_list(v, NULL);
    visit_free(v);
}

TEST(StringInputVisitor, scalars)
{
    std::string text;
    // The text is kept in a string that outlives the visitor, so its buffer stays valid while the
    // visitor is in use. Another call replaces that buffer, and therefore each visitor is freed
    // before the next one is made.
    auto input = [&text](const char *t) {
        text = t;
        return string_input_visitor_new(text.c_str());
    };
    Error *err = NULL;

    int64_t i;
    Visitor *v = input("0x10");
    EXPECT_TRUE(visit_type_int64(v, "n", &i, &error_abort));
    EXPECT_EQ(i, 16);
    visit_free(v);
    v = input("-9223372036854775808");
    EXPECT_TRUE(visit_type_int(v, "n", &i, &error_abort));
    EXPECT_EQ(i, INT64_MIN);
    visit_free(v);
    v = input("12 ");
    // The value 3 is a marker: the failed read below must leave the variable as it was. The
    // trailing space is enough to make the number invalid.
    i = 3;
    EXPECT_FALSE(visit_type_int64(v, "n", &i, &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'n' expects int64");
    EXPECT_EQ(i, 3);
    // The visitor can be asked again after a failure, and without a name the message says 'null'.
    EXPECT_FALSE(visit_type_int64(v, NULL, &i, &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'null' expects int64");
    visit_free(v);

    uint64_t u;
    v = input("18446744073709551615");
    EXPECT_TRUE(visit_type_uint64(v, "u", &u, &error_abort));
    EXPECT_EQ(u, UINT64_MAX);
    visit_free(v);
    v = input("1-2");
    // A range is understood only inside a list; as a scalar it is not a number.
    EXPECT_FALSE(visit_type_uint64(v, "u", &u, &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'u' expects uint64");
    uint8_t small;
    visit_free(v);
    // 256 is one more than a uint8 can hold and must not be cut down to 0.
    v = input("256");
    EXPECT_FALSE(visit_type_uint8(v, "p", &small, &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'p' expects uint8_t");
    visit_free(v);

    static const struct {
        const char *text;
        const char *name;
        uint64_t size;
        std::string msg;
    } sizes[] = {
        {"1k", "s", 1024, TEST_NO_ERROR},
        {"1M", "s", 1048576, TEST_NO_ERROR},
        {"4096", "s", 4096, TEST_NO_ERROR},
        {"16E", "s", 0, "Value '16E' is out of range for parameter 's'"},
        {"1Q", "s", 0,
         std::string("Parameter 's' expects a non-negative number below 2^64|") +
             YOVA_OPT_HINT_SIZE_SUFFIX},
        {"1Q", NULL, 0,
         std::string("Parameter '(null)' expects a non-negative number below 2^64|") +
             YOVA_OPT_HINT_SIZE_SUFFIX},
    };
    // The suffixes are powers of 1024. 16E is 16 times 2^60, that is 2^64, just past the largest
    // uint64. Failing rows expect the 0 set before the read, and the part of a message after the
    // bar is the hint.
    for (const auto &c : sizes) {
        v = input(c.text);
        u = 0;
        EXPECT_EQ(visit_type_size(v, c.name, &u, &err), c.msg == TEST_NO_ERROR) << c.text;
        EXPECT_EQ(u, c.size) << c.text;
        EXPECT_EQ(take_error_with_hint(err), c.msg) << c.text;
        visit_free(v);
    }

    static const struct {
        const char *text;
        bool ok, value;
    } bools[] = {
        {"on", true, true},     {"yes", true, true},  {"y", true, true},   {"off", true, false},
        {"false", true, false}, {"On", false, false}, {"1", false, false}, {"", false, false},
    };
    // The words are case-sensitive, so "On" fails although "on" is accepted, and digits are no
    // substitute. Failing rows expect b to be false, its value before the read.
    for (const auto &c : bools) {
        bool b = false;
        v = input(c.text);
        EXPECT_EQ(visit_type_bool(v, "b", &b, &err), c.ok) << c.text;
        EXPECT_EQ(b, c.value) << c.text;
        EXPECT_EQ(take_error_with_hint(err),
                  c.ok ? TEST_NO_ERROR : "Parameter 'b' expects 'on' or 'off'");
        visit_free(v);
    }

    // A string scalar takes the whole text; comma, space and equals sign have no meaning here. The
    // caller owns the result and frees it with g_free.
    char *s = NULL;
    v = input("a, b=c");
    EXPECT_TRUE(visit_type_str(v, "s", &s, &error_abort));
    EXPECT_STREQ(s, "a, b=c");
    g_free(s);
    visit_free(v);

    double d;
    v = input("1.5e3");
    EXPECT_TRUE(visit_type_number(v, "d", &d, &error_abort));
    EXPECT_EQ(d, 1500.0);
    visit_free(v);
    // Infinity and NaN are refused as well as malformed text, and 1e999 fails because it is too
    // large for a double.
    for (const char *t : {"inf", "nan", "1.5x", "", "1e999"}) {
        v = input(t);
        EXPECT_FALSE(visit_type_number(v, "d", &d, &err)) << t;
        EXPECT_EQ(take_error_with_hint(err), "Invalid parameter type for 'd', expected: number")
            << t;
        visit_free(v);
    }
}

TEST(StringInputVisitor, null_is_the_empty_text)
{
    YNull *n = NULL;
    Visitor *v = string_input_visitor_new("");
    EXPECT_TRUE(visit_type_null(v, "n", &n, &error_abort));
    // The result is the one shared null object, not a new one; the reference to it is given back
    // below.
    EXPECT_EQ(n, &ynull_);
    ynull_unref(n);
    visit_free(v);

    Error *err = NULL;
    // A single space is not the empty text, so it does not count as null.
    v = string_input_visitor_new(" ");
    EXPECT_FALSE(visit_type_null(v, "n", &n, &err));
    // The failed visit also resets the pointer, which still held the shared object from the first
    // read.
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter type for 'n', expected: null");
    visit_free(v);
}

TEST(StringInputVisitorDeathTest, unsupported_visits_stop_the_program)
{
    // Each block runs in a child process that is expected to abort, so nothing in it is freed.
    // Here a range is begun with an unsigned read and continued with a signed one, which the
    // visitor does not allow.
    EXPECT_DEATH(
        {
            Visitor *v = string_input_visitor_new("1-3");
            uint64_t u;
            int64_t i;
            visit_start_list(v, NULL, NULL, 0, NULL);
            visit_type_uint64(v, NULL, &u, NULL);
            visit_type_int64(v, NULL, &i, NULL);
        },
        "should not be reached");
    // This is the opposite switch, from signed to unsigned, in a range that starts at -1.
    EXPECT_DEATH(
        {
            Visitor *v = string_input_visitor_new("-1-3");
            uint64_t u;
            int64_t i;
            visit_start_list(v, NULL, NULL, 0, NULL);
            visit_type_int64(v, NULL, &i, NULL);
            visit_type_uint64(v, NULL, &u, NULL);
        },
        "should not be reached");
    // Lists are for integers only. The string visit for the first element asserts that no list is
    // being read.
    EXPECT_DEATH(
        {
            Visitor *v = string_input_visitor_new("a,b");
            TestStrList *names = NULL;
            visit_type_TestStrList(v, NULL, &names, NULL);
        },
        "lm == LM_NONE");
    // A list inside a list is refused by the same assertion, this time when the second one is
    // started.
    EXPECT_DEATH(
        {
            Visitor *v = string_input_visitor_new("1");
            visit_start_list(v, NULL, NULL, 0, NULL);
            visit_start_list(v, NULL, NULL, 0, NULL);
        },
        "lm == LM_NONE");
    // A null text already stops the program when the visitor is made, before any visit.
    EXPECT_DEATH(string_input_visitor_new(NULL), "str");
}

} // namespace string_input_visitor_test
