/*
 * The PCI bus model: configuration space with write masks, routing of
 * configuration cycles through bridges, BAR decoding in the host's
 * windows, and MSI-X. Every record lives as long as the machine (device
 * state), so a function taken off its bus stays valid for whoever still
 * holds it.
 */
#include "standin/hw/pci.h"

#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/migration.h"
#include "standin/options-messages.h"
#include "util/cutils.h"
#include "util/macros.h"

// Serves guest accesses to a PCI bus tree along two paths: configuration cycles look a function up
// by bus number and devfn, while window accesses search the tree for a BAR that holds the address.
// Decoding is not cached. Bus numbers, BAR bases, enable bits and MSI-X control are read from the
// config bytes on each access, so a config write or a loaded state counts from the next access on.
// Writes to the MSI-X table or control register end in a flush that sends the vectors they made
// deliverable. Set-up needs the host first, then a function on one of its buses, then that
// function's IDs, BARs and capabilities.
typedef struct StandinPciWindow {
    StandinPciHost *host;
    bool io;
    uint64_t pci_base;
} StandinPciWindow;

static uint64_t standin_pci_width_ones(unsigned size)
{
    // Eight bytes are a case of their own because shifting a 64-bit value by 64 is undefined. Size
    // 2 gives 0xffff.
    return size >= 8 ? UINT64_MAX : (UINT64_C(1) << (8 * size)) - 1;
}

static uint64_t standin_pci_get(const uint8_t *p, unsigned size)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        // Registers are little-endian whatever the build host is, so values are put together byte
        // by byte; this also allows unaligned offsets.
        value |= (uint64_t)p[i] << (8 * i);
    }
    return value;
}

static void standin_pci_put(uint8_t *p, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        p[i] = value >> (8 * i);
    }
}

uint16_t standin_pci_get_word(const StandinPciFunction *fn, uint32_t offset)
{
    return standin_pci_get(fn->config + offset, 2);
}

uint32_t standin_pci_get_long(const StandinPciFunction *fn, uint32_t offset)
{
    return standin_pci_get(fn->config + offset, 4);
}

// Fields not set here, such as the root bus's function slots, are read later as empty, so the code
// counts on the new state being zeroed.
StandinPciHost *standin_pci_host_new(StandinMachine *m, unsigned config_size)
{
    StandinPciHost *host = (StandinPciHost *)standin_device_state_new(m, sizeof(*host));
    host->machine = m;
    host->root.host = host;
    host->config_size = config_size;
    m->pci = host;
    return host;
}

/* The bus that numbers nr below bus, through the bridge whose range holds it. */
static StandinPciBus *standin_pci_route(StandinPciBus *bus, uint8_t nr)
{
    for (StandinPciFunction *fn : bus->functions) {
        if (!fn || !fn->secondary) {
            continue;
        }
        // The range is read from the bridge's live registers, so renumbering by the guest reroutes
        // at once. With secondary 1 and subordinate 4, bus 1 is the bridge's own secondary and bus
        // 3 is looked for further down, among the bridges on bus 1.
        uint8_t secondary = fn->config[STANDIN_PCI_SECONDARY_BUS];
        uint8_t subordinate = fn->config[STANDIN_PCI_SUBORDINATE_BUS];
        if (nr < secondary || nr > subordinate) {
            continue;
        }
        // The first bridge whose range holds nr decides: if nothing below it has that number the
        // result is null, and later bridges on this bus are not tried.
        return nr == secondary ? fn->secondary : standin_pci_route(fn->secondary, nr);
    }
    return nullptr;
}

static StandinPciFunction *standin_pci_find(StandinPciHost *host, uint8_t nr, uint8_t devfn)
{
    // Bus 0 must not go through the routing, as a bridge that still has secondary and subordinate
    // 0 would claim it. The devfn needs no bound check: a uint8_t cannot exceed the 256 slots of
    // the array.
    StandinPciBus *bus = nr == 0 ? &host->root : standin_pci_route(&host->root, nr);
    return bus ? bus->functions[devfn] : nullptr;
}

/* Function 0 announces the other functions of its slot. */
static bool standin_pci_multi_function(const StandinPciFunction *fn)
{
    // Clearing the low three bits gives function 0 of the slot, so devfn 0x18 leads to checks of
    // 0x19 to 0x1f.
    uint8_t slot = fn->devfn & ~7;
    for (int f = 1; f < 8; f++) {
        if (fn->bus->functions[slot | f]) {
            return true;
        }
    }
    return false;
}

