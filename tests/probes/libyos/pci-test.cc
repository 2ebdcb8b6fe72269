/*
 * The host-independent PCI library against the stand-in's PC: BAR sizing
 * and placement, the accessors of mapped BARs, MSI-X, discovery, the
 * capability walk and the numbering of buses behind bridges. Every case
 * boots a PC guest with the stand-in's test device or bridge; the
 * library's assertions are death tests that boot inside the dying child.
 */
#include <gtest/gtest.h>
#include <linux/pci_regs.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-pc.h"
#include "probes/libyos/pci.h"

namespace pci_test {

namespace {

// The leading space lets testdev() strings be joined one after another and appended straight to
// the "-m 64" of PcGuest, so an argument added by hand must begin with a space too.
constexpr char TESTDEV[] = " -device ytest-pci-device";
constexpr uint16_t TESTDEV_VENDOR = 0x5954;
constexpr uint16_t TESTDEV_DEVICE = 0x0001;
// Offset in the BAR that also holds the MSI-X table. Writing a vector number there as 16 bits
// makes the device raise that vector.
constexpr uint32_t DOORBELL = 0x40;

/* A PC guest with the devices the arguments add. */
class PcGuest {
public:
    // The arguments pass through "%s", so a percent sign in them is not taken as a format
    // directive.
    explicit PcGuest(const std::string &args) { ys_ = ytest_pc_boot("-m 64%s", args.c_str()); }
    // The guest is shut down in this body, before devices_ is destroyed. The device records
    // outlive it briefly, which works because their deleter only releases memory and does not
    // reach the bus.
    ~PcGuest() { ytest_shutdown(ys_); }
    // A copy would shut the same guest down twice and free its devices twice.
    PcGuest(const PcGuest &) = delete;
    PcGuest &operator=(const PcGuest &) = delete;

    YPCIBus *bus() const { return ys_->pcibus; }
    YTestState *yts() const { return ys_->yts; }
    YGuestAllocator *alloc() const { return &ys_->alloc; }

