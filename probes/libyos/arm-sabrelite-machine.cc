/*
 * The i.MX6 "sabrelite" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller beside the allocator over its
 * free RAM.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/soc-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YSdhciSocBoard sabrelite_board = {
    .ram_start = 0x10000000,
    .ram_end = 0x30000000,
    .sdhci_base = 0x02190000,
    .props = {.version = 3, .baseclock = 0, .capab = {.sdma = true, .reg = 0x057834B4}},
};

static void *sabrelite_get_driver(void *obj, const char *interface)
{
    return yos_soc_get_driver(obj, interface, YOS_MSG_NOT_PRESENT_SABRELITE);
}

static YOSGraphObject *sabrelite_get_device(void *obj, const char *device)
{
    return yos_soc_get_device(obj, device, YOS_MSG_NOT_PRESENT_SABRELITE);
}

static void *sabrelite_create_machine(YTestState *yts)
{
    YSdhciSocMachine *machine = yos_sdhci_soc_machine_new(yts, &sabrelite_board);
    machine->obj.get_driver = sabrelite_get_driver;
    machine->obj.get_device = sabrelite_get_device;
    return &machine->obj;
}

void sabrelite_register_nodes(void)
{
    yos_node_create_machine("arm/sabrelite", sabrelite_create_machine);
    yos_node_contains("arm/sabrelite", "generic-sdhci", nullptr);
}
