/*
 * Host-independent PCI: configuration access through the bus, discovery,
 * BAR sizing and placement, the accessors of mapped BARs, the capability
 * walk, MSI-X and bus numbering. Every failure is a test assertion.
 */
#include "probes/libyos/pci.h"

#include <glib.h>
#include <linux/pci_regs.h>
#include <string.h>

#include "probes/libyos/pci-messages.h"
#include "probes/libyos/yos-graph.h"
#include "util/macros.h"

/* The bridge that asks for extra bus numbers, and its capability's layout. */
#define YPCI_RESERVE_VENDOR 0x1b36
#define YPCI_RESERVE_DEVICE_BRIDGE 0x000c
#define YPCI_RESERVE_DEVICE_ROOT_PORT 0x0001
#define YPCI_RESERVE_CAP_LEN 2
#define YPCI_RESERVE_CAP_TYPE 3
#define YPCI_RESERVE_TYPE_BUS 1
#define YPCI_RESERVE_CAP_MIN_LEN 32
#define YPCI_RESERVE_BUS 4
// All ones in the reservation field means that the bridge asks for nothing, so the same value also
// serves as the answer for bridges without a reservation.
#define YPCI_RESERVE_NONE 0xffffffffu
#define YPCI_CLASS_BRIDGE_PCI 0x0604

uint8_t ypci_config_readb(YPCIDevice *dev, uint8_t offset)
{
    // The callback gets the bus back as its first argument so that it can find its host. dev->bus
    // and dev->devfn must be set before this or the other configuration accessors are used.
    return dev->bus->config_readb(dev->bus, dev->devfn, offset);
}

uint16_t ypci_config_readw(YPCIDevice *dev, uint8_t offset)
{
    return dev->bus->config_readw(dev->bus, dev->devfn, offset);
}

uint32_t ypci_config_readl(YPCIDevice *dev, uint8_t offset)
{
    return dev->bus->config_readl(dev->bus, dev->devfn, offset);
}

void ypci_config_writeb(YPCIDevice *dev, uint8_t offset, uint8_t value)
{
    dev->bus->config_writeb(dev->bus, dev->devfn, offset, value);
}

void ypci_config_writew(YPCIDevice *dev, uint8_t offset, uint16_t value)
{
    dev->bus->config_writew(dev->bus, dev->devfn, offset, value);
}

void ypci_config_writel(YPCIDevice *dev, uint8_t offset, uint32_t value)
{
    dev->bus->config_writel(dev->bus, dev->devfn, offset, value);
}

/* ---- Discovery and set-up ------------------------------------------ */

YPCIDevice *ypci_device_find(YPCIBus *bus, int devfn)
{
    YPCIDevice *dev = g_new0(YPCIDevice, 1);
    g_assert(dev);
    dev->bus = bus;
    dev->devfn = devfn;
    // A read from an empty slot gives all ones, and 0xffff is not a valid vendor ID. A device that
    // is returned belongs to the caller, who frees it with g_free.
    if (ypci_config_readw(dev, PCI_VENDOR_ID) == 0xffff) {
        g_free(dev);
        return nullptr;
    }
    return dev;
}

// Probes all 256 slot and function pairs of bus 0. An ID of -1 matches every device. A matching
// device is not freed here: func takes it over and must free it or keep it.
void ypci_device_foreach(YPCIBus *bus, int vendor_id, int device_id,
                         void (*func)(YPCIDevice *dev, int devfn, void *data), void *data)
{
    for (int slot = 0; slot < 32; slot++) {
        for (int fn = 0; fn < 8; fn++) {
            YPCIDevice *dev = ypci_device_find(bus, YPCI_DEVFN(slot, fn));
            if (!dev) {
                continue;
            }
            if ((vendor_id != -1 && ypci_config_readw(dev, PCI_VENDOR_ID) != vendor_id) ||
                (device_id != -1 && ypci_config_readw(dev, PCI_DEVICE_ID) != device_id)) {
                g_free(dev);
                continue;
            }
            func(dev, YPCI_DEVFN(slot, fn), data);
        }
    }
}

