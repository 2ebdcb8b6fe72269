/*
 * File monitor: watches directories, or single entries within them, through
 * one inotify descriptor and calls handlers when entries are created,
 * modified, deleted or change attributes. A rename within a watched
 * directory shows as DELETED under the old name and CREATED under the new.
 *
 * The descriptor is served by the I/O-handler event-loop context; handlers
 * run on the thread that runs it, with the monitor's lock held, so a handler
 * must not add or remove watches of its own monitor.
 *
 * The records are laid out here for tests and debuggers; other modules use
 * only the functions.
 */
#ifndef UTIL_ASYNC_FILEMONITOR_H
#define UTIL_ASYNC_FILEMONITOR_H

#include <glib.h>
#include <stdint.h>

#include "util/error.h"
#include "util/thread.h"

typedef enum YovaFileMonitorEvent {
    YOVA_FILE_MONITOR_EVENT_CREATED = 0,
    YOVA_FILE_MONITOR_EVENT_MODIFIED = 1,
    YOVA_FILE_MONITOR_EVENT_DELETED = 2,
    YOVA_FILE_MONITOR_EVENT_ATTRIBUTES = 3,
    YOVA_FILE_MONITOR_EVENT_IGNORED = 4,
} YovaFileMonitorEvent;

/* Called with the watch id, the event, the entry name ("" for none) and opaque. */
typedef void (*YovaFileMonitorHandler)(int64_t id, YovaFileMonitorEvent event,
                                       const char *filename, void *opaque);

typedef struct YovaFileMonitorWatch {
    int64_t id;
    char *filename; /* null: every entry of the directory */
    YovaFileMonitorHandler cb;
    void *opaque;
} YovaFileMonitorWatch;

typedef struct YovaFileMonitorDir {
    char *path; /* the spelling it was first watched by */
    int inotify_id;
    int next_file_id;
    GArray *watches; /* of YovaFileMonitorWatch */
} YovaFileMonitorDir;

/* lock guards fd and both tables. */
typedef struct YovaFileMonitor {
    int fd; /* -1 once the monitor is being freed */
    YovaMutex lock;
    GHashTable *dirs;  /* every spelling of a path -> its YovaFileMonitorDir */
    GHashTable *idmap; /* inotify watch number -> YovaFileMonitorDir, owned */
} YovaFileMonitor;

/* A new monitor, or null with an error. */
YovaFileMonitor *yova_file_monitor_new(Error **errp);
/*
 * Watches filename in dirpath (every entry when filename is null); returns
 * the watch id, or -1 with an error.
 */
int64_t yova_file_monitor_add_watch(YovaFileMonitor *mon, const char *dirpath,
                                    const char *filename, YovaFileMonitorHandler cb,
                                    void *opaque, Error **errp);
/* Ignores a directory or id that is not registered. */
void yova_file_monitor_remove_watch(YovaFileMonitor *mon, const char *dirpath, int64_t id);
/*
 * Stops the monitor at once; its memory is released later by an idle
 * callback of the GLib default main context. Accepts null.
 */
void yova_file_monitor_free(YovaFileMonitor *mon);

#endif
