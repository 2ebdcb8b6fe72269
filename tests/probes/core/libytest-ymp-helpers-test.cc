/*
 * Ready-made machine-protocol exchanges against the stand-in emulator, and
 * the checks of the inventory queries against the scripted fake.
 *
 * The stand-in appends a line to the file named by STANDIN_START_LOG each
 * time it starts, so the cache tests count the emulators a query started.
 * Caches are process-wide: each test compares counts before and after,
 * whatever earlier tests of the same run have cached.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libymp.h"
#include "probes/core/libytest.h"
#include "standin/inventory.h"
#include "standin/standin.h"
#include "tests/support/scripted-emulator.h"
#include "tests/support/temp-dir.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace libytest_ymp_helpers_test {

namespace {

/* Counts the stand-ins started while it lives. */
class StartLog {
public:
    // Started emulators inherit the variable and so write to this object's own file. Only one
    // StartLog can be active at a time, because a second one would redirect the same variable.
    StartLog() : path_(dir_.path("starts")) { setenv(STANDIN_START_LOG_ENV, path_.c_str(), 1); }
    ~StartLog() { unsetenv(STANDIN_START_LOG_ENV); }

    // Counts the finished lines, one for each start: the contents "a\nb\n" give 2.
    int starts() const
    {
        gchar *contents = nullptr;
        // The file appears with the first start, so a file that cannot be read counts as no
        // starts.
        if (!g_file_get_contents(path_.c_str(), &contents, nullptr, nullptr)) {
            return 0;
        }
        int lines = 0;
        for (const char *p = contents; *p; p++) {
            lines += *p == '\n';
        }
        g_free(contents);
        return lines;
    }

    // Lends the directory to tests that need a place for further files, such as a link to the
    // emulator.
    const TempDir &dir() const { return dir_; }

private:
    // Has to be declared before path_, whose initializer calls dir_.path().
    TempDir dir_;
    std::string path_;
};

TEST(YmpHelpers, reset_returns_after_its_event)
{
    YTestState *s = ytest_init("-machine none");
    // Waits for the RESET event and takes it, so nothing is left in the queue for a later event
    // wait to mistake for its own.
    ytest_system_reset(s);
    EXPECT_TRUE(g_queue_is_empty(&s->pending_events));

    /* The reply comes first, then the event it caused. */
    ytest_ymp_send(s, "{'execute': 'system_reset'}");
    YDict *reply = ytest_ymp_receive_dict(s);
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    YDict *event = ytest_ymp_receive_dict(s);
    EXPECT_STREQ(ydict_get_str(event, "event"), "RESET");
    // The reset was asked for by a command from outside, so the event must not blame the guest.
    EXPECT_FALSE(ydict_get_bool(ydict_get_ydict(event, "data"), "guest"));
    yobject_unref(event);

    // Returns without taking the event, so the caller has to wait for RESET itself, as the next
    // line does.
    ytest_system_reset_nowait(s);
    ytest_ymp_eventwait(s, "RESET");
    ytest_quit(s);
}

TEST(YmpHelpers, human_monitor_output_is_returned)
{
    YTestState *s = ytest_init("-machine none");
    // The command is built in the manner of printf, and the monitor's text comes back as a string
    // that the caller frees.
    g_autofree char *status = ytest_hmp(s, "info %s", "status");
    EXPECT_STREQ(status, "stand-in machine: running\r\n");
    // An unknown command is no protocol error: the complaint arrives as ordinary output, and the
    // call returns normally.
    g_autofree char *unknown = ytest_hmp(s, "no-such-command %d", 1);
    EXPECT_STREQ(unknown, "no monitor command 'no-such-command 1'\r\n");
    ytest_quit(s);
}

/*
 * A plugged trigger drives the I/O APIC; once deleted, its port is gone.
 * ytest_ymp_device_del returns only after "DEVICE_DELETED".
 */
