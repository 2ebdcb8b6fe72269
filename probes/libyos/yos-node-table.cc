/*
 * The one table of the guest driver library's node files, in the order
 * their registration functions run.
 *
 * The walk explores the consumers of an interface in registration order,
 * so this order fixes the order of the test paths. The library's node files
 * come in the order of the library's source list (pci, pci-pc, pci-spapr,
 * generic-pcihost, rtas, the allocator and boot files, fw_cfg, virtio,
 * virtio-mmio, virtio-pci, virtio-pci-modern, the virtio and vhost-user
 * device files (balloon, block, vhost-user block, network, entropy, SCSI,
 * serial, GPIO, SCMI), ahci, e1000e, igb, sdhci, sdhci-cmd, i2c, i2c-imx, i2c-omap,
 * usb), then the machine files: PC, sPAPR, Arm virt, RISC-V virt, LoongArch
 * virt, xlnx-zcu102, raspi2, sabrelite, smdkc210, xilinx-zynq-a9 and
 * imx25-pdk. A node file added later takes its row at its place in that
 * order.
 *
 * One start-up constructor appends the rows to the guest-driver list, so
 * the order never depends on the order in which constructors of different
 * files run.
 */
#include "probes/libyos/yos-node-files-internal.h"
#include "util/module.h"

static void (*const yos_node_files[])(void) = {
    pci_pc_register_nodes,
    pci_spapr_register_nodes,
    generic_pcihost_register_nodes,
    virtio_mmio_register_nodes,
    virtio_balloon_register_nodes,
    virtio_blk_register_nodes,
    vhost_user_blk_register_nodes,
    virtio_net_register_nodes,
    virtio_rng_register_nodes,
    virtio_scsi_register_nodes,
    virtio_serial_register_nodes,
    virtio_gpio_register_nodes,
    virtio_scmi_register_nodes,
    e1000e_register_nodes,
    igb_register_nodes,
    sdhci_register_nodes,
    i2c_imx_register_nodes,
    i2c_omap_register_nodes,

    x86_64_pc_register_nodes,
    ppc64_pseries_register_nodes,
    arm_virt_register_nodes,
    riscv_virt_register_nodes,
    loongarch_virt_register_nodes,
    xlnx_zcu102_register_nodes,
    raspi2_register_nodes,
    sabrelite_register_nodes,
    smdkc210_register_nodes,
    xilinx_zynq_a9_register_nodes,
    imx25_pdk_register_nodes,
};

static void __attribute__((constructor)) yos_node_table_register(void)
{
    for (void (*fn)(void) : yos_node_files) {
        register_module_init(fn, MODULE_INIT_GUEST_DRIVER);
    }
}
