/*
 * The guest AHCI driver against the stand-in's q35 controller: bring-up
 * and its edge cases, IDENTIFY (checked by hdparm), the data paths of
 * every PIO, DMA and NCQ command over raw image files, the CD's packet
 * commands on an ISO that genisoimage builds (raw sectors checked against
 * ECMA-130), the run state, and the command library's own edge cases.
 * The library's assertions are death tests that boot inside the child.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/ahci-messages.h"
#include "probes/libyos/ahci.h"
#include "probes/libyos/libyos.h"
#include "standin/hw/ahci.h"
#include "tests/support/ahci-guest.h"
#include "tests/support/capture.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "yobject/ydict.h"

namespace ahci_test {

namespace {

constexpr uint64_t MiB = 1 << 20;

// The generator is seeded by the caller, so a failing case sees the same bytes on every run. Each
// byte is the low eight bits of one 32-bit output, and a different seed gives a sequence that
// stale data from another step will not match.
std::vector<uint8_t> random_bytes(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(len);
    for (auto &b : out) {
        b = (uint8_t)gen();
    }
    return out;
}

// Changes the image from the host side, past the controller and any filter node above the file.
// There is no O_CREAT, so the image must exist already, and pwrite leaves the bytes around the
// range and the file's length alone when the range lies inside it. A failed ASSERT returns from
// this helper only; the calling test runs on.
void write_file_bytes(const std::string &path, uint64_t offset,
                      const std::vector<uint8_t> &data)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), (off_t)offset), (ssize_t)data.size());
    close(fd);
}

/* An environment variable for the stand-in this scope boots. */
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        setenv(name, value.c_str(), 1);
    }
    // Removes the variable and does not put back a value it had before the scope, so scopes for
    // the same name must not nest.
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char *name_;
};

// Reads one byte of the D2H register FIS from the port's FIS receive area in guest memory. A later
// D2H FIS lands in the same place, so read the bytes before issuing another command. Offsets 4 to
// 6 hold LBA bits 0 to 23, offset 7 the device register and offsets 8 to 10 LBA bits 24 to 47.
uint8_t d2h_byte(AhciGuest &g, uint8_t port, unsigned offset)
{
    return ytest_readb(g.yts(), g.ahci()->port[port].fb + AHCI_FIS_D2H + offset);
}

/* ---- Bring-up ---------------------------------------------------------- */

TEST(AhciBringUp, controller_is_found_and_only_ports_with_devices_start)
{
    TempDir dir;
    std::string disk = make_raw_image(dir.path("disk.img"), MiB);
    // Capturing starts before the guest is constructed because bring-up runs in that constructor
    // and prints the lines looked for below.
    CapturedOutput out(STDOUT_FILENO);
    AhciGuest g(ahci_disk_args(disk, 1) + ahci_cd_args("", 3));
    std::string log = out.take();
    EXPECT_EQ(g.ahci()->pci_id, AHCI_ICH9_ID);
    // All six port enable bits are set, including those of the four ports that have no device
    // behind them.
    EXPECT_EQ(ypci_config_readb(g.ahci()->dev, AHCI_ICH9_PCS) & 0x3F, 0x3F);
    EXPECT_NE(log.find("Number of Command Slots: 32"), std::string::npos) << log;
    EXPECT_NE(log.find("Started Device 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Started Device 3"), std::string::npos) << log;
    // Ports 1 and 3 have the disk and the CD, which leaves these four of the six. DET reads 0 when
    // no device is detected, and the driver must not claim to have started such a port.
    for (unsigned port : {0u, 2u, 4u, 5u}) {
        EXPECT_EQ(log.find("Started Device " + std::to_string(port)), std::string::npos) << log;
        EXPECT_EQ(ahci_px_rreg(g.ahci(), port, AHCI_PX_SSTS) & AHCI_PX_SSTS_DET, 0u);
    }
    EXPECT_TRUE(g.ahci()->hba_enabled);
    EXPECT_EQ(ahci_px_rreg(g.ahci(), 1, AHCI_PX_IE), 0xFDC000FFu);
    EXPECT_EQ(ahci_port_select(g.ahci()), 1); /* port 0 has no device */
    EXPECT_FALSE(is_atapi(g.ahci(), 1));
    EXPECT_TRUE(is_atapi(g.ahci(), 3));
    EXPECT_EQ(ahci_px_rreg(g.ahci(), 1, AHCI_PX_SIG), 0x00000101u);
}

TEST(AhciBringUp, no_implemented_ports_still_enables_interrupts)
{
    ScopedEnv pi(STANDIN_AHCI_PORTS_ENV, "0");
    AhciGuest g("");
    EXPECT_TRUE(g.ahci()->hba_enabled);
    EXPECT_EQ(ahci_rreg(g.ahci(), AHCI_GHC) & AHCI_GHC_IE, (uint32_t)AHCI_GHC_IE);
    for (const AHCIPortState &p : g.ahci()->port) {
        // Zero means that no command list or FIS area was allocated, which is what a port that is
        // not implemented must keep.
        EXPECT_EQ(p.clb, 0u);
        EXPECT_EQ(p.fb, 0u);
    }
}

TEST(AhciBringUp, enabling_again_idles_the_started_ports_first)
{
    TempDir dir;
    std::string disk = make_raw_image(dir.path("disk.img"), MiB);
    AhciGuest g(ahci_disk_args(disk, 0));
    // Gives back the memory of the first bring-up before the ports are set up a second time. The
    // ports themselves are still running, and that is the state this test needs.
    ahci_clean_mem(g.ahci());
    // Opened only after the guest is up, so that the first bring-up's "Started Device 0" cannot
    // satisfy the search below; the line found must come from the second enable.
    CapturedOutput out(STDOUT_FILENO);
    ahci_hba_enable(g.ahci());
    std::string log = out.take();
    size_t to_idle = log.find(AHCI_MSG_PORT_TO_IDLE);
    ASSERT_NE(to_idle, std::string::npos) << log;
    // The search starts at the first message, so the port must be reported idle after it was told
    // to go idle and not merely somewhere in the log.
    EXPECT_NE(log.find(AHCI_MSG_PORT_NOW_IDLE, to_idle), std::string::npos) << log;
    EXPECT_NE(log.find("Started Device 0"), std::string::npos) << log;
}

TEST(AhciBringUp, clean_mem_without_initialised_ports_frees_nothing)
{
    AhciGuest g("", false);
    ahci_clean_mem(g.ahci()); /* a free of address 0 would fail the allocator */
    for (const AHCIPortState &p : g.ahci()->port) {
        EXPECT_EQ(p.clb, 0u);
    }
}

TEST(AhciBringUpDeathTest, another_function_at_1f_2_fails_discovery)
{
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 64 -device ytest-pci-device,addr=1f.2");
            get_ahci_device(ys->yts, nullptr);
        },
        "code should not be reached");
    // With no device added at that address the lookup comes back empty, which trips a different
    // assertion from the one for a foreign device.
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 64");
            get_ahci_device(ys->yts, nullptr);
        },
        "ahci != NULL");
}

