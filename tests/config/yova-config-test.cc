/*
 * Configuration groups and files: the group registry, the file reader and
 * the dictionary form.
 *
 * The global registry only grows, so tests that register groups run in a
 * child process.
 */
#include "config/yova-config.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/program-name.h"
#include "tests/support/temp-dir.h"
#include "util/error.h"
#include "yobject/ydict.h"
#include "yobject/ystring.h"

namespace yova_config_test {

// Setting an option that is not in this table fails, which the cases with "bogus" rely on. The
// type of "ro" is what makes its text "on" or "off" readable through yova_opt_get_bool. The empty
// entry ends the table.
static const YovaOptDesc drive_desc[] = {
    {.name = "file", .type = YOVA_OPT_STRING},
    {.name = "format", .type = YOVA_OPT_STRING},
    {.name = "ro", .type = YOVA_OPT_BOOL},
    {},
};
// Not const, because the sets that parsing makes are kept in the list itself. All tests share the
// three lists, so sets from one test would still be there in the next if the fixture did not reset
// them.
static YovaOptsList drive_list = {.name = "drive", .desc = drive_desc};

// "a" is a number, so "0x2" is accepted and "ten" is refused when the option is set.
static const YovaOptDesc g_desc[] = {
    {.name = "a", .type = YOVA_OPT_NUMBER},
    {.name = "x", .type = YOVA_OPT_STRING},
    {},
};
static YovaOptsList g_list = {.name = "g", .desc = g_desc};

static const YovaOptDesc machine_desc[] = {{.name = "type", .type = YOVA_OPT_STRING}, {}};
// With merge_lists the group holds a single set without an id: later settings go into that same
// set, and a section that brings an id, by its header or by an index, fails with "Invalid
// parameter 'id'".
static YovaOptsList machine_list = {
    .name = "machine", .merge_lists = true, .desc = machine_desc};

// The NULL ends the array; TearDown walks up to it. The order matters too: drive comes before g,
// and dictionary_stops_at_the_first_failing_group expects a failure in drive to leave the entries
// of g untouched.
static YovaOptsList *test_lists[] = {&drive_list, &g_list, &machine_list, NULL};

/* A dictionary's entries as sorted key=value texts. */
static std::vector<std::string> entries_of(const YDict *d)
{
    std::vector<std::string> v;
    for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
        // A value that is not a string converts to a null pointer and is shown as "?", so an
        // unexpected type fails the comparison and not the process.
        const YString *s = yobject_to<YString>(ydict_entry_value(e));
        v.push_back(std::string(ydict_entry_key(e)) + "=" + (s ? ystring_get_str(s) : "?"));
    }
    // Sorting makes the result independent of the dictionary's own order, so tests can compare
    // with a fixed list.
    std::sort(v.begin(), v.end());
    return v;
}

/* Every option of a set as name=value, sorted: dictionaries set them in bucket order. */
static std::vector<std::string> options_of(YovaOpts *opts)
{
    std::vector<std::string> v;
    YovaOpt *opt;
    YTAILQ_FOREACH (opt, &opts->head, next) {
        // This is the text of the option as it was given, not its parsed value: a number set as
        // "0x2" shows as "a=0x2".
        v.push_back(std::string(opt->name) + "=" + opt->str);
    }
    std::sort(v.begin(), v.end());
    return v;
}

/* Records each section handed over; fails for the group named "fail". */
struct Recorder {
    // One text per section in the order of the handler calls, such as "[drive] file=a.img
    // format=raw id=first". The id of a header arrives as an ordinary "id" entry and is sorted in
    // with the others.
    std::vector<std::string> sections;
};

static void record_section(const char *group, YDict *ydict, void *opaque, Error **errp)
{
    Recorder *r = static_cast<Recorder *>(opaque);
    std::string s = std::string("[") + group + "]";
    for (const auto &e : entries_of(ydict)) {
        s += " " + e;
    }
    // Stored before the check for "fail", so a section whose handler fails is still listed and the
    // tests can see at which call the reader stopped.
    r->sections.push_back(s);
    if (strcmp(group, "fail") == 0) {
        // The handler returns nothing, so setting errp is its only way to report failure; the
        // reader then returns -EINVAL.
        error_setg(errp, "handler failed");
    }
}

// What one read gave: ret is the number of sections or a negative errno, and msg is TEST_NO_ERROR
// when no error was set.
struct ParseResult {
    int ret;
    std::string msg;
    std::vector<std::string> sections;
};

