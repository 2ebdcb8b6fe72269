/*
 * sPAPR guests booted without the driver graph: the allocator over a fixed
 * stretch of the guest's first 256 MiB and the sPAPR host bridge.
 */
#ifndef PROBES_LIBYOS_LIBYOS_SPAPR_H
#define PROBES_LIBYOS_LIBYOS_SPAPR_H

#include "probes/libyos/libyos.h"

YOSState *ytest_spapr_vboot(const char *cmdline_fmt, va_list ap) G_GNUC_PRINTF(1, 0);
YOSState *ytest_spapr_boot(const char *cmdline_fmt, ...) G_GNUC_PRINTF(1, 2);
void ytest_spapr_shutdown(YOSState *ys);

#endif
