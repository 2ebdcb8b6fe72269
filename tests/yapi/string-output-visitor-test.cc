/*
 * The string output visitor: scalars, integer lists as sorted ranges, other
 * lists joined, structures omitted; plain and human forms.
 */
#include "yapi/string-output-visitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test-records.h"
#include "util/error.h"

namespace string_output_visitor_test {

// The helpers below reach a cell through the member names next and value alone, so a cell type
// handed to make_list or list_free needs both.
typedef struct TestInt64List {
    struct TestInt64List *next;
    int64_t value;
} TestInt64List;

typedef struct TestUint64List {
    struct TestUint64List *next;
    uint64_t value;
} TestUint64List;

static bool visit_type_TestInt64List(Visitor *v, const char *name, TestInt64List **obj,
                                     Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_int64, visit_type_TestInt64List);
}

// The elements go through visit_type_uint64, so large unsigned values take the unsigned entry
// point, although they come out printed as signed numbers.
static bool visit_type_TestUint64List(Visitor *v, const char *name, TestUint64List **obj,
                                      Error **errp)
{
    return test_visit_list(v, name, obj, errp, visit_type_uint64, visit_type_TestUint64List);
}

/* What one visit prints, in the plain or human form. */
static std::string print(bool human, const std::function<bool(Visitor *)> &visit)
{
    // The pointer starts non-null so that the check after construction proves the constructor
    // itself cleared it.
    char *result = (char *)"untouched";
    Visitor *v = string_output_visitor_new(human, &result);

    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(visit(v));
    // The address must be the one given to the constructor, and completing must come before
    // freeing: a visitor freed without it leaves the result null.
    visit_complete(v, &result);
    visit_free(v);
    // The text is copied before the C string is released. An empty output must arrive as "" and
    // not as null, because a std::string cannot be built from a null pointer.
    std::string text = result;
    g_free(result);
    return text;
}

/* A list built from values, freed by the caller with list_free. */
template <typename L, typename T>
static L *make_list(const std::vector<T> &values)
{
    // tail points at the link to fill next, first head and then the next member of the newest
    // cell. This keeps the order of the values, and an empty vector returns NULL.
    L *head = NULL, **tail = &head;
    for (T x : values) {
        *tail = g_new0(L, 1);
        (*tail)->value = x;
        // g_new0 zeroed the new cell, so this link is already NULL and ends the list if no value
        // follows.
        tail = &(*tail)->next;
    }
    return head;
}

// Frees the cells but not what their values point to. The string lists in this file hold borrowed
// literals, which must not reach g_free.
template <typename L>
static void list_free(L *l)
{
    while (l) {
        // The link is read before the cell is freed, as it lies inside the cell.
        L *next = l->next;
        g_free(l);
        l = next;
    }
}

static std::string print_int64_list(bool human, const std::vector<int64_t> &values)
{
    TestInt64List *list = make_list<TestInt64List>(values);
    // The list is captured by reference because the visit function takes the address of the head
    // pointer. It stays owned here and is freed after the text has been made.
    std::string text = print(human, [&](Visitor *v) {
        return visit_type_TestInt64List(v, "l", &list, &error_abort);
    });
    list_free(list);
    return text;
}

// The human form adds the 64-bit two's complement pattern in hexadecimal, so -1 shows as sixteen f
// digits and INT64_MIN as 8 followed by fifteen zeros.
TEST(StringOutputVisitor, integers_plain_and_human)
{
    static const struct {
        int64_t value;
        const char *plain, *human;
    } cases[] = {
        {42, "42", "42 (0x2a)"},
        {0, "0", "0 (0x0)"},
        {-1, "-1", "-1 (0xffffffffffffffff)"},
        {INT64_MIN, "-9223372036854775808", "-9223372036854775808 (0x8000000000000000)"},
    };
    for (const auto &c : cases) {
        // The table is const while the visit function takes a plain pointer, so each row is
        // visited through a local copy.
        int64_t x = c.value;
        auto visit = [&](Visitor *v) { return visit_type_int64(v, "n", &x, &error_abort); };
        EXPECT_EQ(print(false, visit), c.plain);
        EXPECT_EQ(print(true, visit), c.human);
    }

    /* Unsigned values print as signed ones. */
    uint64_t u = UINT64_C(1) << 63;
    // 1 << 63 has the same bits as INT64_MIN, which is why the largest power of two in a uint64_t
    // prints with a minus sign.
    EXPECT_EQ(print(false, [&](Visitor *v) { return visit_type_uint64(v, "u", &u, NULL); }),
              "-9223372036854775808");
    // A narrow unsigned value is widened before it is printed: 200 stays 200 (0xc8) and does not
    // turn into -56, its reading as a signed byte.
    uint8_t small = 200;
    EXPECT_EQ(print(true, [&](Visitor *v) { return visit_type_uint8(v, "u", &small, NULL); }),
              "200 (0xc8)");
}

