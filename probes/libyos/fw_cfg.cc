/*
 * Firmware configuration accessors over the emulator instance. Every
 * command completes inside the emulator before it answers, so a DMA
 * request is finished when the write that starts it returns.
 */
#include "probes/libyos/fw_cfg.h"

#include <glib.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos.h"

#define FW_CFG_IO_DATA 1
#define FW_CFG_MM_DATA 2
#define FW_CFG_DMA_ADDR_HIGH 4
#define FW_CFG_DMA_ADDR_LOW 8
#define FW_CFG_DIR_HEADER_SIZE 4
#define FW_CFG_DIR_ENTRY_SIZE 64

static_assert(sizeof(YFWCfgDmaAccess) == 16);

void yfw_cfg_select(YFWCFG *fw_cfg, uint16_t key)
{
    fw_cfg->select(fw_cfg, key);
}

void yfw_cfg_read_data(YFWCFG *fw_cfg, void *data, size_t len)
{
    fw_cfg->read(fw_cfg, data, len);
}

void yfw_cfg_get(YFWCFG *fw_cfg, uint16_t key, void *data, size_t len)
{
    yfw_cfg_select(fw_cfg, key);
    yfw_cfg_read_data(fw_cfg, data, len);
}

uint16_t yfw_cfg_get_u16(YFWCFG *fw_cfg, uint16_t key)
{
    uint16_t value = 0;
    yfw_cfg_get(fw_cfg, key, &value, sizeof(value));
    return GUINT16_FROM_LE(value);
}

uint32_t yfw_cfg_get_u32(YFWCFG *fw_cfg, uint16_t key)
{
    uint32_t value = 0;
    yfw_cfg_get(fw_cfg, key, &value, sizeof(value));
    return GUINT32_FROM_LE(value);
}

uint64_t yfw_cfg_get_u64(YFWCFG *fw_cfg, uint16_t key)
{
    uint64_t value = 0;
    yfw_cfg_get(fw_cfg, key, &value, sizeof(value));
    return GUINT64_FROM_LE(value);
}

static uint32_t yfw_cfg_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/*
 * Looks a file up in the directory. The count comes from the device and
 * sizes the copy, so it is bounded first: past the selector space it can
 * only be garbage, and the copy's size must not wrap.
 */
static bool yfw_cfg_find_file(YFWCFG *fw_cfg, const char *filename, uint16_t *sel,
                              uint32_t *size)
{
    uint8_t header[FW_CFG_DIR_HEADER_SIZE];
    *sel = 0;
    *size = 0;

    yfw_cfg_get(fw_cfg, FW_CFG_FILE_DIR, header, sizeof(header));
    uint32_t count = yfw_cfg_be32(header);
    g_assert_cmpuint(count, <=, FW_CFG_MAX_FILES);
    size_t dsize = FW_CFG_DIR_HEADER_SIZE + (size_t)count * FW_CFG_DIR_ENTRY_SIZE;
    g_autofree uint8_t *dir = (uint8_t *)g_malloc(dsize);
    yfw_cfg_get(fw_cfg, FW_CFG_FILE_DIR, dir, dsize);

    /* A name fills at most its field, terminator included. */
    size_t len = strlen(filename);
    for (uint32_t i = 0; i < count && len < FW_CFG_FILE_NAME_SIZE; i++) {
        const uint8_t *entry = dir + FW_CFG_DIR_HEADER_SIZE + i * FW_CFG_DIR_ENTRY_SIZE;
        if (memcmp(entry + 8, filename, len + 1) == 0) {
            *sel = (uint16_t)(entry[4] << 8 | entry[5]);
            *size = yfw_cfg_be32(entry);
            return true;
        }
    }
    return false;
}

size_t yfw_cfg_get_file(YFWCFG *fw_cfg, const char *filename, void *data, size_t buflen)
{
    uint16_t sel;
    uint32_t size;
    if (!yfw_cfg_find_file(fw_cfg, filename, &sel, &size)) {
        return 0;
    }
    yfw_cfg_get(fw_cfg, sel, data, MIN(buflen, (size_t)size));
    return size;
}

/*
 * One DMA request over guest memory taken from the guest's allocator. The
 * high half of the record's address is latched before the low half starts
 * the transfer, so a record above 4 GiB is fetched from where it lies.
 */
