/*
 * Option lists: parsing option text, typed getters and setters, sets and
 * their identifiers, dictionaries, list merging and printing.
 */
#include "util/yova-option.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/yova-option-ydict.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/program-name.h"
#include "util/error.h"
#include "util/yova-option-messages.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

namespace yova_option_test {

// One option of each type, some with default text and some without, so a getter can meet either
// case. The order matters: printing follows it, and a later test expects count at index 2. The
// empty last entry, with its null name, ends the table.
static const YovaOptDesc typed_desc[] = {
    {.name = "file", .type = YOVA_OPT_STRING, .help = "image file", .default_value = NULL},
    {.name = "ro", .type = YOVA_OPT_BOOL, .help = NULL, .default_value = NULL},
    {.name = "count", .type = YOVA_OPT_NUMBER, .help = "how many", .default_value = NULL},
    {.name = "size", .type = YOVA_OPT_SIZE, .help = "bytes", .default_value = "1M"},
    {.name = "cache", .type = YOVA_OPT_BOOL, .help = NULL, .default_value = "on"},
    {.name = "depth", .type = YOVA_OPT_NUMBER, .help = NULL, .default_value = "0x20"},
    {.name = "label", .type = YOVA_OPT_STRING, .help = NULL, .default_value = "x,y"},
    {},
};

// The implied name file receives a bare first item, but only when the parse call asks for
// abbreviation. The list is static, so sets parsed into it stay until they are deleted or the
// fixture resets the list.
static YovaOptsList typed_list = {
    .name = "typed",
    .implied_opt_name = "file",
    .merge_lists = false,
    .head = {},
    .desc = typed_desc,
};

/* Lists that accept any option: descriptors left out, or an empty table. */
static YovaOptsList any_list = {
    .name = "any",
    .implied_opt_name = NULL,
    .merge_lists = false,
};

// With merge_lists on, each parse without an error adds to the same unnamed set instead of
// creating a new one.
static YovaOptsList merged_list = {
    .name = "merged",
    .implied_opt_name = NULL,
    .merge_lists = true,
};

// Only the terminator: the table is there but describes nothing, which must behave like a null
// table.
static const YovaOptDesc no_desc[] = {{}};

// The null name also matters: it selects the nameless wording when help is printed.
static YovaOptsList empty_list = {
    .name = NULL,
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = no_desc,
};

// Neither default text parses as its own type. Creating a set does not notice; a getter does, once
// it falls back to the default of an unset option.
static const YovaOptDesc bad_default_desc[] = {
    {.name = "n", .type = YOVA_OPT_NUMBER, .help = NULL, .default_value = "many"},
    {.name = "b", .type = YOVA_OPT_BOOL, .help = NULL, .default_value = "maybe"},
    {},
};

// The fixture does not reset this list, so a test that creates a set here must delete it itself.
static YovaOptsList bad_default_list = {
    .name = "bad",
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = bad_default_desc,
};

/* What yova_opts_print writes for a set. */
static std::string printed(YovaOpts *opts, const char *sep)
{
    // The text is collected from standard output, because yova_opts_print writes there and returns
    // nothing to compare.
    CapturedOutput out(STDOUT_FILENO);
    yova_opts_print(opts, sep);
    return out.take();
}

/* Every option of a set as name=value, in insertion order. */
static std::vector<std::string> options_of(YovaOpts *opts)
{
    std::vector<std::string> v;
    YovaOpt *opt;
    // Reads the stored options directly, so unlike printed() it shows repeated names, leaves out
    // defaults and does not double commas: a value parsed from b,,c appears as b,c.
    YTAILQ_FOREACH (opt, &opts->head, next) {
        v.push_back(std::string(opt->name) + "=" + opt->str);
    }
    return v;
}

// Holds no data of its own; it is there for the cleanup after each test. The alias below gives the
// death tests the same cleanup under a separate suite name.
class YovaOption : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The lists are static and outlive a test. Sets left behind would make a later id=x a
        // duplicate, or make a lookup with a null id return an older set. Lists that a test
        // defines for itself are not covered here.
        for (YovaOptsList *list : {&typed_list, &any_list, &merged_list, &empty_list}) {
            yova_opts_reset(list);
        }
    }
};
using YovaOptionDeathTest = YovaOption;

TEST_F(YovaOption, doubled_commas_escape_a_comma)
{
    // A single comma ends an item and a doubled one stands for a comma in the value. So b,,c
    // becomes b,c, and the four commas after f= become two.
    YovaOpts *opts = yova_opts_parse(&any_list, "a=b,,c,d=e,f=,,,,", false, &error_abort);

    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"a=b,c", "d=e", "f=,,"}));
    // Printing doubles the commas again, so the output equals the text that was parsed.
    EXPECT_EQ(printed(opts, ","), "a=b,,c,d=e,f=,,,,");

    char *value = NULL;
    // The value ends at the first single comma, and the returned pointer stays on that comma, so
    // the caller has to step over it to reach the next item.
    const char *rest = get_opt_value("x,,y,z", &value);
    EXPECT_STREQ(value, "x,y");
    EXPECT_STREQ(rest, ",z");
    g_free(value);
    // Empty input still yields a string, not null, so it is freed like the one before.
    rest = get_opt_value("", &value);
    EXPECT_STREQ(value, "");
    EXPECT_STREQ(rest, "");
    g_free(value);
}

