/*
 * Generic ECAM host operations: every access is a memory access of the
 * instance, configuration values little-endian at
 * ECAM base + (devfn << 12 | offset).
 *
 * In the driver graph the bus is "pci-bus-generic", producing "pci-bus",
 * and the host is "generic-pcihost", which contains it; both are built
 * into the boards.
 */
#include "probes/libyos/generic-pcihost.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/pci-messages.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"

// Presents a memory-mapped PCI host through the common YPCIBus function table. Port and
// configuration accesses are turned into plain memory accesses at an offset from a base kept in
// YGenericPCIBus, while memory accesses pass their address through unchanged. Initialisation fills
// the table and the address windows, and each callback then recovers the host from the bus pointer
// to find its bases. In the graph, a lookup goes from the host to the bus object it contains, and
// from there to the "pci-bus" interface.
#define GENERIC_PIO_BASE 0x3eff0000ULL
#define GENERIC_ECAM_BASE 0x4010000000ULL
#define GENERIC_PIO_LIMIT 0x10000
#define GENERIC_MMIO_BASE 0x10000000ULL
// The memory window ends below the port window, so addresses handed out from one cannot fall in
// the other.
#define GENERIC_MMIO_LIMIT 0x2eff0000ULL

// The bus must be the one embedded in a YGenericPCIBus; a YPCIBus from another kind of host would
// lead to unrelated memory.
static YGenericPCIBus *ypci_generic_host(YPCIBus *bus)
{
    return container_of(bus, YGenericPCIBus, bus);
}

// Ports are offsets into a memory window: with the default base, port 0x10 is reached at
// 0x3eff0010. The base is read on each access, so changing the field redirects later accesses.
static uint64_t ypci_generic_pio(YPCIBus *bus, uint32_t port)
{
    return ypci_generic_host(bus)->gpex_pio_base + port;
}

static uint8_t ypci_generic_pio_readb(YPCIBus *bus, uint32_t addr)
{
    return ytest_readb(bus->yts, ypci_generic_pio(bus, addr));
}

static uint16_t ypci_generic_pio_readw(YPCIBus *bus, uint32_t addr)
{
    return ytest_readw(bus->yts, ypci_generic_pio(bus, addr));
}

static uint32_t ypci_generic_pio_readl(YPCIBus *bus, uint32_t addr)
{
    return ytest_readl(bus->yts, ypci_generic_pio(bus, addr));
}

static uint64_t ypci_generic_pio_readq(YPCIBus *bus, uint32_t addr)
{
    return ytest_readq(bus->yts, ypci_generic_pio(bus, addr));
}

static void ypci_generic_pio_writeb(YPCIBus *bus, uint32_t addr, uint8_t value)
{
    ytest_writeb(bus->yts, ypci_generic_pio(bus, addr), value);
}

static void ypci_generic_pio_writew(YPCIBus *bus, uint32_t addr, uint16_t value)
{
    ytest_writew(bus->yts, ypci_generic_pio(bus, addr), value);
}

static void ypci_generic_pio_writel(YPCIBus *bus, uint32_t addr, uint32_t value)
{
    ytest_writel(bus->yts, ypci_generic_pio(bus, addr), value);
}

static void ypci_generic_pio_writeq(YPCIBus *bus, uint32_t addr, uint64_t value)
{
    ytest_writeq(bus->yts, ypci_generic_pio(bus, addr), value);
}

// The address is used as it stands, because memory addresses on this bus are absolute, unlike
// ports.
static void ypci_generic_memread(YPCIBus *bus, uint32_t addr, void *buf, size_t len)
{
    ytest_memread(bus->yts, addr, buf, len);
}

static void ypci_generic_memwrite(YPCIBus *bus, uint32_t addr, const void *buf, size_t len)
{
    ytest_memwrite(bus->yts, addr, buf, len);
}

