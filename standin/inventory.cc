/*
 * The stand-in's tables of machine types, CPU models and object types.
 * Every device driver of "-device" and "device_add" is a concrete type here
 * whose ancestor is "device"; the test accelerator is "ytest-accel".
 */
#include "standin/inventory.h"

#include <stdlib.h>
#include <string.h>

/*
 * The stand-in's own machine names. Besides the two machines the aliases
 * "pc" and "q35" name, the list holds what the driver's filters are tested
 * with: a base with current and old versions, a version that is not all
 * digits, a name without a dash, and the names the driver never checks.
 */
static constexpr StandinMachineType standin_machine_table[] = {
    {.name = "standin-pc-1", .alias = "pc", .kind = STANDIN_MACHINE_PC, .is_default = true},
    {.name = "standin-pc-11.0", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-pc-10.2", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-pc-10.1", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-pc-9.2", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-q35-1", .alias = "q35", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-q35-10.1", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-q35-9.2", .kind = STANDIN_MACHINE_PC},
    {.name = "standin-q35-draft1.0", .kind = STANDIN_MACHINE_PC},
    {.name = "bareboard", .kind = STANDIN_MACHINE_PC},
    {.name = "xenfv-standin-11.0", .alias = "xenfv", .kind = STANDIN_MACHINE_NONE},
    {.name = "xenpv", .kind = STANDIN_MACHINE_NONE},
    {.name = "xenpvh", .kind = STANDIN_MACHINE_NONE},
    {.name = "nitro-enclave", .kind = STANDIN_MACHINE_NONE},
    {.name = "vmapple", .kind = STANDIN_MACHINE_NONE},
    {.name = "none", .kind = STANDIN_MACHINE_NONE},
};

static constexpr StandinCpuModel standin_cpu_table[] = {
    {.name = "ytest64", .alias_of = "ytest64-v1", .deprecated = false},
    {.name = "ytest64-v2", .alias_of = nullptr, .deprecated = false},
    {.name = "ytest32", .alias_of = nullptr, .deprecated = true},
    {.name = "ytest64-full", .alias_of = nullptr, .deprecated = false},
};

static constexpr StandinType standin_type_table[] = {
    {.name = "machine", .parent = nullptr, .abstract = true},
    {.name = "device", .parent = nullptr, .abstract = true},
    {.name = "sys-bus-device", .parent = "device", .abstract = true},
    {.name = "ytest-irq-trigger", .parent = "device", .abstract = false},
    {.name = STANDIN_VMCOREINFO_DRIVER, .parent = "device", .abstract = false},
    {.name = "ytest-fw-cfg-mmio", .parent = "sys-bus-device", .abstract = false},
    {.name = "accel", .parent = nullptr, .abstract = true},
    {.name = "ytest-accel", .parent = "accel", .abstract = false},
};

const StandinMachineType *standin_machine_types(size_t *count)
{
    *count = G_N_ELEMENTS(standin_machine_table);
    return standin_machine_table;
}

const StandinCpuModel *standin_cpu_models(size_t *count)
{
    *count = G_N_ELEMENTS(standin_cpu_table);
    return standin_cpu_table;
}

const StandinType *standin_types(size_t *count)
{
    *count = G_N_ELEMENTS(standin_type_table);
    return standin_type_table;
}

const StandinMachineType *standin_machine_type_find(const char *name)
{
    for (const StandinMachineType &t : standin_machine_table) {
        if (strcmp(t.name, name) == 0 || (t.alias && strcmp(t.alias, name) == 0)) {
            return &t;
        }
    }
    return nullptr;
}

const StandinMachineType *standin_machine_type_default(void)
{
    for (const StandinMachineType &t : standin_machine_table) {
        if (t.is_default) {
            return &t;
        }
    }
    g_assert_not_reached();
}

bool standin_type_available(const StandinType *type)
{
    return strcmp(type->name, STANDIN_VMCOREINFO_DRIVER) != 0 ||
           !getenv(STANDIN_NO_VMCOREINFO_ENV);
}

static const StandinType *standin_type_lookup(const char *name)
{
    for (const StandinType &t : standin_type_table) {
        if (strcmp(t.name, name) == 0) {
            return &t;
        }
    }
    return nullptr;
}

const StandinType *standin_type_find(const char *name)
{
    const StandinType *type = standin_type_lookup(name);
    return type && standin_type_available(type) ? type : nullptr;
}

bool standin_type_implements(const StandinType *type, const char *ancestor)
{
    for (; type; type = type->parent ? standin_type_lookup(type->parent) : nullptr) {
        if (strcmp(type->name, ancestor) == 0) {
            return true;
        }
    }
    return false;
}