TEST_F(YovaOption, implied_name_only_with_abbreviation)
{
    // The third argument turns abbreviation on: the first item has no equals sign, so it becomes
    // the value of the list's implied name, file.
    YovaOpts *opts = yova_opts_parse(&typed_list, "disk.img,ro=on", true, &error_abort);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(yova_opt_get(opts, "file"), "disk.img");
    EXPECT_TRUE(yova_opt_get_bool(opts, "ro", false));

    /* Only the first item may be a bare value. */
    Error *err = NULL;
    // The second bare item is taken for an option name, and the table describes no b.img, so the
    // whole parse fails.
    EXPECT_EQ(yova_opts_parse(&typed_list, "a.img,b.img", true, &err), nullptr);
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'b.img'");

    /* Without abbreviation the bare item is a short-form boolean. */
    opts = yova_opts_parse(&any_list, "disk.img,format=raw", false, &error_abort);
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"disk.img=on", "format=raw"}));

    /* yova_opts_do_parse takes the implied name from its caller. */
    ASSERT_TRUE(yova_opts_do_parse(opts, "x,y=1", "first", &error_abort));
    EXPECT_EQ(options_of(opts),
              (std::vector<std::string>{"disk.img=on", "format=raw", "first=x", "y=1"}));
}

TEST_F(YovaOption, ids_are_taken_checked_and_unique)
{
    // The id item names the set wherever it stands in the text and is not kept as an option, so
    // only a=1 remains.
    YovaOpts *opts = yova_opts_parse(&any_list, "a=1,id=x", false, &error_abort);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(yova_opts_id(opts), "x");
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"a=1"}));
    EXPECT_EQ(yova_opts_find(&any_list, "x"), opts);
    // A null id matches only sets without an id. The one set here is called x, so nothing is
    // found.
    EXPECT_EQ(yova_opts_find(&any_list, NULL), nullptr);

    // The first case collides with the set x created above. In the others the id starts with a
    // digit or is empty, and neither is an identifier. The helper joins message and hint with a
    // bar.
    static const struct {
        const char *text;
        std::string msg;
    } cases[] = {
        {"id=x,b=2", "Duplicate ID 'x' for any"},
        {"id=1x",
         std::string("Parameter 'id' expects an identifier|") + YOVA_OPT_HINT_IDENTIFIER},
        {"id=,a=1",
         std::string("Parameter 'id' expects an identifier|") + YOVA_OPT_HINT_IDENTIFIER},
    };
    for (const auto &c : cases) {
        Error *err = NULL;
        EXPECT_EQ(yova_opts_parse(&any_list, c.text, false, &err), nullptr) << c.text;
        EXPECT_EQ(take_error_with_hint(err), c.msg) << c.text;
    }

    /* Sets without id are never duplicates; the first is found by a null id. */
    YovaOpts *a = yova_opts_parse(&any_list, "n=1", false, &error_abort);
    YovaOpts *b = yova_opts_parse(&any_list, "n=2", false, &error_abort);
    EXPECT_NE(a, b);
    EXPECT_EQ(yova_opts_find(&any_list, NULL), a);

    char *id = g_strdup("given");
    yova_opts_set_id(a, id);
    EXPECT_EQ(yova_opts_find(&any_list, "given"), a);
    // Now that a has an id, the null lookup passes over it and reaches b, the next set without
    // one.
    EXPECT_EQ(yova_opts_find(&any_list, NULL), b);
}

TEST_F(YovaOption, merge_lists_fill_one_set_and_refuse_ids)
{
    YovaOpts *first = yova_opts_parse(&merged_list, "a=1", false, &error_abort);
    YovaOpts *second = yova_opts_parse(&merged_list, "b=2", false, &error_abort);
    EXPECT_EQ(first, second);
    EXPECT_EQ(options_of(first), (std::vector<std::string>{"a=1", "b=2"}));

    Error *err = NULL;
    // The id is refused before the shared set is touched: c=3 is not added and the first set is
    // still there. An error in an option's value has a different result, as the next test shows.
    EXPECT_EQ(yova_opts_parse(&merged_list, "id=m,c=3", false, &err), nullptr);
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'id'");
    EXPECT_EQ(yova_opts_find(&merged_list, NULL), first);
}

TEST_F(YovaOption, failed_parse_deletes_the_set_even_a_merged_one)
{
    // A described number is needed here, since a list that accepts any option has no type for a
    // value to fail against.
    static const YovaOptDesc merged_typed_desc[] = {
        {.name = "n", .type = YOVA_OPT_NUMBER, .help = NULL, .default_value = NULL},
        {},
    };
    static YovaOptsList merged_typed = {
        .name = "mt",
        .implied_opt_name = NULL,
        .merge_lists = true,
        .head = {},
        .desc = merged_typed_desc,
    };
    Error *err = NULL;

    ASSERT_NE(yova_opts_parse(&merged_typed, "n=1", false, &error_abort), nullptr);
    // n=2 is accepted before n=x fails. The set is then deleted as a whole, so the n=1 from the
    // earlier, successful parse is lost too. This also leaves the local list empty, with nothing
    // to reset.
    EXPECT_EQ(yova_opts_parse(&merged_typed, "n=2,n=x", false, &err), nullptr);
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'n' expects a number");
    EXPECT_EQ(yova_opts_find(&merged_typed, NULL), nullptr);
}

