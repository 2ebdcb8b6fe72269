/*
 * The UHCI controller model and its PCI function "usb-uhci" (class 0C 03,
 * interface 00). Registers are reached with their own width; a 32-bit
 * access covers two neighbouring 16-bit registers, and byte writes act on
 * SOFMOD only, the one byte-wide register. Every write finishes what it
 * starts before the access returns: a host controller reset or a port's
 * enable takes effect at once.
 */
#include "standin/hw/uhci.h"

#include <string.h>

#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"
#include "standin/options.h"

// Byte offsets from the start of the I/O BAR. The 32-bit frame list base is split into two halves
// here, so a 32-bit access at 0x08 is served as 16-bit ones at 0x08 and 0x0A.
enum {
    UHCI_USBCMD = 0x00,
    UHCI_USBSTS = 0x02,
    UHCI_USBINTR = 0x04,
    UHCI_FRNUM = 0x06,
    UHCI_FRBASEADD_LO = 0x08,
    UHCI_FRBASEADD_HI = 0x0A,
    UHCI_SOFMOD = 0x0C,
    UHCI_PORTSC1 = 0x10,
    UHCI_PORTSC2 = 0x12,
};

#define CMD_RS 0x0001
#define CMD_HCRESET 0x0002
#define CMD_GRESET 0x0004
#define CMD_WRITABLE 0x00FF
#define STS_HCHALTED 0x0020
// The halted bit 0x0020 lies inside this mask, so software can clear it like the other status
// bits.
#define STS_W1C 0x003F
#define INTR_WRITABLE 0x000F
#define FRNUM_WRITABLE 0x07FF
#define FRBASEADD_WRITABLE 0xFFFFF000u
#define SOFMOD_WRITABLE 0x7F
#define SOFMOD_DEFAULT 0x40
#define PORT_R_W 0x1244 /* suspend, reset, resume detect, enable */
#define PORT_RESET 0x0200

#define UHCI_PCI_VENDOR 0x5954
#define UHCI_PCI_DEVICE 0x0002
#define UHCI_PCI_CLASS 0x0C03
#define UHCI_PCI_SBRN 0x60 /* serial bus release number register */
#define UHCI_PCI_SBRN_USB10 0x10

/* Power-on state; a device still plugged in is reported as newly connected. */
static void uhci_reset(StandinUhci *u)
{
    u->cmd = 0;
    u->sts = 0;
    u->intr = 0;
    u->frnum = 0;
    u->flbaseadd = 0;
    u->sofmod = SOFMOD_DEFAULT;
    // The device pointers survive the reset, so a driver that resets the controller finds its
    // devices again. An occupied port restarts at 0x0003, connected but no longer enabled; an
    // empty one at 0.
    for (StandinUhciPort &port : u->ports) {
        port.sc = port.device ? STANDIN_UHCI_PORT_CCS | STANDIN_UHCI_PORT_CSC : 0;
    }
}

void standin_uhci_init(StandinUhci *u)
{
    // The pointers must be null before uhci_reset looks at them, because it derives each port's
    // connect bits from port.device.
    memset(u, 0, sizeof(*u));
    uhci_reset(u);
}

void standin_uhci_attach(StandinUhci *u, unsigned index, StandinObject *device)
{
    // An occupied port must be refused by the caller beforehand, as "usb-tablet" does with an
    // error message.
    g_assert(index < STANDIN_UHCI_PORTS && !u->ports[index].device);
    StandinUhciPort *port = &u->ports[index];
    port->device = device;
    // Or-ing keeps what is already set, such as an enable change left by an earlier detach that
    // the driver has not cleared yet.
    port->sc |= STANDIN_UHCI_PORT_CCS | STANDIN_UHCI_PORT_CSC;
}

/* A disconnect disables the port, and says so with the enable change bit. */
void standin_uhci_detach(StandinUhci *u, unsigned index)
{
    g_assert(index < STANDIN_UHCI_PORTS);
    StandinUhciPort *port = &u->ports[index];
    port->device = nullptr;
    // An enabled port at 0x0005 ends at 0x000A, both change bits set and connect and enable gone.
    // A port that was never enabled goes from 0x0001 to 0x0002, without the enable change.
    if (port->sc & STANDIN_UHCI_PORT_PE) {
        port->sc = (uint16_t)((port->sc & ~STANDIN_UHCI_PORT_PE) | STANDIN_UHCI_PORT_PEC);
    }
    port->sc = (uint16_t)((port->sc & ~STANDIN_UHCI_PORT_CCS) | STANDIN_UHCI_PORT_CSC);
}

