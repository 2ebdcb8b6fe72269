/*
 * Event notifiers over eventfd and over the pipe used where eventfd is
 * missing.
 */
#include "util/async/event-notifier.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tests/support/fd-info.h"
#include "tests/support/host-os.h"

namespace event_notifier_test {

namespace {

// ENOSYS is the error of a host without the system call; it makes event_notifier_init fall back to
// a pipe.
int eventfd_missing(unsigned int, int)
{
    errno = ENOSYS;
    return -1;
}

// EMFILE means that the descriptor table is full. Unlike ENOSYS it must not lead to the pipe, so
// event_notifier_init hands it back as a negative errno.
int eventfd_exhausted(unsigned int, int)
{
    errno = EMFILE;
    return -1;
}

class EventNotifierKinds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            yova_host_os.eventfd = eventfd_missing;
        }
    }

    ScopedHostOs host_;
};

TEST_P(EventNotifierKinds, set_twice_then_test_and_clear_reports_once)
{
    EventNotifier e;

    ASSERT_EQ(event_notifier_init(&e, false), 0);
    // An eventfd serves both directions with one descriptor, while a pipe has a separate end for
    // each, so the two differ exactly when the parameter is true.
    EXPECT_EQ(event_notifier_get_fd(&e) != event_notifier_get_wfd(&e), GetParam());
    for (int fd : {event_notifier_get_fd(&e), event_notifier_get_wfd(&e)}) {
        EXPECT_TRUE(fdinfo_flags(fd) & O_NONBLOCK) << fd;
        EXPECT_TRUE(fdinfo_flags(fd) & O_CLOEXEC) << fd;
    }

    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    EXPECT_EQ(event_notifier_set(&e), 0);
    EXPECT_EQ(event_notifier_set(&e), 0);
    // Two sets merge into one report: the first test consumes both, and the next finds nothing.
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
    EXPECT_EQ(event_notifier_get_fd(&e), -1);
    EXPECT_EQ(event_notifier_get_wfd(&e), -1);
}

TEST_P(EventNotifierKinds, an_active_notifier_starts_set)
{
    EventNotifier e;

    ASSERT_EQ(event_notifier_init(&e, true), 0);
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
}

TEST_P(EventNotifierKinds, a_pipe_drains_however_often_it_was_set)
{
    EventNotifier e;

    ASSERT_EQ(event_notifier_init(&e, false), 0);
    /* More than one 512-byte read's worth of 8-byte writes. */
    for (int i = 0; i < 200; i++) {
        // 200 sets put 1600 bytes into the pipe, which is three full 512-byte reads and 64 bytes
        // more. A single test-and-clear has to take them all, or the second one below would still
        // report the notifier as set.
        ASSERT_EQ(event_notifier_set(&e), 0);
    }
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
}

INSTANTIATE_TEST_SUITE_P(EventNotifier, EventNotifierKinds, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "pipe" : "eventfd"; });

TEST(EventNotifier, other_eventfd_failures_are_returned)
{
    ScopedHostOs host;
    // Zeroed first, so that the check of initialized after the failed init reads a defined value.
    EventNotifier e = {};

    yova_host_os.eventfd = eventfd_exhausted;
    EXPECT_EQ(event_notifier_init(&e, false), -EMFILE);
    EXPECT_FALSE(e.initialized);
}

TEST(EventNotifier, an_uninitialised_notifier_does_nothing)
{
    EventNotifier e = {.rfd = -1, .wfd = -1, .initialized = false};

    EXPECT_EQ(event_notifier_set(&e), -1);
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
}

TEST(EventNotifier, wrapping_a_descriptor_uses_it_both_ways)
{
    EventNotifier e;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    ASSERT_GE(fd, 0);
    event_notifier_init_fd(&e, fd);
    EXPECT_EQ(event_notifier_get_fd(&e), fd);
    EXPECT_EQ(event_notifier_get_wfd(&e), fd);
    EXPECT_EQ(event_notifier_set(&e), 0);
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
    // Clean-up closes the wrapped descriptor too, so the notifier owns it after
    // event_notifier_init_fd and the test must not close it again.
    EXPECT_EQ(fdinfo_flags(fd), -1) << "closed";
}

} // namespace

} // namespace event_notifier_test
