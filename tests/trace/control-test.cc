/*
 * The trace-event registry and the test every trace point makes.
 *
 * Every test first runs the trace-group list, so the groups of the libraries
 * hold the first ids; groups made here are appended after them.
 */
#include "trace/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/program-name.h"
#include "tests/support/temp-dir.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/trace.h"
#include "util/yova-config-groups.h"

namespace control_test {

/* Registration order of the groups, as the build lists them. */
static const char *const group_names[] = {
    "root", "crypto", "yom", "authz", "block", "io", "nbd", "scsi", "yapi", "util",
};

// SetUp runs again before each test of the suite, and the id checks rely on a repeated call not
// registering the library groups twice. The helpers turn iterators into vectors of names, so a
// test can compare a whole sequence, order included. There is no TearDown here: a test that
// switches events or log settings must put them back itself.
class TraceControl : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_TRACE_GROUP); }

    // Drains an iterator the caller has already initialised and leaves it used up. The names are
    // copied into strings in iteration order.
    static std::vector<std::string> names(TraceEventIter *iter)
    {
        std::vector<std::string> v;
        TraceEvent *ev;

        while ((ev = trace_event_iter_next(iter)) != NULL) {
            v.push_back(trace_event_get_name(ev));
        }
        return v;
    }

    // Takes a group's position in registration order, the same index as in group_names. An index
    // past the last group gives an empty vector.
    static std::vector<std::string> group(size_t index)
    {
        TraceEventIter iter;

        trace_event_iter_init_group(&iter, index);
        return names(&iter);
    }

    // Uses the iterator's glob rules, where "?" is a wildcard even without "*".
    // trace_enable_events() differs: it treats a name as a pattern only if it contains "*".
    static std::vector<std::string> matching(const char *pattern)
    {
        TraceEventIter iter;

        trace_event_iter_init_pattern(&iter, pattern);
        return names(&iter);
    }

    // As ids run from 0 without gaps, this count is also the id the next registered event will
    // get.
    static uint32_t registered_events(void)
    {
        TraceEventIter iter;
        uint32_t n = 0;

        trace_event_iter_init_all(&iter);
        while (trace_event_iter_next(&iter)) {
            n++;
        }
        return n;
    }

    // Compares whole names, so a prefix of an event's name does not count as present.
    static bool contains(const std::vector<std::string> &v, const char *name)
    {
        return std::find(v.begin(), v.end(), name) != v.end();
    }
};

// Looks for each event in all ten groups and expects it where the indices agree. For
// yio_channel_socket_new, g = 5 must find it and the other nine values of g must not, so a
// swapped, merged or missing group shows up as a failure.
TEST_F(TraceControl, library_groups_register_in_their_fixed_order)
{
    /* An event of each group, found only in its own group. */
    static const struct {
        // An index into group_names. Inserting a group in the middle of that list shifts the
        // numbers after it, here and in the other tests that call group() with a literal.
        size_t group;
        const char *event;
    } members[] = {
        {0, "job_completed"},
        {1, "ycrypto_tls_session_new"},
        {2, "object_dynamic_cast_assert"},
        {3, "yauthz_is_allowed"},
        {4, "bdrv_co_preadv_part"},
        {5, "yio_channel_socket_new"},
        {6, "nbd_init_finish"},
        {7, "pr_manager_run"},
        {8, "visit_type_int"},
        {9, "yova_memalign"},
        {9, "module_load_module"},
    };
    for (const auto &m : members) {
        for (size_t g = 0; g < G_N_ELEMENTS(group_names); g++) {
            EXPECT_EQ(contains(group(g), m.event), g == m.group)
                << m.event << " in group " << group_names[g];
        }
    }
}

