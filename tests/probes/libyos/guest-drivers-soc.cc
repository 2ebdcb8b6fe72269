/*
 * The SoC machines and the SD host drivers in the guest-driver test
 * program. A graph test on "sdhci" checks the controller's registers
 * against the properties its node gave it, on every board and on the PCI
 * host the walk reaches. The machine cases build each board's object and
 * look at its allocator and answers; the SD card cases bring a card to
 * the transfer state with the command helper and move data through the
 * helpers, then look at the card's file. The I2C cases move data
 * through the register-file slave behind the i.MX25 PDK's controller and
 * behind the OMAP controller of the stand-in's test board.
 */
#include "tests/probes/libyos/guest-drivers-soc.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#ifdef __SANITIZE_ADDRESS__
// Returns the size that was requested for a heap block. It is declared by hand because no
// sanitizer header is included here. The machine cases use it to pin the size of the board
// objects, 192 and 160 bytes, in builds that define __SANITIZE_ADDRESS__; elsewhere those checks
// are compiled out.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

#include "probes/core/libytest.h"
#include "probes/libyos/i2c-messages.h"
#include "probes/libyos/i2c.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/pci-pc.h"
#include "probes/libyos/sdhci.h"
#include "probes/libyos/yos-graph.h"

namespace {

/* ---- Registers against properties ------------------------------------ */

constexpr uint32_t SDHC_CAPAB = 0x40;
// The Host Controller Version register, 16 bits wide. Its low byte is the specification version
// and its high byte the vendor's, so check_props masks with 0xFF before comparing.
constexpr uint32_t SDHC_HCVER = 0xFE;
// Bits 8 to 15 hold the base clock in MHz, so the mask goes with the shift by 8 in check_props: a
// masked value of 0x3400 gives 0x34, or 52 MHz.
constexpr uint64_t SDHC_CAPAB_BASECLOCK = 0xFF00;
// The bit that says the controller can do simple DMA. It is a 64-bit constant because the
// capabilities are read as one 64-bit value.
constexpr uint64_t SDHC_CAPAB_SDMA = 1ULL << 22;

/* The version register encodes version 1.00 as 0, 2.00 as 1, 3.00 as 2. */
void check_props(YSdhciController *s, const YSdhciProps *props)
{
    // The 64-bit read at 0x40 takes in the upper capabilities word at 0x44 as well, so
    // props->capab.reg has to describe both halves.
    uint64_t capab = s->readq(s, SDHC_CAPAB);
    g_assert_cmphex(capab, ==, props->capab.reg);
    // A base clock of 0 in the properties means that none is stated, and the field is then left to
    // the whole-register comparison above.
    if (props->baseclock) {
        g_assert_cmpuint((capab & SDHC_CAPAB_BASECLOCK) >> 8, ==, props->baseclock);
    }
    // The left side is 0 or 1, never the raw bit 1 << 22, so capab.sdma must also be stored as 0
    // or 1.
    g_assert_cmpint((capab & SDHC_CAPAB_SDMA) != 0, ==, props->capab.sdma);
    // Version 3 in the properties expects 2 in the register. A version of 0 would wrap to the
    // largest unsigned value, which no masked byte can equal, so an unset version fails rather
    // than passes.
    g_assert_cmpuint(s->readw(s, SDHC_HCVER) & 0xFF, ==, props->version - 1u);
}

// Runs once for each path to an "sdhci" interface. The object handed in is the controller
// interface itself, not the driver around it, hence the direct cast.
void sdhci_props_test(void *obj, void *, YGuestAllocator *)
{
    YSdhciController *s = (YSdhciController *)obj;
    check_props(s, &s->props);
}

/* ---- The SoC machine objects ----------------------------------------- */

struct SocRow {
    // Must contain a slash: add_soc_cases takes the text behind it as the board's name in the test
    // path.
    const char *node; /* "arm/raspi2b" */
    const char *arch; /* the family that models it */
    // The address the first guest_alloc on a fresh machine has to return.
    uint64_t ram_start;
    // Exclusive: the last page tested begins at ram_end - 4096, which is 0x1FFFF000 for a range
    // ending at 0x20000000.
    uint64_t ram_end;
    uint64_t base; /* the SD host's registers */
};

// Test cases keep pointers to these rows, so the table needs static storage. The i.MX25 PDK has a
// case of its own, since it is asked for an I2C controller and not for "generic-sdhci".
const SocRow soc_rows[] = {
    {"aarch64/xlnx-zcu102", "aarch64", 0x100000, 0x20000000, 0xFF160000},
    {"arm/raspi2b", "arm", 0x100000, 0x20000000, 0x3F300000},
    {"arm/sabrelite", "arm", 0x10000000, 0x30000000, 0x02190000},
    {"arm/smdkc210", "arm", 0x40000000, 0x80000000, 0x12510000},
    {"arm/xilinx-zynq-a9", "arm", 0x100000, 0x20000000, 0xE0100000},
};

/* Every SoC board's "not present" line; the i.MX25 PDK's spells its name with "_". */
struct NotPresentRow {
    const char *node;
    const char *arch;
    // Holds one "%s" where the name of the refused device goes; test_soc_not_present fills it in.
    const char *format;
};

// Separate from soc_rows because this check needs nothing from a board but its message, so the
// i.MX25 PDK can take part. A new SoC board needs a row in both tables to get both cases.
const NotPresentRow board_not_present[] = {
    {"aarch64/xlnx-zcu102", "aarch64", YOS_MSG_NOT_PRESENT_XLNX_ZCU102},
    {"arm/raspi2b", "arm", YOS_MSG_NOT_PRESENT_RASPI2B},
    {"arm/sabrelite", "arm", YOS_MSG_NOT_PRESENT_SABRELITE},
    {"arm/smdkc210", "arm", YOS_MSG_NOT_PRESENT_SMDKC210},
    {"arm/xilinx-zynq-a9", "arm", YOS_MSG_NOT_PRESENT_XILINX_ZYNQ_A9},
    {"arm/imx25-pdk", "arm", YOS_MSG_NOT_PRESENT_IMX25_PDK},
};

// Starts an instance with the command line stored in the graph node, followed by any extra
// options. The node must already be registered, since the lookup result is dereferenced unchecked.
// A null extra just leaves a trailing space.
YTestState *start_machine(const char *node, const char *extra)
{
    g_autofree char *args =
        g_strdup_printf("%s %s", yos_graph_get_node(node)->command_line, extra ? extra : "");
    return ytest_init(args);
}

// Builds the board outside the graph walk and checks it in stages: the allocator's fields, the
// first allocation, real RAM at both ends of the range, then the SD host. The allocation check has
// to stay the first use of the allocator, because a later one would get another address than
// ram_start.
void test_soc_machine_object(const void *data)
{
    const SocRow *row = (const SocRow *)data;
    YTestState *yts = start_machine(row->node, nullptr);
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node(row->node), yts);
#ifdef __SANITIZE_ADDRESS__
    // Pins the object's exact size. A change to the machine structures has to be matched here and
    // in the range check on the host further down.
    g_assert_cmpuint(__sanitizer_get_allocated_size(machine), ==, 192);
#endif
    // The machine is used below without being started, which is right only as long as it has no
    // start hook.
    g_assert_null(machine->start_hw);
    YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
    g_assert_cmpuint(alloc->flags, ==, ALLOC_NO_FLAGS);
    g_assert_cmpuint(alloc->page_size, ==, 4096);
    g_assert_cmphex(alloc->end, ==, row->ram_end);
    g_assert_cmphex(guest_alloc(alloc, 4096), ==, row->ram_start);

