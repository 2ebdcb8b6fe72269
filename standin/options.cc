/*
 * Command-line parsing of the stand-in. Each option has one handler; the
 * table at the end lists every option the stand-in accepts, and anything
 * else is refused, so a driver that builds a wrong command line finds out at
 * once instead of talking to a differently configured machine.
 */
#include "standin/options.h"

#include <string.h>

#include "standin/hw/drive.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"
#include "util/cutils.h"

// Turns the command line into a StandinOptions. standin_options_parse sets defaults from the
// program's name, then passes each option with its value to the handler found in
// standin_option_table. Handlers for comma-separated values use standin_parse_keyval to split
// them, then append a spec to an array or set fields of opts. A handler that fails sets errp and
// ends the parse. An option may name a chardev defined after it, so such references are checked
// last. opts owns its strings and specs, which standin_options_clear releases, but only points to
// the family, machine type and CPU model.
typedef bool (*StandinOptionHandler)(StandinOptions *opts, const char *name, const char *value,
                                     Error **errp);

typedef struct StandinOption {
    const char *name;
    bool has_arg;
    StandinOptionHandler handler;
} StandinOption;

static void standin_chardev_spec_free(void *data)
{
    StandinChardevSpec *spec = (StandinChardevSpec *)data;
    g_free(spec->id);
    g_free(spec->path);
    g_free(spec);
}

static void standin_netdev_spec_free(void *data)
{
    StandinNetdevSpec *spec = (StandinNetdevSpec *)data;
    g_free(spec->id);
    g_free(spec);
}

static void standin_drive_spec_free(void *data)
{
    StandinDriveSpec *spec = (StandinDriveSpec *)data;
    g_free(spec->id);
    g_free(spec->file);
    g_free(spec->rerror);
    g_free(spec->werror);
    g_free(spec);
}

static void standin_device_spec_free(void *data)
{
    StandinDeviceSpec *spec = (StandinDeviceSpec *)data;
    g_free(spec->driver);
    g_hash_table_unref(spec->props);
    g_free(spec);
}

/*
 * Copies one item up to the first comma that is not doubled, turning each
 * doubled comma into one; returns where the next item starts.
 */
static const char *standin_next_item(const char *p, GString *item)
{
    g_string_truncate(item, 0);
    while (*p) {
        if (*p == ',') {
            // With "a,,b,c" the doubled comma is stepped over and copied once, giving "a,b"; the
            // single one ends the item and leaves "c" to read.
            if (p[1] != ',') {
                return p + 1;
            }
            p++;
        }
        g_string_append_c(item, *p++);
    }
    // Points at the terminator, just as after a trailing comma, so such a comma adds no empty
    // item.
    return p;
}

// Splits text into a new table that owns its strings. With the implied key "backend",
// "socket,id=c0" gives backend=socket and id=c0. *props is set only on success and then belongs to
// the caller; callers using g_autoptr rely on it staying null otherwise. An empty text gives an
// empty table, and of a repeated key the last value holds.
bool standin_parse_keyval(const char *option, const char *text, const char *implied_key,
                          GHashTable **props, Error **errp)
{
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_autoptr(GString) item = g_string_new(nullptr);
    const char *p = text;

    for (bool first = true; *p; first = false) {
        p = standin_next_item(p, item);
        const char *eq = strchr(item->str, '=');
        // Only the first item may leave out its key; further on, or with no implied key, an item
        // without "=" is an error.
        if (!eq && first && implied_key) {
            g_hash_table_insert(table, g_strdup(implied_key), g_strdup(item->str));
        } else if (!eq) {
            error_setg(errp, STANDIN_MSG_NO_VALUE, option, item->str);
            g_hash_table_unref(table);
            return false;
        } else {
            // Split at the first "=", so the value may contain more of them: "a=b=c" is key a with
            // value b=c.
            g_hash_table_insert(table, g_strndup(item->str, eq - item->str), g_strdup(eq + 1));
        }
    }
    *props = table;
    return true;
}