static uint8_t standin_pci_config_byte(const StandinPciFunction *fn, uint32_t offset)
{
    uint8_t value = fn->config[offset];
    // The multi-function bit is worked out on each read and never stored in config. It therefore
    // follows functions that come and go, and the header type compared when a state is loaded does
    // not depend on the neighbours.
    if (offset == STANDIN_PCI_HEADER_TYPE && (fn->devfn & 7) == 0 &&
        standin_pci_multi_function(fn)) {
        value |= STANDIN_PCI_HEADER_MULTI_FUNCTION;
    }
    return value;
}

uint32_t standin_pci_config_read(StandinPciHost *host, uint8_t bus, uint8_t devfn,
                                 uint32_t offset, unsigned size)
{
    StandinPciFunction *fn = standin_pci_find(host, bus, devfn);
    // The hook must run before the loop below, which picks up the bytes it refreshed. It is not
    // called for an access that starts beyond what the host reaches.
    if (fn && fn->ops && fn->ops->config_before_read && offset < host->config_size) {
        fn->ops->config_before_read(fn, offset, size);
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        uint32_t at = offset + i;
        // Each byte is decided separately. With a 256-byte host, a 4-byte read at 0xfe returns two
        // config bytes in the low half and 0xffff in the high half.
        uint8_t byte = fn && at < host->config_size ? standin_pci_config_byte(fn, at) : 0xff;
        value |= (uint32_t)byte << (8 * i);
    }
    return value;
}

static bool standin_pci_overlaps(uint32_t offset, unsigned size, uint32_t start, uint32_t len)
{
    // Both ranges are half open, so ranges that merely touch do not overlap. A 4-byte write at a
    // capability's start covers the control word at +2, while a 2-byte write there does not.
    return offset < start + len && start < offset + size;
}

static bool standin_pci_entry_masked(const StandinPciFunction *fn, uint16_t vector)
{
    return fn->msix.table[vector * STANDIN_PCI_MSIX_ENTRY_SIZE + STANDIN_PCI_MSIX_ENTRY_CTRL] &
           STANDIN_PCI_MSIX_ENTRY_MASKED;
}

static void standin_pci_set_pending(StandinPciFunction *fn, uint16_t vector, bool pending)
{
    // Vector 10 is bit 2 of byte 1, the layout the guest sees when it reads the pending-bit array.
    uint8_t bit = 1 << (vector % 8);
    if (pending) {
        fn->msix.pending[vector / 8] |= bit;
    } else {
        fn->msix.pending[vector / 8] &= ~bit;
    }
}

static bool standin_pci_is_pending(const StandinPciFunction *fn, uint16_t vector)
{
    return fn->msix.pending[vector / 8] & (1 << (vector % 8));
}

static uint16_t standin_pci_msix_control(const StandinPciFunction *fn)
{
    // Meaningful only while msix.entries is not 0. Without MSI-X, cap is 0 and this would read the
    // word at offset 2, the device ID, so callers check entries first or loop over it later.
    return standin_pci_get_word(fn, fn->msix.cap + STANDIN_PCI_MSIX_FLAGS);
}

/* Writes the vector's message, or keeps it pending while the function may not write. */
static void standin_pci_msix_send(StandinPciFunction *fn, uint16_t vector)
{
    if (!(standin_pci_get_word(fn, STANDIN_PCI_COMMAND) & STANDIN_PCI_COMMAND_MASTER)) {
        standin_pci_set_pending(fn, vector, true);
        return;
    }
    // An entry holds the 64-bit address at 0, the data at 8 and the control word at 12.
    const uint8_t *entry = fn->msix.table + vector * STANDIN_PCI_MSIX_ENTRY_SIZE;
    uint64_t addr = standin_pci_get(entry, 8);
    uint32_t data = standin_pci_get(entry + 8, 4);
    // The bit is cleared even if the address then fails the range check; that message is dropped
    // and is not tried again.
    standin_pci_set_pending(fn, vector, false);
    if (standin_range_valid(addr, 4)) {
        standin_mem_write(fn->bus->host->machine, addr, data, 4);
    }
}

/* Sends what became deliverable: pending vectors that are no longer masked. */
static void standin_pci_msix_flush(StandinPciFunction *fn)
{
    // Enable and function mask are checked once for the whole pass, the entry masks per vector.
    // Callers may run this after any write to the table or control register, since it does nothing
    // when no pending vector can go out.
    uint16_t control = standin_pci_msix_control(fn);
    if (!(control & STANDIN_PCI_MSIX_ENABLE) || (control & STANDIN_PCI_MSIX_MASKALL)) {
        return;
    }
    for (uint16_t v = 0; v < fn->msix.entries; v++) {
        if (standin_pci_is_pending(fn, v) && !standin_pci_entry_masked(fn, v)) {
            standin_pci_msix_send(fn, v);
        }
    }
}

