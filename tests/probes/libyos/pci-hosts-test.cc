/*
 * The three PCI host bridges against the stand-in: the PC host's two forms
 * of configuration access and its ACPI hot-unplug, the sPAPR host's RTAS
 * configuration calls, windows and byte swapping with the sPAPR boot
 * operations, and the generic ECAM host with each "virt" board's
 * addresses (in-process, so the exact commands can be checked).
 */
#include <gtest/gtest.h>
#include <linux/pci_regs.h>
#include <time.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/generic-pcihost.h"
#include "probes/libyos/libyos-pc.h"
#include "probes/libyos/libyos-spapr.h"
#include "probes/libyos/pci-pc.h"
#include "probes/libyos/pci-spapr.h"
#include "probes/libyos/pci.h"
#include "probes/libyos/rtas.h"
#include "tests/support/inproc-standin.h"
#include "tests/support/standin-family.h"
#include "util/macros.h"
#include "yobject/ydict.h"

namespace pci_hosts_test {

namespace {

constexpr char TESTDEV[] = " -device ytest-pci-device";
// Added to a bus address to reach it with a raw memory access. I/O and 32-bit memory BARs share
// this base: I/O 0xc000 is at 0x20000000c000 and memory 0x80000000 at 0x200080000000.
constexpr uint64_t SPAPR_WINDOW = 0x200000000000ULL;

/* ---- PC ------------------------------------------------------------- */

TEST(PcPciHost, the_device_id_answers_in_both_address_forms)
{
    // TESTDEV begins with a space, so "%s" follows "16" directly and still starts a new option.
    YOSState *ys = ytest_pc_boot("-m 16%s,addr=03.0,device-id=0x1234", TESTDEV);
    YTestState *s = ys->yts;
    /* The library's form: the whole offset in the address, data at 0xCFC. */
    EXPECT_EQ(ys->pcibus->config_readw(ys->pcibus, 0x18, PCI_DEVICE_ID), 0x1234);
    /* The standard form: a dword address, the bytes picked by the data port. */
    ytest_outl(s, 0xcf8, 0x80001800);
    // 0x80001800 is the enable bit plus device 3 shifted left by 11, with register 0. Port 0xcfe
    // is therefore byte 2 of that dword, the device ID, and 0xcff is its high byte.
    EXPECT_EQ(ytest_inw(s, 0xcfe), 0x1234);
    EXPECT_EQ(ytest_inb(s, 0xcff), 0x12);
    /* The low address bits read as 0; an absent function reads all ones. */
    ytest_outl(s, 0xcf8, 0x80001802);
    EXPECT_EQ(ytest_inl(s, 0xcf8), 0x80001800u);
    ytest_outl(s, 0xcf8, 0x80002000);
    // 0x80002000 selects device 4, and this guest has its test device at 3 only.
    EXPECT_EQ(ytest_inl(s, 0xcfc), 0xffffffffu);
    /* Without the enable bit the data port is no configuration access. */
    ytest_outl(s, 0xcf8, 0x00001800);
    EXPECT_EQ(ytest_inw(s, 0xcfc), 0xffff);
    ytest_shutdown(ys);
}

// Tells whether a DEVICE_DELETED event has already come in, without waiting for one, so a test can
// assert that none did. Where the event must come, the unplug test uses the waiting call instead.
bool deleted_event_queued(YTestState *s)
{
    /* A round trip first, so an event sent before it has arrived. */
    yobject_unref(ytest_ymp(s, "{'execute': 'query-status'}"));
    YDict *event = ytest_ymp_event_ref(s, "DEVICE_DELETED");
    if (event) {
        yobject_unref(event);
    }
    // Only the pointer's value is tested here; the reference was given up above, so the event must
    // not be read any more.
    return event != nullptr;
}

TEST(PcPciHost, acpi_unplug_waits_for_the_eject_register)
{
    YOSState *ys =
        ytest_pc_boot("-m 16%s,id=dev4,addr=04.0%s,id=dev5,addr=05.0", TESTDEV, TESTDEV);
    YTestState *s = ys->yts;
    YPCIBus *bus = ys->pcibus;

    // This only asks for the removal. Until the slot's bit is written to the eject register, the
    // device stays on the bus and still answers with its vendor ID, 0x5954.
    ytest_ymp_device_del_send(s, "dev4");
    EXPECT_FALSE(deleted_event_queued(s));
    EXPECT_EQ(bus->config_readw(bus, YPCI_DEVFN(4, 0), PCI_VENDOR_ID), 0x5954);
    /* The eject register ejects only what a device_del asked for. */
    ytest_outl(s, 0xae08, 1u << 5);
    // Bit 5 is slot 5, whose device nobody has asked to remove yet, so the write changes nothing.
    // The request pending for slot 4 is not completed by it either.
    EXPECT_FALSE(deleted_event_queued(s));
    EXPECT_EQ(bus->config_readw(bus, YPCI_DEVFN(5, 0), PCI_VENDOR_ID), 0x5954);
    // Bit 4 matches the pending request, so now the event arrives and slot 4 reads as absent.
    ytest_outl(s, 0xae08, 1u << 4);
    YDict *event = ytest_ymp_eventwait_ref(s, "DEVICE_DELETED");
    YDict *data = ydict_get_ydict(event, "data");
    EXPECT_STREQ(ydict_get_str(data, "device"), "dev4");
    yobject_unref(event);
    EXPECT_EQ(bus->config_readw(bus, YPCI_DEVFN(4, 0), PCI_VENDOR_ID), 0xffff);

    // The helper does the whole sequence for the second device. Its id and slot number must agree
    // with the boot line (dev5 at addr=05.0).
    ypci_unplug_acpi_device_test(s, "dev5", 5);
    EXPECT_EQ(bus->config_readw(bus, YPCI_DEVFN(5, 0), PCI_VENDOR_ID), 0xffff);
    ytest_shutdown(ys);
}

TEST(PcPciHost, msi_is_complete)
{
    YOSState *ys = ytest_pc_boot("-m 16%s,addr=04.0", TESTDEV);
    YPCIDevice *dev = ypci_device_find(ys->pcibus, YPCI_DEVFN(4, 0));
    // The counterpart of the sPAPR tests, where the bus is flagged and the same check returns
    // true.
    EXPECT_FALSE(ypci_has_buggy_msi(dev));
    EXPECT_FALSE(ypci_check_buggy_msi(dev));
    g_free(dev);
    ytest_shutdown(ys);
}

/* ---- sPAPR ---------------------------------------------------------- */

/* The allocator's free list is one block over its whole range. */
bool allocator_whole(YGuestAllocator *alloc)
{
    // Calls that borrow guest memory must give it back and have it merged. A leaked block leaves
    // the used list non-empty, and an unmerged one leaves a second free block. With the sPAPR
    // range 0x100000 to 0x10000000, the single block must have size 0xff00000.
    YGuestBlock *first = YTAILQ_FIRST(alloc->free);
    return first && !YTAILQ_NEXT(first, link) && first->addr == alloc->start &&
           first->size == alloc->end - alloc->start && YTAILQ_EMPTY(alloc->used);
}

// Boots a ppc64 guest for each test, with the test device in slot 4, a 4096-byte memory BAR 0 and
// a 32-byte I/O BAR 1.
class SpaprGuest : public testing::Test {
protected:
    void SetUp() override
    {
        ys_ = ytest_spapr_boot("-m 256%s,addr=04.0,bar0=mem:4096,bar1=io:32,device-id=0x4321",
                               TESTDEV);
        bus_ = ys_->pcibus;
    }
    void TearDown() override { ytest_shutdown(ys_); }

