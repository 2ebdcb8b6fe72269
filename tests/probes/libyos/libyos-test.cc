/*
 * Guests booted through the boot operations, the PC host bridge they get,
 * and the small helpers for checks.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-pc.h"
#include "probes/libyos/pci-pc.h"
#include "tests/support/scripted-emulator.h"
#include "tests/support/temp-dir.h"
#include "util/macros.h"

namespace libyos_test {

namespace {

// One guest memory size, as given to -m, and the end its allocator must have.
struct Range {
    const char *memory;
    uint64_t end;
};

TEST(PcBoot, allocator_covers_ram_above_one_megabyte_below_the_pci_window)
{
    // With 16 MiB the range ends where RAM does. With 8 GiB it stops at 0xE0000000, where the
    // bridge's memory window begins, though the guest has more RAM.
    static const Range cases[] = {
        {"16", 0x1000000},
        {"8G", 0xE0000000},
    };
    for (const Range &c : cases) {
        YOSState *ys = ytest_pc_boot("-m %s", c.memory);
        EXPECT_EQ(ys->alloc.start, 0x100000u) << c.memory;
        EXPECT_EQ(ys->alloc.end, c.end) << c.memory;
        EXPECT_EQ(ys->alloc.page_size, 4096u);
        // Two one-byte requests land a page apart, so the allocator really works with the page
        // size checked above.
        EXPECT_EQ(guest_alloc(&ys->alloc, 1), 0x100000u);
        EXPECT_EQ(guest_alloc(&ys->alloc, 1), 0x101000u);
        ytest_shutdown(ys); /* no flags: the two blocks go without a report */
    }
}

TEST(PcBoot, the_guest_gets_the_pc_host_bridge)
{
    YOSState *ys = ytest_pc_boot("-m 16");
    // The bus belongs to the guest; the test only borrows it until ytest_shutdown.
    YPCIBus *bus = ys->pcibus;
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->yts, ys->yts);
    EXPECT_EQ(bus->pio_alloc_ptr, 0xc000u);
    EXPECT_EQ(bus->pio_limit, 0x10000u);
    EXPECT_EQ(bus->mmio_alloc_ptr, 0xE0000000u);
    EXPECT_EQ(bus->mmio_limit, 0x100000000u);
    EXPECT_FALSE(bus->has_buggy_msi);

    // Steps back from the embedded bus member to the host structure around it. This holds only
    // because the PC boot operations create the bus inside a YPCIBusPC.
    YPCIBusPC *host = container_of(bus, YPCIBusPC, bus);
    EXPECT_EQ(host->obj.get_driver(host, "pci-bus"), bus);

    /* Port I/O goes straight to the machine: the serial port's line status. */
    EXPECT_EQ(bus->pio_readb(bus, 0x3fd), 0x60);
    // The low half lands on port 0x3f9 and the high half four ports further, on 0x3fd. So 0x05
    // must read back from the first, while the 0x03 aimed at the line status must change nothing.
    bus->pio_writeq(bus, 0x3f8 + 1, 0x0000000300000005ULL);
    EXPECT_EQ(bus->pio_readb(bus, 0x3f9), 0x05);
    EXPECT_EQ(bus->pio_readb(bus, 0x3fd), 0x60); /* the status register takes no writes */
    uint8_t bytes[4] = {1, 2, 3, 4}, back[4];
    bus->memwrite(bus, 0x200000, bytes, sizeof(bytes));
    bus->memread(bus, 0x200000, back, sizeof(back));
    EXPECT_EQ(back[3], 4);

    /* The I/O APIC's lines are intercepted for the check. */
    ytest_outl(ys->yts, 0x6f0, 0x103);
    EXPECT_FALSE(ytest_get_irq(ys->yts, 3)); /* no trigger on this machine */
    ytest_shutdown(ys);
}

TEST(PcBoot, interrupts_reach_the_check)
{
    YOSState *ys = ytest_pc_boot("-m 16 -device ytest-irq-trigger");
    // The same port as in the test above, but this machine has the trigger device, so the line is
    // seen as raised.
    ytest_outl(ys->yts, 0x6f0, 0x109);
    EXPECT_TRUE(ytest_get_irq(ys->yts, 9));
    ytest_shutdown(ys);
}

TEST(PcBootDeathTest, shutdown_reports_leaks_as_the_flags_ask)
{
    // The guest is booted inside the statement, so it belongs to the child process that dies. The
    // 100 bytes are reported as the full page they occupy.
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 16");
            alloc_set_flags(&ys->alloc, ALLOC_LEAK_FAIL);
            guest_alloc(&ys->alloc, 100);
            ytest_shutdown(ys);
        },
        "guest malloc leak @ 0x0000000000100000; size 0x0000000000001000.\n"
        ".*alloc_destroy.*code should not be reached");
    // The driver lookup compares whole names: a longer name that begins with "pci-bus" is not
    // accepted.
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 16");
            YPCIBusPC *host = container_of(ys->pcibus, YPCIBusPC, bus);
            host->obj.get_driver(host, "pci-bus-x");
        },
        "pci-bus-x not present in pci-bus-pc\n.*code should not be reached");
}

TEST(Boot, a_guest_without_operations_has_no_allocator_or_bus)
{
    // Null operations are allowed, and ytest_shutdown has to cope with an allocator that was never
    // set up.
    YOSState *ys = ytest_boot(nullptr, "-machine none");
    EXPECT_EQ(ys->pcibus, nullptr);
    EXPECT_EQ(ys->alloc.used, nullptr);
    ytest_shutdown(ys);
}

