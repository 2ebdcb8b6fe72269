/*
 * Booting and shutting down guests through a table of boot operations, and
 * the small helpers checks share.
 */
#include "probes/libyos/libyos.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "yobject/ydict.h"

// Starts an emulator instance and wraps it in a state object that the caller holds until shutdown,
// and adds helpers that work on such states or on plain files and buffers. Booting zeroes the
// state and starts the instance; given an operation table, it then sets up the allocator before
// the PCI bus, whose constructor receives it. The common shutdown goes back in reverse: bus,
// allocator, instance, state. Without a table the zeroed fields tell shutdown that there is no bus
// or allocator to release.
YOSState *ytest_vboot(const YOSOps *ops, const char *cmdline_fmt, va_list ap)
{
    YOSState *ys = g_new0(YOSState, 1);
    g_autofree char *cmdline = g_strdup_vprintf(cmdline_fmt, ap);

    ys->yts = ytest_init(cmdline);
    ys->ops = ops;
    if (ops) {
        ops->alloc_init(&ys->alloc, ys->yts, ALLOC_NO_FLAGS);
        ys->pcibus = ops->ypci_new(ys->yts, &ys->alloc);
    }
    return ys;
}

YOSState *ytest_boot(const YOSOps *ops, const char *cmdline_fmt, ...)
{
    va_list ap;
    va_start(ap, cmdline_fmt);
    YOSState *ys = ytest_vboot(ops, cmdline_fmt, ap);
    va_end(ap);
    return ys;
}

/*
 * A guest booted without operations has an allocator that was never set
 * up; there is nothing of it to destroy.
 */
void ytest_common_shutdown(YOSState *ys)
{
    // The bus goes first, while the allocator it was built with and the instance it talks to still
    // exist.
    if (ys->ops && ys->pcibus && ys->ops->ypci_free) {
        ys->ops->ypci_free(ys->pcibus);
        ys->pcibus = nullptr;
    }
    if (ys->alloc.used) {
        alloc_destroy(&ys->alloc);
    }
    ytest_quit(ys->yts);
    g_free(ys);
}

// A shutdown hook in the table replaces the common path entirely. Nothing runs after it here, so
// the hook has to release the state as well.
void ytest_shutdown(YOSState *ys)
{
    if (ys->ops && ys->ops->shutdown) {
        ys->ops->shutdown(ys);
    } else {
        ytest_common_shutdown(ys);
    }
}

void migrate(YOSState *from, YOSState *to, const char *uri)
{
    // Whether the guest runs is asked before the migration starts, because migrating stops the
    // source and the answer would then be lost.
    YDict *rsp = ytest_ymp(from->yts, "{ 'execute': %s }", "query-status");
    g_assert(ydict_haskey(rsp, "return"));
    YDict *sub = ydict_get_ydict(rsp, "return");
    g_assert(ydict_haskey(sub, "running"));
    bool running = ydict_get_bool(sub, "running");
    yobject_unref(rsp);

    rsp = ytest_ymp(from->yts, "{ 'execute': 'migrate', 'arguments': { 'uri': %s }}", uri);
    g_assert(ydict_haskey(rsp, "return"));
    yobject_unref(rsp);

    if (running) {
        yobject_unref(ytest_ymp_eventwait_ref(from->yts, "STOP"));
        migrate_allocator(&from->alloc, &to->alloc);
        yobject_unref(ytest_ymp_eventwait_ref(to->yts, "RESUME"));
        return;
    }

    static const char *const under_way[] = {"setup", "active", "device", "wait-unplug"};
    for (;;) {
        rsp = ytest_ymp(from->yts, "{ 'execute': %s }", "query-migrate");
        g_assert(ydict_haskey(rsp, "return"));
        sub = ydict_get_ydict(rsp, "return");
        g_assert(ydict_haskey(sub, "status"));
        // status is read from within rsp, so rsp is released only after the last comparison or
        // print.
        const char *status = ydict_get_str(sub, "status");
        if (strcmp(status, "completed") == 0) {
            yobject_unref(rsp);
            break;
        }
        bool known = false;
        for (const char *s : under_way) {
            known = known || strcmp(status, s) == 0;
        }
        if (!known) {
            fprintf(stderr, "Migration did not complete, status: %s\n", status);
            g_assert_not_reached();
        }
        yobject_unref(rsp);
        g_usleep(5000);
    }
    migrate_allocator(&from->alloc, &to->alloc);
}

void mkqcow2(const char *file, unsigned size_mb)
{
    g_assert_true(mkimg(file, "qcow2", size_mb));
}

void prepare_blkdebug_script(const char *debug_fn, const char *event)
{
    FILE *debug_file = fopen(debug_fn, "w");
    g_assert(debug_file);

    fprintf(debug_file, "[inject-error]\n");
    fprintf(debug_file, "event = \"%s\"\n", event);
    fprintf(debug_file, "errno = \"5\"\n");
    fprintf(debug_file, "state = \"1\"\n");
    fprintf(debug_file, "immediately = \"off\"\n");
    fprintf(debug_file, "once = \"on\"\n");
    fprintf(debug_file, "[set-state]\n");
    // The same event that injects the error also moves the rules to state 2, where the state 1
    // rule no longer matches.
    fprintf(debug_file, "event = \"%s\"\n", event);
    fprintf(debug_file, "new_state = \"2\"\n");
    // Flushing first makes a failed write of buffered text show up in ferror.
    fflush(debug_file);
    g_assert(!ferror(debug_file));

    int ret = fclose(debug_file);
    g_assert(ret == 0);
}

/*
 * Each cycle starts with its own index (when 8 bytes of it fit) and goes on
 * with bytes counting up from a random start.
 */
void generate_pattern(void *buffer, size_t len, size_t cycle_len)
{
    g_assert(cycle_len);
    uint8_t *p = (uint8_t *)buffer;
    uint8_t value = rand();
    for (size_t i = 0; i < len; i++) {
        p[i] = value;
        // The new random start takes effect from the cycle's second byte; its first byte still
        // continues the previous count. The count wraps from 255 to 0.
        if (i % cycle_len == 0) {
            value = rand();
        } else {
            value++;
        }
    }
    if (len >= cycle_len) {
        // Only whole cycles get an index: with len 1200 and cycle_len 512, indexes 0 and 1 go to
        // offsets 0 and 512, and the tail from 1024 keeps its counting bytes.
        for (size_t i = 0; i < len / cycle_len; i++) {
            if (i * cycle_len + 8 <= len) {
                uint64_t index = GUINT64_TO_LE((uint64_t)i);
                memcpy(p + i * cycle_len, &index, sizeof(index));
            }
        }
    }
}
