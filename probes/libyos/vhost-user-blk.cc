/*
 * The vhost-user block device, whose back-end is the character device "char1": the "vhost-user-blk-device" and "vhost-user-blk-pci" nodes
 * and their objects (see virtio-devices.h). Queues are left to the check.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Registration gives the driver graph two constructors; each allocates a zeroed object, points its
// interface record at a YVirtioDevice and installs the get_driver of its form. The device form
// borrows the YVirtioDevice of the transport it is plugged into, while the PCI form uses the one
// embedded in its own YVirtioPCIDevice. Both lookups go through yvirtio_kind_get_driver with the
// same name and message; the device form passes a null PCI device, so "pci-device" fails there.
static void *yvhost_user_blk_device_get_driver(void *object, const char *interface)
{
    YVhostUserBlkDevice *obj = (YVhostUserBlkDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "vhost-user-blk", &obj->blk,
                                   obj->blk.vdev, YVIRTIO_MSG_NOT_PRESENT_VHOST_USER_BLK);
}

static void *yvhost_user_blk_pci_get_driver(void *object, const char *interface)
{
    YVhostUserBlkPCI *obj = (YVhostUserBlkPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "vhost-user-blk", &obj->blk,
                                   obj->blk.vdev, YVIRTIO_MSG_NOT_PRESENT_VHOST_USER_BLK);
}

void *vhost_user_blk_device_create(void *virtio_dev, YGuestAllocator *, void *)
{
    YVhostUserBlkDevice *obj = g_new0(YVhostUserBlkDevice, 1);
    obj->blk.vdev = (YVirtioDevice *)virtio_dev;
    obj->obj.get_driver = yvhost_user_blk_device_get_driver;
    // The lookup casts this pointer back to the whole object, which works because obj is its first
    // member.
    return &obj->obj;
}

void *vhost_user_blk_pci_create(void *pci_bus, YGuestAllocator *, void *addr)
{
    YVhostUserBlkPCI *obj = g_new0(YVhostUserBlkPCI, 1);
    YVirtioPCIDevice *dev = &obj->pci;
    virtio_pci_init(dev, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    YVhostUserBlk *interface = &obj->blk;
    interface->vdev = &dev->vdev;
    // The object starts zeroed, so the type is known only after virtio_pci_init; a device of
    // another kind at this address stops the test here.
    g_assert_cmpint(interface->vdev->device_type, ==, VIRTIO_ID_BLOCK);
    obj->pci.obj.get_driver = yvhost_user_blk_pci_get_driver;
    return &obj->pci.obj;
}

void vhost_user_blk_register_nodes(void)
{
    static const char *const device_produces[] = {"vhost-user-blk", nullptr};
    static const char *const pci_produces[] = {"vhost-user-blk", nullptr};
    // Expands to "id=drv0,chardev=char1,addr=4.0", the same slot and function that
    // yvirtio_register_kind puts in the PCI edge's address; change both together.
    g_autofree char *pci_opts = g_strdup_printf("id=drv0,chardev=char1,addr=%x.%x", 4, 0);
    const YVirtioKindNodes nodes = {
        .device_node = "vhost-user-blk-device",
        .device_create = vhost_user_blk_device_create,
        .device_opts = nullptr,
        .device_produces = device_produces,
        .pci_node = "vhost-user-blk-pci",
        .pci_create = vhost_user_blk_pci_create,
        .pci_opts = pci_opts,
        .pci_produces = pci_produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
