/*
 * The virtio PCI transport on the PC board, driven in-process through
 * configuration space, its legacy I/O BAR and its modern memory BAR: the
 * IDs of each mode, the vendor capabilities as built, notification
 * addresses, feature refusal, the legacy header's moving configuration and
 * ISR, MSI-X delivery, bus mastering, the configuration access window and
 * reset.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "standin/hw/pci.h"
#include "standin/hw/virtio.h"
#include "tests/support/virtio-pci-rig.h"
#include "tests/support/virtio-vring.h"

namespace virtio_pci_test {

namespace {

// Bits 0 to 31 and 32 to 63 are reached through separate 32-bit windows, so VERSION_1, bit 32,
// shows up as bit 0 once the select register holds 1. The masks are 64 bits wide so that one value
// can cover both halves.
constexpr uint64_t F_INDIRECT = 1ull << 28, F_EVENT_IDX = 1ull << 29, F_VERSION_1 = 1ull << 32;
constexpr uint64_t MODERN = F_VERSION_1 | F_INDIRECT | F_EVENT_IDX;

TEST(VirtioPci, IdsOfEachMode)
{
    // In the transitional rows the device ID lies below 0x1040 and the subsystem ID carries the
    // virtio type, such as 4 for entropy. In the modern-only rows the type is in the device ID
    // itself (0x1040 + 4 = 0x1044), the subsystem is 0x40 and the revision is 1.
    static const struct {
        const char *device;
        uint16_t device_id, subsystem;
        uint8_t revision;
        // Which BARs the mode leaves in place: the legacy header needs the I/O BAR and the modern
        // regions need the memory BAR, so a transitional device has both.
        bool io_bar, modern_bar;
    } cases[] = {
        {"virtio-rng-pci,id=vd,addr=04.0", 0x1005, 4, 0, true, true},
        {"virtio-rng-pci,id=vd,addr=4.0,virtio-mode=legacy", 0x1005, 4, 0, true, false},
        {"virtio-rng-pci,id=vd,addr=04.0,virtio-mode=modern", 0x1044, 0x40, 1, false, true},
        {"virtio-balloon-pci,id=vd,addr=04.0", 0x1002, 5, 0, true, true},
        {"virtio-net-pci,id=vd,addr=04.0", 0x1000, 1, 0, true, true},
        {"virtio-scsi-pci,id=vd,addr=04.0", 0x1004, 8, 0, true, true},
        {"virtio-serial-pci,id=vd,addr=04.0", 0x1003, 3, 0, true, true},
        {"vhost-user-blk-pci,id=vd,addr=4.0,chardev=c", 0x1001, 2, 0, true, true},
        {"vhost-user-gpio-pci,id=vd,addr=04.0,chardev=c", 0x1040 + 41, 0x40, 1, false, true},
        {"vhost-user-scmi-pci,id=vd,addr=04.0,chardev=c", 0x1040 + 32, 0x40, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        // The argument vector holds a pointer into this string, so it must stay alive and
        // unmodified until the board is built.
        std::string args = c.device;
        std::vector<const char *> argv = {"-device", args.c_str()};
        // Rows that name a chardev get a null one in front of the device. That is enough here,
        // because only configuration space is read and no back-end has to answer.
        if (args.find("chardev=") != std::string::npos) {
            argv.insert(argv.begin(), {"-chardev", "null,id=c"});
        }
        Board b("x86_64", argv);
        ASSERT_TRUE(b.ok()) << b.error();
        StandinPciHost *host = b.machine()->pci;
        // Each row pins the device to slot 4, function 0, so the same function number works for
        // the whole table.
        EXPECT_EQ(standin_pci_config_read(host, 0, DEVFN, 0, 2), 0x1af4u);
        EXPECT_EQ(standin_pci_config_read(host, 0, DEVFN, 2, 2), c.device_id);
        EXPECT_EQ(standin_pci_config_read(host, 0, DEVFN, 0x2e, 2), c.subsystem);
        EXPECT_EQ(standin_pci_config_read(host, 0, DEVFN, 8, 1), c.revision);
        // Bit 0 of a BAR register marks I/O space. An absent BAR reads 0, so this one bit tells
        // both cases apart.
        EXPECT_EQ(standin_pci_config_read(host, 0, DEVFN, 0x10, 4) & 1, c.io_bar ? 1u : 0u);
        // BAR 4 sits at 0x10 + 4 * 4 = 0x20. It is compared only with zero, since the test is
        // about whether the BAR exists and not about its address.
        EXPECT_EQ(standin_pci_config_read(host, 0, DEVFN, 0x20, 4) != 0, c.modern_bar);
    }
    /* GPIO exists only as a modern device; a chardev reference must name a chardev. */
    Board legacy_gpio("x86_64", {"-chardev", "null,id=c", "-device",
                                 "vhost-user-gpio-pci,chardev=c,virtio-mode=legacy"});
    EXPECT_EQ(legacy_gpio.error(), "'virtio-mode legacy' is not supported");
    Board no_chardev("x86_64", {"-device", "vhost-user-gpio-pci,chardev=c"});
    EXPECT_EQ(no_chardev.error(), "no chardev with id 'c'");
}

