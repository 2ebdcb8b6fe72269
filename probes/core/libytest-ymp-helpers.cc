/*
 * Ready-made machine-protocol exchanges: reset, the human monitor, device
 * plugging, descriptor hand-over, boolean properties, and the inventory of
 * the emulator binary (machine types, CPU models, concrete types).
 *
 * The inventory caches live for the whole program and belong to this file:
 * the machine array is rebuilt only when another emulator path is asked
 * for, the CPU models never, and a type list stays in the cache variable it
 * was stored in. Single-threaded, like the rest of the driver.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "probes/core/libytest-messages.h"
#include "probes/core/libytest.h"
#include "yobject/json-parser.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ystring.h"

/* The one name under which a descriptor is handed to the emulator. */
#define YTEST_CLIENT_FDNAME "fdname"

/* Machine types the per-machine checks never run. */
static const char *const ytest_unchecked_machines[] = {
    "xenpv",
    "xenpvh",
    "vmapple",
    "nitro-enclave",
};
// Compared as a prefix, so it covers the bare name and any name that continues it.
#define YTEST_UNCHECKED_MACHINE_PREFIX "xenfv"

/* The versions of a versioned machine type kept when old ones are skipped. */
static const struct {
    // The pair is matched as text, printed as "major.minor": {10, 2} keeps names that end in
    // "-10.2".
    int major;
    int minor;
} ytest_current_versions[] = {{11, 0}, {10, 2}, {10, 1}};

// An array ended by an entry whose name is null; null itself means that the list has not been
// built.
static YTestMachineInfo *ytest_machines;
// The emulator path that ytest_machines was built from, as an owned copy.
static char *ytest_machines_binary;
static YTestCpuModel *ytest_cpu_models;
// Filled by the first ytest_has_device call; the reference is kept from then on. ytest_accel_types
// works the same way for ytest_has_accel.
static YList *ytest_device_types;
static YList *ytest_accel_types;

// Returns once the command is acknowledged; the RESET event may still be on its way.
void ytest_system_reset_nowait(YTestState *s)
{
    ytest_ymp_assert_success(s, "{'execute': 'system_reset' }");
}

// A RESET that arrives before the reply is queued by the receive and found there by the wait, so
// neither order of arrival hangs. Other events met during the wait are dropped.
void ytest_system_reset(YTestState *s)
{
    ytest_system_reset_nowait(s);
    ytest_ymp_eventwait(s, "RESET");
}

// Returns the monitor's output as a new string for the caller to free. The command takes the %s
// slot as a JSON string, so the template has no quotes around it.
char *ytest_vhmp(YTestState *s, const char *fmt, va_list ap)
{
    g_autofree char *cmd = g_strdup_vprintf(fmt, ap);
    YDict *resp = ytest_ymp(
        s, "{'execute': 'human-monitor-command', 'arguments': {'command-line': %s}}", cmd);
    const char *ret = ydict_get_try_str(resp, "return");
    // An error reply has no "return" string and stops here.
    g_assert(ret);
    // ret points into the reply, so it has to be copied before the reply is released.
    char *output = g_strdup(ret);
    yobject_unref(resp);
    return output;
}

char *ytest_hmp(YTestState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *output = ytest_vhmp(s, fmt, ap);
    va_end(ap);
    return output;
}

void ytest_ymp_device_add_ydict(YTestState *s, const char *drv, const YDict *arguments)
{
    // Works on a shallow copy, so "driver" is not added to the caller's dictionary, which can be
    // null or used again.
    YDict *args = arguments ? ydict_clone_shallow(arguments) : ydict_new();
    g_assert(!ydict_haskey(args, "driver"));
    ydict_put_str(args, "driver", drv);

    // The %p slot takes the dictionary itself; this function neither uses nor releases args
    // afterwards.
    YDict *resp = ytest_ymp(s, "{'execute': 'device_add', 'arguments': %p}", (void *)args);
    g_assert(resp);
    g_assert(!ydict_haskey(resp, "event"));
    // The description is printed before the assertion below, which on its own would show only the
    // failed expression.
    if (ydict_haskey(resp, "error")) {
        YDict *error = ydict_get_ydict(resp, "error");
        const char *desc = error ? ydict_get_try_str(error, "desc") : nullptr;
        fprintf(stderr, YTEST_MSG_DEVICE_ADD_ERROR, desc ? desc : "");
    }
    g_assert(!ydict_haskey(resp, "error"));
    yobject_unref(resp);
}

