/*
 * Type registry, classes, interfaces, casts and object life.
 *
 * The types below register from a start-up constructor like any object
 * type; classes are built once per process, so each ordering check uses
 * types that no other test touches. Death tests register their broken
 * types inside the death statement, where the registration dies with the
 * child.
 */
#include "yom/object.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/yom.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/memalign.h"
#include "util/module.h"

namespace object_type_test {

namespace {

// Log shared by the class and instance hooks. Entries have the form "hook type", such as "init-a
// order-c", and stay in call order, so tests can compare the whole sequence.
std::vector<std::string> events;

void log_event(const char *what, const char *type)
{
    events.push_back(std::string(what) + " " + type);
}

/* ---- Ordering types: order-a <- order-b <- order-c ---- */

typedef struct OrderClass {
    // Must stay the first member: hooks receive an ObjectClass pointer and cast it to OrderClass.
    ObjectClass parent_class;
    // Written only when klass-a's class_init runs, so the value in a descendant's class can only
    // have been copied from its parent.
    int inherited;
} OrderClass;

/* Logs which ancestor's hook ran, on which class, with which class data. */
void order_base_init(const char *ancestor, ObjectClass *klass, void *data)
{
    // With ancestor "b", data "c" and class klass-c this logs "b-base(c) klass-c". The temporary
    // string lives until the end of the full statement, so its c_str() stays valid during the
    // call.
    log_event((std::string(ancestor) + "-base(" + (const char *)data + ")").c_str(),
              object_class_get_name(klass));
}
void order_a_base_init(ObjectClass *klass, void *data)
{
    order_base_init("a", klass, data);
}
void order_b_base_init(ObjectClass *klass, void *data)
{
    order_base_init("b", klass, data);
}

// One function serves klass-a, klass-b and klass-c. The class data, a short string, tells the runs
// apart, so data must not be null here.
void order_class_init(ObjectClass *klass, void *data)
{
    log_event(((std::string)(const char *)data + ".init").c_str(),
              object_class_get_name(klass));
    // Limited to klass-a on purpose: if the other two stored 7 as well, the inheritance check
    // would prove nothing.
    if (!strcmp((const char *)data, "a")) {
        ((OrderClass *)klass)->inherited = 7;
    }
}

// The name logged is that of the object's real type, not of the type owning the hook. An order-c
// object therefore logs "init-a order-c" here, and the "a" shows which ancestor's hook ran.
void order_a_init(Object *obj)
{
    log_event("init-a", object_get_typename(obj));
}
void order_b_init(Object *obj)
{
    log_event("init-b", object_get_typename(obj));
}
void order_c_init(Object *obj)
{
    log_event("init-c", object_get_typename(obj));
}
void order_a_post(Object *obj)
{
    log_event("post-a", object_get_typename(obj));
}
void order_b_post(Object *obj)
{
    log_event("post-b", object_get_typename(obj));
}
void order_c_post(Object *obj)
{
    log_event("post-c", object_get_typename(obj));
}
// The last finaliser to run still logs "order-c", because the object keeps its class until its
// ancestors' finalisers are done.
void order_a_fini(Object *obj)
{
    log_event("fini-a", object_get_typename(obj));
}
void order_b_fini(Object *obj)
{
    log_event("fini-b", object_get_typename(obj));
}
void order_c_fini(Object *obj)
{
    log_event("fini-c", object_get_typename(obj));
}

/* ---- Interfaces ---- */

typedef struct TestIfaceClass {
    // Must come first, so that a pointer to the interface class can also be used as an
    // InterfaceClass or ObjectClass pointer.
    InterfaceClass parent_class;
    // test-iface has no class_init that sets this. An implementing class has to fill it in before
    // anyone calls through it.
    int (*answer)(void);
} TestIfaceClass;

int answer_42(void)
{
    return 42;
}

void iface_impl_class_init(ObjectClass *klass, void *)
{
    // klass is the class of iface-impl, not the interface. The cast finds the interface record
    // belonging to this class, so the store below does not touch the record of test-iface itself.
    TestIfaceClass *ic = OBJECT_CLASS_CHECK(TestIfaceClass, klass, "test-iface");
    ic->answer = answer_42;
}

// The empty last entry ends the list. These arrays carry no length, so it must stay last.
const InterfaceInfo test_iface_list[] = {{"test-iface"}, {}};
// Both interfaces derive from test-iface-j, which is what makes a cast to that ancestor ambiguous.
const InterfaceInfo j1_j2_list[] = {{"test-iface-j1"}, {"test-iface-j2"}, {}};
const InterfaceInfo sort_list[] = {{"sort-iface"}, {}};

/* ---- Alignment ---- */

typedef struct Aligned64 {
    // Must be the first member, so that the address of the instance is also the address of its
    // Object.
    Object parent_obj;
    // The member's alignment raises that of the whole struct to 64, which is the value
    // alignof(Aligned64) passes to the type's instance_align.
    alignas(64) uint8_t payload[64];
} Aligned64;

void register_test_types(void)
{
    // Fields left out take their defaults, and klass-b and klass-c rely on getting their class
    // size from klass-a. order-c has an instance size of sizeof(Object) + 16, so the storage
    // unions in the embedded-object tests must be at least that large.
    static const TypeInfo infos[] = {
        /* Class hooks; no other test touches these classes. */
        {.name = "klass-a",
         .parent = TYPE_OBJECT,
         .class_size = sizeof(OrderClass),
         .class_init = order_class_init,
         .class_base_init = order_a_base_init,
         .class_data = (void *)"a"},
        {.name = "klass-b",
         .parent = "klass-a",
         .class_init = order_class_init,
         .class_base_init = order_b_base_init,
         .class_data = (void *)"b"},
        {.name = "klass-c",
         .parent = "klass-b",
         .class_init = order_class_init,
         .class_data = (void *)"c"},

        /* Instance hooks. */
        {.name = "order-a",
         .parent = TYPE_OBJECT,
         .instance_init = order_a_init,
         .instance_post_init = order_a_post,
         .instance_finalize = order_a_fini},
        {.name = "order-b",
         .parent = "order-a",
         .instance_init = order_b_init,
         .instance_post_init = order_b_post,
         .instance_finalize = order_b_fini},
        {.name = "order-c",
         .parent = "order-b",
         .instance_size = sizeof(Object) + 16,
         .instance_init = order_c_init,
         .instance_post_init = order_c_post,
         .instance_finalize = order_c_fini},

        {.name = "test-iface", .parent = TYPE_INTERFACE, .class_size = sizeof(TestIfaceClass)},
        {.name = "test-iface-j", .parent = TYPE_INTERFACE},
        {.name = "test-iface-j1", .parent = "test-iface-j"},
        {.name = "test-iface-j2", .parent = "test-iface-j"},
        {.name = "iface-impl",
         .parent = TYPE_OBJECT,
         .class_init = iface_impl_class_init,
         .interfaces = test_iface_list},
        {.name = "iface-impl-child", .parent = "iface-impl", .interfaces = test_iface_list},
        {.name = "two-j", .parent = TYPE_OBJECT, .interfaces = j1_j2_list},
        {.name = "plain-object", .parent = TYPE_OBJECT},

        {.name = "sort-iface", .parent = TYPE_INTERFACE},
        {.name = "Zeta-sort", .parent = TYPE_OBJECT, .interfaces = sort_list},
        {.name = "alpha-sort", .parent = TYPE_OBJECT, .interfaces = sort_list},
        {.name = "Beta-sort", .parent = TYPE_OBJECT, .interfaces = sort_list},
        {.name = "abstract-sort",
         .parent = TYPE_OBJECT,
         .abstract = true,
         .interfaces = sort_list},

        /* Registered before its parent. */
        {.name = "late-child", .parent = "late-parent"},
        {.name = "late-parent", .parent = TYPE_OBJECT},

        {.name = "aligned-64",
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(Aligned64),
         .instance_align = alignof(Aligned64)},
        {.name = "aligned-16",
         .parent = TYPE_OBJECT,
         .instance_size = 48,
         .instance_align = 16},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

} // namespace

module_init(register_test_types, MODULE_INIT_OBJECT_TYPE)

    class ObjectTypeTest : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        events.clear();
    }
};

using ObjectTypeDeathTest = ObjectTypeTest;

/* For death tests: the broken type lives only in the dying child. */
static void register_and_build(const TypeInfo *info)
{
    // Registering alone does not look up the parent or the interfaces. The class lookup that
    // follows forces the class to be built, and that is where the broken types abort.
    type_register_static(info);
    object_class_by_name(info->name);
}

/* ---- Registration ---- */

TEST_F(ObjectTypeDeathTest, illegal_names_abort)
{
    // The cases cover a leading zero, a space, a colon, a leading dash and a slash. Other leading
    // digits are accepted, as "9lives" in the next test shows.
    for (const char *name : {"0abc", "a b", "a:b", "-ab", "ab/c"}) {
        TypeInfo info = {.name = name, .parent = TYPE_OBJECT};
        std::string msg = std::string("Registering '") + name + "' with illegal type name";
        EXPECT_DEATH(type_register_static(&info), msg) << name;
    }
    TypeInfo one = {.name = "a", .parent = TYPE_OBJECT};
    // A name of one character fails a separate length assertion, hence the different message.
    EXPECT_DEATH(type_register_static(&one), "len > 1");
}

TEST_F(ObjectTypeTest, legal_names_register)
{
    // These types are registered in the test process itself and stay there. Registering a name
    // twice aborts, so no other test may use these names.
    static const TypeInfo infos[] = {
        {.name = "9lives", .parent = TYPE_OBJECT},
        {.name = "a-b.c_D", .parent = TYPE_OBJECT},
        {.name = "xy", .parent = TYPE_OBJECT},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
    for (const auto &info : infos) {
        ObjectClass *klass = object_class_by_name(info.name);
        ASSERT_NE(klass, nullptr) << info.name;
        EXPECT_STREQ(object_class_get_name(klass), info.name);
    }
}

TEST_F(ObjectTypeDeathTest, duplicate_and_parentless_registrations_abort)
{
    TypeInfo dup = {.name = "plain-object", .parent = TYPE_OBJECT};
    EXPECT_DEATH(type_register_static(&dup), "Registering `plain-object' which already exists");
    // type_register_static insists on a parent. A root type has to go through
    // type_register_internal, as sizeless-root does further down.
    TypeInfo root = {.name = "no-parent"};
    EXPECT_DEATH(type_register_static(&root), "parent != NULL");
}

TEST_F(ObjectTypeTest, type_may_register_before_its_parent)
{
    // The parent is found by name when the class is first built, not at registration, so the order
    // of entries in the table does not matter.
    ObjectRef obj(object_new("late-child"));
    EXPECT_EQ(object_dynamic_cast(obj.get(), "late-parent"), obj.get());
    EXPECT_STREQ(object_class_get_name(object_class_get_parent(object_get_class(obj.get()))),
                 "late-parent");
}

TEST_F(ObjectTypeDeathTest, missing_parent_aborts_on_first_use)
{
    static const TypeInfo orphan = {.name = "orphan-type", .parent = "no-such-parent"};
    // Registration succeeds even though the parent is unknown. The message appears only when
    // register_and_build asks for the class.
    EXPECT_DEATH(register_and_build(&orphan),
                 "Type 'orphan-type' is missing its parent 'no-such-parent'");
}

// A class visitor that breaks the rule that the set of types must not change while it is being
// walked.
void register_too_late(ObjectClass *, void *)
{
    static const TypeInfo info = {.name = "too-late", .parent = TYPE_OBJECT};
    type_register_static(&info);
}

TEST_F(ObjectTypeDeathTest, registering_while_enumerating_aborts)
{
    // The first class visited is enough to trigger the abort. Code that needs to register types in
    // response to a walk has to wait until the walk has returned.
    EXPECT_DEATH(object_class_foreach(register_too_late, NULL, true, NULL),
                 "enumerating_types");
}

/* ---- Classes ---- */

TEST_F(ObjectTypeTest, class_initialisers_run_in_order_on_lazily_built_classes)
{
    // This one lookup builds klass-a, klass-b and klass-c in turn. klass-a logs only its own
    // class_init, since its base hook runs for descendants and its parent has no logging hooks.
    ObjectClass *c = object_class_by_name("klass-c");
    ASSERT_NE(c, nullptr);
    /*
     * Parents are built first; each ancestor's class_base_init runs on the
     * new class with the new type's class data, nearest first, never the
     * type's own; then its class_init.
     */
    std::vector<std::string> expected = {
        "a.init klass-a",    "a-base(b) klass-b", "b.init klass-b",
        "b-base(c) klass-c", "a-base(c) klass-c", "c.init klass-c",
    };
    EXPECT_EQ(events, expected);

    events.clear();
    EXPECT_EQ(object_class_by_name("klass-c"), c);
    EXPECT_TRUE(events.empty()) << "a class is built once";

    /* Copied from the parent's record, so what klass-a's class_init stored is inherited. */
    EXPECT_EQ(((OrderClass *)c)->inherited, 7);
    EXPECT_FALSE(object_class_is_abstract(c));
}

TEST_F(ObjectTypeTest, instance_initialisers_run_root_first_finalisers_leaf_first)
{
    // Builds the class before the log is cleared, so that only instance hooks can appear in the
    // entries checked below.
    object_class_by_name("order-c");
    events.clear();

    // Both passes go from order-a to order-c, and the last instance_init finishes before the first
    // instance_post_init starts. A post hook can therefore rely on what the init hooks of derived
    // types have set.
    Object *obj = object_new("order-c");
    std::vector<std::string> expected = {
        "init-a order-c", "init-b order-c", "init-c order-c",
        "post-a order-c", "post-b order-c", "post-c order-c",
    };
    EXPECT_EQ(events, expected);

    events.clear();
    // This drops the only reference, so the finalisers have run by the time the call returns.
    object_unref(obj);
    expected = {"fini-c order-c", "fini-b order-c", "fini-a order-c"};
    EXPECT_EQ(events, expected);
}

TEST_F(ObjectTypeTest, class_lookup_and_parents)
{
    // An unknown or null name gives null and does not abort, so callers must check the result. The
    // module-aware lookup does the same when no module offers the type.
    EXPECT_EQ(object_class_by_name("no-such-type"), nullptr);
    EXPECT_EQ(object_class_by_name(NULL), nullptr);
    EXPECT_EQ(module_object_class_by_name("no-such-type"), nullptr);

    ObjectClass *obj_class = object_class_by_name(TYPE_OBJECT);
    EXPECT_EQ(object_class_get_parent(obj_class), nullptr);
    // The base type is itself abstract, so it can be a parent but cannot be instantiated.
    EXPECT_TRUE(object_class_is_abstract(obj_class));
    EXPECT_EQ(object_class_get_parent(object_class_by_name("plain-object")), obj_class);
    // For a type that is already registered, both lookups return the same class record.
    EXPECT_EQ(module_object_class_by_name("plain-object"),
              object_class_by_name("plain-object"));
}

TEST_F(ObjectTypeTest, class_lists_filter_and_sort_ignoring_case)
{
    // Takes over the list and frees its cells, so a list can be passed only once. The classes it
    // points to are not freed.
    auto names = [](GSList *list) {
        std::vector<std::string> out;
        for (GSList *e = list; e; e = e->next) {
            out.push_back(object_class_get_name((ObjectClass *)e->data));
        }
        g_slist_free(list);
        return out;
    };

    // Ignoring case puts "alpha-sort" first. A plain byte comparison would put it last, after the
    // names with capitals.
    std::vector<std::string> expected = {"alpha-sort", "Beta-sort", "Zeta-sort"};
    EXPECT_EQ(names(object_class_get_list_sorted("sort-iface", false)), expected);
    // Including abstract types adds abstract-sort and also sort-iface itself, because a type
    // matches its own name and interfaces count as abstract.
    expected = {"abstract-sort", "alpha-sort", "Beta-sort", "sort-iface", "Zeta-sort"};
    EXPECT_EQ(names(object_class_get_list_sorted("sort-iface", true)), expected);

    /* The plain list is in reverse visiting order: the same set. */
    std::vector<std::string> plain = names(object_class_get_list("sort-iface", false));
    // std::sort compares bytes, so capitals come before small letters and the expected order
    // differs from that of the sorted list above.
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{"Beta-sort", "Zeta-sort", "alpha-sort"}));

