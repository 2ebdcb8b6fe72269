/*
 * The stand-in's emulated machine: sparse guest RAM, a port bus and a
 * memory-mapped bus of device regions, a virtual clock that moves only when
 * told to, and named objects with interrupt lines.
 *
 * Guest RAM occupies [ram_base, ram_base + ram_size) and is allocated a page
 * at a time on the first write; untouched pages read as zeros. A
 * memory-mapped region covers RAM where the two overlap, and where regions
 * overlap the smallest one takes the access: a bus window is a catch-all
 * beneath the devices mapped inside it. Reads of unassigned ports give all
 * ones, of unassigned memory zeros; writes there are dropped.
 *
 * The machine's own accessors are little-endian, the order of the buses its
 * devices sit on. The typed accesses of the test protocol and of firmware
 * calls go through the guest-order accessors, which swap on a big-endian
 * guest: a 16-bit write of 0x1234 then stores the bytes 0x12, 0x34.
 *
 * Objects carry named properties (values of the dynamic value model); a
 * device's regions are mapped with its object's opaque, so removing the
 * object unmaps them.
 *
 * Interrupt lines: each object has a group of input and a group of output
 * lines. A line that changes level either reaches what it is wired to or,
 * when its group is intercepted, is reported through the machine's notice
 * hook instead. One group per machine may be intercepted.
 *
 * Devices that act on their own, outside any machine-protocol command (a
 * hot-plug controller ejecting a device), announce it through the event
 * hook, which the process points at its machine-protocol clients.
 */
#ifndef STANDIN_MACHINE_H
#define STANDIN_MACHINE_H

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "yobject/ydict.h"
#include "yobject/yobject.h"

#define STANDIN_PAGE_SIZE 4096
#define STANDIN_PORT_SPACE 0x10000
#define STANDIN_GPIO_IN_NAME "unnamed-gpio-in"
#define STANDIN_GPIO_OUT_NAME "unnamed-gpio-out"

typedef struct StandinMachine StandinMachine;
typedef struct StandinObject StandinObject;

/* Device register access; size is 1, 2, 4 or 8 bytes, offset region-relative. */
typedef struct StandinIoOps {
    uint64_t (*read)(void *opaque, uint64_t offset, unsigned size);
    void (*write)(void *opaque, uint64_t offset, uint64_t value, unsigned size);
} StandinIoOps;

typedef struct StandinIoRegion {
    uint64_t base;
    uint64_t size;
    const StandinIoOps *ops;
    void *opaque;
} StandinIoRegion;

/* Called when an input line of the object changes and is not intercepted. */
typedef void (*StandinGpioHandler)(StandinObject *obj, int line, bool level);

typedef struct StandinGpioGroup {
    const char *name;
    int count;
    bool *levels;
    bool intercepted;
} StandinGpioGroup;

typedef struct StandinProperty {
    YObject *value; /* owned */
    bool read_only;
} StandinProperty;

struct StandinObject {
    char *path; /* full path, "/machine/..." */
    StandinGpioGroup in;
    StandinGpioGroup out;
    StandinGpioHandler in_handler;
    StandinObject *out_target; /* whose inputs the outputs drive, or none */
    void *opaque;
    GHashTable *props; /* name -> StandinProperty, owned */
    bool hotpluggable; /* "device_del" may remove it */
};

/* Reports an intercepted line: "raise" or "lower" and the line number. */
typedef void (*StandinNoticeFn)(void *opaque, bool level, int line);

/* Sends an event to the machine-protocol clients; takes over data (or none). */
typedef void (*StandinEventFn)(void *opaque, const char *name, YDict *data);

/*
 * A firmware call of the test protocol's "rtas" command: arguments and
 * results are 32-bit words in guest order at the addresses given. False
 * when the board has no call of that name.
 */
typedef bool (*StandinRtasFn)(StandinMachine *m, const char *name, uint32_t nargs,
                              uint64_t args, uint32_t nret, uint64_t rets);

typedef enum StandinMachineKind {
    STANDIN_MACHINE_NONE,
    STANDIN_MACHINE_PC,      /* configuration through ports 0xCF8/0xCFC */
    STANDIN_MACHINE_VIRT,    /* a generic ECAM host */
    STANDIN_MACHINE_PSERIES, /* an sPAPR host reached through RTAS */
    STANDIN_MACHINE_SOC,     /* RAM and memory-mapped controllers at fixed addresses */
} StandinMachineKind;

struct StandinMachine {
    StandinMachineKind kind;
    const struct StandinFamily *family; /* the PC family until the board says */
    uint64_t ram_base;
    uint64_t ram_size;
    bool big_endian;
    GHashTable *ram_pages;   /* page index -> STANDIN_PAGE_SIZE bytes */
    GArray *port_regions;    /* StandinIoRegion, by base */
    GArray *mmio_regions;    /* StandinIoRegion, by base */
    GPtrArray *objects;      /* StandinObject, owned */
    GPtrArray *device_state; /* plain device records, freed with g_free */
    int64_t clock_ns;
    StandinGpioGroup *intercepted;
    StandinNoticeFn notice;
    void *notice_opaque;
    unsigned anon_devices;                 /* devices created without an id so far */
    StandinObject *vmcoreinfo;             /* the one vmcoreinfo device, or none */
    struct StandinFwCfg *fw_cfg;           /* the firmware configuration device, or none */
    struct StandinPciHost *pci;            /* the PCI host bridge, or none */
    struct StandinVirtioMmio *virtio_mmio; /* the board's virtio MMIO slot, or none */
    StandinRtasFn rtas;                    /* the board's firmware calls, or none */
    struct StandinSdCard *sd_card;         /* the SD slot's card, or none; owned */
    struct StandinI2CBus *i2c_bus;         /* the board's I2C bus "i2c-bus.0", or none */
    void *rtas_opaque;
    StandinEventFn event;
    void *event_opaque;
    GPtrArray *netdevs;  /* network back-ends (hw/net.h), owned */
    GPtrArray *drives;   /* drives (hw/drive.h), owned */
    GArray *clock_hooks; /* StandinClockHook, run after the clock moves */

