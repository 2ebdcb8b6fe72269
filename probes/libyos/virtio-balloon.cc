/*
 * The memory balloon: the "virtio-balloon-device" and "virtio-balloon-pci" nodes
 * and their objects (see virtio-devices.h). Queues are left to the check.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Offers the balloon to the graph in two forms whose objects differ in where their YVirtioDevice
// lives: the device form keeps the pointer it is given, the PCI form points into itself. Each
// constructor fills the record that its get_driver later returns as "virtio-balloon", and the same
// vdev answers "virtio". Neither constructor sets a start_hw or destructor of its own.
static void *yvirtio_balloon_device_get_driver(void *object, const char *interface)
{
    YVirtioBalloonDevice *obj = (YVirtioBalloonDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "virtio-balloon", &obj->balloon,
                                   obj->balloon.vdev, YVIRTIO_MSG_NOT_PRESENT_BALLOON);
}

static void *yvirtio_balloon_pci_get_driver(void *object, const char *interface)
{
    YVirtioBalloonPCI *obj = (YVirtioBalloonPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "virtio-balloon", &obj->balloon,
                                   obj->balloon.vdev, YVIRTIO_MSG_NOT_PRESENT_BALLOON);
}

void *virtio_balloon_device_create(void *virtio_dev, YGuestAllocator *, void *)
{
    YVirtioBalloonDevice *obj = g_new0(YVirtioBalloonDevice, 1);
    // Borrowed from the parent transport, which has to outlive this object.
    obj->balloon.vdev = (YVirtioDevice *)virtio_dev;
    obj->obj.get_driver = yvirtio_balloon_device_get_driver;
    return &obj->obj;
}

void *virtio_balloon_pci_create(void *pci_bus, YGuestAllocator *, void *addr)
{
    YVirtioBalloonPCI *obj = g_new0(YVirtioBalloonPCI, 1);
    virtio_pci_init(&obj->pci, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    // Points inside the same allocation, so the object must not be moved or copied by value.
    obj->balloon.vdev = &obj->pci.vdev;
    obj->pci.obj.get_driver = yvirtio_balloon_pci_get_driver;
    // The lookup casts this pointer straight back to YVirtioBalloonPCI, so pci has to stay its
    // first member.
    return &obj->pci.obj;
}

void virtio_balloon_register_nodes(void)
{
    // A name listed here must be one that yvirtio_kind_get_driver answers, or a check that asks
    // for it aborts. That is why "pci-device" appears only in the PCI list: the device form passes
    // no PCI device.
    static const char *const device_produces[] = {"virtio", "virtio-balloon", nullptr};
    static const char *const pci_produces[] = {"pci-device", "virtio", "virtio-balloon",
                                               nullptr};
    const YVirtioKindNodes nodes = {
        .device_node = "virtio-balloon-device",
        .device_create = virtio_balloon_device_create,
        .device_opts = nullptr,
        .device_produces = device_produces,
        .pci_node = "virtio-balloon-pci",
        .pci_create = virtio_balloon_pci_create,
        .pci_opts = "addr=04.0",
        .pci_produces = pci_produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
