/*
 * Migration blockers: there is no migration to block, so every reason is
 * accepted and none is recorded; the reason stays with the caller.
 */
#include "util/emulator.h"

int migrate_add_blocker(Error **, Error **)
{
    return 0;
}

int migrate_add_blocker_normal(Error **, Error **)
{
    return 0;
}

int migrate_add_blocker_modes(Error **, Error **, int, ...)
{
    return 0;
}

void migrate_del_blocker(Error **) {}