    /* The function at slot.fn of bus 0, freed with the guest. */
    YPCIDevice *device(int slot, int fn = 0)
    {
        // EXPECT is used because ASSERT cannot return from a function with a result. An absent
        // function therefore fails the test but still hands null to the caller; the null entry in
        // devices_ is skipped when the vector is destroyed.
        YPCIDevice *dev = ypci_device_find(bus(), YPCI_DEVFN(slot, fn));
        EXPECT_NE(dev, nullptr) << slot << "." << fn;
        devices_.emplace_back(dev);
        return dev;
    }

private:
    struct Free {
        void operator()(YPCIDevice *dev) const { g_free(dev); }
    };
    YOSState *ys_;
    std::vector<std::unique_ptr<YPCIDevice, Free>> devices_;
};

// Props follow a comma, so they must not be empty. Results can be added together to give a guest
// several devices, each with its own addr.
std::string testdev(const std::string &props)
{
    return std::string(TESTDEV) + "," + props;
}

/* ---- BARs ----------------------------------------------------------- */

TEST(PciBars, memory_and_io_bars_are_placed_in_the_pc_windows)
{
    // Memory BARs are handed out upwards from 0xE0000000 and I/O BARs from 0xC000. Two 4096-byte
    // BARs thus land at 0xE0000000 and 0xE0001000.
    PcGuest g(testdev("addr=04.0,bar0=mem:4096,bar1=mem:4096,bar2=io:32"));
    YPCIDevice *dev = g.device(4);
    uint64_t size = 0;

    YPCIBar first = ypci_iomap(dev, 0, &size);
    EXPECT_EQ(first.addr, 0xE0000000u);
    EXPECT_FALSE(first.is_io);
    EXPECT_EQ(size, 4096u);
    YPCIBar second = ypci_iomap(dev, 1, nullptr);
    EXPECT_EQ(second.addr, 0xE0001000u);

    // The token carries the bare port address 0xC000, while the register reads 0xC001 because bit
    // 0 of a BAR marks I/O space.
    YPCIBar io = ypci_iomap(dev, 2, &size);
    EXPECT_EQ(io.addr, 0xC000u);
    EXPECT_TRUE(io.is_io);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(ypci_config_readl(dev, PCI_BASE_ADDRESS_2), 0xC001u);

    /* Mapping again takes fresh space; the register follows. */
    YPCIBar again = ypci_iomap(dev, 0, nullptr);
    // The third 4096-byte allocation starts at 0xE0000000 + 2 * 0x1000. The token in first is
    // stale from here on, since the device now answers at the new address.
    EXPECT_EQ(again.addr, 0xE0002000u);
    EXPECT_EQ(ypci_config_readl(dev, PCI_BASE_ADDRESS_0), 0xE0002000u);
    ypci_iounmap(dev, again);
}

TEST(PciBars, a_64_bit_bar_is_placed_through_its_low_register)
{
    PcGuest g(testdev("addr=04.0,bar0=mem64-pf:0x4000"));
    YPCIDevice *dev = g.device(4);
    EXPECT_EQ(ypci_config_readl(dev, PCI_BASE_ADDRESS_0), 0xCu); /* 64-bit, prefetchable */
    YPCIBar bar = ypci_iomap(dev, 0, nullptr);
    EXPECT_EQ(bar.addr, 0xE0000000u);
    // The low four bits are read-only type bits: 4 for a 64-bit BAR plus 8 for prefetchable gives
    // 0xC, which stays in place below the address. The next register is the upper half of the same
    // BAR and remains 0, as the address lies below 4 GiB.
    EXPECT_EQ(ypci_config_readl(dev, PCI_BASE_ADDRESS_0), 0xE000000Cu);
    EXPECT_EQ(ypci_config_readl(dev, PCI_BASE_ADDRESS_1), 0u);
    ypci_device_enable(dev);
    // The write and the read back show that the device really decodes at the address, beyond the
    // register merely holding it.
    ypci_io_writel(dev, bar, 8, 0x11223344);
    EXPECT_EQ(ypci_io_readl(dev, bar, 8), 0x11223344u);
}

TEST(PciBars, every_accessor_width_reaches_the_registers)
{
    PcGuest g(testdev("addr=04.0,bar0=mem:4096,bar1=io:64"));
    YPCIDevice *dev = g.device(4);
    ypci_device_enable(dev);
    // Both BARs are mapped while the list is built, before the first pass of the loop. The same
    // accessors must then work on either kind, choosing memory or port access from the token.
    for (YPCIBar bar : {ypci_iomap(dev, 0, nullptr), ypci_iomap(dev, 1, nullptr)}) {
        SCOPED_TRACE(bar.is_io ? "I/O BAR" : "memory BAR");
        // In little-endian order byte n holds n + 1. So byte 3 is 0x04, the word at 2 is made of
        // 0x03 and 0x04 and reads 0x0403, and the long at 4 reads 0x08070605.
        ypci_io_writeq(dev, bar, 0, 0x0807060504030201ULL);
        EXPECT_EQ(ypci_io_readb(dev, bar, 3), 0x04);
        EXPECT_EQ(ypci_io_readw(dev, bar, 2), 0x0403);
        EXPECT_EQ(ypci_io_readl(dev, bar, 4), 0x08070605u);
        EXPECT_EQ(ypci_io_readq(dev, bar, 0), 0x0807060504030201ULL);
        // Byte 9 is left unwritten and must read 0. The quadword at 8 is then, from the top,
        // ddeeff00 from offset 12, bbcc from offset 10, 00, and aa.
        ypci_io_writeb(dev, bar, 8, 0xaa);
        ypci_io_writew(dev, bar, 10, 0xbbcc);
        ypci_io_writel(dev, bar, 12, 0xddeeff00);
        EXPECT_EQ(ypci_io_readq(dev, bar, 8), 0xddeeff00bbcc00aaULL);
    }
    /* Block transfers go to memory BARs. */
    YPCIBar mem = ypci_iomap(dev, 0, nullptr);
    // Five bytes are not a multiple of 2, 4 or 8, so the transfer cannot be made of wider accesses
    // alone. Offset 16 keeps clear of the registers written in the loop.
    const uint8_t out[5] = {9, 8, 7, 6, 5};
    uint8_t in[5] = {};
    ypci_memwrite(dev, mem, 16, out, sizeof(out));
    ypci_memread(dev, mem, 16, in, sizeof(in));
    EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
}

TEST(PciBars, a_bar_does_not_decode_before_the_device_is_enabled)
{
    PcGuest g(testdev("addr=04.0,bar0=mem:4096,bar1=io:32"));
    YPCIDevice *dev = g.device(4);
    YPCIBar mem = ypci_iomap(dev, 0, nullptr);
    YPCIBar io = ypci_iomap(dev, 1, nullptr);
    // Mapping only assigns an address; the command register still keeps the device from decoding
    // it. Reads that no device claims return all ones, for memory and ports alike.
    ypci_io_writel(dev, mem, 0, 0x12345678);
    EXPECT_EQ(ypci_io_readl(dev, mem, 0), 0xffffffffu);
    EXPECT_EQ(ypci_io_readl(dev, io, 0), 0xffffffffu);

    ypci_device_enable(dev);
    // The low three bits of the command register are I/O decoding, memory decoding and bus
    // mastering; enabling the device must set all of them.
    EXPECT_EQ(ypci_config_readw(dev, PCI_COMMAND) & 7, 7);
    EXPECT_EQ(ypci_io_readl(dev, mem, 0), 0u); /* the write before went nowhere */
    ypci_io_writel(dev, io, 0, 0x12345678);
    EXPECT_EQ(ypci_io_readl(dev, io, 0), 0x12345678u);
}

TEST(PciBarsDeathTest, bad_bars_and_an_exhausted_window_fail)
{
    // The lambdas capture nothing, so they convert to plain function pointers. The messages are
    // regular expressions, hence the escaped parentheses and operators. BAR 3 is not configured on
    // its device, and 6 is one past the last valid BAR number.
    static const struct {
        const char *props;
        void (*run)(YPCIDevice *dev);
        const char *message;
    } cases[] = {
        {"addr=04.0,bar0=mem:4096", [](YPCIDevice *dev) { ypci_iomap(dev, 3, nullptr); },
         "assertion failed: \\(addr\\)"},
        {"addr=04.0,bar0=mem:4096", [](YPCIDevice *dev) { ypci_iomap(dev, 6, nullptr); },
         "assertion failed: \\(barno >= 0 && barno <= 5\\)"},
        {"addr=04.0,bar0=io:256",
         [](YPCIDevice *dev) {
             /* 64 mappings fill [0xc000, 0x10000); the next one does not fit. */
             for (int i = 0; i < 65; i++) {
                 // 64 * 256 is 0x4000, the whole window. The 64th mapping occupies 0xff00 to
                 // 0x10000 and still passes because the limit check uses <=; the 65th would end at
                 // 0x10100.
                 ypci_iomap(dev, 0, nullptr);
             }
         },
         "assertion failed: \\(loc \\+ size <= bus->pio_limit\\)"},
        {"addr=04.0,bar0=io:32",
         [](YPCIDevice *dev) {
             uint8_t buf[4];
             ypci_memread(dev, ypci_iomap(dev, 0, nullptr), 0, buf, sizeof(buf));
         },
         "assertion failed: \\(!token.is_io\\)"},
    };
    // The statement runs in a child process, so the guest is booted there and the parent has none
    // to clean up. The abort skips the destructor of PcGuest.
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                PcGuest g(testdev(c.props));
                c.run(g.device(4));
            },
            c.message)
            << c.props;
    }
}