    /* Without a filter every registered non-abstract type is visited once. */
    int n = 0;
    object_class_foreach(
        [](ObjectClass *klass, void *opaque) {
            EXPECT_FALSE(object_class_is_abstract(klass));
            ++*(int *)opaque;
        },
        NULL, false, &n);
    // Only a lower bound, because the total depends on whatever other types are registered in the
    // process.
    EXPECT_GE(n, 8);
}

/* ---- Interfaces and casts ---- */

TEST_F(ObjectTypeTest, interface_class_is_filled_by_the_implementing_class_init)
{
    ObjectClass *klass = object_class_by_name("iface-impl");
    // The result is not klass but a separate record for this pair of class and interface, which is
    // why its name joins the two: "iface-impl::test-iface".
    TestIfaceClass *ic = (TestIfaceClass *)object_class_dynamic_cast(klass, "test-iface");
    ASSERT_NE(ic, nullptr);
    EXPECT_STREQ(object_class_get_name(OBJECT_CLASS(ic)), "iface-impl::test-iface");
    // The record remembers which interface it stands for through the type of that interface, not
    // through its own name.
    EXPECT_EQ(ic->parent_class.interface_type, object_class_by_name("test-iface")->type);
    EXPECT_EQ(ic->answer(), 42);
    /* Not an interface target: plain ancestry. */
    EXPECT_EQ(object_class_dynamic_cast(klass, TYPE_OBJECT), klass);
    EXPECT_EQ(object_class_dynamic_cast(klass, "plain-object"), nullptr);
}