void standin_pci_msix_notify(StandinPciFunction *fn, uint16_t vector)
{
    // The range check comes first because it also covers functions without MSI-X, where entries is
    // 0 and neither the table nor cap may be used. A vector raised while MSI-X is disabled is
    // lost, not kept pending.
    if (vector >= fn->msix.entries ||
        !(standin_pci_msix_control(fn) & STANDIN_PCI_MSIX_ENABLE)) {
        return;
    }
    if ((standin_pci_msix_control(fn) & STANDIN_PCI_MSIX_MASKALL) ||
        standin_pci_entry_masked(fn, vector)) {
        standin_pci_set_pending(fn, vector, true);
        return;
    }
    standin_pci_msix_send(fn, vector);
}

void standin_pci_config_write(StandinPciHost *host, uint8_t bus, uint8_t devfn, uint32_t offset,
                              uint32_t value, unsigned size)
{
    StandinPciFunction *fn = standin_pci_find(host, bus, devfn);
    if (!fn) {
        return;
    }
    for (unsigned i = 0; i < size && offset + i < host->config_size; i++) {
        uint8_t mask = fn->wmask[offset + i];
        uint8_t byte = value >> (8 * i);
        // Bits outside the mask keep their old value. Writing 0xff to the command register's low
        // byte, whose mask is 0x07, changes the three enable bits and leaves the other five alone.
        fn->config[offset + i] = (fn->config[offset + i] & ~mask) | (byte & mask);
    }
    // This runs after all bytes are stored, so the flush sees the complete new control word.
    // Setting enable or clearing the function mask can release vectors that were waiting.
    if (fn->msix.entries &&
        standin_pci_overlaps(offset, size, fn->msix.cap + STANDIN_PCI_MSIX_FLAGS, 2)) {
        standin_pci_msix_flush(fn);
    }
    if (fn->ops && fn->ops->config_after_write && offset < host->config_size) {
        fn->ops->config_after_write(fn, offset, size);
    }
}

/* ---- BARs and the windows ------------------------------------------- */

static uint32_t standin_pci_bar_reg(int bar)
{
    return STANDIN_PCI_BAR0 + 4 * bar;
}

// For a 64-bit BAR the next register supplies the upper half. The low bits carry the BAR's kind
// and are cleared, two for I/O and four for memory. An unused BAR falls into the default case; its
// result means nothing until standin_pci_bar_decodes has accepted the BAR.
static uint64_t standin_pci_bar_addr(const StandinPciFunction *fn, int bar)
{
    uint32_t low = standin_pci_get_long(fn, standin_pci_bar_reg(bar));
    switch (fn->bars[bar].kind) {
    case STANDIN_PCI_BAR_IO:
        return low & ~UINT32_C(3);
    case STANDIN_PCI_BAR_MEM64:
        return (low & ~UINT64_C(0xf)) |
               (uint64_t)standin_pci_get_long(fn, standin_pci_bar_reg(bar + 1)) << 32;
    default:
        return low & ~UINT32_C(0xf);
    }
}

static bool standin_pci_bar_decodes(const StandinPciFunction *fn, int bar, bool io)
{
    StandinPciBarKind kind = fn->bars[bar].kind;
    // An I/O access matches only an I/O BAR and a memory access only a memory BAR. The upper
    // register of a 64-bit BAR has kind NONE in its own slot and so never decodes by itself.
    if (kind == STANDIN_PCI_BAR_NONE || (kind == STANDIN_PCI_BAR_IO) != io) {
        return false;
    }
    uint16_t command = standin_pci_get_word(fn, STANDIN_PCI_COMMAND);
    return command & (io ? STANDIN_PCI_COMMAND_IO : STANDIN_PCI_COMMAND_MEMORY);
}

static uint32_t standin_pci_pba_size(const StandinPciFunction *fn)
{
    // The pending bits fill whole 64-bit words: 1 to 64 entries take 8 bytes, 65 take 16.
    return ROUND_UP(fn->msix.entries, 64) / 8;
}

