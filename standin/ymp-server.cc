/*
 * Machine-protocol server of the stand-in: framing, negotiation, dispatch,
 * replies and events. The negotiation command is here; the machine's
 * commands are in ymp-commands.cc. A command that is in neither table gets
 * "CommandNotFound".
 */
#include "standin/ymp-server.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

#include "standin/ymp-server-messages.h"
#include "util/host-os.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/yobject.h"
#include "yobject/ystring.h"

// Turns a byte stream into commands and answers each with one line of JSON. standin_ymp_feed cuts
// the input at newlines for the parser, which calls standin_ymp_emit with a value or an error;
// standin_ymp_handle then checks the request, looks the command up, runs its handler, sends the
// reply, sends the queued events and closes leftover descriptors, in that order. The flags in
// StandinYmp steer this path: negotiated picks the commands allowed, in_command holds events back,
// resyncing skips a broken line and output_lost stops the work. Descriptors must be handed over
// before the bytes of their command are fed.
#define STANDIN_YMP_GREETING \
    "{'YMP': {'version': {'yova': {'major': 1, 'minor': 0, 'micro': 0}, " \
    "'package': ''}, 'capabilities': []}}"

/* The wire names of the error classes, in ErrorClass order. */
static const char *const standin_ymp_error_class[] = {
    "GenericError", "CommandNotFound", "DeviceNotActive", "DeviceNotFound", "KVMMissingCap",
};
// The table is indexed with error_get_class, so a class added to the enum needs a name here. The
// assertion catches a wrong count, not a wrong order.
static_assert(G_N_ELEMENTS(standin_ymp_error_class) == ERROR_CLASS__MAX);

// Sends one message as a line of JSON. The message is only borrowed, so callers drop their own
// reference afterwards.
static void standin_ymp_send(StandinYmp *ymp, YObject *msg)
{
    GString *text = yobject_to_json(msg);
    g_string_append_c(text, '\n');
    // Text and newline go out in one call. After the first failure output_lost stays set and the
    // output function is not called again.
    if (!ymp->output_lost && !ymp->output(ymp->output_opaque, text->str, text->len)) {
        ymp->output_lost = true;
    }
    g_string_free(text, true);
}

/* Sends the reply to one command; takes over the result or the error. */
static void standin_ymp_reply(StandinYmp *ymp, YObject *id, YObject *ret, Error *err)
{
    // The error alone decides the form of the reply: with one set, ret is not looked at.
    YDict *resp = ydict_new();
    if (err) {
        YDict *error = ydict_new();
        ydict_put_str(error, "class", standin_ymp_error_class[error_get_class(err)]);
        ydict_put_str(error, "desc", error_get_pretty(err));
        ydict_put_obj(resp, "error", YOBJECT(error));
        error_free(err);
    } else {
        ydict_put_obj(resp, "return", ret);
    }
    if (id) {
        // The id still belongs to the request, which standin_ymp_emit releases later, so the
        // response needs a reference of its own. The result above is handed over without one.
        ydict_put_obj(resp, "id", yobject_ref(id));
    }
    standin_ymp_send(ymp, YOBJECT(resp));
    yobject_unref(resp);
}

// Only queues the event; sending is left to standin_ymp_flush_events. The timestamp is therefore
// the time of the event, not of its sending.
void standin_ymp_event(StandinYmp *ymp, const char *name, YDict *data)
{
    // Nanoseconds become microseconds, which are then split: 5,250,000,000 ns gives 5,250,000 us,
    // sent as 5 seconds and 250,000 microseconds.
    int64_t now = yova_host_realtime_ns() / 1000;
    YDict *timestamp = ydict_new();
    ydict_put_int(timestamp, "seconds", now / G_USEC_PER_SEC);
    ydict_put_int(timestamp, "microseconds", now % G_USEC_PER_SEC);

    YDict *event = ydict_new();
    ydict_put_str(event, "event", name);
    // An event without data has no "data" member at all, rather than an empty one.
    if (data) {
        ydict_put_obj(event, "data", YOBJECT(data));
    }
    ydict_put_obj(event, "timestamp", YOBJECT(timestamp));
    g_queue_push_tail(&ymp->events, event);
}

