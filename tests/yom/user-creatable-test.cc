/*
 * User-creatable objects: creation from dictionaries, identifiers, type
 * checks, completion and its failures, deletion, help output, and the
 * helpers that create configured objects under a parent.
 *
 * Every test leaves the "objects" container as empty as it found it.
 */
#include "yom/user-creatable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"
#include "util/yova-config-groups.h"
#include "util/yova-option-messages.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-yom.h"
#include "yapi/yobject-input-visitor.h"
#include "yom/thread-context.h"
#include "yom/user-creatable-messages.h"

namespace user_creatable_test {

namespace {

// A small family of test types drives creation, completion, deletion and help through their
// different entry points: visitors, option structures, text, the command line and property lists.
// The main type, TestUc, records in plain fields what reached it and counts finalisations in a
// global, so a test can tell a released object from one still held. Objects given an identifier
// end up in the "objects" container, which holds a reference of its own until they are deleted or
// detached. The fixture resets the counter and checks that the container is empty before and after
// a test, so a test has to remove what it files.
#define TYPE_TEST_UC "test-uc"
#define MSG_REFUSED "completion refused"

// Instance of the main test type. The Object must stay the first member, since a pointer to the
// instance is also used as a pointer to its Object.
typedef struct TestUc {
    Object parent_obj;
    char *name;
    int64_t count;
    // Makes test_uc_complete refuse; it can be set through the "fail-complete" property.
    bool fail_complete;
    // Makes test_uc_can_be_deleted say no, which blocks user_creatable_del.
    bool in_use;
    // Set by a successful completion only; the property that shows it has no setter.
    bool completed;
} TestUc;

#define TEST_UC(obj) OBJECT_CHECK(TestUc, obj, TYPE_TEST_UC)

// Runs of test_uc_finalize since SetUp last zeroed it. Tests compare it with the number of objects
// they expect to be gone.
int finalized;

char *test_uc_get_name(Object *obj, Error **)
{
    // Hands out a copy, so the object keeps ownership of its own string.
    return g_strdup(TEST_UC(obj)->name);
}

void test_uc_set_name(Object *obj, const char *value, Error **)
{
    // The field may already hold a string, for example the default "anon", which has to be freed
    // before it is replaced.
    g_free(TEST_UC(obj)->name);
    TEST_UC(obj)->name = g_strdup(value);
}

void test_uc_get_count(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // A visitor works in both directions, so getter and setter share this call: here it reads the
    // field, in the setter it writes it. A value of the wrong type is reported through errp.
    visit_type_int(v, name, &TEST_UC(obj)->count, errp);
}

void test_uc_set_count(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &TEST_UC(obj)->count, errp);
}

bool test_uc_get_fail(Object *obj, Error **)
{
    return TEST_UC(obj)->fail_complete;
}

void test_uc_set_fail(Object *obj, bool value, Error **)
{
    TEST_UC(obj)->fail_complete = value;
}

bool test_uc_get_in_use(Object *obj, Error **)
{
    return TEST_UC(obj)->in_use;
}

void test_uc_set_in_use(Object *obj, bool value, Error **)
{
    TEST_UC(obj)->in_use = value;
}

bool test_uc_get_completed(Object *obj, Error **)
{
    return TEST_UC(obj)->completed;
}

// Completion hook. It returns before setting completed when told to fail, so the flag shows that
// completion was not just called but succeeded.
void test_uc_complete(UserCreatable *uc, Error **errp)
{
    TestUc *t = TEST_UC(uc);
    if (t->fail_complete) {
        error_setg(errp, MSG_REFUSED);
        return;
    }
    t->completed = true;
}

bool test_uc_can_be_deleted(UserCreatable *uc)
{
    return !TEST_UC(uc)->in_use;
}

void test_uc_finalize(Object *obj)
{
    // The string is owned by the instance and goes with it; the instance memory is not freed here,
    // which matters for objects in caller storage.
    g_free(TEST_UC(obj)->name);
    finalized++;
}

void test_uc_class_init(ObjectClass *oc, void *)
{
    // The hooks belong to the interface's class structure, reached from the object class because
    // the type lists the interface.
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = test_uc_complete;
    ucc->can_be_deleted = test_uc_can_be_deleted;

    // Defaults are attached to the property that the add call returns. They show up twice: in new
    // objects, where "{}" gives "anon", and in the help text as "(default: anon)".
    ObjectProperty *prop =
        object_class_property_add_str(oc, "name", test_uc_get_name, test_uc_set_name);
    object_property_set_default_str(prop, "anon");
    object_class_property_set_description(oc, "name", "the name");
    prop = object_class_property_add(oc, "count", "int", test_uc_get_count, test_uc_set_count,
                                     NULL, NULL);
    object_property_set_default_int(prop, 42);
    object_class_property_set_description(oc, "count", "how many");
    prop =
        object_class_property_add_bool(oc, "fail-complete", test_uc_get_fail, test_uc_set_fail);
    object_property_set_default_bool(prop, false);
    // Left without default and description on purpose of the help test, which expects the bare
    // form "in-use=<bool>" for it.
    object_class_property_add_bool(oc, "in-use", test_uc_get_in_use, test_uc_set_in_use);
    // The missing setter makes the property read-only: writing it is an error, and the help output
    // leaves it out.
    object_class_property_add_bool(oc, "completed", test_uc_get_completed, NULL);
}

// The empty entry ends the list.
const InterfaceInfo uc_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

void register_uc_test_types(void)
{
    // The smaller types each cover one condition: abstract, creatable without properties,
    // mixed-case names for the sorted list, and a plain object without the interface.
    static const TypeInfo infos[] = {
        {.name = TYPE_TEST_UC,
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(TestUc),
         .instance_finalize = test_uc_finalize,
         .class_init = test_uc_class_init,
         .interfaces = uc_interfaces},
        {.name = "test-uc-abstract",
         .parent = TYPE_OBJECT,
         .abstract = true,
         .interfaces = uc_interfaces},
        {.name = "test-uc-bare", .parent = TYPE_OBJECT, .interfaces = uc_interfaces},
        {.name = "UC-Zeta", .parent = TYPE_OBJECT, .interfaces = uc_interfaces},
        {.name = "uc-alpha", .parent = TYPE_OBJECT, .interfaces = uc_interfaces},
        {.name = "test-plain", .parent = TYPE_OBJECT},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

module_init(register_uc_test_types, MODULE_INIT_OBJECT_TYPE)

    /* The option group that object creation from option sets would fill. */
    YovaOptsList object_opts = {
        .name = "object",
        .implied_opt_name = NULL,
        .merge_lists = false,
};

// Used directly by the help test to build an option set, with no lookup by group name.
YovaOptsList help_opts = {
    .name = "help-test",
    .implied_opt_name = NULL,
    .merge_lists = false,
};

/* user_creatable_add_type over a JSON object through a plain input visitor. */
Object *add_uc(const char *type, const char *id, const char *props, Error **errp)
{
    // The dictionary is passed both directly and through the visitor that reads it, so the two
    // must match, and it has to stay alive until the visitor is freed.
    YRef<YDict> dict = test_json_dict(props);
    Visitor *v = yobject_input_visitor_new(YOBJECT(dict.get()));
    Object *obj = user_creatable_add_type(type, id, dict.get(), v, errp);
    visit_free(v);
    return obj;
}

// Fixture with lookups in the "objects" container. The count is asserted in SetUp, where a failure
// skips the test body, so leftovers from elsewhere are not blamed on the test about to run.
class UserCreatableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        finalized = 0;
        ASSERT_EQ(objects_count(), 0);
    }
    void TearDown() override { EXPECT_EQ(objects_count(), 0); }

    static int count_child(Object *, void *opaque)
    {
        (*(int *)opaque)++;
        // Returning 0 lets the walk go on to the next child.
        return 0;
    }

    static int objects_count()
    {
        int n = 0;
        object_child_foreach(object_get_objects_root(), count_child, &n);
        return n;
    }

    // Looks a child up by identifier and gives null when there is none. The pointer is borrowed:
    // the reference counts checked after such lookups do not include it.
    static Object *filed(const char *id)
    {
        return object_resolve_path_component(object_get_objects_root(), id);
    }

    static Object *add(const char *type, const char *id, const char *props, Error **errp)
    {
        return add_uc(type, id, props, errp);
    }
};

using UserCreatableDeathTest = UserCreatableTest;

TEST_F(UserCreatableTest, created_object_is_set_filed_completed_and_returned_with_a_reference)
{
    Object *obj = add(TYPE_TEST_UC, "uc0", "{'name': 'first', 'count': 7}", &error_abort);
    ASSERT_NE(obj, nullptr);
    TestUc *t = TEST_UC(obj);
    EXPECT_STREQ(t->name, "first");
    EXPECT_EQ(t->count, 7);
    EXPECT_TRUE(t->completed);
    EXPECT_EQ(filed("uc0"), obj);
    // One reference belongs to the container and one to the caller.
    EXPECT_EQ(obj->ref, 2u);

    /* The container's reference keeps it alive until it is deleted. */
    object_unref(obj);
    EXPECT_EQ(finalized, 0);
    EXPECT_TRUE(user_creatable_del("uc0", &error_abort));
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(filed("uc0"), nullptr);
}

TEST_F(UserCreatableTest, object_without_identifier_is_not_filed)
{
    // With a null identifier no container takes a reference, so the one returned is the only one
    // and ObjectRef has to drop it.
    ObjectRef obj(add(TYPE_TEST_UC, NULL, "{}", &error_abort));
    ASSERT_TRUE(obj);
    EXPECT_TRUE(TEST_UC(obj.get())->completed);
    EXPECT_STREQ(TEST_UC(obj.get())->name, "anon");
    EXPECT_EQ(obj->ref, 1u);
    EXPECT_EQ(obj->parent, nullptr);
}

TEST_F(UserCreatableTest, identifiers_must_be_well_formed)
{
    // The first character must be a letter; after it digits, '-', '.' and '_' are accepted too,
    // but not blanks or slashes. The empty string is refused and is not treated like a null
    // identifier.
    static const struct {
        const char *id;
        bool ok;
    } cases[] = {
        {"a", true}, {"a-b.c_9", true}, {"Z0", true},  {"0abc", false}, {"a b", false},
        {"", false}, {"-a", false},     {"_a", false}, {"a/b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("id '") + c.id + "'");
        Error *err = nullptr;
        Object *obj = add(TYPE_TEST_UC, c.id, "{}", &err);
        if (c.ok) {
            EXPECT_NE(obj, nullptr);
            EXPECT_EQ(err, nullptr);
            // The caller's reference goes first, so that the deletion drops the last one and
            // finalises the object. The three accepted identifiers give the count of 3 checked at
            // the end.
            object_unref(obj);
            EXPECT_TRUE(user_creatable_del(c.id, &error_abort));
            continue;
        }
        EXPECT_EQ(obj, nullptr);
        ASSERT_NE(err, nullptr);
        // The hint is stored apart from the message and must be looked at before take_error
        // consumes the error.
        ASSERT_NE(err->hint, nullptr);
        EXPECT_EQ(std::string(err->hint->str), YOVA_OPT_HINT_IDENTIFIER);
        EXPECT_EQ(take_error(err), "Parameter 'id' expects an identifier");
    }
    /* Refused before any object was made. */
    EXPECT_EQ(finalized, 3);
}

TEST_F(UserCreatableTest, type_must_exist_be_creatable_and_concrete)
{
    // A missing type, a real type without the interface and an abstract one give three different
    // messages. The interface is itself a type and counts as abstract.
    static const struct {
        const char *type, *message;
    } cases[] = {
        {"no-such-type", "invalid object type: no-such-type"},
        {"test-plain", "object type 'test-plain' isn't supported by object-add"},
        {"container", "object type 'container' isn't supported by object-add"},
        {"test-uc-abstract", "object type 'test-uc-abstract' is abstract"},
        {TYPE_USER_CREATABLE, "object type 'user-creatable' is abstract"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // The identifier is well formed, so the error can only come from the type.
        EXPECT_EQ(add(c.type, "x", "{}", &err), nullptr);
        EXPECT_EQ(take_error(err), c.message);
    }
}

TEST_F(UserCreatableTest, duplicate_identifier_fails_and_leaves_the_first_alone)
{
    Object *first = add(TYPE_TEST_UC, "dup", "{'name': 'one'}", &error_abort);
    // After this the container holds the only reference; first stays valid as long as the object
    // is filed.
    object_unref(first);

    Error *err = nullptr;
    EXPECT_EQ(add(TYPE_TEST_UC, "dup", "{'name': 'two'}", &err), nullptr);
    EXPECT_EQ(take_error(err),
              "attempt to add duplicate property 'dup' to object (type 'container')");
    // The second object was created before its identifier was found to be taken, and this one
    // finalisation is its release.
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(filed("dup"), first);
    EXPECT_STREQ(TEST_UC(first)->name, "one");
    // The failed attempt left no extra reference on the first object.
    EXPECT_EQ(first->ref, 1u);
    EXPECT_TRUE(user_creatable_del("dup", &error_abort));
}

TEST_F(UserCreatableTest, failures_after_creation_leave_nothing_behind)
{
    // The cases fail at different stages: completion with and without an identifier, an unknown
    // property after a valid one, a value of the wrong type, and a property without a setter.
    static const struct {
        const char *id, *props, *message;
    } cases[] = {
        {"c1", "{'fail-complete': true}", MSG_REFUSED},
        {NULL, "{'fail-complete': true}", MSG_REFUSED},
        {"c2", "{'name': 'x', 'bogus': 1}", "Property 'test-uc.bogus' not found"},
        {"c3", "{'count': 'many'}", "Invalid parameter type for 'count', expected: integer"},
        {"c4", "{'completed': true}", "Property 'test-uc.completed' is not writable"},
    };
    int expected_finalized = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.props);
        Error *err = nullptr;
        EXPECT_EQ(add(TYPE_TEST_UC, c.id, c.props, &err), nullptr);
        EXPECT_EQ(take_error(err), c.message);
        // In these cases an object does get created, and exactly one more is finalised per case,
        // so the count runs from 1 to 5.
        EXPECT_EQ(finalized, ++expected_finalized);
        EXPECT_EQ(objects_count(), 0);
    }
}

TEST_F(UserCreatableTest, properties_from_keyval_strings_or_json_values)
{
    ObjectRef a(object_new(TYPE_TEST_UC));
    YRef<YDict> text = test_json_dict("{'count': '12', 'fail-complete': 'on'}");
    // With false the values are read as text: "12" becomes the number 12 and "on" becomes true.
    ASSERT_TRUE(object_set_properties_from_keyval(a.get(), text.get(), false, &error_abort));
    EXPECT_EQ(TEST_UC(a.get())->count, 12);
    EXPECT_TRUE(TEST_UC(a.get())->fail_complete);

    /* The same strings read as JSON values are of the wrong type. */
    Error *err = nullptr;
    EXPECT_FALSE(object_set_properties_from_keyval(a.get(), text.get(), true, &err));
    EXPECT_NE(err, nullptr);
    error_free(err);

    YRef<YDict> json = test_json_dict("{'count': 3, 'name': 'j'}");
    // Setting again on the same object replaces the earlier values, so count goes from 12 to 3 and
    // the name from its default to "j".
    ASSERT_TRUE(object_set_properties_from_keyval(a.get(), json.get(), true, &error_abort));
    EXPECT_EQ(TEST_UC(a.get())->count, 3);
    EXPECT_STREQ(TEST_UC(a.get())->name, "j");
}

TEST_F(UserCreatableTest, deleting_refuses_unknown_and_busy_objects)
{
    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_del("nobody", &err));
    EXPECT_EQ(take_error(err), "object 'nobody' not found");

