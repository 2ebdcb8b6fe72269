/*
 * The stand-in's e1000e and igb controllers and its socket network
 * back-end, driven through the machine's buses on a PC board: identity and
 * MSI-X, reset and link, transmit with each descriptor format reaching the
 * test's end of the socket in its framing, receive with write-back and
 * interrupt routing, igb's address filter and PHY delay, and queues that
 * stop instead of reaching outside guest RAM.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standin/board-messages.h"
#include "standin/hw/pci.h"
#include "standin/machine.h"
#include "tests/support/standin-board.h"
#include "tests/support/string-printf.h"

namespace intel_nic_test {

namespace {

// Acts as a small guest driver for the two network controllers: it places their BARs, starts them,
// fills descriptor rings in guest RAM and moves the tail registers. The other end of a socket pair
// plays the network, with each frame preceded by its length. Transmission finishes inside the tail
// write, while received frames are picked up when the machine's clock is advanced or a receive
// buffer is supplied. The tests then check descriptors, buffers and MSI-X pending bits.
constexpr uint64_t REGS = 0xe0000000;
// Lies directly behind the 0x20000 bytes of the register BAR, so the two windows do not overlap.
constexpr uint64_t MSIX = 0xe0020000;
constexpr uint64_t TX_RING = 0x100000;
constexpr uint64_t RX_RING = 0x101000;
constexpr uint64_t TX_BUF = 0x110000;
constexpr uint64_t RX_BUF = 0x120000;
// At 16 bytes a descriptor this makes 256 slots, and the transmit ring ends exactly where the
// receive ring begins.
constexpr uint32_t RING_BYTES = 4096;

// Values are byte offsets into the register BAR. The names ending in _IGB are the igb's own places
// for the queue tails.
enum Reg : uint32_t {
    CTRL = 0x0,
    STATUS = 0x8,
    MDIC = 0x20,
    ICR = 0xc0,
    IMS = 0xd0,
    IVAR = 0xe4,
    RCTL = 0x100,
    TCTL = 0x400,
    EIMS = 0x1524,
    GPIE = 0x1514,
    IVAR0 = 0x1700,
    RDBAL = 0x2800,
    RDLEN = 0x2808,
    RDH = 0x2810,
    RDT = 0x2818,
    TDBAL = 0x3800,
    TDLEN = 0x3808,
    TDH = 0x3810,
    TDT = 0x3818,
    RFCTL = 0x5008,
    RAL0 = 0x5400,
    RAH0 = 0x5404,
    SRRCTL0 = 0xc00c,
    RDT_IGB = 0xc018,
    TDT_IGB = 0xe018,
};

std::vector<uint8_t> test_frame(size_t len, const uint8_t (&dest)[6], uint8_t seed)
{
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) {
        // Six address bytes, then a sequence that depends on the seed, so that frames with
        // different seeds can be told apart.
        f[i] = i < 6 ? dest[i] : (uint8_t)(seed + i * 7);
    }
    return f;
}

constexpr uint8_t OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// Differs from OWN_MAC in the last byte only, so an address filter that stopped comparing early
// would let it through.
constexpr uint8_t OTHER_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};

/* A PC with one controller at 04.0 on "hs0", its BARs placed and decoding. */
class Nic {
public:
    explicit Nic(const char *model, const char *extra = "")
    {
        int sv[2];
        // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peer_ = sv[0];
        // The back-end receives its end of the pair by descriptor number and closes it with the
        // machine, so the destructor closes only peer_.
        netdev_ = string_printf("socket,id=hs0,fd=%d", sv[1]);
        device_ = string_printf("%s,netdev=hs0,addr=04.0%s", model, extra);
        board_ = new Board("x86_64", {"-netdev", netdev_.c_str(), "-device", device_.c_str()});
        EXPECT_TRUE(board_->ok()) << board_->error();
        m_ = board_->machine();
        cfg_write(STANDIN_PCI_BAR0, REGS, 4);
        // Each BAR register takes 4 bytes, so 12 bytes past BAR 0 is BAR 3, which holds the MSI-X
        // structures.
        cfg_write(STANDIN_PCI_BAR0 + 12, MSIX, 4);
        cfg_write(STANDIN_PCI_COMMAND, STANDIN_PCI_COMMAND_MEMORY | STANDIN_PCI_COMMAND_MASTER,
                  2);
    }
    ~Nic()
    {
        // The board goes first, while the test's end of the socket is still open and the option
        // strings it was given pointers to still exist.
        delete board_;
        close(peer_);
    }