// Sends the queue oldest first and releases each event, even when the output is lost and nothing
// goes out.
static void standin_ymp_flush_events(StandinYmp *ymp)
{
    while (!g_queue_is_empty(&ymp->events)) {
        YDict *event = (YDict *)g_queue_pop_head(&ymp->events);
        standin_ymp_send(ymp, YOBJECT(event));
        yobject_unref(event);
    }
}

void standin_ymp_event_now(StandinYmp *ymp, const char *name, YDict *data)
{
    standin_ymp_event(ymp, name, data);
    // While a handler runs the event stays queued, and standin_ymp_handle sends it after the
    // reply.
    if (!ymp->in_command) {
        standin_ymp_flush_events(ymp);
    }
}

// Closes whatever is still in the array, so a descriptor that is to outlive its command must have
// been taken out by then.
static void standin_ymp_close_received_fds(StandinYmp *ymp)
{
    for (guint i = 0; i < ymp->received_fds->len; i++) {
        close(g_array_index(ymp->received_fds, int, i));
    }
    // Emptying the array keeps a later call from closing the same numbers again, when they may
    // already stand for other open files.
    g_array_set_size(ymp->received_fds, 0);
}

// Ends the negotiation phase. It succeeds without arguments, without "enable" or with an empty
// list; any failure leaves negotiated unset, so the client can try again.
static YObject *standin_ymp_capabilities(StandinYmp *ymp, YDict *args, Error **errp)
{
    for (const YDictEntry *e = args ? ydict_first(args) : nullptr; e; e = ydict_next(args, e)) {
        if (strcmp(ydict_entry_key(e), "enable") != 0) {
            error_setg(errp, STANDIN_YMP_BAD_PARAMETER, ydict_entry_key(e));
            return nullptr;
        }
    }
    YObject *enable = args ? ydict_get(args, "enable") : nullptr;
    YList *list = enable ? yobject_to<YList>(enable) : nullptr;
    // A null list with "enable" present means the value had another type.
    if (enable && !list) {
        error_setg(errp, STANDIN_YMP_BAD_ENABLE);
        return nullptr;
    }
    /* The stand-in offers no optional capability. */
    for (const YListEntry *e = list ? ylist_first(list) : nullptr; e; e = ylist_next(e)) {
        // Each path through this body ends in the return below, so the first entry decides the
        // error.
        YString *name = yobject_to<YString>(ylist_entry_obj(e));
        if (!name) {
            error_setg(errp, STANDIN_YMP_BAD_ENABLE);
        } else {
            error_setg(errp, STANDIN_YMP_NO_CAPABILITY, ystring_get_str(name));
        }
        return nullptr;
    }
    // From here standin_ymp_lookup accepts the machine's commands and refuses this one.
    ymp->negotiated = true;
    return YOBJECT(ydict_new());
}

static const StandinYmpCommand standin_ymp_negotiation_command = {
    .name = "ymp_capabilities",
    .before_negotiation = true,
    .handler = standin_ymp_capabilities,
};

// Searches by name only, whatever the phase. The negotiation command is compared first, so it
// would win over a machine command of the same name.
static const StandinYmpCommand *standin_ymp_find(const char *name)
{
    if (strcmp(standin_ymp_negotiation_command.name, name) == 0) {
        return &standin_ymp_negotiation_command;
    }
    size_t count;
    const StandinYmpCommand *commands = standin_ymp_machine_commands(&count);
    for (size_t i = 0; i < count; i++) {
        if (strcmp(commands[i].name, name) == 0) {
            return &commands[i];
        }
    }
    return nullptr;
}

static const StandinYmpCommand *standin_ymp_lookup(StandinYmp *ymp, const char *name,
                                                   Error **errp)
{
    const StandinYmpCommand *cmd = standin_ymp_find(name);
    // Equal flags mean the wrong phase: "ymp_capabilities" (true) after negotiation (true), or a
    // machine command (false) before it (false).
    if (cmd && cmd->before_negotiation == ymp->negotiated) {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, "%s",
                  ymp->negotiated ? STANDIN_YMP_NEGOTIATED : STANDIN_YMP_NEEDS_NEGOTIATION);
        return nullptr;
    }
    if (cmd) {
        return cmd;
    }
    // Before negotiation an unknown name gets the same answer as a known one. The text serves as
    // the format itself here, so it must stay free of percent signs.
    if (!ymp->negotiated) {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, STANDIN_YMP_NEEDS_NEGOTIATION);
    } else {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, STANDIN_YMP_NOT_FOUND, name);
    }
    return nullptr;
}

