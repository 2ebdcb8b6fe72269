/*
 * Booting and shutting down guests through a table of boot operations, and
 * the small helpers checks share.
 */
#include "probes/libyos/libyos.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probes/core/libytest.h"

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

void ytest_shutdown(YOSState *ys)
{
    if (ys->ops && ys->ops->shutdown) {
        ys->ops->shutdown(ys);
    } else {
        ytest_common_shutdown(ys);
    }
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
    fprintf(debug_file, "event = \"%s\"\n", event);
    fprintf(debug_file, "new_state = \"2\"\n");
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
        if (i % cycle_len == 0) {
            value = rand();
        } else {
            value++;
        }
    }
    if (len >= cycle_len) {
        for (size_t i = 0; i < len / cycle_len; i++) {
            if (i * cycle_len + 8 <= len) {
                uint64_t index = GUINT64_TO_LE((uint64_t)i);
                memcpy(p + i * cycle_len, &index, sizeof(index));
            }
        }
    }
}
