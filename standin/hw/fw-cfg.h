/*
 * The stand-in's firmware configuration device: items selected by a 16-bit
 * key and read a byte at a time, a directory of named files, and on the
 * port device a DMA interface that reads or writes the selected item with
 * one request.
 *
 * Port layout (the PC device at 0x510): selector at +0 (16-bit), data at +1
 * (8-bit), DMA record address at +4 (high half) and +8 (low half), both
 * big-endian; writing the low half starts the transfer, with the high half
 * latched by an earlier write. Memory-mapped layout: selector at +0, data
 * at +2, and no DMA.
 *
 * A DMA transfer's data must lie in guest RAM and within what is left of
 * the selected item; only writable files take writes. A transfer that
 * breaks a rule moves nothing and leaves only the error bit in its
 * record's control word; a successful one clears the word to 0.
 *
 * Items: 0x01 features (bit 0 the data port, bit 1 DMA), 0x03 RAM size,
 * 0x19 file directory; files have keys from 0x20 in order of addition.
 */
#ifndef STANDIN_HW_FW_CFG_H
#define STANDIN_HW_FW_CFG_H

#include <stdint.h>

#include "standin/machine.h"

#define STANDIN_FW_CFG_PORT 0x510
#define STANDIN_FW_CFG_ID 0x01
#define STANDIN_FW_CFG_RAM_SIZE 0x03
#define STANDIN_FW_CFG_FILE_DIR 0x19
#define STANDIN_FW_CFG_FILE_FIRST 0x20

#define STANDIN_FW_CFG_VERSION 0x01
#define STANDIN_FW_CFG_VERSION_DMA 0x02

#define STANDIN_FW_CFG_DMA_ERROR 0x01
#define STANDIN_FW_CFG_DMA_READ 0x02
#define STANDIN_FW_CFG_DMA_SKIP 0x04
#define STANDIN_FW_CFG_DMA_SELECT 0x08
#define STANDIN_FW_CFG_DMA_WRITE 0x10

#define STANDIN_FW_CFG_MAX_FILES 16
#define STANDIN_FW_CFG_NAME_SIZE 56
#define STANDIN_FW_CFG_MAX_FILE_SIZE 4096
#define STANDIN_FW_CFG_DIR_ENTRY_SIZE 64

#define STANDIN_FW_CFG_VMCOREINFO "etc/vmcoreinfo"
#define STANDIN_FW_CFG_VMCOREINFO_SIZE 16

/* Test-only files every device has. The readable one holds bytes 1, 8, 15... */
#define STANDIN_FW_CFG_TEST_SMALL "ytest/writable-4"
#define STANDIN_FW_CFG_TEST_SMALL_SIZE 4
#define STANDIN_FW_CFG_TEST_LARGE "ytest/writable-32"
#define STANDIN_FW_CFG_TEST_LARGE_SIZE 32
#define STANDIN_FW_CFG_TEST_READABLE "ytest/readable-100"
#define STANDIN_FW_CFG_TEST_READABLE_SIZE 100

/* Test-only memory-mapped device; see fw-cfg.cc. */
#define STANDIN_FW_CFG_MMIO_DRIVER "ytest-fw-cfg-mmio"

typedef struct StandinFwCfgFile {
    char name[STANDIN_FW_CFG_NAME_SIZE];
    uint16_t key;
    bool writable;
    uint32_t size;
    uint8_t data[STANDIN_FW_CFG_MAX_FILE_SIZE];
} StandinFwCfgFile;

typedef struct StandinFwCfg {
    StandinMachine *machine;
    bool dma; /* the DMA interface is there */
    uint16_t selector;
    uint32_t offset;   /* next byte of the selected item */
    uint32_t dma_high; /* latched high half of the record address */
    /* The selected item: a file's own bytes, or a built-in item rendered here. */
    const uint8_t *item;
    uint32_t item_size;
    StandinFwCfgFile *item_file;
    uint8_t rendered[4 + STANDIN_FW_CFG_MAX_FILES * STANDIN_FW_CFG_DIR_ENTRY_SIZE];
    unsigned nfiles;
    StandinFwCfgFile files[STANDIN_FW_CFG_MAX_FILES];
} StandinFwCfg;

/* Lives as long as the machine and becomes its firmware configuration device. */
StandinFwCfg *standin_fw_cfg_new_io(StandinMachine *m, uint16_t port);
StandinFwCfg *standin_fw_cfg_new_mmio(StandinMachine *m, uint64_t addr);

/* A new file (size at most the maximum), or none when the table is full. */
StandinFwCfgFile *standin_fw_cfg_add_file(StandinFwCfg *fw, const char *name, const void *data,
                                          uint32_t size, bool writable);
StandinFwCfgFile *standin_fw_cfg_find_file(StandinFwCfg *fw, const char *name);

#endif