/* ---- IDENTIFY ---------------------------------------------------------- */

/* The words as hdparm --Istdin reads them: hexadecimal, eight to a line. */
std::string identify_hex(const uint8_t *data)
{
    std::string text;
    // A block of 512 bytes is 256 little-endian words: the bytes 0x40, 0x00 become the text
    // "0040". Four digits, one separator and the terminating NUL take six of the eight bytes in
    // the buffer.
    for (int i = 0; i < 256; i++) {
        char word[8];
        snprintf(word, sizeof(word), "%04x%s", data[2 * i] | data[2 * i + 1] << 8,
                 i % 8 == 7 ? "\n" : " ");
        text += word;
    }
    return text;
}

TEST(AhciIdentify, identify_device_reads_as_a_correct_ata_block)
{
    REQUIRE_PEER("hdparm");
    TempDir dir;
    // 3 GiB is 6291456 sectors and the tail adds 7, so the expected count is 6291463. The odd tail
    // makes a capacity rounded to a larger unit show up as a wrong number.
    const uint64_t size = 3 * (1ull << 30) + 512 * 7;
    std::string disk = make_raw_image(dir.path("disk.img"), size);
    AhciGuest g(ahci_disk_args(disk));
    uint8_t port = g.select_port();
    uint8_t data[512];
    ahci_io(g.ahci(), port, CMD_IDENTIFY, data, sizeof(data), 0);

    PeerResult r = run_peer({"hdparm", "--Istdin"}, {.input = identify_hex(data)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_NE(r.out.find("Checksum: correct"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("YOVA STAND-IN SATA DISK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("YS0000000000000001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Queue depth: 32"), std::string::npos) << r.out;
    std::string lba48 = "LBA48  user addressable sectors:";
    size_t at = r.out.find(lba48);
    ASSERT_NE(at, std::string::npos) << r.out;
    // strtoull skips the blanks after the label and stops at the first character that is not a
    // digit, so the rest of the line does not matter.
    EXPECT_EQ(strtoull(r.out.c_str() + at + lba48.size(), nullptr, 10), size / 512) << r.out;
}

TEST(AhciIdentify, identify_packet_device_names_a_removable_cd)
{
    REQUIRE_PEER("hdparm");
    // The drive has no medium: IDENTIFY PACKET DEVICE describes the drive itself and has to work
    // without one.
    AhciGuest g(ahci_cd_args(""));
    uint8_t port = g.select_port();
    uint8_t data[512];
    ahci_io(g.ahci(), port, CMD_PACKET_ID, data, sizeof(data), 0);
    PeerResult r = run_peer({"hdparm", "--Istdin"}, {.input = identify_hex(data)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_NE(r.out.find("ATAPI CD-ROM, with removable media"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("YOVA STAND-IN SATA CD"), std::string::npos) << r.out;
}

TEST(AhciIdentify, identify_device_to_the_cd_is_aborted_and_the_port_recovers)
{
    AhciGuest g(ahci_cd_args(""));
    uint8_t port = g.select_port();
    AHCIGuestCommand *cmd = ahci_command_create(CMD_IDENTIFY);
    // The errors and interrupts fields state what the command is expected to end with. They are
    // filled in before the issue, and the check functions below compare the port with them.
    cmd->errors = 0x04; /* ABRT */
    cmd->interrupts |= AHCI_PX_IS_TFES;
    uint64_t buffer = g.alloc(512);
    ahci_command_set_buffer(cmd, buffer);
    ahci_command_commit(g.ahci(), cmd, port);
    ahci_command_issue(g.ahci(), cmd);
    /* no data moved and no PIO Setup FIS: the transfer checks do not apply */
    ahci_port_check_nonbusy(g.ahci(), cmd);
    ahci_port_check_error(g.ahci(), cmd);
    ahci_port_check_d2h_sanity(g.ahci(), port, cmd->slot);
    ahci_command_free(cmd);
    /* the signature again, in the D2H FIS */
    EXPECT_EQ(d2h_byte(g, port, 5), 0x14);
    EXPECT_EQ(d2h_byte(g, port, 6), 0xEB);
    EXPECT_TRUE(is_atapi(g.ahci(), port));

    // Clears what the aborted command left in the port, so the next command's checks see only its
    // own state.
    ahci_port_clear(g.ahci(), port);
    uint8_t data[512];
    ahci_io(g.ahci(), port, CMD_PACKET_ID, data, sizeof(data), 0);
    // This is the high byte of word 0. In 0x85 the top two bits are binary 10, the mark of an
    // ATAPI device, and the low five bits are 5, the CD-ROM device type.
    EXPECT_EQ(data[1], 0x85); /* ATAPI, CD-ROM */
}

/* ---- Data paths -------------------------------------------------------- */

struct RwPair {
    const char *name;
    uint8_t write, read;
    // True when the command carries a 28-bit address. It picks the highest address to test, and it
    // leaves the command out of the 65536-sector test, since its count field has only eight bits.
    bool lba28;
};

// One row for each way of moving data. The tests tell rows apart by the write opcode, so that
// opcode must stay unique in the table.
const RwPair rw_pairs[] = {
    {"PIO", CMD_WRITE_PIO, CMD_READ_PIO, true},
    {"PIO EXT", CMD_WRITE_PIO_EXT, CMD_READ_PIO_EXT, false},
    {"DMA", CMD_WRITE_DMA, CMD_READ_DMA, true},
    {"DMA EXT", CMD_WRITE_DMA_EXT, CMD_READ_DMA_EXT, false},
    {"NCQ", CMD_FPDMA_WRITE, CMD_FPDMA_READ, false},
};

/*
 * Writes bytes of the guest buffer at lba and checks the file, then puts
 * other bytes into the file and checks that a read returns them.
 */
void write_and_read(AhciGuest &g, const std::string &img, uint8_t port, const RwPair &pair,
                    uint64_t lba, uint64_t bytes, uint32_t prd_size, unsigned seed)
{
    SCOPED_TRACE(std::string(pair.name) + " lba " + std::to_string(lba) + ", " +
                 std::to_string(bytes) + " bytes, PRD size " + std::to_string(prd_size));
    uint64_t buffer = g.alloc(bytes);
    // The write uses the given seed and the read below uses seed + 1000, so a read that moved
    // nothing cannot pass on bytes left over from the write.
    std::vector<uint8_t> out = random_bytes(bytes, seed);
    ytest_bufwrite(g.yts(), buffer, out.data(), bytes);
    AHCIExecOptions opts = {};
    opts.size = bytes;
    opts.prd_size = prd_size;
    opts.lba = lba;
    opts.buffer = buffer;
    ahci_exec(g.ahci(), port, pair.write, &opts);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, which may be 128
    // KiB each; the trace above names the case instead.
    EXPECT_TRUE(read_file_bytes(img, lba * 512, bytes) == out);

    std::vector<uint8_t> in = random_bytes(bytes, seed + 1000);
    write_file_bytes(img, lba * 512, in);
    // Clearing the guest buffer makes the comparison depend on the read command alone. The same
    // options serve both commands, because the opcode decides the direction.
    ytest_memset(g.yts(), buffer, 0, bytes);
    ahci_exec(g.ahci(), port, pair.read, &opts);
    std::vector<uint8_t> got(bytes);
    ytest_bufread(g.yts(), buffer, got.data(), bytes);
    EXPECT_TRUE(got == in);
    ahci_free(g.ahci(), buffer);
}

TEST(AhciData, every_command_moves_exactly_the_guest_buffer)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), 64 * MiB);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    static const struct {
        // The ranges do not overlap: sectors 1, 9 to 10, 100 to 227, 300 to 427 and 1000 to 1255.
        // A PRD size of 1024 splits 64 KiB into 64 entries, and a size of 2 splits it into 32768.
        uint64_t lba, bytes;
        uint32_t prd_size;
    } shapes[] = {
        {1, 512, 0},         {9, 1024, 0},         {100, 64 * 1024, 1024},
        {300, 64 * 1024, 2}, {1000, 256 * 512, 0}, /* a 28-bit command's count byte of 0 */
    };
    // Every command pair uses the same sectors again, so the seed goes up with each case;
    // otherwise the data of the previous pair would already be in the file and a lost write would
    // go unnoticed.
    unsigned seed = 1;
    for (const RwPair &pair : rw_pairs) {
        for (const auto &s : shapes) {
            /* 32768 PRDT entries take a test-protocol write each: one command shows it */
            bool slow = s.prd_size == 2 && pair.write != CMD_WRITE_DMA_EXT;
            if (!slow) {
                write_and_read(g, img, port, pair, s.lba, s.bytes, s.prd_size, seed++);
            }
        }
    }
}

TEST(AhciDataLarge, an_ext_command_of_count_zero_moves_65536_sectors)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), 40 * MiB);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    // This is 32 MiB. The count field of an EXT command has 16 bits, so 65536 sectors are sent as
    // 0. Together with the 4 KiB in front of LBA 8 the transfer fits the 40 MiB image.
    const uint64_t bytes = 65536 * 512;
    uint64_t buffer = g.alloc(bytes);
    // The write moves fill and the read must bring back fill + 1, so the buffer needs no clearing
    // in between. Only PIO EXT and DMA EXT get past the filter below: the first uses 0x11 and
    // 0x12, the second 0x33 and 0x34.
    uint8_t fill = 0x11;
    for (const RwPair &pair : rw_pairs) {
        /* NCQ moves its data as DMA EXT does; the PIO form counts its blocks */
        if (pair.lba28 || pair.write == CMD_FPDMA_WRITE) {
            continue;
        }
        SCOPED_TRACE(pair.name);
        ytest_memset(g.yts(), buffer, fill, bytes);
        AHCIExecOptions opts = {};
        opts.size = bytes;
        opts.lba = 8;
        opts.buffer = buffer;
        ahci_exec(g.ahci(), port, pair.write, &opts);
        EXPECT_TRUE(read_file_bytes(img, 8 * 512, bytes) == std::vector<uint8_t>(bytes, fill));
        write_file_bytes(img, 8 * 512, std::vector<uint8_t>(bytes, fill + 1));
        ahci_exec(g.ahci(), port, pair.read, &opts);
        /* the start, the middle and the end: the whole would cost seconds of base64 */
        const uint64_t sample = 64 * 1024;
        // The samples start at 0, at 16 MiB and at 32 MiB less 64 KiB, so a transfer that stops
        // early or wraps around shows in at least one of them.
        for (uint64_t at : {(uint64_t)0, bytes / 2, bytes - sample}) {
            std::vector<uint8_t> got(sample);
            ytest_bufread(g.yts(), buffer + at, got.data(), sample);
            EXPECT_TRUE(got == std::vector<uint8_t>(sample, fill + 1)) << at;
        }
        fill += 0x22;
    }
}

TEST(AhciDataLarge, the_highest_addresses_of_each_form_are_reached)
{
    TempDir dir;
    // The image must reach past LBA 2^32 + 5, which lies 2560 bytes above 2 TiB.
    std::string img = make_raw_image(dir.path("disk.img"), 3ull << 40);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    unsigned seed = 77;
    for (const RwPair &pair : rw_pairs) {
        // 0xFFFFFFF is the largest start address that 28 bits can hold. The other value needs bit
        // 32: an address cut to 32 bits would land on sector 5, and the comparison with the file
        // would fail.
        uint64_t lba = pair.lba28 ? 0xFFFFFFF : (1ull << 32) + 5;
        write_and_read(g, img, port, pair, lba, 1024, 0, seed++);
    }
}

TEST(AhciData, read_native_max_address_gives_the_last_sector)
{
    TempDir dir;
    const uint64_t sectors = (1ull << 29) + 3; /* past 28 bits */
    std::string img = make_raw_image(dir.path("disk.img"), sectors * 512);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();

    ahci_exec(g.ahci(), port, CMD_READ_MAX_EXT, nullptr);
    uint64_t last = 0;
    for (unsigned i = 0; i < 3; i++) {
        // The 48-bit address is split around the device byte: offsets 4 to 6 give the low 24 bits
        // and offsets 8 to 10 the high 24. Here the last sector is 0x20000002, so offset 4 holds
        // 0x02, offset 8 holds 0x20 and the other four hold 0.
        last |= (uint64_t)d2h_byte(g, port, 4 + i) << (8 * i);
        last |= (uint64_t)d2h_byte(g, port, 8 + i) << (8 * (i + 3));
    }
    EXPECT_EQ(last, sectors - 1);

    ahci_port_clear(g.ahci(), port);
    ahci_exec(g.ahci(), port, CMD_READ_MAX, nullptr);
    // In the 28-bit form bits 24 to 27 are in the low nibble of the device byte, so the upper
    // nibble is masked off. The real last sector, 0x20000002, does not fit, and the answer is the
    // largest address there is.
    uint32_t last28 = d2h_byte(g, port, 4) | d2h_byte(g, port, 5) << 8 |
                      d2h_byte(g, port, 6) << 16 | (d2h_byte(g, port, 7) & 0xF) << 24;
    EXPECT_EQ(last28, 0xFFFFFFFu); /* all a 28-bit address can say */
}

TEST(AhciData, eight_ncq_commands_in_flight_end_together)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), 4 * MiB);
    std::string log = dir.path("registers.log");
    ScopedEnv reglog(STANDIN_AHCI_REGISTER_LOG_ENV, log);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    const uint64_t bytes = 4096;
    std::vector<AHCIGuestCommand *> cmds;
    std::vector<uint64_t> buffers;
    std::vector<std::vector<uint8_t>> data;

    /* while the machine is paused the controller starts nothing */
    ytest_ymp_assert_success(g.yts(), "{'execute': 'stop'}");
    for (unsigned i = 0; i < 8; i++) {
        // Even commands write and odd ones read. Each covers 8 sectors and they start 64 sectors
        // apart, so no result depends on the order in which the controller runs them.
        bool write = i % 2 == 0;
        uint64_t lba = 64 * i;
        data.push_back(random_bytes(bytes, 500 + i));
        uint64_t buffer = g.alloc(bytes);
        if (write) {
            ytest_bufwrite(g.yts(), buffer, data[i].data(), bytes);
        } else {
            // A read's data must be in the file before the machine continues, as the command may
            // run at any moment after that.
            write_file_bytes(img, lba * 512, data[i]);
        }
        AHCIGuestCommand *cmd = ahci_command_create(write ? CMD_FPDMA_WRITE : CMD_FPDMA_READ);
        ahci_command_adjust(cmd, lba, buffer, bytes, 0);
        ahci_command_commit(g.ahci(), cmd, port);
        // The issue must not wait here: nothing completes while the machine is paused, and the
        // point is to have eight commands outstanding together.
        ahci_command_issue_async(g.ahci(), cmd);
        cmds.push_back(cmd);
        buffers.push_back(buffer);
    }
    // The eight commands took slots 0 to 7, one bit each, which gives 0xFF. NCQ commands are
    // marked in both PxSACT and PxCI.
    EXPECT_EQ(ahci_px_rreg(g.ahci(), port, AHCI_PX_SACT), 0xFFu);
    EXPECT_EQ(ahci_px_rreg(g.ahci(), port, AHCI_PX_CI), 0xFFu);
    ytest_ymp_assert_success(g.yts(), "{'execute': 'cont'}");

    for (AHCIGuestCommand *cmd : cmds) {
        ahci_command_wait(g.ahci(), cmd);
        ahci_port_check_nonbusy(g.ahci(), cmd);
    }
    EXPECT_EQ(ahci_px_rreg(g.ahci(), port, AHCI_PX_SACT), 0u);
    // Queued commands report their end with a Set Device Bits FIS, so this status bit has to be up
    // once they are done.
    EXPECT_EQ(ahci_px_rreg(g.ahci(), port, AHCI_PX_IS) & AHCI_PX_IS_SDBS,
              (uint32_t)AHCI_PX_IS_SDBS);
    for (unsigned i = 0; i < 8; i++) {
        if (i % 2 == 0) {
            EXPECT_TRUE(read_file_bytes(img, 64 * i * 512, bytes) == data[i]) << i;
        } else {
            std::vector<uint8_t> got(bytes);
            ytest_bufread(g.yts(), buffers[i], got.data(), bytes);
            EXPECT_TRUE(got == data[i]) << i;
        }
        ahci_command_free(cmds[i]);
    }

    /* each slot's PxSACT bit was written before its PxCI bit */
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(log.c_str(), &text, nullptr, nullptr));
    std::string lines = text;
    g_free(text);
    for (unsigned slot = 0; slot < 8; slot++) {
        char sact[64], ci[64];
        // 0x34 and 0x38 are the offsets of PxSACT and PxCI in a port's register block. Each write
        // carries a single bit: for slot 3 both lines end in 0x00000008. AHCI asks for PxSACT
        // first, so that the controller knows the command is queued when PxCI starts it.
        snprintf(sact, sizeof(sact), "port %u offset 0x34 value 0x%08x", port, 1u << slot);
        snprintf(ci, sizeof(ci), "port %u offset 0x38 value 0x%08x", port, 1u << slot);
        size_t at_sact = lines.find(sact), at_ci = lines.find(ci);
        ASSERT_NE(at_sact, std::string::npos) << slot;
        ASSERT_NE(at_ci, std::string::npos) << slot;
        EXPECT_LT(at_sact, at_ci) << slot;
    }
}

