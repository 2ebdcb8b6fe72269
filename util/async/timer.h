/*
 * Clocks and timers.
 *
 * Four clocks (realtime, virtual, host, virtual-realtime) each keep a list
 * of timer lists: one per owner, the main loop's group (main_loop_tlg) and
 * one group per event-loop context. A timer list keeps its armed timers
 * sorted by expiry; the owner is told through the list's notify callback
 * whenever the earliest expiry changes, so that a blocked wait can shorten
 * its timeout, and it runs the expired timers after every loop iteration.
 *
 * Locking: a list's active_timers_lock guards its sorted list and the expiry
 * times of its timers. Any thread may arm or disarm a timer; callbacks run in
 * the owner's thread without the lock. The head pointer and a timer's expiry
 * are also read without the lock, as hints.
 *
 * Times are signed 64-bit nanoseconds; a timeout of -1 means no limit.
 */
#ifndef UTIL_ASYNC_TIMER_H
#define UTIL_ASYNC_TIMER_H

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

#include "util/host-os.h"
#include "util/queue.h"
#include "util/thread.h"

#define NANOSECONDS_PER_SECOND 1000000000LL

/* Nanoseconds per unit of a timer's scale. */
#define SCALE_MS 1000000
#define SCALE_US 1000
#define SCALE_NS 1

/* Timer attributes: an external timer counts only when a mask asks for it. */
#define YOVA_TIMER_ATTR_EXTERNAL ((int)(1u << 0))
#define YOVA_TIMER_ATTR_ALL ((int)0xffffffffu)

/* Fixed underlying type: headers that cannot include this one declare it opaquely. */
typedef enum YOVAClockType : int {
    YOVA_CLOCK_REALTIME = 0,
    YOVA_CLOCK_VIRTUAL = 1,
    YOVA_CLOCK_HOST = 2,
    YOVA_CLOCK_VIRTUAL_RT = 3,
    YOVA_CLOCK_MAX
} YOVAClockType;

typedef struct YOVAClock YOVAClock;
typedef struct YOVATimer YOVATimer;
typedef struct YOVATimerList YOVATimerList;

typedef void YOVATimerCB(void *opaque);
typedef void YOVATimerListNotifyCB(void *opaque, YOVAClockType type);

struct YOVATimer {
    int64_t expire_time; /* -1 while not armed */
    YOVATimerList *timer_list;
    YOVATimerCB *cb;
    void *opaque;
    YOVATimer *next;
    int attributes;
    int scale;
};

struct YOVATimerList {
    YOVAClock *clock;
    YovaMutex active_timers_lock;
    YOVATimer *active_timers;
    YLIST_ENTRY(YOVATimerList) list;
    YOVATimerListNotifyCB *notify_cb; /* null: yova_notify_event */
    void *notify_opaque;
    /* Reset while the list runs its timers, set otherwise. */
    YovaEvent timers_done_ev;
};

typedef struct YOVATimerListGroup {
    YOVATimerList *tl[YOVA_CLOCK_MAX];
} YOVATimerListGroup;

/* The main loop's timer lists, created by init_clocks. */
extern YOVATimerListGroup main_loop_tlg;

/*
 * 1 when CLOCK_MONOTONIC can be read; set before main. Written once by a
 * start-up constructor that may run after another one started a thread
 * (the call_rcu thread, whose locks the lock profiler times), so both are
 * atomics, read and written without ordering.
 */
extern std::atomic<int> use_rt_clock;
/* The realtime clock at start-up. */
extern std::atomic<int64_t> clock_start;

/* The time of day in nanoseconds, read through the host seam. */
int64_t get_clock_realtime(void);

/* The host clock behind the realtime clock: monotonic when available. */
static inline int64_t get_clock(void)
{
    return use_rt_clock.load(std::memory_order_relaxed) ? yova_host_monotonic_ns()
                                                        : get_clock_realtime();
}

/* Sets use_rt_clock and clock_start; a start-up constructor runs it. */
void init_get_clock(void);

/* The earlier of two timeouts, where -1 (no limit) loses to any other value. */
static inline int64_t yova_soonest_timeout(int64_t timeout1, int64_t timeout2)
{
    return ((uint64_t)timeout1 < (uint64_t)timeout2) ? timeout1 : timeout2;
}

/* ---- Clocks ---- */

int64_t yova_clock_get_ns(YOVAClockType type);
bool yova_clock_use_for_deadline(YOVAClockType type);
void yova_clock_notify(YOVAClockType type);
/* Disabling waits until no timer callback of the clock is running. */
void yova_clock_enable(YOVAClockType type, bool enabled);
bool yova_clock_has_timers(YOVAClockType type);
bool yova_clock_expired(YOVAClockType type);
int64_t yova_clock_deadline_ns_all(YOVAClockType type, int attr_mask);
bool yova_clock_run_timers(YOVAClockType type);
bool yova_clock_run_all_timers(void);
int64_t yova_clock_advance_virtual_time(int64_t dest);
/* Creates main_loop_tlg with owner notification notify_cb; once per process. */
void init_clocks(YOVATimerListNotifyCB *notify_cb);

/* ---- Timer lists ---- */

YOVATimerList *timerlist_new(YOVAClockType type, YOVATimerListNotifyCB *cb, void *opaque);
void timerlist_free(YOVATimerList *timer_list);
bool timerlist_has_timers(YOVATimerList *timer_list);
bool timerlist_expired(YOVATimerList *timer_list);
int64_t timerlist_deadline_ns(YOVATimerList *timer_list);
void timerlist_notify(YOVATimerList *timer_list);
bool timerlist_run_timers(YOVATimerList *timer_list);

void timerlistgroup_init(YOVATimerListGroup *tlg, YOVATimerListNotifyCB *cb, void *opaque);
void timerlistgroup_deinit(YOVATimerListGroup *tlg);
bool timerlistgroup_run_timers(YOVATimerListGroup *tlg);
int64_t timerlistgroup_deadline_ns(YOVATimerListGroup *tlg);

/* ---- Timers ---- */

/* A null group means main_loop_tlg. */
void timer_init_full(YOVATimer *ts, YOVATimerListGroup *timer_list_group, YOVAClockType type,
                     int scale, int attributes, YOVATimerCB *cb, void *opaque);
void timer_deinit(YOVATimer *ts);
void timer_mod_ns(YOVATimer *ts, int64_t expire_time);
void timer_mod(YOVATimer *ts, int64_t expire_time);
/* Moves the timer only when it is idle or the new expiry is earlier. */
void timer_mod_anticipate_ns(YOVATimer *ts, int64_t expire_time);
void timer_mod_anticipate(YOVATimer *ts, int64_t expire_time);
void timer_del(YOVATimer *ts);
bool timer_pending(YOVATimer *ts);
bool timer_expired(YOVATimer *ts, int64_t current_time);
int64_t timer_expire_time_ns(YOVATimer *ts);

/* ---- Conversions ---- */

/* -1 stays -1, 0 stays 0, else whole milliseconds rounded up, at most INT32_MAX. */
int yova_timeout_ns_to_ms(int64_t ns);
/* ppoll with a nanosecond timeout; a negative timeout waits without limit. */
int yova_poll_ns(GPollFD *fds, guint nfds, int64_t timeout);

#endif