/* ---- MSI-X ---------------------------------------------------------- */

uint64_t msix_entry(YPCIDevice *dev, uint16_t entry)
{
    // The result is an offset into the table BAR, not an address. It is valid only after
    // ypci_msix_enable has filled in the table fields. With 16 bytes an entry and a table at
    // 0x800, entry 33 lies at 0x800 + 0x210 = 0xa10. The entry number is not checked against the
    // table size.
    return dev->msix_table_off + entry * PCI_MSIX_ENTRY_SIZE;
}

/* Points entry at addr with data. */
void msix_program(YPCIDevice *dev, uint16_t entry, uint64_t addr, uint32_t data)
{
    // The 64-bit address is split over two registers. The vector control word is left alone, so an
    // entry that is masked stays masked while its address and data are only partly written.
    uint64_t at = msix_entry(dev, entry);
    ypci_io_writel(dev, dev->msix_table_bar, at + PCI_MSIX_ENTRY_LOWER_ADDR, addr);
    ypci_io_writel(dev, dev->msix_table_bar, at + PCI_MSIX_ENTRY_UPPER_ADDR, addr >> 32);
    ypci_io_writel(dev, dev->msix_table_bar, at + PCI_MSIX_ENTRY_DATA, data);
}

void msix_unmask(YPCIDevice *dev, uint16_t entry)
{
    // Zero clears the mask bit of this entry. If the vector is already pending and the function
    // mask is off, this write is also what sends the message.
    ypci_io_writel(dev, dev->msix_table_bar,
                   msix_entry(dev, entry) + PCI_MSIX_ENTRY_VECTOR_CTRL, 0);
}