TEST_F(ObjectTypeTest, relisted_interface_gets_one_inherited_implementation)
{
    ObjectClass *parent = object_class_by_name("iface-impl");
    ObjectClass *child = object_class_by_name("iface-impl-child");
    // Parent and child both list test-iface. The inherited entry is reused for the repeated one,
    // so the child ends up with one record and not two.
    EXPECT_EQ(g_slist_length(child->interfaces), 1u);

    TestIfaceClass *ic = (TestIfaceClass *)object_class_dynamic_cast(child, "test-iface");
    ASSERT_NE(ic, nullptr);
    // The child has its own record, so a class_init of the child could change the function pointer
    // without affecting the parent.
    EXPECT_NE(OBJECT_CLASS(ic), object_class_dynamic_cast(parent, "test-iface"));
    EXPECT_STREQ(object_class_get_name(OBJECT_CLASS(ic)), "iface-impl-child::test-iface");
    EXPECT_EQ(ic->answer(), 42) << "copied from the parent's implementation";
}

TEST_F(ObjectTypeTest, cast_to_a_common_ancestor_interface_is_ambiguous)
{
    ObjectClass *klass = object_class_by_name("two-j");
    // two-j has one record for j1 and one for j2, and both derive from test-iface-j. With two
    // candidates the cast gives null and does not pick one, so null does not always mean that
    // nothing matched.
    EXPECT_EQ(object_class_dynamic_cast(klass, "test-iface-j"), nullptr);

    // Naming one of the two interfaces exactly leaves a single candidate.
    ObjectClass *j1 = object_class_dynamic_cast(klass, "test-iface-j1");
    ASSERT_NE(j1, nullptr);
    EXPECT_STREQ(object_class_get_name(j1), "two-j::test-iface-j1");
    EXPECT_EQ(object_class_dynamic_cast(object_class_by_name("plain-object"), "test-iface-j1"),
              nullptr);
}

