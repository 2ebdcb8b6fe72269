/*
 * Clocks, timer lists and timers.
 *
 * Each clock keeps the timer lists of all owners on one list, guarded by
 * clock_lists_lock (contexts, and so their lists, come and go on any thread).
 * A timer list's active_timers_lock guards its sorted list and its timers'
 * expiry; the head pointer and the expiry times are written with atomic
 * stores under that lock, so that they can be read without it as hints.
 * Timer callbacks run without any lock held.
 */
#include "util/async/timer.h"

#include <assert.h>
#include <poll.h>
#include <sys/prctl.h>

#include <atomic>

#include "util/emulator.h"
#include "util/async/aio.h"
#include "util/async/main-loop.h"
#include "util/macros.h"

// Arming a timer puts it, in expiry order, on the timer list it was bound to at initialisation,
// and notifies that list when the timer becomes the earliest. The deadline functions say how long
// a caller may sleep; the run functions then take due timers off one by one and call them. A
// clock's enabled flag gates both: while it is off, deadlines read as -1 and no callback is
// started. Where both locks are held, clock_lists_lock is taken before active_timers_lock.
// init_clocks must fill main_loop_tlg before a timer is set up without a group or the main-loop
// wrappers are used.
struct YOVAClock {
    YLIST_HEAD(, YOVATimerList) timerlists;
    YOVAClockType type;
    // Accessed through atomic_ref once running, since one thread may flip it while others test it
    // without a lock.
    bool enabled;
};

/* Every clock starts enabled except the virtual one. */
static YOVAClock yova_clocks[YOVA_CLOCK_MAX] = {
    {.timerlists = {NULL}, .type = YOVA_CLOCK_REALTIME, .enabled = true},
    {.timerlists = {NULL}, .type = YOVA_CLOCK_VIRTUAL, .enabled = false},
    {.timerlists = {NULL}, .type = YOVA_CLOCK_HOST, .enabled = true},
    {.timerlists = {NULL}, .type = YOVA_CLOCK_VIRTUAL_RT, .enabled = true},
};

static YovaMutex clock_lists_lock;

// Entries are null until init_clocks fills them. timer_init_full copies the list pointer out, so a
// timer set up without a group before then keeps a null list.
YOVATimerListGroup main_loop_tlg;

// Runs before main, so the lock is ready for contexts that add their lists ahead of init_clocks.
__attribute__((constructor)) static void yova_clocks_init(void)
{
    yova_mutex_init(&clock_lists_lock);
}

static YOVAClock *yova_clock_ptr(YOVAClockType type)
{
    return &yova_clocks[type];
}

static bool clock_enabled(YOVAClock *clock)
{
    return std::atomic_ref<bool>(clock->enabled).load(std::memory_order_relaxed);
}

static YOVATimer *active_head(YOVATimerList *timer_list)
{
    return std::atomic_ref<YOVATimer *>(timer_list->active_timers)
        .load(std::memory_order_relaxed);
}

static int64_t expire_time_of(YOVATimer *ts)
{
    return std::atomic_ref<int64_t>(ts->expire_time).load(std::memory_order_relaxed);
}

static void set_expire_time(YOVATimer *ts, int64_t expire_time)
{
    std::atomic_ref<int64_t>(ts->expire_time).store(expire_time, std::memory_order_relaxed);
}

/* Stores a link of the sorted list; the head is read without the lock. */
static void set_link(YOVATimer **link, YOVATimer *ts)
{
    std::atomic_ref<YOVATimer *>(*link).store(ts, std::memory_order_relaxed);
}

// A negative expiry marks a timer that is not armed, so it must be ruled out first: -1 would
// otherwise count as due at once. A timer due exactly at current_time has expired.
static bool timer_expired_ns(YOVATimer *timer_head, int64_t current_time)
{
    return timer_head && expire_time_of(timer_head) >= 0 &&
           expire_time_of(timer_head) <= current_time;
}

/* ---- Timer lists ---- */

YOVATimerList *timerlist_new(YOVAClockType type, YOVATimerListNotifyCB *cb, void *opaque)
{
    YOVATimerList *timer_list = g_new0(YOVATimerList, 1);
    YOVAClock *clock = yova_clock_ptr(type);

    // Starts in the set state: no run is in progress, so disabling the clock does not wait for a
    // list that has never run.
    yova_event_init(&timer_list->timers_done_ev, true);
    timer_list->clock = clock;
    timer_list->notify_cb = cb;
    timer_list->notify_opaque = opaque;
    yova_mutex_init(&timer_list->active_timers_lock);

    // The list is published last, fully initialised, because yova_clock_notify may walk onto it as
    // soon as the lock is dropped.
    YovaMutexGuard guard(&clock_lists_lock);
    YLIST_INSERT_HEAD(&clock->timerlists, timer_list, list);
    return timer_list;
}

