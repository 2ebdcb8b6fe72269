/*
 * The stand-in's families and its PCI model, driven through the test
 * protocol's interpreter on a machine built from a command line: what each
 * family's name chooses, the guest byte order, configuration space through
 * each host, bridges that forward only once numbered, device placement
 * errors, RTAS argument checks and which boards let PCI devices go.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"
#include "standin/machine.h"
#include "standin/options.h"
#include "standin/ytest-server-messages.h"
#include "standin/ytest-server.h"
#include "tests/support/error.h"
#include "tests/support/standin-board.h"
#include "tests/support/string-printf.h"

namespace pci_test {

namespace {

TEST(StandinFamilies, the_program_name_chooses_the_family)
{
    // Every row is built with no arguments, so the RAM base and size are the family's defaults;
    // 128 << 20, for example, is 128 MiB. Only ppc64 is expected to report a big-endian guest.
    static const struct {
        const char *family;
        const char *machine;
        StandinMachineKind kind;
        uint64_t ram_base, ram_size;
        const char *endianness;
    } cases[] = {
        {"x86_64", "standin-pc-1", STANDIN_MACHINE_PC, 0, 128 << 20, "OK little"},
        {"aarch64", "standin-virt-1", STANDIN_MACHINE_VIRT, 0x40000000, 512 << 20, "OK little"},
        {"riscv64", "standin-virt-1", STANDIN_MACHINE_VIRT, 0x80000000, 512 << 20, "OK little"},
        {"loongarch64", "standin-virt-1", STANDIN_MACHINE_VIRT, 0, 256 << 20, "OK little"},
        {"ppc64", "standin-pseries-1", STANDIN_MACHINE_PSERIES, 0, 256 << 20, "OK big"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.family);
        Board b(c.family, {});
        // Stops here on a failed build, because the checks below dereference the machine and its
        // type.
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_STREQ(b.opts().machine_type->name, c.machine);
        EXPECT_EQ(b.machine()->kind, c.kind);
        EXPECT_EQ(b.machine()->ram_base, c.ram_base);
        EXPECT_EQ(b.machine()->ram_size, c.ram_size);
        EXPECT_EQ(b.run("endianness"), c.endianness);
        // The empty machine has to be accepted under each family's name too, not only the default
        // one.
        Board none(c.family, {"-machine", "none"});
        EXPECT_TRUE(none.ok()) << none.error();
    }
    // A family outside the table fails to build, and the error quotes the whole program name
    // rather than just the family.
    Board unknown("sparc", {});
    EXPECT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "'yova-system-sparc' names no target of the stand-in");
}

TEST(StandinFamilies, each_takes_its_machine_nodes_options)
{
    // An empty error means the command line has to be accepted. The first four rows are accepted,
    // including a machine name with a trailing comma; the last four pair an option with a family
    // that refuses it, so "-cpu max" passes for aarch64 but not for x86_64.
    static const struct {
        const char *family;
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {"aarch64", {"-M", "virt,", "-cpu", "max"}, ""},
        {"loongarch64", {"-M", "virt,", "-cpu", "la464"}, ""},
        {"riscv64", {"-M", "virt,aclint=on,aia=aplic-imsic"}, ""},
        {"ppc64", {"-M", "pseries"}, ""},
        {"x86_64", {"-cpu", "max"}, "no CPU model 'max'"},
        {"riscv64", {"-M", "virt,aia=msi"}, "'aia msi' is not supported"},
        {"aarch64", {"-M", "virt,aclint=on"}, "'-M': unexpected parameter 'aclint'"},
        {"ppc64", {"-M", "pc"}, "no machine type 'pc'"},
    };
    for (const auto &c : cases) {
        Board b(c.family, c.args);
        EXPECT_EQ(b.error(), c.error) << c.family;
    }
}

TEST(StandinFamilies, typed_accesses_follow_the_guest_byte_order)
{
    Board ppc("ppc64", {});
    // Big-endian storage puts 0x12 at 0x1000 and 0x34 at 0x1001. The untyped read returns bytes in
    // address order, and the readl takes the same two bytes as its high half, with the untouched
    // zero bytes after them as its low half.
    EXPECT_EQ(ppc.run("writew 0x1000 0x1234"), "OK");
    EXPECT_EQ(ppc.run("read 0x1000 0x2"), "OK 0x1234");
    EXPECT_EQ(ppc.run("readl 0x1000"), "OK 0x12340000");
    EXPECT_EQ(ppc.run("writeq 0x2000 0x0102030405060708"), "OK");
    // The last of the eight bytes holds the least significant one, 0x08; a little-endian guest
    // would have 0x01 there.
    EXPECT_EQ(ppc.run("readb 0x2007"), "OK 0x08");
    // RAM on this family starts at 0x40000000, so 0x1000 below is an address with no memory behind
    // it: the write still answers OK and the read gives zero.
    Board arm("aarch64", {"-m", "16"});
    EXPECT_EQ(arm.run("writel 0x40000000 0x11223344"), "OK");
    EXPECT_EQ(arm.run("readb 0x40000000"), "OK 0x44");
    EXPECT_EQ(arm.run("writel 0x1000 0x11223344"), "OK"); /* below RAM: dropped */
    EXPECT_EQ(arm.run("readl 0x1000"), "OK 0x00000000");
}

