/*
 * The AHCI controller in-process, on a q35 board whose drives are block
 * backends, driven by the test's own command writer: what the backends see
 * of the devices. The CD's START STOP UNIT moves the tray through the
 * backend's device callbacks, so the backend reports the tray open after
 * an eject and closed after a load, and sends DEVICE_TRAY_MOVED for each
 * move (none for a move to where the tray already is). A disk read stays
 * in flight, its PxCI bit set, until the main loop has seen its back-end
 * request through, and stopping the port meanwhile drops its result.
 *
 * The block layer stays on for the rest of the process once a test here
 * has turned it on, so these suites run in processes of their own under
 * CTest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "standin/hw/ahci.h"
#include "standin/hw/drive.h"
#include "standin/hw/pci.h"
#include "tests/support/ahci-guest.h"
#include "tests/support/main-loop.h"
#include "tests/support/standin-board.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-device.h"
#include "util/async/main-loop.h"

namespace ahci_test {

namespace {

constexpr uint64_t ABAR = 0xe0000000;
constexpr uint64_t CLB = 0x100000, FB = 0x101000, TABLE = 0x102000, BUF = 0x200000;
constexpr uint8_t FIS_H2D = 0x27, FIS_C = 0x80;
constexpr uint8_t LOEJ = 0x2, START = 0x1;
constexpr uint16_t CMDH_CFL5 = 5;

/* Port 0's register, by the guest library's dword index. */
constexpr uint64_t port0(unsigned reg)
{
    return AHCI_PORT_BASE + 4 * reg;
}

/* A q35 board with one device on port 0, the port started on the lists above. */
class AhciBoard : public ::testing::Test {
protected:
    void boot(const std::string &drive, const std::string &device)
    {
        test_main_loop_init();
        module_call_init(MODULE_INIT_BLOCK_DRIVER);
        standin_drive_use_block_layer();
        drive_ = drive;
        device_ = device;
        board_.emplace("x86_64",
                       std::vector<const char *>{"-machine", "q35", "-m", "64", "-drive",
                                                 drive_.c_str(), "-device", device_.c_str()});
        ASSERT_TRUE(board_->ok()) << board_->error();
        StandinMachine *m = board_->machine();
        standin_pci_config_write(m->pci, 0, STANDIN_AHCI_DEVFN, STANDIN_PCI_BAR0 + 5 * 4, ABAR,
                                 4);
        standin_pci_config_write(m->pci, 0, STANDIN_AHCI_DEVFN, STANDIN_PCI_COMMAND,
                                 STANDIN_PCI_COMMAND_MEMORY | STANDIN_PCI_COMMAND_MASTER, 2);
        reg_write(port0(AHCI_PX_CLB), (uint32_t)CLB);
        reg_write(port0(AHCI_PX_FB), (uint32_t)FB);
        reg_write(port0(AHCI_PX_CMD), AHCI_PX_CMD_FRE | AHCI_PX_CMD_ST);
        blk_ = blk_all_next(nullptr);
        ASSERT_NE(blk_, nullptr);
    }

    void reg_write(uint64_t offset, uint32_t value)
    {
        standin_mem_write(board_->machine(), ABAR + offset, value, 4);
    }
    uint32_t reg_read(uint64_t offset)
    {
        return (uint32_t)standin_mem_read(board_->machine(), ABAR + offset, 4);
    }

    /*
     * Slot 0's command: header flags, command FIS and packet, and with
     * prd_bytes one PRDT entry for that many bytes at BUF; then its PxCI
     * bit set.
     */
    void issue(uint16_t flags, const std::vector<uint8_t> &fis,
               const std::vector<uint8_t> &packet = {}, uint32_t prd_bytes = 0)
    {
        StandinMachine *m = board_->machine();
        uint8_t header[32] = {(uint8_t)flags, (uint8_t)(flags >> 8),
                              (uint8_t)(prd_bytes ? 1 : 0)};
        if (prd_bytes) {
            uint8_t prd[16] = {};
            for (int i = 0; i < 8; i++) {
                prd[i] = (uint8_t)(BUF >> (8 * i));
            }
            for (int i = 0; i < 4; i++) {
                prd[12 + i] = (uint8_t)((prd_bytes - 1) >> (8 * i));
            }
            standin_mem_rw(m, TABLE + 0x80, prd, sizeof(prd), true);
        }
        for (int i = 0; i < 8; i++) {
            header[8 + i] = (uint8_t)(TABLE >> (8 * i));
        }
        standin_mem_rw(m, CLB, header, sizeof(header), true);
        standin_mem_rw(m, TABLE, (void *)fis.data(), fis.size(), true);
        if (!packet.empty()) {
            standin_mem_rw(m, TABLE + 0x40, (void *)packet.data(), packet.size(), true);
        }
        reg_write(port0(AHCI_PX_CI), 1);
    }

    TempDir dir_;
    std::string drive_, device_;
    std::optional<Board> board_;
    BlockBackend *blk_ = nullptr;
};

class AhciTray : public AhciBoard {
protected:
    void SetUp() override
    {
        std::string iso = make_raw_image(dir_.path("cd.iso"), 64 * 2048);
        boot("if=none,id=cd0,file=" + iso + ",format=raw,media=cdrom",
             "ide-cd,drive=cd0,bus=ide.0");
    }