void timerlist_free(YOVATimerList *timer_list)
{
    // The owner must delete its timers first, as an armed one would keep pointing at freed memory.
    assert(!timerlist_has_timers(timer_list));
    {
        // Unlinking comes before the teardown below, so that no walk over the clock's lists can
        // reach a destroyed lock or event.
        YovaMutexGuard guard(&clock_lists_lock);
        YLIST_REMOVE(timer_list, list);
    }
    yova_mutex_destroy(&timer_list->active_timers_lock);
    yova_event_destroy(&timer_list->timers_done_ev);
    g_free(timer_list);
}

bool timerlist_has_timers(YOVATimerList *timer_list)
{
    return active_head(timer_list) != NULL;
}

// Looks only at the time, not at whether the clock is enabled, unlike timerlist_deadline_ns.
bool timerlist_expired(YOVATimerList *timer_list)
{
    int64_t expire_time;

    if (!active_head(timer_list)) {
        return false;
    }
    {
        YovaMutexGuard guard(&timer_list->active_timers_lock);
        // Checked again under the lock, because the last timer may have been removed since the
        // unlocked look at the head.
        if (!timer_list->active_timers) {
            return false;
        }
        expire_time = timer_list->active_timers->expire_time;
    }
    return expire_time <= yova_clock_get_ns(timer_list->clock->type);
}

// Returns -1 when nothing is armed or the clock is disabled, 0 when the head is overdue, else the
// nanoseconds left. With the head at 500, a reading of 450 gives 50 and a reading of 600 gives 0.
int64_t timerlist_deadline_ns(YOVATimerList *timer_list)
{
    int64_t delta;
    int64_t expire_time;

    if (!active_head(timer_list) || !clock_enabled(timer_list->clock)) {
        return -1;
    }
    {
        YovaMutexGuard guard(&timer_list->active_timers_lock);
        if (!timer_list->active_timers) {
            return -1;
        }
        expire_time = timer_list->active_timers->expire_time;
    }
    delta = expire_time - yova_clock_get_ns(timer_list->clock->type);
    return delta <= 0 ? 0 : delta;
}

// May be called with clock_lists_lock held, through yova_clock_notify, so a notify callback must
// not create or free timer lists. A list without a callback wakes the main loop instead.
void timerlist_notify(YOVATimerList *timer_list)
{
    if (timer_list->notify_cb) {
        timer_list->notify_cb(timer_list->notify_opaque, timer_list->clock->type);
    } else {
        yova_notify_event();
    }
}

bool timerlist_run_timers(YOVATimerList *timer_list)
{
    YOVATimer *ts;
    int64_t current_time;
    bool progress = false;

    if (!active_head(timer_list)) {
        return false;
    }

    // Reset before the enabled test. In the other order, yova_clock_enable could switch the clock
    // off, find the event still set and return while callbacks were about to start.
    yova_event_reset(&timer_list->timers_done_ev);
    if (clock_enabled(timer_list->clock)) {
        // Read once for the whole run: timers that fall due later than this wait for the next run.
        // A callback that re-arms its timer at or before this time gets called again in the same
        // loop.
        current_time = yova_clock_get_ns(timer_list->clock->type);
        yova_mutex_lock(&timer_list->active_timers_lock);
        while ((ts = timer_list->active_timers) && timer_expired_ns(ts, current_time)) {
            set_link(&timer_list->active_timers, ts->next);
            ts->next = NULL;
            // Marked as not armed before the callback runs, so timer_pending is false inside it
            // unless it re-arms.
            set_expire_time(ts, -1);
            // Copied while the lock is held, since ts may be gone once the callback returns.
            // Nothing below touches ts again; the loop reads the head afresh, as the list may have
            // changed meanwhile.
            YOVATimerCB *cb = ts->cb;
            void *opaque = ts->opaque;

            /* The callback may re-arm or free its timer: it is off the list now. */
            yova_mutex_unlock(&timer_list->active_timers_lock);
            cb(opaque);
            yova_mutex_lock(&timer_list->active_timers_lock);
            progress = true;
        }
        yova_mutex_unlock(&timer_list->active_timers_lock);
    }
    // Set even when the clock was disabled and nothing ran, or a thread waiting in
    // yova_clock_enable would never wake.
    yova_event_set(&timer_list->timers_done_ev);
    return progress;
}

/* ---- Groups ---- */

