/*
 * The lines machine objects and the host bridges they embed print when asked
 * for a device or driver they do not have, shared with their tests.
 */
#ifndef PROBES_LIBYOS_MACHINE_MESSAGES_H
#define PROBES_LIBYOS_MACHINE_MESSAGES_H

/* Holds printf formats, each with one %s for the name that was asked for. Being inline constexpr
   arrays, they can be included by several sources and still be one definition, so the code that
   prints a line and a test that expects it use the same text. Changing a conversion here affects
   every caller that formats with it. */
inline constexpr char YOS_MSG_NOT_PRESENT_PC[] = "%s not present in x86_64/pc\n";
inline constexpr char YOS_MSG_NOT_PRESENT_I440FX[] = "%s not present in i440FX-pcihost\n";
inline constexpr char YOS_MSG_NOT_PRESENT_PSERIES[] = "%s not present in ppc64/pseries\n";
inline constexpr char YOS_MSG_NOT_PRESENT_SPAPR_HOST[] = "%s not present in YSPAPR_pci_host\n";

inline constexpr char YOS_MSG_NOT_PRESENT_XLNX_ZCU102[] =
    "%s not present in aarch64/xlnx-zcu102\n";
inline constexpr char YOS_MSG_NOT_PRESENT_RASPI2B[] = "%s not present in arm/raspi2b\n";
inline constexpr char YOS_MSG_NOT_PRESENT_SABRELITE[] = "%s not present in arm/sabrelite\n";
inline constexpr char YOS_MSG_NOT_PRESENT_SMDKC210[] = "%s not present in arm/smdkc210\n";
inline constexpr char YOS_MSG_NOT_PRESENT_XILINX_ZYNQ_A9[] =
    "%s not present in arm/xilinx-zynq-a9\n";
inline constexpr char YOS_MSG_NOT_PRESENT_IMX25_PDK[] = "%s not present in arm/imx25_pdk\n";

inline constexpr char YOS_MSG_NOT_PRESENT_ARM_VIRT[] = "%s not present in arm/virt\n";
inline constexpr char YOS_MSG_NOT_PRESENT_ARM_VIRTIO[] = "%s not present in arm/virtio\n";
inline constexpr char YOS_MSG_NOT_PRESENT_RISCV_VIRT[] = "%s not present in riscv/virt\n";
inline constexpr char YOS_MSG_NOT_PRESENT_RISCV_VIRTIO[] = "%s not present in riscv/virtio\n";
/* The LoongArch board stores this text for a missing device and the next one for a missing driver,
   so the two kinds of failed lookup can be told apart. */
inline constexpr char YOS_MSG_NOT_PRESENT_LOONGARCH_VIRT[] =
    "%s not present in loongarch/virt\n";
inline constexpr char YOS_MSG_NOT_PRESENT_LOONGARCH_VIRTIO[] =
    "%s not present in loongarch/virtio\n";

#endif
