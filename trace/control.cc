/*
 * The trace-event registry.
 *
 * Groups arrive in the order of the trace-group init list, which the build
 * fixes; ids are handed out consecutively across groups in that order, so an
 * event's id and its place in iteration never depend on link order. The
 * registry only grows.
 *
 * Switching by name, pattern or pattern file runs on the main thread during
 * start-up, like registration.
 */
#include "trace/control.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "trace/control-messages.h"
#include "util/error-report.h"
#include "util/yova-option.h"

int32_t trace_events_enabled_count;

static TraceEvent ***event_groups;
static size_t nevent_groups;
static uint32_t next_id;

void trace_event_register_group(TraceEvent **events)
{
    for (size_t i = 0; events[i]; i++) {
        events[i]->id = next_id++;
    }
    event_groups = g_renew(TraceEvent **, event_groups, nevent_groups + 1);
    event_groups[nevent_groups++] = events;
}

TraceEvent *trace_event_name(const char *name)
{
    TraceEventIter iter;
    TraceEvent *ev;

    assert(name != NULL);
    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        if (strcmp(trace_event_get_name(ev), name) == 0) {
            return ev;
        }
    }
    return NULL;
}

void trace_event_iter_init_all(TraceEventIter *iter)
{
    iter->event = 0;
    iter->group = 0;
    iter->group_id = -1;
    iter->pattern = NULL;
}

void trace_event_iter_init_pattern(TraceEventIter *iter, const char *pattern)
{
    trace_event_iter_init_all(iter);
    iter->pattern = pattern;
}

void trace_event_iter_init_group(TraceEventIter *iter, size_t group_id)
{
    trace_event_iter_init_all(iter);
    iter->group_id = (int)group_id;
}

TraceEvent *trace_event_iter_next(TraceEventIter *iter)
{
    while (iter->group < nevent_groups) {
        if (iter->group_id != -1 && (size_t)iter->group_id != iter->group) {
            if ((size_t)iter->group_id < iter->group) {
                return NULL;
            }
            iter->group = (size_t)iter->group_id;
            iter->event = 0;
            continue;
        }

        TraceEvent *ev = event_groups[iter->group][iter->event];
        if (!ev) {
            iter->event = 0;
            iter->group++;
            continue;
        }
        iter->event++;
        if (iter->pattern && !g_pattern_match_simple(iter->pattern, ev->name)) {
            continue;
        }
        return ev;
    }
    return NULL;
}

void trace_event_set_state_dynamic(TraceEvent *ev, bool state)
{
    assert(ev != NULL);
    assert(trace_event_get_state_static(ev));

    if (trace_event_get_state_dynamic(ev) == state) {
        return;
    }
    /* Only the main thread switches, so a plain read-modify-write suffices. */
    __atomic_store_n(&trace_events_enabled_count, trace_events_enabled_count + (state ? 1 : -1),
                     __ATOMIC_RELAXED);
    __atomic_store_n(ev->dstate, (uint16_t)(state ? 1 : 0), __ATOMIC_RELAXED);
}

void trace_event_set_state_dynamic_init(TraceEvent *ev, bool state)
{
    trace_event_set_state_dynamic(ev, state);
}

void trace_list_events(FILE *f)
{
    TraceEventIter iter;
    TraceEvent *ev;
    const char *prgname = g_get_prgname();

    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        fprintf(f, "%s\n", trace_event_get_name(ev));
    }
    fprintf(f, TRACE_LIST_EVENTS_NOTE, prgname ? prgname : "");
}

static void do_trace_enable_events(const char *line_buf)
{
    const bool enable = line_buf[0] != '-';
    const char *line_ptr = enable ? line_buf : line_buf + 1;
    const bool is_pattern = strchr(line_ptr, '*') != NULL;
    TraceEventIter iter;
    TraceEvent *ev;

    trace_event_iter_init_pattern(&iter, line_ptr);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        if (!trace_event_get_state_static(ev)) {
            if (!is_pattern) {
                warn_report(TRACE_WARN_NOT_TRACEABLE, line_ptr);
                return;
            }
            continue;
        }
        trace_event_set_state_dynamic(ev, enable);
        if (!is_pattern) {
            return;
        }
    }
    if (!is_pattern) {
        warn_report(TRACE_WARN_NO_SUCH_EVENT, line_ptr);
    }
}

void trace_enable_events(const char *line_buf)
{
    if (is_help_option(line_buf)) {
        trace_list_events(stdout);
        fflush(stdout);
        exit(0);
    }
    do_trace_enable_events(line_buf);
}

/* The debug log's "trace:PATTERN" items switch events on through this. */
__attribute__((constructor)) static void trace_register_log_enabler(void)
{
    yova_log_set_trace_enabler(trace_enable_events);
}

void trace_init_events(const char *fname)
{
    Location loc;
    char line_buf[1024];
    int line_idx = 0;

    loc_push_none(&loc);
    loc_set_file(fname, 0);
    FILE *fp = fopen(fname, "r");
    if (!fp) {
        error_report("%s", strerror(errno));
        exit(1);
    }
    while (fgets(line_buf, sizeof(line_buf), fp)) {
        loc_set_file(fname, ++line_idx);
        /*
         * Only a line feed is cut off: the last line of a file need not end
         * in one, and its last character is part of the name.
         */
        size_t len = strlen(line_buf);
        if (len && line_buf[len - 1] == '\n') {
            line_buf[--len] = '\0';
        }
        if (len == 0 || line_buf[0] == '#') {
            continue;
        }
        trace_enable_events(line_buf);
    }
    if (fclose(fp) != 0) {
        loc_set_file(fname, 0);
        error_report("%s", strerror(errno));
        exit(1);
    }
    loc_pop(&loc);
}

bool trace_init_backends(void)
{
    return true;
}

uint32_t trace_get_vcpu_event_count(void)
{
    return 0;
}
