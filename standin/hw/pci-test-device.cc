/*
 * A configurable PCI function for the guest drivers' tests,
 * "-device ytest-pci-device[,id=ID][,bus=BRIDGE][,addr=SS.F]" with:
 *
 *   vendor-id, device-id, class (base class and subclass, 16 bits),
 *   subsystem-vendor-id, subsystem-id: its identity (defaults 0x5954,
 *   0x0001, 0x00ff, 0, 0);
 *   bar0 ... bar5=KIND:SIZE: KIND is io, mem, mem-pf, mem64 or mem64-pf
 *   (a 64-bit BAR takes the next register as its upper half), SIZE a power
 *   of two, 4 to 256 bytes for I/O and from 16 bytes for memory; bar0 is
 *   mem:4096 unless given, "none" leaves a BAR out;
 *   msix=N (0 to 2048 entries) with msix-table-bar, msix-table-offset,
 *   msix-pba-bar and msix-pba-offset (defaults BAR 0 at 0x800 and 0xc00);
 *   vendor-caps=N: N vendor-specific capabilities of 8 bytes ahead of
 *   MSI-X; caps=off: the capability list reads as empty.
 *
 * Behind every BAR the first 64 bytes are scratch registers. BAR 0 also
 * has a 16-bit doorbell at 0x40: writing its high byte, alone or as part
 * of a wider write, raises the MSI-X vector the doorbell then holds. The
 * MSI-X structures take precedence where they overlap these registers.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"
#include "standin/migration.h"
#include "standin/options-messages.h"
#include "util/cutils.h"
#include "util/macros.h"

// The scratch area ends exactly where the doorbell begins, so one running byte offset moves from
// one to the other without a gap. The access handlers depend on this when an access crosses 0x40.
#define TESTDEV_REGS 0x40
#define TESTDEV_DOORBELL 0x40
#define TESTDEV_DEFAULT_VENDOR 0x5954
#define TESTDEV_DEFAULT_DEVICE 0x0001
#define TESTDEV_DEFAULT_CLASS 0x00ff
#define TESTDEV_VENDOR_CAP_LEN 8

// Guest-visible register state. The struct is registered as a single plain state section with its
// full size, so a change to its fields or their order also changes that section.
typedef struct StandinPciTestDevice {
    uint8_t regs[STANDIN_PCI_BARS][TESTDEV_REGS];
    // Low byte first. Holding two bytes instead of a uint16_t keeps the value independent of the
    // host's byte order and lets each half be written alone.
    uint8_t doorbell[2];
} StandinPciTestDevice;

// The parsed options, filled in completely before anything is added to the machine. The numbers
// are all uint64_t because standin_pci_prop_number stores its result through a pointer to that
// type.
typedef struct StandinTestDevConfig {
    uint64_t vendor, device, class_code, subsystem_vendor, subsystem;
    StandinPciBar bars[STANDIN_PCI_BARS];
    uint64_t msix, table_bar, table_offset, pba_bar, pba_offset;
    uint64_t vendor_caps;
    bool caps;
} StandinTestDevConfig;

static uint64_t standin_testdev_read(StandinPciFunction *fn, int bar, uint64_t offset,
                                     unsigned size)
{
    StandinPciTestDevice *dev = (StandinPciTestDevice *)fn->opaque;
    uint64_t value = 0;
    // Assembles the value little-endian, byte by byte, so an access may straddle two areas: 4
    // bytes at 0x3e of BAR 0 give scratch bytes 0x3e and 0x3f in bits 0 to 15 and the doorbell in
    // bits 16 to 31. Bytes that belong to neither area read as 0.
    for (unsigned i = 0; i < size; i++) {
        uint64_t at = offset + i;
        uint8_t byte = 0;
        if (at < TESTDEV_REGS) {
            byte = dev->regs[bar][at];
        } else if (bar == 0 && at - TESTDEV_DOORBELL < sizeof(dev->doorbell)) {
            byte = dev->doorbell[at - TESTDEV_DOORBELL];
        }
        value |= (uint64_t)byte << (8 * i);
    }
    return value;
}

static void standin_testdev_write(StandinPciFunction *fn, int bar, uint64_t offset,
                                  uint64_t value, unsigned size)
{
    StandinPciTestDevice *dev = (StandinPciTestDevice *)fn->opaque;
    // Only noted inside the loop and acted on after it, so that every byte of a wide write is
    // stored before the vector is raised.
    bool ring = false;
    for (unsigned i = 0; i < size; i++) {
        uint64_t at = offset + i;
        uint8_t byte = value >> (8 * i);
        if (at < TESTDEV_REGS) {
            dev->regs[bar][at] = byte;
        } else if (bar == 0 && at - TESTDEV_DOORBELL < sizeof(dev->doorbell)) {
            dev->doorbell[at - TESTDEV_DOORBELL] = byte;
            // Offset 0x41 alone triggers. A 16-bit write of 0x0003 at 0x40 stores 3 and 0 and
            // raises vector 3; a byte write to 0x40 just prepares the low half.
            ring = ring || at == TESTDEV_DOORBELL + 1;
        }
    }
    if (ring) {
        // The vector comes from the stored bytes, not from the written value, so a lone write to
        // 0x41 combines with the low byte left by an earlier write.
        standin_pci_msix_notify(fn, dev->doorbell[0] | dev->doorbell[1] << 8);
    }
}

static const StandinPciFunctionOps standin_testdev_ops = {
    .bar_read = standin_testdev_read,
    .bar_write = standin_testdev_write,
    .config_before_read = nullptr,
    .config_after_write = nullptr,
};

/* "KIND:SIZE" or "none". */
static bool standin_testdev_parse_bar(const char *key, const char *text, StandinPciBar *bar,
                                      Error **errp)
{
    static const struct {
        const char *name;
        StandinPciBarKind kind;
        bool prefetchable;
    } kinds[] = {
        {"io", STANDIN_PCI_BAR_IO, false},         {"mem", STANDIN_PCI_BAR_MEM32, false},
        {"mem-pf", STANDIN_PCI_BAR_MEM32, true},   {"mem64", STANDIN_PCI_BAR_MEM64, false},
        {"mem64-pf", STANDIN_PCI_BAR_MEM64, true},
    };
    *bar = {};
    // The BAR was just cleared, which is how an absent one is represented, so "none" succeeds with
    // nothing more to fill in.
    if (strcmp(text, "none") == 0) {
        return true;
    }
    const char *colon = strchr(text, ':');
    uint64_t size;
    // A missing colon, an unreadable number or a size that is no power of two all fall through to
    // the common error at the end.
    if (colon && yova_strtou64(colon + 1, nullptr, 0, &size) == 0 && is_power_of_2(size)) {
        for (const auto &k : kinds) {
            // The lengths must agree because strncmp looks only at the characters before the
            // colon: without this, "mem" would also match "mem-pf" and "mem64", and an empty kind
            // would match every entry.
            if (strlen(k.name) != (size_t)(colon - text) ||
                strncmp(k.name, text, colon - text) != 0) {
                continue;
            }
            bool io = k.kind == STANDIN_PCI_BAR_IO;
            // A known kind with a size out of range does not return here; no other name matches,
            // so the loop runs out and the error is reported. The upper limit of 2 GiB holds for
            // 64-bit BARs too.
            if (io ? size >= 4 && size <= 256 : size >= 16 && size <= (UINT64_C(1) << 31)) {
                *bar = {.kind = k.kind, .prefetchable = k.prefetchable, .size = size};
                return true;
            }
        }
    }
    error_setg(errp, STANDIN_MSG_BAD_VALUE, key, text);
    return false;
}

