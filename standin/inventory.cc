/*
 * The stand-in's tables of machine types, CPU models and object types.
 * Every device driver of "-device" and "device_add" is a concrete type here
 * whose ancestor is "device"; the test accelerator is "ytest-accel".
 */
#include "standin/inventory.h"

#include <stdlib.h>
#include <string.h>

#include <span>

/*
 * The stand-in's own machine names. Besides the two machines the aliases
 * "pc" and "q35" name, the PC list holds what the driver's filters are
 * tested with: a base with current and old versions, a version that is not
 * all digits, a name without a dash, and the names the driver never checks.
 * Only the "pc" machines have the PCI hot-plug eject register.
 */
static constexpr StandinMachineType standin_pc_machines[] = {
    {.name = "standin-pc-1",
     .alias = "pc",
     .kind = STANDIN_MACHINE_PC,
     .is_default = true,
     .pci_hotplug = true},
    {.name = "standin-pc-11.0", .kind = STANDIN_MACHINE_PC, .pci_hotplug = true},
    {.name = "standin-pc-10.2", .kind = STANDIN_MACHINE_PC, .pci_hotplug = true},
    {.name = "standin-pc-10.1", .kind = STANDIN_MACHINE_PC, .pci_hotplug = true},
    {.name = "standin-pc-9.2", .kind = STANDIN_MACHINE_PC, .pci_hotplug = true},
    {.name = "standin-q35-1", .alias = "q35", .kind = STANDIN_MACHINE_PC, .ich9_ahci = true},
    {.name = "standin-q35-10.1", .kind = STANDIN_MACHINE_PC, .ich9_ahci = true},
    {.name = "standin-q35-9.2", .kind = STANDIN_MACHINE_PC, .ich9_ahci = true},
    {.name = "standin-q35-draft1.0", .kind = STANDIN_MACHINE_PC, .ich9_ahci = true},
    {.name = "bareboard", .kind = STANDIN_MACHINE_PC},
    {.name = "xenfv-standin-11.0", .alias = "xenfv", .kind = STANDIN_MACHINE_NONE},
    {.name = "xenpv", .kind = STANDIN_MACHINE_NONE},
    {.name = "xenpvh", .kind = STANDIN_MACHINE_NONE},
    {.name = "nitro-enclave", .kind = STANDIN_MACHINE_NONE},
    {.name = "vmapple", .kind = STANDIN_MACHINE_NONE},
    {.name = "none", .kind = STANDIN_MACHINE_NONE},
};

/*
 * The SoC boards: each has RAM over its guest allocator's range and one
 * built-in controller, an SD host with the board's capabilities or the
 * i.MX I2C controller.
 */
static constexpr StandinSocBoard standin_zcu102 = {.ram_start = 0x100000,
                                                   .ram_end = 0x20000000,
                                                   .sdhci_base = 0xFF160000,
                                                   .sdhci_caps = 0x280737EC6481ULL,
                                                   .sdhci_version = 3};
// The I2C bases left out here are zero-initialised, and a base of 0 means that the board has no
// such controller, so this board's one fixed device is its SD host.
static constexpr StandinSocBoard standin_raspi2b = {.ram_start = 0x100000,
                                                    .ram_end = 0x20000000,
                                                    .sdhci_base = 0x3F300000,
                                                    .sdhci_caps = 0x052134B4,
                                                    .sdhci_version = 3};
// The SD host's registers at 0x02190000 lie below ram_start here, while on the raspi2b board above
// they lie past ram_end. RAM and controller must not be assumed to come in a fixed order.
static constexpr StandinSocBoard standin_sabrelite = {.ram_start = 0x10000000,
                                                      .ram_end = 0x30000000,
                                                      .sdhci_base = 0x02190000,
                                                      .sdhci_caps = 0x057834B4,
                                                      .sdhci_version = 3};
// The difference between ram_end and ram_start is 0x40000000, or 1 GiB, twice the 512 MiB default
// of the arm family that lists this board. These bounds replace the family's RAM.
static constexpr StandinSocBoard standin_smdkc210 = {.ram_start = 0x40000000,
                                                     .ram_end = 0x80000000,
                                                     .sdhci_base = 0x12510000,
                                                     .sdhci_caps = 0x05E80080,
                                                     .sdhci_version = 2};
// The version is the small integer 2 or 3 that StandinSocBoard documents, not a register value,
// and it has to be kept in step with sdhci_caps when either changes.
static constexpr StandinSocBoard standin_zynq_a9 = {.ram_start = 0x100000,
                                                    .ram_end = 0x20000000,
                                                    .sdhci_base = 0xE0100000,
                                                    .sdhci_caps = 0x69EC0080,
                                                    .sdhci_version = 2};

