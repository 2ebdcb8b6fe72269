/*
 * YObject dictionaries: the fixed bucket hash and iteration by bucket, puts, deletes and
 * getters with their references, and random operations and walks under mutation checked
 * against a model of 512 bucket chains in both the compact and the table form, which comes
 * and goes with hysteresis without moving entries.
 */
#include "yobject/ydict.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace ydict_test {

namespace {

// Keys are copied out as strings, so the result stays valid after the dictionary changes. An empty
// dictionary has no first entry and gives an empty list.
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
    // The pair is ordered: "k0" comes first, and the test that uses it inserts it first.
    unsigned b0 = ydict_bucket("k0");
    // Counting starts at 1 so that "k0" is not compared with itself. There is no upper bound: the
    // loop ends at the first key that hashes to the same bucket.
    for (int i = 1;; i++) {
        std::string k = "k" + std::to_string(i);
        if (ydict_bucket(k.c_str()) == b0) {
            return {"k0", k};
        }
    }
}

TEST(YDictTest, bucket_hash_is_fixed)
{
    // These numbers are pinned because iteration order, and with it the order of keys in JSON
    // text, follows from them. A changed hash would reorder output even though lookups still
    // worked.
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

    // The buckets of these keys are 57, 233, 239, 340 and 463, in that order, and no two share
    // one, so insertion order has no way to show.
    std::vector<std::string> want = {"", "a", "driver", "b", "file"};
    EXPECT_EQ(keys_in_order(d1.get()), want);
    EXPECT_EQ(keys_in_order(d2.get()), want);
}

TEST(YDictTest, one_bucket_iterates_newest_first_and_clone_reverses_it)
{
    auto [older, newer] = colliding_keys();
    YRef<YDict> dict(ydict_new());

    // Both keys share a bucket, so only their place in the chain decides the order: the second put
    // goes in front of the first.
    ydict_put_int(dict.get(), older.c_str(), 1);
    ydict_put_int(dict.get(), newer.c_str(), 2);
    EXPECT_EQ(keys_in_order(dict.get()), (std::vector<std::string>{newer, older}));

    /* Replacing a value keeps the entry's place. */
    ydict_put_int(dict.get(), older.c_str(), 3);
    EXPECT_EQ(keys_in_order(dict.get()), (std::vector<std::string>{newer, older}));

    YRef<YDict> clone(ydict_clone_shallow(dict.get()));
    // Putting the entries into an empty dictionary in walk order, newer and then older, leaves
    // older at the head, so a clone reverses each chain.
    EXPECT_EQ(keys_in_order(clone.get()), (std::vector<std::string>{older, newer}));
    // The pointers themselves are compared: a shallow clone shares the value objects and copies
    // only the entries.
    EXPECT_EQ(ydict_get(clone.get(), older.c_str()), ydict_get(dict.get(), older.c_str()));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(clone.get()), YOBJECT(dict.get())));
}

TEST(YDictTest, put_on_existing_key_releases_old_value_and_keeps_count)
{
    YRef<YDict> dict(ydict_new());
    YString *old_value = ystring_from_str("old");

    // The dictionary takes over the reference it is given. The extra one made here keeps old_value
    // alive after it is replaced, so that its count can still be read.
    ydict_put_obj(dict.get(), "k", YOBJECT(yobject_ref(old_value)));
    EXPECT_EQ(ydict_size(dict.get()), 1u);
    EXPECT_EQ(old_value->base.refcnt, 2u);
    ydict_put_str(dict.get(), "k", "new");
    EXPECT_EQ(ydict_size(dict.get()), 1u);
    // Replacing the value dropped the dictionary's reference and left the test's own, while the
    // entry itself was reused and the size stayed at 1.
    EXPECT_EQ(old_value->base.refcnt, 1u);
    EXPECT_STREQ(ydict_get_str(dict.get(), "k"), "new");
    ystring_unref(old_value);
}