TEST_F(YovaOption, short_form_booleans_warn_when_asked)
{
    // A leading no is cut off and turns the value to off: nofoo is stored as foo=off. For delay
    // the advice differs from what is stored: delay is kept as delay=on, while the warning
    // recommends nodelay=off, which has the same meaning under the other name.
    static const struct {
        const char *text;
        const char *option;
        const char *warning;
    } cases[] = {
        {"nofoo", "foo=off",
         "p: warning: short-form boolean option 'nofoo' deprecated\n"
         "Please use foo=off instead\n"},
        {"foo", "foo=on",
         "p: warning: short-form boolean option 'foo' deprecated\n"
         "Please use foo=on instead\n"},
        {"delay", "delay=on",
         "p: warning: short-form boolean option 'delay' deprecated\n"
         "Please use nodelay=off instead\n"},
        {"nodelay", "delay=off",
         "p: warning: short-form boolean option 'nodelay' deprecated\n"
         "Please use nodelay=on instead\n"},
        /* A help item of a list without descriptors is an ordinary option. */
        {"help", "help=on", ""},
        {"?", "?=on", ""},
    };
    // Reports start with the program name, so it is fixed to p to make the expected text
    // independent of the test binary.
    ScopedProgramName name("p");
    for (const auto &c : cases) {
        CapturedOutput err(STDERR_FILENO);
        YovaOpts *opts = yova_opts_parse_noisily(&any_list, c.text, false);
        EXPECT_EQ(err.take(), c.warning) << c.text;
        ASSERT_NE(opts, nullptr) << c.text;
        EXPECT_EQ(options_of(opts), (std::vector<std::string>{c.option}));
        // The two help items are also the only cases with an empty warning, so the empty text
        // doubles as the expected answer here.
        EXPECT_EQ(yova_opt_has_help_opt(opts), c.warning[0] == '\0') << c.text;
        yova_opts_del(opts);

        /* Quiet parsing gives the same option without a word. */
        CapturedOutput quiet(STDERR_FILENO);
        opts = yova_opts_parse(&any_list, c.text, false, &error_abort);
        EXPECT_EQ(quiet.take(), "");
        EXPECT_EQ(options_of(opts), (std::vector<std::string>{c.option}));
        yova_opts_del(opts);
    }
}

TEST_F(YovaOption, help_item_prints_the_lists_help)
{
    ScopedProgramName name("p");
    // The help item may come first, follow a valid option or precede an unknown one. In the last
    // case help is printed and bogus is not reported.
    for (const char *text : {"help", "ro=on,?", "help,bogus"}) {
        CapturedOutput out(STDOUT_FILENO);
        CapturedOutput err(STDERR_FILENO);
        // Null is returned for help as well as for an error, so a caller cannot tell them apart by
        // the result. The difference lies in the output: help goes to standard output and errors
        // go to standard error.
        EXPECT_EQ(yova_opts_parse_noisily(&typed_list, text, false), nullptr);
        EXPECT_EQ(err.take(), "") << text;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The cache line comes first because help is sorted by name.
        EXPECT_EQ(out.take().rfind("typed options:\n  cache=<bool (on/off)>\n", 0), 0u) << text;
        EXPECT_EQ(yova_opts_find(&typed_list, NULL), nullptr);
    }

    /* Other failures are reported. */
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(yova_opts_parse_noisily(&typed_list, "count=x", false), nullptr);
    EXPECT_EQ(err.take(), "p: Parameter 'count' expects a number\n");

    // Only a whole item counts: help as a value, or as part of a longer word, does not.
    static const struct {
        const char *text;
        bool help;
    } texts[] = {
        {"help", true},    {"a=1,?", true},   {"a=help", false},
        {"nohelp", false}, {"helpme", false}, {"", false},
    };
    for (const auto &t : texts) {
        EXPECT_EQ(has_help_option(t.text), t.help) << t.text;
    }
}

