/*
 * "authz-list-file": an "authz-list" loaded from a JSON file, one object
 * whose members are the list's properties:
 *
 *     {"policy": "deny",
 *      "rules": [{"match": "*.example.net", "policy": "allow", "format": "glob"}]}
 *
 * With "refresh" on (the default) the file is watched and reloaded when it
 * is created or modified; a reload that fails refuses every identity until
 * a good file is loaded. File events arrive in the main loop's I/O-handler
 * context and the list is replaced there without a lock, so the object is
 * asked only from the thread that runs that context.
 */
#ifndef AUTHZ_LISTFILE_H
#define AUTHZ_LISTFILE_H

#include <stdint.h>

#include "authz/base.h"
#include "util/async/filemonitor.h"

#define TYPE_YAUTHZ_LIST_FILE "authz-list-file"

typedef struct YAuthZListFile {
    YAuthZ parent_obj;
    YAuthZ *list; /* one reference; null after a failed reload */
    char *filename;
    bool refresh;
    YovaFileMonitor *file_monitor;
    int64_t file_watch;
} YAuthZListFile;

#define YAUTHZ_LIST_FILE(obj) OBJECT_CHECK(YAuthZListFile, obj, TYPE_YAUTHZ_LIST_FILE)

/* A new object filed under "objects" as id, or null with errp set. */
YAuthZListFile *yauthz_list_file_new(const char *id, const char *filename, bool refresh,
                                     Error **errp);

#endif