    /* The range's first and last page are RAM. */
    for (uint64_t page : {row->ram_start, row->ram_end - 4096}) {
        uint8_t pattern[4096];
        for (size_t i = 0; i < sizeof(pattern); i++) {
            // The page number shifts the pattern, so bytes left from one page cannot pass for the
            // other. With RAM from 0x100000 to 0x20000000 the first page starts 0x00, 0x07 and the
            // last 0xFF, 0x06.
            pattern[i] = (uint8_t)(i * 7 + page / 4096);
        }
        ytest_memwrite(yts, page, pattern, sizeof(pattern));
        uint8_t back[4096];
        ytest_memread(yts, page, back, sizeof(back));
        g_assert_cmpmem(back, sizeof(back), pattern, sizeof(pattern));
    }

    YOSGraphObject *host = machine->get_device(machine, "generic-sdhci");
    YSdhciMmio *mm = (YSdhciMmio *)host;
    // The host is embedded in the machine's 192-byte block and is not an allocation of its own. It
    // therefore must not be freed separately or used once the machine is destroyed.
    g_assert_true((char *)host > (char *)machine && (char *)host < (char *)machine + 192);
    g_assert_cmphex(mm->addr, ==, row->base);
    g_assert_true(mm->yts == yts);
    YSdhciController *s = (YSdhciController *)host->get_driver(host, "sdhci");
    // The interface answer points into the host object, so it shares the machine's lifetime too.
    g_assert_true(s == &mm->sdhci);
    check_props(s, &s->props);
    yos_object_destroy(machine);
    ytest_quit(yts);
}