TEST_F(ObjectTypeTest, class_casts_by_ancestry_and_name)
{
    ObjectClass *c = object_class_by_name("order-c");
    // Between ordinary classes a successful cast returns the pointer it was given. Only a cast to
    // an interface returns another record.
    EXPECT_EQ(object_class_dynamic_cast(c, "order-a"), c);
    // Passes the class's own name string, the very same pointer and not just equal text.
    EXPECT_EQ(object_class_dynamic_cast(c, object_class_get_name(c)), c);
    // Casts go from a type to its ancestors, never down to a descendant.
    EXPECT_EQ(object_class_dynamic_cast(object_class_by_name("order-a"), "order-c"), nullptr);
    // Unknown type names, null names and null classes or objects give null and do not abort, so
    // dynamic casts can be chained without checks in between.
    EXPECT_EQ(object_class_dynamic_cast(c, "no-such-type"), nullptr);
    EXPECT_EQ(object_class_dynamic_cast(c, NULL), nullptr);
    EXPECT_EQ(object_class_dynamic_cast(NULL, "order-a"), nullptr);

    ObjectRef obj(object_new("order-c"));
    EXPECT_EQ(object_dynamic_cast(obj.get(), "order-b"), obj.get());
    EXPECT_EQ(object_dynamic_cast(obj.get(), "plain-object"), nullptr);
    EXPECT_EQ(object_dynamic_cast(NULL, "order-b"), nullptr);
    EXPECT_EQ(object_get_class(obj.get()), c);
    EXPECT_STREQ(object_get_typename(obj.get()), "order-c");
}

