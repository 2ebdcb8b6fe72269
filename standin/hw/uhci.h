/*
 * A UHCI USB host controller as the UHCI design guide (revision 1.1)
 * describes its I/O registers: USBCMD, USBSTS, USBINTR, FRNUM, FRBASEADD,
 * SOFMOD and the root hub's two port status and control registers, at
 * 0x10 and 0x12. On PCI they sit in I/O BAR 4.
 *
 * No frame list is ever walked and no transfer runs: the controller keeps
 * its registers and the ports' connect, enable and change bits, which is
 * all a driver sees of a device plugged in and pulled out. So FRNUM does
 * not count, and the ports' line status, which the guide has updated at
 * the end of each frame, reads 0.
 *
 * The controller's USB bus is named after its device id followed by ".0";
 * "usb-tablet" (hw/usb-tablet.cc) plugs into one of its ports, numbered 1
 * and 2.
 */
#ifndef STANDIN_HW_UHCI_H
#define STANDIN_HW_UHCI_H

#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_UHCI_REGS_SIZE 0x20
#define STANDIN_UHCI_PORTS 2
#define STANDIN_UHCI_BAR 4

/* Port status and control bits. */
#define STANDIN_UHCI_PORT_CCS 0x0001   /* current connect status */
#define STANDIN_UHCI_PORT_CSC 0x0002   /* connect status change */
#define STANDIN_UHCI_PORT_PE 0x0004    /* port enabled */
#define STANDIN_UHCI_PORT_PEC 0x0008   /* port enable change */
#define STANDIN_UHCI_PORT_RSVD1 0x0080 /* reserved, reads 1 */

typedef struct StandinUhciPort {
    uint16_t sc;           /* the status and control register, bit 7 aside */
    StandinObject *device; /* the device plugged in, or none */
} StandinUhciPort;

typedef struct StandinUhci {
    uint16_t cmd;
    uint16_t sts;
    uint16_t intr;
    uint16_t frnum;
    uint32_t flbaseadd;
    uint8_t sofmod;
    StandinUhciPort ports[STANDIN_UHCI_PORTS];
} StandinUhci;

void standin_uhci_init(StandinUhci *u);
uint64_t standin_uhci_read(StandinUhci *u, uint64_t offset, unsigned size);
void standin_uhci_write(StandinUhci *u, uint64_t offset, uint64_t value, unsigned size);
/* A device appears on, or leaves, port index (0 for port 1). */
void standin_uhci_attach(StandinUhci *u, unsigned index, StandinObject *device);
void standin_uhci_detach(StandinUhci *u, unsigned index);

/* The controller whose bus has that name ("<id>.0"), or none. */
StandinUhci *standin_uhci_find_bus(StandinMachine *m, const char *bus);

#endif
