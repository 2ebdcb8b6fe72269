/*
 * Board and device construction for the stand-in. The device table lists
 * every driver "-device" and "device_add" know; a driver must also be an
 * offered type of the inventory, so a run without a type has no device of
 * it either.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/ahci.h"
#include "standin/hw/drive.h"
#include "standin/hw/fw-cfg.h"
#include "standin/hw/net.h"
#include "standin/hw/i2c.h"
#include "standin/hw/pci.h"
#include "standin/hw/sd-card.h"
#include "standin/hw/virtio.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"
#include "yobject/ybool.h"
#include "yobject/ystring.h"

// Builds a machine from its options and then creates and removes devices on it, with a static
// table that maps a driver name to its constructor and optional removal hook. At startup
// standin_board_init sets the family facts, builds the board for the machine kind, and adds
// netdevs, drives and devices in that order. Devices go through standin_device_create, which also
// serves hotplug and records the driver name in the object's "type" property. Removal reads that
// property back to find the table row again. Failures travel through errp, with a null, false or
// STANDIN_UNPLUG_FAILED result.
typedef struct StandinDeviceType {
    // The lookup key, compared by exact, case-sensitive strcmp.
    const char *driver;
    // Tested only for creation with hotplug set, so a false value does not keep the device out of
    // the startup list. It is also copied to the created object.
    bool hotpluggable;
    /* Builds the device at path; its regions carry the object's opaque. */
    StandinObject *(*create)(StandinMachine *m, const char *path, GHashTable *props,
                             Error **errp);
    /* Asks for the device's removal; none: it is removed at once. */
    StandinUnplug (*unplug)(StandinMachine *m, StandinObject *obj, Error **errp);
} StandinDeviceType;

/* A PCI device goes when the guest ejects it through the board's controller. */
static StandinUnplug standin_pci_unplug(StandinMachine *m, StandinObject *obj, Error **errp)
{
    // Three cases are refused: an object that is no PCI function, a machine without PCI hotplug,
    // and a function on a bus other than the root, such as one behind a bridge. The null test
    // comes first because the later ones read through fn and m->pci.
    StandinPciFunction *fn = standin_pci_function_of(m, obj);
    if (!fn || !m->pci->hotplug || fn->bus != &m->pci->root) {
        error_setg(errp, STANDIN_MSG_PCI_NO_HOTPLUG);
        return STANDIN_UNPLUG_FAILED;
    }
    // Only the flag changes here and the object stays in the machine. PENDING tells the caller
    // that the removal has not happened yet; asking again sets the same flag and gives the same
    // answer.
    fn->unplug_requested = true;
    return STANDIN_UNPLUG_PENDING;
}

/* The virtio device types: a PCI and a device form of each kind. */
static const char *const standin_no_keys[] = {nullptr};
// Each key list ends in nullptr because just the pointer is passed on, with no count. A new key
// belongs before that terminator.
static const char *const standin_chardev_keys[] = {"chardev", nullptr};
static const char *const standin_drive_keys[] = {"drive", nullptr};
static const char *const standin_net_keys[] = {"netdev", "mac", "queue-pairs", nullptr};

// Generates a function with the signature of the table's create pointer. That signature has no
// room for the driver name, the kind or the key list, so they are fixed in the generated body.
// pci_ is a literal true or false and picks between the PCI and the virtio-mmio constructor; kind_
// must name an object, since its address is taken.
#define STANDIN_VIRTIO_TYPE(fn_, driver_, kind_, keys_, pci_) \
    static StandinObject *fn_(StandinMachine *m, const char *path, GHashTable *props, \
                              Error **errp) \
    { \
        return pci_ \
                   ? standin_virtio_pci_create(m, driver_, path, props, &kind_, keys_, errp) \
                   : standin_virtio_mmio_create(m, driver_, path, props, &kind_, keys_, errp); \
    }