TEST(StandinPci, configuration_space_through_each_host)
{
    Board pc("x86_64", {"-device", "ytest-pci-device,addr=4.0"});
    ASSERT_TRUE(pc.ok()) << pc.error();
    // Address for the 0xcf8/0xcfc pair: bit 31 enables, 0x2000 is device 4 (4 << 11) on bus 0, and
    // 0xfc is the last dword of its 256 bytes.
    pc.run("outl 0xcf8 0x800020fc");
    EXPECT_EQ(pc.run("inl 0xcfc"), "OK 0x00000000");
    // Starting two bytes into the data port, the access covers 0xfe to 0x101. The two bytes inside
    // the space read zero and form the low half; the two beyond it read as ones.
    EXPECT_EQ(pc.run("inl 0xcfe"), "OK 0xffff0000"); /* past the 256 bytes */
    EXPECT_EQ(pc.run("outw 0xcf8 0x0"), "OK");
    EXPECT_EQ(pc.run("inl 0xcf8"), "OK 0x800020fc"); /* only dword accesses reach it */

    /* ECAM: 4 KiB a function, all ones where none answers. */
    Board arm("aarch64", {"-device", "ytest-pci-device,addr=04.0,vendor-id=0x1af4"});
    ASSERT_TRUE(arm.ok()) << arm.error();
    // The offset is bus << 20 | device << 15 | register, so device 4 is at 0x20000, device 5 at
    // 0x28000 and bus 1 device 4 at 0x120000. The dword holds the device ID 0x0001 above the
    // vendor ID given on the command line.
    EXPECT_EQ(arm.run("readl 0x4010020000"), "OK 0x00011af4");
    EXPECT_EQ(arm.run("readl 0x4010020100"), "OK 0x00000000");
    EXPECT_EQ(arm.run("readl 0x4010028000"), "OK 0xffffffff");
    EXPECT_EQ(arm.run("readl 0x4010120000"), "OK 0xffffffff"); /* bus 1: no bridge */
    /* Writes reach only the writable bits of the command register. */
    EXPECT_EQ(arm.run("writel 0x4010020004 0xffffffff"), "OK");
    // Of the 32 ones written, just the I/O, memory and bus-master enables stick; the status half
    // above them stays zero.
    EXPECT_EQ(arm.run("readl 0x4010020004"), "OK 0x00000007");
    EXPECT_EQ(arm.run("writel 0x4010020000 0x0"), "OK");
    EXPECT_EQ(arm.run("readw 0x4010020000"), "OK 0x1af4");
}

