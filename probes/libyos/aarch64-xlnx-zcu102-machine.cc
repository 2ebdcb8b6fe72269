/*
 * The Xilinx ZynqMP "xlnx-zcu102" board, whose SD host controller is built in and
 * memory-mapped. The board object embeds that controller; until the
 * library drives SD hosts the node has no constructor, and no emulator the
 * tests run names this machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void xlnx_zcu102_register_nodes(void)
{
    yos_node_create_machine("aarch64/xlnx-zcu102", nullptr);
    yos_node_contains("aarch64/xlnx-zcu102", "generic-sdhci", nullptr);
}