void timerlistgroup_init(YOVATimerListGroup *tlg, YOVATimerListNotifyCB *cb, void *opaque)
{
    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        tlg->tl[type] = timerlist_new((YOVAClockType)type, cb, opaque);
    }
}

// Every list in the group must already be empty; timerlist_free asserts it.
void timerlistgroup_deinit(YOVATimerListGroup *tlg)
{
    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        timerlist_free(tlg->tl[type]);
    }
}

bool timerlistgroup_run_timers(YOVATimerListGroup *tlg)
{
    bool progress = false;

    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        // The call stands on its own side of |=, so each list is run even after an earlier one
        // made progress.
        progress |= timerlist_run_timers(tlg->tl[type]);
    }
    return progress;
}

int64_t timerlistgroup_deadline_ns(YOVATimerListGroup *tlg)
{
    // -1 means no deadline, and it stays the answer when no list has one.
    int64_t deadline = -1;

    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        if (yova_clock_use_for_deadline((YOVAClockType)type)) {
            deadline = yova_soonest_timeout(deadline, timerlist_deadline_ns(tlg->tl[type]));
        }
    }
    return deadline;
}

/* ---- Clocks ---- */

int64_t yova_clock_get_ns(YOVAClockType type)
{
    switch (type) {
    case YOVA_CLOCK_REALTIME:
        return get_clock();
    case YOVA_CLOCK_HOST:
        return get_clock_realtime();
    case YOVA_CLOCK_VIRTUAL:
    case YOVA_CLOCK_VIRTUAL_RT:
    default:
        return cpu_get_clock();
    }
}

bool yova_clock_use_for_deadline(YOVAClockType type)
{
    /* With instruction counting the virtual clock advances with the guest. */
    return !(use_icount && type == YOVA_CLOCK_VIRTUAL);
}

void yova_clock_notify(YOVAClockType type)
{
    // Holding the lock for the whole walk keeps lists from being freed under it.
    YOVAClock *clock = yova_clock_ptr(type);
    YOVATimerList *timer_list;

    YovaMutexGuard guard(&clock_lists_lock);
    YLIST_FOREACH (timer_list, &clock->timerlists, list) {
        timerlist_notify(timer_list);
    }
}

void yova_clock_enable(YOVAClockType type, bool enabled)
{
    YOVAClock *clock = yova_clock_ptr(type);
    YOVATimerList *timer_list;
    // The exchange yields the previous state, so that repeating a call with the same value neither
    // notifies nor waits.
    bool old = std::atomic_ref<bool>(clock->enabled).exchange(enabled);

    if (enabled && !old) {
        // Deadlines read as -1 while the clock was off, so the owners must be told to work them
        // out again.
        yova_clock_notify(type);
    } else if (!enabled && old) {
        // Returns only after the runs in progress have finished. A callback must therefore not
        // disable its own clock, as it would wait for itself, and callbacks running meanwhile must
        // not create or free timer lists, which needs this lock.
        YovaMutexGuard guard(&clock_lists_lock);
        YLIST_FOREACH (timer_list, &clock->timerlists, list) {
            yova_event_wait(&timer_list->timers_done_ev);
        }
    }
}

bool yova_clock_has_timers(YOVAClockType type)
{
    return timerlist_has_timers(main_loop_tlg.tl[type]);
}

bool yova_clock_expired(YOVAClockType type)
{
    return timerlist_expired(main_loop_tlg.tl[type]);
}

// Finds the nearest deadline over all lists of the clock, not just the main loop's, counting only
// timers whose attributes all lie within attr_mask. With a mask of 1, a timer with attributes 2 is
// passed over, since 2 & ~1 is not zero.
int64_t yova_clock_deadline_ns_all(YOVAClockType type, int attr_mask)
{
    YOVAClock *clock = yova_clock_ptr(type);
    YOVATimerList *timer_list;
    int64_t deadline = -1;

    if (!clock_enabled(clock)) {
        return -1;
    }

    YovaMutexGuard guard(&clock_lists_lock);
    YLIST_FOREACH (timer_list, &clock->timerlists, list) {
        YOVATimer *ts;
        int64_t expire_time;

        if (!active_head(timer_list)) {
            continue;
        }
        {
            YovaMutexGuard list_guard(&timer_list->active_timers_lock);
            ts = timer_list->active_timers;
            // The list is sorted, so the first timer that passes the mask is also the earliest
            // such timer.
            while (ts && (ts->attributes & ~attr_mask)) {
                ts = ts->next;
            }
            if (!ts) {
                continue;
            }
            expire_time = ts->expire_time;
        }
        int64_t delta = expire_time - yova_clock_get_ns(type);
        deadline = yova_soonest_timeout(deadline, delta <= 0 ? 0 : delta);
    }
    return deadline;
}