TEST(StandinPci, a_bridge_forwards_once_it_has_a_number)
{
    // The bridge needs its id so that the second device can name it as its bus; the device then
    // sits in slot 0 behind it.
    Board b("riscv64", {"-device", "ytest-pci-bridge,id=br,addr=01.0", "-device",
                        "ytest-pci-device,bus=br,addr=00.0"});
    ASSERT_TRUE(b.ok()) << b.error();
    // Device 1 on bus 0 is at 1 << 15 = 0x8000 from the window's base, and bus 5 at 5 << 20 =
    // 0x500000.
    const std::string bridge = "0x30008000", behind = "0x30500000"; /* bus 5 */
    EXPECT_EQ(b.run("readl " + bridge + ""), "OK 0x000c1b36");
    EXPECT_EQ(b.run("readl 0x30008008"), "OK 0x06040000");
    EXPECT_EQ(b.run("readb 0x3000800e"), "OK 0x01");
    // All bus numbers start at zero, so no bus is forwarded yet and the device behind answers with
    // ones.
    EXPECT_EQ(b.run("readl 0x30008018"), "OK 0x00000000");
    EXPECT_EQ(b.run("readl " + behind), "OK 0xffffffff");
    b.run("writel 0x30008018 0x00070500"); /* primary 0, secondary 5, subordinate 7 */
    EXPECT_EQ(b.run("readl " + behind), "OK 0x00015954");
    EXPECT_EQ(b.run("readl 0x30600000"), "OK 0xffffffff"); /* bus 6: nothing there */
    // Moving the secondary number to 6 makes the forwarded range 6 to 7. Bus 5 falls outside it,
    // so the same address stops answering at once.
    b.run("writel 0x30008018 0x00070600");
    EXPECT_EQ(b.run("readl " + behind), "OK 0xffffffff");
}

TEST(StandinPci, devices_refuse_what_cannot_be_built)
{
    // Each row has to fail with exactly this text. Slots are hexadecimal, so 20 means 32, past the
    // last device number 31, and function 8 is past 7. "04.0" and "4" are the same place. A
    // pending-bit array for 64 vectors takes 8 bytes, so from 0xffc it would end at 0x1004. MSI-X
    // allows at most 2048 vectors, and a memory BAR's size must be a power of two, which 100 is
    // not.
    static const struct {
        const char *family;
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {"x86_64",
         {"-device", "ytest-pci-device,addr=04.0", "-device", "ytest-pci-device,addr=4"},
         "PCI address 04.0 of that bus is taken"},
        {"x86_64", {"-device", "ytest-pci-device,addr=20.0"}, "'addr 20.0' is not supported"},
        {"x86_64", {"-device", "ytest-pci-device,addr=1.8"}, "'addr 1.8' is not supported"},
        {"x86_64",
         {"-device", "ytest-pci-device,id=d", "-device", "ytest-pci-device,bus=d"},
         "'d' is not a PCI bridge"},
        {"x86_64",
         {"-machine", "none", "-device", "ytest-pci-device"},
         "the machine has no PCI bus"},
        {"x86_64",
         {"-device", "ytest-pci-device,bar0=io:8,msix=1"},
         "the MSI-X table does not fit in a memory BAR at that offset"},
        {"x86_64",
         {"-device", "ytest-pci-device,msix=64,msix-pba-offset=0xffc"},
         "the MSI-X pending-bit array does not fit in a memory BAR at that offset"},
        {"x86_64",
         {"-device", "ytest-pci-device,bar0=mem64:4096,bar1=io:4"},
         "BAR 1 is the upper half of a 64-bit BAR"},
        {"x86_64",
         {"-device", "ytest-pci-device,bar0=io:512"},
         "'bar0 io:512' is not supported"},
        {"x86_64",
         {"-device", "ytest-pci-device,bar0=mem:100"},
         "'bar0 mem:100' is not supported"},
        {"x86_64", {"-device", "ytest-pci-device,msix=2049"}, "'msix 2049' is not supported"},
        {"x86_64",
         {"-device", "ytest-pci-bridge,reserve-cap-len=4"},
         "'reserve-cap-len 4' is not supported"},
    };
    for (const auto &c : cases) {
        Board b(c.family, c.args);
        EXPECT_FALSE(b.ok());
        EXPECT_EQ(b.error(), c.error);
    }
}