TEST_F(YovaOption, last_option_of_a_name_wins)
{
    // Both values of a name stay in the set, and lookups return the last: count gives 2 and file
    // gives b.
    YovaOpts *opts =
        yova_opts_parse(&typed_list, "count=1,count=2,file=a,file=b", false, &error_abort);
    EXPECT_STREQ(yova_opt_get(opts, "count"), "2");
    EXPECT_EQ(yova_opt_get_number(opts, "count", 7), 2u);
    EXPECT_STREQ(yova_opt_find(opts, "file")->str, "b");

    // Returns the last value, which the caller must free, and removes every option of that name.
    // If only the last were removed, the lookup below would find file=a.
    g_autofree char *file = yova_opt_get_del(opts, "file");
    EXPECT_STREQ(file, "b");
    EXPECT_EQ(yova_opt_find(opts, "file"), nullptr);
    EXPECT_EQ(yova_opt_get_number_del(opts, "count", 7), 2u);
    EXPECT_EQ(yova_opt_find(opts, "count"), nullptr);
    EXPECT_TRUE(options_of(opts).empty());

    /* Iteration goes forwards, filtered by name or not. */
    opts = yova_opts_parse(&any_list, "x=1,y=2,x=3", false, &error_abort);
    YovaOptIterator iter;
    std::vector<std::string> seen;
    // With a name, the iterator visits every option of that name, including those a later one
    // overrides: x gives 1 and then 3. The second pass, with a null name, adds 1, 2 and 3 to the
    // same vector.
    yova_opt_iter_init(&iter, opts, "x");
    while (const char *v = yova_opt_iter_next(&iter)) {
        seen.push_back(v);
    }
    yova_opt_iter_init(&iter, opts, NULL);
    while (const char *v = yova_opt_iter_next(&iter)) {
        seen.push_back(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", "1", "2", "3"}));
}

TEST_F(YovaOption, typed_values_parse_by_type)
{
    // Numbers follow the C prefixes, so 0x10 is 16 and 010 is 8, while size suffixes are powers of
    // 1024, so 4k is 4096. 16E is exactly 2^64, one more than 64 bits can hold. Booleans are case
    // sensitive: yes and n pass, On does not.
    static const struct {
        const char *text;
        uint64_t count, size;
        std::string msg;
    } cases[] = {
        {"count=0x10,size=1M", 16, 1048576, ""},
        {"count=010,size=4k", 8, 4096, ""},
        {"count=18446744073709551615,size=16E", UINT64_MAX, 0,
         "Value '16E' is out of range for parameter 'size'"},
        {"count=18446744073709551616", 0, 0,
         "Value '18446744073709551616' is too large for parameter 'count'"},
        {"count=12x", 0, 0, "Parameter 'count' expects a number"},
        {"count=", 0, 0, "Parameter 'count' expects a number"},
        {"size=1Q", 0, 0,
         std::string("Parameter 'size' expects a non-negative number below 2^64|") +
             YOVA_OPT_HINT_SIZE_SUFFIX},
        {"size=-1", 0, 0, "Value '-1' is out of range for parameter 'size'"},
        {"ro=yes,cache=n", 0, 0, ""},
        {"ro=On", 0, 0, "Parameter 'ro' expects 'on' or 'off'"},
        {"bogus=1", 0, 0, "Invalid parameter 'bogus'"},
    };
    for (const auto &c : cases) {
        Error *err = NULL;
        YovaOpts *opts = yova_opts_parse(&typed_list, c.text, false, &err);
        if (c.msg.empty()) {
            // The streamed text is evaluated only if the assertion fails, so the error is not
            // touched after a successful parse.
            ASSERT_NE(opts, nullptr) << c.text << ": " << take_error_with_hint(err);
            // A count of 0 marks a row where only the success of the parse is checked, as for
            // ro=yes,cache=n.
            if (c.count) {
                EXPECT_EQ(yova_opt_get_number(opts, "count", 0), c.count) << c.text;
                EXPECT_EQ(yova_opt_get_size(opts, "size", 0), c.size) << c.text;
            }
            yova_opts_del(opts);
        } else {
            EXPECT_EQ(opts, nullptr) << c.text;
            EXPECT_EQ(take_error_with_hint(err), c.msg) << c.text;
        }
    }
}

TEST_F(YovaOption, getters_fall_back_to_the_default_text_then_the_callers)
{
    YovaOpts *opts = yova_opts_parse(&typed_list, "ro=on", false, &error_abort);

    // size is not set, so its default text 1M is parsed to 1048576, which takes precedence over
    // the caller's 5. In the same way the depth text 0x20 gives 32.
    EXPECT_EQ(yova_opt_get_size(opts, "size", 5), 1048576u);
    EXPECT_EQ(yova_opt_get_number(opts, "depth", 5), 32u);
    EXPECT_TRUE(yova_opt_get_bool(opts, "cache", false));
    EXPECT_STREQ(yova_opt_get(opts, "label"), "x,y");
    // Nothing is stored under label, yet the call still returns the default text, as a string the
    // caller has to free.
    g_autofree char *label = yova_opt_get_del(opts, "label");
    EXPECT_STREQ(label, "x,y");

    // count has neither a value nor default text, so the caller's 5 is the last resort.
    EXPECT_EQ(yova_opt_get_number(opts, "count", 5), 5u);
    EXPECT_EQ(yova_opt_get(opts, "file"), nullptr);
    EXPECT_EQ(yova_opt_get_del(opts, "file"), nullptr);
    // Reads the stored on and removes it. As ro has no default text, the next read falls through
    // to the caller's false.
    EXPECT_TRUE(yova_opt_get_bool_del(opts, "ro", false));
    EXPECT_FALSE(yova_opt_get_bool(opts, "ro", false));
    EXPECT_EQ(yova_opt_get_size_del(opts, "size", 5), 1048576u);

    /* A null set yields the caller's default. */
    EXPECT_EQ(yova_opt_get(NULL, "x"), nullptr);
    EXPECT_EQ(yova_opt_get_del(NULL, "x"), nullptr);
    EXPECT_EQ(yova_opt_find(NULL, "x"), nullptr);
    EXPECT_TRUE(yova_opt_get_bool(NULL, "x", true));
    EXPECT_EQ(yova_opt_get_number(NULL, "x", 9), 9u);
    EXPECT_EQ(yova_opt_get_size_del(NULL, "x", 9), 9u);
    EXPECT_FALSE(yova_opt_has_help_opt(NULL));
}

TEST_F(YovaOption, setters_check_the_name_and_leave_the_set_alone_on_failure)
{
    YovaOpts *opts = yova_opts_create(&typed_list, NULL, false, &error_abort);
    Error *err = NULL;

    // The name is checked against the table and the value against its type before anything is
    // stored, so the set is still empty after all four failures.
    EXPECT_FALSE(yova_opt_set(opts, "bogus", "1", &err));
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'bogus'");
    EXPECT_FALSE(yova_opt_set(opts, "ro", "perhaps", &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'ro' expects 'on' or 'off'");
    EXPECT_FALSE(yova_opt_set_bool(opts, "bogus", true, &err));
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'bogus'");
    EXPECT_FALSE(yova_opt_set_number(opts, "bogus", 1, &err));
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'bogus'");
    EXPECT_TRUE(options_of(opts).empty());

    EXPECT_TRUE(yova_opt_set(opts, "file", "f", &error_abort));
    EXPECT_TRUE(yova_opt_set_bool(opts, "ro", false, &error_abort));
    // The number is stored as the text -5, but the getter returns an unsigned value, so it reads
    // back as 2^64 - 5.
    EXPECT_TRUE(yova_opt_set_number(opts, "count", -5, &error_abort));
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"file=f", "ro=off", "count=-5"}));
    EXPECT_FALSE(yova_opt_get_bool(opts, "ro", true));
    EXPECT_EQ(yova_opt_get_number(opts, "count", 0), (uint64_t)-5);

    // Removing single options with yova_opt_unset is only allowed on a list that accepts any
    // option, so the typed set cannot be used for this part.
    YovaOpts *any = yova_opts_create(&any_list, NULL, false, &error_abort);
    EXPECT_TRUE(yova_opt_set_bool(any, "b", true, &error_abort));
    EXPECT_TRUE(yova_opt_set(any, "b", "x", &error_abort));
    // Only the last option of the name is removed, so the earlier b=on shows again. Each call
    // returns 0 for a removal, and the third returns -1 because nothing is left.
    EXPECT_EQ(yova_opt_unset(any, "b"), 0);
    EXPECT_EQ(options_of(any), (std::vector<std::string>{"b=on"}));
    EXPECT_EQ(yova_opt_unset(any, "b"), 0);
    EXPECT_EQ(yova_opt_unset(any, "b"), -1);
}

TEST_F(YovaOption, foreach_walks_options_and_stops_at_a_result)
{
    YovaOpts *opts = yova_opts_parse(&any_list, "a=1,b=2,c=3", false, &error_abort);
    std::string seen;
    // The opaque pointer carries the string to fill. A result other than 0 ends the walk and
    // becomes the result of the whole call. The text is appended before the name is compared, so
    // b=2 is still recorded and c=3 is not.
    auto collect = [](void *opaque, const char *name, const char *value, Error **) -> int {
        std::string *s = static_cast<std::string *>(opaque);
        *s += std::string(name) + value;
        return strcmp(name, "b") == 0 ? 42 : 0;
    };

    EXPECT_EQ(yova_opt_foreach(opts, collect, &seen, NULL), 42);
    EXPECT_EQ(seen, "a1b2");
}

/* Reports, through its set's location, the value of option a; deletes sets named "del". */
static int report_set(void *opaque, YovaOpts *opts, Error **)
{
    int *calls = static_cast<int *>(opaque);
    (*calls)++;
    // This must come before the deletion below, because the value belongs to the set.
    error_report("a=%s", yova_opt_get(opts, "a"));
    // A set may have no id, so the null check has to precede the comparison.
    if (yova_opts_id(opts) && strcmp(yova_opts_id(opts), "stop") == 0) {
        return -7;
    }
    if (yova_opts_id(opts) && strcmp(yova_opts_id(opts), "del") == 0) {
        // The set being visited is deleted during the walk, which must therefore not depend on it
        // to reach the next one. The test confirms that a=2 is still visited.
        yova_opts_del(opts);
    }
    return 0;
}

TEST_F(YovaOption, sets_keep_their_location_for_later_reports)
{
    ScopedProgramName name("p");
    Location loc;

    // The pushed location is this local variable, so it has to be popped before the test returns.
    // Each parse below records in its set the location that is current at that moment.
    loc_push_none(&loc);
    loc_set_file("one.conf", 3);
    yova_opts_parse(&any_list, "id=del,a=1", false, &error_abort);
    loc_set_file("two.conf", 9);
    yova_opts_parse(&any_list, "a=2", false, &error_abort);
    loc_set_none();
    yova_opts_parse(&any_list, "id=stop,a=3", false, &error_abort);
    yova_opts_parse(&any_list, "a=4", false, &error_abort);
    // Popped before the walk, so any file name in the reports must come from the sets themselves.
    loc_pop(&loc);

    int calls = 0;
    CapturedOutput err(STDERR_FILENO);
    // The walk visits del, the unnamed a=2 and then stop, whose -7 ends it. Hence three calls and
    // no report of a=4. The report that follows has no file name, which shows that the earlier
    // location is back in place.
    EXPECT_EQ(yova_opts_foreach(&any_list, report_set, &calls, NULL), -7);
    error_report("after");
    EXPECT_EQ(err.take(), "p:one.conf:3: a=1\np:two.conf:9: a=2\np: a=3\np: after\n");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(yova_opts_find(&any_list, "del"), nullptr);

    // del was removed during the walk, so the first set without an id is now a=2 from two.conf.
    YovaOpts *opts = yova_opts_find(&any_list, NULL);
    ASSERT_NE(opts, nullptr);
    CapturedOutput again(STDERR_FILENO);
    loc_push_none(&loc);
    // This overwrites the current location with the one stored in the set. The push before it and
    // the pop after it keep the change from affecting later reports.
    yova_opts_loc_restore(opts);
    error_report("here");
    loc_pop(&loc);
    EXPECT_EQ(again.take(), "p:two.conf:9: here\n");
}

TEST_F(YovaOption, dictionaries_become_sets)
{
    // One entry for each kind of value. The id names the set, while null, a dictionary and a list
    // have no option text and are skipped, which leaves five options.
    YDict *dict = ydict_new();
    ydict_put_str(dict, "id", "d0");
    ydict_put_str(dict, "file", "a,b");
    ydict_put_int(dict, "count", -3);
    ydict_put_obj(dict, "size", YOBJECT(ynum_from_uint(UINT64_MAX)));
    // Written with 17 significant digits, enough for the text to read back as the same double.
    ydict_put_obj(dict, "depth", YOBJECT(ynum_from_double(0.1)));
    ydict_put_bool(dict, "ro", true);
    ydict_put_null(dict, "label");
    ydict_put_obj(dict, "cache", YOBJECT(ydict_new()));
    ydict_put_obj(dict, "x", YOBJECT(ylist_new()));

    YovaOpts *opts = yova_opts_from_ydict(&any_list, dict, &error_abort);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(yova_opts_id(opts), "d0");
    // A dictionary value is stored as it is, without option parsing, so its single comma does not
    // split it.
    EXPECT_STREQ(yova_opt_get(opts, "file"), "a,b");
    EXPECT_STREQ(yova_opt_get(opts, "count"), "-3");
    EXPECT_STREQ(yova_opt_get(opts, "size"), "18446744073709551615");
    EXPECT_STREQ(yova_opt_get(opts, "depth"), "0.10000000000000001");
    EXPECT_STREQ(yova_opt_get(opts, "ro"), "on");
    EXPECT_EQ(options_of(opts).size(), 5u);

    ydict_unref(dict);

    /* A failing entry deletes the set. */
    Error *err = NULL;
    dict = ydict_new();
    ydict_put_str(dict, "file", "f");
    ydict_put_str(dict, "bogus", "1");
    EXPECT_EQ(yova_opts_from_ydict(&typed_list, dict, &err), nullptr);
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'bogus'");
    EXPECT_EQ(yova_opts_find(&typed_list, NULL), nullptr);
    ydict_unref(dict);

    /* And back: the id first, a later option replacing an earlier one. */
    YovaOpts *back = yova_opts_parse(&any_list, "id=r,a=1,b=2,a=3", false, &error_abort);
    // A null target makes the call create a new dictionary. The three entries are the id, a and b,
    // since the two values of a share one key.
    YDict *out = yova_opts_to_ydict(back, NULL);
    EXPECT_EQ(ydict_size(out), 3u);
    EXPECT_STREQ(ydict_get_str(out, "id"), "r");
    EXPECT_STREQ(ydict_get_str(out, "a"), "3");
    EXPECT_STREQ(ydict_get_str(out, "b"), "2");
    ydict_unref(out);
}

TEST_F(YovaOption, absorbing_takes_only_described_entries)
{
    YDict *dict = ydict_new();
    ydict_put_str(dict, "file", "f");
    ydict_put_int(dict, "count", 4);
    ydict_put_obj(dict, "label", YOBJECT(ydict_new()));
    ydict_put_str(dict, "other", "stays");
    ydict_put_str(dict, "id", "stays-too");

    YovaOpts *opts = yova_opts_create(&typed_list, NULL, false, &error_abort);
    // Entries the table describes move into the set and leave the dictionary. The id is not
    // described here, so it stays behind together with other.
    ASSERT_TRUE(yova_opts_absorb_ydict(opts, dict, &error_abort));
    EXPECT_EQ(yova_opt_get_number(opts, "count", 0), 4u);
    EXPECT_STREQ(yova_opt_get(opts, "file"), "f");
    /* The described entry of a type without option form went too. */
    EXPECT_EQ(ydict_size(dict), 2u);
    EXPECT_TRUE(ydict_haskey(dict, "other"));
    EXPECT_TRUE(ydict_haskey(dict, "id"));

    ydict_put_str(dict, "ro", "sometimes");
    Error *err = NULL;
    EXPECT_FALSE(yova_opts_absorb_ydict(opts, dict, &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'ro' expects 'on' or 'off'");
    // The entry that failed remains in the dictionary; only accepted ones are taken out.
    EXPECT_TRUE(ydict_haskey(dict, "ro"));

    /* A list without descriptors takes everything but the id. */
    YovaOpts *any = yova_opts_create(&any_list, NULL, false, &error_abort);
    ASSERT_TRUE(yova_opts_absorb_ydict(any, dict, &error_abort));
    // All three remaining entries leave the dictionary, but the id does not become an option, so
    // the set holds two. The value sometimes is accepted for ro because this list has no types to
    // check.
    EXPECT_EQ(ydict_size(dict), 0u);
    EXPECT_EQ(options_of(any).size(), 2u);
    ydict_unref(dict);
}

TEST_F(YovaOption, filtered_conversion_moves_only_described_options)
{
    YovaOpts *opts =
        yova_opts_parse(&any_list, "file=f,x=1,count=2,file=g", false, &error_abort);
    YDict *into = ydict_new();
    ydict_put_str(into, "keep", "k");

    // The last argument removes the converted options from the set, both values of file included.
    // The result is the dictionary passed in, so one unref releases it. Its three entries are
    // keep, file and count.
    YDict *out = yova_opts_to_ydict_filtered(opts, into, &typed_list, true);
    EXPECT_EQ(out, into);
    EXPECT_EQ(ydict_size(out), 3u);
    EXPECT_STREQ(ydict_get_str(out, "file"), "g");
    EXPECT_STREQ(ydict_get_str(out, "count"), "2");
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"x=1"}));
    ydict_unref(out);

    /* A filter list without descriptors takes nothing. */
    out = yova_opts_to_ydict_filtered(opts, NULL, &empty_list, true);
    EXPECT_EQ(ydict_size(out), 0u);
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"x=1"}));
    ydict_unref(out);
}