static void uhci_write_cmd(StandinUhci *u, uint16_t value)
{
    // A reset overrides the rest of the value: a run bit written together with it is dropped.
    if (value & (CMD_HCRESET | CMD_GRESET)) {
        uhci_reset(u);
        /* The host controller reset ends by itself; a global one waits for software. */
        u->cmd = value & CMD_GRESET;
        return;
    }
    // Only the step from running to stopped sets the halted bit. Writing 0 to a stopped controller
    // leaves the status alone, so a halted bit the driver has cleared does not come back.
    if ((u->cmd & CMD_RS) && !(value & CMD_RS)) {
        u->sts |= STS_HCHALTED;
    } else if (value & CMD_RS) {
        u->sts &= (uint16_t)~STS_HCHALTED;
    }
    u->cmd = value & CMD_WRITABLE;
}

/* Change bits clear by writing 1; only a connected port can be enabled. */
static void uhci_write_port(StandinUhciPort *port, uint16_t value)
{
    // Writing 0 to a change bit keeps it: 0x0003 written with 0x0002 becomes 0x0001.
    uint16_t sc =
        (uint16_t)(port->sc & ~(value & (STANDIN_UHCI_PORT_CSC | STANDIN_UHCI_PORT_PEC)));
    // These bits are replaced as a group, so a driver must write back those it wants to keep. The
    // connect bit is in neither mask and stays out of software's reach.
    sc = (uint16_t)((sc & ~PORT_R_W) | (value & PORT_R_W));
    // This runs after the merge because it judges the new reset bit. On a connected port, writing
    // 0x0204 gives 0x0201, and a following 0x0004 gives 0x0005. A disable made here does not set
    // the enable change bit.
    if (!(sc & STANDIN_UHCI_PORT_CCS) || (sc & PORT_RESET)) {
        sc &= (uint16_t)~STANDIN_UHCI_PORT_PE;
    }
    port->sc = sc;
}

static uint16_t uhci_read16(StandinUhci *u, uint64_t offset)
{
    switch (offset) {
    case UHCI_USBCMD:
        return u->cmd;
    case UHCI_USBSTS:
        return u->sts;
    case UHCI_USBINTR:
        return u->intr;
    case UHCI_FRNUM:
        return u->frnum;
    case UHCI_FRBASEADD_LO:
        return (uint16_t)u->flbaseadd;
    case UHCI_FRBASEADD_HI:
        return (uint16_t)(u->flbaseadd >> 16);
    case UHCI_SOFMOD:
        return u->sofmod;
    case UHCI_PORTSC1:
    case UHCI_PORTSC2:
        // The reserved bit is added on reading and not stored, so an empty port without changes
        // reads 0x0080. Offset 0x12 gives index 1.
        return u->ports[(offset - UHCI_PORTSC1) / 2].sc | STANDIN_UHCI_PORT_RSVD1;
    default:
        return 0;
    }
}

static void uhci_write16(StandinUhci *u, uint64_t offset, uint16_t value)
{
    switch (offset) {
    case UHCI_USBCMD:
        uhci_write_cmd(u, value);
        break;
    case UHCI_USBSTS:
        u->sts &= (uint16_t) ~(value & STS_W1C);
        break;
    case UHCI_USBINTR:
        u->intr = value & INTR_WRITABLE;
        break;
    case UHCI_FRNUM:
        u->frnum = value & FRNUM_WRITABLE;
        break;
    case UHCI_FRBASEADD_LO:
        // Only bits 12 to 15 of the low half are kept, which holds the base to a 4 KiB boundary:
        // writing 0x1234 stores 0x1000.
        u->flbaseadd = (u->flbaseadd & 0xFFFF0000u) | (value & FRBASEADD_WRITABLE & 0xFFFF);
        break;
    case UHCI_FRBASEADD_HI:
        u->flbaseadd = (u->flbaseadd & 0xFFFF) | (uint32_t)value << 16;
        break;
    case UHCI_SOFMOD:
        u->sofmod = value & SOFMOD_WRITABLE;
        break;
    case UHCI_PORTSC1:
    case UHCI_PORTSC2:
        uhci_write_port(&u->ports[(offset - UHCI_PORTSC1) / 2], value);
        break;
    default:
        break;
    }
}

