/*
 * The entropy source: the "virtio-rng-device" and "virtio-rng-pci" nodes
 * and their objects (see virtio-devices.h). Queues are left to the check.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Offers one entropy interface through two kinds of graph node. The device flavour borrows a
// YVirtioDevice handed to its create function, while the PCI flavour builds its own transport
// record and points the interface at the vdev inside it. Registration hands both create functions
// to yvirtio_register_kind; a created object answers interface requests through its get_driver
// callback. The callbacks cast the object pointer straight back to the whole record, so the graph
// object must stay at the record's start.
static void *yvirtio_rng_device_get_driver(void *object, const char *interface)
{
    YVirtioRngDevice *obj = (YVirtioRngDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "virtio-rng", &obj->rng, obj->rng.vdev,
                                   YVIRTIO_MSG_NOT_PRESENT_RNG);
}

static void *yvirtio_rng_pci_get_driver(void *object, const char *interface)
{
    YVirtioRngPCI *obj = (YVirtioRngPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "virtio-rng", &obj->rng,
                                   obj->rng.vdev, YVIRTIO_MSG_NOT_PRESENT_RNG);
}

void *virtio_rng_device_create(void *virtio_dev, YGuestAllocator *, void *)
{
    YVirtioRngDevice *obj = g_new0(YVirtioRngDevice, 1);
    obj->rng.vdev = (YVirtioDevice *)virtio_dev;
    obj->obj.get_driver = yvirtio_rng_device_get_driver;
    return &obj->obj;
}

void *virtio_rng_pci_create(void *pci_bus, YGuestAllocator *, void *addr)
{
    YVirtioRngPCI *obj = g_new0(YVirtioRngPCI, 1);
    // Needs the zeroed memory that g_new0 provides, and comes before the two assignments below
    // because it fills the same record.
    virtio_pci_init(&obj->pci, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    // Points into this same allocation, so the interface is valid just as long as the PCI record.
    obj->rng.vdev = &obj->pci.vdev;
    obj->pci.obj.get_driver = yvirtio_rng_pci_get_driver;
    return &obj->pci.obj;
}

void virtio_rng_register_nodes(void)
{
    static const char *const device_produces[] = {"virtio", "virtio-rng", nullptr};
    static const char *const pci_produces[] = {"pci-device", "virtio", "virtio-rng", nullptr};
    // The table lives on the stack for this one call; the null-terminated lists it points to are
    // static and outlast it.
    const YVirtioKindNodes nodes = {
        .device_node = "virtio-rng-device",
        .device_create = virtio_rng_device_create,
        .device_opts = nullptr,
        .device_produces = device_produces,
        .pci_node = "virtio-rng-pci",
        .pci_create = virtio_rng_pci_create,
        .pci_opts = "addr=04.0",
        .pci_produces = pci_produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
