/*
 * What the stand-in offers: its target families, each with its machine
 * types and their aliases and its CPU models, and its object types. The
 * machine-protocol queries list these tables and "-machine", "-cpu" and
 * "-device" accept only what they name.
 *
 * A family is chosen by the text after the last dash of the program's name
 * ("yova-system-ppc64"): it fixes where guest RAM starts, the guest's byte
 * order, the default RAM size (enough for the guest allocator's range of
 * every board the family models) and where its PCI host puts configuration
 * space and the I/O and memory windows. Every family answers
 * "-machine none".
 *
 * Some entries are there for the emulator driver's own filters: machine
 * types with old and current versions, names the driver skips, names
 * without a version, and a CPU model known only through an alias.
 *
 * Setting STANDIN_NO_VMCOREINFO in the environment takes the "vmcoreinfo"
 * device away, as an emulator built without it would.
 */
#ifndef STANDIN_INVENTORY_H
#define STANDIN_INVENTORY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "standin/machine.h"

#define STANDIN_NO_VMCOREINFO_ENV "STANDIN_NO_VMCOREINFO"
#define STANDIN_VMCOREINFO_DRIVER "vmcoreinfo"
#define STANDIN_PCI_TEST_DEVICE_DRIVER "ytest-pci-device"
#define STANDIN_PCI_BRIDGE_DRIVER "ytest-pci-bridge"
#define STANDIN_E1000E_DRIVER "e1000e"
#define STANDIN_IGB_DRIVER "igb"
#define STANDIN_SDHCI_PCI_DRIVER "sdhci-pci"
#define STANDIN_IMX_I2C_TYPE "imx.i2c"
#define STANDIN_OMAP_I2C_TYPE "omap_i2c"
#define STANDIN_UHCI_DRIVER "usb-uhci"
#define STANDIN_USB_TABLET_DRIVER "usb-tablet"
#define STANDIN_IDE_HD_DRIVER "ide-hd"
#define STANDIN_IDE_CD_DRIVER "ide-cd"

/*
 * An SoC board: its RAM, which replaces the family's, and the controllers
 * it has at fixed addresses (a base of 0: none).
 */
typedef struct StandinSocBoard {
    uint64_t ram_start;
    uint64_t ram_end;
    uint64_t sdhci_base;
    uint64_t sdhci_caps;
    unsigned sdhci_version; /* 2 for 2.00, 3 for 3.00 */
    uint64_t imx_i2c_base;
    uint64_t omap_i2c_base; /* a board has one I2C controller at most */
} StandinSocBoard;

typedef struct StandinMachineType {
    const char *name;
    const char *alias; /* or none */
    StandinMachineKind kind;
    bool is_default;            /* what runs without "-machine" */
    bool pci_hotplug;           /* a PC with the hot-plug eject register */
    bool ich9_ahci;             /* a PC with the AHCI controller at 00:1f.2 */
    const StandinSocBoard *soc; /* an SoC board's layout, or none */
} StandinMachineType;

typedef struct StandinCpuModel {
    const char *name;
    const char *alias_of; /* or none */
    bool deprecated;
} StandinCpuModel;

typedef struct StandinType {
    const char *name;
    const char *parent; /* or none for a root */
    bool abstract;
} StandinType;

/*
 * Where a "virt" board's generic host puts configuration space (ECAM), PCI
 * I/O port 0 and its PCI memory window, [mem_start, mem_end) at the same
 * CPU addresses.
 */
typedef struct StandinVirtLayout {
    uint64_t ecam_base;
    uint64_t io_base;
    uint64_t mem_start;
    uint64_t mem_end;
    uint64_t virtio_mmio_base; /* the virtio MMIO transport, or 0 for none */
} StandinVirtLayout;

/* A "-machine" key a family takes beside "type", with its accepted values. */
typedef struct StandinMachineKey {
    const char *name;
    const char *const *values; /* null-terminated */
} StandinMachineKey;

typedef struct StandinFamily {
    const char *name; /* "x86_64", "ppc64"... */
    uint64_t ram_base;
    uint64_t default_ram_size;
    bool big_endian;
    const StandinMachineType *machines;
    size_t machine_count;
    const StandinCpuModel *cpus;
    size_t cpu_count;
    const StandinMachineKey *machine_keys;
    size_t machine_key_count;
    StandinVirtLayout virt; /* for its "virt" board */
} StandinFamily;

/* By name; none when the stand-in has no such family. */
const StandinFamily *standin_family_find(const char *name);
/* The family a program name chooses; none when it names none. */
const StandinFamily *standin_family_of_program(const char *program);
/* The PC family, which machines built without options belong to. */
const StandinFamily *standin_family_default(void);

/* The whole tables, in the order the queries list them. */
const StandinMachineType *standin_machine_types(const StandinFamily *family, size_t *count);
const StandinCpuModel *standin_cpu_models(const StandinFamily *family, size_t *count);
const StandinType *standin_types(size_t *count);

/* By name or alias; none when unknown. */
const StandinMachineType *standin_machine_type_find(const StandinFamily *family,
                                                    const char *name);
const StandinMachineType *standin_machine_type_default(const StandinFamily *family);
const StandinCpuModel *standin_cpu_model_find(const StandinFamily *family, const char *name);

/* False for a type this run of the stand-in does not offer. */
bool standin_type_available(const StandinType *type);
/* An offered type, or none. */
const StandinType *standin_type_find(const char *name);
/* True when the type is the ancestor or descends from it. */
bool standin_type_implements(const StandinType *type, const char *ancestor);

#endif