    uint32_t cfg_read(uint32_t off, unsigned size)
    {
        return standin_pci_config_read(m_->pci, 0, DEVFN, off, size);
    }
    void cfg_write(uint32_t off, uint32_t v, unsigned size)
    {
        standin_pci_config_write(m_->pci, 0, DEVFN, off, v, size);
    }
    StandinPciFunction *fn() { return m_->pci->root.functions[DEVFN]; }
    void enable_msix()
    {
        // Only the enable bit is set. The tests leave the vector table unprogrammed and recognise
        // an interrupt by its pending bit.
        cfg_write(fn()->msix.cap + STANDIN_PCI_MSIX_FLAGS, STANDIN_PCI_MSIX_ENABLE, 2);
    }
    bool pending(unsigned vector)
    {
        // The pending bits start 0x2000 into the MSI-X BAR, one per vector. The shift is done
        // before the mask, so vector 1 is read from bit 1.
        return standin_mem_read(m_, MSIX + 0x2000, 8) >> vector & 1;
    }

    uint32_t rd(uint32_t reg) { return standin_mem_read(m_, REGS + reg, 4); }
    void wr(uint32_t reg, uint32_t v) { standin_mem_write(m_, REGS + reg, v, 4); }
    // Moves the machine's clock by a relative amount. Delays such as link negotiation run on this
    // clock, so a test skips 900 ms without waiting for it.
    void step(int64_t ns) { standin_clock_advance_to(m_, m_->clock_ns + ns); }

    void put_desc(uint64_t at, uint64_t addr, uint32_t w2, uint32_t w3)
    {
        // A descriptor is 16 bytes: a 64-bit buffer address and two 32-bit words. The device
        // writes its status back over the same memory, so a slot has to be filled again before
        // reuse.
        standin_mem_write(m_, at, addr, 8);
        standin_mem_write(m_, at + 8, w2, 4);
        standin_mem_write(m_, at + 12, w3, 4);
    }
    void rings(uint32_t tx_base_reg, uint32_t rx_base_reg)
    {
        // Every queue has the same layout from its base register: high half at 4, length at 8,
        // head at 0x10, tail at 0x18. That lets one routine serve both controllers. Head equal to
        // tail means an empty ring, so nothing is sent or received yet.
        wr(tx_base_reg, TX_RING);
        wr(tx_base_reg + 4, 0);
        wr(tx_base_reg + 8, RING_BYTES);
        wr(tx_base_reg + 0x18, 0);
        wr(tx_base_reg + 0x10, 0);
        wr(rx_base_reg, RX_RING);
        wr(rx_base_reg + 4, 0);
        wr(rx_base_reg + 8, RING_BYTES);
        wr(rx_base_reg + 0x18, 0);
        wr(rx_base_reg + 0x10, 0);
    }

    /* One frame from the controller, read from the test's end of the socket. */
    std::vector<uint8_t> peer_receive()
    {
        uint8_t h[4];
        // The header is read without waiting, so a frame that was not sent fails the test at once
        // instead of hanging it.
        if (recv(peer_, h, 4, MSG_DONTWAIT) != 4) {
            ADD_FAILURE() << "no frame from the controller";
            return {};
        }
        // The length is big-endian: 1514 arrives as 00 00 05 EA.
        size_t len = (size_t)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
        std::vector<uint8_t> f(len);
        EXPECT_EQ(recv(peer_, f.data(), len, MSG_WAITALL), (ssize_t)len);
        return f;
    }
    bool peer_has_nothing()
    {
        uint8_t b;
        // A byte that is there gets consumed, which would break the framing for a later
        // peer_receive(), so call this only where no frame is expected.
        return recv(peer_, &b, 1, MSG_DONTWAIT) < 0;
    }
    void peer_send(const std::vector<uint8_t> &f)
    {
        uint8_t h[4] = {(uint8_t)(f.size() >> 24), (uint8_t)(f.size() >> 16),
                        (uint8_t)(f.size() >> 8), (uint8_t)f.size()};
        // This only queues the frame in the socket. The controller takes it later, when the test
        // advances the clock or hands over a receive buffer.
        ASSERT_EQ(send(peer_, h, 4, 0), 4);
        ASSERT_EQ(send(peer_, f.data(), f.size(), 0), (ssize_t)f.size());
    }
    std::vector<uint8_t> guest_bytes(uint64_t at, size_t len)
    {
        std::vector<uint8_t> b(len);
        standin_mem_rw(m_, at, b.data(), len, false);
        return b;
    }