void ypci_device_init(YPCIDevice *dev, YPCIBus *bus, YPCIAddress *addr)
{
    // The bus and devfn have to be set first, because the reads below go through them. The storage
    // is the caller's.
    dev->bus = bus;
    dev->devfn = addr->devfn;
    uint16_t vendor_id = ypci_config_readw(dev, PCI_VENDOR_ID);
    uint16_t device_id = ypci_config_readw(dev, PCI_DEVICE_ID);
    // A zero ID in addr means that the caller does not care which one is found.
    g_assert(!addr->vendor_id || vendor_id == addr->vendor_id);
    g_assert(!addr->device_id || device_id == addr->device_id);
}

void ypci_device_enable(YPCIDevice *dev)
{
    uint16_t cmd = ypci_config_readw(dev, PCI_COMMAND);
    // The bits are added to the current value so that other command bits survive.
    cmd |= PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER;
    ypci_config_writew(dev, PCI_COMMAND, cmd);

    // Reading back proves that the device accepted all three bits, as a bit it does not implement
    // would stay zero.
    cmd = ypci_config_readw(dev, PCI_COMMAND);
    g_assert((cmd & PCI_COMMAND_IO) == PCI_COMMAND_IO);
    g_assert((cmd & PCI_COMMAND_MEMORY) == PCI_COMMAND_MEMORY);
    g_assert((cmd & PCI_COMMAND_MASTER) == PCI_COMMAND_MASTER);
}

uint8_t ypci_find_capability(YPCIDevice *dev, uint8_t id, uint8_t start_addr)
{
    // A zero start_addr begins at the head of the list; otherwise the search starts after that
    // capability. Passing back the previous result thus finds the next one with the same ID: with
    // two matches at 0x40 and 0x50, successive calls give 0x40, 0x50 and then 0.
    uint8_t addr = start_addr ? ypci_config_readb(dev, start_addr + PCI_CAP_LIST_NEXT)
                              : ypci_config_readb(dev, PCI_CAPABILITY_LIST);
    while (addr) {
        if (ypci_config_readb(dev, addr + PCI_CAP_LIST_ID) == id) {
            return addr;
        }
        addr = ypci_config_readb(dev, addr + PCI_CAP_LIST_NEXT);
    }
    return 0;
}

bool ypci_has_buggy_msi(YPCIDevice *dev)
{
    return dev->bus->has_buggy_msi;
}

bool ypci_check_buggy_msi(YPCIDevice *dev)
{
    if (ypci_has_buggy_msi(dev)) {
        // This marks the test as skipped but does not end it, so the caller has to return when it
        // gets true.
        g_test_skip(YPCI_MSG_BUGGY_MSI);
        return true;
    }
    return false;
}

void add_ypci_address(YOSGraphEdgeOptions *opts, YPCIAddress *addr)
{
    g_assert(addr);
    g_assert(opts);
    // Only the address and size are recorded here, so addr must still be valid when the options
    // are read.
    opts->arg = addr;
    opts->size_arg = sizeof(YPCIAddress);
}

/* ---- Bus numbering ------------------------------------------------- */

/* The function 0 of a slot of bus nr, or of nothing there. */
static YPCIDevice ypci_slot_device(YPCIBus *bus, int nr, int slot)
{
    // Slot 3 of bus 2 gives 0x218: the bus number above bit 7, the slot in bits 3 to 7, function
    // 0. The device is returned by value, so there is nothing to free.
    return YPCIDevice{.bus = bus, .devfn = (uint32_t)(nr << 8 | YPCI_DEVFN(slot, 0))};
}

static bool ypci_is_bridge(YPCIDevice *dev)
{
    // The vendor is checked first so that an empty slot is ruled out before its class is looked
    // at.
    return ypci_config_readw(dev, PCI_VENDOR_ID) != 0xffff &&
           ypci_config_readw(dev, PCI_CLASS_DEVICE) == YPCI_CLASS_BRIDGE_PCI;
}

