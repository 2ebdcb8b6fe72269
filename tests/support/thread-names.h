/*
 * The threads of the test process by name, from /proc/self/task/<tid>/comm,
 * for tests of code that starts detached threads: such a thread cannot be
 * joined, so its end can only be seen by its name leaving the list. A new
 * thread takes its name only once it runs (until then it shows its
 * creator's): wait for a sign that it has run before waiting for its end.
 *
 *     ASSERT_TRUE(wait_threads_gone("nbd-connect"));
 */
#ifndef TESTS_SUPPORT_THREAD_NAMES_H
#define TESTS_SUPPORT_THREAD_NAMES_H

#include <glib.h>

#include <string>

#include "tests/support/bounded-wait.h"

/* How many threads of this process are named name (at most 15 bytes, as the kernel keeps). */
inline int threads_named(const std::string &name)
{
    int count = 0;
    GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
    if (!dir) {
        return 0;
    }
    while (const char *tid = g_dir_read_name(dir)) {
        std::string path = std::string("/proc/self/task/") + tid + "/comm";
        g_autofree char *comm = nullptr;
        if (g_file_get_contents(path.c_str(), &comm, nullptr, nullptr)) {
            g_strchomp(comm);
            count += name == comm;
        }
    }
    g_dir_close(dir);
    return count;
}

/*
 * Waits until no thread is named name: true, or false after the bounded
 * wait. A detached thread gives no other sign of its end, so this looks
 * again every millisecond.
 */
inline bool wait_threads_gone(const std::string &name, int timeout_ms = BOUNDED_WAIT_MS)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    while (threads_named(name) > 0) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        g_usleep(1000);
    }
    return true;
}

#endif
