/*
 * USB helpers for tests: a host controller found on a PCI bus with the
 * BAR of its registers mapped, a check of a UHCI root-hub port's status,
 * and the hot-plug round of a USB tablet through the machine protocol.
 * Nothing here runs a transfer.
 */
#ifndef PROBES_LIBYOS_USB_H
#define PROBES_LIBYOS_USB_H

#include <stdint.h>

#include "probes/libyos/pci.h"

typedef struct YUsbHostController {
    YPCIDevice *dev;
    YPCIBar bar;
} YUsbHostController;

/* UHCI port status bits the checks name. */
#define UHCI_PORT_CCS 0x0001   /* current connect status */
#define UHCI_PORT_CSC 0x0002   /* connect status change */
#define UHCI_PORT_PEC 0x0008   /* port enable change */
#define UHCI_PORT_RSVD1 0x0080 /* reserved, reads 1 */

/* Finds the controller at devfn, enables it and maps BAR bar. */
void yusb_pci_init_one(YPCIBus *bus, YUsbHostController *hc, uint32_t devfn, int bar);
void uhci_deinit(YUsbHostController *hc);
/*
 * Port port's status (0 for the first) must read expect, but for the two
 * change bits and the reserved bit, which depend on history.
 */
void uhci_port_test(YUsbHostController *hc, int port, uint16_t expect);
/*
 * Plugs a "usb-tablet" with id "usbdev<port>" into port port of the bus
 * "<hcd_id>.0", runs port_check (if any) while it is in, then unplugs it
 * and waits for "DEVICE_DELETED".
 */
void usb_test_hotplug(YTestState *yts, const char *hcd_id, const char *port,
                      void (*port_check)(void));

#endif
