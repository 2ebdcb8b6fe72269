/*
 * What the "virt" machine files of the Arm, RISC-V and LoongArch families
 * share: one board object with the allocator, a virtio MMIO transport and
 * the generic PCI host, its answers and its construction. Each file gives
 * its table row and its own "not present" lines.
 */
#ifndef PROBES_LIBYOS_VIRT_MACHINE_INTERNAL_H
#define PROBES_LIBYOS_VIRT_MACHINE_INTERNAL_H

#include "probes/libyos/generic-pcihost.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/virtio-mmio.h"
#include "probes/libyos/yos-graph.h"

typedef struct YVirtMachine {
    YOSGraphObject obj;
    YGuestAllocator alloc;
    YVirtioMMIODevice virtio_mmio;
    YGenericPCIHost bridge;
} YVirtMachine;

/* A board's row of the machine table. */
typedef struct YVirtBoard {
    uint64_t ram_start;
    uint64_t ram_end;
    uint64_t virtio_mmio_base; /* 0: no virtio-mmio transport */
    uint32_t page_size;
    bool own_windows; /* the PCI host's addresses below replace the defaults */
    uint64_t pio_base;
    uint64_t ecam_base;
    uint64_t pio_alloc_ptr;
    uint64_t pio_limit;
    uint64_t mmio_alloc_ptr;
    uint64_t mmio_limit;
    const char *not_present_device;
    const char *not_present_driver;
} YVirtBoard;

YVirtMachine *yos_virt_machine_new(YTestState *yts, const YVirtBoard *board);
/* The answers, for a board of the given row. */
void *yos_virt_get_driver(void *obj, const char *interface, const YVirtBoard *board);
YOSGraphObject *yos_virt_get_device(void *obj, const char *device, const YVirtBoard *board);

#endif