    object_unref(add(TYPE_TEST_UC, "busy", "{'in-use': true}", &error_abort));
    EXPECT_FALSE(user_creatable_del("busy", &err));
    EXPECT_EQ(take_error(err), "object 'busy' is in use, can not be deleted");
    // A refused deletion must leave the object both filed and alive.
    Object *busy = filed("busy");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(finalized, 0);

    // The flag is what test_uc_can_be_deleted looks at, so clearing it lets the same deletion
    // succeed.
    TEST_UC(busy)->in_use = false;
    EXPECT_TRUE(user_creatable_del("busy", &error_abort));
    EXPECT_EQ(finalized, 1);
}

TEST_F(UserCreatableTest, deleting_takes_the_objects_option_set_along)
{
    // The group can be registered already, for example when the tests are repeated in one process,
    // so it is added only if the lookup finds nothing.
    if (!yova_find_opts_err("object", NULL)) {
        yova_add_opts(&object_opts);
    }
    YovaOptsList *list = yova_find_opts_err("object", &error_abort);
    // Two option sets but only one object: the second set shows that deletion removes the set with
    // the same identifier and does not clear the group.
    yova_opts_create(list, "withopts", true, &error_abort);
    yova_opts_create(list, "other", true, &error_abort);
    object_unref(add(TYPE_TEST_UC, "withopts", "{}", &error_abort));

    EXPECT_TRUE(user_creatable_del("withopts", &error_abort));
    EXPECT_EQ(yova_opts_find(list, "withopts"), nullptr);
    EXPECT_NE(yova_opts_find(list, "other"), nullptr);
    // No object of this name exists whose deletion would remove the set, so the test does it.
    yova_opts_del(yova_opts_find(list, "other"));
}