/* Asking a board for a device it does not contain prints its line and fails. */
void test_soc_not_present(const void *data)
{
    const NotPresentRow *row = (const NotPresentRow *)data;
    // True only in the child process started below. The child is expected to abort inside
    // get_device; if it reached the return it would exit normally and the parent's assertion that
    // it failed would not hold.
    if (g_test_subprocess()) {
        YTestState *yts = start_machine(row->node, nullptr);
        YOSGraphObject *machine = yos_machine_new(yos_graph_get_node(row->node), yts);
        machine->get_device(machine, "virtio-mmio");
        return;
    }
    // A null path makes GLib run this same test again in a child process, which then takes the
    // branch above.
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    std::string pattern = row->format;
    // A format without "%s" would make find return npos and replace throw, so every message in the
    // table needs the placeholder.
    pattern.replace(pattern.find("%s"), 2, "virtio-mmio");
    // The pattern is matched against the whole of stderr. With no "*" added in front, the board's
    // message has to be the first thing printed, and the text of the unreachable-code assertion
    // has to follow it.
    g_test_trap_assert_stderr((pattern + "*code should not be reached*").c_str());
}

/* A check of the check: one bit off in the properties fails the comparison. */
void test_props_check_catches_one_bit(void)
{
    if (g_test_subprocess()) {
        YTestState *yts = start_machine("arm/raspi2b", nullptr);
        YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("arm/raspi2b"), yts);
        YOSGraphObject *host = machine->get_device(machine, "generic-sdhci");
        YSdhciController *s = (YSdhciController *)host->get_driver(host, "sdhci");
        // Works on a copy, so the driver's own properties stay as they are.
        YSdhciProps off = s->props;
        // Bit 3 lies outside the base clock field (bits 8 to 15) and the SDMA bit (22), so only
        // the comparison of the whole register can notice it.
        off.capab.reg ^= 1ULL << 3;
        check_props(s, &off);
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    g_test_trap_assert_stderr("*capab*");
}

/* ---- The SD card ------------------------------------------------------- */

constexpr uint32_t SDHC_RSPREG0 = 0x10;

/* A card image of 64 KiB whose first block begins "Hi" and a zero byte. */
struct CardFile {
    // Writes the image with plain file calls and closes it before any machine opens it. A short
    // write fails the assertion, so a test never starts on a truncated card.
    CardFile()
    {
        g_autoptr(GError) err = nullptr;
        int fd = g_file_open_tmp("yova-sd-XXXXXX", &path, &err);
        g_assert_cmpint(fd, >=, 0);
        std::string data(64 * 1024, '\x5A');
        // The 15 bytes are the 14 characters, including the embedded zero at index 2, and the
        // literal's closing zero. The zero at index 2 is what ends the first read in card_io after
        // three bytes.
        memcpy(data.data(), "Hi\0there, card", 15);
        g_assert_cmpint(write(fd, data.data(), data.size()), ==, (ssize_t)data.size());
        close(fd);
    }
    // Removes the file as well as the name, so the object has to outlive the instance that uses
    // the image.
    ~CardFile()
    {
        g_unlink(path);
        g_free(path);
    }
    // Reads the file afresh at each call and so sees what the machine has written to it. The
    // explicit length of 512 keeps zero bytes in the string; the image must be at least that long.
    std::string block0()
    {
        g_autofree char *contents = nullptr;
        gsize len = 0;
        g_assert_true(g_file_get_contents(path, &contents, &len, nullptr));
        return std::string(contents, 512);
    }
    // Allocated by g_file_open_tmp and owned by this object, whose destructor frees it. Pass the
    // object by reference, as card_io does, since a copy would free the same name again.
    char *path = nullptr;
};

