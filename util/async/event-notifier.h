/*
 * Event notifiers: a wake-up object over one eventfd, or over the two ends
 * of a non-blocking pipe where the kernel has no eventfd. Setting writes,
 * test-and-clear drains; any thread may set, the owner tests and clears.
 */
#ifndef UTIL_ASYNC_EVENT_NOTIFIER_H
#define UTIL_ASYNC_EVENT_NOTIFIER_H

#include <stdbool.h>

typedef struct EventNotifier {
    int rfd;
    int wfd; /* the same descriptor as rfd with an eventfd */
    bool initialized;
} EventNotifier;

typedef void EventNotifierHandler(EventNotifier *e);

/* 0, or -errno; an active notifier starts set. */
int event_notifier_init(EventNotifier *e, int active);
/* Wraps a descriptor the caller created; both ends are fd. */
void event_notifier_init_fd(EventNotifier *e, int fd);
void event_notifier_cleanup(EventNotifier *e);
/* 0 (also when already set), -1 when not initialised, or -errno. */
int event_notifier_set(EventNotifier *e);
/* Drains the notifier; true when it was set. */
bool event_notifier_test_and_clear(EventNotifier *e);
int event_notifier_get_fd(const EventNotifier *e);
int event_notifier_get_wfd(const EventNotifier *e);

#endif
