/*
 * Every type of every schema module, driven by the generated test tables:
 * the visit sequence of a maximal value against a golden listing, the way
 * back and forth between value trees and records, copies, deallocation, and
 * every enumeration string through its table.
 *
 * A listing that differs from its golden file is written beside the test
 * program as schema-<module>.txt; with YOVA_UPDATE_GOLDEN=1 the golden file
 * in the source tree is replaced instead (check the difference by hand
 * against the schema's tables before committing it).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/build-paths.h"
#include "tests/support/recording-visitor.h"
#include "tests/support/schema-cases.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-dealloc-visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ystring.h"

namespace schema_test {

namespace {

// Each name selects a test table, forms part of a golden file name and becomes the suffix of a
// test name. A new schema module has to be added here, or the count check at the end of the file
// fails.
const char *const MODULES[] = {"builtin", "common",     "job",   "authz", "yank",    "crypto",
                               "sockets", "block-core", "block", "yom",   "yapitest"};

std::string to_json(const YObject *obj)
{
    GString *json = yobject_to_json(obj);
    std::string text = json->str;
    g_string_free(json, true);
    return text;
}

std::string label(const SchemaCase &c)
{
    // An empty variant adds nothing, not even the space, so the label is then the bare type name.
    return std::string(c.type) + (*c.variant ? std::string(" ") + c.variant : "");
}

/*
 * Walks obj (a record, or for an implicit type the record itself rather
 * than a pointer to it) with v as the case's type.
 */
bool walk(const SchemaCase &c, Visitor *v, void **obj, Error **errp)
{
    if (c.visit) {
        return c.visit(v, nullptr, obj, errp);
    }
    // An implicit type has no visit function of its own, so the struct is opened by hand around
    // its members. The null object pointer and zero size tell the visitor that there is no record
    // to allocate.
    if (!visit_start_struct(v, nullptr, nullptr, 0, errp)) {
        return false;
    }
    // The check for leftover members runs only if the members were read. The end call is made in
    // both cases, because every successful start must be paired with one.
    bool ok = c.members(v, *obj, errp) && visit_check_struct(v, errp);
    visit_end_struct(v, nullptr);
    return ok;
}

/* A record read from value, or null with errp set. */
void *read_record(const SchemaCase &c, YObject *value, Error **errp)
{
    Visitor *v = yobject_input_visitor_new(value);
    // The memory must be zeroed: after a failed read the deallocation walk goes over all members,
    // and those not reached have to look null or absent to it.
    void *obj = c.visit ? nullptr : g_malloc0(c.size);

    if (!walk(c, v, &obj, errp) && !c.visit) {
        /* Implicit records are the caller's: free what the walk filled. */
        Visitor *d = yapi_dealloc_visitor_new();
        walk(c, d, &obj, nullptr);
        visit_free(d);
        g_free(obj);
        obj = nullptr;
    }
    visit_free(v);
    return obj;
}

YObject *write_record(const SchemaCase &c, void *obj)
{
    // Completing the visit is what hands the finished tree over to out, so it has to come before
    // the visitor is freed.
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);

    EXPECT_TRUE(walk(c, v, &obj, &error_abort));
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

