/*
 * The behaviour of generated schema code where it depends on the data:
 * optional members, empty lists, failed input visits, alternates, unions,
 * special features and the programming errors that stop the program.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/recording-visitor.h"
#include "tests/support/schema-json.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-authz.h"
#include "yapi/yapi-visit-common.h"
#include "yapi/yapi-visit-job.h"
#include "yapi/yapi-visit-yank.h"
#include "yapi/yapi-visit-yapitest.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp-dispatch.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"

namespace schema_shapes_test {

namespace {

// Unlike the optional enumeration and list members tested further down, which carry a has_ flag,
// the optional string "error" is judged here by its pointer alone: null stands for absent, and the
// write leaves the member out because of it. The text read and the text expected back are
// therefore the same.
TEST(SchemaShapes, optional_string_absent_is_left_out)
{
    JobInfo *info = read_json(visit_type_JobInfo,
                              R"({"id": "j", "type": "backup", "status": "concluded",
                                  "current-progress": 5, "total-progress": 9})",
                              &error_abort);
    EXPECT_STREQ(info->id, "j");
    EXPECT_EQ(info->type, JOB_TYPE_BACKUP);
    EXPECT_EQ(info->status, JOB_STATUS_CONCLUDED);
    EXPECT_EQ(info->current_progress, 5);
    EXPECT_EQ(info->error, nullptr);
    EXPECT_TRUE(same_json(write_value(visit_type_JobInfo, info),
                          R"({"id": "j", "type": "backup", "status": "concluded",
                              "current-progress": 5, "total-progress": 9})"));
    yapi_free_JobInfo(info);
}

TEST(SchemaShapes, failed_input_frees_what_was_read)
{
    /* ASan sees to it that the strings read before the failure are freed. */
    static const struct {
        // The cases fail at different points: an integer that is missing, a number where the
        // enumeration wants a string, a member that nothing reads, and an enumeration string whose
        // case is wrong. In the third one every known member is valid, the optional string
        // included, so only the check for leftover members can refuse it.
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"id": "j", "type": "backup", "status": "concluded", "total-progress": 9})",
         "Parameter 'current-progress' is missing"},
        {R"({"id": "j", "type": "backup", "status": 3, "current-progress": 1,
             "total-progress": 9})",
         "Invalid parameter type for 'status', expected: string"},
        {R"({"id": "j", "type": "backup", "status": "concluded", "current-progress": 1,
             "total-progress": 9, "error": "e", "colour": "red"})",
         "Parameter 'colour' is unexpected"},
        {R"({"id": "j", "type": "Backup", "status": "concluded", "current-progress": 1,
             "total-progress": 9})",
         "Parameter 'type' does not accept value 'Backup'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_error(visit_type_JobInfo, c.json), c.error) << c.json;
    }
}

TEST(SchemaShapes, optional_enumeration_flag_follows_the_data)
{
    YAuthZListRule *rule = read_json(visit_type_YAuthZListRule,
                                     R"({"match": "a*", "policy": "allow"})", &error_abort);
    EXPECT_FALSE(rule->has_format);
    EXPECT_EQ(rule->policy, YAUTHZ_LIST_POLICY_ALLOW);
    EXPECT_TRUE(same_json(write_value(visit_type_YAuthZListRule, rule),
                          R"({"match": "a*", "policy": "allow"})"));
    // Flag and value are set together. Writing goes by the flag, which is why the first write has
    // no "format" although the member always exists in the record.
    rule->has_format = true;
    rule->format = YAUTHZ_LIST_FORMAT_GLOB;
    EXPECT_TRUE(same_json(write_value(visit_type_YAuthZListRule, rule),
                          R"({"format": "glob", "match": "a*", "policy": "allow"})"));
    yapi_free_YAuthZListRule(rule);
}

TEST(SchemaShapes, empty_list_is_null_but_present)
{
    AuthZListProperties *props =
        read_json(visit_type_AuthZListProperties, R"({"rules": []})", &error_abort);
    // An empty list and an absent one both have a null pointer, so has_rules is the one thing that
    // tells them apart. Code that tests only the pointer would take "[]" for a missing member.
    EXPECT_TRUE(props->has_rules);
    EXPECT_EQ(props->rules, nullptr);
    EXPECT_FALSE(props->has_policy);
    EXPECT_TRUE(
        same_json(write_value(visit_type_AuthZListProperties, props), R"({"rules": []})"));
    // With the flag cleared, the same null pointer is written as no member at all, so the output
    // goes from {"rules": []} to {}.
    props->has_rules = false;
    EXPECT_TRUE(same_json(write_value(visit_type_AuthZListProperties, props), "{}"));
    yapi_free_AuthZListProperties(props);

    /* The list visitor still checks and ends an empty list. */
    Visitor *v = recording_visitor_new();
    YAuthZListRuleList *none = nullptr;
    EXPECT_TRUE(visit_type_YAuthZListRuleList(v, "rules", &none, &error_abort));
    EXPECT_EQ(recording_visitor_text(v), "start_list rules\n  check_list\nend_list\n");
    visit_free(v);
}