/* ---- CD ---------------------------------------------------------------- */

class AhciCd : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEER("genisoimage");
        REQUIRE_PEER("isoinfo");
        std::string src = dir_.path("src");
        ASSERT_EQ(g_mkdir(src.c_str(), 0755), 0);
        // 10340 bytes fill five CD sectors and 100 bytes of a sixth, so the file does not end on a
        // sector boundary.
        content_ = random_bytes(5 * 2048 + 100, 42);
        ASSERT_TRUE(g_file_set_contents((src + "/DATA.BIN").c_str(),
                                        (const char *)content_.data(), content_.size(),
                                        nullptr));
        iso_ = dir_.path("cd.iso");
        PeerResult r = run_peer({"genisoimage", "-quiet", "-o", iso_, src});
        ASSERT_TRUE(r.ok()) << r;
        /* "... 10340 Dec 17 2026 [     24 00]  DATA.BIN;1": the extent in brackets */
        std::string listing = peer_output({"isoinfo", "-l", "-i", iso_});
        size_t at = listing.find("DATA.BIN");
        ASSERT_NE(at, std::string::npos) << listing;
        // Searching backwards from the name finds the bracket on the file's own line and not that
        // of an earlier entry. In the sample line strtoul skips the blanks after the bracket and
        // stops at the next one, giving 24.
        size_t open = listing.rfind('[', at);
        ASSERT_NE(open, std::string::npos) << listing;
        extent_ = (uint32_t)strtoul(listing.c_str() + open + 1, nullptr, 10);
        // The volume descriptors of an ISO 9660 disc begin at sector 16, so a smaller or equal
        // number means the listing was misread.
        ASSERT_GT(extent_, 16u) << listing;
    }

    /* A read of the CD into fresh guest memory; its bytes. */
    std::vector<uint8_t> read(AhciGuest &g, uint8_t port, uint8_t op, uint32_t lba,
                              uint64_t bytes, bool dma, bool raw = false)
    {
        uint64_t buffer = g.alloc(bytes);
        AHCIExecOptions opts = {};
        opts.size = bytes;
        opts.lba = lba;
        opts.buffer = buffer;
        opts.atapi = true;
        opts.atapi_dma = dma;
        opts.read_cd_raw = raw;
        // A raw read by PIO sets the byte count limit to one raw sector, because the data then
        // comes in blocks of that size. DMA reads and plain 2048-byte reads leave the limit to the
        // library.
        if (raw && !dma) {
            opts.set_bcl = true;
            opts.bcl = ATAPI_RAW_SECTOR_SIZE;
        }
        ahci_exec(g.ahci(), port, op, &opts);
        std::vector<uint8_t> got(bytes);
        ytest_bufread(g.yts(), buffer, got.data(), bytes);
        ahci_free(g.ahci(), buffer);
        return got;
    }

    TempDir dir_;
    std::vector<uint8_t> content_;
    std::string iso_;
    uint32_t extent_ = 0;
};