// Each devfn owns a 4096-byte page, and the 8-bit offset reaches its first 256 bytes, so the two
// parts never overlap. With the default base, devfn 8 and offset 4 give 0x4010008004. Despite its
// name, ecam_alloc_ptr serves here as a fixed base. The cast widens devfn before the shift.
static uint64_t ypci_generic_ecam(YPCIBus *bus, int devfn, uint8_t offset)
{
    return ypci_generic_host(bus)->ecam_alloc_ptr + ((uint64_t)devfn << 12 | offset);
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order: bytes
// 34 12 read with length 2 give 0x1234. The length must not exceed 4, the size of the buffer; the
// wrappers below pass 1, 2 or 4.
static uint32_t ypci_generic_config_read(YPCIBus *bus, int devfn, uint8_t offset, size_t len)
{
    uint8_t buf[4] = {};
    ytest_memread(bus->yts, ypci_generic_ecam(bus, devfn, offset), buf, len);
    uint32_t value = 0;
    for (size_t i = 0; i < len; i++) {
        value |= (uint32_t)buf[i] << (8 * i);
    }
    return value;
}

// The inverse of the read: 0x1234 with length 2 is stored as bytes 34 12. Only the first len bytes
// of the buffer are set and sent, and len must not exceed 4.
static void ypci_generic_config_write(YPCIBus *bus, int devfn, uint8_t offset, uint32_t value,
                                      size_t len)
{
    uint8_t buf[4];
    for (size_t i = 0; i < len; i++) {
        buf[i] = value >> (8 * i);
    }
    ytest_memwrite(bus->yts, ypci_generic_ecam(bus, devfn, offset), buf, len);
}

// The narrower return type loses nothing, since a read of length 1 leaves the upper bytes zero.
static uint8_t ypci_generic_config_readb(YPCIBus *bus, int devfn, uint8_t offset)
{
    return ypci_generic_config_read(bus, devfn, offset, 1);
}

static uint16_t ypci_generic_config_readw(YPCIBus *bus, int devfn, uint8_t offset)
{
    return ypci_generic_config_read(bus, devfn, offset, 2);
}

static uint32_t ypci_generic_config_readl(YPCIBus *bus, int devfn, uint8_t offset)
{
    return ypci_generic_config_read(bus, devfn, offset, 4);
}

static void ypci_generic_config_writeb(YPCIBus *bus, int devfn, uint8_t offset, uint8_t value)
{
    ypci_generic_config_write(bus, devfn, offset, value, 1);
}

static void ypci_generic_config_writew(YPCIBus *bus, int devfn, uint8_t offset, uint16_t value)
{
    ypci_generic_config_write(bus, devfn, offset, value, 2);
}

static void ypci_generic_config_writel(YPCIBus *bus, int devfn, uint8_t offset, uint32_t value)
{
    ypci_generic_config_write(bus, devfn, offset, value, 4);
}

// Hands out the embedded bus, the pointer from which the callbacks find their host again. Any
// other interface name is printed and ends the test.
static void *ypci_generic_get_driver(void *obj, const char *interface)
{
    YGenericPCIBus *host = (YGenericPCIBus *)obj;
    if (strcmp(interface, "pci-bus") == 0) {
        return &host->bus;
    }
    fprintf(stderr, YPCI_MSG_NOT_PRESENT_GENERIC, interface);
    g_assert_not_reached();
}

// Fills storage owned by the caller and allocates nothing. The whole bus member is replaced, so a
// board that wants other windows or bases must set them after this call.
void ypci_init_generic(YGenericPCIBus *ret, YTestState *yts, YGuestAllocator *,
                       bool hotpluggable)
{
    g_assert(yts);
    // The port allocator starts at 0 because it deals in offsets within the 64 KiB window, while
    // the memory allocator starts at an absolute address.
    ret->bus = YPCIBus{
        .pio_readb = ypci_generic_pio_readb,
        .pio_readw = ypci_generic_pio_readw,
        .pio_readl = ypci_generic_pio_readl,
        .pio_readq = ypci_generic_pio_readq,
        .pio_writeb = ypci_generic_pio_writeb,
        .pio_writew = ypci_generic_pio_writew,
        .pio_writel = ypci_generic_pio_writel,
        .pio_writeq = ypci_generic_pio_writeq,
        .memread = ypci_generic_memread,
        .memwrite = ypci_generic_memwrite,
        .config_readb = ypci_generic_config_readb,
        .config_readw = ypci_generic_config_readw,
        .config_readl = ypci_generic_config_readl,
        .config_writeb = ypci_generic_config_writeb,
        .config_writew = ypci_generic_config_writew,
        .config_writel = ypci_generic_config_writel,
        .yts = yts,
        .pio_alloc_ptr = 0,
        .pio_limit = GENERIC_PIO_LIMIT,
        .mmio_alloc_ptr = GENERIC_MMIO_BASE,
        .mmio_limit = GENERIC_MMIO_LIMIT,
        .has_buggy_msi = false,
        .not_hotpluggable = !hotpluggable,
    };
    // The callbacks add these bases on every port and configuration access, so both must be set
    // before the bus is first used.
    ret->gpex_pio_base = GENERIC_PIO_BASE;
    ret->ecam_alloc_ptr = GENERIC_ECAM_BASE;
    ret->obj.get_driver = ypci_generic_get_driver;
}

// The name must match the one registered as contained below, or walking the graph from host to bus
// ends in the assertion.
static YOSGraphObject *generic_pcihost_get_device(void *obj, const char *device)
{
    YGenericPCIHost *host = (YGenericPCIHost *)obj;
    if (strcmp(device, "pci-bus-generic") == 0) {
        return &host->pci.obj;
    }
    fprintf(stderr, YPCI_MSG_NOT_PRESENT_GENERIC_HOST, device);
    g_assert_not_reached();
}

// Initialises a host embedded in a board object. Passing false marks the bus as not hotpluggable.
void yos_create_generic_pcihost(YGenericPCIHost *host, YTestState *yts, YGuestAllocator *alloc)
{
    host->obj.get_device = generic_pcihost_get_device;
    ypci_init_generic(&host->pci, yts, alloc, false);
}

// The null constructors fit nodes that are never created on their own, as their objects are
// already part of a board. A board that contains "generic-pcihost" thereby reaches
// "pci-bus-generic", and through it drivers that consume "pci-bus".
void generic_pcihost_register_nodes(void)
{
    yos_node_create_driver("pci-bus-generic", nullptr);
    yos_node_produces("pci-bus-generic", "pci-bus");

    yos_node_create_driver("generic-pcihost", nullptr);
    yos_node_contains("generic-pcihost", "pci-bus-generic", nullptr);
}