TEST(PciMsix, a_masked_vector_is_pending_until_unmasked)
{
    // 64 entries of 16 bytes take 0x400 bytes, so a table at 0x800 ends exactly where the pending
    // bits begin at 0xc00.
    PcGuest g(testdev("addr=04.0,msix=64"));
    YPCIDevice *dev = g.device(4);
    ypci_device_enable(dev);
    ypci_msix_enable(dev);
    /* Table and pending bits share BAR 0, which is mapped once. */
    EXPECT_EQ(g.bus()->mmio_alloc_ptr, 0xE0001000u);
    EXPECT_EQ(dev->msix_pba_bar.addr, dev->msix_table_bar.addr);
    EXPECT_EQ(dev->msix_table_off, 0x800u);
    EXPECT_EQ(dev->msix_pba_off, 0xc00u);
    EXPECT_EQ(ypci_msix_table_size(dev), 64);

    // These four bytes of guest memory stand in for an interrupt controller: a delivered message
    // shows up as its data word written here.
    uint64_t target = guest_alloc(g.alloc(), 4);
    msix_program(dev, 33, target, 0xcafe0033);
    EXPECT_TRUE(ypci_msix_masked(dev, 33));
    ypci_io_writew(dev, dev->msix_table_bar, DOORBELL, 33);
    EXPECT_TRUE(ypci_msix_pending(dev, 33));
    // Pending bits are packed one per vector. Vector 33 is bit 1 of the second 32-bit word, so the
    // word at offset 4 reads 0x2.
    EXPECT_EQ(ypci_io_readl(dev, dev->msix_pba_bar, dev->msix_pba_off + 4), 0x2u);
    EXPECT_FALSE(ypci_msix_pending(dev, 32));
    EXPECT_EQ(ytest_readl(g.yts(), target), 0u);

    msix_unmask(dev, 33);
    EXPECT_FALSE(ypci_msix_masked(dev, 33));
    EXPECT_EQ(ytest_readl(g.yts(), target), 0xcafe0033u);
    EXPECT_FALSE(ypci_msix_pending(dev, 33));

    /* An unmasked vector goes at once, unless bus mastering is off. */
    ytest_writel(g.yts(), target, 0);
    ypci_io_writew(dev, dev->msix_table_bar, DOORBELL, 33);
    EXPECT_EQ(ytest_readl(g.yts(), target), 0xcafe0033u);
    ytest_writel(g.yts(), target, 0);
    // This drops the bus master bit, without which the device cannot write its message to memory.
    // Memory decoding must stay on, or the doorbell write itself would not arrive.
    ypci_config_writew(dev, PCI_COMMAND, PCI_COMMAND_MEMORY);
    ypci_io_writew(dev, dev->msix_table_bar, DOORBELL, 33);
    EXPECT_EQ(ytest_readl(g.yts(), target), 0u);
    ypci_msix_disable(dev);
    EXPECT_FALSE(dev->msix_enabled);
}

