/*
 * The registries of configuration groups: null-terminated tables of named
 * option lists, filled at start-up. Everything here belongs to the main
 * thread.
 */
#ifndef UTIL_YOVA_CONFIG_GROUPS_H
#define UTIL_YOVA_CONFIG_GROUPS_H

#include "util/yova-option.h"

/* The global registry: 47 usable slots and a null end. */
extern YovaOptsList *vm_config_groups[48];
/* The drive registry: 4 usable slots and a null end. */
extern YovaOptsList *drive_config_groups[5];

void yova_add_opts(YovaOptsList *list);
void yova_add_drive_opts(YovaOptsList *list);

/* The list named group in the table lists, or null with an error. */
YovaOptsList *yova_find_opts_in(YovaOptsList **lists, const char *group, Error **errp);
/* Reports a missing group itself and returns null. */
YovaOptsList *yova_find_opts(const char *group);
YovaOptsList *yova_find_opts_err(const char *group, Error **errp);
/* The group's set without id, created when missing; the group must exist. */
YovaOpts *yova_find_opts_singleton(const char *group);

#endif