TEST_F(YovaOption, validation_against_a_table)
{
    static const YovaOptDesc table[] = {
        {.name = "n", .type = YOVA_OPT_NUMBER, .help = NULL, .default_value = NULL},
        {.name = "s", .type = YOVA_OPT_STRING, .help = NULL, .default_value = NULL},
        {},
    };
    YovaOpts *opts = yova_opts_parse(&any_list, "n=0x10,s=x", false, &error_abort);
    // The set comes from a list without descriptors, so its options have no type at first.
    // Validation attaches the table's descriptors, and only then may the typed getter below be
    // used.
    ASSERT_TRUE(yova_opts_validate(opts, table, &error_abort));
    EXPECT_EQ(yova_opt_get_number(opts, "n", 0), 16u);

    Error *err = NULL;
    opts = yova_opts_parse(&any_list, "s=x,z=1", false, &error_abort);
    EXPECT_FALSE(yova_opts_validate(opts, table, &err));
    EXPECT_EQ(take_error_with_hint(err), "Invalid parameter 'z'");
    opts = yova_opts_parse(&any_list, "n=ten", false, &error_abort);
    EXPECT_FALSE(yova_opts_validate(opts, table, &err));
    EXPECT_EQ(take_error_with_hint(err), "Parameter 'n' expects a number");
}

