/*
 * The stand-in's machine-protocol commands after the negotiation: its
 * inventory (machine types, CPU models, object types), properties of its
 * objects, reset, device plugging, the human-monitor passthrough and the
 * hand-over of descriptors. The table at the end lists them.
 *
 * Each handler checks its arguments against its parameter list first, so a
 * malformed command changes nothing.
 */
#include <string.h>
#include <unistd.h>

#include <span>

#include "standin/board.h"
#include "standin/inventory.h"
#include "standin/migration-channel.h"
#include "standin/migration-messages.h"
#include "standin/runstate.h"
#include "standin/ymp-server-messages.h"
#include "standin/ymp-server.h"
#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

// Gives the word that the wrong-type error puts after the parameter's name. A parameter declared
// YTYPE_NONE never gets here, because the checker skips the type test for it; lists and
// dictionaries would fall to the default.
static const char *standin_ymp_type_name(YType type)
{
    switch (type) {
    case YTYPE_YSTRING:
        return "string";
    case YTYPE_YBOOL:
        return "boolean";
    case YTYPE_YNUM:
        return "number";
    default:
        return "value";
    }
}

// Works in two passes: first every declared parameter is tested for presence and type, then every
// given key is looked up among the declared ones. A missing parameter is therefore reported before
// an unknown one, and only the first mismatch is reported. Once this returns true, a handler can
// read its required parameters without testing for them, and must still treat the optional ones as
// possibly absent.
bool standin_ymp_check_args(YDict *args, std::span<const StandinYmpParam> params,
                            bool extra_allowed, Error **errp)
{
    for (const StandinYmpParam &p : params) {
        // A command sent without arguments arrives as a null dictionary and counts as an empty
        // one: it passes if nothing is required and fails on the first required parameter
        // otherwise.
        YObject *value = args ? ydict_get(args, p.name) : nullptr;
        if (!value && !p.optional) {
            error_setg(errp, STANDIN_YMP_MISSING_PARAMETER, p.name);
            return false;
        }
        // YTYPE_NONE in a parameter list means that any type will do, as for "value" of yom-set,
        // whose right type depends on the property it is meant for.
        if (value && p.type != YTYPE_NONE && yobject_type(value) != p.type) {
            error_setg(errp, STANDIN_YMP_PARAMETER_TYPE, p.name, standin_ymp_type_name(p.type));
            return false;
        }
    }
    // With extra_allowed set, the loop condition is false at once and unknown keys pass. Otherwise
    // each key must match a declared name exactly, including case.
    for (const YDictEntry *e = args ? ydict_first(args) : nullptr; e && !extra_allowed;
         e = ydict_next(args, e)) {
        bool known = false;
        for (const StandinYmpParam &p : params) {
            known = known || strcmp(p.name, ydict_entry_key(e)) == 0;
        }
        if (!known) {
            error_setg(errp, STANDIN_YMP_BAD_PARAMETER, ydict_entry_key(e));
            return false;
        }
    }
    return true;
}

// The reply of a command that succeeds with nothing to tell. It must be an object, since a handler
// that returns null is one that failed and has filled in errp.
static YObject *standin_ymp_empty(void)
{
    return YOBJECT(ydict_new());
}

static YObject *standin_ymp_query_machines(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    size_t count;
    // The family chosen at start selects the table, so the answer differs between emulated
    // architectures. The entries are only read here; their strings are handed to the reply's
    // dictionaries.
    const StandinMachineType *types = standin_machine_types(ymp->machine->family, &count);
    YList *list = ylist_new();
    for (const StandinMachineType &t : std::span(types, count)) {
        YDict *info = ydict_new();
        ydict_put_str(info, "name", t.name);
        // "alias" and "is-default" are left out when they don't apply, so a client has to read an
        // absent "is-default" as false.
        if (t.alias) {
            ydict_put_str(info, "alias", t.alias);
        }
        if (t.is_default) {
            ydict_put_bool(info, "is-default", true);
        }
        ylist_append_obj(list, YOBJECT(info));
    }
    return YOBJECT(list);
}