    /* The run state (runstate.h): paused, and what runs when it goes on. */
    bool paused;
    GArray *resume_hooks; /* StandinClockHook */
    /* A migration's "query-status" text in place of the run state's, or none. */
    const char *status_note;

    /* Migration (migration.h): saved-state sections and the pages written meanwhile. */
    GPtrArray *sections;     /* StandinSection, owned; none until one registers */
    GHashTable *dirty_pages; /* set of RAM page indexes; none while nothing tracks them */
    struct StandinMigration *migration; /* the process's streams, or none */
};

/*
 * Devices that take input from outside (a network back-end's frames) look
 * for it when the clock moves: the guest's only way of letting time pass,
 * so a test that waits for an interrupt by stepping the clock sees it.
 */
typedef void (*StandinClockFn)(void *opaque);
typedef struct StandinClockHook {
    StandinClockFn fn;
    void *opaque;
} StandinClockHook;
void standin_clock_hook_add(StandinMachine *m, StandinClockFn fn, void *opaque);

StandinMachine *standin_machine_new(StandinMachineKind kind, uint64_t ram_size);
void standin_machine_free(StandinMachine *m);
void standin_machine_set_notice(StandinMachine *m, StandinNoticeFn fn, void *opaque);
void standin_machine_set_event(StandinMachine *m, StandinEventFn fn, void *opaque);
/* Sends at once through the event hook; dropped without one. Takes over data. */
void standin_machine_event(StandinMachine *m, const char *name, YDict *data);
/* A zero-filled device record that lives as long as the machine. */
void *standin_device_state_new(StandinMachine *m, size_t size);

void standin_port_map(StandinMachine *m, uint64_t base, uint64_t size, const StandinIoOps *ops,
                      void *opaque);
void standin_mmio_map(StandinMachine *m, uint64_t base, uint64_t size, const StandinIoOps *ops,
                      void *opaque);

uint64_t standin_port_read(StandinMachine *m, uint16_t port, unsigned size);
void standin_port_write(StandinMachine *m, uint16_t port, uint64_t value, unsigned size);
/*
 * Guest memory accesses stay below the top of the 64-bit address space:
 * [addr, addr + len) may end exactly at 2^64 but never wraps to address 0.
 */
bool standin_range_valid(uint64_t addr, uint64_t len);
/* Little-endian guest memory access of 1, 2, 4 or 8 bytes. */
uint64_t standin_mem_read(StandinMachine *m, uint64_t addr, unsigned size);
void standin_mem_write(StandinMachine *m, uint64_t addr, uint64_t value, unsigned size);
/* The same in the guest's byte order. */
uint64_t standin_guest_read(StandinMachine *m, uint64_t addr, unsigned size);
void standin_guest_write(StandinMachine *m, uint64_t addr, uint64_t value, unsigned size);
/*
 * RAM page index (counted from ram_base) as stored, without device regions
 * in the way; none for a page never written unless alloc is set. The
 * caller keeps index inside RAM.
 */
uint8_t *standin_ram_page_get(StandinMachine *m, uint64_t index, bool alloc);
/* True when [addr, addr + len) lies in guest RAM. */
bool standin_ram_contains(StandinMachine *m, uint64_t addr, uint64_t len);
/*
 * True when [addr, addr + len) is guest RAM that no device region covers:
 * what a bus master may read and write without reaching a register.
 */
bool standin_dma_range_valid(StandinMachine *m, uint64_t addr, uint64_t len);
/* Bulk access; a range may cross pages, regions and the end of RAM. */
void standin_mem_rw(StandinMachine *m, uint64_t addr, void *buf, size_t len, bool is_write);
/*
 * A driver's bulk transfer ("read", "write" of the test protocol) as a bus
 * carries it: a naturally aligned transfer of 2, 4 or 8 bytes inside one
 * device region is one access of that width, little-endian, so a memory
 * read of a 32-bit register reads the register; anything else goes as
 * standin_mem_rw.
 */
void standin_mem_transfer(StandinMachine *m, uint64_t addr, void *buf, size_t len,
                          bool is_write);
void standin_mem_fill(StandinMachine *m, uint64_t addr, uint8_t pattern, size_t len);

/* Objects and interrupt lines. */
StandinObject *standin_object_add(StandinMachine *m, const char *path, int in_lines,
                                  int out_lines);
/* A full path, or a unique last part of one ("ioapic"); none when ambiguous. */
StandinObject *standin_object_find(StandinMachine *m, const char *path);
/* Unmaps the regions that carry the object's opaque, then frees it. */
void standin_object_remove(StandinMachine *m, StandinObject *obj);
/* Adds or replaces a property; takes over the reference to the value. */
void standin_object_set_prop(StandinObject *obj, const char *name, YObject *value,
                             bool read_only);
StandinProperty *standin_object_prop(StandinObject *obj, const char *name);
StandinGpioGroup *standin_object_gpio(StandinObject *obj, const char *name, bool in);
void standin_gpio_set_in(StandinMachine *m, StandinObject *obj, int line, bool level);
void standin_gpio_set_out(StandinMachine *m, StandinObject *obj, int line, bool level);
/* False when a group is already intercepted. */
bool standin_gpio_intercept(StandinMachine *m, StandinGpioGroup *group);

/* Moves the clock forward; it never goes back. Returns the new value. */
int64_t standin_clock_advance_to(StandinMachine *m, int64_t ns);

#endif
