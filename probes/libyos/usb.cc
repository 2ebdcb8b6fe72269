/*
 * The USB helpers. The port check masks the bits a port's history sets
 * (its connect and enable change bits) and the reserved bit, so it says
 * only whether a device is there, enabled, suspended or in reset.
 */
#include "probes/libyos/usb.h"

#include <glib.h>

#include "probes/core/libytest.h"

#define UHCI_PORTSC1 0x10

void yusb_pci_init_one(YPCIBus *bus, YUsbHostController *hc, uint32_t devfn, int bar)
{
    hc->dev = ypci_device_find(bus, devfn);
    /* Spelt with NULL: the failure prints the expression as written. */
    g_assert(hc->dev != NULL);
    ypci_device_enable(hc->dev);
    hc->bar = ypci_iomap(hc->dev, bar, nullptr);
}

void uhci_deinit(YUsbHostController *hc)
{
    g_free(hc->dev);
    hc->dev = nullptr;
}

void uhci_port_test(YUsbHostController *hc, int port, uint16_t expect)
{
    uint16_t value = ypci_io_readw(hc->dev, hc->bar, UHCI_PORTSC1 + 2 * port);
    uint16_t mask = (uint16_t) ~(UHCI_PORT_CSC | UHCI_PORT_PEC | UHCI_PORT_RSVD1);
    g_assert((value & mask) == (expect & mask));
}

void usb_test_hotplug(YTestState *yts, const char *hcd_id, const char *port,
                      void (*port_check)(void))
{
    g_autofree char *id = g_strdup_printf("usbdev%s", port);
    g_autofree char *bus = g_strdup_printf("%s.0", hcd_id);
    ytest_ymp_device_add(yts, "usb-tablet", id, "{'port': %s, 'bus': %s}", port, bus);
    if (port_check) {
        port_check();
    }
    ytest_ymp_device_del(yts, id);
}