    /* Arms the stand-in's switch: the next call answers status alone. */
    void fail_next_call(int32_t status)
    {
        // Arguments and results are 32-bit cells, so a negative status travels as its two's
        // complement: -3 becomes 0xfffffffd. ret[0] is the status of the arming call itself, which
        // has to succeed.
        uint32_t args[1] = {(uint32_t)status}, ret[1];
        yrtas_call(ys_->yts, &ys_->alloc, "ytest,fail-next-call", 1, args, 1, ret);
        ASSERT_EQ(ret[0], 0u);
    }

    // Being a member, this is constructed before SetUp boots the guest and destroyed after
    // TearDown has shut it down, so the family holds for the guest's whole life.
    StandinFamily family_{"ppc64"};
    YOSState *ys_ = nullptr;
    YPCIBus *bus_ = nullptr;
};

TEST_F(SpaprGuest, boots_with_the_spapr_allocator_and_bus)
{
    EXPECT_EQ(ys_->alloc.start, 0x100000u);
    // The end of the range is the end of the 256 MiB given at boot.
    EXPECT_EQ(ys_->alloc.end, 0x10000000u);
    EXPECT_TRUE(ytest_big_endian(ys_->yts));
    // Works because bus_ points at the bus member embedded in a YPCIBusSPAPR; on another kind of
    // bus the result would be meaningless.
    YPCIBusSPAPR *host = container_of(bus_, YPCIBusSPAPR, bus);
    EXPECT_EQ(host->alloc, &ys_->alloc);
    EXPECT_EQ(host->buid, YPCI_SPAPR_BUID);
    EXPECT_EQ(host->obj.get_driver(host, "pci-bus"), bus_);
    EXPECT_TRUE(bus_->has_buggy_msi);
    EXPECT_EQ(bus_->mmio_alloc_ptr, 0x80000000u);
    EXPECT_EQ(bus_->pio_alloc_ptr, 0xc000u);
}

TEST_F(SpaprGuest, configuration_goes_through_rtas)
{
    EXPECT_EQ(bus_->config_readw(bus_, YPCI_DEVFN(4, 0), PCI_DEVICE_ID), 0x4321);
    // Checked after the read and again after the write, because each RTAS call takes its argument
    // and result buffers from this allocator.
    EXPECT_TRUE(allocator_whole(&ys_->alloc));
    bus_->config_writew(bus_, YPCI_DEVFN(4, 0), PCI_COMMAND, PCI_COMMAND_MEMORY);
    EXPECT_TRUE(allocator_whole(&ys_->alloc));
    // The dword at PCI_COMMAND also holds the status register in its upper half, so the mask keeps
    // only the command, where 2 is PCI_COMMAND_MEMORY.
    EXPECT_EQ(bus_->config_readl(bus_, YPCI_DEVFN(4, 0), PCI_COMMAND) & 0xffff, 2u);
    EXPECT_EQ(bus_->config_readb(bus_, YPCI_DEVFN(5, 0), PCI_VENDOR_ID), 0xff);
    // The address is devfn << 8 | offset: slot 4 is devfn 0x20, so 0x2002 is its device ID.
    EXPECT_EQ(yrtas_ibm_read_pci_config(ys_->yts, &ys_->alloc, YPCI_SPAPR_BUID, 0x2002, 2),
              0x4321u);
    /* Another unit ID and a size of 3 are parameter errors. */
    EXPECT_EQ(yrtas_ibm_read_pci_config(ys_->yts, &ys_->alloc, YPCI_SPAPR_BUID + 1, 0x2002, 2),
              0xffffffffu);
    EXPECT_EQ(yrtas_ibm_write_pci_config(ys_->yts, &ys_->alloc, YPCI_SPAPR_BUID, 0x2004, 3, 7),
              -1);
    EXPECT_TRUE(allocator_whole(&ys_->alloc));
}

TEST_F(SpaprGuest, a_failing_call_reads_all_ones_and_writes_nothing)
{
    fail_next_call(-3);
    // The switch covers one call, so it has to be armed again before each access that should fail.
    // All ones come back cut to the access width: 4, then 1, then 2 bytes.
    EXPECT_EQ(yrtas_ibm_read_pci_config(ys_->yts, &ys_->alloc, YPCI_SPAPR_BUID, 0x2000, 4),
              0xffffffffu);
    fail_next_call(-3);
    EXPECT_EQ(bus_->config_readb(bus_, YPCI_DEVFN(4, 0), PCI_VENDOR_ID), 0xff);
    fail_next_call(-1);
    EXPECT_EQ(bus_->config_readw(bus_, YPCI_DEVFN(4, 0), PCI_VENDOR_ID), 0xffff);
    fail_next_call(-3);
    bus_->config_writew(bus_, YPCI_DEVFN(4, 0), PCI_COMMAND, 7);
    // Reading 0 shows two things: the 7 never reached the register, and the switch is used up,
    // since a failed read would have given 0xffff.
    EXPECT_EQ(bus_->config_readw(bus_, YPCI_DEVFN(4, 0), PCI_COMMAND), 0);
    EXPECT_EQ(bus_->config_readw(bus_, YPCI_DEVFN(4, 0), PCI_VENDOR_ID), 0x5954);
}

TEST_F(SpaprGuest, io_values_are_swapped_around_the_big_endian_accesses)
{
    YPCIDevice *dev = ypci_device_find(bus_, YPCI_DEVFN(4, 0));
    ypci_device_enable(dev);
    YPCIBar io = ypci_iomap(dev, 1, nullptr);
    // The first I/O BAR to be mapped gets the allocator's starting address.
    EXPECT_EQ(io.addr, 0xc000u);
    bus_->pio_writeb(bus_, io.addr, 0x34);
    bus_->pio_writeb(bus_, io.addr + 1, 0x12);
    // PCI data is little-endian, so bytes 0x34, 0x12 make 0x1234 through the bus. The raw read
    // that follows uses the guest's big-endian order and sees 0x3412, which shows that the bus
    // code does the swap.
    EXPECT_EQ(bus_->pio_readw(bus_, io.addr), 0x1234);
    EXPECT_EQ(ytest_readw(ys_->yts, SPAPR_WINDOW + io.addr), 0x3412);
    bus_->pio_writel(bus_, io.addr + 4, 0x11223344);
    EXPECT_EQ(ypci_io_readb(dev, io, 4), 0x44);
    bus_->pio_writeq(bus_, io.addr + 8, 0x0102030405060708ULL);
    EXPECT_EQ(bus_->pio_readq(bus_, io.addr + 8), 0x0102030405060708ULL);
    // The low half of a little-endian quadword comes first, so a 4-byte read at the same address
    // gives 0x05060708.
    EXPECT_EQ(bus_->pio_readl(bus_, io.addr + 8), 0x05060708u);
    g_free(dev);
}

TEST_F(SpaprGuest, memory_bars_sit_in_the_32_bit_window)
{
    YPCIDevice *dev = ypci_device_find(bus_, YPCI_DEVFN(4, 0));
    ypci_device_enable(dev);
    YPCIBar mem = ypci_iomap(dev, 0, nullptr);
    EXPECT_EQ(mem.addr, 0x80000000u);
    const uint8_t bytes[4] = {0xde, 0xad, 0xbe, 0xef};
    // A block copy keeps the byte order and is not swapped, unlike the 4-byte read below, which
    // takes de ad be ef as little-endian 0xefbeadde.
    ypci_memwrite(dev, mem, 8, bytes, sizeof(bytes));
    uint8_t back[4] = {};
    ytest_memread(ys_->yts, SPAPR_WINDOW + mem.addr + 8, back, sizeof(back));
    EXPECT_EQ(memcmp(back, bytes, sizeof(back)), 0);
    EXPECT_EQ(ypci_io_readl(dev, mem, 8), 0xefbeaddeu);
    EXPECT_TRUE(ypci_check_buggy_msi(dev));
    g_free(dev);
}

TEST_F(SpaprGuest, time_of_day_is_the_host_utc_time)
{
    struct tm tm;
    // Starts outside the valid range, so the later check below 1000000000 fails if the call leaves
    // it unwritten.
    uint32_t ns = UINT32_MAX;
    // The host clock is read on both sides of the call, so the guest's time only has to lie
    // between the two and a second may tick over in the middle. timegm reads the broken-down time
    // as UTC, independent of the local zone.
    time_t before = time(nullptr);
    EXPECT_EQ(yrtas_get_time_of_day(ys_->yts, &ys_->alloc, &tm, &ns), 0);
    time_t after = time(nullptr);
    time_t guest = timegm(&tm);
    EXPECT_GE(guest, before);
    EXPECT_LE(guest, after);
    EXPECT_LT(ns, 1000000000u);
    EXPECT_TRUE(allocator_whole(&ys_->alloc));
}

TEST(SpaprGuestDeathTest, failures_of_the_host)
{
    StandinFamily family("ppc64");
    // The guest boots inside the macro, so it belongs to the child process that dies and the test
    // process has nothing to shut down.
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_spapr_boot("-m 256");
            YPCIBusSPAPR *host = container_of(ys->pcibus, YPCIBusSPAPR, bus);
            host->obj.get_driver(host, "pci-bus-x");
        },
        "pci-bus-x not present in pci-bus-spapr\\*\\*");
    EXPECT_DEATH(ypci_new_spapr(nullptr, nullptr), "assertion failed: \\(yts\\)");
}