TEST(YmpHelpers, devices_are_added_and_deleted)
{
    YTestState *s = ytest_init("-machine q35 -m 16");
    // Interception has to be on before the trigger is used, since ytest_get_irq() reports the
    // lines that are being intercepted.
    ytest_irq_intercept_in(s, "ioapic");
    ytest_ymp_device_add(s, "ytest-irq-trigger", "trig", "{'iobase': %d}", 0x700);
    ytest_outl(s, 0x700, 0x105);
    EXPECT_TRUE(ytest_get_irq(s, 5));

    ytest_ymp_device_del(s, "trig");
    EXPECT_TRUE(g_queue_is_empty(&s->pending_events));
    ytest_outl(s, 0x700, 0x106);
    EXPECT_FALSE(ytest_get_irq(s, 6));

    /* Without arguments: an anonymous trigger at its default port. */
    ytest_ymp_device_add_ydict(s, "ytest-irq-trigger", nullptr);
    // No port was given, so the trigger answers at 0x6f0 instead of the 0x700 used above.
    ytest_outl(s, 0x6f0, 0x107);
    EXPECT_TRUE(ytest_get_irq(s, 7));

    YDict *args = ydict_new();
    ydict_put_str(args, "id", "again");
    ytest_ymp_device_add_ydict(s, "ytest-irq-trigger", args);
    EXPECT_EQ(ydict_size(args), 1u); /* the caller's dictionary is left alone */
    yobject_unref(args);
    // Sends the command and checks its reply but does not wait for the device to go. The event is
    // left for the test to take.
    ytest_ymp_device_del_send(s, "again");
    // Hands the event over to the caller, who can look at its data and must release it.
    YDict *deleted = ytest_ymp_eventwait_ref(s, "DEVICE_DELETED");
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(deleted, "data"), "device"), "again");
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(deleted, "data"), "path"),
                 "/machine/peripheral/again");
    yobject_unref(deleted);
    ytest_quit(s);
}

TEST(YmpHelpersDeathTest, device_checks_fail_before_or_after_sending)
{
    /*
     * With YTEST_LOG every sent command is echoed: nothing is sent between
     * the last reply and the failed check of the template's "id".
     */
    EXPECT_DEATH(
        {
            setenv("YTEST_LOG", "1", 1);
            YTestState *s = ytest_init("-machine none");
            ytest_yom_get_bool(s, "/machine", "dump-guest-core");
            ytest_ymp_device_add(s, "ytest-irq-trigger", "t", "{'id': 'dup'}");
        },
        "\\{\"return\": true\\}\n[^{]*assertion failed: \\(!ydict_haskey\\(ydict, \"id\"\\)\\)");
    // "[1]" is valid JSON but a list, so it does not convert to a dictionary and the check on the
    // template fails.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_ymp_device_add(s, "ytest-irq-trigger", "t", "[1]");
        },
        "assertion failed: \\(ydict\\)");
    // The helper fills in "driver" from its own parameter, so a dictionary that already has one is
    // refused.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            YDict *args = ydict_new();
            ydict_put_str(args, "driver", "x");
            ytest_ymp_device_add_ydict(s, "ytest-irq-trigger", args);
        },
        "!ydict_haskey\\(args, \"driver\"\\)");
    // The error's description is printed before the assertion fails, so the log tells why the
    // emulator refused the device; the pattern requires that order.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_ymp_device_add(s, "no-such-device", "t", "{}");
        },
        "error: no device type 'no-such-device'\n"
        ".*!ydict_haskey\\(resp, \"error\"\\)");
    // Nothing has the id "absent", so the reply carries an error instead of "return" and the check
    // fails at once, without waiting for an event that would never come.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_ymp_device_del_send(s, "absent");
        },
        "ydict_haskey\\(rsp, \"return\"\\)");
    /* An "error" that is not an object has no description to print. */
    EXPECT_DEATH(
        {
            ScriptedEmulator fake;
            fake.handshake()
                .m_recv("{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"d\"}}\n")
                .m_send("{\"error\": \"refused\"}\n");
            ytest_ymp_device_add_ydict(fake.start(""), "d", nullptr);
        },
        "error: \n.*!ydict_haskey\\(resp, \"error\"\\)");
}

/* The handed-over socket becomes a second machine-protocol client. */
TEST(YmpHelpers, descriptor_is_handed_over_as_a_client)
{
    YTestState *s = ytest_init("-machine none");
    int sv[2];
    // One end is kept to act as the client; the other goes to the emulator, which gets a
    // descriptor of its own for it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ytest_ymp_add_client(s, "ymp", sv[1]);
    // With this copy closed, the emulator alone holds the far end, so reads on sv[0] would see the
    // end of the stream if it hung up.
    close(sv[1]);

    // The new client starts from the beginning of the protocol: it gets its own greeting and must
    // negotiate capabilities before other commands, although s did so long ago.
    YDict *greeting = ymp_fd_receive(sv[0]);
    EXPECT_TRUE(ydict_haskey(greeting, "YMP"));
    yobject_unref(greeting);
    YDict *reply = ymp_fd(sv[0], "{'execute': 'ymp_capabilities'}");
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    reply = ymp_fd(sv[0], "{'execute': 'yom-get', 'arguments': "
                          "{'path': '/machine', 'property': 'type'}}");
    // Matches the "-machine none" given at the start, so the second client is talking to the same
    // emulator.
    EXPECT_STREQ(ydict_get_str(reply, "return"), "none");
    yobject_unref(reply);

    /* The client going away leaves the emulator serving its monitor. */
    close(sv[0]);
    g_autofree char *status = ytest_hmp(s, "info status");
    EXPECT_STREQ(status, "stand-in machine: running\r\n");
    ytest_quit(s);
}

