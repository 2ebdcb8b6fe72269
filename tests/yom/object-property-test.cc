/*
 * Property tables and value access: adding, finding, iterating and deleting
 * properties of objects and classes, reading and writing them through
 * visitors and dynamic values, defaults, descriptions and release on
 * finalisation.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/yom.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"
#include "yom/object.h"

namespace object_property_test {

namespace {

/*
 * A property that holds any dynamic value and moves it as is; its release
 * hook counts and may run an extra action.
 */
typedef struct ValueProp {
    // A reference owned by this record. The setter swaps it for a new one and the release hook
    // drops the last one.
    YObject *value;
    // Points at a counter of the caller, or is null. It is written when the property goes away, so
    // the counter must live at least as long as the property.
    int *released;
    void (*on_release)(Object *obj);
} ValueProp;

// Passes the address of the stored pointer, so an output visitor picks up the very object held
// here and not a copy; the list check at the end of the typed conveniences test depends on that.
void value_prop_get(Object *, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ValueProp *vp = (ValueProp *)opaque;
    visit_type_any(v, name, &vp->value, errp);
}

void value_prop_set(Object *, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ValueProp *vp = (ValueProp *)opaque;
    // The visit fills a local first. If it fails, the old value has not been dropped and the
    // property still holds something valid.
    YObject *value = NULL;
    if (visit_type_any(v, name, &value, errp)) {
        yobject_unref(vp->value);
        vp->value = value;
    }
}

// Counts first, then runs the extra action, and frees the record last, because both the counter
// and the action are reached through it. A second call for the same property would touch freed
// memory, which is why the tests insist on a count of exactly one.
void value_prop_release(Object *obj, const char *, void *opaque)
{
    ValueProp *vp = (ValueProp *)opaque;
    if (vp->released) {
        ++*vp->released;
    }
    if (vp->on_release) {
        vp->on_release(obj);
    }
    yobject_unref(vp->value);
    g_free(vp);
}

// Takes over the caller's reference to value, which the release hook gives back later. The
// returned record belongs to the object, and its name can differ from the one passed in, as with
// "slot[*]".
ObjectProperty *add_value_prop(Object *obj, const char *name, YObject *value,
                               int *released = nullptr, void (*on_release)(Object *) = nullptr)
{
    ValueProp *vp = g_new0(ValueProp, 1);
    vp->value = value;
    vp->released = released;
    vp->on_release = on_release;
    return object_property_add(obj, name, "any", value_prop_get, value_prop_set,
                               value_prop_release, vp);
}

// Puts the property name in a text of its own, so a test can tell an error raised by the accessor
// from one raised by the property code around it.
void failing_get(Object *, Visitor *, const char *name, void *, Error **errp)
{
    error_setg(errp, "cannot read %s", name);
}

void failing_set(Object *, Visitor *, const char *name, void *, Error **errp)
{
    error_setg(errp, "cannot write %s", name);
}

/* A class property backed by a field of each instance. */
typedef struct PropHolder {
    // Must stay the first member, since the accessors cast an Object pointer straight to
    // PropHolder.
    Object parent_obj;
    int64_t num;
    // Copy of num taken by the instance init hook; it records whether the default had already been
    // written at that moment.
    int64_t num_seen_by_init;
} PropHolder;

// The getter and setter have the same body because the visitor decides the direction: an output
// visitor reads num, an input visitor stores into it.
void holder_num_get(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &((PropHolder *)obj)->num, errp);
}

void holder_num_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &((PropHolder *)obj)->num, errp);
}

// Shared by every object of these types, including the fixture's own, so a test has to zero it
// before counting.
int class_prop_releases;

void holder_class_release(Object *, const char *, void *)
{
    class_prop_releases++;
}

// Adds the properties to the class, so instances of prop-holder and prop-holder-child find them
// there and their own tables stay free of them.
void holder_class_init(ObjectClass *klass, void *)
{
    ObjectProperty *prop = object_class_property_add(klass, "num", "int", holder_num_get,
                                                     holder_num_set, NULL, NULL);
    // Setting a default also installs an init hook on the property. That hook sends 5 through
    // holder_num_set for each new instance, so a default needs a property with a setter.
    object_property_set_default_int(prop, 5);
    object_class_property_set_description(klass, "num", "a number");
    // Has neither getter nor setter; it is there for its release hook, which makes the release of
    // class properties countable.
    object_class_property_add(klass, "counted", "int", NULL, NULL, holder_class_release, NULL);
}