TEST(VirtioPci, CapabilitiesAsBuilt)
{
    PciRig rig("virtio-rng-pci");
    ASSERT_TRUE(rig.ok()) << rig.error();
    // Keyed by capability type, so that a type listed twice is caught while the map is filled and
    // a missing one by the size check after it.
    std::map<uint8_t, VirtioCap> by_type;
    for (const VirtioCap &c : rig.caps()) {
        EXPECT_FALSE(by_type.count(c.type)) << (int)c.type;
        by_type[c.type] = c;
    }
    ASSERT_EQ(by_type.size(), 5u);
    EXPECT_EQ(by_type[1].bar, 4);
    EXPECT_EQ(by_type[1].length, 0x38u);
    // A plain capability is 16 bytes. Types 2 and 5 are 20, because the notification capability
    // appends its multiplier and the configuration access window appends its data dword.
    EXPECT_EQ(by_type[1].len, 16);
    EXPECT_EQ(by_type[2].len, 20);
    EXPECT_EQ(by_type[2].multiplier, 4u);
    EXPECT_EQ(by_type[3].length, 1u);
    EXPECT_EQ(by_type[5].len, 20);
    // Type 5 is left out of this loop: it describes a window whose BAR and offset the driver
    // writes, not a fixed region.
    for (uint8_t t = 1; t <= 4; t++) {
        EXPECT_EQ(by_type[t].bar, 4) << (int)t;
        EXPECT_EQ(by_type[t].region_offset % 0x1000, 0u) << (int)t;
    }
    /* MSI-X: one vector per queue and one for the configuration. */
    EXPECT_EQ((rig.cfg(rig.fn()->msix.cap + 2, 2) & 0x7ff) + 1, 2u);

    /* The test-only shapes. */
    PciRig omit("virtio-rng-pci,omit-cap=3,double-cap=4,modern-bar=2");
    ASSERT_TRUE(omit.ok()) << omit.error();
    // These options break the one-per-type rule on purpose, so the types are counted here instead
    // of being put in a map, which would hide the duplicate.
    int isr = 0, device = 0;
    for (const VirtioCap &c : omit.caps()) {
        isr += c.type == 3;
        device += c.type == 4;
        // The window capability names no BAR of its own, so moving the modern BAR to 2 does not
        // show in it.
        EXPECT_TRUE(c.type == 5 || c.bar == 2);
    }
    EXPECT_EQ(isr, 0);
    EXPECT_EQ(device, 2);
}

