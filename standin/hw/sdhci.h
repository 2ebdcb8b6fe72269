/*
 * An SD host controller with the standard register set of the public SD Host
 * Controller standard (simplified edition), and one slot that may hold a card.
 * Data move through the buffer data port only: the capability bits that
 * advertise SDMA and ADMA read as the board gives them, but the controller
 * runs no DMA engine. Every register write completes its step before it
 * returns (a command is answered, a block handed over), so a driver never
 * has to wait on a status bit.
 *
 * The same model sits memory-mapped on the SoC boards and behind BAR 0 of
 * the "sdhci-pci" function.
 */
#ifndef STANDIN_HW_SDHCI_H
#define STANDIN_HW_SDHCI_H

#include <stdint.h>

#include "standin/hw/sd-card.h"
#include "standin/machine.h"

#define STANDIN_SDHCI_REGS_SIZE 0x100
#define STANDIN_SDHCI_BUFFER_SIZE 4096 /* the block size field is 12 bits */

typedef enum StandinSdhciTransfer {
    STANDIN_SDHCI_IDLE,
    STANDIN_SDHCI_READ,
    STANDIN_SDHCI_WRITE,
} StandinSdhciTransfer;

typedef struct StandinSdhci {
    uint8_t regs[STANDIN_SDHCI_REGS_SIZE]; /* the writable registers, little-endian */
    uint64_t caps;
    uint16_t version;    /* the 0xFE register as it reads */
    StandinSdCard *card; /* none: an empty slot */
    StandinSdhciTransfer transfer;
    bool counted; /* the block count register limits the transfer */
    uint32_t block_size;
    uint32_t buf_len;          /* bytes of the block in the buffer */
    uint32_t buf_pos;          /* next byte the data port moves */
    uint64_t data_port_writes; /* accesses that reached the port in a write */
    uint8_t buf[STANDIN_SDHCI_BUFFER_SIZE];
} StandinSdhci;

/* caps: the capabilities register; spec_version: 1 for 1.00, 2 for 2.00, 3 for 3.00. */
void standin_sdhci_init(StandinSdhci *s, uint64_t caps, unsigned spec_version,
                        StandinSdCard *card);

uint64_t standin_sdhci_read(StandinSdhci *s, uint64_t offset, unsigned size);
void standin_sdhci_write(StandinSdhci *s, uint64_t offset, uint64_t value, unsigned size);

/* Register access with the StandinSdhci as the opaque. */
extern const StandinIoOps standin_sdhci_ops;

#endif