/* ---- Generic ECAM --------------------------------------------------- */

TEST(GenericPciHost, configuration_reads_go_to_the_ecam_window)
{
    InprocStandin standin("aarch64", "-m 64 -device ytest-pci-device,addr=01.0,class=0x0c03");
    YGenericPCIBus host = {};
    ypci_init_generic(&host, standin.yts(), nullptr, true);
    YPCIBus *bus = &host.bus;
    // The last argument of ypci_init_generic says whether the bus is hot-pluggable; the field
    // holds the opposite.
    EXPECT_FALSE(bus->not_hotpluggable);
    EXPECT_EQ(bus->config_readl(bus, 0x08, 0x10), 0u); /* BAR 0 of the test device */
    EXPECT_EQ(bus->config_readw(bus, 0x08, PCI_CLASS_DEVICE), 0x0c03);
    bus->config_writeb(bus, 0x08, PCI_COMMAND, 2);
    // Each address is the ECAM base 0x4010000000 plus devfn << 12 plus the register: devfn 8 gives
    // 0x8000, so the class at 0x0a is at 0x401000800a. The exact match also shows that
    // initialisation sent no command and that each access keeps its own width.
    EXPECT_EQ(standin.take_commands(),
              (std::vector<std::string>{"read 0x4010008010 0x4\n", "read 0x401000800a 0x2\n",
                                        "write 0x4010008004 0x1 0x02\n"}));
    EXPECT_EQ(bus->config_readw(bus, 0x10, PCI_VENDOR_ID), 0xffff);
}

