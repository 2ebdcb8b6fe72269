/*
 * The stand-in emulator: its command line, its machine, its two protocol
 * interpreters fed directly, the in-process variant driven by the emulator
 * driver, and the executable's exit statuses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "standin/board.h"
#include "standin/inventory.h"
#include "standin/machine.h"
#include "standin/options.h"
#include "standin/standin.h"
#include "standin/ymp-server-messages.h"
#include "standin/ymp-server.h"
#include "standin/ytest-server-messages.h"
#include "standin/ytest-server.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/process-exit.h"
#include "yobject/json-parser.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace standin_test {

namespace {

// Runs the option parser on a command line given without its program name. The vector is taken by
// value, so inserting a name does not touch the caller's list. On return *error holds what
// take_error makes of the parser's error, and the result tells whether parsing succeeded.
bool parse(std::vector<const char *> args, StandinOptions *opts, std::string *error)
{
    // The parser expects an argv, whose first entry is the program and not an option, and
    // args.size() below counts this entry too.
    args.insert(args.begin(), "yova-system-x86_64");
    Error *err = nullptr;
    bool ok = standin_options_parse(opts, args.size(), (char **)args.data(), &err);
    *error = take_error(err);
    return ok;
}

// Parses one long command line and one short one into the same options object. Together they cover
// the escaping of commas, the units of -m and the machine chosen when none is named.
TEST(StandinOptions, the_driver_command_line_parses)
{
    StandinOptions opts;
    std::string error;
    // In the socket paths a doubled comma stands for one literal comma, while a single comma
    // separates parameters: "/tmp/c,,d.ymp" becomes "/tmp/c,d.ymp" and "id=char0" still counts as
    // a parameter. A repeated -accel is accepted.
    ASSERT_TRUE(parse({"-trace",     "x",
                       "-ytest",     "unix:/tmp/a,,b.sock",
                       "-ytest-log", "/dev/null",
                       "-chardev",   "socket,path=/tmp/c,,d.ymp,id=char0",
                       "-mon",       "chardev=char0,mode=control",
                       "-display",   "none",
                       "-audio",     "none",
                       "-machine",   "none",
                       "-m",         "16",
                       "-accel",     "ytest",
                       "-accel",     "ytest"},
                      &opts, &error))
        << error;
    EXPECT_STREQ(opts.ytest_path, "/tmp/a,b.sock");
    EXPECT_STREQ(standin_options_chardev(&opts, "char0")->path, "/tmp/c,d.ymp");
    EXPECT_STREQ(opts.mon_chardev, "char0");
    EXPECT_EQ(opts.machine, STANDIN_MACHINE_NONE);
    // A bare number after -m counts mebibytes, so 16 gives 16 << 20 bytes; with the suffix in "1G"
    // below it gives 1 << 30.
    EXPECT_EQ(opts.ram_size, 16u << 20);
    // The same object is parsed into again below, so what the first parse stored has to be
    // released here.
    standin_options_clear(&opts);

    ASSERT_TRUE(
        parse({"-m", "1G", "-device", "ytest-irq-trigger,id=t,iobase=0x700"}, &opts, &error));
    // This command line has no -machine, so these values are the defaults: the PC kind, with the
    // type named "standin-pc-1".
    EXPECT_EQ(opts.machine, STANDIN_MACHINE_PC);
    EXPECT_STREQ(opts.machine_type->name, "standin-pc-1");
    EXPECT_EQ(opts.ram_size, 1u << 30);
    // The parser only records the device. Whether its type and parameters are acceptable is
    // decided later, by standin_board_init.
    ASSERT_EQ(opts.devices->len, 1u);
    standin_options_clear(&opts);
}

// Each row is refused by the parser itself, before a machine exists, and the message has to match
// to the letter.
TEST(StandinOptions, bad_options_are_refused)
{
    // Some rows depend on what earlier words left behind: the second chardev clashes with the
    // first one's id, and -mon looks up an id that no chardev defined. The row "virt," shows that
    // a trailing comma is stripped before the name is quoted. In the -machine and -M rows the
    // message names the option as it was spelled.
    static const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"-bogus"}, "'-bogus' is not a valid option"},
        {{"-m"}, "'-m' needs a value"},
        {{"-m", "0"}, "'0' is not a RAM size"},
        {{"-display", "gtk"}, "'-display gtk' is not supported"},
        {{"-machine", "pseries"}, "no machine type 'pseries'"},
        {{"-machine", "q35,accel=kvm"}, "'-machine': unexpected parameter 'accel'"},
        {{"-M", "pc,accel=x"}, "'-M': unexpected parameter 'accel'"},
        {{"-M", "virt,"}, "no machine type 'virt'"},
        {{"-accel", "kvm"}, "no accelerator 'kvm'"},
        {{"-ytest", "tcp:localhost:4444"}, "'-ytest tcp:localhost:4444' is not supported"},
        {{"-ytest", "unix:/a,server=on"}, "'-ytest unix:/a,server=on' is not supported"},
        {{"-chardev", "file,id=f,path=/x"}, "'-chardev file,id=f,path=/x' is not supported"},
        {{"-chardev", "socket,id=f"}, "'-chardev': parameter 'path' is missing"},
        {{"-chardev", "socket,id=f,path=/a", "-chardev", "socket,id=f,path=/b"},
         "two chardevs with id 'f'"},
        {{"-mon", "chardev=c,mode=readline"},
         "'-mon chardev=c,mode=readline' is not supported"},
        {{"-mon", "chardev=nope,mode=control"}, "no chardev with id 'nope'"},
        {{"-serial", "stdio"}, "'-serial stdio' is not supported"},
        {{"-device", "id=x"}, "'-device': parameter 'driver' is missing"},
    };
    for (const auto &c : cases) {
        StandinOptions opts;
        std::string error;
        EXPECT_FALSE(parse(c.args, &opts, &error)) << c.error;
        EXPECT_EQ(error, c.error);
        // This runs after a failed parse as well, so the parser must leave the options in a state
        // that can be cleared. In the row with two chardevs it fails only after it has accepted
        // the first one.
        standin_options_clear(&opts);
    }
}

/* "-M" is "-machine"; the driver graph's fragments may end in a bare comma. */
TEST(StandinOptions, machine_types_are_taken_by_name_or_alias)
{
    // The name and the kind are separate results. An alias such as "q35" resolves to a full name,
    // and a type with a name of its own can still be of kind STANDIN_MACHINE_NONE, as "xenfv" is.
    // The "type=" prefix is optional.
    static const struct {
        const char *option;
        const char *arg;
        const char *name;
        StandinMachineKind kind;
    } cases[] = {
        {"-machine", "q35", "standin-q35-1", STANDIN_MACHINE_PC},
        {"-machine", "standin-pc-9.2", "standin-pc-9.2", STANDIN_MACHINE_PC},
        {"-machine", "type=bareboard", "bareboard", STANDIN_MACHINE_PC},
        {"-machine", "none", "none", STANDIN_MACHINE_NONE},
        {"-machine", "xenfv", "xenfv-standin-11.0", STANDIN_MACHINE_NONE},
        {"-M", "pc", "standin-pc-1", STANDIN_MACHINE_PC},
        {"-M", "q35,", "standin-q35-1", STANDIN_MACHINE_PC},
        {"-M", "type=none,", "none", STANDIN_MACHINE_NONE},
    };
    for (const auto &c : cases) {
        StandinOptions opts;
        std::string error;
        ASSERT_TRUE(parse({c.option, c.arg}, &opts, &error)) << error;
        EXPECT_STREQ(opts.machine_type->name, c.name);
        EXPECT_EQ(opts.machine, c.kind);
        standin_options_clear(&opts);
    }
}