TEST_F(AhciCd, read_10_returns_the_volume_descriptor_and_the_file)
{
    AhciGuest g(ahci_cd_args(iso_));
    uint8_t port = g.select_port();
    std::vector<uint8_t> pvd = read(g, port, CMD_ATAPI_READ_10, 16, 2048, false);
    // Sector 16 starts with the type byte 1 and the identifier CD001. The literal is split because
    // C, D and the digits are hexadecimal too, and "\x01CD001" would be read as one long escape.
    EXPECT_EQ(std::string((const char *)pvd.data(), 6), std::string("\x01"
                                                                    "CD001",
                                                                    6));
    // Six whole sectors are 12288 bytes, the least that covers the 10340-byte file. The resize
    // below drops the 1948 bytes of padding before the comparison.
    const uint64_t bytes = 6 * 2048;
    for (bool dma : {false, true}) {
        std::vector<uint8_t> got = read(g, port, CMD_ATAPI_READ_10, extent_, bytes, dma);
        got.resize(content_.size());
        EXPECT_TRUE(got == content_) << (dma ? "DMA" : "PIO");
    }
}

TEST_F(AhciCd, read_cd_raw_sectors_carry_sync_header_edc_and_ecc)
{
    AhciGuest g(ahci_cd_args(iso_));
    uint8_t port = g.select_port();
    // User data of sectors 16 to 22, taken straight from the ISO file, against which the raw
    // sectors are compared. Seven sectors cover the larger of the two counts below.
    std::vector<uint8_t> user = read_file_bytes(iso_, 16 * 2048, 7 * 2048);
    std::string user_file = dir_.path("user.bin");
    ASSERT_TRUE(g_file_set_contents(user_file.c_str(), (const char *)user.data(), user.size(),
                                    nullptr));
    for (unsigned count : {1u, 7u}) {
        for (bool dma : {true, false}) {
            SCOPED_TRACE(std::to_string(count) + (dma ? " sectors by DMA" : " sectors by PIO"));
            std::vector<uint8_t> raw =
                read(g, port, CMD_ATAPI_READ_CD, 16, count * ATAPI_RAW_SECTOR_SIZE, dma, true);
            std::string raw_file = dir_.path("raw.bin");
            ASSERT_TRUE(g_file_set_contents(raw_file.c_str(), (const char *)raw.data(),
                                            raw.size(), nullptr));
            PeerResult r = check_cd_sectors(raw_file, 16, user_file);
            EXPECT_TRUE(r.ok()) << r;
            // The expected number of sectors is part of the comparison, so a short raw file that
            // is correct as far as it goes still fails.
            EXPECT_EQ(r.out, "ok " + std::to_string(count) + "\n");
        }
    }
    /* user data alone */
    std::vector<uint8_t> cooked = read(g, port, CMD_ATAPI_READ_CD, 16, 2 * 2048, true);
    // Only the two sectors read are compared; the reference holds seven.
    EXPECT_TRUE(std::equal(cooked.begin(), cooked.end(), user.begin()));
}

