/*
 * The virtio device kinds' objects, built by their constructors on the
 * stand-in's devices in-process: what get_driver answers for each kind and
 * form, the lines it prints for names it does not have, the type checks of
 * the PCI forms, and the queues the network kind sets up (3, or 9 with
 * four queue pairs) with the one allocator the kind keeps.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci-pc.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/virtio-mmio.h"
#include "tests/support/inproc-standin.h"

namespace virtio_devices_test {

namespace {

// Address of the MMIO transport that the board's single device is expected to appear in.
constexpr uint64_t MMIO_BASE = 0x0a003e00;
constexpr uint64_t ARM_RAM = 0x40000000;

// Slot 4, function 0 is 4 * 8 = 0x20 and must agree with the addr=04.0 that PcDevice puts on the
// command line. Zero identifiers accept any vendor and device.
YPCIAddress slot4 = {.devfn = 0x20, .vendor_id = 0, .device_id = 0};

/* A PC with one virtio PCI device at 04.0, and its bus. */
class PcDevice {
public:
    // The extra options hold backends such as drives or network peers, which the device refers to
    // by id.
    explicit PcDevice(const std::string &device, const std::string &extra = "")
        : standin_("x86_64", ("-m 64 " + extra + " -device " + device + ",addr=04.0").c_str())
    {
        // The allocator must be ready before the bus is built on it. It covers guest memory from 1
        // MiB up to the 64 MiB the guest has, in 4096-byte pages.
        alloc_init(&alloc_, ALLOC_NO_FLAGS, 1 << 20, 64 << 20, 4096);
        bus_ = ypci_new_pc(standin_.yts(), &alloc_);
    }
    ~PcDevice()
    {
        for (YOSGraphObject *obj : objects_) {
            yos_object_destroy(obj);
        }
        ypci_free_pc(bus_);
        alloc_destroy(&alloc_);
    }
    PcDevice(const PcDevice &) = delete;
    PcDevice &operator=(const PcDevice &) = delete;

    YGuestAllocator *alloc() { return &alloc_; }
    // The returned object stays owned by this class, so callers must not free it. Passing no
    // allocator selects the guest's own.
    YOSGraphObject *create(YOSCreateDriverFunc fn, YGuestAllocator *alloc = nullptr)
    {
        YOSGraphObject *obj = (YOSGraphObject *)fn(bus_, alloc ? alloc : &alloc_, &slot4);
        // The constructors are called directly here, so the hook that releases the object's memory
        // is filled in by hand.
        obj->free = [](YOSGraphObject *o) { g_free(o); };
        objects_.push_back(obj);
        return obj;
    }

private:
    // Declared first so that it is constructed before, and destroyed after, everything that talks
    // to it.
    InprocStandin standin_;
    YGuestAllocator alloc_;
    YPCIBus *bus_;
    std::vector<YOSGraphObject *> objects_;
};

/* An AArch64 virt board with a device in its MMIO slot, started. */
class MmioDevice {
public:
    explicit MmioDevice(const std::string &device, const std::string &extra = "")
        : standin_("aarch64", ("-m 64 " + extra + " -device " + device).c_str())
    {
        alloc_init(&alloc_, ALLOC_NO_FLAGS, ARM_RAM + (1 << 20), ARM_RAM + (64 << 20), 4096);
        // The transport has to be initialised before the device can be started through it. The
        // constructors of the device forms are then given a device that is already started, unlike
        // the PCI forms, which do that in start_hw.
        yvirtio_mmio_init_device(&mmio_, standin_.yts(), MMIO_BASE, 4096);
        yvirtio_start_device(&mmio_.vdev);
    }
    // There is no bus to free: the transport is a plain member, and the objects only point at it.
    ~MmioDevice()
    {
        for (YOSGraphObject *obj : objects_) {
            yos_object_destroy(obj);
        }
        alloc_destroy(&alloc_);
    }
    MmioDevice(const MmioDevice &) = delete;
    MmioDevice &operator=(const MmioDevice &) = delete;

    YVirtioDevice *vdev() { return &mmio_.vdev; }
    YGuestAllocator *alloc() { return &alloc_; }
    // The device forms take the virtio device where the PCI forms take a bus, and they get no
    // address because there is nothing to look up.
    YOSGraphObject *create(YOSCreateDriverFunc fn, YGuestAllocator *alloc = nullptr)
    {
        YOSGraphObject *obj =
            (YOSGraphObject *)fn(&mmio_.vdev, alloc ? alloc : &alloc_, nullptr);
        obj->free = [](YOSGraphObject *o) { g_free(o); };
        objects_.push_back(obj);
        return obj;
    }

private:
    InprocStandin standin_;
    YGuestAllocator alloc_;
    YVirtioMMIODevice mmio_ = {};
    std::vector<YOSGraphObject *> objects_;
};

// One row describes a kind in both its forms, so adding a row extends the PCI, MMIO and
// unknown-name tests together.
struct Kind {
    const char *pci_device;  /* the stand-in's -device for the PCI form */
    const char *mmio_device; /* ... for the device form */
    const char *extra;       /* options the stand-in needs beside it */
    YOSCreateDriverFunc pci_create, device_create;
    const char *interface;
    // The text must contain a "%s" for the requested name, because the death test searches for it
    // and replaces it.
    const char *not_present; /* or none: the assertion alone */
    uint16_t type;
};

