/*
 * Authorization objects: the list's rule matching and rule operations, the
 * questions asked by id, "authz-simple", the "rules" property keeping its
 * rules when an update fails, "authz-list-file" loading, refusing and
 * reloading its file under the running main loop, and creation of the
 * list-file type from the object options.
 */
#include "authz/base.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "authz/authz-messages.h"
#include "authz/list.h"
#include "authz/listfile.h"
#include "authz/simple.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/main-loop.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom-create.h"
#include "util/async/aio-posix.h"
#include "yobject/json-parser.h"
#include "yobject/ylist.h"

namespace authz_test {

namespace {

using Rule = std::tuple<const char *, YAuthZListPolicy, YAuthZListFormat>;

// One row of the table below. The policy is the list's own default, used when no rule matches; the
// rules are appended in the order written, and each answer pairs an identity with whether it must
// be let in.
struct ListCase {
    const char *what;
    YAuthZListPolicy policy;
    std::vector<Rule> rules;
    std::vector<std::pair<const char *, bool>> answers;
};

// The same two values serve as a list's default policy and as the policy of a single rule.
constexpr YAuthZListPolicy DENY = YAUTHZ_LIST_POLICY_DENY;
constexpr YAuthZListPolicy ALLOW = YAUTHZ_LIST_POLICY_ALLOW;
constexpr YAuthZListFormat EXACT = YAUTHZ_LIST_FORMAT_EXACT;
constexpr YAuthZListFormat GLOB = YAUTHZ_LIST_FORMAT_GLOB;

// Each test builds objects in the one process-wide object tree, so an id left there would collide
// with the next test that uses it. A test that creates an object under a new id has to add that id
// to the list in TearDown.
class AuthZ : public ::testing::Test {
protected:
    void SetUp() override { yom_test_init(); }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT can leave its object behind, while others have
        // deleted theirs already, so each id is looked up before it is deleted. Deleting blindly
        // would abort on a missing id because of error_abort.
        for (const char *id : {"acl0", "simple0", "other0", "file0"}) {
            if (object_resolve_path_component(object_get_objects_root(), id)) {
                user_creatable_del(id, &error_abort);
            }
        }
    }
};

TEST_F(AuthZ, list_rules_table)
{
    // The order of the rules decides the answer. In "first match wins", "fred" meets the exact
    // deny before the glob and is refused, while "bob" and even the empty identity pass the first
    // rule by and match "*". In the domain row "example.net" fails because the pattern's dot must
    // be present.
    const ListCase cases[] = {
        {"glob allow for a domain suffix",
         DENY,
         {{"*.example.net", ALLOW, GLOB}},
         {{"fred.example.net", true}, {"example.net", false}, {"fred.example.org", false}}},
        {"exact rule with a star admits only the star",
         DENY,
         {{"fred*", ALLOW, EXACT}},
         {{"fred*", true}, {"fred", false}, {"freddy", false}}},
        {"first match wins",
         DENY,
         {{"fred", DENY, EXACT}, {"*", ALLOW, GLOB}},
         {{"fred", false}, {"bob", true}, {"", true}}},
        {"question mark is one character",
         DENY,
         {{"user?", ALLOW, GLOB}},
         {{"user1", true}, {"user", false}, {"user12", false}}},
        {"empty list, deny", DENY, {}, {{"fred", false}}},
        {"empty list, allow", ALLOW, {}, {{"fred", true}}},
        {"no match falls to allow",
         ALLOW,
         {{"bob", DENY, EXACT}},
         {{"bob", false}, {"eve", true}}},
    };
    for (const ListCase &c : cases) {
        // Adds the row's description to any failure reported inside the loop body, since all rows
        // share the same lines.
        SCOPED_TRACE(c.what);
        YAuthZList *list = yauthz_list_new("acl0", c.policy, &error_abort);
        ASSERT_NE(list, nullptr);
        for (const Rule &r : c.rules) {
            yauthz_list_append_rule(list, std::get<0>(r), std::get<1>(r), std::get<2>(r),
                                    &error_abort);
        }
        for (const auto &a : c.answers) {
            // Each identity is asked about twice, on the object itself and by id, and both ways
            // must give the same answer.
            EXPECT_EQ(yauthz_is_allowed(YAUTHZ(list), a.first, &error_abort), a.second)
                << a.first;
            EXPECT_EQ(yauthz_is_allowed_by_id("acl0", a.first, &error_abort), a.second)
                << a.first;
        }
        // The next row creates "acl0" again, so the id has to be free by then.
        ASSERT_TRUE(user_creatable_del("acl0", &error_abort));
    }
}

// Collects the match strings in list order, which is also the order in which rules are tried. The
// strings are copied, so the result stays valid after rules are deleted.
std::vector<std::string> matches(YAuthZList *list)
{
    std::vector<std::string> out;
    for (YAuthZListRuleList *r = list->rules; r; r = r->next) {
        out.push_back(r->value->match);
    }
    return out;
}

TEST_F(AuthZ, list_rule_operations)
{
    YAuthZList *list = yauthz_list_new("acl0", DENY, &error_abort);
    // Inserting into an empty list at index 0 is allowed. The return value is the index at which
    // the rule ended up.
    EXPECT_EQ(yauthz_list_insert_rule(list, "only", ALLOW, EXACT, 0, &error_abort), 0u);
    EXPECT_EQ(yauthz_list_delete_rule(list, "only"), 0);
    // The delete above emptied the list again, so the numbering restarts at 0.
    EXPECT_EQ(yauthz_list_append_rule(list, "a", ALLOW, EXACT, &error_abort), 0u);
    EXPECT_EQ(yauthz_list_append_rule(list, "b", ALLOW, EXACT, &error_abort), 1u);
    // Index 5 lies past the two rules present, so the rule goes to the end and the index returned
    // is the real one, 2.
    EXPECT_EQ(yauthz_list_insert_rule(list, "end", ALLOW, EXACT, 5, &error_abort), 2u);
    EXPECT_EQ(yauthz_list_insert_rule(list, "first", ALLOW, EXACT, 0, &error_abort), 0u);
    // At this point the list is first, a, b, end; index 2 puts the new rule before "b" and moves
    // "b" and "end" one place down.
    EXPECT_EQ(yauthz_list_insert_rule(list, "mid", DENY, GLOB, 2, &error_abort), 2u);
    EXPECT_EQ(matches(list), (std::vector<std::string>{"first", "a", "mid", "b", "end"}));
    // The format is optional in a rule, and a rule made through these calls carries it explicitly,
    // even when it is the exact one.
    EXPECT_TRUE(list->rules->value->has_format);

    EXPECT_EQ(yauthz_list_delete_rule(list, "absent"), -1);
    // A rule is deleted by its whole match string: "mi" is only a prefix of "mid", so nothing is
    // removed and -1 comes back.
    EXPECT_EQ(yauthz_list_delete_rule(list, "mi"), -1);
    EXPECT_EQ(matches(list), (std::vector<std::string>{"first", "a", "mid", "b", "end"}));
    // The result is the index the rule had before it was removed: "b" stood fourth, at 3.
    EXPECT_EQ(yauthz_list_delete_rule(list, "b"), 3);
    EXPECT_EQ(matches(list), (std::vector<std::string>{"first", "a", "mid", "end"}));
}

TEST_F(AuthZ, questions_by_id_and_simple)
{
    // One catcher serves all the failing calls; it is cleared after each, so every text compared
    // comes from its own call.
    ErrorCatch e;
    EXPECT_FALSE(yauthz_is_allowed_by_id("nobody0", "fred", &e.err));
    g_autofree char *not_found = g_strdup_printf(YAUTHZ_MSG_NOT_FOUND, "nobody0");
    EXPECT_EQ(e.text(), not_found);
    e.clear();

    // This object exists but is of an unrelated type, so the lookup by id succeeds and the refusal
    // comes from the type check, with a message of its own.
    ObjectRef other = yom_test_create("tls-creds-anon", "other0", {}, &error_abort);
    EXPECT_FALSE(yauthz_is_allowed_by_id("other0", "fred", &e.err));
    g_autofree char *not_authz = g_strdup_printf(YAUTHZ_MSG_NOT_AUTHZ, "other0");
    EXPECT_EQ(e.text(), not_authz);
    e.clear();

    EXPECT_EQ(yom_test_create(TYPE_YAUTHZ_SIMPLE, "simple0", {}, &e.err), nullptr);
    EXPECT_EQ(e.text(), YAUTHZ_MSG_NO_IDENTITY);
    e.clear();

    // The creation that failed above must not have kept the id, or this one could not succeed.
    ASSERT_NE(yauthz_simple_new("simple0", "CN=fred", &error_abort), nullptr);
    EXPECT_TRUE(yauthz_is_allowed_by_id("simple0", "CN=fred", &error_abort));
    // The identity is compared as a whole; one character less here and one more in the next line
    // are both refused.
    EXPECT_FALSE(yauthz_is_allowed_by_id("simple0", "CN=fre", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed_by_id("simple0", "CN=fred2", &error_abort));
}

TEST_F(AuthZ, rules_property_keeps_rules_when_update_fails)
{
    // The ObjectRef is given a reference of its own, apart from the one the object tree holds
    // until TearDown deletes the id.
    ObjectRef obj(object_ref(yauthz_list_new("acl0", ALLOW, &error_abort)));
    YAuthZList *list = YAUTHZ_LIST(obj.get());
    // The list allows by default, so a refusal below can only come from one of these rules. The
    // first rule leaves out "format" and must still match "eve"; the second needs glob matching to
    // catch "x.bad".
    YObject *good = yobject_from_json(R"([{"match": "eve", "policy": "deny"},
                                          {"match": "*.bad", "policy": "deny", "format": "glob"}])",
                                      &error_abort);
    ASSERT_TRUE(object_property_set_yobject(obj.get(), "rules", good, &error_abort));
    yobject_unref(good);
    EXPECT_FALSE(yauthz_is_allowed(YAUTHZ(list), "eve", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed(YAUTHZ(list), "x.bad", &error_abort));

    /* The second rule lacks "match": nothing of this list is taken. */
    YObject *bad = yobject_from_json(R"([{"match": "bob", "policy": "deny"},
                                         {"policy": "deny"}])",
                                     &error_abort);
    ErrorCatch e;
    EXPECT_FALSE(object_property_set_yobject(obj.get(), "rules", bad, &e.err));
    yobject_unref(bad);
    EXPECT_NE(e.err, nullptr);
    EXPECT_EQ(matches(list), (std::vector<std::string>{"eve", "*.bad"}));
    EXPECT_FALSE(yauthz_is_allowed(YAUTHZ(list), "eve", &error_abort));
    // The rule for "bob" was valid and came before the broken one. Had the setter applied rules
    // while reading them, "bob" would now be refused.
    EXPECT_TRUE(yauthz_is_allowed(YAUTHZ(list), "bob", &error_abort));

    /* The getter shows the rules in force. */
    YObject *shown = object_property_get_yobject(obj.get(), "rules", &error_abort);
    ASSERT_NE(shown, nullptr);
    // The typed pointer refers to the same object as shown, so only shown is released.
    YList *l = yobject_to<YList>(shown);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ylist_size(l), 2u);
    yobject_unref(shown);
}

