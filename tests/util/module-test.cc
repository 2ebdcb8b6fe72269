/*
 * The module-init registry and the module loader.
 *
 * Start-up constructors in this file and in module-init-b-test.cc and
 * module-init-c-test.cc register into MODULE_INIT_RESERVED_0, which nothing
 * else uses; the loader's tests load the modules of tests/util/modules, whose
 * init functions register under MODULE_INIT_RESERVED_7 and report through
 * module_test_note().
 */
#include "tests/support/block-drivers.h"
#include "tests/support/build-paths.h"
#include "tests/support/error.h"
#include "tests/support/temp-dir.h"
#include "util/module.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/util/module-init-test.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/exec-path.h"
#include "util/log.h"
#include "util/macros.h"
#include "util/module-messages.h"

/* ---- Init lists ---- */

/* Declared in module-init-test.h for the other files' constructors. */
ModuleInitTestLog module_init_test_registered;
// Stays empty until some test first runs the MODULE_INIT_RESERVED_0 list, then keeps its contents
// to the end of the process, because no test resets it.
ModuleInitTestLog module_init_test_ran;

namespace module_test {

// Has no counter of its own, unlike init_b and init_c: a second run would show as an extra entry
// in the shared log.
static void init_a(void)
{
    module_init_test_log(&module_init_test_ran, MODULE_INIT_TEST_A);
}

// Runs before main(), so the list is complete when the first test starts. Logging next to the
// registration records the order in which the three constructors really executed; that order
// across files is settled at link time, and the tests do not assume it.
static void __attribute__((constructor)) register_a(void)
{
    module_init_test_log(&module_init_test_registered, MODULE_INIT_TEST_A);
    register_module_init(init_a, MODULE_INIT_RESERVED_0);
}

// Has to run before entries_registered_after_the_run_are_not_run, which leaves a permanent entry
// in MODULE_INIT_RESERVED_2: from then on that list counts 1, not the 0 expected here.
TEST(ModuleInit, lists_hold_every_constructor_linked_in)
{
    /*
     * What the library objects and this program register. A registration
     * added to the libraries changes one of these figures: update it. A
     * figure that drops means an object file was lost at link time.
     */
    static const struct {
        ModuleInitType type;
        // May be computed at run time, as in the block-driver row: a static local is initialised
        // when the test first reaches it, not before main().
        int count;
    } expected[] = {
        {MODULE_INIT_RESERVED_0, 3}, /* the three test files */
        /* one per linked row of the block-driver table (22 with every driver) */
        {MODULE_INIT_BLOCK_DRIVER, block_driver_table_linked_rows()},
        {MODULE_INIT_RESERVED_2, 0},
        {MODULE_INIT_OBJECT_TYPE, 30}, /* built-in types, container, "user-creatable",
                                             "thread-context", channel, socket, WebSocket, TLS,
                                             file, command, buffer and null channels,
                                             "event-loop-base", "main-loop", the three
                                             secret types, the name resolver, the network
                                             listener, the four TLS credential types, the
                                             four authorization types, "throttle-group",
                                             "pr-manager", "pr-manager-helper" */
        {MODULE_INIT_TRACE_GROUP, 10}, /* one per trace-event group */
        {MODULE_INIT_RESERVED_5, 0},
        {MODULE_INIT_GUEST_DRIVER, 0},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows all the lists whose figures
    // are off.
    for (const auto &e : expected) {
        EXPECT_EQ(module_init_count(e.type), e.count) << "list " << e.type;
    }
}

// Turns the filled part of a log into a vector that gtest can compare and print. The log counts on
// past its eight slots, so n has to be capped: with n at 9 the copy ends at ids + 8 instead of
// reading beyond the array.
static std::vector<int> logged(const ModuleInitTestLog &log)
{
    return std::vector<int>(log.ids, log.ids + MIN(log.n, 8));
}

// The order is checked against the registration log, not against A, B, C, so the test holds for
// whatever order the linker gave the constructors.
TEST(ModuleInit, list_runs_once_in_registration_order)
{
    ASSERT_EQ(module_init_test_registered.n, 3);
    // Possibly not the first run: the tests of the two other files run this list too. The log then
    // already holds the three ids and this call adds nothing, so the checks below hold either way.
    module_call_init(MODULE_INIT_RESERVED_0);
    EXPECT_EQ(module_init_test_ran.n, 3);
    EXPECT_EQ(logged(module_init_test_ran), logged(module_init_test_registered));

    module_call_init(MODULE_INIT_RESERVED_0);
    // Running the three functions again would bring the count to 6.
    EXPECT_EQ(module_init_test_ran.n, 3);
}

static int late_runs;

static void init_late(void)
{
    late_runs++;
}

TEST(ModuleInit, entries_registered_after_the_run_are_not_run)
{
    // Marks the list as run while it is still empty, which is what makes the registration on the
    // next line a late one.
    module_call_init(MODULE_INIT_RESERVED_2);
    register_module_init(init_late, MODULE_INIT_RESERVED_2);
    module_call_init(MODULE_INIT_RESERVED_2);
    EXPECT_EQ(late_runs, 0);
    // The late entry is filed all the same, so the count goes from 0 to 1 although the function is
    // not called.
    EXPECT_EQ(module_init_count(MODULE_INIT_RESERVED_2), 1);
}

TEST(ModuleInit, empty_list_only_sets_its_flag)
{
    module_call_init(MODULE_INIT_RESERVED_5);
    module_call_init(MODULE_INIT_RESERVED_5);
    EXPECT_EQ(module_init_count(MODULE_INIT_RESERVED_5), 0);
}

TEST(ModuleInitDeathTest, type_out_of_range_aborts)
{
    // MODULE_INIT_MAX is the smallest value the asserted condition rejects. The pattern is matched
    // against what the dying child prints to stderr.
    EXPECT_DEATH(module_call_init(MODULE_INIT_MAX), "type < MODULE_INIT_MAX");
}

/* ---- Module loading ---- */

static std::vector<std::string> module_notes;

// Called by the loaded modules. The C linkage keeps the name unmangled and the default visibility
// exports it, so the dynamic linker can resolve a module's reference to this program.
extern "C" __attribute__((visibility("default"))) void module_test_note(const char *note)
{
    module_notes.push_back(note);
}

// Holds just the zeroed entry that ends a table, so a lookup in it finds nothing.
static const ModuleInfo no_modules[] = {{}};

// A loaded module stays loaded for the rest of the process, and the fixture cannot undo that. A
// test that expects the result 1 therefore needs a name that no earlier test loaded. test-yom and
// test-opts occur in two tests each, which works because the first of the two is meant to leave
// them unloaded.
class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Done here and not at program start, so that the death test outside this fixture can
        // still see a process without a recorded directory.
        yova_init_exec_dir(NULL);
        // The last argument overwrites a value inherited from the environment, so the result does
        // not depend on how the tests were started.
        setenv(YOVA_MODULE_DIR_ENV, YOVA_TEST_MODULE_DIR, 1);
        module_notes.clear();
    }

