/*
 * PC host bridge operations. A configuration access writes the whole
 * offset, low bits included, into the address register and then always
 * uses the data register at 0xCFC with the access's own width.
 *
 * In the driver graph the bus is the node "pci-bus-pc": built into a PC
 * board (no constructor of its own) and producing "pci-bus".
 *
 * ACPI hot-unplug goes through the board's PCI hot-plug eject register at
 * port 0xAE08: a device_del only asks, and the guest's write of the slot's
 * bit there lets the device go.
 */
#include "probes/libyos/pci-pc.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/pci-messages.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"
#include "yobject/yobject.h"

// Fills a table of bus operations that turn the generic PCI code's calls into port and memory
// commands of the emulator instance kept in the bus. A configuration access takes two steps,
// address register and then data register, so another configuration access must not come between
// them. ypci_init_pc sets up a bus inside storage the caller supplies, while ypci_new_pc and
// ypci_free_pc handle one on the heap. The ranges set there are what ypci_iomap later places BARs
// in.
#define YPCI_PC_CONFIG_ADDRESS 0xcf8
#define YPCI_PC_CONFIG_DATA 0xcfc
// Bit 31 has to be set for an access to the data register to reach configuration space.
#define YPCI_PC_CONFIG_ENABLE 0x80000000u
#define YPCI_PC_PIO_BASE 0xc000
#define YPCI_PC_PIO_LIMIT 0x10000
// The end is exclusive and needs 64 bits: the window runs from 0xE0000000 up to 4 GiB, which is
// 512 MiB.
#define YPCI_PC_MMIO_LIMIT 0x100000000ULL
#define YPCI_PC_EJECT 0xae08

static YTestState *ypci_pc_yts(YPCIBus *bus)
{
    return bus->yts;
}

static uint8_t ypci_pc_pio_readb(YPCIBus *bus, uint32_t addr)
{
    return ytest_inb(ypci_pc_yts(bus), addr);
}

static uint16_t ypci_pc_pio_readw(YPCIBus *bus, uint32_t addr)
{
    return ytest_inw(ypci_pc_yts(bus), addr);
}

static uint32_t ypci_pc_pio_readl(YPCIBus *bus, uint32_t addr)
{
    return ytest_inl(ypci_pc_yts(bus), addr);
}

static uint64_t ypci_pc_pio_readq(YPCIBus *bus, uint32_t addr)
{
    // Port accesses are at most 32 bits wide, so a quadword is two reads, low half first. They are
    // not atomic: a register that changes in between can give halves of different values. The
    // 64-bit type of high keeps the shift by 32 defined.
    uint64_t low = ytest_inl(ypci_pc_yts(bus), addr);
    uint64_t high = ytest_inl(ypci_pc_yts(bus), addr + 4);
    return low | high << 32;
}

static void ypci_pc_pio_writeb(YPCIBus *bus, uint32_t addr, uint8_t value)
{
    ytest_outb(ypci_pc_yts(bus), addr, value);
}

static void ypci_pc_pio_writew(YPCIBus *bus, uint32_t addr, uint16_t value)
{
    ytest_outw(ypci_pc_yts(bus), addr, value);
}

static void ypci_pc_pio_writel(YPCIBus *bus, uint32_t addr, uint32_t value)
{
    ytest_outl(ypci_pc_yts(bus), addr, value);
}

static void ypci_pc_pio_writeq(YPCIBus *bus, uint32_t addr, uint64_t value)
{
    // The low half goes to addr and the high half to addr + 4, in that order: 0x1122334455667788
    // is written as 0x55667788 and then 0x11223344.
    ytest_outl(ypci_pc_yts(bus), addr, value & 0xffffffff);
    ytest_outl(ypci_pc_yts(bus), addr + 4, value >> 32);
}

static void ypci_pc_memread(YPCIBus *bus, uint32_t addr, void *buf, size_t len)
{
    ytest_memread(ypci_pc_yts(bus), addr, buf, len);
}

static void ypci_pc_memwrite(YPCIBus *bus, uint32_t addr, const void *buf, size_t len)
{
    ytest_memwrite(ypci_pc_yts(bus), addr, buf, len);
}

static void ypci_pc_config_address(YPCIBus *bus, int devfn, uint8_t offset)
{
    // For slot 3, function 0, devfn is 0x18, and offset 0x10 gives 0x80001810. A bus number held
    // above the low 8 bits of devfn lands in bits 16 and up, where the register expects it.
    ytest_outl(ypci_pc_yts(bus), YPCI_PC_CONFIG_ADDRESS,
               YPCI_PC_CONFIG_ENABLE | (uint32_t)devfn << 8 | offset);
}

static uint8_t ypci_pc_config_readb(YPCIBus *bus, int devfn, uint8_t offset)
{
    ypci_pc_config_address(bus, devfn, offset);
    return ytest_inb(ypci_pc_yts(bus), YPCI_PC_CONFIG_DATA);
}

