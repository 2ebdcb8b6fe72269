/*
 * Dispatch of one machine-protocol request: check the request, find the
 * command, apply the compatibility policy, run the handler in the execution
 * context it asks for and wrap its result or error into the response.
 *
 * A handler runs either directly, when its coroutine flag matches the
 * caller's context, or handed over: a coroutine dispatching a command that
 * must not run in a coroutine parks itself while a one-shot bottom half in
 * the I/O-handler context runs the handler and wakes it again. The handler
 * and the dispatcher therefore never run at the same time.
 */
#include "yapi/ymp-dispatch.h"

#include <glib.h>
#include <string.h>

#include "util/emulator.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "yapi/ymp-dispatch-messages.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/json-parser.h"

// Turns one request into at most one response. ymp_dispatch checks the members first, because
// ymp_dispatch_checked relies on a command key being there; the latter finds the command, puts it
// through the policy, enabled and out-of-band checks and leaves it to ymp_execute to choose where
// the handler runs. Failures travel back through an Error pointer and become a response only in
// ymp_dispatch, which also adds the request's id to success and error responses alike.
static const char *const error_class_names[] = {
    "GenericError", "CommandNotFound", "DeviceNotActive", "DeviceNotFound", "KVMMissingCap",
};
// A class added to the enum without a name here fails the build; the order of the names is not
// checked.
static_assert(G_N_ELEMENTS(error_class_names) == ERROR_CLASS__MAX);

const YEnumLookup YapiErrorClass_lookup = {
    .array = error_class_names,
    .special_features = nullptr,
    .size = ERROR_CLASS__MAX,
};

/* A handed-over command, on the stack of the coroutine waiting for it. */
typedef struct DispatchHandover {
    const YmpCommandEntry *cmd;
    Monitor *cur_mon;
    YDict *args;
    // Points at a local of the waiting coroutine, so the handler's result lands directly on that
    // stack.
    YObject **ret;
    Error **errp;
    Coroutine *co;
} DispatchHandover;

bool ymp_is_oob(const YDict *dict)
{
    // A request with both keys counts as in-band here; ymp_dispatch_check_obj refuses it later.
    return ydict_haskey(dict, "exec-oob") && !ydict_haskey(dict, "execute");
}

static bool ymp_dispatch_check_obj(YDict *dict, bool allow_oob, Error **errp)
{
    // The command key met so far, kept so that a second one is recognised as a clash.
    const char *exec_key = nullptr;

    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        const char *key = ydict_entry_key(e);
        YObject *value = ydict_entry_value(e);

        // Without allow_oob, "exec-oob" falls through to the last branch and is reported as
        // unexpected.
        if (strcmp(key, "execute") == 0 || (allow_oob && strcmp(key, "exec-oob") == 0)) {
            if (yobject_type(value) != YTYPE_YSTRING) {
                error_setg(errp, YMP_MSG_MEMBER_NOT_STRING, key);
                return false;
            }
            if (exec_key) {
                // The key met later is named first, so the order in the message follows the
                // dictionary's iteration order.
                error_setg(errp, YMP_MSG_MEMBER_CLASH, key, exec_key);
                return false;
            }
            exec_key = key;
        } else if (strcmp(key, "arguments") == 0) {
            if (yobject_type(value) != YTYPE_YDICT) {
                error_setg(errp, YMP_MSG_ARGUMENTS_NOT_OBJECT);
                return false;
            }
        } else if (strcmp(key, "id") != 0) {
            // An "id" of whatever type passes, as it is only echoed back.
            error_setg(errp, YMP_MSG_MEMBER_UNEXPECTED, key);
            return false;
        }
    }
    if (!exec_key) {
        error_setg(errp, YMP_MSG_NO_EXECUTE);
        return false;
    }
    return true;
}

// Sets the current monitor around the handler, keyed by the coroutine running at this moment. In
// the bottom half that is not the waiting coroutine, so the setting has to be made here and not
// before the handover.
static void ymp_run_handler(const YmpCommandEntry *cmd, Monitor *cur_mon, YDict *args,
                            YObject **ret, Error **errp)
{
    monitor_set_cur(yova_coroutine_self(), cur_mon);
    cmd->fn(args, ret, errp);
    monitor_set_cur(yova_coroutine_self(), nullptr);
}

static void do_ymp_dispatch_bh(void *opaque)
{
    DispatchHandover *data = static_cast<DispatchHandover *>(opaque);

    ymp_run_handler(data->cmd, data->cur_mon, data->args, data->ret, data->errp);
    // Once woken, the coroutine may leave the function whose stack holds data, so data must not be
    // touched after this call.
    aio_co_wake(data->co);
}

// Continues the running coroutine in ctx: it is scheduled there and then yields, so the code after
// the call runs in the new context. Must be called from within a coroutine.
static void ymp_move_to(AioContext *ctx)
{
    aio_co_schedule(ctx, yova_coroutine_self());
    yova_coroutine_yield();
}

