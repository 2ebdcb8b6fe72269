/*
 * What the stand-in offers: its machine types with their aliases, its CPU
 * models and its object types. The machine-protocol queries list these
 * tables and "-machine" and "-device" accept only what they name.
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

#include "standin/machine.h"

#define STANDIN_NO_VMCOREINFO_ENV "STANDIN_NO_VMCOREINFO"
#define STANDIN_VMCOREINFO_DRIVER "vmcoreinfo"

typedef struct StandinMachineType {
    const char *name;
    const char *alias; /* or none */
    StandinMachineKind kind;
    bool is_default; /* what runs without "-machine" */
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

/* The whole tables, in the order the queries list them. */
const StandinMachineType *standin_machine_types(size_t *count);
const StandinCpuModel *standin_cpu_models(size_t *count);
const StandinType *standin_types(size_t *count);

/* By name or alias; none when unknown. */
const StandinMachineType *standin_machine_type_find(const char *name);
const StandinMachineType *standin_machine_type_default(void);

/* False for a type this run of the stand-in does not offer. */
bool standin_type_available(const StandinType *type);
/* An offered type, or none. */
const StandinType *standin_type_find(const char *name);
/* True when the type is the ancestor or descends from it. */
bool standin_type_implements(const StandinType *type, const char *ancestor);

#endif