TEST_F(YovaOption, appending_lists_keeps_the_first_descriptor_of_a_name)
{
    // count appears again with another type, to show which descriptor is kept when names collide.
    static const YovaOptDesc extra_desc[] = {
        {.name = "count", .type = YOVA_OPT_STRING, .help = "other", .default_value = NULL},
        {.name = "more", .type = YOVA_OPT_BOOL, .help = NULL, .default_value = NULL},
        {},
    };
    static YovaOptsList extra = {
        .name = "extra",
        .implied_opt_name = NULL,
        .merge_lists = false,
        .head = {},
        .desc = extra_desc,
    };
    YovaOptsList *list = yova_opts_append(NULL, NULL);
    EXPECT_EQ(list, nullptr);
    // The result is a separate list: its name is null although typed_list has one, and the test
    // frees it at the end.
    list = yova_opts_append(list, &typed_list);
    list = yova_opts_append(list, &extra);
    list = yova_opts_append(list, NULL);

    EXPECT_EQ(list->name, nullptr);
    EXPECT_EQ(list->implied_opt_name, nullptr);
    EXPECT_FALSE(list->merge_lists);
    std::vector<std::string> names;
    for (const YovaOptDesc *d = list->desc; d->name; d++) {
        names.push_back(d->name);
    }
    // All seven names of typed_list in their order, then only more, because the second count was
    // dropped.
    EXPECT_EQ(names, (std::vector<std::string>{"file", "ro", "count", "size", "cache", "depth",
                                               "label", "more"}));
    EXPECT_EQ(list->desc[2].type, YOVA_OPT_NUMBER);

    /* The result is a list like any other. */
    YovaOpts *opts = yova_opts_parse(list, "more=on,count=3", false, &error_abort);
    EXPECT_TRUE(yova_opt_get_bool(opts, "more", false));
    EXPECT_EQ(yova_opt_get_number(opts, "count", 0), 3u);
    // The fixture does not know this list, so the set parsed into it has to be removed here before
    // the list is freed.
    yova_opts_reset(list);
    yova_opts_free(list);
}

