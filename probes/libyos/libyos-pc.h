/*
 * PC guests booted without the driver graph: the allocator sized from the
 * firmware configuration's RAM size and the PC host bridge.
 */
#ifndef PROBES_LIBYOS_LIBYOS_PC_H
#define PROBES_LIBYOS_LIBYOS_PC_H

#include "probes/libyos/libyos.h"

YOSState *ytest_pc_vboot(const char *cmdline_fmt, va_list ap) G_GNUC_PRINTF(1, 0);
/* Also intercepts the I/O APIC's input lines for the check. */
YOSState *ytest_pc_boot(const char *cmdline_fmt, ...) G_GNUC_PRINTF(1, 2);
void ytest_pc_shutdown(YOSState *ys);

#endif