    // Slot 4, function 0, matching addr=04.0: 4 << 3 is 0x20.
    static constexpr uint8_t DEVFN = 0x20;
    StandinMachine *m_ = nullptr;

private:
    Board *board_ = nullptr;
    int peer_ = -1;
    std::string netdev_, device_;
};

/* The e1000e's start sequence, as a guest driver runs it. */
void e1000e_start(Nic &n)
{
    // Reset comes first because it clears registers such as RCTL; anything programmed earlier
    // would be lost. The 0x40 bit, which brings up the link, survives it.
    n.wr(CTRL, n.rd(CTRL) | 0x04000040);
    n.enable_msix();
    // The digit 8 marks receive queue 0 as valid on vector 0, and the 9 marks transmit queue 0 as
    // valid on vector 1. The tests' pending() checks depend on this assignment.
    n.wr(IVAR, 0x80000908);
    // Both directions stay off until the rings are in place, so the controller cannot act on
    // half-written ring registers.
    n.wr(RCTL, 0);
    n.wr(TCTL, 0);
    n.rings(TDBAL, RDBAL);
    n.wr(TCTL, 2);
    n.wr(RFCTL, 0x8000);
    // Besides enabling reception, this accepts frames for any address, so the e1000e tests can
    // send to OTHER_MAC.
    n.wr(RCTL, 0x1a);
    n.wr(IMS, 0xffffffff);
}

// Differs from the e1000e sequence in needing PHY negotiation, the igb's own queue registers and a
// station address. Passing false for step returns with negotiation still running and the link not
// yet up.
void igb_start(Nic &n, bool step = true)
{
    n.wr(CTRL, n.rd(CTRL) | 0x04000040);
    n.wr(MDIC, 0x04201200);
    if (step) {
        // 900 ms is the total after which the autonegotiation test finds the link up.
        n.step(900000000);
    }
    n.enable_msix();
    // One byte per direction: 0x80 is receive queue 0 on vector 0, 0x81 is transmit queue 0 on
    // vector 1, with the top bit marking each as valid.
    n.wr(IVAR0, 0x8180);
    n.wr(RCTL, 0);
    n.wr(TCTL, 0);
    n.rings(0xe000, 0xc000);
    n.wr(TCTL, 2);
    // The address is stored low byte first: this word holds 52 54 00 12, and the low half of the
    // next holds 34 56, which together are OWN_MAC. The top bit of the next word makes the entry
    // valid.
    n.wr(RAL0, 0x12005452);
    n.wr(RAH0, 0x80045634);
    n.wr(SRRCTL0, 0x02000000);
    n.wr(RFCTL, 0x8000);
    // Enables reception without the accept-all bits used for the e1000e, so the address filter
    // decides what gets through.
    n.wr(RCTL, 2);
    n.wr(GPIE, 0x10);
    n.wr(IMS, 0xffffffff);
    n.wr(EIMS, 0xffffffff);
}

