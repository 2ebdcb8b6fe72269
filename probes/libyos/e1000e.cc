/*
 * The "e1000e" guest driver node and the ring helpers both network
 * controller drivers use (see e1000e.h).
 *
 * The ring pushes take the ring's length from the device's length register
 * and refuse a length of 0 with a named check: dividing by it would end the
 * program with a signal instead of a test failure. The tail read back is
 * trusted otherwise: the start sequence programs a 4096-byte ring and the
 * pushes only move the tail within it.
 *
 * A constructor that finds no matching controller fails a named check
 * rather than carry on with an empty device record.
 */
#include "probes/libyos/e1000e.h"

#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/e1000e-messages.h"
#include "probes/libyos/libyos-malloc.h"
#include "util/host-os.h"
#include "util/macros.h"

// Drives a PCI network controller through its BAR 0 registers and two descriptor rings in guest
// memory. The create hook builds one zeroed record that holds the graph object, the PCI device,
// the mapped BAR and the ring addresses. The start hook then programs those rings into the
// controller, and the push helpers rely on the length and tail registers it leaves behind. Callers
// hold a pointer to the embedded YE1000E, from which each helper works back to the whole record.
#define E1000E_NODE "e1000e"
#define E1000E_INTERFACE "e1000e-if"
#define E1000E_DEVICE_ID 0x10D3
#define INTEL_VENDOR_ID 0x8086
#define E1000E_WAIT_STEP_NS 10000
// Host time, whereas the step above is virtual time: the loop may take any number of 10
// microsecond steps within 5 real seconds.
#define E1000E_WAIT_LIMIT_NS (5 * 1000000000LL)

// Valid only for a YE1000E embedded in a YE1000EPCI; a standalone one would give a pointer to
// unrelated memory.
static YE1000EPCI *e1000e_record(YE1000E *d)
{
    return container_of(d, YE1000EPCI, e1000e);
}

uint32_t e1000e_macreg_read(YE1000E *d, uint32_t reg)
{
    YE1000EPCI *p = e1000e_record(d);
    return ypci_io_readl(&p->pci_dev, p->mac_regs, reg);
}

void e1000e_macreg_write(YE1000E *d, uint32_t reg, uint32_t value)
{
    YE1000EPCI *p = e1000e_record(d);
    ypci_io_writel(&p->pci_dev, p->mac_regs, reg, value);
}

// The descriptor buffer is both input and output: its 16 bytes go to the slot at the tail, then
// the same slot is read back over them, with whatever the device has changed by then. A length
// register of 4096 gives 256 slots, so tail 255 uses offset 4080 and the next tail wraps to 0.
static void e1000e_ring_push(YE1000E *d, uint64_t ring, uint32_t tail_reg, uint32_t len_reg,
                             void *descr)
{
    YTestState *yts = e1000e_record(d)->pci_dev.bus->yts;
    uint32_t tail = e1000e_macreg_read(d, tail_reg);
    uint32_t len = e1000e_macreg_read(d, len_reg) / E1000E_TXDESC_LEN;
    g_assert_cmpuint(len, !=, 0);
    ytest_memwrite(yts, ring + tail * E1000E_TXDESC_LEN, descr, E1000E_TXDESC_LEN);
    // The descriptor must already be in guest memory here, since moving the tail hands the slot to
    // the controller.
    e1000e_macreg_write(d, tail_reg, (tail + 1) % len);
    ytest_memread(yts, ring + tail * E1000E_TXDESC_LEN, descr, E1000E_TXDESC_LEN);
}

void e1000e_tx_ring_push(YE1000E *d, void *descr)
{
    e1000e_ring_push(d, d->tx_ring, E1000E_TDT, E1000E_TDLEN, descr);
}

void e1000e_rx_ring_push(YE1000E *d, void *descr)
{
    e1000e_ring_push(d, d->rx_ring, E1000E_RDT, E1000E_RDLEN, descr);
}

void e1000e_wait_isr(YE1000E *d, uint16_t vector)
{
    YPCIDevice *dev = &e1000e_record(d)->pci_dev;
    int64_t start = yova_host_monotonic_ns();
    // A vector that is already pending returns at once, without moving the virtual clock.
    while (!ypci_msix_pending(dev, vector)) {
        if (yova_host_monotonic_ns() - start > E1000E_WAIT_LIMIT_NS) {
            g_error(E1000E_MSG_TIMEOUT);
        }
        ytest_clock_step(dev->bus->yts, E1000E_WAIT_STEP_NS);
    }
}

// Takes ownership of the device it is handed: the contents are copied into the record and the heap
// object is freed. If it runs more than once, the last device stays.
static void e1000e_take_device(YPCIDevice *dev, int, void *data)
{
    YE1000EPCI *d = (YE1000EPCI *)data;
    d->pci_dev = *dev;
    g_free(dev);
}

// The cast holds because obj is the first member of YE1000EPCI; the same applies to the casts in
// the other hooks.
static void e1000e_pci_destructor(YOSGraphObject *obj)
{
    ypci_msix_disable(&((YE1000EPCI *)obj)->pci_dev);
}