static void ymp_execute(const YmpCommandEntry *cmd, bool oob, Monitor *cur_mon, YDict *args,
                        YObject **ret, Error **errp)
{
    bool in_coroutine = yova_in_coroutine();

    /* Out-of-band requests are dispatched outside the monitor's coroutine. */
    g_assert(!(oob && in_coroutine));

    // The double negation reduces the flag to 0 or 1. YCO_COROUTINE is 8, which would not compare
    // equal to true.
    if (!!(cmd->options & YCO_COROUTINE) == in_coroutine) {
        if (in_coroutine) {
            ymp_move_to(yova_get_aio_context());
        }
        ymp_run_handler(cmd, cur_mon, args, ret, errp);
        if (in_coroutine) {
            // The dispatcher goes on in the I/O-handler context, whichever context the handler
            // finished in.
            ymp_move_to(iohandler_get_aio_context());
        }
        return;
    }

    // One combination is left: inside a coroutine with a handler that must not be in one. A
    // coroutine handler dispatched from outside a coroutine stops the program here.
    g_assert(in_coroutine && !oob && !(cmd->options & YCO_COROUTINE));
    DispatchHandover data = {
        .cmd = cmd,
        .cur_mon = cur_mon,
        .args = args,
        .ret = ret,
        .errp = errp,
        .co = yova_coroutine_self(),
    };
    // Passing the address of a local works because this function stays suspended until the handler
    // is done.
    aio_bh_schedule_oneshot_full(iohandler_get_aio_context(), do_ymp_dispatch_bh, &data,
                                 "do_ymp_dispatch_bh");
    yova_coroutine_yield();
}

/* Runs a checked request; the response, or null (no success response). */
static YDict *ymp_dispatch_checked(const YmpCommandList *cmds, YDict *dict, Monitor *cur_mon,
                                   Error **errp)
{
    const char *command = ydict_get_try_str(dict, "execute");
    bool oob = false;

    // The member check let exactly one command key through, so a missing "execute" means that
    // "exec-oob" is there.
    if (!command) {
        command = ydict_get_try_str(dict, "exec-oob");
        oob = true;
    }

    const YmpCommandEntry *cmd = ymp_find_command(cmds, command);
    if (!cmd) {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, YMP_MSG_COMMAND_NOT_FOUND, command);
        return nullptr;
    }
    // A command refused by policy, a disabled one and an unknown one share one error class; only
    // the description tells them apart.
    if (!compat_policy_input_ok(cmd->special_features, &compat_policy,
                                ERROR_CLASS_COMMAND_NOT_FOUND, "command", command, errp)) {
        return nullptr;
    }
    if (!cmd->enabled) {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, YMP_MSG_COMMAND_DISABLED, command,
                  cmd->disable_reason ? ": " : "",
                  cmd->disable_reason ? cmd->disable_reason : "");
        return nullptr;
    }
    if (oob && !(cmd->options & YCO_ALLOW_OOB)) {
        error_setg(errp, YMP_MSG_NO_OOB, command);
        return nullptr;
    }

    YDict *args = ydict_get_ydict(dict, "arguments");
    // Either way one reference is held here, so the single unref below fits both cases and the
    // handler gets a dictionary even when the request has no arguments.
    args = args ? yobject_ref(args) : ydict_new();

    // A local error lets the outcome be tested before it is passed on.
    Error *err = nullptr;
    YObject *ret = nullptr;
    ymp_execute(cmd, oob, cur_mon, args, &ret, &err);
    yobject_unref(args);
    if (err) {
        // A handler may have stored a result before it failed; the error wins and the result is
        // dropped.
        yobject_unref_impl(ret);
        error_propagate(errp, err);
        return nullptr;
    }
    if (cmd->options & YCO_NO_SUCCESS_RESP) {
        g_assert(!ret);
        return nullptr;
    }
    if (!ret) {
        // A handler without a result still gets an answer, with an empty object under "return".
        ret = YOBJECT(ydict_new());
    }
    YDict *rsp = ydict_new();
    ydict_put_obj(rsp, "return", ret);
    return rsp;
}

YDict *ymp_dispatch(const YmpCommandList *cmds, YObject *request, bool allow_oob,
                    Monitor *cur_mon)
{
    Error *err = nullptr;
    YDict *dict = yobject_to<YDict>(request);
    YObject *id = nullptr;
    YDict *rsp = nullptr;

    if (!dict) {
        error_setg(&err, YMP_MSG_NOT_AN_OBJECT);
    } else {
        // Fetched before the check, so that a refused request also gets its id back.
        id = ydict_get(dict, "id");
        if (ymp_dispatch_check_obj(dict, allow_oob, &err)) {
            rsp = ymp_dispatch_checked(cmds, dict, cur_mon, &err);
            if (!rsp && !err) {
                /* A command without success response succeeded. */
                return nullptr;
            }
        }
    }
    if (err) {
        rsp = ymp_error_response(err);
    }
    // By now rsp is set, to a result or to an error response. A request that is not an object has
    // no id to echo.
    if (id) {
        // The request keeps its own reference to the id, so the response needs another.
        ydict_put_obj(rsp, "id", yobject_ref(id));
    }
    return rsp;
}

YDict *ymp_error_response(Error *err)
{
    YDict *rsp = ydict_from_jsonf_nofail(
        "{ 'error': { 'class': %s, 'desc': %s } }",
        yapi_enum_lookup(&YapiErrorClass_lookup, error_get_class(err)), error_get_pretty(err));

    // The description used above belongs to err, so the error may go only after the dictionary has
    // been built.
    error_free(err);
    return rsp;
}

Visitor *yobject_input_visitor_new_ymp(YObject *obj)
{
    Visitor *v = yobject_input_visitor_new(obj);

    // A new input visitor starts with an empty policy, so without this step the global policy
    // would not reach the visit.
    visit_set_policy(v, &compat_policy);
    return v;
}

Visitor *yobject_output_visitor_new_ymp(YObject **result)
{
    Visitor *v = yobject_output_visitor_new(result);

    visit_set_policy(v, &compat_policy);
    return v;
}
