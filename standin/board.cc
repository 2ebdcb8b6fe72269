/*
 * Board and device construction for the stand-in. The device table lists
 * every driver "-device" and "device_add" know; a driver must also be an
 * offered type of the inventory, so a run without a type has no device of
 * it either.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/fw-cfg.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"
#include "yobject/ybool.h"
#include "yobject/ystring.h"

typedef struct StandinDeviceType {
    const char *driver;
    bool hotpluggable;
    /* Builds the device at path; its regions carry the object's opaque. */
    StandinObject *(*create)(StandinMachine *m, const char *path, GHashTable *props,
                             Error **errp);
} StandinDeviceType;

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
};

static const StandinDeviceType *standin_device_type_find(const char *driver)
{
    if (!standin_type_find(driver)) {
        return nullptr;
    }
    for (const StandinDeviceType &t : standin_device_types) {
        if (strcmp(t.driver, driver) == 0) {
            return &t;
        }
    }
    return nullptr;
}

StandinObject *standin_device_create(StandinMachine *m, const char *driver, GHashTable *props,
                                     bool hotplug, Error **errp)
{
    const StandinDeviceType *type = standin_device_type_find(driver);
    if (!type) {
        error_setg(errp, STANDIN_MSG_UNKNOWN_DEVICE, driver);
        return nullptr;
    }
    if (hotplug && !type->hotpluggable) {
        error_setg(errp, STANDIN_MSG_NOT_HOTPLUGGABLE, driver);
        return nullptr;
    }
    const char *id = (const char *)g_hash_table_lookup(props, "id");
    g_autofree char *path = id ? g_strdup_printf(STANDIN_PERIPHERAL_FORMAT, id)
                               : g_strdup_printf(STANDIN_ANON_DEVICE_FORMAT, m->anon_devices);
    if (id && standin_object_find(m, path)) {
        error_setg(errp, STANDIN_MSG_DUPLICATE_ID, id);
        return nullptr;
    }
    StandinObject *obj = type->create(m, path, props, errp);
    if (!obj) {
        return nullptr;
    }
    if (!id) {
        m->anon_devices++;
    }
    obj->hotpluggable = type->hotpluggable;
    standin_object_set_prop(obj, "type", YOBJECT(ystring_from_str(driver)), true);
    return obj;
}

bool standin_board_init(StandinMachine *m, const StandinOptions *opts,
                        const StandinSerialSink *serial, Error **errp)
{
    StandinObject *root = standin_object_add(m, STANDIN_MACHINE_PATH, 0, 0);
    standin_object_set_prop(root, "type", YOBJECT(ystring_from_str(opts->machine_type->name)),
                            true);
    standin_object_set_prop(root, "dump-guest-core", YOBJECT(ybool_from_bool(true)), false);

    if (m->kind == STANDIN_MACHINE_PC) {
        standin_pc_init(m, serial);
    }
    for (guint i = 0; i < opts->devices->len; i++) {
        const StandinDeviceSpec *spec =
            (const StandinDeviceSpec *)g_ptr_array_index(opts->devices, i);
        if (!standin_device_create(m, spec->driver, spec->props, false, errp)) {
            return false;
        }
    }
    return true;
}
