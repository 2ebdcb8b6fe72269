/*
 * The interrupt rules both PCI flavours share; the flavour gives the
 * offset of the ISR byte in its BAR.
 */
#ifndef PROBES_LIBYOS_VIRTIO_PCI_INTERNAL_H
#define PROBES_LIBYOS_VIRTIO_PCI_INTERNAL_H

#include <stdint.h>

#include "probes/libyos/virtio-pci.h"

bool yvirtio_pci_queue_isr_status(YVirtioPCIDevice *dev, YVirtQueuePCI *vqpci,
                                  uint32_t isr_off);
void yvirtio_pci_wait_config_isr_status(YVirtioPCIDevice *dev, uint32_t isr_off,
                                        int64_t timeout_us);

#endif