// Checks ids in two ways: as a running count over the full iteration, and by comparing the last
// library event's id with the sum of the library group sizes.
TEST_F(TraceControl, ids_are_consecutive_across_groups_in_iteration_order)
{
    TraceEventIter iter;
    TraceEvent *ev;
    uint32_t expected = 0;

    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        EXPECT_EQ(trace_event_get_id(ev), expected) << trace_event_get_name(ev);
        // This holds for the whole registry because events that are not compiled in are registered
        // by this file only inside the child process of a death test.
        EXPECT_TRUE(trace_event_get_state_static(ev));
        expected++;
    }
    EXPECT_GT(expected, 0u);

    /*
     * The last library group is util, and module_lookup_object_type ends it.
     * Groups that other tests of this program registered may follow.
     */
    uint32_t library_events = 0;
    // If ten groups hold N events in total, their ids are 0 to N - 1, so the final event of the
    // last group must have id N - 1. Groups appended later do not change that sum.
    for (size_t g = 0; g < G_N_ELEMENTS(group_names); g++) {
        library_events += group(g).size();
    }
    std::vector<std::string> util = group(9);
    // Calling back() on an empty vector is undefined, so the test has to stop here if the group is
    // empty.
    ASSERT_FALSE(util.empty());
    EXPECT_EQ(util.back(), "module_lookup_object_type");
    EXPECT_EQ(trace_event_get_id(trace_event_name("module_lookup_object_type")),
              library_events - 1);
}

/* A group of n events named <prefix>0, <prefix>1, ... */
struct TestGroup {
    // The vectors get their final size here because the loop stores addresses into them: each
    // event points at its name's characters and its dstate, and ptrs points at the events.
    // Resizing a vector later, or copying the struct, would leave pointers to the wrong storage.
    TestGroup(const char *prefix, size_t n) : names(n), dstates(n), events(n), ptrs(n + 1)
    {
        for (size_t i = 0; i < n; i++) {
            names[i] = std::string(prefix) + std::to_string(i);
            // The id of 0 is a placeholder that registration overwrites. The third field marks the
            // event as compiled in, without which switching it on would abort.
            events[i] = TraceEvent{0, names[i].c_str(), true, &dstates[i]};
            ptrs[i] = &events[i];
        }
        // Registration receives a bare pointer with no count, so the null entry marks the end of
        // the group; ptrs has n + 1 slots to hold it.
        ptrs[n] = nullptr;
    }
    std::vector<std::string> names;
    std::vector<uint16_t> dstates;
    std::vector<TraceEvent> events;
    std::vector<TraceEvent *> ptrs;
};

TEST_F(TraceControl, registering_groups_of_12_and_17_gives_consecutive_ids)
{
    /* The registry keeps the groups: they live as long as the process. */
    static TestGroup first("twelve_", 12), second("seventeen_", 17);
    // Must be read before the two registrations, since it is the id that twelve_0 is expected to
    // receive.
    uint32_t base = registered_events();

    trace_event_register_group(first.ptrs.data());
    trace_event_register_group(second.ptrs.data());

    // With base B, the first group takes B to B + 11 and the second B + 12 to B + 28, 29 ids in
    // all with no gap between the groups.
    for (uint32_t i = 0; i < 12; i++) {
        EXPECT_EQ(first.events[i].id, base + i);
    }
    for (uint32_t i = 0; i < 17; i++) {
        EXPECT_EQ(second.events[i].id, base + 12 + i);
    }
    EXPECT_EQ(trace_event_name("seventeen_16"), &second.events[16]);
    // The "?" stands for exactly one character, so twelve_1 itself is left out while twelve_10 and
    // twelve_11 match.
    EXPECT_EQ(matching("twelve_1?"), (std::vector<std::string>{"twelve_10", "twelve_11"}));
}

// Lookup wants the complete name and gives null otherwise: one letter short, a trailing "*" taken
// literally, and the empty string all find nothing.
TEST_F(TraceControl, lookup_by_exact_name)
{
    TraceEvent *ev = trace_event_name("yova_vfree");

    ASSERT_NE(ev, nullptr);
    EXPECT_STREQ(trace_event_get_name(ev), "yova_vfree");
    EXPECT_EQ(trace_event_name("yova_vfre"), nullptr);
    EXPECT_EQ(trace_event_name("yova_vfree*"), nullptr);
    EXPECT_EQ(trace_event_name(""), nullptr);
}

