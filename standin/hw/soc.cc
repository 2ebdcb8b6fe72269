/*
 * The SoC boards: RAM at the board's own addresses in place of the
 * family's, and the board's built-in controllers at their fixed addresses.
 * An SD host's slot holds the machine's SD card, or stays empty without
 * one.
 */
#include "standin/board.h"
#include "standin/hw/sdhci.h"
#include "standin/inventory.h"

void standin_soc_init(StandinMachine *m, const StandinSocBoard *soc)
{
    g_assert(soc->ram_start % STANDIN_PAGE_SIZE == 0);
    m->ram_base = soc->ram_start;
    m->ram_size = soc->ram_end - soc->ram_start;
    if (soc->sdhci_base) {
        StandinSdhci *sdhci = (StandinSdhci *)standin_device_state_new(m, sizeof(StandinSdhci));
        standin_sdhci_init(sdhci, soc->sdhci_caps, soc->sdhci_version, m->sd_card);
        standin_mmio_map(m, soc->sdhci_base, STANDIN_SDHCI_REGS_SIZE, &standin_sdhci_ops,
                         sdhci);
    }
}
