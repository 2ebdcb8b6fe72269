/*
 * Throttle groups. There are no groups yet: the calls go to the stand-in
 * group a test installed, and a registered member can only come from one.
 * Without a stand-in, restarting an unregistered member is the one call
 * that can happen (every drained section restarts its backend's member)
 * and it has nothing to wake.
 */
#include "block/throttle-groups.h"

#include <assert.h>
#include <stdlib.h>

#include <atomic>

static std::atomic<const ThrottleGroupTestOps *> throttle_group_test_ops;

/* The stand-in, which a call that needs a group cannot do without. */
static const ThrottleGroupTestOps *throttle_group_ops(void)
{
    const ThrottleGroupTestOps *ops = throttle_group_test_ops.load(std::memory_order_acquire);
    if (!ops) {
        abort();
    }
    return ops;
}

void throttle_group_test_set_ops(const ThrottleGroupTestOps *ops)
{
    throttle_group_test_ops.store(ops, std::memory_order_release);
}

void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    const ThrottleGroupTestOps *ops = throttle_group_test_ops.load(std::memory_order_acquire);
    if (ops) {
        ops->restart_tgm(tgm);
        return;
    }
    /* Without groups no member is registered, so there is nothing to wake. */
    assert(!tgm->throttle_state);
}

void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx)
{
    throttle_group_ops()->register_tgm(tgm, groupname, ctx);
}

void throttle_group_unregister_tgm(ThrottleGroupMember *tgm)
{
    throttle_group_ops()->unregister_tgm(tgm);
}

const char *throttle_group_get_name(ThrottleGroupMember *tgm)
{
    return throttle_group_ops()->get_name(tgm);
}

void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    throttle_group_ops()->config(tgm, cfg);
}

void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                           ThrottleDirection direction)
{
    throttle_group_ops()->co_io_limits_intercept(tgm, bytes, direction);
}

void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context)
{
    throttle_group_ops()->attach_aio_context(tgm, new_context);
}

void throttle_group_detach_aio_context(ThrottleGroupMember *tgm)
{
    throttle_group_ops()->detach_aio_context(tgm);
}
