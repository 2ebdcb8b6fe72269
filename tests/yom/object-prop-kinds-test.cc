/*
 * Ready-made property kinds: links (object, class and fixed), strings,
 * booleans, enumerations, calendar time, variable-backed unsigned integers
 * and aliases.
 *
 * Objects live under a container of their own below the root, detached at
 * the end of each test.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/yom.h"
#include "yapi/visitor-impl.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"
#include "yobject/ynum.h"
#include "yom/object.h"

namespace object_prop_kinds_test {

namespace {

/* ---- Types ---- */

typedef struct Holder {
    Object parent_obj;
    // Slot behind the "peer" class property, located by its offset in the instance, so each holder
    // has a link of its own.
    Object *class_link;
    Object *plain_link;
    // Owned by the holder. It stays null until the first accepted write, and is freed on
    // replacement and on finalisation.
    char *name;
    bool flag;
    // An index into colour_names; a new holder starts at 0, which reads as "red".
    int colour;
    // Counts entries into the name, flag and colour setters, so a test can tell a value refused by
    // the setter from one that never reached it.
    int setter_calls;
} Holder;

Holder *HOLDER(Object *obj)
{
    return OBJECT_CHECK(Holder, obj, "kind-holder");
}

// Link check that answers only through errp: leaving it unset accepts the new target.
void refuse_self(const Object *obj, const char *, Object *val, Error **errp)
{
    if (val == obj) {
        error_setg(errp, "a holder cannot link to itself");
    }
}

// Returns a fresh copy that the caller frees, so the holder's own string is never handed out. A
// missing name is an error, not an empty string.
char *holder_get_name(Object *obj, Error **errp)
{
    if (!HOLDER(obj)->name) {
        error_setg(errp, "no name yet");
        return NULL;
    }
    return g_strdup(HOLDER(obj)->name);
}

// The call is counted before the value is judged, so a refused empty name still raises
// setter_calls. The old name is freed only after that check and therefore survives a refusal.
void holder_set_name(Object *obj, const char *value, Error **errp)
{
    HOLDER(obj)->setter_calls++;
    if (!*value) {
        error_setg(errp, "empty names are not allowed");
        return;
    }
    g_free(HOLDER(obj)->name);
    HOLDER(obj)->name = g_strdup(value);
}

bool holder_get_flag(Object *obj, Error **)
{
    return HOLDER(obj)->flag;
}

void holder_set_flag(Object *obj, bool value, Error **)
{
    HOLDER(obj)->setter_calls++;
    HOLDER(obj)->flag = value;
}

const char *const colour_names[] = {"red", "green", "blue"};
// The position in the array is the enumeration value, so "blue" is 2. The size must match the
// number of names.
const YEnumLookup colour_lookup = {.array = colour_names, .special_features = NULL, .size = 3};

int holder_get_colour(Object *obj, Error **)
{
    return HOLDER(obj)->colour;
}

void holder_set_colour(Object *obj, int value, Error **)
{
    HOLDER(obj)->setter_calls++;
    HOLDER(obj)->colour = value;
}

void holder_get_time(Object *, struct tm *tm, Error **)
{
    /* 2024-02-29 13:45:06, as the time structure counts it. */
    *tm = {};
    // Years count from 1900 and months from zero, so 124 means 2024 and 1 means February.
    tm->tm_year = 124;
    tm->tm_mon = 1;
    tm->tm_mday = 29;
    tm->tm_hour = 13;
    tm->tm_min = 45;
    tm->tm_sec = 6;
}

// Fails without filling the structure, to show that a getter error stops the read before anything
// is visited.
void holder_get_bad_time(Object *, struct tm *, Error **errp)
{
    error_setg(errp, "clock unavailable");
}

// One variable for the whole class. SetUp does not reset it, so a value written by one test is
// still there for the next.
uint16_t shared_u16 = 7;

void holder_class_init(ObjectClass *klass, void *)
{
    // The class is set up without reference to an instance, so the link is given an offset, which
    // is applied to whichever object is accessed.
    object_class_property_add_link(klass, "peer", "kind-target", offsetof(Holder, class_link),
                                   object_property_allow_set_link, LINK_PROP_STRONG);
    object_class_property_add_str(klass, "name", holder_get_name, holder_set_name);
    object_class_property_add_bool(klass, "flag", holder_get_flag, holder_set_flag);
    object_class_property_add_enum(klass, "colour", "Colour", &colour_lookup, holder_get_colour,
                                   holder_set_colour);
    object_class_property_add_tm(klass, "when", holder_get_time);
    // Here an address is given instead of an offset, so every instance reads and writes the same
    // variable.
    object_class_property_add_uint16_ptr(klass, "shared", &shared_u16,
                                         PROP_ACCESS_READ | PROP_ACCESS_WRITE);
}

