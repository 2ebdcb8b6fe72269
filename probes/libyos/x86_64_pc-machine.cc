/*
 * The PC machines ("i386/pc", "x86_64/pc") and their built-in host bridge
 * "i440FX-pcihost". One heap object holds the whole board: the allocator
 * over the guest RAM below the PCI memory window, and the host bridge
 * around its PC PCI bus, so that drivers further down a path reach both
 * through the object's answers.
 */
#include <stdio.h>
#include <string.h>

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/pci-pc.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

typedef struct YI440FXPCIHost {
    YOSGraphObject obj;
    YPCIBusPC pci;
} YI440FXPCIHost;

typedef struct YX86PCMachine {
    YOSGraphObject obj;
    YGuestAllocator alloc;
    YI440FXPCIHost bridge;
} YX86PCMachine;

/* The board's layout, as the machine tables give it for 64-bit hosts. */
static_assert(sizeof(void *) != 8 || sizeof(YX86PCMachine) == 344);

static YOSGraphObject *i440fx_host_get_device(void *obj, const char *device)
{
    YI440FXPCIHost *host = (YI440FXPCIHost *)obj;
    if (strcmp(device, "pci-bus-pc") == 0) {
        return &host->pci.obj;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_I440FX, device);
    g_assert_not_reached();
}

static void *pc_get_driver(void *obj, const char *interface)
{
    YX86PCMachine *machine = (YX86PCMachine *)obj;
    if (strcmp(interface, "memory") == 0) {
        return &machine->alloc;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_PC, interface);
    g_assert_not_reached();
}

static YOSGraphObject *pc_get_device(void *obj, const char *device)
{
    YX86PCMachine *machine = (YX86PCMachine *)obj;
    if (strcmp(device, "i440FX-pcihost") == 0) {
        return &machine->bridge.obj;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_PC, device);
    g_assert_not_reached();
}

static void pc_destructor(YOSGraphObject *obj)
{
    YX86PCMachine *machine = (YX86PCMachine *)obj;
    alloc_destroy(&machine->alloc);
}

static void *yos_create_machine_pc(YTestState *yts)
{
    YX86PCMachine *machine = g_new0(YX86PCMachine, 1);
    machine->obj.get_driver = pc_get_driver;
    machine->obj.get_device = pc_get_device;
    machine->obj.destructor = pc_destructor;

    pc_alloc_init(&machine->alloc, yts, ALLOC_NO_FLAGS);

    machine->bridge.obj.get_device = i440fx_host_get_device;
    ypci_init_pc(&machine->bridge.pci, yts, &machine->alloc);
    return &machine->obj;
}

void x86_64_pc_register_nodes(void)
{
    yos_node_create_machine("i386/pc", yos_create_machine_pc);
    yos_node_contains("i386/pc", "i440FX-pcihost", nullptr);

    yos_node_create_machine("x86_64/pc", yos_create_machine_pc);
    yos_node_contains("x86_64/pc", "i440FX-pcihost", nullptr);

    yos_node_create_driver("i440FX-pcihost", nullptr);
    yos_node_contains("i440FX-pcihost", "pci-bus-pc", nullptr);
}
