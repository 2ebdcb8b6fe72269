/*
 * The Arm "virt" machines: "arm/virt" with its built-in virtio-mmio
 * device, and "aarch64/virt", which needs a 64-bit CPU model on its command
 * line and reaches its devices through the generic PCI host. Both build
 * the same board object; the transport sits at the board's address with
 * the guest page size of 512 bytes that the board's MMIO layout uses.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/virt-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YVirtBoard arm_virt_board = {
    .ram_start = 0x40000000,
    .ram_end = 0x60000000,
    .virtio_mmio_base = 0x0A003E00,
    .page_size = 512,
    .own_windows = false,
    .pio_base = 0,
    .ecam_base = 0,
    .pio_alloc_ptr = 0,
    .pio_limit = 0,
    .mmio_alloc_ptr = 0,
    .mmio_limit = 0,
    .not_present_device = YOS_MSG_NOT_PRESENT_ARM_VIRT,
    .not_present_driver = YOS_MSG_NOT_PRESENT_ARM_VIRTIO,
};

static void *arm_virt_get_driver(void *obj, const char *interface)
{
    return yos_virt_get_driver(obj, interface, &arm_virt_board);
}

static YOSGraphObject *arm_virt_get_device(void *obj, const char *device)
{
    return yos_virt_get_device(obj, device, &arm_virt_board);
}

static void *arm_virt_create_machine(YTestState *yts)
{
    YVirtMachine *machine = yos_virt_machine_new(yts, &arm_virt_board);
    machine->obj.get_driver = arm_virt_get_driver;
    machine->obj.get_device = arm_virt_get_device;
    return &machine->obj;
}

void arm_virt_register_nodes(void)
{
    yos_node_create_machine("arm/virt", arm_virt_create_machine);
    yos_node_contains("arm/virt", "virtio-mmio", nullptr);

    yos_node_create_machine_args("aarch64/virt", arm_virt_create_machine, " -cpu max");
    yos_node_contains("aarch64/virt", "generic-pcihost", nullptr);
}
