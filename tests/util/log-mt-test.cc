/*
 * Writers on several threads while the log file is replaced: every message
 * that found a file lands whole in exactly one of them, in each writer's
 * order, and no writer ever uses a closed stream. (A message written in the
 * moment between unpublishing the old file and publishing the new one is
 * dropped.)
 *
 * Writers count only the messages that found a file: while the main thread
 * sits preempted between unpublishing and publishing, a writer that counted
 * its dropped messages would spend its whole budget on them, and the files
 * would stay empty.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp-dir.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/thread.h"

namespace log_mt_test {

namespace {

constexpr int WRITERS = 4;
constexpr int SWITCHES = 20;
/* Bounds the files, so a slow main thread cannot make them huge. */
constexpr int MAX_MESSAGES = 5000;

struct Writer {
    int index;
    std::atomic<bool> *stop;
    std::atomic<int> *messages;
    int written;
};

void *write_messages(void *arg)
{
    Writer *w = static_cast<Writer *>(arg);

    rcu_register_thread();
    while (!w->stop->load(std::memory_order_relaxed) && w->written < MAX_MESSAGES) {
        FILE *file = yova_log_trylock();
        if (!file) {
            sched_yield();
            continue;
        }
        fprintf(file, "writer %d message %d end\n", w->index, w->written);
        yova_log_unlock(file);
        w->written++;
        w->messages->fetch_add(1, std::memory_order_relaxed);
    }
    rcu_unregister_thread();
    return NULL;
}

} // namespace

TEST(LogMt, replacing_the_file_splits_and_reorders_no_message)
{
    TempDir dir;
    std::atomic<bool> stop(false);
    std::atomic<int> messages(0);
    Writer writers[WRITERS];
    YovaThread threads[WRITERS];
    std::vector<std::string> names;

    names.push_back(dir.path("log-0"));
    ASSERT_TRUE(yova_set_log_filename_flags(names[0].c_str(), 0, &error_abort));
    for (int i = 0; i < WRITERS; i++) {
        writers[i] = Writer{i, &stop, &messages, 0};
        yova_thread_create(&threads[i], "log-writer", write_messages, &writers[i],
                           YOVA_THREAD_JOINABLE);
    }
    for (int i = 1; i <= SWITCHES; i++) {
        names.push_back(dir.path("log-" + std::to_string(i)));
        ASSERT_TRUE(yova_set_log_filename(names.back().c_str(), &error_abort));
        /* Let the writers make progress on this file before the next switch. */
        int seen = messages.load();
        while (messages.load() < seen + 8 * WRITERS &&
               messages.load() < WRITERS * MAX_MESSAGES) {
            sched_yield();
        }
    }
    stop.store(true);
    for (auto &t : threads) {
        yova_thread_join(&t);
    }
    ASSERT_TRUE(yova_set_log_filename(NULL, &error_abort));
    drain_call_rcu();

    /* Each writer's messages, in order, across the files in order. */
    std::vector<int> next(WRITERS, 0);
    int total = 0;
    for (const auto &name : names) {
        g_autofree char *text = NULL;
        gsize length = 0;
        ASSERT_TRUE(g_file_get_contents(name.c_str(), &text, &length, NULL)) << name;
        std::string_view rest(text, length);
        while (!rest.empty()) {
            size_t eol = rest.find('\n');
            ASSERT_NE(eol, std::string_view::npos) << "unterminated line in " << name;
            std::string line(rest.substr(0, eol));
            rest.remove_prefix(eol + 1);
            int w, n;
            char end[4] = "";
            ASSERT_EQ(sscanf(line.c_str(), "writer %d message %d %3s", &w, &n, end), 3) << line;
            ASSERT_STREQ(end, "end") << line;
            ASSERT_TRUE(w >= 0 && w < WRITERS) << line;
            EXPECT_EQ(n, next[w]) << line;
            next[w] = n + 1;
            total++;
        }
    }
    int written = 0;
    for (const auto &w : writers) {
        EXPECT_EQ(next[w.index], w.written);
        written += w.written;
    }
    EXPECT_EQ(total, written);
    EXPECT_GT(total, SWITCHES * WRITERS);
}

} // namespace log_mt_test