TEST(PciMsix, the_function_mask_masks_every_entry)
{
    PcGuest g(testdev("addr=04.0,msix=8"));
    YPCIDevice *dev = g.device(4);
    ypci_device_enable(dev);
    ypci_msix_enable(dev);
    uint64_t target = guest_alloc(g.alloc(), 4);
    msix_program(dev, 5, target, 0x55);
    // Each entry's own mask is cleared first, so that whatever the later checks find masked can
    // only be masked by the function-wide bit.
    for (uint16_t e = 0; e < 8; e++) {
        msix_unmask(dev, e);
    }
    uint8_t cap = ypci_find_capability(dev, PCI_CAP_ID_MSIX, 0);
    // The control word is kept with its enable bit set. Adding MASKALL to it leaves MSI-X enabled,
    // and writing the saved value back lifts only the mask, which releases the message held for
    // vector 5.
    uint16_t control = ypci_config_readw(dev, cap + PCI_MSIX_FLAGS);
    ypci_config_writew(dev, cap + PCI_MSIX_FLAGS, control | PCI_MSIX_FLAGS_MASKALL);
    for (uint16_t e = 0; e < 8; e++) {
        EXPECT_TRUE(ypci_msix_masked(dev, e)) << e;
    }
    ypci_io_writew(dev, dev->msix_table_bar, DOORBELL, 5);
    EXPECT_TRUE(ypci_msix_pending(dev, 5));
    EXPECT_EQ(ytest_readl(g.yts(), target), 0u);
    ypci_config_writew(dev, cap + PCI_MSIX_FLAGS, control);
    EXPECT_EQ(ytest_readl(g.yts(), target), 0x55u);
    EXPECT_FALSE(ypci_msix_masked(dev, 5));
}

TEST(PciMsix, enabling_maps_the_bars_afresh)
{
    PcGuest g(testdev("addr=04.0,bar0=mem:4096,bar2=mem:8192,msix=16,msix-table-bar=2,"
                      "msix-table-offset=0,msix-pba-bar=0,msix-pba-offset=0x800"));
    YPCIDevice *dev = g.device(4);
    ypci_device_enable(dev);
    // This mapping goes stale when ypci_msix_enable maps BAR 2 again. Code that mixes the two must
    // use msix_table_bar afterwards, or map its own BARs after enabling.
    YPCIBar earlier = ypci_iomap(dev, 2, nullptr);
    ypci_msix_enable(dev);
    EXPECT_NE(dev->msix_table_bar.addr, earlier.addr);
    EXPECT_NE(dev->msix_pba_bar.addr, dev->msix_table_bar.addr);
    // A 32-bit, non-prefetchable memory BAR has no type bits set, so register and address compare
    // equal without masking.
    EXPECT_EQ(ypci_config_readl(dev, PCI_BASE_ADDRESS_2), dev->msix_table_bar.addr);
    EXPECT_NE(ypci_config_readl(dev, PCI_BASE_ADDRESS_2), earlier.addr);
    EXPECT_EQ(dev->msix_table_off, 0u);
    EXPECT_EQ(dev->msix_pba_off, 0x800u);
    // Vector 15 is the last of 16. The query has to read through the second BAR, as the pending
    // bits do not share the table's here.
    EXPECT_FALSE(ypci_msix_pending(dev, 15));
}