TEST_F(ObjectTypeTest, checked_class_cast_skips_classes_without_interfaces)
{
    ObjectClass *plain = object_class_by_name("plain-object");
    // plain-object is unrelated to iface-impl, yet the class comes back unchanged. For a class
    // without interfaces this macro proves nothing, and code that needs an answer has to use
    // object_class_dynamic_cast.
    EXPECT_EQ(OBJECT_CLASS_CHECK(ObjectClass, plain, "iface-impl"), plain);
    EXPECT_EQ(OBJECT_CLASS_CHECK(ObjectClass, NULL, "iface-impl"), nullptr);

    /* The instance cast never checks. */
    ObjectRef obj(object_new("plain-object"));
    EXPECT_EQ(OBJECT_CHECK(Object, obj.get(), "order-a"), obj.get());
}

TEST_F(ObjectTypeDeathTest, checked_class_cast_failure_names_the_call_site)
{
    ObjectClass *klass = object_class_by_name("iface-impl");
    // iface-impl has an interface, so here the check really takes place and fails. TestBody is the
    // method that TEST_F generates, and the line number is matched loosely so that edits above do
    // not matter.
    EXPECT_DEATH(OBJECT_CLASS_CHECK(ObjectClass, klass, "order-a"),
                 "object-type-test.cc:[0-9]+:TestBody: Object 0x[0-9a-f]+ is not an instance "
                 "of type order-a");
}