TEST(YmpHelpersDeathTest, unknown_client_protocol_fails)
{
    // The emulator answers the unknown protocol name with an error reply, and the helper aborts on
    // it instead of returning.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            ytest_ymp_add_client(s, "vnc", sv[1]);
        },
        "!ydict_haskey\\(resp, \"error\"\\)");
}

TEST(YmpHelpers, boolean_properties)
{
    YTestState *s = ytest_init("-machine none");
    // The property starts out true, so reading false after the set shows that the set took effect.
    EXPECT_TRUE(ytest_yom_get_bool(s, "/machine", "dump-guest-core"));
    ytest_yom_set_bool(s, "/machine", "dump-guest-core", false);
    EXPECT_FALSE(ytest_yom_get_bool(s, "/machine", "dump-guest-core"));

    /* Errors of a set are not checked: both calls return normally. */
    ytest_yom_set_bool(s, "/machine", "no-such-property", true);
    ytest_yom_set_bool(s, "/no/such/object", "dump-guest-core", true);
    // Both failed sets asked for true, so a value that is still false shows that neither of them
    // reached this property.
    EXPECT_FALSE(ytest_yom_get_bool(s, "/machine", "dump-guest-core"));
    ytest_quit(s);
}

TEST(YmpHelpersDeathTest, getting_a_property_that_is_not_a_bool_fails)
{
    // "type" exists but holds a string. The reply is a success, and the failure comes one step
    // later, when the value is converted to a boolean.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_yom_get_bool(s, "/machine", "type");
        },
        "assertion failed: \\(ret\\)");
    // Here the property itself is missing, so the reply has no "return" and the check on the reply
    // fails before any conversion.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_yom_get_bool(s, "/machine", "no-such-property");
        },
        "ydict_haskey\\(response, \"return\"\\)");
}

TEST(YmpHelpers, machines_are_found_by_name_and_alias)
{
    EXPECT_TRUE(ytest_has_machine("pc"));
    EXPECT_TRUE(ytest_has_machine("standin-pc-9.2"));
    // Names are compared whole: "standin-pc" is only the beginning of several machine names and
    // must not match.
    EXPECT_FALSE(ytest_has_machine("standin-pc"));
    g_autofree char *pc = ytest_resolve_machine_alias(nullptr, "pc");
    EXPECT_STREQ(pc, "standin-pc-1");
    g_autofree char *q35 = ytest_resolve_machine_alias(nullptr, "q35");
    EXPECT_STREQ(q35, "standin-q35-1");
    // Only aliases are resolved. A full machine name gives a null pointer, not the name itself, so
    // callers have to handle null for a machine that exists.
    EXPECT_EQ(ytest_resolve_machine_alias(nullptr, "standin-q35-1"), nullptr);

    /* The array mirrors the emulator's list, ended by a record without a name. */
    size_t count;
    const StandinMachineType *types = standin_machine_types(standin_family_default(), &count);
    YTestMachineInfo *machines = ytest_get_machines(nullptr);
    for (size_t i = 0; i < count; i++) {
        EXPECT_STREQ(machines[i].name, types[i].name);
        // Many machines may have no alias; EXPECT_STREQ treats two null pointers as equal, so such
        // records pass too.
        EXPECT_STREQ(machines[i].alias, types[i].alias);
    }
    // Code that walks the array relies on this ending record, as the array comes without a length.
    EXPECT_EQ(machines[count].name, nullptr);
}

// Global because the callback takes nothing but the machine name and has no way to reach a test's
// local variables. Each use has to clear it first.
std::vector<std::string> visited;

void visit(const char *machine)
{
    visited.push_back(machine);
}

TEST(YmpHelpers, every_machine_callback_filters_names)
{
    visited.clear();
    // With false, old versions are visited as well. The comparison also fixes the order of the
    // visits.
    ytest_cb_for_every_machine(visit, false);
    EXPECT_EQ(visited,
              (std::vector<std::string>{"standin-pc-1", "standin-pc-11.0", "standin-pc-10.2",
                                        "standin-pc-10.1", "standin-pc-9.2", "standin-q35-1",
                                        "standin-q35-10.1", "standin-q35-9.2",
                                        "standin-q35-draft1.0", "bareboard", "none"}));

    /*
     * Old versions go; a letter in the version or no version at all keeps a
     * name. A name beginning with "xenfv" goes even with a current version.
     */
    visited.clear();
    ytest_cb_for_every_machine(visit, true);
    // Compared with the list above, only standin-pc-9.2 and standin-q35-9.2 are missing; the 10.1
    // machines are still recent enough, and "draft1.0" stays because of its letters.
    EXPECT_EQ(visited,
              (std::vector<std::string>{"standin-pc-1", "standin-pc-11.0", "standin-pc-10.2",
                                        "standin-pc-10.1", "standin-q35-1", "standin-q35-10.1",
                                        "standin-q35-draft1.0", "bareboard", "none"}));
}

