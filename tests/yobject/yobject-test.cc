/*
 * The scalar YObjects and what every kind shares: number kinds and conversions, equality
 * across kinds (NaN unequal to itself), kind-checked conversion, the counted null singleton,
 * string creators copying their text, and the reference-count assertions.
 */
#include "yobject/yobject.h"

#include <gtest/gtest.h>
#include <math.h>

#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace yobject_test {

namespace {

TEST(YNumTest, try_int_and_try_uint_follow_the_kind)
{
    // The cast comes before the addition so that the sum is computed unsigned; INT64_MAX + 1 in
    // int64_t would overflow. The result, 2^63, is the smallest value that int64_t cannot hold,
    // and max is the largest that it can.
    YRef<YNum> big(ynum_from_uint((uint64_t)INT64_MAX + 1));
    YRef<YNum> max(ynum_from_uint((uint64_t)INT64_MAX));
    YRef<YNum> neg(ynum_from_int(-1));
    YRef<YNum> dbl(ynum_from_double(1.0));
    // Both outputs start at a value that none of the numbers has, so reading 42 after a refused
    // conversion shows that the output was left alone.
    int64_t i = 42;
    uint64_t u = 42;

    EXPECT_FALSE(ynum_get_try_int(big.get(), &i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(ynum_get_try_int(max.get(), &i));
    EXPECT_EQ(i, INT64_MAX);
    EXPECT_TRUE(ynum_get_try_int(neg.get(), &i));
    EXPECT_EQ(i, -1);
    // The kind decides, not the value: 1.0 is whole and in range, yet a double is refused by both
    // integer getters.
    EXPECT_FALSE(ynum_get_try_int(dbl.get(), &i));

    EXPECT_FALSE(ynum_get_try_uint(neg.get(), &u));
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(ynum_get_try_uint(big.get(), &u));
    EXPECT_EQ(u, (uint64_t)INT64_MAX + 1);
    EXPECT_FALSE(ynum_get_try_uint(dbl.get(), &u));

    EXPECT_EQ(ynum_get_double(neg.get()), -1.0);
    // 2^63 is a power of two and so exact as a double, which is why plain equality is enough here.
    EXPECT_EQ(ynum_get_double(big.get()), 9223372036854775808.0);
    EXPECT_EQ(ynum_get_double(dbl.get()), 1.0);
}

TEST(YNumTest, failed_typed_conversion_aborts)
{
    YRef<YNum> big(ynum_from_uint(UINT64_MAX));
    YRef<YNum> neg(ynum_from_int(-5));

    // Unlike the try variants, these getters abort when the value does not fit. The death test
    // runs the call in a child process and matches "success" against the assertion text.
    EXPECT_DEATH(ynum_get_int(big.get()), "success");
    EXPECT_DEATH(ynum_get_uint(neg.get()), "success");
}

TEST(YNumTest, to_string_uses_the_kind_format)
{
    // The integer rows sit at the ends of their ranges, where a wrong signedness would show. For
    // doubles, 0.1 prints with 17 significant digits, while 1 prints with no fraction or trailing
    // zeros.
    struct Case {
        YNum *num;
        const char *text;
    } cases[] = {
        {ynum_from_int(INT64_MIN), "-9223372036854775808"},
        {ynum_from_uint(UINT64_MAX), "18446744073709551615"},
        {ynum_from_double(0.1), "0.10000000000000001"},
        {ynum_from_double(1), "1"},
    };
    for (auto &c : cases) {
        g_autofree char *text = ynum_to_string(c.num);
        EXPECT_STREQ(text, c.text);
        // The table holds plain pointers rather than YRef, so each number has to be released here.
        ynum_unref(c.num);
    }
}

TEST(YNumTest, equality_across_kinds)
{
    YRef<YNum> s1(ynum_from_int(1)), u1(ynum_from_uint(1)), d1(ynum_from_double(1.0));
    YRef<YNum> sneg(ynum_from_int(-1)), umax(ynum_from_uint(UINT64_MAX));
    YRef<YNum> nan1(ynum_from_double(NAN));

    // Signed and unsigned integers compare by value, in either order, but a double equals neither
    // even when it holds the same number.
    EXPECT_TRUE(yobject_is_equal(YOBJECT(s1.get()), YOBJECT(u1.get())));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(u1.get()), YOBJECT(s1.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(s1.get()), YOBJECT(d1.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(d1.get()), YOBJECT(u1.get())));
    /* -1 and 2^64-1 share their bit pattern but differ. */
    EXPECT_FALSE(yobject_is_equal(YOBJECT(sneg.get()), YOBJECT(umax.get())));
    // The same object stands on both sides, so a shortcut that treats identical pointers as equal
    // would break this.
    EXPECT_FALSE(yobject_is_equal(YOBJECT(nan1.get()), YOBJECT(nan1.get())));
}

TEST(YObjectTest, equality_of_null_and_kinds)
{
    YRef<YString> a(ystring_from_str("a")), a2(ystring_from_str("a")), b(ystring_from_str("b"));
    YRef<YBool> t(ybool_from_bool(true)), f(ybool_from_bool(false));
    YRef<YNull> n(ynull());

    // Two null pointers are equal, and a null pointer never equals a value, whichever side it is
    // on.
    EXPECT_TRUE(yobject_is_equal(nullptr, nullptr));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(a.get()), nullptr));
    EXPECT_FALSE(yobject_is_equal(nullptr, YOBJECT(a.get())));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(a2.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(b.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(t.get()), YOBJECT(f.get())));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(n.get()), YOBJECT(&ynull_)));
    /* Different kinds never compare equal, even "false" and null. */
    EXPECT_FALSE(yobject_is_equal(YOBJECT(f.get()), YOBJECT(n.get())));
}