// Only the name is released here. The reference held through class_link is dropped by the link
// property when the instance is finalised, so releasing it here too would drop it twice.
void holder_finalize(Object *obj)
{
    g_free(HOLDER(obj)->name);
}

int targets_finalised;

void target_finalize(Object *)
{
    targets_finalised++;
}

void register_kind_types(void)
{
    // The target types state no instance size and the subtype names only its parent, yet both are
    // created with object_new, so they depend on what they inherit.
    static const TypeInfo infos[] = {
        {.name = "kind-holder",
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(Holder),
         .instance_finalize = holder_finalize,
         .class_init = holder_class_init},
        {.name = "kind-target", .parent = TYPE_OBJECT, .instance_finalize = target_finalize},
        {.name = "kind-target-sub", .parent = "kind-target"},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

/* ---- A visitor that records what an output visit walks ---- */

typedef struct RecordingVisitor {
    // Has to stay the first member: the callbacks cast the Visitor pointer straight to
    // RecordingVisitor, and rec_free frees that same address.
    Visitor visitor;
    // Borrowed from the test, which must keep the vector alive as long as the visitor. It is a
    // pointer because the record is allocated as zeroed memory, where a vector member would never
    // be constructed.
    std::vector<std::string> *log;
} RecordingVisitor;

std::vector<std::string> *recorded(Visitor *v)
{
    return ((RecordingVisitor *)v)->log;
}

bool rec_start_struct(Visitor *v, const char *name, void **, size_t, Error **)
{
    // A std::string cannot be built from a null pointer, so an unnamed structure is logged with a
    // placeholder.
    recorded(v)->push_back(std::string("start ") + (name ? name : "(null)"));
    return true;
}

bool rec_check_struct(Visitor *v, Error **)
{
    recorded(v)->push_back("check");
    return true;
}

void rec_end_struct(Visitor *v, void **)
{
    recorded(v)->push_back("end");
}

bool rec_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    // Logged before the refusal below, so a member that fails still appears as the last value in
    // the log.
    recorded(v)->push_back(std::string(name) + "=" + std::to_string(*obj));
    // Only the presence of the variable matters, not its value. Failing at the hour, the fourth of
    // six members, leaves members both before and after the failure to check.
    if (!strcmp(name, "tm_hour") && getenv("KIND_TEST_FAIL_HOUR")) {
        error_setg(errp, "refused");
        return false;
    }
    return true;
}

void rec_free(Visitor *v)
{
    g_free(v);
}

// Sets just the callbacks that a structure of int64 members needs; the others stay null from the
// zeroed allocation. As an output visitor it reads the values it is given and does not store into
// them.
Visitor *recording_visitor_new(std::vector<std::string> *log)
{
    RecordingVisitor *rv = g_new0(RecordingVisitor, 1);
    rv->visitor.start_struct = rec_start_struct;
    rv->visitor.check_struct = rec_check_struct;
    rv->visitor.end_struct = rec_end_struct;
    rv->visitor.type_int64 = rec_type_int64;
    rv->visitor.type = VISITOR_OUTPUT;
    rv->visitor.free = rec_free;
    rv->log = log;
    return &rv->visitor;
}

} // namespace

module_init(register_kind_types, MODULE_INIT_OBJECT_TYPE)

    class ObjectKindsTest : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        // The counter is global and finalisations in earlier tests have raised it, so it starts
        // again for each test.
        targets_finalised = 0;
        // The container has to exist before add() is called, since add() attaches each new object
        // to it.
        base_ = object_property_add_new_container(object_get_root(), "kinds");
        holder_ = add("holder", "kind-holder");
        target_ = add("target", "kind-target");
    }
    // Detaching the container also lets go of the objects below it. After this, holder_ and
    // target_ must not be used, as the fixture has no references of its own.
    void TearDown() override { object_unparent(base_); }

    /* A new object under the test's container, held only by it. */
    Object *add(const char *name, const char *type)
    {
        Object *obj = object_new(type);
        object_property_add_child(base_, name, obj);
        // object_new gives one reference and the container takes a second; dropping the first
        // leaves a count of 1. The returned pointer is borrowed, and the reference counts checked
        // in the tests build on this 1.
        object_unref(obj);
        return obj;
    }

    std::string get_str(Object *obj, const char *name)
    {
        // The property returns allocated text. It is copied into the result before g_autofree
        // releases it, and a failed read aborts through error_abort.
        g_autofree char *s = object_property_get_str(obj, name, &error_abort);
        return s;
    }

    Object *base_;
    Object *holder_;
    Object *target_;
    /* Link slots outlive the holder, which is finalised in TearDown. */
    Object *slot_ = nullptr;
    Object *slot2_ = nullptr;
};

