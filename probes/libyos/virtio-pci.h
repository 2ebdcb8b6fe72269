/*
 * Virtio devices on a guest PCI bus: the record the "-pci" device nodes
 * embed at their start, what both PCI flavours share (creation, which
 * offers the function to the modern transport first and falls back to the
 * legacy register block; enabling; queue set-up and release; MSI-X vectors
 * and the rules that say whether an interrupt arrived), and the legacy
 * transport in BAR 0.
 *
 * With MSI-X enabled on the function, interrupts are judged through the
 * vectors alone: a queue polled then must have been given one
 * (yvirtqueue_pci_msix_setup), and the configuration interrupt likewise
 * (yvirtio_pci_set_msix_configuration_vector). A poll without a vector
 * consults table entry 0xFFFF; nothing checks for it. Without MSI-X a
 * poll reads the ISR byte, which the device clears as a whole, so a queue
 * poll also takes a pending configuration-change bit.
 */
#ifndef PROBES_LIBYOS_VIRTIO_PCI_H
#define PROBES_LIBYOS_VIRTIO_PCI_H

#include <stdint.h>

#include "probes/libyos/pci.h"
#include "probes/libyos/virtio.h"
#include "probes/libyos/yos-graph.h"

/* The legacy register block at the start of BAR 0. */
#define YVIRTIO_PCI_HOST_FEATURES 0x00
#define YVIRTIO_PCI_GUEST_FEATURES 0x04
#define YVIRTIO_PCI_QUEUE_PFN 0x08
#define YVIRTIO_PCI_QUEUE_NUM 0x0C
#define YVIRTIO_PCI_QUEUE_SEL 0x0E
#define YVIRTIO_PCI_QUEUE_NOTIFY 0x10
#define YVIRTIO_PCI_STATUS 0x12
#define YVIRTIO_PCI_ISR 0x13
#define YVIRTIO_MSI_CONFIG_VECTOR 0x14
#define YVIRTIO_MSI_QUEUE_VECTOR 0x16
#define YVIRTIO_PCI_CONFIG_OFF(msix_enabled) ((msix_enabled) ? 0x18 : 0x14)

#define YVIRTIO_PCI_ALIGN 4096
#define YVIRTIO_PCI_MSG_DATA 0x12345678

typedef struct YVirtioPCIVectorOps YVirtioPCIVectorOps;

typedef struct YVirtioPCIDevice {
    YOSGraphObject obj;
    YVirtioDevice vdev;
    YPCIDevice *pdev; /* owned */
    YPCIBar bar;      /* BAR bar_idx, mapped when the device is enabled */
    const YVirtioPCIVectorOps *vector_ops;
    uint16_t config_entry; /* 0xFFFF: none */
    uint64_t config_msg_addr;
    uint32_t config_msg_data;
    int bar_idx;
    /* The modern structures' offsets in the BAR. */
    uint32_t common_cfg;
    uint32_t notify_cfg;
    uint32_t notify_multiplier;
    uint32_t isr_cfg;
    uint32_t device_cfg;
} YVirtioPCIDevice;

typedef struct YVirtQueuePCI {
    YVirtQueue vq;  /* first: a queue pointer is a pointer to this record */
    uint16_t entry; /* 0xFFFF: none */
    uint64_t msg_addr;
    uint32_t msg_data;
    uint64_t notify_offset; /* modern: where a kick writes the queue index */
} YVirtQueuePCI;

struct YVirtioPCIVectorOps {
    void (*set_config_vector)(YVirtioPCIDevice *d, uint16_t entry);
    void (*set_queue_vector)(YVirtioPCIDevice *d, uint16_t vq_idx, uint16_t entry);
};

extern const YVirtioBus yvirtio_pci_legacy;

/* Fills a zeroed, caller-allocated record for the function at addr's devfn. */
void virtio_pci_init(YVirtioPCIDevice *dev, YPCIBus *bus, YPCIAddress *addr);
/* None when no function answers there. */
YVirtioPCIDevice *virtio_pci_new(YPCIBus *bus, YPCIAddress *addr);
void yvirtio_pci_device_enable(YVirtioPCIDevice *d);
void yvirtio_pci_device_disable(YVirtioPCIDevice *d);
void yvirtio_pci_start_hw(YOSGraphObject *obj);
void yvirtio_pci_destructor(YOSGraphObject *obj);

YVirtQueue *yvirtio_pci_virtqueue_setup_common(YVirtioDevice *vdev, YGuestAllocator *alloc,
                                               uint16_t index);
void yvirtio_pci_virtqueue_cleanup_common(YVirtQueue *vq, YGuestAllocator *alloc);

void yvirtqueue_pci_msix_setup(YVirtioPCIDevice *d, YVirtQueuePCI *vqpci,
                               YGuestAllocator *alloc, uint16_t entry);
void yvirtio_pci_set_msix_configuration_vector(YVirtioPCIDevice *d, YGuestAllocator *alloc,
                                               uint16_t entry);

#endif