TEST(SchemaShapes, list_element_out_of_range_frees_the_list)
{
    // int8_t ends at -128, so -129 is the first value too low. The three elements before it fit
    // and are already in the list when the read fails. The name in the message is 'null' because a
    // value at the top of the tree has no member name.
    EXPECT_EQ(read_error(visit_type_int8List, "[1, -128, 127, -129]"),
              "Parameter 'null' expects int8_t");
    int8List *list = read_json(visit_type_int8List, "[1, -128]", &error_abort);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->value, -128);
    EXPECT_EQ(list->next->next, nullptr);
    yapi_free_int8List(list);
}

TEST(SchemaShapes, union_branches)
{
    // The migration branch has no members of its own, so the discriminator alone makes a complete
    // value and is all that is written back.
    YankInstance *yi =
        read_json(visit_type_YankInstance, R"({"type": "migration"})", &error_abort);
    EXPECT_EQ(yi->type, YANK_INSTANCE_TYPE_MIGRATION);
    EXPECT_TRUE(
        same_json(write_value(visit_type_YankInstance, yi), R"({"type": "migration"})"));
    yapi_free_YankInstance(yi);

    yi = read_json(visit_type_YankInstance, R"({"type": "block-node", "node-name": "n0"})",
                   &error_abort);
    EXPECT_STREQ(yi->u.block_node.node_name, "n0");
    yapi_free_YankInstance(yi);

    EXPECT_EQ(read_error(visit_type_YankInstance, R"({"type": "chardev"})"),
              "Parameter 'id' is missing");
    // Both faults are present here, "id" missing and "node-name" unknown to the chardev branch.
    // The missing member is reported because the branch is read before the check for leftovers
    // runs.
    EXPECT_EQ(read_error(visit_type_YankInstance, R"({"type": "chardev", "node-name": "n"})"),
              "Parameter 'id' is missing");
    // The same key that chardev requires is an error for migration: that branch never reads "id",
    // so it is still unread when the dictionary is checked.
    EXPECT_EQ(read_error(visit_type_YankInstance, R"({"type": "migration", "id": "c"})"),
              "Parameter 'id' is unexpected");
    // The discriminator is needed before any branch can be chosen, so its absence is reported and
    // "id" is not complained about.
    EXPECT_EQ(read_error(visit_type_YankInstance, R"({"id": "c"})"),
              "Parameter 'type' is missing");
}

TEST(SchemaShapes, alternate_branches)
{
    // An alternate has no discriminator in the data. The kind of the JSON value picks the branch
    // and is kept in type as a YTYPE value, which later tells the writer and the deallocator which
    // union member is in use.
    StrOrNull *s = read_json(visit_type_StrOrNull, "null", &error_abort);
    EXPECT_EQ(s->type, YTYPE_YNULL);
    EXPECT_TRUE(same_json(write_value(visit_type_StrOrNull, s), "null"));
    yapi_free_StrOrNull(s);

    s = read_json(visit_type_StrOrNull, R"("node")", &error_abort);
    EXPECT_EQ(s->type, YTYPE_YSTRING);
    EXPECT_STREQ(s->u.string, "node");
    yapi_free_StrOrNull(s);

    // A number matches no branch of StrOrNull, so the message names the alternate itself as the
    // expected type. The 'null' in it is the missing member name, not the null branch.
    EXPECT_EQ(read_error(visit_type_StrOrNull, "42"),
              "Invalid parameter type for 'null', expected: StrOrNull");
    EXPECT_EQ(read_error(visit_type_SchLevelOrRecord, "true"),
              "Invalid parameter type for 'null', expected: SchLevelOrRecord");
    // A string does pick a branch, the enumeration, and the failure then comes from inside it.
    // That is why this message speaks of the value, where the one above speaks of the type.
    EXPECT_EQ(read_error(visit_type_SchLevelOrRecord, R"("medium")"),
              "Parameter 'null' does not accept value 'medium'");

    /* A dictionary fills the embedded record and is checked like a struct. */
    SchLevelOrRecord *lr = read_json(visit_type_SchLevelOrRecord,
                                     R"({"tag": 7, "risky": 1, "words": ["w"]})", &error_abort);
    EXPECT_EQ(lr->type, YTYPE_YDICT);
    EXPECT_EQ(lr->u.record.tag, 7);
    EXPECT_STREQ(lr->u.record.words->value, "w");
    yapi_free_SchLevelOrRecord(lr);
    EXPECT_EQ(read_error(visit_type_SchLevelOrRecord,
                         R"({"tag": 7, "risky": 1, "words": [], "more": 1})"),
              "Parameter 'more' is unexpected");
}