/* The physical layer's identification sequence, up to the transfer state. */
void card_to_transfer_state(YTestState *yts, uint64_t base)
{
    // The last argument is the command register's value: the command index in the high byte and
    // the response type in the lowest two bits. 0x0D02, for instance, is command 13 with a 48-bit
    // response, and 0x0201 is command 2 with a 136-bit one.
    sdhci_cmd_regs(yts, base, 0, 0, 0, 0, 0x0000);     /* CMD0 */
    // 0x1AA is a voltage range of 2.7 to 3.6 V with the check pattern 0xAA. The card echoes both,
    // which the next read confirms.
    sdhci_cmd_regs(yts, base, 0, 0, 0x1AA, 0, 0x0802); /* CMD8 */
    g_assert_cmphex(ytest_readl(yts, base + SDHC_RSPREG0), ==, 0x1AA);
    // Announces that the next command is application-specific; without it, index 0x29 would be
    // taken as an ordinary command. The argument is 0 because the card has no address yet.
    sdhci_cmd_regs(yts, base, 0, 0, 0, 0, 0x3702);          /* CMD55 */
    // The argument offers the 2.7 to 3.6 V window. An argument of zero would only ask for the
    // card's range and would not begin its initialisation.
    sdhci_cmd_regs(yts, base, 0, 0, 0x00FF8000, 0, 0x2902); /* ACMD41 */
    // Bit 31 reports that power-up is finished. The command is sent once and not polled, so the
    // card has to be ready at its first answer.
    g_assert_cmphex(ytest_readl(yts, base + SDHC_RSPREG0) & 0x80000000, !=, 0);
    // The card must have sent its identification before command 3 may ask it for an address.
    sdhci_cmd_regs(yts, base, 0, 0, 0, 0, 0x0201); /* CMD2 */
    sdhci_cmd_regs(yts, base, 0, 0, 0, 0, 0x0302); /* CMD3 */
    // The response carries the card's relative address in its upper half: 0x45670500 gives 0x4567.
    // Later commands want it back in the upper half of their argument, hence the shifts by 16.
    uint32_t rca = ytest_readl(yts, base + SDHC_RSPREG0) >> 16;
    // Selecting the card by its address moves it from stand-by to the transfer state, where data
    // commands are accepted.
    sdhci_cmd_regs(yts, base, 0, 0, rca << 16, 0, 0x0703); /* CMD7 */
    sdhci_cmd_regs(yts, base, 0, 0, rca << 16, 0, 0x0D02); /* CMD13 */
    // Bits 9 to 12 of the card status are its current state; a status of 0x900 gives 4.
    uint32_t state = (ytest_readl(yts, base + SDHC_RSPREG0) >> 9) & 0xF;
    g_assert_cmpuint(state, ==, 4); /* tran */
}

// Expects a fresh CardFile behind the SD host whose registers start at base, and overwrites its
// first block. Both card cases share it, which shows the same behaviour through a board's fixed
// window and through a PCI BAR.
void card_io(YTestState *yts, uint64_t base, CardFile &card)
{
    card_to_transfer_state(yts, base);

    char msg[16];
    // The second round shows that a finished read leaves the card able to take another. Refilling
    // the buffer makes sure the bytes compared come from the current round.
    for (int round = 0; round < 2; round++) {
        memset(msg, 0x77, sizeof(msg));
        // The count is 3 although 16 bytes were asked for and more text follows in the block: it
        // ends with the first zero byte, which it includes.
        g_assert_cmpuint(sdhci_read_cmd(yts, base, msg, sizeof(msg)), ==, 3);
        g_assert_cmpmem(msg, 3, "Hi", 3);
    }

    sdhci_write_cmd(yts, base, "Hello", 5, 512);
    // Five bytes were given for a 512-byte block, so the remaining 507 must be zeros, with nothing
    // of the old text or the 0x5A filling left.
    g_assert_true(card.block0() == std::string("Hello") + std::string(507, '\0'));
    /* The card took the stop and reads the new data. */
    g_assert_cmpuint(sdhci_read_cmd(yts, base, msg, sizeof(msg)), ==, 6);
    // The sixth byte is the first of the padding zeros, which again ends the read.
    g_assert_cmpmem(msg, 6, "Hello", 6);
}