static uint16_t ypci_pc_config_readw(YPCIBus *bus, int devfn, uint8_t offset)
{
    ypci_pc_config_address(bus, devfn, offset);
    return ytest_inw(ypci_pc_yts(bus), YPCI_PC_CONFIG_DATA);
}

static uint32_t ypci_pc_config_readl(YPCIBus *bus, int devfn, uint8_t offset)
{
    ypci_pc_config_address(bus, devfn, offset);
    return ytest_inl(ypci_pc_yts(bus), YPCI_PC_CONFIG_DATA);
}

static void ypci_pc_config_writeb(YPCIBus *bus, int devfn, uint8_t offset, uint8_t value)
{
    ypci_pc_config_address(bus, devfn, offset);
    ytest_outb(ypci_pc_yts(bus), YPCI_PC_CONFIG_DATA, value);
}

static void ypci_pc_config_writew(YPCIBus *bus, int devfn, uint8_t offset, uint16_t value)
{
    ypci_pc_config_address(bus, devfn, offset);
    ytest_outw(ypci_pc_yts(bus), YPCI_PC_CONFIG_DATA, value);
}

static void ypci_pc_config_writel(YPCIBus *bus, int devfn, uint8_t offset, uint32_t value)
{
    ypci_pc_config_address(bus, devfn, offset);
    ytest_outl(ypci_pc_yts(bus), YPCI_PC_CONFIG_DATA, value);
}

static void *ypci_pc_get_driver(void *obj, const char *interface)
{
    // The cast relies on obj being the first member of YPCIBusPC, so that a pointer to the graph
    // object is also one to the host.
    YPCIBusPC *host = (YPCIBusPC *)obj;
    if (strcmp(interface, "pci-bus") == 0) {
        return &host->bus;
    }
    fprintf(stderr, YPCI_MSG_NOT_PRESENT_PC, interface);
    g_assert_not_reached();
}

void ypci_init_pc(YPCIBusPC *ret, YTestState *yts, YGuestAllocator *)
{
    g_assert(yts);
    // The right-hand side is built in full before it is assigned, so not_hotpluggable keeps the
    // value ret had before. ret must therefore be zeroed or set up beforehand; fields not named
    // here become zero.
    ret->bus = YPCIBus{
        .pio_readb = ypci_pc_pio_readb,
        .pio_readw = ypci_pc_pio_readw,
        .pio_readl = ypci_pc_pio_readl,
        .pio_readq = ypci_pc_pio_readq,
        .pio_writeb = ypci_pc_pio_writeb,
        .pio_writew = ypci_pc_pio_writew,
        .pio_writel = ypci_pc_pio_writel,
        .pio_writeq = ypci_pc_pio_writeq,
        .memread = ypci_pc_memread,
        .memwrite = ypci_pc_memwrite,
        .config_readb = ypci_pc_config_readb,
        .config_readw = ypci_pc_config_readw,
        .config_readl = ypci_pc_config_readl,
        .config_writeb = ypci_pc_config_writeb,
        .config_writew = ypci_pc_config_writew,
        .config_writel = ypci_pc_config_writel,
        .yts = yts,
        .pio_alloc_ptr = YPCI_PC_PIO_BASE,
        .pio_limit = YPCI_PC_PIO_LIMIT,
        .mmio_alloc_ptr = YPCI_PC_MMIO_BASE,
        .mmio_limit = YPCI_PC_MMIO_LIMIT,
        .has_buggy_msi = false,
        .not_hotpluggable = ret->bus.not_hotpluggable,
    };
    ret->obj.get_driver = ypci_pc_get_driver;
}

YPCIBus *ypci_new_pc(YTestState *yts, YGuestAllocator *alloc)
{
    YPCIBusPC *host = g_new0(YPCIBusPC, 1);
    ypci_init_pc(host, yts, alloc);
    // The pointer returned is to a member inside the allocation, so it must be released with
    // ypci_free_pc and not with g_free.
    return &host->bus;
}

void ypci_free_pc(YPCIBus *bus)
{
    if (!bus) {
        return;
    }
    // Steps back from the member to the start of the allocation. This is right only for a bus from
    // ypci_new_pc, not for one embedded in a board object.
    g_free(container_of(bus, YPCIBusPC, bus));
}

void ypci_unplug_acpi_device_test(YTestState *yts, const char *id, int slot)
{
    // The request is sent without waiting for the deletion, which comes only after the eject write
    // below. Waiting for the event before that write would block.
    ytest_ymp_device_del_send(yts, id);
    // One bit stands for one slot, so slot 4 writes 0x10; slot must be between 0 and 31.
    ytest_outl(yts, YPCI_PC_EJECT, 1u << slot);
    yobject_unref(ytest_ymp_eventwait_ref(yts, "DEVICE_DELETED"));
}

void pci_pc_register_nodes(void)
{
    yos_node_create_driver("pci-bus-pc", nullptr);
    yos_node_produces("pci-bus-pc", "pci-bus");
}
