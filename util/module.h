/*
 * The module-init registry and the loader of optional modules.
 *
 * Source files that define block drivers, object types, trace-event groups or
 * guest-driver graph nodes append an init function to one of the lists below
 * from a start-up constructor (module_init()); the program runs a whole list
 * once, when it is ready for that kind of registration. Registration happens
 * single-threaded before main; running lists and loading modules are
 * main-thread operations, so nothing here takes a lock.
 *
 * Where the order of a list matters to the system (trace-event group ids,
 * the block-driver list), do not rely on the order in which constructors of
 * different files run: register from the one ordered list that decides it
 * (the block drivers' registration table, block/graph/driver-table.cc, does), or
 * give each registration its rank in that list (module_init_ranked()).
 */
#ifndef UTIL_MODULE_H
#define UTIL_MODULE_H

#include <stdbool.h>

#include "util/error.h"

typedef enum ModuleInitType {
    MODULE_INIT_RESERVED_0 = 0,
    MODULE_INIT_BLOCK_DRIVER = 1,
    MODULE_INIT_RESERVED_2 = 2,
    MODULE_INIT_OBJECT_TYPE = 3,
    MODULE_INIT_TRACE_GROUP = 4,
    MODULE_INIT_RESERVED_5 = 5,
    MODULE_INIT_GUEST_DRIVER = 6,
    MODULE_INIT_RESERVED_7 = 7,
    MODULE_INIT_MAX
} ModuleInitType;

void register_module_init(void (*fn)(void), ModuleInitType type);
void register_dso_module_init(void (*fn)(void), ModuleInitType type);
void module_call_init(ModuleInitType type);

/*
 * Number of entries registered under type: lets a test assert that no object
 * file whose only job is a start-up constructor was dropped at link time.
 */
int module_init_count(ModuleInitType type);

/*
 * A loadable module queues its init functions on the pending list of the
 * loader, which runs and files them once the module is open.
 */
#ifdef YOVA_BUILD_MODULE
#define YOVA_MODULE_REGISTER register_dso_module_init
#else
#define YOVA_MODULE_REGISTER register_module_init
#endif

#define module_init(function, type) \
    static void __attribute__((constructor)) do_yova_init_##function(void) \
    { \
        YOVA_MODULE_REGISTER(function, type); \
    }

/*
 * Constructor priorities order registrations across files independently of
 * link order; ranks count from 0 in the list that decides the order.
 */
#define YOVA_INIT_RANK_BASE 1000
#define module_init_ranked(function, type, rank) \
    static void __attribute__((constructor(YOVA_INIT_RANK_BASE + (rank)))) \
    do_yova_init_##function(void) \
    { \
        YOVA_MODULE_REGISTER(function, type); \
    }

/*
 * Every loadable module of this system exports "yova_module_dummy" and the
 * stamp of the build it belongs to: a function whose name carries
 * YOVA_BUILD_ID, an identifier that the build system draws once per build
 * directory and hands to the loader and to every module it compiles. The
 * stamp keeps modules of another build out; the dummy lets the loader tell
 * "a module of another build" from "not a module at all". A module source
 * says YOVA_MODULE_COMMON once.
 */
#define YOVA_MODULE_DUMMY_SYMBOL "yova_module_dummy"
#define YOVA_MODULE_CAT_(a, b) a##b
#define YOVA_MODULE_CAT(a, b) YOVA_MODULE_CAT_(a, b)
#define YOVA_MODULE_STR_(x) #x
#define YOVA_MODULE_STR(x) YOVA_MODULE_STR_(x)
#define YOVA_MODULE_STAMP_SYMBOL "yova_stamp_" YOVA_MODULE_STR(YOVA_BUILD_ID)
#define YOVA_MODULE_COMMON \
    extern "C" { \
    __attribute__((visibility("default"))) void yova_module_dummy(void) {} \
    __attribute__((visibility("default"))) void YOVA_MODULE_CAT(yova_stamp_, \
                                                                YOVA_BUILD_ID)(void) \
    { \
    } \
    }

/* One record of the module-information table; the table ends with a null name. */
typedef struct ModuleInfo {
    const char *name;
    const char *arch;
    const char **objs;
    const char **deps;
    const char **opts;
} ModuleInfo;

void module_init_info(const ModuleInfo *info);
void module_allow_arch(const char *arch);

/*
 * Loads the module named prefix followed by name: 1 loaded now, 2 loaded
 * before, 0 no such module file (no error set), -1 failure (error set).
 */
int module_load(const char *prefix, const char *name, Error **errp);
int module_load_yom(const char *type, Error **errp);
void module_load_yom_all(void);
void yova_load_module_for_opts(const char *group);

/* The installed module directory, before relocation. */
#define YOVA_MODULE_INSTALL_DIR "/usr/lib64/yova-kvm"
#define YOVA_MODULE_DIR_ENV "YOVA_MODULE_DIR"
#define YOVA_MODULE_SUFFIX ".so"

#endif