/* ---- Links ---- */

TEST_F(ObjectKindsTest, link_without_check_is_read_only)
{
    Object *&slot = slot_;
    slot = target_;
    // Passing no check function is what makes the link read-only. The slot was filled directly
    // beforehand, and with no flags the link holds no reference to the target.
    object_property_add_link(holder_, "fixed", "kind-target", &slot, NULL, 0);
    EXPECT_STREQ(object_property_get_type(holder_, "fixed", &error_abort), "link<kind-target>");
    EXPECT_EQ(get_str(holder_, "fixed"), "/kinds/target");

    ErrorCatch e;
    EXPECT_FALSE(object_property_set_str(holder_, "fixed", "", &e.err));
    EXPECT_EQ(e.text(), "Property 'kind-holder.fixed' is not writable");
    EXPECT_EQ(slot, target_);
}

TEST_F(ObjectKindsTest, strong_link_holds_a_reference_until_cleared)
{
    Object *&slot = slot_;
    object_property_add_link(holder_, "l", "kind-target", &slot, object_property_allow_set_link,
                             LINK_PROP_STRONG);
    EXPECT_EQ(get_str(holder_, "l"), "");

    EXPECT_TRUE(object_property_set_link(holder_, "l", target_, &error_abort));
    EXPECT_EQ(slot, target_);
    // One reference belongs to the container and one to the strong link.
    EXPECT_EQ(target_->ref, 2u);
    EXPECT_EQ(get_str(holder_, "l"), "/kinds/target");
    EXPECT_EQ(object_property_get_link(holder_, "l", &error_abort), target_);
    EXPECT_EQ(object_resolve_path("/kinds/holder/l", NULL), target_) << "paths pass links";

    /* A subtype is accepted; a partial path works when it is unique. */
    Object *sub = add("sub", "kind-target-sub");
    // Moving the link moves its reference as well: target_ falls from 2 back to 1 and sub rises
    // from 1 to 2.
    EXPECT_TRUE(object_property_set_str(holder_, "l", "sub", &error_abort));
    EXPECT_EQ(slot, sub);
    EXPECT_EQ(target_->ref, 1u);
    EXPECT_EQ(sub->ref, 2u);

    // Empty text is the written form of no target, so it clears the link and is also what a
    // cleared link reads as.
    EXPECT_TRUE(object_property_set_str(holder_, "l", "", &error_abort));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(sub->ref, 1u);
    EXPECT_EQ(get_str(holder_, "l"), "");
    EXPECT_EQ(object_property_get_link(holder_, "l", &error_abort), nullptr);
}

TEST_F(ObjectKindsTest, weak_link_takes_no_reference)
{
    Object *&slot = slot_;
    object_property_add_link(holder_, "weak", "kind-target", &slot,
                             object_property_allow_set_link, 0);
    EXPECT_TRUE(object_property_set_link(holder_, "weak", target_, &error_abort));
    EXPECT_EQ(slot, target_);
    EXPECT_EQ(target_->ref, 1u);
    // Removing the link must not release what it never took: that would take the count from 1 to 0
    // and finalise a target the container still holds.
    object_property_del(holder_, "weak");
    EXPECT_EQ(target_->ref, 1u);
}

