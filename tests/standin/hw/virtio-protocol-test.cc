/*
 * What the test protocol offers for the stand-in's virtio devices: the
 * per-queue notification count, and the configuration trigger, which
 * changes a block device's capacity or a network device's link after an
 * optional virtual-clock delay and raises the configuration-change
 * interrupt the way each transport does (MMIO interrupt status bit 1, the
 * PCI ISR's bit 1, the MSI-X configuration vector). Also the SCSI
 * controller with the null drive and "scsi-hd" its command-line fragments
 * add, and every virtio device type with the options of its fragments.
 */
#include <gtest/gtest.h>

#include <inttypes.h>
#include <string.h>

#include <string>

#include "standin/board-messages.h"
#include "standin/ytest-server-messages.h"
#include "tests/support/string-printf.h"
#include "tests/support/virtio-mmio-rig.h"
#include "tests/support/virtio-pci-rig.h"

namespace virtio_protocol_test {

namespace {

constexpr uint64_t F_VERSION_1 = 1ull << 32;
// No size is given, so the drive has the null driver's default of 1 GiB, which the capacity check
// further down relies on.
const char *const MEMORY_DRIVE = "id=d0,if=none,file=null-co://,format=raw";

// Builds one protocol line with both numbers in hexadecimal: "writel", 0x1000 and 0 give "writel
// 0x1000 0x0".
std::string mmio_cmd(const char *op, uint64_t addr, uint64_t value)
{
    return string_printf("%s 0x%" PRIx64 " 0x%" PRIx64, op, addr, value);
}

TEST(VirtioProtocol, NotificationCounts)
{
    MmioRig rig("aarch64", {}, "virtio-rng-device");
    ASSERT_TRUE(rig.ok()) << rig.error();
    Board &b = rig.board();
    EXPECT_EQ(b.run("virtio_notifications /machine/peripheral/vd 0"), "OK 0x0");
    // The register is written through the protocol and not through the rig's own notify(), so the
    // count is shown to include accesses made by protocol commands.
    uint64_t notify = rig.m()->family->virt.virtio_mmio_base + VMMIO_R_QUEUE_NOTIFY;
    // The value is the queue index. No queue has been set up, so the count covers notifications as
    // they arrive, whether or not there is work to do.
    EXPECT_EQ(b.run(mmio_cmd("writel", notify, 0)), "OK");
    EXPECT_EQ(b.run(mmio_cmd("writel", notify, 0)), "OK");
    EXPECT_EQ(b.run("virtio_notifications /machine/peripheral/vd 0"), "OK 0x2");
    /* Also by the last part of the path, as other object commands. */
    EXPECT_EQ(b.run("virtio_notifications vd 0"), "OK 0x2");

    // The entropy device has a single queue, so index 1 is out of range and gets the bad-arguments
    // reply.
    EXPECT_EQ(b.run("virtio_notifications /machine/peripheral/vd 1"),
              string_printf(STANDIN_YTEST_BAD_ARGS, "virtio_notifications"));
    EXPECT_EQ(b.run("virtio_notifications /machine/nosuch 0"),
              string_printf(STANDIN_YTEST_NO_VIRTIO, "/machine/nosuch"));
    /* The transport is not a device. */
    EXPECT_EQ(b.run("virtio_notifications /machine/virtio-mmio 0"),
              string_printf(STANDIN_YTEST_NO_VIRTIO, "/machine/virtio-mmio"));
    // The path does name a virtio device, but an entropy device has no configuration to change,
    // hence a reply of its own and not the one for an unknown device.
    EXPECT_EQ(b.run("virtio_config_change /machine/peripheral/vd 1"),
              string_printf(STANDIN_YTEST_NO_CONFIG_CHANGE, "/machine/peripheral/vd"));
}

/* The test-only switch that marks every completion with VIRTQ_USED_F_NO_NOTIFY. */
TEST(VirtioProtocol, NoNotifySwitch)
{
    // Both values are run, so the flag is shown to follow the switch and not to be always set or
    // always clear.
    for (const char *value : {"on", "off"}) {
        std::string device = std::string("virtio-rng-device,ytest-no-notify=") + value;
        // VERSION_1 can be negotiated only on the version 2 register layout, which this global
        // option selects.
        MmioRig rig("aarch64", {"-global", "virtio-mmio.force-legacy=false"}, device);
        ASSERT_TRUE(rig.ok()) << rig.error();
        ASSERT_EQ(rig.negotiate(F_VERSION_1), 0xbu);
        TestVring ring = rig.start_queue(0, 8);
        rig.driver_ok();
        ring.add_chain({{rig.buffers(), 16, true}});
        rig.notify(0);
        ASSERT_EQ(ring.used_idx(), 1);
        // VIRTQ_USED_F_NO_NOTIFY is bit 0 of the used ring's flags. It is read after a completion,
        // because the switch takes effect when the device completes a chain.
        EXPECT_EQ(ring.used_flags(), strcmp(value, "on") == 0 ? 1 : 0) << value;
    }
    Board pci("x86_64", {"-device", "virtio-rng-pci,id=r,ytest-no-notify=on"});
    ASSERT_TRUE(pci.ok()) << pci.error();
    // Only the stored option is checked on PCI; the effect on the ring is covered by the MMIO run
    // above.
    EXPECT_TRUE(standin_virtio_device_find(pci.machine(), "r")->no_notify_switch);
    // The switch takes "on" or "off" only, so a numeric 1 is refused and not read as true.
    Board bad("x86_64", {"-device", "virtio-rng-pci,ytest-no-notify=1"});
    EXPECT_EQ(bad.error(), "'ytest-no-notify 1' is not supported");
}

/* MMIO: after the delay, the capacity changes and InterruptStatus bit 1 is set. */
TEST(VirtioProtocol, ConfigTriggerOverMmio)
{
    MmioRig rig("aarch64", {"-drive", MEMORY_DRIVE}, "virtio-blk-device,drive=d0");
    ASSERT_TRUE(rig.ok()) << rig.error();
    Board &b = rig.board();
    // The arguments are the new capacity in sectors, here 16, and the delay on the virtual clock.
    ASSERT_EQ(b.run("virtio_config_change /machine/peripheral/vd 0x10 1000"), "OK");
    // One step short of the delay: neither the interrupt status nor the capacity may have moved.
    // The last step then shows both changing together.
    EXPECT_EQ(b.run("clock_step 999"), "OK 999");
    EXPECT_EQ(rig.isr(), 0u);
    // The capacity field counts 512-byte sectors, so the 1 GiB drive reads 2^30 / 512 = 0x200000.
    // Only the low 32 bits are read, which is enough for both values used here.
    EXPECT_EQ(rig.config(0, 4), (1u << 30) / 512);
    // The reply carries the clock's absolute time, 999 + 1, not the size of the step.
    EXPECT_EQ(b.run("clock_step 1"), "OK 1000");
    EXPECT_EQ(rig.isr(), 2u);
    EXPECT_TRUE(rig.irq());
    EXPECT_EQ(rig.config(0, 4), 0x10u);
    // A negative delay is refused as a bad argument.
    EXPECT_EQ(b.run(string_printf("virtio_config_change /machine/peripheral/vd 0x10 %s", "-1")),
              string_printf(STANDIN_YTEST_BAD_ARGS, "virtio_config_change"));
}

/* Legacy PCI without MSI-X: the ISR's bit 1, cleared by the read. */
TEST(VirtioProtocol, ConfigTriggerOverLegacyPci)
{
    PciRig rig("virtio-blk-pci,drive=d0,virtio-mode=legacy", "x86_64",
               {"-drive", MEMORY_DRIVE});
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    // Without a delay argument the change is made before the command returns, so the clock need
    // not be stepped.
    EXPECT_EQ(rig.board().run("virtio_config_change vd 0x20"), "OK");
    // With MSI-X off the device configuration starts at 0x14, directly after the common legacy
    // header. Turning MSI-X on would put the vector registers there and move the capacity to 0x18.
    EXPECT_EQ(rig.io(0x14, 4), 0x20u);
    // The first read returns the configuration-change bit and clears it, so the second must give
    // 0.
    EXPECT_EQ(rig.io(0x13, 1), 2u);
    EXPECT_EQ(rig.io(0x13, 1), 0u);
}

/* Modern PCI with MSI-X: the configuration vector's message lands in guest RAM. */
TEST(VirtioProtocol, ConfigTriggerOverMsix)
{
    PciRig rig("virtio-net-pci,netdev=hs0", "x86_64", {"-netdev", "loopback,id=hs0"});
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    ASSERT_EQ(rig.negotiate(F_VERSION_1), 0xb);
    rig.enable_msix();
    // Entry 1 is used for the configuration, which shows that the vector chosen by the driver is
    // honoured and not a fixed entry 0.
    rig.set_msix_entry(1, 0x9000, 0x4242, false);
    rig.set_common(C_MSIX, 1, 2);
    EXPECT_EQ(rig.common(C_MSIX, 2), 1u);
    VirtioCap device = rig.find_cap(4);
    // The link status follows the six bytes of the MAC address in the network device's
    // configuration, hence the offset 6.
    uint64_t status = MODERN_BASE + device.region_offset + 6;
    EXPECT_EQ(standin_mem_read(rig.m(), status, 2), 1u);
    // For a network device the value is the link state, 0 for down, and the change is due 500
    // clock units later.
    EXPECT_EQ(rig.board().run("virtio_config_change vd 0 500"), "OK");
    // The message word is still 0 before the clock moves, so the value found after the step must
    // come from the delayed change.
    EXPECT_EQ(standin_mem_read(rig.m(), 0x9000, 4), 0u);
    EXPECT_EQ(rig.board().run("clock_step 500"), "OK 500");
    EXPECT_EQ(standin_mem_read(rig.m(), 0x9000, 4), 0x4242u);
    EXPECT_EQ(standin_mem_read(rig.m(), status, 2), 0u);
}

/* The SCSI controller takes the null drive and the disk of its command-line fragments. */
TEST(VirtioScsi, FragmentsOfBothForms)
{
    const char *drive = "id=drv0,if=none,file=null-co://,file.read-zeroes=on,format=raw";
    // The bus name is the controller's id followed by ".0", so the disk can attach only to a
    // controller whose id is "vs0".
    const char *disk = "scsi-hd,bus=vs0.0,drive=drv0";
    Board pci("x86_64", {"-drive", drive, "-device", "virtio-scsi-pci,id=vs0,addr=04.0",
                         "-device", disk});
    ASSERT_TRUE(pci.ok()) << pci.error();
    // 0x20 is slot 4, function 0 (4 << 3), as set by "addr=04.0". The device ID is the
    // transitional one, and the subsystem ID on the next line carries the SCSI type, 8.
    EXPECT_EQ(standin_pci_config_read(pci.machine()->pci, 0, 0x20, 2, 2), 0x1004u);
    EXPECT_EQ(standin_pci_config_read(pci.machine()->pci, 0, 0x20, 0x2e, 2), 8u);
    Board mmio("aarch64",
               {"-drive", drive, "-device", "virtio-scsi-device,id=vs0", "-device", disk});
    ASSERT_TRUE(mmio.ok()) << mmio.error();
    // Offset 8 of a virtio MMIO slot is the device ID register, so this reads type 8 straight from
    // the slot the device was placed in.
    EXPECT_EQ(mmio.run("readl 0x0a003e08"), "OK 0x00000008");
    StandinVirtioDevice *dev = standin_virtio_device_find(mmio.machine(), "vs0");
    ASSERT_NE(dev, nullptr);
    // The control queue, the event queue and one request queue.
    EXPECT_EQ(dev->nqueues, 3);

    // In order: no controller at all, a bus id that belongs to a device without a SCSI bus, the
    // controller's id without ".0", a drive that was never defined, and a disk without a drive.
    // The expected text is a std::string because several messages are formatted with the offending
    // name.
    const struct {
        std::vector<const char *> args;
        std::string error;
    } cases[] = {
        {{"-drive", drive, "-device", "scsi-hd,bus=vs0.0,drive=drv0"},
         string_printf(STANDIN_MSG_SCSI_NO_BUS, "vs0.0")},
        {{"-drive", drive, "-device", "virtio-rng-pci,id=vs0", "-device", disk},
         string_printf(STANDIN_MSG_SCSI_NO_BUS, "vs0.0")},
        {{"-drive", drive, "-device", "virtio-scsi-pci,id=vs0", "-device",
          "scsi-hd,bus=vs0,drive=drv0"},
         string_printf(STANDIN_MSG_SCSI_NO_BUS, "vs0")},
        {{"-device", "virtio-scsi-pci,id=vs0", "-device", disk},
         string_printf(STANDIN_MSG_DRIVE_UNKNOWN, "drv0")},
        {{"-drive", drive, "-device", "virtio-scsi-pci,id=vs0", "-device", "scsi-hd,bus=vs0.0"},
         "'scsi-hd': parameter 'drive' is missing"},
    };
    for (const auto &c : cases) {
        Board b("x86_64", c.args);
        EXPECT_FALSE(b.ok()) << c.error;
        // The whole message is compared, so an additional error or a different wording fails as
        // well.
        EXPECT_EQ(b.error(), c.error);
    }
}

} // namespace

namespace {

/*
 * Every device type of the driver library's virtio nodes, with the exact
 * options its command-line fragments carry: the device forms in the
 * AArch64 board's slot, the PCI forms at 04.0 (written "04.0" and "4.0").
 */
TEST(VirtioTypes, FragmentsOfEveryKind)
{
    const char *chardev = "null,id=chr-vhost-user-test";
    const char *drive0 = "id=drive0,if=none,file=null-co://,format=raw";
    const char *drv0 = "id=drv0,if=none,file=null-co://,file.read-zeroes=on,format=raw";
    // The arguments are split around the device: "before" holds the back-end it refers to, and
    // "after" holds what refers to it, such as the disk that needs the controller's bus. The
    // device ID is the virtio type, the same for both forms.
    const struct {
        const char *device_form, *pci_form;
        uint32_t device_id;
        std::vector<const char *> before, after;
    } kinds[] = {
        {"virtio-balloon-device", "virtio-balloon-pci,addr=04.0", 5, {}, {}},
        {"virtio-blk-device,drive=drive0",
         "virtio-blk-pci,id=drv0,drive=drive0,addr=4.0",
         2,
         {"-drive", drive0},
         {}},
        {"vhost-user-blk-device,chardev=chr-vhost-user-test",
         "vhost-user-blk-pci,id=drv0,chardev=chr-vhost-user-test,addr=4.0",
         2,
         {"-chardev", chardev},
         {}},
        {"virtio-net-device,netdev=hs0",
         "virtio-net-pci,netdev=hs0,addr=04.0",
         1,
         {"-netdev", "loopback,id=hs0"},
         {}},
        {"virtio-rng-device", "virtio-rng-pci,addr=04.0", 4, {}, {}},
        {"virtio-scsi-device,id=vs0",
         "virtio-scsi-pci,id=vs0,addr=04.0",
         8,
         {"-drive", drv0},
         {"-device", "scsi-hd,bus=vs0.0,drive=drv0"}},
        {"virtio-serial-device,id=vser0", "virtio-serial-pci,id=vser0,addr=04.0", 3, {}, {}},
        {"vhost-user-gpio-device,id=gpio0,chardev=chr-vhost-user-test",
         "vhost-user-gpio-pci,id=gpio0,addr=04.0,chardev=chr-vhost-user-test",
         41,
         {"-chardev", chardev},
         {}},
        {"vhost-user-scmi-device,id=scmi,chardev=chr-vhost-user-test",
         "vhost-user-scmi-pci,id=scmi,addr=04.0,chardev=chr-vhost-user-test",
         32,
         {"-chardev", chardev},
         {}},
    };
    for (const auto &k : kinds) {
        for (bool pci : {false, true}) {
            // A copy, because the PCI and MMIO runs each append their own arguments to the shared
            // prefix.
            std::vector<const char *> args = k.before;
            args.push_back("-device");
            args.push_back(pci ? k.pci_form : k.device_form);
            args.insert(args.end(), k.after.begin(), k.after.end());
            // Of the types in this table, those above 8 (GPIO 41 and SCMI 32) exist only as modern
            // devices, so their MMIO slot must be switched to version 2. The others are run on the
            // default, legacy layout.
            if (!pci && k.device_id > 8) {
                args.insert(args.end(), {"-global", "virtio-mmio.force-legacy=false"});
            }
            Board b(pci ? "x86_64" : "aarch64", args);
            ASSERT_TRUE(b.ok()) << args[args.size() - 1] << ": " << b.error();
            if (pci) {
                uint32_t id = standin_pci_config_read(b.machine()->pci, 0, 0x20, 2, 2);
                // A modern-only function encodes the type in its device ID, so 0x1069 - 0x1040 =
                // 41 for GPIO. A transitional ID such as 0x1000 lies below 0x1040 and does not
                // give the type, which is then read from the subsystem ID at 0x2e.
                EXPECT_EQ(id >= 0x1040
                              ? id - 0x1040
                              : standin_pci_config_read(b.machine()->pci, 0, 0x20, 0x2e, 2),
                          k.device_id)
                    << k.pci_form;
            } else {
                // The reply is padded to eight hexadecimal digits, so type 41 is expected as "OK
                // 0x00000029".
                EXPECT_EQ(b.run("readl 0x0a003e08"), string_printf("OK 0x%08x", k.device_id))
                    << k.device_form;
            }
        }
    }
}

} // namespace

} // namespace virtio_protocol_test