TEST_F(TraceControl, pattern_iteration_matches_globs_in_registration_order)
{
    static const struct {
        const char *pattern;
        // Names are expected in registration order, not sorted. A new event that fits one of these
        // patterns has to be added at its place in the list.
        std::vector<std::string> names;
    } cases[] = {
        {"yova_vfree", {"yova_vfree"}},
        {"yova_vf*",
         {"yova_vfree", "yova_vfio_dma_reset_temporary", "yova_vfio_ram_block_added",
          "yova_vfio_ram_block_removed", "yova_vfio_dump_mapping", "yova_vfio_find_mapping",
          "yova_vfio_new_mapping", "yova_vfio_do_mapping", "yova_vfio_dma_map",
          "yova_vfio_dma_mapped", "yova_vfio_dma_unmap", "yova_vfio_pci_read_config",
          "yova_vfio_pci_write_config", "yova_vfio_region_info", "yova_vfio_pci_map_bar"}},
        {"visit_type_uint??", {"visit_type_uint16", "visit_type_uint32", "visit_type_uint64"}},
        {"*_cast_assert", {"object_dynamic_cast_assert", "object_class_dynamic_cast_assert"}},
        {"no_such_event*", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(matching(c.pattern), c.names) << c.pattern;
    }
}

TEST_F(TraceControl, group_iteration_stays_in_the_group)
{
    EXPECT_EQ(group(2), (std::vector<std::string>{"object_dynamic_cast_assert",
                                                  "object_class_dynamic_cast_assert"}));
    EXPECT_EQ(group(7), (std::vector<std::string>{"pr_manager_execute", "pr_manager_run"}));
    // An index far beyond the registered groups ends the iteration at once instead of failing.
    EXPECT_TRUE(group(100000).empty());
}

// Follows one event through on, on again, off and off again. The global count of enabled events
// may move only on a real change: before, +1, +1, back to before, and still before.
TEST_F(TraceControl, switch_counts_enabled_events_and_is_what_the_trace_point_reads)
{
    TraceEvent *ev = trace_event_name("yova_vfree");
    ASSERT_NE(ev, nullptr);
    // Counts are compared with this starting value, so the test does not depend on other events
    // being off.
    int32_t before = trace_events_enabled_count;

    trace_event_set_state_dynamic(ev, true);
    EXPECT_EQ(trace_events_enabled_count, before + 1);
    // The event's dstate pointer and the variable named in the trace point must be the same
    // object; otherwise switching through the registry would not affect the trace point.
    EXPECT_EQ(ev->dstate, &_TRACE_YOVA_VFREE_DSTATE);
    EXPECT_EQ(_TRACE_YOVA_VFREE_DSTATE, 1);
    EXPECT_TRUE(trace_event_get_state_dynamic(ev));

    /* Switching to the state it has changes nothing. */
    trace_event_set_state_dynamic(ev, true);
    EXPECT_EQ(trace_events_enabled_count, before + 1);

    // The _init variant has to keep the same count as the ordinary setter, so it can undo what the
    // ordinary one did.
    trace_event_set_state_dynamic_init(ev, false);
    EXPECT_EQ(trace_events_enabled_count, before);
    EXPECT_EQ(_TRACE_YOVA_VFREE_DSTATE, 0);
    trace_event_set_state_dynamic(ev, false);
    EXPECT_EQ(trace_events_enabled_count, before);
}

// Varies the event's own switch, a second event's switch and the LOG_TRACE bit. The fourth row
// matters most: another event is enabled and tracing is logged, yet yova_vfree stays silent
// because its own switch is off.
TEST_F(TraceControl, trace_point_prints_only_when_all_three_tests_hold)
{
    TraceEvent *vfree = trace_event_name("yova_vfree");
    TraceEvent *other = trace_event_name("yova_memalign");
    ASSERT_NE(vfree, nullptr);
    ASSERT_NE(other, nullptr);
    yova_set_log(0);

    static const struct {
        bool this_on, other_on, trace_bit;
        const char *printed;
    } cases[] = {
        {true, false, true, "yova_vfree ptr 0x1234\n"},
        {true, true, true, "yova_vfree ptr 0x1234\n"},
        {true, false, false, ""},
        {false, true, true, ""},
        {false, false, true, ""},
    };
    for (const auto &c : cases) {
        trace_event_set_state_dynamic(vfree, c.this_on);
        trace_event_set_state_dynamic(other, c.other_on);
        yova_loglevel = c.trace_bit ? LOG_TRACE : 0;

        // Created anew for each row and after the switches are set, so it holds just the output of
        // the one call below. The pointer value is printed, never dereferenced.
        CapturedOutput err(STDERR_FILENO);
        trace_yova_vfree((void *)0x1234);
        EXPECT_EQ(err.take(), c.printed) << c.this_on << c.other_on << c.trace_bit;
    }
    // The switches, the count and the log mask are global to the process, so they are restored for
    // the tests that follow.
    trace_event_set_state_dynamic(vfree, false);
    trace_event_set_state_dynamic(other, false);
    yova_loglevel = LOG_TRACE;
}

TEST_F(TraceControl, trace_line_carries_the_log_timestamp)
{
    TraceEvent *ev = trace_event_name("module_load_module");
    ASSERT_NE(ev, nullptr);
    // A mask of 0 does not silence trace lines, as the line expected below shows.
    yova_set_log(0);
    trace_event_set_state_dynamic(ev, true);
    message_with_timestamp = true;

    CapturedOutput err(STDERR_FILENO);
    trace_module_load_module("/m/x.so");
    std::string text = err.take();

    // The flag and the switch are reset before the result is checked, so a mismatch cannot leave
    // timestamps on for later tests.
    message_with_timestamp = false;
    trace_event_set_state_dynamic(ev, false);
    EXPECT_TRUE(g_regex_match_simple(
        "^[0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9.]+Z module_load_module file /m/x.so\n$",
        text.c_str(), (GRegexCompileFlags)0, (GRegexMatchFlags)0))
        << text;
}

TEST_F(TraceControl, single_back_end_and_no_processor_events)
{
    EXPECT_TRUE(trace_init_backends());
    EXPECT_EQ(trace_get_vcpu_event_count(), 0u);
}

using TraceControlDeathTest = TraceControl;

// GoogleTest runs suites whose names end in DeathTest before the others, and each death statement
// runs in a child process, so the parent's registry and switches stay as they were. The expected
// texts are regular expressions, hence the escaped parentheses.
TEST_F(TraceControlDeathTest, misuse_stops_the_program)
{
    static uint16_t off;
    static TraceEvent not_compiled_in = {0, "not_compiled_in", false, &off};

    EXPECT_DEATH(trace_event_name(NULL), "name != NULL");
    EXPECT_DEATH(trace_event_set_state_dynamic(NULL, true), "ev != NULL");
    EXPECT_DEATH(trace_event_set_state_dynamic(&not_compiled_in, true),
                 "trace_event_get_state_static\\(ev\\)");
}

/* Switching events by name, pattern and pattern file, and listing them. */
class TraceEnable : public TraceControl {
protected:
    // Turns everything off again, which brings trace_events_enabled_count back to 0; the tests
    // below compare that count with absolute numbers. Events not compiled in are passed over
    // because the setter asserts on them.
    void TearDown() override
    {
        TraceEventIter iter;
        TraceEvent *ev;

        trace_event_iter_init_all(&iter);
        while ((ev = trace_event_iter_next(&iter)) != NULL) {
            if (trace_event_get_state_static(ev)) {
                trace_event_set_state_dynamic(ev, false);
            }
        }
    }

    // Lists enabled events in registration order, not in the order they were switched on. That is
    // why the visit_type names of the yapi group come before yova_vfree of the util group in the
    // expectations.
    static std::vector<std::string> enabled(void)
    {
        std::vector<std::string> v;
        TraceEventIter iter;
        TraceEvent *ev;

        trace_event_iter_init_all(&iter);
        while ((ev = trace_event_iter_next(&iter)) != NULL) {
            if (trace_event_get_state_dynamic(ev)) {
                v.push_back(trace_event_get_name(ev));
            }
        }
        return v;
    }
};

// The count goes 1, still 1, then 5 once the four visit_type_uint events join. The two "-" texts
// take away yova_vfree and visit_type_uint16, leaving 3.
TEST_F(TraceEnable, names_patterns_and_minus_switch_events)
{
    ScopedProgramName name("p");
    CapturedOutput err(STDERR_FILENO);

    trace_enable_events("yova_vfree");
    EXPECT_EQ(enabled(), (std::vector<std::string>{"yova_vfree"}));
    EXPECT_EQ(trace_events_enabled_count, 1);
    /* Enabling an event that is on changes nothing. */
    trace_enable_events("yova_vfree");
    EXPECT_EQ(trace_events_enabled_count, 1);

    trace_enable_events("visit_type_uint*");
    EXPECT_EQ(enabled(), (std::vector<std::string>{"visit_type_uint8", "visit_type_uint16",
                                                   "visit_type_uint32", "visit_type_uint64",
                                                   "yova_vfree"}));
    EXPECT_EQ(trace_events_enabled_count, 5);

    trace_enable_events("-yova_vfree");
    trace_enable_events("-visit_type_uint1*");
    EXPECT_EQ(enabled(), (std::vector<std::string>{"visit_type_uint8", "visit_type_uint32",
                                                   "visit_type_uint64"}));
    EXPECT_EQ(trace_events_enabled_count, 3);

    /*
     * Without "*" a name is not a pattern: only its first match, the event
     * visit_type_uint16, is switched (it is off already).
     */
    trace_enable_events("-visit_type_uint??");
    EXPECT_EQ(enabled(), (std::vector<std::string>{"visit_type_uint8", "visit_type_uint32",
                                                   "visit_type_uint64"}));
    EXPECT_EQ(err.take(), "");
}

// A name without "*" that finds nothing draws a warning, while a pattern may match nothing in
// silence. The warning quotes the name without its leading "-".
TEST_F(TraceEnable, unknown_names_warn_and_unmatched_patterns_do_not)
{
    ScopedProgramName name("p");
    CapturedOutput err(STDERR_FILENO);

    trace_enable_events("no_such_event*");
    trace_enable_events("-no_such_*_either");
    trace_enable_events("no_such_event");
    trace_enable_events("-yova_vfre");
    EXPECT_EQ(err.take(), "p: warning: trace event 'no_such_event' does not exist\n"
                          "p: warning: trace event 'yova_vfre' does not exist\n");
    EXPECT_TRUE(enabled().empty());
    EXPECT_EQ(trace_events_enabled_count, 0);
}

TEST_F(TraceEnable, listing_names_every_event_then_the_note)
{
    ScopedProgramName name("probe");
    char *text = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    trace_list_events(f);
    // The stream's buffer and size are only dependable after a flush or close, so the string is
    // built after this call. The buffer is malloc memory and is released with free().
    fclose(f);
    std::string list(text, size);
    free(text);

    std::string expected;
    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        expected += std::string(trace_event_get_name(ev)) + "\n";
    }
    // Without this check an empty registry would pass, with the listing reduced to the closing
    // note.
    ASSERT_FALSE(expected.empty());
    expected += "This list of names of trace points may be incomplete when using the "
                "DTrace/SystemTap backends.\nRun 'yova-trace-stap list probe' to print the "
                "full list.\n";
    EXPECT_EQ(list, expected);
}

