/*
 * The module-init registry and the loader of optional modules.
 *
 * Eight lists of init functions, filled before main by start-up
 * constructors, each run at most once. A module being opened queues its init
 * functions on dso_init_list instead; the loader runs them once the module
 * has passed its build check and then files them under their types, so a
 * module loaded after a list ran still gets registered.
 *
 * Everything here runs on the main thread (or before main), so no lock
 * guards the lists, the done flags, the loaded set or the module table.
 */
#include "util/module.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <gmodule.h>

#include "util/error-report.h"
#include "util/exec-path.h"
#include "util/macros.h"
#include "util/module-messages.h"
#include "util/queue.h"
#include "util/trace.h"

#ifndef YOVA_BUILD_ID
#error "YOVA_BUILD_ID must identify this build"
#endif

typedef struct ModuleInitEntry {
    void (*init)(void);
    YTAILQ_ENTRY(ModuleInitEntry) node;
    ModuleInitType type;
} ModuleInitEntry;

typedef YTAILQ_HEAD(ModuleTypeList, ModuleInitEntry) ModuleTypeList;

static ModuleTypeList init_type_list[MODULE_INIT_MAX];
static bool modules_init_done[MODULE_INIT_MAX];
static ModuleTypeList dso_init_list;

/* The programs built from this tree have no optional modules. */
static const ModuleInfo module_info_builtin[] = {
    {},
};
static const ModuleInfo *module_info = module_info_builtin;
static const char *module_arch;
static GHashTable *module_loaded_set;

static void init_lists(void)
{
    static bool inited;

    if (inited) {
        return;
    }
    for (auto &list : init_type_list) {
        YTAILQ_INIT(&list);
    }
    YTAILQ_INIT(&dso_init_list);
    inited = true;
}

static ModuleTypeList *find_type(ModuleInitType type)
{
    assert(type >= 0 && type < MODULE_INIT_MAX);
    init_lists();
    return &init_type_list[type];
}

static ModuleInitEntry *module_entry_new(void (*fn)(void), ModuleInitType type)
{
    ModuleInitEntry *e = g_new0(ModuleInitEntry, 1);

    e->init = fn;
    e->type = type;
    return e;
}

void register_module_init(void (*fn)(void), ModuleInitType type)
{
    ModuleTypeList *l = find_type(type);
    ModuleInitEntry *e = module_entry_new(fn, type);

    YTAILQ_INSERT_TAIL(l, e, node);
}

void register_dso_module_init(void (*fn)(void), ModuleInitType type)
{
    ModuleInitEntry *e = module_entry_new(fn, type);

    init_lists();
    YTAILQ_INSERT_TAIL(&dso_init_list, e, node);
}

void module_call_init(ModuleInitType type)
{
    ModuleTypeList *l = find_type(type);
    ModuleInitEntry *e;

    if (modules_init_done[type]) {
        return;
    }
    YTAILQ_FOREACH (e, l, node) {
        e->init();
    }
    modules_init_done[type] = true;
}

int module_init_count(ModuleInitType type)
{
    ModuleTypeList *l = find_type(type);
    ModuleInitEntry *e;
    int n = 0;

    YTAILQ_FOREACH (e, l, node) {
        n++;
    }
    return n;
}

void module_init_info(const ModuleInfo *info)
{
    module_info = info;
}

void module_allow_arch(const char *arch)
{
    module_arch = arch;
}

static bool module_arch_allowed(const ModuleInfo *mi)
{
    return !mi->arch || (module_arch && strcmp(module_arch, mi->arch) == 0);
}

/* Drops what the constructors of a module that failed its checks queued. */
static void dso_init_list_discard(void)
{
    ModuleInitEntry *e, *next;

    YTAILQ_FOREACH_SAFE (e, &dso_init_list, node, next) {
        YTAILQ_REMOVE(&dso_init_list, e, node);
        g_free(e);
    }
}

static int module_load_dso(const char *path, bool export_symbols, Error **errp)
{
    ERRP_GUARD();
    GModule *g_module;
    gpointer sym;
    ModuleInitEntry *e, *next;

    assert(YTAILQ_EMPTY(&dso_init_list));

    g_module = g_module_open(path, export_symbols ? (GModuleFlags)0 : G_MODULE_BIND_LOCAL);
    if (!g_module) {
        error_setg(errp, MODULE_MSG_OPEN, g_module_error());
        /* A module whose symbols did not resolve may still have run constructors. */
        dso_init_list_discard();
        return -1;
    }
    if (!g_module_symbol(g_module, YOVA_MODULE_STAMP_SYMBOL, &sym)) {
        error_setg(errp, MODULE_MSG_INIT, path);
        if (g_module_symbol(g_module, YOVA_MODULE_DUMMY_SYMBOL, &sym)) {
            error_append_hint(errp, MODULE_HINT_OTHER_BUILD);
        }
        /*
         * Its constructors have already queued their entries; they point
         * into the object about to be closed and would trip the next load.
         */
        dso_init_list_discard();
        g_module_close(g_module);
        return -1;
    }

    YTAILQ_FOREACH_SAFE (e, &dso_init_list, node, next) {
        e->init();
        register_module_init(e->init, e->type);
        YTAILQ_REMOVE(&dso_init_list, e, node);
        g_free(e);
    }
    trace_module_load_module(path);
    return 1;
}