TEST(YDictTest, put_new_key_takes_key_and_value_only_when_absent)
{
    YRef<YDict> dict(ydict_new());
    // This reference passes to the dictionary when the put succeeds, so the test does not release
    // it.
    YString *value = ystring_from_str("v");

    /* The key is the first byte of a longer text: only len bytes count. */
    EXPECT_TRUE(ydict_put_new_key(dict.get(), "kx", 1, YOBJECT(value)));
    EXPECT_EQ(ydict_get(dict.get(), "k"), YOBJECT(value));
    EXPECT_FALSE(ydict_haskey(dict.get(), "kx"));
    EXPECT_EQ(ydict_size(dict.get()), 1u);

    // When the key exists the put is refused and the reference stays with the caller. Here the
    // YRef still owns it, which the count of 1 below confirms.
    YRef<YString> other(ystring_from_str("w"));
    EXPECT_FALSE(ydict_put_new_key(dict.get(), "k", 1, YOBJECT(other.get())));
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
    // Deleting an absent key does nothing, so the size stays at 2.
    ydict_del(dict.get(), "absent");
    EXPECT_EQ(ydict_size(dict.get()), 2u);
    ydict_del(dict.get(), "k");
    EXPECT_EQ(ydict_size(dict.get()), 1u);
    EXPECT_FALSE(ydict_haskey(dict.get(), "k"));
    // Back to the test's own reference: the deletion released the one the dictionary held.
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
    // Putting an object consumes a reference, so one is added for the dictionary while the YRef
    // keeps its own. Without it both would release the same one.
    ydict_put_obj(dict.get(), "dict", YOBJECT(yobject_ref(inner.get())));
    ydict_put_obj(dict.get(), "list", YOBJECT(yobject_ref(list.get())));

    EXPECT_EQ(ydict_get_int(dict.get(), "int"), -3);
    // The double getter also accepts a number stored as an integer.
    EXPECT_EQ(ydict_get_double(dict.get(), "int"), -3.0);
    EXPECT_EQ(ydict_get_double(dict.get(), "dbl"), 2.5);
    EXPECT_TRUE(ydict_get_bool(dict.get(), "bool"));
    EXPECT_STREQ(ydict_get_str(dict.get(), "str"), "text");
    EXPECT_EQ(ydict_get_ydict(dict.get(), "dict"), inner.get());
    EXPECT_EQ(ydict_get_ylist(dict.get(), "list"), list.get());
    // For a dictionary or list, a wrong type gives null just as an absent key does; these getters
    // do not abort.
    EXPECT_EQ(ydict_get_ydict(dict.get(), "list"), nullptr);
    EXPECT_EQ(ydict_get_ylist(dict.get(), "absent"), nullptr);
    EXPECT_EQ(yobject_type(ydict_get(dict.get(), "null")), YTYPE_YNULL);
    EXPECT_EQ(ydict_get(dict.get(), "absent"), nullptr);

    // The fallback 9 differs from each stored value, so the result tells which path was taken. It
    // comes back for a wrong type, an absent key, a double, and for UINT64_MAX, which does not fit
    // in an int64.
    EXPECT_EQ(ydict_get_try_int(dict.get(), "int", 9), -3);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "str", 9), 9);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "big", 9), 9);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "dbl", 9), 9);
    EXPECT_EQ(ydict_get_try_int(dict.get(), "absent", 9), 9);
    EXPECT_TRUE(ydict_get_try_bool(dict.get(), "bool", false));
    // The fallback is true here, so a result of false would mean that the string had been
    // converted instead of rejected.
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
    // The patterns tell two failures apart. A string or an absent key yields no number object at
    // all, which trips the check on "value"; UINT64_MAX is a number but cannot be converted to
    // int64, which trips "success".
    EXPECT_DEATH(ydict_get_int(dict.get(), "str"), "value");
    EXPECT_DEATH(ydict_get_int(dict.get(), "big"), "success");
    EXPECT_DEATH(ydict_get_bool(dict.get(), "absent"), "value");
    EXPECT_DEATH(ydict_get_str(dict.get(), "big"), "value");
}

TEST(YDictTest, equality_compares_every_key)
{
    // b holds the same pairs as a, put in another order and with 1 stored as unsigned, and still
    // counts as equal. c has the same size but a different key, and d lacks one key.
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

    // Each container takes over the reference it is given. Only the shared string gets extra ones;
    // the list and the inner dictionary pass entirely to their parents and are not released here.
    ylist_append_obj(list, YOBJECT(yobject_ref(shared)));
    ydict_put_obj(inner, "list", YOBJECT(list));
    ydict_put_obj(inner, "s", YOBJECT(yobject_ref(shared)));
    ydict_put_obj(outer, "inner", YOBJECT(inner));
    // One reference each for the test, the list and the inner dictionary.
    EXPECT_EQ(shared->base.refcnt, 3u);
    // Dropping the last reference to outer frees inner, which in turn frees the list, and both
    // references to the string go with them.
    ydict_unref(outer);
    EXPECT_EQ(shared->base.refcnt, 1u);
    ystring_unref(shared);
}

