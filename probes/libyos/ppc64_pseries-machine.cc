/*
 * The sPAPR machine "ppc64/pseries" and its built-in host bridge
 * "spapr-pci-host-bridge", which contains the sPAPR PCI bus. One heap
 * object holds the whole board: the allocator over a fixed stretch of the
 * guest's first 256 MiB, and the host bridge around its bus, whose RTAS
 * buffers come from that allocator.
 */
#include <stdio.h>
#include <string.h>

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/pci-spapr.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

typedef struct YSPAPRPCIHost {
    YOSGraphObject obj;
    YPCIBusSPAPR pci;
} YSPAPRPCIHost;

typedef struct YSPAPRMachine {
    YOSGraphObject obj;
    YGuestAllocator alloc;
    YSPAPRPCIHost bridge;
} YSPAPRMachine;

/* The board's layout, as the machine tables give it for 64-bit hosts. */
static_assert(sizeof(void *) != 8 || sizeof(YSPAPRMachine) == 408);

static YOSGraphObject *spapr_host_get_device(void *obj, const char *device)
{
    YSPAPRPCIHost *host = (YSPAPRPCIHost *)obj;
    if (strcmp(device, "pci-bus-spapr") == 0) {
        return &host->pci.obj;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_SPAPR_HOST, device);
    g_assert_not_reached();
}

static void *spapr_get_driver(void *obj, const char *interface)
{
    YSPAPRMachine *machine = (YSPAPRMachine *)obj;
    if (strcmp(interface, "memory") == 0) {
        return &machine->alloc;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_PSERIES, interface);
    g_assert_not_reached();
}

static YOSGraphObject *spapr_get_device(void *obj, const char *device)
{
    YSPAPRMachine *machine = (YSPAPRMachine *)obj;
    if (strcmp(device, "spapr-pci-host-bridge") == 0) {
        return &machine->bridge.obj;
    }
    fprintf(stderr, YOS_MSG_NOT_PRESENT_PSERIES, device);
    g_assert_not_reached();
}

static void spapr_destructor(YOSGraphObject *obj)
{
    YSPAPRMachine *machine = (YSPAPRMachine *)obj;
    alloc_destroy(&machine->alloc);
}

static void *yos_create_machine_spapr(YTestState *yts)
{
    YSPAPRMachine *machine = g_new0(YSPAPRMachine, 1);
    machine->obj.get_driver = spapr_get_driver;
    machine->obj.get_device = spapr_get_device;
    machine->obj.destructor = spapr_destructor;

    spapr_alloc_init(&machine->alloc, yts, ALLOC_NO_FLAGS);

    machine->bridge.obj.get_device = spapr_host_get_device;
    ypci_init_spapr(&machine->bridge.pci, yts, &machine->alloc);
    return &machine->obj;
}

void ppc64_pseries_register_nodes(void)
{
    yos_node_create_machine("ppc64/pseries", yos_create_machine_spapr);
    yos_node_contains("ppc64/pseries", "spapr-pci-host-bridge", nullptr);

    yos_node_create_driver("spapr-pci-host-bridge", nullptr);
    yos_node_contains("spapr-pci-host-bridge", "pci-bus-spapr", nullptr);
}
