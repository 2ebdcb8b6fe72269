/*
 * The Raspberry Pi 2 board "raspi2b", whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller beside the allocator over its
 * free RAM.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/soc-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YSdhciSocBoard raspi2_board = {
    .ram_start = 0x100000,
    .ram_end = 0x20000000,
    .sdhci_base = 0x3F300000,
    .props = {.version = 3, .baseclock = 52, .capab = {.sdma = false, .reg = 0x052134B4}},
};

static void *raspi2_get_driver(void *obj, const char *interface)
{
    return yos_soc_get_driver(obj, interface, YOS_MSG_NOT_PRESENT_RASPI2B);
}

static YOSGraphObject *raspi2_get_device(void *obj, const char *device)
{
    return yos_soc_get_device(obj, device, YOS_MSG_NOT_PRESENT_RASPI2B);
}

static void *raspi2_create_machine(YTestState *yts)
{
    YSdhciSocMachine *machine = yos_sdhci_soc_machine_new(yts, &raspi2_board);
    machine->obj.get_driver = raspi2_get_driver;
    machine->obj.get_device = raspi2_get_device;
    return &machine->obj;
}

void raspi2_register_nodes(void)
{
    yos_node_create_machine("arm/raspi2b", raspi2_create_machine);
    yos_node_contains("arm/raspi2b", "generic-sdhci", nullptr);
}
