/*
 * The registries of configuration groups: fixed tables filled at start-up.
 */
#include "util/yova-config-groups.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/yova-config-groups-messages.h"

// The program's option lists are kept in two fixed tables, one global and one for drives, and are
// looked up by name. The add functions put a list into the first free slot, and a lookup stops at
// the first null slot, so entries must stay contiguous. Lookups on the global table load the
// group's module first, then search.
YovaOptsList *vm_config_groups[48];
YovaOptsList *drive_config_groups[5];

// Duplicate names are not rejected; yova_find_opts_in returns the one registered first. A full
// table ends the program.
static void config_groups_add(YovaOptsList **lists, size_t slots, YovaOptsList *list,
                              const char *full)
{
    /* The last slot stays null: it ends the table. */
    for (size_t i = 0; i < slots - 1; i++) {
        if (!lists[i]) {
            lists[i] = list;
            return;
        }
    }
    fprintf(stderr, "%s\n", full);
    abort();
}

void yova_add_opts(YovaOptsList *list)
{
    config_groups_add(vm_config_groups, G_N_ELEMENTS(vm_config_groups), list,
                      YOVA_CONFIG_GROUPS_FULL_VM);
}

void yova_add_drive_opts(YovaOptsList *list)
{
    config_groups_add(drive_config_groups, G_N_ELEMENTS(drive_config_groups), list,
                      YOVA_CONFIG_GROUPS_FULL_DRIVE);
}

YovaOptsList *yova_find_opts_in(YovaOptsList **lists, const char *group, Error **errp)
{
    for (size_t i = 0; lists[i] != NULL; i++) {
        if (strcmp(lists[i]->name, group) == 0) {
            return lists[i];
        }
    }
    error_setg(errp, YOVA_CONFIG_GROUPS_ERR_NO_GROUP, group);
    return NULL;
}

YovaOptsList *yova_find_opts_err(const char *group, Error **errp)
{
    // This comes before the search, so that a list registered during the load is found.
    yova_load_module_for_opts(group);
    return yova_find_opts_in(vm_config_groups, group, errp);
}

YovaOptsList *yova_find_opts(const char *group)
{
    Error *local_err = NULL;
    YovaOptsList *ret = yova_find_opts_err(group, &local_err);

    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

YovaOpts *yova_find_opts_singleton(const char *group)
{
    YovaOptsList *list = yova_find_opts(group);

    assert(list);
    YovaOpts *opts = yova_opts_find(list, NULL);
    if (!opts) {
        // Creation cannot return null here: any error aborts.
        opts = yova_opts_create(list, NULL, false, &error_abort);
    }
    return opts;
}