/* Checks the shape of a request; the command name or none with errp set. */
static const char *standin_ymp_check_request(YDict *req, YDict **args, Error **errp)
{
    for (const YDictEntry *e = ydict_first(req); e; e = ydict_next(req, e)) {
        const char *key = ydict_entry_key(e);
        // strcmp gives 0 on a match, so the condition holds only for a key that differs from all
        // three names.
        if (strcmp(key, "execute") && strcmp(key, "arguments") && strcmp(key, "id")) {
            error_setg(errp, STANDIN_YMP_BAD_MEMBER, key);
            return nullptr;
        }
    }
    YObject *execute = ydict_get(req, "execute");
    if (!execute) {
        error_setg(errp, STANDIN_YMP_NO_EXECUTE);
        return nullptr;
    }
    YString *name = yobject_to<YString>(execute);
    if (!name) {
        error_setg(errp, STANDIN_YMP_BAD_EXECUTE);
        return nullptr;
    }
    YObject *arguments = ydict_get(req, "arguments");
    *args = arguments ? yobject_to<YDict>(arguments) : nullptr;
    // Without "arguments" *args is null and the request is still valid, so handlers must cope with
    // null. Only a value of another type is refused.
    if (arguments && !*args) {
        error_setg(errp, STANDIN_YMP_BAD_ARGUMENTS);
        return nullptr;
    }
    // The string belongs to the request and is valid only as long as that is.
    return ystring_get_str(name);
}

/* False when a number in the value would not come out as JSON (infinities). */
static bool standin_ymp_writable(YObject *value)
{
    // Walks nested values. For [1, {"a": 1e999}] the list leads to the object and that to the
    // infinite number, so the whole id is refused.
    switch (yobject_type(value)) {
    case YTYPE_YNUM:
        return isfinite(ynum_get_double(yobject_to<YNum>(value)));
    case YTYPE_YLIST:
        for (const YListEntry *e = ylist_first(yobject_to<YList>(value)); e;
             e = ylist_next(e)) {
            if (!standin_ymp_writable(ylist_entry_obj(e))) {
                return false;
            }
        }
        return true;
    case YTYPE_YDICT: {
        YDict *dict = yobject_to<YDict>(value);
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            if (!standin_ymp_writable(ydict_entry_value(e))) {
                return false;
            }
        }
        return true;
    }
    // The other types hold no number that could overflow.
    default:
        return true;
    }
}

// Handles one parsed value and sends exactly one reply, whichever step fails. The conditions form
// a chain in which each step runs only if those before it succeeded.
static void standin_ymp_handle(StandinYmp *ymp, YObject *request)
{
    Error *err = nullptr;
    YDict *req = yobject_to<YDict>(request);
    // Fetched before the checks, so a refused request still gets its id back.
    YObject *id = req ? ydict_get(req, "id") : nullptr;
    YDict *args = nullptr;
    const char *name = nullptr;
    const StandinYmpCommand *cmd = nullptr;
    YObject *ret = nullptr;

    if (!req) {
        error_setg(&err, STANDIN_YMP_NOT_OBJECT);
    } else if (id && !standin_ymp_writable(id)) {
        // Without this the reply would carry the very number that cannot be written.
        id = nullptr;
        error_setg(&err, STANDIN_YMP_BAD_ID);
    } else if ((name = standin_ymp_check_request(req, &args, &err)) &&
               (cmd = standin_ymp_lookup(ymp, name, &err))) {
        // Tells standin_ymp_event_now to leave events in the queue until the reply is out.
        ymp->in_command = true;
        ret = cmd->handler(ymp, args, &err);
        ymp->in_command = false;
    }
    standin_ymp_reply(ymp, id, ret, err);
    standin_ymp_flush_events(ymp);
    // Runs for refused requests too, so their descriptors do not pass on to the next command.
    standin_ymp_close_received_fds(ymp);
}

