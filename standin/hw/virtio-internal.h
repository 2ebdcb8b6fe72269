/*
 * What the virtio transports and device kinds share inside standin/hw:
 * the PCI transport's record and its construction settings, and the
 * vendor-specific capability types of its modern structures.
 */
#ifndef STANDIN_HW_VIRTIO_INTERNAL_H
#define STANDIN_HW_VIRTIO_INTERNAL_H

#include <stdint.h>

#include "standin/hw/pci.h"
#include "standin/hw/virtio.h"

#define STANDIN_VIRTIO_PCI_CAP_COMMON 1
#define STANDIN_VIRTIO_PCI_CAP_NOTIFY 2
#define STANDIN_VIRTIO_PCI_CAP_ISR 3
#define STANDIN_VIRTIO_PCI_CAP_DEVICE 4
#define STANDIN_VIRTIO_PCI_CAP_PCI_CFG 5
#define STANDIN_VIRTIO_PCI_MAX_QUEUES 64

typedef enum StandinVirtioPciMode {
    STANDIN_VIRTIO_PCI_TRANSITIONAL,
    STANDIN_VIRTIO_PCI_LEGACY,
    STANDIN_VIRTIO_PCI_MODERN,
} StandinVirtioPciMode;

typedef struct StandinVirtioPciConfig {
    StandinVirtioPciMode mode;
    int modern_bar;
    uint32_t notify_multiplier;
    uint16_t notify_offsets[STANDIN_VIRTIO_PCI_MAX_QUEUES];
    unsigned notify_offsets_count;
    uint8_t omit_cap;   /* test-only: a structure type left out, or 0 */
    uint8_t double_cap; /* test-only: a structure type given twice, or 0 */
} StandinVirtioPciConfig;

typedef struct StandinVirtioPci {
    StandinPciFunction *fn;
    StandinVirtioDevice *dev;
    bool legacy, modern;
    int modern_bar;
    uint32_t notify_multiplier;
    uint16_t *notify_off; /* per queue */
    uint8_t cfg_cap;      /* the configuration access capability, or 0 */
    uint32_t dfselect, gfselect;
    uint16_t queue_sel;
} StandinVirtioPci;

StandinVirtioPci *standin_virtio_pci_new(StandinMachine *m, StandinObject *obj,
                                         StandinPciBus *bus, uint8_t devfn,
                                         const StandinVirtioKind *kind,
                                         const StandinVirtioParams *params,
                                         const StandinVirtioPciConfig *c);

#endif
