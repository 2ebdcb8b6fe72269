/*
 * Tasks completed by their owner: callback, error hand-over, result and
 * the release of everything the task owns. Tasks run in threads are in
 * task-mt-test.cc.
 */
#include "io/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/yom.h"

namespace task_test {

namespace {

/* Everything a task's callbacks saw, in order. */
struct TaskLog {
    std::vector<std::string> events;
    Object *source = nullptr;
    bool had_error = false;
    std::string error;
    // Starts as true, so a false value afterwards proves that the callback ran and that its second
    // attempt to take the error returned false.
    bool second_propagate = true;
    void *result = nullptr;
};

void log_callback(YIOTask *task, gpointer opaque)
{
    TaskLog *log = static_cast<TaskLog *>(opaque);
    Error *err = nullptr;

    log->events.push_back("callback");
    log->source = yio_task_get_source(task);
    log->had_error = yio_task_propagate_error(task, &err);
    log->error = take_error(err);
    log->second_propagate = yio_task_propagate_error(task, &err);
    log->result = yio_task_get_result_pointer(task);
}

void log_destroy(gpointer opaque)
{
    static_cast<TaskLog *>(opaque)->events.push_back("destroy");
}

// A result's destroy callback is handed the result but not the task's opaque pointer, so it
// reaches the log through this global. A test must set it before completing the task.
TaskLog *result_log;

// Records the text of the result without freeing it. The test keeps ownership, can still compare
// the pointer afterwards and has to free the string itself.
void log_result_destroy(gpointer result)
{
    result_log->events.push_back(std::string("result destroy ") + (const char *)result);
}

Error *make_error(const char *msg)
{
    Error *err = nullptr;
    // The text goes through "%s" so that a percent sign in msg is not read as a format.
    error_setg(&err, "%s", msg);
    return err;
}

} // namespace

TEST(Task, a_task_without_source_completes_once_and_releases_its_data)
{
    TaskLog log;
    YIOTask *task = yio_task_new(nullptr, log_callback, &log, log_destroy);

    EXPECT_EQ(yio_task_get_source(task), nullptr);
    // Completing also frees the task, so from here on the test may look only at the log.
    yio_task_complete(task);
    EXPECT_EQ(log.events, (std::vector<std::string>{"callback", "destroy"}));
    EXPECT_FALSE(log.had_error);
    EXPECT_EQ(log.result, nullptr);
}

TEST(Task, the_source_is_referenced_until_the_task_is_freed)
{
    yom_test_init();
    Object *source = object_new(TYPE_CONTAINER);
    TaskLog log;

    YIOTask *task = yio_task_new(source, log_callback, &log, nullptr);
    // One reference is the test's own from object_new(), the other belongs to the task.
    EXPECT_EQ(source->ref, 2u);
    yio_task_complete(task);
    EXPECT_EQ(log.source, source);
    EXPECT_EQ(source->ref, 1u);
    object_unref(source);
}

TEST(Task, the_first_error_wins_and_is_taken_once)
{
    TaskLog log;
    YIOTask *task = yio_task_new(nullptr, log_callback, &log, nullptr);

    // A null error does not count as the first one: "first", set after it, is still what the
    // callback receives.
    yio_task_set_error(task, nullptr);
    yio_task_set_error(task, make_error("first"));
    yio_task_set_error(task, make_error("second"));
    yio_task_complete(task);

    EXPECT_TRUE(log.had_error);
    EXPECT_EQ(log.error, "first");
    EXPECT_FALSE(log.second_propagate);
}

TEST(Task, an_error_left_in_the_task_is_discarded)
{
    /* The callback ignores the error; the leak checker sees it freed. */
    YIOTask *task = yio_task_new(
        nullptr, [](YIOTask *, gpointer) {}, nullptr, nullptr);
    yio_task_set_error(task, make_error("ignored"));
    yio_task_complete(task);
}

TEST(Task, the_result_is_released_after_the_callback)
{
    TaskLog log;
    result_log = &log;
    YIOTask *task = yio_task_new(nullptr, log_callback, &log, log_destroy);
    char *result = g_strdup("r");

    // A string literal cannot be freed, hence the null destroy callback. Replacing this result
    // leaves no trace in the log: the events expected below hold a single result destroy, for "r".
    yio_task_set_result_pointer(task, (void *)"not released", nullptr);
    yio_task_set_result_pointer(task, result, log_result_destroy);
    EXPECT_EQ(yio_task_get_result_pointer(task), result);
    yio_task_complete(task);

    EXPECT_EQ(log.result, result);
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"callback", "destroy", "result destroy r"}));
    g_free(result);
}

TEST(TaskDeathTest, waiting_for_a_task_that_runs_in_no_thread_is_a_programming_error)
{
    YIOTask *task = yio_task_new(
        nullptr, [](YIOTask *, gpointer) {}, nullptr, nullptr);
    // EXPECT_DEATH runs the call in a child process. The task in this process is untouched by it
    // and still has to be completed below to be freed.
    EXPECT_DEATH(yio_task_wait_thread(task), "task->thread != NULL");
    yio_task_complete(task);
}

} // namespace task_test
