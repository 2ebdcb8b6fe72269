/*
 * The RISC-V "virt" machines, 32- and 64-bit, with the interrupt
 * controllers that MSI needs and both a virtio-mmio device and the generic
 * PCI host built in. The PCI host's windows are the board's own: I/O in
 * memory space at 0x03000000, ECAM at 0x30000000, memory BARs from
 * 0x40000000.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/virt-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YVirtBoard riscv_virt_board = {
    .ram_start = 0x80000000,
    .ram_end = 0xA0000000,
    .virtio_mmio_base = 0x10008000,
    .page_size = 4096,
    .own_windows = true,
    .pio_base = 0x03000000,
    .ecam_base = 0x30000000,
    .pio_alloc_ptr = 0,
    .pio_limit = 0x10000,
    .mmio_alloc_ptr = 0x40000000,
    .mmio_limit = 0x80000000,
    .not_present_device = YOS_MSG_NOT_PRESENT_RISCV_VIRT,
    .not_present_driver = YOS_MSG_NOT_PRESENT_RISCV_VIRTIO,
};

static void *riscv_virt_get_driver(void *obj, const char *interface)
{
    return yos_virt_get_driver(obj, interface, &riscv_virt_board);
}

static YOSGraphObject *riscv_virt_get_device(void *obj, const char *device)
{
    return yos_virt_get_device(obj, device, &riscv_virt_board);
}

static void *riscv_virt_create_machine(YTestState *yts)
{
    YVirtMachine *machine = yos_virt_machine_new(yts, &riscv_virt_board);
    machine->obj.get_driver = riscv_virt_get_driver;
    machine->obj.get_device = riscv_virt_get_device;
    return &machine->obj;
}

void riscv_virt_register_nodes(void)
{
    static const char *const machines[] = {"riscv32/virt", "riscv64/virt"};

    for (const char *machine : machines) {
        yos_node_create_machine_args(machine, riscv_virt_create_machine,
                                     "aclint=on,aia=aplic-imsic");
        yos_node_contains(machine, "virtio-mmio", nullptr);
        yos_node_contains(machine, "generic-pcihost", nullptr);
    }
}
