/*
 * YObject lists: insertion order, pop and peek handing over references, shallow copies that
 * share their values, and equality by length and by elements in order.
 */
#include "yobject/ylist.h"

#include <gtest/gtest.h>

#include "yobject/ybool.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace ylist_test {

namespace {

TEST(YListTest, append_keeps_insertion_order)
{
    YRef<YList> list(ylist_new());
    const YListEntry *e;
    int seen = 0;

    ylist_append_int(list.get(), 7);
    ylist_append_bool(list.get(), true);
    ylist_append_str(list.get(), "s");
    ylist_append_null(list.get());
    EXPECT_EQ(ylist_size(list.get()), 4u);
    EXPECT_FALSE(ylist_empty(list.get()));

    YLIST_FOREACH_ENTRY (list.get(), e) {
        YObject *v = ylist_entry_obj(e);
        // The counter doubles as the position, so each case checks the element appended at that
        // place. Extra elements match no case, but the final count of 4 catches them.
        switch (seen++) {
        case 0:
            EXPECT_EQ(ynum_get_int(yobject_to<YNum>(v)), 7);
            break;
        case 1:
            EXPECT_TRUE(ybool_get_bool(yobject_to<YBool>(v)));
            break;
        case 2:
            EXPECT_STREQ(ystring_get_str(yobject_to<YString>(v)), "s");
            break;
        case 3:
            EXPECT_EQ(yobject_type(v), YTYPE_YNULL);
            break;
        }
    }
    EXPECT_EQ(seen, 4);
}

TEST(YListTest, pop_hands_over_the_reference)
{
    YRef<YList> list(ylist_new());
    YString *s = ystring_from_str("x");

    // Appending takes over a reference, so one is added for the list and the test keeps its own.
    ylist_append_obj(list.get(), YOBJECT(yobject_ref(s)));
    ylist_append_int(list.get(), 2);
    EXPECT_EQ(ylist_peek(list.get()), YOBJECT(s));
    // Peeking adds no reference: the two are the test's and the list's.
    EXPECT_EQ(s->base.refcnt, 2u);

    YObject *first = ylist_pop(list.get());
    EXPECT_EQ(first, YOBJECT(s));
    // Still 2 after the pop, because the list's reference now belongs to first, which has to
    // release it.
    EXPECT_EQ(s->base.refcnt, 2u);
    EXPECT_EQ(ylist_size(list.get()), 1u);
    yobject_unref(first);
    ystring_unref(s);

    // The YRef takes over the popped reference and releases it at the end.
    YRef<YObject> second(ylist_pop(list.get()));
    EXPECT_EQ(ynum_get_int(yobject_to<YNum>(second.get())), 2);
    EXPECT_TRUE(ylist_empty(list.get()));
    EXPECT_EQ(ylist_size(list.get()), 0u);
    // Null stands for "nothing there", whether the list is empty or the list pointer itself is
    // null.
    EXPECT_EQ(ylist_pop(list.get()), nullptr);
    EXPECT_EQ(ylist_peek(list.get()), nullptr);
    EXPECT_EQ(ylist_pop(nullptr), nullptr);
    EXPECT_EQ(ylist_peek(nullptr), nullptr);
}

TEST(YListTest, copy_is_shallow_and_may_repeat_values)
{
    YRef<YList> list(ylist_new());
    YString *s = ystring_from_str("shared");

    ylist_append_obj(list.get(), YOBJECT(yobject_ref(s)));
    ylist_append_obj(list.get(), YOBJECT(yobject_ref(s)));
    YRef<YList> copy(ylist_copy(list.get()));
    // One reference for the test, two for the list and two for the copy, since each element holds
    // its own even when the value repeats.
    EXPECT_EQ(s->base.refcnt, 5u);
    EXPECT_EQ(ylist_peek(copy.get()), YOBJECT(s));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(list.get()), YOBJECT(copy.get())));
    copy.reset();
    list.reset();
    EXPECT_EQ(s->base.refcnt, 1u);
    ystring_unref(s);
}

TEST(YListTest, equality_needs_same_length_and_elements_in_order)
{
    YRef<YList> a(ylist_new()), b(ylist_new()), c(ylist_new()), d(ylist_new());

    ylist_append_int(a.get(), 1);
    ylist_append_int(a.get(), 2);
    ylist_append_int(b.get(), 1);
    // An unsigned 2 equals a signed 2, as numbers compare by value.
    ylist_append_obj(b.get(), YOBJECT(ynum_from_uint(2)));
    ylist_append_int(c.get(), 2);
    ylist_append_int(c.get(), 1);
    ylist_append_int(d.get(), 1);

    EXPECT_TRUE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(b.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(c.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(d.get())));
    // Checked in both directions, because d is a prefix of a: a comparison that stopped at the end
    // of one list could pass one way round.
    EXPECT_FALSE(yobject_is_equal(YOBJECT(d.get()), YOBJECT(a.get())));
}

} // namespace

} // namespace ylist_test
