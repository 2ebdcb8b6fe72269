/*
 * The block device, on the drive "drive0": the "virtio-blk-device" and "virtio-blk-pci" nodes
 * and their objects (see virtio-devices.h). Queues are left to the check.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Makes a virtio block device available as an MMIO-side and a PCI-side graph node. The graph calls
// a constructor with the parent bus, and the object it returns later resolves interface names
// through yvirtio_kind_get_driver. Both forms end in a YVirtioBlk record that holds only a vdev
// pointer, so a check written against "virtio-blk" runs on either transport.
static void *yvirtio_blk_device_get_driver(void *object, const char *interface)
{
    YVirtioBlkDevice *obj = (YVirtioBlkDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "virtio-blk", &obj->blk, obj->blk.vdev,
                                   YVIRTIO_MSG_NOT_PRESENT_BLK);
}

static void *yvirtio_blk_pci_get_driver(void *object, const char *interface)
{
    YVirtioBlkPCI *obj = (YVirtioBlkPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "virtio-blk", &obj->blk,
                                   obj->blk.vdev, YVIRTIO_MSG_NOT_PRESENT_BLK);
}

void *virtio_blk_device_create(void *virtio_dev, YGuestAllocator *, void *)
{
    YVirtioBlkDevice *obj = g_new0(YVirtioBlkDevice, 1);
    obj->blk.vdev = (YVirtioDevice *)virtio_dev;
    // The only callback set here; start_hw and destructor stay null from the zeroed allocation.
    obj->obj.get_driver = yvirtio_blk_device_get_driver;
    return &obj->obj;
}

void *virtio_blk_pci_create(void *pci_bus, YGuestAllocator *, void *addr)
{
    YVirtioBlkPCI *obj = g_new0(YVirtioBlkPCI, 1);
    YVirtioPCIDevice *dev = &obj->pci;
    // Has to come before the type check below, which reads what this call learns from the device
    // at addr.
    virtio_pci_init(dev, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    YVirtioBlk *interface = &obj->blk;
    interface->vdev = &dev->vdev;
    g_assert_cmpint(interface->vdev->device_type, ==, VIRTIO_ID_BLOCK);
    // Installed after virtio_pci_init, so this lookup is the one that remains in the object
    // whatever the initialisation put there.
    obj->pci.obj.get_driver = yvirtio_blk_pci_get_driver;
    return &obj->pci.obj;
}

void virtio_blk_register_nodes(void)
{
    static const char *const device_produces[] = {"virtio-blk", nullptr};
    static const char *const pci_produces[] = {"virtio-blk", nullptr};
    // Expands to "id=drv0,drive=drive0,addr=4.0". The address repeats slot 4, function 0 of the
    // PCI edge, where virtio_blk_pci_create looks for the device.
    g_autofree char *pci_opts = g_strdup_printf("id=drv0,drive=drive0,addr=%x.%x", 4, 0);
    const YVirtioKindNodes nodes = {
        .device_node = "virtio-blk-device",
        .device_create = virtio_blk_device_create,
        .device_opts = "drive=drive0",
        .device_produces = device_produces,
        .pci_node = "virtio-blk-pci",
        .pci_create = virtio_blk_pci_create,
        .pci_opts = pci_opts,
        .pci_produces = pci_produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