void holder_instance_init(Object *obj)
{
    ((PropHolder *)obj)->num_seen_by_init = ((PropHolder *)obj)->num;
}

void register_prop_types(void)
{
    // The child adds nothing, so its instances show what is inherited from prop-holder. The type
    // prop-late-class has no properties of its own at first, and one test adds to its class later
    // without disturbing prop-holder.
    static const TypeInfo infos[] = {
        {.name = "prop-holder",
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(PropHolder),
         .instance_init = holder_instance_init,
         .class_init = holder_class_init},
        {.name = "prop-holder-child", .parent = "prop-holder"},
        {.name = "prop-late-class", .parent = TYPE_OBJECT},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

const char *const colour_names[] = {"red", "green", "blue"};
const YEnumLookup colour_lookup = {.array = colour_names, .special_features = NULL, .size = 3};

// Lets the enum test see whether the getter ran at all, which the returned value alone would not
// tell.
int colour_reads;

// Returns an index into colour_names, so 2 stands for "blue".
int colour_get(Object *, Error **)
{
    colour_reads++;
    return 2;
}

} // namespace

module_init(register_prop_types, MODULE_INIT_OBJECT_TYPE)

    class ObjectPropertyTest : public testing::Test {
protected:
    // The type system is set up before object_new, which has to look up prop-holder by name.
    void SetUp() override
    {
        yom_test_init();
        obj_.reset(object_new("prop-holder"));
    }

    Object *obj() { return obj_.get(); }

    ObjectRef obj_;
};

using ObjectPropertyDeathTest = ObjectPropertyTest;

/* ---- Adding and finding ---- */

TEST_F(ObjectPropertyTest, array_names_take_consecutive_slots)
{
    // The name is taken from the returned record, because the caller passes the same pattern each
    // time and the number is chosen during the add.
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++) {
        names.push_back(add_value_prop(obj(), "slot[*]", YOBJECT(ynum_from_int(i)))->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"slot[0]", "slot[1]", "slot[2]"}));
    // The third add stored the value 2, so reading 2 from slot[2] ties the chosen name to the
    // right record.
    EXPECT_EQ(object_property_get_int(obj(), "slot[2]", &error_abort), 2);
}

TEST_F(ObjectPropertyTest, duplicate_of_a_class_property_fails_and_changes_nothing)
{
    ErrorCatch e;
    // Counts the object's own table. The property num lives on the class, so a wrongly accepted
    // duplicate would show up here as one entry more.
    guint own = g_hash_table_size(obj()->properties);
    ObjectProperty *class_prop = object_property_find(obj(), "num");

    EXPECT_EQ(object_property_try_add(obj(), "num", "int", NULL, NULL, NULL, NULL, &e.err),
              nullptr);
    EXPECT_EQ(e.text(),
              "attempt to add duplicate property 'num' to object (type 'prop-holder')");
    EXPECT_EQ(g_hash_table_size(obj()->properties), own);
    EXPECT_EQ(object_property_find(obj(), "num"), class_prop);

    e.clear();
    add_value_prop(obj(), "mine", YOBJECT(ynum_from_int(1)));
    // Same check for a name in the object's own table. The differing type string "x" makes no
    // difference, as the name alone decides.
    EXPECT_EQ(object_property_try_add(obj(), "mine", "x", NULL, NULL, NULL, NULL, &e.err),
              nullptr);
    EXPECT_EQ(e.text(),
              "attempt to add duplicate property 'mine' to object (type 'prop-holder')");
}

TEST_F(ObjectPropertyTest, class_property_wins_over_an_older_object_property)
{
    ObjectRef late(object_new("prop-late-class"));
    ObjectProperty *own = add_value_prop(late.get(), "shadowed", YOBJECT(ynum_from_int(1)));
    // Adding to a class does not look at the tables of existing instances, so this succeeds
    // although late already has the name. The property stays on the class after the object is
    // gone.
    ObjectProperty *cls = object_class_property_add(object_get_class(late.get()), "shadowed",
                                                    "int", NULL, NULL, NULL, NULL);
    EXPECT_NE(own, cls);
    // The lookup asks the class before the object's own table; with the opposite order it would
    // return own.
    EXPECT_EQ(object_property_find(late.get(), "shadowed"), cls);
}