// With sdhci_base left at 0 this board has no SD host, so its zero sdhci_caps and sdhci_version
// carry no meaning.
static constexpr StandinSocBoard standin_imx25_pdk = {
    .ram_start = 0x80000000, .ram_end = 0x88000000, .imx_i2c_base = 0x43F80000};

/*
 * A board of the tests' own: no machine of the driver graph has an OMAP I2C
 * controller, so the tests reach one here, at the base OMAP2 boards give
 * their first I2C module.
 */
static constexpr StandinSocBoard standin_omap_i2c_board = {
    .ram_start = 0x80000000, .ram_end = 0x81000000, .omap_i2c_base = 0x48070000};

// Here "none" is the default, so an arm program started without "-machine" gets no board, unlike
// aarch64, whose default is "virt". The default is found by its flag and not by its place, so
// "none" need not come first or last; the order is what the queries list.
static constexpr StandinMachineType standin_arm_machines[] = {
    {.name = "standin-virt-1", .alias = "virt", .kind = STANDIN_MACHINE_VIRT},
    {.name = "raspi2b", .kind = STANDIN_MACHINE_SOC, .soc = &standin_raspi2b},
    {.name = "sabrelite", .kind = STANDIN_MACHINE_SOC, .soc = &standin_sabrelite},
    {.name = "smdkc210", .kind = STANDIN_MACHINE_SOC, .soc = &standin_smdkc210},
    {.name = "xilinx-zynq-a9", .kind = STANDIN_MACHINE_SOC, .soc = &standin_zynq_a9},
    {.name = "imx25-pdk", .kind = STANDIN_MACHINE_SOC, .soc = &standin_imx25_pdk},
    {.name = "none", .kind = STANDIN_MACHINE_NONE, .is_default = true},
    {.name = "ytest-omap-i2c", .kind = STANDIN_MACHINE_SOC, .soc = &standin_omap_i2c_board},
};

// This table is separate from the arm one because the default differs and the SoC boards differ,
// though both families share the CPU models and the "virt" layout. Exactly one entry carries
// is_default, which standin_machine_type_default() relies on.
static constexpr StandinMachineType standin_aarch64_machines[] = {
    {.name = "standin-virt-1",
     .alias = "virt",
     .kind = STANDIN_MACHINE_VIRT,
     .is_default = true},
    {.name = "xlnx-zcu102", .kind = STANDIN_MACHINE_SOC, .soc = &standin_zcu102},
    {.name = "none", .kind = STANDIN_MACHINE_NONE},
};

/* The other families model one board each. */
static constexpr StandinMachineType standin_virt_machines[] = {
    {.name = "standin-virt-1",
     .alias = "virt",
     .kind = STANDIN_MACHINE_VIRT,
     .is_default = true},
    {.name = "none", .kind = STANDIN_MACHINE_NONE},
};

// The ppc64 family has its own machine kind and no "virt" entry, which is why its virt layout in
// standin_families can stay all zero.
static constexpr StandinMachineType standin_pseries_machines[] = {
    {.name = "standin-pseries-1",
     .alias = "pseries",
     .kind = STANDIN_MACHINE_PSERIES,
     .is_default = true},
    {.name = "none", .kind = STANDIN_MACHINE_NONE},
};

// standin_cpu_model_find() compares the name field and not alias_of. So "ytest64" is found, while
// "ytest64-v1" has no entry of its own and shows up solely as the alias_of text of the first one.
static constexpr StandinCpuModel standin_pc_cpus[] = {
    {.name = "ytest64", .alias_of = "ytest64-v1", .deprecated = false},
    {.name = "ytest64-v2", .alias_of = nullptr, .deprecated = false},
    {.name = "ytest32", .alias_of = nullptr, .deprecated = true},
    {.name = "ytest64-full", .alias_of = nullptr, .deprecated = false},
};

// Both the arm and the aarch64 family point at this one table, so a model added here is offered by
// both.
static constexpr StandinCpuModel standin_arm_cpus[] = {
    {.name = "max", .alias_of = nullptr, .deprecated = false},
};

// A family with a CPU table accepts just the names in it, so this one entry is the whole choice
// for loongarch64.
static constexpr StandinCpuModel standin_loongarch_cpus[] = {
    {.name = "la464", .alias_of = nullptr, .deprecated = false},
};