TEST_F(YovaOption, lists_accept_any_option_whether_descriptors_are_left_out_or_empty)
{
    for (YovaOptsList *list : {&any_list, &empty_list}) {
        YovaOpts *opts = yova_opts_parse(list, "a=1,b=x,,y", false, &error_abort);
        EXPECT_EQ(options_of(opts), (std::vector<std::string>{"a=1", "b=x,y"}));
        // Without a table there is nothing to point to, so an option of such a list has a null
        // descriptor.
        EXPECT_EQ(YTAILQ_FIRST(&opts->head)->desc, nullptr);
        EXPECT_EQ(yova_opt_unset(opts, "a"), 0);
        EXPECT_EQ(printed(opts, ","), "b=x,,y");
    }

    /* Appended, they add no descriptors: the result accepts any option too. */
    YovaOptsList *list = yova_opts_append(yova_opts_append(NULL, &any_list), &empty_list);
    // The result has a table with just the terminator instead of a null pointer, so code that
    // walks the descriptors can do so without a check.
    ASSERT_NE(list->desc, nullptr);
    EXPECT_EQ(list->desc[0].name, nullptr);
    YovaOpts *opts = yova_opts_parse(list, "z=9", false, &error_abort);
    EXPECT_EQ(options_of(opts), (std::vector<std::string>{"z=9"}));
    yova_opts_reset(list);
    yova_opts_free(list);
}

TEST_F(YovaOption, printing_follows_the_table_with_defaults)
{
    YovaOpts *opts = yova_opts_parse(&typed_list,
                                     "id=p1,count=18446744073709551615,file=a,,b,"
                                     "ro=yes,size=2k",
                                     false, &error_abort);
    // The id comes first, then the table's order, not that of the text. Numbers print signed, so
    // 2^64 - 1 shows as -1, and 2k is written out as 2048. Other values and defaults keep their
    // text, as with yes and 0x20, with commas doubled.
    EXPECT_EQ(printed(opts, " "),
              "id=p1 file=a,,b ro=yes count=-1 size=2048 cache=on depth=0x20 label=x,,y");

    YovaOpts *plain = yova_opts_parse(&typed_list, "", false, &error_abort);
    // An option with neither a value nor a default, such as file, is left out altogether.
    EXPECT_EQ(printed(plain, ","), "size=1M,cache=on,depth=0x20,label=x,,y");
}