TEST(YObjectTest, conversion_checks_the_kind)
{
    YRef<YString> s(ystring_from_str("x"));
    YObject *obj = YOBJECT(s.get());

    EXPECT_EQ(yobject_to<YString>(obj), s.get());
    // A kind mismatch gives a null pointer instead of an abort, and a null pointer passes through
    // as null, so callers can test the result alone.
    EXPECT_EQ(yobject_to<YDict>(obj), nullptr);
    EXPECT_EQ(yobject_to<YString>((YObject *)nullptr), nullptr);
    EXPECT_EQ(yobject_type(obj), YTYPE_YSTRING);
}

TEST(YObjectTest, null_singleton_is_shared_and_counted)
{
    // The count belongs to the whole process and may already include other holders, so the test
    // compares with the starting value and not with a fixed number.
    size_t before = ynull_.base.refcnt;
    YNull *n = ynull();

    EXPECT_EQ(n, &ynull_);
    EXPECT_EQ(ynull_.base.refcnt, before + 1);
    ynull_unref(n);
    EXPECT_EQ(ynull_.base.refcnt, before);
}

TEST(YObjectTest, releasing_null_to_zero_fails_its_assertion)
{
    EXPECT_DEATH(
        {
            while (ynull_.base.refcnt > 1) {
                // This runs in the death test's child process, so the parent's count stays intact.
                // The loop stops at 1, and the release after it takes the count to zero, where the
                // assertion refuses to destroy the null kind.
                ynull_unref(&ynull_);
            }
            ynull_unref(&ynull_);
        },
        "YTYPE_YNULL < obj->base.type");
}

TEST(YObjectTest, releasing_an_unreferenced_value_fails_its_assertion)
{
    // The count is forced to zero by hand, so the release must notice it before decrementing. The
    // backslashes make the regex match the two bars literally instead of as alternatives.
    EXPECT_DEATH(
        {
            YString *s = ystring_from_str("x");
            s->base.refcnt = 0;
            ystring_unref(s);
        },
        "!obj \\|\\| obj->base.refcnt");
}

TEST(YObjectTest, invalid_type_fails_its_assertion)
{
    EXPECT_DEATH(
        {
            YBool *b = ybool_from_bool(true);
            b->base.type = YTYPE__MAX;
            yobject_type(YOBJECT(b));
        },
        "YTYPE_NONE < obj->base.type && obj->base.type < YTYPE__MAX");
}

TEST(YStringTest, creators_copy_their_text)
{
    char text[] = "hello";
    YRef<YString> whole(ystring_from_str(text));
    // The end index is exclusive: 1 to 4 of "hello" gives "ell", and 2 to 2 gives an empty string.
    // A start beyond the end, such as 3 to 2, trips the assertion checked last.
    YRef<YString> sub(ystring_from_substr(text, 1, 4));
    YRef<YString> none(ystring_from_substr(text, 2, 2));
    YRef<YString> empty(ystring_new());
    GString *gs = g_string_new("grown");
    YRef<YString> taken(ystring_from_gstring(gs));

    // Changing the source after creation exposes any string that still points into it: whole would
    // then read "jello".
    text[0] = 'j';
    EXPECT_STREQ(ystring_get_str(whole.get()), "hello");
    EXPECT_STREQ(ystring_get_str(sub.get()), "ell");
    EXPECT_STREQ(ystring_get_str(none.get()), "");
    EXPECT_STREQ(ystring_get_str(empty.get()), "");
    EXPECT_STREQ(ystring_get_str(taken.get()), "grown");
    EXPECT_DEATH(ystring_from_substr(text, 3, 2), "start <= end");
}

TEST(YBoolTest, holds_its_value)
{
    YRef<YBool> t(ybool_from_bool(true));
    YRef<YBool> f(ybool_from_bool(false));

    EXPECT_TRUE(ybool_get_bool(t.get()));
    EXPECT_FALSE(ybool_get_bool(f.get()));
}

} // namespace

} // namespace yobject_test