TEST_F(ObjectPropertyTest, lookup_errors_and_types)
{
    ErrorCatch e;
    EXPECT_EQ(object_property_find_err(obj(), "nope", &e.err), nullptr);
    EXPECT_EQ(e.text(), "Property 'prop-holder.nope' not found");

    e.clear();
    ObjectClass *klass = object_get_class(obj());
    EXPECT_EQ(object_class_property_find_err(klass, "nope", &e.err), nullptr);
    // A lookup on a class leaves the part before the dot empty, where the lookup on an object puts
    // the type name.
    EXPECT_EQ(e.text(), "Property '.nope' not found");
    EXPECT_NE(object_class_property_find(klass, "type"), nullptr) << "inherited from object";
    // Class lookup climbs towards the root and does not descend, so object knows nothing of a
    // property added by prop-holder.
    EXPECT_EQ(object_class_property_find(object_class_by_name(TYPE_OBJECT), "num"), nullptr);

    EXPECT_STREQ(object_property_get_type(obj(), "num", &error_abort), "int");
    EXPECT_STREQ(object_property_get_type(obj(), "type", &error_abort), "string");
    e.clear();
    EXPECT_EQ(object_property_get_type(obj(), "nope", &e.err), nullptr);
    EXPECT_EQ(e.text(), "Property 'prop-holder.nope' not found");
}

TEST_F(ObjectPropertyTest, iteration_walks_own_table_then_classes_up_to_the_root)
{
    add_value_prop(obj(), "own", YOBJECT(ynum_from_int(1)));
    ObjectRef child(object_new("prop-holder-child"));
    // The same name also sits on the fixture object, which is a different instance. It must turn
    // up once in the walk, from the child's table.
    add_value_prop(child.get(), "own", YOBJECT(ynum_from_int(1)));

    ObjectPropertyIter iter;
    ObjectProperty *prop;
    std::vector<std::string> seen;
    object_property_iter_init(&iter, child.get());
    while ((prop = object_property_iter_next(&iter))) {
        seen.push_back(prop->name);
    }
    /* Own table, prop-holder-child's (empty), prop-holder's, object's. */
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "own");
    // Positions 1 and 2 both come from prop-holder's hash table, whose order is not fixed, so they
    // are compared as a set. The positions around them are fixed by the order of the tables.
    EXPECT_EQ(std::set<std::string>(seen.begin() + 1, seen.begin() + 3),
              (std::set<std::string>{"num", "counted"}));
    EXPECT_EQ(seen[3], "type");

    seen.clear();
    // Starting from the class leaves out the instance table, so the four names above become three:
    // num, counted and type.
    object_class_property_iter_init(&iter, object_get_class(child.get()));
    while ((prop = object_property_iter_next(&iter))) {
        seen.push_back(prop->name);
    }
    EXPECT_EQ(seen.size(), 3u);
}

/* ---- Reading and writing ---- */

TEST_F(ObjectPropertyTest, access_errors_name_the_object_type)
{
    // Each property lacks one accessor and has a failing one for the other direction, so it can
    // produce both the error for a missing accessor and the accessor's own error.
    object_property_add(obj(), "wo", "int", NULL, failing_set, NULL, NULL);
    object_property_add(obj(), "ro", "int", failing_get, NULL, NULL, NULL);
    ErrorCatch e;

    EXPECT_FALSE(object_property_set_int(obj(), "ro", 1, &e.err));
    EXPECT_EQ(e.text(), "Property 'prop-holder.ro' is not writable");
    e.clear();
    EXPECT_EQ(object_property_get_yobject(obj(), "wo", &e.err), nullptr);
    EXPECT_EQ(e.text(), "Property 'prop-holder.wo' is not readable");
    e.clear();
    EXPECT_FALSE(object_property_set_int(obj(), "nope", 1, &e.err));
    EXPECT_EQ(e.text(), "Property 'prop-holder.nope' not found");

    /* Accessor errors pass through unchanged, also without a caller's slot. */
    e.clear();
    // A failed integer read gives -1, which is also a legal value. The error slot is what tells
    // the two apart.
    EXPECT_EQ(object_property_get_int(obj(), "ro", &e.err), -1);
    EXPECT_EQ(e.text(), "cannot read ro");
    e.clear();
    EXPECT_FALSE(object_property_set_int(obj(), "wo", 1, &e.err));
    EXPECT_EQ(e.text(), "cannot write wo");
    // With no slot for the error, the false result is the remaining sign that the write failed.
    EXPECT_FALSE(object_property_set_int(obj(), "wo", 1, NULL));
}