// fmt is a JSON template for the device's properties. It must give an object and may hold neither
// "id" nor "driver", which are added from the arguments; a template that does not parse ends the
// program through error_abort.
void ytest_ymp_device_add(YTestState *s, const char *driver, const char *id, const char *fmt,
                          ...)
{
    va_list ap;
    va_start(ap, fmt);
    YObject *args = yobject_from_jsonv(fmt, &ap, &error_abort);
    va_end(ap);

    YDict *ydict = yobject_to<YDict>(args);
    g_assert(ydict);
    g_assert(!ydict_haskey(ydict, "id"));
    ydict_put_str(ydict, "id", id);
    ytest_ymp_device_add_ydict(s, driver, ydict);
    // The callee made its own copy, so this reference is still held here. ydict and args are the
    // same object, so one release is enough.
    yobject_unref(ydict);
}

// The reply only accepts the request. ytest_ymp_device_del also waits for the event that reports
// the removal.
void ytest_ymp_device_del_send(YTestState *s, const char *id)
{
    YDict *rsp = ytest_ymp(s, "{'execute': 'device_del', 'arguments': {'id': %s}}", id);
    g_assert(rsp);
    g_assert(ydict_haskey(rsp, "return"));
    g_assert(!ydict_haskey(rsp, "error"));
    yobject_unref(rsp);
}

void ytest_ymp_device_del(YTestState *s, const char *id)
{
    ytest_ymp_device_del_send(s, id);
    ytest_ymp_eventwait(s, "DEVICE_DELETED");
}

/* A reply to a command that must have succeeded, dropped after the checks. */
static void ytest_check_plain_reply(YDict *resp)
{
    g_assert(resp);
    g_assert(!ydict_haskey(resp, "event"));
    g_assert(!ydict_haskey(resp, "error"));
    yobject_unref(resp);
}

// The order matters: getfd first stores the descriptor under the fixed name, then add_client
// refers to it by that name. The caller's own fd is not closed here.
void ytest_ymp_add_client(YTestState *s, const char *protocol, int fd)
{
    ytest_check_plain_reply(ytest_ymp_fds(
        s, &fd, 1, "{'execute': 'getfd','arguments': {'fdname': '" YTEST_CLIENT_FDNAME "'}}"));
    ytest_check_plain_reply(ytest_ymp(s,
                                      "{'execute': 'add_client','arguments': {'protocol': %s, "
                                      "'fdname': '" YTEST_CLIENT_FDNAME "'}}",
                                      protocol));
}

/* The reply is not checked: setting a property that is not there is no failure. */
void ytest_yom_set_bool(YTestState *s, const char *path, const char *property, bool value)
{
    yobject_unref(ytest_ymp(
        s, "{ 'execute': 'yom-set', 'arguments': { 'path': %s, 'property': %s, 'value': %i } }",
        path, property, value));
}

// Unlike the setter, this needs a successful reply with a boolean in it; an error fails the
// assertion.
bool ytest_yom_get_bool(YTestState *s, const char *path, const char *property)
{
    YDict *response =
        ytest_ymp(s, "{ 'execute': 'yom-get', 'arguments': { 'path': %s, 'property': %s } }",
                  path, property);
    g_assert(ydict_haskey(response, "return"));
    YBool *ret = yobject_to<YBool>(ydict_get(response, "return"));
    g_assert(ret);
    // The value is read out before the reply goes, since ret belongs to it.
    bool value = ybool_get_bool(ret);
    yobject_unref(response);
    return value;
}

/*
 * Runs one query without arguments in a short-lived emulator of its own,
 * quietly unless the test framework is verbose; returns the reply.
 */
static YDict *ytest_probing_query(const char *var, const char *command)
{
    // The flag is global, so it is set before the spawn and cleared after the shutdown; later
    // instances log as usual.
    silence_spawn_log = !g_test_verbose();
    YTestState *s = ytest_init_ext(var, "-machine none", nullptr, true);
    YDict *response = ytest_ymp(s, "{ 'execute': %s }", command);
    // The reply is already parsed into its own dictionary and outlives the emulator it came from.
    ytest_quit(s);
    silence_spawn_log = false;
    return response;
}

/* A string member that must be there, or may be absent when optional. */
static char *ytest_copy_str(YDict *info, const char *key, bool optional)
{
    YObject *yobj = ydict_get(info, key);
    if (!yobj && optional) {
        return nullptr;
    }
    g_assert(yobj);
    YString *ystr = yobject_to<YString>(yobj);
    g_assert(ystr);
    return g_strdup(ystring_get_str(ystr));
}

static void ytest_free_machines(void)
{
    for (YTestMachineInfo *m = ytest_machines; m && m->name; m++) {
        g_free(m->name);
        g_free(m->alias);
    }
    g_free(ytest_machines);
    // Null tells ytest_get_machines that there is no list to return.
    ytest_machines = nullptr;
}

