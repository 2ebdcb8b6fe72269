/*
 * Throttle groups: I/O users that share one set of I/O limits. A user takes
 * part through a ThrottleGroupMember embedded in it (a block backend's
 * public part, the throttle filter node).
 *
 * So far only the member record and the restart exist: no group can be
 * created and no member registered yet, so a member's throttle_state stays
 * null and restarting it has nothing to wake.
 */
#ifndef BLOCK_THROTTLE_GROUPS_H
#define BLOCK_THROTTLE_GROUPS_H

#include <stdint.h>

#include "util/async/coroutine.h"
#include "util/async/throttle.h"
#include "util/queue.h"

typedef struct ThrottleGroupMember ThrottleGroupMember;
struct ThrottleGroupMember {
    AioContext *aio_context; /* where timers fire and restarts run; null while detached */
    CoQueue throttled_reqs[THROTTLE_MAX];
    /* Reasons to let requests through unthrottled (its user drains); atomic. */
    unsigned int io_limits_disabled;
    unsigned int restart_pending;  /* restart coroutines not yet finished; atomic */
    ThrottleState *throttle_state; /* the group's; null while not registered */
    ThrottleTimers throttle_timers;
    unsigned int pending_reqs[THROTTLE_MAX];
    YLIST_ENTRY(ThrottleGroupMember) round_robin;
};

/* Lets the member's waiting requests check the limits again; nothing for an unregistered one. */
void throttle_group_restart_tgm(ThrottleGroupMember *tgm);

#endif