// One board's address map. pio_base is where I/O port 0 appears in memory; the start and limit
// values bound what the BAR allocators hand out.
struct VirtBoard {
    const char *family;
    uint64_t pio_base, ecam, pio_start, pio_limit, mmio_start, mmio_limit;
    bool overwrite; /* the board sets its own values after the defaults */
};

TEST(GenericPciHost, bars_work_in_each_boards_windows)
{
    static const VirtBoard boards[] = {
        {"aarch64", 0x3eff0000, 0x4010000000, 0, 0x10000, 0x10000000, 0x2eff0000, false},
        {"riscv64", 0x03000000, 0x30000000, 0, 0x10000, 0x40000000, 0x80000000, true},
        {"loongarch64", 0x18000000, 0x20000000, 0x4000, 0x10000, 0x40000000, 0x80000000, true},
    };
    for (const VirtBoard &b : boards) {
        SCOPED_TRACE(b.family);
        InprocStandin standin(b.family,
                              "-device ytest-pci-device,addr=02.0,bar0=mem:4096,bar1=io:32");
        YGenericPCIBus host = {};
        ypci_init_generic(&host, standin.yts(), nullptr, false);
        // Has to come after the initialisation, which sets the defaults, and before the first
        // ypci_iomap, which takes addresses from these pointers. For aarch64 nothing is
        // overwritten, so the checks below test the defaults themselves.
        if (b.overwrite) {
            host.gpex_pio_base = b.pio_base;
            host.ecam_alloc_ptr = b.ecam;
            host.bus.pio_alloc_ptr = b.pio_start;
            host.bus.pio_limit = b.pio_limit;
            host.bus.mmio_alloc_ptr = b.mmio_start;
            host.bus.mmio_limit = b.mmio_limit;
        }
        EXPECT_EQ(host.gpex_pio_base, b.pio_base);
        EXPECT_EQ(host.ecam_alloc_ptr, b.ecam);
        YPCIDevice *dev = ypci_device_find(&host.bus, YPCI_DEVFN(2, 0));
        // Finding the device depends on the ECAM base, since the lookup reads configuration space
        // through it.
        ASSERT_NE(dev, nullptr);
        ypci_device_enable(dev);
        YPCIBar mem = ypci_iomap(dev, 0, nullptr);
        YPCIBar io = ypci_iomap(dev, 1, nullptr);
        EXPECT_EQ(mem.addr, b.mmio_start);
        EXPECT_EQ(io.addr, b.pio_start);
        ypci_io_writel(dev, mem, 4, 0xa5a5a5a5);
        ypci_io_writew(dev, io, 2, 0x5a5a);
        EXPECT_EQ(ypci_io_readl(dev, mem, 4), 0xa5a5a5a5u);
        EXPECT_EQ(ypci_io_readw(dev, io, 2), 0x5a5a);
        // An I/O BAR address is relative to pio_base, while a memory BAR address is used as it is.
        // For loongarch64 this reads 0x18000000 + 0x4000 + 2 = 0x18004002.
        EXPECT_EQ(ytest_readw(standin.yts(), b.pio_base + io.addr + 2), 0x5a5a);
        EXPECT_EQ(ytest_readl(standin.yts(), mem.addr + 4), 0xa5a5a5a5u);
        g_free(dev);
    }
}

