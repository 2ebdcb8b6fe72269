/*
 * Boot operations of PC guests.
 */
#include "probes/libyos/libyos-pc.h"

#include "probes/core/libytest.h"
#include "probes/libyos/pci-pc.h"

// Hands the common boot code the PC versions of allocator, PCI and shutdown through one table,
// which both boot functions share.
static const YOSOps ytest_pc_ops = {
    .alloc_init = pc_alloc_init,
    .ypci_new = ypci_new_pc,
    .ypci_free = ypci_free_pc,
    .shutdown = ytest_pc_shutdown,
};

YOSState *ytest_pc_vboot(const char *cmdline_fmt, va_list ap)
{
    return ytest_vboot(&ytest_pc_ops, cmdline_fmt, ap);
}

YOSState *ytest_pc_boot(const char *cmdline_fmt, ...)
{
    va_list ap;
    va_start(ap, cmdline_fmt);
    YOSState *ys = ytest_pc_vboot(cmdline_fmt, ap);
    va_end(ap);
    // Needs the running instance, so it follows the boot; ytest_pc_vboot callers get no
    // interception.
    ytest_irq_intercept_in(ys->yts, "ioapic");
    return ys;
}

void ytest_pc_shutdown(YOSState *ys)
{
    ytest_common_shutdown(ys);
}