static void standin_pci_msix_table_access(StandinPciFunction *fn, uint64_t offset,
                                          uint64_t *value, unsigned size, bool write)
{
    // The access may start anywhere and span fields or entries, so each byte is placed by its
    // offset. Byte 44 is 44 % 16 = 12, the control byte of vector 2. Bytes past the table's end
    // are ignored on write and leave their part of the value 0 on read.
    uint32_t table_size = fn->msix.entries * STANDIN_PCI_MSIX_ENTRY_SIZE;
    for (unsigned i = 0; i < size && offset + i < table_size; i++) {
        uint64_t at = offset + i;
        unsigned field = at % STANDIN_PCI_MSIX_ENTRY_SIZE;
        // Read bytes are ORed in, so the caller must pass a value of 0, as standin_pci_window_read
        // does.
        if (!write) {
            *value |= (uint64_t)fn->msix.table[at] << (8 * i);
            continue;
        }
        uint8_t byte = *value >> (8 * i);
        if (field < STANDIN_PCI_MSIX_ENTRY_CTRL) {
            fn->msix.table[at] = byte;
        } else if (field == STANDIN_PCI_MSIX_ENTRY_CTRL) {
            /* Only the mask bit is there; the reserved bits read 0. */
            fn->msix.table[at] = byte & STANDIN_PCI_MSIX_ENTRY_MASKED;
        }
    }
    // The flush waits until the whole access is stored. An 8-byte write at entry offset 8 sets the
    // data and the mask bit together, and a pending message then goes out with the new data.
    if (write) {
        standin_pci_msix_flush(fn);
    }
}

static void standin_pci_msix_pba_read(StandinPciFunction *fn, uint64_t offset, uint64_t *value,
                                      unsigned size)
{
    for (unsigned i = 0; i < size && offset + i < standin_pci_pba_size(fn); i++) {
        *value |= (uint64_t)fn->msix.pending[offset + i] << (8 * i);
    }
}

static void standin_pci_bar_access(StandinPciFunction *fn, int bar, uint64_t offset,
                                   uint64_t *value, unsigned size, bool write)
{
    // MSI-X structures take precedence over the device's own registers in the same BAR, and the
    // start offset alone decides who gets the access. Comparing before subtracting keeps the
    // unsigned difference from wrapping.
    StandinPciMsix *msix = &fn->msix;
    if (msix->entries && bar == msix->table_bar && offset >= msix->table_offset &&
        offset - msix->table_offset < msix->entries * STANDIN_PCI_MSIX_ENTRY_SIZE) {
        standin_pci_msix_table_access(fn, offset - msix->table_offset, value, size, write);
        return;
    }
    if (msix->entries && bar == msix->pba_bar && offset >= msix->pba_offset &&
        offset - msix->pba_offset < standin_pci_pba_size(fn)) {
        // The pending bits belong to the device side, so a guest write to them is swallowed here
        // and does not reach bar_write.
        if (!write) {
            standin_pci_msix_pba_read(fn, offset - msix->pba_offset, value, size);
        }
        return;
    }
    // A missing handler still counts as an answer: the write vanishes, and the read keeps the 0 it
    // started with and does not become all ones.
    if (write) {
        if (fn->ops && fn->ops->bar_write) {
            fn->ops->bar_write(fn, bar, offset, *value, size);
        }
    } else if (fn->ops && fn->ops->bar_read) {
        *value = fn->ops->bar_read(fn, bar, offset, size);
    }
}

/* Finds the BAR that decodes addr on bus or behind its bridges; false for none. */
static bool standin_pci_bus_access(StandinPciBus *bus, bool io, uint64_t addr, uint64_t *value,
                                   unsigned size, bool write)
{
    for (StandinPciFunction *fn : bus->functions) {
        if (!fn) {
            continue;
        }
        // The search goes in devfn order, with a function's own BARs before the bus behind it, and
        // stops at the first match, so one function answers when BARs overlap. A BAR at 0xfe000000
        // of size 0x1000 sees address 0xfe000010 as offset 0x10.
        for (int bar = 0; bar < STANDIN_PCI_BARS; bar++) {
            uint64_t base = standin_pci_bar_addr(fn, bar);
            if (standin_pci_bar_decodes(fn, bar, io) && addr >= base &&
                addr - base < fn->bars[bar].size) {
                standin_pci_bar_access(fn, bar, addr - base, value, size, write);
                return true;
            }
        }
        // Neither the bridge's command register nor its bus numbers are consulted on the way down;
        // only the command register of the function that owns the BAR counts.
        if (fn->secondary &&
            standin_pci_bus_access(fn->secondary, io, addr, value, size, write)) {
            return true;
        }
    }
    return false;
}

static uint64_t standin_pci_window_read(void *opaque, uint64_t offset, unsigned size)
{
    StandinPciWindow *w = (StandinPciWindow *)opaque;
    uint64_t value = 0;
    if (!standin_pci_bus_access(&w->host->root, w->io, w->pci_base + offset, &value, size,
                                false)) {
        return standin_pci_width_ones(size);
    }
    return value;
}

