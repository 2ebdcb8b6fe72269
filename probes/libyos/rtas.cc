/*
 * RTAS calls through the test protocol's "rtas" command.
 */
#include "probes/libyos/rtas.h"

#include <string.h>

#include "probes/core/libytest.h"

// The wrappers all go through yrtas_call, which copies the argument words into guest memory,
// issues the named call and copies the result words back before freeing both buffers. Its own
// return is always 0, so the wrappers take the call's status from ret[0] and any data from ret[1]
// on.
int yrtas_call(YTestState *yts, YGuestAllocator *alloc, const char *name, uint32_t nargs,
               uint32_t *args, uint32_t nret, uint32_t *ret)
{
    uint64_t target_args = guest_alloc(alloc, nargs * sizeof(uint32_t));
    uint64_t target_ret = guest_alloc(alloc, nret * sizeof(uint32_t));

    for (uint32_t i = 0; i < nargs; i++) {
        ytest_writel(yts, target_args + i * sizeof(uint32_t), args[i]);
    }
    ytest_rtas_call(yts, name, nargs, target_args, nret, target_ret);
    for (uint32_t i = 0; i < nret; i++) {
        ret[i] = ytest_readl(yts, target_ret + i * sizeof(uint32_t));
    }

    guest_free(alloc, target_ret);
    guest_free(alloc, target_args);
    return 0;
}

int yrtas_get_time_of_day(YTestState *yts, YGuestAllocator *alloc, struct tm *tm, uint32_t *ns)
{
    uint32_t ret[8];
    yrtas_call(yts, alloc, "get-time-of-day", 0, nullptr, 8, ret);

    memset(tm, 0, sizeof(*tm));
    // A year of 2024 and a month of 3 become tm_year 124 and tm_mon 2.
    tm->tm_year = ret[1] - 1900;
    tm->tm_mon = ret[2] - 1;
    tm->tm_mday = ret[3];
    tm->tm_hour = ret[4];
    tm->tm_min = ret[5];
    tm->tm_sec = ret[6];
    *ns = ret[7];
    return ret[0];
}

uint32_t yrtas_ibm_read_pci_config(YTestState *yts, YGuestAllocator *alloc, uint64_t buid,
                                   uint32_t addr, uint32_t size)
{
    // The 64-bit buid goes as two words, high half first: 0x123456789 gives 0x1, then 0x23456789.
    uint32_t args[4] = {addr, (uint32_t)(buid >> 32), (uint32_t)buid, size};
    uint32_t ret[2];
    yrtas_call(yts, alloc, "ibm,read-pci-config", 4, args, 2, ret);
    // A register that really reads 0xffffffff looks the same as a failed call.
    return ret[0] == 0 ? ret[1] : 0xffffffff;
}

int yrtas_ibm_write_pci_config(YTestState *yts, YGuestAllocator *alloc, uint64_t buid,
                               uint32_t addr, uint32_t size, uint32_t val)
{
    uint32_t args[5] = {addr, (uint32_t)(buid >> 32), (uint32_t)buid, size, val};
    uint32_t ret[1];
    yrtas_call(yts, alloc, "ibm,write-pci-config", 5, args, 1, ret);
    return ret[0] == 0 ? 0 : -1;
}
