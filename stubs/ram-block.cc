/*
 * Guest RAM blocks: our programs have no guest memory, so there is no
 * block to visit and notifiers are never called.
 */
#include "util/emulator.h"

void *yova_ram_get_host_addr(RAMBlock *)
{
    return NULL;
}

uint64_t yova_ram_get_offset(RAMBlock *)
{
    return 0;
}

uint64_t yova_ram_get_used_length(RAMBlock *)
{
    return 0;
}

int yova_ram_foreach_block(RAMBlockIterFunc, void *)
{
    return 0;
}

int ram_block_discard_disable(bool)
{
    return 0;
}

void ram_block_notifier_add(RAMBlockNotifier *) {}

void ram_block_notifier_remove(RAMBlockNotifier *) {}
