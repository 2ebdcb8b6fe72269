/*
 * Throttle groups (see block/io/throttle-groups.h).
 *
 * The group lock guards the shared buckets, the tokens, the armed-timer
 * flags, the member list and every member's pending counts and queues. A
 * waiting request holds no lock; it takes the group lock again when woken.
 *
 * Per direction at most one timer of the whole group is armed; the
 * any_timer_armed flag says so, and is also set while a restart coroutine
 * stands in for a timer. The token of a direction is the member whose turn
 * it is; the turn passes round robin among the members with waiting
 * requests, newest to oldest member, then around again.
 *
 * Timer callbacks take no lock: they only start a restart coroutine in the
 * member's context. restart_pending counts those coroutines, so that a
 * member leaves its group only after the last one has finished.
 */
#include "block/io/throttle-groups.h"

#include <assert.h>
#include <limits.h>
#include <stdint.h>

#include <atomic>

#include "block/io/throttle-groups-internal.h"
#include "block/io/throttle-groups-messages.h"
#include "block/io/throttle-limits.h"
#include "util/emulator.h"
#include "util/async/aio-wait.h"
#include "util/async/aio.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-visit-block-core.h"
#include "yom/user-creatable.h"

/* Completed groups, oldest first; main thread only. */
static YTAILQ_HEAD(, ThrottleGroup) throttle_groups = YTAILQ_HEAD_INITIALIZER(throttle_groups);

/* A restart coroutine's work, freed by the coroutine. */
typedef struct ThrottleGroupRestart {
    ThrottleGroupMember *tgm;
    ThrottleDirection direction;
    bool clear_timer_armed; /* it stands for the group's armed timer of its direction */
} ThrottleGroupRestart;

static std::atomic_ref<unsigned int> tgm_restart_pending(ThrottleGroupMember *tgm)
{
    return std::atomic_ref<unsigned int>(tgm->restart_pending);
}

static bool tgm_limits_disabled(ThrottleGroupMember *tgm)
{
    return std::atomic_ref<unsigned int>(tgm->io_limits_disabled).load() != 0;
}

static bool tgm_has_pending_reqs(ThrottleGroupMember *tgm, ThrottleDirection direction)
{
    return tgm->pending_reqs[direction] != 0;
}

/* ---- The registry ---- */

static ThrottleGroup *throttle_group_by_name(const char *name)
{
    ThrottleGroup *tg;

    YTAILQ_FOREACH (tg, &throttle_groups, list) {
        if (!g_strcmp0(name, tg->name)) {
            return tg;
        }
    }
    return nullptr;
}

bool throttle_group_exists(const char *name)
{
    return throttle_group_by_name(name) != nullptr;
}

ThrottleState *throttle_group_incref(const char *name)
{
    ThrottleGroup *tg = throttle_group_by_name(name);

    if (tg) {
        assert(std::atomic_ref<uint32_t>(OBJECT(tg)->ref).load() < INT32_MAX);
        object_ref(OBJECT(tg));
        return &tg->ts;
    }
    /* An implicit group: outside the object tree, it lives as long as its members. */
    tg = THROTTLE_GROUP(object_new(TYPE_THROTTLE_GROUP));
    tg->name = g_strdup(name);
    user_creatable_complete(USER_CREATABLE(tg), &error_abort);
    return &tg->ts;
}

void throttle_group_unref(ThrottleState *ts)
{
    object_unref(OBJECT(container_of(ts, ThrottleGroup, ts)));
}

const char *throttle_group_get_name(ThrottleGroupMember *tgm)
{
    return throttle_group_of(tgm)->name;
}

/* ---- The round robin ---- */

/* The member after tgm in the round robin, wrapping to the newest. */
static ThrottleGroupMember *throttle_group_next_tgm(ThrottleGroupMember *tgm)
{
    ThrottleGroupMember *next = YLIST_NEXT(tgm, round_robin);

    return next ? next : YLIST_FIRST(&throttle_group_of(tgm)->members);
}

/* The member whose request goes next in this direction. Group lock held. */
static ThrottleGroupMember *next_throttle_token(ThrottleGroupMember *tgm,
                                                ThrottleDirection direction)
{
    ThrottleGroup *tg = throttle_group_of(tgm);
    ThrottleGroupMember *start, *token;

    /* Nobody waits: the turn is the caller's, as the search below would find. */
    if (!tg->pending_reqs[direction]) {
        return tgm;
    }
    /* A draining member never waits for other members' requests. */
    if (tgm_has_pending_reqs(tgm, direction) && tgm_limits_disabled(tgm)) {
        return tgm;
    }

    start = token = tg->tokens[direction];
    token = throttle_group_next_tgm(token);
    while (token != start && !tgm_has_pending_reqs(token, direction)) {
        token = throttle_group_next_tgm(token);
    }
    /* Nobody waits: the turn is the caller's. */
    if (token == start && !tgm_has_pending_reqs(token, direction)) {
        token = tgm;
    }
    assert(token == tgm || tgm_has_pending_reqs(token, direction));
    return token;
}