// allowed ends with a null pointer. Keys are visited in hash order, so with several unknown ones
// it is not settled which is named. Missing keys go unnoticed here; standin_require_key reports
// those.
bool standin_check_keys(const char *option, GHashTable *props, const char *const *allowed,
                        Error **errp)
{
    GHashTableIter iter;
    gpointer key;

    g_hash_table_iter_init(&iter, props);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        bool known = false;
        for (const char *const *a = allowed; *a && !known; a++) {
            known = strcmp(*a, (const char *)key) == 0;
        }
        if (!known) {
            error_setg(errp, STANDIN_MSG_BAD_KEY, option, (const char *)key);
            return false;
        }
    }
    return true;
}

// The value belongs to props, so a handler that keeps it must copy it. A key given with an empty
// value counts as present.
static const char *standin_require_key(const char *option, GHashTable *props, const char *key,
                                       Error **errp)
{
    const char *value = (const char *)g_hash_table_lookup(props, key);
    if (!value) {
        error_setg(errp, STANDIN_MSG_MISSING_KEY, option, key);
    }
    return value;
}

static bool standin_opt_chardev(StandinOptions *opts, const char *name, const char *value,
                                Error **errp)
{
    static const char *const keys[] = {"backend", "id", "path", nullptr};
    g_autoptr(GHashTable) props = nullptr;

    if (!standin_parse_keyval(name, value, "backend", &props, errp) ||
        !standin_check_keys(name, props, keys, errp)) {
        return false;
    }
    const char *backend = standin_require_key(name, props, "backend", errp);
    if (!backend) {
        return false;
    }
    /* A null chardev only gives device references something to name. */
    bool null = strcmp(backend, "null") == 0;
    // A null chardev with a path is refused instead of dropping the path silently.
    if ((strcmp(backend, "socket") != 0 && !null) ||
        (null && g_hash_table_contains(props, "path"))) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    const char *id = standin_require_key(name, props, "id", errp);
    // The path is asked for only once id was found, so one fault reports one error, and only for a
    // socket.
    const char *path = id && !null ? standin_require_key(name, props, "path", errp) : nullptr;
    if (!id || (!null && !path)) {
        return false;
    }
    if (standin_options_chardev(opts, id)) {
        error_setg(errp, STANDIN_MSG_DUPLICATE_CHARDEV, id);
        return false;
    }
    StandinChardevSpec *spec = g_new0(StandinChardevSpec, 1);
    spec->id = g_strdup(id);
    // g_strdup of null is null, and a null path is how standin_check_chardev_ref recognises a
    // chardev that is no socket.
    spec->path = g_strdup(path);
    g_ptr_array_add(opts->chardevs, spec);
    return true;
}

static bool standin_opt_mon(StandinOptions *opts, const char *name, const char *value,
                            Error **errp)
{
    static const char *const keys[] = {"chardev", "mode", nullptr};
    g_autoptr(GHashTable) props = nullptr;

    if (!standin_parse_keyval(name, value, nullptr, &props, errp) ||
        !standin_check_keys(name, props, keys, errp)) {
        return false;
    }
    const char *chardev = standin_require_key(name, props, "chardev", errp);
    if (!chardev) {
        return false;
    }
    const char *mode = (const char *)g_hash_table_lookup(props, "mode");
    // mode has to be given, although standin_check_keys lets it be absent, and a second "-mon" is
    // refused rather than replacing the first.
    if (!mode || strcmp(mode, "control") != 0 || opts->mon_chardev) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    opts->mon_chardev = g_strdup(chardev);
    return true;
}

static bool standin_opt_ytest(StandinOptions *opts, const char *name, const char *value,
                              Error **errp)
{
    g_autoptr(GString) path = g_string_new(nullptr);

    // standin_next_item undoes doubled commas, so "unix:/tmp/a,,b" means the path /tmp/a,b. Text
    // left after a single comma would be a further parameter, which this option does not take, and
    // the bare prefix has no path.
    if (!g_str_has_prefix(value, "unix:") || *standin_next_item(value, path) != '\0' ||
        path->len == strlen("unix:")) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    g_free(opts->ytest_path);
    // Only the path is kept, without "unix:". The free above lets a repeated option replace the
    // earlier one.
    opts->ytest_path = g_strdup(path->str + strlen("unix:"));
    return true;
}

