/*
 * Firmware configuration access against the stand-in's device: typed reads,
 * files by name, DMA reads and writes through a booted guest's allocator,
 * the memory-mapped accessor, and the checks on what the device reports.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/fw_cfg.h"
#include "probes/libyos/libyos-pc.h"
#include "standin/hw/fw-cfg.h"
#include "tests/support/scripted-emulator.h"

namespace fw_cfg_test {

namespace {

std::vector<uint8_t> readable_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++) {
        bytes[i] = 1 + 7 * i;
    }
    return bytes;
}

/* A PC guest and its port accessor. */
class FwCfgPc : public testing::Test {
protected:
    void boot(const char *args)
    {
        ys_ = ytest_pc_boot("%s", args);
        fw_ = io_fw_cfg_init(ys_->yts, STANDIN_FW_CFG_PORT);
    }
    void SetUp() override { boot("-m 16"); }
    void TearDown() override
    {
        io_fw_cfg_uninit(fw_);
        ytest_shutdown(ys_);
    }

    /* True when the allocator is as fresh as after the boot. */
    bool allocator_untouched()
    {
        YGuestBlock *free_block = YTAILQ_FIRST(ys_->alloc.free);
        return YTAILQ_EMPTY(ys_->alloc.used) && free_block && !YTAILQ_NEXT(free_block, link) &&
               free_block->addr == ys_->alloc.start &&
               free_block->size == ys_->alloc.end - ys_->alloc.start;
    }

    YOSState *ys_ = nullptr;
    YFWCFG *fw_ = nullptr;
};

TEST_F(FwCfgPc, typed_reads_give_little_endian_items)
{
    EXPECT_EQ(yfw_cfg_get_u64(fw_, FW_CFG_RAM_SIZE), 16u << 20);
    EXPECT_EQ(yfw_cfg_get_u32(fw_, FW_CFG_ID), 3u); /* data port and DMA */
    EXPECT_EQ(yfw_cfg_get_u16(fw_, FW_CFG_ID), 3u);
    uint8_t bytes[8];
    yfw_cfg_get(fw_, FW_CFG_RAM_SIZE, bytes, sizeof(bytes));
    EXPECT_EQ(bytes[3], 0x01); /* 0x01000000, least significant byte first */
}

TEST_F(FwCfgPc, files_are_found_by_name)
{
    uint8_t four[4] = {};
    EXPECT_EQ(yfw_cfg_get_file(fw_, STANDIN_FW_CFG_TEST_READABLE, four, sizeof(four)), 100u);
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), readable_bytes(4));

    uint8_t untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(yfw_cfg_get_file(fw_, "ytest/none", untouched, sizeof(untouched)), 0u);
    EXPECT_EQ(untouched[0], 9);
    /* A prefix of a name is not the name. */
    EXPECT_EQ(yfw_cfg_get_file(fw_, "ytest/readable", untouched, sizeof(untouched)), 0u);
    EXPECT_EQ(yfw_cfg_get_file(fw_, STANDIN_FW_CFG_VMCOREINFO, untouched, 4), 0u);
}

TEST_F(FwCfgPc, dma_reads_and_writes_whole_files)
{
    std::vector<uint8_t> buf(200, 0xee);
    EXPECT_EQ(yfw_cfg_read_file(fw_, ys_, STANDIN_FW_CFG_TEST_READABLE, buf.data(), buf.size()),
              100u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), readable_bytes(100));
    EXPECT_EQ(buf[100], 0xee);
    EXPECT_TRUE(allocator_untouched());

    /* Eight bytes into a four-byte file: four go. */
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(yfw_cfg_write_file(fw_, ys_, STANDIN_FW_CFG_TEST_SMALL, data, sizeof(data)), 4u);
    uint8_t back[4] = {};
    EXPECT_EQ(yfw_cfg_read_file(fw_, ys_, STANDIN_FW_CFG_TEST_SMALL, back, sizeof(back)), 4u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
    EXPECT_TRUE(allocator_untouched());
}

TEST_F(FwCfgPc, an_absent_file_transfers_nothing)
{
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(yfw_cfg_write_file(fw_, ys_, "ytest/none", data, sizeof(data)), 0u);
    EXPECT_EQ(yfw_cfg_read_file(fw_, ys_, "ytest/none", data, sizeof(data)), 0u);
    EXPECT_EQ(data[0], 1);
    EXPECT_TRUE(allocator_untouched());
    uint8_t page[16];
    ytest_memread(ys_->yts, ys_->alloc.start, page, sizeof(page));
    EXPECT_EQ(std::vector<uint8_t>(page, page + 16), std::vector<uint8_t>(16, 0));
}

/*
 * With the first page taken, the data of a 24-byte write lands at 0x101000
 * and the access record right after it, where it stays once freed: the
 * length and data address as written, the control word cleared by the
 * device when it finished.
 */
TEST_F(FwCfgPc, a_write_leaves_its_access_record_in_guest_memory)
{
    uint64_t first = guest_alloc(&ys_->alloc, 1);
    EXPECT_EQ(first, 0x100000u);
    std::vector<uint8_t> data(24);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = 0xa0 + i;
    }
    EXPECT_EQ(yfw_cfg_write_file(fw_, ys_, STANDIN_FW_CFG_TEST_LARGE, data.data(), data.size()),
              24u);

    uint8_t record[16];
    ytest_memread(ys_->yts, 0x102000, record, sizeof(record));
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 0x10, 0x10, 0};
    EXPECT_EQ(std::vector<uint8_t>(record, record + 16),
              std::vector<uint8_t>(expected, expected + 16));

    std::vector<uint8_t> back(32, 0xee);
    EXPECT_EQ(yfw_cfg_get_file(fw_, STANDIN_FW_CFG_TEST_LARGE, back.data(), back.size()), 32u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 24), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 24, back.end()), std::vector<uint8_t>(8, 0));
    guest_free(&ys_->alloc, first);
}

