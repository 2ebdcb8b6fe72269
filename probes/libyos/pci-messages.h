/*
 * The texts of the guest PCI library and its host bridges, shared with
 * their tests.
 */
#ifndef PROBES_LIBYOS_PCI_MESSAGES_H
#define PROBES_LIBYOS_PCI_MESSAGES_H

inline constexpr char YPCI_MSG_BUGGY_MSI[] = "Skipping due to incomplete support for MSI";

inline constexpr char YPCI_MSG_NOT_PRESENT_PC[] = "%s not present in pci-bus-pc\n";
/* The sPAPR bus's line has no line end. */
inline constexpr char YPCI_MSG_NOT_PRESENT_SPAPR[] = "%s not present in pci-bus-spapr";
inline constexpr char YPCI_MSG_NOT_PRESENT_GENERIC[] = "%s not present in pci-bus-generic\n";
inline constexpr char YPCI_MSG_NOT_PRESENT_GENERIC_HOST[] =
    "%s not present in generic-pcihost\n";

#endif
