/*
 * The stand-in's PCI bus: functions with their configuration space, BARs,
 * capability list and MSI-X, PCI-to-PCI bridges with the buses behind
 * them, and the host bridge that a board reaches them through.
 *
 * Configuration space follows PCI Local Bus 3.0 (type 0
 * header, BARs, capability list, MSI-X) and the PCI-to-PCI Bridge
 * Architecture standard (type 1 header, bus numbers). A function has
 * 4 KiB of it; the host says how much a guest reaches (256 bytes, or all of
 * it behind an ECAM host). Registers are read-only except where a write
 * mask lets a write through: the command register's I/O, memory and
 * bus-master bits, the address bits of BARs, MSI-X's enable and
 * function-mask bits and a bridge's three bus numbers. Everything resets
 * to 0 but the IDs and the read-only bits of the BARs.
 *
 * A configuration access names a bus number: bus 0 is the host's own bus,
 * and any other is forwarded by the bridge of that bus whose secondary to
 * subordinate range holds it, so a bridge that has no number yet forwards
 * nothing. A function that is not there reads all ones.
 *
 * The board maps the host's I/O and memory windows into the machine; an
 * access there reaches the BAR that holds the PCI address while its
 * decoding bit is set, and reads all ones where no BAR answers (a master
 * abort). Bridges forward configuration cycles only: a BAR behind one
 * decodes as if it sat on the host's bus.
 *
 * MSI-X: the table and the pending-bit array live in memory BARs; every
 * entry is masked after reset. A vector raised while MSI-X is enabled but
 * masked (by its entry or by the function mask) sets its pending bit;
 * unmasking sends it and clears the bit. A message is a 32-bit
 * little-endian write of the entry's data to its 64-bit address, and
 * nothing is written while bus mastering is off.
 */
#ifndef STANDIN_HW_PCI_H
#define STANDIN_HW_PCI_H

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_PCI_CONFIG_SIZE 256
#define STANDIN_PCIE_CONFIG_SIZE 4096
#define STANDIN_PCI_DEVFNS 256
#define STANDIN_PCI_SLOTS 32
#define STANDIN_PCI_BARS 6
#define STANDIN_PCI_MSIX_MAX 2048

/* Configuration-space offsets and bits. */
#define STANDIN_PCI_VENDOR_ID 0x00
#define STANDIN_PCI_DEVICE_ID 0x02
#define STANDIN_PCI_COMMAND 0x04
#define STANDIN_PCI_COMMAND_IO 0x1
#define STANDIN_PCI_COMMAND_MEMORY 0x2
#define STANDIN_PCI_COMMAND_MASTER 0x4
#define STANDIN_PCI_STATUS 0x06
#define STANDIN_PCI_STATUS_CAP_LIST 0x10
#define STANDIN_PCI_CLASS_DEVICE 0x0a
#define STANDIN_PCI_HEADER_TYPE 0x0e
#define STANDIN_PCI_HEADER_TYPE_BRIDGE 0x01
#define STANDIN_PCI_HEADER_MULTI_FUNCTION 0x80
#define STANDIN_PCI_BAR0 0x10
#define STANDIN_PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define STANDIN_PCI_SUBSYSTEM_ID 0x2e
#define STANDIN_PCI_CAPABILITY_LIST 0x34
#define STANDIN_PCI_PRIMARY_BUS 0x18
#define STANDIN_PCI_SECONDARY_BUS 0x19
#define STANDIN_PCI_SUBORDINATE_BUS 0x1a
#define STANDIN_PCI_CLASS_BRIDGE_PCI 0x0604
#define STANDIN_PCI_CAP_ID_VNDR 0x09
#define STANDIN_PCI_CAP_ID_MSIX 0x11
#define STANDIN_PCI_MSIX_FLAGS 2 /* message control, from the capability */
#define STANDIN_PCI_MSIX_ENABLE 0x8000
#define STANDIN_PCI_MSIX_MASKALL 0x4000
#define STANDIN_PCI_MSIX_TABLE 4
#define STANDIN_PCI_MSIX_PBA 8
#define STANDIN_PCI_MSIX_ENTRY_SIZE 16
#define STANDIN_PCI_MSIX_ENTRY_CTRL 12
#define STANDIN_PCI_MSIX_ENTRY_MASKED 0x1

typedef struct StandinPciBus StandinPciBus;
typedef struct StandinPciFunction StandinPciFunction;
typedef struct StandinPciHost StandinPciHost;

typedef enum StandinPciBarKind {
    STANDIN_PCI_BAR_NONE,
    STANDIN_PCI_BAR_IO,
    STANDIN_PCI_BAR_MEM32,
    STANDIN_PCI_BAR_MEM64,
} StandinPciBarKind;

typedef struct StandinPciBar {
    StandinPciBarKind kind;
    bool prefetchable;
    uint64_t size; /* a power of two */
} StandinPciBar;

