/*
 * The SoC boards whose built-in SD host is memory-mapped: one object holds
 * the allocator over the board's free RAM and the controller, which the
 * object hands out as "generic-sdhci".
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/libyos/soc-machine-internal.h"

static_assert(sizeof(void *) != 8 || sizeof(YSdhciSocMachine) == 192);

void *yos_soc_get_driver(void *obj, const char *interface, const char *not_present)
{
    YSdhciSocMachine *machine = (YSdhciSocMachine *)obj;
    if (strcmp(interface, "memory") == 0) {
        return &machine->alloc;
    }
    fprintf(stderr, not_present, interface);
    g_assert_not_reached();
}

YOSGraphObject *yos_soc_get_device(void *obj, const char *device, const char *not_present)
{
    YSdhciSocMachine *machine = (YSdhciSocMachine *)obj;
    if (strcmp(device, "generic-sdhci") == 0) {
        return &machine->sdhci.obj;
    }
    fprintf(stderr, not_present, device);
    g_assert_not_reached();
}

void yos_soc_destructor(YOSGraphObject *obj)
{
    alloc_destroy(&((YSdhciSocMachine *)obj)->alloc);
}

YSdhciSocMachine *yos_sdhci_soc_machine_new(YTestState *yts, const YSdhciSocBoard *board)
{
    YSdhciSocMachine *machine = g_new0(YSdhciSocMachine, 1);
    machine->obj.destructor = yos_soc_destructor;
    alloc_init(&machine->alloc, ALLOC_NO_FLAGS, board->ram_start, board->ram_end, 4096);
    yos_init_sdhci_mm(&machine->sdhci, yts, board->sdhci_base, &board->props);
    return machine;
}
