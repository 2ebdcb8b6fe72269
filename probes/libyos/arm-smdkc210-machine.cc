/*
 * The Exynos4210 "smdkc210" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller; until the
 * library drives SD hosts the node has no constructor, and no emulator the
 * tests run names this machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void smdkc210_register_nodes(void)
{
    yos_node_create_machine("arm/smdkc210", nullptr);
    yos_node_contains("arm/smdkc210", "generic-sdhci", nullptr);
}