// Parsing has to succeed for every row here; the refusal must come from standin_board_init. This
// fixes the division of work between the two steps.
TEST(StandinOptions, unknown_devices_are_refused_when_the_board_is_built)
{
    // One string can hold several devices, separated by " -device ". So "vmcoreinfo -device
    // vmcoreinfo" becomes two -device options, which is how the rows about duplicates are written.
    static const struct {
        const char *device;
        const char *error;
    } cases[] = {
        {"nosuch", "no device type 'nosuch'"},
        {"ytest-irq-trigger,color=red", "'ytest-irq-trigger': unexpected parameter 'color'"},
        {"ytest-irq-trigger,iobase=0x10000", "'iobase 0x10000' is not supported"},
        {"ytest-irq-trigger,id=a -device ytest-irq-trigger,id=a",
         "A device with id 'a' is there already"},
        {"vmcoreinfo -device vmcoreinfo", "a machine takes one vmcoreinfo device at most"},
        {"ytest-fw-cfg-mmio", "'addr ' is not supported"},
        {"ytest-fw-cfg-mmio,addr=-1", "'addr -1' is not supported"},
    };
    for (const auto &c : cases) {
        StandinOptions opts;
        std::string error;
        // The strings in args point into this array, which g_auto frees at the end of the loop
        // body, so it has to be declared outside the inner loop.
        g_auto(GStrv) words = g_strsplit(c.device, " -device ", -1);
        std::vector<const char *> args;
        for (char **w = words; *w; w++) {
            args.push_back("-device");
            args.push_back(*w);
        }
        ASSERT_TRUE(parse(args, &opts, &error));
        // The machine is made from the parsed options but is still bare; the devices are created
        // by the board step that follows.
        StandinMachine *m = standin_machine_new(opts.machine, opts.ram_size);
        Error *err = nullptr;
        EXPECT_FALSE(standin_board_init(m, &opts, nullptr, &err));
        // This has to be fatal, because the next lines read the message and free the error.
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        // The caller frees the machine even when building its board failed.
        standin_machine_free(m);
        standin_options_clear(&opts);
    }
}

// The type is known and its parameters are fine, so the refusal comes from the machine: "none"
// brings no firmware configuration device for vmcoreinfo to use.
TEST(StandinOptions, vmcoreinfo_needs_firmware_configuration)
{
    StandinOptions opts;
    std::string error;
    ASSERT_TRUE(parse({"-machine", "none", "-device", "vmcoreinfo"}, &opts, &error));
    StandinMachine *m = standin_machine_new(opts.machine, opts.ram_size);
    Error *err = nullptr;
    EXPECT_FALSE(standin_board_init(m, &opts, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "vmcoreinfo needs a firmware configuration device");
    error_free(err);
    standin_machine_free(m);
    standin_options_clear(&opts);
}

// RAM pages are created on demand and counted in ram_pages. Reading untouched RAM, or filling it
// with zeros, must create none.
TEST(StandinMachine, ram_is_sparse)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 16 << 20);
    // The buffer starts as 0xee so that the zeros compared below can only come from the read.
    std::vector<uint8_t> buf(1 << 20, 0xee);
    standin_mem_rw(m, 0, buf.data(), buf.size(), false);
    EXPECT_EQ(buf, std::vector<uint8_t>(1 << 20, 0));
    // The arguments are address, fill byte and length, so this clears 8 MiB from 0x1000. As absent
    // pages read as zero already, nothing needs to be stored.
    standin_mem_fill(m, 0x1000, 0, 8 << 20);
    EXPECT_EQ(g_hash_table_size(m->ram_pages), 0u);

    /* A write across the end of RAM keeps the part inside and drops the rest. */
    uint8_t bytes[4] = {1, 2, 3, 4};
    // The write begins two bytes before the end of the 16 MiB. Bytes 1 and 2 are stored and 3 and
    // 4 are dropped, so the four-byte little-endian read below gives 0x0201 with zeros for the
    // part outside.
    standin_mem_rw(m, (16 << 20) - 2, bytes, 4, true);
    EXPECT_EQ(standin_mem_read(m, (16 << 20) - 2, 4), 0x0201u);
    EXPECT_EQ(g_hash_table_size(m->ram_pages), 1u);
    standin_machine_free(m);
}

/* The last bytes of the address space: reachable, and nothing wraps to address 0. */
TEST(StandinMachine, the_top_of_the_address_space_ends_accesses)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 16 << 20);
    // No RAM lies here, since the machine has 16 MiB, so the byte is dropped without an error and
    // reads back as 0.
    standin_mem_write(m, UINT64_MAX, 0x5a, 1);
    EXPECT_EQ(standin_mem_read(m, UINT64_MAX, 1), 0u);
    EXPECT_EQ(standin_mem_read(m, UINT64_MAX - 7, 8), 0u);
    uint8_t bytes[4] = {1, 2, 3, 4};
    // The same buffer is written out and read back, so the zeros expected afterwards show both
    // that nothing was stored and that the read overwrote all four bytes.
    standin_mem_rw(m, UINT64_MAX - 3, bytes, sizeof(bytes), true);
    standin_mem_rw(m, UINT64_MAX - 3, bytes, sizeof(bytes), false);
    EXPECT_EQ(memcmp(bytes, "\0\0\0\0", 4), 0);
    // The last byte filled is UINT64_MAX - STANDIN_PAGE_SIZE - 5 + STANDIN_PAGE_SIZE + 6 - 1,
    // which is UINT64_MAX exactly. A loop that computes the next address after that byte would
    // wrap to 0, and the read below would then find 0xaa.
    standin_mem_fill(m, UINT64_MAX - STANDIN_PAGE_SIZE - 5, 0xaa, STANDIN_PAGE_SIZE + 6);
    EXPECT_EQ(standin_mem_read(m, 0, 8), 0u);
    EXPECT_EQ(g_hash_table_size(m->ram_pages), 0u);

    // A range is valid when its last byte, address + length - 1, does not pass UINT64_MAX. The
    // plain sum address + length wraps to 0 in this case, so it cannot serve as the test. From
    // address 1, UINT64_MAX bytes still fit; from address 2 they are one too many.
    EXPECT_TRUE(standin_range_valid(UINT64_MAX, 1));
    EXPECT_TRUE(standin_range_valid(UINT64_MAX, 0));
    EXPECT_TRUE(standin_range_valid(0, UINT64_MAX));
    EXPECT_FALSE(standin_range_valid(UINT64_MAX, 2));
    EXPECT_TRUE(standin_range_valid(1, UINT64_MAX));
    EXPECT_FALSE(standin_range_valid(2, UINT64_MAX));
    standin_machine_free(m);
}

