/*
 * File monitor over Linux inotify.
 *
 * Every watch of one directory shares that directory's inotify watch; the
 * descriptor is registered with the I/O-handler context while at least one
 * directory is watched. The monitor's lock guards fd and both tables and is
 * held while handlers run.
 *
 * A directory is one record per inotify watch number, the kernel's identity
 * of the directory: spellings that lead to the same directory ("d", "d/", a
 * symbolic link) get the same number, so they share one record, its id
 * counter and its watches. idmap owns the records; dirs maps every spelling
 * seen so far to its record and goes with it.
 *
 * Freeing closes the descriptor under the lock at once, but a handler call
 * may already be waiting for the lock on the I/O-handler thread, so the
 * memory goes only from an idle callback of the GLib default main context;
 * such a late call sees fd -1 and returns.
 */
#include "util/async/filemonitor.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "util/error-report.h"
#include "util/async/filemonitor-messages.h"
#include "util/host-os.h"
#include "util/async/main-loop.h"
#include "util/trace.h"

static constexpr uint32_t FILE_MONITOR_WATCH_MASK =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

/* The event flags that map to an event; everything else of a mask is ignored. */
static constexpr uint32_t FILE_MONITOR_EVENT_MASK =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_IGNORED;

enum { FILE_MONITOR_READ_SIZE = 4096 };

static void yova_file_monitor_dir_free(void *opaque)
{
    YovaFileMonitorDir *dir = static_cast<YovaFileMonitorDir *>(opaque);

    for (guint i = 0; i < dir->watches->len; i++) {
        g_free(g_array_index(dir->watches, YovaFileMonitorWatch, i).filename);
    }
    g_array_unref(dir->watches);
    g_free(dir->path);
    g_free(dir);
}

/* The event an inotify mask reports, or -1 when it reports none. */
static int yova_file_monitor_event_of(uint32_t mask)
{
    switch (mask & FILE_MONITOR_EVENT_MASK) {
    case IN_CREATE:
    case IN_MOVED_TO:
        return YOVA_FILE_MONITOR_EVENT_CREATED;
    case IN_MODIFY:
        return YOVA_FILE_MONITOR_EVENT_MODIFIED;
    case IN_DELETE:
    case IN_MOVED_FROM:
        return YOVA_FILE_MONITOR_EVENT_DELETED;
    case IN_ATTRIB:
        return YOVA_FILE_MONITOR_EVENT_ATTRIBUTES;
    case IN_IGNORED:
        return YOVA_FILE_MONITOR_EVENT_IGNORED;
    default:
        return -1;
    }
}

/* Called with mon->lock held. */
static void yova_file_monitor_dispatch_record(YovaFileMonitor *mon,
                                              const struct inotify_event *ev)
{
    YovaFileMonitorDir *dir = static_cast<YovaFileMonitorDir *>(
        g_hash_table_lookup(mon->idmap, GINT_TO_POINTER(ev->wd)));
    if (!dir) {
        return;
    }

    int event = yova_file_monitor_event_of(ev->mask);
    if (event < 0) {
        return;
    }

    const char *name = ev->len ? ev->name : "";
    trace_yova_file_monitor_event(mon, dir->path, name, ev->mask, ev->wd);
    for (guint i = 0; i < dir->watches->len; i++) {
        YovaFileMonitorWatch *watch = &g_array_index(dir->watches, YovaFileMonitorWatch, i);
        if (watch->filename && strcmp(watch->filename, name) != 0) {
            continue;
        }
        trace_yova_file_monitor_dispatch(mon, dir->path, name, event, (void *)watch->cb,
                                         watch->opaque, watch->id);
        watch->cb(watch->id, (YovaFileMonitorEvent)event, name, watch->opaque);
    }
}

/* Read handler of the inotify descriptor, on the I/O-handler context. */
static void yova_file_monitor_watch(void *opaque)
{
    YovaFileMonitor *mon = static_cast<YovaFileMonitor *>(opaque);
    YovaMutexGuard guard(&mon->lock);

    if (mon->fd == -1) {
        return;
    }

    alignas(struct inotify_event) char buf[FILE_MONITOR_READ_SIZE];
    ssize_t got;
    do {
        got = yova_host_os.read(mon->fd, buf, sizeof(buf));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error_report(YOVA_FILE_MONITOR_ERR_READ_FMT, g_strerror(errno));
        }
        return;
    }

    size_t len = got;
    size_t used = 0;
    while (used < len) {
        assert(len - used >= sizeof(struct inotify_event));
        const struct inotify_event *ev = (const struct inotify_event *)(buf + used);
        assert(len - used - sizeof(struct inotify_event) >= ev->len);
        used += sizeof(struct inotify_event) + ev->len;
        yova_file_monitor_dispatch_record(mon, ev);
    }
}

YovaFileMonitor *yova_file_monitor_new(Error **errp)
{
    int fd = yova_host_os.inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd == -1) {
        error_setg_errno(errp, errno, YOVA_FILE_MONITOR_ERR_INIT);
        return NULL;
    }

    YovaFileMonitor *mon = g_new0(YovaFileMonitor, 1);
    yova_mutex_init(&mon->lock);
    mon->fd = fd;
    mon->dirs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    mon->idmap =
        g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, yova_file_monitor_dir_free);
    trace_yova_file_monitor_new(mon, mon->fd);
    return mon;
}

