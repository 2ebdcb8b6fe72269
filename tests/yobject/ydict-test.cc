#include "yobject/ydict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace {

std::vector<std::string> keys_in_order(const YDict *dict)
{
    std::vector<std::string> keys;
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        keys.push_back(ydict_entry_key(e));
    }
    return keys;
}

/* Two distinct keys of the same bucket, found by search. */
std::pair<std::string, std::string> colliding_keys()
{
    unsigned b0 = ydict_bucket("k0");
    for (int i = 1;; i++) {
        std::string k = "k" + std::to_string(i);
        if (ydict_bucket(k.c_str()) == b0) {
            return {"k0", k};
        }
    }
}

TEST(YDictTest, bucket_hash_is_fixed)
{
    struct {
        const char *key;
        unsigned bucket;
    } cases[] = {{"", 57}, {"a", 233}, {"b", 340}, {"driver", 239}, {"file", 463}};
    for (auto &c : cases) {
        EXPECT_EQ(ydict_bucket(c.key), c.bucket) << c.key;
    }
}

TEST(YDictTest, iteration_goes_by_bucket_whatever_the_insertion_order)
{
    YRef<YDict> d1(ydict_new()), d2(ydict_new());

    ydict_put_str(d1.get(), "file", "x");
    ydict_put_str(d1.get(), "driver", "qcow2");
    ydict_put_str(d1.get(), "b", "");
    ydict_put_str(d1.get(), "", "");
    ydict_put_str(d1.get(), "a", "");
    ydict_put_str(d2.get(), "a", "");
    ydict_put_str(d2.get(), "driver", "qcow2");
    ydict_put_str(d2.get(), "", "");
    ydict_put_str(d2.get(), "file", "x");
    ydict_put_str(d2.get(), "b", "");

    std::vector<std::string> want = {"", "a", "driver", "b", "file"};
    EXPECT_EQ(keys_in_order(d1.get()), want);
    EXPECT_EQ(keys_in_order(d2.get()), want);
}

TEST(YDictTest, one_bucket_iterates_newest_first_and_clone_reverses_it)
{
    auto [older, newer] = colliding_keys();
    YRef<YDict> dict(ydict_new());

    ydict_put_int(dict.get(), older.c_str(), 1);
    ydict_put_int(dict.get(), newer.c_str(), 2);
    EXPECT_EQ(keys_in_order(dict.get()), (std::vector<std::string>{newer, older}));

    /* Replacing a value keeps the entry's place. */
    ydict_put_int(dict.get(), older.c_str(), 3);
    EXPECT_EQ(keys_in_order(dict.get()), (std::vector<std::string>{newer, older}));

    YRef<YDict> clone(ydict_clone_shallow(dict.get()));
    EXPECT_EQ(keys_in_order(clone.get()), (std::vector<std::string>{older, newer}));
    EXPECT_EQ(ydict_get(clone.get(), older.c_str()), ydict_get(dict.get(), older.c_str()));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(clone.get()), YOBJECT(dict.get())));
}

TEST(YDictTest, put_on_existing_key_releases_old_value_and_keeps_count)
{
    YRef<YDict> dict(ydict_new());
    YString *old_value = ystring_from_str("old");

    ydict_put_obj(dict.get(), "k", YOBJECT(yobject_ref(old_value)));
    EXPECT_EQ(ydict_size(dict.get()), 1u);
    EXPECT_EQ(old_value->base.refcnt, 2u);
    ydict_put_str(dict.get(), "k", "new");
    EXPECT_EQ(ydict_size(dict.get()), 1u);
    EXPECT_EQ(old_value->base.refcnt, 1u);
    EXPECT_STREQ(ydict_get_str(dict.get(), "k"), "new");
    ystring_unref(old_value);
}

TEST(YDictTest, put_new_key_takes_key_and_value_only_when_absent)
{
    YRef<YDict> dict(ydict_new());
    char *key = g_strdup("k");
    YString *value = ystring_from_str("v");

    EXPECT_TRUE(ydict_put_new_key(dict.get(), key, YOBJECT(value)));
    EXPECT_EQ(ydict_get(dict.get(), "k"), YOBJECT(value));
    EXPECT_EQ(ydict_size(dict.get()), 1u);

    g_autofree char *again = g_strdup("k");
    YRef<YString> other(ystring_from_str("w"));
    EXPECT_FALSE(ydict_put_new_key(dict.get(), again, YOBJECT(other.get())));
    EXPECT_EQ(ydict_get(dict.get(), "k"), YOBJECT(value));
    EXPECT_EQ(other->base.refcnt, 1u);
    EXPECT_EQ(ydict_size(dict.get()), 1u);
}