/* A register block that answers with its offset and keeps the last write. */
struct TestRegs {
    // The offset counts from the start of the mapped region, not from address 0. The writes
    // counter lets a test tell one wide access from several narrow ones.
    uint64_t last_offset = 0, last_value = 0;
    unsigned last_size = 0, writes = 0;
};

// The value depends on the offset alone and ignores the access size. A four-byte read at offset 3
// gives 0xa3, whereas four single reads would give a different byte each, so a test can see how an
// access was split.
uint64_t test_regs_read(void *, uint64_t offset, unsigned)
{
    return 0xa0 + offset;
}

// The opaque pointer is the TestRegs handed over when the region was mapped, so regions mapped
// with the same object share one record.
void test_regs_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    TestRegs *regs = (TestRegs *)opaque;
    regs->last_offset = offset;
    regs->last_value = value;
    regs->last_size = size;
    regs->writes++;
}

// One pair of callbacks serves memory and port regions alike, because both kinds of mapping take
// the same StandinIoOps.
const StandinIoOps test_regs_ops = {.read = test_regs_read, .write = test_regs_write};

TEST(StandinMachine, mapped_regions_take_accesses_before_ram)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 16 << 20);
    TestRegs regs;
    // The region covers 0x2000 to 0x2003 and lies over RAM. It shares regs with the port region
    // mapped next, so the last_ fields describe the latest write through either one.
    standin_mmio_map(m, 0x2000, 4, &test_regs_ops, &regs);
    standin_port_map(m, 0x100, 8, &test_regs_ops, &regs);

    // Address 0x2002 less the base 0x2000 gives offset 2, and the two-byte access arrives as a
    // single call with its value whole.
    standin_mem_write(m, 0x2002, 0x1234, 2);
    EXPECT_EQ(regs.last_offset, 2u);
    EXPECT_EQ(regs.last_value, 0x1234u);
    EXPECT_EQ(regs.last_size, 2u);
    EXPECT_EQ(standin_mem_read(m, 0x2001, 1), 0xa1u);
    // A value wider than the access is cut to size before the callback sees it: 0x1ff written as
    // one byte arrives as 0xff.
    standin_port_write(m, 0x107, 0x1ff, 1);
    EXPECT_EQ(regs.last_value, 0xffu);
    EXPECT_EQ(standin_port_read(m, 0x103, 4), 0xa3u);

    /* A bulk read across RAM and the region: RAM around it, registers inside. */
    standin_mem_write(m, 0x1fff, 0x11, 1);
    // 0x2004 is the first address after the region, so this byte goes to RAM, as does the one at
    // 0x1fff just before it.
    standin_mem_write(m, 0x2004, 0x22, 1);
    uint8_t buf[6];
    standin_mem_rw(m, 0x1fff, buf, sizeof(buf), false);
    const uint8_t expected[6] = {0x11, 0xa0, 0xa1, 0xa2, 0xa3, 0x22};
    EXPECT_EQ(memcmp(buf, expected, 6), 0);
    unsigned before = regs.writes;
    // The fill covers 0x1ffe to 0x2005. Four of those eight addresses are registers, and each gets
    // a write of its own, hence the count of 4; the other four are RAM.
    standin_mem_fill(m, 0x1ffe, 0, 8);
    EXPECT_EQ(regs.writes, before + 4);
    EXPECT_EQ(standin_mem_read(m, 0x1fff, 1), 0u);
    standin_machine_free(m);
}

/* A driver's aligned transfer of a register's width is one access; other transfers go bytewise. */
TEST(StandinMachine, driver_transfers_reach_registers_in_one_access)
{
    // The region mapped here is eight bytes long, 0x2000 to 0x2007, so that aligned four-byte
    // transfers fit and others can reach past its end.
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_NONE, 16 << 20);
    TestRegs regs;
    standin_mmio_map(m, 0x2000, 8, &test_regs_ops, &regs);

    uint8_t word[4] = {0x44, 0x33, 0x22, 0x11};
    // The buffer holds the bytes in memory order, low byte first, so 44 33 22 11 must reach the
    // register as the value 0x11223344 in one four-byte write at offset 4.
    standin_mem_transfer(m, 0x2004, word, sizeof(word), true);
    EXPECT_EQ(regs.writes, 1u);
    EXPECT_EQ(regs.last_offset, 4u);
    EXPECT_EQ(regs.last_size, 4u);
    EXPECT_EQ(regs.last_value, 0x11223344u);
    // Two bytes at an even address make one access, whose value 0x00a2 is spread over the buffer.
    // Bytewise reads would have put 0xa3 in the second byte.
    standin_mem_transfer(m, 0x2002, word, 2, false);
    EXPECT_EQ(word[0], 0xa2); /* the register's value at 2, low byte first */
    EXPECT_EQ(word[1], 0x00);

    /* Unaligned, odd or past the region: byte by byte. */
    uint8_t three[3];
    standin_mem_transfer(m, 0x2001, three, sizeof(three), false);
    const uint8_t bytes[3] = {0xa1, 0xa2, 0xa3};
    EXPECT_EQ(memcmp(three, bytes, 3), 0);
    unsigned before = regs.writes;
    // Four bytes from 0x2006 are not aligned and run two bytes past the region. Offsets 6 and 7
    // get one single-byte write each, and the remaining two bytes go to RAM.
    standin_mem_transfer(m, 0x2006, word, 4, true);
    EXPECT_EQ(regs.writes, before + 2);
    EXPECT_EQ(regs.last_size, 1u);
    standin_machine_free(m);
}

/* Collects what an interpreter sends. */
bool collect(void *opaque, const char *text, size_t len)
{
    ((std::string *)opaque)->append(text, len);
    // Appending to the string takes the whole text, so success is reported each time.
    return true;
}

// Output is compared after each piece, which shows not only that the replies are right but also
// when they come: a command runs once its newline has arrived, and not before.
TEST(StandinYtest, commands_arriving_in_pieces_are_assembled)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_PC, 16 << 20);
    standin_pc_init(m, nullptr);
    std::string out;
    // The interpreter sends its replies through collect, with &out as the opaque pointer, so no
    // socket is involved.
    StandinYtest *t = standin_ytest_new(m, nullptr, collect, &out, &error_abort);

    standin_ytest_feed(t, "outb 0x3ff", 10);
    EXPECT_EQ(out, "");
    // This piece completes the first command and starts another. Only "OK" for the outb may
    // appear, while "inb 0x3" waits in the buffer.
    standin_ytest_feed(t, " 0x5a\ninb 0x3", 13);
    EXPECT_EQ(out, "OK\n");
    standin_ytest_feed(t, "ff\nendianness\n\n", 16);
    // The address was cut in two: "0x3" and "ff" join to 0x3ff, the port that outb wrote, which
    // returns 0x5a. An empty line is not skipped but gets a reply as an unknown command.
    EXPECT_EQ(out, "OK\nOK 0x5a\nOK little\nFAIL No command named ''\n");

    standin_ytest_free(t);
    standin_machine_free(m);
}

/*
 * Every access form at the top of the address space: what ends at the last
 * byte works, what would run past it is refused and changes nothing, and a
 * fill is capped like a transfer.
 */