TEST_F(ObjectKindsTest, failed_link_writes_change_nothing)
{
    Object *&slot = slot_;
    object_property_add_link(holder_, "l", "kind-target", &slot, refuse_self, LINK_PROP_STRONG);
    object_property_set_link(holder_, "l", target_, &error_abort);
    // Kept for comparison at the end, where an unchanged count shows that no refused write took or
    // dropped a reference.
    uint32_t ref = target_->ref;

    ErrorCatch e;
    // The path does resolve, but to a holder, so the error is about the type and not about a
    // missing object.
    EXPECT_FALSE(object_property_set_str(holder_, "l", "/kinds/holder", &e.err));
    EXPECT_EQ(e.text(), "Invalid parameter type for 'l', expected: kind-target");

    e.clear();
    EXPECT_FALSE(object_property_set_str(holder_, "l", "/kinds/nothing", &e.err));
    EXPECT_EQ(e.text(), "Device '/kinds/nothing' not found");
    EXPECT_EQ(e.err_class(), ERROR_CLASS_DEVICE_NOT_FOUND);

    /* Two kind-target objects named "t" below the root. */
    Object *a = add("a", TYPE_CONTAINER);
    Object *b = add("b", TYPE_CONTAINER);
    for (Object *dir : {a, b}) {
        Object *t = object_new("kind-target");
        object_property_add_child(dir, "t", t);
        object_unref(t);
    }
    e.clear();
    // The partial path fits both /kinds/a/t and /kinds/b/t, so it is refused instead of picking
    // one.
    EXPECT_FALSE(object_property_set_str(holder_, "l", "t", &e.err));
    EXPECT_EQ(e.text(), "Path 't' does not uniquely identify an object");

    e.clear();
    // This link expects a kind-holder, so the holder passes the type check and refuse_self gets to
    // decide. It uses the second slot to leave the first link's target untouched.
    object_property_add_link(holder_, "self", "kind-holder", &slot2_, refuse_self, 0);
    EXPECT_FALSE(object_property_set_str(holder_, "self", "/kinds/holder", &e.err));
    EXPECT_EQ(e.text(), "a holder cannot link to itself");

    e.clear();
    // A link is written as the text of a path, so an integer is refused before any lookup.
    EXPECT_FALSE(object_property_set_int(holder_, "l", 3, &e.err));
    EXPECT_EQ(e.text(), "Invalid parameter type for 'l', expected: string");

    EXPECT_EQ(slot, target_);
    EXPECT_EQ(target_->ref, ref);
}

TEST_F(ObjectKindsTest, rewriting_the_current_target_keeps_it_alive)
{
    /*
     * The target is held by the link alone and reached through the link's
     * own path: the new reference must be taken before the old one drops.
     */
    Object *&slot = slot_;
    object_property_add_link(holder_, "l", "kind-target", &slot, object_property_allow_set_link,
                             LINK_PROP_STRONG);
    Object *lone = object_new("kind-target");
    object_property_add_child(base_, "lone", lone);
    object_property_set_link(holder_, "l", lone, &error_abort);
    object_unref(lone);
    object_unparent(lone);
    // The count goes 1 on creation, 2 with the container, 3 with the link, 2 after the test's own
    // release and 1 after detaching, which leaves the link as the only holder.
    EXPECT_EQ(lone->ref, 1u);

    EXPECT_TRUE(object_property_set_str(holder_, "l", "/kinds/holder/l", &error_abort));
    EXPECT_EQ(slot, lone);
    EXPECT_EQ(lone->ref, 1u);
    EXPECT_EQ(targets_finalised, 0);

    /* A target without a path reads as the empty text. */
    EXPECT_EQ(get_str(holder_, "l"), "");
    // Deleting the property drops the link's reference, the last one, so the target is finalised
    // at this point.
    object_property_del(holder_, "l");
    EXPECT_EQ(targets_finalised, 1);
}

TEST_F(ObjectKindsTest, set_link_to_a_target_without_path_clears_the_link)
{
    Object *&slot = slot_;
    object_property_add_link(holder_, "l", "kind-target", &slot, object_property_allow_set_link,
                             LINK_PROP_STRONG);
    object_property_set_link(holder_, "l", target_, &error_abort);
    // The object has no parent and therefore no path. Setting it as the target amounts to writing
    // empty text, so the call succeeds but clears the link, and target_ loses the link's
    // reference.
    ObjectRef loose(object_new("kind-target"));
    EXPECT_TRUE(object_property_set_link(holder_, "l", loose.get(), &error_abort));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(target_->ref, 1u);
    EXPECT_TRUE(object_property_set_link(holder_, "l", target_, &error_abort));
    EXPECT_TRUE(object_property_set_link(holder_, "l", NULL, &error_abort));
    EXPECT_EQ(slot, nullptr);
}