static void yfw_cfg_dma_transfer(YFWCFG *fw_cfg, YOSState *ys, void *data, uint32_t length,
                                 uint32_t control)
{
    YTestState *yts = fw_cfg->yts;
    YGuestAllocator *alloc = &ys->alloc;

    uint64_t guest_data = guest_alloc(alloc, length);
    if (control & FW_CFG_DMA_CTL_WRITE) {
        ytest_bufwrite(yts, guest_data, data, length);
    }
    YFWCfgDmaAccess access = {
        .control = GUINT32_TO_BE(control),
        .length = GUINT32_TO_BE(length),
        .address = GUINT64_TO_BE(guest_data),
    };
    uint64_t guest_access = guest_alloc(alloc, sizeof(access));
    ytest_bufwrite(yts, guest_access, &access, sizeof(access));

    ytest_outl(yts, fw_cfg->base + FW_CFG_DMA_ADDR_HIGH,
               GUINT32_TO_BE((uint32_t)(guest_access >> 32)));
    ytest_outl(yts, fw_cfg->base + FW_CFG_DMA_ADDR_LOW, GUINT32_TO_BE((uint32_t)guest_access));

    /* The device reports a refused transfer in the record's control word. */
    uint32_t status;
    ytest_memread(yts, guest_access, &status, sizeof(status));
    status = GUINT32_FROM_BE(status);
    g_assert(!(status & FW_CFG_DMA_CTL_ERROR));

    if (control & FW_CFG_DMA_CTL_READ) {
        ytest_bufread(yts, guest_data, data, length);
    }
    guest_free(alloc, guest_access);
    guest_free(alloc, guest_data);
}

static size_t yfw_cfg_transfer_file(YFWCFG *fw_cfg, YOSState *ys, const char *filename,
                                    void *data, size_t buflen, uint32_t control)
{
    g_assert(ys);
    g_assert(filename);
    g_assert(data);
    g_assert(buflen);

    uint32_t id = yfw_cfg_get_u32(fw_cfg, FW_CFG_ID);
    g_assert(id & FW_CFG_VERSION_DMA);

    uint16_t sel;
    uint32_t size;
    if (!yfw_cfg_find_file(fw_cfg, filename, &sel, &size)) {
        return 0;
    }
    yfw_cfg_select(fw_cfg, sel);
    uint32_t length = MIN(buflen, (size_t)size);
    yfw_cfg_dma_transfer(fw_cfg, ys, data, length, control);
    return length;
}

size_t yfw_cfg_read_file(YFWCFG *fw_cfg, YOSState *ys, const char *filename, void *data,
                         size_t buflen)
{
    return yfw_cfg_transfer_file(fw_cfg, ys, filename, data, buflen, FW_CFG_DMA_CTL_READ);
}

size_t yfw_cfg_write_file(YFWCFG *fw_cfg, YOSState *ys, const char *filename, const void *data,
                          size_t buflen)
{
    /* A write only reads the buffer. */
    return yfw_cfg_transfer_file(fw_cfg, ys, filename, (void *)data, buflen,
                                 FW_CFG_DMA_CTL_WRITE);
}

static void mm_fw_cfg_select(YFWCFG *fw_cfg, uint16_t key)
{
    ytest_writew(fw_cfg->yts, fw_cfg->base, key);
}

static void mm_fw_cfg_read(YFWCFG *fw_cfg, void *data, size_t len)
{
    uint8_t *ptr = (uint8_t *)data;
    for (size_t i = 0; i < len; i++) {
        ptr[i] = ytest_readb(fw_cfg->yts, fw_cfg->base + FW_CFG_MM_DATA);
    }
}

YFWCFG *mm_fw_cfg_init(YTestState *yts, uint64_t base)
{
    YFWCFG *fw_cfg = g_new0(YFWCFG, 1);
    fw_cfg->base = base;
    fw_cfg->yts = yts;
    fw_cfg->select = mm_fw_cfg_select;
    fw_cfg->read = mm_fw_cfg_read;
    return fw_cfg;
}

void mm_fw_cfg_uninit(YFWCFG *fw_cfg)
{
    g_free(fw_cfg);
}

static void io_fw_cfg_select(YFWCFG *fw_cfg, uint16_t key)
{
    ytest_outw(fw_cfg->yts, fw_cfg->base, key);
}

static void io_fw_cfg_read(YFWCFG *fw_cfg, void *data, size_t len)
{
    uint8_t *ptr = (uint8_t *)data;
    for (size_t i = 0; i < len; i++) {
        ptr[i] = ytest_inb(fw_cfg->yts, fw_cfg->base + FW_CFG_IO_DATA);
    }
}

YFWCFG *io_fw_cfg_init(YTestState *yts, uint16_t base)
{
    YFWCFG *fw_cfg = g_new0(YFWCFG, 1);
    fw_cfg->base = base;
    fw_cfg->yts = yts;
    fw_cfg->select = io_fw_cfg_select;
    fw_cfg->read = io_fw_cfg_read;
    return fw_cfg;
}

void io_fw_cfg_uninit(YFWCFG *fw_cfg)
{
    g_free(fw_cfg);
}