TEST(PciMsix, the_table_size_is_the_configured_one)
{
    // 2048 is the largest size MSI-X allows; the capability stores the size less one, so 1 is
    // stored as 0 and 2048 as 0x7ff. At 16 bytes an entry the largest table fills 0x4000 to
    // 0xc000, right up to the pending bits.
    for (int entries : {1, 7, 2048}) {
        std::string props = "addr=04.0,bar0=mem:0x10000,msix=" + std::to_string(entries) +
                            ",msix-table-offset=0x4000,msix-pba-offset=0xc000";
        PcGuest g(testdev(props));
        // The size comes from configuration space, so neither enabling the device nor enabling
        // MSI-X has to come first.
        EXPECT_EQ(ypci_msix_table_size(g.device(4)), entries);
    }
}

TEST(PciMsixDeathTest, misuse_fails)
{
    // With caps=off the search for the MSI-X capability returns 0 and trips the address check. The
    // other cases have the capability but never call ypci_msix_enable.
    static const struct {
        const char *props;
        void (*run)(YPCIDevice *dev);
        const char *message;
    } cases[] = {
        {"addr=04.0,msix=4,caps=off", [](YPCIDevice *dev) { ypci_msix_enable(dev); },
         "assertion failed: \\(addr != 0\\)"},
        {"addr=04.0,msix=4,caps=off", [](YPCIDevice *dev) { ypci_msix_table_size(dev); },
         "assertion failed: \\(addr != 0\\)"},
        {"addr=04.0,msix=4", [](YPCIDevice *dev) { ypci_msix_pending(dev, 0); },
         "assertion failed: \\(dev->msix_enabled\\)"},
        {"addr=04.0,msix=4", [](YPCIDevice *dev) { ypci_msix_masked(dev, 0); },
         "assertion failed: \\(dev->msix_enabled\\)"},
        {"addr=04.0,msix=4", [](YPCIDevice *dev) { ypci_msix_disable(dev); },
         "assertion failed: \\(dev->msix_enabled\\)"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                PcGuest g(testdev(c.props));
                c.run(g.device(4));
            },
            c.message)
            << c.props;
    }
}

/* ---- Capabilities and discovery --------------------------------------- */

TEST(PciCapabilities, the_walk_finds_each_capability_after_start)
{
    PcGuest g(testdev("addr=04.0,vendor-caps=2,msix=4") + testdev("addr=05.0,caps=off,msix=4"));
    YPCIDevice *dev = g.device(4);
    EXPECT_TRUE(ypci_config_readw(dev, PCI_STATUS) & PCI_STATUS_CAP_LIST);
    // A start of 0 begins at the head of the list; passing a found offset resumes after it. The
    // return value 0 means none, which no real capability can have as its offset.
    uint8_t first = ypci_find_capability(dev, PCI_CAP_ID_VNDR, 0);
    uint8_t second = ypci_find_capability(dev, PCI_CAP_ID_VNDR, first);
    EXPECT_EQ(first, 0x40);
    EXPECT_EQ(second, 0x48);
    EXPECT_EQ(ypci_find_capability(dev, PCI_CAP_ID_VNDR, second), 0);
    EXPECT_EQ(ypci_find_capability(dev, PCI_CAP_ID_MSIX, 0), 0x50);
    EXPECT_EQ(ypci_find_capability(dev, PCI_CAP_ID_MSIX, first), 0x50);

    // This device was also given msix=4, yet caps=off leaves both its list pointer and its status
    // bit clear, so the walk must end at once.
    YPCIDevice *bare = g.device(5);
    EXPECT_EQ(ypci_config_readb(bare, PCI_CAPABILITY_LIST), 0);
    EXPECT_FALSE(ypci_config_readw(bare, PCI_STATUS) & PCI_STATUS_CAP_LIST);
    EXPECT_EQ(ypci_find_capability(bare, PCI_CAP_ID_MSIX, 0), 0);
}

struct Visit {
    int devfn;
    uint16_t device_id;
};

// The callback owns each device it is handed and must free it. The data pointer has to be a vector
// of Visit, since the cast is unchecked.
void record_visit(YPCIDevice *dev, int devfn, void *data)
{
    ((std::vector<Visit> *)data)->push_back({devfn, ypci_config_readw(dev, PCI_DEVICE_ID)});
    g_free(dev);
}