// Lines take effect from top to bottom: visit_type_int6* switches visit_type_int64 on and the next
// line switches it off again, so two events remain. A "#" at the start disables the line even when
// an event name follows directly.
TEST_F(TraceEnable, pattern_file_skips_comments_and_blank_lines)
{
    TempDir dir;
    std::string path = dir.path("events");
    /* The last line has no line feed: its last letter belongs to the name. */
    const char *text = "# a comment naming yova_vfree\n"
                       "\n"
                       "yova_memalign\n"
                       "#yova_vfree\n"
                       "visit_type_int6*\n"
                       "-visit_type_int64\n"
                       "buffer_free";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text, -1, NULL));

    ScopedProgramName name("p");
    CapturedOutput err(STDERR_FILENO);
    trace_init_events(path.c_str());
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(enabled(), (std::vector<std::string>{"buffer_free", "yova_memalign"}));
}

TEST_F(TraceEnable, pattern_file_warnings_carry_the_file_and_line)
{
    TempDir dir;
    std::string path = dir.path("events");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "# first\nbogus_event\n", -1, NULL));

    ScopedProgramName name("p");
    CapturedOutput err(STDERR_FILENO);
    trace_init_events(path.c_str());
    EXPECT_EQ(err.take(),
              "p:" + path + ":2: warning: trace event 'bogus_event' does not exist\n");

    /* The location is gone once the file is read. */
    CapturedOutput again(STDERR_FILENO);
    trace_enable_events("bogus_event");
    EXPECT_EQ(again.take(), "p: warning: trace event 'bogus_event' does not exist\n");
}