/*
 * The plain model of a dictionary: 512 bucket chains with new keys at the
 * head, walked from bucket 0 to 511. The compact and the table form must
 * both behave exactly like it, walks under mutation included.
 */
class BucketModel {
public:
    /* Stores value under key; false when the key was already present. */
    bool put(const std::string &key, int64_t value)
    {
        // An existing key keeps its place in the chain and only its value changes. Moving it to
        // the head would alter the walk order.
        for (auto &kv : chain(key)) {
            if (kv.first == key) {
                kv.second = value;
                return false;
            }
        }
        // The head of the chain is the front of the vector, so within a bucket the newest key is
        // walked first.
        chain(key).insert(chain(key).begin(), {key, value});
        return true;
    }

    // Does nothing when the key is absent, like ydict_del. It returns straight after the erase,
    // since that invalidates the iterator the loop would go on to use.
    void del(const std::string &key)
    {
        auto &c = chain(key);
        for (auto it = c.begin(); it != c.end(); ++it) {
            if (it->first == key) {
                c.erase(it);
                return;
            }
        }
    }

    // Searches the bucket directly because chain() returns a mutable reference and cannot be
    // called from a const method.
    std::optional<int64_t> get(const std::string &key) const
    {
        for (const auto &kv : buckets_[ydict_bucket(key.c_str())]) {
            if (kv.first == key) {
                return kv.second;
            }
        }
        return std::nullopt;
    }

    // Counted afresh from the chains on each call, so the model has no separate counter that could
    // drift from its contents.
    size_t size() const
    {
        size_t n = 0;
        for (const auto &c : buckets_) {
            n += c.size();
        }
        return n;
    }

    // Joins the chains from bucket 0 upwards, each from head to tail, which is the order
    // ydict_first and ydict_next are expected to give.
    std::vector<std::pair<std::string, int64_t>> walk() const
    {
        std::vector<std::pair<std::string, int64_t>> all;
        for (const auto &c : buckets_) {
            all.insert(all.end(), c.begin(), c.end());
        }
        return all;
    }