/*
 * The buses a bridge asks to keep behind it, or YPCI_RESERVE_NONE. The
 * search goes on past vendor-specific capabilities of another type and
 * ends at one too short to hold the reservation.
 */
static uint32_t ypci_bus_reservation(YPCIDevice *dev)
{
    uint16_t vendor = ypci_config_readw(dev, PCI_VENDOR_ID);
    uint16_t device = ypci_config_readw(dev, PCI_DEVICE_ID);
    if (vendor != YPCI_RESERVE_VENDOR ||
        (device != YPCI_RESERVE_DEVICE_BRIDGE && device != YPCI_RESERVE_DEVICE_ROOT_PORT)) {
        return YPCI_RESERVE_NONE;
    }
    uint8_t cap = 0;
    do {
        // Starting from 0 and feeding the result back makes each round continue after the
        // capability just rejected.
        cap = ypci_find_capability(dev, PCI_CAP_ID_VNDR, cap);
    } while (cap &&
             ypci_config_readb(dev, cap + YPCI_RESERVE_CAP_TYPE) != YPCI_RESERVE_TYPE_BUS);
    // cap is tested first, since with 0 the length would be read from the ordinary header instead.
    if (!cap || ypci_config_readb(dev, cap + YPCI_RESERVE_CAP_LEN) < YPCI_RESERVE_CAP_MIN_LEN) {
        return YPCI_RESERVE_NONE;
    }
    return ypci_config_readl(dev, cap + YPCI_RESERVE_BUS);
}

// Declared ahead because scanning a bus and numbering a bridge call each other.
static void ypci_scan_bus(YPCIBus *bus, int nr, int *count);

// Numbers buses depth first; *count is the highest number handed out so far, shared by the whole
// recursion. If the first bridge on bus 0 has another bridge behind it and a second one beside it,
// the first gets secondary 1 and subordinate 2, the nested one gets 2, and the second gets 3.
static void ypci_number_bridge(YPCIDevice *dev, int nr, int *count)
{
    if (ypci_config_readb(dev, PCI_PRIMARY_BUS) != nr) {
        ypci_config_writeb(dev, PCI_PRIMARY_BUS, nr);
    }
    (*count)++;
    if (ypci_config_readb(dev, PCI_SECONDARY_BUS) != *count) {
        ypci_config_writeb(dev, PCI_SECONDARY_BUS, *count);
    }
    // Kept aside because *count grows while the buses behind this bridge are scanned.
    int secondary = *count;
    uint8_t old_subordinate = ypci_config_readb(dev, PCI_SUBORDINATE_BUS);
    // The final upper bound is not known yet. With 0xff the bridge forwards configuration accesses
    // to every deeper bus, which the scan below depends on.
    ypci_config_writeb(dev, PCI_SUBORDINATE_BUS, 0xff);

    ypci_scan_bus(dev->bus, secondary, count);

    if (old_subordinate == *count) {
        ypci_config_writeb(dev, PCI_SUBORDINATE_BUS, old_subordinate);
        return;
    }
    int subordinate = *count;
    uint32_t reservation = ypci_bus_reservation(dev);
    if (reservation != YPCI_RESERVE_NONE) {
        // The low byte is the number of extra buses. With secondary 3, nothing deeper and extra 4,
        // the subordinate becomes 7 and the next bridge gets 8. A request that would pass bus 255
        // is ignored.
        int extra = reservation & 0xff;
        if (secondary + extra > 0xff) {
            extra = 0;
        }
        subordinate = MAX(subordinate, secondary + extra);
    }
    *count = (uint8_t)subordinate;
    ypci_config_writeb(dev, PCI_SUBORDINATE_BUS, *count);
}

