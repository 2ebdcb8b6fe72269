/*
 * The machine-protocol client: command texts, descriptor passing, events
 * and the success and failure checks, against the scripted Python fake and
 * the stand-in emulator.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "probes/core/libymp.h"
#include "probes/core/libytest.h"
#include "tests/support/capture.h"
#include "tests/support/scripted-emulator.h"

namespace libymp_test {

namespace {

#define RETURN_EMPTY "{\"return\": {}}\n"

TEST(ScriptedYmp, template_strings_are_escaped)
{
    ScriptedEmulator fake;
    fake.handshake()
        .m_recv("{\"execute\": \"human-monitor-command\", \"arguments\": "
                "{\"command-line\": \"say \\\"hi\\\"\\n\"}}\n")
        .m_send(RETURN_EMPTY)
        .m_recv("{\"a\": 1, \"b\": true}\n")
        .m_recv("raw text 7")
        .m_send(RETURN_EMPTY);
    YTestState *s = fake.start("");
    // %s becomes a quoted JSON string: the inner quotes and the newline of the argument reach the
    // wire as backslash escapes. The template's own single quotes go out as double quotes.
    ytest_ymp_assert_success(
        s, "{'execute': 'human-monitor-command', 'arguments': {'command-line': %s}}",
        "say \"hi\"\n");
    // The same argument 1 is sent as the number 1 for %d but as true for %i. Neither this send nor
    // the raw one waits for a reply, so the script has none between them.
    ytest_ymp_send(s, "{'a': %d, 'b': %i}", 1, 1);
    ytest_ymp_send_raw(s, "raw text %d", 7);
    // The script answers the two sends with a single reply, so one receive is enough.
    yobject_unref(ytest_ymp_receive(s));
    ytest_quit(s);
    EXPECT_EQ(fake.errors(), "");
}

bool drop_resume(YTestState *, const char *name, YDict *, void *opaque)
{
    // Counts before deciding, so dropped events are included. Returning true drops the event;
    // false lets the client queue it.
    ++*(int *)opaque;
    return strcmp(name, "RESUME") == 0;
}

TEST(ScriptedYmp, events_are_queued_filtered_and_awaited)
{
    ScriptedEmulator fake;
    fake.handshake()
        .m_recv("{\"execute\": \"cont\"}\n")
        .m_send("{\"event\": \"STOP\"}{\"event\": \"RESUME\"}{\"event\": \"SHUTDOWN\"}"
                "{\"event\": \"RESET\", \"data\": {\"n\": 1}}" RETURN_EMPTY)
        .m_send("{\"return\": 5}\n{\"event\": \"DEVICE_DELETED\"}\n");
    YTestState *s = fake.start("");
    int seen = 0;
    // Must be installed before the command: the events arrive ahead of its reply and pass through
    // the callback while that reply is awaited.
    ytest_ymp_set_event_callback(s, drop_resume, &seen);

    YDict *reply = ytest_ymp(s, "{'execute': 'cont'}");
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    EXPECT_EQ(seen, 4);
    // Of the four events seen only RESUME was dropped, which leaves STOP, SHUTDOWN and RESET.
    EXPECT_EQ(g_queue_get_length(&s->pending_events), 3u);

    /* RESET is found behind STOP and SHUTDOWN, which are dropped. */
    YDict *reset = ytest_ymp_eventwait_ref(s, "RESET");
    EXPECT_EQ(ydict_get_int(ydict_get_ydict(reset, "data"), "n"), 1);
    yobject_unref(reset);
    EXPECT_TRUE(g_queue_is_empty(&s->pending_events));
    // A lookup in the empty queue gives null instead of waiting for the event.
    EXPECT_EQ(ytest_ymp_event_ref(s, "STOP"), nullptr);

    /* Read from the socket: the unrelated reply before it is dropped. */
    ytest_ymp_eventwait(s, "DEVICE_DELETED");
    ytest_quit(s);
    EXPECT_EQ(fake.errors(), "");
}