// Expects a zeroed config: BARs without an option are skipped and must already count as absent.
// Going upwards lets each BAR check whether its predecessor claimed its register.
static bool standin_testdev_parse_bars(GHashTable *props, StandinTestDevConfig *c, Error **errp)
{
    for (int i = 0; i < STANDIN_PCI_BARS; i++) {
        g_autofree char *key = g_strdup_printf("bar%d", i);
        const char *text = (const char *)g_hash_table_lookup(props, key);
        if (!text && i == 0) {
            text = "mem:4096";
        }
        if (!text) {
            continue;
        }
        // Tested before the text is parsed, so any option for the upper half is refused, even
        // "none": bar0=mem64:4096 with bar1=none fails.
        if (i > 0 && c->bars[i - 1].kind == STANDIN_PCI_BAR_MEM64) {
            error_setg(errp, STANDIN_MSG_PCI_BAR_TAKEN, i);
            return false;
        }
        if (!standin_testdev_parse_bar(key, text, &c->bars[i], errp)) {
            return false;
        }
        // The last BAR has no following register to hold the upper half of a 64-bit address.
        if (c->bars[i].kind == STANDIN_PCI_BAR_MEM64 && i == STANDIN_PCI_BARS - 1) {
            error_setg(errp, STANDIN_MSG_BAD_VALUE, key, text);
            return false;
        }
    }
    return true;
}