// Sets only the destructor among the hooks; the caller must fill in get_driver and start_hw before
// handing the object on.
YE1000EPCI *e1000e_pci_new_record(YPCIBus *bus, YGuestAllocator *alloc, YPCIAddress *addr)
{
    YE1000EPCI *d = g_new0(YE1000EPCI, 1);
    ypci_device_foreach(bus, addr->vendor_id, addr->device_id, e1000e_take_device, d);
    // The record starts zeroed, so a null bus here means the callback never ran.
    if (!d->pci_dev.bus) {
        g_error(E1000E_MSG_NO_CONTROLLER, addr->vendor_id, addr->device_id);
    }
    d->mac_regs = ypci_iomap(&d->pci_dev, 0, nullptr);
    d->e1000e.tx_ring = guest_alloc(alloc, E1000E_RING_LEN);
    g_assert(d->e1000e.tx_ring != 0);
    d->e1000e.rx_ring = guest_alloc(alloc, E1000E_RING_LEN);
    g_assert(d->e1000e.rx_ring != 0);
    d->obj.destructor = e1000e_pci_destructor;
    return d;
}

// Both results point into the record and are valid only as long as it lives. An unknown interface
// name is printed and ends the test.
static void *e1000e_get_driver(void *obj, const char *interface)
{
    YE1000EPCI *d = (YE1000EPCI *)obj;
    if (strcmp(interface, E1000E_INTERFACE) == 0) {
        return &d->e1000e;
    }
    if (strcmp(interface, "pci-device") == 0) {
        return &d->pci_dev;
    }
    fprintf(stderr, E1000E_MSG_NOT_PRESENT, interface, E1000E_NODE);
    g_assert_not_reached();
}

// The order matters: the device is enabled before its registers are used, and both queues are
// stopped while their rings are set up.
static void e1000e_start_hw(YOSGraphObject *obj)
{
    YE1000EPCI *p = (YE1000EPCI *)obj;
    YE1000E *d = &p->e1000e;
    ypci_device_enable(&p->pci_dev);
    e1000e_macreg_write(d, E1000E_CTRL, e1000e_macreg_read(d, E1000E_CTRL) | 0x04000040);
    ypci_msix_enable(&p->pci_dev);
    /* Receive queue 0 to vector 0, transmit queue 0 to vector 1. */
    e1000e_macreg_write(d, E1000E_IVAR, 0x80000908);
    uint32_t val = e1000e_macreg_read(d, E1000E_STATUS);
    // Both bits must be set, so the masked value has to be exactly 0x202; either bit alone fails.
    g_assert_cmphex(val & (E1000_STATUS_LU | E1000_STATUS_ASDV_1000), ==,
                    E1000_STATUS_LU | E1000_STATUS_ASDV_1000);
    e1000e_macreg_write(d, E1000E_RCTL, 0);
    e1000e_macreg_write(d, E1000E_TCTL, 0);
    e1000e_macreg_write(d, E1000E_CTRL_EXT,
                        e1000e_macreg_read(d, E1000E_CTRL_EXT) | 0x10000000);
    // The 64-bit ring address is split over two registers: 0x123456000 gives 0x23456000 here and
    // 0x1 in the high half.
    e1000e_macreg_write(d, E1000E_TDBAL, (uint32_t)d->tx_ring);
    e1000e_macreg_write(d, E1000E_TDBAH, d->tx_ring >> 32);
    e1000e_macreg_write(d, E1000E_TDLEN, E1000E_RING_LEN);
    // Equal head and tail mean an empty ring, so the controller has nothing to process until the
    // first push.
    e1000e_macreg_write(d, E1000E_TDT, 0);
    e1000e_macreg_write(d, E1000E_TDH, 0);
    e1000e_macreg_write(d, E1000E_TCTL, 2);
    e1000e_macreg_write(d, E1000E_RDBAL, (uint32_t)d->rx_ring);
    e1000e_macreg_write(d, E1000E_RDBAH, d->rx_ring >> 32);
    e1000e_macreg_write(d, E1000E_RDLEN, E1000E_RING_LEN);
    e1000e_macreg_write(d, E1000E_RDT, 0);
    e1000e_macreg_write(d, E1000E_RDH, 0);
    e1000e_macreg_write(d, E1000E_RFCTL, 0x8000);
    // Receive is switched on only once its ring's base, length, head and tail are all in place.
    e1000e_macreg_write(d, E1000E_RCTL, 0x1A);
    e1000e_macreg_write(d, E1000E_IMS, 0xFFFFFFFF);
}

static void *e1000e_pci_create(void *pci_bus, YGuestAllocator *alloc, void *addr)
{
    YE1000EPCI *d = e1000e_pci_new_record((YPCIBus *)pci_bus, alloc, (YPCIAddress *)addr);
    d->obj.get_driver = e1000e_get_driver;
    d->obj.start_hw = e1000e_start_hw;
    return &d->obj;
}

void e1000e_register_nodes(void)
{
    // Static, so the address remains valid after registration returns, unlike the local opts.
    static YPCIAddress addr = {
        .devfn = 0, .vendor_id = INTEL_VENDOR_ID, .device_id = E1000E_DEVICE_ID};
    YOSGraphEdgeOptions opts = {.extra_device_opts = "netdev=hs0"};
    add_ypci_address(&opts, &addr);
    yos_node_create_driver(E1000E_NODE, e1000e_pci_create);
    yos_node_consumes(E1000E_NODE, "pci-bus", &opts);
}