// Values are ordered by their unsigned 64-bit pattern, duplicates collapse and neighbours merge
// into ranges. For {10, 11, 12, 1, 2} that gives 1-2,10-12. For {-2, 7} the 7 comes first, because
// -2 is 0xfffffffffffffffe when read as unsigned.
TEST(StringOutputVisitor, integer_lists_print_as_sorted_ranges)
{
    static const struct {
        std::vector<int64_t> values;
        const char *plain, *human;
    } cases[] = {
        {{1, 2, 3, 5}, "1-3,5", "1-3,5 (0x1-0x3,0x5)"},
        {{5, 1}, "1,5", "1,5 (0x1,0x5)"},
        {{3, 3}, "3", "3 (0x3)"},
        {{-2, 7}, "7,-2", "7,-2 (0x7,0xfffffffffffffffe)"},
        {{1, 3, 2}, "1-3", "1-3 (0x1-0x3)"},
        {{4}, "4", "4 (0x4)"},
        {{}, "", ""},
        {{10, 11, 12, 1, 2}, "1-2,10-12", "1-2,10-12 (0x1-0x2,0xa-0xc)"},
        /* A run across zero is stored in two parts, in unsigned order. */
        {{-1, 0, 1}, "0-1,-1", "0-1,-1 (0x0-0x1,0xffffffffffffffff)"},
        {{-3, -2, -1, 0, 5},
         "0,5,-3--1",
         "0,5,-3--1 (0x0,0x5,0xfffffffffffffffd-0xffffffffffffffff)"},
        /* The largest value ends a run without overflowing it. */
        {{INT64_MAX - 1, INT64_MAX, INT64_MIN + 5},
         "9223372036854775806-9223372036854775807,-9223372036854775803",
         "9223372036854775806-9223372036854775807,-9223372036854775803 "
         "(0x7ffffffffffffffe-0x7fffffffffffffff,0x8000000000000005)"},
    };
    for (const auto &c : cases) {
        // Each form builds and frees a list of its own, so the second print cannot depend on
        // anything the first one did to the cells.
        EXPECT_EQ(print_int64_list(false, c.values), c.plain);
        EXPECT_EQ(print_int64_list(true, c.values), c.human);
    }

    // The value type is spelled out because a braced list gives the compiler nothing to deduce it
    // from. 7 and 8 merge into 7-8, and UINT64_MAX has the bits of -1.
    TestUint64List *ulist = make_list<TestUint64List, uint64_t>({7, 8, UINT64_MAX});
    EXPECT_EQ(print(false,
                    [&](Visitor *v) {
                        return visit_type_TestUint64List(v, "l", &ulist, &error_abort);
                    }),
              "7-8,-1");
    list_free(ulist);
}

TEST(StringOutputVisitor, other_scalars)
{
    uint64_t size = 1048576;
    // size is captured by reference, so the same visit prints the new number after size is
    // reassigned further down.
    auto visit_size = [&](Visitor *v) { return visit_type_size(v, "s", &size, NULL); };
    EXPECT_EQ(print(false, visit_size), "1048576");
    EXPECT_EQ(print(true, visit_size), "1048576 (1 MiB)");
    // 1536 / 1024 = 1.5, so the scaled form keeps a fraction where the value is not a whole number
    // of units.
    size = 1536;
    EXPECT_EQ(print(true, visit_size), "1536 (1.5 KiB)");

    bool b = true;
    EXPECT_EQ(print(false, [&](Visitor *v) { return visit_type_bool(v, "b", &b, NULL); }),
              "true");
    b = false;
    EXPECT_EQ(print(true, [&](Visitor *v) { return visit_type_bool(v, "b", &b, NULL); }),
              "false");

    // The output carries 17 significant digits, enough to read the same double back, so the
    // nearest double to 0.1 shows its rounding.
    double d = 0.1;
    EXPECT_EQ(print(false, [&](Visitor *v) { return visit_type_number(v, "d", &d, NULL); }),
              "0.10000000000000001");

    char *s = (char *)"a b";
    auto visit_str = [&](Visitor *v) { return visit_type_str(v, "s", &s, NULL); };
    EXPECT_EQ(print(false, visit_str), "a b");
    EXPECT_EQ(print(true, visit_str), "\"a b\"");
    // The plain form prints a null string as nothing, just like an empty one. The human form keeps
    // them apart with <null>, which carries no quotes.
    s = NULL;
    EXPECT_EQ(print(false, visit_str), "");
    EXPECT_EQ(print(true, visit_str), "<null>");

    YNull *n = NULL;
    auto visit_null = [&](Visitor *v) { return visit_type_null(v, "n", &n, NULL); };
    EXPECT_EQ(print(false, visit_null), "");
    EXPECT_EQ(print(true, visit_null), "<null>");

    /* Enumerations print their member string. */
    TestEnum e = TEST_ENUM_TWO;
    // The quotes appear because an enumeration is visited as a string, so it follows the string
    // rules of the human form.
    EXPECT_EQ(print(true, [&](Visitor *v) { return visit_type_TestEnum(v, "e", &e, NULL); }),
              "\"two\"");
}