// Rewrites the file in place, truncating it first. The asserts return from this helper only, so
// the calling test runs on after a failure here.
void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

// The two files admit different people, so the answers for "fred" and "bob" tell which version is
// in force.
constexpr char FRED_ONLY[] =
    R"({"policy": "deny", "rules": [{"match": "fred", "policy": "allow"}]})";
constexpr char BOB_ONLY[] =
    R"({"policy": "deny", "rules": [{"match": "b*", "policy": "allow", "format": "glob"}]})";

TEST_F(AuthZ, list_file_load_errors)
{
    TempDir dir;
    std::string path = dir.path("acl.json");
    ErrorCatch e;

    // Valid JSON, but the top level is a bare array of rules where an object is required.
    write_file(path, R"([{"match": "fred", "policy": "allow"}])");
    EXPECT_EQ(yom_test_create(TYPE_YAUTHZ_LIST_FILE, nullptr, {{"filename", path}}, &e.err),
              nullptr);
    g_autofree char *not_object = g_strdup_printf(YAUTHZ_MSG_NOT_OBJECT, path.c_str());
    EXPECT_EQ(e.text(), not_object);
    e.clear();

    EXPECT_EQ(yom_test_create(TYPE_YAUTHZ_LIST_FILE, nullptr, {}, &e.err), nullptr);
    EXPECT_EQ(e.text(), YAUTHZ_MSG_NO_FILENAME);
    e.clear();

    EXPECT_EQ(yom_test_create(TYPE_YAUTHZ_LIST_FILE, nullptr, {{"filename", dir.path("none")}},
                              &e.err),
              nullptr);
    // An rfind that may only match at position 0 is a test for a prefix; the system's error text
    // after it is left open.
    EXPECT_EQ(e.text().rfind("Unable to read '" + dir.path("none") + "': ", 0), 0u) << e.text();
    e.clear();

    /* A bare name is read from the working directory but cannot be watched. */
    write_file(path, FRED_ONLY);
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the results are checked.
    g_autofree char *cwd = g_get_current_dir();
    ASSERT_EQ(chdir(dir.root().c_str()), 0);
    ObjectRef unwatched = yom_test_create(
        TYPE_YAUTHZ_LIST_FILE, nullptr, {{"filename", "acl.json"}, {"refresh", "off"}}, &e.err);
    // Without "refresh" the creation fails for want of an absolute path, which shows that watching
    // is on by default.
    ObjectRef watched =
        yom_test_create(TYPE_YAUTHZ_LIST_FILE, nullptr, {{"filename", "acl.json"}}, &e.err);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(unwatched, nullptr);
    EXPECT_TRUE(yauthz_is_allowed(YAUTHZ(unwatched.get()), "fred", &error_abort));
    EXPECT_EQ(watched, nullptr);
    EXPECT_EQ(e.text(), YAUTHZ_MSG_NOT_ABSOLUTE);
}