TEST(VirtioPci, NotifyAddressIsOffsetTimesMultiplier)
{
    // With offset 3 and multiplier 4, queue 0 is notified at byte 3 * 4 = 12 of the notification
    // region.
    PciRig rig("virtio-rng-pci,notify-multiplier=4,notify-offsets=3");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    rig.set_common(C_Q_SELECT, 0, 2);
    EXPECT_EQ(rig.common(C_Q_NOFF, 2), 3u);
    VirtioCap n = rig.find_cap(2);
    EXPECT_EQ(n.multiplier, 4u);
    // Byte 8 belongs to offset 2, which no queue has. The value written is queue index 0, so a
    // device that went by the value and ignored the address would count it and fail here.
    standin_mem_write(rig.m(), MODERN_BASE + n.region_offset + 8, 0, 2);
    EXPECT_EQ(rig.dev()->vqs[0].notifications, 0u);
    standin_mem_write(rig.m(), MODERN_BASE + n.region_offset + 12, 0, 2);
    EXPECT_EQ(rig.dev()->vqs[0].notifications, 1u);
}

TEST(VirtioPci, FeaturesOkRefusals)
{
    PciRig rig("virtio-rng-pci");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    // Select 1 exposes feature bits 32 to 63, where VERSION_1 is bit 0, hence the expected value
    // 1.
    rig.set_common(C_DFSELECT, 1, 4);
    EXPECT_EQ(rig.common(C_DF, 4), 1u);
    EXPECT_EQ(rig.common(C_NUMQ, 2), 1u);
    // Bit 5 is not offered by the entropy device. The status stays at 3 (ACKNOWLEDGE 1 + DRIVER
    // 2), while an accepted set adds FEATURES_OK 8 and gives 0xb. The next call on the same rig
    // shows that a refusal does not stick.
    EXPECT_EQ(rig.negotiate(MODERN | 1ull << 5), 3);
    EXPECT_EQ(rig.negotiate(MODERN), 0xb);
    /* A transitional device takes a driver without VERSION_1 ... */
    EXPECT_EQ(rig.negotiate(F_INDIRECT), 0xb);
    /* ... a modern-only one does not. */
    PciRig modern("virtio-rng-pci,virtio-mode=modern");
    ASSERT_TRUE(modern.ok()) << modern.error();
    modern.map();
    EXPECT_EQ(modern.negotiate(F_INDIRECT), 3);
    EXPECT_EQ(modern.negotiate(MODERN), 0xb);
}

TEST(VirtioPci, EntropyWithMsixVectors)
{
    PciRig rig("virtio-rng-pci");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    rig.enable_msix();
    // Vector 0 serves the configuration and vector 1 the queue. Each has its own address and data
    // in guest RAM, so a later read tells which of them fired.
    rig.set_msix_entry(0, 0x50000, 0xc0f, false);
    rig.set_msix_entry(1, 0x50010, 0x1234, false);
    ASSERT_EQ(rig.negotiate(MODERN), 0xb);
    rig.set_common(C_MSIX, 0, 2);
    EXPECT_EQ(rig.common(C_MSIX, 2), 0u);
    rig.set_common(C_Q_SELECT, 0, 2);
    EXPECT_EQ(rig.common(C_Q_SIZE, 2), 256u);
    /* A vector past the table reads back NO_VECTOR. */
    rig.set_common(C_Q_MSIX, 2, 2);
    EXPECT_EQ(rig.common(C_Q_MSIX, 2), 0xffffu);
    // The queue runs with 8 entries although the device allows 256, and its valid vector 1
    // replaces the rejected one.
    TestVring ring = rig.start_queue(0, 8, 1);
    EXPECT_EQ(rig.common(C_Q_MSIX, 2), 1u);

    uint16_t head = ring.add_chain({{0x60000, 64, true}});
    rig.notify(0);
    // The device works inside the notifying write, so the completion is visible as soon as
    // notify() returns and no waiting is needed.
    ASSERT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(ring.used_elem(0), std::make_pair((uint32_t)head, 64u));
    EXPECT_EQ(standin_mem_read(rig.m(), 0x50010, 4), 0x1234u);
    EXPECT_EQ(rig.dev()->vqs[0].notifications, 1u);

    /* A masked vector only sets its pending bit. */
    standin_mem_write(rig.m(), 0x50010, 0, 4);
    // The message word was zeroed just before, since the first completion left 0x1234 there and a
    // stale value would look like a delivered interrupt.
    rig.set_msix_entry(1, 0x50010, 0x1234, true);
    // EVENT_IDX was negotiated, so the device signals only when the used index passes used_event.
    // Setting it to the current index, 1, makes the step from 1 to 2 cross it; otherwise the
    // interrupt could be suppressed and the pending bit would stay clear for the wrong reason.
    ring.set_used_event(ring.used_idx());
    ring.add_chain({{0x60000, 16, true}});
    rig.notify(0);
    EXPECT_EQ(ring.used_idx(), 2);
    EXPECT_EQ(standin_mem_read(rig.m(), 0x50010, 4), 0u);
    EXPECT_TRUE(rig.msix_pending(1));

    /* The configuration vector. */
    standin_virtio_config_changed(rig.dev());
    EXPECT_EQ(standin_mem_read(rig.m(), 0x50000, 4), 0xc0fu);
}

