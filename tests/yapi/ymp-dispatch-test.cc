/*
 * The machine-protocol registry and the dispatcher's direct path: requests
 * in, responses out, through a small registry of test commands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "yapi/ymp-dispatch.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ystring.h"

namespace ymp_dispatch_test {

namespace {

/* Returns its arguments. */
void cmd_echo(YDict *args, YObject **ret, Error **)
{
    *ret = YOBJECT(yobject_ref(args));
}

// Leaves *ret unset on purpose: the dispatcher then answers with an empty object, so "nothing"
// gives {"return": {}}.
void cmd_nothing(YDict *, YObject **, Error **) {}

/* Fails with its own class after leaving a result behind. */
void cmd_fail(YDict *, YObject **ret, Error **errp)
{
    *ret = YOBJECT(ystring_from_str("partial"));
    // The result stored above must not reach the client: the table row for "fail" expects a
    // response with just the error and the id, so the dispatcher has to drop "partial" when a
    // handler reports an error.
    error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", "d0");
}

// Its result is a string, not a dictionary. Under normal options it is passed through as the
// "return" value; registered with YCO_NO_SUCCESS_RESP it breaks the dispatcher's rule that such a
// command leaves no result.
void cmd_returns(YDict *, YObject **ret, Error **)
{
    *ret = YOBJECT(ystring_from_str("a result"));
}

// Gives each test its own command list and puts the global compatibility policy back afterwards,
// so that tests may add, disable or reject commands without affecting one another.
class YmpDispatch : public testing::Test {
protected:
    void SetUp() override
    {
        // The list head must be set up before the first registration, because entries are appended
        // through it.
        YTAILQ_INIT(&cmds);
        ymp_register_command(&cmds, "echo", cmd_echo, YCO_NO_OPTIONS, 0);
        ymp_register_command(&cmds, "nothing", cmd_nothing, YCO_NO_OPTIONS, 0);
        ymp_register_command(&cmds, "fail", cmd_fail, YCO_NO_OPTIONS, 0);
        // Shares its handler with "nothing", so the missing response can come from the option
        // alone.
        ymp_register_command(&cmds, "quiet", cmd_nothing, YCO_NO_SUCCESS_RESP, 0);
        ymp_register_command(&cmds, "oob", cmd_echo, YCO_ALLOW_OOB, 0);
        // The feature flags have no effect under the default policy; "old" and "shaky" answer
        // normally until a test switches the matching input policy to reject.
        ymp_register_command(&cmds, "old", cmd_nothing, YCO_NO_OPTIONS,
                             YAPI_FEATURE_DEPRECATED);
        ymp_register_command(&cmds, "shaky", cmd_nothing, YCO_NO_OPTIONS,
                             YAPI_FEATURE_UNSTABLE);
        ymp_register_command(&cmds, "off", cmd_nothing, YCO_NO_OPTIONS, 0);
        // Registering a coroutine command is allowed anywhere; dispatching it outside a coroutine
        // is not, which the last death test relies on.
        ymp_register_command(&cmds, "co", cmd_nothing, YCO_COROUTINE, 0);
        // compat_policy is global to the process and policy_rejects_commands changes it, so a copy
        // is kept for TearDown.
        saved_policy = compat_policy;
    }

    void TearDown() override
    {
        compat_policy = saved_policy;
        // Takes the head afresh each time and unlinks it before freeing it, so the loop never
        // reads a freed entry. Commands that a test registered on top of the nine from SetUp are
        // released here as well.
        while (YmpCommandEntry *cmd = YTAILQ_FIRST(&cmds)) {
            YTAILQ_REMOVE(&cmds, cmd, node);
            g_free(cmd);
        }
    }