// Returns the cached array, which the caller must not free. Asking for another emulator path frees
// it, so names and aliases taken from an earlier call are then no longer valid.
YTestMachineInfo *ytest_get_machines(const char *var)
{
    const char *binary = ytest_yova_binary(var);

    if (g_strcmp0(binary, ytest_machines_binary) != 0) {
        ytest_free_machines();
        g_free(ytest_machines_binary);
        ytest_machines_binary = g_strdup(binary);
    } else if (ytest_machines) {
        return ytest_machines;
    }

    YDict *response = ytest_probing_query(var, "query-machines");
    g_assert(response);
    YList *list = ydict_get_ylist(response, "return");
    g_assert(list);

    // The extra zeroed entry is the end marker: three machines give four entries, the last with a
    // null name, where the loops over the array stop.
    ytest_machines = g_new0(YTestMachineInfo, ylist_size(list) + 1);
    YTestMachineInfo *m = ytest_machines;
    for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e), m++) {
        YDict *minfo = yobject_to<YDict>(ylist_entry_obj(e));
        g_assert(minfo);
        m->name = ytest_copy_str(minfo, "name", false);
        m->alias = ytest_copy_str(minfo, "alias", true);
    }
    // The names were duplicated, so nothing in the array points into the reply.
    yobject_unref(response);
    return ytest_machines;
}

static bool ytest_machine_unchecked(const char *name)
{
    if (g_str_has_prefix(name, YTEST_UNCHECKED_MACHINE_PREFIX)) {
        return true;
    }
    for (const char *unchecked : ytest_unchecked_machines) {
        if (strcmp(name, unchecked) == 0) {
            return true;
        }
    }
    return false;
}

/*
 * Versioned names end in "-" and a version made of digits and dots; only
 * the current versions of each of them are kept.
 */
static bool ytest_machine_old_versioned(const char *name)
{
    const char *dash = strrchr(name, '-');
    const char *dot = strrchr(name, '.');
    // A version needs a dot after the last dash. "virt" has neither, and in "a1.2-b" the dot comes
    // first, so both count as unversioned and are kept.
    if (!dash || !dot || dash > dot) {
        return false;
    }
    // A letter in the tail, as in "virt-2.x", means that it is no version.
    for (const char *p = dash + 1; *p; p++) {
        if (!g_ascii_isdigit(*p) && *p != '.') {
            return false;
        }
    }
    // The base leaves out the dash, which the format below puts back. For "q35-9.2" the base is
    // "q35"; the candidates "q35-11.0", "q35-10.2" and "q35-10.1" all differ, so it counts as old,
    // while "q35-10.2" matches and is kept.
    g_autofree char *base = g_strndup(name, dash - name);
    for (const auto &v : ytest_current_versions) {
        g_autofree char *current = g_strdup_printf("%s-%i.%i", base, v.major, v.minor);
        if (strcmp(name, current) == 0) {
            return false;
        }
    }
    return true;
}

// The callback gets a pointer into the machine cache. It must not ask for the machines of another
// emulator path, because that would free the array this loop is walking.
void ytest_cb_for_every_machine(void (*cb)(const char *machine), bool skip_old_versioned)
{
    for (YTestMachineInfo *m = ytest_get_machines(nullptr); m->name; m++) {
        if (ytest_machine_unchecked(m->name) ||
            (skip_old_versioned && ytest_machine_old_versioned(m->name))) {
            continue;
        }
        cb(m->name);
    }
}

// Returns a copy for the caller to free, or null when no machine has that alias. A machine's real
// name is not looked up, so it gives null too unless it is also an alias.
char *ytest_resolve_machine_alias(const char *var, const char *alias)
{
    for (YTestMachineInfo *m = ytest_get_machines(var); m->name; m++) {
        if (m->alias && strcmp(m->alias, alias) == 0) {
            return g_strdup(m->name);
        }
    }
    return nullptr;
}

bool ytest_has_machine_with_env(const char *var, const char *machine)
{
    for (YTestMachineInfo *m = ytest_get_machines(var); m->name; m++) {
        if (strcmp(m->name, machine) == 0 || (m->alias && strcmp(m->alias, machine) == 0)) {
            return true;
        }
    }
    return false;
}

bool ytest_has_machine(const char *machine)
{
    return ytest_has_machine_with_env(nullptr, machine);
}

