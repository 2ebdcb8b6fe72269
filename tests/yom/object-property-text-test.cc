/*
 * Property values as text (parse and print), setting several properties
 * from name/value texts, and the lists of global property defaults.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/yom.h"
#include "yapi/visitor.h"
#include "yom/object.h"

namespace object_property_text_test {

namespace {

// The fields back properties of different kinds: a through hand-written visitor accessors, flag
// through plain bool accessors, and small through a pointer to the field itself.
typedef struct TextHolder {
    Object parent_obj;
    int64_t a;
    uint8_t small;
    bool flag;
} TextHolder;

// A checked cast that also accepts instances of derived types, which the text-holder-sub object in
// the global defaults test needs.
TextHolder *TEXT_HOLDER(Object *obj)
{
    return OBJECT_CHECK(TextHolder, obj, "text-holder");
}

void get_a(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &TEXT_HOLDER(obj)->a, errp);
}

void set_a(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &TEXT_HOLDER(obj)->a, errp);
}

void get_broken(Object *, Visitor *, const char *name, void *, Error **errp)
{
    error_setg(errp, "%s is broken", name);
}

// Accepts and discards every text but "x". The pointer starts as NULL so that g_free is harmless
// when the visit fails, and the && keeps strcmp away from it in that case.
void set_only_x_rejected(Object *, Visitor *v, const char *name, void *, Error **errp)
{
    char *value = NULL;
    if (visit_type_str(v, name, &value, errp) && !strcmp(value, "x")) {
        error_setg(errp, "'x' is not a value for %s", name);
    }
    g_free(value);
}

bool get_flag(Object *obj, Error **)
{
    return TEXT_HOLDER(obj)->flag;
}

void set_flag(Object *obj, bool value, Error **)
{
    TEXT_HOLDER(obj)->flag = value;
}

// "b" can be written but not read and "broken" the reverse, which gives the print tests one
// missing getter and one failing getter.
void text_holder_class_init(ObjectClass *klass, void *)
{
    object_class_property_add(klass, "a", "int", get_a, set_a, NULL, NULL);
    object_class_property_add(klass, "b", "str", NULL, set_only_x_rejected, NULL, NULL);
    object_class_property_add(klass, "broken", "int", get_broken, NULL, NULL, NULL);
    object_class_property_add_bool(klass, "flag", get_flag, set_flag);
}

// Added for each instance and not on the class, because the property holds the address of this
// object's own field.
void text_holder_init(Object *obj)
{
    object_property_add_uint8_ptr(obj, "small", &TEXT_HOLDER(obj)->small,
                                  PROP_ACCESS_READ | PROP_ACCESS_WRITE);
}

void register_text_types(void)
{
    static const TypeInfo infos[] = {
        {.name = "text-holder",
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(TextHolder),
         .instance_init = text_holder_init,
         .class_init = text_holder_class_init},
        {.name = "text-holder-sub", .parent = "text-holder"},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

// Stores the three text pointers as given, without copying. The lists in these tests free the
// entry with g_free and leave the texts alone, so string literals fit here.
GlobalPropDefault *global(const char *driver, const char *prop, const char *value,
                          bool optional = false)
{
    GlobalPropDefault *g = g_new0(GlobalPropDefault, 1);
    g->driver = driver;
    g->property = prop;
    g->value = value;
    g->optional = optional;
    return g;
}

} // namespace

module_init(register_text_types, MODULE_INIT_OBJECT_TYPE)

    class ObjectTextTest : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        obj_.reset(object_new("text-holder"));
    }
    Object *obj() { return obj_.get(); }

    ObjectRef obj_;
};

using ObjectTextDeathTest = ObjectTextTest;

TEST_F(ObjectTextTest, parse_and_print_go_through_the_string_visitors)
{
    EXPECT_TRUE(object_property_parse(obj(), "a", "-42", &error_abort));
    EXPECT_EQ(TEXT_HOLDER(obj())->a, -42);
    g_autofree char *text = object_property_print(obj(), "a", false, &error_abort);
    EXPECT_STREQ(text, "-42");

    // 200 fits in the 0 to 255 of a uint8_t and 300 below does not. The refused write must leave
    // the 200 in place, not a truncated 44.
    EXPECT_TRUE(object_property_parse(obj(), "small", "200", &error_abort));
    g_autofree char *small = object_property_print(obj(), "small", false, &error_abort);
    EXPECT_STREQ(small, "200");

    ErrorCatch e;
    EXPECT_FALSE(object_property_parse(obj(), "small", "300", &e.err));
    EXPECT_EQ(e.text(), "Parameter 'small' expects uint8_t");
    EXPECT_EQ(TEXT_HOLDER(obj())->small, 200);

    EXPECT_TRUE(object_property_parse(obj(), "flag", "on", &error_abort));
    EXPECT_TRUE(TEXT_HOLDER(obj())->flag);
}

TEST_F(ObjectTextTest, print_of_a_failing_getter_gives_nothing)
{
    ErrorCatch e;
    EXPECT_EQ(object_property_print(obj(), "broken", true, &e.err), nullptr);
    EXPECT_EQ(e.text(), "broken is broken");
    e.clear();
    // Here no getter exists, so the error comes from the property code, while "broken" above
    // passes on the getter's own text.
    EXPECT_EQ(object_property_print(obj(), "b", false, &e.err), nullptr);
    EXPECT_EQ(e.text(), "Property 'text-holder.b' is not readable");
}

TEST_F(ObjectTextTest, set_props_stops_at_the_first_failure)
{
    ErrorCatch e;
    // The pairs are applied from left to right: a becomes 1, b refuses "x", and the last pair is
    // not reached. There is no rollback, so a stays 1.
    EXPECT_FALSE(object_set_props(obj(), &e.err, "a", "1", "b", "x", "a", "2", NULL));
    EXPECT_EQ(e.text(), "'x' is not a value for b");
    EXPECT_EQ(TEXT_HOLDER(obj())->a, 1);

    EXPECT_TRUE(object_set_props(obj(), &error_abort, "a", "3", "b", "y", NULL));
    EXPECT_EQ(TEXT_HOLDER(obj())->a, 3);
    // The closing NULL in the first name position means no pairs at all, which counts as success.
    EXPECT_TRUE(object_set_props(obj(), &error_abort, NULL));
}

TEST_F(ObjectTextDeathTest, set_props_without_a_value_aborts)
{
    // The first NULL stands where the value for "a" belongs, so it is a missing value and not the
    // end of the list.
    EXPECT_DEATH(object_set_props(obj(), &error_abort, "a", NULL, NULL), "value != NULL");
}

TEST_F(ObjectTextTest, global_defaults_apply_to_matching_types_in_order)
{
    // For a text-holder object the first entry sets a to 5 and the last one sets it to 8, so the
    // later entry wins. The two entries between them with other driver names do not match.
    GlobalPropDefault *entries[] = {
        global("text-holder", "a", "5"),     global("other-type", "a", "6"),
        global("text-holder-sub", "a", "7"), global("text-holder", "missing", "1", true),
        global("text-holder", "a", "8"),
    };
    g_autoptr(GPtrArray) list = g_ptr_array_new_with_free_func(g_free);
    for (GlobalPropDefault *g : entries) {
        g_ptr_array_add(list, g);
    }

    EXPECT_TRUE(object_apply_global_props(obj(), list, &error_abort));
    EXPECT_EQ(TEXT_HOLDER(obj())->a, 8);
    EXPECT_TRUE(entries[0]->used);
    EXPECT_FALSE(entries[1]->used);
    // A driver name matches the type itself and types derived from it, not its parent, so this
    // entry has to wait for the sub object below.
    EXPECT_FALSE(entries[2]->used);
    EXPECT_FALSE(entries[3]->used) << "optional and absent: skipped";

    ObjectRef sub(object_new("text-holder-sub"));
    EXPECT_TRUE(object_apply_global_props(sub.get(), list, &error_abort));
    EXPECT_TRUE(entries[2]->used);
    // All three entries for a match here and give 5, then 7, then 8.
    EXPECT_EQ(TEXT_HOLDER(sub.get())->a, 8);
    EXPECT_TRUE(object_apply_global_props(obj(), NULL, &error_abort));
}

TEST_F(ObjectTextTest, failing_global_default_is_returned_or_warned)
{
    g_autoptr(GPtrArray) list = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_add(list, global("text-holder", "missing", "1"));
    g_ptr_array_add(list, global("text-holder", "a", "9"));

    ErrorCatch e;
    // With an error slot the first failure ends the run, so the valid a=9 behind it is not
    // applied.
    EXPECT_FALSE(object_apply_global_props(obj(), list, &e.err));
    EXPECT_EQ(
        e.text(),
        "can't apply global text-holder.missing=1: Property 'text-holder.missing' not found");
    EXPECT_EQ(TEXT_HOLDER(obj())->a, 0) << "stopped at the first failure";

    CapturedOutput err(STDERR_FILENO);
    // Without a slot the same failure becomes a warning on stderr, the run goes on and the result
    // is true. The capture has to be in place before this call.
    EXPECT_TRUE(object_apply_global_props(obj(), list, NULL));
    std::string text = err.take();
    EXPECT_NE(text.find("warning: can't apply global text-holder.missing=1: Property "
                        "'text-holder.missing' not found"),
              std::string::npos)
        << text;
    EXPECT_EQ(TEXT_HOLDER(obj())->a, 9) << "went on after the warning";
}

TEST_F(ObjectTextDeathTest, compat_lists_install_once_and_fail_hard)
{
    g_autoptr(GPtrArray) accel = g_ptr_array_new_with_free_func(g_free);
    g_autoptr(GPtrArray) machine = g_ptr_array_new_with_free_func(g_free);
    // "x" is not an integer, so applying this entry fails in the setter; the property itself
    // exists.
    g_ptr_array_add(machine, global("text-holder", "a", "x"));

    // Fills slot 0, which must be empty at that point. The repeated call in the child process
    // finds it taken and aborts.
    object_set_accelerator_compat_props(accel);
    EXPECT_DEATH(object_set_accelerator_compat_props(accel), "!object_compat_props\\[0\\]");
    object_set_machine_compat_props(machine);
    EXPECT_DEATH(object_set_machine_compat_props(machine), "!object_compat_props\\[1\\]");

    /* Lists 0 and 1 apply with the abort target. */
    EXPECT_DEATH(object_apply_compat_props(obj()), "can't apply global text-holder.a=x: ");
    // The slots still point at accel and machine, which are freed when this test returns. Clearing
    // them keeps later code from following dangling pointers.
    object_compat_props[0] = object_compat_props[1] = NULL;
}

