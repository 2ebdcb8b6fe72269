/*
 * What a task's completion callback saw: how often it ran and the error
 * text it was given ("" for none), for tests of operations that report
 * through a YIOTask.
 *
 *     TaskOutcome done;
 *     yio_channel_tls_handshake(tioc, record_task_outcome, &done, nullptr, nullptr);
 *     ASSERT_TRUE(iterate_until([&] { return done.calls > 0; }));
 *     EXPECT_EQ(done.error, "");
 */
#ifndef TESTS_SUPPORT_TASK_OUTCOME_H
#define TESTS_SUPPORT_TASK_OUTCOME_H

#include <glib.h>

#include <string>

#include "io/task.h"
#include "util/error.h"

struct TaskOutcome {
    int calls = 0;
    std::string error;
};

/* A YIOTaskFunc whose opaque is a TaskOutcome. */
inline void record_task_outcome(YIOTask *task, gpointer opaque)
{
    auto *o = static_cast<TaskOutcome *>(opaque);
    Error *err = nullptr;
    o->calls++;
    if (yio_task_propagate_error(task, &err)) {
        o->error = error_get_pretty(err);
        error_free(err);
    }
}

#endif