void test_card_io_on_raspi2b(void)
{
    // Declared first so that it is destroyed last, after ytest_quit has stopped the instance that
    // has the file open.
    CardFile card;
    g_autofree char *drive = g_strdup_printf("-drive if=sd,file=%s", card.path);
    YTestState *yts = start_machine("arm/raspi2b", drive);
    // The same register base as in the board's row of soc_rows.
    card_io(yts, 0x3F300000, card);
    ytest_quit(yts);
}

void test_card_io_on_sdhci_pci(void)
{
    CardFile card;
    g_autofree char *args =
        g_strdup_printf("-M pc -device sdhci-pci,addr=04.0 -drive if=sd,file=%s", card.path);
    YTestState *yts = ytest_init(args);
    YGuestAllocator alloc;
    pc_alloc_init(&alloc, yts, ALLOC_NO_FLAGS);
    YPCIBus *bus = ypci_new_pc(yts, &alloc);
    // The slot has to agree with addr=04.0 on the command line above.
    YPCIAddress addr = {.devfn = YPCI_DEVFN(4, 0), .vendor_id = 0x1B36, .device_id = 0x0007};
    YOSGraphObject *obj = (YOSGraphObject *)sdhci_pci_create(bus, &alloc, &addr);
    // No graph walk runs here, so the case starts the device itself. This comes before the
    // register checks and the use of mem_bar.
    obj->start_hw(obj);
    YSdhciPci *pci = (YSdhciPci *)obj;
    YSdhciController *s = (YSdhciController *)obj->get_driver(obj, "sdhci");
    check_props(s, &s->props);
    // card_io takes a plain memory address, so the registers must be behind a memory BAR and not
    // an I/O one.
    g_assert_false(pci->mem_bar.is_io);
    card_io(yts, pci->mem_bar.addr, card);
    // Teardown runs against the order of construction: the device, the bus it sits on, the
    // allocator, then the instance. The destructor leaves the object's own block to the caller,
    // hence the g_free.
    obj->destructor(obj);
    g_free(obj);
    ypci_free_pc(bus);
    alloc_destroy(&alloc);
    ytest_quit(yts);
}

/* ---- I2C through the i.MX25 PDK --------------------------------------- */

constexpr char I2C_REGFILE[] = "ytest-i2c-regfile";
// Has to agree with the address=0x50 written out in the command lines and edge options below.
constexpr uint8_t I2C_REGFILE_ADDR = 0x50;

YI2CDevice *i2c_dev(void *obj)
{
    return (YI2CDevice *)obj;
}

void i2c_registers_round_trip(void *obj, void *, YGuestAllocator *)
{
    YI2CDevice *dev = i2c_dev(obj);
    g_assert_cmphex(dev->addr, ==, I2C_REGFILE_ADDR);
    i2c_set8(dev, 0x10, 0xA5);
    g_assert_cmphex(i2c_get8(dev, 0x10), ==, 0xA5);
    i2c_set16(dev, 0x20, 0xABCD);
    g_assert_cmphex(i2c_get16(dev, 0x20), ==, 0xABCD);
    // The 16-bit helpers send the high byte first: 0xABCD at 0x20 puts 0xAB at 0x20 and 0xCD at
    // 0x21.
    g_assert_cmphex(i2c_get8(dev, 0x21), ==, 0xCD);
}