TEST_F(AhciCd, the_tray_and_the_medium_report_through_sense_data)
{
    AhciGuest g(ahci_cd_args(iso_));
    uint8_t port = g.select_port();
    uint8_t key, asc;
    ahci_atapi_test_ready(g.ahci(), port, true, 0);

    ahci_atapi_eject(g.ahci(), port);
    // With the tray open the drive must answer NOT READY, sense key 0x2. The additional code 0x3A
    // read below means that no medium is present.
    ahci_atapi_test_ready(g.ahci(), port, false, 0x2);
    ahci_atapi_get_sense(g.ahci(), port, &key, &asc);
    EXPECT_EQ(key, 0x2);
    EXPECT_EQ(asc, 0x3A);

    ahci_atapi_load(g.ahci(), port);
    // The first test after loading reports UNIT ATTENTION, sense key 0x6, which tells the host
    // that the medium may have changed. Reporting it uses it up, so the drive is ready on the
    // second test. Without this step the read below would follow an unreported change.
    ahci_atapi_test_ready(g.ahci(), port, false, 0x6);
    ahci_atapi_test_ready(g.ahci(), port, true, 0);
    std::vector<uint8_t> pvd = read(g, port, CMD_ATAPI_READ_10, 16, 2048, true);
    EXPECT_EQ(pvd[1], 'C');
}

TEST(AhciCdNoMedium, a_drive_without_a_medium_is_not_ready)
{
    AhciGuest g(ahci_cd_args(""));
    uint8_t port = g.select_port();
    ahci_atapi_test_ready(g.ahci(), port, false, 0x2);
    uint8_t key, asc;
    ahci_atapi_get_sense(g.ahci(), port, &key, &asc);
    EXPECT_EQ(key, 0x2);
    EXPECT_EQ(asc, 0x3A);
}

TEST_F(AhciCd, reading_past_the_end_is_an_illegal_request)
{
    AhciGuest g(ahci_cd_args(iso_));
    uint8_t port = g.select_port();
    struct stat st;
    ASSERT_EQ(stat(iso_.c_str(), &st), 0);
    uint32_t sectors = (uint32_t)(st.st_size / 2048);
    AHCIGuestCommand *cmd = ahci_atapi_command_create(CMD_ATAPI_READ_10, 2048, true);
    // The first sector asked for is the last on the disc and the second lies beyond it, so the
    // start address alone is valid and the request fails on its length.
    ahci_command_adjust(cmd, sectors - 1, g.alloc(2 * 2048), 2 * 2048, 0);
    // A packet command returns its sense key in the upper four bits of the error register, so key
    // 0x5 is expected there as 0x50.
    cmd->errors = 0x5 << 4; /* ILLEGAL REQUEST */
    cmd->interrupts |= AHCI_PX_IS_TFES;
    ahci_command_commit(g.ahci(), cmd, port);
    ahci_command_issue(g.ahci(), cmd);
    /* nothing moved: the byte count check does not apply */
    ahci_port_check_nonbusy(g.ahci(), cmd);
    ahci_port_check_error(g.ahci(), cmd);
    ahci_port_check_d2h_sanity(g.ahci(), port, cmd->slot);
    ahci_command_free(cmd);
    uint8_t key, asc;
    ahci_atapi_get_sense(g.ahci(), port, &key, &asc);
    EXPECT_EQ(key, 0x5);
    // Additional sense code 0x21 means logical block address out of range.
    EXPECT_EQ(asc, 0x21);
}

/* ---- The run state ----------------------------------------------------- */