static bool standin_opt_incoming(StandinOptions *opts, const char *name, const char *value,
                                 Error **errp)
{
    // The value is taken as it stands: a comma is part of the path, and unlike with "-ytest" the
    // prefix stays in the stored address.
    if (!g_str_has_prefix(value, "unix:") || !value[strlen("unix:")]) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    g_free(opts->incoming);
    opts->incoming = g_strdup(value);
    return true;
}

static bool standin_opt_migrate_delay(StandinOptions *opts, const char *name, const char *value,
                                      Error **errp)
{
    uint64_t ms;
    // The bound is inclusive: 60000 passes, 60001 does not. ms is read only after the conversion
    // succeeded.
    if (yova_strtou64(value, nullptr, 10, &ms) < 0 || ms > 60000) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    opts->migrate_delay_ms = ms;
    return true;
}

// Takes any text, so it cannot fail; a repeated option replaces the earlier value, as with
// "-trace".
static bool standin_opt_ytest_log(StandinOptions *opts, const char *, const char *value,
                                  Error **)
{
    g_free(opts->ytest_log);
    opts->ytest_log = g_strdup(value);
    return true;
}

static bool standin_opt_trace(StandinOptions *opts, const char *, const char *value, Error **)
{
    g_free(opts->trace);
    opts->trace = g_strdup(value);
    return true;
}

/* "on" or "off" of a key, default off; false with errp set for another value. */
static bool standin_parse_on_off(GHashTable *props, const char *key, bool *value, Error **errp)
{
    const char *text = (const char *)g_hash_table_lookup(props, key);
    *value = text && strcmp(text, "on") == 0;
    // Refuses anything but the two exact words, so "On" or "yes" is an error and not quietly off.
    if (text && !*value && strcmp(text, "off") != 0) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, key, text);
        return false;
    }
    return true;
}

/*
 * "-drive if=none,id=ID,file=FILE,format=raw[,readonly=on][,media=cdrom]
 * [,rerror=POLICY][,werror=POLICY]": a drive for a device's "drive=ID"; a
 * CD's medium ("media=cdrom") is read-only. "file.read-zeroes" is
 * accepted for the memory disk, which reads as zeros anyway.
 */
static bool standin_opt_drive_none(StandinOptions *opts, const char *name, GHashTable *props,
                                   const char *file, Error **errp)
{
    const char *id = standin_require_key(name, props, "id", errp);
    bool read_only, zeroes;
    // zeroes is parsed only to refuse a value other than on or off; nothing reads it afterwards.
    if (!id || !standin_parse_on_off(props, "readonly", &read_only, errp) ||
        !standin_parse_on_off(props, "file.read-zeroes", &zeroes, errp)) {
        return false;
    }
    // Looks at the key and not at its value, so even "off" is refused for a file other than the
    // memory disk.
    if (g_hash_table_contains(props, "file.read-zeroes") &&
        strcmp(file, STANDIN_DRIVE_MEMORY_FILE) != 0) {
        error_setg(errp, STANDIN_MSG_BAD_KEY, name, "file.read-zeroes");
        return false;
    }
    const char *media = (const char *)g_hash_table_lookup(props, "media");
    if (media && strcmp(media, "cdrom") != 0 && strcmp(media, "disk") != 0) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "media", media);
        return false;
    }
    // The medium wins over the key: "readonly=off,media=cdrom" still ends up read-only.
    read_only = read_only || (media && strcmp(media, "cdrom") == 0);
    StandinDriveSpec *spec = g_new0(StandinDriveSpec, 1);
    spec->id = g_strdup(id);
    spec->file = g_strdup(file);
    spec->read_only = read_only;
    // Both policies are kept as text, unchecked at this point; an absent one stays null.
    spec->rerror = g_strdup((const char *)g_hash_table_lookup(props, "rerror"));
    spec->werror = g_strdup((const char *)g_hash_table_lookup(props, "werror"));
    g_ptr_array_add(opts->drives, spec);
    return true;
}