TEST_F(ObjectKindsTest, get_link_reports_a_path_that_names_nothing)
{
    // The getter returns allocated text, as a string property requires. A plain string property is
    // enough here because object_property_get_link reads the text and resolves it as a path.
    object_property_add_str(
        holder_, "path", [](Object *, Error **) { return g_strdup("/kinds/ghost"); }, NULL);
    ErrorCatch e;
    EXPECT_EQ(object_property_get_link(holder_, "path", &e.err), nullptr);
    EXPECT_EQ(e.text(), "Device '/kinds/ghost' not found");
    EXPECT_EQ(e.err_class(), ERROR_CLASS_DEVICE_NOT_FOUND);
}

TEST_F(ObjectKindsTest, class_link_is_per_instance_and_its_record_survives_finalisation)
{
    Object *other = add("other", "kind-holder");
    Object *t2 = add("t2", "kind-target");
    object_property_set_link(holder_, "peer", target_, &error_abort);
    object_property_set_link(other, "peer", t2, &error_abort);
    // Both writes went through one class property, yet each landed in the slot of its own
    // instance.
    EXPECT_EQ(HOLDER(holder_)->class_link, target_);
    EXPECT_EQ(HOLDER(other)->class_link, t2);
    EXPECT_EQ(object_resolve_path("/kinds/other/peer", NULL), t2);

    ObjectProperty *peer = object_property_find(holder_, "peer");
    // The record belongs to the class. Its address is kept to show that finalising one holder
    // neither frees nor replaces what the other still uses.
    void *record = peer->opaque;
    // This finalises the holder, so holder_ is not used again below. TearDown needs only the
    // container.
    object_unparent(holder_);
    EXPECT_EQ(target_->ref, 1u) << "the finalised instance dropped its target";
    // One reference from the container and one from the link of the other holder, which is
    // unaffected.
    EXPECT_EQ(t2->ref, 2u);
    EXPECT_EQ(object_property_find(other, "peer")->opaque, record);
    EXPECT_EQ(get_str(other, "peer"), "/kinds/t2");
    EXPECT_TRUE(object_property_set_str(other, "peer", "", &error_abort));
    EXPECT_EQ(t2->ref, 1u);
}

TEST_F(ObjectKindsTest, const_link_reads_and_resolves_its_fixed_target)
{
    // The target is given directly, without a slot, and no reference is taken: the count checked
    // below is still the container's 1.
    object_property_add_const_link(holder_, "fixed", target_);
    EXPECT_STREQ(object_property_get_type(holder_, "fixed", &error_abort), "link<kind-target>");
    EXPECT_EQ(get_str(holder_, "fixed"), "/kinds/target");
    EXPECT_EQ(object_resolve_path_component(holder_, "fixed"), target_);
    EXPECT_EQ(target_->ref, 1u);
    ErrorCatch e;
    EXPECT_FALSE(object_property_set_str(holder_, "fixed", "", &e.err));
    EXPECT_EQ(e.text(), "Property 'kind-holder.fixed' is not writable");
}

/* ---- Accessor kinds ---- */

TEST_F(ObjectKindsTest, string_kind_passes_owner_errors_and_skips_failed_visits)
{
    ErrorCatch e;
    EXPECT_EQ(object_property_get_str(holder_, "name", &e.err), nullptr);
    EXPECT_EQ(e.text(), "no name yet");

    EXPECT_TRUE(object_property_set_str(holder_, "name", "alice", &error_abort));
    EXPECT_EQ(get_str(holder_, "name"), "alice");
    e.clear();
    EXPECT_FALSE(object_property_set_str(holder_, "name", "", &e.err));
    EXPECT_EQ(e.text(), "empty names are not allowed");

    // Both earlier writes reached the setter, including the refused empty name, so this is 2. The
    // boolean fails while the value is being read as a string, and the count must stay at 2.
    int calls = HOLDER(holder_)->setter_calls;
    e.clear();
    EXPECT_FALSE(object_property_set_bool(holder_, "name", true, &e.err));
    EXPECT_EQ(e.text(), "Invalid parameter type for 'name', expected: string");
    EXPECT_EQ(HOLDER(holder_)->setter_calls, calls);
    EXPECT_STREQ(object_property_get_type(holder_, "name", &error_abort), "string");
}