static ParseResult parse_text(const char *text)
{
    Recorder rec;
    Error *err = NULL;
    // The stream is opened for reading only, so casting away const is harmless. The length leaves
    // out the final NUL, so a text without a newline at its end tests a last line that just stops.
    FILE *fp = fmemopen((void *)text, strlen(text), "r");
    int ret = yova_config_foreach(fp, record_section, &rec, "t.conf", &err);
    fclose(fp);
    return ParseResult{ret, take_error(err), rec.sections};
}

class YovaConfig : public ::testing::Test {
protected:
    // Also called directly by tests that loop over a table of cases, so it has to work any number
    // of times within one test, including on lists that are already empty.
    void TearDown() override
    {
        for (YovaOptsList **l = test_lists; *l; l++) {
            yova_opts_reset(*l);
        }
    }
};
using YovaConfigDeathTest = YovaConfig;

TEST_F(YovaConfig, file_syntax)
{
    // A section is handed over only when the next header or the end of the file is reached. That
    // is why "bogus line" under [a] leaves no section recorded, although [a] and its entry were
    // valid. An empty line is skipped but a line of blanks is a parse error, a blank is needed
    // before "=", the value must be quoted, and the last of two equal keys wins.
    static const struct {
        const char *text;
        int ret;
        const char *msg;
        std::vector<std::string> sections;
    } cases[] = {
        {"[drive \"first\"]\nfile = \"a.img\"\nformat = \"raw\"\n",
         1,
         TEST_NO_ERROR,
         {"[drive] file=a.img format=raw id=first"}},
        {"[drive]\n\n# comment\n  file  =   \"x y\"  trailing text\n",
         1,
         TEST_NO_ERROR,
         {"[drive] file=x y"}},
        {"[a]\nk = \"1\"\nk = \"2\"\n[b \"i\"]\n[c]\nempty = \"\"",
         3,
         TEST_NO_ERROR,
         {"[a] k=2", "[b] id=i", "[c] empty="}},
        {"# only comments\n\n", 0, TEST_NO_ERROR, {}},
        {"", 0, TEST_NO_ERROR, {}},
        {"file = \"a.img\"\n[drive]\n", -EINVAL, "no group defined", {}},
        {"[drive]\nfile = a.img\n", -EINVAL, "parse error", {}},
        {"[drive]\nfile= \"a.img\"\n", -EINVAL, "parse error", {}},
        {"[drive]\n   \n", -EINVAL, "parse error", {}},
        {"[drive]\n\tfile = \"a\"\n", 1, TEST_NO_ERROR, {"[drive] file=a"}},
        {"[]\n", -EINVAL, "parse error", {}},
        {"[a]\nk = \"1\"\nbogus line\n[b]\n", -EINVAL, "parse error", {}},
        /* A failing handler stops the file at the next header, or at its end. */
        {"[fail]\nk = \"1\"\n[b]\nk = \"2\"\n", -EINVAL, "handler failed", {"[fail] k=1"}},
        {"[a]\n[fail]\n", -EINVAL, "handler failed", {"[a]", "[fail]"}},
    };
    for (const auto &c : cases) {
        ParseResult r = parse_text(c.text);
        EXPECT_EQ(r.ret, c.ret) << c.text;
        EXPECT_EQ(r.msg, c.msg) << c.text;
        EXPECT_EQ(r.sections, c.sections) << c.text;
    }
}

TEST_F(YovaConfig, long_lines_continue_as_the_next_line)
{
    /* A value of 1023 characters is the longest a line can carry. */
    std::string value(1000, 'v');
    // With key, quotes and newline the line has 5 + 1000 + 2 = 1007 characters and is read whole.
    // The one below has 1107 and is split.
    std::string text = "[g]\nk = \"" + value + "\"\n";
    ParseResult r = parse_text(text.c_str());
    EXPECT_EQ(r.ret, 1);
    ASSERT_EQ(r.sections.size(), 1u);
    EXPECT_EQ(r.sections[0], "[g] k=" + value);

    /* Past the buffer, the rest of the line is read as a line of its own. */
    text = "[g]\nk = \"" + std::string(1100, 'v') + "\"\n";
    r = parse_text(text.c_str());
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(r.msg, "parse error");
}

/* Reports, from inside the handler, where the reader is. */
static void report_section(const char *group, YDict *, void *, Error **)
{
    // The text names no position; the file and line in the output come from the location the
    // reader has set at that moment.
    error_report("section %s", group);
}

