/*
 * The "virt" boards' shared object: the allocator over the board's free
 * RAM, the virtio MMIO transport where the board has one, and the generic
 * PCI host, which a board with other addresses than the defaults rewrites
 * after its initialisation.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/libyos/virt-machine-internal.h"

// Builds a board object from its table row and answers lookups with pointers into that one
// allocation, so the parts live no longer than the machine. The allocator is initialised first
// because the PCI host is handed a pointer to it. Lookups need the same row again, for the message
// texts and to know whether the board has an MMIO transport. The assertion pins the object's size
// where pointers have 8 bytes, so a member that changes it stops the build.
static_assert(sizeof(void *) != 8 || sizeof(YVirtMachine) == 464);

void *yos_virt_get_driver(void *obj, const char *interface, const YVirtBoard *board)
{
    YVirtMachine *machine = (YVirtMachine *)obj;
    if (strcmp(interface, "memory") == 0) {
        return &machine->alloc;
    }
    fprintf(stderr, board->not_present_driver, interface);
    g_assert_not_reached();
}

YOSGraphObject *yos_virt_get_device(void *obj, const char *device, const YVirtBoard *board)
{
    YVirtMachine *machine = (YVirtMachine *)obj;
    if (strcmp(device, "generic-pcihost") == 0) {
        return &machine->bridge.obj;
    }
    // With base 0 the transport was never initialised, so the name falls through to the failure
    // instead of returning a zeroed object.
    if (board->virtio_mmio_base && strcmp(device, "virtio-mmio") == 0) {
        return &machine->virtio_mmio.obj;
    }
    fprintf(stderr, board->not_present_device, device);
    g_assert_not_reached();
}

static void yos_virt_destructor(YOSGraphObject *obj)
{
    alloc_destroy(&((YVirtMachine *)obj)->alloc);
}

static void yos_virt_pci_windows(YGenericPCIBus *pci, const YVirtBoard *board)
{
    // All six values are copied unconditionally: a row with own_windows set must fill each one,
    // since a field left at 0 replaces the default too.
    pci->gpex_pio_base = board->pio_base;
    pci->ecam_alloc_ptr = board->ecam_base;
    pci->bus.pio_alloc_ptr = board->pio_alloc_ptr;
    pci->bus.pio_limit = board->pio_limit;
    pci->bus.mmio_alloc_ptr = board->mmio_alloc_ptr;
    pci->bus.mmio_limit = board->mmio_limit;
}

YVirtMachine *yos_virt_machine_new(YTestState *yts, const YVirtBoard *board)
{
    YVirtMachine *machine = g_new0(YVirtMachine, 1);
    machine->obj.destructor = yos_virt_destructor;
    // The 4096 is the same for every board; the row's page_size goes only to the MMIO transport.
    alloc_init(&machine->alloc, ALLOC_NO_FLAGS, board->ram_start, board->ram_end, 4096);
    yos_create_generic_pcihost(&machine->bridge, yts, &machine->alloc);
    if (board->own_windows) {
        yos_virt_pci_windows(&machine->bridge.pci, board);
    }
    if (board->virtio_mmio_base) {
        yvirtio_mmio_init_device(&machine->virtio_mmio, yts, board->virtio_mmio_base,
                                 board->page_size);
    }
    return machine;
}