TEST(YDictTest, del_removes_and_releases)
{
    YRef<YDict> dict(ydict_new());
    YString *value = ystring_from_str("v");

    ydict_put_obj(dict.get(), "k", YOBJECT(yobject_ref(value)));
    ydict_put_int(dict.get(), "other", 1);
    ydict_del(dict.get(), "absent");
    EXPECT_EQ(ydict_size(dict.get()), 2u);
    ydict_del(dict.get(), "k");
    EXPECT_EQ(ydict_size(dict.get()), 1u);
    EXPECT_FALSE(ydict_haskey(dict.get(), "k"));
    EXPECT_EQ(value->base.refcnt, 1u);
    ystring_unref(value);
    EXPECT_EQ(keys_in_order(dict.get()), std::vector<std::string>{"other"});
}

TEST(YDictTest, typed_getters)
{
    YRef<YDict> dict(ydict_new());
    YRef<YDict> inner(ydict_new());
    YRef<YList> list(ylist_new());

    ydict_put_int(dict.get(), "int", -3);
    ydict_put_obj(dict.get(), "big", YOBJECT(ynum_from_uint(UINT64_MAX)));
    ydict_put_obj(dict.get(), "dbl", YOBJECT(ynum_from_double(2.5)));
    ydict_put_bool(dict.get(), "bool", true);
    ydict_put_str(dict.get(), "str", "text");
    ydict_put_null(dict.get(), "null");
    ydict_put_obj(dict.get(), "dict", YOBJECT(yobject_ref(inner.get())));
    ydict_put_obj(dict.get(), "list", YOBJECT(yobject_ref(list.get())));

    EXPECT_EQ(ydict_get_int(dict.get(), "int"), -3);
    EXPECT_EQ(ydict_get_double(dict.get(), "int"), -3.0);
    EXPECT_EQ(ydict_get_double(dict.get(), "dbl"), 2.5);
    EXPECT_TRUE(ydict_get_bool(dict.get(), "bool"));
    EXPECT_STREQ(ydict_get_str(dict.get(), "str"), "text");
    EXPECT_EQ(ydict_get_ydict(dict.get(), "dict"), inner.get());
    EXPECT_EQ(ydict_get_ylist(dict.get(), "list"), list.get());
    EXPECT_EQ(ydict_get_ydict(dict.get(), "list"), nullptr);
    EXPECT_EQ(ydict_get_ylist(dict.get(), "absent"), nullptr);
    EXPECT_EQ(yobject_type(ydict_get(dict.get(), "null")), YTYPE_YNULL);
    EXPECT_EQ(ydict_get(dict.get(), "absent"), nullptr);

    EXPECT_EQ(ydict_get_try_int(dict.get(), "int", 9), -3);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "str", 9), 9);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "big", 9), 9);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "dbl", 9), 9);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "absent", 9), 9);
    EXPECT_TRUE(ydict_get_try_bool(dict.get(), "bool", false));
    EXPECT_TRUE(ydict_get_try_bool(dict.get(), "str", true));
    EXPECT_STREQ(ydict_get_try_str(dict.get(), "str"), "text");
    EXPECT_EQ(ydict_get_try_str(dict.get(), "int"), nullptr);
    EXPECT_EQ(ydict_size(dict.get()), 8u);
}

TEST(YDictTest, validated_getters_abort_on_wrong_kind)
{
    YRef<YDict> dict(ydict_new());

    ydict_put_str(dict.get(), "str", "text");
    ydict_put_obj(dict.get(), "big", YOBJECT(ynum_from_uint(UINT64_MAX)));
    EXPECT_DEATH(ydict_get_int(dict.get(), "str"), "value");
    EXPECT_DEATH(ydict_get_int(dict.get(), "big"), "success");
    EXPECT_DEATH(ydict_get_bool(dict.get(), "absent"), "value");
    EXPECT_DEATH(ydict_get_str(dict.get(), "big"), "value");
}

TEST(YDictTest, equality_compares_every_key)
{
    YRef<YDict> a(ydict_new()), b(ydict_new()), c(ydict_new()), d(ydict_new());

    ydict_put_int(a.get(), "x", 1);
    ydict_put_str(a.get(), "y", "s");
    ydict_put_str(b.get(), "y", "s");
    ydict_put_obj(b.get(), "x", YOBJECT(ynum_from_uint(1)));
    ydict_put_int(c.get(), "x", 1);
    ydict_put_str(c.get(), "z", "s");
    ydict_put_int(d.get(), "x", 1);

    EXPECT_TRUE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(b.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(c.get())));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(a.get()), YOBJECT(d.get())));
}

TEST(YDictTest, destroy_releases_nested_values)
{
    YString *shared = ystring_from_str("s");
    YDict *outer = ydict_new();
    YDict *inner = ydict_new();
    YList *list = ylist_new();

    ylist_append_obj(list, YOBJECT(yobject_ref(shared)));
    ydict_put_obj(inner, "list", YOBJECT(list));
    ydict_put_obj(inner, "s", YOBJECT(yobject_ref(shared)));
    ydict_put_obj(outer, "inner", YOBJECT(inner));
    EXPECT_EQ(shared->base.refcnt, 3u);
    ydict_unref(outer);
    EXPECT_EQ(shared->base.refcnt, 1u);
    ystring_unref(shared);
}

} // namespace