/*
 * "-drive": a raw drive for a device ("if=none", above), or with "if=sd"
 * the one SD card of a board with an SD slot.
 */
static bool standin_opt_drive(StandinOptions *opts, const char *name, const char *value,
                              Error **errp)
{
    // The union of what both kinds of drive take; an SD card is held to its shorter list further
    // down.
    static const char *const keys[] = {
        "if",    "file",   "format", "id",   "readonly", "file.read-zeroes",
        "media", "rerror", "werror", nullptr};
    g_autoptr(GHashTable) props = nullptr;
    if (!standin_parse_keyval(name, value, nullptr, &props, errp) ||
        !standin_check_keys(name, props, keys, errp)) {
        return false;
    }
    const char *iface = (const char *)g_hash_table_lookup(props, "if");
    const char *format = (const char *)g_hash_table_lookup(props, "format");
    const char *file = (const char *)g_hash_table_lookup(props, "file");
    bool sd = iface && strcmp(iface, "sd") == 0;
    bool none = iface && strcmp(iface, "none") == 0;
    // "if" has to be given, as a missing one is neither sd nor none. A missing format is let
    // through, while one other than raw is refused.
    if ((!sd && !none) || (format && strcmp(format, "raw") != 0)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    if (!file) {
        error_setg(errp, STANDIN_MSG_MISSING_KEY, name, "file");
        return false;
    }
    if (none) {
        return standin_opt_drive_none(opts, name, props, file, errp);
    }
    // A second pass over the same keys, so that "id" or "readonly" on an SD card is an error
    // instead of having no effect.
    static const char *const sd_keys[] = {"if", "file", "format", nullptr};
    if (!standin_check_keys(name, props, sd_keys, errp)) {
        return false;
    }
    g_free(opts->sd_card);
    opts->sd_card = g_strdup(file);
    return true;
}

/* "-display" and "-audio": the stand-in has neither, so only "none" fits. */
static bool standin_opt_none_only(StandinOptions *, const char *name, const char *value,
                                  Error **errp)
{
    if (strcmp(value, "none") != 0) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    return true;
}

/* The family's own "-machine" keys, each with one of its accepted values. */
static bool standin_check_machine_keys(const StandinFamily *family, const char *name,
                                       GHashTable *props, Error **errp)
{
    // Room for "type", the family's keys and the closing null that standin_check_keys needs, which
    // g_new0 supplies: 3 family keys make 5 slots, the last left null. The names are borrowed, so
    // only the array is freed.
    g_autofree const char **keys = g_new0(const char *, family->machine_key_count + 2);
    keys[0] = "type";
    for (size_t i = 0; i < family->machine_key_count; i++) {
        keys[i + 1] = family->machine_keys[i].name;
    }
    if (!standin_check_keys(name, props, keys, errp)) {
        return false;
    }
    for (size_t i = 0; i < family->machine_key_count; i++) {
        const StandinMachineKey *key = &family->machine_keys[i];
        const char *value = (const char *)g_hash_table_lookup(props, key->name);
        // An absent key passes and gets no default here. values has to end with a null pointer, as
        // g_strv_contains expects.
        if (value && !g_strv_contains(key->values, value)) {
            error_setg(errp, STANDIN_MSG_BAD_VALUE, key->name, value);
            return false;
        }
    }
    return true;
}

// Either "NAME" or "type=NAME" picks the machine. The other keys are only checked against the
// family's lists; their values are not stored.
static bool standin_opt_machine(StandinOptions *opts, const char *name, const char *value,
                                Error **errp)
{
    g_autoptr(GHashTable) props = nullptr;

    if (!standin_parse_keyval(name, value, "type", &props, errp) ||
        !standin_check_machine_keys(opts->family, name, props, errp)) {
        return false;
    }
    const char *type = standin_require_key(name, props, "type", errp);
    if (!type) {
        return false;
    }
    const StandinMachineType *machine = standin_machine_type_find(opts->family, type);
    if (!machine) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_MACHINE, type);
        return false;
    }
    opts->machine_type = machine;
    opts->machine = machine->kind;
    return true;
}

