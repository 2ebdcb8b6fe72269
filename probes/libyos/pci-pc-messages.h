/*
 * The text the PC's PCI bus prints when a device is missing, shared with its
 * tests.
 */
#ifndef PROBES_LIBYOS_PCI_PC_MESSAGES_H
#define PROBES_LIBYOS_PCI_PC_MESSAGES_H

inline constexpr char YPCI_MSG_NOT_PRESENT_PC[] = "%s not present in pci-bus-pc\n";

#endif