TEST(StandinIntelNic, identity_bars_and_msix)
{
    static const struct {
        const char *model;
        uint16_t device;
        uint16_t vectors;
    } cases[] = {{"e1000e", 0x10d3, 5}, {"igb", 0x10c9, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        Nic n(c.model);
        EXPECT_EQ(n.cfg_read(STANDIN_PCI_VENDOR_ID, 2), 0x8086u);
        EXPECT_EQ(n.cfg_read(STANDIN_PCI_DEVICE_ID, 2), c.device);
        EXPECT_EQ(n.cfg_read(STANDIN_PCI_CLASS_DEVICE, 2), 0x0200u);
        StandinPciFunction *fn = n.fn();
        ASSERT_NE(fn->msix.cap, 0);
        // The capability stores the table size less one in its low 11 bits, so five vectors read
        // as 4.
        EXPECT_EQ((n.cfg_read(fn->msix.cap + 2, 2) & 0x7ff) + 1, c.vectors);
        EXPECT_EQ(n.cfg_read(fn->msix.cap + 4, 4), 3u); /* BAR 3, offset 0 */
        // The low three bits select the BAR and the rest is the offset: 0x2003 is BAR 3 at 0x2000,
        // where pending() reads.
        EXPECT_EQ(n.cfg_read(fn->msix.cap + 8, 4), 0x2003u);
        EXPECT_EQ(fn->bars[0].size, 0x20000u);
        EXPECT_EQ(fn->bars[2].kind, STANDIN_PCI_BAR_IO);
    }
}

TEST(StandinIntelNic, e1000e_reset_keeps_slu_and_reports_the_link_at_once)
{
    Nic n("e1000e");
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0u);
    // Gives RCTL a non-zero value first, so that reading zero after the reset proves the reset
    // cleared it.
    n.wr(RCTL, 0x1a);
    n.wr(CTRL, 0x04000040);
    EXPECT_EQ(n.rd(CTRL), 0x40u); /* the reset bit clears itself */
    EXPECT_EQ(n.rd(RCTL), 0u);
    EXPECT_EQ(n.rd(STATUS) & 0x202, 0x202u);
    // The same reset without the 0x40 bit takes the link down again.
    n.wr(CTRL, 0x04000000);
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0u);
}

TEST(StandinIntelNic, e1000e_transmits_legacy_and_extended_descriptors)
{
    Nic n("e1000e");
    e1000e_start(n);
    const size_t lengths[] = {60, 1514};
    for (int ext = 0; ext < 2; ext++) {
        for (size_t len : lengths) {
            SCOPED_TRACE(string_printf("extended %d, %zu bytes", ext, len));
            // The seed changes with length and form, so a frame left in the buffer or socket by an
            // earlier round would not match.
            auto frame = test_frame(len, OTHER_MAC, (uint8_t)len + ext);
            standin_mem_rw(n.m_, TX_BUF, frame.data(), len, true);
            // The ring is not restarted between rounds; each frame uses the next slot, so the four
            // rounds fill slots 0 to 3.
            uint32_t tail = n.rd(TDT);
            uint64_t at = TX_RING + tail * 16;
            /* EOP | RS, and for the extended form DEXT with the data type. */
            uint32_t w2 =
                ext ? (uint32_t)len | 1u << 20 | 0x29u << 24 : (uint32_t)len | 0x09u << 24;
            n.put_desc(at, TX_BUF, w2, 0);
            n.wr(TDT, tail + 1);
            EXPECT_EQ(standin_mem_read(n.m_, at + 12, 1) & 1,
                      1u); /* DD before the write returns */
            EXPECT_EQ(n.rd(TDH), tail + 1);
            EXPECT_EQ(n.peer_receive(), frame);
            EXPECT_TRUE(n.pending(1)); /* IVAR: transmit queue 0 on vector 1 */
            EXPECT_FALSE(n.pending(0));
            EXPECT_NE(n.rd(ICR) & 0x1, 0u);
        }
    }
}

TEST(StandinIntelNic, e1000e_frame_across_descriptors_and_context_descriptor)
{
    Nic n("e1000e");
    e1000e_start(n);
    auto frame = test_frame(100, OTHER_MAC, 3);
    standin_mem_rw(n.m_, TX_BUF, frame.data(), 100, true);
    // A context descriptor carries no frame data but still takes a slot, so the frame starts in
    // slot 1 and the tail is 3.
    n.put_desc(TX_RING, 0, 0x20u << 24, 0);                           /* context */
    n.put_desc(TX_RING + 16, TX_BUF, 40 | 1u << 20 | 0x20u << 24, 0); /* no EOP */
    // The first 40 bytes are held until this descriptor adds the last 60 and ends the frame. The
    // peer must see one frame of 100 bytes, not two.
    n.put_desc(TX_RING + 32, TX_BUF + 40, 60 | 1u << 20 | 0x29u << 24, 0);
    n.wr(TDT, 3);
    EXPECT_EQ(n.peer_receive(), frame);
    EXPECT_TRUE(n.peer_has_nothing());
}