// The whole value is the model name, with no parameters split off. Without this option cpu stays
// null.
static bool standin_opt_cpu(StandinOptions *opts, const char *, const char *value, Error **errp)
{
    const StandinCpuModel *cpu = standin_cpu_model_find(opts->family, value);
    if (!cpu) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_CPU, value);
        return false;
    }
    opts->cpu = cpu;
    return true;
}

static bool standin_opt_m(StandinOptions *opts, const char *name, const char *value,
                          Error **errp)
{
    static const char *const keys[] = {"size", nullptr};
    g_autoptr(GHashTable) props = nullptr;
    uint64_t size;

    if (!standin_parse_keyval(name, value, "size", &props, errp) ||
        !standin_check_keys(name, props, keys, errp)) {
        return false;
    }
    const char *text = standin_require_key(name, props, "size", errp);
    if (!text) {
        return false;
    }
    if (yova_strtosz_MiB(text, nullptr, &size) < 0 || size == 0) {
        error_setg(errp, STANDIN_MSG_BAD_SIZE, value);
        return false;
    }
    opts->ram_size = size;
    return true;
}

static bool standin_opt_device(StandinOptions *opts, const char *name, const char *value,
                               Error **errp)
{
    // Not released automatically as in the other handlers, because the spec takes the table over;
    // an early return after a successful parse has to drop it.
    GHashTable *props = nullptr;

    if (!standin_parse_keyval(name, value, "driver", &props, errp)) {
        return false;
    }
    const char *driver = (const char *)g_hash_table_lookup(props, "driver");
    if (!driver) {
        g_hash_table_unref(props);
        error_setg(errp, STANDIN_MSG_MISSING_KEY, name, "driver");
        return false;
    }
    StandinDeviceSpec *spec = g_new0(StandinDeviceSpec, 1);
    spec->driver = g_strdup(driver);
    // driver was copied above, since removing the key frees the string it points to. What remains
    // in props are the device's properties, whose names are not checked here.
    g_hash_table_remove(props, "driver");
    spec->props = props;
    g_ptr_array_add(opts->devices, spec);
    return true;
}

static bool standin_opt_netdev(StandinOptions *opts, const char *name, const char *value,
                               Error **errp)
{
    static const char *const keys[] = {"kind", "id", "fd", nullptr};
    static const char *const loopback_keys[] = {"kind", "id", nullptr};
    g_autoptr(GHashTable) props = nullptr;
    if (!standin_parse_keyval(name, value, "kind", &props, errp) ||
        !standin_check_keys(name, props, keys, errp)) {
        return false;
    }
    const char *kind = standin_require_key(name, props, "kind", errp);
    if (!kind) {
        return false;
    }
    bool loopback = strcmp(kind, "loopback") == 0;
    if (!loopback && strcmp(kind, "socket") != 0) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    // keys allows "fd" for both kinds; this narrower list refuses it for a loopback.
    if (loopback && !standin_check_keys(name, props, loopback_keys, errp)) {
        return false;
    }
    const char *id = standin_require_key(name, props, "id", errp);
    const char *fd_text =
        id && !loopback ? standin_require_key(name, props, "fd", errp) : nullptr;
    if (!id || (!loopback && !fd_text)) {
        return false;
    }
    int fd = -1;
    // The number must convert and be at least 0; whether such a descriptor is open is not tested
    // here. A loopback keeps -1.
    if (fd_text && (yova_strtoi(fd_text, nullptr, 10, &fd) < 0 || fd < 0)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    StandinNetdevSpec *spec = g_new0(StandinNetdevSpec, 1);
    spec->id = g_strdup(id);
    spec->loopback = loopback;
    spec->fd = fd;
    g_ptr_array_add(opts->netdevs, spec);
    return true;
}

static bool standin_opt_serial(StandinOptions *opts, const char *name, const char *value,
                               Error **errp)
{
    // "none" stores nothing, so it may come before "chardev:ID" but not after: then it falls
    // through to the prefix test and is refused. A second chardev is refused too.
    if (strcmp(value, "none") == 0 && !opts->serial_chardev) {
        return true;
    }
    if (!g_str_has_prefix(value, "chardev:") || opts->serial_chardev ||
        value[strlen("chardev:")] == '\0') {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    opts->serial_chardev = g_strdup(value + strlen("chardev:"));
    return true;
}

/*
 * "-global DRIVER.PROPERTY=VALUE": only the one the virtio device forms
 * carry, "virtio-mmio.force-legacy", which picks the MMIO transport's
 * version for the machine.
 */
static bool standin_opt_global(StandinOptions *opts, const char *name, const char *value,
                               Error **errp)
{
    static const char prefix[] = "virtio-mmio.force-legacy=";
    // The prefix includes the "=", so arg points straight at the value, or is null for another
    // property.
    const char *arg = g_str_has_prefix(value, prefix) ? value + strlen(prefix) : nullptr;
    if (!arg || (strcmp(arg, "true") && strcmp(arg, "false") && strcmp(arg, "on") &&
                 strcmp(arg, "off"))) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, name, value);
        return false;
    }
    // The sense is turned round: "force-legacy=off" makes virtio_mmio_modern true, "on" makes it
    // false.
    opts->virtio_mmio_modern = strcmp(arg, "false") == 0 || strcmp(arg, "off") == 0;
    return true;
}