static void standin_pci_window_write(void *opaque, uint64_t offset, uint64_t value,
                                     unsigned size)
{
    StandinPciWindow *w = (StandinPciWindow *)opaque;
    // The result is ignored: a write that no BAR claims is dropped.
    standin_pci_bus_access(&w->host->root, w->io, w->pci_base + offset, &value, size, true);
}

static const StandinIoOps standin_pci_window_ops = {
    .read = standin_pci_window_read,
    .write = standin_pci_window_write,
};

// io names the PCI space and cpu_ports the CPU space, and they are independent, so PCI I/O can be
// reached through CPU memory addresses.
void standin_pci_map_window(StandinPciHost *host, bool io, bool cpu_ports, uint64_t cpu_base,
                            uint64_t pci_base, uint64_t size)
{
    StandinMachine *m = host->machine;
    // The mapping hands this record back to the window callbacks on each access, so it has to
    // outlive this call and is allocated as device state.
    StandinPciWindow *w = (StandinPciWindow *)standin_device_state_new(m, sizeof(*w));
    w->host = host;
    w->io = io;
    w->pci_base = pci_base;
    if (cpu_ports) {
        standin_port_map(m, cpu_base, size, &standin_pci_window_ops, w);
    } else {
        standin_mmio_map(m, cpu_base, size, &standin_pci_window_ops, w);
    }
}

/* ---- Functions ----------------------------------------------------- */

StandinPciFunction *standin_pci_function_of(StandinMachine *m, StandinObject *obj)
{
    if (!m->pci) {
        return nullptr;
    }
    GPtrArray *buses = g_ptr_array_new();
    g_ptr_array_add(buses, &m->pci->root);
    StandinPciFunction *found = nullptr;
    // A breadth-first walk: buses grows while the loop runs, as each bridge met adds its secondary
    // bus. Only functions still on a bus are found, so a removed one, or one behind a removed
    // bridge, gives null.
    for (guint i = 0; i < buses->len && !found; i++) {
        StandinPciBus *bus = (StandinPciBus *)g_ptr_array_index(buses, i);
        for (StandinPciFunction *fn : bus->functions) {
            if (fn && fn->obj == obj) {
                found = fn;
            } else if (fn && fn->secondary) {
                g_ptr_array_add(buses, fn->secondary);
            }
        }
    }
    g_ptr_array_free(buses, true);
    return found;
}

bool standin_pci_prop_number(GHashTable *props, const char *key, uint64_t max, uint64_t dflt,
                             uint64_t *value, Error **errp)
{
    const char *text = (const char *)g_hash_table_lookup(props, key);
    *value = dflt;
    // Only a given text is checked against max; the default is taken as it is. After a failure
    // value may hold the rejected number, so callers must not use it.
    if (text && (yova_strtou64(text, nullptr, 0, value) < 0 || *value > max)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, key, text);
        return false;
    }
    return true;
}

/* "SS.F" or "SS", hexadecimal. */
static bool standin_pci_parse_addr(const char *text, uint8_t *devfn)
{
    uint64_t slot, function = 0;
    const char *end;
    // "1f.7" gives slot 31 and function 7, devfn 0xff; "10" is slot 16, function 0, devfn 0x80.
    // Anything left over after the number is an error.
    if (yova_strtou64(text, &end, 16, &slot) < 0 || slot >= STANDIN_PCI_SLOTS) {
        return false;
    }
    if (*end == '.') {
        const char *fend;
        if (yova_strtou64(end + 1, &fend, 16, &function) < 0 || function > 7 || *fend) {
            return false;
        }
    } else if (*end) {
        return false;
    }
    *devfn = slot << 3 | function;
    return true;
}