TEST(GenericPciHost, the_host_object_contains_a_bus_that_is_not_hot_pluggable)
{
    InprocStandin standin("aarch64", "");
    YGenericPCIHost host = {};
    yos_create_generic_pcihost(&host, standin.yts(), nullptr);
    EXPECT_TRUE(host.pci.bus.not_hotpluggable);
    // Lookup takes two steps: the host hands out its embedded bus object, and that object hands
    // out the bus interface.
    YOSGraphObject *bus_obj = host.obj.get_device(&host, "pci-bus-generic");
    EXPECT_EQ(bus_obj, &host.pci.obj);
    EXPECT_EQ(bus_obj->get_driver(bus_obj, "pci-bus"), &host.pci.bus);
}

TEST(GenericPciHostDeathTest, unknown_names_are_not_present)
{
    // The message names the object that was asked, so this case expects pci-bus-generic and the
    // next one generic-pcihost.
    EXPECT_DEATH(
        {
            InprocStandin standin("aarch64", "");
            YGenericPCIHost host = {};
            yos_create_generic_pcihost(&host, standin.yts(), nullptr);
            host.pci.obj.get_driver(&host.pci, "pci-bus-x");
        },
        "pci-bus-x not present in pci-bus-generic\n");
    EXPECT_DEATH(
        {
            InprocStandin standin("aarch64", "");
            YGenericPCIHost host = {};
            yos_create_generic_pcihost(&host, standin.yts(), nullptr);
            host.obj.get_device(&host, "nothing");
        },
        "nothing not present in generic-pcihost\n");
    YGenericPCIBus bus = {};
    EXPECT_DEATH(ypci_init_generic(&bus, nullptr, nullptr, true),
                 "assertion failed: \\(yts\\)");
}

} // namespace

} // namespace pci_hosts_test