// These lists keep their order and are joined with a comma and a space, unlike integer lists,
// which are sorted and use a bare comma. In the human form each element is quoted separately.
TEST(StringOutputVisitor, other_lists_join_their_elements)
{
    static const struct {
        std::vector<const char *> values;
        const char *plain, *human;
    } cases[] = {
        {{"a", "b"}, "a, b", "\"a\", \"b\""},
        {{"a", "b", "c"}, "a, b, c", "\"a\", \"b\", \"c\""},
        {{"only"}, "only", "\"only\""},
        {{}, "", ""},
    };
    for (const auto &c : cases) {
        // The casts drop const because the cells hold plain char pointers. The temporary vector
        // dies at the end of this statement, but the cells have copied the pointers, and the
        // literals behind them live on.
        TestStrList *list = make_list<TestStrList, char *>(std::vector<char *>(
            (char **)c.values.data(), (char **)c.values.data() + c.values.size()));
        for (bool human : {false, true}) {
            EXPECT_EQ(print(human,
                            [&](Visitor *v) {
                                return visit_type_TestStrList(v, "l", &list, &error_abort);
                            }),
                      human ? c.human : c.plain);
        }
        list_free(list);
    }
}

// A structure prints one placeholder whatever it holds: neither the 5 nor the "s" of inner shows
// up. In a list each structure is an element, so two of them give two placeholders joined like
// strings.
TEST(StringOutputVisitor, structures_are_omitted)
{
    TestInner inner = {5, (char *)"s"};
    TestInner *pinner = &inner;
    EXPECT_EQ(
        print(false,
              [&](Visitor *v) { return visit_type_TestInner(v, NULL, &pinner, &error_abort); }),
        "<omitted>");

    TestInnerList second = {NULL, &inner};
    TestInnerList first = {&second, &inner};
    TestInnerList *list = &first;
    EXPECT_EQ(print(true,
                    [&](Visitor *v) {
                        return visit_type_TestInnerList(v, NULL, &list, &error_abort);
                    }),
              "<omitted>, <omitted>");

    /* Lists and scalars inside a structure print nothing of their own. */
    TestInt8List byte2 = {NULL, 2};
    // At the top level the values 1 and 2 would print as a range. Here they sit inside a
    // structure, so a stray 1-2 in the output would show that its members leaked through.
    TestInt8List byte1 = {&byte2, 1};
    TestStruct st = {};
    st.string = (char *)"x";
    // The list counts as present through its flag, so the flag is set together with the pointer.
    st.has_bytes = true;
    st.bytes = &byte1;
    st.inner = &inner;
    TestStruct *pst = &st;
    EXPECT_EQ(
        print(true,
              [&](Visitor *v) { return visit_type_TestStruct(v, NULL, &pst, &error_abort); }),
        "<omitted>");
}

// Without visit_complete the caller receives nothing to free, so the text and ranges gathered so
// far are left to visit_free. The values 1, 5 and 9 do not touch, so they form three separate
// ranges.
TEST(StringOutputVisitor, freeing_without_completing_releases_everything)
{
    char *result = NULL;
    Visitor *v = string_output_visitor_new(true, &result);
    TestInt64List *list = make_list<TestInt64List, int64_t>({1, 5, 9});

    EXPECT_TRUE(visit_type_TestInt64List(v, "l", &list, &error_abort));
    visit_free(v);
    EXPECT_EQ(result, nullptr);
    list_free(list);
}

TEST(StringOutputVisitorDeathTest, arbitrary_values_cannot_be_printed)
{
    // The statement runs in a child process, so what it allocates ends with that process. The
    // second argument is a pattern that must match what the child writes to stderr.
    EXPECT_DEATH(
        {
            char *result;
            Visitor *v = string_output_visitor_new(false, &result);
            YObject *obj = YOBJECT(ynull());
            visit_type_any(v, "x", &obj, NULL);
        },
        "type_any");
    // Passing another address than the constructor received must trip the assertion whose text is
    // matched here.
    EXPECT_DEATH(
        {
            char *result;
            char *other;
            Visitor *v = string_output_visitor_new(false, &result);
            visit_complete(v, &other);
        },
        "opaque == sov->result");
}

} // namespace string_output_visitor_test
