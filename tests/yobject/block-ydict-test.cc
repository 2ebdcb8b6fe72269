/*
 * Dictionary helpers for block options: defaults, flattening and crumpling (the key depth
 * limit, and memory linear in the key length, measured through the sanitizer allocator's
 * hooks), array splitting and counting, joins, key renames, and reading a record from a flat
 * dictionary through the confused input visitor.
 */
#include "yobject/block-ydict.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/alloc-peak.h"
#include "tests/support/error.h"
#include "tests/support/test-records.h"
#include "tests/support/yobject-json.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace block_ydict_test {

namespace {

// Checks helpers that reshape dictionaries with dotted keys, mostly by parsing a JSON literal,
// making a call and comparing the whole result as a tree. Flattening turns nested values into keys
// such as 'a.b' and 'd.0'; crumpling rebuilds the nesting, taking number keys as list indices and
// a doubled dot as a literal one. The flat reader rests on crumpling and then fills a record from
// typed or string scalars. Many tests also compare the source afterwards, because some helpers
// move entries out of it while others must leave it unchanged.
TEST(BlockYDictTest, defaults_fill_only_missing_keys)
{
    YRef<YDict> dst = test_json_dict("{'a': 1}");
    YRef<YDict> src = test_json_dict("{'a': 2, 'b': [3]}");

    ydict_copy_default(dst.get(), src.get(), "a");
    ydict_copy_default(dst.get(), src.get(), "b");
    ydict_copy_default(dst.get(), src.get(), "c");
    ydict_set_default_str(dst.get(), "a", "x");
    ydict_set_default_str(dst.get(), "d", "y");
    EXPECT_TRUE(test_tree_equal(dst.get(), "{'a': 1, 'b': [3], 'd': 'y'}"));
    /* the value is shared, not copied */
    EXPECT_EQ(ydict_get(dst.get(), "b"), ydict_get(src.get(), "b"));
}

// Containers dissolve into the keys of their children, except empty ones, which have no child to
// carry them and stay as values. Dots already in a key are not doubled: 'b.c' under 'a' gives
// 'a.b.c.d', which crumpling would split into four levels.
TEST(BlockYDictTest, flatten_turns_paths_into_keys)
{
    const struct {
        const char *nested, *flat;
    } cases[] = {
        {"{'a': {'b': 1, 'c': []}, 'd': [{'e': 2}, 3]}",
         "{'a.b': 1, 'a.c': [], 'd.0.e': 2, 'd.1': 3}"},
        {"{'a': {}, 'b': 'x'}", "{'a': {}, 'b': 'x'}"},
        {"{'a': [[1, {}], []]}", "{'a.0.0': 1, 'a.0.1': {}, 'a.1': []}"},
        {"{'a': {'b.c': {'d': null}}}", "{'a.b.c.d': null}"},
        {"{}", "{}"},
    };
    for (const auto &c : cases) {
        YRef<YDict> dict = test_json_dict(c.nested);
        ydict_flatten(dict.get());
        EXPECT_TRUE(test_tree_equal(dict.get(), c.flat)) << c.nested;
    }
}

TEST(BlockYDictTest, flatten_leaves_shared_nested_values_alone)
{
    YRef<YDict> dict = test_json_dict("{'a': {'b': {'c': 1}}}");
    // The extra reference makes the value of 'a' shared before the call. Flattening works in place
    // on the outer dictionary, yet it must not empty a nested one that somebody else still holds.
    YRef<YDict> inner(yobject_ref(ydict_get_ydict(dict.get(), "a")));

    ydict_flatten(dict.get());
    EXPECT_TRUE(test_tree_equal(dict.get(), "{'a.b.c': 1}"));
    EXPECT_TRUE(test_tree_equal(inner.get(), "{'b': {'c': 1}}"));
}

TEST(BlockYDictTest, extract_subdict_moves_prefixed_keys)
{
    YRef<YDict> src =
        test_json_dict("{'file.driver': 'f', 'file.filename': 'x', 'filesystem': 1, 'a': 2}");
    YDict *dst = nullptr;

    ydict_extract_subydict(src.get(), &dst, "file.");
    // The call hands back a new dictionary through a raw pointer, and owner takes over its
    // reference.
    YRef<YDict> owner(dst);
    EXPECT_TRUE(test_tree_equal(dst, "{'driver': 'f', 'filename': 'x'}"));
    EXPECT_TRUE(test_tree_equal(src.get(), "{'filesystem': 1, 'a': 2}"));

    // A null destination just discards the matches. The prefix is compared as plain text, so
    // without the trailing dot it also takes 'filesystem', which the first call left alone.
    ydict_extract_subydict(src.get(), nullptr, "file");
    EXPECT_TRUE(test_tree_equal(src.get(), "{'a': 2}"));
}

TEST(BlockYDictTest, array_split_stops_at_the_first_gap)
{
    YRef<YDict> src = test_json_dict("{'0': 'a', '1.x': 'b', '1.y': 'c', '3': 'd', 'z': 'e'}");
    YList *list = nullptr;

    // Index 0 is a direct value; index 1 is gathered from '1.x' and '1.y' into a dictionary with
    // the prefix stripped. There is no index 2, so '3' stays in the source although it is a
    // number.
    ydict_array_split(src.get(), &list);
    YRef<YList> owner(list);
    EXPECT_TRUE(test_tree_equal(list, "['a', {'x': 'b', 'y': 'c'}]"));
    EXPECT_TRUE(test_tree_equal(src.get(), "{'3': 'd', 'z': 'e'}"));
}

TEST(BlockYDictTest, array_split_stops_at_an_index_with_both_forms)
{
    YRef<YDict> src = test_json_dict("{'0': 'a', '1': 'b', '1.x': 'c'}");
    YList *list = nullptr;

    // Index 1 exists both as a value and as a prefix, so it cannot be one element. The split ends
    // there and takes neither key.
    ydict_array_split(src.get(), &list);
    YRef<YList> owner(list);
    EXPECT_TRUE(test_tree_equal(list, "['a']"));
    EXPECT_TRUE(test_tree_equal(src.get(), "{'1': 'b', '1.x': 'c'}"));
}

// The result counts distinct indices, not keys: 'children.0.file' and 'children.0.driver' make one
// element. Keys outside the prefix are ignored, and no match gives 0. A non-index key under the
// prefix, an index in both forms or a list that does not begin at 0 gives -EINVAL.
TEST(BlockYDictTest, array_entries_counts_elements_under_a_prefix)
{
    const struct {
        const char *dict, *prefix;
        int result;
    } cases[] = {
        {"{'children.0.file': 'a', 'children.1': 'b'}", "children.", 2},
        {"{'children.0.file': 'a', 'children.1': 'b', 'children.foo': 1}", "children.",
         -EINVAL},
        {"{'children.0.file': 'a', 'children.0.driver': 'x', 'other': 1}", "children.", 1},
        {"{'children.0': 'a', 'children.0.x': 'b'}", "children.", -EINVAL},
        {"{'children.1': 'a'}", "children.", -EINVAL},
        {"{'x': 1}", "children.", 0},
        {"{'0': 'a', '1.b': 'c', '1.d': 'e'}", "", 2},
        {"{'0': 'a', 'b': 'c'}", "", -EINVAL},
    };
    for (const auto &c : cases) {
        YRef<YDict> dict = test_json_dict(c.dict);
        EXPECT_EQ(ydict_array_entries(dict.get(), c.prefix), c.result) << c.dict;
    }
}

// The dictionary is empty, so the death comes from the prefix alone and not from any key.
TEST(BlockYDictDeathTest, array_entries_prefix_must_end_with_a_dot)
{
    EXPECT_DEATH(
        {
            YRef<YDict> dict = test_json_dict("{}");
            ydict_array_entries(dict.get(), "children");
        },
        "subydict");
}

// Dots are paired from the left: 'a..b' is the single key 'a.b', while 'a...b' is an escaped dot
// followed by a separator, so 'a.' holds 'b'. List order comes from the indices, not from the
// order of the keys, which is why 'x.1.1' may be written first and still end up last.
TEST(BlockYDictTest, crumple_builds_nested_values)
{
    const struct {
        const char *flat, *nested;
    } cases[] = {
        {"{'a.b': 1, 'a.c': 2}", "{'a': {'b': 1, 'c': 2}}"},
        {"{'0': 'x', '1': 'y'}", "['x', 'y']"},
        {"{'a..b': 1}", "{'a.b': 1}"},
        {"{'a...b': 1}", "{'a.': {'b': 1}}"},
        {"{'a.0.b': 1, 'a.1': 2, 'c': {}}", "{'a': [{'b': 1}, 2], 'c': {}}"},
        {"{'x.1.1': 'd', 'x.1.0': 'c', 'x.0.0': 'a', 'x.0.1': 'b'}",
         "{'x': [['a', 'b'], ['c', 'd']]}"},
        {"{}", "{}"},
        {"{'a': []}", "{'a': []}"},
    };
    for (const auto &c : cases) {
        YRef<YDict> flat = test_json_dict(c.flat);
        Error *err = nullptr;
        YRef<YObject> nested(ydict_crumple(flat.get(), &err));
        EXPECT_EQ(take_error(err), TEST_NO_ERROR) << c.flat;
        EXPECT_TRUE(test_tree_equal(nested.get(), c.nested)) << c.flat;
        /* the source stays as it was */
        EXPECT_TRUE(test_tree_equal(flat.get(), c.flat));
    }
}

// A list needs as many elements as its largest index plus one, so '0' and '2' fail with 2 elements
// where 3 are needed. '01' and '1' both read as index 1: two elements with largest index 1 pass
// that count, and the gap shows only when index 0 is looked up.
TEST(BlockYDictTest, crumple_rejects_inconsistent_keys)
{
    const struct {
        const char *flat, *message;
    } cases[] = {
        /* a.b iterates before a, r before r.a */
        {"{'a': 1, 'a.b': 2}", "Cannot mix scalar and non-scalar keys"},
        {"{'r': 1, 'r.a': 2}", "Cannot mix scalar and non-scalar keys"},
        /* an empty dictionary of the source is not filled in, in either order */
        {"{'a': {}, 'a.b': 2}", "Cannot mix scalar and non-scalar keys"},
        {"{'r': {}, 'r.a': 2}", "Cannot mix scalar and non-scalar keys"},
        {"{'0': 1, 'x': 2}", "Cannot mix list and non-list keys"},
        {"{'0': 1, '2': 2}",
         "List indices are not contiguous, saw 2 elements but 2 largest index"},
        /* the largest index there is, with nothing to add to it */
        {"{'9223372036854775807': 1}",
         "List indices are not contiguous, saw 1 elements but 9223372036854775807 largest index"},
        {"{'01': 1, '1': 2}", "Missing list index 0"},
        {"{'a.0': 1, 'a.x': 2}", "Cannot mix list and non-list keys"},
        {"{'a': {'b': 1}}", "Value a is not flat"},
        {"{'a': [1]}", "Value a is not flat"},
    };
    for (const auto &c : cases) {
        YRef<YDict> flat = test_json_dict(c.flat);
        Error *err = nullptr;
        EXPECT_EQ(ydict_crumple(flat.get(), &err), nullptr) << c.flat;
        EXPECT_EQ(take_error(err), c.message) << c.flat;
        EXPECT_TRUE(test_tree_equal(flat.get(), c.flat));
    }
}

/* A flat dictionary of one key made of parts copies of part, holding 1. */
YRef<YDict> one_long_key(const std::string &part, size_t parts)
{
    std::string key = part;
    // The key starts with one part, so the loop adds parts - 1 separators: "k" with 3 parts gives
    // 'k.k.k'.
    for (size_t i = 1; i < parts; i++) {
        key += "." + part;
    }
    YRef<YDict> flat(ydict_new());
    ydict_put_int(flat.get(), key.c_str(), 1);
    return flat;
}

TEST(BlockYDictTest, crumple_nests_keys_up_to_the_depth_limit)
{
    YRef<YDict> flat = one_long_key("k", YDICT_MAX_KEY_PARTS);
    YRef<YObject> nested(ydict_crumple(flat.get(), &error_abort));

    size_t depth = 0;
    const YObject *at = nested.get();
    // Each part becomes one dictionary holding the single key 'k'. The cast yields null at the
    // integer, which ends the walk with at on the innermost value.
    while (const YDict *dict = yobject_to<YDict>(at)) {
        ASSERT_EQ(ydict_size(dict), 1u);
        at = ydict_get(dict, "k");
        depth++;
    }
    EXPECT_EQ(depth, (size_t)YDICT_MAX_KEY_PARTS);
    EXPECT_EQ(ynum_get_int(yobject_to<YNum>(at)), 1);

    /* Escaped dots are inside a part. */
    YRef<YDict> escaped = one_long_key("k..", YDICT_MAX_KEY_PARTS);
    // The joined key reads 'k...k...' and so on, about three dots per part. A limit on raw dots
    // would refuse it, so success shows that parts are counted after the escapes are resolved.
    YRef<YObject> with_dots(ydict_crumple(escaped.get(), &error_abort));
    EXPECT_NE(yobject_to<YDict>(with_dots.get()), nullptr);
}

// One part over the limit is the first length refused, the counterpart of the longest key accepted
// above.
TEST(BlockYDictTest, crumple_refuses_keys_past_the_depth_limit)
{
    /* The second is long enough to overflow the stack of a recursion per part. */
    for (size_t parts : {(size_t)YDICT_MAX_KEY_PARTS + 1, (size_t)100000}) {
        YRef<YDict> flat = one_long_key("k", parts);
        Error *err = nullptr;
        EXPECT_EQ(ydict_crumple(flat.get(), &err), nullptr) << parts;
        EXPECT_EQ(take_error(err), "Key nesting depth limit of 1024 parts exceeded") << parts;
    }
}

TEST(BlockYDictTest, crumple_holds_memory_linear_in_the_key_length)
{
    const size_t parts = YDICT_MAX_KEY_PARTS;
    YRef<YDict> flat = one_long_key(std::string(255, 'k'), parts);
    // A part is 255 characters and a dot, so 1024 parts make 262144 bytes, counting one dot more
    // than the key has.
    const int64_t key_length = parts * 256;
    // Created after the flat dictionary, so that building the long input key falls outside the
    // measured span.
    AllocationPeak peak;
    if (!peak.available()) {
        GTEST_SKIP() << "needs the sanitizer allocator's hooks";
    }

    // The bound checked below comes to 1 MiB for the key and 16 MiB for the dictionaries, 17 MiB
    // in all, far enough under the quadratic cost to tell the two apart.
    YRef<YObject> nested(ydict_crumple(flat.get(), &error_abort));
    /*
     * The tree itself takes a dictionary per part; a copy of the rest of
     * the key per part would take key_length * parts / 2 (128 MiB).
     */
    EXPECT_LT(peak.bytes(), 4 * key_length + 16 * 1024 * (int64_t)parts);
}

// The round trip holds because no key of this tree contains a dot or looks like an index. Its flat
// form has the keys 'a.b.0', 'a.b.1.c', 'a.d' and 'e'.
TEST(BlockYDictTest, flatten_then_crumple_gives_the_tree_back)
{
    const char *tree = "{'a': {'b': [1, {'c': 'x'}], 'd': true}, 'e': null}";
    YRef<YDict> dict = test_json_dict(tree);

    ydict_flatten(dict.get());
    YRef<YObject> back(ydict_crumple(dict.get(), &error_abort));
    EXPECT_TRUE(test_tree_equal(back.get(), tree));
}

TEST(BlockYDictTest, join_moves_entries_by_overwrite_flag)
{
    YRef<YDict> dest = test_json_dict("{'a': 1, 'b': 2}");
    YRef<YDict> src = test_json_dict("{'b': 3, 'c': 4}");

    // Without overwriting, the conflicting 'b' stays behind in the source and only 'c' moves. The
    // second join starts from that remainder, so it replaces 'b' and leaves the source empty.
    ydict_join(dest.get(), src.get(), false);
    EXPECT_TRUE(test_tree_equal(dest.get(), "{'a': 1, 'b': 2, 'c': 4}"));
    EXPECT_TRUE(test_tree_equal(src.get(), "{'b': 3}"));

    ydict_join(dest.get(), src.get(), true);
    EXPECT_TRUE(test_tree_equal(dest.get(), "{'a': 1, 'b': 3, 'c': 4}"));
    EXPECT_TRUE(test_tree_equal(src.get(), "{}"));
}

TEST(BlockYDictTest, rename_keys_follows_the_table_in_order)
{
    // The null pair ends the table. An entry whose old key is absent, like 'x' here, is skipped
    // without an error.
    const YDictRename renames[] = {{"a", "b"}, {"c", "d"}, {"x", "y"}, {nullptr, nullptr}};
    YRef<YDict> dict = test_json_dict("{'a': 1, 'c': 2, 'e': 3}");

    EXPECT_TRUE(ydict_rename_keys(dict.get(), renames, &error_abort));
    EXPECT_TRUE(test_tree_equal(dict.get(), "{'b': 1, 'd': 2, 'e': 3}"));
}

TEST(BlockYDictTest, rename_keys_refuses_both_spellings)
{
    const YDictRename renames[] = {{"x", "y"}, {"a", "b"}, {nullptr, nullptr}};
    YRef<YDict> dict = test_json_dict("{'x': 0, 'a': 1, 'b': 2}");
    Error *err = nullptr;

    // The target 'b' already exists when 'a' is due to become it, so the call fails and neither
    // value is overwritten.
    EXPECT_FALSE(ydict_rename_keys(dict.get(), renames, &err));
    EXPECT_EQ(take_error(err), "'b' and its alias 'a' can't be used at the same time");
    /* the rename before the failing one stays done */
    EXPECT_TRUE(test_tree_equal(dict.get(), "{'y': 0, 'a': 1, 'b': 2}"));
}

/* Reads a TestStruct out of a flat dictionary through the confused visitor. */
TestStruct *read_flat(YDict *flat, Error **errp)
{
    // The early return keeps errp from being passed on once it holds an error. The record does not
    // depend on the visitor, which is freed first; the caller releases it with
    // yapi_free_TestStruct. A failed visit leaves obj null, so the result alone tells success from
    // failure.
    Visitor *v = yobject_input_visitor_new_flat_confused(flat, errp);
    if (!v) {
        return nullptr;
    }
    TestStruct *obj = nullptr;
    visit_type_TestStruct(v, nullptr, &obj, errp);
    visit_free(v);
    return obj;
}

TEST(BlockYDictTest, flat_confused_reads_typed_and_string_scalars_alike)
{
    // Both texts describe the same record, so one set of checks serves them: 'on' reads as true,
    // '1k' as 1024 and '0x7' as 7.
    const char *flats[] = {
        "{'integer': 5, 'boolean': true, 'string': 's', 'ratio': 0.5, 'size': 1024,"
        " 'inner.integer': -1, 'inner.string': 'i', 'names.0': 'p', 'names.1': 'q',"
        " 'inners.0.integer': 7, 'inners.0.string': 'e'}",
        "{'integer': '5', 'boolean': 'on', 'string': 's', 'ratio': '0.5', 'size': '1k',"
        " 'inner.integer': '-1', 'inner.string': 'i', 'names.0': 'p', 'names.1': 'q',"
        " 'inners.0.integer': '0x7', 'inners.0.string': 'e'}",
    };
    for (const char *text : flats) {
        YRef<YDict> flat = test_json_dict(text);
        TestStruct *obj = read_flat(flat.get(), &error_abort);
        ASSERT_NE(obj, nullptr) << text;
        EXPECT_EQ(obj->integer, 5);
        EXPECT_TRUE(obj->boolean);
        EXPECT_EQ(obj->ratio, 0.5);
        EXPECT_EQ(obj->size, 1024u);
        EXPECT_EQ(obj->inner->integer, -1);
        EXPECT_STREQ(obj->names->next->value, "q");
        EXPECT_EQ(obj->inners->value->integer, 7);
        yapi_free_TestStruct(obj);
        /* the caller's dictionary keeps its typed values */
        EXPECT_TRUE(test_tree_equal(flat.get(), text));
    }
}

TEST(BlockYDictTest, flat_confused_turns_numbers_into_their_text)
{
    YRef<YDict> flat = test_json_dict("{'integer': 18446744073709551615, 'boolean': false,"
                                      " 'string': 's'}");
    Error *err = nullptr;

    /* the unsigned text is then too large for a signed member */
    EXPECT_EQ(read_flat(flat.get(), &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'integer' expects integer");
}

TEST(BlockYDictTest, flat_confused_reports_crumple_errors)
{
    YRef<YDict> flat = test_json_dict("{'inner': 1, 'inner.integer': 2}");
    Error *err = nullptr;

    // 'inner' is a scalar here while 'inner.integer' needs it to be a dictionary. The conflict is
    // found while the visitor is being created, so there is no visitor to free.
    EXPECT_EQ(yobject_input_visitor_new_flat_confused(flat.get(), &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot mix scalar and non-scalar keys");
}

} // namespace

} // namespace block_ydict_test