TEST_F(FwCfgPc, vmcoreinfo_file_comes_with_its_device)
{
    TearDown();
    boot("-m 16 -device vmcoreinfo");
    const uint8_t note[16] = {'V', 'M', 'C', 'O', 'R', 'E', 'I', 'N',
                              'F', 'O', 0,   1,   2,   3,   4,   5};
    EXPECT_EQ(yfw_cfg_write_file(fw_, ys_, STANDIN_FW_CFG_VMCOREINFO, note, sizeof(note)), 16u);
    uint8_t back[16] = {};
    EXPECT_EQ(yfw_cfg_get_file(fw_, STANDIN_FW_CFG_VMCOREINFO, back, sizeof(back)), 16u);
    EXPECT_EQ(memcmp(back, note, sizeof(note)), 0);
}

/*
 * The record's address goes high half first: a record above 4 GiB is
 * fetched from where it lies, not from the same low half below 4 GiB.
 */
TEST_F(FwCfgPc, records_above_four_gigabytes_are_reached)
{
    TearDown();
    boot("-m 8G");
    alloc_destroy(&ys_->alloc);
    alloc_init(&ys_->alloc, ALLOC_LEAK_FAIL, 0x100000000ULL, 0x180000000ULL, 4096);
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(yfw_cfg_read_file(fw_, ys_, STANDIN_FW_CFG_TEST_READABLE, buf.data(), buf.size()),
              100u);
    EXPECT_EQ(buf, readable_bytes(100));
}

TEST(FwCfgPcDeathTest, a_refused_transfer_fails_its_check)
{
    /* The readable file takes no writes: the device sets the record's error bit. */
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 16");
            YFWCFG *fw = io_fw_cfg_init(ys->yts, STANDIN_FW_CFG_PORT);
            uint8_t data[4] = {};
            yfw_cfg_write_file(fw, ys, STANDIN_FW_CFG_TEST_READABLE, data, sizeof(data));
        },
        "assertion failed: \\(!\\(status & FW_CFG_DMA_CTL_ERROR\\)\\)");
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 16");
            YFWCFG *fw = io_fw_cfg_init(ys->yts, STANDIN_FW_CFG_PORT);
            yfw_cfg_read_file(fw, ys, STANDIN_FW_CFG_TEST_READABLE, nullptr, 4);
        },
        "assertion failed: \\(data\\)");
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_pc_boot("-m 16");
            YFWCFG *fw = io_fw_cfg_init(ys->yts, STANDIN_FW_CFG_PORT);
            uint8_t data[4];
            yfw_cfg_read_file(fw, ys, STANDIN_FW_CFG_TEST_READABLE, data, 0);
        },
        "assertion failed: \\(buflen\\)");
}

constexpr unsigned MMIO_BASE = 0xfeb00000u;

TEST(FwCfgMmio, memory_mapped_accessor_reads_items_and_files)
{
    YOSState *ys = ytest_boot(nullptr, "-machine none -m 32 -device ytest-fw-cfg-mmio,addr=%#x",
                              MMIO_BASE);
    YFWCFG *fw = mm_fw_cfg_init(ys->yts, MMIO_BASE);
    EXPECT_EQ(yfw_cfg_get_u64(fw, FW_CFG_RAM_SIZE), 32u << 20);
    EXPECT_EQ(yfw_cfg_get_u32(fw, FW_CFG_ID) & FW_CFG_VERSION_DMA, 0u);
    uint8_t buf[8] = {};
    EXPECT_EQ(yfw_cfg_get_file(fw, STANDIN_FW_CFG_TEST_READABLE, buf, sizeof(buf)), 100u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), readable_bytes(8));
    mm_fw_cfg_uninit(fw);
    ytest_shutdown(ys);
}

TEST(FwCfgMmioDeathTest, dma_needs_the_feature_bit)
{
    EXPECT_DEATH(
        {
            YOSState *ys = ytest_boot(
                nullptr, "-machine none -device ytest-fw-cfg-mmio,addr=%#x", MMIO_BASE);
            YFWCFG *fw = mm_fw_cfg_init(ys->yts, MMIO_BASE);
            uint8_t buf[4];
            yfw_cfg_read_file(fw, ys, STANDIN_FW_CFG_TEST_READABLE, buf, sizeof(buf));
        },
        "assertion failed: \\(id & FW_CFG_VERSION_DMA\\)");
}

/*
 * A directory count past what 16-bit selectors can name is refused before
 * it sizes the copy of the directory.
 */
TEST(FwCfgDeathTest, directory_count_is_bounded)
{
    EXPECT_DEATH(
        {
            ScriptedEmulator fake;
            fake.handshake().t_recv("outw 0x510 0x19\n").t_send("OK\n");
            for (int i = 0; i < 4; i++) {
                fake.t_recv("inb 0x511\n").t_send("OK 0xff\n");
            }
            YTestState *s = fake.start("");
            YFWCFG *fw = io_fw_cfg_init(s, 0x510);
            uint8_t buf[4];
            yfw_cfg_get_file(fw, "x", buf, sizeof(buf));
        },
        "assertion failed \\(count <= FW_CFG_MAX_FILES\\): \\(4294967295 <= 65536\\)");
}

} // namespace

} // namespace fw_cfg_test
