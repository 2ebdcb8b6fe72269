/*
 * The lines the SD host drivers print when asked for an interface they do
 * not have, shared with their tests.
 */
#ifndef PROBES_LIBYOS_SDHCI_MESSAGES_H
#define PROBES_LIBYOS_SDHCI_MESSAGES_H

inline constexpr char YSDHCI_MSG_NOT_PRESENT_MM[] = "%s not present in generic-sdhci\n";
inline constexpr char YSDHCI_MSG_NOT_PRESENT_PCI[] = "%s not present in sdhci-pci\n";

#endif