TEST_F(YovaConfig, reports_while_reading_carry_the_file_and_line)
{
    ScopedProgramName name("p");
    const char *text = "[a]\nk = \"1\"\n\n[b]\nk = \"2\"\nj = \"3\"\n";
    FILE *fp = fmemopen((void *)text, strlen(text), "r");

    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(yova_config_foreach(fp, report_section, NULL, "t.conf", &error_abort), 2);
    // Shows that the reader takes its location away again when it returns: this message has only
    // the program name.
    error_report("after");
    fclose(fp);
    EXPECT_EQ(err.take(), "p:t.conf:2: section a\np:t.conf:6: section b\np: after\n");
}

TEST_F(YovaConfigDeathTest, fatal_parse_errors_name_the_file_and_line)
{
    ScopedProgramName name("p");
    const char *text = "[a]\nk = \"1\"\nbroken\n";

    EXPECT_EXIT(
        {
            FILE *fp = fmemopen((void *)text, strlen(text), "r");
            yova_config_foreach(fp, record_section, NULL, "t.conf", &error_fatal);
        },
        testing::ExitedWithCode(1), "^p:t.conf:3: parse error\n$");
}

TEST_F(YovaConfig, sections_become_sets_that_keep_their_place)
{
    ScopedProgramName name("p");
    const char *text = "[drive \"d0\"]\nfile = \"a.img\"\nro = \"on\"\n"
                       "[drive]\nformat = \"raw\"\n"
                       "[machine]\ntype = \"pc\"\n";
    FILE *fp = fmemopen((void *)text, strlen(text), "r");

    EXPECT_EQ(yova_config_parse(fp, test_lists, "t.conf", &error_abort), 3);
    fclose(fp);

    YovaOpts *d0 = yova_opts_find(&drive_list, "d0");
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(options_of(d0), (std::vector<std::string>{"file=a.img", "ro=on"}));
    EXPECT_TRUE(yova_opt_get_bool(d0, "ro", false));
    // A NULL id finds the set that has no id, so the named set d0 is not returned here.
    YovaOpts *anon = yova_opts_find(&drive_list, NULL);
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(options_of(anon), (std::vector<std::string>{"format=raw"}));
    EXPECT_STREQ(yova_opt_get(yova_opts_find(&machine_list, NULL), "type"), "pc");

    Location loc;
    CapturedOutput err(STDERR_FILENO);
    // Gives yova_opts_loc_restore a location entry to overwrite. It lives on this stack frame, so
    // it must be popped before the test returns.
    loc_push_none(&loc);
    yova_opts_loc_restore(d0);
    error_report("d0");
    yova_opts_loc_restore(anon);
    error_report("anon");
    loc_pop(&loc);
    EXPECT_EQ(err.take(), "p:t.conf:3: d0\np:t.conf:5: anon\n");
}

TEST_F(YovaConfig, section_errors_stop_the_file)
{
    static const struct {
        const char *text;
        int ret;
        const char *msg;
    } cases[] = {
        {"[drive]\nfile = \"a\"\n[nosuch]\nk = \"v\"\n", -EINVAL,
         "There is no option group 'nosuch'"},
        {"[drive]\nbogus = \"a\"\n", -EINVAL, "Invalid parameter 'bogus'"},
        {"[drive \"1x\"]\n", -EINVAL, "Parameter 'id' expects an identifier"},
        {"[drive \"d\"]\n[drive \"d\"]\n", -EINVAL, "Duplicate ID 'd' for drive"},
        {"[machine \"m\"]\n", -EINVAL, "Invalid parameter 'id'"},
    };
    for (const auto &c : cases) {
        Error *err = NULL;
        FILE *fp = fmemopen((void *)c.text, strlen(c.text), "r");
        EXPECT_EQ(yova_config_parse(fp, test_lists, "t.conf", &err), c.ret) << c.text;
        fclose(fp);
        EXPECT_EQ(take_error(err), c.msg) << c.text;
        // The cases share the static lists, so sets made by the sections before the failing one
        // must not reach the next case.
        TearDown();
    }
}

