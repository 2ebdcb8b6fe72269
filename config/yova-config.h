/*
 * Configuration files: their reader (INI-like sections of quoted values)
 * and its dictionary counterpart, which applies entries keyed "group.key"
 * to a table of lists of the registries (util/yova-config-groups.h).
 *
 * A file looks like
 *
 *     # a comment
 *     [drive "disk0"]
 *       file = "a.img"
 *       format = "raw"
 *
 * where the identifier in the header is optional. Tables of lists are
 * null-terminated arrays. Everything here belongs to the main thread.
 */
#ifndef CONFIG_YOVA_CONFIG_H
#define CONFIG_YOVA_CONFIG_H

#include <stdbool.h>
#include <stdio.h>

#include "util/yova-config-groups.h"

typedef struct YDict YDict;

/* Called with each section of a file; the section is released afterwards. */
typedef void (*YovaConfigCB)(const char *group, YDict *ydict, void *opaque, Error **errp);

/* The number of sections handed to cb, or -EINVAL at the first failure. */
int yova_config_foreach(FILE *fp, YovaConfigCB cb, void *opaque, const char *fname,
                        Error **errp);
/* Creates a set of the table's list for each section. */
int yova_config_parse(FILE *fp, YovaOptsList **lists, const char *fname, Error **errp);
/* As yova_config_foreach over the global registry; -errno when the file cannot be opened. */
int yova_read_config_file(const char *filename, YovaConfigCB cb, Error **errp);
void yova_config_do_parse(const char *group, YDict *ydict, void *opaque, Error **errp);

/*
 * Moves the entries "group.key" of options into the group's set without
 * id, or, when none of them is an option of the group, the entries
 * "group.N.key" into sets with ids "group.N".
 */
bool yova_config_parse_ydict(YDict *options, YovaOptsList **lists, Error **errp);

#endif
