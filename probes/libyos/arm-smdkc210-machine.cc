/*
 * The Exynos4210 "smdkc210" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller beside the allocator over its
 * free RAM.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/soc-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YSdhciSocBoard smdkc210_board = {
    .ram_start = 0x40000000,
    .ram_end = 0x80000000,
    .sdhci_base = 0x12510000,
    .props = {.version = 2, .baseclock = 0, .capab = {.sdma = true, .reg = 0x05E80080}},
};

static void *smdkc210_get_driver(void *obj, const char *interface)
{
    return yos_soc_get_driver(obj, interface, YOS_MSG_NOT_PRESENT_SMDKC210);
}

static YOSGraphObject *smdkc210_get_device(void *obj, const char *device)
{
    return yos_soc_get_device(obj, device, YOS_MSG_NOT_PRESENT_SMDKC210);
}

static void *smdkc210_create_machine(YTestState *yts)
{
    YSdhciSocMachine *machine = yos_sdhci_soc_machine_new(yts, &smdkc210_board);
    machine->obj.get_driver = smdkc210_get_driver;
    machine->obj.get_device = smdkc210_get_device;
    return &machine->obj;
}

void smdkc210_register_nodes(void)
{
    yos_node_create_machine("arm/smdkc210", smdkc210_create_machine);
    yos_node_contains("arm/smdkc210", "generic-sdhci", nullptr);
}