static void ypci_scan_bus(YPCIBus *bus, int nr, int *count)
{
    // All bridges on this bus are reset before one is numbered. A sibling still holding an old
    // range could otherwise claim accesses meant for a bus number that has just been given out.
    for (int slot = 0; slot < 32; slot++) {
        YPCIDevice dev = ypci_slot_device(bus, nr, slot);
        if (ypci_is_bridge(&dev)) {
            ypci_config_writeb(&dev, PCI_SECONDARY_BUS, 0xff);
            ypci_config_writeb(&dev, PCI_SUBORDINATE_BUS, 0);
        }
    }
    for (int slot = 0; slot < 32; slot++) {
        YPCIDevice dev = ypci_slot_device(bus, nr, slot);
        if (ypci_is_bridge(&dev)) {
            ypci_number_bridge(&dev, nr, count);
        }
    }
}

int ypci_secondary_buses_init(YPCIBus *bus)
{
    // The root bus is 0 and needs no number from the count, so the result is the highest bus
    // number in use, or 0 without bridges.
    int count = 0;
    ypci_scan_bus(bus, 0, &count);
    return count;
}

/* ---- BARs ---------------------------------------------------------- */

YPCIBar ypci_iomap(YPCIDevice *dev, int barno, uint64_t *sizeptr)
{
    YPCIBus *bus = dev->bus;
    g_assert(barno >= 0 && barno <= 5);
    uint8_t reg = PCI_BASE_ADDRESS_0 + 4 * barno;

    // Writing all ones and reading back shows which address bits the device implements. This
    // destroys the address held before, so mapping a BAR again moves it and makes earlier tokens
    // for it stale.
    ypci_config_writel(dev, reg, 0xffffffff);
    uint32_t addr = ypci_config_readl(dev, reg);
    bool io = addr & PCI_BASE_ADDRESS_SPACE_IO;
    addr &= io ? PCI_BASE_ADDRESS_IO_MASK : PCI_BASE_ADDRESS_MEM_MASK;
    g_assert(addr); /* the BAR is not implemented */

    // The lowest writable address bit gives the size: a read of 0xffffc000 has 14 trailing zeros,
    // so the BAR is 16 KiB.
    uint64_t size = UINT64_C(1) << __builtin_ctz(addr);
    if (sizeptr) {
        *sizeptr = size;
    }
    uint64_t loc;
    if (io) {
        // A BAR must be aligned to its own size. With the pointer at 0xc020 and a size of 0x40, it
        // goes to 0xc040 and the pointer moves on to 0xc080.
        loc = ROUND_UP(bus->pio_alloc_ptr, size);
        // Catches a round-up that wrapped past the end of the type.
        g_assert(loc >= bus->pio_alloc_ptr);
        g_assert(loc + size <= bus->pio_limit);
        bus->pio_alloc_ptr = loc + size;
        ypci_config_writel(dev, reg, loc | PCI_BASE_ADDRESS_SPACE_IO);
    } else {
        loc = ROUND_UP(bus->mmio_alloc_ptr, size);
        g_assert(loc >= bus->mmio_alloc_ptr);
        g_assert(loc + size <= bus->mmio_limit);
        bus->mmio_alloc_ptr = loc + size;
        ypci_config_writel(dev, reg, loc);
    }
    return YPCIBar{.addr = loc, .is_io = io};
}

void ypci_iounmap(YPCIDevice *, YPCIBar)
{
    /* Addresses are never given out twice. */
}

YPCIBar ypci_legacy_iomap(YPCIDevice *, uint16_t addr)
{
    // The port is fixed by the platform, so no BAR is programmed and no window space is used. The
    // token works with the same accessors as a mapped BAR.
    return YPCIBar{.addr = addr, .is_io = true};
}

