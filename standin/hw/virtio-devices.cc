/*
 * The virtio device types of "-device": each kind in a PCI form ("...-pci",
 * on the PCI bus) and a device form ("...-device", in the board's MMIO
 * transport). Both take "id" and the test-only "ytest-no-notify=on" (each
 * completion sets VIRTQ_USED_F_NO_NOTIFY, telling the driver it need not
 * notify); the PCI form also "addr" and "bus" and
 *
 *   virtio-mode=legacy|transitional|modern (default transitional, and
 *   modern for kinds that exist only from version 1.0 on);
 *   modern-bar=N (2 or 4, the 64-bit BAR of the modern structures),
 *   notify-multiplier=N, notify-offsets=A:B:..., omit-cap=T and
 *   double-cap=T: test-only shapes of the modern structures.
 *
 * A kind adds the keys its own command-line fragments name.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/drive.h"
#include "standin/hw/pci.h"
#include "standin/hw/virtio-internal.h"
#include "standin/hw/virtio.h"
#include "standin/options-messages.h"
#include "standin/options.h"
#include "util/cutils.h"
#include "yobject/ystring.h"

// Used when "notify-multiplier" is absent. A queue's notify address is its notify offset times
// this many bytes into the notify structure.
#define VDEV_DEFAULT_MULTIPLIER 4

// The null entry ends the list; standin_vdev_check_keys walks up to it.
static const char *const standin_vdev_pci_keys[] = {
    "id",
    "addr",
    "bus",
    "virtio-mode",
    "modern-bar",
    "notify-multiplier",
    "notify-offsets",
    "omit-cap",
    "double-cap",
    "ytest-no-notify",
    nullptr,
};

// Joins the keys of the chosen form with those of the device kind into one list, so that a single
// standin_check_keys call judges all properties.
static bool standin_vdev_check_keys(const char *driver, GHashTable *props, bool pci,
                                    const char *const *extra, Error **errp)
{
    GPtrArray *keys = g_ptr_array_new();
    if (pci) {
        for (const char *const *k = standin_vdev_pci_keys; *k; k++) {
            g_ptr_array_add(keys, (gpointer)*k);
        }
    } else {
        g_ptr_array_add(keys, (gpointer) "id");
        g_ptr_array_add(keys, (gpointer) "ytest-no-notify");
    }
    // A kind without keys of its own may pass a null list.
    for (const char *const *k = extra; k && *k; k++) {
        g_ptr_array_add(keys, (gpointer)*k);
    }
    // The terminator has to be added last, since the list is handed over without a length.
    g_ptr_array_add(keys, nullptr);
    bool ok = standin_check_keys(driver, props, (const char *const *)keys->pdata, errp);
    // This frees the pointer array alone. The strings in it are borrowed from the key tables.
    g_ptr_array_free(keys, true);
    return ok;
}

// A kind whose transitional_id is 0 has no legacy interface: it defaults to modern, and both
// "legacy" and "transitional" are refused as bad values.
static bool standin_vdev_parse_mode(GHashTable *props, const StandinVirtioKind *kind,
                                    StandinVirtioPciMode *mode, Error **errp)
{
    const char *text = (const char *)g_hash_table_lookup(props, "virtio-mode");
    *mode = kind->transitional_id ? STANDIN_VIRTIO_PCI_TRANSITIONAL : STANDIN_VIRTIO_PCI_MODERN;
    if (!text) {
        return true;
    }
    if (strcmp(text, "modern") == 0) {
        *mode = STANDIN_VIRTIO_PCI_MODERN;
    } else if (kind->transitional_id && strcmp(text, "legacy") == 0) {
        *mode = STANDIN_VIRTIO_PCI_LEGACY;
    } else if (kind->transitional_id && strcmp(text, "transitional") == 0) {
        *mode = STANDIN_VIRTIO_PCI_TRANSITIONAL;
    } else {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "virtio-mode", text);
        return false;
    }
    return true;
}

// Reads the colon-separated list, entry n being for queue n. It needs c->notify_multiplier already
// set and c->notify_offsets_count at 0. A list shorter than the number of queues is accepted, and
// the count tells how many were given.
static bool standin_vdev_parse_offsets(GHashTable *props, uint16_t queues,
                                       StandinVirtioPciConfig *c, Error **errp)
{
    const char *text = (const char *)g_hash_table_lookup(props, "notify-offsets");
    if (!text) {
        return true;
    }
    g_auto(GStrv) parts = g_strsplit(text, ":", -1);
    for (char **p = parts; *p; p++) {
        uint64_t v;
        // The count is tested before the entry is stored, which keeps the index inside the array
        // and the list no longer than the queues. Each notify address must start below 0x1000:
        // with multiplier 4, offset 1023 lands at 4092 and passes, while 1024 lands at 4096 and is
        // refused.
        if (c->notify_offsets_count >= MIN(queues, STANDIN_VIRTIO_PCI_MAX_QUEUES) ||
            yova_strtou64(*p, nullptr, 0, &v) < 0 || v > 0xffff ||
            v * c->notify_multiplier >= 0x1000) {
            error_setg(errp, STANDIN_MSG_BAD_VALUE, "notify-offsets", text);
            return false;
        }
        c->notify_offsets[c->notify_offsets_count++] = v;
    }
    return true;
}

// Fills c from the properties. It starts by clearing c, because standin_vdev_parse_offsets appends
// at the stored count. On failure c may be partly filled and must not be used.
static bool standin_vdev_parse_pci(GHashTable *props, const StandinVirtioKind *kind,
                                   uint16_t queues, StandinVirtioPciConfig *c, Error **errp)
{
    *c = {};
    uint64_t bar, mult, omit, twice;
    // The chain stops at the first bad property, so errp receives one error at most.
    if (!standin_vdev_parse_mode(props, kind, &c->mode, errp) ||
        !standin_pci_prop_number(props, "modern-bar", 4, 4, &bar, errp) ||
        !standin_pci_prop_number(props, "notify-multiplier", 0x100, VDEV_DEFAULT_MULTIPLIER,
                                 &mult, errp) ||
        !standin_pci_prop_number(props, "omit-cap", STANDIN_VIRTIO_PCI_CAP_PCI_CFG, 0, &omit,
                                 errp) ||
        !standin_pci_prop_number(props, "double-cap", STANDIN_VIRTIO_PCI_CAP_PCI_CFG, 0, &twice,
                                 errp)) {
        return false;
    }
    // A 64-bit BAR takes up two consecutive BAR registers, here 2 and 3 or 4 and 5.
    if (bar != 2 && bar != 4) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "modern-bar",
                   (const char *)g_hash_table_lookup(props, "modern-bar"));
        return false;
    }
    c->modern_bar = bar;
    c->notify_multiplier = mult;
    c->omit_cap = omit;
    c->double_cap = twice;
    // Checks the address of the last queue when each queue's offset is its own index. Multiplier
    // 0x100 allows 16 queues, the last at 0xF00; a 17th would land at 0x1000. With a single queue
    // the product is 0.
    if (mult * (queues - 1) >= 0x1000) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "notify-multiplier",
                   (const char *)g_hash_table_lookup(props, "notify-multiplier"));
        return false;
    }
    // This comes last because the limit on each offset depends on the multiplier stored above.
    return standin_vdev_parse_offsets(props, queues, c, errp);
}

/* The device's own part, from the properties its kind knows. */
static bool standin_vdev_configure(StandinMachine *m, GHashTable *props,
                                   const StandinVirtioKind *kind, StandinVirtioParams *params,
                                   Error **errp)
{
    *params = {.queues = kind->queues, .features = kind->features, .opaque = nullptr};
    // The hook starts from the kind's defaults and may change them, as virtio-blk does when it
    // adds its read-only feature and sets opaque. A kind without a hook keeps the defaults.
    return !kind->configure || kind->configure(m, props, params, errp);
}

