/*
 * The YObject input visitor: every kind of member of the hand-written test record read from
 * JSON and written back unchanged, one failure for each way a member can be spoiled (named
 * by its full path, the partial record freed), the compatibility policy, and the keyval
 * flavour that parses scalars from text.
 */
#include "yapi/yobject-input-visitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/error.h"
#include "tests/support/test-records.h"
#include "tests/support/yobject-json.h"
#include "yapi/visitor-impl.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace yobject_input_visitor_test {

namespace {

// Lets unique_ptr release visitors with visit_free, including those that a failed visit leaves
// with open frames.
struct VisitorFree {
    void operator()(Visitor *v) const { visit_free(v); }
};
using VisitorPtr = std::unique_ptr<Visitor, VisitorFree>;

// Sets each member of TestStruct, with 'bytes' at both ends of int8_t. It serves as input and as
// the expected output of the round trip, so a value here must be in the form the output visitor
// writes: 4096 for 'size', not a text such as '4k'.
const char *full_struct_json =
    "{'integer': -5, 'boolean': true, 'string': 'text', 'small': 200, 'tiny': -7,"
    " 'opt-str': 'o', 'mode': 'two', 'ratio': 0.5, 'size': 4096,"
    " 'inner': {'integer': 1, 'string': 'in'},"
    " 'inners': [{'integer': 2, 'string': 'a'}, {'integer': 3, 'string': 'b'}],"
    " 'names': ['x', 'y', 'z'], 'bytes': [-128, 127], 'extra': {'k': [1, null]},"
    " 'nothing': null, 'alt': 'str', 'choice': {'integer': 9, 'string': 'c'},"
    " 'u': {'kind': 'two', 'name': 'n', 'port': 443}, 'old': 10, 'x-new': 11}";

/* Reads a TestStruct from JSON text with the plain flavour. */
TestStruct *read_struct(const char *json, Error **errp,
                        const CompatibilityPolicy *policy = nullptr)
{
    // Declared before the visitor, so the tree is destroyed after it and outlives every read.
    YRef<YObject> tree = test_json(json);
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    // The policy has to be in place before the visit starts, because it is checked member by
    // member.
    if (policy) {
        visit_set_policy(v.get(), policy);
    }
    // A junk pointer, so that a null result after a failure proves the visitor cleared it. The
    // return value is not looked at; callers judge by the pointer and by errp.
    TestStruct *obj = reinterpret_cast<TestStruct *>(0x1);
    visit_type_TestStruct(v.get(), nullptr, &obj, errp);
    return obj;
}

YRef<YObject> write_struct(TestStruct *obj, const CompatibilityPolicy *policy = nullptr)
{
    YObject *out = nullptr;
    VisitorPtr v(yobject_output_visitor_new(&out));
    if (policy) {
        visit_set_policy(v.get(), policy);
    }
    visit_type_TestStruct(v.get(), nullptr, &obj, &error_abort);
    // The tree may be read from out only after this call, which ends a successful output visit;
    // the YRef then holds it.
    visit_complete(v.get(), &out);
    return YRef<YObject>(out);
}

// One check or more per kind of member. Scalars and lists that are optional carry a has_ flag,
// while optional strings and records are judged by their pointer.
TEST(YObjectInputVisitorTest, reads_every_kind_of_member)
{
    TestStruct *obj = read_struct(full_struct_json, &error_abort);
    ASSERT_NE(obj, nullptr);

    EXPECT_EQ(obj->integer, -5);
    EXPECT_TRUE(obj->boolean);
    EXPECT_STREQ(obj->string, "text");
    EXPECT_TRUE(obj->has_small);
    EXPECT_EQ(obj->small, 200);
    EXPECT_EQ(obj->tiny, -7);
    EXPECT_STREQ(obj->opt_str, "o");
    EXPECT_TRUE(obj->has_mode);
    EXPECT_EQ(obj->mode, TEST_ENUM_TWO);
    EXPECT_EQ(obj->ratio, 0.5);
    EXPECT_EQ(obj->size, 4096u);
    ASSERT_NE(obj->inner, nullptr);
    EXPECT_EQ(obj->inner->integer, 1);
    EXPECT_STREQ(obj->inner->string, "in");
    // The flag is checked before the pointer because a list that is present but empty is also
    // null.
    ASSERT_TRUE(obj->has_inners);
    ASSERT_NE(obj->inners, nullptr);
    EXPECT_STREQ(obj->inners->value->string, "a");
    ASSERT_NE(obj->inners->next, nullptr);
    EXPECT_EQ(obj->inners->next->value->integer, 3);
    EXPECT_EQ(obj->inners->next->next, nullptr);
    // Walks to the third node: the list keeps the order of the JSON array.
    EXPECT_STREQ(obj->names->next->next->value, "z");
    EXPECT_EQ(obj->bytes->value, -128);
    EXPECT_EQ(obj->bytes->next->value, 127);
    // A member of free type is kept as a tree, nested null included, and not converted.
    EXPECT_TRUE(test_tree_equal(obj->extra, "{'k': [1, null]}"));
    // JSON null is represented by one shared object, so comparing addresses is enough.
    EXPECT_EQ(obj->nothing, &ynull_);
    ASSERT_NE(obj->alt, nullptr);
    // The JSON type of the value picks the branch of an alternate: a string here, while 'choice'
    // is an object and fills u.st.
    EXPECT_EQ(obj->alt->type, YTYPE_YSTRING);
    EXPECT_STREQ(obj->alt->u.s, "str");
    EXPECT_EQ(obj->choice->type, YTYPE_YDICT);
    EXPECT_STREQ(obj->choice->u.st.string, "c");
    EXPECT_EQ(obj->u->kind, TEST_ENUM_TWO);
    EXPECT_STREQ(obj->u->name, "n");
    // The value of 'kind' decides which branch of the union is valid; 'two' makes u.two the one to
    // read.
    EXPECT_EQ(obj->u->u.two.port, 443);
    EXPECT_TRUE(obj->has_old);
    EXPECT_EQ(obj->x_new, 11);
    yapi_free_TestStruct(obj);
}

TEST(YObjectInputVisitorTest, round_trips_through_the_output_visitor)
{
    TestStruct *obj = read_struct(full_struct_json, &error_abort);
    YRef<YObject> written = write_struct(obj);

    // Compared as trees, so the order in which the members are written does not matter.
    EXPECT_TRUE(test_tree_equal(written.get(), full_struct_json));
    yapi_free_TestStruct(obj);
}

TEST(YObjectInputVisitorTest, absent_optional_members_stay_absent)
{
    // Supplies just the three required members; the empty string counts as present.
    TestStruct *obj =
        read_struct("{'integer': 1, 'boolean': false, 'string': ''}", &error_abort);
    ASSERT_NE(obj, nullptr);

    EXPECT_FALSE(obj->has_small);
    EXPECT_FALSE(obj->has_mode);
    EXPECT_FALSE(obj->has_inners);
    EXPECT_EQ(obj->opt_str, nullptr);
    EXPECT_EQ(obj->inner, nullptr);
    EXPECT_EQ(obj->extra, nullptr);
    EXPECT_EQ(obj->u, nullptr);
    // Writing must skip what was absent: no null or zero may appear for the unset members.
    EXPECT_TRUE(test_tree_equal(write_struct(obj).get(),
                                "{'integer': 1, 'boolean': false, 'string': ''}"));
    yapi_free_TestStruct(obj);
}

TEST(YObjectInputVisitorTest, empty_list_is_a_null_pointer_but_present)
{
    TestStruct *obj = read_struct(
        "{'integer': 1, 'boolean': false, 'string': '', 'inners': []}", &error_abort);
    ASSERT_NE(obj, nullptr);

    // The flag is the only thing that tells [] from a missing member, since the pointer is null in
    // both cases.
    EXPECT_TRUE(obj->has_inners);
    EXPECT_EQ(obj->inners, nullptr);
    yapi_free_TestStruct(obj);
}

TEST(YObjectInputVisitorTest, union_branch_without_members_reads_the_base_only)
{
    TestStruct *obj = read_struct(
        "{'integer': 1, 'boolean': false, 'string': '', 'u': {'kind': 'three'}}", &error_abort);
    ASSERT_NE(obj, nullptr);

    // 'three' has no members of its own, so 'kind' alone makes a complete union; the optional
    // 'name' stays null.
    EXPECT_EQ(obj->u->kind, TEST_ENUM_THREE);
    EXPECT_EQ(obj->u->name, nullptr);
    yapi_free_TestStruct(obj);
}

/*
 * Each document is a valid TestStruct with one member spoiled. The visit
 * must fail with the message, leave the pointer null and leak nothing.
 */
TEST(YObjectInputVisitorTest, failures_name_the_member_and_free_the_partial_record)
{
    // Numbers sit just past a limit: 9223372036854775808 is one above the largest int64_t, 256 one
    // above uint8_t. Small integers are read with 64 bits and then narrowed, so 'small': 1.0 fails
    // as uint64 but 256 fails as uint8_t. List elements have no name of their own, which is why a
    // narrowing error in 'bytes' says 'null'.
    const struct {
        const char *members;
        const char *message;
    } cases[] = {
        {"'integer': 'x'", "Invalid parameter type for 'integer', expected: integer"},
        {"'integer': 1.5", "Invalid parameter type for 'integer', expected: integer"},
        {"'integer': 9223372036854775808",
         "Invalid parameter type for 'integer', expected: integer"},
        {"'boolean': 'yes'", "Invalid parameter type for 'boolean', expected: boolean"},
        {"'string': 5", "Invalid parameter type for 'string', expected: string"},
        {"'small': 256", "Parameter 'small' expects uint8_t"},
        {"'tiny': -129", "Parameter 'tiny' expects int8_t"},
        {"'small': 1.0", "Parameter 'small' expects uint64"},
        {"'mode': 'ONE'", "Parameter 'mode' does not accept value 'ONE'"},
        {"'ratio': 'half'", "Invalid parameter type for 'ratio', expected: number"},
        {"'inner': []", "Invalid parameter type for 'inner', expected: object"},
        {"'inner': {'integer': 1}", "Parameter 'inner.string' is missing"},
        {"'inner': {'integer': 1, 'string': 's', 'bogus': 0}",
         "Parameter 'inner.bogus' is unexpected"},
        {"'inners': {}", "Invalid parameter type for 'inners', expected: array"},
        {"'inners': [{'integer': 1, 'string': 'a'}, {'integer': 2, 'string': 'b'},"
         " {'integer': 3}]",
         "Parameter 'inners[2].string' is missing"},
        {"'names': ['a', 1]", "Invalid parameter type for 'names[1]', expected: string"},
        {"'bytes': [1, 200]", "Parameter 'null' expects int8_t"},
        {"'nothing': 0", "Invalid parameter type for 'nothing', expected: null"},
        {"'alt': 5", "Invalid parameter type for 'alt', expected: TestStrOrNull"},
        {"'alt': [5]", "Invalid parameter type for 'alt', expected: TestStrOrNull"},
        {"'choice': 'five'", "Parameter 'choice' does not accept value 'five'"},
        {"'choice': {'integer': 1, 'string': 's', 'x': 1}",
         "Parameter 'choice.x' is unexpected"},
        /* narrowing and enumerations name the member only */
        {"'u': {'kind': 'two', 'port': 70000}", "Parameter 'port' expects uint16_t"},
        {"'u': {'kind': 'one', 'integer': 1}", "Parameter 'u.string' is missing"},
        {"'u': {'kind': 'zero'}", "Parameter 'kind' does not accept value 'zero'"},
        {"'surplus': 1", "Parameter 'surplus' is unexpected"},
    };
    for (const auto &c : cases) {
        // Built afresh for each row, so one spoiled member cannot leak into the next row.
        YRef<YDict> doc = test_json_dict("{'integer': 1, 'boolean': true, 'string': 's'}");
        YRef<YDict> spoil = test_json_dict((std::string("{") + c.members + "}").c_str());
        for (const YDictEntry *e = ydict_first(spoil.get()); e;
             e = ydict_next(spoil.get(), e)) {
            // Replaces a member of the same name or adds a new one: 'integer': 'x' takes the place
            // of 1, 'surplus' comes on top. The extra reference is for doc, as spoil keeps its
            // own.
            ydict_put_obj(doc.get(), e->key, yobject_ref(e->value));
        }
        VisitorPtr v(yobject_input_visitor_new(YOBJECT(doc.get())));
        // Junk again, to prove that the failing visit stores null even when the error comes late,
        // after other members have been read.
        TestStruct *obj = reinterpret_cast<TestStruct *>(0x1);
        Error *err = nullptr;
        EXPECT_FALSE(visit_type_TestStruct(v.get(), nullptr, &obj, &err)) << c.members;
        EXPECT_EQ(obj, nullptr) << c.members;
        EXPECT_EQ(take_error(err), c.message) << c.members;
    }
}

TEST(YObjectInputVisitorTest, policy_rejects_special_members_before_their_value)
{
    // Starts from zeroed fields, which accept everything, and turns on one rejection.
    CompatibilityPolicy policy = {};
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    Error *err = nullptr;

    /* the value would not even parse: the policy comes first */
    TestStruct *obj = read_struct("{'integer': 1, 'boolean': true, 'string': 's', 'old': 'x'}",
                                  &err, &policy);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(take_error(err), "Deprecated parameter old disabled by policy");

    // Cleared first, so that the second half rejects unstable input alone.
    policy = {};
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    // The old error has been taken, so the pointer must be null again before it can receive
    // another one.
    err = nullptr;
    obj = read_struct("{'integer': 1, 'boolean': true, 'string': 's', 'x-new': 1}", &err,
                      &policy);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(take_error(err), "Unstable parameter x-new disabled by policy");

    /* absent special members are not checked */
    obj = read_struct("{'integer': 1, 'boolean': true, 'string': 's'}", &error_abort, &policy);
    // The policy still rejects unstable input, yet the record loads because 'x-new' is not in it.
    EXPECT_NE(obj, nullptr);
    yapi_free_TestStruct(obj);
}

TEST(YObjectInputVisitorTest, plain_integers_follow_their_signedness)
{
    YRef<YObject> tree = test_json("{'neg': -1, 'big': 9223372036854775808, 'frac': 1.5}");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    Error *err = nullptr;

    // A null object and size 0 open the dictionary without allocating a record, so members can be
    // read one at a time into locals.
    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    // A negative value is accepted for uint64_t and wraps: -1 becomes 18446744073709551615.
    EXPECT_TRUE(visit_type_uint64(v.get(), "neg", &u, &error_abort));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_TRUE(visit_type_uint64(v.get(), "big", &u, &error_abort));
    EXPECT_EQ(u, 9223372036854775808u);
    // The same 2^63 that just fitted uint64_t is out of range for int64_t. It is reported as a
    // wrong type and not as an overflow.
    EXPECT_FALSE(visit_type_int64(v.get(), "big", &i, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'big', expected: integer");
    err = nullptr;
    EXPECT_FALSE(visit_type_uint64(v.get(), "frac", &u, &err));
    EXPECT_EQ(take_error(err), "Parameter 'frac' expects uint64");
    // Integers are valid where a floating-point number is wanted.
    EXPECT_TRUE(visit_type_number(v.get(), "neg", &d, &error_abort));
    EXPECT_EQ(d, -1.0);
    // Looking a member up is enough to count it as used. 'frac' was never converted successfully,
    // yet the check finds nothing unexpected.
    EXPECT_TRUE(visit_check_struct(v.get(), &error_abort));
    visit_end_struct(v.get(), nullptr);
}

TEST(YObjectInputVisitorTest, plain_flavour_reads_sizes_as_unsigned_numbers)
{
    YRef<YObject> tree = test_json("{'s': '1k'}");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    uint64_t size = 0;
    Error *err = nullptr;

    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    // Suffixes belong to the keyval flavour, where '1k' reads as 1024; here a size must be a JSON
    // number, and the error is the one for uint64.
    EXPECT_FALSE(visit_type_size(v.get(), "s", &size, &err));
    EXPECT_EQ(take_error(err), "Parameter 's' expects uint64");
    // Closed without visit_check_struct, which is meant for visits that have succeeded so far.
    visit_end_struct(v.get(), nullptr);
}

TEST(YObjectInputVisitorTest, missing_member_is_reported_by_full_name)
{
    YRef<YObject> tree = test_json("{'a': {'b': {}}}");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    int64_t i;
    Error *err = nullptr;

    // Each start pushes a frame, and the error message joins the names of the open frames with the
    // member's: a, b and c give 'a.b.c'.
    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    ASSERT_TRUE(visit_start_struct(v.get(), "a", nullptr, 0, &error_abort));
    ASSERT_TRUE(visit_start_struct(v.get(), "b", nullptr, 0, &error_abort));
    EXPECT_FALSE(visit_type_int(v.get(), "c", &i, &err));
    EXPECT_EQ(take_error(err), "Parameter 'a.b.c' is missing");
    /* the visitor is abandoned with frames open; freeing copes */
}

TEST(YObjectInputVisitorTest, too_long_list_fails_at_check_with_its_length)
{
    YRef<YObject> tree = test_json("{'a': [{'l': [1, 2, 3]}]}");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    int64_t i;
    Error *err = nullptr;

    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    ASSERT_TRUE(visit_start_list(v.get(), "a", nullptr, 0, &error_abort));
    // Elements of a list are visited without a name; their position supplies the [0] in the path
    // below.
    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    ASSERT_TRUE(visit_start_list(v.get(), "l", nullptr, 0, &error_abort));
    // Reads two of the three elements. Stopping early is not an error in itself.
    EXPECT_TRUE(visit_type_int(v.get(), nullptr, &i, &error_abort));
    EXPECT_TRUE(visit_type_int(v.get(), nullptr, &i, &error_abort));
    // The check notices the element left over and reports how many were read, with the full path
    // of the list.
    EXPECT_FALSE(visit_check_list(v.get(), &err));
    EXPECT_EQ(take_error(err), "Only 2 list elements expected in a[0].l");
}

TEST(YObjectInputVisitorTest, reading_past_the_end_of_a_list_names_the_element)
{
    YRef<YObject> tree = test_json("[1]");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    int64_t i;
    Error *err = nullptr;

    ASSERT_TRUE(visit_start_list(v.get(), nullptr, nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_int(v.get(), nullptr, &i, &error_abort));
    EXPECT_EQ(i, 1);
    // Reading the first element moved the position from 0 to 1, and there is no element 1. The
    // outermost list has no name, so the path is just the index.
    EXPECT_FALSE(visit_type_int(v.get(), nullptr, &i, &err));
    EXPECT_EQ(take_error(err), "Parameter '[1]' is missing");
}

TEST(YObjectInputVisitorTest, top_level_value_ignores_the_name)
{
    YRef<YObject> tree = test_json("42");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    int64_t i = 0;

    // No frame is open, so the name has nothing to be looked up in and the root value itself is
    // read.
    EXPECT_TRUE(visit_type_int(v.get(), "anything", &i, &error_abort));
    EXPECT_EQ(i, 42);
}

TEST(YObjectInputVisitorTest, alternate_absent_member_is_missing)
{
    YRef<YObject> tree = test_json("{}");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    // Junk, so the null check below shows that a failed start clears the pointer of an alternate
    // too.
    TestStrOrNull *alt = reinterpret_cast<TestStrOrNull *>(0x1);
    Error *err = nullptr;

    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    // The branch is chosen by the value's type, so a missing member has to be caught before any
    // branch is tried.
    EXPECT_FALSE(visit_type_TestStrOrNull(v.get(), "alt", &alt, &err));
    EXPECT_EQ(alt, nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'alt' is missing");
}

TEST(YObjectInputVisitorTest, unnamed_alternate_reports_null)
{
    YRef<YObject> tree = test_json("3");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    TestStrOrNull *alt = nullptr;
    Error *err = nullptr;

    // At the top level with no name given, the message has nothing to print for the parameter and
    // says 'null'.
    EXPECT_FALSE(visit_type_TestStrOrNull(v.get(), nullptr, &alt, &err));
    EXPECT_EQ(alt, nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'null', expected: TestStrOrNull");
}

TEST(YObjectInputVisitorTest, alternate_reads_null_and_enum_branches)
{
    YRef<YObject> tree = test_json("{'a': null, 'c': 'four'}");
    VisitorPtr v(yobject_input_visitor_new(tree.get()));
    TestStrOrNull *alt = nullptr;
    TestEnumOrInner *choice = nullptr;

    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    // Covers the branches that the full record does not: null for the first alternate and an
    // enumeration, spelled as a string, for the second.
    ASSERT_TRUE(visit_type_TestStrOrNull(v.get(), "a", &alt, &error_abort));
    ASSERT_TRUE(visit_type_TestEnumOrInner(v.get(), "c", &choice, &error_abort));
    EXPECT_TRUE(visit_check_struct(v.get(), &error_abort));
    visit_end_struct(v.get(), nullptr);

    EXPECT_EQ(alt->type, YTYPE_YNULL);
    EXPECT_EQ(alt->u.n, &ynull_);
    EXPECT_EQ(choice->type, YTYPE_YSTRING);
    EXPECT_EQ(choice->u.e, TEST_ENUM_FOUR);
    // These two are released through their visit functions, which walk the branch that is in use.
    test_free(alt, visit_type_TestStrOrNull);
    test_free(choice, visit_type_TestEnumOrInner);
}

/* The keyval flavour reads strings by the member's type. */
YRef<YObject> keyval_tree(const char *json)
{
    // An ordinary parse: what makes the flavour is the visitor created over the tree, not the tree
    // itself.
    return test_json(json);
}

TEST(YObjectInputVisitorTest, keyval_flavour_parses_scalars_from_text)
{
    // Every scalar is a string, and the visit function called decides how it is parsed.
    YRef<YObject> tree = keyval_tree(
        "{'i': '0x10', 'u': '18446744073709551615', 'b': 'on', 'n': 'off', 'd': '1.5',"
        " 's': 'text', 'z': '1k', 'e': 'two'}");
    VisitorPtr v(yobject_input_visitor_new_keyval(tree.get()));
    int64_t i = 0;
    uint64_t u = 0, z = 0;
    // The starting values are the opposite of the expected ones, so both must have been written by
    // the visits.
    bool b = false, n = true;
    double d = 0;
    char *s = nullptr;
    int e = -1;

    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
    // The 0x prefix is honoured: '0x10' gives 16.
    EXPECT_TRUE(visit_type_int(v.get(), "i", &i, &error_abort));
    EXPECT_TRUE(visit_type_uint64(v.get(), "u", &u, &error_abort));
    EXPECT_TRUE(visit_type_bool(v.get(), "b", &b, &error_abort));
    EXPECT_TRUE(visit_type_bool(v.get(), "n", &n, &error_abort));
    EXPECT_TRUE(visit_type_number(v.get(), "d", &d, &error_abort));
    EXPECT_TRUE(visit_type_str(v.get(), "s", &s, &error_abort));
    // The suffix k multiplies by 1024, so '1k' gives 1024.
    EXPECT_TRUE(visit_type_size(v.get(), "z", &z, &error_abort));
    EXPECT_TRUE(visit_type_enum(v.get(), "e", &e, &TestEnum_lookup, &error_abort));
    EXPECT_TRUE(visit_check_struct(v.get(), &error_abort));
    visit_end_struct(v.get(), nullptr);

    EXPECT_EQ(i, 16);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_TRUE(b);
    EXPECT_FALSE(n);
    EXPECT_EQ(d, 1.5);
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(z, 1024u);
    EXPECT_EQ(e, TEST_ENUM_TWO);
    // The string is a copy that belongs to the caller.
    g_free(s);
}

TEST(YObjectInputVisitorTest, keyval_flavour_rejects_text_by_type)
{
    enum Kind { INT, UINT, BOOL, NUMBER, SIZE, STR };
    // The rows fall into three groups. Text that does not parse gets a message for its type, and
    // trailing characters count: 'true ' with a space is refused. A dictionary or list in place of
    // a scalar is reported as unexpected 'm.*' keys. A scalar that is not a string is an internal
    // error, since keyval input holds only strings.
    const struct {
        Kind kind;
        const char *json;
        const char *message;
    } cases[] = {
        {INT, "'1.5'", "Parameter 'm' expects integer"},
        {INT, "''", "Parameter 'm' expects integer"},
        {UINT, "'x'", "Parameter 'm' expects integer"},
        {BOOL, "'true '", "Parameter 'm' expects 'on' or 'off'"},
        {NUMBER, "'inf'", "Invalid parameter type for 'm', expected: number"},
        {NUMBER, "'1,5'", "Invalid parameter type for 'm', expected: number"},
        {SIZE, "'1q'", "Parameter 'm' expects size"},
        {INT, "{'a': '1'}", "Parameters 'm.*' are unexpected"},
        {STR, "['1']", "Parameters 'm.*' are unexpected"},
        {INT, "5", "Internal error: parameter m invalid"},
        {STR, "true", "Internal error: parameter m invalid"},
    };
    for (const auto &c : cases) {
        std::string json = std::string("{'m': ") + c.json + "}";
        YRef<YObject> tree = keyval_tree(json.c_str());
        VisitorPtr v(yobject_input_visitor_new_keyval(tree.get()));
        Error *err = nullptr;
        // The value is wrapped in an object so that it can be looked up, and named in messages, as
        // 'm'.
        ASSERT_TRUE(visit_start_struct(v.get(), nullptr, nullptr, 0, &error_abort));
        int64_t i;
        uint64_t u;
        bool b;
        double d;
        // Junk, so the string rows can check that a failed visit stores null. The other targets
        // are left unset and are not read after a failure.
        char *s = reinterpret_cast<char *>(0x1);
        bool ok = true;
        // Picks the visit function by the row's kind; signed and unsigned rows share one message,
        // "expects integer".
        switch (c.kind) {
        case INT:
            ok = visit_type_int(v.get(), "m", &i, &err);
            break;
        case UINT:
            ok = visit_type_uint64(v.get(), "m", &u, &err);
            break;
        case BOOL:
            ok = visit_type_bool(v.get(), "m", &b, &err);
            break;
        case NUMBER:
            ok = visit_type_number(v.get(), "m", &d, &err);
            break;
        case SIZE:
            ok = visit_type_size(v.get(), "m", &u, &err);
            break;
        case STR:
            ok = visit_type_str(v.get(), "m", &s, &err);
            EXPECT_EQ(s, nullptr);
            break;
        }
        EXPECT_FALSE(ok) << c.json;
        EXPECT_EQ(take_error(err), c.message) << c.json;
    }
}

TEST(YObjectInputVisitorTest, keyval_flavour_names_list_elements_with_dots)
{
    YRef<YObject> tree = test_json(
        "{'integer': '1', 'boolean': 'on', 'string': 's',"
        " 'inners': [{'integer': '1', 'string': 'a'}, {'integer': '2', 'string': 'b'},"
        " {'integer': '3'}]}");
    VisitorPtr v(yobject_input_visitor_new_keyval(tree.get()));
    TestStruct *obj = nullptr;
    Error *err = nullptr;

    // The third element lacks 'string'. The path is written as keyval text would spell it,
    // 'inners.2.string', where the plain flavour says 'inners[2].string'.
    EXPECT_FALSE(visit_type_TestStruct(v.get(), nullptr, &obj, &err));
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'inners.2.string' is missing");
}

TEST(YObjectInputVisitorTest, new_str_reads_json_objects_and_key_value_text)
{
    Error *err = nullptr;
    // Text that starts with a brace is parsed as JSON and gets the plain flavour, so the numbers
    // here are real numbers.
    VisitorPtr json(yobject_input_visitor_new_str(
        "{\"integer\": 3, \"boolean\": false, \"string\": \"j\"}", nullptr, &error_abort));
    TestStruct *obj = nullptr;
    ASSERT_TRUE(visit_type_TestStruct(json.get(), nullptr, &obj, &error_abort));
    EXPECT_EQ(obj->integer, 3);
    yapi_free_TestStruct(obj);

    // Other text is parsed as key=value pairs. The second argument names the key for a leading
    // value without one, so "kv" becomes string=kv. Dotted keys build nested records, and the
    // numbered keys names.0 and names.1 become a list.
    VisitorPtr kv(yobject_input_visitor_new_str("kv,integer=4,boolean=on,inner.integer=5,"
                                                "inner.string=x,names.0=p,names.1=q",
                                                "string", &error_abort));
    obj = nullptr;
    ASSERT_TRUE(visit_type_TestStruct(kv.get(), nullptr, &obj, &error_abort));
    EXPECT_STREQ(obj->string, "kv");
    EXPECT_EQ(obj->integer, 4);
    EXPECT_TRUE(obj->boolean);
    EXPECT_EQ(obj->inner->integer, 5);
    EXPECT_STREQ(obj->names->next->value, "q");
    yapi_free_TestStruct(obj);

    // The parser words this message, so the test only asks that there is one. No visitor is
    // created on failure.
    EXPECT_EQ(yobject_input_visitor_new_str("{\"a\": ", nullptr, &err), nullptr);
    EXPECT_NE(take_error(err), TEST_NO_ERROR);
    err = nullptr;
    // The same kind of bare value as "kv" above, but with no implied key to take it.
    EXPECT_EQ(yobject_input_visitor_new_str("a", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Expected '=' after parameter 'a'");
}

// The visitor treats wrong nesting as a programming error and does not report it through errp.
// List elements must be visited without a name, and an end call must match the innermost open
// frame. Each statement runs in a child process that dies, so the raw visitors are not freed.
TEST(YObjectInputVisitorDeathTest, broken_nesting_stops_the_program)
{
    /* a named lookup inside a list */
    EXPECT_DEATH(
        {
            YRef<YObject> tree = test_json("[1]");
            Visitor *v = yobject_input_visitor_new(tree.get());
            int64_t i;
            visit_start_list(v, nullptr, nullptr, 0, nullptr);
            visit_type_int(v, "x", &i, nullptr);
        },
        "");
    /* an end that does not match the open frame */
    EXPECT_DEATH(
        {
            YRef<YObject> tree = test_json("{'l': []}");
            Visitor *v = yobject_input_visitor_new(tree.get());
            visit_start_struct(v, nullptr, nullptr, 0, nullptr);
            visit_start_list(v, "l", nullptr, 0, nullptr);
            visit_end_struct(v, nullptr);
        },
        "");
}

} // namespace

} // namespace yobject_input_visitor_test
