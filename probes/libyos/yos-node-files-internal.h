/*
 * The registration function of every node file of the guest driver
 * library. Only the registration table (yos-node-table.cc) calls them: it
 * decides the order in which they run.
 */
#ifndef PROBES_LIBYOS_YOS_NODE_FILES_INTERNAL_H
#define PROBES_LIBYOS_YOS_NODE_FILES_INTERNAL_H

/* Library node files. */
void pci_pc_register_nodes(void);
void pci_spapr_register_nodes(void);
void generic_pcihost_register_nodes(void);
void virtio_mmio_register_nodes(void);
void virtio_balloon_register_nodes(void);
void virtio_blk_register_nodes(void);
void vhost_user_blk_register_nodes(void);
void virtio_net_register_nodes(void);
void virtio_rng_register_nodes(void);
void virtio_scsi_register_nodes(void);
void virtio_serial_register_nodes(void);
void virtio_gpio_register_nodes(void);
void virtio_scmi_register_nodes(void);
void e1000e_register_nodes(void);
void igb_register_nodes(void);
void sdhci_register_nodes(void);
void i2c_imx_register_nodes(void);
void i2c_omap_register_nodes(void);

/* Machine files. */
void x86_64_pc_register_nodes(void);
void ppc64_pseries_register_nodes(void);
void arm_virt_register_nodes(void);
void riscv_virt_register_nodes(void);
void loongarch_virt_register_nodes(void);
void xlnx_zcu102_register_nodes(void);
void raspi2_register_nodes(void);
void sabrelite_register_nodes(void);
void smdkc210_register_nodes(void);
void xilinx_zynq_a9_register_nodes(void);
void imx25_pdk_register_nodes(void);

#endif