TEST_F(ObjectKindsTest, object_variants_release_their_records)
{
    // Static, so that the lambda can use it without a capture; a capturing lambda would not
    // convert to the function pointer the property takes.
    static char text[] = "mine";
    object_property_add_str(
        holder_, "s", [](Object *, Error **) { return g_strdup(text); }, NULL);
    object_property_add_bool(holder_, "b", holder_get_flag, holder_set_flag);
    // Without a setter the property is read-only, which the refused write below relies on.
    object_property_add_enum(holder_, "e", "Colour", &colour_lookup, holder_get_colour, NULL);
    object_property_add_tm(holder_, "t", holder_get_time);
    EXPECT_EQ(get_str(holder_, "s"), "mine");
    EXPECT_TRUE(object_property_set_bool(holder_, "b", true, &error_abort));
    EXPECT_TRUE(object_property_get_bool(holder_, "b", &error_abort));
    EXPECT_EQ(object_property_get_enum(holder_, "e", "Colour", &error_abort), 0);
    ErrorCatch e;
    EXPECT_FALSE(object_property_set_str(holder_, "e", "red", &e.err));
    EXPECT_EQ(e.text(), "Property 'kind-holder.e' is not writable");
    object_property_del(holder_, "s");
    /* The rest go with the holder: ASan reports any record left behind. */
}

TEST_F(ObjectKindsTest, bool_kind_round_trips)
{
    EXPECT_FALSE(object_property_get_bool(holder_, "flag", &error_abort));
    EXPECT_TRUE(object_property_set_bool(holder_, "flag", true, &error_abort));
    EXPECT_TRUE(object_property_get_bool(holder_, "flag", &error_abort));
    int calls = HOLDER(holder_)->setter_calls;
    ErrorCatch e;
    // The text "on" is not parsed as a boolean. The type error comes before the setter, so the
    // call count does not move.
    EXPECT_FALSE(object_property_set_str(holder_, "flag", "on", &e.err));
    EXPECT_EQ(e.text(), "Invalid parameter type for 'flag', expected: boolean");
    EXPECT_EQ(HOLDER(holder_)->setter_calls, calls);
    EXPECT_STREQ(object_property_get_type(holder_, "flag", &error_abort), "bool");
}

TEST_F(ObjectKindsTest, enum_kind_moves_member_names)
{
    EXPECT_EQ(get_str(holder_, "colour"), "red");
    // The name is looked up in the table and the setter receives its index, 2. Reading turns the
    // index back into the name.
    EXPECT_TRUE(object_property_set_str(holder_, "colour", "blue", &error_abort));
    EXPECT_EQ(HOLDER(holder_)->colour, 2);
    EXPECT_EQ(object_property_get_enum(holder_, "colour", "Colour", &error_abort), 2);

    int calls = HOLDER(holder_)->setter_calls;
    ErrorCatch e;
    // Names match by exact case, so "Blue" finds no entry and the setter is not called.
    EXPECT_FALSE(object_property_set_str(holder_, "colour", "Blue", &e.err));
    EXPECT_EQ(e.text(), "Parameter 'colour' does not accept value 'Blue'");
    EXPECT_EQ(HOLDER(holder_)->setter_calls, calls);
    EXPECT_EQ(HOLDER(holder_)->colour, 2);
}

TEST_F(ObjectKindsTest, calendar_time_reads_as_a_structure_in_field_order)
{
    std::vector<std::string> log;
    Visitor *v = recording_visitor_new(&log);
    EXPECT_TRUE(object_property_get(holder_, "when", v, &error_abort));
    // Frees only the visitor. The log belongs to the test and can still be read afterwards.
    visit_free(v);
    EXPECT_EQ(
        log, (std::vector<std::string>{"start when", "tm_year=124", "tm_mon=1", "tm_mday=29",
                                       "tm_hour=13", "tm_min=45", "tm_sec=6", "check", "end"}));

    /* A member that fails skips the rest and the check, but ends the structure. */
    log.clear();
    setenv("KIND_TEST_FAIL_HOUR", "1", 1);
    v = recording_visitor_new(&log);
    ErrorCatch e;
    EXPECT_FALSE(object_property_get(holder_, "when", v, &e.err));
    visit_free(v);
    // Unset straight after the visit, so that the refusal does not reach later visits in the same
    // process.
    unsetenv("KIND_TEST_FAIL_HOUR");
    EXPECT_EQ(e.text(), "refused");
    EXPECT_EQ(log, (std::vector<std::string>{"start when", "tm_year=124", "tm_mon=1",
                                             "tm_mday=29", "tm_hour=13", "end"}));

    YRef<YObject> value(object_property_get_yobject(holder_, "when", &error_abort));
    YDict *dict = yobject_to<YDict>(value.get());
    // Conversion gives null when the value is not a dictionary, so the test stops here instead of
    // passing null on. The dictionary is borrowed from value, which keeps it alive.
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ydict_size(dict), 6u);
    EXPECT_EQ(ydict_get_int(dict, "tm_mday"), 29);
    EXPECT_STREQ(object_property_get_type(holder_, "when", &error_abort), "struct tm");

    object_property_add_tm(holder_, "broken", holder_get_bad_time);
    log.clear();
    e.clear();
    v = recording_visitor_new(&log);
    EXPECT_FALSE(object_property_get(holder_, "broken", v, &e.err));
    visit_free(v);
    EXPECT_EQ(e.text(), "clock unavailable");
    // The getter runs before the visit begins, so its error leaves not even a "start" entry.
    EXPECT_TRUE(log.empty());
}

