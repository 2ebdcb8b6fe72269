/*
 * SD host controllers as the guest drivers see them (the interface
 * "sdhci"): register access of the widths the tests use and the
 * properties the controller was built with, so a test can check the
 * capability and version registers against them. Two attachments: memory
 * mapped and embedded in an SoC machine ("generic-sdhci"), and a PCI
 * function whose registers lie in BAR 0 ("sdhci-pci").
 *
 * The command helpers drive a card through the registers and the buffer
 * data port (sdhci-cmd.cc).
 */
#ifndef PROBES_LIBYOS_SDHCI_H
#define PROBES_LIBYOS_SDHCI_H

#include <stdint.h>

#include "probes/libyos/pci.h"
#include "probes/libyos/yos-graph.h"

typedef struct YTestState YTestState;
typedef struct YGuestAllocator YGuestAllocator;

typedef struct YSdhciProps {
    uint8_t version;   /* SD host version: 2 for 2.00, 3 for 3.00 */
    uint8_t baseclock; /* MHz; 0 where the capabilities leave it open */
    struct {
        bool sdma;
        uint64_t reg; /* the capabilities register as it must read */
    } capab;
} YSdhciProps;

typedef struct YSdhciController YSdhciController;
struct YSdhciController {
    uint16_t (*readw)(YSdhciController *s, uint32_t reg);
    uint64_t (*readq)(YSdhciController *s, uint32_t reg);
    void (*writeq)(YSdhciController *s, uint32_t reg, uint64_t value);
    YSdhciProps props;
};

typedef struct YSdhciMmio {
    YOSGraphObject obj;
    YTestState *yts;
    YSdhciController sdhci;
    uint64_t addr;
} YSdhciMmio;

typedef struct YSdhciPci {
    YOSGraphObject obj;
    YPCIDevice dev;
    YSdhciController sdhci;
    YPCIBar mem_bar;
} YSdhciPci;

void yos_init_sdhci_mm(YSdhciMmio *sdhci, YTestState *yts, uint64_t addr,
                       const YSdhciProps *props);
/* A driver constructor: the parent is the "pci-bus", the argument a YPCIAddress. */
void *sdhci_pci_create(void *pci_bus, YGuestAllocator *alloc, void *addr);

void sdhci_cmd_regs(YTestState *yts, uint64_t base_addr, uint16_t blksize, uint16_t blkcnt,
                    uint32_t argument, uint16_t trnmod, uint16_t cmdreg);
/* Stops at the first zero byte it stores, which it counts; returns the bytes stored. */
uint64_t sdhci_read_cmd(YTestState *yts, uint64_t base_addr, char *msg, uint32_t msg_len);
/* msg_len must not exceed blksize. */
void sdhci_write_cmd(YTestState *yts, uint64_t base_addr, const char *msg, uint32_t msg_len,
                     uint16_t blksize);

#endif
