/*
 * The "virt" board of the Arm, RISC-V and LoongArch families: RAM and a
 * generic PCI host whose addresses the family gives. Configuration space
 * is reached through the Enhanced Configuration Access Mechanism of PCI
 * Express: 4 KiB per function at
 * base + (bus << 20 | device << 15 | function << 12 | register), 256 MiB
 * for the 256 buses. PCI I/O space sits in memory space from the family's
 * I/O base (PCI port p at base + p, 64 KiB), and the PCI memory window
 * lies at the same CPU addresses.
 */
#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"

#define VIRT_ECAM_SIZE (256ULL << 20)
#define VIRT_IO_SIZE 0x10000

static uint64_t standin_virt_ecam_read(void *opaque, uint64_t offset, unsigned size)
{
    StandinPciHost *host = (StandinPciHost *)opaque;
    uint64_t value = 0;
    for (unsigned done = 0; done < size; done += 4) {
        uint64_t at = offset + done;
        unsigned n = MIN(size - done, 4u);
        value |= (uint64_t)standin_pci_config_read(host, at >> 20, at >> 12, at & 0xfff, n)
                 << (8 * done);
    }
    return value;
}

static void standin_virt_ecam_write(void *opaque, uint64_t offset, uint64_t value,
                                    unsigned size)
{
    StandinPciHost *host = (StandinPciHost *)opaque;
    for (unsigned done = 0; done < size; done += 4) {
        uint64_t at = offset + done;
        unsigned n = MIN(size - done, 4u);
        standin_pci_config_write(host, at >> 20, at >> 12, at & 0xfff, value >> (8 * done), n);
    }
}

static const StandinIoOps standin_virt_ecam_ops = {
    .read = standin_virt_ecam_read,
    .write = standin_virt_ecam_write,
};

void standin_virt_init(StandinMachine *m, const StandinVirtLayout *layout)
{
    StandinPciHost *host = standin_pci_host_new(m, STANDIN_PCIE_CONFIG_SIZE);
    standin_mmio_map(m, layout->ecam_base, VIRT_ECAM_SIZE, &standin_virt_ecam_ops, host);
    standin_pci_map_window(host, true, false, layout->io_base, 0, VIRT_IO_SIZE);
    standin_pci_map_window(host, false, false, layout->mem_start, layout->mem_start,
                           layout->mem_end - layout->mem_start);
}
