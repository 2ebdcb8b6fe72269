/*
 * The throttle-group object, for the groups' own file and for tests that
 * look at a group's round robin and timers. Every field after the name is
 * guarded by the group's lock, and so are the members' pending_reqs and
 * queues.
 */
#ifndef BLOCK_THROTTLE_GROUPS_INTERNAL_H
#define BLOCK_THROTTLE_GROUPS_INTERNAL_H

#include "block/io/throttle-groups.h"
#include "util/macros.h"
#include "util/thread.h"
#include "yom/object.h"

typedef struct ThrottleGroup {
    Object parent_obj;

    bool is_initialized; /* completed and in the registry */
    char *name;

    YovaMutex lock;
    ThrottleState ts;
    YLIST_HEAD(, ThrottleGroupMember) members; /* newest first */
    ThrottleGroupMember *tokens[THROTTLE_MAX]; /* whose turn it is, per direction */
    /* The members' pending_reqs summed: while it is 0 nobody's turn needs looking for. */
    unsigned int pending_reqs[THROTTLE_MAX];
    /* Some member's timer of that direction is armed, or a restart stands in for one. */
    bool any_timer_armed[THROTTLE_MAX];
    YOVAClockType clock_type;

    YTAILQ_ENTRY(ThrottleGroup) list;
} ThrottleGroup;

#define THROTTLE_GROUP(obj) OBJECT_CHECK(ThrottleGroup, obj, TYPE_THROTTLE_GROUP)

/* The group that holds a registered member's state. */
static inline ThrottleGroup *throttle_group_of(ThrottleGroupMember *tgm)
{
    return container_of(tgm->throttle_state, ThrottleGroup, ts);
}

#endif
