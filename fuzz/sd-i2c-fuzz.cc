/*
 * libFuzzer target for the stand-in's SD host controller with its card,
 * and its i.MX and OMAP I2C controllers, each over a bus with the
 * register-file slave. An input is a sequence of 6-byte register accesses:
 *
 *   byte 0: bits 0-1 the device (SD host twice as often as each I2C
 *           controller), bit 2 read rather than write, bits 3-4 the width
 *           (1, 2, 4 or 8 bytes)
 *   byte 1: the offset, taken modulo the device's register window, so an
 *           access may run past its end as one at the window's last bytes
 *           can on the machine's bus
 *   bytes 2-5: the value, little-endian (repeated in both halves of an
 *           8-byte write)
 *
 * Every input starts from freshly reset devices and a card file of fixed
 * size and content; the card must never grow it. Time per input is linear
 * in its length: every access moves at most one block.
 */
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standin/hw/imx-i2c.h"
#include "standin/hw/omap-i2c.h"
#include "standin/hw/sdhci.h"

namespace {

constexpr size_t CARD_SIZE = 64 * 1024;
constexpr uint64_t SDHCI_CAPS = 0x057834B4;
constexpr size_t ACCESS_LEN = 6;

char *card_path;

/* The card file, rewritten for each input so runs do not depend on each other. */
void card_reset(void)
{
    static uint8_t image[CARD_SIZE];
    static bool filled;
    if (!filled) {
        for (size_t i = 0; i < CARD_SIZE; i++) {
            image[i] = (uint8_t)(i * 31 + i / 512);
        }
        filled = true;
    }
    int fd = open(card_path, O_WRONLY);
    if (fd < 0 || pwrite(fd, image, CARD_SIZE, 0) != (ssize_t)CARD_SIZE ||
        ftruncate(fd, CARD_SIZE) != 0) {
        abort();
    }
    close(fd);
}

struct Devices {
    StandinSdhci sdhci;
    StandinSdCard *card;
    StandinI2CBus imx_bus, omap_bus;
    StandinI2CRegFile imx_slave, omap_slave;
    StandinImxI2C imx;
    StandinOmapI2C omap;
};

void devices_init(Devices *d)
{
    memset(d, 0, sizeof(*d));
    card_reset();
    d->card = standin_sd_card_open(card_path, nullptr);
    if (!d->card) {
        abort();
    }
    standin_sdhci_init(&d->sdhci, SDHCI_CAPS, 3, d->card);
    standin_i2c_regfile_init(&d->imx_slave, 0x50);
    standin_i2c_regfile_init(&d->omap_slave, 0x50);
    if (!standin_i2c_attach(&d->imx_bus, &d->imx_slave.slave) ||
        !standin_i2c_attach(&d->omap_bus, &d->omap_slave.slave)) {
        abort();
    }
    standin_imx_i2c_init(&d->imx, &d->imx_bus);
    standin_omap_i2c_init(&d->omap, &d->omap_bus);
}

void fuzz_access(Devices *d, const uint8_t *op)
{
    unsigned size = 1u << ((op[0] >> 3) & 3);
    bool is_read = op[0] & 4;
    uint32_t word =
        (uint32_t)op[2] | (uint32_t)op[3] << 8 | (uint32_t)op[4] << 16 | (uint32_t)op[5] << 24;
    uint64_t value = size == 8 ? (uint64_t)word << 32 | word : word;
    switch (op[0] & 3) {
    case 0:
    case 1: {
        uint64_t offset = op[1] % STANDIN_SDHCI_REGS_SIZE;
        if (is_read) {
            standin_sdhci_read(&d->sdhci, offset, size);
        } else {
            standin_sdhci_write(&d->sdhci, offset, value, size);
        }
        break;
    }
    case 2: {
        uint64_t offset = op[1] % STANDIN_IMX_I2C_REGS_SIZE;
        if (is_read) {
            standin_imx_i2c_read(&d->imx, offset, size);
        } else {
            standin_imx_i2c_write(&d->imx, offset, value, size);
        }
        break;
    }
    default: {
        uint64_t offset = op[1] % STANDIN_OMAP_I2C_REGS_SIZE;
        if (is_read) {
            standin_omap_i2c_read(&d->omap, offset, size);
        } else {
            standin_omap_i2c_write(&d->omap, offset, value, size);
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fd = g_file_open_tmp("yova-sd-fuzz-XXXXXX", &card_path, nullptr);
    if (fd < 0) {
        abort();
    }
    close(fd);
    atexit([] { g_unlink(card_path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Devices devices;
    Devices *d = &devices;
    devices_init(d);
    for (size_t at = 0; at + ACCESS_LEN <= size; at += ACCESS_LEN) {
        fuzz_access(d, data + at);
    }
    standin_sd_card_free(d->card);
    GStatBuf st;
    if (g_stat(card_path, &st) != 0 || (size_t)st.st_size != CARD_SIZE) {
        abort(); /* the card wrote past its capacity */
    }
    return 0;
}
