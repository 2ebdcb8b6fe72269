/*
 * Throttle groups: I/O users that share one set of I/O limits. A user takes
 * part through a ThrottleGroupMember embedded in it (a block backend's
 * public part, the throttle filter node).
 *
 * So far only the member record and the group calls' interface exist: no
 * group can be created yet. Until groups come, every call but the restart
 * of an unregistered member goes to a stand-in group that a test installs
 * (throttle_group_test_set_ops); without one such a call ends the process,
 * which nothing in the programs does, since nothing sets I/O limits.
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
/* Joins the member to the named group (created when missing), its timers in ctx. */
void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx);
/* Leaves the group; no request of the member may be queued or pending. */
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm);
const char *throttle_group_get_name(ThrottleGroupMember *tgm);
/* The group takes cfg under its lock, then the member is restarted. */
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
/* Creates the member's timers in ctx; destroys them there, handing armed work to the next member. */
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context);
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm);
/* In a coroutine: waits until the group lets bytes go in that direction, then accounts them. */
void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                           ThrottleDirection direction);

/* A stand-in group for tests, one slot per call above. */
typedef struct ThrottleGroupTestOps {
    void (*restart_tgm)(ThrottleGroupMember *tgm);
    void (*register_tgm)(ThrottleGroupMember *tgm, const char *groupname, AioContext *ctx);
    void (*unregister_tgm)(ThrottleGroupMember *tgm);
    const char *(*get_name)(ThrottleGroupMember *tgm);
    void (*config)(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
    void (*co_io_limits_intercept)(ThrottleGroupMember *tgm, int64_t bytes,
                                   ThrottleDirection direction);
    void (*attach_aio_context)(ThrottleGroupMember *tgm, AioContext *new_context);
    void (*detach_aio_context)(ThrottleGroupMember *tgm);
} ThrottleGroupTestOps;

/* Test seam: installs ops (null: none) until the groups themselves exist. Main thread. */
void throttle_group_test_set_ops(const ThrottleGroupTestOps *ops);

#endif