/* The RISC-V board's interrupt controllers, named but not modelled. */
static constexpr const char *standin_on_off[] = {"on", "off", nullptr};
// The closing nullptr is required: StandinMachineKey carries no count for its values, so a reader
// of the list has nothing else to stop at.
static constexpr const char *standin_aia_modes[] = {"none", "aplic", "aplic-imsic", nullptr};
// These keys are attached to the riscv64 family alone. The other families leave machine_keys null
// with a count of 0.
static constexpr StandinMachineKey standin_riscv_keys[] = {
    {.name = "aclint", .values = standin_on_off},
    {.name = "aia", .values = standin_aia_modes},
};

// The array is taken by reference so that its length is part of the argument's type. Passing a
// plain pointer fails to compile instead of giving a wrong count.
template <typename T, size_t N>
static constexpr size_t standin_count(const T (&)[N])
{
    // N is deduced at compile time, so the counts in standin_families follow their tables by
    // themselves: standin_pc_cpus has four entries and yields 4.
    return N;
}

// The shift is done in int, where 1048576 fits, and the result is widened to 64 bits. Products
// such as 512 * MiB = 536870912 are therefore computed in 64 bits.
static constexpr uint64_t MiB = 1 << 20;

/* The arm and aarch64 "virt" boards share one memory map. */
static constexpr StandinVirtLayout standin_arm_virt = {.ecam_base = 0x4010000000,
                                                       .io_base = 0x3eff0000,
                                                       .mem_start = 0x10000000,
                                                       .mem_end = 0x2eff0000,
                                                       .virtio_mmio_base = 0x0a003e00};

// The x86_64 entry has to stay first, because standin_family_default() returns element 0. A table
// pointer and its count must agree, with null paired with 0. An empty virt means the family has no
// "virt" board, and a single omitted field, such as virtio_mmio_base for loongarch64, means that
// part is absent.
static constexpr StandinFamily standin_families[] = {
    {.name = "x86_64",
     .ram_base = 0,
     .default_ram_size = 128 * MiB,
     .big_endian = false,
     .machines = standin_pc_machines,
     .machine_count = standin_count(standin_pc_machines),
     .cpus = standin_pc_cpus,
     .cpu_count = standin_count(standin_pc_cpus),
     .machine_keys = nullptr,
     .machine_key_count = 0,
     .virt = {}},
    {.name = "aarch64",
     .ram_base = 0x40000000,
     .default_ram_size = 512 * MiB,
     .big_endian = false,
     .machines = standin_aarch64_machines,
     .machine_count = standin_count(standin_aarch64_machines),
     .cpus = standin_arm_cpus,
     .cpu_count = standin_count(standin_arm_cpus),
     .machine_keys = nullptr,
     .machine_key_count = 0,
     .virt = standin_arm_virt},
    {.name = "arm",
     .ram_base = 0x40000000,
     .default_ram_size = 512 * MiB,
     .big_endian = false,
     .machines = standin_arm_machines,
     .machine_count = standin_count(standin_arm_machines),
     .cpus = standin_arm_cpus,
     .cpu_count = standin_count(standin_arm_cpus),
     .machine_keys = nullptr,
     .machine_key_count = 0,
     .virt = standin_arm_virt},
    {.name = "riscv64",
     .ram_base = 0x80000000,
     .default_ram_size = 512 * MiB,
     .big_endian = false,
     .machines = standin_virt_machines,
     .machine_count = standin_count(standin_virt_machines),
     .cpus = nullptr,
     .cpu_count = 0,
     .machine_keys = standin_riscv_keys,
     .machine_key_count = standin_count(standin_riscv_keys),
     .virt = {.ecam_base = 0x30000000,
              .io_base = 0x03000000,
              .mem_start = 0x40000000,
              .mem_end = 0x80000000,
              .virtio_mmio_base = 0x10008000}},
    {.name = "loongarch64",
     .ram_base = 0,
     .default_ram_size = 256 * MiB,
     .big_endian = false,
     .machines = standin_virt_machines,
     .machine_count = standin_count(standin_virt_machines),
     .cpus = standin_loongarch_cpus,
     .cpu_count = standin_count(standin_loongarch_cpus),
     .machine_keys = nullptr,
     .machine_key_count = 0,
     .virt = {.ecam_base = 0x20000000,
              .io_base = 0x18000000,
              .mem_start = 0x40000000,
              .mem_end = 0x80000000}},
    {.name = "ppc64",
     .ram_base = 0,
     .default_ram_size = 256 * MiB,
     .big_endian = true,
     .machines = standin_pseries_machines,
     .machine_count = standin_count(standin_pseries_machines),
     .cpus = nullptr,
     .cpu_count = 0,
     .machine_keys = nullptr,
     .machine_key_count = 0,
     .virt = {}},
};

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. Two lookups of the same family give the same pointer.
const StandinFamily *standin_family_find(const char *name)
{
    // The match is exact and case-sensitive: "arm" does not find "aarch64", and "X86_64" finds
    // nothing.
    for (const StandinFamily &f : standin_families) {
        if (strcmp(f.name, name) == 0) {
            return &f;
        }
    }
    return nullptr;
}