TEST(StandinYtest, accesses_stop_at_the_top_of_the_address_space)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_PC, 16 << 20);
    standin_pc_init(m, nullptr);
    std::string out;
    StandinYtest *t = standin_ytest_new(m, nullptr, collect, &out, &error_abort);
    static const char *const PAST = STANDIN_YTEST_PAST_END;
    static const char *const LARGE = STANDIN_YTEST_TOO_LARGE;
    // Reading the rows: readq at ...f8 covers ...f8 to ...ff and fits, while at ...f9 its last
    // byte would wrap. The cap on a fill is 0x4000000 bytes, so 0x4000001 is refused. A length of
    // 0xffffffffffffffff from address 0 stays inside the address space and is caught by the cap
    // instead. A fill value has to fit in a byte.
    static const struct {
        const char *command;
        const char *reply;
    } cases[] = {
        {"readb 0xffffffffffffffff", "OK 0x00"},
        {"readw 0xffffffffffffffff", PAST},
        {"readq 0xfffffffffffffff8", "OK 0x0000000000000000"},
        {"readq 0xfffffffffffffff9", PAST},
        {"writeb 0xffffffffffffffff 0x1", "OK"},
        {"writel 0xfffffffffffffffe 0x1", PAST},
        {"writeq 0xfffffffffffffff8 0x1", "OK"},
        {"read 0xffffffffffffffff 0x1", "OK 0x00"},
        {"read 0xffffffffffffffff 0x0", "OK 0x"},
        {"read 0xffffffffffffffff 0x2", PAST},
        {"write 0xfffffffffffffffe 0x2 0x0102", "OK"},
        {"write 0xfffffffffffffffe 0x4 0x01020304", PAST},
        {"b64read 0xfffffffffffffffe 0x2", "OK AAA="},
        {"b64read 0xffffffffffffffff 0x2", PAST},
        {"b64write 0xffffffffffffffff 0x2 AQI=", PAST},
        {"memset 0xffffffffffffff00 0x100 0xaa", "OK"},
        {"memset 0xffffffffffffff00 0x101 0xaa", PAST},
        {"memset 0x0 0xffffffffffffffff 0x00", LARGE},
        {"memset 0x0 0x4000001 0x00", LARGE},
        {"memset 0x0 0x4000000 0x00", "OK"},
        {"memset 0x0 0x1 0x100", "FAIL Invalid arguments for 'memset'"},
    };
    for (const auto &c : cases) {
        // Each reply is compared by itself, so the output of the previous command must go first.
        out.clear();
        std::string line = std::string(c.command) + "\n";
        standin_ytest_feed(t, line.data(), line.size());
        EXPECT_EQ(out, std::string(c.reply) + "\n") << c.command;
    }
    /* Nothing wrapped round to the bottom of memory. */
    EXPECT_EQ(standin_mem_read(m, 0, 8), 0u);
    // The accepted writes all lay beyond the 16 MiB of RAM, and the large accepted memset wrote
    // zeros, so no page may have been created.
    EXPECT_EQ(g_hash_table_size(m->ram_pages), 0u);

    standin_ytest_free(t);
    standin_machine_free(m);
}

/*
 * A line longer than any command gets one refusal once it passes the bound
 * and is dropped up to its newline, without the buffer growing past the
 * bound; the next line is served as usual. An unknown name is quoted only
 * in part.
 */
TEST(StandinYtest, overlong_lines_are_refused_and_dropped)
{
    // The board is not set up here, since the lines fed are an unknown command and "endianness",
    // neither of which touches a device.
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_PC, 16 << 20);
    std::string out;
    StandinYtest *t = standin_ytest_new(m, nullptr, collect, &out, &error_abort);

    const std::string piece(1 << 20, 'x');
    size_t fed = 0;
    // The loop goes on for more than one whole piece after the bound is passed, so it also feeds
    // data while the interpreter is already dropping the line.
    while (fed <= STANDIN_YTEST_MAX_LINE + piece.size()) {
        standin_ytest_feed(t, piece.data(), piece.size());
        fed += piece.size();
        ASSERT_LE(t->input->len, (size_t)STANDIN_YTEST_MAX_LINE);
    }
    // One refusal is expected in all, although pieces kept arriving after it was sent.
    EXPECT_EQ(out, std::string(STANDIN_YTEST_LINE_TOO_LONG) + "\n");
    // "xx" still belongs to the overlong line, and its newline ends the dropping without a second
    // reply. The command after it is answered normally.
    standin_ytest_feed(t, "xx\nendianness\n", 14);
    EXPECT_EQ(out, std::string(STANDIN_YTEST_LINE_TOO_LONG) + "\nOK little\n");

    /* A line of exactly the bound is still a command line. */
    out.clear();
    // The newline does not count towards the bound, so this many characters plus a newline are
    // accepted. The line fails only because no command has that name.
    std::string longest(STANDIN_YTEST_MAX_LINE, 'y');
    longest += "\n";
    standin_ytest_feed(t, longest.data(), longest.size());
    EXPECT_EQ(out,
              "FAIL No command named '" + std::string(STANDIN_YTEST_MAX_QUOTED, 'y') + "'\n");

    standin_ytest_free(t);
    standin_machine_free(m);
}

/* The driver's in-process instance over the stand-in's interpreter. */
TEST(StandinInproc, driver_runs_the_protocol_in_process)
{
    YTestState *s = nullptr;
    Error *err = nullptr;
    ASSERT_TRUE(standin_inproc_start("x86_64", "-machine q35 -m 16", ytest_client_inproc_recv,
                                     &s, &err));
    ytest_inproc_init(&s, false, "x86_64", standin_inproc_send);
    EXPECT_FALSE(ytest_big_endian(s));

    ytest_writel(s, 0x1000, 0xcafef00d);
    EXPECT_EQ(ytest_readl(s, 0x1000), 0xcafef00du);
    uint8_t data[3] = {1, 2, 3}, back[3];
    ytest_bufwrite(s, 0x2000, data, 3);
    ytest_memread(s, 0x2000, back, 3);
    // The last byte is checked, which also shows that the odd length of three was transferred in
    // full.
    EXPECT_EQ(back[2], 3);
    // The clock starts at 0, and stepping returns its new value.
    EXPECT_EQ(ytest_clock_step(s, 10), 10);
    // Interception has to be on before the line is raised, or the driver would not be told of the
    // change and its irq_level entry would stay as it was.
    ytest_irq_intercept_in(s, "ioapic");
    ytest_set_irq_in(s, "ioapic", nullptr, 2, 1);
    EXPECT_TRUE(s->irq_level[2]);

    /* No child and no sockets: ending the instance signals no process. */
    EXPECT_EQ(ytest_pid(s), -1);
    ytest_quit(s);
    standin_inproc_stop();
}

