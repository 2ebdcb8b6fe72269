/*
 * The LoongArch "virt" machine with its CPU model on the command line and
 * the generic PCI host built in, whose windows are the board's own: I/O in
 * memory space at 0x18000000 with ports from 0x4000, ECAM at 0x20000000,
 * memory BARs from 0x40000000. The board object has the layout of the
 * other "virt" boards; its virtio-mmio transport stays unused.
 */
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/virt-machine-internal.h"
#include "probes/libyos/yos-graph.h"
#include "probes/libyos/yos-node-files-internal.h"

static const YVirtBoard loongarch_virt_board = {
    .ram_start = 0x100000,
    .ram_end = 0x10000000,
    .virtio_mmio_base = 0,
    .page_size = 4096,
    .own_windows = true,
    .pio_base = 0x18000000,
    .ecam_base = 0x20000000,
    .pio_alloc_ptr = 0x4000,
    .pio_limit = 0x10000,
    .mmio_alloc_ptr = 0x40000000,
    .mmio_limit = 0x80000000,
    .not_present_device = YOS_MSG_NOT_PRESENT_LOONGARCH_VIRT,
    .not_present_driver = YOS_MSG_NOT_PRESENT_LOONGARCH_VIRTIO,
};

static void *loongarch_virt_get_driver(void *obj, const char *interface)
{
    return yos_virt_get_driver(obj, interface, &loongarch_virt_board);
}

static YOSGraphObject *loongarch_virt_get_device(void *obj, const char *device)
{
    return yos_virt_get_device(obj, device, &loongarch_virt_board);
}

static void *loongarch_virt_create_machine(YTestState *yts)
{
    YVirtMachine *machine = yos_virt_machine_new(yts, &loongarch_virt_board);
    machine->obj.get_driver = loongarch_virt_get_driver;
    machine->obj.get_device = loongarch_virt_get_device;
    return &machine->obj;
}

void loongarch_virt_register_nodes(void)
{
    yos_node_create_machine_args("loongarch64/virt", loongarch_virt_create_machine,
                                 " -cpu la464");
    yos_node_contains("loongarch64/virt", "generic-pcihost", nullptr);
}
