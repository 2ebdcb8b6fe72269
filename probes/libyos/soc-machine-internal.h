/*
 * What the SoC machine files share: the object of a board whose built-in
 * controller is an SD host, its answers, and its construction. Each file
 * passes its own "not present" line and its table row.
 */
#ifndef PROBES_LIBYOS_SOC_MACHINE_INTERNAL_H
#define PROBES_LIBYOS_SOC_MACHINE_INTERNAL_H

#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/sdhci.h"
#include "probes/libyos/yos-graph.h"

typedef struct YSdhciSocMachine {
    YOSGraphObject obj;
    YGuestAllocator alloc;
    YSdhciMmio sdhci;
} YSdhciSocMachine;

/* A board's row of the machine table. */
typedef struct YSdhciSocBoard {
    uint64_t ram_start;
    uint64_t ram_end;
    uint64_t sdhci_base;
    YSdhciProps props;
} YSdhciSocBoard;

/* The answers of every such machine; not_present is its own line. */
void *yos_soc_get_driver(void *obj, const char *interface, const char *not_present);
YOSGraphObject *yos_soc_get_device(void *obj, const char *device, const char *not_present);
void yos_soc_destructor(YOSGraphObject *obj);
YSdhciSocMachine *yos_sdhci_soc_machine_new(YTestState *yts, const YSdhciSocBoard *board);

#endif