    /* START STOP UNIT with these bits of byte 4; it must end without error. */
    void start_stop(uint8_t bits)
    {
        issue(CMDH_CFL5 | CMDH_ATAPI, {FIS_H2D, FIS_C, CMD_PACKET},
              {CMD_ATAPI_START_STOP_UNIT, 0, 0, 0, bits, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(reg_read(port0(AHCI_PX_CI)), 0u);
        EXPECT_EQ(reg_read(port0(AHCI_PX_TFD)) & AHCI_PX_TFD_STS_ERR, 0u)
            << "the command failed";
    }
};

TEST_F(AhciTray, eject_and_load_move_the_backends_tray)
{
    TrayEvents events;
    ASSERT_TRUE(blk_dev_has_tray(blk_));
    EXPECT_FALSE(blk_dev_is_tray_open(blk_));

    start_stop(LOEJ);
    EXPECT_TRUE(blk_dev_is_tray_open(blk_));
    start_stop(LOEJ); /* already open: no move */
    EXPECT_TRUE(blk_dev_is_tray_open(blk_));

    start_stop(LOEJ | START);
    EXPECT_FALSE(blk_dev_is_tray_open(blk_));
    start_stop(LOEJ | START);

    EXPECT_EQ(events.log, (std::vector<std::string>{"DEVICE_TRAY_MOVED   open",
                                                    "DEVICE_TRAY_MOVED   closed"}));
}

TEST_F(AhciTray, a_start_without_the_load_bit_leaves_the_tray_alone)
{
    start_stop(LOEJ);
    start_stop(START);
    EXPECT_TRUE(blk_dev_is_tray_open(blk_));
}

class AhciDisk : public AhciBoard {
protected:
    void SetUp() override
    {
        std::vector<uint8_t> bytes(SECTORS * AHCI_SECTOR_SIZE);
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = (uint8_t)(i * 13 + i / AHCI_SECTOR_SIZE);
        }
        disk_ = make_raw_image(dir_.path("disk.img"), bytes.size(), bytes);
        boot("if=none,id=d0,file=" + disk_ + ",format=raw", "ide-hd,drive=d0,bus=ide.0");
    }

    /* READ DMA EXT of COUNT sectors at LBA into BUF, in slot 0. */
    void issue_read()
    {
        uint8_t device = 0x40; /* LBA addressing */
        issue(CMDH_CFL5,
              {FIS_H2D, FIS_C, CMD_READ_DMA_EXT, 0, LBA, 0, 0, device, 0, 0, 0, 0, COUNT}, {},
              BYTES);
    }

    /* The main loop turned until slot 0's command ends (or long enough to say it does not). */
    void wait_for_slot0()
    {
        for (int waits = 0; reg_read(port0(AHCI_PX_CI)) && waits < 1000; waits++) {
            main_loop_wait(false);
        }
        ASSERT_EQ(reg_read(port0(AHCI_PX_CI)), 0u);
    }

    std::vector<uint8_t> guest_buffer()
    {
        std::vector<uint8_t> data(BYTES);
        standin_mem_rw(board_->machine(), BUF, data.data(), BYTES, false);
        return data;
    }

    static constexpr unsigned SECTORS = 64, COUNT = 16, LBA = 8;
    static constexpr uint32_t BYTES = COUNT * AHCI_SECTOR_SIZE;
    std::string disk_;
};

TEST_F(AhciDisk, a_dma_read_is_in_flight_until_the_main_loop_completes_it)
{
    issue_read();
    EXPECT_EQ(reg_read(port0(AHCI_PX_CI)), 1u) << "the read ended inside the register write";
    EXPECT_NE(reg_read(port0(AHCI_PX_TFD)) & AHCI_PX_TFD_STS_BSY, 0u);

    wait_for_slot0();
    EXPECT_EQ(reg_read(port0(AHCI_PX_TFD)) & (AHCI_PX_TFD_STS_ERR | AHCI_PX_TFD_STS_BSY), 0u);
    EXPECT_EQ(guest_buffer(), read_file_bytes(disk_, LBA * AHCI_SECTOR_SIZE, BYTES));
}

TEST_F(AhciDisk, stopping_the_port_drops_a_read_in_flight)
{
    issue_read();
    reg_write(port0(AHCI_PX_CMD), AHCI_PX_CMD_FRE);
    EXPECT_EQ(reg_read(port0(AHCI_PX_CI)), 0u);
    blk_drain(blk_); /* the abandoned request ends */
    EXPECT_EQ(guest_buffer(), std::vector<uint8_t>(BYTES)) << "its data reached the guest";
    EXPECT_EQ(reg_read(port0(AHCI_PX_TFD)) & AHCI_PX_TFD_STS_BSY, 0u);

    reg_write(port0(AHCI_PX_CMD), AHCI_PX_CMD_FRE | AHCI_PX_CMD_ST);
    issue_read();
    wait_for_slot0();
    EXPECT_EQ(guest_buffer(), read_file_bytes(disk_, LBA * AHCI_SECTOR_SIZE, BYTES));
}

} // namespace

} // namespace ahci_test