TEST_F(ObjectPropertyTest, typed_conveniences_round_trip_and_reject_other_types)
{
    // The property accepts any kind of value, so each typed setter below replaces both the value
    // and its kind. Type errors therefore come from the typed read and not from the property.
    add_value_prop(obj(), "v", YOBJECT(ynum_from_int(0)));
    ErrorCatch e;

    EXPECT_TRUE(object_property_set_str(obj(), "v", "text", &error_abort));
    g_autofree char *str = object_property_get_str(obj(), "v", &error_abort);
    EXPECT_STREQ(str, "text");
    EXPECT_FALSE(object_property_get_bool(obj(), "v", &e.err));
    EXPECT_EQ(e.text(), "Invalid parameter type for 'v', expected: boolean");
    e.clear();
    EXPECT_EQ(object_property_get_int(obj(), "v", &e.err), -1);
    EXPECT_EQ(e.text(), "Invalid parameter type for 'v', expected: int");

    EXPECT_TRUE(object_property_set_bool(obj(), "v", true, &error_abort));
    EXPECT_TRUE(object_property_get_bool(obj(), "v", &error_abort));
    e.clear();
    EXPECT_EQ(object_property_get_str(obj(), "v", &e.err), nullptr);
    EXPECT_EQ(e.text(), "Invalid parameter type for 'v', expected: string");

    EXPECT_TRUE(object_property_set_int(obj(), "v", -7, &error_abort));
    EXPECT_EQ(object_property_get_int(obj(), "v", &error_abort), -7);
    e.clear();
    // The stored -7 has no unsigned counterpart, so it is refused and not wrapped to a huge
    // number. The fallback result is 0 here, not -1 as for signed reads.
    EXPECT_EQ(object_property_get_uint(obj(), "v", &e.err), 0u);
    EXPECT_EQ(e.text(), "Invalid parameter type for 'v', expected: uint");

    // 2 to the power 63 is one more than the largest int64_t, so it is the smallest value that
    // reads back as unsigned but fails as signed.
    EXPECT_TRUE(object_property_set_uint(obj(), "v", 1ull << 63, &error_abort));
    EXPECT_EQ(object_property_get_uint(obj(), "v", &error_abort), 1ull << 63);
    e.clear();
    EXPECT_EQ(object_property_get_int(obj(), "v", &e.err), -1);
    EXPECT_EQ(e.text(), "Invalid parameter type for 'v', expected: int");

    /* In range either way: a signed value read as unsigned and back. */
    EXPECT_TRUE(object_property_set_int(obj(), "v", 12, &error_abort));
    EXPECT_EQ(object_property_get_uint(obj(), "v", &error_abort), 12u);
    EXPECT_TRUE(object_property_set_uint(obj(), "v", 13, &error_abort));
    EXPECT_EQ(object_property_get_int(obj(), "v", &error_abort), 13);

    YRef<YObject> list(YOBJECT(ylist_new()));
    EXPECT_TRUE(object_property_set_yobject(obj(), "v", list.get(), &error_abort));
    YRef<YObject> back(object_property_get_yobject(obj(), "v", &error_abort));
    EXPECT_EQ(back.get(), list.get()) << "the value itself moved through both visitors";
}

TEST_F(ObjectPropertyTest, enum_read_checks_the_type_name_before_reading)
{
    object_property_add_enum(obj(), "colour", "Colour", &colour_lookup, colour_get, NULL);
    ErrorCatch e;
    colour_reads = 0;

    // The type string given at registration is "Colour". The one-letter difference must be caught
    // before the getter runs, hence the read count of 0 below.
    EXPECT_EQ(object_property_get_enum(obj(), "colour", "Color", &e.err), -1);
    EXPECT_EQ(e.text(), "Property colour on prop-holder is not 'Color' enum type");
    EXPECT_EQ(colour_reads, 0);

    EXPECT_EQ(object_property_get_enum(obj(), "colour", "Colour", &error_abort), 2);
    EXPECT_EQ(colour_reads, 1);

    e.clear();
    EXPECT_EQ(object_property_get_enum(obj(), "nope", "Colour", &e.err), -1);
    EXPECT_EQ(e.text(), "Property 'prop-holder.nope' not found");

    /*
     * A property of another kind whose type string happens to name the
     * enumeration has no table to read: refused like a wrong type.
     */
    add_value_prop(obj(), "fake", YOBJECT(ystring_from_str("purple")));
    ObjectProperty *fake = (ObjectProperty *)g_hash_table_lookup(obj()->properties, "fake");
    // The record owns its type string and frees it later, so the replacement has to be a heap
    // string too.
    g_free(fake->type);
    fake->type = g_strdup("Colour");
    e.clear();
    EXPECT_EQ(object_property_get_enum(obj(), "fake", "Colour", &e.err), -1);
    EXPECT_EQ(e.text(), "Property fake on prop-holder is not 'Colour' enum type");
}