TEST_F(YovaConfig, reading_a_file_by_name)
{
    TempDir dir;
    std::string path = dir.path("v.conf");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "[x]\nk = \"v\"\n", -1, NULL));

    // Static so that the lambda can store into it without a capture; a capturing lambda would not
    // convert to the plain function pointer the reader takes.
    static YovaOptsList **seen_context;
    auto cb = [](const char *, YDict *, void *opaque, Error **) {
        seen_context = static_cast<YovaOptsList **>(opaque);
    };
    EXPECT_EQ(yova_read_config_file(path.c_str(), cb, &error_abort), 1);
    // The handler's opaque pointer is the global registry, which is what lets yova_config_do_parse
    // be passed as a handler below.
    EXPECT_EQ(seen_context, vm_config_groups);

    Error *err = NULL;
    EXPECT_EQ(yova_read_config_file(dir.path("missing.conf").c_str(), cb, &err), -ENOENT);
    EXPECT_EQ(take_error(err),
              "Could not open '" + dir.path("missing.conf") + "': No such file or directory");

    /* A directory opens but cannot be read. */
    EXPECT_EQ(yova_read_config_file(dir.root().c_str(), cb, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Cannot read config file: Is a directory");

    /* With no group registered, sections of the global registry fail. */
    EXPECT_EQ(yova_read_config_file(path.c_str(), yova_config_do_parse, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "There is no option group 'x'");
}

TEST_F(YovaConfig, unknown_groups_are_reported)
{
    ScopedProgramName name("p");
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(yova_find_opts("trace-nothing"), nullptr);
    EXPECT_EQ(err.take(), "p: There is no option group 'trace-nothing'\n");

    Error *local = NULL;
    // The same lookup, but the error goes to the caller: the text has no program name and nothing
    // is printed.
    EXPECT_EQ(yova_find_opts_err("trace-nothing", &local), nullptr);
    EXPECT_EQ(take_error(local), "There is no option group 'trace-nothing'");
}

TEST_F(YovaConfigDeathTest, registry_finds_groups_and_fills_up)
{
    // The exit codes 2 and 3 tell which check failed in the child, since the expected end is
    // SIGABRT. "full" at the start of the output proves that the abort came from the last call and
    // not from an earlier one.
    EXPECT_EXIT(
        {
            yova_add_opts(&drive_list);
            yova_add_opts(&g_list);
            if (yova_find_opts("g") != &g_list ||
                yova_find_opts_err("drive", NULL) != &drive_list) {
                exit(2);
            }
            YovaOpts *single = yova_find_opts_singleton("g");
            if (!single || yova_find_opts_singleton("g") != single || yova_opts_id(single)) {
                exit(3);
            }
            for (int i = 2; i < 47; i++) {
                // Two groups are registered above and this loop adds 45, for i from 2 to 46, so 47
                // fit and the next one aborts. The same list may be registered repeatedly.
                yova_add_opts(&machine_list);
            }
            fputs("full\n", stderr);
            yova_add_opts(&machine_list);
        },
        testing::KilledBySignal(SIGABRT), "^full\nran out of space in vm_config_groups\n$");

    EXPECT_EXIT(
        {
            for (int i = 0; i < 4; i++) {
                // The drive table is separate and takes four lists; the fifth call aborts. This
                // block has a child of its own, so it starts from an empty table.
                yova_add_drive_opts(&drive_list);
            }
            fputs("full\n", stderr);
            yova_add_drive_opts(&drive_list);
        },
        testing::KilledBySignal(SIGABRT), "^full\nran out of space in drive_config_groups\n$");

    EXPECT_DEATH(yova_find_opts_singleton("nosuch"), "list");
}

TEST_F(YovaConfig, dictionary_entries_fill_group_sets)
{
    YDict *options = ydict_new();
    // The part before the first dot selects the group. "g.0.a" with an index goes to a set whose
    // id is "g.0", while "gx" has no dot after the "g" and so does not belong to that group.
    ydict_put_str(options, "drive.file", "a.img");
    ydict_put_str(options, "drive.ro", "off");
    ydict_put_str(options, "g.0.a", "1");
    ydict_put_str(options, "g.1.a", "0x2");
    ydict_put_str(options, "g.1.x", "y");
    ydict_put_str(options, "other.key", "stays");
    ydict_put_str(options, "gx", "stays");

    ASSERT_TRUE(yova_config_parse_ydict(options, test_lists, &error_abort));
    // Entries that were used are taken out of the dictionary; those of no listed group stay for
    // the caller.
    EXPECT_EQ(entries_of(options), (std::vector<std::string>{"gx=stays", "other.key=stays"}));
    // The sets are read after the dictionary is released, so they must not depend on its strings.
    ydict_unref(options);

    YovaOpts *drive = yova_opts_find(&drive_list, NULL);
    ASSERT_NE(drive, nullptr);
    EXPECT_STREQ(yova_opt_get(drive, "file"), "a.img");
    EXPECT_FALSE(yova_opt_get_bool(drive, "ro", true));

    YovaOpts *g0 = yova_opts_find(&g_list, "g.0");
    YovaOpts *g1 = yova_opts_find(&g_list, "g.1");
    ASSERT_NE(g0, nullptr);
    ASSERT_NE(g1, nullptr);
    EXPECT_EQ(yova_opt_get_number(g0, "a", 0), 1u);
    EXPECT_EQ(options_of(g1), (std::vector<std::string>{"a=0x2", "x=y"}));
    // Indexed entries make only the sets with ids, not an additional unnamed one.
    EXPECT_EQ(yova_opts_find(&g_list, NULL), nullptr);
}

TEST_F(YovaConfig, dictionary_errors)
{
    // Indexes must run from 0 without a gap: with g.0 and g.2 the count ends at 1, and "2.a" is
    // left over as unused. Indexed and plain keys of one group cannot be mixed, and each index
    // must hold keys, not a value as in "g.0" = "5". An unknown key gives a different message in
    // the plain and in the indexed form.
    static const struct {
        std::vector<std::pair<const char *, const char *>> entries;
        const char *msg;
    } cases[] = {
        {{{"g.x", "1"}, {"g.0.a", "2"}}, "Unknown option '0.a' for [g]"},
        {{{"g.0", "5"}}, "[g] section (index 0) does not consist of keys"},
        {{{"g.0.a", "1"}, {"g.2.a", "1"}}, "Unused option '2.a' for [g]"},
        {{{"g.zz", "1"}}, "Unused option 'zz' for [g]"},
        {{{"g.0.zz", "1"}}, "[g] section doesn't support the option 'zz'"},
        {{{"g.0.a", "ten"}}, "Parameter 'a' expects a number"},
        {{{"g.a", "ten"}}, "Parameter 'a' expects a number"},
        {{{"machine.0.type", "pc"}}, "Invalid parameter 'id'"},
    };
    for (const auto &c : cases) {
        YDict *options = ydict_new();
        for (const auto &e : c.entries) {
            ydict_put_str(options, e.first, e.second);
        }
        Error *err = NULL;
        EXPECT_FALSE(yova_config_parse_ydict(options, test_lists, &err)) << c.msg;
        EXPECT_EQ(take_error(err), c.msg);
        /* No half-made indexed set stays behind. */
        EXPECT_EQ(yova_opts_find(&g_list, "g.0"), nullptr) << c.msg;
        ydict_unref(options);
        TearDown();
    }
}

TEST_F(YovaConfig, dictionary_stops_at_the_first_failing_group)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "drive.bogus", "1");
    ydict_put_str(options, "g.a", "1");
    Error *err = NULL;

    EXPECT_FALSE(yova_config_parse_ydict(options, test_lists, &err));
    EXPECT_EQ(take_error(err), "Unused option 'bogus' for [drive]");
    EXPECT_EQ(yova_opts_find(&g_list, NULL), nullptr);
    // The entry is still in the dictionary, so group g was not merely emptied again but never
    // processed.
    EXPECT_TRUE(ydict_haskey(options, "g.a"));
    ydict_unref(options);
}

