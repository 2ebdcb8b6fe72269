/*
 * The "igb" guest driver node: the e1000e's record and ring helpers on an
 * 82576, whose queue 0 also answers at the e1000e's ring offsets. Its link
 * comes from the PHY's auto-negotiation, which the start sequence restarts
 * through MDIC and then gives 900 ms of virtual time.
 */
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/e1000e-messages.h"
#include "probes/libyos/e1000e.h"

// Drives the igb network device by putting its own callbacks on the e1000e record.
// igb_register_nodes ties igb_pci_create to the graph node, and the object created there offers
// its interfaces through igb_get_driver and is brought up by igb_start_hw. The rings start_hw
// programs are the guest addresses already held in the record, so the record must be complete
// before the start.
#define IGB_NODE "igb"
#define IGB_INTERFACE "igb-if"
#define IGB_DEVICE_ID 0x10C9
#define INTEL_VENDOR_ID 0x8086

#define IGB_MDIC 0x0020
#define IGB_GPIE 0x1514
#define IGB_EIMS 0x1524
#define IGB_IVAR0 0x1700
#define IGB_RAL0 0x5400
#define IGB_RAH0 0x5404
#define IGB_RDBAL0 0xC000
#define IGB_RDBAH0 0xC004
#define IGB_RDLEN0 0xC008
#define IGB_SRRCTL0 0xC00C
#define IGB_RDH0 0xC010
#define IGB_RDT0 0xC018
#define IGB_TDBAL0 0xE000
#define IGB_TDBAH0 0xE004
#define IGB_TDLEN0 0xE008
#define IGB_TDH0 0xE010
#define IGB_TDT0 0xE018
#define IGB_AUTONEG_WAIT_NS 900000000

static void *igb_get_driver(void *obj, const char *interface)
{
    // The cast back from the graph object relies on obj being the first member of the record. An
    // unknown interface name ends the run.
    YE1000EPCI *d = (YE1000EPCI *)obj;
    if (strcmp(interface, IGB_INTERFACE) == 0) {
        return &d->e1000e;
    }
    if (strcmp(interface, "pci-device") == 0) {
        return &d->pci_dev;
    }
    fprintf(stderr, E1000E_MSG_NOT_PRESENT, interface, IGB_NODE);
    g_assert_not_reached();
}

static void igb_start_hw(YOSGraphObject *obj)
{
    YE1000EPCI *p = (YE1000EPCI *)obj;
    YE1000E *d = &p->e1000e;
    ypci_device_enable(&p->pci_dev);
    e1000e_macreg_write(d, E1000E_CTRL, e1000e_macreg_read(d, E1000E_CTRL) | 0x04000040);
    /* PHY 1, register 0: restart auto-negotiation. */
    e1000e_macreg_write(d, IGB_MDIC, 0x04201200);
    // Steps the guest's virtual clock, so no real time is spent waiting. It has to sit between the
    // MDIC write and the link-up assertion below.
    ytest_clock_step(p->pci_dev.bus->yts, IGB_AUTONEG_WAIT_NS);
    ypci_msix_enable(&p->pci_dev);
    /* Receive queue 0 to vector 0, transmit queue 0 to vector 1. */
    e1000e_macreg_write(d, IGB_IVAR0, 0x8180);
    uint32_t val = e1000e_macreg_read(d, E1000E_STATUS);
    g_assert_cmphex(val & E1000_STATUS_LU, ==, E1000_STATUS_LU);
    // Both directions are stopped while their ring registers change; each gets its 2 only after
    // base, length, head and tail are set.
    e1000e_macreg_write(d, E1000E_RCTL, 0);
    e1000e_macreg_write(d, E1000E_TCTL, 0);
    // The 64-bit ring address is split over two registers: 0x123456000 gives 0x23456000 here and
    // 0x1 in the high half.
    e1000e_macreg_write(d, IGB_TDBAL0, (uint32_t)d->tx_ring);
    e1000e_macreg_write(d, IGB_TDBAH0, d->tx_ring >> 32);
    e1000e_macreg_write(d, IGB_TDLEN0, E1000E_RING_LEN);
    e1000e_macreg_write(d, IGB_TDT0, 0);
    e1000e_macreg_write(d, IGB_TDH0, 0);
    e1000e_macreg_write(d, E1000E_TCTL, 2);
    e1000e_macreg_write(d, IGB_RDBAL0, (uint32_t)d->rx_ring);
    e1000e_macreg_write(d, IGB_RDBAH0, d->rx_ring >> 32);
    e1000e_macreg_write(d, IGB_RDLEN0, E1000E_RING_LEN);
    // Equal head and tail mean an empty ring, so no receive descriptor is on offer yet.
    e1000e_macreg_write(d, IGB_RDT0, 0);
    e1000e_macreg_write(d, IGB_RDH0, 0);
    /* 52:54:00:12:34:56, address valid. */
    e1000e_macreg_write(d, IGB_RAL0, 0x12005452);
    // Address bytes are stored lowest first: 52 54 00 12 became 0x12005452 above, and 34 56 become
    // the low half 0x5634 here.
    e1000e_macreg_write(d, IGB_RAH0, 0x80045634);
    e1000e_macreg_write(d, IGB_SRRCTL0, 0x02000000);
    e1000e_macreg_write(d, E1000E_RFCTL, 0x8000);
    e1000e_macreg_write(d, E1000E_RCTL, 2);
    e1000e_macreg_write(d, IGB_GPIE, 0x10);
    // Interrupts are unmasked last, once the vectors and both rings are set up.
    e1000e_macreg_write(d, E1000E_IMS, 0xFFFFFFFF);
    e1000e_macreg_write(d, IGB_EIMS, 0xFFFFFFFF);
}

static void *igb_pci_create(void *pci_bus, YGuestAllocator *alloc, void *addr)
{
    YE1000EPCI *d = e1000e_pci_new_record((YPCIBus *)pci_bus, alloc, (YPCIAddress *)addr);
    d->obj.get_driver = igb_get_driver;
    d->obj.start_hw = igb_start_hw;
    return &d->obj;
}

void igb_register_nodes(void)
{
    // Static, so a pointer to it stays valid after this function returns.
    static YPCIAddress addr = {
        .devfn = 0, .vendor_id = INTEL_VENDOR_ID, .device_id = IGB_DEVICE_ID};
    YOSGraphEdgeOptions opts = {.extra_device_opts = "netdev=hs0"};
    add_ypci_address(&opts, &addr);
    yos_node_create_driver(IGB_NODE, igb_pci_create);
    yos_node_consumes(IGB_NODE, "pci-bus", &opts);
}
