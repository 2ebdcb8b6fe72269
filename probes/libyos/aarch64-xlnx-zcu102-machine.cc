/*
 * The Xilinx ZynqMP "xlnx-zcu102" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller beside the allocator over its
 * free RAM.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/soc-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YSdhciSocBoard xlnx_zcu102_board = {
    .ram_start = 0x100000,
    .ram_end = 0x20000000,
    .sdhci_base = 0xFF160000,
    .props = {.version = 3, .baseclock = 0, .capab = {.sdma = true, .reg = 0x280737EC6481ULL}},
};

static void *xlnx_zcu102_get_driver(void *obj, const char *interface)
{
    return yos_soc_get_driver(obj, interface, YOS_MSG_NOT_PRESENT_XLNX_ZCU102);
}

static YOSGraphObject *xlnx_zcu102_get_device(void *obj, const char *device)
{
    return yos_soc_get_device(obj, device, YOS_MSG_NOT_PRESENT_XLNX_ZCU102);
}

static void *xlnx_zcu102_create_machine(YTestState *yts)
{
    YSdhciSocMachine *machine = yos_sdhci_soc_machine_new(yts, &xlnx_zcu102_board);
    machine->obj.get_driver = xlnx_zcu102_get_driver;
    machine->obj.get_device = xlnx_zcu102_get_device;
    return &machine->obj;
}

void xlnx_zcu102_register_nodes(void)
{
    yos_node_create_machine("aarch64/xlnx-zcu102", xlnx_zcu102_create_machine);
    yos_node_contains("aarch64/xlnx-zcu102", "generic-sdhci", nullptr);
}