/* Configuration cycles as the PC host bridge issues them, word for word. */
TEST(PcHost, configuration_access_goes_through_cf8_and_cfc)
{
    // The script fixes the order of the exchange. An address word is 0x80000000 | devfn << 8 |
    // offset: devfn 0x18 with offset 2 gives 0x80001802, and devfn 9 with offset 4 gives
    // 0x80000904. The data then goes through 0xcfc in the width of the access.
    ScriptedEmulator fake;
    fake.handshake()
        .t_recv("outl 0xcf8 0x80001802\n")
        .t_send("OK\n")
        .t_recv("inw 0xcfc\n")
        .t_send("OK 0x1234\n")
        .t_recv("outl 0xcf8 0x80000010\n")
        .t_send("OK\n")
        .t_recv("inl 0xcfc\n")
        .t_send("OK 0xfebc0000\n")
        .t_recv("outl 0xcf8 0x80000904\n")
        .t_send("OK\n")
        .t_recv("outb 0xcfc 0x7\n")
        .t_send("OK\n")
        .t_recv("inl 0xc000\n")
        .t_send("OK 0x1\n")
        .t_recv("inl 0xc004\n")
        .t_send("OK 0x2\n");
    YTestState *s = fake.start("");
    YPCIBus *bus = ypci_new_pc(s, nullptr);
    EXPECT_EQ(bus->config_readw(bus, 0x18, 2), 0x1234);
    EXPECT_EQ(bus->config_readl(bus, 0, 0x10), 0xfebc0000u);
    bus->config_writeb(bus, 9, 4, 7);
    // A 64-bit port read is made of two 32-bit reads with the low half first: 1 from 0xc000 and 2
    // from 0xc004 give 0x200000001.
    EXPECT_EQ(bus->pio_readq(bus, 0xc000), 0x200000001ULL);
    ypci_free_pc(bus);
    // Freeing a null bus is allowed and does nothing that the script would notice.
    ypci_free_pc(nullptr);
    ytest_quit(s);
    // Read after ytest_quit, when the conversation is over, so a mismatch at any step shows up
    // here.
    EXPECT_EQ(fake.errors(), "");
}

TEST(PcHostDeathTest, an_instance_is_required)
{
    EXPECT_DEATH(ypci_new_pc(nullptr, nullptr), "assertion failed: \\(yts\\)");
}

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// byte order of the host.
uint64_t le64_at(const std::vector<uint8_t> &buf, size_t offset)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) {
        value = value << 8 | buf[offset + i];
    }
    return value;
}

TEST(Pattern, cycles_start_with_their_index_and_count_up)
{
    std::vector<uint8_t> buf(1024);
    // Two cycles of 512 bytes, so the counters 0 and 1 are expected at their starts.
    generate_pattern(buf.data(), buf.size(), 512);
    EXPECT_EQ(le64_at(buf, 0), 0u);
    EXPECT_EQ(le64_at(buf, 512), 1u);
    // Starts at 9 because bytes 0 to 7 hold the counter, so byte 8 has no pattern byte before it
    // to compare with.
    for (size_t i = 9; i < 512; i++) {
        EXPECT_EQ(buf[i], (uint8_t)(buf[i - 1] + 1)) << i;
        EXPECT_EQ(buf[512 + i], (uint8_t)(buf[512 + i - 1] + 1)) << i;
    }

    /* Shorter than a cycle: the C library's numbers alone, no counter. */
    srand(7);
    // The same seed makes generate_pattern draw these two numbers again. The first fills only byte
    // 0; the second starts the run that counts up from byte 1.
    uint8_t first = rand(), second = rand();
    srand(7);
    uint8_t small[4];
    generate_pattern(small, sizeof(small), 512);
    const uint8_t expected[4] = {first, second, (uint8_t)(second + 1), (uint8_t)(second + 2)};
    EXPECT_EQ(memcmp(small, expected, sizeof(expected)), 0);
}

TEST(Blkdebug, rule_file_names_the_event_twice)
{
    TempDir dir;
    std::string path = dir.path("blkdebug.conf");
    prepare_blkdebug_script(path.c_str(), "read_aio");
    gchar *contents = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, nullptr, nullptr));
    // The file is compared as a whole, so the order of the two sections and of their keys is fixed
    // too.
    EXPECT_STREQ(contents, "[inject-error]\n"
                           "event = \"read_aio\"\n"
                           "errno = \"5\"\n"
                           "state = \"1\"\n"
                           "immediately = \"off\"\n"
                           "once = \"on\"\n"
                           "[set-state]\n"
                           "event = \"read_aio\"\n"
                           "new_state = \"2\"\n");
    g_free(contents);
}

TEST(HelpersDeathTest, failures_are_assertions)
{
    // The directory does not exist, so the rule file cannot be opened.
    EXPECT_DEATH(prepare_blkdebug_script("/nonexistent/dir/rules", "x"),
                 "assertion failed: \\(debug_file\\)");
    // The variable is removed in the child process only; later tests still find it in their
    // environment.
    EXPECT_DEATH(
        {
            unsetenv("YTEST_YOVA_IMG");
            mkqcow2("/tmp/never-made.qcow2", 1);
        },
        "'mkimg\\(file, \"qcow2\", size_mb\\)' should be TRUE");
}

} // namespace

} // namespace libyos_test
