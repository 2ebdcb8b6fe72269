/*
 * "sdhci-pci": the SD host controller as a PCI function (class 08 05,
 * standard interface), its registers in the 256-byte memory BAR 0. Its
 * slot holds the machine's SD card when one is named on the command line.
 * It offers the capabilities of a version 2.00 host with SDMA.
 */
#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/hw/sdhci.h"
#include "standin/inventory.h"
#include "standin/options.h"

#define SDHCI_PCI_VENDOR 0x1B36
#define SDHCI_PCI_DEVICE 0x0007
#define SDHCI_PCI_CLASS 0x0805
#define SDHCI_PCI_PROG_IF 0x01 /* standard register set, no DMA */
#define SDHCI_PCI_CAPS 0x057834B4
#define SDHCI_PCI_VERSION 2

static uint64_t sdhci_pci_bar_read(StandinPciFunction *fn, int bar, uint64_t offset,
                                   unsigned size)
{
    return bar == 0 ? standin_sdhci_read((StandinSdhci *)fn->opaque, offset, size) : 0;
}

static void sdhci_pci_bar_write(StandinPciFunction *fn, int bar, uint64_t offset,
                                uint64_t value, unsigned size)
{
    if (bar == 0) {
        standin_sdhci_write((StandinSdhci *)fn->opaque, offset, value, size);
    }
}

static const StandinPciFunctionOps sdhci_pci_ops = {
    .bar_read = sdhci_pci_bar_read,
    .bar_write = sdhci_pci_bar_write,
};

StandinObject *standin_sdhci_pci_create(StandinMachine *m, const char *path, GHashTable *props,
                                        Error **errp)
{
    static const char *const keys[] = {"id", "bus", "addr", nullptr};
    StandinPciBus *bus;
    uint8_t devfn;
    if (!standin_check_keys(STANDIN_SDHCI_PCI_DRIVER, props, keys, errp) ||
        !standin_pci_placement(m, props, &bus, &devfn, errp)) {
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    StandinPciFunction *fn = standin_pci_function_new(m, bus, devfn, obj, false, &error_abort);
    StandinSdhci *sdhci = (StandinSdhci *)standin_device_state_new(m, sizeof(StandinSdhci));
    standin_sdhci_init(sdhci, SDHCI_PCI_CAPS, SDHCI_PCI_VERSION, m->sd_card);
    fn->ops = &sdhci_pci_ops;
    fn->opaque = sdhci;
    standin_pci_set_ids(fn, SDHCI_PCI_VENDOR, SDHCI_PCI_DEVICE, SDHCI_PCI_CLASS);
    fn->config[0x09] = SDHCI_PCI_PROG_IF;
    standin_pci_set_bar(fn, 0, STANDIN_PCI_BAR_MEM32, false, STANDIN_SDHCI_REGS_SIZE);
    standin_pci_hide_capabilities(fn);
    return obj;
}
