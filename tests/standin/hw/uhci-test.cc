/*
 * The stand-in's UHCI controller and "usb-tablet": register defaults and
 * write masks, run/stop against the halted bit, the two resets, and a
 * root-hub port through connect, enable, change-bit clearing and
 * disconnect; then the PCI function and the tablet on a PC board, with
 * the tablet's placement errors and its removal.
 */
#include <gtest/gtest.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/hw/uhci.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"
#include "standin/ymp-server.h"
#include "tests/support/standin-board.h"
#include "tests/support/string-printf.h"

namespace uhci_test {

namespace {

// Checks the controller at two levels. The fixture tests call the register functions straight on a
// controller with no machine around it, using these offsets. The board tests build a machine from
// command-line options, find the controller by its bus name and read the same port registers after
// a tablet comes or goes. Port registers are compared as whole words, so an unexpected bit fails a
// test just as a lost one does.
constexpr unsigned USBCMD = 0x00, USBSTS = 0x02, USBINTR = 0x04, FRNUM = 0x06, FRBASEADD = 0x08,
                   SOFMOD = 0x0C, PORTSC1 = 0x10, PORTSC2 = 0x12;
// CSC and PEC are cleared by writing 1, while PE and PR take the value written. A write that only
// acknowledges a change therefore also disables the port unless it repeats PE.
constexpr uint16_t CCS = 0x0001, CSC = 0x0002, PE = 0x0004, PEC = 0x0008, RSVD = 0x0080,
                   PR = 0x0200;

class Uhci : public testing::Test {
protected:
    // u_ has no initializer, so this must run before any register access. gtest builds a new
    // fixture for each test, so no port or status state carries over.
    void SetUp() override { standin_uhci_init(&u_); }
    uint64_t rd(unsigned off, unsigned size = 2) { return standin_uhci_read(&u_, off, size); }
    // The value comes before the size here, and one-byte SOFMOD and four-byte FRBASEADD need the
    // size spelled out.
    void wr(unsigned off, uint64_t v, unsigned size = 2)
    {
        standin_uhci_write(&u_, off, v, size);
    }