static uint64_t ypci_mem_get(YPCIDevice *dev, YPCIBar token, uint32_t off, size_t len)
{
    uint8_t buf[8] = {};
    dev->bus->memread(dev->bus, token.addr + off, buf, len);
    uint64_t value = 0;
    for (size_t i = 0; i < len; i++) {
        // Building the value byte by byte makes it little-endian on any host and guest: bytes 34
        // 12 give 0x1234. len must not exceed the 8 bytes of buf.
        value |= (uint64_t)buf[i] << (8 * i);
    }
    return value;
}

static void ypci_mem_put(YPCIDevice *dev, YPCIBar token, uint32_t off, uint64_t value,
                         size_t len)
{
    uint8_t buf[8];
    for (size_t i = 0; i < len; i++) {
        // The assignment keeps the low 8 bits, so 0x1234 is stored as 34 12, the reverse of
        // ypci_mem_get.
        buf[i] = value >> (8 * i);
    }
    dev->bus->memwrite(dev->bus, token.addr + off, buf, len);
}

uint8_t ypci_io_readb(YPCIDevice *dev, YPCIBar token, uint32_t off)
{
    // The token decides the path: ports use the bus's typed operation, memory goes through the
    // byte helpers. off is not checked against the BAR's size, here or in the other accessors.
    return token.is_io ? dev->bus->pio_readb(dev->bus, token.addr + off)
                       : ypci_mem_get(dev, token, off, 1);
}

uint16_t ypci_io_readw(YPCIDevice *dev, YPCIBar token, uint32_t off)
{
    return token.is_io ? dev->bus->pio_readw(dev->bus, token.addr + off)
                       : ypci_mem_get(dev, token, off, 2);
}

uint32_t ypci_io_readl(YPCIDevice *dev, YPCIBar token, uint32_t off)
{
    return token.is_io ? dev->bus->pio_readl(dev->bus, token.addr + off)
                       : ypci_mem_get(dev, token, off, 4);
}

uint64_t ypci_io_readq(YPCIDevice *dev, YPCIBar token, uint32_t off)
{
    return token.is_io ? dev->bus->pio_readq(dev->bus, token.addr + off)
                       : ypci_mem_get(dev, token, off, 8);
}

void ypci_io_writeb(YPCIDevice *dev, YPCIBar token, uint32_t off, uint8_t value)
{
    if (token.is_io) {
        dev->bus->pio_writeb(dev->bus, token.addr + off, value);
    } else {
        ypci_mem_put(dev, token, off, value, 1);
    }
}

void ypci_io_writew(YPCIDevice *dev, YPCIBar token, uint32_t off, uint16_t value)
{
    if (token.is_io) {
        dev->bus->pio_writew(dev->bus, token.addr + off, value);
    } else {
        ypci_mem_put(dev, token, off, value, 2);
    }
}

void ypci_io_writel(YPCIDevice *dev, YPCIBar token, uint32_t off, uint32_t value)
{
    if (token.is_io) {
        dev->bus->pio_writel(dev->bus, token.addr + off, value);
    } else {
        ypci_mem_put(dev, token, off, value, 4);
    }
}

void ypci_io_writeq(YPCIDevice *dev, YPCIBar token, uint32_t off, uint64_t value)
{
    if (token.is_io) {
        dev->bus->pio_writeq(dev->bus, token.addr + off, value);
    } else {
        ypci_mem_put(dev, token, off, value, 8);
    }
}

void ypci_memread(YPCIDevice *dev, YPCIBar token, uint32_t off, void *buf, size_t len)
{
    // The bus has block operations for memory only; with a port token the address would be taken
    // for a memory address.
    g_assert(!token.is_io);
    dev->bus->memread(dev->bus, token.addr + off, buf, len);
}

void ypci_memwrite(YPCIDevice *dev, YPCIBar token, uint32_t off, const void *buf, size_t len)
{
    g_assert(!token.is_io);
    dev->bus->memwrite(dev->bus, token.addr + off, buf, len);
}

/* ---- MSI-X --------------------------------------------------------- */

static uint8_t ypci_msix_capability(YPCIDevice *dev)
{
    uint8_t addr = ypci_find_capability(dev, PCI_CAP_ID_MSIX, 0);
    g_assert(addr != 0);
    return addr;
}