TEST(AhciRunState, stop_and_cont_answer_first_and_announce_once)
{
    AhciGuest g("", false);
    YTestState *yts = g.yts();
    // Returns the status text and hands the running flag out through the pointer. The text is
    // copied into a std::string before the reply is released, as the reply owns the characters.
    auto status = [&](bool *running) {
        YDict *r = ytest_ymp_assert_success_ref(yts, "{'execute': 'query-status'}");
        *running = ydict_get_bool(r, "running");
        std::string text = ydict_get_str(r, "status");
        yobject_unref(r);
        return text;
    };
    bool running;
    EXPECT_EQ(status(&running), "running");
    EXPECT_TRUE(running);

    /* the reply comes before the event */
    ytest_ymp_send(yts, "{'execute': 'stop'}");
    // The command was sent without waiting, so this takes the very next message on the connection.
    // It must hold "return"; an event that arrived first would fail here.
    YDict *first = ytest_ymp_receive_dict(yts);
    EXPECT_TRUE(ydict_haskey(first, "return"));
    yobject_unref(first);
    yobject_unref(ytest_ymp_eventwait_ref(yts, "STOP"));
    // Stopping a machine that is already stopped still succeeds, but it changes nothing and so
    // must not announce a second STOP.
    ytest_ymp_assert_success(yts, "{'execute': 'stop'}");
    EXPECT_EQ(status(&running), "paused");
    EXPECT_FALSE(running);
    EXPECT_EQ(ytest_ymp_event_ref(yts, "STOP"), nullptr); /* the repeat sent none */

    ytest_ymp_send(yts, "{'execute': 'cont'}");
    first = ytest_ymp_receive_dict(yts);
    EXPECT_TRUE(ydict_haskey(first, "return"));
    yobject_unref(first);
    yobject_unref(ytest_ymp_eventwait_ref(yts, "RESUME"));
    ytest_ymp_assert_success(yts, "{'execute': 'cont'}");
    EXPECT_EQ(status(&running), "running");
    EXPECT_EQ(ytest_ymp_event_ref(yts, "RESUME"), nullptr);
}

int check_paused_and_pending(AHCIHostState *ahci, AHCIGuestCommand *cmd,
                             const AHCIExecOptions *)
{
    YDict *r = ytest_ymp_assert_success_ref(ahci->parent->yts, "{'execute': 'query-status'}");
    bool running = ydict_get_bool(r, "running");
    yobject_unref(r);
    EXPECT_FALSE(running);
    // A PxCI bit that is still set means that the controller has not finished the command in that
    // slot.
    EXPECT_NE(ahci_px_rreg(ahci, cmd->port, AHCI_PX_CI) & (1u << cmd->slot), 0u);
    /* the test protocol goes on while the machine is paused */
    ytest_ymp_send(ahci->parent->yts, "{'execute': 'cont'}");
    return 0;
}

TEST(AhciRunState, a_command_issued_while_paused_runs_after_cont)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), MiB);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    ytest_ymp_assert_success(g.yts(), "{'execute': 'stop'}");
    std::vector<uint8_t> out = random_bytes(4096, 9);
    uint64_t buffer = g.alloc(4096);
    ytest_bufwrite(g.yts(), buffer, out.data(), out.size());
    AHCIGuestCommand *cmd = ahci_command_create(CMD_WRITE_DMA);
    ahci_command_adjust(cmd, 8, buffer, 4096, 0);
    ahci_command_commit(g.ahci(), cmd, port);
    // A blocking issue would wait for a completion that cannot come while the machine is paused.
    ahci_command_issue_async(g.ahci(), cmd);
    AHCIExecOptions opts = {};
    EXPECT_EQ(check_paused_and_pending(g.ahci(), cmd, &opts), 0);
    yobject_unref(ytest_ymp_eventwait_ref(g.yts(), "RESUME"));
    ahci_command_wait(g.ahci(), cmd);
    ahci_command_verify(g.ahci(), cmd);
    ahci_command_free(cmd);
    EXPECT_TRUE(read_file_bytes(img, 8 * 512, 4096) == out);
}

/* ---- Back-end errors --------------------------------------------------- */

/* A disk over the debug filter, whose rule file fails the first request of event. */
class AhciErrors : public ::testing::Test {
protected:
    // Creates a fresh image and rule file and returns the arguments that put the filter between
    // the controller and the image. It also sets img_, so it has to run before anything that uses
    // img_; passing its result to the guest's constructor ensures that. A second call starts over
    // with a new rule file, and drive_opts is added to the drive's options.
    std::string disk(const char *event, const std::string &drive_opts = "")
    {
        img_ = make_raw_image(dir_.path("disk.img"), MiB);
        std::string rules = dir_.path("rules.conf");
        prepare_blkdebug_script(rules.c_str(), event);
        return ahci_disk_args("blkdebug:" + rules + ":" + img_, -1, "disk0", drive_opts);
    }

    /* A DMA write of fresh bytes at lba; they are the bytes expected in the file. */
    AHCIGuestCommand *write_command(AhciGuest &g, uint8_t port, uint64_t lba, unsigned seed)
    {
        // Replaces the bytes of the previous command, so compare the file with data_ before asking
        // for the next one. The command comes back committed but not issued, which lets the caller
        // still set the expected errors; the caller frees it.
        data_ = random_bytes(4096, seed);
        uint64_t buffer = g.alloc(4096);
        ytest_bufwrite(g.yts(), buffer, data_.data(), data_.size());
        AHCIGuestCommand *cmd = ahci_command_create(CMD_WRITE_DMA);
        ahci_command_adjust(cmd, lba, buffer, 4096, 0);
        ahci_command_commit(g.ahci(), cmd, port);
        return cmd;
    }

    TempDir dir_;
    std::string img_;
    std::vector<uint8_t> data_;
};

TEST_F(AhciErrors, a_failed_write_is_reported_and_the_port_recovers)
{
    AhciGuest g(disk("write_aio"));
    uint8_t port = g.select_port();
    AHCIGuestCommand *cmd = write_command(g, port, 8, 1);
    cmd->errors = 0x04; /* ABRT */
    cmd->interrupts |= AHCI_PX_IS_TFES;
    ahci_command_issue(g.ahci(), cmd);
    // A command that fails keeps its PxCI bit, since the port stops on the error. The restart done
    // by the verify step below is what clears it.
    EXPECT_NE(ahci_px_rreg(g.ahci(), port, AHCI_PX_CI) & (1u << cmd->slot), 0u);
    ahci_command_verify(g.ahci(), cmd); /* restarts the port */
    ahci_command_free(cmd);
    EXPECT_FALSE(read_file_bytes(img_, 8 * 512, 4096) == data_);

    // The filter has spent its one failure, so the same write at the same place must now succeed.
    // A new seed makes sure that the data found in the file is from this attempt.
    cmd = write_command(g, port, 8, 2);
    ahci_command_issue(g.ahci(), cmd);
    ahci_command_verify(g.ahci(), cmd);
    ahci_command_free(cmd);
    EXPECT_TRUE(read_file_bytes(img_, 8 * 512, 4096) == data_);
}

