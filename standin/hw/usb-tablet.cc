/*
 * "usb-tablet": a USB device of the stand-in's own that does nothing but
 * occupy a root-hub port. "bus" names the UHCI controller's bus ("<id>.0")
 * and "port" the port, 1 or 2 (1 is the one whose status sits at 0x10).
 * It is hot-pluggable: "device_del" pulls it out of its port at once.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/uhci.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"
#include "standin/options.h"

typedef struct StandinUsbTablet {
    StandinUhci *hc;
    unsigned port; /* index: 0 for port 1 */
} StandinUsbTablet;

static bool usb_tablet_port(GHashTable *props, unsigned *index, Error **errp)
{
    const char *text = (const char *)g_hash_table_lookup(props, "port");
    guint64 port = 0;
    if (!text) {
        error_setg(errp, STANDIN_MSG_MISSING_KEY, STANDIN_USB_TABLET_DRIVER, "port");
        return false;
    }
    if (!g_ascii_string_to_unsigned(text, 10, 1, STANDIN_UHCI_PORTS, &port, nullptr)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "port", text);
        return false;
    }
    *index = (unsigned)port - 1;
    return true;
}

StandinObject *standin_usb_tablet_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp)
{
    static const char *const keys[] = {"id", "bus", "port", nullptr};
    if (!standin_check_keys(STANDIN_USB_TABLET_DRIVER, props, keys, errp)) {
        return nullptr;
    }
    const char *bus = (const char *)g_hash_table_lookup(props, "bus");
    StandinUhci *hc = standin_uhci_find_bus(m, bus);
    if (!hc) {
        error_setg(errp, STANDIN_MSG_USB_NO_BUS, bus ? bus : "");
        return nullptr;
    }
    unsigned index;
    if (!usb_tablet_port(props, &index, errp)) {
        return nullptr;
    }
    if (hc->ports[index].device) {
        error_setg(errp, STANDIN_MSG_USB_PORT_TAKEN, index + 1, bus);
        return nullptr;
    }
    StandinUsbTablet *tablet =
        (StandinUsbTablet *)standin_device_state_new(m, sizeof(StandinUsbTablet));
    tablet->hc = hc;
    tablet->port = index;
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    obj->opaque = tablet;
    standin_uhci_attach(hc, index, obj);
    return obj;
}

StandinUnplug standin_usb_tablet_unplug(StandinMachine *m, StandinObject *obj, Error **)
{
    StandinUsbTablet *tablet = (StandinUsbTablet *)obj->opaque;
    standin_uhci_detach(tablet->hc, tablet->port);
    standin_object_remove(m, obj);
    return STANDIN_UNPLUG_DONE;
}