TEST(StandinIntelNic, e1000e_receives_into_extended_descriptors)
{
    Nic n("e1000e");
    e1000e_start(n);
    n.put_desc(RX_RING, RX_BUF, 0, 0);
    // Moving the tail to 1 gives the controller slot 0, since the slots from head up to the tail
    // belong to it.
    n.wr(RDT, 1);
    auto frame = test_frame(1514, OTHER_MAC, 9); /* unicast promiscuous */
    n.peer_send(frame);
    EXPECT_FALSE(n.pending(0));
    // Advances in 10 µs steps, at most 10 ms in all, and stops as soon as the receive vector is
    // pending.
    for (int i = 0; i < 1000 && !n.pending(0); i++) {
        n.step(10000);
    }
    EXPECT_TRUE(n.pending(0));
    EXPECT_EQ(n.guest_bytes(RX_BUF, frame.size()), frame);
    EXPECT_EQ(standin_mem_read(n.m_, RX_RING + 8, 4) & 3, 3u); /* DD, EOP */
    // The write-back reports the length of the frame itself, with no checksum bytes added.
    EXPECT_EQ(standin_mem_read(n.m_, RX_RING + 12, 2), 1514u);
    EXPECT_EQ(n.rd(RDH), 1u);
}

TEST(StandinIntelNic, a_frame_waits_for_a_receive_buffer)
{
    Nic n("e1000e");
    e1000e_start(n);
    auto frame = test_frame(60, OTHER_MAC, 1);
    n.peer_send(frame);
    // Head and tail are both 0, so there is no buffer. The frame must neither be dropped nor raise
    // the interrupt.
    n.step(10000);
    EXPECT_FALSE(n.pending(0));
    n.put_desc(RX_RING, RX_BUF, 0, 0);
    n.wr(RDT, 1);
    // No clock step is needed: handing over the buffer delivers the waiting frame within the
    // register write.
    EXPECT_TRUE(n.pending(0));
    EXPECT_EQ(n.guest_bytes(RX_BUF, 60), frame);
}

TEST(StandinIntelNic, igb_link_comes_up_after_autonegotiation)
{
    Nic n("igb");
    n.wr(CTRL, 0x04000040);
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0u); /* SLU alone brings no link */
    n.wr(MDIC, 0x04201200);
    EXPECT_NE(n.rd(MDIC) & 0x10000000, 0u);
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0u);
    // The link is checked after 100 ms and again after 900 ms in total, so the delay may be
    // anything between the two.
    n.step(100000000);
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0u);
    n.step(800000000);
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0x2u);
    n.wr(MDIC, 0x08210000); /* read PHY status */
    EXPECT_EQ(n.rd(MDIC) & 0x24, 0x24u);
    // Compared with the earlier write, the PHY number, which starts at bit 21, is 2 instead of 1.
    // The answer is the error bit 0x40000000.
    n.wr(MDIC, 0x04401200); /* PHY 2 is not there */
    EXPECT_NE(n.rd(MDIC) & 0x40000000, 0u);
}

TEST(StandinIntelNic, igb_transmits_advanced_descriptors_through_both_tails)
{
    Nic n("igb");
    igb_start(n);
    EXPECT_EQ(n.rd(STATUS) & 0x2, 0x2u);
    const size_t lengths[] = {60, 1514};
    const uint32_t tails[] = {TDT, TDT_IGB};
    for (uint32_t tail_reg : tails) {
        for (size_t len : lengths) {
            SCOPED_TRACE(string_printf("tail 0x%x, %zu bytes", tail_reg, len));
            auto frame = test_frame(len, OTHER_MAC, (uint8_t)len);
            standin_mem_rw(n.m_, TX_BUF, frame.data(), len, true);
            // Both registers name the same tail, so the second pair of frames carries on at slot 2
            // when read through the other address.
            uint32_t tail = n.rd(tail_reg);
            uint64_t at = TX_RING + tail * 16;
            // The advanced form also wants the payload length from bit 14 of the last word: 60
            // becomes 0xf0000. Its low bits stay zero, so the done bit checked below must come
            // from the device.
            n.put_desc(at, TX_BUF, (uint32_t)len | 3u << 20 | 0x2bu << 24, (uint32_t)len << 14);
            n.wr(tail_reg, tail + 1);
            EXPECT_EQ(standin_mem_read(n.m_, at + 12, 1) & 1, 1u);
            EXPECT_EQ(n.peer_receive(), frame);
            EXPECT_TRUE(n.pending(1)); /* IVAR0: transmit queue 0 on vector 1 */
        }
    }
}