TEST_F(AhciErrors, a_failed_ncq_write_leaves_its_sact_bit_until_the_restart)
{
    AhciGuest g(disk("write_aio"));
    uint8_t port = g.select_port();
    data_ = random_bytes(4096, 13);
    uint64_t buffer = g.alloc(4096);
    ytest_bufwrite(g.yts(), buffer, data_.data(), data_.size());
    // The first pass meets the injected failure and the second runs the same write again on the
    // restarted port. The file must therefore hold the data on the second pass only, which the
    // comparison with !fails expresses.
    for (bool fails : {true, false}) {
        AHCIGuestCommand *cmd = ahci_command_create(CMD_FPDMA_WRITE);
        ahci_command_adjust(cmd, 24, buffer, 4096, 0);
        if (fails) {
            cmd->errors = 0x04;
            cmd->interrupts |= AHCI_PX_IS_TFES;
        }
        ahci_command_commit(g.ahci(), cmd, port);
        ahci_command_issue(g.ahci(), cmd);
        ahci_command_verify(g.ahci(), cmd); /* PxSACT set with the error, then the restart */
        ahci_command_free(cmd);
        EXPECT_EQ(read_file_bytes(img_, 24 * 512, 4096) == data_, !fails);
    }
}

TEST_F(AhciErrors, a_failed_read_is_reported_and_the_port_recovers)
{
    AhciGuest g(disk("read_aio"));
    uint8_t port = g.select_port();
    // Written directly to the file, so it does not pass through the filter; the rule stays armed
    // for the guest's read.
    write_file_bytes(img_, 0, random_bytes(4096, 3));
    uint64_t buffer = g.alloc(4096);
    AHCIGuestCommand *cmd = ahci_command_create(CMD_READ_DMA);
    ahci_command_adjust(cmd, 0, buffer, 4096, 0);
    cmd->errors = 0x40; /* UNC */
    cmd->interrupts |= AHCI_PX_IS_TFES;
    ahci_command_commit(g.ahci(), cmd, port);
    ahci_command_issue(g.ahci(), cmd);
    EXPECT_NE(ahci_px_rreg(g.ahci(), port, AHCI_PX_CI) & (1u << cmd->slot), 0u);
    /* nothing reached the guest: the byte count check does not apply */
    ahci_port_check_nonbusy(g.ahci(), cmd);
    ahci_port_check_error(g.ahci(), cmd);
    ahci_port_check_d2h_sanity(g.ahci(), port, cmd->slot);
    ahci_command_free(cmd);

    std::vector<uint8_t> got(4096);
    // The failure is used up, so the same read has to succeed and return what the file holds.
    ahci_io(g.ahci(), port, CMD_READ_DMA, got.data(), got.size(), 0);
    EXPECT_TRUE(got == read_file_bytes(img_, 0, 4096));
}

TEST_F(AhciErrors, a_failed_flush_reaches_the_back_end)
{
    /*
     * The raw node announces a flush to the disk on the filter below it only
     * when it has been written since its last flush, and the filter flushes
     * (and fails) only then: a write comes first.
     */
    AhciGuest g(disk("flush_to_disk"));
    uint8_t port = g.select_port();
    AHCIGuestCommand *cmd = write_command(g, port, 0, 5);
    ahci_command_issue(g.ahci(), cmd);
    ahci_command_verify(g.ahci(), cmd);
    ahci_command_free(cmd);

    cmd = ahci_command_create(CMD_FLUSH_CACHE);
    cmd->errors = 0x04;
    cmd->interrupts |= AHCI_PX_IS_TFES;
    ahci_command_commit(g.ahci(), cmd, port);
    ahci_command_issue(g.ahci(), cmd);
    ahci_command_verify(g.ahci(), cmd);
    ahci_command_free(cmd);
    // The rule fails one request only, so a second flush must end without an error and show that
    // the port works again.
    ahci_exec(g.ahci(), port, CMD_FLUSH_CACHE, nullptr);
}

// Called by ahci_exec while the machine stands still on the error. The slot must still be issued,
// as the request is to be retried and not reported. It sends no cont; resuming is left to
// ahci_exec.
int check_stopped_with_slot_issued(AHCIHostState *ahci, AHCIGuestCommand *cmd,
                                   const AHCIExecOptions *)
{
    YDict *r = ytest_ymp_assert_success_ref(ahci->parent->yts, "{'execute': 'query-status'}");
    EXPECT_FALSE(ydict_get_bool(r, "running"));
    yobject_unref(r);
    EXPECT_NE(ahci_px_rreg(ahci, cmd->port, AHCI_PX_CI) & (1u << cmd->slot), 0u);
    return 0;
}

TEST_F(AhciErrors, a_stop_policy_pauses_the_machine_until_cont)
{
    for (const char *event : {"write_aio", "read_aio"}) {
        SCOPED_TRACE(event);
        bool write = strcmp(event, "write_aio") == 0;
        // Each round boots its own machine with a new rule file, because a rule fails only one
        // request.
        AhciGuest g(disk(event, ",werror=stop,rerror=stop"));
        uint8_t port = g.select_port();
        data_ = random_bytes(4096, 7);
        uint64_t buffer = g.alloc(4096);
        if (write) {
            ytest_bufwrite(g.yts(), buffer, data_.data(), data_.size());
        } else {
            write_file_bytes(img_, 16 * 512, data_);
        }
        // No error is expected on the command: under the stop policy the guest sees only a command
        // that took longer, and the retry after cont succeeds.
        AHCIExecOptions opts = {};
        opts.size = 4096;
        opts.lba = 16;
        opts.buffer = buffer;
        opts.expect_stop = true;
        opts.mid_cb = check_stopped_with_slot_issued;
        ahci_exec(g.ahci(), port, write ? CMD_WRITE_DMA : CMD_READ_DMA, &opts);
        std::vector<uint8_t> got(4096);
        ytest_bufread(g.yts(), buffer, got.data(), got.size());
        // A write proves itself in the file and a read in guest memory; both must equal the same
        // 4096 bytes.
        EXPECT_TRUE((write ? read_file_bytes(img_, 16 * 512, 4096) : got) == data_);
    }
}

TEST_F(AhciErrors, halting_and_resuming_a_command_takes_two_steps)
{
    AhciGuest g(disk("write_aio", ",werror=stop"));
    uint8_t port = g.select_port();
    data_ = random_bytes(8192, 11);
    uint64_t buffer = g.alloc(8192);
    ytest_bufwrite(g.yts(), buffer, data_.data(), data_.size());
    // Returns once the failed write has paused the machine, with the command still pending. The
    // resume below needs this same command to carry on.
    AHCIGuestCommand *cmd =
        ahci_guest_io_halt(g.ahci(), port, CMD_WRITE_DMA_EXT, buffer, 8192, 3);
    EXPECT_NE(ahci_px_rreg(g.ahci(), port, AHCI_PX_CI) & (1u << cmd->slot), 0u);
    // Nothing of the write may count as done yet; the data has to appear only after the resume.
    EXPECT_FALSE(read_file_bytes(img_, 3 * 512, 8192) == data_);
    ahci_guest_io_resume(g.ahci(), cmd);
    EXPECT_TRUE(read_file_bytes(img_, 3 * 512, 8192) == data_);
}

/* ---- The command library's edge cases ---------------------------------- */