// This only chooses a place and reserves nothing; standin_pci_function_new takes the slot and
// checks again that it is free. On failure bus may already have been set.
bool standin_pci_placement(StandinMachine *m, GHashTable *props, StandinPciBus **bus,
                           uint8_t *devfn, Error **errp)
{
    if (!m->pci) {
        error_setg(errp, STANDIN_MSG_PCI_NO_BUS);
        return false;
    }
    *bus = &m->pci->root;
    const char *bus_id = (const char *)g_hash_table_lookup(props, "bus");
    if (bus_id) {
        g_autofree char *path = g_strdup_printf(STANDIN_PERIPHERAL_FORMAT, bus_id);
        StandinObject *obj = standin_object_find(m, path);
        StandinPciFunction *bridge = obj ? standin_pci_function_of(m, obj) : nullptr;
        if (!bridge || !bridge->secondary) {
            error_setg(errp, STANDIN_MSG_PCI_NOT_BRIDGE, bus_id);
            return false;
        }
        *bus = bridge->secondary;
    }
    const char *addr = (const char *)g_hash_table_lookup(props, "addr");
    if (addr) {
        if (!standin_pci_parse_addr(addr, devfn)) {
            error_setg(errp, STANDIN_MSG_BAD_VALUE, "addr", addr);
            return false;
        }
        // With an explicit address only that one function must be free, which is how several
        // functions come to share a slot.
        if ((*bus)->functions[*devfn]) {
            error_setg(errp, STANDIN_MSG_PCI_ADDR_TAKEN, *devfn >> 3, *devfn & 7);
            return false;
        }
        return true;
    }
    // Without an address the device gets function 0 of the first slot with all eight functions
    // free. A slot where only function 1 is in use is passed over.
    for (int slot = 0; slot < STANDIN_PCI_SLOTS; slot++) {
        bool free = true;
        for (int f = 0; f < 8; f++) {
            free = free && !(*bus)->functions[slot << 3 | f];
        }
        if (free) {
            *devfn = slot << 3;
            return true;
        }
    }
    error_setg(errp, STANDIN_MSG_PCI_BUS_FULL);
    return false;
}

/* ---- Saved state --------------------------------------------------- */

/*
 * A function's state is its configuration space (BARs and the command
 * register among it) and its MSI-X table and pending bits; the device model
 * behind it saves its own registers apart.
 */
static size_t standin_pci_state_size(void *opaque)
{
    StandinPciFunction *fn = (StandinPciFunction *)opaque;
    // This must match what standin_pci_state_save appends. With 4 entries it is 1 + 4096 + 64 + 8
    // = 4169 bytes.
    size_t msix = fn->msix.entries ? fn->msix.entries * STANDIN_PCI_MSIX_ENTRY_SIZE +
                                         standin_pci_pba_size(fn)
                                   : 0;
    return 1 + STANDIN_PCIE_CONFIG_SIZE + msix;
}

static void standin_pci_state_save(void *opaque, GByteArray *out)
{
    StandinPciFunction *fn = (StandinPciFunction *)opaque;
    // The order is devfn, config, table, pending bits; the check and load callbacks find each part
    // by position, so a change here needs the same change there. All 4 KiB of config are saved,
    // even if the host reaches only 256 bytes.
    standin_put_u8(out, fn->devfn);
    g_byte_array_append(out, fn->config, STANDIN_PCIE_CONFIG_SIZE);
    if (fn->msix.entries) {
        g_byte_array_append(out, fn->msix.table,
                            fn->msix.entries * STANDIN_PCI_MSIX_ENTRY_SIZE);
        g_byte_array_append(out, fn->msix.pending, standin_pci_pba_size(fn));
    }
}

/* The same function: its slot, identity and header type. */
static bool standin_pci_state_check(void *opaque, const uint8_t *data, size_t, Error **errp)
{
    StandinPciFunction *fn = (StandinPciFunction *)opaque;
    const uint8_t *config = data + 1;
    // Offset and length pairs. The 4 bytes at the vendor ID take in the device ID as well.
    static const uint32_t fixed[][2] = {
        {STANDIN_PCI_VENDOR_ID, 4},
        {STANDIN_PCI_CLASS_DEVICE, 2},
        {STANDIN_PCI_HEADER_TYPE, 1},
    };
    bool same = data[0] == fn->devfn;
    for (const auto &f : fixed) {
        same = same && memcmp(config + f[0], fn->config + f[0], f[1]) == 0;
    }
    if (!same) {
        error_setg(errp, STANDIN_MSG_PCI_STATE_MISMATCH, fn->obj ? fn->obj->path : "");
    }
    return same;
}

// The bytes are copied past the write mask, and neither the config hooks nor the MSI-X flush run,
// so loading sends no message by itself. The write mask, BAR kinds and sizes and the entry count
// are not in the state; they must come from building the same function first.
static void standin_pci_state_load(void *opaque, const uint8_t *data, size_t)
{
    StandinPciFunction *fn = (StandinPciFunction *)opaque;
    const uint8_t *p = data + 1;
    memcpy(fn->config, p, STANDIN_PCIE_CONFIG_SIZE);
    p += STANDIN_PCIE_CONFIG_SIZE;
    if (fn->msix.entries) {
        memcpy(fn->msix.table, p, fn->msix.entries * STANDIN_PCI_MSIX_ENTRY_SIZE);
        p += fn->msix.entries * STANDIN_PCI_MSIX_ENTRY_SIZE;
        memcpy(fn->msix.pending, p, standin_pci_pba_size(fn));
    }
}

