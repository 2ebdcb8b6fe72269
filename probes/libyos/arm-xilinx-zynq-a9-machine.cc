/*
 * The Zynq-7000 "xilinx-zynq-a9" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller; until the
 * library drives SD hosts the node has no constructor, and no emulator the
 * tests run names this machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void xilinx_zynq_a9_register_nodes(void)
{
    yos_node_create_machine("arm/xilinx-zynq-a9", nullptr);
    yos_node_contains("arm/xilinx-zynq-a9", "generic-sdhci", nullptr);
}