bool yova_clock_run_timers(YOVAClockType type)
{
    return timerlist_run_timers(main_loop_tlg.tl[type]);
}

bool yova_clock_run_all_timers(void)
{
    bool progress = false;

    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        if (yova_clock_use_for_deadline((YOVAClockType)type)) {
            progress |= yova_clock_run_timers((YOVAClockType)type);
        }
    }
    return progress;
}

int64_t yova_clock_advance_virtual_time(int64_t dest)
{
    int64_t clock = yova_clock_get_ns(YOVA_CLOCK_VIRTUAL);
    AioContext *aio_context = yova_get_aio_context();

    // A dest that has already been reached skips the loop; the lists are still notified. The value
    // returned may lie beyond dest.
    while (clock < dest) {
        int64_t deadline = yova_clock_deadline_ns_all(YOVA_CLOCK_VIRTUAL, YOVA_TIMER_ATTR_ALL);
        int64_t warp = yova_soonest_timeout(dest - clock, deadline);

        /* A placeholder here: the virtual clock follows the time of day. */
        cpus_set_virtual_clock(yova_clock_get_ns(YOVA_CLOCK_VIRTUAL) + warp);
        yova_clock_run_timers(YOVA_CLOCK_VIRTUAL);
        if (aio_context) {
            timerlist_run_timers(aio_context->tlg.tl[YOVA_CLOCK_VIRTUAL]);
        }
        clock = yova_clock_get_ns(YOVA_CLOCK_VIRTUAL);
    }
    yova_clock_notify(YOVA_CLOCK_VIRTUAL);
    return clock;
}

void init_clocks(YOVATimerListNotifyCB *notify_cb)
{
    for (int type = 0; type < YOVA_CLOCK_MAX; type++) {
        YOVAClock *clock = yova_clock_ptr((YOVAClockType)type);

        // Allows a single call: a second one would replace lists that timers already point to.
        assert(main_loop_tlg.tl[type] == NULL);
        /*
         * The list of timer lists starts empty and is kept: contexts created
         * before the main loop already have their lists on it.
         */
        clock->type = (YOVAClockType)type;
        std::atomic_ref<bool>(clock->enabled)
            .store(type != YOVA_CLOCK_VIRTUAL, std::memory_order_relaxed);
        main_loop_tlg.tl[type] = timerlist_new((YOVAClockType)type, notify_cb, NULL);
    }
    /* Timers fire as precisely as the kernel allows. */
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
}

/* ---- Timers ---- */

void timer_init_full(YOVATimer *ts, YOVATimerListGroup *timer_list_group, YOVAClockType type,
                     int scale, int attributes, YOVATimerCB *cb, void *opaque)
{
    if (!timer_list_group) {
        timer_list_group = &main_loop_tlg;
    }
    // Binds the timer to one list for good; moving it to another clock or group takes a new
    // initialisation.
    ts->timer_list = timer_list_group->tl[type];
    ts->cb = cb;
    ts->opaque = opaque;
    ts->scale = scale;
    ts->attributes = attributes;
    ts->expire_time = -1;
    ts->next = NULL;
}

void timer_deinit(YOVATimer *ts)
{
    // The timer must have fired or been deleted by now. Clearing the list pointer turns a later
    // timer_del into a no-op.
    assert(ts->expire_time == -1);
    ts->timer_list = NULL;
}

// Works for a timer that is not on the list as well: the walk reaches the end and changes no link.
// Going by the address of each link lets the head and the inner timers be unlinked in the same
// way.
static void timer_del_locked(YOVATimerList *timer_list, YOVATimer *ts)
{
    YOVATimer **pt, *t;

    set_expire_time(ts, -1);
    pt = &timer_list->active_timers;
    while ((t = *pt) != NULL) {
        if (t == ts) {
            set_link(pt, t->next);
            t->next = NULL;
            break;
        }
        pt = &t->next;
    }
}

/* Inserts after every timer due no later; true when ts became the head. */
static bool timer_mod_ns_locked(YOVATimerList *timer_list, YOVATimer *ts, int64_t expire_time)
{
    YOVATimer **pt = &timer_list->active_timers;

    // With timers due at 100, 200 and 300, a new one for 200 goes between 200 and 300, so equal
    // times fire in the order they were armed. A negative time stops at the head at once and is
    // stored as 0, because a negative expiry means not armed.
    while (timer_expired_ns(*pt, expire_time)) {
        pt = &(*pt)->next;
    }
    set_expire_time(ts, MAX(expire_time, 0));
    ts->next = *pt;
    set_link(pt, ts);
    return pt == &timer_list->active_timers;
}

