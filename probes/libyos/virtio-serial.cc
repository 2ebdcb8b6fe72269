/*
 * The serial (console) device: the "virtio-serial-device" and "virtio-serial-pci" nodes
 * and their objects (see virtio-devices.h). Queues are left to the check.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Makes the serial device available over a borrowed virtio device or over a PCI function that the
// object embeds. Whichever create function runs, it leaves the interface's vdev pointing at the
// transport and installs the matching get_driver, through which the graph later fetches the
// interface. Those callbacks treat the object pointer as the address of the whole record, so the
// create functions return the graph object at its start.
static void *yvirtio_serial_device_get_driver(void *object, const char *interface)
{
    YVirtioSerialDevice *obj = (YVirtioSerialDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "virtio-serial", &obj->serial,
                                   obj->serial.vdev, YVIRTIO_MSG_NOT_PRESENT_SERIAL);
}

static void *yvirtio_serial_pci_get_driver(void *object, const char *interface)
{
    YVirtioSerialPCI *obj = (YVirtioSerialPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "virtio-serial", &obj->serial,
                                   obj->serial.vdev, YVIRTIO_MSG_NOT_PRESENT_SERIAL);
}

void *virtio_serial_device_create(void *virtio_dev, YGuestAllocator *, void *)
{
    YVirtioSerialDevice *obj = g_new0(YVirtioSerialDevice, 1);
    obj->serial.vdev = (YVirtioDevice *)virtio_dev;
    obj->obj.get_driver = yvirtio_serial_device_get_driver;
    return &obj->obj;
}

void *virtio_serial_pci_create(void *pci_bus, YGuestAllocator *, void *addr)
{
    YVirtioSerialPCI *obj = g_new0(YVirtioSerialPCI, 1);
    virtio_pci_init(&obj->pci, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    // The vdev belongs to the embedded PCI record, so it must not be freed or replaced separately
    // from this object.
    obj->serial.vdev = &obj->pci.vdev;
    // Set after virtio_pci_init, which works on the same record, so that requests reach the serial
    // callback with its own message and interface.
    obj->pci.obj.get_driver = yvirtio_serial_pci_get_driver;
    return &obj->pci.obj;
}

void virtio_serial_register_nodes(void)
{
    static const char *const device_produces[] = {"virtio", "virtio-serial", nullptr};
    static const char *const pci_produces[] = {"pci-device", "virtio", "virtio-serial",
                                               nullptr};
    // Both flavours carry the id vser0, so further options can name the device the same way
    // whichever node is in use. The PCI one also fixes its slot with addr=04.0.
    const YVirtioKindNodes nodes = {
        .device_node = "virtio-serial-device",
        .device_create = virtio_serial_device_create,
        .device_opts = "id=vser0",
        .device_produces = device_produces,
        .pci_node = "virtio-serial-pci",
        .pci_create = virtio_serial_pci_create,
        .pci_opts = "id=vser0,addr=04.0",
        .pci_produces = pci_produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