    StandinUhci u_;
    StandinObject device_ = {};
};

TEST_F(Uhci, RegistersResetAndKeepTheirWritableBits)
{
    // The default is not zero, so merely zeroed state would fail here.
    EXPECT_EQ(rd(SOFMOD, 1), 0x40u);
    EXPECT_EQ(rd(PORTSC1), RSVD) << "reserved bit 7 reads 1";
    EXPECT_EQ(rd(PORTSC2), RSVD);
    // Each row writes ones outside the writable bits and expects them dropped, as 0xFFFF to FRNUM
    // leaves the low eleven, 0x07FF. The USBCMD row keeps the run bit and both reset bits clear,
    // since a host controller reset would undo the rows before it.
    static const struct {
        unsigned off, size;
        uint64_t written, read;
    } cases[] = {
        {USBINTR, 2, 0xFFFF, 0x000F},
        {FRNUM, 2, 0xFFFF, 0x07FF},
        {FRBASEADD, 4, 0xFFFFFFFF, 0xFFFFF000},
        {SOFMOD, 1, 0xFF, 0x7F},
        {USBCMD, 2, 0xFF40, 0x0040},
    };
    for (const auto &c : cases) {
        wr(c.off, c.written, c.size);
        EXPECT_EQ(rd(c.off, c.size), c.read) << std::hex << c.off;
    }
    // Relies on the loop's 0xFFFFF000 still being in the register; its low 16 bits are 0xF000.
    EXPECT_EQ(rd(FRBASEADD, 2), 0xF000u) << "a 16-bit read of the low half";
}

TEST_F(Uhci, RunStopDrivesTheHaltedBit)
{
    EXPECT_EQ(rd(USBSTS), 0u);
    wr(USBCMD, 0x0001);
    EXPECT_EQ(rd(USBSTS), 0u);
    wr(USBCMD, 0x0000);
    // The bit rises on the change from run to stop. It read 0 before the first run, and once
    // cleared below it stays 0 although the controller is still stopped.
    EXPECT_EQ(rd(USBSTS), 0x0020u);
    wr(USBSTS, 0x0020);
    EXPECT_EQ(rd(USBSTS), 0u) << "write 1 to clear";
}

TEST_F(Uhci, ResetsRestoreDefaultsAndReportConnectedPortsAnew)
{
    standin_uhci_attach(&u_, 0, &device_);
    // Acknowledges the connect and enables the port, leaving RSVD | PE | CCS. The reset then has
    // something to undo: PE must drop and CSC must come back.
    wr(PORTSC1, CSC | PE);
    wr(SOFMOD, 0x11, 1);
    wr(USBCMD, 0x0002); /* host controller reset: ends by itself */
    EXPECT_EQ(rd(USBCMD), 0u);
    EXPECT_EQ(rd(SOFMOD, 1), 0x40u);
    EXPECT_EQ(rd(PORTSC1), RSVD | CSC | CCS);
    wr(USBCMD, 0x0004); /* global reset: stays until software clears it */
    EXPECT_EQ(rd(USBCMD), 0x0004u);
    wr(USBCMD, 0);
    EXPECT_EQ(rd(USBCMD), 0u);
}

TEST_F(Uhci, PortThroughConnectEnableAndDisconnect)
{
    wr(PORTSC2, PE);
    EXPECT_EQ(rd(PORTSC2), RSVD) << "an empty port stays disabled";
    standin_uhci_attach(&u_, 1, &device_);
    EXPECT_EQ(rd(PORTSC2), RSVD | CSC | CCS);
    EXPECT_EQ(rd(PORTSC1), RSVD) << "the other port saw nothing";
    // CSC is 0 in this write, so the pending connect change survives, and PR reads back for as
    // long as it is held.
    wr(PORTSC2, PR);
    EXPECT_EQ(rd(PORTSC2), RSVD | PR | CSC | CCS);
    wr(PORTSC2, PE | CSC); /* out of reset, enabled, change acknowledged */
    EXPECT_EQ(rd(PORTSC2), RSVD | PE | CCS);
    standin_uhci_detach(&u_, 1);
    // Losing an enabled device raises both change bits and drops PE and CCS: 0x80 | 0x08 | 0x02 =
    // 0x8A.
    EXPECT_EQ(rd(PORTSC2), RSVD | PEC | CSC);
    wr(PORTSC2, PEC | CSC);
    EXPECT_EQ(rd(PORTSC2), RSVD);
    /* Pulled out while disabled: no enable change. */
    standin_uhci_attach(&u_, 1, &device_);
    standin_uhci_detach(&u_, 1);
    EXPECT_EQ(rd(PORTSC2), RSVD | CSC);
}

/* ---- On a board ------------------------------------------------------ */

StandinUhci *uhci_of(Board &b)
{
    // The bus name is the controller's id followed by ".0"; the lookup gives null for any other
    // name tried below.
    return standin_uhci_find_bus(b.machine(), "uhci.0");
}

TEST(UhciBoard, PciFunctionWithItsRegistersInIoBar4)
{
    Board b("x86_64", {"-device", "usb-uhci,id=uhci,addr=05.0"});
    ASSERT_TRUE(b.ok()) << b.error();
    StandinObject *obj = standin_object_find(b.machine(), "/machine/peripheral/uhci");
    StandinPciFunction *fn = standin_pci_function_of(b.machine(), obj);
    ASSERT_NE(fn, nullptr);
    // Slot 5, function 0 packs into one byte as 5 << 3 | 0 = 0x28.
    EXPECT_EQ(fn->devfn, 0x28);
    // Base class 0x0C is serial bus and subclass 0x03 is USB.
    EXPECT_EQ(standin_pci_get_word(fn, STANDIN_PCI_CLASS_DEVICE), 0x0C03);
    EXPECT_EQ(fn->config[0x09], 0x00) << "programming interface: UHCI";
    EXPECT_EQ(fn->bars[STANDIN_UHCI_BAR].kind, STANDIN_PCI_BAR_IO);
    EXPECT_EQ(fn->bars[STANDIN_UHCI_BAR].size, (uint64_t)STANDIN_UHCI_REGS_SIZE);
    EXPECT_EQ(uhci_of(b), (StandinUhci *)fn->opaque);
    EXPECT_EQ(standin_uhci_find_bus(b.machine(), "uhci"), nullptr);
    EXPECT_EQ(standin_uhci_find_bus(b.machine(), "other.0"), nullptr);
}

TEST(UhciBoard, TabletTakesItsPortAndLeavesItOnUnplug)
{
    Board b("x86_64",
            {"-device", "usb-uhci,id=uhci", "-device", "usb-tablet,id=t2,bus=uhci.0,port=2"});
    ASSERT_TRUE(b.ok()) << b.error();
    StandinUhci *u = uhci_of(b);
    ASSERT_NE(u, nullptr);
    // The option counts ports from 1 and the array from 0, so port=2 fills ports[1] and shows in
    // PORTSC2.
    EXPECT_EQ(u->ports[0].device, nullptr);
    EXPECT_EQ(standin_uhci_read(u, PORTSC2, 2), RSVD | CSC | CCS);

    StandinObject *tablet = standin_object_find(b.machine(), "/machine/peripheral/t2");
    ASSERT_NE(tablet, nullptr);
    EXPECT_TRUE(tablet->hotpluggable);
    EXPECT_EQ(standin_device_unplug(b.machine(), tablet, &error_abort), STANDIN_UNPLUG_DONE);
    EXPECT_EQ(standin_object_find(b.machine(), "/machine/peripheral/t2"), nullptr);
    // CSC is still pending from the connect, and PEC stays clear because nothing enabled the port.
    EXPECT_EQ(standin_uhci_read(u, PORTSC2, 2), RSVD | CSC);
    EXPECT_EQ(u->ports[1].device, nullptr);
}

TEST(UhciBoard, TabletPlacementErrors)
{
    // Ports 0 and 3 lie just outside the valid 1 and 2. The last row names a taken port as well as
    // an unknown key, and the key is what gets reported.
    static const struct {
        const char *device;
        std::string error;
    } cases[] = {
        {"usb-tablet,bus=nosuch.0,port=1", string_printf(STANDIN_MSG_USB_NO_BUS, "nosuch.0")},
        {"usb-tablet,port=1", string_printf(STANDIN_MSG_USB_NO_BUS, "")},
        {"usb-tablet,bus=uhci.0", string_printf(STANDIN_MSG_MISSING_KEY, "usb-tablet", "port")},
        {"usb-tablet,bus=uhci.0,port=3", string_printf(STANDIN_MSG_BAD_VALUE, "port", "3")},
        {"usb-tablet,bus=uhci.0,port=0", string_printf(STANDIN_MSG_BAD_VALUE, "port", "0")},
        {"usb-tablet,bus=uhci.0,port=1",
         string_printf(STANDIN_MSG_USB_PORT_TAKEN, 1u, "uhci.0")},
        {"usb-tablet,bus=uhci.0,port=1,speed=full",
         string_printf(STANDIN_MSG_BAD_KEY, "usb-tablet", "speed")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        // The first tablet occupies port 1 so that the taken-port row has something to collide
        // with.
        Board b("x86_64", {"-device", "usb-uhci,id=uhci", "-device",
                           "usb-tablet,bus=uhci.0,port=1", "-device", c.device});
        EXPECT_FALSE(b.ok());
        EXPECT_EQ(b.error(), c.error);
    }
}

/* The machine protocol's view: lines of JSON, one per reply or event. */
struct YmpSession {
    explicit YmpSession(StandinMachine *m)
    {
        // The server is given the address of out, so a session must not be copied or moved while
        // the server lives.
        ymp = standin_ymp_new(m, standin_board_collect, &out);
        standin_ymp_greet(ymp);
        send("{\"execute\": \"ymp_capabilities\"}");
        out.clear();
    }
    // Runs before out is destroyed, so the server goes before the string it writes to.
    ~YmpSession() { standin_ymp_free(ymp); }
    /* Feeds one command; every line it produced. */
    std::vector<std::string> send(const std::string &command)
    {
        out.clear();
        standin_ymp_feed(ymp, command.data(), command.size());
        std::vector<std::string> lines;
        // Splits "a\nb\n" into "a" and "b"; text after the last newline is not returned.
        for (size_t at = 0, eol; (eol = out.find('\n', at)) != std::string::npos;
             at = eol + 1) {
            lines.push_back(out.substr(at, eol - at));
        }
        return lines;
    }
    StandinYmp *ymp;
    std::string out;
};

bool has(const std::string &line, const char *text)
{
    return line.find(text) != std::string::npos;
}

/* Plugged in while the machine runs; "DEVICE_DELETED" follows the unplug's reply. */
TEST(UhciBoard, TabletThroughTheMachineProtocol)
{
    Board b("x86_64", {"-device", "usb-uhci,id=uhci"});
    ASSERT_TRUE(b.ok()) << b.error();
    YmpSession s(b.machine());
    auto lines = s.send("{\"execute\": \"device_add\", \"arguments\": {\"driver\": "
                        "\"usb-tablet\", \"id\": \"usbdev1\", \"port\": \"1\", "
                        "\"bus\": \"uhci.0\"}}");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "\"return\"")) << lines[0];
    EXPECT_EQ(standin_uhci_read(uhci_of(b), PORTSC1, 2), RSVD | CSC | CCS);

    lines = s.send("{\"execute\": \"device_del\", \"arguments\": {\"id\": \"usbdev1\"}}");
    // The unplug completes within the command, so one feed yields both the reply and the event.
    // The assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has(lines[0], "\"return\"")) << lines[0];
    EXPECT_TRUE(has(lines[1], "\"DEVICE_DELETED\"")) << lines[1];
    EXPECT_TRUE(has(lines[1], "\"usbdev1\"")) << lines[1];
    EXPECT_EQ(standin_uhci_read(uhci_of(b), PORTSC1, 2), RSVD | CSC);

    /* The controller itself is built in at start-up only. */
    lines = s.send("{\"execute\": \"device_add\", \"arguments\": {\"driver\": "
                   "\"usb-uhci\", \"id\": \"uhci2\"}}");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "cannot be added while the machine runs")) << lines[0];
}

} // namespace

} // namespace uhci_test