/*
 * Whether the token's next request must wait; when it must and no timer of
 * the group is armed yet, the token's own timer is armed. Group lock held.
 */
static bool throttle_group_schedule_timer(ThrottleGroupMember *token,
                                          ThrottleDirection direction)
{
    ThrottleGroup *tg = throttle_group_of(token);

    if (tgm_limits_disabled(token)) {
        return false;
    }
    if (tg->any_timer_armed[direction]) {
        return true;
    }
    if (!throttle_schedule_timer(&tg->ts, &token->throttle_timers, direction)) {
        return false;
    }
    tg->tokens[direction] = token;
    tg->any_timer_armed[direction] = true;
    return true;
}

/* Wakes tgm's first waiter in this direction; false when none waits. Group lock held. */
static bool throttle_group_co_restart_queue(ThrottleGroupMember *tgm,
                                            ThrottleDirection direction)
{
    return yova_co_queue_next(&tgm->throttled_reqs[direction]);
}

/* Lets the next request of the direction go, or arms a timer for it. Group lock held. */
static void schedule_next_request(ThrottleGroupMember *tgm, ThrottleDirection direction)
{
    ThrottleGroup *tg = throttle_group_of(tgm);
    ThrottleGroupMember *token = next_throttle_token(tgm, direction);

    if (!tgm_has_pending_reqs(token, direction)) {
        return;
    }
    if (throttle_group_schedule_timer(token, direction)) {
        return;
    }
    /*
     * The request may go now. The current member's own requests are
     * preferred: they are woken straight from this coroutine. Another
     * member's is released by a timer due now in that member's context.
     */
    if (yova_in_coroutine() && throttle_group_co_restart_queue(tgm, direction)) {
        token = tgm;
    } else {
        timer_mod(token->throttle_timers.timers[direction], yova_clock_get_ns(tg->clock_type));
        tg->any_timer_armed[direction] = true;
    }
    tg->tokens[direction] = token;
}

void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                           ThrottleDirection direction)
{
    assert(bytes >= 0);
    assert(direction < THROTTLE_MAX);

    ThrottleGroup *tg = throttle_group_of(tgm);
    YovaMutexGuard guard(&tg->lock);
    ThrottleGroupMember *token = next_throttle_token(tgm, direction);
    bool must_wait = throttle_group_schedule_timer(token, direction);

    /* A new request never overtakes the member's waiting ones. */
    if (must_wait || tgm_has_pending_reqs(tgm, direction)) {
        tgm->pending_reqs[direction]++;
        tg->pending_reqs[direction]++;
        yova_co_queue_wait(&tgm->throttled_reqs[direction], &tg->lock);
        tgm->pending_reqs[direction]--;
        tg->pending_reqs[direction]--;
    }
    throttle_account(&tg->ts, direction, bytes);
    /* With nobody waiting in this direction there is no next request to let go. */
    if (tg->pending_reqs[direction]) {
        schedule_next_request(tgm, direction);
    }
}

/* ---- Restarts ---- */

static void throttle_group_restart_queue_entry(void *opaque)
{
    ThrottleGroupRestart *data = static_cast<ThrottleGroupRestart *>(opaque);
    ThrottleGroupMember *tgm = data->tgm;
    ThrottleDirection direction = data->direction;
    ThrottleGroup *tg = throttle_group_of(tgm);

    {
        YovaMutexGuard guard(&tg->lock);
        if (data->clear_timer_armed) {
            tg->any_timer_armed[direction] = false;
        }
        if (!throttle_group_co_restart_queue(tgm, direction)) {
            schedule_next_request(tgm, direction);
        }
    }
    g_free(data);

    /* The count drops last: the member may go away as soon as it reads 0. */
    tgm_restart_pending(tgm).fetch_sub(1, std::memory_order_seq_cst);
    aio_wait_kick();
}