static void standin_ymp_emit(void *opaque, YObject *json, Error *err)
{
    StandinYmp *ymp = (StandinYmp *)opaque;
    // One chunk fed to the parser can yield several values or errors. Those after a reported error
    // or a lost output are dropped here, but still have to be released.
    if (ymp->output_lost || ymp->resyncing) {
        yobject_unref(json);
        error_free(err);
        return;
    }
    if (err) {
        standin_ymp_reply(ymp, nullptr, nullptr, err);
        // Stays set until standin_ymp_feed reaches the end of the line.
        ymp->resyncing = true;
        return;
    }
    standin_ymp_handle(ymp, json);
    yobject_unref(json);
}

// Value destructor of named_fds, where descriptors are stored as pointers. GLib calls it when an
// entry is removed, when its value is replaced and when the table is destroyed.
static void standin_ymp_close_fd(void *data)
{
    close(GPOINTER_TO_INT(data));
}

StandinYmp *standin_ymp_new(StandinMachine *m, StandinOutputFn output, void *opaque)
{
    StandinYmp *ymp = g_new0(StandinYmp, 1);
    // The parser keeps this pointer for its callback, so the structure must not move.
    json_message_parser_init(&ymp->parser, standin_ymp_emit, ymp, nullptr);
    ymp->machine = m;
    ymp->output = output;
    ymp->output_opaque = opaque;
    ymp->received_fds = g_array_new(false, false, sizeof(int));
    ymp->named_fds =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, standin_ymp_close_fd);
    g_queue_init(&ymp->events);
    return ymp;
}

void standin_ymp_free(StandinYmp *ymp)
{
    // Null is accepted and does nothing.
    if (!ymp) {
        return;
    }
    json_message_parser_destroy(&ymp->parser);
    standin_ymp_close_received_fds(ymp);
    g_array_free(ymp->received_fds, true);
    // Closes the named descriptors through standin_ymp_close_fd.
    g_hash_table_unref(ymp->named_fds);
    // Events still waiting are dropped, not sent.
    while (!g_queue_is_empty(&ymp->events)) {
        yobject_unref((YDict *)g_queue_pop_head(&ymp->events));
    }
    g_free(ymp);
}

void standin_ymp_set_client_hook(StandinYmp *ymp, StandinYmpClientFn fn, void *opaque)
{
    ymp->add_client = fn;
    ymp->client_opaque = opaque;
}

// Appends, so descriptors from several calls add up until the next request is handled, which
// closes those left.
void standin_ymp_receive_fds(StandinYmp *ymp, const int *fds, size_t count)
{
    g_array_append_vals(ymp->received_fds, fds, count);
}

void standin_ymp_greet(StandinYmp *ymp)
{
    // The text is a constant, so a parse error would be a mistake in the program and aborts it.
    YObject *greeting = yobject_from_json(STANDIN_YMP_GREETING, &error_abort);
    standin_ymp_send(ymp, greeting);
    yobject_unref(greeting);
}

void standin_ymp_feed(StandinYmp *ymp, const char *data, size_t len)
{
    while (len && !ymp->output_lost) {
        const char *eol = (const char *)memchr(data, '\n', len);
        // The newline belongs to the part: "ab\ncd" is fed as 3 bytes and then 2, and the parser
        // keeps the unfinished rest for the next call.
        size_t part = eol ? (size_t)(eol + 1 - data) : len;
        if (!ymp->resyncing) {
            json_message_parser_feed(&ymp->parser, data, part);
        }
        // Checked after feeding because the error may have come from this very part; its newline
        // then already ends the broken line.
        if (eol && ymp->resyncing) {
            /* Whatever the parser holds of the broken value goes with it. */
            json_message_parser_destroy(&ymp->parser);
            json_message_parser_init(&ymp->parser, standin_ymp_emit, ymp, nullptr);
            ymp->resyncing = false;
        }
        data += part;
        len -= part;
    }
}
