/*
 * Guests booted without the driver graph: an emulator instance started with
 * a command line the check formats, an allocator over the guest's free RAM
 * and the guest's PCI bus. What differs between machine families is the
 * table of boot operations; the state is the check's until its shutdown,
 * which releases everything and frees it.
 *
 * Also small helpers for checks: live migration of a booted guest to
 * another that waits for it (with its allocator's state), a qcow2 scratch
 * image, a blkdebug rule file and a recognisable data pattern.
 */
#ifndef PROBES_LIBYOS_LIBYOS_H
#define PROBES_LIBYOS_LIBYOS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci.h"

typedef struct YOSState YOSState;

typedef struct YOSOps {
    void (*alloc_init)(YGuestAllocator *allocator, YTestState *yts, uint32_t flags);
    YPCIBus *(*ypci_new)(YTestState *yts, YGuestAllocator *allocator);
    void (*ypci_free)(YPCIBus *bus);
    void (*shutdown)(YOSState *ys);
} YOSOps;

struct YOSState {
    YTestState *yts;
    YGuestAllocator alloc;
    YPCIBus *pcibus;
    const YOSOps *ops;
};

YOSState *ytest_vboot(const YOSOps *ops, const char *cmdline_fmt, va_list ap)
    G_GNUC_PRINTF(2, 0);
YOSState *ytest_boot(const YOSOps *ops, const char *cmdline_fmt, ...) G_GNUC_PRINTF(2, 3);
void ytest_common_shutdown(YOSState *ys);
void ytest_shutdown(YOSState *ys);

/*
 * Moves the guest of from to the waiting instance of to over uri. A running
 * guest is done when from has stopped and to runs; a paused one when from
 * reports the migration completed. Any status but the known ones of a
 * migration under way fails the check.
 */
void migrate(YOSState *from, YOSState *to, const char *uri);
void mkqcow2(const char *file, unsigned size_mb);
void prepare_blkdebug_script(const char *debug_fn, const char *event);
void generate_pattern(void *buffer, size_t len, size_t cycle_len);

#endif
