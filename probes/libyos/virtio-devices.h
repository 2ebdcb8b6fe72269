/*
 * The virtio and vhost-user device kinds of the driver graph: balloon,
 * block, vhost-user block, network, entropy, SCSI, serial, vhost-user GPIO
 * and vhost-user SCMI. Each kind has a device form ("...-device", on
 * "virtio-bus", the MMIO transport) and a PCI form ("...-pci", on
 * "pci-bus", at slot 4 function 0), both producing the kind's interface,
 * whose record holds the YVirtioDevice first.
 *
 * Objects answer "pci-device" (PCI form only), the kind's own interface,
 * then "virtio" with vdev, even where the nodes produce no "virtio".
 *
 * The network, GPIO and SCMI kinds negotiate and set up their queues in
 * start_hw and release them in their destructor, with one allocator per
 * kind: each constructor of the kind stores the allocator it is given
 * there, so the last object created decides it for all of them. The other
 * kinds leave queues to the check.
 */
#ifndef PROBES_LIBYOS_VIRTIO_DEVICES_H
#define PROBES_LIBYOS_VIRTIO_DEVICES_H

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/virtio-pci.h"
#include "probes/libyos/virtio.h"
#include "probes/libyos/yos-graph.h"

/* The network kind: the multiple-queue feature and its configuration word. */
#define VIRTIO_NET_F_MQ 22
#define YVIRTIO_NET_CONFIG_MAX_PAIRS 8

typedef struct YVirtioBalloon {
    YVirtioDevice *vdev;
} YVirtioBalloon;

typedef struct YVirtioBlk {
    YVirtioDevice *vdev;
} YVirtioBlk;

typedef struct YVhostUserBlk {
    YVirtioDevice *vdev;
} YVhostUserBlk;

typedef struct YVirtioNet {
    YVirtioDevice *vdev;
    int queue_count;
    YVirtQueue **queues;
} YVirtioNet;

typedef struct YVirtioRng {
    YVirtioDevice *vdev;
} YVirtioRng;

typedef struct YVirtioSCSI {
    YVirtioDevice *vdev;
} YVirtioSCSI;

typedef struct YVirtioSerial {
    YVirtioDevice *vdev;
} YVirtioSerial;

typedef struct YVhostUserGPIO {
    YVirtioDevice *vdev;
    YVirtQueue **queues; /* two */
} YVhostUserGPIO;

typedef struct YVhostUserSCMI {
    YVirtioDevice *vdev;
    YVirtQueue **queues; /* two */
} YVhostUserSCMI;

/* The objects: a device form's and a PCI form's record before the interface record. */
#define YVIRTIO_KIND_OBJECTS(Kind, iface_field) \
    typedef struct Kind##Device { \
        YOSGraphObject obj; \
        Kind iface_field; \
    } Kind##Device; \
    typedef struct Kind##PCI { \
        YVirtioPCIDevice pci; \
        Kind iface_field; \
    } Kind##PCI

YVIRTIO_KIND_OBJECTS(YVirtioBalloon, balloon);
YVIRTIO_KIND_OBJECTS(YVirtioBlk, blk);
YVIRTIO_KIND_OBJECTS(YVhostUserBlk, blk);
YVIRTIO_KIND_OBJECTS(YVirtioNet, net);
YVIRTIO_KIND_OBJECTS(YVirtioRng, rng);
YVIRTIO_KIND_OBJECTS(YVirtioSCSI, scsi);
YVIRTIO_KIND_OBJECTS(YVirtioSerial, serial);
YVIRTIO_KIND_OBJECTS(YVhostUserGPIO, gpio);
YVIRTIO_KIND_OBJECTS(YVhostUserSCMI, scmi);

/* Constructors: parent is the "virtio-bus" YVirtioDevice, or the YPCIBus with a YPCIAddress. */
void *virtio_balloon_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_balloon_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_blk_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_blk_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *vhost_user_blk_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *vhost_user_blk_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_net_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_net_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_rng_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_rng_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_scsi_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_scsi_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_serial_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_serial_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_gpio_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_gpio_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);
void *virtio_scmi_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *addr);
void *virtio_scmi_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr);

/* Negotiation and the queues: 3, or 2 * pairs + 1 with the multiple-queue feature. */
void virtio_net_setup(YVirtioNet *interface);

#endif