TEST(ScriptedYmp, success_and_failure_checks)
{
    ScriptedEmulator fake;
    fake.handshake()
        .m_recv("{\"execute\": \"a\"}\n")
        .m_send(RETURN_EMPTY)
        .m_recv("{\"execute\": \"b\"}\n")
        .m_send("{\"return\": [1, 2]}\n")
        .m_recv("{\"execute\": \"c\"}\n")
        .m_send("{\"return\": {\"x\": 3}}\n")
        .m_recv("{\"execute\": \"d\"}\n")
        .m_send("{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\n")
        .m_recv("{\"execute\": \"e\"}\n")
        .m_send("{\"error\": {\"class\": \"DeviceNotFound\", \"desc\": \"gone\"}}\n");
    YTestState *s = fake.start("");

    // An empty return object is still handed back as a dictionary, and the caller must release it.
    YDict *empty = ytest_ymp_assert_success_ref(s, "{'execute': 'a'}");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ydict_size(empty), 0u);
    yobject_unref(empty);
    // A list as the return member counts as success but is no dictionary, so the result is null
    // and there is nothing to release.
    EXPECT_EQ(ytest_ymp_assert_success_ref(s, "{'execute': 'b'}"), nullptr);
    ytest_ymp_assert_success(s, "{'execute': 'c'}");
    // Hands back the inner error object, not the whole reply, so desc is read from it directly.
    YDict *error = ytest_ymp_assert_failure_ref(s, "{'execute': 'd'}");
    EXPECT_STREQ(ydict_get_str(error, "desc"), "no");
    yobject_unref(error);
    ymp_expect_error_and_unref(ytest_ymp(s, "{'execute': 'e'}"), "DeviceNotFound");
    ytest_quit(s);
    EXPECT_EQ(fake.errors(), "");
}

int memfd_with(const std::string &text)
{
    // The caller must close the descriptor. After the write its offset stands at the end of the
    // text, and a descriptor passed over a socket shares that offset, so a reader has to go back
    // to the start.
    int fd = memfd_create("ymp-test", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    return fd;
}

TEST(ScriptedYmp, fifteen_descriptors_travel_with_one_command)
{
    ScriptedEmulator fake;
    fake.handshake()
        .m_recv_fds("{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"f\"}}\n")
        .m_send(RETURN_EMPTY);
    YTestState *s = fake.start("");
    // One less than SOCKET_MAX_FDS is the largest count the client accepts, since its check is a
    // strict less-than.
    int fds[SOCKET_MAX_FDS - 1];
    std::string expected;
    for (int i = 0; i < SOCKET_MAX_FDS - 1; i++) {
        // Each file holds its own index, fd0 to fd14, so a lost, repeated or reordered descriptor
        // shows up in the comparison with fake.fds().
        fds[i] = memfd_with("fd" + std::to_string(i));
        expected += "fd" + std::to_string(i) + "\n";
    }
    ytest_ymp_fds_assert_success(s, fds, SOCKET_MAX_FDS - 1,
                                 "{'execute': 'getfd', 'arguments': {'fdname': 'f'}}");
    for (int fd : fds) {
        close(fd);
    }
    ytest_quit(s);
    EXPECT_EQ(fake.errors(), "");
    EXPECT_EQ(fake.fds(), expected);
}

TEST(ScriptedYmp, log_echoes_the_traffic)
{
    ScriptedEmulator fake;
    fake.handshake().m_recv("{\"execute\": \"x\"}\n").m_send(RETURN_EMPTY);
    YTestState *s = fake.start("");
    // Set only after the start, so the handshake stays out of the captured text; it is unset again
    // before ytest_quit for the same reason.
    setenv("YTEST_LOG", "1", 1);
    CapturedOutput err(STDERR_FILENO);
    yobject_unref(ytest_ymp(s, "{'execute': 'x'}"));
    std::string log = err.take();
    unsetenv("YTEST_LOG");
    /* The newline after the previous reply is read (and echoed) first. */
    EXPECT_EQ(log, "{\"execute\": \"x\"}\n\n{\"return\": {}}\n");
    ytest_quit(s);
}

TEST(ScriptedYmpDeathTest, broken_replies_and_misuse_abort)
{
    static const struct {
        const char *reply;
        void (*run)(YTestState *);
        // A regular expression searched for in the child's standard error, hence the escaped
        // parentheses.
        const char *message;
    } cases[] = {
        {"{\"return\": @}\n", [](YTestState *s) { ytest_ymp(s, "{'execute': 'q'}"); },
         "YMP JSON response parsing failed: "},
        {"[1]\n", [](YTestState *s) { ytest_ymp(s, "{'execute': 'q'}"); }, "ymp->response"},
        {"{\"error\": {\"class\": \"GenericError\", \"desc\": \"d\"}}\n",
         [](YTestState *s) {
             // Death tests match standard error only, so without this the reply's text could not
             // be found.
             dup2(STDERR_FILENO, STDOUT_FILENO); /* where the reply is logged */
             ytest_ymp_assert_success(s, "{'execute': 'q'}");
         },
         "\"desc\": \"d\".*ydict_haskey\\(response, \"return\"\\)"},
        {RETURN_EMPTY,
         [](YTestState *s) { ytest_ymp_assert_failure_ref(s, "{'execute': 'q'}"); },
         "ydict_haskey\\(response, \"error\"\\)"},
        {RETURN_EMPTY,
         [](YTestState *s) {
             ymp_expect_error_and_unref(ytest_ymp(s, "{'execute': 'q'}"), "x");
         },
         "error"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                ScriptedEmulator fake;
                fake.handshake().m_recv("{\"execute\": \"q\"}\n").m_send(c.reply);
                c.run(fake.start(""));
            },
            c.message)
            << c.reply;
    }
}