TEST_F(UserCreatableTest, deleting_a_plain_object_filed_under_objects)
{
    // The type lacks the interface and so has no can_be_deleted hook to ask; deletion must still
    // work. The final NULL ends an empty property list.
    Object *plain = object_new_with_props("test-plain", object_get_objects_root(), "plain0",
                                          &error_abort, NULL);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(user_creatable_del("plain0", &error_abort));
    EXPECT_EQ(filed("plain0"), nullptr);
}

/* ---- Options and text ---- */

TEST_F(UserCreatableTest, options_become_an_object_filed_under_objects)
{
    ObjectOptions *options = g_new0(ObjectOptions, 1);
    options->yom_type = OBJECT_TYPE_THREAD_CONTEXT;
    options->id = g_strdup("tco");
    // Optional members need their flag set to count. The single zero-filled list element stands
    // for CPU 0.
    options->u.thread_context.has_cpu_affinity = true;
    options->u.thread_context.cpu_affinity = g_new0(uint16List, 1);

    user_creatable_add_yapi(options, &error_abort);
    Object *obj = filed("tco");
    ASSERT_NE(obj, nullptr);
    // This entry point returns nothing, so the container's reference is the only one.
    EXPECT_EQ(obj->ref, 1u);
    EXPECT_STREQ(object_get_typename(obj), TYPE_THREAD_CONTEXT);
    // A thread id shows that completion ran and not just creation.
    EXPECT_NE(THREAD_CONTEXT(obj)->tid, -1);
    EXPECT_TRUE(user_creatable_del("tco", &error_abort));

    /* A value of the table without an object type behind it (no branch members). */
    options->yom_type = OBJECT_TYPE_CAN_BUS;
    Error *err = nullptr;
    user_creatable_add_yapi(options, &err);
    EXPECT_EQ(take_error(err), "invalid object type: can-bus");
    // The type selects which branch of the union is freed, so it must be set back first or the CPU
    // list would be left behind.
    options->yom_type = OBJECT_TYPE_THREAD_CONTEXT;
    yapi_free_ObjectOptions(options);
}