void timer_mod_ns(YOVATimer *ts, int64_t expire_time)
{
    YOVATimerList *timer_list = ts->timer_list;
    bool rearm;

    {
        // Removal and insertion share one critical section, so no run sees the timer missing in
        // between.
        YovaMutexGuard guard(&timer_list->active_timers_lock);
        timer_del_locked(timer_list, ts);
        rearm = timer_mod_ns_locked(timer_list, ts, expire_time);
    }
    // Only a new head can shorten the sleep. The notification comes after the lock is released, so
    // the callback may look at this list.
    if (rearm) {
        timerlist_notify(timer_list);
    }
}

void timer_mod(YOVATimer *ts, int64_t expire_time)
{
    // Converts from the timer's unit to nanoseconds: with a scale of SCALE_MS, 5 becomes 5000000.
    timer_mod_ns(ts, expire_time * ts->scale);
}

void timer_mod_anticipate_ns(YOVATimer *ts, int64_t expire_time)
{
    YOVATimerList *timer_list = ts->timer_list;
    bool rearm = false;

    {
        YovaMutexGuard guard(&timer_list->active_timers_lock);
        // Only ever moves an expiry forward. A timer set for 100 stays there when asked for 150
        // and moves when asked for 50. The test for -1 is needed because an unarmed timer would
        // otherwise look earlier than any request.
        if (ts->expire_time == -1 || ts->expire_time > expire_time) {
            if (ts->expire_time != -1) {
                timer_del_locked(timer_list, ts);
            }
            rearm = timer_mod_ns_locked(timer_list, ts, expire_time);
        }
    }
    if (rearm) {
        timerlist_notify(timer_list);
    }
}

void timer_mod_anticipate(YOVATimer *ts, int64_t expire_time)
{
    timer_mod_anticipate_ns(ts, expire_time * ts->scale);
}

void timer_del(YOVATimer *ts)
{
    YOVATimerList *timer_list = ts->timer_list;

    // The list is null after timer_deinit, and then there is nothing to remove.
    if (timer_list) {
        YovaMutexGuard guard(&timer_list->active_timers_lock);
        timer_del_locked(timer_list, ts);
    }
}

// Read without the lock, so the answer may be out of date when another thread arms or deletes the
// timer.
bool timer_pending(YOVATimer *ts)
{
    return expire_time_of(ts) >= 0;
}

bool timer_expired(YOVATimer *ts, int64_t current_time)
{
    return timer_expired_ns(ts, current_time * ts->scale);
}

int64_t timer_expire_time_ns(YOVATimer *ts)
{
    return timer_pending(ts) ? expire_time_of(ts) : -1;
}

/* ---- Conversions ---- */

int yova_timeout_ns_to_ms(int64_t ns)
{
    if (ns < 0) {
        return -1;
    }
    if (!ns) {
        return 0;
    }
    /*
     * Round up: waiting a little too long beats returning early and spinning.
     * Written without ns + 999999, which overflows near INT64_MAX.
     */
    int64_t ms = ns / SCALE_MS + (ns % SCALE_MS != 0);
    return (int)MIN(ms, (int64_t)INT32_MAX);
}

// These checks justify the pointer casts in yova_poll_ns: the two structures must agree in size
// and in the place of each field.
static_assert(sizeof(GPollFD) == sizeof(struct pollfd), "GPollFD is a struct pollfd");
static_assert(offsetof(GPollFD, fd) == offsetof(struct pollfd, fd), "GPollFD.fd");
static_assert(offsetof(GPollFD, events) == offsetof(struct pollfd, events), "GPollFD.events");
static_assert(offsetof(GPollFD, revents) == offsetof(struct pollfd, revents),
              "GPollFD.revents");

int yova_poll_ns(GPollFD *fds, guint nfds, int64_t timeout)
{
    if (timeout < 0) {
        // A null timeout makes ppoll wait until a descriptor is ready or a signal arrives.
        return ppoll((struct pollfd *)fds, nfds, NULL, NULL);
    }

    struct timespec ts;
    int64_t tvsec = timeout / NANOSECONDS_PER_SECOND;

    // 2500000000 ns becomes 2 s and 500000000 ns. The largest int64_t gives over nine billion
    // seconds, so the cap does take effect; the wait then merely ends early.
    ts.tv_sec = MIN(tvsec, (int64_t)INT32_MAX);
    ts.tv_nsec = timeout % NANOSECONDS_PER_SECOND;
    return ppoll((struct pollfd *)fds, nfds, &ts, NULL);
}