void i2c_blocks_round_trip(void *obj, void *, YGuestAllocator *)
{
    YI2CDevice *dev = i2c_dev(obj);
    for (uint16_t len : {1, 2, 17}) {
        uint8_t out[17], back[17];
        for (uint16_t i = 0; i < len; i++) {
            // The start value depends on the length: 0x31, 0x62 and, cut to a byte, 0x41 for 17.
            // Data left from a shorter round therefore cannot satisfy a later one.
            out[i] = (uint8_t)(0x31 * len + i);
        }
        i2c_write_block(dev, 0x40, out, len);
        memset(back, 0, sizeof(back));
        i2c_read_block(dev, 0x40, back, len);
        g_assert_cmpmem(back, len, out, len);
    }
    /* A one-byte and a two-byte receive, each from a fresh pointer. */
    i2c_write_block(dev, 0x80, (const uint8_t *)"\x11\x22", 2);
    uint8_t one = 0;
    i2c_read_block(dev, 0x80, &one, 1);
    g_assert_cmphex(one, ==, 0x11);
    uint8_t two[2] = {};
    i2c_read_block(dev, 0x80, two, 2);
    // Had the slave kept its pointer from the one-byte read, this would be 0x22.
    g_assert_cmphex(two[0], ==, 0x11);
    g_assert_cmphex(two[1], ==, 0x22);
}

/* A device at an address where no slave sits: the address is not acknowledged. */
void test_i2c_missing_slave_fails(void)
{
    if (g_test_subprocess()) {
        YTestState *yts =
            start_machine("arm/imx25-pdk", "-device ytest-i2c-regfile,address=0x50");
        YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("arm/imx25-pdk"), yts);
        YOSGraphObject *i2c = machine->get_device(machine, "imx.i2c");
        // One above the register file's address, so the bus works and has a slave, but none that
        // answers here.
        YI2CAddress ghost = {0x51};
        YI2CDevice *dev =
            (YI2CDevice *)i2c_device_create(i2c->get_driver(i2c, "i2c-bus"), nullptr, &ghost);
        i2c_get8(dev, 0);
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    // Matches the text of the failed assertion, so a child that dies for another reason does not
    // pass.
    g_test_trap_assert_stderr("*(status & I2SR_RXAK) == 0*");
}

void test_imx25_pdk_machine_object(void)
{
    YTestState *yts = start_machine("arm/imx25-pdk", nullptr);
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("arm/imx25-pdk"), yts);
#ifdef __SANITIZE_ADDRESS__
    g_assert_cmpuint(__sanitizer_get_allocated_size(machine), ==, 160);
#endif
    YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
    // As on the other boards, this must be the allocator's first request for the address to be the
    // start of RAM.
    g_assert_cmphex(guest_alloc(alloc, 4096), ==, 0x80000000);
    g_assert_cmphex(alloc->end, ==, 0x88000000);
    for (uint64_t page : {0x80000000ULL, 0x88000000ULL - 4096}) {
        // Each page gets a word made from its own address, so the two differ; the first page holds
        // 0x5A5A5A5ADA5A5A5A.
        ytest_writeq(yts, page, page ^ 0x5A5A5A5A5A5A5A5AULL);
        g_assert_cmphex(ytest_readq(yts, page), ==, page ^ 0x5A5A5A5A5A5A5A5AULL);
    }
    YOSGraphObject *i2c = machine->get_device(machine, "imx.i2c");
    YImxI2C *imx = (YImxI2C *)i2c;
    g_assert_cmphex(imx->addr, ==, 0x43F80000);
    g_assert_true(imx->bus.yts == yts);
    // The bus is a member of the controller object, so the pointer is good only until the machine
    // is destroyed.
    g_assert_true(i2c->get_driver(i2c, "i2c-bus") == &imx->bus);
    yos_object_destroy(machine);
    ytest_quit(yts);
}

void test_imx_adapter_not_present(void)
{
    if (g_test_subprocess()) {
        YTestState *yts = start_machine("arm/imx25-pdk", nullptr);
        YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("arm/imx25-pdk"), yts);
        YOSGraphObject *i2c = machine->get_device(machine, "imx.i2c");
        // The question goes to the controller and not to the machine, so the adapter's own message
        // is expected.
        i2c->get_driver(i2c, "virtio-mmio");
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    std::string pattern = YI2C_MSG_NOT_PRESENT_IMX;
    pattern.replace(pattern.find("%s"), 2, "virtio-mmio");
    g_test_trap_assert_stderr((pattern + "*code should not be reached*").c_str());
}