    /* The key a walk visits after key: along its chain, then the next non-empty bucket. */
    std::optional<std::string> next(const std::string &key) const
    {
        unsigned b = ydict_bucket(key.c_str());
        const auto &c = buckets_[b];
        // With a chain of newer and older, next(newer) is older. For older, the last of the chain,
        // the loop finds nothing and the search moves on to later buckets.
        for (size_t i = 0; i < c.size(); i++) {
            if (c[i].first == key && i + 1 < c.size()) {
                return c[i + 1].first;
            }
        }
        // Starts one bucket further on, since the key's own chain has been used up. Running off
        // the end gives nullopt, the counterpart of a null entry.
        for (b++; b < YDICT_BUCKET_MAX; b++) {
            if (!buckets_[b].empty()) {
                return buckets_[b].front().first;
            }
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<std::string, int64_t>> &chain(const std::string &key)
    {
        return buckets_[ydict_bucket(key.c_str())];
    }

    std::array<std::vector<std::pair<std::string, int64_t>>, YDICT_BUCKET_MAX> buckets_;
};

// Reads each value as an integer, so it suits only dictionaries filled with integers that fit in
// an int64.
std::vector<std::pair<std::string, int64_t>> walk(const YDict *dict)
{
    std::vector<std::pair<std::string, int64_t>> all;
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        all.emplace_back(ydict_entry_key(e),
                         ynum_get_int(yobject_to<YNum>(ydict_entry_value(e))));
    }
    return all;
}

/*
 * Keys for the random runs: eight each in three shared buckets, so chains
 * are long enough to show their order, plus the empty key and single keys
 * scattered over the table; more than YDICT_SMALL_MAX in all.
 */
const std::vector<std::string> &key_pool()
{
    // Built once, and in the same order each time, so a seed picks the same keys on every run and
    // a reported failure can be repeated.
    static const std::vector<std::string> pool = [] {
        std::map<unsigned, std::vector<std::string>> by_bucket;
        std::vector<std::string> keys = {""};
        // The list starts with the empty key and grows by eight whenever a bucket has collected
        // eight keys: 1, 9, 17, 25, where the loop stops with three full groups.
        for (int i = 0; keys.size() < 1 + 3 * 8; i++) {
            std::string k = "k" + std::to_string(i);
            auto &same = by_bucket[ydict_bucket(k.c_str())];
            same.push_back(k);
            // The test is for exactly eight, so a bucket that gains a ninth key is not added a
            // second time.
            if (same.size() == 8) {
                keys.insert(keys.end(), same.begin(), same.end());
            }
        }
        // These bring the pool to 49 keys.
        for (int i = 0; i < 24; i++) {
            keys.push_back("solo-" + std::to_string(i));
        }
        return keys;
    }();
    return pool;
}

/* Every read-only function of the dictionary agrees with the model. */
void expect_same(const YDict *dict, const BucketModel &model)
{
    // A failed ASSERT leaves only this helper, not the test that called it, so the random tests
    // check HasFailure() after using it.
    ASSERT_EQ(walk(dict), model.walk());
    EXPECT_EQ(ydict_size(dict), model.size());
    std::vector<std::string> keys = key_pool();
    // Keys held by the model are probed as well, because a caller may use keys from outside the
    // pool. The pool supplies the absent ones.
    for (const auto &kv : model.walk()) {
        keys.push_back(kv.first);
    }
    for (const std::string &k : keys) {
        std::optional<int64_t> want = model.get(k);
        EXPECT_EQ(ydict_haskey(dict, k.c_str()), want.has_value()) << k;
        // An absent key and a stored -1 would look alike here; the checks of ydict_haskey and of
        // the pointer tell them apart.
        EXPECT_EQ(ydict_get_try_int(dict, k.c_str(), -1), want.value_or(-1)) << k;
        EXPECT_EQ(ydict_get(dict, k.c_str()) != nullptr, want.has_value()) << k;
    }
    EXPECT_EQ(ydict_get(dict, "absent"), nullptr);
}

TEST(YDictTest, random_operations_match_the_bucket_model_in_both_forms)
{
    const auto &pool = key_pool();
    // Counts how often the table appeared and went away over all seeds, so the test can prove at
    // the end that both forms were really exercised.
    unsigned grown = 0, shrunk = 0;

    for (unsigned seed = 1; seed <= 4; seed++) {
        std::mt19937 rng(seed);
        YRef<YDict> dict(ydict_new());
        BucketModel model;
        bool had_table = false;

        for (int step = 0; step < 2000; step++) {
            /* Alternate filling and draining so the size crosses both thresholds. */
            bool filling = (step / 200) % 2 == 0;
            // Phases last 200 steps. While filling, 0 to 5 put, 6 to 8 delete and 9 clones; while
            // draining, only 0 and 1 put and 2 to 8 delete. Sizes therefore drift up and then
            // down.
            unsigned op = rng() % 10;
            std::string key = pool[rng() % pool.size()];
            auto present = model.walk();
            if (!filling && !present.empty()) {
                // While draining, the key is drawn from those present. Random pool keys would
                // mostly miss once few are left, and the size would hardly fall.
                key = present[rng() % present.size()].first;
            }
            if (op < (filling ? 6u : 2u)) {
                if (rng() % 2) {
                    ydict_put_int(dict.get(), key.c_str(), step);
                    model.put(key, step);
                } else {
                    // Has to be found before the put, which changes the answer.
                    bool absent = !model.get(key);
                    YNum *value = ynum_from_int(step);
                    // The value changes hands only if the key was new. When the put is refused the
                    // test still owns it and releases it below, and the model stays as it was.
                    bool taken =
                        ydict_put_new_key(dict.get(), key.data(), key.size(), YOBJECT(value));
                    EXPECT_EQ(taken, absent) << key;
                    if (taken) {
                        model.put(key, step);
                    } else {
                        ynum_unref(value);
                    }
                }
            } else if (op < 9) {
                ydict_del(dict.get(), key.c_str());
                model.del(key);
            } else {
                YRef<YDict> clone(ydict_clone_shallow(dict.get()));
                BucketModel clone_model;
                // Repeating the puts in walk order gives the model the same reversed chains that a
                // shallow clone has.
                for (const auto &kv : model.walk()) {
                    clone_model.put(kv.first, kv.second);
                }
                expect_same(clone.get(), clone_model);
                EXPECT_TRUE(yobject_is_equal(YOBJECT(dict.get()), YOBJECT(clone.get())));
                if (ydict_size(clone.get())) {
                    // Stored values are step numbers from 0 up, so -7 is sure to differ from the
                    // old one. The change must stay in the clone: the comparison of dict with its
                    // model further down would show a leak.
                    ydict_put_int(clone.get(), ydict_entry_key(ydict_first(clone.get())), -7);
                    EXPECT_FALSE(yobject_is_equal(YOBJECT(dict.get()), YOBJECT(clone.get())));
                }
            }

            bool has_table = dict->table != nullptr;
            size_t size = ydict_size(dict.get());
            // had_table is still the state before this step. Without a table one appears only
            // above YDICT_SMALL_MAX; with one, it stays as long as the size is above
            // YDICT_SMALL_AGAIN. Between the two limits the form depends on history.
            EXPECT_EQ(has_table, had_table ? size > YDICT_SMALL_AGAIN : size > YDICT_SMALL_MAX);
            grown += has_table && !had_table;
            shrunk += had_table && !has_table;
            had_table = has_table;
            expect_same(dict.get(), model);
            if (HasFailure()) {
                // Stops at the first mismatch and names the seed and step that reproduce it,
                // before later steps bury it in follow-on errors.
                FAIL() << "seed " << seed << " step " << step;
            }
        }
    }
    // Without these checks, a change to the limits or the pool could leave one form untested while
    // everything still passed.
    EXPECT_GT(grown, 10u);
    EXPECT_GT(shrunk, 10u);
}

/*
 * Walkers keep a pointer to the next entry while they delete the current one
 * and add others (flattening does), or ask for the next entry only after
 * changing the dictionary. Either way they see what the bucket chains give.
 */
TEST(YDictTest, walks_under_mutation_match_the_bucket_model)
{
    const auto &pool = key_pool();

    for (unsigned seed = 1; seed <= 200; seed++) {
        std::mt19937 rng(seed);
        YRef<YDict> dict(ydict_new());
        BucketModel model;
        // n runs from 0 to the pool size. Zero gives an empty dictionary, where the walk must end
        // at once, and repeated keys can leave fewer than n entries.
        for (unsigned n = rng() % (pool.size() + 1), i = 0; i < n; i++) {
            const std::string &key = pool[rng() % pool.size()];
            ydict_put_int(dict.get(), key.c_str(), i);
            model.put(key, i);
        }

        std::vector<std::string> seen, want;
        const YDictEntry *cur = ydict_first(dict.get());
        std::optional<std::string> cur_key;
        if (!model.walk().empty()) {
            cur_key = model.walk().front().first;
        }
        while (cur) {
            ASSERT_TRUE(cur_key.has_value());
            ASSERT_EQ(ydict_entry_key(cur), *cur_key);
            seen.push_back(ydict_entry_key(cur));
            want.push_back(*cur_key);

            // Picks one of the two kinds of walker for this step: take the next entry before the
            // changes, or ask for it after them.
            bool next_first = rng() % 2;
            const YDictEntry *next = nullptr;
            std::optional<std::string> next_key;
            if (next_first) {
                next = ydict_next(dict.get(), cur);
                next_key = model.next(*cur_key);
            }
            for (unsigned i = 0, n = rng() % 4; i < n; i++) {
                const std::string &key = pool[rng() % pool.size()];
                if (rng() % 2) {
                    // Values from 1000 up differ from those of the setup, so a replaced value
                    // shows in the comparison.
                    ydict_put_int(dict.get(), key.c_str(), 1000 + i);
                    model.put(key, 1000 + i);
                } else if (key != next_key && key != *cur_key) {
                    // The current entry and a next entry already taken must stay, as the walk
                    // still holds pointers to them. If next has not been taken, next_key is empty
                    // and equals no key, so the entry that would have followed may be deleted.
                    ydict_del(dict.get(), key.c_str());
                    model.del(key);
                }
            }
            if (!next_first) {
                // Works from the current entry, which the changes above left in place. Keys added
                // or removed behind it in the order count for the result.
                next = ydict_next(dict.get(), cur);
                next_key = model.next(*cur_key);
            }
            // The current entry may go only when its successor is already in hand. Otherwise
            // ydict_next would be the one reading a freed entry.
            if (next_first && rng() % 2) {
                // Uses the test's own copy of the key, since the string inside the entry is
                // released along with it.
                ydict_del(dict.get(), cur_key->c_str());
                model.del(*cur_key);
            }
            expect_same(dict.get(), model);
            // Both walks must end at the same step. If only one did, the next round would have an
            // entry without an expected key, or the reverse.
            ASSERT_EQ(next != nullptr, next_key.has_value());
            cur = next;
            cur_key = next_key;
        }
        EXPECT_EQ(seen, want);
        if (HasFailure()) {
            FAIL() << "seed " << seed;
        }
    }
}

// The pointers serve only to compare addresses; entries deleted since then must not be read
// through them.
std::map<std::string, const YDictEntry *> entry_addresses(const YDict *dict)
{
    std::map<std::string, const YDictEntry *> where;
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        where[ydict_entry_key(e)] = e;
    }
    return where;
}

