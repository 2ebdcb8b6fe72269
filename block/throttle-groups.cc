/*
 * Throttle groups. There are no groups yet, so no member can be registered:
 * every member's throttle_state is null and restarting it has nothing to
 * wake.
 */
#include "block/throttle-groups.h"

#include <assert.h>

void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    /* Registration comes with the groups; until then a restart is always the no-op case. */
    assert(!tgm->throttle_state);
}