/* ---- OMAP I2C on the stand-in's test board ----------------------------- */

constexpr uint64_t OMAP_I2C_BASE = 0x48070000;

/* No machine node has the controller: the test builds the adapter itself. */
struct OmapBoard {
    // The adapter must be initialised with its register base and then started before a device uses
    // the bus. Starting it also checks the controller's revision, as
    // test_omap_i2c_revision_check_fails shows.
    OmapBoard()
    {
        yts = ytest_init("-M ytest-omap-i2c -device ytest-i2c-regfile,address=0x50");
        omap_i2c_init(&adapter, yts, OMAP_I2C_BASE);
        adapter.obj.start_hw(&adapter.obj);
    }
    ~OmapBoard() { ytest_quit(yts); }
    // Returned by value, but its bus pointer leads into this board's adapter, so the device must
    // not outlive the board.
    YI2CDevice device(uint8_t addr)
    {
        YI2CDevice dev = {};
        dev.bus = (YI2CBus *)adapter.obj.get_driver(&adapter.obj, "i2c-bus");
        dev.addr = addr;
        return dev;
    }
    YTestState *yts;
    YOmapI2C adapter = {};
};

/*
 * Receives of every length the driver's loop treats apart: one byte alone,
 * whole words, a word and then a lone byte, and lengths past the FIFO.
 */
void test_omap_i2c_receives(void)
{
    OmapBoard board;
    YI2CDevice dev = board.device(I2C_REGFILE_ADDR);
    uint8_t pattern[9];
    for (size_t i = 0; i < sizeof(pattern); i++) {
        // The nine values are distinct and none is zero (the sixth wraps to 0x02), so a stored
        // byte can be told from the cleared buffer.
        pattern[i] = (uint8_t)(0xC1 + 13 * i);
    }
    i2c_write_block(&dev, 0x30, pattern, sizeof(pattern));
    for (uint16_t len : {1, 2, 3, 5, 9}) {
        uint8_t back[9];
        memset(back, 0, sizeof(back));
        i2c_read_block(&dev, 0x30, back, len);
        g_assert_cmpmem(back, len, pattern, len);
        /* Nothing past the length was stored. */
        for (size_t i = len; i < sizeof(back); i++) {
            g_assert_cmphex(back[i], ==, 0);
        }
    }
}

/* Sends of one byte (the pointer alone), a word, and a word and a byte. */
void test_omap_i2c_sends(void)
{
    OmapBoard board;
    YI2CDevice dev = board.device(I2C_REGFILE_ADDR);
    // The first byte is the register pointer and the other two are data for registers 0x60 and
    // 0x61.
    const uint8_t msg[3] = {0x60, 0x5A, 0xA5};
    for (uint16_t len : {1, 2, 3}) {
        yi2c_send(&dev, msg, len);
    }
    uint8_t back[2] = {};
    // Sends the pointer alone to go back to register 0x60; the receive then starts there and
    // returns what the longest send stored.
    yi2c_send(&dev, msg, 1);
    yi2c_recv(&dev, back, 2);
    g_assert_cmphex(back[0], ==, 0x5A);
    g_assert_cmphex(back[1], ==, 0xA5);
    i2c_set16(&dev, 0x70, 0x1234);
    g_assert_cmphex(i2c_get16(&dev, 0x70), ==, 0x1234);
    g_assert_cmphex(i2c_get8(&dev, 0x71), ==, 0x34);
}

