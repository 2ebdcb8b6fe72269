/*
 * The stand-in's firmware configuration device: its DMA interface keeps
 * every transfer inside the selected item and inside guest RAM.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include "standin/board.h"
#include "standin/hw/fw-cfg.h"
#include "standin/machine.h"

namespace {

/* Puts an access record at addr and starts it through the port registers. */
uint32_t fw_cfg_dma(StandinMachine *m, uint64_t record, uint32_t control, uint32_t length,
                    uint64_t data)
{
    uint8_t bytes[16];
    for (int i = 0; i < 4; i++) {
        bytes[i] = control >> (24 - 8 * i);
        bytes[4 + i] = length >> (24 - 8 * i);
    }
    for (int i = 0; i < 8; i++) {
        bytes[8 + i] = data >> (56 - 8 * i);
    }
    standin_mem_rw(m, record, bytes, sizeof(bytes), true);
    standin_port_write(m, STANDIN_FW_CFG_PORT + 4, GUINT32_TO_BE((uint32_t)(record >> 32)), 4);
    standin_port_write(m, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)record), 4);
    uint8_t back[4];
    standin_mem_rw(m, record, back, sizeof(back), false);
    return (uint32_t)back[0] << 24 | back[1] << 16 | back[2] << 8 | back[3];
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
        uint32_t expected = c.refused ? control | E : control;
        EXPECT_EQ(fw_cfg_dma(m, 0x1000, control, c.length, c.data), expected)
            << c.control << " " << c.length << " " << c.data;
    }
    EXPECT_EQ(standin_mem_read(m, 0x2000 + 99, 1), (uint64_t)(uint8_t)(1 + 7 * 99));

    /* Writes land in a writable file; reading on continues where they ended. */
    standin_mem_write(m, 0x3000, 0x44332211, 4);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, sel_small | STANDIN_FW_CFG_DMA_WRITE, 2, 0x3000),
              sel_small | STANDIN_FW_CFG_DMA_WRITE);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, STANDIN_FW_CFG_DMA_WRITE, 2, 0x3002),
              (uint32_t)STANDIN_FW_CFG_DMA_WRITE);
    EXPECT_EQ(memcmp(small->data, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(fw_cfg_dma(m, 0x1000, STANDIN_FW_CFG_DMA_WRITE, 1, 0x3000),
              STANDIN_FW_CFG_DMA_WRITE | E);

    /* A record outside RAM has nowhere to report to and changes nothing. */
    standin_port_write(m, STANDIN_FW_CFG_PORT + 8, GUINT32_TO_BE((uint32_t)ram_end), 4);
    EXPECT_EQ(memcmp(small->data, "\x11\x22\x33\x44", 4), 0);
    standin_machine_free(m);
}

} // namespace
