/*
 * The guest's PCI bus as the drivers see it: port I/O, memory and
 * configuration-space access, filled in by each kind of host bridge, and
 * the windows from which BAR addresses are given out. Values cross the bus
 * operations in host order.
 */
#ifndef PROBES_LIBYOS_PCI_H
#define PROBES_LIBYOS_PCI_H

#include <stddef.h>
#include <stdint.h>

typedef struct YTestState YTestState;
typedef struct YPCIBus YPCIBus;

struct YPCIBus {
    uint8_t (*pio_readb)(YPCIBus *bus, uint32_t addr);
    uint16_t (*pio_readw)(YPCIBus *bus, uint32_t addr);
    uint32_t (*pio_readl)(YPCIBus *bus, uint32_t addr);
    uint64_t (*pio_readq)(YPCIBus *bus, uint32_t addr);
    void (*pio_writeb)(YPCIBus *bus, uint32_t addr, uint8_t value);
    void (*pio_writew)(YPCIBus *bus, uint32_t addr, uint16_t value);
    void (*pio_writel)(YPCIBus *bus, uint32_t addr, uint32_t value);
    void (*pio_writeq)(YPCIBus *bus, uint32_t addr, uint64_t value);
    void (*memread)(YPCIBus *bus, uint32_t addr, void *buf, size_t len);
    void (*memwrite)(YPCIBus *bus, uint32_t addr, const void *buf, size_t len);
    uint8_t (*config_readb)(YPCIBus *bus, int devfn, uint8_t offset);
    uint16_t (*config_readw)(YPCIBus *bus, int devfn, uint8_t offset);
    uint32_t (*config_readl)(YPCIBus *bus, int devfn, uint8_t offset);
    void (*config_writeb)(YPCIBus *bus, int devfn, uint8_t offset, uint8_t value);
    void (*config_writew)(YPCIBus *bus, int devfn, uint8_t offset, uint16_t value);
    void (*config_writel)(YPCIBus *bus, int devfn, uint8_t offset, uint32_t value);

    YTestState *yts;
    uint64_t pio_alloc_ptr;
    uint64_t pio_limit;
    uint64_t mmio_alloc_ptr;
    uint64_t mmio_limit;
    bool has_buggy_msi;
    bool not_hotpluggable;
};

#endif