/* Every entry of now sits where it sat in before, if it was there at all. */
void expect_not_moved(const std::map<std::string, const YDictEntry *> &before,
                      const std::map<std::string, const YDictEntry *> &now)
{
    // Only keys found in both maps are compared. Those deleted in between, or added after the
    // first one was taken, have no second address to match.
    for (const auto &[key, entry] : now) {
        auto old = before.find(key);
        if (old != before.end()) {
            EXPECT_EQ(old->second, entry) << key;
        }
    }
}

TEST(YDictTest, table_comes_and_goes_without_moving_entries)
{
    YRef<YDict> dict(ydict_new());
    BucketModel model;
    std::vector<std::string> keys;
    // One key more than the compact form holds, so the last is the one that brings the table.
    for (int i = 0; i <= YDICT_SMALL_MAX; i++) {
        keys.push_back("key" + std::to_string(i));
    }

    for (int i = 0; i < YDICT_SMALL_MAX; i++) {
        ydict_put_int(dict.get(), keys[i].c_str(), i);
        model.put(keys[i], i);
    }
    // Exactly YDICT_SMALL_MAX entries still fit the compact form.
    EXPECT_EQ(dict->table, nullptr);
    auto small = entry_addresses(dict.get());

    ydict_put_int(dict.get(), keys[YDICT_SMALL_MAX].c_str(), YDICT_SMALL_MAX);
    model.put(keys[YDICT_SMALL_MAX], YDICT_SMALL_MAX);
    EXPECT_NE(dict->table, nullptr);
    expect_same(dict.get(), model);
    auto large = entry_addresses(dict.get());
    EXPECT_EQ(large.size(), small.size() + 1);
    expect_not_moved(small, large);

    /* Hysteresis: the table stays until the size is down to YDICT_SMALL_AGAIN. */
    for (int i = YDICT_SMALL_MAX; i >= YDICT_SMALL_AGAIN; i--) {
        // Before deleting key i the dictionary holds i + 1 entries, which is still above
        // YDICT_SMALL_AGAIN, so the table must be there. The last deletion reaches the limit and
        // the table goes.
        EXPECT_NE(dict->table, nullptr) << i;
        ydict_del(dict.get(), keys[i].c_str());
        model.del(keys[i]);
        expect_same(dict.get(), model);
    }
    EXPECT_EQ(dict->table, nullptr);
    auto small_again = entry_addresses(dict.get());
    EXPECT_EQ(small_again.size(), (size_t)YDICT_SMALL_AGAIN);
    expect_not_moved(large, small_again);

    /* Growing a second time works from the compact form as the first did. */
    for (int i = YDICT_SMALL_AGAIN; i <= YDICT_SMALL_MAX; i++) {
        // The negated values set this second filling apart from the first, so a stale value left
        // from it would show.
        ydict_put_int(dict.get(), keys[i].c_str(), -i);
        model.put(keys[i], -i);
    }
    EXPECT_NE(dict->table, nullptr);
    expect_same(dict.get(), model);
    // Covers the entries that stayed through the shrink; the keys just put back are not in the
    // earlier map and are skipped.
    expect_not_moved(small_again, entry_addresses(dict.get()));
}

} // namespace

} // namespace ydict_test