TEST(PciDiscovery, foreach_visits_present_functions_in_devfn_order)
{
    // The devices are listed out of order on purpose of the check: devfn is slot * 8 + function,
    // so 06.0, 02.1, 02.0 and 03.0 are 0x30, 0x11, 0x10 and 0x18, and the visits must come sorted.
    PcGuest g(testdev("addr=06.0,device-id=0x60") + testdev("addr=02.1,device-id=0x21") +
              testdev("addr=02.0,device-id=0x20") +
              testdev("addr=03.0,device-id=0x30,vendor-id=0x1234"));
    std::vector<Visit> all;
    // A filter of -1 accepts any vendor or any device; when both are given, both must match.
    ypci_device_foreach(g.bus(), -1, -1, record_visit, &all);
    ASSERT_EQ(all.size(), 4u);
    const int order[] = {0x10, 0x11, 0x18, 0x30};
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].devfn, order[i]);
    }
    /* Function 0 announces its slot's other functions. */
    YPCIDevice *multi = g.device(2);
    EXPECT_EQ(ypci_config_readb(multi, PCI_HEADER_TYPE), 0x80);
    EXPECT_EQ(ypci_config_readb(g.device(6), PCI_HEADER_TYPE), 0x00);

    /* The filters skip the others, which are freed (the leak check sees it). */
    std::vector<Visit> ours;
    ypci_device_foreach(g.bus(), TESTDEV_VENDOR, 0x21, record_visit, &ours);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].devfn, 0x11);
    std::vector<Visit> by_vendor;
    ypci_device_foreach(g.bus(), 0x1234, -1, record_visit, &by_vendor);
    ASSERT_EQ(by_vendor.size(), 1u);
    EXPECT_EQ(by_vendor[0].device_id, 0x30);
    EXPECT_EQ(ypci_device_find(g.bus(), YPCI_DEVFN(7, 0)), nullptr);
}

TEST(PciDiscoveryDeathTest, init_checks_the_identifiers)
{
    // A zero identifier accepts whatever is found, so each case sets just one wrong identifier and
    // reaches just one of the two assertions.
    static const struct {
        YPCIAddress addr;
        const char *message;
    } cases[] = {
        {{YPCI_DEVFN(4, 0), 0x1111, 0}, "!addr->vendor_id \\|\\| vendor_id == addr->vendor_id"},
        {{YPCI_DEVFN(4, 0), 0, 0x2222}, "!addr->device_id \\|\\| device_id == addr->device_id"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                PcGuest g(testdev("addr=04.0"));
                YPCIDevice dev = {};
                YPCIAddress addr = c.addr;
                ypci_device_init(&dev, g.bus(), &addr);
            },
            c.message);
    }
    PcGuest g(testdev("addr=04.0"));
    // The record lives on the stack and is initialised in place, so it must not be passed to
    // g_free.
    YPCIDevice dev = {};
    YPCIAddress match = {YPCI_DEVFN(4, 0), TESTDEV_VENDOR, TESTDEV_DEVICE};
    ypci_device_init(&dev, g.bus(), &match);
    EXPECT_EQ(dev.devfn, (uint32_t)YPCI_DEVFN(4, 0));
    YPCIAddress any = {YPCI_DEVFN(4, 0), 0, 0};
    ypci_device_init(&dev, g.bus(), &any);
}

/* ---- Bridges -------------------------------------------------------- */

uint8_t bus_reg(YPCIBus *bus, int devfn, uint8_t reg)
{
    // The bus accessor is called directly, so no device record is needed. Bits 8 and up of devfn
    // carry the bus number, which reaches functions behind bridges.
    return bus->config_readb(bus, devfn, reg);
}

