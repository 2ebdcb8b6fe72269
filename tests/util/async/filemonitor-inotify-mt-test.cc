/*
 * The file monitor with its I/O-handler context run by another thread while
 * this one adds and removes watches and frees the monitor.
 */
#include "util/async/filemonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/temp-dir.h"
#include "util/async/main-loop.h"
#include "util/thread.h"

namespace filemonitor_inotify_mt_test {

namespace {

struct Counts {
    std::atomic<int> created{0};
    std::atomic<int> other{0};
    YovaSemaphore arrived;
};

void count_event(int64_t, YovaFileMonitorEvent event, const char *, void *opaque)
{
    Counts *counts = static_cast<Counts *>(opaque);
    if (event == YOVA_FILE_MONITOR_EVENT_CREATED) {
        counts->created++;
        yova_sem_post(&counts->arrived);
    } else {
        counts->other++;
    }
}

TEST(FileMonitorThreads, handlers_run_on_the_io_handler_thread_while_watches_change)
{
    enum { FILES = 20 };
    TempDir dir;
    Counts counts;
    yova_sem_init(&counts.arrived, 0);
    std::atomic<bool> stop{false};
    AioContext *io = iohandler_get_aio_context();
    YovaFileMonitor *mon = yova_file_monitor_new(&error_abort);

    std::thread runner([&] {
        while (!stop.load()) {
            aio_poll(io, false);
        }
    });

    yova_file_monitor_add_watch(mon, dir.root().c_str(), nullptr, count_event, &counts,
                                &error_abort);
    for (int i = 0; i < FILES; i++) {
        /* Watches come and go under the runner's feet; none of them sees anything. */
        int64_t extra = yova_file_monitor_add_watch(mon, dir.root().c_str(), "never",
                                                    count_event, &counts, &error_abort);
        std::string path = dir.path("f" + std::to_string(i));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        yova_file_monitor_remove_watch(mon, dir.root().c_str(), extra);
    }
    /* Failures end the wait but not the test: the runner must still be joined. */
    for (int i = 0; i < FILES; i++) {
        if (yova_sem_timedwait(&counts.arrived, 10000) != 0) {
            ADD_FAILURE() << "only " << i << " creations arrived";
            break;
        }
    }
    EXPECT_EQ(counts.created.load(), FILES);
    EXPECT_EQ(counts.other.load(), 0);

    /* Events still queued when the monitor is freed under the running loop are dropped. */
    int fd = open(dir.path("late").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    yova_file_monitor_free(mon);
    int after_free = counts.created.load();
    stop = true;
    runner.join();
    for (int i = 0; i < 10; i++) {
        aio_poll(io, false);
    }
    EXPECT_EQ(counts.created.load(), after_free);

    yova_sem_destroy(&counts.arrived);
    for (int i = 0; i < 100 && g_main_context_iteration(NULL, FALSE); i++) {
    }
}

} // namespace

} // namespace filemonitor_inotify_mt_test