    // The environment, the module table and the allowed architecture are shared by the whole
    // process. A table left behind would, for example, break object_type_lookup, which starts by
    // expecting that no module provides its type.
    void TearDown() override
    {
        unsetenv(YOVA_MODULE_DIR_ENV);
        module_init_info(no_modules);
        module_allow_arch(NULL);
    }

    // With the suffix ".so", the directory "/m" and the name "test-good" give "/m/test-good.so".
    static std::string module_path(const std::string &dir, const char *name)
    {
        return dir + "/" + name + YOVA_MODULE_SUFFIX;
    }

    /* A copy of a built module under another name, in the temporary directory. */
    std::string copy_module(const char *from, const char *to)
    {
        g_autofree char *data = NULL;
        gsize len;
        std::string dst = module_path(tmpdir_.root(), to);

        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a string does not allow.
        EXPECT_TRUE(g_file_get_contents(module_path(YOVA_TEST_MODULE_DIR, from).c_str(), &data,
                                        &len, NULL));
        EXPECT_TRUE(g_file_set_contents(dst.c_str(), data, len, NULL));
        return dst;
    }

    // RTLD_DEFAULT searches the program and the objects bound globally. A module opened with local
    // binding is loaded but not found here, and that difference is what the tests look for.
    static bool exported_globally(const char *symbol)
    {
        return dlsym(RTLD_DEFAULT, symbol) != nullptr;
    }

    TempDir tmpdir_;
};