static void throttle_group_restart_queue(ThrottleGroupMember *tgm, ThrottleDirection direction,
                                         bool clear_timer_armed)
{
    ThrottleGroupRestart *data = g_new0(ThrottleGroupRestart, 1);

    data->tgm = tgm;
    data->direction = direction;
    data->clear_timer_armed = clear_timer_armed;
    if (clear_timer_armed) {
        assert(!timer_pending(tgm->throttle_timers.timers[direction]));
    }
    tgm_restart_pending(tgm).fetch_add(1, std::memory_order_seq_cst);
    aio_co_enter(tgm->aio_context,
                 yova_coroutine_create(throttle_group_restart_queue_entry, data));
}

static void read_timer_cb(void *opaque)
{
    throttle_group_restart_queue(static_cast<ThrottleGroupMember *>(opaque), THROTTLE_READ,
                                 true);
}

static void write_timer_cb(void *opaque)
{
    throttle_group_restart_queue(static_cast<ThrottleGroupMember *>(opaque), THROTTLE_WRITE,
                                 true);
}

void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    if (!tgm->throttle_state) {
        return;
    }
    ThrottleGroup *tg = throttle_group_of(tgm);

    for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
        ThrottleDirection direction = (ThrottleDirection)dir;
        YOVATimer *timer = tgm->throttle_timers.timers[direction];
        bool clear_timer_armed;

        {
            YovaMutexGuard guard(&tg->lock);
            if (timer_pending(timer)) {
                /* The restart takes over from the member's own timer. */
                timer_del(timer);
                clear_timer_armed = true;
            } else if (tg->any_timer_armed[direction]) {
                /* Another member's timer is armed and stays so. */
                clear_timer_armed = false;
            } else {
                /* The restart stands in for a timer until it has run. */
                tg->any_timer_armed[direction] = true;
                clear_timer_armed = true;
            }
        }
        throttle_group_restart_queue(tgm, direction, clear_timer_armed);
    }
}

/* ---- Members ---- */

void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx)
{
    ThrottleState *ts = throttle_group_incref(groupname);
    ThrottleGroup *tg = container_of(ts, ThrottleGroup, ts);

    tgm->aio_context = ctx;
    tgm_restart_pending(tgm).store(0);

    YovaMutexGuard guard(&tg->lock);
    for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
        if (!tg->tokens[dir]) {
            tg->tokens[dir] = tgm;
        }
        yova_co_queue_init(&tgm->throttled_reqs[dir]);
    }
    YLIST_INSERT_HEAD(&tg->members, tgm, round_robin);
    throttle_timers_init(&tgm->throttle_timers, ctx, tg->clock_type, read_timer_cb,
                         write_timer_cb, tgm);
    tgm->throttle_state = ts;
}

void throttle_group_unregister_tgm(ThrottleGroupMember *tgm)
{
    ThrottleState *ts = tgm->throttle_state;

    if (!ts) {
        return;
    }
    ThrottleGroup *tg = throttle_group_of(tgm);

    /* Restart coroutines still use the member. */
    AIO_WAIT_WHILE(tgm->aio_context, tgm_restart_pending(tgm).load() > 0);

    {
        YovaMutexGuard guard(&tg->lock);
        for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
            assert(tgm->pending_reqs[dir] == 0);
            assert(yova_co_queue_empty(&tgm->throttled_reqs[dir]));
            assert(!timer_pending(tgm->throttle_timers.timers[dir]));
            if (tg->tokens[dir] == tgm) {
                ThrottleGroupMember *next = throttle_group_next_tgm(tgm);
                tg->tokens[dir] = next == tgm ? nullptr : next;
            }
        }
        YLIST_REMOVE(tgm, round_robin);
        throttle_timers_destroy(&tgm->throttle_timers);
    }
    throttle_group_unref(ts);
    tgm->throttle_state = nullptr;
}

void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context)
{
    throttle_timers_attach_aio_context(&tgm->throttle_timers, new_context);
    tgm->aio_context = new_context;
}

void throttle_group_detach_aio_context(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = throttle_group_of(tgm);

    for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
        assert(tgm->pending_reqs[dir] == 0);
        assert(yova_co_queue_empty(&tgm->throttled_reqs[dir]));
    }
    {
        YovaMutexGuard guard(&tg->lock);
        for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
            ThrottleDirection direction = (ThrottleDirection)dir;

            /* The armed wait passes to a member that still has requests. */
            if (timer_pending(tgm->throttle_timers.timers[direction])) {
                tg->any_timer_armed[direction] = false;
                schedule_next_request(tgm, direction);
            }
        }
    }
    throttle_timers_detach_aio_context(&tgm->throttle_timers);
    tgm->aio_context = nullptr;
}

