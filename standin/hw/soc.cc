/*
 * The SoC boards: RAM at the board's own addresses in place of the
 * family's, and the board's built-in controllers at their fixed addresses.
 * An SD host's slot holds the machine's SD card, or stays empty without
 * one; an I2C controller (i.MX or OMAP) drives the board's bus
 * "i2c-bus.0", where "-device" puts I2C devices.
 */
#include "standin/board.h"
#include "standin/hw/imx-i2c.h"
#include "standin/hw/omap-i2c.h"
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
    if (soc->imx_i2c_base) {
        m->i2c_bus = standin_i2c_bus_new(m);
        StandinImxI2C *i2c =
            (StandinImxI2C *)standin_device_state_new(m, sizeof(StandinImxI2C));
        standin_imx_i2c_init(i2c, m->i2c_bus);
        standin_mmio_map(m, soc->imx_i2c_base, STANDIN_IMX_I2C_REGS_SIZE, &standin_imx_i2c_ops,
                         i2c);
    }
    if (soc->omap_i2c_base) {
        m->i2c_bus = standin_i2c_bus_new(m);
        StandinOmapI2C *i2c =
            (StandinOmapI2C *)standin_device_state_new(m, sizeof(StandinOmapI2C));
        standin_omap_i2c_init(i2c, m->i2c_bus);
        standin_mmio_map(m, soc->omap_i2c_base, STANDIN_OMAP_I2C_REGS_SIZE,
                         &standin_omap_i2c_ops, i2c);
    }
}