static YTestCpuModel *ytest_get_cpu_models(void)
{
    // No path is compared here, as the models are only ever asked of the default emulator.
    if (ytest_cpu_models) {
        return ytest_cpu_models;
    }
    YDict *response = ytest_probing_query(nullptr, "query-cpu-definitions");
    g_assert(response);
    YList *list = ydict_get_ylist(response, "return");
    g_assert(list);

    ytest_cpu_models = g_new0(YTestCpuModel, ylist_size(list) + 1);
    YTestCpuModel *c = ytest_cpu_models;
    for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e), c++) {
        YDict *minfo = yobject_to<YDict>(ylist_entry_obj(e));
        g_assert(minfo);
        c->name = ytest_copy_str(minfo, "name", false);
        c->alias_of = ytest_copy_str(minfo, "alias_of", true);
        // Unlike alias_of, this member is required and has to be a boolean.
        YBool *ybool = yobject_to<YBool>(ydict_get(minfo, "deprecated"));
        g_assert(ybool);
        c->deprecated = ybool_get_bool(ybool);
    }
    yobject_unref(response);
    return ytest_cpu_models;
}

// A name also counts when it appears only as the target of another model's alias.
bool ytest_has_cpu_model(const char *cpu)
{
    for (YTestCpuModel *c = ytest_get_cpu_models(); c->name; c++) {
        if (strcmp(c->name, cpu) == 0 || (c->alias_of && strcmp(c->alias_of, cpu) == 0)) {
            return true;
        }
    }
    return false;
}

/* The concrete types implementing the parent, from an emulator of their own. */
static YList *ytest_list_concrete_types(const char *parent_typename)
{
    YTestState *s = ytest_init("-machine none");
    YDict *args = ydict_new();
    // Leaves out abstract types, which cannot be instantiated.
    ydict_put_bool(args, "abstract", false);
    ydict_put_str(args, "implements", parent_typename);

    YDict *resp = ytest_ymp(s, "{'execute': 'yom-list-types', 'arguments': %p }", (void *)args);
    g_assert(ydict_haskey(resp, "return"));
    YList *list = ydict_get_ylist(resp, "return");
    g_assert(list);
    // The list belongs to the reply, so it needs a reference of its own before the reply is
    // dropped; the caller receives that reference.
    yobject_ref(list);
    yobject_unref(resp);
    ytest_quit(s);
    return list;
}

// With a cache variable, the first call fills it and later calls search it without starting an
// emulator. The cache does not record the parent type, so one variable must serve one parent only.
bool ytest_yom_has_concrete_type(const char *parent_typename, const char *type_name,
                                 YList **cached_list)
{
    YList *list = cached_list ? *cached_list : nullptr;
    if (!list) {
        list = ytest_list_concrete_types(parent_typename);
        if (cached_list) {
            *cached_list = list;
        }
    }

    bool found = false;
    for (const YListEntry *e = ylist_first(list); e && !found; e = ylist_next(e)) {
        YDict *devinfo = yobject_to<YDict>(ylist_entry_obj(e));
        g_assert(devinfo);
        YObject *yobj = ydict_get(devinfo, "name");
        g_assert(yobj);
        YString *ystr = yobject_to<YString>(yobj);
        g_assert(ystr);
        found = strcmp(ystring_get_str(ystr), type_name) == 0;
    }
    // Without a cache nobody else holds the list, so it is released here; otherwise the caller's
    // variable keeps the reference.
    if (!cached_list) {
        yobject_unref(list);
    }
    return found;
}

bool ytest_has_device(const char *device)
{
    return ytest_yom_has_concrete_type("device", device, &ytest_device_types);
}

/* Architectures whose emulator may run guests on the host's KVM. */
static const char *const ytest_kvm_targets[] = {"i386-softmmu", "x86_64-softmmu"};

bool ytest_has_accel(const char *accel_name)
{
    if (strcmp(accel_name, "kvm") == 0) {
        const char *arch = ytest_get_arch();
        size_t len = strlen(arch);
        bool kvm_target = false;
        for (const char *target : ytest_kvm_targets) {
            // Compares only the length of arch, so "x86_64" matches "x86_64-softmmu" on its first
            // 6 characters.
            kvm_target = kvm_target || strncmp(arch, target, len) == 0;
        }
        // A suitable target is not enough: the device node must exist and be open to this user for
        // reading and writing.
        return kvm_target && access("/dev/kvm", R_OK | W_OK) == 0;
    }
    // Other accelerators are looked up as types, so "tcg" is searched for as "tcg-accel".
    g_autofree char *type_name = g_strconcat(accel_name, "-accel", nullptr);
    return ytest_yom_has_concrete_type("accel", type_name, &ytest_accel_types);
}
