/*
 * Firmware calls of sPAPR guests (RTAS): argument and result buffers come
 * from the guest allocator for the length of one call, and are filled and
 * read as 32-bit words in the guest's order through the instance.
 * Failures come back only as the calls' status values.
 */
#ifndef PROBES_LIBYOS_RTAS_H
#define PROBES_LIBYOS_RTAS_H

#include <stdint.h>
#include <time.h>

#include "probes/libyos/libyos-malloc.h"

int yrtas_call(YTestState *yts, YGuestAllocator *alloc, const char *name, uint32_t nargs,
               uint32_t *args, uint32_t nret, uint32_t *ret);
/* The RTAS status; tm from the guest's clock as the C library counts (1900, month 0). */
int yrtas_get_time_of_day(YTestState *yts, YGuestAllocator *alloc, struct tm *tm, uint32_t *ns);
/* The value, or 0xffffffff when the call fails. */
uint32_t yrtas_ibm_read_pci_config(YTestState *yts, YGuestAllocator *alloc, uint64_t buid,
                                   uint32_t addr, uint32_t size);
/* 0, or -1 when the call fails. */
int yrtas_ibm_write_pci_config(YTestState *yts, YGuestAllocator *alloc, uint64_t buid,
                               uint32_t addr, uint32_t size, uint32_t val);

#endif
