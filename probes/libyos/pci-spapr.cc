/*
 * sPAPR host bridge operations. Configuration accesses are RTAS calls with
 * the host's unit ID; a failed read answers all ones of its width and a
 * failed write is dropped. The memory window is reached at its CPU base
 * plus the PCI address.
 *
 * In the driver graph the bus is the node "pci-bus-spapr": built into the
 * sPAPR board and producing "pci-bus".
 */
#include "probes/libyos/pci-spapr.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/pci-messages.h"
#include "probes/libyos/rtas.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"

// Fills a table of bus operations for a big-endian guest whose PCI windows lie in its physical
// address space. Port accesses become memory accesses at the I/O base with their values swapped,
// block transfers go to the memory base unswapped, and configuration accesses become firmware
// calls that need the guest allocator. Each operation gets the plain bus and finds the enclosing
// host from it, so these functions work only on a bus embedded in a YPCIBusSPAPR. ypci_init_spapr
// must have set the bases, unit ID and allocator before the first access.
#define SPAPR_PCI_BASE 0x200000000000ULL
#define SPAPR_PCI_IO_WIN_SIZE 0x10000
#define SPAPR_PCI_MMIO32_WIN_PCI_BASE 0x80000000ULL
// Base plus size is 0x100000000, the same end as the mmio_limit given to the bus.
#define SPAPR_PCI_MMIO32_WIN_SIZE 0x80000000ULL

static YPCIBusSPAPR *ypci_spapr_host(YPCIBus *bus)
{
    return container_of(bus, YPCIBusSPAPR, bus);
}

static uint64_t ypci_spapr_pio_addr(YPCIBus *bus, uint32_t port)
{
    // The sum is made in 64 bits: port 0xc010 becomes 0x20000000c010.
    return ypci_spapr_host(bus)->pio_cpu_base + port;
}

static uint8_t ypci_spapr_pio_readb(YPCIBus *bus, uint32_t addr)
{
    // A single byte has no order, so unlike the wider accesses it needs no swap.
    return ytest_readb(bus->yts, ypci_spapr_pio_addr(bus, addr));
}

static uint16_t ypci_spapr_pio_readw(YPCIBus *bus, uint32_t addr)
{
    // The typed read takes the bytes in the guest's big-endian order. A little-endian register
    // holding 0x1234 therefore arrives as 0x3412, and the swap restores it. The macro swaps on
    // every host, whatever the host's own order is.
    return GUINT16_SWAP_LE_BE(ytest_readw(bus->yts, ypci_spapr_pio_addr(bus, addr)));
}

static uint32_t ypci_spapr_pio_readl(YPCIBus *bus, uint32_t addr)
{
    return GUINT32_SWAP_LE_BE(ytest_readl(bus->yts, ypci_spapr_pio_addr(bus, addr)));
}

static uint64_t ypci_spapr_pio_readq(YPCIBus *bus, uint32_t addr)
{
    // A quadword is one access here, so the swap covers all eight bytes and also puts the two
    // halves in place.
    return GUINT64_SWAP_LE_BE(ytest_readq(bus->yts, ypci_spapr_pio_addr(bus, addr)));
}

static void ypci_spapr_pio_writeb(YPCIBus *bus, uint32_t addr, uint8_t value)
{
    ytest_writeb(bus->yts, ypci_spapr_pio_addr(bus, addr), value);
}

static void ypci_spapr_pio_writew(YPCIBus *bus, uint32_t addr, uint16_t value)
{
    // Swapped before the write, so that the guest's big-endian store leaves the low byte at the
    // lower address, as PCI expects.
    ytest_writew(bus->yts, ypci_spapr_pio_addr(bus, addr), GUINT16_SWAP_LE_BE(value));
}

static void ypci_spapr_pio_writel(YPCIBus *bus, uint32_t addr, uint32_t value)
{
    ytest_writel(bus->yts, ypci_spapr_pio_addr(bus, addr), GUINT32_SWAP_LE_BE(value));
}

static void ypci_spapr_pio_writeq(YPCIBus *bus, uint32_t addr, uint64_t value)
{
    ytest_writeq(bus->yts, ypci_spapr_pio_addr(bus, addr), GUINT64_SWAP_LE_BE(value));
}

/* Byte streams: nothing to swap. */
static void ypci_spapr_memread(YPCIBus *bus, uint32_t addr, void *buf, size_t len)
{
    // addr is the whole PCI address, not an offset into the window: 0x80001000 is reached at
    // 0x200080001000.
    ytest_memread(bus->yts, ypci_spapr_host(bus)->mmio32_cpu_base + addr, buf, len);
}

static void ypci_spapr_memwrite(YPCIBus *bus, uint32_t addr, const void *buf, size_t len)
{
    ytest_memwrite(bus->yts, ypci_spapr_host(bus)->mmio32_cpu_base + addr, buf, len);
}

static uint32_t ypci_spapr_config_read(YPCIBus *bus, int devfn, uint8_t offset, uint32_t size)
{
    YPCIBusSPAPR *s = ypci_spapr_host(bus);
    // Slot 1, function 0 has devfn 8, so offset 4 gives 0x804. A bus number above the low 8 bits
    // of devfn moves up along with it.
    uint32_t config_addr = (uint32_t)devfn << 8 | offset;
    return yrtas_ibm_read_pci_config(bus->yts, s->alloc, s->buid, config_addr, size);
}