/* ---- Defaults and descriptions ---- */

TEST_F(ObjectPropertyTest, class_default_is_in_place_before_instance_init)
{
    PropHolder *holder = (PropHolder *)obj();
    EXPECT_EQ(holder->num, 5);
    // The init hook copied num while it ran. Seeing 5 there proves the default was written
    // earlier, and not just before the object was handed out.
    EXPECT_EQ(holder->num_seen_by_init, 5);
    EXPECT_EQ(object_property_get_int(obj(), "num", &error_abort), 5);
    ASSERT_NE(object_property_find(obj(), "num")->defval, nullptr);
    EXPECT_STREQ(object_property_find(obj(), "num")->description, "a number");
}

TEST_F(ObjectPropertyTest, default_values_of_each_kind)
{
    ObjectProperty *props[5];
    for (int i = 0; i < 5; i++) {
        // Freed at the end of each pass, so the property must keep its own copy of the name for
        // the reads by "d0" to "d4" to work.
        g_autofree char *name = g_strdup_printf("d%d", i);
        // All five begin as the integer 0, so whatever is read later can only have come from the
        // defaults.
        props[i] = add_value_prop(obj(), name, YOBJECT(ynum_from_int(0)));
    }
    object_property_set_default_bool(props[0], true);
    object_property_set_default_str(props[1], "s");
    object_property_set_default_int(props[2], -3);
    object_property_set_default_uint(props[3], UINT64_MAX);
    object_property_set_default_list(props[4]);

    /* The init hook writes the default through the setter. */
    for (ObjectProperty *prop : props) {
        EXPECT_EQ(prop->init, object_property_init_defval);
        // The object existed before the defaults were set, so nothing has applied them yet and the
        // hook is called by hand.
        prop->init(obj(), prop);
    }
    EXPECT_TRUE(object_property_get_bool(obj(), "d0", &error_abort));
    g_autofree char *s = object_property_get_str(obj(), "d1", &error_abort);
    EXPECT_STREQ(s, "s");
    EXPECT_EQ(object_property_get_int(obj(), "d2", &error_abort), -3);
    EXPECT_EQ(object_property_get_uint(obj(), "d3", &error_abort), UINT64_MAX);
    YRef<YObject> list(object_property_get_yobject(obj(), "d4", &error_abort));
    ASSERT_NE(yobject_to<YList>(list.get()), nullptr);
    EXPECT_TRUE(ylist_empty(yobject_to<YList>(list.get())));
}

TEST_F(ObjectPropertyTest, descriptions_are_copied_and_cleared)
{
    add_value_prop(obj(), "d", YOBJECT(ynum_from_int(0)));
    // A writable array, so that changing it after the call shows whether the description was
    // copied or merely pointed to.
    char text[] = "first";
    object_property_set_description(obj(), "d", text);
    text[0] = 'X';
    EXPECT_STREQ(object_property_find(obj(), "d")->description, "first");
    object_property_set_description(obj(), "d", NULL);
    EXPECT_EQ(object_property_find(obj(), "d")->description, nullptr);
}