TEST(VirtioPci, NoRingAccessWithoutBusMastering)
{
    PciRig rig("virtio-rng-pci");
    ASSERT_TRUE(rig.ok()) << rig.error();
    // Maps the BARs but leaves bus mastering off. Register writes still reach the device, so
    // negotiation and queue set-up work; only its own access to memory is held back.
    rig.map(false);
    rig.enable_msix();
    rig.set_msix_entry(1, 0x50010, 0x1234, false);
    ASSERT_EQ(rig.negotiate(MODERN), 0xb);
    TestVring ring = rig.start_queue(0, 8, 1);
    ring.add_chain({{0x60000, 64, true}});
    rig.notify(0);
    EXPECT_EQ(ring.used_idx(), 0);
    // Neither the data buffer nor the vector's message word is touched, as an MSI-X message is a
    // memory write by the device too.
    EXPECT_EQ(standin_mem_read(rig.m(), 0x60000, 8), 0u);
    EXPECT_EQ(standin_mem_read(rig.m(), 0x50010, 4), 0u);
    rig.set_master(true);
    // The chain is still in the available ring, so a second notification is enough to have it
    // served. A used index of 1 shows it was completed just once.
    rig.notify(0);
    EXPECT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(standin_mem_read(rig.m(), 0x50010, 4), 0x1234u);
}

TEST(VirtioPci, LegacyHeader)
{
    PciRig rig("virtio-rng-pci,virtio-mode=legacy");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    EXPECT_EQ(rig.io(0x00, 4) & (F_INDIRECT | F_EVENT_IDX), F_INDIRECT | F_EVENT_IDX);
    EXPECT_EQ(rig.io(0x0c, 2), 256u);
    /* The ISR is cleared by reading it. */
    standin_virtio_config_changed(rig.dev());
    EXPECT_EQ(rig.io(0x13, 1), 2u);
    EXPECT_EQ(rig.io(0x13, 1), 0u);
    /* The vectors appear at 0x14 and 0x16 only with MSI-X on. */
    rig.set_io(0x14, 0, 2);
    // Checked in the device's state and not by reading 0x14 back, because with MSI-X off that
    // offset belongs to the device configuration.
    EXPECT_EQ(rig.dev()->config_vector, 0xffff);
    rig.enable_msix();
    rig.set_io(0x14, 0, 2);
    rig.set_io(0x16, 1, 2);
    EXPECT_EQ(rig.io(0x14, 2), 0u);
    EXPECT_EQ(rig.io(0x16, 2), 1u);
    // The table has two entries, so 7 is out of range and replaces the valid vector 1 with
    // NO_VECTOR.
    rig.set_io(0x16, 7, 2);
    EXPECT_EQ(rig.io(0x16, 2), 0xffffu);
    /* An 8-bit write of the queue select is the whole index. */
    rig.set_io(0x0e, 0x0300, 2);
    // The select held 0x0300. Merging only the low byte would leave 0x0300 in place, whereas the
    // expected result is 0.
    rig.set_io(0x0e, 0, 1);
    EXPECT_EQ(rig.io(0x0e, 2), 0u);

    /* A queue through its page frame, used ring 4096-aligned. */
    rig.set_io(0x12, 3, 1);
    rig.set_io(0x04, F_INDIRECT, 4);
    // The register takes a page number: 0x200 * 4096 = 0x200000, the descriptor table's address
    // below.
    rig.set_io(0x08, 0x200, 4);
    EXPECT_EQ(rig.io(0x08, 4), 0x200u);
    rig.set_io(0x12, 7, 1);
    // The table takes 16 * 256 = 0x1000 bytes, so the available ring starts at 0x201000. It is 6 +
    // 2 * 256 = 518 bytes long and ends at 0x201206, which rounds up to 0x202000 for the used
    // ring.
    uint64_t desc = 0x200000, avail = desc + 16 * 256;
    TestVring ring(rig.m(), desc, avail, (avail + 6 + 2 * 256 + 4095) / 4096 * 4096, 256);
    EXPECT_EQ(rig.dev()->vqs[0].used, ring.used());
    uint16_t head = ring.add_chain({{0x60000, 32, true}});
    rig.set_io(0x10, 0, 2);
    ASSERT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(ring.used_elem(0), std::make_pair((uint32_t)head, 32u));
}

