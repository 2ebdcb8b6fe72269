/*
 * Throttle groups: I/O users that share one set of I/O limits. A group is
 * a user-creatable object of type "throttle-group", found by its name. A
 * user takes part through a ThrottleGroupMember embedded in it (a block
 * backend's public part, the throttle filter node): every request of a
 * member passes throttle_group_co_io_limits_intercept before it is issued,
 * and the right to go next passes round robin among the members that have
 * waiting requests, so one busy member cannot starve the others.
 *
 * Each member keeps its read and write timers in its own AioContext; in a
 * group at most one timer per direction is armed at any time. The registry
 * and the object's properties belong to the main thread; the member calls
 * may come from the member's own context.
 */
#ifndef BLOCK_THROTTLE_GROUPS_H
#define BLOCK_THROTTLE_GROUPS_H

#include <stdint.h>

#include "util/async/coroutine.h"
#include "util/async/throttle.h"
#include "util/queue.h"

#define TYPE_THROTTLE_GROUP "throttle-group"

typedef struct ThrottleGroupMember ThrottleGroupMember;
struct ThrottleGroupMember {
    AioContext *aio_context; /* where timers fire and restarts run; null while detached */
    CoQueue throttled_reqs[THROTTLE_MAX]; /* waiting requests; the group lock guards them */
    /* Reasons to let requests through unthrottled (its user drains); atomic. */
    unsigned int io_limits_disabled;
    unsigned int restart_pending;  /* restart coroutines not yet finished; atomic */
    ThrottleState *throttle_state; /* the group's; null while not registered */
    ThrottleTimers throttle_timers;
    unsigned int pending_reqs[THROTTLE_MAX]; /* the group lock guards them */
    YLIST_ENTRY(ThrottleGroupMember) round_robin;
};

/* ---- The registry (main thread) ---- */

bool throttle_group_exists(const char *name);
/* The named group's state with one more reference; creates the group when missing. */
ThrottleState *throttle_group_incref(const char *name);
void throttle_group_unref(ThrottleState *ts);
const char *throttle_group_get_name(ThrottleGroupMember *tgm);

/* ---- Members ---- */

/* Lets the member's waiting requests check the limits again; nothing for an unregistered one. */
void throttle_group_restart_tgm(ThrottleGroupMember *tgm);
/* Joins the member to the named group (created when missing), its timers in ctx. */
void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx);
/* Leaves the group; no request of the member may be queued. A no-op when unregistered. */
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm);
/* The group takes cfg under its lock (unchecked), then the member is restarted. */
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
/*
 * Creates the member's timers in ctx. Detaching frees them, handing an
 * armed timer's wait to the next member with waiting requests; the member
 * itself must have none.
 */
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context);
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm);
/* In a coroutine: waits until the group lets bytes go in that direction, then accounts them. */
void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                           ThrottleDirection direction);

#endif
