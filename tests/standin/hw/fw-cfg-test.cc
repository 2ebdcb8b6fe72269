/*
 * The stand-in's firmware configuration device: its DMA interface keeps
 * every transfer inside the selected item and inside guest RAM, and
 * reports each outcome in the record's control word as the interface
 * defines it (0 when done, only the error bit when refused).
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <array>

#include "standin/board.h"
#include "standin/hw/fw-cfg.h"
#include "standin/machine.h"
#include "tests/support/inproc-standin.h"

namespace fw_cfg_test {

namespace {

/* An access record: control, length and data address, all big-endian. */
std::array<uint8_t, 16> dma_record(uint32_t control, uint32_t length, uint64_t data)
{
    std::array<uint8_t, 16> bytes;
    for (int i = 0; i < 4; i++) {
        bytes[i] = control >> (24 - 8 * i);
        bytes[4 + i] = length >> (24 - 8 * i);
    }
    for (int i = 0; i < 8; i++) {
        bytes[8 + i] = data >> (56 - 8 * i);
    }
    return bytes;
}

uint32_t control_word(const uint8_t *record)
{
    return (uint32_t)record[0] << 24 | record[1] << 16 | record[2] << 8 | record[3];
}

/* Puts an access record at addr and starts it through the port registers. */
uint32_t fw_cfg_dma(StandinMachine *m, uint64_t record, uint32_t control, uint32_t length,
                    uint64_t data)
{
    std::array<uint8_t, 16> bytes = dma_record(control, length, data);
    standin_mem_rw(m, record, bytes.data(), bytes.size(), true);
    standin_port_write(m, STANDIN_FW_CFG_PORT + 4, GUINT32_TO_BE((uint32_t)(record >> 32)), 4);
    standin_port_write(m, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)record), 4);
    uint8_t back[4];
    standin_mem_rw(m, record, back, sizeof(back), false);
    return control_word(back);
}

TEST(StandinFwCfg, dma_stays_inside_the_item_and_guest_ram)
{
    StandinMachine *m = standin_machine_new(STANDIN_MACHINE_PC, 16 << 20);
    standin_pc_init(m, nullptr);
    StandinFwCfgFile *small = standin_fw_cfg_find_file(m->fw_cfg, STANDIN_FW_CFG_TEST_SMALL);
    StandinFwCfgFile *readable =
        standin_fw_cfg_find_file(m->fw_cfg, STANDIN_FW_CFG_TEST_READABLE);
    ASSERT_TRUE(small && readable);
    const uint32_t sel_small = (uint32_t)small->key << 16 | STANDIN_FW_CFG_DMA_SELECT;
    const uint32_t sel_readable = (uint32_t)readable->key << 16 | STANDIN_FW_CFG_DMA_SELECT;
    const uint64_t ram_end = 16 << 20;
    static const uint32_t E = STANDIN_FW_CFG_DMA_ERROR;

    static const struct {
        uint32_t control;
        uint32_t length;
        uint64_t data;
        bool refused;
    } cases[] = {
        {STANDIN_FW_CFG_DMA_READ, 100, 0x2000, false},
        {STANDIN_FW_CFG_DMA_READ, 101, 0x2000, true},            /* past the item */
        {STANDIN_FW_CFG_DMA_READ, 100, ram_end - 99, true},      /* past guest RAM */
        {STANDIN_FW_CFG_DMA_READ, 100, UINT64_MAX - 10, true},   /* wraps */
        {STANDIN_FW_CFG_DMA_WRITE, 4, 0x2000, true},             /* not writable */
        {STANDIN_FW_CFG_DMA_SKIP, 100, ram_end + 0x1000, false}, /* skips touch no RAM */
    };
    for (const auto &c : cases) {
        uint32_t control = sel_readable | c.control;
        uint32_t expected = c.refused ? E : 0;
        EXPECT_EQ(fw_cfg_dma(m, 0x1000, control, c.length, c.data), expected)
            << c.control << " " << c.length << " " << c.data;
    }
    EXPECT_EQ(standin_mem_read(m, 0x2000 + 99, 1), (uint64_t)(uint8_t)(1 + 7 * 99));

    /* Writes land in a writable file; reading on continues where they ended. */
    standin_mem_write(m, 0x3000, 0x44332211, 4);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, sel_small | STANDIN_FW_CFG_DMA_WRITE, 2, 0x3000), 0u);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, STANDIN_FW_CFG_DMA_WRITE, 2, 0x3002), 0u);
    EXPECT_EQ(memcmp(small->data, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, STANDIN_FW_CFG_DMA_WRITE, 1, 0x3000), E);

    /* A record outside RAM has nowhere to report to and changes nothing. */
    standin_port_write(m, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)ram_end), 4);
    EXPECT_EQ(memcmp(small->data, "\x11\x22\x33\x44", 4), 0);
    standin_machine_free(m);
}

/*
 * What firmware sees: a raw access record in guest memory, started through
 * the port registers of the test protocol, and its control word polled
 * afterwards. A finished transfer clears the word to 0, which is what such
 * a poll waits for; a refused one holds the error bit and nothing else.
 */
TEST(StandinFwCfg, the_control_word_reports_completion_as_firmware_polls_it)
{
    InprocStandin standin("x86_64", "-m 16");
    YTestState *yts = standin.yts();
    StandinFwCfgFile *small =
        standin_fw_cfg_find_file(standin.machine()->fw_cfg, STANDIN_FW_CFG_TEST_SMALL);
    StandinFwCfgFile *readable =
        standin_fw_cfg_find_file(standin.machine()->fw_cfg, STANDIN_FW_CFG_TEST_READABLE);
    ASSERT_TRUE(small && readable);
    const uint32_t sel_small = (uint32_t)small->key << 16 | STANDIN_FW_CFG_DMA_SELECT;
    const uint32_t sel_readable = (uint32_t)readable->key << 16 | STANDIN_FW_CFG_DMA_SELECT;
    const uint64_t record = 0x1000;

    static const struct {
        const char *what;
        bool readable;
        uint32_t control;
        uint32_t length;
        uint32_t done;
    } cases[] = {
        {"read", true, STANDIN_FW_CFG_DMA_READ, 10, 0},
        {"skip", true, STANDIN_FW_CFG_DMA_SKIP, 10, 0},
        {"select only", true, 0, 0, 0},
        {"write", false, STANDIN_FW_CFG_DMA_WRITE, 4, 0},
        {"read past the item", true, STANDIN_FW_CFG_DMA_READ, 101, STANDIN_FW_CFG_DMA_ERROR},
        {"write to a read-only file", true, STANDIN_FW_CFG_DMA_WRITE, 4,
         STANDIN_FW_CFG_DMA_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t control = (c.readable ? sel_readable : sel_small) | c.control;
        std::array<uint8_t, 16> raw = dma_record(control, c.length, 0x2000);
        ytest_memwrite(yts, record, raw.data(), raw.size());
        ytest_outl(yts, STANDIN_FW_CFG_PORT + 4, 0);
        ytest_outl(yts, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)record));
        uint8_t back[16];
        ytest_memread(yts, record, back, sizeof(back));
        EXPECT_EQ(control_word(back), c.done);
        /* Only the control word is the device's to change. */
        EXPECT_EQ(memcmp(back + 4, raw.data() + 4, 12), 0);
    }
}

} // namespace

} // namespace fw_cfg_test