static YObject *standin_ymp_query_cpu_definitions(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    size_t count;
    const StandinCpuModel *models = standin_cpu_models(ymp->machine->family, &count);
    YList *list = ylist_new();
    for (const StandinCpuModel &model : std::span(models, count)) {
        YDict *info = ydict_new();
        ydict_put_str(info, "name", model.name);
        if (model.alias_of) {
            ydict_put_str(info, "alias_of", model.alias_of);
        }
        // Unlike the optional "alias_of", this is written for every model, also when it is false.
        ydict_put_bool(info, "deprecated", model.deprecated);
        ylist_append_obj(list, YOBJECT(info));
    }
    return YOBJECT(list);
}

static YObject *standin_ymp_list_types(StandinYmp *, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "implements", .type = YTYPE_YSTRING, .optional = true},
        {.name = "abstract", .type = YTYPE_YBOOL, .optional = true},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    // Both parameters are optional, so args may still be null after the check and each read is
    // guarded. Without "implements" there is no filter by type, and without "abstract" the
    // abstract types are hidden.
    const char *implements = args ? ydict_get_try_str(args, "implements") : nullptr;
    bool abstract = args && ydict_get_try_bool(args, "abstract", false);

    size_t count;
    const StandinType *types = standin_types(&count);
    YList *list = ylist_new();
    for (const StandinType &t : std::span(types, count)) {
        // "abstract": true adds the abstract types to the concrete ones; it doesn't restrict the
        // list to them. With one abstract parent and two concrete children, all available, the
        // default lists two entries and "abstract": true lists three. A type that isn't available
        // is left out whatever the arguments say.
        if (!standin_type_available(&t) || (t.abstract && !abstract) ||
            (implements && !standin_type_implements(&t, implements))) {
            continue;
        }
        YDict *info = ydict_new();
        ydict_put_str(info, "name", t.name);
        if (t.parent) {
            ydict_put_str(info, "parent", t.parent);
        }
        if (t.abstract) {
            ydict_put_bool(info, "abstract", true);
        }
        ylist_append_obj(list, YOBJECT(info));
    }
    return YOBJECT(list);
}

/* The property named by the arguments "path" and "property". */
static StandinProperty *standin_ymp_property(StandinYmp *ymp, YDict *args, Error **errp)
{
    // Callers must have run the argument check with both names required, because args is used here
    // without a null test.
    const char *path = ydict_get_str(args, "path");
    const char *name = ydict_get_str(args, "property");
    StandinObject *obj = standin_object_find(ymp->machine, path);
    if (!obj) {
        // An unknown path gets the device-not-found error class, which lets a client tell it from
        // an unknown property, reported below with the general class.
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, STANDIN_YMP_NO_DEVICE, path);
        return nullptr;
    }
    StandinProperty *prop = standin_object_prop(obj, name);
    if (!prop) {
        error_setg(errp, STANDIN_YMP_NO_PROPERTY, name);
    }
    return prop;
}

static YObject *standin_ymp_yom_get(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "path", .type = YTYPE_YSTRING},
        {.name = "property", .type = YTYPE_YSTRING},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    StandinProperty *prop = standin_ymp_property(ymp, args, errp);
    // The reply takes a reference of its own, so the property keeps its value when the reply is
    // released. On null, the lookup has already set the error.
    return prop ? yobject_ref(prop->value) : nullptr;
}

static YObject *standin_ymp_yom_set(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "path", .type = YTYPE_YSTRING},
        {.name = "property", .type = YTYPE_YSTRING},
        {.name = "value", .type = YTYPE_NONE},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    StandinProperty *prop = standin_ymp_property(ymp, args, errp);
    if (!prop) {
        return nullptr;
    }
    const char *name = ydict_get_str(args, "property");
    YObject *value = ydict_get(args, "value");
    // All refusals come before the first change, so a failed yom-set leaves the old value in
    // place.
    if (prop->read_only) {
        error_setg(errp, STANDIN_YMP_READ_ONLY, name);
        return nullptr;
    }
    // The value now stored defines the property's type, so a set can never change it: a property
    // holding true accepts false but refuses the string "off".
    if (yobject_type(value) != yobject_type(prop->value)) {
        error_setg(errp, STANDIN_YMP_PROPERTY_TYPE, name);
        return nullptr;
    }
    yobject_unref(prop->value);
    // The argument dictionary holds its own reference to the value, so the property needs another
    // to keep it after the command's arguments are gone.
    prop->value = yobject_ref(value);
    return standin_ymp_empty();
}