uint64_t standin_uhci_read(StandinUhci *u, uint64_t offset, unsigned size)
{
    switch (size) {
    case 1:
        // A byte comes out of the 16-bit register around it: offset 0x11 reads the register at
        // 0x10 and returns its upper half.
        return (uint8_t)(uhci_read16(u, offset & ~UINT64_C(1)) >> (8 * (offset & 1)));
    case 2:
        return uhci_read16(u, offset);
    default:
        return uhci_read16(u, offset) | (uint32_t)uhci_read16(u, offset + 2) << 16;
    }
}

void standin_uhci_write(StandinUhci *u, uint64_t offset, uint64_t value, unsigned size)
{
    switch (size) {
    case 1:
        if (offset == UHCI_SOFMOD) {
            uhci_write16(u, offset, (uint8_t)value);
        }
        break;
    case 2:
        uhci_write16(u, offset, (uint16_t)value);
        break;
    default:
        // The lower register goes first, which matters at offset 0: writing 0x00200000 to a
        // running controller stops it and sets the halted bit, then the status half clears that
        // bit again.
        uhci_write16(u, offset, (uint16_t)value);
        uhci_write16(u, offset + 2, (uint16_t)(value >> 16));
        break;
    }
}

/* ---- The PCI function ------------------------------------------------ */

static uint64_t uhci_pci_bar_read(StandinPciFunction *fn, int bar, uint64_t offset,
                                  unsigned size)
{
    return bar == STANDIN_UHCI_BAR ? standin_uhci_read((StandinUhci *)fn->opaque, offset, size)
                                   : 0;
}

static void uhci_pci_bar_write(StandinPciFunction *fn, int bar, uint64_t offset, uint64_t value,
                               unsigned size)
{
    if (bar == STANDIN_UHCI_BAR) {
        standin_uhci_write((StandinUhci *)fn->opaque, offset, value, size);
    }
}

// The address of this table also marks a PCI function as a UHCI controller; standin_uhci_find_bus
// compares against it.
static const StandinPciFunctionOps uhci_pci_ops = {
    .bar_read = uhci_pci_bar_read,
    .bar_write = uhci_pci_bar_write,
};

StandinObject *standin_uhci_create(StandinMachine *m, const char *path, GHashTable *props,
                                   Error **errp)
{
    static const char *const keys[] = {"id", "bus", "addr", nullptr};
    StandinPciBus *bus;
    uint8_t devfn;
    // Keys and placement are checked before the object is added, so a refused device leaves no
    // object at its path.
    if (!standin_check_keys(STANDIN_UHCI_DRIVER, props, keys, errp) ||
        !standin_pci_placement(m, props, &bus, &devfn, errp)) {
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    // A failure here aborts the program instead of reaching errp, since the placement has already
    // been accepted.
    StandinPciFunction *fn = standin_pci_function_new(m, bus, devfn, obj, false, &error_abort);
    StandinUhci *u = (StandinUhci *)standin_device_state_new(m, sizeof(StandinUhci));
    standin_uhci_init(u);
    fn->ops = &uhci_pci_ops;
    fn->opaque = u;
    standin_pci_set_ids(fn, UHCI_PCI_VENDOR, UHCI_PCI_DEVICE, UHCI_PCI_CLASS);
    fn->config[UHCI_PCI_SBRN] = UHCI_PCI_SBRN_USB10;
    standin_pci_set_bar(fn, STANDIN_UHCI_BAR, STANDIN_PCI_BAR_IO, false,
                        STANDIN_UHCI_REGS_SIZE);
    standin_pci_hide_capabilities(fn);
    return obj;
}

StandinUhci *standin_uhci_find_bus(StandinMachine *m, const char *bus)
{
    if (!bus || !g_str_has_suffix(bus, ".0")) {
        return nullptr;
    }
    g_autofree char *id = g_strndup(bus, strlen(bus) - 2);
    g_autofree char *path = g_strdup_printf(STANDIN_PERIPHERAL_FORMAT, id);
    StandinObject *obj = standin_object_find(m, path);
    StandinPciFunction *fn = obj ? standin_pci_function_of(m, obj) : nullptr;
    // The ops comparison must come before the cast: other PCI functions keep a different structure
    // in opaque. A bus "usb0.0" leads to the device "usb0"; a missing object or another kind of
    // device gives null.
    return fn && fn->ops == &uhci_pci_ops ? (StandinUhci *)fn->opaque : nullptr;
}