using TraceEnableDeathTest = TraceEnable;

TEST_F(TraceEnableDeathTest, help_lists_the_events_and_exits)
{
    // EXPECT_EXIT matches standard error alone, so this loop checks just the exit status for both
    // spellings. The text is checked further down, after standard output has been redirected in
    // the child.
    for (const char *help : {"help", "?"}) {
        EXPECT_EXIT(trace_enable_events(help), testing::ExitedWithCode(0), "");
    }
    /* The list goes to standard output, shown here on standard error. */
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            trace_enable_events("help");
        },
        testing::ExitedWithCode(0),
        "^[a-z0-9_]+\n.*\nyova_vfree\n.*"
        "Run 'yova-trace-stap list [^']*' to print the full list.\n$");
}

// Failing to open the file is fatal: the system's error text is reported after the file name and
// the process exits with status 1.
TEST_F(TraceEnableDeathTest, unreadable_pattern_file_ends_the_process)
{
    ScopedProgramName name("p");
    EXPECT_EXIT(trace_init_events("/nonexistent/events"), testing::ExitedWithCode(1),
                "^p:/nonexistent/events: No such file or directory\n$");
}

TEST_F(TraceEnableDeathTest, events_not_compiled_in_are_skipped_or_warned_about)
{
    /* Registered in the child only: every event of this process is compiled in. */
    static uint16_t on, off;
    static TraceEvent compiled = {0, "odd_compiled_in", true, &on};
    static TraceEvent absent = {0, "odd_absent", false, &off};
    // The absent event comes first, so the pattern has to step over it to reach the compiled one.
    // The pattern does so silently, whereas naming the absent event exactly gives the warning; the
    // printed "10" is on = 1 and off = 0.
    static TraceEvent *group[] = {&absent, &compiled, NULL};
    ScopedProgramName name("p");

    EXPECT_EXIT(
        {
            trace_event_register_group(group);
            trace_enable_events("odd_*");
            trace_enable_events("odd_absent");
            fprintf(stderr, "%d%d\n", on, off);
            exit(0);
        },
        testing::ExitedWithCode(0),
        "^p: warning: trace event 'odd_absent' is not traceable\n10\n$");
}

