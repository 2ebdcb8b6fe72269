/*
 * The Zynq-7000 "xilinx-zynq-a9" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller beside the allocator over its
 * free RAM.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/soc-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YSdhciSocBoard xilinx_zynq_a9_board = {
    .ram_start = 0x100000,
    .ram_end = 0x20000000,
    .sdhci_base = 0xE0100000,
    .props = {.version = 2, .baseclock = 0, .capab = {.sdma = true, .reg = 0x69EC0080}},
};

static void *xilinx_zynq_a9_get_driver(void *obj, const char *interface)
{
    return yos_soc_get_driver(obj, interface, YOS_MSG_NOT_PRESENT_XILINX_ZYNQ_A9);
}

static YOSGraphObject *xilinx_zynq_a9_get_device(void *obj, const char *device)
{
    return yos_soc_get_device(obj, device, YOS_MSG_NOT_PRESENT_XILINX_ZYNQ_A9);
}

static void *xilinx_zynq_a9_create_machine(YTestState *yts)
{
    YSdhciSocMachine *machine = yos_sdhci_soc_machine_new(yts, &xilinx_zynq_a9_board);
    machine->obj.get_driver = xilinx_zynq_a9_get_driver;
    machine->obj.get_device = xilinx_zynq_a9_get_device;
    return &machine->obj;
}

void xilinx_zynq_a9_register_nodes(void)
{
    yos_node_create_machine("arm/xilinx-zynq-a9", xilinx_zynq_a9_create_machine);
    yos_node_contains("arm/xilinx-zynq-a9", "generic-sdhci", nullptr);
}