// The two block kinds share one device type and differ in interface name and message. The network
// kind is left out, as it has tests of its own below.
const Kind kinds[] = {
    {"virtio-balloon-pci", "virtio-balloon-device", "", virtio_balloon_pci_create,
     virtio_balloon_device_create, "virtio-balloon", YVIRTIO_MSG_NOT_PRESENT_BALLOON,
     VIRTIO_ID_BALLOON},
    {"virtio-blk-pci,drive=drive0", "virtio-blk-device,drive=drive0",
     "-drive if=none,id=drive0,file=/dev/null,format=raw", virtio_blk_pci_create,
     virtio_blk_device_create, "virtio-blk", YVIRTIO_MSG_NOT_PRESENT_BLK, VIRTIO_ID_BLOCK},
    {"vhost-user-blk-pci,chardev=char1", "vhost-user-blk-device", "-chardev null,id=char1",
     vhost_user_blk_pci_create, vhost_user_blk_device_create, "vhost-user-blk",
     YVIRTIO_MSG_NOT_PRESENT_VHOST_USER_BLK, VIRTIO_ID_BLOCK},
    {"virtio-rng-pci", "virtio-rng-device", "", virtio_rng_pci_create, virtio_rng_device_create,
     "virtio-rng", YVIRTIO_MSG_NOT_PRESENT_RNG, VIRTIO_ID_RNG},
    {"virtio-scsi-pci,id=vs0", "virtio-scsi-device,id=vs0", "", virtio_scsi_pci_create,
     virtio_scsi_device_create, "virtio-scsi", YVIRTIO_MSG_NOT_PRESENT_SCSI, VIRTIO_ID_SCSI},
    {"virtio-serial-pci", "virtio-serial-device", "", virtio_serial_pci_create,
     virtio_serial_device_create, "virtio-serial", YVIRTIO_MSG_NOT_PRESENT_SERIAL,
     VIRTIO_ID_CONSOLE},
};

/* "pci-device", the kind's interface, then "virtio", on the PCI form. */
TEST(VirtioDeviceNodes, pci_forms_answer_their_device_interface_and_virtio)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.pci_device);
        PcDevice pc(k.pci_device, k.extra);
        YOSGraphObject *obj = pc.create(k.pci_create);
        // The cast relies on the graph object being at the very start of the PCI device's record.
        YVirtioPCIDevice *pci = (YVirtioPCIDevice *)obj;
        EXPECT_EQ(obj->get_driver(obj, "pci-device"), pci->pdev);
        // The kind's interface answers with its own record, not with the virtio device. The record
        // begins with a pointer to that device, so reading it through a double pointer works for
        // every kind without naming its type.
        YVirtioDevice **record = (YVirtioDevice **)obj->get_driver(obj, k.interface);
        EXPECT_EQ(*record, &pci->vdev);
        EXPECT_EQ(obj->get_driver(obj, "virtio"), &pci->vdev);
        EXPECT_EQ(pci->vdev.device_type, k.type);
        // Starting and tearing down a PCI form is the work of the shared PCI transport, not of the
        // single kinds.
        EXPECT_EQ(obj->start_hw, yvirtio_pci_start_hw);
        EXPECT_EQ(obj->destructor, yvirtio_pci_destructor);
    }
}

TEST(VirtioDeviceNodes, device_forms_answer_the_transports_device)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.mmio_device);
        MmioDevice board(k.mmio_device, k.extra);
        YOSGraphObject *obj = board.create(k.device_create);
        YVirtioDevice **record = (YVirtioDevice **)obj->get_driver(obj, k.interface);
        EXPECT_EQ(*record, board.vdev());
        EXPECT_EQ(obj->get_driver(obj, "virtio"), board.vdev());
        EXPECT_EQ(board.vdev()->device_type, k.type);
        // These objects do not own the transport, and it was started before they existed, so they
        // have no hook for starting or tearing it down.
        EXPECT_EQ(obj->start_hw, nullptr);
        EXPECT_EQ(obj->destructor, nullptr);
    }
}