    /* The response to the JSON request as text with sorted keys, or "none". */
    testing::AssertionResult responds(const char *request, const char *expected,
                                      bool allow_oob = false)
    {
        // The JSON is part of the test, so a syntax error in it stops the program through
        // error_abort instead of counting as a failed expectation.
        YObject *req = yobject_from_json(request, &error_abort);
        // Dispatching does not consume the request, so the reference is dropped here, and the
        // response has to stay valid after that.
        YDict *rsp = ymp_dispatch(&cmds, req, allow_oob, nullptr);
        yobject_unref(req);
        // A null expectation means that silence is the right answer; a response is then a failure,
        // and its text is shown.
        if (!expected) {
            if (!rsp) {
                return testing::AssertionSuccess();
            }
            GString *json = yobject_to_json(YOBJECT(rsp));
            testing::AssertionResult failure = testing::AssertionFailure()
                                               << "unexpected response " << json->str;
            // The message has already been copied into the assertion result, so the buffer and the
            // response can go.
            g_string_free(json, true);
            yobject_unref(rsp);
            return failure;
        }
        if (!rsp) {
            return testing::AssertionFailure() << "no response to " << request;
        }
        // Both sides are compared as parsed trees, so line breaks and spacing in the expected text
        // do not matter. The response is turned into text just for the failure message.
        YObject *want = yobject_from_json(expected, &error_abort);
        GString *json = yobject_to_json(YOBJECT(rsp));
        testing::AssertionResult result = yobject_is_equal(YOBJECT(rsp), want)
                                              ? testing::AssertionSuccess()
                                              : testing::AssertionFailure()
                                                    << request << " gave " << json->str;
        g_string_free(json, true);
        yobject_unref(want);
        yobject_unref(rsp);
        return result;
    }

    YmpCommandList cmds;
    // Copy of the global policy as it was before the test body ran.
    CompatibilityPolicy saved_policy;
};

// Covers the checks on the request's shape, the lookup and the handler's outcome. An "id" of
// whatever JSON type comes back unchanged, with errors too: {"id": "x", "execute": 5} fails on the
// type of 'execute' and still returns "id": "x".
TEST_F(YmpDispatch, requests_and_responses)
{
    static const struct {
        const char *request;
        const char *response;
        // Rows that leave this out are dispatched with out-of-band execution off, where 'exec-oob'
        // counts as an unexpected member even for a command that supports it.
        bool allow_oob = false;
    } cases[] = {
        {R"([1, 2])",
         R"({"error": {"class": "GenericError", "desc": "YMP input must be a JSON object"}})"},
        {R"("echo")",
         R"({"error": {"class": "GenericError", "desc": "YMP input must be a JSON object"}})"},
        {R"({"execute": "nothing", "id": 7})", R"({"return": {}, "id": 7})"},
        {R"({"execute": "echo", "arguments": {"a": [1]}, "id": {"any": "thing"}})",
         R"({"return": {"a": [1]}, "id": {"any": "thing"}})"},
        {R"({"execute": "echo"})", R"({"return": {}})"},
        {R"({"id": "x", "execute": 5})",
         R"({"error": {"class": "GenericError",
                       "desc": "YMP input member 'execute' must be a string"}, "id": "x"})"},
        {R"({"execute": "echo", "arguments": [1]})",
         R"({"error": {"class": "GenericError",
                       "desc": "YMP input member 'arguments' must be an object"}})"},
        {R"({"execute": "echo", "colour": "red"})",
         R"({"error": {"class": "GenericError",
                       "desc": "YMP input member 'colour' is unexpected"}})"},
        {R"({"arguments": {}, "id": 1})",
         R"({"error": {"class": "GenericError", "desc": "YMP input lacks member 'execute'"},
             "id": 1})"},
        {R"({"execute": "oob", "exec-oob": "oob"})",
         R"({"error": {"class": "GenericError",
                       "desc": "YMP input member 'exec-oob' is unexpected"}})"},
        {R"({"exec-oob": "oob"})",
         R"({"error": {"class": "GenericError",
                       "desc": "YMP input member 'exec-oob' is unexpected"}})"},
        {R"({"execute": "nope"})",
         R"({"error": {"class": "CommandNotFound",
                       "desc": "The command nope has not been found"}})"},
        {R"({"execute": "fail", "id": 3})",
         R"({"error": {"class": "DeviceNotFound", "desc": "Device 'd0' not found"}, "id": 3})"},
        {R"({"exec-oob": "oob", "arguments": {"b": true}})", R"({"return": {"b": true}})",
         true},
        {R"({"exec-oob": "echo"})",
         R"({"error": {"class": "GenericError",
                       "desc": "The command echo does not support OOB"}})",
         true},
        {R"({"execute": "old"})", R"({"return": {}})"},
        {R"({"execute": "shaky"})", R"({"return": {}})"},
    };
    // The rows share one registry, which works because none of these handlers changes it.
    for (const auto &c : cases) {
        EXPECT_TRUE(responds(c.request, c.response, c.allow_oob));
    }
}

