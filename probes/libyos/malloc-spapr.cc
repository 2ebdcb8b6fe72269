/*
 * The sPAPR allocator's range: a fixed stretch of the guest's first 256 MiB.
 */
#include "probes/libyos/libyos-malloc.h"

#define SPAPR_ALLOC_START 0x100000
#define SPAPR_ALLOC_END 0x10000000
#define SPAPR_ALLOC_PAGE_SIZE 4096

void spapr_alloc_init(YGuestAllocator *s, YTestState *, uint32_t flags)
{
    alloc_init(s, flags, SPAPR_ALLOC_START, SPAPR_ALLOC_END, SPAPR_ALLOC_PAGE_SIZE);
}