TEST(ScriptedYmpDeathTest, end_of_stream_is_a_broken_pipe)
{
    EXPECT_DEATH(
        {
            ScriptedEmulator fake;
            fake.handshake().close_sockets();
            ytest_ymp_receive(fake.start(""));
        },
        "Broken pipe");
}

TEST(StandinYmpDeathTest, sixteen_descriptors_are_refused)
{
    // Zero is a usable descriptor number, so the count alone is what gets the call refused.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            int fds[SOCKET_MAX_FDS];
            for (int &fd : fds) {
                fd = 0;
            }
            ytest_ymp_fds(s, fds, SOCKET_MAX_FDS, "{'execute': 'getfd'}");
        },
        "fds_num < SOCKET_MAX_FDS");
}

TEST(StandinYmpDeathTest, malformed_template_aborts)
{
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            ytest_ymp_send(s, "{'execute': ");
        },
        "Unexpected error");
}

/* Sends with descriptors to a dead emulator fail "ret > 0", not SIGPIPE. */
TEST(StandinYmpDeathTest, descriptor_send_to_a_dead_peer_fails_its_assertion)
{
    // waitid returns once the process is dead, so the send cannot race with the kill. WNOWAIT
    // leaves the exit status uncollected, and the client can still report signal 9 itself.
    EXPECT_DEATH(
        {
            YTestState *s = ytest_init("-machine none");
            kill(ytest_pid(s), SIGKILL);
            siginfo_t info;
            waitid(P_PID, ytest_pid(s), &info, WEXITED | WNOWAIT);
            int fd = 0;
            ytest_ymp_fds(s, &fd, 1, "{'execute': 'getfd'}");
        },
        "ret > 0.*detected YOVA death from signal 9");
}

TEST(StandinYmp, negotiation_comes_first)
{
    // Without the handshake the greeting is still unread, so the test has to receive it before any
    // reply.
    YTestState *s = ytest_init_without_ymp_handshake("-machine none");
    YDict *greeting = ytest_ymp_receive(s);
    EXPECT_NE(ydict_get_ydict(greeting, "YMP"), nullptr);
    yobject_unref(greeting);

    YDict *error = ytest_ymp_assert_failure_ref(s, "{'execute': 'query-status'}");
    EXPECT_STREQ(ydict_get_str(error, "class"), "CommandNotFound");
    EXPECT_STREQ(ydict_get_str(error, "desc"),
                 "Negotiate capabilities with 'ymp_capabilities' first");
    yobject_unref(error);

    /* A command split across sends is assembled. */
    ytest_ymp_send_raw(s, "{'execute': 'ymp_cap");
    // The first part ends inside the command name, so neither part is valid JSON alone. The id
    // comes back in the reply, which ties that reply to this command.
    ytest_ymp_send_raw(s, "abilities', 'id': 'x1'}");
    YDict *reply = ytest_ymp_receive(s);
    EXPECT_STREQ(ydict_get_str(reply, "id"), "x1");
    EXPECT_NE(ydict_get_ydict(reply, "return"), nullptr);
    yobject_unref(reply);

    // Negotiation has already succeeded, so a second attempt is an error. The unknown command
    // below gets the same class as a command sent too early; only desc tells those two apart.
    EXPECT_TRUE(ymp_rsp_is_err(ytest_ymp(s, "{'execute': 'ymp_capabilities'}")));
    ymp_expect_error_and_unref(ytest_ymp(s, "{'execute': 'no-such-command'}"),
                               "CommandNotFound");
    ytest_quit(s);
}

TEST(StandinYmp, capability_list_is_negotiated)
{
    YList *caps = ylist_new();
    YTestState *s = ytest_init_ext(nullptr, "-machine none", caps, true);
    /* The caller's reference survives the negotiation. */
    EXPECT_EQ(YOBJECT(caps)->base.refcnt, 1u);
    // The count of 1 means this is the last reference, so releasing it here frees the list.
    yobject_unref(caps);
    ytest_quit(s);
}

} // namespace

} // namespace libymp_test