// Goes through the two successful results: 1 for a module loaded by this call and 2 for one that
// was loaded already.
TEST_F(ModuleLoad, loads_runs_and_files_init_functions_once)
{
    // Earlier tests may have left entries of their own modules in this list, so only the growth by
    // one can be checked.
    int filed = module_init_count(MODULE_INIT_RESERVED_7);
    ErrorCatch e;

    EXPECT_EQ(module_load("test-", "good", &e.err), 1);
    EXPECT_EQ(e.err, nullptr);
    EXPECT_EQ(module_notes, std::vector<std::string>{"good@env"});
    EXPECT_EQ(module_init_count(MODULE_INIT_RESERVED_7), filed + 1);
    /* Bound locally: no other module depends on it. */
    EXPECT_FALSE(exported_globally("test_module_good_env"));

    /* Loaded before: no search at all, even with no directory left to search. */
    setenv(YOVA_MODULE_DIR_ENV, "/nonexistent", 1);
    EXPECT_EQ(module_load("test-", "good", &e.err), 2);
    EXPECT_EQ(e.err, nullptr);
    // Still one note: the second call did not run the init function again.
    EXPECT_EQ(module_notes.size(), 1u);
    EXPECT_EQ(module_init_count(MODULE_INIT_RESERVED_7), filed + 1);
}

TEST_F(ModuleLoad, load_fires_its_trace_point)
{
    // Runs the trace groups' init functions before the event is looked up by name. If another test
    // did so already, the call does nothing.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    TraceEvent *ev = trace_event_name("module_load_module");
    ASSERT_NE(ev, nullptr);
    trace_event_set_state_dynamic(ev, true);
    yova_set_log(0);

    // Capturing starts only after the set-up, because the whole of the captured text is compared.
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(module_load("test-", "after", &error_abort), 1);
    EXPECT_EQ(err.take(), "module_load_module file " YOVA_TEST_MODULE_DIR "/test-after.so\n");
    // The event's state is process-wide; left on, later loads would print their lines into the
    // stderr that other tests capture.
    trace_event_set_state_dynamic(ev, false);
}

TEST_F(ModuleLoad, missing_file_is_no_error_and_searched_again)
{
    ErrorCatch e;

    // Points at an empty directory, so the first attempt finds no file.
    setenv(YOVA_MODULE_DIR_ENV, tmpdir_.root().c_str(), 1);
    EXPECT_EQ(module_load("test-", "late", &e.err), 0);
    EXPECT_EQ(e.err, nullptr);

    copy_module("test-good", "test-late");
    // A result of 1 shows that the earlier 0 was not remembered against the name.
    EXPECT_EQ(module_load("test-", "late", &e.err), 1);
    EXPECT_EQ(e.err, nullptr);
}

/*
 * A process that never recorded its directory has no installed module
 * directory: a lookup finds nothing there rather than stopping the
 * program. The death-test child is a fresh run of this program, which
 * records nothing.
 */