static const StandinSectionOps standin_pci_state_ops = {
    .type = "pci-function",
    .size = standin_pci_state_size,
    .save = standin_pci_state_save,
    .check = standin_pci_state_check,
    .load = standin_pci_state_load,
};

StandinPciFunction *standin_pci_function_new(StandinMachine *m, StandinPciBus *bus,
                                             uint8_t devfn, StandinObject *obj, bool bridge,
                                             Error **errp)
{
    // Checked before anything is allocated or registered, so a refused call leaves the bus as it
    // was.
    if (bus->functions[devfn]) {
        error_setg(errp, STANDIN_MSG_PCI_ADDR_TAKEN, devfn >> 3, devfn & 7);
        return nullptr;
    }
    StandinPciFunction *fn = (StandinPciFunction *)standin_device_state_new(m, sizeof(*fn));
    fn->bus = bus;
    fn->devfn = devfn;
    fn->obj = obj;
    // Capabilities start right after the 64-byte standard header.
    fn->next_cap = 0x40;
    fn->wmask[STANDIN_PCI_COMMAND] =
        STANDIN_PCI_COMMAND_IO | STANDIN_PCI_COMMAND_MEMORY | STANDIN_PCI_COMMAND_MASTER;
    if (bridge) {
        fn->config[STANDIN_PCI_HEADER_TYPE] = STANDIN_PCI_HEADER_TYPE_BRIDGE;
        // These bytes are at 0x18 to 0x1a, where BAR 2 would be in a type 0 header, so a bridge
        // has only BARs 0 and 1 to use.
        fn->wmask[STANDIN_PCI_PRIMARY_BUS] = 0xff;
        fn->wmask[STANDIN_PCI_SECONDARY_BUS] = 0xff;
        fn->wmask[STANDIN_PCI_SUBORDINATE_BUS] = 0xff;
        fn->secondary = (StandinPciBus *)standin_device_state_new(m, sizeof(StandinPciBus));
        fn->secondary->host = bus->host;
        fn->secondary->bridge = fn;
    }
    // From here on the function answers accesses. Its ops are still unset, which is why each use
    // of them tests for null.
    bus->functions[devfn] = fn;
    standin_section_register(m, obj ? obj->path : "", nullptr, &standin_pci_state_ops, fn);
    return fn;
}

void standin_pci_function_remove(StandinPciFunction *fn)
{
    // Comparing the slot with fn makes a second call harmless, and it protects a newer function
    // that has taken the same devfn. Functions behind a bridge become unreachable because every
    // lookup passes through the bridge.
    if (fn->bus && fn->bus->functions[fn->devfn] == fn) {
        fn->bus->functions[fn->devfn] = nullptr;
        standin_section_unregister(fn->bus->host->machine, fn);
    }
}

void standin_pci_set_ids(StandinPciFunction *fn, uint16_t vendor, uint16_t device,
                         uint16_t class_code)
{
    // Written straight into config with no write mask set, so the guest can read but not change
    // the IDs. Class code 0x0604 puts 0x04 at 0x0a and 0x06 at 0x0b.
    standin_pci_put(fn->config + STANDIN_PCI_VENDOR_ID, vendor, 2);
    standin_pci_put(fn->config + STANDIN_PCI_DEVICE_ID, device, 2);
    standin_pci_put(fn->config + STANDIN_PCI_CLASS_DEVICE, class_code, 2);
}

void standin_pci_set_subsystem(StandinPciFunction *fn, uint16_t vendor, uint16_t id)
{
    standin_pci_put(fn->config + STANDIN_PCI_SUBSYSTEM_VENDOR_ID, vendor, 2);
    standin_pci_put(fn->config + STANDIN_PCI_SUBSYSTEM_ID, id, 2);
}