// Gives each test a built machine with a YMP interpreter on top, whose output gathers in out_.
// Commands are fed with run or directly, and replies are taken off one line at a time with next.
// Tests start with the greeting consumed and the capabilities not yet negotiated.
class StandinYmpTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(parse({"-m", "16"}, &opts_, &error)) << error;
        machine_ = standin_machine_new(opts_.machine, opts_.ram_size);
        ASSERT_TRUE(standin_board_init(machine_, &opts_, nullptr, &error_abort));
        ymp_ = standin_ymp_new(machine_, collect, &out_);
        standin_ymp_greet(ymp_);
        // The greeting is taken off the output here, so that the first next() in a test returns
        // the reply to its own first command.
        YDict *greeting = next();
        EXPECT_TRUE(ydict_haskey(greeting, "YMP"));
        yobject_unref(greeting);
    }
    void TearDown() override
    {
        // The interpreter was made on top of the machine, so it is freed first.
        standin_ymp_free(ymp_);
        standin_machine_free(machine_);
        standin_options_clear(&opts_);
    }

    // Removes the first line from out_ and returns it as a dictionary. The caller owns the
    // reference and must drop it. Lines behind the first, such as events, stay in out_ for the
    // next call.
    YDict *next()
    {
        size_t eol = out_.find('\n');
        // An ASSERT cannot be used in a function that returns a value, so a missing line is
        // recorded as a failure and the function goes on.
        EXPECT_NE(eol, std::string::npos);
        YObject *obj = yobject_from_json(out_.substr(0, eol).c_str(), &error_abort);
        out_.erase(0, eol + 1);
        return yobject_to<YDict>(obj);
    }

    /* Feeds a command; the reply's error description, or "" on success. */
    std::string run(const char *command)
    {
        // No newline is sent: a command runs as soon as its JSON value is complete.
        standin_ymp_feed(ymp_, command, strlen(command));
        YDict *reply = next();
        YDict *error = ydict_get_ydict(reply, "error");
        // The text is copied into a string because the dictionary that holds it is released before
        // the return.
        std::string desc = error ? ydict_get_str(error, "desc") : "";
        if (error) {
            // This is stored for errors only. After a successful command class_ still holds the
            // class of an earlier error, so it is worth checking only next to a description that
            // is not empty.
            class_ = ydict_get_str(error, "class");
        }
        yobject_unref(reply);
        return desc;
    }

    StandinOptions opts_ = {};
    StandinMachine *machine_ = nullptr;
    StandinYmp *ymp_ = nullptr;
    // Output that the interpreter has sent and no test has read yet, one JSON value to a line.
    std::string out_;
    std::string class_;
};

// Goes through the states of a connection in order: refused before negotiation, a failed
// negotiation, a successful one, and a second attempt. The steps depend on each other and cannot
// be reordered.
TEST_F(StandinYmpTest, negotiation_gates_every_other_command)
{
    EXPECT_EQ(run("{\"execute\": \"query-status\"}"),
              "Negotiate capabilities with 'ymp_capabilities' first");
    EXPECT_EQ(class_, "CommandNotFound");
    EXPECT_EQ(
        run("{\"execute\": \"ymp_capabilities\", \"arguments\": {\"enable\": [\"oob\"]}}"),
        "The stand-in offers no capability 'oob'");
    EXPECT_EQ(class_, "GenericError");
    // The refused request for "oob" must not have counted as negotiation, or this one would be
    // told that the capabilities are negotiated already.
    EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\", \"arguments\": {\"enable\": []}}"), "");
    EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\"}"),
              "Capabilities are negotiated already on this connection");
    // With negotiation done, an unknown command gets a message of its own, though its class is the
    // same as before.
    EXPECT_EQ(run("{\"execute\": \"query-nothing\"}"),
              "The command query-nothing has not been found");
    EXPECT_EQ(class_, "CommandNotFound");
}

// No negotiation takes place here, which shows that the shape of a request is checked before the
// negotiation gate: the bad arguments of the unknown command "x" are reported, not the missing
// negotiation.
TEST_F(StandinYmpTest, malformed_requests_get_errors)
{
    static const struct {
        const char *request;
        const char *desc;
    } cases[] = {
        {"[1]", "YMP input must be a JSON object"},
        {"{\"arguments\": {}}", "YMP input lacks member 'execute'"},
        {"{\"execute\": 1}", "YMP input member 'execute' must be a string"},
        {"{\"execute\": \"x\", \"arguments\": 2}",
         "YMP input member 'arguments' must be an object"},
        {"{\"execute\": \"x\", \"extra\": 2}", "YMP input member 'extra' is unexpected"},
        {"{\"execute\": \"ymp_capabilities\", \"arguments\": {\"x\": 1}}",
         "Parameter 'x' is unexpected"},
        {"{\"execute\": \"ymp_capabilities\", \"arguments\": {\"enable\": 1}}",
         "Parameter 'enable' expects a list of capability names"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.request), c.desc) << c.request;
    }
    // This case comes last because it leaves the connection in the middle of a broken line;
    // whatever followed on that line would be dropped.
    EXPECT_NE(run("{\"execute\": @}").find("JSON parse error"), std::string::npos);
}

/*
 * However many ways a value is broken, it draws one error reply: the rest
 * of its line is dropped and the next line is served afresh, whichever way
 * the input was cut into pieces.
 */
TEST_F(StandinYmpTest, a_malformed_value_draws_one_error_reply)
{
    // The third row hides a valid ymp_capabilities behind the garbage. It must be dropped along
    // with the rest of its line. The last row breaks a string with a raw control character, which
    // JSON does not allow there.
    const std::string cases[] = {
        std::string(1100, '[') + std::string(1100, ']'), /* too deep, then stray closers */
        std::string(1000, ']'),
        "@,@,@,@,@,@ {\"execute\": \"ymp_capabilities\"}",
        "{\"execute\": \"x\" ]]]] }}}}",
        "{\"execute\": \"ab\001c\"} ] \"",
    };
    for (const std::string &c : cases) {
        // Each input is cut in three ways: just before the newline, in the middle, and after the
        // first byte. Error recovery must therefore keep its state from one feed to the next.
        for (size_t cut : {c.size(), c.size() / 2, (size_t)1}) {
            std::string input = c + "\n";
            standin_ymp_feed(ymp_, input.data(), cut);
            standin_ymp_feed(ymp_, input.data() + cut, input.size() - cut);
            // Replies are one line each, so counting newlines counts replies.
            EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1) << c.substr(0, 30);
            YDict *reply = next();
            EXPECT_TRUE(ydict_haskey(reply, "error")) << c.substr(0, 30);
            yobject_unref(reply);
            // Should a case have sent more than one reply, the surplus must not be taken for the
            // answer to the next cut.
            out_.clear();
        }
    }

    // Three lines arrive in one feed, and each gets its own reply. That the last one succeeds also
    // shows that the ymp_capabilities hidden in the garbage above never ran, as a second
    // negotiation is refused.
    const char lines[] = "@\n]]\n{\"execute\": \"ymp_capabilities\"}\n";
    standin_ymp_feed(ymp_, lines, strlen(lines));
    for (const char *key : {"error", "error", "return"}) {
        YDict *reply = next();
        EXPECT_TRUE(ydict_haskey(reply, key)) << key;
        yobject_unref(reply);
    }
    EXPECT_EQ(out_, "");
}