void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = throttle_group_of(tgm);

    {
        YovaMutexGuard guard(&tg->lock);
        throttle_config(&tg->ts, tg->clock_type, cfg);
    }
    throttle_group_restart_tgm(tgm);
}

void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = throttle_group_of(tgm);
    YovaMutexGuard guard(&tg->lock);

    throttle_get_config(&tg->ts, cfg);
}

/* ---- The object ---- */

typedef enum ThrottleGroupField {
    THROTTLE_FIELD_AVG,
    THROTTLE_FIELD_MAX,
    THROTTLE_FIELD_BURST_LENGTH,
    THROTTLE_FIELD_IOPS_SIZE,
} ThrottleGroupField;

/* One integer property: the bucket it sets (none for the operation size) and which field. */
typedef struct ThrottleGroupProperty {
    const char *name;
    BucketType bucket;
    ThrottleGroupField field;
} ThrottleGroupProperty;

/* In the order the properties are registered. */
static const ThrottleGroupProperty throttle_group_properties[] = {
    {"x-iops-total", THROTTLE_OPS_TOTAL, THROTTLE_FIELD_AVG},
    {"x-iops-total-max", THROTTLE_OPS_TOTAL, THROTTLE_FIELD_MAX},
    {"x-iops-total-max-length", THROTTLE_OPS_TOTAL, THROTTLE_FIELD_BURST_LENGTH},
    {"x-iops-read", THROTTLE_OPS_READ, THROTTLE_FIELD_AVG},
    {"x-iops-read-max", THROTTLE_OPS_READ, THROTTLE_FIELD_MAX},
    {"x-iops-read-max-length", THROTTLE_OPS_READ, THROTTLE_FIELD_BURST_LENGTH},
    {"x-iops-write", THROTTLE_OPS_WRITE, THROTTLE_FIELD_AVG},
    {"x-iops-write-max", THROTTLE_OPS_WRITE, THROTTLE_FIELD_MAX},
    {"x-iops-write-max-length", THROTTLE_OPS_WRITE, THROTTLE_FIELD_BURST_LENGTH},
    {"x-bps-total", THROTTLE_BPS_TOTAL, THROTTLE_FIELD_AVG},
    {"x-bps-total-max", THROTTLE_BPS_TOTAL, THROTTLE_FIELD_MAX},
    {"x-bps-total-max-length", THROTTLE_BPS_TOTAL, THROTTLE_FIELD_BURST_LENGTH},
    {"x-bps-read", THROTTLE_BPS_READ, THROTTLE_FIELD_AVG},
    {"x-bps-read-max", THROTTLE_BPS_READ, THROTTLE_FIELD_MAX},
    {"x-bps-read-max-length", THROTTLE_BPS_READ, THROTTLE_FIELD_BURST_LENGTH},
    {"x-bps-write", THROTTLE_BPS_WRITE, THROTTLE_FIELD_AVG},
    {"x-bps-write-max", THROTTLE_BPS_WRITE, THROTTLE_FIELD_MAX},
    {"x-bps-write-max-length", THROTTLE_BPS_WRITE, THROTTLE_FIELD_BURST_LENGTH},
    {"x-iops-size", BUCKETS_COUNT, THROTTLE_FIELD_IOPS_SIZE},
};

/* The configuration word a property reads and writes. */
static uint64_t *throttle_group_field(ThrottleConfig *cfg, const ThrottleGroupProperty *prop)
{
    if (prop->field == THROTTLE_FIELD_IOPS_SIZE) {
        return &cfg->op_size;
    }
    LeakyBucket *bkt = &cfg->buckets[prop->bucket];
    switch (prop->field) {
    case THROTTLE_FIELD_AVG:
        return &bkt->avg;
    case THROTTLE_FIELD_MAX:
        return &bkt->max;
    default:
        return &bkt->burst_length;
    }
}

static void throttle_group_set(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    const ThrottleGroupProperty *prop = static_cast<const ThrottleGroupProperty *>(opaque);
    int64_t value;

    /* Members share the configuration once the group is complete: only "limits" changes it. */
    if (tg->is_initialized) {
        error_setg(errp, THROTTLE_GROUP_MSG_SET_AFTER_INIT);
        return;
    }
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_setg(errp, THROTTLE_GROUP_MSG_NEGATIVE);
        return;
    }
    if (prop->field == THROTTLE_FIELD_BURST_LENGTH && value > (int64_t)UINT_MAX) {
        error_setg(errp, THROTTLE_GROUP_MSG_LENGTH_RANGE, prop->name, UINT_MAX);
        return;
    }
    /* No member can use an incomplete group, so the lock is not needed. */
    *throttle_group_field(&tg->ts.cfg, prop) = value;
}