TEST(AhciCommands, a_4097_byte_transfer_takes_two_prdt_entries)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), MiB);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    AHCIGuestCommand *cmd = ahci_command_create(CMD_READ_DMA);
    // The fixed address is never accessed, since the command is committed but not issued; only the
    // table built in guest memory is examined. The last argument, 0, leaves the PRD size to the
    // library, which uses 4096 bytes an entry.
    ahci_command_adjust(cmd, 0, 0x100000, 4097, 0);
    ahci_command_commit(g.ahci(), cmd, port);
    uint64_t table = g.ahci()->port[port].ctba[cmd->slot];
    EXPECT_EQ(g.ahci()->port[port].prdtl[cmd->slot], 2);
    PRD prd[2];
    // The PRDT begins 0x80 bytes into the command table, after the command FIS, the ATAPI command
    // and a reserved area.
    ytest_memread(g.yts(), table + 0x80, prd, sizeof(prd));
    EXPECT_EQ(GUINT64_FROM_LE(prd[0].dba), 0x100000u);
    // The field holds the byte count less one, with bit 31 asking for an interrupt. 4096 bytes
    // become 0xFFF, and the single byte left for the second entry becomes 0, at an address 4096
    // bytes higher.
    EXPECT_EQ(GUINT32_FROM_LE(prd[0].dbc), 0x80000FFFu);
    EXPECT_EQ(GUINT64_FROM_LE(prd[1].dba), 0x101000u);
    EXPECT_EQ(GUINT32_FROM_LE(prd[1].dbc), 0x80000000u);
    ahci_command_free(cmd);
}

TEST(AhciCommands, pio_setup_interrupts_follow_the_drq_blocks)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), MiB);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    static const struct {
        uint8_t command;
        uint64_t bytes;
        // Whether a PIO Setup interrupt is expected. The first block of a write is asked for
        // without one, so a one-block write has none and a two-block write gets one with its
        // second block. A read announces its data with one even for a single block.
        bool pss;
    } cases[] = {
        {CMD_WRITE_PIO, 512, false},
        {CMD_WRITE_PIO, 1024, true},
        {CMD_READ_PIO, 512, true},
    };
    uint64_t buffer = g.alloc(1024);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + ", " + std::to_string(c.bytes));
        AHCIGuestCommand *cmd = ahci_command_create(c.command);
        ahci_command_adjust(cmd, 4, buffer, c.bytes, 0);
        // Tests the library's own prediction; the verify step afterwards tests that the controller
        // behaves the same way.
        EXPECT_EQ((cmd->interrupts & AHCI_PX_IS_PSS) != 0, c.pss);
        ahci_command_commit(g.ahci(), cmd, port);
        ahci_command_issue(g.ahci(), cmd);
        ahci_command_verify(g.ahci(), cmd);
        ahci_command_free(cmd);
    }
}

TEST(AhciCommands, the_ncq_tag_is_the_slot_times_eight_and_slots_wrap)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), MiB);
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    // Moves the starting point so that the slot is not 0, for which a tag that was left out would
    // look correct.
    g.ahci()->port[port].next_slot = 5;
    AHCIGuestCommand *cmd = ahci_command_create(CMD_FPDMA_READ);
    ahci_command_adjust(cmd, 0, g.alloc(512), 512, 0);
    ahci_command_commit(g.ahci(), cmd, port);
    EXPECT_EQ(cmd->slot, 5);
    H2DRegisterFIS fis;
    ytest_memread(g.yts(), g.ahci()->port[port].ctba[5], &fis, sizeof(fis));
    // An NCQ command carries its tag in bits 3 to 7 of the count field, so slot 5 appears as 40.
    // The command FIS is at the very start of the command table.
    EXPECT_EQ(GUINT16_FROM_LE(fis.count) & 0xFF, 5 << 3);
    ahci_command_free(cmd);

    // Picking slot 31 moves the next candidate back to 0. Slot 0 is free because nothing has been
    // issued on this port.
    g.ahci()->port[port].next_slot = 31;
    EXPECT_EQ(ahci_pick_cmd(g.ahci(), port), 31u);
    EXPECT_EQ(ahci_pick_cmd(g.ahci(), port), 0u);
}

TEST(AhciCommandsDeathTest, misuse_fails_as_the_library_says)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), MiB);
    std::string cd = make_raw_image(dir.path("cd.iso"), MiB);
    EXPECT_DEATH(
        {
            AhciGuest g(ahci_disk_args(img));
            ahci_exec(g.ahci(), g.select_port(), CMD_IDENTIFY, nullptr);
        },
        "code should not be reached");
    // 65536 sectors of 2048 bytes are one more than the 65535 that READ(10) can express in its
    // 16-bit count. The library must refuse before anything is issued.
    EXPECT_DEATH(
        {
            AhciGuest g(ahci_cd_args(cd));
            AHCIExecOptions opts = {};
            opts.size = 65536ull * 2048;
            opts.buffer = 0x100000;
            opts.atapi = true;
            ahci_exec(g.ahci(), g.select_port(), CMD_ATAPI_READ_10, &opts);
        },
        "nsectors <= UINT16_MAX");
    // Opcode 0x12 is a valid packet command, INQUIRY, but the library has no rule for encoding its
    // size, so giving a size must end in the message and not in a malformed command.
    EXPECT_DEATH(
        {
            AhciGuest g(ahci_cd_args(cd));
            AHCIExecOptions opts = {};
            opts.size = 36;
            opts.atapi = true;
            ahci_exec(g.ahci(), g.select_port(), 0x12, &opts);
        },
        "does not support the set_size operation for ATAPI command 0x12, please add "
        "support");
}

/* 32 commands the controller leaves unrun, then one more pick. */
void fill_every_slot(const std::string &img)
{
    // A death test matches only what the child prints on standard error, so standard output is
    // pointed there before anything is logged.
    dup2(STDERR_FILENO, STDOUT_FILENO); /* the library logs on standard output */
    AhciGuest g(ahci_disk_args(img));
    uint8_t port = g.select_port();
    for (int i = 0; i < 32; i++) {
        AHCIGuestCommand *cmd = ahci_command_create(CMD_FLUSH_CACHE);
        ahci_command_commit(g.ahci(), cmd, port);
        ahci_command_issue_async(g.ahci(), cmd);
        // Frees only the library's description of the command. The slot stays taken, because its
        // PxCI bit remains set while the controller holds the command back.
        ahci_command_free(cmd);
    }
    if (ahci_px_rreg(g.ahci(), port, AHCI_PX_CI) != 0xFFFFFFFF) {
        return; /* the death test fails: the commands ran */
    }
    // With all 32 bits set there is no slot to find, and this call is expected to end the process.
    ahci_pick_cmd(g.ahci(), port);
}

TEST(AhciCommandsDeathTest, with_every_slot_busy_picking_fails)
{
    TempDir dir;
    std::string img = make_raw_image(dir.path("disk.img"), MiB);
    ScopedEnv hold(STANDIN_AHCI_HOLD_ENV, "1");
    EXPECT_DEATH(fill_every_slot(img), "All command slots were busy\\.");
}

} // namespace

} // namespace ahci_test