/* An id is echoed as it came; one holding a number JSON cannot carry is refused. */
TEST_F(StandinYmpTest, an_id_with_an_infinite_number_is_refused)
{
    // 1e999 overflows a double to infinity. The third id hides it in a dictionary inside a list,
    // so a check of the top level alone would miss it.
    for (const char *id : {"1e999", "-1e999", "[1, {\"a\": 1e999}]"}) {
        std::string command =
            std::string("{\"execute\": \"ymp_capabilities\", \"id\": ") + id + "}\n";
        standin_ymp_feed(ymp_, command.data(), command.size());
        size_t eol = out_.find('\n');
        // The reply is parsed here and not with next(), so that one which is not valid JSON fails
        // the test and shows its text.
        Error *err = nullptr;
        YObject *obj = yobject_from_json(out_.substr(0, eol).c_str(), &err);
        ASSERT_EQ(err, nullptr) << out_.substr(0, eol);
        out_.erase(0, eol + 1);
        YDict *reply = yobject_to<YDict>(obj);
        EXPECT_FALSE(ydict_haskey(reply, "id"));
        // Two points are checked: the refused ymp_capabilities had no effect, since negotiation is
        // still demanded, and a large but finite id such as 1e300 draws the usual reply. run takes
        // its own reply off the output, so the reply from above is still the one examined next.
        EXPECT_EQ(run("{\"execute\": \"query-status\", \"id\": 1e300}"),
                  STANDIN_YMP_NEEDS_NEGOTIATION);
        EXPECT_STREQ(ydict_get_str(ydict_get_ydict(reply, "error"), "desc"),
                     STANDIN_YMP_BAD_ID);
        yobject_unref(reply);
    }
}

TEST_F(StandinYmpTest, replies_echo_the_id)
{
    // The id is a list here, to show that it need not be a string or a number.
    standin_ymp_feed(ymp_, "{\"execute\": \"ymp_capabilities\", \"id\": [\"a\", 2]}", 47);
    YDict *reply = next();
    EXPECT_EQ(ylist_size(ydict_get_ylist(reply, "id")), 2u);
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
}

/* The machine's commands, after the negotiation. */
class StandinYmpMachineTest : public StandinYmpTest {
protected:
    void SetUp() override
    {
        // This override replaces the base fixture's SetUp, so the machine and the interpreter
        // exist only if it is called here.
        StandinYmpTest::SetUp();
        EXPECT_EQ(run("{\"execute\": \"ymp_capabilities\"}"), "");
    }

    /* Feeds a command expected to succeed; its "return" value. */
    YObject *ok(const char *command)
    {
        standin_ymp_feed(ymp_, command, strlen(command));
        YDict *reply = next();
        YObject *ret = ydict_get(reply, "return");
        EXPECT_NE(ret, nullptr) << command;
        // The value belongs to the reply. It needs a reference of its own before the reply is
        // released, and the caller has to drop that reference.
        yobject_ref(ret);
        yobject_unref(reply);
        return ret;
    }

    // Returns the "name" of each entry in the order of the reply, so tests that compare the result
    // check the order as well.
    std::vector<std::string> type_names(const char *command)
    {
        YObject *list = ok(command);
        std::vector<std::string> names;
        for (const YListEntry *e = ylist_first(yobject_to<YList>(list)); e; e = ylist_next(e)) {
            names.push_back(ydict_get_str(yobject_to<YDict>(ylist_entry_obj(e)), "name"));
        }
        yobject_unref(list);
        return names;
    }
};

// Runs commands that are well-formed JSON but wrong in their arguments, and checks the description
// and the class of each error. What a half-done command could have altered is examined at the end.
TEST_F(StandinYmpMachineTest, malformed_commands_change_nothing)
{
    static const struct {
        const char *request;
        const char *desc;
        const char *error_class;
    } cases[] = {
        {"{\"execute\": \"query-machines\", \"arguments\": {\"x\": 1}}",
         "Parameter 'x' is unexpected", "GenericError"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": \"/machine\"}}",
         "Parameter 'property' is missing", "GenericError"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": 1, \"property\": \"type\"}}",
         "Invalid parameter type for 'path', expected: string", "GenericError"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": \"/nowhere\", \"property\": \"x\"}}",
         "Device '/nowhere' not found", "DeviceNotFound"},
        {"{\"execute\": \"yom-get\", \"arguments\": {\"path\": \"/machine\", \"property\": \"x\"}}",
         "No property 'x' on this object", "GenericError"},
        {"{\"execute\": \"yom-set\", \"arguments\": {\"path\": \"/machine\", \"property\": "
         "\"type\", \"value\": \"none\"}}",
         "Property 'type' is read-only", "GenericError"},
        {"{\"execute\": \"yom-set\", \"arguments\": {\"path\": \"/machine\", \"property\": "
         "\"dump-guest-core\", \"value\": \"no\"}}",
         "Property 'dump-guest-core' does not take a value of this type", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"id\": \"x\"}}",
         "Parameter 'driver' is missing", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"nosuch\"}}",
         "no device type 'nosuch'", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"vmcoreinfo\"}}",
         "Device type 'vmcoreinfo' cannot be added while the machine runs", "GenericError"},
        {"{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"ytest-irq-trigger\", "
         "\"iobase\": [1]}}",
         "Invalid parameter type for 'iobase', expected: scalar", "GenericError"},
        {"{\"execute\": \"device_del\", \"arguments\": {\"id\": \"x\"}}",
         "Device 'x' not found", "DeviceNotFound"},
        {"{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"f\"}}",
         "No descriptor came with the command", "GenericError"},
        {"{\"execute\": \"add_client\", \"arguments\": {\"protocol\": \"ymp\", \"fdname\": \"f\"}}",
         "No descriptor is kept under the name 'f'", "GenericError"},
        {"{\"execute\": \"human-monitor-command\"}", "Parameter 'command-line' is missing",
         "GenericError"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.request), c.desc) << c.request;
        EXPECT_EQ(class_, c.error_class) << c.request;
    }
    // One of the rows tried to set this property with a string. It must still be true, so the type
    // was checked before anything was stored.
    YObject *value = ok("{\"execute\": \"yom-get\", \"arguments\": "
                        "{\"path\": \"/machine\", \"property\": \"dump-guest-core\"}}");
    EXPECT_TRUE(ybool_get_bool(yobject_to<YBool>(value)));
    yobject_unref(value);
    EXPECT_EQ(machine_->objects->len, 2u); /* "/machine" and the I/O APIC, nothing more */
}

// A command's reply goes out first and the event it caused comes on the next line. This is checked
// for a reset and for the removal of a device.
TEST_F(StandinYmpMachineTest, events_follow_the_reply)
{
    std::string command = "{\"execute\": \"system_reset\"}";
    standin_ymp_feed(ymp_, command.data(), command.size());
    YDict *reply = next();
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    YDict *event = next();
    EXPECT_STREQ(ydict_get_str(event, "event"), "RESET");
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(event, "data"), "reason"),
                 STANDIN_YMP_RESET_REASON);
    EXPECT_TRUE(ydict_haskey(ydict_get_ydict(event, "timestamp"), "seconds"));
    yobject_unref(event);
    // One reset causes one event and nothing after it.
    EXPECT_EQ(out_, "");

    /* A device that is there once: added, then a second id clash, then gone. */
    yobject_unref(ok("{\"execute\": \"device_add\", \"arguments\": "
                     "{\"driver\": \"ytest-irq-trigger\", \"id\": \"t\", \"iobase\": 1792}}"));
    EXPECT_EQ(standin_port_read(machine_, 0x700, 4), 0xffffffffu); /* write-only, but there */
    // The id alone decides the clash: this request differs from the first one in leaving out
    // iobase, and it is refused all the same.
    EXPECT_EQ(run("{\"execute\": \"device_add\", \"arguments\": "
                  "{\"driver\": \"ytest-irq-trigger\", \"id\": \"t\"}}"),
              "A device with id 't' is there already");
    command = "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"t\"}}";
    standin_ymp_feed(ymp_, command.data(), command.size());
    reply = next();
    EXPECT_TRUE(ydict_haskey(reply, "return"));
    yobject_unref(reply);
    event = next();
    EXPECT_STREQ(ydict_get_str(event, "event"), "DEVICE_DELETED");
    yobject_unref(event);
    // Deleting a device must remove its object and also its port region; the count of regions
    // below would be one higher if the mapping at 0x700 had stayed.
    EXPECT_EQ(standin_object_find(machine_, "/machine/peripheral/t"), nullptr);
    /*
     * Left: the serial port, firmware configuration, the PCI host's two
     * registers and its I/O window, and the eject register.
     */
    EXPECT_EQ(machine_->port_regions->len, 6u);
}