TEST(PciBridges, buses_are_numbered_depth_first)
{
    PcGuest g(" -device ytest-pci-bridge,id=b1,addr=03.0"
              " -device ytest-pci-bridge,id=b2,addr=05.0"
              " -device ytest-pci-bridge,id=child,bus=b1,addr=01.0" +
              testdev("bus=child,addr=02.0,device-id=0x77"));
    YPCIBus *bus = g.bus();
    // Bus 2, slot 2, function 0 gives 0x210. Until the bridges have bus numbers no one forwards
    // this address and the read returns all ones.
    const int behind_child = 2 << 8 | YPCI_DEVFN(2, 0);
    EXPECT_EQ(bus->config_readw(bus, behind_child, PCI_VENDOR_ID), 0xffff);
    EXPECT_EQ(bus_reg(bus, YPCI_DEVFN(3, 0), PCI_SECONDARY_BUS), 0);

    // The result is the highest bus number given out. Bridge b1 takes bus 1, its child takes 2 and
    // raises b1's subordinate to 2, and only then does b2 get 3.
    EXPECT_EQ(ypci_secondary_buses_init(bus), 3);
    const struct {
        int devfn;
        uint8_t primary, secondary, subordinate;
    } expected[] = {
        {YPCI_DEVFN(3, 0), 0, 1, 2},
        {1 << 8 | YPCI_DEVFN(1, 0), 1, 2, 2},
        {YPCI_DEVFN(5, 0), 0, 3, 3},
    };
    for (const auto &e : expected) {
        EXPECT_EQ(bus_reg(bus, e.devfn, PCI_PRIMARY_BUS), e.primary) << e.devfn;
        EXPECT_EQ(bus_reg(bus, e.devfn, PCI_SECONDARY_BUS), e.secondary) << e.devfn;
        EXPECT_EQ(bus_reg(bus, e.devfn, PCI_SUBORDINATE_BUS), e.subordinate) << e.devfn;
    }
    EXPECT_EQ(bus->config_readw(bus, YPCI_DEVFN(3, 0), PCI_CLASS_DEVICE), 0x0604);
    EXPECT_EQ(bus->config_readb(bus, YPCI_DEVFN(3, 0), PCI_HEADER_TYPE), 1);
    EXPECT_EQ(bus->config_readw(bus, behind_child, PCI_DEVICE_ID), 0x77);
}

TEST(PciBridges, a_bridge_keeps_the_buses_it_asks_for)
{
    // Without a request the first bridge covers bus 1 alone; a reserve of 4 extends it to 1 + 4 =
    // 5. The request counts only from a long enough capability on a bridge with accepted vendor
    // and device identifiers, and other vendor capabilities in the list must not hide it.
    static const struct {
        const char *props;
        int subordinate;
    } cases[] = {
        {"bus-reserve=4", 5},
        {"bus-reserve=0x104", 5},      /* only the low byte counts */
        {"bus-reserve=0xffffffff", 1}, /* no request */
        {"bus-reserve=0xff", 1},       /* past bus 255: counts as 0 */
        {"bus-reserve=4,reserve-cap-len=16", 1},
        {"bus-reserve=4,vendor-caps=2", 5},
        {"bus-reserve=4,device-id=0x0001", 5},
        {"bus-reserve=4,device-id=0x0002", 1},
        {"bus-reserve=4,vendor-id=0x1234", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.props);
        PcGuest g(std::string(" -device ytest-pci-bridge,addr=03.0,") + c.props +
                  " -device ytest-pci-bridge,addr=04.0");
        YPCIBus *bus = g.bus();
        int last = ypci_secondary_buses_init(bus);
        EXPECT_EQ(bus_reg(bus, YPCI_DEVFN(3, 0), PCI_SECONDARY_BUS), 1);
        EXPECT_EQ(bus_reg(bus, YPCI_DEVFN(3, 0), PCI_SUBORDINATE_BUS), c.subordinate);
        /* The next bridge numbers on from there. */
        EXPECT_EQ(bus_reg(bus, YPCI_DEVFN(4, 0), PCI_SECONDARY_BUS), c.subordinate + 1);
        EXPECT_EQ(last, c.subordinate + 1);
    }
}

} // namespace

} // namespace pci_test