static void throttle_group_get(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    const ThrottleGroupProperty *prop = static_cast<const ThrottleGroupProperty *>(opaque);
    ThrottleConfig cfg;

    /* Members in other threads update the bucket levels beside the values read here. */
    {
        YovaMutexGuard guard(&tg->lock);
        throttle_get_config(&tg->ts, &cfg);
    }
    int64_t value = *throttle_group_field(&cfg, prop);
    visit_type_int64(v, name, &value, errp);
}

static void throttle_group_get_limits(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleConfig cfg;
    ThrottleLimits limits = {};
    ThrottleLimits *arg = &limits;

    {
        YovaMutexGuard guard(&tg->lock);
        throttle_get_config(&tg->ts, &cfg);
    }
    throttle_config_to_limits(&cfg, arg);
    visit_type_ThrottleLimits(v, name, &arg, errp);
}

static void throttle_group_set_limits(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleLimits *arg = nullptr;
    Error *local_err = nullptr;

    if (!visit_type_ThrottleLimits(v, name, &arg, errp)) {
        return;
    }
    {
        YovaMutexGuard guard(&tg->lock);
        ThrottleConfig cfg;

        /* A refused conversion leaves the group's configuration as it was. */
        throttle_get_config(&tg->ts, &cfg);
        throttle_limits_to_config(arg, &cfg, &local_err);
        if (!local_err) {
            throttle_config(&tg->ts, tg->clock_type, &cfg);
        }
    }
    yapi_free_ThrottleLimits(arg);
    error_propagate(errp, local_err);
}

static void throttle_group_obj_complete(UserCreatable *uc, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(uc);
    ThrottleConfig cfg;

    /* A group made from options is named after its identifier. */
    if (!tg->name && OBJECT(tg)->parent) {
        tg->name = g_strdup(object_get_canonical_path_component(OBJECT(tg)));
    }
    assert(tg->name);

    if (throttle_group_exists(tg->name)) {
        error_setg(errp, THROTTLE_GROUP_MSG_EXISTS);
        return;
    }
    throttle_get_config(&tg->ts, &cfg);
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    throttle_config(&tg->ts, tg->clock_type, &cfg);
    YTAILQ_INSERT_TAIL(&throttle_groups, tg, list);
    tg->is_initialized = true;
}

static bool throttle_group_can_be_deleted(UserCreatable *uc)
{
    /* Every member holds a reference. */
    return std::atomic_ref<uint32_t>(OBJECT(uc)->ref).load() == 1;
}

static void throttle_group_obj_init(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);

    /* Under the test protocol groups follow the machine's virtual time. */
    tg->clock_type = ytest_allowed ? YOVA_CLOCK_VIRTUAL : YOVA_CLOCK_REALTIME;
    tg->is_initialized = false;
    yova_mutex_init(&tg->lock);
    throttle_init(&tg->ts);
    YLIST_INIT(&tg->members);
}

static void throttle_group_obj_finalize(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);

    assert(YLIST_EMPTY(&tg->members));
    if (tg->is_initialized) {
        YTAILQ_REMOVE(&throttle_groups, tg, list);
    }
    yova_mutex_destroy(&tg->lock);
    g_free(tg->name);
}

static void throttle_group_obj_class_init(ObjectClass *klass, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);

    ucc->complete = throttle_group_obj_complete;
    ucc->can_be_deleted = throttle_group_can_be_deleted;
    for (const ThrottleGroupProperty &prop : throttle_group_properties) {
        object_class_property_add(klass, prop.name, "int", throttle_group_get,
                                  throttle_group_set, nullptr, (void *)&prop);
    }
    object_class_property_add(klass, "limits", "ThrottleLimits", throttle_group_get_limits,
                              throttle_group_set_limits, nullptr, nullptr);
}

static const InterfaceInfo throttle_group_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo throttle_group_info = {
    .name = TYPE_THROTTLE_GROUP,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ThrottleGroup),
    .instance_init = throttle_group_obj_init,
    .instance_finalize = throttle_group_obj_finalize,
    .class_init = throttle_group_obj_class_init,
    .interfaces = throttle_group_interfaces,
};

static void throttle_groups_init(void)
{
    type_register_static(&throttle_group_info);
}

module_init(throttle_groups_init, MODULE_INIT_OBJECT_TYPE)