/* A function's own registers behind its BARs (MSI-X structures aside). */
typedef struct StandinPciFunctionOps {
    uint64_t (*bar_read)(StandinPciFunction *fn, int bar, uint64_t offset, unsigned size);
    void (*bar_write)(StandinPciFunction *fn, int bar, uint64_t offset, uint64_t value,
                      unsigned size);
    /*
     * Optional: registers in configuration space that act (a window onto a
     * BAR): called before a read so the bytes can be refreshed, and after a
     * write has gone through the write mask.
     */
    void (*config_before_read)(StandinPciFunction *fn, uint32_t offset, unsigned size);
    void (*config_after_write)(StandinPciFunction *fn, uint32_t offset, unsigned size);
} StandinPciFunctionOps;

typedef struct StandinPciMsix {
    uint16_t entries; /* 0: no MSI-X */
    uint8_t cap;      /* offset of the capability */
    int table_bar;
    uint32_t table_offset;
    int pba_bar;
    uint32_t pba_offset;
    uint8_t *table;   /* entries * 16 bytes */
    uint8_t *pending; /* one bit per entry, whole 64-bit words of them */
} StandinPciMsix;

struct StandinPciFunction {
    StandinPciBus *bus;
    uint8_t devfn; /* slot << 3 | function, on its bus */
    StandinObject *obj;
    const StandinPciFunctionOps *ops;
    void *opaque;
    uint8_t config[STANDIN_PCIE_CONFIG_SIZE];
    uint8_t wmask[STANDIN_PCIE_CONFIG_SIZE];
    uint8_t next_cap; /* where the next capability goes */
    uint8_t last_cap; /* the list's last entry, or 0 */
    StandinPciBar bars[STANDIN_PCI_BARS];
    StandinPciMsix msix;
    StandinPciBus *secondary; /* a bridge's bus */
    bool unplug_requested;    /* waiting for the guest to eject it */
};

struct StandinPciBus {
    StandinPciHost *host;
    StandinPciFunction *bridge; /* none for the host's bus */
    StandinPciFunction *functions[STANDIN_PCI_DEVFNS];
};

struct StandinPciHost {
    StandinMachine *machine;
    StandinPciBus root;
    unsigned config_size; /* what configuration accesses reach */
    bool hotplug;         /* the board ejects devices through its controller */
};

/* Lives as long as the machine and becomes its PCI host. */
StandinPciHost *standin_pci_host_new(StandinMachine *m, unsigned config_size);

/* Configuration access of 1, 2 or 4 bytes by bus number; all ones where none answers. */
uint32_t standin_pci_config_read(StandinPciHost *host, uint8_t bus, uint8_t devfn,
                                 uint32_t offset, unsigned size);
void standin_pci_config_write(StandinPciHost *host, uint8_t bus, uint8_t devfn, uint32_t offset,
                              uint32_t value, unsigned size);

/*
 * Maps one of the host's windows: CPU addresses [cpu_base, cpu_base + size)
 * of the port or memory space reach PCI addresses from pci_base on.
 */
void standin_pci_map_window(StandinPciHost *host, bool io, bool cpu_ports, uint64_t cpu_base,
                            uint64_t pci_base, uint64_t size);

/*
 * Device placement from "addr" ("SS.F", "SS", hexadecimal, function 0 by
 * default) and "bus" (a bridge's id, or none for the host's bus).
 */
bool standin_pci_placement(StandinMachine *m, GHashTable *props, StandinPciBus **bus,
                           uint8_t *devfn, Error **errp);

/* A number property up to max, or dflt when absent; false with errp set when malformed. */
bool standin_pci_prop_number(GHashTable *props, const char *key, uint64_t max, uint64_t dflt,
                             uint64_t *value, Error **errp);

/* A new function at devfn of bus, with a type 0 header unless it is a bridge. */
StandinPciFunction *standin_pci_function_new(StandinMachine *m, StandinPciBus *bus,
                                             uint8_t devfn, StandinObject *obj, bool bridge,
                                             Error **errp);
/* Takes the function off its bus (and the functions behind it, for a bridge). */
void standin_pci_function_remove(StandinPciFunction *fn);

void standin_pci_set_ids(StandinPciFunction *fn, uint16_t vendor, uint16_t device,
                         uint16_t class_code);
void standin_pci_set_subsystem(StandinPciFunction *fn, uint16_t vendor, uint16_t id);
void standin_pci_set_bar(StandinPciFunction *fn, int bar, StandinPciBarKind kind,
                         bool prefetchable, uint64_t size);
/* Appends a capability of len bytes to the list; returns its offset. */
uint8_t standin_pci_add_capability(StandinPciFunction *fn, uint8_t id, uint8_t len);
/* The capability list read as empty: status bit 4 and the pointer cleared. */
void standin_pci_hide_capabilities(StandinPciFunction *fn);
void standin_pci_msix_init(StandinPciFunction *fn, uint16_t entries, int table_bar,
                           uint32_t table_offset, int pba_bar, uint32_t pba_offset);
/* Raises an MSI-X vector of the function. */
void standin_pci_msix_notify(StandinPciFunction *fn, uint16_t vector);

uint16_t standin_pci_get_word(const StandinPciFunction *fn, uint32_t offset);
uint32_t standin_pci_get_long(const StandinPciFunction *fn, uint32_t offset);

/* The function of an object, or none. */
StandinPciFunction *standin_pci_function_of(StandinMachine *m, StandinObject *obj);

#endif
