/*
 * The RISC-V "virt" machines, 32- and 64-bit, with the interrupt
 * controllers that MSI needs and both a virtio-mmio device and the generic
 * PCI host built in. The board object embeds the MMIO transport; until the
 * library has that transport the nodes have no constructor, and no
 * emulator the tests run names these machines.
 */
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

void riscv_virt_register_nodes(void)
{
    static const char *const machines[] = {"riscv32/virt", "riscv64/virt"};

    for (const char *machine : machines) {
        yos_node_create_machine_args(machine, nullptr, "aclint=on,aia=aplic-imsic");
        yos_node_contains(machine, "virtio-mmio", nullptr);
        yos_node_contains(machine, "generic-pcihost", nullptr);
    }
}