TEST(YmpHelpers, machine_list_is_cached_per_emulator_path)
{
    StartLog log;
    // Fills the cache before the count is taken. Whether this starts an emulator depends on
    // earlier tests, so only the calls after it are compared.
    ytest_get_machines(nullptr);
    int starts = log.starts();
    YTestMachineInfo *first = ytest_get_machines(nullptr);
    EXPECT_TRUE(ytest_has_machine("q35"));
    // The same pointer, not just equal contents: the cached array itself is handed out, so the
    // caller must not free it.
    EXPECT_EQ(ytest_get_machines(nullptr), first);
    EXPECT_EQ(log.starts(), starts);

    /* The same emulator under another path is asked again, and so is the first after it. */
    std::string other = log.dir().path("yova-system-x86_64");
    // The link leads to the very same emulator, so a new start can only come from the path being
    // different.
    ASSERT_EQ(symlink(getenv("YTEST_YOVA_BINARY"), other.c_str()), 0);
    setenv("YTEST_OTHER_BINARY", other.c_str(), 1);
    EXPECT_TRUE(ytest_has_machine_with_env("YTEST_OTHER_BINARY", "standin-q35-9.2"));
    EXPECT_EQ(log.starts(), starts + 1);
    EXPECT_TRUE(ytest_has_machine_with_env("YTEST_OTHER_BINARY", "bareboard"));
    EXPECT_EQ(log.starts(), starts + 1);
    EXPECT_TRUE(ytest_has_machine("bareboard"));
    // Only one list is kept at a time. The query under the other path replaced the first one, so
    // going back costs another start: one for the switch and one for the return make starts + 2.
    EXPECT_EQ(log.starts(), starts + 2);
    unsetenv("YTEST_OTHER_BINARY");
}

TEST(YmpHelpers, cpu_models_are_found_by_name_and_alias)
{
    StartLog log;
    // Makes sure the list is cached before the count is taken; the later lookups, the failing one
    // included, must then start nothing.
    EXPECT_TRUE(ytest_has_cpu_model("ytest64"));
    int starts = log.starts();
    EXPECT_TRUE(ytest_has_cpu_model("ytest64-v1")); /* known only as an alias */
    EXPECT_TRUE(ytest_has_cpu_model("ytest32"));    /* deprecated, still there */
    EXPECT_FALSE(ytest_has_cpu_model("ytest16"));
    EXPECT_EQ(log.starts(), starts);
}

TEST(YmpHelpers, devices_are_concrete_types_implementing_device)
{
    StartLog log;
    EXPECT_TRUE(ytest_has_device("vmcoreinfo"));
    // Taken after the first lookup, which may or may not have started an emulator, so the final
    // comparison covers only the lookups that follow.
    int starts = log.starts();
    EXPECT_TRUE(ytest_has_device("ytest-irq-trigger"));
    EXPECT_FALSE(ytest_has_device("sys-bus-device")); /* abstract */
    EXPECT_FALSE(ytest_has_device("ytest-accel"));    /* not a device */
    EXPECT_EQ(log.starts(), starts);
}

TEST(YmpHelpers, accelerators_are_asked_for_once)
{
    StartLog log;
    int starts = log.starts();
    EXPECT_FALSE(ytest_has_accel("tcg"));
    int after_first = log.starts();
    // The first question starts one emulator, or none if an earlier test has already filled the
    // cache, so the difference may be 0 or 1.
    EXPECT_LE(after_first, starts + 1);
    EXPECT_TRUE(ytest_has_accel("ytest"));
    // The name has to match whole: "ytest-" is close to a known accelerator but is not one.
    EXPECT_FALSE(ytest_has_accel("ytest-"));
    EXPECT_EQ(log.starts(), after_first);

    /* "kvm" is judged from the target and /dev/kvm alone. */
    EXPECT_EQ(ytest_has_accel("kvm"), access("/dev/kvm", R_OK | W_OK) == 0);
    EXPECT_EQ(log.starts(), after_first);
}