void ypci_msix_enable(YPCIDevice *dev)
{
    uint8_t addr = ypci_msix_capability(dev);
    uint16_t val = ypci_config_readw(dev, addr + PCI_MSIX_FLAGS);
    ypci_config_writew(dev, addr + PCI_MSIX_FLAGS, val | PCI_MSIX_FLAGS_ENABLE);

    uint32_t table = ypci_config_readl(dev, addr + PCI_MSIX_TABLE);
    // The low three bits select the BAR and the rest is the offset: 0x2003 means BAR 3, offset
    // 0x2000.
    uint8_t bir_table = table & PCI_MSIX_TABLE_BIR;
    dev->msix_table_bar = ypci_iomap(dev, bir_table, nullptr);
    dev->msix_table_off = table & ~PCI_MSIX_TABLE_BIR;

    uint32_t pba = ypci_config_readl(dev, addr + PCI_MSIX_PBA);
    uint8_t bir_pba = pba & PCI_MSIX_PBA_BIR;
    // When both structures share a BAR, its token is reused, because a second ypci_iomap would
    // move the BAR and leave the table's token pointing at the old address.
    dev->msix_pba_bar =
        bir_pba == bir_table ? dev->msix_table_bar : ypci_iomap(dev, bir_pba, nullptr);
    dev->msix_pba_off = pba & ~PCI_MSIX_PBA_BIR;
    dev->msix_enabled = true;
}

void ypci_msix_disable(YPCIDevice *dev)
{
    g_assert(dev->msix_enabled);
    uint8_t addr = ypci_msix_capability(dev);
    uint16_t val = ypci_config_readw(dev, addr + PCI_MSIX_FLAGS);
    // Clears only the enable bit. The BARs stay mapped and their window space stays taken, so
    // enabling again maps them at new addresses.
    ypci_config_writew(dev, addr + PCI_MSIX_FLAGS, val & ~PCI_MSIX_FLAGS_ENABLE);
    dev->msix_enabled = false;
    dev->msix_table_off = 0;
    dev->msix_pba_off = 0;
}

bool ypci_msix_pending(YPCIDevice *dev, uint16_t entry)
{
    g_assert(dev->msix_enabled);
    // Each 32-bit word holds 32 pending bits: entry 37 is bit 5 of the word at offset 4.
    uint32_t word = ypci_io_readl(dev, dev->msix_pba_bar, dev->msix_pba_off + (entry / 32) * 4);
    return (word >> (entry % 32)) & 1;
}

bool ypci_msix_masked(YPCIDevice *dev, uint16_t entry)
{
    g_assert(dev->msix_enabled);
    uint8_t addr = ypci_msix_capability(dev);
    uint16_t val = ypci_config_readw(dev, addr + PCI_MSIX_FLAGS);
    // The function-wide mask overrides the per-entry bits, so the table need not be read when it
    // is set.
    if (val & PCI_MSIX_FLAGS_MASKALL) {
        return true;
    }
    // Table entries are 16 bytes with the control word last, so for entry 3 it lies at 48 + 12 =
    // 60 from the table's start.
    uint64_t vector_off = dev->msix_table_off + entry * PCI_MSIX_ENTRY_SIZE;
    return ypci_io_readl(dev, dev->msix_table_bar, vector_off + PCI_MSIX_ENTRY_VECTOR_CTRL) &
           PCI_MSIX_ENTRY_CTRL_MASKBIT;
}

uint16_t ypci_msix_table_size(YPCIDevice *dev)
{
    uint8_t addr = ypci_msix_capability(dev);
    uint16_t control = ypci_config_readw(dev, addr + PCI_MSIX_FLAGS);
    // The field holds the size minus one: a value of 3 means 4 entries, and 0 means 1.
    return (control & PCI_MSIX_FLAGS_QSIZE) + 1;
}