static YObject *standin_ymp_system_reset(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    YDict *data = ydict_new();
    // The reset was asked for over the monitor and not by the guest, hence false.
    ydict_put_bool(data, "guest", false);
    ydict_put_str(data, "reason", STANDIN_YMP_RESET_REASON);
    standin_ymp_event(ymp, "RESET", data);
    return standin_ymp_empty();
}

/* A device property as the command line would give it. */
static char *standin_ymp_prop_text(const char *key, YObject *value, Error **errp)
{
    // Returns a new string that the caller must free, or null with the error set for a value that
    // has no single-word form, such as a list or a dictionary.
    switch (yobject_type(value)) {
    case YTYPE_YSTRING:
        return g_strdup(ystring_get_str(yobject_to<YString>(value)));
    case YTYPE_YNUM:
        return ynum_to_string(yobject_to<YNum>(value));
    case YTYPE_YBOOL:
        // Booleans take the command line's spelling, "on" and "off", not the "true" and "false" of
        // the protocol.
        return g_strdup(ybool_get_bool(yobject_to<YBool>(value)) ? "on" : "off");
    default:
        error_setg(errp, STANDIN_YMP_PARAMETER_TYPE, key, "scalar");
        return nullptr;
    }
}

static YObject *standin_ymp_device_add(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "driver", .type = YTYPE_YSTRING},
        {.name = "id", .type = YTYPE_YSTRING, .optional = true},
    };
    // Unknown keys are let through here, since which properties exist depends on the driver. As
    // "driver" is required, args can't be null from here on.
    if (!standin_ymp_check_args(args, params, true, errp)) {
        return nullptr;
    }
    // The table owns its keys and values and is released on every return, including the early one
    // in the loop, so no path has to free the texts collected so far.
    g_autoptr(GHashTable) props =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const YDictEntry *e = ydict_first(args); e; e = ydict_next(args, e)) {
        const char *key = ydict_entry_key(e);
        // The driver is passed to the creation as a separate argument and isn't a property. For
        // example, driver "d", id "a" and a boolean "x" of true give the table id=a, x=on.
        if (strcmp(key, "driver") == 0) {
            continue;
        }
        char *text = standin_ymp_prop_text(key, ydict_entry_value(e), errp);
        if (!text) {
            return nullptr;
        }
        g_hash_table_insert(props, g_strdup(key), text);
    }
    const char *driver = ydict_get_str(args, "driver");
    if (!standin_device_create(ymp->machine, driver, props, true, errp)) {
        return nullptr;
    }
    return standin_ymp_empty();
}

static YObject *standin_ymp_device_del(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "id", .type = YTYPE_YSTRING},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    const char *id = ydict_get_str(args, "id");
    // The id is turned into the path that devices with an id are found under, so an object
    // elsewhere in the tree can't be removed with this command.
    g_autofree char *path = g_strdup_printf(STANDIN_PERIPHERAL_FORMAT, id);
    StandinObject *obj = standin_object_find(ymp->machine, path);
    if (!obj) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, STANDIN_YMP_NO_DEVICE, id);
        return nullptr;
    }
    // This is tested before the unplug is tried, so a device that is fixed in place is refused
    // without any change to the machine.
    if (!obj->hotpluggable) {
        error_setg(errp, STANDIN_YMP_NOT_UNPLUGGABLE, id);
        return nullptr;
    }
    /* A device behind a hot-plug controller goes when the guest ejects it. */
    switch (standin_device_unplug(ymp->machine, obj, errp)) {
    case STANDIN_UNPLUG_FAILED:
        return nullptr;
    // The command has succeeded although the device is still there. No DEVICE_DELETED is sent from
    // here, so a client must wait for that event before it takes the id as free.
    case STANDIN_UNPLUG_PENDING:
        return standin_ymp_empty();
    case STANDIN_UNPLUG_DONE:
        break;
    }
    // The event is built from the id and the path, not from obj, which must not be used once the
    // unplug is done.
    standin_ymp_event(ymp, "DEVICE_DELETED", standin_device_deleted_data(id, path));
    return standin_ymp_empty();
}