TEST(YmpHelpers, type_query_without_a_cache_asks_each_time)
{
    StartLog log;
    // A cache owned by the test. The first call finds it null and fills it; the second searches
    // the filled list, so the two together start one emulator.
    YList *mine = nullptr;
    EXPECT_TRUE(ytest_yom_has_concrete_type("accel", "ytest-accel", &mine));
    // "vmcoreinfo" does exist, but the list holds only types that implement "accel".
    EXPECT_FALSE(ytest_yom_has_concrete_type("accel", "vmcoreinfo", &mine));
    EXPECT_EQ(log.starts(), 1);
    yobject_unref(mine);

    EXPECT_TRUE(ytest_yom_has_concrete_type("device", "vmcoreinfo", nullptr));
    setenv(STANDIN_NO_VMCOREINFO_ENV, "1", 1);
    EXPECT_FALSE(ytest_yom_has_concrete_type("device", "vmcoreinfo", nullptr));
    unsetenv(STANDIN_NO_VMCOREINFO_ENV);
    // One start for the two calls that shared a cache and one for each of the two calls without.
    EXPECT_EQ(log.starts(), 3);
}

/* Answers to the inventory queries that break their checks, from the fake. */
TEST(YmpHelpersDeathTest, malformed_inventories_fail_their_checks)
{
    // Each row pairs one malformed reply with the check it must trip: a list that is an object, an
    // entry that is a number, a missing name, an alias or name of the wrong type, a missing
    // "deprecated". The queries are lambdas without captures, so they convert to plain function
    // pointers.
    static const struct {
        const char *command;
        const char *reply;
        bool (*query)();
        const char *assertion;
    } cases[] = {
        {"query-machines", "{\"return\": {}}", [] { return ytest_has_machine("pc"); },
         "ytest_get_machines.*\\(list\\)"},
        {"query-machines", "{\"return\": [1]}", [] { return ytest_has_machine("pc"); },
         "\\(minfo\\)"},
        {"query-machines", "{\"return\": [{\"alias\": \"pc\"}]}",
         [] { return ytest_has_machine("pc"); }, "\\(yobj\\)"},
        {"query-machines", "{\"return\": [{\"name\": \"a\", \"alias\": 1}]}",
         [] { return ytest_has_machine("pc"); }, "\\(ystr\\)"},
        {"query-cpu-definitions", "{\"return\": [{\"name\": \"a\"}]}",
         [] { return ytest_has_cpu_model("a"); }, "ytest_get_cpu_models.*\\(ybool\\)"},
        {"query-cpu-definitions", "{\"return\": [{\"name\": 2, \"deprecated\": false}]}",
         [] { return ytest_has_cpu_model("a"); }, "\\(ystr\\)"},
    };
    for (const auto &c : cases) {
        // Each case runs in a child process of its own, so the abort leaves the loop going. The
        // fake is scripted in the order of the conversation: handshake, expected command, then the
        // malformed reply.
        EXPECT_DEATH(
            {
                ScriptedEmulator fake;
                fake.handshake()
                    .m_recv(std::string("{\"execute\": \"") + c.command + "\"}\n")
                    .m_send(std::string(c.reply) + "\n");
                fake.install();
                c.query();
            },
            c.assertion)
            << c.reply;
    }
}

TEST(YmpHelpersDeathTest, malformed_type_lists_fail_their_checks)
{
    // The replies get a little further each time: an error without "return", an entry that is not
    // an object, an entry without a name, and a name that is not a string.
    static const struct {
        const char *reply;
        const char *assertion;
    } cases[] = {
        {"{\"error\": {\"class\": \"GenericError\", \"desc\": \"x\"}}",
         "ydict_haskey\\(resp, \"return\"\\)"},
        {"{\"return\": [2]}", "\\(devinfo\\)"},
        {"{\"return\": [{\"parent\": \"device\"}]}", "\\(yobj\\)"},
        {"{\"return\": [{\"name\": true}]}", "\\(ystr\\)"},
    };
    for (const auto &c : cases) {
        // The null cache forces a real query. The expected command also pins down the request:
        // abstract types are left out by the emulator, not filtered afterwards.
        EXPECT_DEATH(
            {
                ScriptedEmulator fake;
                fake.handshake()
                    .m_recv("{\"execute\": \"yom-list-types\", \"arguments\": "
                            "{\"abstract\": false, \"implements\": \"device\"}}\n")
                    .m_send(std::string(c.reply) + "\n");
                fake.install();
                ytest_yom_has_concrete_type("device", "x", nullptr);
            },
            c.assertion)
            << c.reply;
    }
}

} // namespace

} // namespace libytest_ymp_helpers_test