TEST_F(ObjectTextDeathTest, user_list_grows_with_copies_and_fails_with_exit)
{
    char driver[] = "text-holder", prop[] = "a", value[] = "11";
    object_register_sugar_prop(driver, prop, value, false);
    // Spoils the caller's buffers after registration; the entry can still read "text-holder", "a"
    // and "11" only if it holds copies.
    driver[0] = prop[0] = value[0] = 'X';
    ASSERT_NE(object_compat_props[2], nullptr);
    // Registration appends, so the newest entry is the last one, whatever the list held before.
    GlobalPropDefault *g = (GlobalPropDefault *)g_ptr_array_index(
        object_compat_props[2], object_compat_props[2]->len - 1);
    EXPECT_STREQ(g->driver, "text-holder");
    EXPECT_STREQ(g->property, "a");
    EXPECT_STREQ(g->value, "11");
    EXPECT_FALSE(g->optional);

    object_apply_compat_props(obj());
    EXPECT_EQ(TEXT_HOLDER(obj())->a, 11);
    EXPECT_TRUE(g->used);

    // The optional flag excuses a missing property, not a bad value: small exists and 999 exceeds
    // 255, so this still fails.
    object_register_sugar_prop("text-holder", "small", "999", true);
    // Entries of this list end the process with status 1 and a message, where lists 0 and 1 abort.
    // The exit happens in a child process, so the test itself carries on.
    EXPECT_EXIT(object_apply_compat_props(obj()), testing::ExitedWithCode(1),
                "can't apply global text-holder.small=999: Parameter 'small' expects uint8_t");
}

} // namespace object_property_text_test