TEST_F(YovaOption, sizes_of_8_eib_and_more_print_and_parse_back_unsigned)
{
    // 8E is 2^63, one more than a signed 64-bit number can hold, so printing it as signed would
    // give a negative size.
    YovaOpts *parsed = yova_opts_parse(&typed_list, "size=8E", false, &error_abort);
    EXPECT_EQ(printed(parsed, ","), "size=9223372036854775808,cache=on,depth=0x20,label=x,,y");

    /* Set as a number (as image creation stores its size), the text is unsigned too. */
    YovaOpts *set = yova_opts_create(&typed_list, nullptr, false, &error_abort);
    // The setter takes a signed number. INT64_MIN has the same bits as 2^63, and because size is
    // described as a size, the stored text is 9223372036854775808. count is a plain number, so its
    // -1 stays signed.
    ASSERT_TRUE(yova_opt_set_number(set, "size", INT64_MIN, &error_abort));
    ASSERT_TRUE(yova_opt_set_number(set, "count", -1, &error_abort));
    EXPECT_EQ(options_of(set),
              (std::vector<std::string>{"size=9223372036854775808", "count=-1"}));
    EXPECT_EQ(printed(set, ","),
              "count=-1,size=9223372036854775808,cache=on,depth=0x20,label=x,,y");

    /* The text parses back into the same size. */
    YovaOpts *again = yova_opts_create(&typed_list, nullptr, false, &error_abort);
    // Skipping five characters drops the leading size= and leaves only the digits. The temporary
    // string lives until the call has returned.
    ASSERT_TRUE(
        yova_opt_set(again, "size", options_of(set)[0].substr(5).c_str(), &error_abort));
    EXPECT_EQ(yova_opt_get_size(again, "size", 0), (uint64_t)1 << 63);
}

TEST_F(YovaOption, help_lines_are_padded_and_sorted)
{
    CapturedOutput out(STDOUT_FILENO);
    yova_opts_print_help(&typed_list, false);
    // With its two leading spaces, the part before the help text is padded to 24 columns:
    // count=<num> takes 13 and gets 11 more. A line without help text gets no padding.
    EXPECT_EQ(out.take(), "  cache=<bool (on/off)>\n"
                          "  count=<num>            - how many\n"
                          "  depth=<num>\n"
                          "  file=<str>             - image file\n"
                          "  label=<str>\n"
                          "  ro=<bool (on/off)>\n"
                          "  size=<size>            - bytes\n");

    // The names cover three widths: one below 24 columns, one that reaches it exactly with indent
    // and type, and one beyond it, which pushes its help text to the right instead of being cut.
    static const YovaOptDesc wide_desc[] = {
        {.name = "x", .type = YOVA_OPT_SIZE, .help = "h", .default_value = NULL},
        {.name = "longer-name", .type = YOVA_OPT_BOOL, .help = "h2", .default_value = NULL},
        {.name = "exactly-24-chars",
         .type = YOVA_OPT_NUMBER,
         .help = "h3",
         .default_value = NULL},
        {},
    };
    static YovaOptsList wide = {
        .name = NULL,
        .implied_opt_name = NULL,
        .merge_lists = false,
        .head = {},
        .desc = wide_desc,
    };
    CapturedOutput out2(STDOUT_FILENO);
    // The second argument asks for a heading. This list has no name, so the heading is just
    // Options, where the typed list prints typed options.
    yova_opts_print_help(&wide, true);
    EXPECT_EQ(out2.take(), "Options:\n"
                           "  exactly-24-chars=<num> - h3\n"
                           "  longer-name=<bool (on/off)> - h2\n"
                           "  x=<size>               - h\n");

    CapturedOutput out3(STDOUT_FILENO);
    yova_opts_print_help(&any_list, false);
    yova_opts_print_help(&empty_list, false);
    EXPECT_EQ(out3.take(), "There are no options for any.\nNo options available.\n");
}

TEST_F(YovaOptionDeathTest, broken_contracts_stop_the_program)
{
    YovaOpts *typed = yova_opts_parse(&typed_list, "ro=on,count=1", false, &error_abort);
    YovaOpts *any = yova_opts_parse(&any_list, "ro=on", false, &error_abort);
    YovaOpts *bad = yova_opts_create(&bad_default_list, NULL, false, &error_abort);

    // Each death check runs its statement in a child process, so the sets here remain usable for
    // the next one. The pattern is matched against what the child writes to standard error. A
    // typed getter insists on a descriptor of its own type.
    EXPECT_DEATH(yova_opt_get_number(typed, "ro", 0), "desc");
    EXPECT_DEATH(yova_opt_get_bool(typed, "count", false), "desc");
    // The stored text on would be a valid boolean, but an option of this list has no descriptor,
    // and the getter does not guess a type.
    EXPECT_DEATH(yova_opt_get_bool(any, "ro", false), "desc");
    // n is not set, so the getter turns to the default text many. A default that does not parse
    // ends the program instead of giving way to the caller's 0.
    EXPECT_DEATH(yova_opt_get_number(bad, "n", 0), "expects a number");
    EXPECT_DEATH(yova_opt_get_bool(bad, "b", false), "expects 'on' or 'off'");
    EXPECT_DEATH(yova_opt_unset(typed, "ro"), "opts_accepts_any");
    EXPECT_DEATH(yova_opts_validate(typed, typed_list.desc, NULL), "opts_accepts_any");
    // Abbreviation needs a list with an implied name, since a bare first item would otherwise have
    // no option to go to.
    EXPECT_DEATH(yova_opts_parse(&any_list, "x", true, NULL), "implied_opt_name");
    // On a list that does not merge, an id may only be given together with the request to fail if
    // it already exists.
    EXPECT_DEATH(yova_opts_create(&any_list, "someid", false, NULL), "fail_if_exists");
    YovaOpts *named = yova_opts_parse(&any_list, "id=named", false, &error_abort);
    // An id can be set only once: a set that already has one rejects a further call, even with
    // null.
    EXPECT_DEATH(yova_opts_set_id(named, NULL), "!opts->id");
    // Needed because the fixture's cleanup does not include bad_default_list.
    yova_opts_del(bad);
}

} // namespace yova_option_test