// This one expands to standin_vrng_pci, which calls standin_virtio_pci_create with
// "virtio-rng-pci", &standin_virtio_rng_kind and standin_no_keys. Its "-device" twin shares kind
// and keys but goes to standin_virtio_mmio_create. The driver string is a separate literal from
// the one in the table row, so renaming a driver means changing both.
STANDIN_VIRTIO_TYPE(standin_vrng_pci, "virtio-rng-pci", standin_virtio_rng_kind,
                    standin_no_keys, true)
STANDIN_VIRTIO_TYPE(standin_vrng_dev, "virtio-rng-device", standin_virtio_rng_kind,
                    standin_no_keys, false)
STANDIN_VIRTIO_TYPE(standin_vblk_pci, "virtio-blk-pci", standin_virtio_blk_kind,
                    standin_drive_keys, true)
STANDIN_VIRTIO_TYPE(standin_vblk_dev, "virtio-blk-device", standin_virtio_blk_kind,
                    standin_drive_keys, false)
STANDIN_VIRTIO_TYPE(standin_vnet_pci, "virtio-net-pci", standin_virtio_net_kind,
                    standin_net_keys, true)
STANDIN_VIRTIO_TYPE(standin_vnet_dev, "virtio-net-device", standin_virtio_net_kind,
                    standin_net_keys, false)
STANDIN_VIRTIO_TYPE(standin_vscsi_pci, "virtio-scsi-pci", standin_virtio_scsi_kind,
                    standin_no_keys, true)
STANDIN_VIRTIO_TYPE(standin_vscsi_dev, "virtio-scsi-device", standin_virtio_scsi_kind,
                    standin_no_keys, false)
STANDIN_VIRTIO_TYPE(standin_vballoon_pci, "virtio-balloon-pci", standin_virtio_balloon_kind,
                    standin_no_keys, true)
STANDIN_VIRTIO_TYPE(standin_vballoon_dev, "virtio-balloon-device", standin_virtio_balloon_kind,
                    standin_no_keys, false)
STANDIN_VIRTIO_TYPE(standin_vserial_pci, "virtio-serial-pci", standin_virtio_serial_kind,
                    standin_no_keys, true)
STANDIN_VIRTIO_TYPE(standin_vserial_dev, "virtio-serial-device", standin_virtio_serial_kind,
                    standin_no_keys, false)
STANDIN_VIRTIO_TYPE(standin_vublk_pci, "vhost-user-blk-pci", standin_vhost_user_blk_kind,
                    standin_chardev_keys, true)
STANDIN_VIRTIO_TYPE(standin_vublk_dev, "vhost-user-blk-device", standin_vhost_user_blk_kind,
                    standin_chardev_keys, false)
STANDIN_VIRTIO_TYPE(standin_vugpio_pci, "vhost-user-gpio-pci", standin_vhost_user_gpio_kind,
                    standin_chardev_keys, true)
STANDIN_VIRTIO_TYPE(standin_vugpio_dev, "vhost-user-gpio-device", standin_vhost_user_gpio_kind,
                    standin_chardev_keys, false)
STANDIN_VIRTIO_TYPE(standin_vuscmi_pci, "vhost-user-scmi-pci", standin_vhost_user_scmi_kind,
                    standin_chardev_keys, true)
STANDIN_VIRTIO_TYPE(standin_vuscmi_dev, "vhost-user-scmi-device", standin_vhost_user_scmi_kind,
                    standin_chardev_keys, false)