TEST(ModuleLoadDeathTest, a_process_without_its_directory_finds_no_installed_module)
{
    // The child packs three conditions into its exit code: the result is 0, no error was set, and
    // the directory is still unrecorded. Removing the environment variable leaves the installed
    // directory as the one place that could be searched.
    EXPECT_EXIT(
        {
            unsetenv(YOVA_MODULE_DIR_ENV);
            Error *err = nullptr;
            int ret = module_load("block-", "curl", &err);
            exit(ret == 0 && !err && !yova_exec_dir_is_set() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ModuleLoad, module_dir_wins_over_installed_dir)
{
    EXPECT_EQ(module_load("test-", "both", &error_abort), 1);
    // The result would be 1 for either copy; the note tells which directory's copy ran.
    EXPECT_EQ(module_notes, std::vector<std::string>{"both@env"});
}

TEST_F(ModuleLoad, installed_dir_relative_to_the_program_is_searched_next)
{
    EXPECT_EQ(module_load("test-", "installed", &error_abort), 1);
    EXPECT_EQ(module_notes, std::vector<std::string>{"installed@installed"});
}

// Looking for a file below a plain file fails with ENOTDIR, which counts as not found: the result
// is 0 without an error, unlike the ELOOP of the next test.
TEST_F(ModuleLoad, not_a_directory_is_skipped)
{
    std::string file = tmpdir_.path("plain");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, NULL));
    setenv(YOVA_MODULE_DIR_ENV, file.c_str(), 1);

    ErrorCatch e;
    EXPECT_EQ(module_load("test-", "notdir", &e.err), 0);
    EXPECT_EQ(e.err, nullptr);
}

TEST_F(ModuleLoad, inaccessible_path_reports_it_with_the_errno_text)
{
    std::string path = module_path(tmpdir_.root(), "test-loop");
    // A link that points to itself cannot be resolved, so access fails with ELOOP. Unlike
    // withdrawn permissions, this stops root as well.
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
    setenv(YOVA_MODULE_DIR_ENV, tmpdir_.root().c_str(), 1);

    // The second round shows that a failed load is not recorded as loaded, which would turn its
    // result into 2.
    for (int attempt = 0; attempt < 2; attempt++) {
        ErrorCatch e;
        EXPECT_EQ(module_load("test-", "loop", &e.err), -1);
        EXPECT_EQ(e.text(), "error trying to access " + path + ": " + strerror(ELOOP));
    }
}

TEST_F(ModuleLoad, module_without_stamp_fails_without_hint_and_leaves_nothing_pending)
{
    ErrorCatch e;

    EXPECT_EQ(module_load("test-", "nostamp", &e.err), -1);
    EXPECT_EQ(e.text(), "failed to initialize module: " +
                            module_path(YOVA_TEST_MODULE_DIR, "test-nostamp"));
    EXPECT_EQ(e.hint(), "");

    /* What its constructor queued was dropped with it: the next load works. */
    EXPECT_EQ(module_load("test-", "next", &error_abort), 1);
    // Exactly one note: an init function left over from test-nostamp would have added its own.
    EXPECT_EQ(module_notes, std::vector<std::string>{"next@env"});
}

// Unlike test-nostamp, this module carries the common symbols, but for a different build id. That
// lets the loader recognise a module of the same program and add the hint.
TEST_F(ModuleLoad, module_of_another_build_gets_the_hint)
{
    ErrorCatch e;

    EXPECT_EQ(module_load("test-", "otherbuild", &e.err), -1);
    EXPECT_EQ(e.text(), "failed to initialize module: " +
                            module_path(YOVA_TEST_MODULE_DIR, "test-otherbuild"));
    EXPECT_EQ(e.hint(), MODULE_HINT_OTHER_BUILD);
    EXPECT_TRUE(module_notes.empty());
}

TEST_F(ModuleLoad, file_that_is_not_an_object_fails_to_open)
{
    std::string path = module_path(tmpdir_.root(), "test-garbage");
    // The length -1 makes GLib measure the string itself.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "not an ELF object", -1, NULL));
    setenv(YOVA_MODULE_DIR_ENV, tmpdir_.root().c_str(), 1);

    ErrorCatch e;
    EXPECT_EQ(module_load("test-", "garbage", &e.err), -1);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(e.text().rfind("failed to open module: ", 0), 0u) << e.text();
}

TEST_F(ModuleLoad, name_with_a_slash_is_refused_before_any_path_is_built)
{
    // The slash comes once from the prefix and twice from the name; the message quotes the two
    // joined together.
    static const struct {
        const char *prefix, *name, *message;
    } cases[] = {
        {"../", "good", "module name '../good' must not contain '/'"},
        {"test-", "../modules/test-good",
         "module name 'test-../modules/test-good' must not contain '/'"},
        {"", "/tmp/x", "module name '/tmp/x' must not contain '/'"},
    };
    for (const auto &c : cases) {
        ErrorCatch e;
        EXPECT_EQ(module_load(c.prefix, c.name, &e.err), -1);
        EXPECT_EQ(e.text(), c.message);
    }
    EXPECT_TRUE(module_notes.empty());
}

// An entry that names an architecture is refused even when none has been allowed, which is why the
// first message expects '(null)'.
TEST_F(ModuleLoad, architecture_of_the_table_must_match)
{
    static const ModuleInfo table[] = {
        {.name = "test-archy", .arch = "x86_64", .objs = NULL, .deps = NULL, .opts = NULL},
        {},
    };
    module_init_info(table);

    ErrorCatch e1;
    EXPECT_EQ(module_load("", "test-archy", &e1.err), -1);
    EXPECT_EQ(e1.text(), "module arch does not match: expected '(null)', got 'x86_64'");

    module_allow_arch("aarch64");
    ErrorCatch e2;
    EXPECT_EQ(module_load("", "test-archy", &e2.err), -1);
    EXPECT_EQ(e2.text(), "module arch does not match: expected 'aarch64', got 'x86_64'");
    EXPECT_TRUE(module_notes.empty());
}

// A dependency is bound globally so that the module needing it can resolve its symbols; the module
// asked for stays local. The order of the notes shows that the dependency's init function ran
// first.
TEST_F(ModuleLoad, dependencies_load_first_and_export_their_symbols)
{
    static const char *deps[] = {"test-dep", NULL};
    static const ModuleInfo table[] = {
        {.name = "test-withdep", .arch = NULL, .objs = NULL, .deps = deps, .opts = NULL},
        {},
    };
    module_init_info(table);

    EXPECT_EQ(module_load("", "test-withdep", &error_abort), 1);
    EXPECT_EQ(module_notes, (std::vector<std::string>{"dep@env", "withdep@env"}));
    EXPECT_TRUE(exported_globally("test_module_dep_env"));
    EXPECT_FALSE(exported_globally("test_module_withdep_env"));
}

// The 0 of the missing dependency becomes the result for test-yom, which stays unloaded;
// object_type_lookup later relies on that when it expects 1.
TEST_F(ModuleLoad, missing_dependency_ends_the_load_with_its_result)
{
    static const char *deps[] = {"test-nowhere", NULL};
    static const ModuleInfo table[] = {
        {.name = "test-yom", .arch = NULL, .objs = NULL, .deps = deps, .opts = NULL},
        {},
    };
    module_init_info(table);

    ErrorCatch e;
    EXPECT_EQ(module_load("", "test-yom", &e.err), 0);
    EXPECT_EQ(e.err, nullptr);
    EXPECT_TRUE(module_notes.empty());
}

// The lookup goes from type name to table entry to module, so its results are those of a load: 1,
// then 2 when repeated, and 0 for a type that no entry lists. Two entries with the same type are
// an error, not a choice of the first.
TEST_F(ModuleLoad, object_type_lookup)
{
    static const char *objs[] = {"type-in-yom", NULL};
    static const char *dup_objs[] = {"type-twice", NULL};
    static const ModuleInfo table[] = {
        {.name = "test-yom", .arch = NULL, .objs = objs, .deps = NULL, .opts = NULL},
        {.name = "test-dup1", .arch = NULL, .objs = dup_objs, .deps = NULL, .opts = NULL},
        {.name = "test-dup2", .arch = NULL, .objs = dup_objs, .deps = NULL, .opts = NULL},
        {},
    };

    /* The built-in table is empty. */
    EXPECT_EQ(module_load_yom("type-in-yom", &error_abort), 0);

    ErrorCatch null_name;
    EXPECT_EQ(module_load_yom(NULL, &null_name.err), -1);
    EXPECT_EQ(null_name.text(), "type is NULL");

    module_init_info(table);
    EXPECT_EQ(module_load_yom("type-in-yom", &error_abort), 1);
    EXPECT_EQ(module_load_yom("type-in-yom", &error_abort), 2);
    EXPECT_EQ(module_load_yom("type-unknown", &error_abort), 0);

    ErrorCatch twice;
    EXPECT_EQ(module_load_yom("type-twice", &twice.err), -1);
    EXPECT_EQ(twice.text(), "multiple modules providing 'type-twice'");
}

// The three entries end differently: test-all1 loads, test-opts names an architecture that was not
// allowed, and bad/name is refused for its slash. One bad entry must not keep the others from
// loading.
TEST_F(ModuleLoad, loading_all_object_modules_reports_failures_and_runs_once)
{
    static const char *objs[] = {"some-type", NULL};
    static const ModuleInfo table[] = {
        {.name = "test-all1", .arch = NULL, .objs = objs, .deps = NULL, .opts = NULL},
        {.name = "test-opts", .arch = "elsewhere", .objs = objs, .deps = NULL, .opts = NULL},
        {.name = "bad/name", .arch = NULL, .objs = objs, .deps = NULL, .opts = NULL},
        {},
    };
    module_init_info(table);

    CapturedOutput err(STDERR_FILENO);
    module_load_yom_all();
    // Repeated so that a second pass over the table would show up as a second message about
    // bad/name.
    module_load_yom_all();
    std::string text = err.take();

    EXPECT_EQ(module_notes, std::vector<std::string>{"all1@env"});
    EXPECT_NE(text.find("module name 'bad/name' must not contain '/'\n"), std::string::npos)
        << text;
    // The first and the last occurrence coincide only if the message was printed once. Both would
    // also be npos if it were absent, which the check above rules out.
    EXPECT_EQ(text.find("must not contain"), text.rfind("must not contain")) << text;
}

// "grp" stands second in the list, so the lookup has to go past the first entry.
TEST_F(ModuleLoad, option_group_loads_the_modules_that_list_it)
{
    static const char *opts[] = {"other", "grp", NULL};
    static const ModuleInfo table[] = {
        {.name = "test-opts", .arch = NULL, .objs = NULL, .deps = NULL, .opts = opts},
        {},
    };
    module_init_info(table);

    yova_load_module_for_opts("none");
    EXPECT_TRUE(module_notes.empty());
    yova_load_module_for_opts("grp");
    EXPECT_EQ(module_notes, std::vector<std::string>{"opts@env"});
}

} // namespace module_test