// The caller has to handle a null result, which comes both from a name without a dash and from a
// suffix that is no family.
const StandinFamily *standin_family_of_program(const char *program)
{
    // Searching from the right skips earlier dashes: "yova-system-ppc64" leaves "-ppc64", and dash
    // + 1 is "ppc64". The underscore in "x86_64" is no separator, so that name stays whole.
    const char *dash = strrchr(program, '-');
    return dash ? standin_family_find(dash + 1) : nullptr;
}

// standin_machine_new() gives this family to a new machine before any option has been applied.
const StandinFamily *standin_family_default(void)
{
    // The choice rests on position and not on a flag, so reordering standin_families would change
    // it.
    return &standin_families[0];
}

// Parents are linked by name and resolved when a type is walked, so an entry may come before its
// parent. A parent name that is missing from this table would silently end the walk, and the type
// would no longer count as a "device". Names must be unique, since a lookup stops at the first
// match.
static constexpr StandinType standin_type_table[] = {
    {.name = "machine", .parent = nullptr, .abstract = true},
    {.name = "device", .parent = nullptr, .abstract = true},
    {.name = "sys-bus-device", .parent = "device", .abstract = true},
    {.name = "ytest-irq-trigger", .parent = "device", .abstract = false},
    {.name = STANDIN_VMCOREINFO_DRIVER, .parent = "device", .abstract = false},
    {.name = "ytest-fw-cfg-mmio", .parent = "sys-bus-device", .abstract = false},
    {.name = "pci-device", .parent = "device", .abstract = true},
    {.name = "generic-sdhci", .parent = "sys-bus-device", .abstract = false},
    {.name = STANDIN_SDHCI_PCI_DRIVER, .parent = "pci-device", .abstract = false},
    {.name = STANDIN_IMX_I2C_TYPE, .parent = "sys-bus-device", .abstract = false},
    {.name = "ytest-i2c-regfile", .parent = "device", .abstract = false},
    {.name = STANDIN_PCI_TEST_DEVICE_DRIVER, .parent = "pci-device", .abstract = false},
    {.name = STANDIN_PCI_BRIDGE_DRIVER, .parent = "pci-device", .abstract = false},
    {.name = STANDIN_E1000E_DRIVER, .parent = "pci-device", .abstract = false},
    {.name = STANDIN_IGB_DRIVER, .parent = "pci-device", .abstract = false},
    {.name = "virtio-device", .parent = "device", .abstract = true},
    {.name = "virtio-rng-pci", .parent = "pci-device", .abstract = false},
    {.name = "virtio-rng-device", .parent = "virtio-device", .abstract = false},
    {.name = "virtio-blk-pci", .parent = "pci-device", .abstract = false},
    {.name = "virtio-blk-device", .parent = "virtio-device", .abstract = false},
    {.name = "virtio-net-pci", .parent = "pci-device", .abstract = false},
    {.name = "virtio-net-device", .parent = "virtio-device", .abstract = false},
    {.name = "virtio-scsi-pci", .parent = "pci-device", .abstract = false},
    {.name = "virtio-scsi-device", .parent = "virtio-device", .abstract = false},
    {.name = "scsi-hd", .parent = "device", .abstract = false},
    {.name = "virtio-balloon-pci", .parent = "pci-device", .abstract = false},
    {.name = "virtio-balloon-device", .parent = "virtio-device", .abstract = false},
    {.name = "virtio-serial-pci", .parent = "pci-device", .abstract = false},
    {.name = "virtio-serial-device", .parent = "virtio-device", .abstract = false},
    {.name = "vhost-user-blk-pci", .parent = "pci-device", .abstract = false},
    {.name = "vhost-user-blk-device", .parent = "virtio-device", .abstract = false},
    {.name = "vhost-user-gpio-pci", .parent = "pci-device", .abstract = false},
    {.name = "vhost-user-gpio-device", .parent = "virtio-device", .abstract = false},
    {.name = "vhost-user-scmi-pci", .parent = "pci-device", .abstract = false},
    {.name = "vhost-user-scmi-device", .parent = "virtio-device", .abstract = false},
    {.name = STANDIN_OMAP_I2C_TYPE, .parent = "sys-bus-device", .abstract = false},
    {.name = STANDIN_UHCI_DRIVER, .parent = "pci-device", .abstract = false},
    {.name = STANDIN_USB_TABLET_DRIVER, .parent = "device", .abstract = false},
    {.name = STANDIN_IDE_HD_DRIVER, .parent = "device", .abstract = false},
    {.name = STANDIN_IDE_CD_DRIVER, .parent = "device", .abstract = false},
    {.name = "accel", .parent = nullptr, .abstract = true},
    {.name = "ytest-accel", .parent = "accel", .abstract = false},
};