/* The directory's record, watching it first when needed; null with errp set. */
static YovaFileMonitorDir *yova_file_monitor_get_dir(YovaFileMonitor *mon, const char *dirpath,
                                                     Error **errp)
{
    YovaFileMonitorDir *dir =
        static_cast<YovaFileMonitorDir *>(g_hash_table_lookup(mon->dirs, dirpath));
    if (dir) {
        return dir;
    }

    /* For a directory already watched the kernel returns its number again. */
    int wd = inotify_add_watch(mon->fd, dirpath, FILE_MONITOR_WATCH_MASK);
    if (wd < 0) {
        error_setg_errno(errp, errno, YOVA_FILE_MONITOR_ERR_WATCH_FMT, dirpath);
        return NULL;
    }
    dir =
        static_cast<YovaFileMonitorDir *>(g_hash_table_lookup(mon->idmap, GINT_TO_POINTER(wd)));
    if (dir) {
        g_hash_table_insert(mon->dirs, g_strdup(dirpath), dir);
        return dir;
    }
    trace_yova_file_monitor_enable_watch(mon, dirpath, wd);

    dir = g_new0(YovaFileMonitorDir, 1);
    dir->path = g_strdup(dirpath);
    dir->inotify_id = wd;
    dir->watches = g_array_new(FALSE, TRUE, sizeof(YovaFileMonitorWatch));
    g_hash_table_insert(mon->dirs, g_strdup(dirpath), dir);
    g_hash_table_insert(mon->idmap, GINT_TO_POINTER(wd), dir);
    if (g_hash_table_size(mon->idmap) == 1) {
        yova_set_fd_handler(mon->fd, yova_file_monitor_watch, NULL, mon);
    }
    return dir;
}

static gboolean yova_file_monitor_spells(gpointer, gpointer value, gpointer dir)
{
    return value == dir;
}

int64_t yova_file_monitor_add_watch(YovaFileMonitor *mon, const char *dirpath,
                                    const char *filename, YovaFileMonitorHandler cb,
                                    void *opaque, Error **errp)
{
    YovaMutexGuard guard(&mon->lock);

    YovaFileMonitorDir *dir = yova_file_monitor_get_dir(mon, dirpath, errp);
    if (!dir) {
        return -1;
    }

    YovaFileMonitorWatch watch = {
        .id = (int64_t)(((uint64_t)(uint32_t)dir->inotify_id << 32) |
                        (uint32_t)dir->next_file_id++),
        .filename = g_strdup(filename),
        .cb = cb,
        .opaque = opaque,
    };
    g_array_append_val(dir->watches, watch);

    trace_yova_file_monitor_add_watch(mon, dirpath, filename ? filename : "<none>", (void *)cb,
                                      opaque, watch.id);
    return watch.id;
}

void yova_file_monitor_remove_watch(YovaFileMonitor *mon, const char *dirpath, int64_t id)
{
    YovaMutexGuard guard(&mon->lock);

    trace_yova_file_monitor_remove_watch(mon, dirpath, id);
    YovaFileMonitorDir *dir =
        static_cast<YovaFileMonitorDir *>(g_hash_table_lookup(mon->dirs, dirpath));
    if (!dir) {
        return;
    }

    guint i = 0;
    while (i < dir->watches->len &&
           g_array_index(dir->watches, YovaFileMonitorWatch, i).id != id) {
        i++;
    }
    if (i == dir->watches->len) {
        return;
    }
    g_free(g_array_index(dir->watches, YovaFileMonitorWatch, i).filename);
    g_array_remove_index(dir->watches, i);
    if (dir->watches->len) {
        return;
    }

    inotify_rm_watch(mon->fd, dir->inotify_id);
    trace_yova_file_monitor_disable_watch(mon, dir->path, dir->inotify_id);
    g_hash_table_foreach_remove(mon->dirs, yova_file_monitor_spells, dir);
    g_hash_table_remove(mon->idmap, GINT_TO_POINTER(dir->inotify_id));
    /* A monitor being freed has withdrawn and closed its descriptor already. */
    if (g_hash_table_size(mon->idmap) == 0 && mon->fd != -1) {
        yova_set_fd_handler(mon->fd, NULL, NULL, NULL);
    }
}

static gboolean yova_file_monitor_free_idle(void *opaque)
{
    YovaFileMonitor *mon = static_cast<YovaFileMonitor *>(opaque);

    yova_mutex_lock(&mon->lock);
    g_hash_table_unref(mon->dirs);
    g_hash_table_unref(mon->idmap);
    yova_mutex_unlock(&mon->lock);
    yova_mutex_destroy(&mon->lock);
    g_free(mon);
    return G_SOURCE_REMOVE;
}

void yova_file_monitor_free(YovaFileMonitor *mon)
{
    if (!mon) {
        return;
    }

    yova_mutex_lock(&mon->lock);
    if (mon->fd != -1) {
        yova_set_fd_handler(mon->fd, NULL, NULL, NULL);
        close(mon->fd);
        mon->fd = -1;
    }
    yova_mutex_unlock(&mon->lock);

    g_idle_add(yova_file_monitor_free_idle, mon);
}
