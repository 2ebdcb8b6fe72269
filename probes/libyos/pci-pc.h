/*
 * The PC host bridge: configuration space through the 0xCF8/0xCFC port
 * pair, I/O and memory through the emulator instance's port and memory
 * commands. Its PCI memory window starts at 0xE0000000, where guest RAM
 * handed to the allocator stops.
 */
#ifndef PROBES_LIBYOS_PCI_PC_H
#define PROBES_LIBYOS_PCI_PC_H

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci.h"
#include "probes/libyos/yos-graph.h"

#define YPCI_PC_MMIO_BASE 0xE0000000ULL

typedef struct YPCIBusPC {
    YOSGraphObject obj;
    YPCIBus bus;
} YPCIBusPC;

void ypci_init_pc(YPCIBusPC *ret, YTestState *yts, YGuestAllocator *alloc);
YPCIBus *ypci_new_pc(YTestState *yts, YGuestAllocator *alloc);
void ypci_free_pc(YPCIBus *bus);

/*
 * ACPI hot-unplug of the device with that id in slot of the PC's bus: the
 * device_del, the write to the board's eject register, and the wait for
 * "DEVICE_DELETED".
 */
void ypci_unplug_acpi_device_test(YTestState *yts, const char *id, int slot);

#endif