/* The virtio device types, both forms of each kind. */
static const std::vector<std::string> virtio_types = {
    "virtio-rng-pci",        "virtio-rng-device",      "virtio-blk-pci",
    "virtio-blk-device",     "virtio-net-pci",         "virtio-net-device",
    "virtio-scsi-pci",       "virtio-scsi-device",     "scsi-hd",
    "virtio-balloon-pci",    "virtio-balloon-device",  "virtio-serial-pci",
    "virtio-serial-device",  "vhost-user-blk-pci",     "vhost-user-blk-device",
    "vhost-user-gpio-pci",   "vhost-user-gpio-device", "vhost-user-scmi-pci",
    "vhost-user-scmi-device"};

/* The OMAP I2C controller, the USB and the AHCI device types, listed after the virtio ones. */
static const std::vector<std::string> omap_usb_types = {"omap_i2c", "usb-uhci", "usb-tablet",
                                                        "ide-hd", "ide-cd"};

// Completes an expected list with the types that follow in each full listing. The lists are
// compared in order, so the virtio types must come first and the others after them.
static std::vector<std::string> with_virtio(std::vector<std::string> names)
{
    names.insert(names.end(), virtio_types.begin(), virtio_types.end());
    names.insert(names.end(), omap_usb_types.begin(), omap_usb_types.end());
    return names;
}

TEST_F(StandinYmpMachineTest, stop_and_cont_change_the_run_state_once)
{
    // The machine announces run state changes through this hook, and here the hook passes them on
    // to the interpreter, so they end up in out_. The lambda captures nothing, because it has to
    // convert to a plain function pointer; the interpreter comes in as the opaque argument.
    standin_machine_set_event(
        machine_,
        [](void *ymp, const char *name, YDict *data) {
            standin_ymp_event_now((StandinYmp *)ymp, name, data);
        },
        ymp_);
    // Checks the "running" flag against the argument and returns the "status" text, so that both
    // forms of the state are compared in one go.
    auto status = [&](bool running) {
        YObject *ret = ok("{\"execute\": \"query-status\"}");
        YDict *dict = yobject_to<YDict>(ret);
        EXPECT_EQ(ydict_get_bool(dict, "running"), running);
        std::string text = ydict_get_str(dict, "status");
        yobject_unref(ret);
        return text;
    };
    EXPECT_EQ(status(true), "running");
    // The order matters: the machine starts out running, so "stop" has to come first for each verb
    // to cause a change in its first round.
    for (const char *verb : {"stop", "cont"}) {
        SCOPED_TRACE(verb);
        std::string command = std::string("{\"execute\": \"") + verb + "\"}";
        // The second round repeats a command whose state is already reached. It must still
        // succeed.
        for (int round = 0; round < 2; round++) {
            standin_ymp_feed(ymp_, command.data(), command.size());
            YDict *reply = next();
            EXPECT_TRUE(ydict_haskey(reply, "return"));
            yobject_unref(reply);
            if (round == 0) { /* the change, announced after its reply */
                YDict *event = next();
                EXPECT_STREQ(ydict_get_str(event, "event"),
                             strcmp(verb, "stop") == 0 ? "STOP" : "RESUME");
                yobject_unref(event);
            }
            EXPECT_EQ(out_, ""); /* a repeat announces nothing */
        }
        EXPECT_EQ(status(strcmp(verb, "cont") == 0),
                  strcmp(verb, "stop") == 0 ? "paused" : "running");
    }
}

TEST_F(StandinYmpMachineTest, types_are_listed_by_ancestor_and_abstractness)
{
    // Without "abstract" only the types that can be created are listed. With "abstract": true, the
    // next query adds device, sys-bus-device, pci-device and virtio-device, each at its own place
    // in the order.
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"device\"}}"),
              with_virtio({"ytest-irq-trigger", "vmcoreinfo", "ytest-fw-cfg-mmio",
                           "generic-sdhci", "sdhci-pci", "imx.i2c", "ytest-i2c-regfile",
                           "ytest-pci-device", "ytest-pci-bridge", "e1000e", "igb"}));
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"device\", \"abstract\": true}}"),
              with_virtio({"device", "sys-bus-device", "ytest-irq-trigger", "vmcoreinfo",
                           "ytest-fw-cfg-mmio", "pci-device", "generic-sdhci", "sdhci-pci",
                           "imx.i2c", "ytest-i2c-regfile", "ytest-pci-device",
                           "ytest-pci-bridge", "e1000e", "igb", "virtio-device"}));
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"accel\"}}"),
              (std::vector<std::string>{"ytest-accel"}));
    // With no filter the listing holds the eleven device types spelled out in the first check, the
    // accelerator, and the two shared lists: 12 + 19 + 5 = 36 names.
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\"}").size(),
              12u + virtio_types.size() + omap_usb_types.size());

    // The variable is set while the program runs and has to take effect at once, on the listing
    // and on the building of a board alike.
    setenv(STANDIN_NO_VMCOREINFO_ENV, "1", 1);
    EXPECT_EQ(type_names("{\"execute\": \"yom-list-types\", \"arguments\": "
                         "{\"implements\": \"device\"}}"),
              with_virtio({"ytest-irq-trigger", "ytest-fw-cfg-mmio", "generic-sdhci",
                           "sdhci-pci", "imx.i2c", "ytest-i2c-regfile", "ytest-pci-device",
                           "ytest-pci-bridge", "e1000e", "igb"}));
    StandinOptions opts;
    std::string error;
    ASSERT_TRUE(parse({"-device", "vmcoreinfo"}, &opts, &error));
    // The fixture's board is built already, so a second machine is needed to try -device while the
    // type is hidden.
    StandinMachine *m = standin_machine_new(opts.machine, opts.ram_size);
    Error *err = nullptr;
    EXPECT_FALSE(standin_board_init(m, &opts, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "no device type 'vmcoreinfo'");
    error_free(err);
    standin_machine_free(m);
    standin_options_clear(&opts);
    // The environment belongs to the whole process, so a variable left set would hide the type
    // from later tests too.
    unsetenv(STANDIN_NO_VMCOREINFO_ENV);
}