static const StandinDeviceType standin_device_types[] = {
    {.driver = STANDIN_IRQ_TRIGGER_DRIVER,
     .hotpluggable = true,
     .create = standin_irq_trigger_create},
    {.driver = STANDIN_VMCOREINFO_DRIVER,
     .hotpluggable = false,
     .create = standin_vmcoreinfo_create},
    {.driver = STANDIN_FW_CFG_MMIO_DRIVER,
     .hotpluggable = false,
     .create = standin_fw_cfg_mmio_create},
    {.driver = STANDIN_PCI_TEST_DEVICE_DRIVER,
     .hotpluggable = true,
     .create = standin_pci_test_device_create,
     .unplug = standin_pci_unplug},
    {.driver = STANDIN_I2C_REGFILE_DRIVER,
     .hotpluggable = false,
     .create = standin_i2c_regfile_create},
    {.driver = STANDIN_SDHCI_PCI_DRIVER,
     .hotpluggable = false,
     .create = standin_sdhci_pci_create},
    {.driver = STANDIN_PCI_BRIDGE_DRIVER,
     .hotpluggable = false,
     .create = standin_pci_bridge_create},
    {.driver = STANDIN_E1000E_DRIVER, .hotpluggable = false, .create = standin_e1000e_create},
    {.driver = STANDIN_IGB_DRIVER, .hotpluggable = false, .create = standin_igb_create},
    {.driver = "virtio-rng-pci", .hotpluggable = false, .create = standin_vrng_pci},
    {.driver = "virtio-rng-device", .hotpluggable = false, .create = standin_vrng_dev},
    {.driver = "virtio-blk-pci", .hotpluggable = false, .create = standin_vblk_pci},
    {.driver = "virtio-blk-device", .hotpluggable = false, .create = standin_vblk_dev},
    {.driver = "virtio-net-pci", .hotpluggable = false, .create = standin_vnet_pci},
    {.driver = "virtio-net-device", .hotpluggable = false, .create = standin_vnet_dev},
    {.driver = "virtio-scsi-pci", .hotpluggable = false, .create = standin_vscsi_pci},
    {.driver = "virtio-scsi-device", .hotpluggable = false, .create = standin_vscsi_dev},
    {.driver = "scsi-hd", .hotpluggable = false, .create = standin_scsi_hd_create},
    {.driver = "virtio-balloon-pci", .hotpluggable = false, .create = standin_vballoon_pci},
    {.driver = "virtio-balloon-device", .hotpluggable = false, .create = standin_vballoon_dev},
    {.driver = "virtio-serial-pci", .hotpluggable = false, .create = standin_vserial_pci},
    {.driver = "virtio-serial-device", .hotpluggable = false, .create = standin_vserial_dev},
    {.driver = "vhost-user-blk-pci", .hotpluggable = false, .create = standin_vublk_pci},
    {.driver = "vhost-user-blk-device", .hotpluggable = false, .create = standin_vublk_dev},
    {.driver = "vhost-user-gpio-pci", .hotpluggable = false, .create = standin_vugpio_pci},
    {.driver = "vhost-user-gpio-device", .hotpluggable = false, .create = standin_vugpio_dev},
    {.driver = "vhost-user-scmi-pci", .hotpluggable = false, .create = standin_vuscmi_pci},
    {.driver = "vhost-user-scmi-device", .hotpluggable = false, .create = standin_vuscmi_dev},
    {.driver = STANDIN_UHCI_DRIVER, .hotpluggable = false, .create = standin_uhci_create},
    {.driver = STANDIN_USB_TABLET_DRIVER,
     .hotpluggable = true,
     .create = standin_usb_tablet_create,
     .unplug = standin_usb_tablet_unplug},
    {.driver = STANDIN_IDE_HD_DRIVER, .hotpluggable = false, .create = standin_ide_hd_create},
    {.driver = STANDIN_IDE_CD_DRIVER, .hotpluggable = false, .create = standin_ide_cd_create},
};

// Finds the table row for a driver, or null. A name the inventory does not offer and a name
// without a row give the same null, so callers cannot tell the two apart.
static const StandinDeviceType *standin_device_type_find(const char *driver)
{
    if (!standin_type_find(driver)) {
        return nullptr;
    }
    // The loop variable is a reference so that the returned address points into the static table
    // and stays valid; with a copy it would dangle after the return.
    for (const StandinDeviceType &t : standin_device_types) {
        if (strcmp(t.driver, driver) == 0) {
            return &t;
        }
    }
    return nullptr;
}