/*
 * The run state. "stop" and "cont" answer before the event they cause, and
 * a repeat changes nothing and sends nothing.
 */
static YObject *standin_ymp_query_status(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    YDict *status = ydict_new();
    ydict_put_bool(status, "running", standin_runstate_running(ymp->machine));
    ydict_put_str(status, "status", standin_runstate_status(ymp->machine));
    return YOBJECT(status);
}

static YObject *standin_ymp_stop(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    standin_runstate_stop(ymp->machine);
    return standin_ymp_empty();
}

static YObject *standin_ymp_cont(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    // While an incoming migration is awaited, the guest's state isn't complete, so the machine
    // can't be set running by hand. "stop" has no such condition.
    if (standin_migration_incoming(ymp->machine)) {
        error_setg(errp, STANDIN_MIG_MSG_INCOMING);
        return nullptr;
    }
    standin_runstate_cont(ymp->machine);
    return standin_ymp_empty();
}

/*
 * Migration to another stand-in. "migrate" answers once the connection
 * stands; the stream goes out from the main loop afterwards, so its events
 * ("STOP" at the switch-over) follow the reply.
 */
static YObject *standin_ymp_migrate(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "uri", .type = YTYPE_YSTRING},
    };
    // The order matters: the migration is started only after the check has passed, so "uri" is
    // known to be a string when it is read. Whichever of the two fails has set the error.
    if (!standin_ymp_check_args(args, params, false, errp) ||
        !standin_migration_start(ymp->machine, ydict_get_str(args, "uri"), errp)) {
        return nullptr;
    }
    return standin_ymp_empty();
}

static YObject *standin_ymp_query_migrate(StandinYmp *ymp, YDict *args, Error **errp)
{
    if (!standin_ymp_check_args(args, {}, false, errp)) {
        return nullptr;
    }
    YDict *info = ydict_new();
    const char *status = standin_migration_status(ymp->machine);
    // With no status to report, the reply is an empty dictionary and not an error.
    if (status) {
        ydict_put_str(info, "status", status);
    }
    return YOBJECT(info);
}

/* The human monitor: a few read-only commands, each with its fixed output. */
static YObject *standin_ymp_hmp(StandinYmp *, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "command-line", .type = YTYPE_YSTRING},
        {.name = "cpu-index", .type = YTYPE_YNUM, .optional = true},
    };
    static const struct {
        const char *command;
        const char *output;
    } commands[] = {
        {"info status", STANDIN_HMP_STATUS},
        {"info version", STANDIN_HMP_VERSION},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    // g_strstrip works in place and returns the pointer it was given, so it needs a copy, and
    // freeing the result frees that copy. Only the ends are trimmed: " info status " matches,
    // while two spaces between the words don't.
    g_autofree char *line = g_strstrip(g_strdup(ydict_get_str(args, "command-line")));
    for (const auto &c : commands) {
        if (strcmp(c.command, line) == 0) {
            return YOBJECT(ystring_from_str(c.output));
        }
    }
    // An unknown command line isn't a protocol error: the command succeeds, and the complaint is
    // the text of its output, as a person at the monitor would see it.
    g_autofree char *output = g_strdup_printf(STANDIN_HMP_UNKNOWN, line);
    return YOBJECT(ystring_from_str(output));
}

static YObject *standin_ymp_getfd(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "fdname", .type = YTYPE_YSTRING},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    // The descriptor itself travels beside the command on the socket, so it must have been
    // received by the time getfd is handled.
    if (ymp->received_fds->len == 0) {
        error_setg(errp, STANDIN_YMP_NO_SCM_FD);
        return nullptr;
    }
    // Descriptors are used up from the front, and removing by index keeps the rest in order: with
    // 7 and 9 queued, the first getfd names 7 and the second names 9. After removal, the table of
    // names is the only holder of the descriptor.
    int fd = g_array_index(ymp->received_fds, int, 0);
    g_array_remove_index(ymp->received_fds, 0);
    // If the name is already in use, it refers to the new descriptor from now on.
    g_hash_table_replace(ymp->named_fds, g_strdup(ydict_get_str(args, "fdname")),
                         GINT_TO_POINTER(fd));
    return standin_ymp_empty();
}