TEST(StandinIntelNic, igb_receives_only_its_own_unicast_address)
{
    Nic n("igb");
    igb_start(n);
    n.put_desc(RX_RING, RX_BUF, 0, 0);
    n.wr(RDT_IGB, 1);
    // The foreign frame is sent first. Had it been accepted, it would have taken the only buffer
    // and the content check would fail.
    n.peer_send(test_frame(60, OTHER_MAC, 1));
    auto mine = test_frame(60, OWN_MAC, 2);
    n.peer_send(mine);
    for (int i = 0; i < 1000 && !n.pending(0); i++) {
        n.step(10000);
    }
    ASSERT_TRUE(n.pending(0));
    EXPECT_EQ(n.guest_bytes(RX_BUF, 60), mine);
    EXPECT_EQ(standin_mem_read(n.m_, RX_RING + 8, 4) & 3, 3u);
    EXPECT_EQ(standin_mem_read(n.m_, RX_RING + 12, 2), 60u);
    EXPECT_EQ(n.rd(RDH), 1u);
}

TEST(StandinIntelNic, unusable_rings_stop_their_queue)
{
    // Each case spoils one register of a ring that otherwise works and has a valid frame in slot
    // 0, so a frame at the peer would mean the bad value was not noticed. The smallest block is
    // 128 bytes, or 8 descriptors, which makes 0x7f one byte too short.
    static const struct {
        const char *what;
        uint32_t reg, value;
    } cases[] = {
        {"length 0", TDLEN, 0},
        {"length below a descriptor block", TDLEN, 0x7f},
        {"tail past the end", TDLEN, 128},
        {"ring outside RAM", TDBAL, 0xfffff000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Nic n("e1000e");
        e1000e_start(n);
        auto frame = test_frame(60, OTHER_MAC, 1);
        standin_mem_rw(n.m_, TX_BUF, frame.data(), 60, true);
        n.put_desc(TX_RING, TX_BUF, 60 | 0x09u << 24, 0);
        n.wr(c.reg, c.value);
        n.wr(TDT, 9); /* 9 lies past a 128-byte ring of 8 */
        EXPECT_EQ(n.rd(TDH), 0u);
        EXPECT_TRUE(n.peer_has_nothing());
    }
}

TEST(StandinIntelNic, buffers_outside_ram_are_not_touched)
{
    Nic n("e1000e");
    e1000e_start(n);
    n.put_desc(TX_RING, 0xf0000000, 60 | 0x09u << 24, 0);
    n.wr(TDT, 1);
    // The descriptor is still reported done though its frame is dropped, so a driver waiting for
    // it does not hang.
    EXPECT_EQ(standin_mem_read(n.m_, TX_RING + 12, 1) & 1, 1u);
    EXPECT_TRUE(n.peer_has_nothing());

    // The receive side gets the same treatment: the slot is completed with an error bit and length
    // 0.
    n.put_desc(RX_RING, 0xfffffffffffff000ull, 0, 0);
    n.wr(RDT, 1);
    n.peer_send(test_frame(60, OTHER_MAC, 1));
    for (int i = 0; i < 1000 && !n.pending(0); i++) {
        n.step(10000);
    }
    ASSERT_TRUE(n.pending(0));
    EXPECT_EQ(standin_mem_read(n.m_, RX_RING + 8, 4), 0x80000003u); /* DD, EOP, RXE */
    EXPECT_EQ(standin_mem_read(n.m_, RX_RING + 12, 2), 0u);
}

TEST(StandinIntelNic, no_dma_without_bus_mastering)
{
    Nic n("e1000e");
    e1000e_start(n);
    // Memory decoding stays on, so the registers still answer and only the controller's own access
    // to RAM is cut off.
    n.cfg_write(STANDIN_PCI_COMMAND, STANDIN_PCI_COMMAND_MEMORY, 2);
    n.put_desc(TX_RING, TX_BUF, 60 | 0x09u << 24, 0);
    n.wr(TDT, 1);
    EXPECT_EQ(n.rd(TDH), 0u);
    EXPECT_EQ(standin_mem_read(n.m_, TX_RING + 12, 1), 0u);
}

TEST(StandinIntelNic, test_switch_makes_tdlen_read_zero)
{
    Nic n("e1000e", ",ytest-tdlen-zero=on");
    n.wr(TDLEN, 4096);
    EXPECT_EQ(n.rd(TDLEN), 0u);
    // The receive length shows that the switch affects the one register and not ring lengths in
    // general.
    n.wr(RDLEN, 4096);
    EXPECT_EQ(n.rd(RDLEN), 4096u);
}

/* The test protocol's bulk accesses reach a register a byte at a time. */
TEST(StandinIntelNic, byte_accesses_gather_into_whole_registers)
{
    Nic n("e1000e");
    const uint8_t len[4] = {0x00, 0x10, 0x00, 0x00};
    standin_mem_rw(n.m_, REGS + TDLEN, (void *)len, 2, true);
    EXPECT_EQ(n.rd(TDLEN), 0u); /* half a register is not written */
    standin_mem_rw(n.m_, REGS + TDLEN, (void *)len, 4, true);
    EXPECT_EQ(n.rd(TDLEN), 0x1000u);
    n.wr(0xc8, 0x80); /* ICS: a cause to read back */
    uint8_t icr[4];
    // Four byte reads must be served from one read of the register, because reading ICR clears it.
    // The 32-bit read afterwards finds it empty.
    standin_mem_rw(n.m_, REGS + ICR, icr, 4, false);
    EXPECT_EQ(icr[0], 0x80); /* read once: the clearing read does not lose bytes */
    EXPECT_EQ(n.rd(ICR), 0u);
}

TEST(StandinIntelNic, netdev_options)
{
    static const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"-netdev", "tap,id=hs0,fd=3"}, "'-netdev tap,id=hs0,fd=3' is not supported"},
        {{"-netdev", "socket,id=hs0"}, "'-netdev': parameter 'fd' is missing"},
        {{"-netdev", "socket,id=hs0,fd=x"}, "'-netdev socket,id=hs0,fd=x' is not supported"},
        {{"-netdev", "socket,id=hs0,fd=999"},
         "netdev 'hs0': descriptor 999 is not a stream socket"},
        {{"-device", "e1000e,netdev=nope"}, "no netdev with id 'nope'"},
        {{"-device", "igb,speed=1"}, "'igb': unexpected parameter 'speed'"},
    };
    // The whole message is compared, so rewording an error in the board code means changing this
    // table too.
    for (const auto &c : cases) {
        Board b("x86_64", c.args);
        EXPECT_FALSE(b.ok());
        EXPECT_EQ(b.error(), c.error);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string a = string_printf("socket,id=a,fd=%d", sv[1]);
    // Both back-ends are given the same descriptor number; the second must be refused, since two
    // owners would each close it.
    std::string b = string_printf("socket,id=b,fd=%d", sv[1]);
    {
        // The inner scope destroys the board before the check below, which expects close() to fail
        // because the descriptor is already closed.
        Board twice("x86_64", {"-netdev", a.c_str(), "-netdev", b.c_str()});
        EXPECT_FALSE(twice.ok());
        EXPECT_EQ(twice.error(),
                  string_printf("netdev 'b': descriptor %d belongs to another netdev", sv[1]));
    }
    /* The first back-end owned the descriptor and closed it with its machine. */
    EXPECT_EQ(close(sv[1]), -1);
    close(sv[0]);
}

} // namespace

} // namespace intel_nic_test
