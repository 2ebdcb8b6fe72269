/*
 * The generic PCI host of the "virt" boards: configuration space through
 * an ECAM window, PCI I/O space mapped into memory space at a fixed base,
 * PCI memory at the same CPU addresses. The defaults are those of the Arm
 * board; a board with other addresses overwrites them after the
 * initialisation.
 */
#ifndef PROBES_LIBYOS_GENERIC_PCIHOST_H
#define PROBES_LIBYOS_GENERIC_PCIHOST_H

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci.h"
#include "probes/libyos/yos-graph.h"

typedef struct YGenericPCIBus {
    YOSGraphObject obj;
    YPCIBus bus;
    uint64_t gpex_pio_base;  /* CPU address of PCI I/O port 0 */
    uint64_t ecam_alloc_ptr; /* CPU address of the ECAM window */
} YGenericPCIBus;

/* The "generic-pcihost" node's object: the host around its bus. */
typedef struct YGenericPCIHost {
    YOSGraphObject obj;
    YGenericPCIBus pci;
} YGenericPCIHost;

void ypci_init_generic(YGenericPCIBus *ret, YTestState *yts, YGuestAllocator *alloc,
                       bool hotpluggable);
void yos_create_generic_pcihost(YGenericPCIHost *host, YTestState *yts, YGuestAllocator *alloc);

#endif