void free_record(const SchemaCase &c, void *obj)
{
    // Types with a generated deallocator use it. For implicit records the walk frees what the
    // members point to, and the record's own block, which came from g_malloc0 or g_memdup2, is
    // released separately.
    if (c.free) {
        c.free(obj);
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    walk(c, v, &obj, nullptr);
    visit_free(v);
    g_free(obj);
}

void *clone_record(const SchemaCase &c, void *obj)
{
    if (c.visit) {
        Visitor *v = yapi_clone_visitor_new();
        // The clone visitor takes the source through the same pointer in which it returns the
        // result: copy goes in pointing at obj and comes out pointing at the new record.
        void *copy = obj;
        c.visit(v, nullptr, &copy, &error_abort);
        visit_free(v);
        return copy;
    }
    // The byte copy still shares every string and list with obj. The members walk then replaces
    // those pointers with duplicates; without it, freeing both records would free the shared parts
    // twice.
    void *copy = g_memdup2(obj, c.size);
    Visitor *v = yapi_clone_members_visitor_new();
    c.members(v, copy, &error_abort);
    visit_free(v);
    return copy;
}

// The words carry a leading space and can both appear, so an enumeration line reads like "  1 name
// deprecated unstable", or ends after the name when the mask is 0.
std::string feature_words(uint64_t mask)
{
    std::string words;
    if (mask & YAPI_FEATURE_DEPRECATED) {
        words += " deprecated";
    }
    if (mask & YAPI_FEATURE_UNSTABLE) {
        words += " unstable";
    }
    return words;
}

std::string listing(const SchemaModuleCases &m)
{
    std::ostringstream out;

    for (const SchemaEnumCase &e : m.enums()) {
        out << "== enum " << e.type << " (" << e.lookup->size << ")\n";
        for (int i = 0; i < e.lookup->size; i++) {
            // An enumeration without special values may have no feature table at all, so a null
            // table counts as no features.
            uint64_t features = e.lookup->special_features ? e.lookup->special_features[i] : 0;
            out << "  " << i << " " << e.lookup->array[i] << feature_words(features) << "\n";
        }
    }
    for (const SchemaCase &c : m.cases()) {
        out << "== " << c.kind << " " << label(c) << "\n";
        YObject *value = yobject_from_json(c.json, &error_abort);
        // The record is built from the case's JSON and then walked by the recording visitor, so
        // the listing shows the order in which the generated code visits a filled value. Any
        // change to the output format here changes every golden file.
        void *obj = read_record(c, value, &error_abort);
        Visitor *v = recording_visitor_new();
        walk(c, v, &obj, &error_abort);
        out << recording_visitor_text(v);
        visit_free(v);
        free_record(c, obj);
        yobject_unref(value);
    }
    return out.str();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    // A file that cannot be opened yields an empty string, so a missing golden file shows up as a
    // difference from the listing.
    text << in.rdbuf();
    return text.str();
}

class SchemaModuleTest : public testing::TestWithParam<const char *> {
protected:
    const SchemaModuleCases &module()
    {
        const SchemaModuleCases *m = SchemaModuleCases::find(GetParam());
        if (!m) {
            ADD_FAILURE() << "no test table for module " << GetParam();
            // ADD_FAILURE records the failure but does not return, so the caller still needs a
            // table. The empty one is static because a reference to it is handed out, and loops
            // over it simply do nothing.
            static const SchemaModuleCases none("none", {}, {});
            return none;
        }
        return *m;
    }
};

TEST_P(SchemaModuleTest, visit_sequence_matches_golden_listing)
{
    std::string golden_path =
        std::string(YOVA_SOURCE_ROOT) + "/tests/yapi/golden/schema-" + GetParam() + ".txt";
    std::string actual = listing(module());

    if (getenv("YOVA_UPDATE_GOLDEN")) {
        // The temporary stream is closed at the end of this statement, so the read that follows
        // sees the new contents and the comparison then passes.
        std::ofstream(golden_path) << actual;
    }
    std::string golden = read_file(golden_path);
    if (golden != actual) {
        std::string actual_path = std::string("schema-") + GetParam() + ".txt";
        std::ofstream(actual_path) << actual;
        ADD_FAILURE() << "listing differs from " << golden_path << "; written to "
                      << actual_path;
    }
}

TEST_P(SchemaModuleTest, maximal_values_read_write_copy_and_free)
{
    for (const SchemaCase &c : module().cases()) {
        SCOPED_TRACE(label(c));
        YObject *value = yobject_from_json(c.json, &error_abort);
        void *obj = read_record(c, value, &error_abort);

        YObject *out = write_record(c, obj);
        // Reading and writing are tested against each other: a member lost on either way makes the
        // trees differ. The values are maximal, so that optional members take part as well.
        EXPECT_TRUE(yobject_is_equal(value, out)) << to_json(out) << " != " << c.json;
        yobject_unref(out);

        if (c.clonable) {
            void *copy = clone_record(c, obj);
            EXPECT_NE(copy, obj);
            // The copy is written while the original is still alive, and each is then freed on its
            // own, so a shared pointer would surface as a double free.
            out = write_record(c, copy);
            EXPECT_TRUE(yobject_is_equal(value, out)) << to_json(out);
            yobject_unref(out);
            free_record(c, copy);
        }
        free_record(c, obj);
        yobject_unref(value);
    }
}

TEST_P(SchemaModuleTest, unknown_member_fails_the_check_and_frees)
{
    for (const SchemaCase &c : module().cases()) {
        YObject *value = yobject_from_json(c.json, &error_abort);
        YDict *dict = yobject_to<YDict>(value);
        // The extra member needs a dictionary to go into. Alternates are left out even when their
        // sample is a dictionary, as are values of any other kind.
        if (!dict || std::string(c.kind) == "alternate") {
            yobject_unref(value);
            continue;
        }
        SCOPED_TRACE(label(c));
        ydict_put_str(dict, "yapi-extra", "x");
        Error *err = nullptr;
        // Null is expected for both sorts of type: a visit function leaves the pointer null on
        // failure, and read_record frees and clears an implicit record itself.
        EXPECT_EQ(read_record(c, value, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Parameter 'yapi-extra' is unexpected");
        error_free(err);
        yobject_unref(value);
    }
}

TEST_P(SchemaModuleTest, deallocators_accept_null)
{
    for (const SchemaCase &c : module().cases()) {
        if (c.free) {
            c.free(nullptr);
        }
    }
}

TEST_P(SchemaModuleTest, every_enumeration_string_round_trips)
{
    for (const SchemaEnumCase &e : module().enums()) {
        SCOPED_TRACE(e.type);
        // This is an assertion because the loop below indexes the table up to its size; a table
        // that disagrees with the enumeration is not worth walking.
        ASSERT_EQ(e.lookup->size, e.max);
        for (int i = 0; i < e.lookup->size; i++) {
            const char *text = e.lookup->array[i];
            EXPECT_EQ(yapi_enum_parse(e.lookup, text, -1, &error_abort), i) << text;
            EXPECT_STREQ(yapi_enum_lookup(e.lookup, i), text);

            YString *in = ystring_from_str(text);
            Visitor *v = yobject_input_visitor_new(YOBJECT(in));
            // The start value is chosen to differ from the expected one: 1 when i is 0, and 0 for
            // every other i. A visitor that reported success without storing anything would be
            // caught each time.
            int value = i == 0;
            EXPECT_TRUE(e.visit(v, "member", &value, &error_abort));
            EXPECT_EQ(value, i) << text;
            visit_free(v);
            yobject_unref(in);

            YObject *out = nullptr;
            v = yobject_output_visitor_new(&out);
            // value still holds the index that was just parsed, so this writes the result of the
            // read back and completes the round trip.
            EXPECT_TRUE(e.visit(v, "member", &value, &error_abort));
            visit_complete(v, &out);
            visit_free(v);
            ASSERT_NE(yobject_to<YString>(out), nullptr);
            EXPECT_STREQ(ystring_get_str(yobject_to<YString>(out)), text);
            yobject_unref(out);
        }

        YString *in = ystring_from_str("no-such-value");
        Visitor *v = yobject_input_visitor_new(YOBJECT(in));
        int value = 0;
        Error *err = nullptr;
        EXPECT_FALSE(e.visit(v, "member", &value, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     "Parameter 'member' does not accept value 'no-such-value'");
        error_free(err);
        visit_free(v);
        yobject_unref(in);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, SchemaModuleTest, testing::ValuesIn(MODULES),
                         [](const testing::TestParamInfo<const char *> &info) {
                             /* Test names take no '-' ("block-core"). */
                             std::string name = info.param;
                             // Without the replacement "block-core" would be refused as a test
                             // name; it becomes "block_core". The parameter itself keeps the '-',
                             // which the table lookup and the golden file name need.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(SchemaTables, every_generated_module_has_a_test_table)
{
    // A table that is registered but not named in MODULES would never be run, and this count is
    // what notices it. The opposite case, a name without a table, is reported by module().
    EXPECT_EQ(SchemaModuleCases::all().size(), G_N_ELEMENTS(MODULES));
}

} // namespace

} // namespace schema_test