TEST_F(ObjectTypeTest, checked_casts_emit_their_trace_points)
{
    // The trace groups have to be initialised before the events can be found by name.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    TraceEvent *class_ev = trace_event_name("object_class_dynamic_cast_assert");
    TraceEvent *obj_ev = trace_event_name("object_dynamic_cast_assert");
    ASSERT_NE(class_ev, nullptr);
    ASSERT_NE(obj_ev, nullptr);
    trace_event_set_state_dynamic(class_ev, true);
    trace_event_set_state_dynamic(obj_ev, true);
    yova_set_log(0);
    // Created before the capture starts, so that whatever is traced while building it stays out of
    // the compared text.
    ObjectRef obj(object_new("iface-impl"));

    CapturedOutput err(STDERR_FILENO);
    // Holds the line number of the first cast. The four casts must stay on the four lines directly
    // below, with nothing inserted between them, because the expected text counts on line, line +
    // 1, line + 2 and line + 3.
    int line = __LINE__ + 1;
    OBJECT_GET_CLASS(ObjectClass, obj.get(), "test-iface");
    OBJECT_CHECK(Object, obj.get(), "test-iface");
    OBJECT_CHECK(Object, NULL, "test-iface");
    OBJECT_CLASS_CHECK(ObjectClass, NULL, "test-iface");
    std::string text = err.take();
    // The event state outlives the test, so both events are switched off before other tests run.
    trace_event_set_state_dynamic(class_ev, false);
    trace_event_set_state_dynamic(obj_ev, false);

    // A null object or class still emits its event, with "(null)" in place of the type name. The
    // order of the lines is the order of the calls.
    g_autofree char *expected = g_strdup_printf(
        "object_class_dynamic_cast_assert iface-impl->test-iface (%s:%d:TestBody)\n"
        "object_dynamic_cast_assert iface-impl->test-iface (%s:%d:TestBody)\n"
        "object_dynamic_cast_assert (null)->test-iface (%s:%d:TestBody)\n"
        "object_class_dynamic_cast_assert (null)->test-iface (%s:%d:TestBody)\n",
        __FILE__, line, __FILE__, line + 1, __FILE__, line + 2, __FILE__, line + 3);
    EXPECT_EQ(text, expected);
}