// Returns the new object, or null with the reason in errp. The driver, hotplug and id checks all
// come before the constructor runs, so a request they reject leaves the machine as it was.
StandinObject *standin_device_create(StandinMachine *m, const char *driver, GHashTable *props,
                                     bool hotplug, Error **errp)
{
    const StandinDeviceType *type = standin_device_type_find(driver);
    if (!type) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_DEVICE, driver);
        return nullptr;
    }
    // For example, "virtio-rng-pci" has hotpluggable false: it passes here at startup, where
    // hotplug is false, and is refused when hotplug is true.
    if (hotplug && !type->hotpluggable) {
        error_setg(errp, STANDIN_MSG_NOT_HOTPLUGGABLE, driver);
        return nullptr;
    }
    // Borrowed from props, not copied; null when the device was given no id.
    const char *id = (const char *)g_hash_table_lookup(props, "id");
    g_autofree char *path = id ? g_strdup_printf(STANDIN_PERIPHERAL_FORMAT, id)
                               : g_strdup_printf(STANDIN_ANON_DEVICE_FORMAT, m->anon_devices);
    // Ids must be unique because they form the object path. Devices without an id skip this test,
    // as their path comes from the counter.
    if (id && standin_object_find(m, path)) {
        error_setg(errp, STANDIN_MSG_DUPLICATE_ID, id);
        return nullptr;
    }
    StandinObject *obj = type->create(m, path, props, errp);
    if (!obj) {
        return nullptr;
    }
    // The counter moves only after a successful creation. If it stands at 2 and the constructor
    // fails, it stays 2 and the next device without an id takes that number.
    if (!id) {
        m->anon_devices++;
    }
    obj->hotpluggable = type->hotpluggable;
    // standin_device_unplug depends on this property to find the removal hook.
    standin_object_set_prop(obj, "type", YOBJECT(ystring_from_str(driver)), true);
    return obj;
}

// Runs the type's removal hook if there is one and passes on its result, which may be PENDING or
// FAILED. An object without a "type" property, or whose type has no row or no hook, is removed at
// once and gives DONE.
StandinUnplug standin_device_unplug(StandinMachine *m, StandinObject *obj, Error **errp)
{
    StandinProperty *type = standin_object_prop(obj, "type");
    const StandinDeviceType *t =
        type ? standin_device_type_find(ystring_get_str(yobject_to<YString>(type->value)))
             : nullptr;
    if (t && t->unplug) {
        return t->unplug(m, obj, errp);
    }
    standin_object_remove(m, obj);
    return STANDIN_UNPLUG_DONE;
}

// Builds the payload of the deletion event in a new dictionary. A null id leaves the "device" key
// out altogether, while "path" is always present.
YDict *standin_device_deleted_data(const char *id, const char *path)
{
    YDict *data = ydict_new();
    if (id) {
        ydict_put_str(data, "device", id);
    }
    ydict_put_str(data, "path", path);
    return data;
}

// Removes the object and reports it with a DEVICE_DELETED event, without asking the removal hook.
void standin_device_delete(StandinMachine *m, StandinObject *obj)
{
    // The path is copied first because the event needs it after the object has been removed.
    g_autofree char *path = g_strdup(obj->path);
    // The id is the tail of the copied path behind the peripheral prefix, so it is valid just as
    // long as the copy. A path without that prefix belongs to a device with no id and yields null.
    const char *id = g_str_has_prefix(path, STANDIN_PERIPHERAL_PREFIX)
                         ? path + strlen(STANDIN_PERIPHERAL_PREFIX)
                         : nullptr;
    standin_object_remove(m, obj);
    standin_machine_event(m, "DEVICE_DELETED", standin_device_deleted_data(id, path));
}

/* The family's facts, before anything touches guest memory. */
static void standin_board_apply_family(StandinMachine *m, const StandinFamily *family)
{
    // Guest RAM must start on a page boundary, or the process aborts. With 4096-byte pages,
    // 0x40000000 passes, while 0x40000800 leaves a remainder of 0x800 and stops here.
    g_assert(family->ram_base % STANDIN_PAGE_SIZE == 0);
    // The pointer is kept, so the family must outlive the machine's use of it.
    m->family = family;
    m->ram_base = family->ram_base;
    m->big_endian = family->big_endian;
}