// No option group is added here, and the tests below add theirs inside child processes, so the
// parser finds none and exits.
TEST_F(TraceEnableDeathTest, option_text_needs_the_registered_group)
{
    ScopedProgramName name("p");
    EXPECT_EXIT(trace_opt_parse("yova_vfree"), testing::ExitedWithCode(1),
                "^p: There is no option group 'trace'\n$");
}

/* Applies trace option texts in a child that registers the "trace" group. */
static void trace_options_child(void)
{
    // These locals are destroyed when the function returns. The caller's exit(0) would not run
    // destructors of locals in its own block.
    TempDir dir;
    std::string events = dir.path("events");
    std::string log = dir.path("trace.log");
    g_file_set_contents(events.c_str(), "buffer_free\n# yova_memalign\n", -1, NULL);

    yova_add_opts(&yova_trace_opts);
    // The bare first word acts like enable=, and events= names a pattern file. That file enables
    // buffer_free, while its commented yova_memalign line is ignored.
    trace_opt_parse(("yova_vfree,events=" + events).c_str());
    trace_opt_parse(("enable=visit_type_uint*,file=" + log).c_str());
    trace_opt_parse("-visit_type_uint8");
    /* The last text named no file: nothing is opened. */
    trace_init_file();
    // An unexpected open shows up as extra text on standard error, which the anchored pattern of
    // the calling test rejects.
    if (yova_log_separate()) {
        fputs("file opened\n", stderr);
    }
    trace_opt_parse(("file=" + log).c_str());
    trace_init_file();

    yova_set_log(0);
    trace_buffer_free("b", 4);
    std::string text = "[";
    for (const char *n : {"yova_vfree", "buffer_free", "yova_memalign", "visit_type_uint8",
                          "visit_type_uint16"}) {
        // Builds one digit per name in the order given: yova_vfree 1, buffer_free 1, yova_memalign
        // 0, visit_type_uint8 0 (enabled, then removed by the third text) and visit_type_uint16 1,
        // hence [11001].
        text += trace_event_get_state_dynamic(trace_event_name(n)) ? "1" : "0";
    }
    g_autofree char *logged = NULL;
    // The file is read while it is still the active log, so the trace line must already have been
    // written out by now. If reading fails, logged stays null and "(no log)" is printed instead.
    g_file_get_contents(log.c_str(), &logged, NULL, NULL);
    fprintf(stderr, "%s] %s", text.c_str(), logged ? logged : "(no log)\n");
    // Logging is moved off the file and pending RCU callbacks are drained while dir is still in
    // scope.
    yova_set_log_filename(NULL, &error_abort);
    drain_call_rcu();
}

TEST_F(TraceEnableDeathTest, option_text_enables_events_and_names_the_log_file)
{
    EXPECT_EXIT(
        {
            trace_options_child();
            exit(0);
        },
        testing::ExitedWithCode(0), "^\\[11001\\] buffer_free b: capacity 4\n$");
}

// The two failures come at different steps: an unknown key ends the process during parsing,
// whereas an unusable path parses fine and fails once trace_init_file() opens it. Each child
// registers the option group itself, as the parent has none.
TEST_F(TraceEnableDeathTest, bad_option_text_or_log_file_ends_the_process)
{
    ScopedProgramName name("p");
    EXPECT_EXIT(
        {
            yova_add_opts(&yova_trace_opts);
            trace_opt_parse("yova_vfree,bogus=1");
        },
        testing::ExitedWithCode(1), "^p: Invalid parameter 'bogus'\n$");
    EXPECT_EXIT(
        {
            yova_add_opts(&yova_trace_opts);
            trace_opt_parse("file=/nonexistent/trace.log");
            trace_init_file();
        },
        testing::ExitedWithCode(1),
        "^p: Error opening logfile /nonexistent/trace.log: No such file or directory\n$");
}

} // namespace control_test
