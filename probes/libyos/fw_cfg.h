/*
 * Firmware configuration access from outside the guest, the way guest
 * firmware does it: select an item by key and read it byte by byte, find
 * named files through the directory, and read or write a whole file with
 * one DMA request.
 *
 * Two register layouts: port I/O (selector at base, data at base + 1) and
 * memory-mapped (selector at base, data at base + 2). The DMA address
 * registers are port I/O at base + 4 and base + 8 in both.
 */
#ifndef PROBES_LIBYOS_FW_CFG_H
#define PROBES_LIBYOS_FW_CFG_H

#include <stddef.h>
#include <stdint.h>

typedef struct YTestState YTestState;
typedef struct YOSState YOSState;

#define FW_CFG_ID 0x01
#define FW_CFG_RAM_SIZE 0x03
#define FW_CFG_FILE_DIR 0x19

#define FW_CFG_VERSION_DMA 0x02

#define FW_CFG_DMA_CTL_ERROR 0x01
#define FW_CFG_DMA_CTL_READ 0x02
#define FW_CFG_DMA_CTL_WRITE 0x10

/* Every selector is 16 bits wide, so no directory can name more files. */
#define FW_CFG_MAX_FILES 0x10000
#define FW_CFG_FILE_NAME_SIZE 56

typedef struct YFWCFG YFWCFG;

struct YFWCFG {
    uint64_t base;
    YTestState *yts;
    void (*select)(YFWCFG *fw_cfg, uint16_t key);
    void (*read)(YFWCFG *fw_cfg, void *data, size_t len);
};

/* The DMA access record as it lies in guest memory, every field big-endian. */
typedef struct YFWCfgDmaAccess {
    uint32_t control;
    uint32_t length;
    uint64_t address;
} YFWCfgDmaAccess;

YFWCFG *io_fw_cfg_init(YTestState *yts, uint16_t base);
void io_fw_cfg_uninit(YFWCFG *fw_cfg);
YFWCFG *mm_fw_cfg_init(YTestState *yts, uint64_t base);
void mm_fw_cfg_uninit(YFWCFG *fw_cfg);

void yfw_cfg_select(YFWCFG *fw_cfg, uint16_t key);
void yfw_cfg_read_data(YFWCFG *fw_cfg, void *data, size_t len);
void yfw_cfg_get(YFWCFG *fw_cfg, uint16_t key, void *data, size_t len);
uint16_t yfw_cfg_get_u16(YFWCFG *fw_cfg, uint16_t key);
uint32_t yfw_cfg_get_u32(YFWCFG *fw_cfg, uint16_t key);
uint64_t yfw_cfg_get_u64(YFWCFG *fw_cfg, uint16_t key);

/* The file's full size (0 when absent); its first bytes go into data. */
size_t yfw_cfg_get_file(YFWCFG *fw_cfg, const char *filename, void *data, size_t buflen);
/* Bytes transferred by DMA through the guest's allocator; 0 for an absent file. */
size_t yfw_cfg_read_file(YFWCFG *fw_cfg, YOSState *ys, const char *filename, void *data,
                         size_t buflen);
size_t yfw_cfg_write_file(YFWCFG *fw_cfg, YOSState *ys, const char *filename, const void *data,
                          size_t buflen);

#endif
