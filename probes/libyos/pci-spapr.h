/*
 * The sPAPR host bridge of a POWER guest: configuration space through the
 * firmware's RTAS calls, I/O and memory through fixed windows in the
 * guest's physical address space. The guest is big-endian, so values of
 * PCI I/O space (little-endian) are swapped around its typed accesses; its
 * MSI support is incomplete.
 */
#ifndef PROBES_LIBYOS_PCI_SPAPR_H
#define PROBES_LIBYOS_PCI_SPAPR_H

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci.h"
#include "probes/libyos/yos-graph.h"

#define YPCI_SPAPR_BUID 0x800000020000000ULL

typedef struct YPCIWindow {
    uint64_t pci_base; /* window base on the PCI bus */
    uint64_t size;
} YPCIWindow;

typedef struct YPCIBusSPAPR {
    YOSGraphObject obj;
    YPCIBus bus;
    YGuestAllocator *alloc; /* RTAS buffers come from it */
    uint64_t buid;
    uint64_t pio_cpu_base;
    YPCIWindow pio;
    uint64_t mmio32_cpu_base;
    YPCIWindow mmio32;
} YPCIBusSPAPR;

void ypci_init_spapr(YPCIBusSPAPR *ret, YTestState *yts, YGuestAllocator *alloc);
YPCIBus *ypci_new_spapr(YTestState *yts, YGuestAllocator *alloc);
void ypci_free_spapr(YPCIBus *bus);

#endif
