/*
 * Command helpers for a card behind an SD host controller: the five
 * registers that issue a command, and a multiple-block read and write of
 * one block moved by the CPU through the buffer data port. Both end with
 * CMD12. They neither poll nor wait: the controller is expected to have
 * finished each step when the register write returns.
 */
#include <glib.h>

#include "probes/core/libytest.h"
#include "probes/libyos/sdhci.h"

enum {
    SDHC_BLKSIZE = 0x04,
    SDHC_BLKCNT = 0x06,
    SDHC_ARGUMENT = 0x08,
    SDHC_TRNMOD = 0x0C,
    SDHC_CMDREG = 0x0E,
    SDHC_BDATA = 0x20,
};

#define SDHC_TRNMOD_MULTI_READ 0x32
#define SDHC_TRNMOD_MULTI_WRITE 0x22
#define SDHC_CMD_READ_MULTIPLE 0x1220  /* CMD18 with data */
#define SDHC_CMD_WRITE_MULTIPLE 0x1920 /* CMD25 with data */
#define SDHC_CMD_STOP 0x0C00           /* CMD12 */

void sdhci_cmd_regs(YTestState *yts, uint64_t base_addr, uint16_t blksize, uint16_t blkcnt,
                    uint32_t argument, uint16_t trnmod, uint16_t cmdreg)
{
    ytest_writew(yts, base_addr + SDHC_BLKSIZE, blksize);
    ytest_writew(yts, base_addr + SDHC_BLKCNT, blkcnt);
    ytest_writel(yts, base_addr + SDHC_ARGUMENT, argument);
    ytest_writew(yts, base_addr + SDHC_TRNMOD, trnmod);
    ytest_writew(yts, base_addr + SDHC_CMDREG, cmdreg);
}

uint64_t sdhci_read_cmd(YTestState *yts, uint64_t base_addr, char *msg, uint32_t msg_len)
{
    sdhci_cmd_regs(yts, base_addr, (uint16_t)msg_len, 1, 0, SDHC_TRNMOD_MULTI_READ,
                   SDHC_CMD_READ_MULTIPLE);
    uint32_t i = 0;
    bool ended = false;
    while (i < msg_len && !ended) {
        uint32_t word = ytest_readl(yts, base_addr + SDHC_BDATA);
        for (int b = 0; b < 4 && i < msg_len && !ended; b++) {
            msg[i] = (char)(word >> (8 * b));
            ended = msg[i] == 0;
            i++;
        }
    }
    sdhci_cmd_regs(yts, base_addr, 0, 0, 0, SDHC_TRNMOD_MULTI_READ, SDHC_CMD_STOP);
    return i;
}

void sdhci_write_cmd(YTestState *yts, uint64_t base_addr, const char *msg, uint32_t msg_len,
                     uint16_t blksize)
{
    /* The zero words that fill the block are counted without a sign. */
    g_assert(msg_len <= blksize);
    sdhci_cmd_regs(yts, base_addr, blksize, 1, 0, SDHC_TRNMOD_MULTI_WRITE,
                   SDHC_CMD_WRITE_MULTIPLE);
    for (uint32_t i = 0; i < msg_len; i += 4) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4 && i + b < msg_len; b++) {
            word |= (uint32_t)(uint8_t)msg[i + b] << (8 * b);
        }
        ytest_writel(yts, base_addr + SDHC_BDATA, word);
    }
    for (uint32_t i = 0; i < (blksize - msg_len) / 4; i++) {
        ytest_writel(yts, base_addr + SDHC_BDATA, 0);
    }
    sdhci_cmd_regs(yts, base_addr, 0, 0, 0, SDHC_TRNMOD_MULTI_WRITE, SDHC_CMD_STOP);
}