static YObject *standin_ymp_add_client(StandinYmp *ymp, YDict *args, Error **errp)
{
    static const StandinYmpParam params[] = {
        {.name = "protocol", .type = YTYPE_YSTRING},
        {.name = "fdname", .type = YTYPE_YSTRING},
        {.name = "skipauth", .type = YTYPE_YBOOL, .optional = true},
        {.name = "tls", .type = YTYPE_YBOOL, .optional = true},
    };
    if (!standin_ymp_check_args(args, params, false, errp)) {
        return nullptr;
    }
    const char *protocol = ydict_get_str(args, "protocol");
    const char *fdname = ydict_get_str(args, "fdname");
    gpointer key, value;
    // The descriptor is stored in the pointer itself, so a plain lookup couldn't tell descriptor 0
    // from a name that isn't there. The extended lookup can, and it also hands out the stored key,
    // which is needed below.
    if (!g_hash_table_lookup_extended(ymp->named_fds, fdname, &key, &value)) {
        error_setg(errp, STANDIN_YMP_NO_NAMED_FD, fdname);
        return nullptr;
    }
    // This comes before the name is taken out of the table, so after a wrong protocol the client
    // can try again with the same name. A monitor without an add_client hook supports no protocol
    // at all and gives the same error.
    if (strcmp(protocol, STANDIN_YMP_CLIENT_PROTOCOL) != 0 || !ymp->add_client) {
        error_setg(errp, STANDIN_YMP_BAD_PROTOCOL, protocol);
        return nullptr;
    }
    /* The name is used up either way; the descriptor goes to the new client. */
    g_hash_table_steal(ymp->named_fds, fdname);
    // Stealing an entry skips the table's own clean-up, which keeps the descriptor open for the
    // new client but leaves the key to be freed here.
    g_free(key);
    int fd = GPOINTER_TO_INT(value);
    // On success the hook has taken over the descriptor. On failure it is still held here and,
    // being no longer in the table, has to be closed.
    if (!ymp->add_client(ymp->client_opaque, fd, errp)) {
        close(fd);
        return nullptr;
    }
    return standin_ymp_empty();
}

// Each name is matched to the handler that answers it, and is spelled as clients send it, some
// with dashes and some with underscores. A handler returns its reply object, or null with the
// error set.
static const StandinYmpCommand standin_ymp_commands[] = {
    {.name = "query-machines", .handler = standin_ymp_query_machines},
    {.name = "query-cpu-definitions", .handler = standin_ymp_query_cpu_definitions},
    {.name = "yom-list-types", .handler = standin_ymp_list_types},
    {.name = "yom-get", .handler = standin_ymp_yom_get},
    {.name = "yom-set", .handler = standin_ymp_yom_set},
    {.name = "system_reset", .handler = standin_ymp_system_reset},
    {.name = "device_add", .handler = standin_ymp_device_add},
    {.name = "device_del", .handler = standin_ymp_device_del},
    {.name = "human-monitor-command", .handler = standin_ymp_hmp},
    {.name = "getfd", .handler = standin_ymp_getfd},
    {.name = "add_client", .handler = standin_ymp_add_client},
    {.name = "query-dump-guest-memory-capability",
     .handler = standin_ymp_query_dump_capability},
    {.name = "dump-guest-memory", .handler = standin_ymp_dump_guest_memory},
    {.name = "query-status", .handler = standin_ymp_query_status},
    {.name = "stop", .handler = standin_ymp_stop},
    {.name = "cont", .handler = standin_ymp_cont},
    {.name = "migrate", .handler = standin_ymp_migrate},
    {.name = "query-migrate", .handler = standin_ymp_query_migrate},
};

// The table is static, so the pointer stays valid for the whole run and the caller must not free
// it. The count is taken from the array itself, so a new command needs only its row.
const StandinYmpCommand *standin_ymp_machine_commands(size_t *count)
{
    *count = G_N_ELEMENTS(standin_ymp_commands);
    return standin_ymp_commands;
}