static uint8_t ypci_spapr_config_readb(YPCIBus *bus, int devfn, uint8_t offset)
{
    // The result is narrowed to the access width, so an all-ones answer stays all ones. For the
    // word read this is the 0xffff by which device discovery recognises an empty slot.
    return ypci_spapr_config_read(bus, devfn, offset, 1);
}

static uint16_t ypci_spapr_config_readw(YPCIBus *bus, int devfn, uint8_t offset)
{
    return ypci_spapr_config_read(bus, devfn, offset, 2);
}

static uint32_t ypci_spapr_config_readl(YPCIBus *bus, int devfn, uint8_t offset)
{
    return ypci_spapr_config_read(bus, devfn, offset, 4);
}

/* A failed write is not reported. */
static void ypci_spapr_config_write(YPCIBus *bus, int devfn, uint8_t offset, uint32_t size,
                                    uint32_t value)
{
    YPCIBusSPAPR *s = ypci_spapr_host(bus);
    uint32_t config_addr = (uint32_t)devfn << 8 | offset;
    yrtas_ibm_write_pci_config(bus->yts, s->alloc, s->buid, config_addr, size, value);
}

static void ypci_spapr_config_writeb(YPCIBus *bus, int devfn, uint8_t offset, uint8_t value)
{
    ypci_spapr_config_write(bus, devfn, offset, 1, value);
}

static void ypci_spapr_config_writew(YPCIBus *bus, int devfn, uint8_t offset, uint16_t value)
{
    ypci_spapr_config_write(bus, devfn, offset, 2, value);
}

static void ypci_spapr_config_writel(YPCIBus *bus, int devfn, uint8_t offset, uint32_t value)
{
    ypci_spapr_config_write(bus, devfn, offset, 4, value);
}

static void *ypci_spapr_get_driver(void *obj, const char *interface)
{
    // Valid because obj is the first member of YPCIBusSPAPR.
    YPCIBusSPAPR *host = (YPCIBusSPAPR *)obj;
    if (strcmp(interface, "pci-bus") == 0) {
        return &host->bus;
    }
    fprintf(stderr, YPCI_MSG_NOT_PRESENT_SPAPR, interface);
    g_assert_not_reached();
}

void ypci_init_spapr(YPCIBusSPAPR *ret, YTestState *yts, YGuestAllocator *alloc)
{
    g_assert(yts);
    // not_hotpluggable is read from ret before the assignment replaces the bus, so ret must
    // already be zeroed or set up. has_buggy_msi is what makes ypci_check_buggy_msi skip tests on
    // this bus.
    ret->bus = YPCIBus{
        .pio_readb = ypci_spapr_pio_readb,
        .pio_readw = ypci_spapr_pio_readw,
        .pio_readl = ypci_spapr_pio_readl,
        .pio_readq = ypci_spapr_pio_readq,
        .pio_writeb = ypci_spapr_pio_writeb,
        .pio_writew = ypci_spapr_pio_writew,
        .pio_writel = ypci_spapr_pio_writel,
        .pio_writeq = ypci_spapr_pio_writeq,
        .memread = ypci_spapr_memread,
        .memwrite = ypci_spapr_memwrite,
        .config_readb = ypci_spapr_config_readb,
        .config_readw = ypci_spapr_config_readw,
        .config_readl = ypci_spapr_config_readl,
        .config_writeb = ypci_spapr_config_writeb,
        .config_writew = ypci_spapr_config_writew,
        .config_writel = ypci_spapr_config_writel,
        .yts = yts,
        .pio_alloc_ptr = 0xc000,
        .pio_limit = 0x10000,
        .mmio_alloc_ptr = 0x80000000,
        .mmio_limit = 0x100000000ULL,
        .has_buggy_msi = true,
        .not_hotpluggable = ret->bus.not_hotpluggable,
    };
    // Only the pointer is kept, and every configuration access uses it, so the allocator must
    // outlive the bus.
    ret->alloc = alloc;
    ret->buid = YPCI_SPAPR_BUID;
    // Both windows share one CPU base without overlapping: ports take its first 64 KiB, while
    // memory addresses start 0x80000000 above it.
    ret->pio_cpu_base = SPAPR_PCI_BASE;
    ret->pio = YPCIWindow{.pci_base = 0, .size = SPAPR_PCI_IO_WIN_SIZE};
    /* The memory window is reached at its CPU base plus the whole PCI address. */
    ret->mmio32_cpu_base = SPAPR_PCI_BASE;
    ret->mmio32 = YPCIWindow{.pci_base = SPAPR_PCI_MMIO32_WIN_PCI_BASE,
                             .size = SPAPR_PCI_MMIO32_WIN_SIZE};
    ret->obj.get_driver = ypci_spapr_get_driver;
}

YPCIBus *ypci_new_spapr(YTestState *yts, YGuestAllocator *alloc)
{
    YPCIBusSPAPR *host = g_new0(YPCIBusSPAPR, 1);
    ypci_init_spapr(host, yts, alloc);
    // The caller gets the embedded bus, not the start of the allocation, so only ypci_free_spapr
    // can release it.
    return &host->bus;
}

void ypci_free_spapr(YPCIBus *bus)
{
    if (!bus) {
        return;
    }
    // The allocator is left alone, as the host only borrows it.
    g_free(ypci_spapr_host(bus));
}

void pci_spapr_register_nodes(void)
{
    yos_node_create_driver("pci-bus-spapr", nullptr);
    yos_node_produces("pci-bus-spapr", "pci-bus");
}