/* ---- Variable-backed unsigned integers ---- */

TEST_F(ObjectKindsTest, narrowing_failure_keeps_the_old_value)
{
    // The properties keep the addresses of these locals and must not be accessed once the test
    // body has ended.
    uint8_t u8 = 9;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    object_property_add_uint8_ptr(holder_, "u8", &u8, PROP_ACCESS_READ | PROP_ACCESS_WRITE);
    object_property_add_uint32_ptr(holder_, "u32", &u32, PROP_ACCESS_WRITE);
    object_property_add_uint64_ptr(holder_, "u64", &u64, PROP_ACCESS_READ);

    ErrorCatch e;
    // 300 is above the uint8_t limit of 255. Plain truncation would have stored 44 (300 - 256);
    // the write is refused instead and the variable keeps 9.
    EXPECT_FALSE(object_property_set_uint(holder_, "u8", 300, &e.err));
    EXPECT_EQ(e.text(), "Parameter 'u8' expects uint8_t");
    EXPECT_EQ(u8, 9);
    EXPECT_TRUE(object_property_set_uint(holder_, "u8", 255, &error_abort));
    EXPECT_EQ(object_property_get_uint(holder_, "u8", &error_abort), 255u);

    // 4000000000 fits in uint32_t but is above INT32_MAX, so it would not survive a signed 32-bit
    // step.
    EXPECT_TRUE(object_property_set_uint(holder_, "u32", 4000000000u, &error_abort));
    EXPECT_EQ(u32, 4000000000u);
    e.clear();
    // A failed read returns 0, which could also be a real value, so callers have to look at the
    // error. The variable itself still holds 4000000000.
    EXPECT_EQ(object_property_get_uint(holder_, "u32", &e.err), 0u);
    EXPECT_EQ(e.text(), "Property 'kind-holder.u32' is not readable");

    // Written behind the property's back: each read fetches the current value of the variable.
    u64 = UINT64_MAX;
    EXPECT_EQ(object_property_get_uint(holder_, "u64", &error_abort), UINT64_MAX);
    e.clear();
    EXPECT_FALSE(object_property_set_uint(holder_, "u64", 1, &e.err));
    EXPECT_EQ(e.text(), "Property 'kind-holder.u64' is not writable");
    EXPECT_STREQ(object_property_get_type(holder_, "u8", &error_abort), "uint8");
    EXPECT_STREQ(object_property_get_type(holder_, "u64", &error_abort), "uint64");
}

TEST_F(ObjectKindsTest, class_variable_is_shared_by_every_instance)
{
    Object *other = add("other", "kind-holder");
    EXPECT_TRUE(object_property_set_uint(holder_, "shared", 1234, &error_abort));
    EXPECT_EQ(shared_u16, 1234);
    EXPECT_EQ(object_property_get_uint(other, "shared", &error_abort), 1234u);
    ErrorCatch e;
    // 70000 is above the uint16_t limit of 65535; truncation would have stored 4464, but the
    // shared variable keeps 1234.
    EXPECT_FALSE(object_property_set_uint(other, "shared", 70000, &e.err));
    EXPECT_EQ(e.text(), "Parameter 'shared' expects uint16_t");
    EXPECT_EQ(shared_u16, 1234);
    EXPECT_STREQ(object_property_get_type(other, "shared", &error_abort), "uint16");

    // Static because the class keeps these addresses, and the class outlives this test.
    static uint8_t u8 = 1;
    static uint32_t u32 = 2;
    static uint64_t u64 = 3;
    ObjectClass *klass = object_class_by_name("kind-target-sub");
    object_class_property_add_uint8_ptr(klass, "c8", &u8, PROP_ACCESS_READ);
    object_class_property_add_uint32_ptr(klass, "c32", &u32, PROP_ACCESS_READ);
    object_class_property_add_uint64_ptr(klass, "c64", &u64, PROP_ACCESS_READ);
    Object *sub = add("sub", "kind-target-sub");
    EXPECT_EQ(object_property_get_uint(sub, "c8", &error_abort), 1u);
    EXPECT_EQ(object_property_get_uint(sub, "c32", &error_abort), 2u);
    EXPECT_EQ(object_property_get_uint(sub, "c64", &error_abort), 3u);
    object_unparent(sub);
}

