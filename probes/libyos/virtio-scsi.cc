/*
 * The SCSI host, with a disk on a null drive behind it: the "virtio-scsi-device" and "virtio-scsi-pci" nodes
 * and their objects (see virtio-devices.h). Queues are left to the check.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Builds the two SCSI host flavours, one over a borrowed YVirtioDevice and one over an embedded
// PCI function, and registers them together with the command-line pieces that put a disk behind
// the host. Both get_driver callbacks pass the same YVirtioSCSI interface to
// yvirtio_kind_get_driver, and differ in whether a PCI device goes with it. The object pointer is
// cast back to the full record, which requires the graph object to come first in it.
static void *yvirtio_scsi_device_get_driver(void *object, const char *interface)
{
    YVirtioSCSIDevice *obj = (YVirtioSCSIDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "virtio-scsi", &obj->scsi,
                                   obj->scsi.vdev, YVIRTIO_MSG_NOT_PRESENT_SCSI);
}

static void *yvirtio_scsi_pci_get_driver(void *object, const char *interface)
{
    YVirtioSCSIPCI *obj = (YVirtioSCSIPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "virtio-scsi", &obj->scsi,
                                   obj->scsi.vdev, YVIRTIO_MSG_NOT_PRESENT_SCSI);
}

void *virtio_scsi_device_create(void *virtio_dev, YGuestAllocator *, void *)
{
    YVirtioSCSIDevice *obj = g_new0(YVirtioSCSIDevice, 1);
    obj->scsi.vdev = (YVirtioDevice *)virtio_dev;
    obj->obj.get_driver = yvirtio_scsi_device_get_driver;
    return &obj->obj;
}

void *virtio_scsi_pci_create(void *pci_bus, YGuestAllocator *, void *addr)
{
    YVirtioSCSIPCI *obj = g_new0(YVirtioSCSIPCI, 1);
    YVirtioPCIDevice *dev = &obj->pci;
    virtio_pci_init(dev, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    YVirtioSCSI *interface = &obj->scsi;
    interface->vdev = &dev->vdev;
    // The type is known once virtio_pci_init has run. A function of another kind at this address
    // fails here, before a check can drive it as a SCSI host.
    g_assert_cmpint(interface->vdev->device_type, ==, VIRTIO_ID_SCSI);
    obj->pci.obj.get_driver = yvirtio_scsi_pci_get_driver;
    return &obj->pci.obj;
}

void virtio_scsi_register_nodes(void)
{
    static const char *const device_produces[] = {"virtio-scsi", nullptr};
    static const char *const pci_produces[] = {"pci-device", "virtio-scsi", nullptr};
    // The ids tie the pieces together: drv0 joins the drive to the disk, and vs0 in both option
    // strings gives the bus vs0.0 that the disk attaches to. Change an id in one place and the
    // others must follow.
    const YVirtioKindNodes nodes = {
        .device_node = "virtio-scsi-device",
        .device_create = virtio_scsi_device_create,
        .device_opts = "id=vs0",
        .device_produces = device_produces,
        .pci_node = "virtio-scsi-pci",
        .pci_create = virtio_scsi_pci_create,
        .pci_opts = "id=vs0,addr=04.0",
        .pci_produces = pci_produces,
        .before_cmd_line =
            "-drive id=drv0,if=none,file=null-co://,file.read-zeroes=on,format=raw",
        .after_cmd_line = "-device scsi-hd,bus=vs0.0,drive=drv0",
    };
    yvirtio_register_kind(&nodes);
}
