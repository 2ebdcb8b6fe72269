/*
 * The LoongArch "virt" machine with its CPU model on the command line and
 * the generic PCI host built in. The board object shares the layout of the
 * other "virt" boards, which embeds the MMIO transport; until the library
 * has that transport the node has no constructor, and no emulator the tests
 * run names this machine.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void loongarch_virt_register_nodes(void)
{
    yos_node_create_machine_args("loongarch64/virt", nullptr, " -cpu la464");
    yos_node_contains("loongarch64/virt", "generic-pcihost", nullptr);
}
