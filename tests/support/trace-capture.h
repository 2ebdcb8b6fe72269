/*
 * What trace points print while a piece of test code runs:
 *
 *     std::string text = traced({"buffer_free", "yio_channel_tls_*"}, [&] { ... });
 *     EXPECT_EQ(text, string_printf("buffer_free a: capacity %d\n", 4096));
 *
 * Each entry is an event name or a glob pattern ("*", "?") over the names.
 * Registers the trace groups (once per program), switches the matching
 * events on, lets the log take traces, captures standard error around fn
 * and switches the events off again, so tests that run later stay quiet.
 * An entry that matches no event ends the program: a misspelt name would
 * otherwise pass as "printed nothing".
 */
#ifndef TESTS_SUPPORT_TRACE_CAPTURE_H
#define TESTS_SUPPORT_TRACE_CAPTURE_H

#include <glib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

template <typename Fn>
std::string traced(std::initializer_list<const char *> patterns, Fn fn)
{
    module_call_init(MODULE_INIT_TRACE_GROUP);
    std::vector<TraceEvent *> on;
    for (const char *pattern : patterns) {
        TraceEventIter iter;
        size_t before = on.size();
        trace_event_iter_init_pattern(&iter, pattern);
        while (TraceEvent *ev = trace_event_iter_next(&iter)) {
            on.push_back(ev);
        }
        if (on.size() == before) {
            g_error("no trace event matches %s", pattern);
        }
    }
    for (TraceEvent *ev : on) {
        trace_event_set_state_dynamic(ev, true);
    }
    yova_set_log(0);
    CapturedOutput err(STDERR_FILENO);
    fn();
    std::string text = err.take();
    for (TraceEvent *ev : on) {
        trace_event_set_state_dynamic(ev, false);
    }
    return text;
}

#endif