/* The stand-in is driven only through the test accelerator. */
static bool standin_opt_accel(StandinOptions *, const char *, const char *value, Error **errp)
{
    if (strcmp(value, "ytest") != 0) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_ACCEL, value);
        return false;
    }
    return true;
}

// Names are compared whole, so "-m", "-mon" and "-machine" do not clash. "-machine" and "-M" share
// a handler, which gets the name from its row for use in messages. A new option needs a row here
// and a handler.
static const StandinOption standin_option_table[] = {
    {.name = "-ytest", .has_arg = true, .handler = standin_opt_ytest},
    {.name = "-ytest-log", .has_arg = true, .handler = standin_opt_ytest_log},
    {.name = "-chardev", .has_arg = true, .handler = standin_opt_chardev},
    {.name = "-mon", .has_arg = true, .handler = standin_opt_mon},
    {.name = "-display", .has_arg = true, .handler = standin_opt_none_only},
    {.name = "-audio", .has_arg = true, .handler = standin_opt_none_only},
    {.name = "-trace", .has_arg = true, .handler = standin_opt_trace},
    {.name = "-machine", .has_arg = true, .handler = standin_opt_machine},
    {.name = "-M", .has_arg = true, .handler = standin_opt_machine},
    {.name = "-cpu", .has_arg = true, .handler = standin_opt_cpu},
    {.name = "-m", .has_arg = true, .handler = standin_opt_m},
    {.name = "-device", .has_arg = true, .handler = standin_opt_device},
    {.name = "-netdev", .has_arg = true, .handler = standin_opt_netdev},
    {.name = "-drive", .has_arg = true, .handler = standin_opt_drive},
    {.name = "-serial", .has_arg = true, .handler = standin_opt_serial},
    {.name = "-accel", .has_arg = true, .handler = standin_opt_accel},
    {.name = "-global", .has_arg = true, .handler = standin_opt_global},
    {.name = "-incoming", .has_arg = true, .handler = standin_opt_incoming},
    {.name = "-ytest-migrate-delay", .has_arg = true, .handler = standin_opt_migrate_delay},
};

// The result points into opts and lasts until standin_options_clear. Null means an unknown id,
// which is what standin_opt_chardev needs to see before it adds one.
const StandinChardevSpec *standin_options_chardev(const StandinOptions *opts, const char *id)
{
    for (guint i = 0; i < opts->chardevs->len; i++) {
        const StandinChardevSpec *spec =
            (const StandinChardevSpec *)g_ptr_array_index(opts->chardevs, i);
        if (strcmp(spec->id, id) == 0) {
            return spec;
        }
    }
    return nullptr;
}

