/*
 * Trace points a test switches on for one scope, with what they print
 * captured: the log is opened on standard error, which is captured
 * (capture.h) until take(); the events are switched off again at the end.
 *
 *     TraceCapture trace({"nbd_unknown_error"});
 *     nbd_errno_to_system_errno(13);
 *     EXPECT_EQ(trace.take(), "nbd_unknown_error Squashing unexpected error 13 to EINVAL\n");
 *
 * Every line is "<event name> <text>"; nothing else that reaches standard
 * error meanwhile is returned. Not for use from several threads at
 * once (the capture is per process).
 */
#ifndef TESTS_SUPPORT_TRACE_CAPTURE_H
#define TESTS_SUPPORT_TRACE_CAPTURE_H

#include <gtest/gtest.h>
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
    explicit TraceCapture(std::vector<std::string> names) : names_(std::move(names))
    {
        module_call_init(MODULE_INIT_TRACE_GROUP);
        for (const std::string &name : names_) {
            TraceEvent *ev = trace_event_name(name.c_str());
            EXPECT_NE(ev, nullptr) << name;
            if (ev) {
                trace_event_set_state_dynamic(ev, true);
            }
        }
        yova_set_log(0);
        capture_ = std::make_unique<CapturedOutput>(STDERR_FILENO);
    }

    ~TraceCapture() { take(); }

    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    /*
     * Ends the capture (once) and returns the trace lines printed meanwhile;
     * other lines on standard error (a sanitizer's notes) are left out.
     */
    std::string take()
    {
        if (capture_) {
            text_ = trace_lines(capture_->take());
            capture_.reset();
            for (const std::string &name : names_) {
                if (TraceEvent *ev = trace_event_name(name.c_str())) {
                    trace_event_set_state_dynamic(ev, false);
                }
            }
        }
        return text_;
    }

private:
    std::string trace_lines(const std::string &text) const
    {
        std::string out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(pos, end - pos);
            for (const std::string &name : names_) {
                if (line.compare(0, name.size() + 1, name + " ") == 0) {
                    out += line;
                    break;
                }
            }
            pos = end;
        }
        return out;
    }

    std::vector<std::string> names_;
    std::unique_ptr<CapturedOutput> capture_;
    std::string text_;
};

#endif
