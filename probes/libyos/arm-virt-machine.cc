/*
 * The Arm "virt" machines: "arm/virt" with its built-in virtio-mmio device,
 * and "aarch64/virt", which needs a 64-bit CPU model on its command line and
 * reaches its devices through the generic PCI host. Both build the same
 * board object, which embeds the MMIO transport; until the library has that
 * transport the nodes have no constructor, and no emulator the tests run
 * names these machines.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void arm_virt_register_nodes(void)
{
    yos_node_create_machine("arm/virt", nullptr);
    yos_node_contains("arm/virt", "virtio-mmio", nullptr);

    yos_node_create_machine_args("aarch64/virt", nullptr, " -cpu max");
    yos_node_contains("aarch64/virt", "generic-pcihost", nullptr);
}