TEST(StandinPci, only_the_pc_machines_eject_pci_devices)
{
    for (const char *machine : {"pc", "q35"}) {
        SCOPED_TRACE(machine);
        Board b("x86_64", {"-M", machine, "-device", "ytest-pci-device,id=d,addr=04.0"});
        ASSERT_TRUE(b.ok()) << b.error();
        // A device given an id is found under /machine/peripheral by that id.
        StandinObject *obj = standin_object_find(b.machine(), "/machine/peripheral/d");
        Error *err = nullptr;
        StandinUnplug result = standin_device_unplug(b.machine(), obj, &err);
        // On "pc" the request is only recorded: the result is pending and the function is still
        // there with its flag set. On "q35" it is refused outright, and the error has to be taken
        // from err.
        if (strcmp(machine, "pc") == 0) {
            EXPECT_EQ(result, STANDIN_UNPLUG_PENDING);
            EXPECT_TRUE(standin_pci_function_of(b.machine(), obj)->unplug_requested);
        } else {
            EXPECT_EQ(result, STANDIN_UNPLUG_FAILED);
            EXPECT_EQ(take_error(err), "PCI devices cannot be unplugged on this machine");
        }
    }
}

TEST(StandinRtas, calls_check_their_arguments)
{
    Board b("ppc64", {"-device", "ytest-pci-device,addr=04.0"});
    ASSERT_TRUE(b.ok()) << b.error();
    /* Arguments at 0x1000, results at 0x2000, big-endian words. */
    auto call = [&](const char *name, std::vector<uint32_t> args, unsigned nret) {
        // One 32-bit cell per argument, written with a typed access so that the bytes land in the
        // guest's big-endian order.
        for (size_t i = 0; i < args.size(); i++) {
            b.run(string_printf("writel 0x%zx 0x%x", 0x1000 + 4 * i, args[i]));
        }
        return b.run(string_printf("rtas %s %zu 0x1000 %u 0x2000", name, args.size(), nret));
    };
    auto result = [&](int i) { return b.run(string_printf("readl 0x%x", 0x2000 + 4 * i)); };
    // The arguments are the configuration address (device 4 as 4 << 11 = 0x2000, register 0), the
    // two halves of the host's unit ID, and the access size. The first result word is the status,
    // the second the value, here the 16-bit vendor ID 0x5954.
    EXPECT_EQ(call("ibm,read-pci-config", {0x2000, 0x08000000, 0x20000000, 2}, 2), "OK");
    EXPECT_EQ(result(0), "OK 0x00000000");
    EXPECT_EQ(result(1), "OK 0x00005954");
    EXPECT_EQ(b.run("read 0x2004 0x4"), "OK 0x00005954"); /* guest order */
    // Each row spoils one thing in the good call above. In the third, four bytes from register
    // 0xfe would run to 0x101, beyond the 256-byte space.
    static const struct {
        std::vector<uint32_t> args;
        unsigned nret;
    } bad[] = {
        {{0x2000, 0x08000000, 0x20000000, 3}, 2}, /* size */
        {{0x2000, 0x08000000, 0x20000001, 2}, 2}, /* unit ID */
        {{0x20fe, 0x08000000, 0x20000000, 4}, 2}, /* past the end of the space */
        {{0x2000, 0x08000000, 0x20000000}, 2},    /* argument count */
    };
    for (const auto &c : bad) {
        // The protocol command itself still succeeds; the refusal is in the status word, where
        // 0xfffffffd is -3 as a signed number.
        EXPECT_EQ(call("ibm,read-pci-config", c.args, c.nret), "OK");
        EXPECT_EQ(result(0), "OK 0xfffffffd");
    }
    // A name that is not known fails the protocol command instead of giving a status word.
    EXPECT_EQ(call("ibm,nothing", {}, 1), "FAIL No RTAS call named 'ibm,nothing'");
    EXPECT_EQ(call("get-time-of-day", {}, 8), "OK");
    EXPECT_EQ(result(0), "OK 0x00000000");

    // A machine of another family has no RTAS at all, so even a call name that ppc64 accepts gets
    // the fixed refusal.
    Board pc("x86_64", {});
    EXPECT_EQ(pc.run("rtas get-time-of-day 0 0x1000 8 0x2000"), STANDIN_YTEST_NO_RTAS);
}

} // namespace

} // namespace pci_test