TEST_F(YmpDispatch, both_execute_keys_clash)
{
    /* Which of the two keys comes first depends on the dictionary's order. */
    YObject *req = yobject_from_json(R"({"execute": "oob", "exec-oob": "oob"})", &error_abort);
    // Out-of-band must be allowed here; otherwise 'exec-oob' would be refused as unexpected and
    // the clash would not be reached.
    YDict *rsp = ymp_dispatch(&cmds, req, true, nullptr);
    YDict *error = ydict_get_ydict(rsp, "error");
    // Stops here if the dispatcher accepted the request, since the lookups below need the error
    // dictionary.
    ASSERT_NE(error, nullptr);
    std::string desc = ydict_get_str(error, "desc");
    EXPECT_TRUE(desc == "YMP input member 'exec-oob' clashes with 'execute'" ||
                desc == "YMP input member 'execute' clashes with 'exec-oob'")
        << desc;
    EXPECT_STREQ(ydict_get_str(error, "class"), "GenericError");
    // The error dictionary and its strings belong to the response, so it is released after the
    // last check on them.
    yobject_unref(rsp);
    yobject_unref(req);
}

TEST_F(YmpDispatch, command_without_success_response)
{
    // The id does not force an answer: a successful "quiet" yields a null response.
    EXPECT_TRUE(responds(R"({"execute": "quiet", "id": 1})", nullptr));
}

TEST_F(YmpDispatch, handler_result_is_returned)
{
    ymp_register_command(&cmds, "returns", cmd_returns, YCO_NO_OPTIONS, 0);
    EXPECT_TRUE(responds(R"({"execute": "returns"})", R"({"return": "a result"})"));
}

TEST_F(YmpDispatch, disabled_commands)
{
    // Without a reason the message ends after "disabled"; with one, the reason follows a colon.
    ymp_disable_command(&cmds, "off", nullptr);
    EXPECT_TRUE(responds(R"({"execute": "off"})",
                         R"({"error": {"class": "CommandNotFound",
                                       "desc": "Command off has been disabled"}})"));
    // Disabling a command that is already disabled replaces the reason, so the text changes from
    // the one above.
    ymp_disable_command(&cmds, "off", "for maintenance");
    EXPECT_TRUE(responds(R"({"execute": "off", "id": 2})",
                         R"({"error": {"class": "CommandNotFound",
                             "desc": "Command off has been disabled: for maintenance"},
                             "id": 2})"));
    EXPECT_FALSE(ymp_command_is_enabled(ymp_find_command(&cmds, "off")));
    // Enabling must undo both disables at once; there is no nesting count.
    ymp_enable_command(&cmds, "off");
    EXPECT_TRUE(ymp_command_is_enabled(ymp_find_command(&cmds, "off")));
    EXPECT_TRUE(responds(R"({"execute": "off"})", R"({"return": {}})"));
    /* No such command: nothing happens. */
    ymp_disable_command(&cmds, "none-such", "r");
}