TEST_F(UserCreatableDeathTest, options_outside_the_type_table_abort)
{
    ObjectOptions options = {};
    // This value is one past the last valid entry, which the bounds assertion of the name lookup
    // catches.
    options.yom_type = OBJECT_TYPE__MAX;
    // The cast is acceptable because the struct stays on the stack and is not passed to
    // yapi_free_ObjectOptions, so the literal is not freed.
    options.id = (char *)"x";
    EXPECT_DEATH(user_creatable_add_yapi(&options, NULL), "val >= 0 && val < lookup->size");
}

TEST_F(UserCreatableTest, text_in_keyval_or_json_creates_the_object)
{
    // In key-value text a leading bare word stands for "yom-type" and list elements are addressed
    // by index, as in "cpu-affinity.0"; text in braces is read as JSON.
    static const struct {
        const char *text, *id, *affinity;
    } cases[] = {
        {"thread-context,id=tck,cpu-affinity.0=0", "tck", "[0]"},
        {"yom-type=thread-context,id=tck2", "tck2", nullptr},
        {"{'yom-type': 'thread-context', 'id': 'tcj', 'cpu-affinity': [0]}", "tcj", "[0]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The table uses single quotes for readability. g_strdelimit turns them into the double
        // quotes of JSON in place, so it needs a copy of the literal; the key-value texts have
        // none and stay as they are.
        g_autofree char *text = g_strdelimit(g_strdup(c.text), "'", '"');
        EXPECT_TRUE(user_creatable_add_from_str(text, &error_abort));
        Object *obj = filed(c.id);
        ASSERT_NE(obj, nullptr);
        if (c.affinity) {
            // The value returned belongs to the caller and has to be released after the
            // comparison.
            YObject *value = object_property_get_yobject(obj, "cpu-affinity", &error_abort);
            EXPECT_EQ(test_to_json(value), c.affinity);
            yobject_unref(value);
        }
        EXPECT_TRUE(user_creatable_del(c.id, &error_abort));
    }
}

TEST_F(UserCreatableTest, text_failures_create_nothing)
{
    // The cases move through the stages: identifier, type name, a listed name without an object
    // type, members unknown to the type, and last a completion failure after the object was made.
    static const struct {
        const char *text, *message;
    } cases[] = {
        {"thread-context", "Parameter 'id' is missing"},
        {"thread-context,id=1x", "Parameter 'id' expects an identifier"},
        {"no-such-type,id=x", "Parameter 'yom-type' does not accept value 'no-such-type'"},
        {"can-bus,id=x", "invalid object type: can-bus"},
        {"thread-context,id=x,bogus=1", "Parameter 'bogus' is unexpected"},
        {"thread-context,id=x,cpu-affinity.0=1000",
         "Setting CPU affinity failed: Invalid argument"},
        {"{'yom-type': 'thread-context'}", "Parameter 'id' is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        g_autofree char *text = g_strdelimit(g_strdup(c.text), "'", '"');
        Error *err = nullptr;
        EXPECT_FALSE(user_creatable_add_from_str(text, &err));
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_EQ(objects_count(), 0);
    }

    /* Text that is no JSON and no key-value list fails in its parser. */
    for (const char *text : {"{'yom-type'", "thread-context,=x"}) {
        Error *err = nullptr;
        EXPECT_FALSE(user_creatable_add_from_str(text, &err));
        // Only the presence of an error is checked, since the wording is up to the parser.
        EXPECT_NE(err, nullptr) << text;
        error_free(err);
    }
}

TEST_F(UserCreatableTest, text_asking_for_help_prints_it_without_error)
{
    CapturedOutput list_out(STDOUT_FILENO);
    EXPECT_TRUE(user_creatable_print_help("help", NULL));
    // The expected list is taken from the program itself, as it depends on the types registered in
    // this binary.
    const std::string type_list = list_out.take();

    static const struct {
        const char *text;
        // An unknown type name together with a help request falls back to the list of types.
        std::string output;
    } cases[] = {
        {"help", type_list},
        {"?", type_list},
        {"no-such-type,help", type_list},
        {"thread-context,help",
         "thread-context options:\n  cpu-affinity=<int>\n  node-affinity=<int>\n"},
        {"yom-type=test-uc-bare,id=x,help", "There are no options for test-uc-bare.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CapturedOutput out(STDOUT_FILENO);
        Error *err = nullptr;
        // Help gives null or false just like a failure; a caller can tell them apart only by the
        // error, which stays null.
        EXPECT_EQ(user_creatable_parse_str(c.text, &err), nullptr);
        EXPECT_FALSE(user_creatable_add_from_str(c.text, &err));
        EXPECT_EQ(err, nullptr);
        // Both calls above print the help, so the text is expected twice.
        EXPECT_EQ(out.take(), c.output + c.output);
    }
}

TEST_F(UserCreatableDeathTest, command_line_exits_after_help_or_error)
{
    // EXPECT_EXIT runs the statement in a child process and matches the pattern against its error
    // output, so the help text on standard output is not checked here.
    EXPECT_EXIT(user_creatable_process_cmdline("help"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(user_creatable_process_cmdline("thread-context"), ::testing::ExitedWithCode(1),
                "Parameter 'id' is missing");

    // On success the function returns, so this part runs in the test process itself and has to
    // delete its object.
    user_creatable_process_cmdline("thread-context,id=tcc");
    EXPECT_NE(filed("tcc"), nullptr);
    EXPECT_TRUE(user_creatable_del("tcc", &error_abort));
}

/* ---- Help ---- */

TEST_F(UserCreatableTest, help_line_layout)
{
    // The table below holds plain pointers to these values, so the references must live until the
    // loop is done.
    YRef<YObject> on = test_json("true"), off = test_json("false"), num = test_json("42"),
                  str = test_json("'abc'"), list = test_json("[1, 'x']");
    static const std::string long_name = "a-property-with-a-long-name";
    // The "name=<type>" part is indented by two and padded to 24 columns before " - ": "
    // size=<string>" has 15 characters and gets 9 blanks. A longer one, such as the last case with
    // 38, is not cut or padded. With neither description nor default there is no padding at all,
    // and a default without a description leaves two blanks after the dash.
    const struct {
        const char *name, *type;
        YObject *defval;
        const char *description;
        std::string line;
    } cases[] = {
        {"bare", "int", NULL, NULL, "  bare=<int>"},
        {"size", "string", NULL, "the size", "  size=<string>          - the size"},
        {"flag", "bool", on.get(), NULL, "  flag=<bool>            -  (default: on)"},
        {"flag", "bool", off.get(), "a flag",
         "  flag=<bool>            - a flag (default: off)"},
        {"n", "int", num.get(), "count", "  n=<int>                - count (default: 42)"},
        {"s", "str", str.get(), "text", "  s=<str>                - text (default: abc)"},
        {"l", "list", list.get(), "items",
         "  l=<list>               - items (default: [1, \"x\"])"},
        {long_name.c_str(), "string", NULL, "long", "  " + long_name + "=<string> - long"},
    };
    for (const auto &c : cases) {
        // Booleans print as on or off and strings without quotes, while other values such as lists
        // keep their JSON form.
        g_autofree char *line = object_property_help(c.name, c.type, c.defval, c.description);
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(UserCreatableTest, class_properties_help_lists_the_settable_ones_sorted)
{
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_TRUE(type_print_class_properties(TYPE_TEST_UC));
    // The lines are sorted by name, not by registration order, in which "name" comes first.
    // "completed" is absent because it cannot be set.
    EXPECT_EQ(out.take(), "test-uc options:\n"
                          "  count=<int>            - how many (default: 42)\n"
                          "  fail-complete=<bool>   -  (default: off)\n"
                          "  in-use=<bool>\n"
                          "  name=<string>          - the name (default: anon)\n");

    CapturedOutput bare(STDOUT_FILENO);
    // A type without settable properties still counts as handled and gets a message of its own;
    // only an unknown type returns false, and it prints nothing.
    EXPECT_TRUE(type_print_class_properties("test-uc-bare"));
    EXPECT_EQ(bare.take(), "There are no options for test-uc-bare.\n");

    CapturedOutput none(STDOUT_FILENO);
    EXPECT_FALSE(type_print_class_properties("no-such-type"));
    EXPECT_EQ(none.take(), "");
}

TEST_F(UserCreatableTest, type_list_names_creatable_concrete_types_ignoring_case)
{
    for (const char *request : {"help", "?"}) {
        CapturedOutput out(STDOUT_FILENO);
        EXPECT_TRUE(user_creatable_print_help(request, NULL));
        std::string text = out.take();

        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        ASSERT_EQ(text.rfind(USER_CREATABLE_HELP_LIST, 0), 0u) << text;
        std::vector<std::string> names;
        size_t pos = strlen(USER_CREATABLE_HELP_LIST);
        // Walks the lines after the heading, which have the form of two blanks, a name and a
        // newline. For "  uc-alpha" starting at pos, end is pos + 10 and the name has 10 - 2 = 8
        // characters.
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            ASSERT_EQ(text.compare(pos, 2, "  "), 0) << text;
            names.push_back(text.substr(pos + 2, end - pos - 2));
            pos = end + 1;
        }
        for (size_t i = 1; i < names.size(); i++) {
            // The comparison is strict, so besides the order it also rules out names listed twice.
            EXPECT_LT(g_ascii_strcasecmp(names[i - 1].c_str(), names[i].c_str()), 0);
        }
        auto has = [&](const char *name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        for (const char *name : {TYPE_TEST_UC, "test-uc-bare", "uc-alpha", "UC-Zeta"}) {
            EXPECT_TRUE(has(name)) << name;
        }
        for (const char *name :
             {"test-uc-abstract", "test-plain", "container", TYPE_USER_CREATABLE}) {
            EXPECT_FALSE(has(name)) << name;
        }
        // Plain byte order would put the capital 'U' first and so "UC-Zeta" ahead; ignoring case,
        // 'a' comes before 'Z'.
        EXPECT_LT(std::find(names.begin(), names.end(), "uc-alpha"),
                  std::find(names.begin(), names.end(), "UC-Zeta"));
    }
}

TEST_F(UserCreatableTest, print_help_follows_the_options_help_request)
{
    YovaOpts *opts = yova_opts_create(&help_opts, NULL, false, &error_abort);

    CapturedOutput quiet(STDOUT_FILENO);
    // A type name is no help request by itself. Without "help" in the options, or without options
    // at all, nothing is printed and the caller goes on.
    EXPECT_FALSE(user_creatable_print_help(TYPE_TEST_UC, opts));
    EXPECT_FALSE(user_creatable_print_help(TYPE_TEST_UC, NULL));
    EXPECT_EQ(quiet.take(), "");

    ASSERT_TRUE(yova_opt_set(opts, "help", "on", &error_abort));
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_TRUE(user_creatable_print_help("test-uc-bare", opts));
    // Here an unknown type gives false and no output, unlike the text entry points, which print
    // the type list for it. The captured text is therefore the message of the first call alone.
    EXPECT_FALSE(user_creatable_print_help("no-such-type", opts));
    EXPECT_EQ(out.take(), "There are no options for test-uc-bare.\n");
    yova_opts_del(opts);
}

/* ---- Configured objects ---- */

TEST_F(UserCreatableTest, new_with_props_is_held_by_its_parent_only)
{
    // Properties come as name and value strings ended by NULL, and "5" is converted to the number
    // by the property's setter.
    Object *obj = object_new_with_props(TYPE_TEST_UC, object_get_objects_root(), "np0",
                                        &error_abort, "name", "np", "count", "5", NULL);
    ASSERT_NE(obj, nullptr);
    // No reference is handed to the caller, so obj is valid only while attached, and
    // object_unparent below finalises it.
    EXPECT_EQ(obj->ref, 1u);
    EXPECT_EQ(filed("np0"), obj);
    EXPECT_STREQ(TEST_UC(obj)->name, "np");
    EXPECT_EQ(TEST_UC(obj)->count, 5);
    EXPECT_TRUE(TEST_UC(obj)->completed);
    object_unparent(obj);
    EXPECT_EQ(finalized, 1);

    /* Ordinary objects are not completed, only attached. */
    Object *plain = object_new_with_props("test-plain", object_get_objects_root(), "np1",
                                          &error_abort, NULL);
    EXPECT_EQ(filed("np1"), plain);
    object_unparent(plain);
}

TEST_F(UserCreatableTest, new_with_props_failures_leave_nothing)
{
    // A null property name ends the argument list at once, so the first two cases pass no
    // properties and their value is not read.
    static const struct {
        const char *type, *prop, *value, *message;
    } cases[] = {
        {"no-such-type", NULL, NULL, "invalid object type: no-such-type"},
        {"test-uc-abstract", NULL, NULL, "object type 'test-uc-abstract' is abstract"},
        {TYPE_TEST_UC, "bogus", "1", "Property 'test-uc.bogus' not found"},
        {TYPE_TEST_UC, "fail-complete", "on", MSG_REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Error *err = nullptr;
        EXPECT_EQ(object_new_with_props(c.type, object_get_objects_root(), "np2", &err, c.prop,
                                        c.value, NULL),
                  nullptr);
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_EQ(objects_count(), 0);
    }
    // The first two cases fail before an object exists; the last two create one each and release
    // it.
    EXPECT_EQ(finalized, 2);
}

TEST_F(UserCreatableDeathTest, new_with_props_needs_a_parent_and_an_identifier)
{
    // Each half of the condition is broken once: first the identifier is null, then the parent.
    EXPECT_DEATH(
        object_new_with_props(TYPE_TEST_UC, object_get_objects_root(), NULL, NULL, NULL),
        "parent && id");
    EXPECT_DEATH(object_new_with_props(TYPE_TEST_UC, NULL, "x", NULL, NULL), "parent && id");
}

TEST_F(UserCreatableTest, child_in_caller_storage_is_held_by_the_parent)
{
    Object *parent = object_get_objects_root();
    // The container gets a pointer into this stack frame, so the object must be detached before
    // the test returns. Finalising does not free the storage, which is why it can be used again
    // below.
    TestUc storage;

    ASSERT_TRUE(object_initialize_child_with_props(parent, "emb", &storage, sizeof(storage),
                                                   TYPE_TEST_UC, &error_abort, "count", "9",
                                                   NULL));
    EXPECT_EQ(filed("emb"), OBJECT(&storage));
    EXPECT_EQ(storage.parent_obj.ref, 1u);
    EXPECT_EQ(storage.count, 9);
    EXPECT_TRUE(storage.completed);
    object_unparent(OBJECT(&storage));
    EXPECT_EQ(finalized, 1);

    // This form takes neither properties nor an error pointer, yet it completes the object as
    // well.
    object_initialize_child_internal(parent, "emb", &storage, sizeof(storage), TYPE_TEST_UC);
    EXPECT_TRUE(storage.completed);
    object_unparent(OBJECT(&storage));

    /* A property error happens before attaching; a completion error is undone. */
    Error *err = nullptr;
    // The name and the storage are both in use again, which works because the previous object was
    // detached first.
    EXPECT_FALSE(object_initialize_child_with_props(parent, "emb", &storage, sizeof(storage),
                                                    TYPE_TEST_UC, &err, "bogus", "1", NULL));
    EXPECT_EQ(take_error(err), "Property 'test-uc.bogus' not found");
    EXPECT_FALSE(object_initialize_child_with_props(parent, "emb", &storage, sizeof(storage),
                                                    TYPE_TEST_UC, &err, "fail-complete", "on",
                                                    NULL));
    EXPECT_EQ(take_error(err), MSG_REFUSED);
    // Two objects were finalised by detaching them, and the two failed attempts add one each.
    EXPECT_EQ(finalized, 4);
}

/*
 * In a child process, since the root has no "objects" container afterwards:
 * 0 when cleanup finalised the object only "objects" kept and detached the
 * one the caller still holds.
 */
int cleanup_releases_the_objects_container(void)
{
    yom_test_init();
    finalized = 0;
    // Dropping the caller's reference leaves k1 to the container alone, while k2 keeps a second
    // reference through kept.
    object_unref(add_uc(TYPE_TEST_UC, "k1", "{}", &error_abort));
    Object *kept = add_uc(TYPE_TEST_UC, "k2", "{}", &error_abort);
    user_creatable_cleanup();
    // Checked while kept is still held, since its parent field is read here. A count of 1 means
    // that k1 is gone and k2 has survived.
    bool ok = finalized == 1 && kept->parent == NULL &&
              object_resolve_path_component(object_get_root(), "objects") == NULL;
    object_unref(kept);
    // Releasing the last reference must bring the count to 2; the result becomes the exit status
    // of the child process.
    return ok && finalized == 2 ? 0 : 1;
}

TEST_F(UserCreatableDeathTest, cleanup_releases_the_objects_container)
{
    // _exit ends the child without running exit handlers or the fixture's TearDown, which would
    // look for the container that was just removed.
    EXPECT_EXIT(_exit(cleanup_releases_the_objects_container()), ::testing::ExitedWithCode(0),
                "");
}

} // namespace

} // namespace user_creatable_test