/* ---- Aliases ---- */

TEST_F(ObjectKindsTest, alias_reads_and_writes_the_target_under_its_own_name)
{
    object_property_add_alias(target_, "holder-name", holder_, "name");
    EXPECT_STREQ(object_property_get_type(target_, "holder-name", &error_abort), "string");
    // The write passes through to the holder's own setter, so the name is stored in the holder and
    // nothing is stored in target_.
    EXPECT_TRUE(object_property_set_str(target_, "holder-name", "bob", &error_abort));
    EXPECT_STREQ(HOLDER(holder_)->name, "bob");
    EXPECT_EQ(get_str(target_, "holder-name"), "bob");

    ErrorCatch e;
    EXPECT_FALSE(object_property_set_str(target_, "holder-name", "", &e.err));
    EXPECT_EQ(e.text(), "empty names are not allowed");
    e.clear();
    // The value is read under the name the caller used, so the type error mentions the alias and
    // not "name".
    EXPECT_FALSE(object_property_set_int(target_, "holder-name", 1, &e.err));
    EXPECT_EQ(e.text(), "Invalid parameter type for 'holder-name', expected: string");

    /* Installed even when the target lacks the accessor: the target reports. */
    object_property_add_alias(target_, "when-alias", holder_, "when");
    e.clear();
    // This refusal is raised by the aliased property itself, so the message carries the holder's
    // type and property name instead of the alias.
    EXPECT_FALSE(object_property_set_str(target_, "when-alias", "x", &e.err));
    EXPECT_EQ(e.text(), "Property 'kind-holder.when' is not writable");

    object_property_add_alias(target_, "colour-alias", holder_, "colour");
    EXPECT_EQ(object_property_get_enum(target_, "colour-alias", "Colour", &error_abort), 0);
}

TEST_F(ObjectKindsTest, alias_of_a_child_is_a_link_that_resolves_to_the_child)
{
    // The aliased property is the container's child entry. The alias reports a link type instead,
    // so the target stays a child of the container and keeps its path /kinds/target.
    object_property_add_alias(holder_, "my-target", base_, "target");
    EXPECT_STREQ(object_property_get_type(holder_, "my-target", &error_abort),
                 "link<kind-target>");
    EXPECT_EQ(object_resolve_path("/kinds/holder/my-target", NULL), target_);
    EXPECT_EQ(get_str(holder_, "my-target"), "/kinds/target");
}

TEST_F(ObjectKindsTest, alias_shares_the_default_and_copies_the_description)
{
    uint32_t v = 0;
    ObjectProperty *prop =
        object_property_add_uint32_ptr(holder_, "v", &v, PROP_ACCESS_READ | PROP_ACCESS_WRITE);
    object_property_set_default_uint(prop, 42);
    // The default and the description are set before the alias is made, because it picks up both
    // when it is created.
    object_property_set_description(holder_, "v", "a value");

    ObjectProperty *alias = object_property_add_alias(target_, "va", holder_, "v");
    EXPECT_EQ(alias->defval, prop->defval);
    // The default value is one object with a reference from each property, while the description
    // is a separate copy for each.
    EXPECT_EQ(prop->defval->base.refcnt, 2u);
    EXPECT_STREQ(alias->description, "a value");
    EXPECT_NE(alias->description, prop->description);
    // The initialiser is attached and run by hand on the alias. The default goes through the alias
    // to the aliased property, so v changes from 0 to 42.
    alias->init = object_property_init_defval;
    alias->init(target_, alias);
    EXPECT_EQ(v, 42u);
}

TEST(ObjectKindsDeathTest, alias_of_a_missing_property_aborts)
{
    // This test does not use the fixture, so it has to do the initialisation that SetUp does for
    // the others.
    yom_test_init();
    ObjectRef obj(object_new("kind-target"));
    EXPECT_DEATH(object_property_add_alias(obj.get(), "a", obj.get(), "nope"),
                 "Property 'kind-target.nope' not found");
}

} // namespace object_prop_kinds_test
