/*
 * The guest's PCI bus as the drivers see it: port I/O, memory and
 * configuration-space access, filled in by each kind of host bridge, and
 * the windows from which BAR addresses are given out. Values cross the bus
 * operations in host order.
 *
 * On top of the bus: finding and setting up functions, sizing and placing
 * BARs, accessors for mapped BARs, the capability walk, MSI-X and the
 * numbering of buses behind PCI-to-PCI bridges. The library is the guest's
 * firmware: it decides where every BAR goes and programs it, and windows
 * only grow, so a BAR mapped again takes fresh space.
 *
 * The capability walk follows the pointers as they stand, without a hop
 * limit; a list that loops would never end.
 */
#ifndef PROBES_LIBYOS_PCI_H
#define PROBES_LIBYOS_PCI_H

#include <stddef.h>
#include <stdint.h>

typedef struct YTestState YTestState;
typedef struct YPCIBus YPCIBus;
typedef struct YOSGraphEdgeOptions YOSGraphEdgeOptions;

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

/* A mapped BAR: the PCI address of its first byte, in I/O or memory space. */
typedef struct YPCIBar {
    uint64_t addr;
    bool is_io;
} YPCIBar;

/* devfn: bus number in bits 8 to 15, slot in 3 to 7, function in 0 to 2. */
typedef struct YPCIDevice {
    YPCIBus *bus;
    uint32_t devfn;
    bool msix_enabled;
    YPCIBar msix_table_bar;
    YPCIBar msix_pba_bar;
    uint64_t msix_table_off;
    uint64_t msix_pba_off;
} YPCIDevice;

/* What a contains or consumes edge hands a PCI driver; an ID of 0 matches any. */
typedef struct YPCIAddress {
    uint32_t devfn;
    uint16_t vendor_id;
    uint16_t device_id;
} YPCIAddress;

#define YPCI_DEVFN(slot, fn) ((((slot)&0x1f) << 3) | ((fn)&0x07))

uint8_t ypci_config_readb(YPCIDevice *dev, uint8_t offset);
uint16_t ypci_config_readw(YPCIDevice *dev, uint8_t offset);
uint32_t ypci_config_readl(YPCIDevice *dev, uint8_t offset);
void ypci_config_writeb(YPCIDevice *dev, uint8_t offset, uint8_t value);
void ypci_config_writew(YPCIDevice *dev, uint8_t offset, uint16_t value);
void ypci_config_writel(YPCIDevice *dev, uint8_t offset, uint32_t value);

/* None when nothing answers at devfn; the caller frees the device with g_free. */
YPCIDevice *ypci_device_find(YPCIBus *bus, int devfn);
/* Functions of bus 0 in devfn order; -1 matches any ID. The callback owns the device. */
void ypci_device_foreach(YPCIBus *bus, int vendor_id, int device_id,
                         void (*func)(YPCIDevice *dev, int devfn, void *data), void *data);
void ypci_device_init(YPCIDevice *dev, YPCIBus *bus, YPCIAddress *addr);
void ypci_device_enable(YPCIDevice *dev);
/* The first capability with that ID after start (0: from the list's head); 0 for none. */
uint8_t ypci_find_capability(YPCIDevice *dev, uint8_t id, uint8_t start_addr);
/* Numbers the buses behind bridges; returns the highest number given out. */
int ypci_secondary_buses_init(YPCIBus *bus);
bool ypci_has_buggy_msi(YPCIDevice *dev);
/* The same; when set, the running case is also marked skipped. */
bool ypci_check_buggy_msi(YPCIDevice *dev);
void add_ypci_address(YOSGraphEdgeOptions *opts, YPCIAddress *addr);

YPCIBar ypci_iomap(YPCIDevice *dev, int barno, uint64_t *sizeptr);
void ypci_iounmap(YPCIDevice *dev, YPCIBar addr);
YPCIBar ypci_legacy_iomap(YPCIDevice *dev, uint16_t addr);

uint8_t ypci_io_readb(YPCIDevice *dev, YPCIBar token, uint32_t off);
uint16_t ypci_io_readw(YPCIDevice *dev, YPCIBar token, uint32_t off);
uint32_t ypci_io_readl(YPCIDevice *dev, YPCIBar token, uint32_t off);
uint64_t ypci_io_readq(YPCIDevice *dev, YPCIBar token, uint32_t off);
void ypci_io_writeb(YPCIDevice *dev, YPCIBar token, uint32_t off, uint8_t value);
void ypci_io_writew(YPCIDevice *dev, YPCIBar token, uint32_t off, uint16_t value);
void ypci_io_writel(YPCIDevice *dev, YPCIBar token, uint32_t off, uint32_t value);
void ypci_io_writeq(YPCIDevice *dev, YPCIBar token, uint32_t off, uint64_t value);
void ypci_memread(YPCIDevice *dev, YPCIBar token, uint32_t off, void *buf, size_t len);
void ypci_memwrite(YPCIDevice *dev, YPCIBar token, uint32_t off, const void *buf, size_t len);

void ypci_msix_enable(YPCIDevice *dev);
void ypci_msix_disable(YPCIDevice *dev);
bool ypci_msix_pending(YPCIDevice *dev, uint16_t entry);
bool ypci_msix_masked(YPCIDevice *dev, uint16_t entry);
uint16_t ypci_msix_table_size(YPCIDevice *dev);

#endif