// The table and its length are handed out together because the table has no end marker; a reader
// must stop at *count.
const StandinMachineType *standin_machine_types(const StandinFamily *family, size_t *count)
{
    *count = family->machine_count;
    return family->machines;
}

// For riscv64 and ppc64 this returns null with *count set to 0, so test the count before touching
// the first element.
const StandinCpuModel *standin_cpu_models(const StandinFamily *family, size_t *count)
{
    *count = family->cpu_count;
    return family->cpus;
}

// The table comes back unfiltered: it still holds "vmcoreinfo" when the environment takes that
// device away. A caller that lists what is offered has to ask standin_type_available() about each
// entry.
const StandinType *standin_types(size_t *count)
{
    *count = G_N_ELEMENTS(standin_type_table);
    return standin_type_table;
}

// A hit on an alias returns the full entry: in the aarch64 family "virt" gives the entry named
// "standin-virt-1". Callers thus see the real name whichever form was typed.
const StandinMachineType *standin_machine_type_find(const StandinFamily *family,
                                                    const char *name)
{
    for (const StandinMachineType &t : std::span(family->machines, family->machine_count)) {
        // The alias is tested for null first because strcmp() must not be given a null pointer,
        // and many entries have none. The first entry that matches wins, so a name must not repeat
        // another entry's alias within a family.
        if (strcmp(t.name, name) == 0 || (t.alias && strcmp(t.alias, name) == 0)) {
            return &t;
        }
    }
    return nullptr;
}

// It does not return null, so callers may use the result unchecked. In exchange, each machine
// table must flag a default entry.
const StandinMachineType *standin_machine_type_default(const StandinFamily *family)
{
    for (const StandinMachineType &t : std::span(family->machines, family->machine_count)) {
        if (t.is_default) {
            return &t;
        }
    }
    // Reached only when a family's table has no entry with is_default, which is a mistake in the
    // tables and not in the user's input, hence an assertion and not an error return.
    g_assert_not_reached();
}

// Null means an unknown name, and also any name at all for a family without CPU models.
const StandinCpuModel *standin_cpu_model_find(const StandinFamily *family, const char *name)
{
    // A family without models gives a null pointer and a length of 0, which std::span accepts as
    // an empty range, so the loop body does not run.
    for (const StandinCpuModel &c : std::span(family->cpus, family->cpu_count)) {
        if (strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

// This takes an entry of the table, not a name, and must not be given null; standin_type_find()
// tests for that first.
bool standin_type_available(const StandinType *type)
{
    // The comparison comes first, so the environment is consulted for the one type that can be
    // taken away. It is the presence of the variable that counts: setting it to "0" removes the
    // device just as "1" does.
    return strcmp(type->name, STANDIN_VMCOREINFO_DRIVER) != 0 ||
           !getenv(STANDIN_NO_VMCOREINFO_ENV);
}

// This lookup ignores availability, so walking up the parents does not depend on the environment.
// Code that decides what a user may create goes through standin_type_find() instead.
static const StandinType *standin_type_lookup(const char *name)
{
    for (const StandinType &t : standin_type_table) {
        if (strcmp(t.name, name) == 0) {
            return &t;
        }
    }
    return nullptr;
}

// A type that was taken away and a name that never existed both give null, so a caller cannot tell
// them apart.
const StandinType *standin_type_find(const char *name)
{
    const StandinType *type = standin_type_lookup(name);
    // The null test has to precede the availability test, which reads type->name.
    return type && standin_type_available(type) ? type : nullptr;
}

// A null type is accepted and gives false, so the result of standin_type_find() can be passed
// straight in.
bool standin_type_implements(const StandinType *type, const char *ancestor)
{
    // Each step replaces the type by its parent's entry: "generic-sdhci" goes to "sys-bus-device",
    // then to "device", then to null. The type itself is compared first, which makes a type
    // implement itself. The walk ends because the table's parent links form no cycle.
    for (; type; type = type->parent ? standin_type_lookup(type->parent) : nullptr) {
        if (strcmp(type->name, ancestor) == 0) {
            return true;
        }
    }
    return false;
}