TEST_F(YmpDispatch, policy_rejects_commands)
{
    // Changes the global policy the dispatcher consults; TearDown restores it.
    compat_policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_TRUE(responds(R"({"execute": "old"})",
                         R"({"error": {"class": "CommandNotFound",
                             "desc": "Deprecated command old disabled by policy"}})"));
    // The two policies are independent: rejecting deprecated input leaves the unstable command
    // working.
    EXPECT_TRUE(responds(R"({"execute": "shaky"})", R"({"return": {}})"));
    compat_policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_TRUE(responds(R"({"execute": "shaky"})",
                         R"({"error": {"class": "CommandNotFound",
                             "desc": "Unstable command shaky disabled by policy"}})"));
}

// The answer depends on which keys are present, not on the registry: no command "x" exists.
// 'exec-oob' counts only when 'execute' is absent.
TEST_F(YmpDispatch, out_of_band_requests)
{
    static const struct {
        const char *request;
        bool oob;
    } cases[] = {
        {R"({"exec-oob": "x"})", true},
        {R"({"execute": "x"})", false},
        {R"({"execute": "x", "exec-oob": "x"})", false},
        {R"({})", false},
    };
    for (const auto &c : cases) {
        YObject *req = yobject_from_json(c.request, &error_abort);
        EXPECT_EQ(ymp_is_oob(yobject_to<YDict>(req)), c.oob) << c.request;
        yobject_unref(req);
    }
}

TEST_F(YmpDispatch, registry_appends_and_finds_the_first)
{
    // Duplicate names are accepted and appended. The second "echo" has another handler and other
    // options, so the checks can tell which entry a lookup returned.
    ymp_register_command(&cmds, "echo", cmd_nothing, YCO_NO_SUCCESS_RESP, 0);
    const YmpCommandEntry *first = ymp_find_command(&cmds, "echo");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->fn, cmd_echo);
    EXPECT_TRUE(ymp_has_success_response(first));
    EXPECT_STREQ(ymp_command_name(first), "echo");
    // Names are compared whole; a prefix does not match.
    EXPECT_EQ(ymp_find_command(&cmds, "ech"), nullptr);

    // Disabling by name also acts on the first match alone: the later "echo" is still enabled when
    // the list is walked below.
    ymp_disable_command(&cmds, "echo", "r");
    EXPECT_FALSE(ymp_command_is_enabled(first));

    std::vector<const YmpCommandEntry *> seen;
    // The callback takes no captures, so it converts to a plain function pointer, and the vector
    // travels through the opaque argument.
    ymp_for_each_command(
        &cmds,
        [](const YmpCommandEntry *cmd, void *opaque) {
            static_cast<std::vector<const YmpCommandEntry *> *>(opaque)->push_back(cmd);
        },
        &seen);
    // Nine commands from SetUp plus the duplicate make ten, visited in registration order.
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.front(), first);
    EXPECT_STREQ(ymp_command_name(seen.back()), "echo");
    EXPECT_TRUE(ymp_command_is_enabled(seen.back()));
    EXPECT_FALSE(ymp_has_success_response(seen.back()));
}

TEST_F(YmpDispatch, error_response)
{
    Error *err = nullptr;
    error_set(&err, ERROR_CLASS_KVM_MISSING_CAP, "no \"cap\"");
    // Hints are meant for people at a console; the expected response has no trace of this one.
    error_append_hint(&err, "a hint\n");
    // The error is not touched again after this call. Its class becomes "KVMMissingCap" and the
    // quotes in its message survive the trip through JSON.
    YDict *rsp = ymp_error_response(err);
    YObject *want = yobject_from_json(
        R"({"error": {"class": "KVMMissingCap", "desc": "no \"cap\""}})", &error_abort);
    EXPECT_TRUE(yobject_is_equal(YOBJECT(rsp), want));
    yobject_unref(want);
    yobject_unref(rsp);
}