TEST_F(ObjectPropertyDeathTest, contract_violations_abort)
{
    ObjectProperty *prop = add_value_prop(obj(), "d", YOBJECT(ynum_from_int(0)));
    object_property_set_default_int(prop, 1);
    // The statement runs in a child process, so the abort leaves this process and its property
    // with the first default intact.
    EXPECT_DEATH(object_property_set_default_int(prop, 2), "!prop->defval");

    ObjectProperty *ro = object_property_add(obj(), "ro", "int", failing_get, NULL, NULL, NULL);
    // A default is accepted on a property without a setter; the missing setter is noticed when the
    // init hook tries to write the value.
    object_property_set_default_int(ro, 1);
    EXPECT_DEATH(ro->init(obj(), ro), "prop->set != NULL");

    ObjectClass *klass = object_get_class(obj());
    // "type" belongs to the root class, so the duplicate check covers inherited names as well. The
    // parentheses are escaped because the expected text is a regular expression.
    EXPECT_DEATH(object_class_property_add(klass, "type", "x", NULL, NULL, NULL, NULL),
                 "!object_class_property_find\\(klass, name\\)");
    // Unlike the lookup, this searches the class's own table alone, so the inherited "type" counts
    // as absent.
    EXPECT_DEATH(object_class_property_set_description(klass, "type", "x"), "prop != NULL");
    EXPECT_DEATH(object_property_set_description(obj(), "nope", "x"),
                 "Property 'prop-holder.nope' not found");
    // Deleting works on the object's own table, and num is a class property, so it is not found
    // there.
    EXPECT_DEATH(object_property_del(obj(), "num"), "prop != NULL");
}

/* ---- Deleting and finalising ---- */

TEST_F(ObjectPropertyTest, delete_calls_release_once_and_frees_the_record)
{
    int released = 0;
    add_value_prop(obj(), "gone", YOBJECT(ynum_from_int(1)), &released);
    object_property_del(obj(), "gone");
    EXPECT_EQ(released, 1);
    EXPECT_EQ(object_property_find(obj(), "gone"), nullptr);
}

namespace {

int released_a, released_b;

// The lookup comes first because object_property_del aborts when the object's table has no such
// property, which is the case once b has been released.
void delete_b(Object *obj)
{
    if (g_hash_table_lookup(obj->properties, "b")) {
        object_property_del(obj, "b");
    }
}

} // namespace

TEST_F(ObjectPropertyTest, finalisation_releases_every_property_once)
{
    // Zeroed here because objects of earlier tests have added to it. The fixture object stays
    // alive to the end of the test and so does not count.
    class_prop_releases = 0;
    Object *o = object_new("prop-holder");
    Object *p = object_new("prop-holder-child");
    int released = 0;
    // Both properties share one counter, so the expected 2 means one release for each.
    add_value_prop(o, "x", YOBJECT(ynum_from_int(1)), &released);
    add_value_prop(o, "y", YOBJECT(ynum_from_int(1)), &released);
    object_unref(o);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(class_prop_releases, 1) << "class properties are released once per instance";
    object_unref(p);
    // The child type inherits "counted" from prop-holder, so its instance adds one more release to
    // the count.
    EXPECT_EQ(class_prop_releases, 2);
}

TEST_F(ObjectPropertyTest, release_hook_that_deletes_another_property_is_safe)
{
    /*
     * Whichever of a and b the table hands out first: when a goes first it
     * deletes b (b's hook runs inside the delete); when b goes first, a's
     * hook deletes the already released b, which must not release it again.
     */
    for (int round = 0; round < 2; round++) {
        Object *o = object_new("prop-late-class");
        released_a = released_b = 0;
        const char *order[2] = {"a", "b"};
        // Round 0 adds a and then b, round 1 adds b and then a, to vary how the table is filled
        // and with it, possibly, which one is released first.
        if (round) {
            std::swap(order[0], order[1]);
        }
        for (const char *name : order) {
            if (!strcmp(name, "a")) {
                add_value_prop(o, "a", YOBJECT(ynum_from_int(1)), &released_a, delete_b);
            } else {
                add_value_prop(o, "b", YOBJECT(ynum_from_int(1)), &released_b);
            }
        }
        object_unref(o);
        EXPECT_EQ(released_a, 1);
        EXPECT_EQ(released_b, 1);
    }
}

TEST_F(ObjectPropertyTest, type_property_reads_the_type_name_and_is_read_only)
{
    g_autofree char *type = object_property_get_str(obj(), "type", &error_abort);
    EXPECT_STREQ(type, "prop-holder");
    ErrorCatch e;
    // "type" has a getter but no setter, so the write is refused before the new text is looked at.
    EXPECT_FALSE(object_property_set_str(obj(), "type", "other", &e.err));
    EXPECT_EQ(e.text(), "Property 'prop-holder.type' is not writable");
}

} // namespace object_property_test