TEST_F(YovaConfig, merged_set_survives_a_section_that_is_not_for_it)
{
    YovaOpts *machine = yova_opts_parse(&machine_list, "type=pc", false, &error_abort);
    YDict *options = ydict_new();
    // The index asks for a set with the id "machine.0", which a merged group refuses. Cleaning up
    // after that failure must not delete the set that existed before.
    ydict_put_str(options, "machine.0.type", "q35");
    Error *err = NULL;

    EXPECT_FALSE(yova_config_parse_ydict(options, test_lists, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter 'id'");
    EXPECT_EQ(yova_opts_find(&machine_list, NULL), machine);
    EXPECT_STREQ(yova_opt_get(machine, "type"), "pc");

    // The dictionary is used again after the failure. The second call succeeds only because the
    // first already took "machine.0.type" out; left in, it would be an indexed key mixed with a
    // plain one.
    ydict_put_str(options, "machine.type", "q35");
    ASSERT_TRUE(yova_config_parse_ydict(options, test_lists, &error_abort));
    // Merging keeps the same set, so the pointer from the start stays valid and the later "q35"
    // replaces "pc".
    EXPECT_EQ(yova_opts_find(&machine_list, NULL), machine);
    EXPECT_STREQ(yova_opt_get(machine, "type"), "q35");
    ydict_unref(options);
}

} // namespace yova_config_test