TEST(VirtioPci, ConfigurationAccessWindow)
{
    PciRig rig("virtio-rng-pci");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    VirtioCap w = rig.find_cap(5);
    VirtioCap common = rig.find_cap(1);
    // Within the capability, byte 4 is the BAR, 8 the offset, 12 the length and 16 the data. All
    // of the first three must be set before the data dword is touched, because that access is what
    // goes through to the BAR.
    rig.set_cfg(w.offset + 4, 4, 1);
    rig.set_cfg(w.offset + 8, common.region_offset + C_DFSELECT, 4);
    rig.set_cfg(w.offset + 12, 4, 4);
    // Writing the data dword stores 1 in the feature select register. The window is then moved to
    // the feature register, with BAR and length kept, to read the result.
    rig.set_cfg(w.offset + 16, 1, 4);
    rig.set_cfg(w.offset + 8, common.region_offset + C_DF, 4);
    EXPECT_EQ(rig.cfg(w.offset + 16, 4), 1u); /* VERSION_1, bit 32 */
    /* A window onto another BAR reads nothing. */
    rig.set_cfg(w.offset + 4, 0, 1);
    rig.set_cfg(w.offset + 16, 0, 4);
    EXPECT_EQ(rig.cfg(w.offset + 16, 4), 0u);
}

TEST(VirtioPci, ResetClearsEverything)
{
    PciRig rig("virtio-rng-pci");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    rig.enable_msix();
    ASSERT_EQ(rig.negotiate(MODERN), 0xb);
    rig.set_common(C_MSIX, 0, 2);
    // Gives the queue a size, a vector and ring addresses that differ from the reset values, so
    // that the checks below can notice a field that was not cleared.
    rig.start_queue(0, 8, 1);
    standin_virtio_config_changed(rig.dev());
    // Writing 0 to the status register is how a driver resets the device.
    rig.set_common(C_STATUS, 0, 1);
    EXPECT_EQ(rig.common(C_STATUS, 1), 0u);
    EXPECT_EQ(rig.common(C_MSIX, 2), 0xffffu);
    EXPECT_EQ(rig.isr(), 0);
    // VERSION_1 was accepted in the high half, so that is the half to look at for a leftover.
    rig.set_common(C_GFSELECT, 1, 4);
    EXPECT_EQ(rig.common(C_GF, 4), 0u);
    rig.set_common(C_Q_SELECT, 0, 2);
    EXPECT_EQ(rig.common(C_Q_ENABLE, 2), 0u);
    // Back to the device's maximum from the 8 that the driver had chosen.
    EXPECT_EQ(rig.common(C_Q_SIZE, 2), 256u);
    EXPECT_EQ(rig.common(C_Q_MSIX, 2), 0xffffu);
    EXPECT_EQ(rig.common(C_Q_DESC, 4), 0u);
    EXPECT_EQ(rig.common(C_Q_USED, 4), 0u);
}

} // namespace

} // namespace virtio_pci_test