static bool standin_vdev_no_notify(GHashTable *props, bool *on, Error **errp)
{
    const char *text = (const char *)g_hash_table_lookup(props, "ytest-no-notify");
    *on = text && strcmp(text, "on") == 0;
    // An absent key and "off" both leave the switch false; text other than "on" and "off" is an
    // error.
    if (text && !*on && strcmp(text, "off") != 0) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "ytest-no-notify", text);
        return false;
    }
    return true;
}

StandinObject *standin_virtio_pci_create(StandinMachine *m, const char *driver,
                                         const char *path, GHashTable *props,
                                         const StandinVirtioKind *kind,
                                         const char *const *extra_keys, Error **errp)
{
    StandinVirtioPciConfig c;
    StandinVirtioParams params;
    StandinPciBus *bus;
    uint8_t devfn;
    bool no_notify;
    // The order matters: standin_vdev_configure settles params.queues, which
    // standin_vdev_parse_pci then uses to limit the multiplier and the offsets. The object is
    // added only after all of these pass.
    if (!standin_vdev_check_keys(driver, props, true, extra_keys, errp) ||
        !standin_vdev_no_notify(props, &no_notify, errp) ||
        !standin_vdev_configure(m, props, kind, &params, errp) ||
        !standin_vdev_parse_pci(props, kind, params.queues, &c, errp) ||
        !standin_pci_placement(m, props, &bus, &devfn, errp)) {
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    StandinVirtioPci *t = standin_virtio_pci_new(m, obj, bus, devfn, kind, &params, &c);
    t->dev->no_notify_switch = no_notify;
    // The object keeps the virtio device and not its PCI transport, because
    // standin_virtio_device_of casts this pointer for both forms.
    obj->opaque = t->dev;
    return obj;
}

StandinObject *standin_virtio_mmio_create(StandinMachine *m, const char *driver,
                                          const char *path, GHashTable *props,
                                          const StandinVirtioKind *kind,
                                          const char *const *extra_keys, Error **errp)
{
    StandinVirtioParams params;
    bool no_notify;
    if (!standin_vdev_check_keys(driver, props, false, extra_keys, errp) ||
        !standin_vdev_no_notify(props, &no_notify, errp) ||
        !standin_vdev_configure(m, props, kind, &params, errp)) {
        return nullptr;
    }
    StandinVirtioDevice *dev = nullptr;
    // Plugging into the transport can fail, so it comes before the object is added. The device
    // therefore starts without its object and gets it below.
    if (!standin_virtio_mmio_plug(m, kind, &params, &dev, errp)) {
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    dev->obj = obj;
    dev->no_notify_switch = no_notify;
    obj->opaque = dev;
    return obj;
}

// Valid only for objects made by the two create functions above. Other devices store different
// structures in opaque, and nothing is checked here.
StandinVirtioDevice *standin_virtio_device_of(StandinObject *obj)
{
    return (StandinVirtioDevice *)obj->opaque;
}

StandinVirtioDevice *standin_virtio_device_find(StandinMachine *m, const char *path)
{
    StandinObject *obj = standin_object_find(m, path);
    StandinProperty *type = obj ? standin_object_prop(obj, "type") : nullptr;
    YString *name = type ? yobject_to<YString>(type->value) : nullptr;
    // The type name is tested before opaque is cast, so an object such as a "usb-tablet" is not
    // taken for a virtio device. An unknown path or an object without a type also gives null.
    if (!name || (!g_str_has_prefix(ystring_get_str(name), "virtio-") &&
                  !g_str_has_prefix(ystring_get_str(name), "vhost-user-"))) {
        return nullptr;
    }
    return standin_virtio_device_of(obj);
}

static void standin_vdev_trigger_now(StandinVirtioDevice *dev)
{
    // Cleared so that the clock hook, which stays installed, does not apply the same change again.
    dev->trigger_pending = false;
    // The value is a sector count for a disk and a link state for a network device. The else
    // branch can assume the network kind because standin_virtio_config_trigger turns the others
    // away.
    if (dev->kind == &standin_virtio_blk_kind) {
        standin_virtio_blk_set_capacity(dev, dev->trigger_value);
    } else {
        standin_virtio_net_set_link(dev, dev->trigger_value != 0);
    }
}

static void standin_vdev_trigger_clock(void *opaque)
{
    StandinVirtioDevice *dev = (StandinVirtioDevice *)opaque;
    // Comparing with >= still fires when the clock jumps past the deadline.
    if (dev->trigger_pending && dev->m->clock_ns >= dev->trigger_at) {
        standin_vdev_trigger_now(dev);
    }
}

// Changes a device's configuration now or after a delay on the machine's clock. Returns false,
// with nothing changed, for kinds other than block and network.
bool standin_virtio_config_trigger(StandinVirtioDevice *dev, uint64_t value, int64_t delay_ns)
{
    if (dev->kind != &standin_virtio_blk_kind && dev->kind != &standin_virtio_net_kind) {
        return false;
    }
    // There is one slot per device, so a new trigger replaces one that is still waiting, both its
    // value and its time.
    dev->trigger_value = value;
    dev->trigger_pending = true;
    if (delay_ns <= 0) {
        standin_vdev_trigger_now(dev);
        return true;
    }
    int64_t now = dev->m->clock_ns;
    // The comparison is arranged so that the sum cannot overflow: a delay reaching past the end of
    // the range is capped at INT64_MAX. At clock 1000, a delay of 500 gives 1500.
    dev->trigger_at = delay_ns > INT64_MAX - now ? INT64_MAX : now + delay_ns;
    // One hook per device serves all its later triggers; without the flag each delayed call would
    // add another.
    if (!dev->trigger_hooked) {
        standin_clock_hook_add(dev->m, standin_vdev_trigger_clock, dev);
        dev->trigger_hooked = true;
    }
    return true;
}

/*
 * "scsi-hd,bus=ID.0,drive=DRIVE": a disk on the bus of the virtio SCSI
 * controller with id ID. Like its controller it is only set up: no SCSI
 * command reaches it.
 */
StandinObject *standin_scsi_hd_create(StandinMachine *m, const char *path, GHashTable *props,
                                      Error **errp)
{
    static const char *const keys[] = {"id", "bus", "drive", nullptr};
    if (!standin_check_keys("scsi-hd", props, keys, errp)) {
        return nullptr;
    }
    const char *bus = (const char *)g_hash_table_lookup(props, "bus");
    const char *drive = (const char *)g_hash_table_lookup(props, "drive");
    if (!bus || !drive) {
        // When both keys are missing, "bus" is the one reported.
        error_setg(errp, STANDIN_MSG_MISSING_KEY, "scsi-hd", bus ? "drive" : "bus");
        return nullptr;
    }
    // "scsi0.0" becomes "scsi0". A name without the suffix leaves this null, and the null carries
    // through the next two lookups to the no-bus error below.
    g_autofree char *controller =
        g_str_has_suffix(bus, ".0") ? g_strndup(bus, strlen(bus) - 2) : nullptr;
    g_autofree char *controller_path =
        controller ? g_strdup_printf(STANDIN_PERIPHERAL_FORMAT, controller) : nullptr;
    StandinVirtioDevice *dev =
        controller_path ? standin_virtio_device_find(m, controller_path) : nullptr;
    // The kind is compared too, so the id of another virtio device, such as a disk, is refused as
    // a bus.
    if (!dev || dev->kind != &standin_virtio_scsi_kind) {
        error_setg(errp, STANDIN_MSG_SCSI_NO_BUS, bus);
        return nullptr;
    }
    // The drive is looked up only to refuse an unknown id; the object added below keeps no
    // reference to it or to the controller.
    if (!standin_drive_find(m, drive)) {
        error_setg(errp, STANDIN_MSG_DRIVE_UNKNOWN, drive);
        return nullptr;
    }
    return standin_object_add(m, path, 0, 0);
}