// Runs the loop until the condition holds, giving up after 1000 turns so that a missing event
// fails the test instead of hanging it. The polls do not block, so the limit counts turns and not
// time. The final call reports whether the condition was met.
template <typename Pred>
bool pump_until(Pred pred)
{
    AioContext *io = iohandler_get_aio_context();
    for (int i = 0; i < 1000 && !pred(); i++) {
        aio_poll(io, false);
    }
    return pred();
}

TEST_F(AuthZ, list_file_refresh_follows_the_file)
{
    test_main_loop_init();
    TempDir dir;
    std::string path = dir.path("acl.json");
    write_file(path, FRED_ONLY);
    YAuthZListFile *file = yauthz_list_file_new("file0", path.c_str(), true, &error_abort);
    ASSERT_NE(file, nullptr);
    YAuthZ *authz = YAUTHZ(file);
    EXPECT_TRUE(yauthz_is_allowed(authz, "fred", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed(authz, "bob", &error_abort));

    {
        // A reload runs from the main loop, with no caller to hand an error to, so the failure has
        // to show up on stderr.
        CapturedOutput err(STDERR_FILENO);
        write_file(path, "{\"policy\": ");
        EXPECT_TRUE(pump_until([&] { return file->list == nullptr; }));
        EXPECT_NE(err.take(), "");
    }
    // With no list in force everyone is refused, including "fred", whom the previous file
    // admitted.
    for (const char *who : {"fred", "bob", ""}) {
        EXPECT_FALSE(yauthz_is_allowed(authz, who, &error_abort)) << who;
    }

    // The pointer is null here, so the first wait ends once some list is loaded, and the second
    // once that list admits "bob".
    YAuthZ *failed = file->list;
    write_file(path, BOB_ONLY);
    EXPECT_TRUE(pump_until([&] { return file->list != failed; }));
    EXPECT_TRUE(pump_until([&] { return yauthz_is_allowed(authz, "bob", &error_abort); }));
    EXPECT_FALSE(yauthz_is_allowed(authz, "fred", &error_abort));
    EXPECT_TRUE(yauthz_is_allowed_by_id("file0", "bill", &error_abort));
}

TEST_F(AuthZ, object_options_reach_the_list_file_type)
{
    TempDir dir;
    std::string path = dir.path("acl.json");
    write_file(path, FRED_ONLY);

    // The type is spelled "authz-listfile" in the options, yet the object created must report
    // TYPE_YAUTHZ_LIST_FILE. With refresh off, the file is read once and no watch is asked for.
    std::string text = "authz-listfile,id=file0,refresh=off,filename=" + path;
    ASSERT_TRUE(user_creatable_add_from_str(text.c_str(), &error_abort));
    Object *obj = object_resolve_path_component(object_get_objects_root(), "file0");
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(object_get_typename(obj), TYPE_YAUTHZ_LIST_FILE);
    EXPECT_TRUE(yauthz_is_allowed_by_id("file0", "fred", &error_abort));

    /* The options name the type by the enumeration's spelling only. */
    ErrorCatch e;
    std::string by_type_name = "authz-list-file,id=other0,refresh=off,filename=" + path;
    EXPECT_FALSE(user_creatable_add_from_str(by_type_name.c_str(), &e.err));
    // The message has to name the spelling that was refused, and the failed call must leave no
    // object under the id.
    EXPECT_NE(e.text().find("authz-list-file"), std::string::npos) << e.text();
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "other0"), nullptr);
}

} // namespace

} // namespace authz_test
