/*
 * The network device on the back-end "hs0": the "virtio-net-device" and
 * "virtio-net-pci" nodes and their objects (see virtio-devices.h).
 *
 * start_hw negotiates everything the device offers except indirect
 * descriptors and the event index, and sets up the receive and transmit
 * queue of each pair and the control queue. The allocator of the queues
 * is the kind's, as the last constructor left it.
 */
#include <glib.h>

#include "probes/libyos/virtio-devices-internal.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"

// Takes a virtio network device from construction to running queues and back, once for a plain
// virtio device and once for a PCI function. A constructor fills in the object's hooks and stores
// the allocator in this variable. start_hw then runs the shared setup, and the destructor hands
// the queues back through the bus. Both constructors write the variable, and setup and release
// read it from here, not from the object.
static YGuestAllocator *alloc;

void virtio_net_setup(YVirtioNet *interface)
{
    YVirtioDevice *vdev = interface->vdev;
    uint64_t features = yvirtio_get_features(vdev);
    uint64_t wanted = features & ~((1ull << VIRTIO_RING_F_INDIRECT_DESC) |
                                   (1ull << VIRTIO_RING_F_EVENT_IDX) | YVIRTIO_F_BAD_FEATURE);
    // Must come before the queues: the PCI queue setup reads the accepted features back to decide
    // whether a queue uses indirect descriptors and the event index.
    yvirtio_set_features(vdev, wanted);

    // With two pairs the count is 2 * 2 + 1 = 5: queues 0 to 3 are the receive and transmit queues
    // and 4 is the control queue. Without the feature the pair count is not read, and one pair
    // plus control gives 3.
    if (features & (1ull << VIRTIO_NET_F_MQ)) {
        interface->queue_count =
            2 * yvirtio_config_readw(vdev, YVIRTIO_NET_CONFIG_MAX_PAIRS) + 1;
    } else {
        interface->queue_count = 3;
    }
    interface->queues = g_new0(YVirtQueue *, interface->queue_count);
    for (int i = 0; i < interface->queue_count; i++) {
        interface->queues[i] = yvirtqueue_setup(vdev, alloc, i);
    }
    // Comes last, because from here on the device may use the queues.
    yvirtio_set_driver_ok(vdev);
}

static void yvirtio_net_release(YVirtioNet *interface)
{
    for (int i = 0; i < interface->queue_count; i++) {
        interface->vdev->bus->virtqueue_cleanup(interface->queues[i], alloc);
    }
    g_free(interface->queues);
}

static void *yvirtio_net_device_get_driver(void *object, const char *interface)
{
    YVirtioNetDevice *obj = (YVirtioNetDevice *)object;
    return yvirtio_kind_get_driver(interface, nullptr, "virtio-net", &obj->net, obj->net.vdev,
                                   YVIRTIO_MSG_NOT_PRESENT_NET);
}

static void *yvirtio_net_pci_get_driver(void *object, const char *interface)
{
    YVirtioNetPCI *obj = (YVirtioNetPCI *)object;
    return yvirtio_kind_get_driver(interface, obj->pci.pdev, "virtio-net", &obj->net,
                                   obj->net.vdev, YVIRTIO_MSG_NOT_PRESENT_NET);
}

static void yvirtio_net_device_start_hw(YOSGraphObject *obj)
{
    virtio_net_setup(&((YVirtioNetDevice *)obj)->net);
}

static void yvirtio_net_pci_start_hw(YOSGraphObject *obj)
{
    // Enables the function and maps its BAR, which the register accesses of the setup below go
    // through.
    yvirtio_pci_start_hw(obj);
    virtio_net_setup(&((YVirtioNetPCI *)obj)->net);
}

static void yvirtio_net_device_destructor(YOSGraphObject *obj)
{
    yvirtio_net_release(&((YVirtioNetDevice *)obj)->net);
}

static void yvirtio_net_pci_destructor(YOSGraphObject *obj)
{
    // The queues go first, while the function handle that the base destructor frees still exists.
    yvirtio_net_release(&((YVirtioNetPCI *)obj)->net);
    yvirtio_pci_destructor(obj);
}

void *virtio_net_device_create(void *virtio_dev, YGuestAllocator *t_alloc, void *)
{
    YVirtioNetDevice *obj = g_new0(YVirtioNetDevice, 1);
    obj->net.vdev = (YVirtioDevice *)virtio_dev;
    alloc = t_alloc;
    obj->obj.get_driver = yvirtio_net_device_get_driver;
    obj->obj.start_hw = yvirtio_net_device_start_hw;
    obj->obj.destructor = yvirtio_net_device_destructor;
    return &obj->obj;
}

void *virtio_net_pci_create(void *pci_bus, YGuestAllocator *t_alloc, void *addr)
{
    YVirtioNetPCI *obj = g_new0(YVirtioNetPCI, 1);
    YVirtioPCIDevice *dev = &obj->pci;
    // Sets device_type and installs default hooks, so both the type check and the three hook
    // assignments below have to follow it.
    virtio_pci_init(dev, (YPCIBus *)pci_bus, (YPCIAddress *)addr);
    YVirtioNet *interface = &obj->net;
    interface->vdev = &dev->vdev;
    alloc = t_alloc;
    g_assert_cmpint(interface->vdev->device_type, ==, VIRTIO_ID_NET);
    dev->obj.destructor = yvirtio_net_pci_destructor;
    dev->obj.start_hw = yvirtio_net_pci_start_hw;
    dev->obj.get_driver = yvirtio_net_pci_get_driver;
    return &dev->obj;
}

void virtio_net_register_nodes(void)
{
    // Static, so the list outlives this call, while the structure pointing to it does not.
    static const char *const produces[] = {"virtio-net", nullptr};
    const YVirtioKindNodes nodes = {
        .device_node = "virtio-net-device",
        .device_create = virtio_net_device_create,
        .device_opts = "netdev=hs0",
        .device_produces = produces,
        .pci_node = "virtio-net-pci",
        .pci_create = virtio_net_pci_create,
        .pci_opts = "netdev=hs0,addr=04.0",
        .pci_produces = produces,
        .before_cmd_line = nullptr,
        .after_cmd_line = nullptr,
    };
    yvirtio_register_kind(&nodes);
}