// Expects m->kind to be set already. It stops at the first failure and returns false with errp
// set; what was built up to then stays in m.
bool standin_board_init(StandinMachine *m, const StandinOptions *opts,
                        const StandinSerialSink *serial, Error **errp)
{
    standin_board_apply_family(m, opts->family);
    StandinObject *root = standin_object_add(m, STANDIN_MACHINE_PATH, 0, 0);
    standin_object_set_prop(root, "type", YOBJECT(ystring_from_str(opts->machine_type->name)),
                            true);
    standin_object_set_prop(root, "dump-guest-core", YOBJECT(ybool_from_bool(true)), false);

    // The card is optional. It is opened before the board and the devices are built, so m->sd_card
    // is already set when their constructors run.
    if (opts->sd_card) {
        m->sd_card = standin_sd_card_open(opts->sd_card, errp);
        if (!m->sd_card) {
            return false;
        }
    }
    switch (m->kind) {
    case STANDIN_MACHINE_PC:
        standin_pc_init(m, serial);
        // The two extras are independent flags of the machine type and are added after the basic
        // PC has been set up.
        if (opts->machine_type->pci_hotplug) {
            standin_pc_hotplug_init(m);
        }
        if (opts->machine_type->ich9_ahci) {
            standin_ich9_ahci_init(m);
        }
        break;
    case STANDIN_MACHINE_VIRT:
        standin_virt_init(m, &opts->family->virt);
        // A base of 0 means the family has no virtio-mmio transport. The last argument is 2 for
        // modern and 1 otherwise, matching the values of the virtio-mmio version register.
        if (opts->family->virt.virtio_mmio_base) {
            standin_virtio_mmio_board_init(m, opts->family->virt.virtio_mmio_base,
                                           opts->virtio_mmio_modern ? 2 : 1);
        }
        break;
    case STANDIN_MACHINE_PSERIES:
        standin_spapr_init(m);
        break;
    case STANDIN_MACHINE_SOC:
        standin_soc_init(m, opts->machine_type->soc);
        break;
    // No board is built for this kind, yet the netdev, drive and device lists below are still
    // processed.
    case STANDIN_MACHINE_NONE:
        break;
    }
    // Netdevs and drives come before devices because devices refer to them by id, through keys
    // such as "netdev" and "drive".
    for (guint i = 0; i < opts->netdevs->len; i++) {
        const StandinNetdevSpec *spec =
            (const StandinNetdevSpec *)g_ptr_array_index(opts->netdevs, i);
        // Both arms are negated, so the condition is true when the chosen call failed. The
        // descriptor is used only for a netdev that is not a loopback.
        if (spec->loopback ? !standin_netdev_add_loopback(m, spec->id, errp)
                           : !standin_netdev_add_socket(m, spec->id, spec->fd, errp)) {
            return false;
        }
    }
    for (guint i = 0; i < opts->drives->len; i++) {
        const StandinDriveSpec *spec =
            (const StandinDriveSpec *)g_ptr_array_index(opts->drives, i);
        // The || runs the second call only if the drive was added, so the lookup by the same id
        // has a drive to find when the error policy is set.
        if (!standin_drive_add(m, spec->id, spec->file, spec->read_only, errp) ||
            !standin_drive_set_error_policy(standin_drive_find(m, spec->id), spec->rerror,
                                            spec->werror, errp)) {
            return false;
        }
    }
    // Devices are created in list order with no sorting, so one that needs another, such as a disk
    // on a controller's bus, must come after it. The order also decides the numbers of devices
    // without an id.
    for (guint i = 0; i < opts->devices->len; i++) {
        const StandinDeviceSpec *spec =
            (const StandinDeviceSpec *)g_ptr_array_index(opts->devices, i);
        if (!standin_device_create(m, spec->driver, spec->props, false, errp)) {
            return false;
        }
    }
    return true;
}