/* The monitor and the serial port need a socket; devices any chardev. */
static bool standin_check_chardev_ref(const StandinOptions *opts, const char *id, bool socket,
                                      Error **errp)
{
    // A null id means that no chardev was named, and passes. A null chardev where a socket is
    // needed gives the same error as an unknown id.
    const StandinChardevSpec *spec = id ? standin_options_chardev(opts, id) : nullptr;
    if (id && (!spec || (socket && !spec->path))) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_CHARDEV, id);
        return false;
    }
    return true;
}

static bool standin_check_device_chardevs(const StandinOptions *opts, Error **errp)
{
    for (guint i = 0; i < opts->devices->len; i++) {
        const StandinDeviceSpec *spec =
            (const StandinDeviceSpec *)g_ptr_array_index(opts->devices, i);
        const char *id = (const char *)g_hash_table_lookup(spec->props, "chardev");
        if (!standin_check_chardev_ref(opts, id, false, errp)) {
            return false;
        }
    }
    return true;
}

// The order of the steps is fixed: the machine and CPU handlers look names up in opts->family, and
// the defaults must be in place before options overwrite them.
bool standin_options_parse(StandinOptions *opts, int argc, char **argv, Error **errp)
{
    // Overwrites without freeing, so opts must not hold an earlier result.
    memset(opts, 0, sizeof(*opts));
    opts->chardevs = g_ptr_array_new_with_free_func(standin_chardev_spec_free);
    opts->devices = g_ptr_array_new_with_free_func(standin_device_spec_free);
    opts->netdevs = g_ptr_array_new_with_free_func(standin_netdev_spec_free);
    opts->drives = g_ptr_array_new_with_free_func(standin_drive_spec_free);
    opts->family = standin_family_of_program(argv[0]);
    if (!opts->family) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_FAMILY, argv[0]);
        return false;
    }
    opts->machine_type = standin_machine_type_default(opts->family);
    opts->machine = opts->machine_type->kind;
    opts->ram_size = opts->family->default_ram_size;

    for (int i = 1; i < argc; i++) {
        const StandinOption *opt = nullptr;
        for (const StandinOption &o : standin_option_table) {
            if (strcmp(o.name, argv[i]) == 0) {
                opt = &o;
                break;
            }
        }
        if (!opt) {
            error_setg(errp, STANDIN_MSG_UNKNOWN_OPTION, argv[i]);
            return false;
        }
        const char *value = nullptr;
        if (opt->has_arg) {
            if (i + 1 >= argc) {
                error_setg(errp, STANDIN_MSG_MISSING_ARG, argv[i]);
                return false;
            }
            // The next word is the value even if it starts with a dash: "-cpu -m" asks for a CPU
            // model named -m.
            value = argv[++i];
        }
        if (!opt->handler(opts, opt->name, value, errp)) {
            return false;
        }
    }
    // Only now are all chardevs known, so "-mon chardev=c0,mode=control" may come before the
    // "-chardev" that defines c0. The first unknown reference ends the checks.
    return standin_check_chardev_ref(opts, opts->mon_chardev, true, errp) &&
           standin_check_chardev_ref(opts, opts->serial_chardev, true, errp) &&
           standin_check_device_chardevs(opts, errp);
}

// Takes a zeroed opts or one that a failed parse left half filled: g_free accepts null, and the
// arrays are tested because g_ptr_array_free does not.
void standin_options_clear(StandinOptions *opts)
{
    g_free(opts->ytest_path);
    g_free(opts->ytest_log);
    g_free(opts->trace);
    g_free(opts->mon_chardev);
    g_free(opts->serial_chardev);
    g_free(opts->sd_card);
    g_free(opts->incoming);
    if (opts->chardevs) {
        g_ptr_array_free(opts->chardevs, true);
    }
    if (opts->devices) {
        g_ptr_array_free(opts->devices, true);
    }
    if (opts->netdevs) {
        g_ptr_array_free(opts->netdevs, true);
    }
    if (opts->drives) {
        g_ptr_array_free(opts->drives, true);
    }
    // Leaves nulls behind, so a second call has nothing left to free.
    memset(opts, 0, sizeof(*opts));
}