TEST(VirtioDeviceNodesDeathTest, unknown_names_print_the_kinds_line)
{
    for (const Kind &k : kinds) {
        std::string line = k.not_present;
        // The expected line is the kind's message with the requested name put in. A device form
        // has no PCI device behind it, so even "pci-device" is unknown to it.
        line.replace(line.find("%s"), 2, "pci-device");
        EXPECT_DEATH(
            {
                MmioDevice board(k.mmio_device, k.extra);
                YOSGraphObject *obj = board.create(k.device_create);
                obj->get_driver(obj, "pci-device");
            },
            line + ".*code should not be reached")
            << k.mmio_device;
        line = k.not_present;
        // The PCI form does answer "pci-device", so a name that neither form knows is needed here.
        line.replace(line.find("%s"), 2, "nothing");
        EXPECT_DEATH(
            {
                PcDevice pc(k.pci_device, k.extra);
                YOSGraphObject *obj = pc.create(k.pci_create);
                obj->get_driver(obj, "nothing");
            },
            line + ".*code should not be reached")
            << k.pci_device;
    }
    // The network kind's line says virtio-net-device even when the PCI form was asked.
    EXPECT_DEATH(
        {
            PcDevice pc("virtio-net-pci,netdev=hs0", "-netdev loopback,id=hs0");
            YOSGraphObject *obj = pc.create(virtio_net_pci_create);
            obj->get_driver(obj, "nothing");
        },
        "nothing not present in virtio-net-device\n.*code should not be reached");
    /* GPIO and SCMI fail without a line of their own. */
    EXPECT_DEATH(
        {
            PcDevice pc("vhost-user-gpio-pci,chardev=c", "-chardev null,id=c");
            YOSGraphObject *obj = pc.create(virtio_gpio_pci_create);
            obj->get_driver(obj, "nothing");
        },
        "^[^n]*ERROR:.*code should not be reached");
}

TEST(VirtioDeviceNodesDeathTest, pci_forms_check_the_device_type)
{
    // Each constructor is pointed at an entropy device, which is none of these kinds, and must
    // stop on its type check instead of returning an object.
    struct {
        YOSCreateDriverFunc create;
        const char *message;
    } cases[] = {
        {virtio_blk_pci_create, "interface->vdev->device_type == VIRTIO_ID_BLOCK"},
        {vhost_user_blk_pci_create, "interface->vdev->device_type == VIRTIO_ID_BLOCK"},
        {virtio_net_pci_create, "interface->vdev->device_type == VIRTIO_ID_NET"},
        {virtio_scsi_pci_create, "interface->vdev->device_type == VIRTIO_ID_SCSI"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                PcDevice pc("virtio-rng-pci");
                pc.create(c.create);
            },
            std::string("assertion failed \\(") + c.message + "\\)");
    }
}

/* ---- The network kind's queues --------------------------------------- */

TEST(VirtioNetNode, three_queues_or_two_per_pair_and_the_control_queue)
{
    // Each pair has a receive and a transmit queue, and one control queue is added: 2 * 1 + 1 = 3
    // and 2 * 4 + 1 = 9.
    struct {
        const char *device;
        int queues;
    } cases[] = {{"virtio-net-pci,netdev=hs0", 3},
                 {"virtio-net-pci,netdev=hs0,queue-pairs=4", 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        PcDevice pc(c.device, "-netdev loopback,id=hs0");
        YOSGraphObject *obj = pc.create(virtio_net_pci_create);
        // The queues are created here, so the count and the queue array may be read only
        // afterwards.
        yos_object_start_hw(obj);
        YVirtioNet *net = (YVirtioNet *)obj->get_driver(obj, "virtio-net");
        ASSERT_EQ(net->queue_count, c.queues);
        for (int i = 0; i < net->queue_count; i++) {
            EXPECT_EQ(net->queues[i]->index, i);
            // Neither indirect descriptors nor event indexes may be in use on a queue set up this
            // way.
            EXPECT_FALSE(net->queues[i]->indirect);
            EXPECT_FALSE(net->queues[i]->event);
        }
        // 15 is acknowledge (1), driver (2), driver ok (4) and features ok (8) together, so the
        // handshake ran to its end.
        EXPECT_EQ(net->vdev->bus->get_status(net->vdev), 15);
    }
}

/* The kind keeps one allocator: the one the last constructor was given. */
TEST(VirtioNetNode, objects_share_the_last_constructors_allocator)
{
    MmioDevice board("virtio-net-device,netdev=hs0", "-netdev loopback,id=hs0");
    YGuestAllocator second;
    // This range is the upper half of the board's memory. A queue placed below 32 MiB would show
    // that the first constructor's allocator was used.
    alloc_init(&second, ALLOC_NO_FLAGS, ARM_RAM + (32 << 20), ARM_RAM + (64 << 20), 4096);
    // The objects are built without board.create, because the board would destroy them only after
    // second is gone.
    YOSGraphObject *first =
        (YOSGraphObject *)virtio_net_device_create(board.vdev(), board.alloc(), nullptr);
    first->free = [](YOSGraphObject *o) { g_free(o); };
    YOSGraphObject *other =
        (YOSGraphObject *)virtio_net_device_create(board.vdev(), &second, nullptr);
    // The first object is started although it was built with the board's allocator; its queues
    // must still come from second.
    yos_object_start_hw(first);
    YVirtioNet *net = (YVirtioNet *)first->get_driver(first, "virtio-net");
    for (int i = 0; i < net->queue_count; i++) {
        EXPECT_GE(net->queues[i]->desc, second.start);
        EXPECT_LT(net->queues[i]->desc, second.end);
    }
    // This object was never started and has no queues, so releasing its memory is enough. The
    // started one needs the full destroy, and that must come before second is destroyed, since its
    // queues were allocated there.
    g_free(other);
    yos_object_destroy(first);
    alloc_destroy(&second);
}

} // namespace

} // namespace virtio_devices_test
