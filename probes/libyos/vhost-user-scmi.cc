/*
 * The vhost-user SCMI device on the character device "chr-vhost-user-test": the
 * "vhost-user-scmi-device" and "vhost-user-scmi-pci" nodes and their objects (see
 * virtio-devices.h). The device form asks for the MMIO transport's
 * version 2, which a device that exists only from version 1.0 on needs.
 *
 * start_hw negotiates everything the device offers (indirect descriptors
 * and the event index included) and sets up its two queues with the
 * kind's allocator, as the last constructor left it. An unknown interface
 * name fails without a line of its own.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/yos-node-files-internal.h"

#define YSCMI_QUEUES 2

static YGuestAllocator *alloc;

static void yvirtio_scmi_setup(YVhostUserSCMI *interface)
{
    YVirtioDevice *vdev = interface->vdev;
    uint64_t features = yvirtio_get_features(vdev) & ~YVIRTIO_F_BAD_FEATURE;
    yvirtio_set_features(vdev, features);
    interface->queues = g_new0(YVirtQueue *, YSCMI_QUEUES);
    for (int i = 0; i < YSCMI_QUEUES; i++) {
        interface->queues[i] = yvirtqueue_setup(vdev, alloc, i);
    }
    yvirtio_set_driver_ok(vdev);
}

static void yvirtio_scmi_release(YVhostUserSCMI *interface)
{
    for (int i = 0; i < YSCMI_QUEUES; i++) {
        interface->vdev->bus->virtqueue_cleanup(interface->queues[i], alloc);
    }
    g_free(interface->queues);
}

static void *yvirtio_scmi_device_get_driver(void *object, const char *interface)
{
    YVhostUserSCMIDevice *obj = (YVhostUserSCMIDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "vhost-user-scmi", &obj->scmi,
                                   obj->scmi.vdev, nullptr);
}

static void *yvirtio_scmi_pci_get_driver(void *object, const char *interface)
{
    YVhostUserSCMIPCI *obj = (YVhostUserSCMIPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "vhost-user-scmi", &obj->scmi,
                                   obj->scmi.vdev, nullptr);
}

static void yvirtio_scmi_device_start_hw(YOSGraphObject *obj)
{
    yvirtio_scmi_setup(&((YVhostUserSCMIDevice *)obj)->scmi);
}

static void yvirtio_scmi_pci_start_hw(YOSGraphObject *obj)
{
    yvirtio_pci_start_hw(obj);
    yvirtio_scmi_setup(&((YVhostUserSCMIPCI *)obj)->scmi);
}

static void yvirtio_scmi_device_destructor(YOSGraphObject *obj)
{
    yvirtio_scmi_release(&((YVhostUserSCMIDevice *)obj)->scmi);
}

static void yvirtio_scmi_pci_destructor(YOSGraphObject *obj)
{
    yvirtio_scmi_release(&((YVhostUserSCMIPCI *)obj)->scmi);
    yvirtio_pci_destructor(obj);
}

void *virtio_scmi_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *)
{
    YVhostUserSCMIDevice *obj = g_new0(YVhostUserSCMIDevice, 1);
    obj->scmi.vdev = (YVirtioDevice *)virtio_dev;
    alloc = t_alloc;
    obj->obj.get_driver = yvirtio_scmi_device_get_driver;
    obj->obj.start_hw = yvirtio_scmi_device_start_hw;
    obj->obj.destructor = yvirtio_scmi_device_destructor;
    return &obj->obj;
}

void *virtio_scmi_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr)
{
    YVhostUserSCMIPCI *obj = g_new0(YVhostUserSCMIPCI, 1);
    virtio_pci_init(&obj->pci, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    obj->scmi.vdev = &obj->pci.vdev;
    alloc = t_alloc;
    obj->pci.obj.get_driver = yvirtio_scmi_pci_get_driver;
    obj->pci.obj.start_hw = yvirtio_scmi_pci_start_hw;
    obj->pci.obj.destructor = yvirtio_scmi_pci_destructor;
    return &obj->pci.obj;
}

void virtio_scmi_register_nodes(void)
{
    static const char *const produces[] = {"vhost-user-scmi", nullptr};
    const YVirtioKindNodes nodes = {
        .device_node = "vhost-user-scmi-device",
        .device_create = virtio_scmi_device_create,
        .device_opts =
            "id=scmi,chardev=chr-vhost-user-test -global virtio-mmio.force-legacy=false",
        .device_produces = produces,
        .pci_node = "vhost-user-scmi-pci",
        .pci_create = virtio_scmi_pci_create,
        .pci_opts = "id=scmi,addr=04.0,chardev=chr-vhost-user-test",
        .pci_produces = produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