TEST_F(ObjectTypeDeathTest, interface_rules_and_missing_interfaces_abort)
{
    static const InterfaceInfo missing[] = {{"no-such-iface"}, {}};
    static const TypeInfo lacks = {
        .name = "lacks-iface", .parent = "plain-object", .interfaces = missing};
    EXPECT_DEATH(register_and_build(&lacks),
                 "missing interface 'no-such-iface' for object 'plain-object'");

    // An interface has no instances of its own, so giving it an instance_init is refused when its
    // class is built.
    static const TypeInfo bad_iface = {
        .name = "bad-iface", .parent = TYPE_INTERFACE, .instance_init = order_a_init};
    EXPECT_DEATH(register_and_build(&bad_iface), "!ti->instance_init");

    // TestIfaceClass adds a member to InterfaceClass, so this size is smaller than the parent's. A
    // class starts as a copy of its parent's record and must have room for all of it.
    static const TypeInfo shrinking = {.name = "shrinking-class",
                                       .parent = "test-iface",
                                       .class_size = sizeof(InterfaceClass)};
    EXPECT_DEATH(register_and_build(&shrinking), "parent->class_size <= ti->class_size");
}

/* ---- Object life ---- */

TEST_F(ObjectTypeDeathTest, type_without_instance_size_in_its_ancestry_is_abstract)
{
    // Has no parent, so it must be registered with type_register_internal. Neither it nor its
    // child gives an instance size, and nothing above them could supply one.
    static const TypeInfo info = {.name = "sizeless-root"};
    static const TypeInfo child = {.name = "sizeless-child", .parent = "sizeless-root"};
    type_register_internal(&info);
    type_register_static(&child);
    // The type is reported as abstract although its abstract flag was never set. Creating an
    // object still stops at the size assertion, since there is no size to allocate.
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name("sizeless-child")));
    EXPECT_DEATH(object_new("sizeless-child"), "instance_size");
}

TEST_F(ObjectTypeDeathTest, abstract_and_unknown_types_cannot_be_instantiated)
{
    EXPECT_DEATH(object_new("abstract-sort"), "!ti->abstract");
    EXPECT_DEATH(object_new("no-such-type"), "type != NULL");
    // Having the class in hand does not get round the rule: an interface cannot be instantiated
    // through the class variant either.
    EXPECT_DEATH(object_new_with_class(object_class_by_name("test-iface")), "Assertion");
}

TEST_F(ObjectTypeDeathTest, module_failure_is_prefixed_and_fatal)
{
    static const char *objs[] = {"mod-type", NULL};
    // Says that the module "bad/name" provides mod-type. The slash makes the load fail, and the
    // entry with a null name ends the table.
    static const ModuleInfo table[] = {
        {.name = "bad/name", .arch = NULL, .objs = objs, .deps = NULL, .opts = NULL},
        {.name = NULL, .arch = NULL, .objs = NULL, .deps = NULL, .opts = NULL},
    };
    module_init_info(table);
    /* Lookups that ignore errors just find nothing. */
    EXPECT_EQ(module_object_class_by_name("mod-type"), nullptr);
    // The process leaves with exit status 1 and not through an assertion, hence EXPECT_EXIT. The
    // prefix and the loader's own message are joined without a separator, so the pattern has none
    // either.
    EXPECT_EXIT(object_new("mod-type"), testing::ExitedWithCode(1),
                "could not load a module for type 'mod-type'module name 'bad/name' must not "
                "contain '/'");
}