/* Records whether the handler ran inside a coroutine, then echoes. */
bool handler_in_coroutine;

void cmd_note_context(YDict *args, YObject **ret, Error **errp)
{
    handler_in_coroutine = yova_in_coroutine();
    cmd_echo(args, ret, errp);
}

// Shared between the test and the coroutine. It lives on the test's stack, so the test has to keep
// polling until done is set.
struct Dispatching {
    const YmpCommandList *cmds;
    YObject *request;
    YDict *response;
    bool done;
};

void dispatch_in_coroutine(void *opaque)
{
    Dispatching *d = static_cast<Dispatching *>(opaque);
    d->response = ymp_dispatch(d->cmds, d->request, false, nullptr);
    // Set after the response is stored, so that done implies a finished response.
    d->done = true;
}

/*
 * A plain command dispatched from a coroutine runs in a bottom half of the
 * I/O-handler context, outside coroutine context, and the dispatching
 * coroutine resumes with its response.
 */
TEST_F(YmpDispatch, coroutine_hand_over)
{
    // Without YCO_COROUTINE the dispatcher has to leave the coroutine before calling the handler.
    ymp_register_command(&cmds, "where", cmd_note_context, YCO_NO_OPTIONS, 0);
    AioContext *ctx = iohandler_get_aio_context();
    Dispatching d = {
        &cmds, yobject_from_json("{'execute': 'where', 'arguments': {'a': 1}}", &error_abort),
        nullptr, false};
    // Starts out true, so a handler that never ran fails the check below just like one that ran
    // inside the coroutine.
    handler_in_coroutine = true;

    // Returns as soon as the coroutine yields, which happens inside ymp_dispatch while it waits
    // for the handler.
    yova_aio_coroutine_enter(ctx, yova_coroutine_create(dispatch_in_coroutine, &d));
    EXPECT_FALSE(d.done) << "the dispatcher must wait for the bottom half";
    // Each round may run the bottom half or other handlers of the context, so one poll need not be
    // enough; the limit ends the test if the response never comes.
    for (int i = 0; i < 100 && !d.done; i++) {
        aio_poll(ctx, true);
    }
    ASSERT_TRUE(d.done);
    EXPECT_FALSE(handler_in_coroutine);

    GString *json = yobject_to_json(YOBJECT(d.response));
    EXPECT_STREQ(json->str, "{\"return\": {\"a\": 1}}");
    g_string_free(json, true);
    yobject_unref(d.response);
    yobject_unref(d.request);
}

using YmpDispatchDeathTest = YmpDispatch;

TEST_F(YmpDispatchDeathTest, coroutine_command_with_out_of_band)
{
    // The two options exclude each other, and registration stops the program. The statement runs
    // in a child process, so this process's list stays as SetUp left it. The cast is needed
    // because combining the options yields an integer.
    EXPECT_DEATH(ymp_register_command(&cmds, "bad", cmd_nothing,
                                      YmpCommandOptions(YCO_COROUTINE | YCO_ALLOW_OOB), 0),
                 "YCO_COROUTINE");
}

TEST_F(YmpDispatchDeathTest, result_without_success_response)
{
    ymp_register_command(&cmds, "quiet-result", cmd_returns, YCO_NO_SUCCESS_RESP, 0);
    // The handler itself succeeds; the dispatcher stops afterwards, on finding a result for a
    // command that must not have one.
    EXPECT_DEATH(responds(R"({"execute": "quiet-result"})", nullptr), "ret");
}

TEST_F(YmpDispatchDeathTest, coroutine_command_outside_a_coroutine)
{
    // The test body is not a coroutine, so ymp_dispatch stops before a response exists and the
    // expected text is never compared.
    EXPECT_DEATH(responds(R"({"execute": "co"})", R"({"return": {}})"), "in_coroutine");
}

} // namespace

} // namespace ymp_dispatch_test