TEST_F(StandinYmpMachineTest, inventory_lists_machines_and_cpu_models)
{
    YObject *machines = ok("{\"execute\": \"query-machines\"}");
    size_t count;
    standin_machine_types(standin_family_default(), &count);
    EXPECT_EQ(ylist_size(yobject_to<YList>(machines)), count);
    // The first entry must be the default machine, the one also known by its alias "pc".
    YDict *first = yobject_to<YDict>(ylist_peek(yobject_to<YList>(machines)));
    EXPECT_STREQ(ydict_get_str(first, "alias"), "pc");
    EXPECT_TRUE(ydict_get_bool(first, "is-default"));
    yobject_unref(machines);

    YObject *cpus = ok("{\"execute\": \"query-cpu-definitions\"}");
    for (const YListEntry *e = ylist_first(yobject_to<YList>(cpus)); e; e = ylist_next(e)) {
        YDict *cpu = yobject_to<YDict>(ylist_entry_obj(e));
        // The member has to be a boolean in every entry; its value does not matter here.
        EXPECT_NE(yobject_to<YBool>(ydict_get(cpu, "deprecated")), nullptr)
            << ydict_get_str(cpu, "name");
    }
    yobject_unref(cpus);
}

// F_GETFD changes nothing and fails on a closed descriptor. The kernel reuses numbers, so the
// answer means something only if nothing else was opened since the descriptor was closed.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Set by take_client. The initial -1 is no valid descriptor, so it cannot be mistaken for one that
// was handed over.
int handed_over = -1;

// Stands in for a server of new clients: it accepts the descriptor without closing it, which
// leaves the closing to the test.
bool take_client(void *, int fd, Error **)
{
    handed_over = fd;
    return true;
}

// Follows descriptors through their three possible fates: closed because nobody claimed them, kept
// under a name by getfd, and passed on by add_client.
TEST_F(StandinYmpMachineTest, descriptors_are_kept_by_name_and_handed_over)
{
    int unused[2], kept[2];
    ASSERT_EQ(pipe(unused), 0);
    ASSERT_EQ(pipe(kept), 0);

    /* One that no command claims is closed once its command has run. */
    standin_ymp_receive_fds(ymp_, &unused[0], 1);
    EXPECT_EQ(run("{\"execute\": \"human-monitor-command\", \"arguments\": "
                  "{\"command-line\": \"info version\"}}"),
              "");
    EXPECT_FALSE(is_open(unused[0]));
    // Only the read end was given away; the write end remained the test's own.
    close(unused[1]);

    standin_ymp_receive_fds(ymp_, &kept[0], 1);
    // getfd claims the waiting descriptor, which is why it is still open after the command, unlike
    // the first one.
    EXPECT_EQ(run("{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"f\"}}"), "");
    EXPECT_TRUE(is_open(kept[0]));
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"ymp\", \"fdname\": \"f\"}}"),
              "No client protocol 'ymp' here"); /* no hook: nothing to serve it with */
    // With a hook in place the protocol "ymp" becomes available, but "vnc" stays refused. Neither
    // that refusal nor the one before it may use up the name "f", as the hand-over that follows
    // still finds it.
    standin_ymp_set_client_hook(ymp_, take_client, nullptr);
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"vnc\", \"fdname\": \"f\"}}"),
              "No client protocol 'vnc' here");
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"ymp\", \"fdname\": \"f\"}}"),
              "");
    EXPECT_EQ(run("{\"execute\": \"add_client\", \"arguments\": "
                  "{\"protocol\": \"ymp\", \"fdname\": \"f\"}}"),
              "No descriptor is kept under the name 'f'"); /* used up by the hand-over */
    // The hook gets the very descriptor that was sent, not a duplicate with another number.
    EXPECT_EQ(handed_over, kept[0]);
    EXPECT_TRUE(is_open(kept[0]));
    // After the hand-over the interpreter no longer owns the descriptor, so the test closes both
    // ends.
    close(kept[0]);
    close(kept[1]);
}

// Runs the real executable, not the code linked into this test. YTEST_YOVA_BINARY has to name it;
// its path becomes the first argument, and the result carries the error output and the exit
// status.
PeerResult run_standin(std::vector<std::string> args)
{
    args.insert(args.begin(), getenv("YTEST_YOVA_BINARY"));
    return run_peer(args);
}

TEST(StandinProgram, refuses_unknown_options_with_status_1)
{
    PeerResult r = run_standin({"-machine", "none", "-bogus"});
    EXPECT_EQ(r.err, "yova-system-x86_64: '-bogus' is not a valid option\n");
    EXPECT_EQ(r.status, 1);
    // Here the options are valid and the start fails later, when connecting to the socket. The
    // status is 1 for this kind of failure as well.
    r = run_standin({"-ytest", "unix:/nonexistent/sock"});
    EXPECT_NE(r.err.find("Failed to connect to '/nonexistent/sock'"), std::string::npos);
    EXPECT_EQ(r.status, 1);
}

/*
 * A driver that stops reading leaves the stand-in waiting on a full socket
 * in the middle of a reply; SIGTERM still ends it, with status 0.
 */
TEST(StandinProgram, terminates_while_its_driver_reads_nothing)
{
    // The machine gets 16 MiB so that the 4 MiB read below lies inside RAM. At two digits a byte
    // the reply is over 8 MiB of text.
    YTestState *s = ytest_init("-machine none -m 16");
    /* The hexadecimal reply is far larger than the socket's buffers. */
    ytest_sendf(s, "read 0x0 0x%x\n", 4 << 20);
    struct pollfd replying = {.fd = s->fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&replying, 1, 10000), 1);

    kill(ytest_pid(s), SIGTERM);
    bool exited = process_exits_within(ytest_pid(s), 10000);
    EXPECT_TRUE(exited) << "still running 10 s after SIGTERM";
    if (!exited) {
        // SIGKILL cannot be caught or ignored, so even a failed test does not leave a stuck
        // process behind for ytest_quit.
        kill(ytest_pid(s), SIGKILL);
    }
    ytest_quit(s);
}

/*
 * A driver that vanishes with a reply pending makes the stand-in's write
 * fail; it ends with status 0 rather than dying of SIGPIPE.
 */
TEST(StandinProgram, survives_a_vanished_driver)
{
    YTestState *s = ytest_init("-machine none");
    // The reply is never read; the socket is closed right after the command was sent.
    ytest_sendf(s, "%s", "endianness\n");
    close(s->fd);
    // The descriptor is closed already. Its number must not stay in the state, or a later close
    // could hit an unrelated file that got the same number.
    s->fd = -1;
    // The test has no expectation of its own after this point, so the verdict on how the process
    // ended is left to ytest_quit.
    ytest_quit(s);
}

/* A drive named by a protocol of the block driver module table: unknown, not an abort. */
TEST(StandinProgram, a_drive_of_a_module_table_protocol_is_unknown)
{
    PeerResult r = run_standin(
        {"-machine", "none", "-drive", "if=none,id=d0,format=raw,file=http://127.0.0.1:1/x"});
    // An ordinary refusal ends with status 1, which tells it apart from a process ended by an
    // abort.
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("Unknown protocol 'http'"), std::string::npos) << r;
}

} // namespace

} // namespace standin_test