/* An MSI-X structure of len bytes at offset of a memory BAR, 8-byte aligned. */
static bool standin_testdev_msix_fits(const StandinTestDevConfig *c, uint64_t bar,
                                      uint64_t offset, uint64_t len)
{
    // The order matters: the BAR number is checked before it indexes the array, and the offset is
    // known to be below the size before it is subtracted. Offset 0x800 in a 4096-byte BAR leaves
    // 2048 bytes for the structure.
    return bar < STANDIN_PCI_BARS && c->bars[bar].kind != STANDIN_PCI_BAR_NONE &&
           c->bars[bar].kind != STANDIN_PCI_BAR_IO && offset % 8 == 0 &&
           offset < c->bars[bar].size && len <= c->bars[bar].size - offset;
}

// Reads and validates all options of the device itself without touching the machine. The BARs must
// be parsed before the MSI-X placement checks, which look up their kinds and sizes.
static bool standin_testdev_parse(GHashTable *props, StandinTestDevConfig *c, Error **errp)
{
    *c = {};
    const char *caps = (const char *)g_hash_table_lookup(props, "caps");
    if (caps && strcmp(caps, "on") && strcmp(caps, "off")) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "caps", caps);
        return false;
    }
    c->caps = !caps || strcmp(caps, "on") == 0;
    if (!standin_pci_prop_number(props, "vendor-id", 0xffff, TESTDEV_DEFAULT_VENDOR, &c->vendor,
                                 errp) ||
        !standin_pci_prop_number(props, "device-id", 0xffff, TESTDEV_DEFAULT_DEVICE, &c->device,
                                 errp) ||
        !standin_pci_prop_number(props, "class", 0xffff, TESTDEV_DEFAULT_CLASS, &c->class_code,
                                 errp) ||
        !standin_pci_prop_number(props, "subsystem-vendor-id", 0xffff, 0, &c->subsystem_vendor,
                                 errp) ||
        !standin_pci_prop_number(props, "subsystem-id", 0xffff, 0, &c->subsystem, errp) ||
        !standin_pci_prop_number(props, "msix", STANDIN_PCI_MSIX_MAX, 0, &c->msix, errp) ||
        !standin_pci_prop_number(props, "msix-table-bar", 5, 0, &c->table_bar, errp) ||
        !standin_pci_prop_number(props, "msix-table-offset", UINT32_MAX, 0x800,
                                 &c->table_offset, errp) ||
        !standin_pci_prop_number(props, "msix-pba-bar", 5, 0, &c->pba_bar, errp) ||
        !standin_pci_prop_number(props, "msix-pba-offset", UINT32_MAX, 0xc00, &c->pba_offset,
                                 errp) ||
        !standin_pci_prop_number(props, "vendor-caps", 16, 0, &c->vendor_caps, errp) ||
        !standin_testdev_parse_bars(props, c, errp)) {
        return false;
    }
    // Placement matters only with vectors, so with msix=0 the default offsets are accepted even
    // when BAR 0 is tiny or left out.
    if (c->msix && !standin_testdev_msix_fits(c, c->table_bar, c->table_offset,
                                              c->msix * STANDIN_PCI_MSIX_ENTRY_SIZE)) {
        error_setg(errp, STANDIN_MSG_PCI_MSIX_PLACEMENT, "table");
        return false;
    }
    if (c->msix &&
        !standin_testdev_msix_fits(c, c->pba_bar, c->pba_offset, ROUND_UP(c->msix, 64) / 8)) {
        error_setg(errp, STANDIN_MSG_PCI_MSIX_PLACEMENT, "pending-bit array");
        return false;
    }
    return true;
}