TEST(SchemaShapes, named_alternate_member_reports_its_name)
{
    // As a member the alternate has a name, so 'note' stands where the top-level cases above show
    // 'null'.
    EXPECT_EQ(read_error(visit_type_SchRecord, R"({"tag": 1, "risky": 1, "words": [],
                                                   "note": 5})"),
              "Invalid parameter type for 'note', expected: StrOrNull");
}

TEST(SchemaShapes, empty_record_and_branch_without_data)
{
    // For "if" the union takes no members beyond the common ones. "name" is accepted and written
    // back, while "tag" in the read further down is left unread and refused.
    SchUnion *u =
        read_json(visit_type_SchUnion, R"({"level": "if", "name": "n"})", &error_abort);
    EXPECT_EQ(u->level, SCH_LVL_IF);
    EXPECT_TRUE(
        same_json(write_value(visit_type_SchUnion, u), R"({"level": "if", "name": "n"})"));
    yapi_free_SchUnion(u);
    EXPECT_EQ(read_error(visit_type_SchUnion, R"({"level": "if", "tag": 1})"),
              "Parameter 'tag' is unexpected");
}

class SchemaPolicy : public testing::Test {
protected:
    // A zeroed policy accepts and shows everything. Each test gets a new fixture object, so what
    // one test sets here does not reach the next.
    CompatibilityPolicy policy = {};
    // The record holds one deprecated member, "flag", and one unstable member, "risky", so the
    // same text serves the tests for both kinds of policy.
    static constexpr const char *RECORD =
        R"({"tag": 1, "risky": 2, "words": [], "flag": true})";
};

TEST_F(SchemaPolicy, deprecated_member_accepted_by_default)
{
    SchRecord *rec = read_json(visit_type_SchRecord, RECORD, &error_abort, &policy);
    EXPECT_TRUE(rec->has_flag);
    EXPECT_TRUE(rec->flag);
    yapi_free_SchRecord(rec);
}

TEST_F(SchemaPolicy, rejected_deprecated_member_fails_only_when_present)
{
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_SchRecord, RECORD, &policy),
              "Deprecated parameter flag disabled by policy");
    // The policy still rejects deprecated input, yet this read passes: a deprecated optional
    // member is refused when the data has it, not for being in the schema.
    SchRecord *rec = read_json(visit_type_SchRecord, R"({"tag": 1, "risky": 2, "words": []})",
                               &error_abort, &policy);
    EXPECT_FALSE(rec->has_flag);
    yapi_free_SchRecord(rec);
}

TEST_F(SchemaPolicy, rejected_unstable_member_fails)
{
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_SchRecord, RECORD, &policy),
              "Unstable parameter risky disabled by policy");
}

TEST_F(SchemaPolicy, hidden_members_are_left_out_of_output)
{
    // Reading without the policy gives a record that has both special members, so whatever is
    // missing from the output below was hidden by the writer. The two settings add up: first only
    // "flag" goes, then "risky" as well.
    SchRecord *rec = read_json(visit_type_SchRecord, RECORD, &error_abort);
    policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    EXPECT_TRUE(same_json(write_value(visit_type_SchRecord, rec, &policy),
                          R"({"risky": 2, "tag": 1, "words": []})"));
    policy.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    EXPECT_TRUE(same_json(write_value(visit_type_SchRecord, rec, &policy),
                          R"({"tag": 1, "words": []})"));
    yapi_free_SchRecord(rec);
}

TEST_F(SchemaPolicy, rejected_enumeration_value)
{
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_SchUnion, R"({"level": "high"})", &policy),
              "Unstable value high disabled by policy");
    // Unstable input is still rejected at this point. "mid" gets past that setting and fails only
    // on the deprecated one, so the two features are told apart by value.
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_SchUnion, R"({"level": "mid"})", &policy),
              "Deprecated value mid disabled by policy");
}

