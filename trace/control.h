/*
 * The trace-event registry: the record of each trace point, the groups
 * registered from the trace-group init list, lookup, iteration and the
 * per-event switch.
 *
 * Registration and switching run on the main thread; trace points on any
 * thread read trace_events_enabled_count and their own switch without locks
 * (relaxed loads), so a trace point costs one load while tracing is off.
 */
#ifndef TRACE_CONTROL_H
#define TRACE_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "util/log.h"

typedef struct TraceEvent {
    uint32_t id;
    const char *name;
    bool sstate;
    uint16_t *dstate;
} TraceEvent;

/* Number of events whose switch is on. */
extern int32_t trace_events_enabled_count;

/*
 * The test at every trace point: some event is on, this one is on, and the
 * log takes traces, in that order.
 */
static inline bool trace_event_check(const uint16_t *dstate)
{
    return __atomic_load_n(&trace_events_enabled_count, __ATOMIC_RELAXED) &&
           __atomic_load_n(dstate, __ATOMIC_RELAXED) && yova_loglevel_mask(LOG_TRACE);
}

typedef struct TraceEventIter {
    size_t event;
    size_t group;
    int group_id;
    const char *pattern;
} TraceEventIter;

/* Gives the events of a null-terminated group the next ids and appends it. */
void trace_event_register_group(TraceEvent **events);

/* The event with exactly that name, or null. */
TraceEvent *trace_event_name(const char *name);

void trace_event_iter_init_all(TraceEventIter *iter);
void trace_event_iter_init_pattern(TraceEventIter *iter, const char *pattern);
void trace_event_iter_init_group(TraceEventIter *iter, size_t group_id);
TraceEvent *trace_event_iter_next(TraceEventIter *iter);

static inline uint32_t trace_event_get_id(const TraceEvent *ev)
{
    return ev->id;
}

static inline const char *trace_event_get_name(const TraceEvent *ev)
{
    return ev->name;
}

static inline bool trace_event_get_state_static(const TraceEvent *ev)
{
    return ev->sstate;
}

static inline bool trace_event_get_state_dynamic(const TraceEvent *ev)
{
    return __atomic_load_n(ev->dstate, __ATOMIC_RELAXED) != 0;
}

void trace_event_set_state_dynamic(TraceEvent *ev, bool state);
void trace_event_set_state_dynamic_init(TraceEvent *ev, bool state);

/*
 * Switching events by name: "NAME" or "-NAME" (off), where a NAME holding
 * "*" is a glob pattern; "help" or "?" lists the events on standard output
 * and ends the process. An unknown plain name is warned about, a pattern
 * that matches nothing is not.
 */
void trace_enable_events(const char *line_buf);

/* Every registered event name, one a line, then a closing note. */
void trace_list_events(FILE *f);

/*
 * Enables the events named in a pattern file: one name or pattern a line,
 * "#" starting a comment. A file that cannot be read is reported with its
 * name and ends the process with status 1.
 */
void trace_init_events(const char *fname);

/*
 * The "trace" option group: "enable" (implied: a bare first item), "events"
 * (a pattern file) and "file" (the log file trace_init_file opens).
 */
extern struct YovaOptsList yova_trace_opts;

/*
 * Applies a "trace" option text, parsed against the registered "trace"
 * group. A text that does not parse has been reported, and so has a group
 * that is not registered: either ends the process with status 1.
 */
void trace_opt_parse(const char *optstr);

/* Makes the stored trace output file, if any, the log file; failure is fatal. */
void trace_init_file(void);

/* The debug log is the only back end. */
bool trace_init_backends(void);
/* No processor has events of its own here. */
uint32_t trace_get_vcpu_event_count(void);

#endif
