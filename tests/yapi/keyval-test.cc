/*
 * key=value option text: parsing into nested dictionaries and lists (implied keys, doubled
 * commas, list indices, help items), the message for each kind of malformed text and for
 * over-long names, and merging parsed trees. Expected trees are written as JSON.
 */
#include "yapi/keyval.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/error.h"
#include "tests/support/yobject-json.h"

namespace keyval_test {

namespace {

TEST(KeyvalTest, parses_into_nested_dictionaries_and_lists)
{
    // A doubled comma is one literal comma and a single one ends the item, so 'a=x,,,b=,,' gives a
    // the value 'x,' and b the value ','. The first '=' splits an item, hence 'b=c' as a value,
    // and a repeated key keeps its last value. All-digit fragments make a list, in whatever order
    // the indices come.
    const struct {
        const char *text;
        const char *implied_key;
        const char *tree;
    } cases[] = {
        {"", nullptr, "{}"},
        {"a=1", nullptr, "{'a': '1'}"},
        {"a=1,b.c=2,b.d=3", nullptr, "{'a': '1', 'b': {'c': '2', 'd': '3'}}"},
        {"a=x,,y", nullptr, "{'a': 'x,y'}"},
        {"a=x,,,b=,,", nullptr, "{'a': 'x,', 'b': ','}"},
        {"a=", nullptr, "{'a': ''}"},
        {"a=1,", nullptr, "{'a': '1'}"},
        {"a=1,a=2", nullptr, "{'a': '2'}"},
        {"a=b=c", nullptr, "{'a': 'b=c'}"},
        {"a.0=x,a.1=y", nullptr, "{'a': ['x', 'y']}"},
        {"a.1=y,a.0=x", nullptr, "{'a': ['x', 'y']}"},
        {"a.0.b=1,a.0.c=2,a.1.b=3", nullptr, "{'a': [{'b': '1', 'c': '2'}, {'b': '3'}]}"},
        {"a.0.0=x,a.0.1=y", nullptr, "{'a': [['x', 'y']]}"},
        {"a.b0=x", nullptr, "{'a': {'b0': 'x'}}"},
        {"__org.x_y=1", nullptr, "{'__org.x_y': '1'}"},
        {"disk.img,format=raw", "file", "{'file': 'disk.img', 'format': 'raw'}"},
        {"format=raw,a=b", "file", "{'format': 'raw', 'a': 'b'}"},
        {"x.y", "file.name", "{'file': {'name': 'x.y'}}"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        YRef<YDict> dict(keyval_parse(c.text, c.implied_key, nullptr, &err));
        EXPECT_EQ(take_error(err), TEST_NO_ERROR) << c.text;
        EXPECT_TRUE(test_tree_equal(dict.get(), c.tree)) << c.text;
    }
}

TEST(KeyvalTest, rejects_malformed_text)
{
    // The messages also fix which error wins. A gap in a list is reported by the lowest absent
    // index, so 'a.0=x,a.2=y' names 'a.1'. The implied key covers the first item alone, which is
    // why 'x' in 'a=1,x,y' still needs an '='.
    const struct {
        const char *text;
        const char *implied_key;
        const char *message;
    } cases[] = {
        {"0=x", nullptr, "Invalid parameter '0'"},
        {"=x", nullptr, "Invalid parameter ''"},
        {",a=1", nullptr, "Invalid parameter ''"},
        {"a..b=1", nullptr, "Invalid parameter 'a..b'"},
        {"a.=1", nullptr, "Invalid parameter 'a.'"},
        {"a b=1", nullptr, "Invalid parameter 'a b'"},
        {"a.0x=1", nullptr, "Invalid parameter 'a.0x'"},
        {"a.1=y", nullptr, "Parameter 'a.0' missing"},
        {"a.0=x,a.2=y", nullptr, "Parameter 'a.1' missing"},
        {"a.b.1=y", nullptr, "Parameter 'a.b.0' missing"},
        {"a.0=x,a.b=y", nullptr, "Parameters 'a.*' used inconsistently"},
        {"a.0.0=x,a.0.b=y", nullptr, "Parameters 'a.0.*' used inconsistently"},
        {"a=1,a.b=2", nullptr, "Parameters 'a.*' used inconsistently"},
        {"a.b=2,a=1", nullptr, "Parameters 'a.*' used inconsistently"},
        {"a.b=2,a.b.c=1", nullptr, "Parameters 'a.b.*' used inconsistently"},
        {"disk.img,format=raw", nullptr, "Expected '=' after parameter 'disk.img'"},
        {"a=1,b", nullptr, "Expected '=' after parameter 'b'"},
        {"a=1,x,y", "file", "Expected '=' after parameter 'x'"},
        {"help", nullptr, "Help is not available for this option"},
        {"a=1,?", nullptr, "Help is not available for this option"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // The null help pointer leaves a help item nowhere to be reported, so the last two rows
        // fail as well. A failed parse returns null, so there is no tree to release.
        EXPECT_EQ(keyval_parse(c.text, c.implied_key, nullptr, &err), nullptr) << c.text;
        EXPECT_EQ(take_error(err), c.message) << c.text;
    }
}

TEST(KeyvalTest, fragment_length_limit)
{
    // 127 characters is the longest fragment accepted and 128 the first refused. The limit is per
    // fragment and not per key: 'x.' plus 127 letters makes a 129-character key that still parses.
    const std::string ok(127, 'a'), long_name(128, 'a');
    Error *err = nullptr;

    YRef<YDict> dict(keyval_parse((ok + "=1").c_str(), nullptr, nullptr, &error_abort));
    EXPECT_TRUE(ydict_haskey(dict.get(), ok.c_str()));
    dict.reset(keyval_parse(("x." + ok + "=1").c_str(), nullptr, nullptr, &error_abort));
    EXPECT_NE(dict, nullptr);

    // A key of one fragment is reported as a parameter. Further down the same name sits between
    // 'x.' and '.y', and the message calls it a fragment and quotes it without its neighbours.
    EXPECT_EQ(keyval_parse((long_name + "=1").c_str(), nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter '" + long_name + "' is too long");
    err = nullptr;
    EXPECT_EQ(keyval_parse(("x." + long_name + ".y=1").c_str(), nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Parameter fragment '" + long_name + "' is too long");
}

TEST(KeyvalTest, huge_list_index_cannot_complete_a_list)
{
    Error *err = nullptr;

    // The index is larger than 2^64 - 1 (18446744073709551615). It must not wrap round to a small
    // index and fill the gap: the list has element 0, so 1 is named as missing.
    EXPECT_EQ(keyval_parse("a.0=x,a.99999999999999999999=y", nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'a.1' missing");
}

TEST(KeyvalTest, help_items_set_the_flag)
{
    for (const char *text : {"help", "?", "a=1,help", "help,a=1", "?,a=1"}) {
        // Starts false so that a parse which leaves the flag alone is noticed. Even text made up
        // of nothing but a help item yields a dictionary, not null.
        bool help = false;
        YRef<YDict> dict(keyval_parse(text, nullptr, &help, &error_abort));
        ASSERT_NE(dict, nullptr) << text;
        EXPECT_TRUE(help) << text;
    }
    // Starts true, so the check below passes only if the parse clears the flag when it finds no
    // help item. Here 'help' is the value of a and counts as ordinary text.
    bool help = true;
    YRef<YDict> dict(keyval_parse("a=help", nullptr, &help, &error_abort));
    EXPECT_FALSE(help);
    EXPECT_TRUE(test_tree_equal(dict.get(), "{'a': 'help'}"));
}

TEST(KeyvalTest, bare_help_is_never_the_implied_value)
{
    Error *err = nullptr;

    /* a bare "help" is a help item, not the implied key's value */
    EXPECT_EQ(keyval_parse("help", "file", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Help is not available for this option");
}

TEST(KeyvalTest, parse_into_adds_to_an_existing_dictionary)
{
    YRef<YDict> dict(keyval_parse("a=1", nullptr, nullptr, &error_abort));

    // The call returns the dictionary it was given, not a new one. The later 'a=3' replaces the
    // old value 1, while b is created beside it.
    EXPECT_EQ(keyval_parse_into(dict.get(), "b.c=2,a=3", nullptr, nullptr, &error_abort),
              dict.get());
    EXPECT_TRUE(test_tree_equal(dict.get(), "{'a': '3', 'b': {'c': '2'}}"));
}

TEST(KeyvalTest, merge_combines_trees)
{
    // Lists are appended, dictionaries are merged key by key, and a string from src replaces the
    // one in dest. In the third row b stays '1', c changes from '2' to '3', and d and e are added.
    const struct {
        const char *dest, *src, *result;
    } cases[] = {
        {"{'a': ['0']}", "{'a': ['1']}", "{'a': ['0', '1']}"},
        {"{'a': 'x', 'b': 'y'}", "{'a': 'z'}", "{'a': 'z', 'b': 'y'}"},
        {"{'a': {'b': '1', 'c': '2'}}", "{'a': {'c': '3', 'd': '4'}, 'e': '5'}",
         "{'a': {'b': '1', 'c': '3', 'd': '4'}, 'e': '5'}"},
        {"{}", "{'a': [{'b': '1'}]}", "{'a': [{'b': '1'}]}"},
    };
    for (const auto &c : cases) {
        YRef<YDict> dest = test_json_dict(c.dest);
        YRef<YDict> src = test_json_dict(c.src);
        keyval_merge(dest.get(), src.get(), &error_abort);
        EXPECT_TRUE(test_tree_equal(dest.get(), c.result)) << c.dest << " + " << c.src;
    }
}

TEST(KeyvalTest, merge_stops_at_the_first_inconsistency)
{
    // The message gives the dotted path down to the clash. A list and a dictionary clash even when
    // the dictionary's key looks like an index, as '0' does in the last row.
    const struct {
        const char *dest, *src, *message;
    } cases[] = {
        {"{'a': {'b': '1'}}", "{'a': 'x'}", "Parameter 'a' used inconsistently"},
        {"{'a': {'b': '1'}}", "{'a': {'b': ['x']}}", "Parameter 'a.b' used inconsistently"},
        {"{'a': ['1']}", "{'a': {'0': '1'}}", "Parameter 'a' used inconsistently"},
    };
    for (const auto &c : cases) {
        YRef<YDict> dest = test_json_dict(c.dest);
        YRef<YDict> src = test_json_dict(c.src);
        Error *err = nullptr;
        keyval_merge(dest.get(), src.get(), &err);
        EXPECT_EQ(take_error(err), c.message) << c.dest << " + " << c.src;
        // In each row the clash is at the first value to be merged, so dest must come out as it
        // went in.
        EXPECT_TRUE(test_tree_equal(dest.get(), c.dest));
    }
}

} // namespace

} // namespace keyval_test