StandinObject *standin_pci_test_device_create(StandinMachine *m, const char *path,
                                              GHashTable *props, Error **errp)
{
    static const char *const keys[] = {
        "id",
        "bus",
        "addr",
        "vendor-id",
        "device-id",
        "class",
        "subsystem-vendor-id",
        "subsystem-id",
        "bar0",
        "bar1",
        "bar2",
        "bar3",
        "bar4",
        "bar5",
        "msix",
        "msix-table-bar",
        "msix-table-offset",
        "msix-pba-bar",
        "msix-pba-offset",
        "vendor-caps",
        "caps",
        nullptr,
    };
    StandinTestDevConfig c;
    StandinPciBus *bus;
    uint8_t devfn;
    // Everything that can fail on user input comes first, so a refused option leaves no half-built
    // object behind. Past this point a failure to create the function goes to error_abort.
    if (!standin_check_keys(STANDIN_PCI_TEST_DEVICE_DRIVER, props, keys, errp) ||
        !standin_testdev_parse(props, &c, errp) ||
        !standin_pci_placement(m, props, &bus, &devfn, errp)) {
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    StandinPciFunction *fn = standin_pci_function_new(m, bus, devfn, obj, false, &error_abort);
    fn->ops = &standin_testdev_ops;
    fn->opaque = standin_device_state_new(m, sizeof(StandinPciTestDevice));
    standin_section_register_plain(m, path, obj, STANDIN_PCI_TEST_DEVICE_DRIVER, fn->opaque,
                                   sizeof(StandinPciTestDevice));

    standin_pci_set_ids(fn, c.vendor, c.device, c.class_code);
    standin_pci_set_subsystem(fn, c.subsystem_vendor, c.subsystem);
    for (int i = 0; i < STANDIN_PCI_BARS; i++) {
        // This also passes over the upper half of a 64-bit BAR, whose own entry stays empty.
        if (c.bars[i].kind != STANDIN_PCI_BAR_NONE) {
            standin_pci_set_bar(fn, i, c.bars[i].kind, c.bars[i].prefetchable, c.bars[i].size);
        }
    }
    for (uint64_t i = 0; i < c.vendor_caps; i++) {
        uint8_t cap =
            standin_pci_add_capability(fn, STANDIN_PCI_CAP_ID_VNDR, TESTDEV_VENDOR_CAP_LEN);
        // Byte 2 of a vendor-specific capability is its length, which a guest needs to know where
        // the capability ends.
        fn->config[cap + 2] = TESTDEV_VENDOR_CAP_LEN;
    }
    if (c.msix) {
        standin_pci_msix_init(fn, c.msix, c.table_bar, c.table_offset, c.pba_bar, c.pba_offset);
    }
    // Comes after the capabilities have been added, so caps=off together with msix=N still sets up
    // the MSI-X structures in their BARs.
    if (!c.caps) {
        standin_pci_hide_capabilities(fn);
    }
    return obj;
}
