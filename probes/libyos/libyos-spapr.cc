/*
 * Boot operations of sPAPR guests.
 */
#include "probes/libyos/libyos-spapr.h"

#include "probes/libyos/pci-spapr.h"

// Hands the common boot code the sPAPR allocator, PCI and shutdown functions in one table; the
// variadic boot only forwards to the va_list one.
static const YOSOps ytest_spapr_ops = {
    .alloc_init = spapr_alloc_init,
    .ypci_new = ypci_new_spapr,
    .ypci_free = ypci_free_spapr,
    .shutdown = ytest_spapr_shutdown,
};

YOSState *ytest_spapr_vboot(const char *cmdline_fmt, va_list ap)
{
    return ytest_vboot(&ytest_spapr_ops, cmdline_fmt, ap);
}

YOSState *ytest_spapr_boot(const char *cmdline_fmt, ...)
{
    va_list ap;
    va_start(ap, cmdline_fmt);
    YOSState *ys = ytest_spapr_vboot(cmdline_fmt, ap);
    // The list is ended only after the boot has consumed it.
    va_end(ap);
    return ys;
}

void ytest_spapr_shutdown(YOSState *ys)
{
    ytest_common_shutdown(ys);
}
