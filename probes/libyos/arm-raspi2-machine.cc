/*
 * The Raspberry Pi 2 board "raspi2b", whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller; until the
 * library drives SD hosts the node has no constructor, and no emulator the
 * tests run names this machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void raspi2_register_nodes(void)
{
    yos_node_create_machine("arm/raspi2b", nullptr);
    yos_node_contains("arm/raspi2b", "generic-sdhci", nullptr);
}
