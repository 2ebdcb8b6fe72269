/*
 * What trace points print while a piece of test code runs, either for a
 * scope or around a function:
 *
 *     TraceCapture trace({"nbd_unknown_error"});
 *     nbd_errno_to_system_errno(13);
 *     EXPECT_EQ(trace.take(), "nbd_unknown_error Squashing unexpected error 13 to EINVAL\n");
 *
 *     std::string text = traced({"buffer_free", "yio_channel_tls_*"}, [&] { ... });
 *
 * Each entry is an event name or a glob pattern ("*", "?") over the names.
 * The trace groups are registered (once per program), the matching events
 * switched on, the log opened on standard error, which is captured
 * (capture.h) until take(); the events are switched off again then, so tests
 * that run later stay quiet. Only the lines of the switched-on events are
 * returned: a sanitizer's notes on standard error are left out. An entry
 * that matches no event ends the program, since a misspelt name would
 * otherwise pass as "printed nothing". Not for use from several threads at
 * once (the capture is per process).
 */
#ifndef TESTS_SUPPORT_TRACE_CAPTURE_H
#define TESTS_SUPPORT_TRACE_CAPTURE_H

#include <glib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

class TraceCapture {
public:
    explicit TraceCapture(const std::vector<std::string> &patterns)
    {
        module_call_init(MODULE_INIT_TRACE_GROUP);
        for (const std::string &pattern : patterns) {
            TraceEventIter iter;
            size_t before = on_.size();
            trace_event_iter_init_pattern(&iter, pattern.c_str());
            while (TraceEvent *ev = trace_event_iter_next(&iter)) {
                on_.push_back(ev);
            }
            if (on_.size() == before) {
                g_error("no trace event matches %s", pattern.c_str());
            }
        }
        for (TraceEvent *ev : on_) {
            trace_event_set_state_dynamic(ev, true);
        }
        yova_set_log(0);
        capture_ = std::make_unique<CapturedOutput>(STDERR_FILENO);
    }

    ~TraceCapture() { take(); }

    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    /* Ends the capture (once) and returns the trace lines printed meanwhile. */
    std::string take()
    {
        if (capture_) {
            text_ = trace_lines(capture_->take());
            capture_.reset();
            for (TraceEvent *ev : on_) {
                trace_event_set_state_dynamic(ev, false);
            }
        }
        return text_;
    }

private:
    bool is_trace_line(const std::string &line) const
    {
        for (TraceEvent *ev : on_) {
            std::string prefix = std::string(trace_event_get_name(ev)) + " ";
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string trace_lines(const std::string &text) const
    {
        std::string out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(pos, end - pos);
            if (is_trace_line(line)) {
                out += line;
            }
            pos = end;
        }
        return out;
    }

    std::vector<TraceEvent *> on_;
    std::unique_ptr<CapturedOutput> capture_;
    std::string text_;
};

template <typename Fn>
std::string traced(const std::vector<std::string> &patterns, Fn fn)
{
    TraceCapture trace(patterns);
    fn();
    return trace.take();
}

#endif