TEST_F(SchemaPolicy, machine_protocol_visitors_carry_the_global_policy)
{
    // compat_policy is shared by the whole process, so it is saved here and put back at the end.
    // Left changed, it would alter the result of later tests that use the machine protocol
    // visitors.
    CompatibilityPolicy saved = compat_policy;
    compat_policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    compat_policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;

    YObject *value = yobject_from_json(RECORD, &error_abort);
    Visitor *v = yobject_input_visitor_new_ymp(value);
    SchRecord *rec = nullptr;
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_SchRecord(v, nullptr, &rec, &err));
    // A failed visit must leave the caller's pointer null, since the half-built record has been
    // freed. The same variable is used for the next read.
    EXPECT_EQ(rec, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Deprecated parameter flag disabled by policy");
    error_free(err);
    visit_free(v);

    // This read accepts "flag" although the global policy rejects it, which shows that plain reads
    // do not follow compat_policy. The record is needed complete so that the output visitor has
    // something to hide.
    rec = read_json(visit_type_SchRecord, RECORD, &error_abort);
    YObject *out = nullptr;
    v = yobject_output_visitor_new_ymp(&out);
    EXPECT_TRUE(visit_type_SchRecord(v, nullptr, &rec, &error_abort));
    visit_complete(v, &out);
    visit_free(v);
    // Only deprecated output is hidden globally, so "flag" is gone while the unstable "risky"
    // stays.
    EXPECT_TRUE(same_json(out, R"({"tag": 1, "risky": 2, "words": []})"));

    compat_policy = saved;
    yapi_free_SchRecord(rec);
    yobject_unref(value);
}

TEST(SchemaShapes, clone_is_deep)
{
    YankInstance *yi =
        read_json(visit_type_YankInstance, R"({"type": "chardev", "id": "c0"})", &error_abort);
    YankInstance *copy = yapi_clone_value(yi, visit_type_YankInstance);
    ASSERT_NE(copy, yi);
    EXPECT_EQ(copy->type, YANK_INSTANCE_TYPE_CHARDEV);
    // The pointers must differ while the text is equal. With a shared string, the two frees below
    // would release the same memory twice.
    EXPECT_NE(copy->u.chardev.id, yi->u.chardev.id);
    EXPECT_STREQ(copy->u.chardev.id, "c0");
    yapi_free_YankInstance(yi);
    yapi_free_YankInstance(copy);
}

/* Walks records that only a programming error can produce. */
class SchemaShapesDeathTest : public testing::Test {
protected:
    // The walk is expected to end the process, so no completion or clean-up follows it. The
    // parameter is a plain function pointer, which accepts only lambdas without captures; each one
    // therefore builds its own bad record.
    static void output(bool (*walk)(Visitor *v))
    {
        YObject *out = nullptr;
        Visitor *v = yobject_output_visitor_new(&out);
        walk(v);
    }
};

// EXPECT_DEATH runs the block in a child process and looks for the pattern in what it prints to
// stderr. Asking for the name of the visit source makes a crash in some other place fail the test.
TEST_F(SchemaShapesDeathTest, discriminator_outside_its_enumeration)
{
    /* Freeing reads no enumeration value, so the union's own switch sees it. */
    EXPECT_DEATH(
        {
            YankInstance *yi = g_new0(YankInstance, 1);
            yi->type = static_cast<YankInstanceType>(7);
            yapi_free_YankInstance(yi);
        },
        "yapi-visit-yank");
}

TEST_F(SchemaShapesDeathTest, alternate_without_a_kind)
{
    EXPECT_DEATH(output([](Visitor *v) {
                     // Zero initialisation leaves type at a value that belongs to no branch, as in
                     // a record whose author forgot to set it.
                     StrOrNull s = {};
                     StrOrNull *p = &s;
                     return visit_type_StrOrNull(v, nullptr, &p, &error_abort);
                 }),
                 "yapi-visit-common");
}

TEST_F(SchemaShapesDeathTest, alternate_kind_without_branch_outside_input)
{
    EXPECT_DEATH(output([](Visitor *v) {
                     StrOrNull s = {};
                     // YTYPE_YNUM is a real kind, but StrOrNull has branches for strings and null
                     // only. On input the same mismatch, 42, is an ordinary error because data may
                     // be wrong; in a record being written it is a bug in the program and stops
                     // it.
                     s.type = YTYPE_YNUM;
                     StrOrNull *p = &s;
                     return visit_type_StrOrNull(v, nullptr, &p, &error_abort);
                 }),
                 "yapi-visit-common");
}

} // namespace

} // namespace schema_shapes_test
