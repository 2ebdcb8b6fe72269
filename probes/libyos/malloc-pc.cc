/*
 * The PC allocator's range: guest RAM from 1 MiB up to the RAM size the
 * firmware configuration reports, but never into the PCI memory window.
 */
#include <glib.h>

#include "probes/libyos/fw_cfg.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci-pc.h"

#define PC_ALLOC_START 0x100000
#define PC_ALLOC_PAGE_SIZE 4096
#define PC_FW_CFG_PORT 0x510

void pc_alloc_init(YGuestAllocator *s, YTestState *yts, uint32_t flags)
{
    YFWCFG *fw_cfg = io_fw_cfg_init(yts, PC_FW_CFG_PORT);
    uint64_t ram_size = yfw_cfg_get_u64(fw_cfg, FW_CFG_RAM_SIZE);
    alloc_init(s, flags, PC_ALLOC_START, MIN(ram_size, YPCI_PC_MMIO_BASE), PC_ALLOC_PAGE_SIZE);
    io_fw_cfg_uninit(fw_cfg);
}