void test_omap_i2c_missing_slave_fails(void)
{
    if (g_test_subprocess()) {
        OmapBoard board;
        YI2CDevice dev = board.device(0x51);
        i2c_get8(&dev, 0);
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    g_test_trap_assert_stderr("*(data & OMAP_I2C_STAT_NACK) == 0*");
}

void test_omap_i2c_not_present(void)
{
    if (g_test_subprocess()) {
        YOmapI2C adapter = {};
        // A null instance is enough because the refused lookup needs no register access.
        omap_i2c_init(&adapter, nullptr, OMAP_I2C_BASE);
        adapter.obj.get_driver(&adapter.obj, "virtio-mmio");
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    std::string pattern = YI2C_MSG_NOT_PRESENT_OMAP;
    pattern.replace(pattern.find("%s"), 2, "virtio-mmio");
    g_test_trap_assert_stderr((pattern + "*code should not be reached*").c_str());
}

/* A controller of another revision fails start_hw: the board's imx.i2c reads 0 there. */
void test_omap_i2c_revision_check_fails(void)
{
    if (g_test_subprocess()) {
        YTestState *yts = start_machine("arm/imx25-pdk", nullptr);
        YOmapI2C adapter = {};
        omap_i2c_init(&adapter, yts, 0x43F80000);
        adapter.obj.start_hw(&adapter.obj);
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    // The text of the revision comparison, which tells this failure from any other in the child.
    g_test_trap_assert_stderr("*data == 0x34*");
}

} // namespace

void register_soc_graph_tests(void)
{
    yos_add_test("props", "sdhci", sdhci_props_test, nullptr);

    // Static so that the pointer given to the edge remains valid after this function returns.
    static YI2CAddress regfile_addr = {I2C_REGFILE_ADDR};
    YOSGraphEdgeOptions edge = {.extra_device_opts = "address=0x50"};
    add_yi2c_address(&edge, &regfile_addr);
    yos_node_create_driver(I2C_REGFILE, i2c_device_create);
    // Hanging the slave on "i2c-bus" lets the two tests below run on the paths that provide such a
    // bus. The edge supplies the command-line address as well as the one the driver object gets,
    // and the two must agree.
    yos_node_consumes(I2C_REGFILE, "i2c-bus", &edge);
    yos_add_test("registers", I2C_REGFILE, i2c_registers_round_trip, nullptr);
    yos_add_test("blocks", I2C_REGFILE, i2c_blocks_round_trip, nullptr);
}

void add_soc_cases(const char *arch)
{
    // Iterates by reference because the address of the row itself is handed to the test case; a
    // copy would be gone when the case runs.
    for (const SocRow &row : soc_rows) {
        if (strcmp(row.arch, arch) != 0) {
            continue;
        }
        const char *board = strchr(row.node, '/') + 1;
        g_autofree char *obj_path =
            g_strdup_printf("guest-drivers/soc/%s/machine-object", board);
        ytest_add_data_func(obj_path, &row, test_soc_machine_object);
    }
    for (const NotPresentRow &row : board_not_present) {
        if (strcmp(row.arch, arch) != 0) {
            continue;
        }
        g_autofree char *path =
            g_strdup_printf("guest-drivers/soc/%s/not-present", strchr(row.node, '/') + 1);
        ytest_add_data_func(path, &row, test_soc_not_present);
    }
    // These cases start Arm machines by name, so they are registered only for that family.
    if (strcmp(arch, "arm") == 0) {
        ytest_add_func("guest-drivers/soc/props-check-catches-one-bit",
                       test_props_check_catches_one_bit);
        ytest_add_func("guest-drivers/soc/card-io/raspi2b", test_card_io_on_raspi2b);
        ytest_add_func("guest-drivers/soc/imx25-pdk/machine-object",
                       test_imx25_pdk_machine_object);
        ytest_add_func("guest-drivers/soc/imx25-pdk/missing-slave",
                       test_i2c_missing_slave_fails);
        ytest_add_func("guest-drivers/soc/imx25-pdk/adapter-not-present",
                       test_imx_adapter_not_present);
        ytest_add_func("guest-drivers/soc/omap-i2c/receives", test_omap_i2c_receives);
        ytest_add_func("guest-drivers/soc/omap-i2c/sends", test_omap_i2c_sends);
        ytest_add_func("guest-drivers/soc/omap-i2c/missing-slave",
                       test_omap_i2c_missing_slave_fails);
        ytest_add_func("guest-drivers/soc/omap-i2c/not-present", test_omap_i2c_not_present);
        ytest_add_func("guest-drivers/soc/omap-i2c/revision-check-fails",
                       test_omap_i2c_revision_check_fails);
    }
    if (strcmp(arch, "x86_64") == 0) {
        ytest_add_func("guest-drivers/soc/card-io/sdhci-pci", test_card_io_on_sdhci_pci);
    }
}
