/*
 * The USB helpers: the port check's mask, bit by bit, against a recording
 * bus; then a UHCI controller on the stand-in's PC, found and mapped
 * through BAR 4, its ports empty, and a tablet plugged into port 1 and
 * pulled out again through the machine protocol. The helpers' assertions
 * are death tests.
 */
#include <gtest/gtest.h>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-pc.h"
#include "probes/libyos/libyos.h"
#include "probes/libyos/usb.h"
#include "yobject/ydict.h"

namespace usb_test {

namespace {

/* ---- The port check against a recording bus ---------------------------- */

struct RecordingBus {
    YPCIBus bus;
    uint32_t last_addr;
    uint16_t answer;
};

uint16_t recording_readw(YPCIBus *bus, uint32_t addr)
{
    RecordingBus *r = reinterpret_cast<RecordingBus *>(bus);
    r->last_addr = addr;
    return r->answer;
}

class PortCheck : public testing::Test {
protected:
    void SetUp() override
    {
        rec_.bus.pio_readw = recording_readw;
        dev_.bus = &rec_.bus;
        hc_.dev = &dev_;
        hc_.bar = YPCIBar{.addr = 0xC040, .is_io = true};
    }
    RecordingBus rec_{};
    YPCIDevice dev_{};
    YUsbHostController hc_{};
};

TEST_F(PortCheck, ReadsThePortsStatusRegister)
{
    for (int port : {0, 1}) {
        rec_.answer = UHCI_PORT_CCS | UHCI_PORT_RSVD1;
        uhci_port_test(&hc_, port, UHCI_PORT_CCS);
        EXPECT_EQ(rec_.last_addr, 0xC040u + 0x10 + 2 * port);
    }
}

/* One bit off the expected value at a time: only 0x02, 0x08 and 0x80 pass. */
TEST_F(PortCheck, IgnoresTheChangeBitsAndTheReservedBitOnly)
{
    const uint16_t expect = UHCI_PORT_CCS;
    for (int bit = 0; bit < 16; bit++) {
        SCOPED_TRACE(bit);
        rec_.answer = (uint16_t)(expect ^ (1u << bit));
        if ((1u << bit) & 0x8A) {
            uhci_port_test(&hc_, 0, expect);
        } else {
            EXPECT_DEATH(uhci_port_test(&hc_, 0, expect),
                         "\\(value & mask\\) == \\(expect & mask\\)");
        }
    }
}

/* ---- A UHCI controller on the stand-in's PC ----------------------------- */

constexpr uint32_t UHCI_DEVFN = YPCI_DEVFN(5, 0);
constexpr int UHCI_BAR = 4;
constexpr unsigned USBSTS = 0x02, SOFMOD = 0x0C;

YOSState *boot_with_uhci(void)
{
    return ytest_pc_boot("-m 64 -device usb-uhci,id=uhci,addr=05.0");
}

TEST(UhciOnPc, InitMapsBar4AndPortsStartEmpty)
{
    YOSState *ys = boot_with_uhci();
    YUsbHostController hc = {};
    yusb_pci_init_one(ys->pcibus, &hc, UHCI_DEVFN, UHCI_BAR);
    ASSERT_NE(hc.dev, nullptr);
    EXPECT_EQ(hc.dev->devfn, UHCI_DEVFN);
    EXPECT_TRUE(hc.bar.is_io);
    EXPECT_EQ(ypci_io_readb(hc.dev, hc.bar, SOFMOD), 0x40) << "the registers answer";
    ypci_io_writew(hc.dev, hc.bar, 0, 1); /* run, then stop: halted */
    ypci_io_writew(hc.dev, hc.bar, 0, 0);
    EXPECT_EQ(ypci_io_readw(hc.dev, hc.bar, USBSTS), 0x20);
    uhci_port_test(&hc, 0, 0);
    uhci_port_test(&hc, 1, 0);
    uhci_deinit(&hc);
    EXPECT_EQ(hc.dev, nullptr);
    ytest_shutdown(ys);
}

TEST(UhciOnPc, InitAtAnEmptySlotFails)
{
    EXPECT_DEATH(
        {
            YOSState *ys = boot_with_uhci();
            YUsbHostController hc = {};
            yusb_pci_init_one(ys->pcibus, &hc, YPCI_DEVFN(6, 0), UHCI_BAR);
        },
        "hc->dev != NULL");
}

/* The hot-plug callback takes no argument: the controller waits here. */
YUsbHostController *plugged_hc;
YTestState *plugged_yts;
int port_checks;

/* The tablet is there under the id the helper gave it, and port 1 shows it. */
void tablet_is_in_port_1(void)
{
    YDict *rsp =
        ytest_ymp(plugged_yts, "{'execute': 'yom-get', 'arguments': "
                               "{'path': '/machine/peripheral/usbdev1', 'property': 'type'}}");
    EXPECT_STREQ(ydict_get_try_str(rsp, "return"), "usb-tablet");
    yobject_unref(rsp);
    uhci_port_test(plugged_hc, 0, UHCI_PORT_CCS);
    uhci_port_test(plugged_hc, 1, 0);
    port_checks++;
}

TEST(UhciOnPc, TabletHotplugConnectsAndDisconnectsPort1)
{
    YOSState *ys = boot_with_uhci();
    YUsbHostController hc = {};
    yusb_pci_init_one(ys->pcibus, &hc, UHCI_DEVFN, UHCI_BAR);
    plugged_hc = &hc;
    plugged_yts = ys->yts;
    port_checks = 0;
    usb_test_hotplug(ys->yts, "uhci", "1", tablet_is_in_port_1);
    EXPECT_EQ(port_checks, 1);
    uhci_port_test(&hc, 0, 0);
    /* The change bit the masked check ignores says the port saw it all. */
    EXPECT_EQ(ypci_io_readw(hc.dev, hc.bar, 0x10), UHCI_PORT_RSVD1 | UHCI_PORT_CSC);
    /* And again, without a callback: the id is free once more. */
    usb_test_hotplug(ys->yts, "uhci", "1", nullptr);
    uhci_port_test(&hc, 0, 0);
    uhci_deinit(&hc);
    ytest_shutdown(ys);
}

} // namespace

} // namespace usb_test