/* The low bits are the BAR's kind; the address bits above its size take writes. */
void standin_pci_set_bar(StandinPciFunction *fn, int bar, StandinPciBarKind kind,
                         bool prefetchable, uint64_t size)
{
    uint32_t reg = standin_pci_bar_reg(bar);
    // Relies on size being a power of two. For 0x1000 the low mask is 0xfffff000, so a guest that
    // writes all ones reads back 0xfffff000 plus the kind bits and can work out the size.
    uint64_t mask = ~(size - 1);
    uint32_t flags;
    if (kind == STANDIN_PCI_BAR_IO) {
        flags = 0x1;
        mask &= ~UINT64_C(0x3);
    } else {
        flags = (kind == STANDIN_PCI_BAR_MEM64 ? 0x4 : 0) | (prefetchable ? 0x8 : 0);
        mask &= ~UINT64_C(0xf);
    }
    fn->bars[bar] = StandinPciBar{.kind = kind, .prefetchable = prefetchable, .size = size};
    // This also resets the address to 0, so BARs are set up before the guest assigns addresses.
    standin_pci_put(fn->config + reg, flags, 4);
    standin_pci_put(fn->wmask + reg, mask, 4);
    // A 64-bit BAR uses the following register too, so bar may be at most 4 and bar + 1 must stay
    // unused. For 8 GiB the low mask is 0 and the high mask 0xfffffffe.
    if (kind == STANDIN_PCI_BAR_MEM64) {
        standin_pci_put(fn->wmask + reg + 4, mask >> 32, 4);
    }
}

uint8_t standin_pci_add_capability(StandinPciFunction *fn, uint8_t id, uint8_t len)
{
    uint8_t offset = fn->next_cap;
    // Links in the list are single bytes, so capabilities must fit in the first 256 bytes even
    // though config is larger.
    g_assert(offset + len <= STANDIN_PCI_CONFIG_SIZE);
    fn->config[offset] = id;
    fn->config[offset + 1] = 0;
    // Links the new entry from the previous one's next byte, or from the header pointer if it is
    // the first. After a 12-byte capability at 0x40, the next goes to 0x4c and config[0x41]
    // becomes 0x4c.
    fn->config[fn->last_cap ? fn->last_cap + 1 : STANDIN_PCI_CAPABILITY_LIST] = offset;
    fn->last_cap = offset;
    fn->next_cap = ROUND_UP(offset + len, 4);
    fn->config[STANDIN_PCI_STATUS] |= STANDIN_PCI_STATUS_CAP_LIST;
    return offset;
}

void standin_pci_hide_capabilities(StandinPciFunction *fn)
{
    // The capabilities stay in config and keep working at their offsets; only the way to discover
    // them goes. Call this after the last capability is added, since adding one sets the status
    // bit again.
    fn->config[STANDIN_PCI_CAPABILITY_LIST] = 0;
    fn->config[STANDIN_PCI_STATUS] &= ~STANDIN_PCI_STATUS_CAP_LIST;
}

void standin_pci_msix_init(StandinPciFunction *fn, uint16_t entries, int table_bar,
                           uint32_t table_offset, int pba_bar, uint32_t pba_offset)
{
    StandinMachine *m = fn->bus->host->machine;
    StandinPciMsix *msix = &fn->msix;
    msix->cap = standin_pci_add_capability(fn, STANDIN_PCI_CAP_ID_MSIX, 12);
    msix->entries = entries;
    msix->table_bar = table_bar;
    msix->table_offset = table_offset;
    msix->pba_bar = pba_bar;
    msix->pba_offset = pba_offset;
    // The table size field holds the count minus one, so 4 entries are stored as 3; entries must
    // be at least 1. Only the control word's high byte gets a write mask, 0xc0, which keeps the
    // size read-only.
    standin_pci_put(fn->config + msix->cap + STANDIN_PCI_MSIX_FLAGS, entries - 1, 2);
    fn->wmask[msix->cap + STANDIN_PCI_MSIX_FLAGS + 1] =
        (STANDIN_PCI_MSIX_ENABLE | STANDIN_PCI_MSIX_MASKALL) >> 8;
    // The low three bits carry the BAR index and the rest the offset, so both offsets must be
    // multiples of 8.
    standin_pci_put(fn->config + msix->cap + STANDIN_PCI_MSIX_TABLE, table_offset | table_bar,
                    4);
    standin_pci_put(fn->config + msix->cap + STANDIN_PCI_MSIX_PBA, pba_offset | pba_bar, 4);

    msix->table = (uint8_t *)standin_device_state_new(m, entries * STANDIN_PCI_MSIX_ENTRY_SIZE);
    for (uint16_t v = 0; v < entries; v++) {
        msix->table[v * STANDIN_PCI_MSIX_ENTRY_SIZE + STANDIN_PCI_MSIX_ENTRY_CTRL] =
            STANDIN_PCI_MSIX_ENTRY_MASKED;
    }
    // Sized from msix.entries, which therefore has to be set before this point.
    msix->pending = (uint8_t *)standin_device_state_new(m, standin_pci_pba_size(fn));
}