TEST_F(ObjectTypeTest, embedded_object_has_no_free_function_and_survives_finalisation)
{
    // The byte array gives the union the size of an order-c instance, and the Object member gives
    // it a suitable alignment.
    union {
        Object obj;
        char bytes[sizeof(Object) + 16];
    } storage;
    // Fills the storage with a non-zero pattern, so that the null and count checks below can only
    // pass if object_initialize wrote those fields itself.
    memset(&storage, 0xa5, sizeof(storage));
    object_class_by_name("order-c");
    events.clear();

    object_initialize(&storage, sizeof(storage), "order-c");
    Object *obj = &storage.obj;
    // A null free function means that the last unref finalises the object but leaves the storage
    // to its owner.
    EXPECT_EQ(obj->free, nullptr);
    EXPECT_EQ(obj->ref, 1u);
    EXPECT_EQ(obj->parent, nullptr);
    // Three instance_init and three instance_post_init entries, one pair for each of order-a,
    // order-b and order-c.
    EXPECT_EQ(events.size(), 6u);

    EXPECT_EQ(object_ref(obj), obj);
    EXPECT_EQ(obj->ref, 2u);
    object_unref(obj);
    // Going from 2 to 1 runs no finaliser, so the log still has six entries.
    EXPECT_EQ(events.size(), 6u);
    object_unref(obj);
    EXPECT_EQ(events.back(), "fini-a order-c");
    // Reading the count after finalisation is valid only because the storage is a local variable.
    // An object from object_new would already be freed.
    EXPECT_EQ(obj->ref, 0u);

    EXPECT_EQ(object_ref(NULL), nullptr);
    object_unref(NULL);
}

TEST_F(ObjectTypeDeathTest, reference_count_limits_and_attached_finalisation_abort)
{
    union {
        Object obj;
        char bytes[sizeof(Object) + 16];
    } storage;
    Object *obj = &storage.obj;

    object_initialize(&storage, sizeof(storage), "order-c");
    // Set by hand to reach the limit without taking that many references.
    obj->ref = INT_MAX;
    EXPECT_DEATH(object_ref(obj), "ref < INT_MAX");
    // The death statement changed only its child process, so the count has to be put back here
    // before the next checks.
    obj->ref = 1;

    Object other;
    // Only the address of other is used. A non-null parent means that the object is still
    // attached, and it must be detached before its last reference goes.
    obj->parent = &other;
    EXPECT_DEATH(object_unref(obj), "obj->parent == NULL");
    obj->parent = NULL;

    // A proper last release that brings the count to 0, so that the next one is a release too
    // many.
    object_unref(obj);
    EXPECT_DEATH(object_unref(obj), "ref > 0");
}

TEST_F(ObjectTypeTest, over_aligned_instances_use_the_aligned_allocator)
{
    module_call_init(MODULE_INIT_TRACE_GROUP);
    TraceEvent *release = trace_event_name("yova_vfree");
    ASSERT_NE(release, nullptr);

    std::vector<Object *> objs;
    // One address could be a multiple of 64 by chance. Eight instances held at the same time make
    // that far less likely to hide a wrong allocator.
    for (int i = 0; i < 8; i++) {
        Object *obj = object_new("aligned-64");
        EXPECT_EQ((uintptr_t)obj % 64, 0u);
        // Memory from the aligned allocator must go back through its matching release function, so
        // the choice is stored in each object when it is created.
        EXPECT_EQ(obj->free, yova_vfree);
        objs.push_back(obj);
    }
    Object *plain = object_new("aligned-16");
    EXPECT_EQ((uintptr_t)plain % 16, 0u);
    // An alignment of 16 does not need the special allocator, so this instance is released with
    // g_free.
    EXPECT_EQ(plain->free, g_free);

    // Enabled only around the two releases, so the captured text holds nothing from the
    // allocations or from the later clean-up.
    trace_event_set_state_dynamic(release, true);
    yova_set_log(0);
    CapturedOutput err(STDERR_FILENO);
    Object *first = objs[0];
    object_unref(first);
    object_unref(plain);
    std::string text = err.take();
    trace_event_set_state_dynamic(release, false);

    // first has been freed by now. Only its address is printed, and the object is not read.
    g_autofree char *expected = g_strdup_printf("yova_vfree ptr %p\n", (void *)first);
    EXPECT_EQ(text, expected) << "only the aligned instance goes through the aligned release";
    // Starts at 1 because objs[0] was already released during the capture.
    for (size_t i = 1; i < objs.size(); i++) {
        object_unref(objs[i]);
    }
}

} // namespace object_type_test