/*
 * Checks the table for the module: its architecture, its dependencies (which
 * are loaded first) and whether other modules need its symbols.
 * Returns 1 to go on, or the result that ends the load.
 */
static int module_check_table(const char *module_name, bool *export_symbols, Error **errp)
{
    for (const ModuleInfo *mi = module_info; mi->name; mi++) {
        if (strcmp(mi->name, module_name) == 0) {
            if (mi->arch && !module_arch_allowed(mi)) {
                error_setg(errp, MODULE_MSG_ARCH_MISMATCH, module_arch ? module_arch : "(null)",
                           mi->arch);
                return -1;
            }
            for (const char **dep = mi->deps; dep && *dep; dep++) {
                int ret = module_load("", *dep, errp);
                if (ret <= 0) {
                    return ret;
                }
            }
        } else {
            for (const char **dep = mi->deps; dep && *dep; dep++) {
                if (strcmp(*dep, module_name) == 0) {
                    *export_symbols = true;
                }
            }
        }
    }
    return 1;
}

/* Looks for the module file in each directory in turn and opens the first. */
static int module_search_and_open(const char *module_name, char *const *dirs, size_t n_dirs,
                                  bool export_symbols, Error **errp)
{
    for (size_t i = 0; i < n_dirs; i++) {
        g_autofree char *path =
            g_strdup_printf("%s/%s%s", dirs[i], module_name, YOVA_MODULE_SUFFIX);

        if (access(path, F_OK) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;
            }
            error_setg_errno(errp, errno, MODULE_MSG_ACCESS, path);
            return -1;
        }
        return module_load_dso(path, export_symbols, errp);
    }
    return 0;
}

int module_load(const char *prefix, const char *name, Error **errp)
{
    char *dirs[2];
    size_t n_dirs = 0;
    bool export_symbols = false;
    int ret;

    if (!g_module_supported()) {
        error_setg(errp, "%s", MODULE_MSG_NO_GMODULE);
        return -1;
    }

    g_autofree char *module_name = g_strdup_printf("%s%s", prefix, name);
    /* The name becomes a file name under the module directories: keep it there. */
    if (strchr(module_name, '/')) {
        error_setg(errp, MODULE_MSG_BAD_NAME, module_name);
        return -1;
    }

    if (!module_loaded_set) {
        module_loaded_set = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    }
    if (g_hash_table_contains(module_loaded_set, module_name)) {
        return 2;
    }
    g_hash_table_add(module_loaded_set, g_strdup(module_name));

    const char *env_dir = getenv(YOVA_MODULE_DIR_ENV);
    if (env_dir) {
        dirs[n_dirs++] = g_strdup(env_dir);
    }
    /*
     * Without its own directory a process cannot tell where it was
     * installed; a lookup then finds no module rather than stopping it.
     */
    if (yova_exec_dir_is_set()) {
        dirs[n_dirs++] = get_relocated_path(YOVA_MODULE_INSTALL_DIR);
    }

    ret = module_check_table(module_name, &export_symbols, errp);
    if (ret > 0) {
        ret = module_search_and_open(module_name, dirs, n_dirs, export_symbols, errp);
    }

    if (ret <= 0) {
        /* Not loaded: a later call tries again. */
        g_hash_table_remove(module_loaded_set, module_name);
    }
    for (size_t i = 0; i < n_dirs; i++) {
        g_free(dirs[i]);
    }
    return ret;
}

int module_load_yom(const char *type, Error **errp)
{
    int prev = 0;

    if (!type) {
        error_setg(errp, "%s", MODULE_MSG_TYPE_NULL);
        return -1;
    }
    trace_module_lookup_object_type(type);

    for (const ModuleInfo *mi = module_info; mi->name; mi++) {
        if (!mi->objs || !module_arch_allowed(mi)) {
            continue;
        }
        for (const char **obj = mi->objs; *obj; obj++) {
            if (strcmp(type, *obj) != 0) {
                continue;
            }
            if (prev > 0) {
                error_setg(errp, MODULE_MSG_MULTIPLE, type);
                return -1;
            }
            prev = module_load("", mi->name, errp);
            if (prev < 0) {
                return -1;
            }
        }
    }
    return prev;
}

/* Loads a module named by the table, reporting rather than returning a failure. */
static void module_load_reporting(const char *module_name)
{
    Error *local_err = NULL;

    if (module_load("", module_name, &local_err) < 0) {
        error_report_err(local_err);
    }
}

void module_load_yom_all(void)
{
    static bool yom_modules_loaded;

    if (yom_modules_loaded) {
        return;
    }
    /* Set first: an init function of a loaded module may come back here. */
    yom_modules_loaded = true;
    for (const ModuleInfo *mi = module_info; mi->name; mi++) {
        if (mi->objs && module_arch_allowed(mi)) {
            module_load_reporting(mi->name);
        }
    }
}

void yova_load_module_for_opts(const char *group)
{
    for (const ModuleInfo *mi = module_info; mi->name; mi++) {
        for (const char **opt = mi->opts; opt && *opt; opt++) {
            if (strcmp(*opt, group) == 0) {
                module_load_reporting(mi->name);
            }
        }
    }
}
