/*
 * The virtio 1.0 PCI layout: detection by vendor and device ID, the four
 * register structures that vendor-specific capabilities place in one BAR,
 * and the transport over the common configuration structure.
 */
#ifndef PROBES_LIBYOS_VIRTIO_PCI_MODERN_H
#define PROBES_LIBYOS_VIRTIO_PCI_MODERN_H

#include "probes/libyos/virtio-pci.h"

/* Common configuration registers, from common_cfg. */
#define YVIRTIO_PCI_COMMON_DFSELECT 0x00
#define YVIRTIO_PCI_COMMON_DF 0x04
#define YVIRTIO_PCI_COMMON_GFSELECT 0x08
#define YVIRTIO_PCI_COMMON_GF 0x0C
#define YVIRTIO_PCI_COMMON_MSIX 0x10
#define YVIRTIO_PCI_COMMON_STATUS 0x14
#define YVIRTIO_PCI_COMMON_Q_SELECT 0x16
#define YVIRTIO_PCI_COMMON_Q_SIZE 0x18
#define YVIRTIO_PCI_COMMON_Q_MSIX 0x1A
#define YVIRTIO_PCI_COMMON_Q_ENABLE 0x1C
#define YVIRTIO_PCI_COMMON_Q_NOFF 0x1E
#define YVIRTIO_PCI_COMMON_Q_DESCLO 0x20
#define YVIRTIO_PCI_COMMON_Q_DESCHI 0x24
#define YVIRTIO_PCI_COMMON_Q_AVAILLO 0x28
#define YVIRTIO_PCI_COMMON_Q_AVAILHI 0x2C
#define YVIRTIO_PCI_COMMON_Q_USEDLO 0x30
#define YVIRTIO_PCI_COMMON_Q_USEDHI 0x34

extern const YVirtioBus yvirtio_pci_modern;

/*
 * True when the function is a modern virtio device with all four
 * structures; the record then uses the modern tables. False leaves the
 * fields found so far for the legacy fallback to overwrite.
 */
bool yvirtio_pci_init_virtio_1(YVirtioPCIDevice *dev);

#endif
