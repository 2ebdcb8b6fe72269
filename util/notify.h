/*
 * Notifier lists: one party announces an event to any number of callbacks
 * embedded in their owners. The newest registration is called first.
 *
 * No locking: a list belongs to the code that owns it, and lists shared
 * between threads are protected by their owners' locks.
 */
#ifndef UTIL_NOTIFY_H
#define UTIL_NOTIFY_H

#include <stdbool.h>

#include "util/queue.h"

struct Error;

typedef struct Notifier Notifier;
struct Notifier {
    void (*notify)(Notifier *notifier, void *data);
    YLIST_ENTRY(Notifier) link;
};

typedef struct NotifierList {
    YLIST_HEAD(, Notifier) notifiers;
} NotifierList;

#define NOTIFIER_LIST_INITIALIZER(head) \
    { \
        YLIST_HEAD_INITIALIZER((head).notifiers) \
    }

void notifier_list_init(NotifierList *list);
void notifier_list_add(NotifierList *list, Notifier *notifier);
void notifier_remove(Notifier *notifier);
void notifier_list_notify(NotifierList *list, void *data);
bool notifier_list_empty(NotifierList *list);

typedef struct NotifierWithReturn NotifierWithReturn;
struct NotifierWithReturn {
    int (*notify)(NotifierWithReturn *notifier, void *data, struct Error **errp);
    YLIST_ENTRY(NotifierWithReturn) link;
};

typedef struct NotifierWithReturnList {
    YLIST_HEAD(, NotifierWithReturn) notifiers;
} NotifierWithReturnList;

#define NOTIFIER_WITH_RETURN_LIST_INITIALIZER(head) \
    { \
        YLIST_HEAD_INITIALIZER((head).notifiers) \
    }

void notifier_with_return_list_init(NotifierWithReturnList *list);
void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier);
void notifier_with_return_remove(NotifierWithReturn *notifier);
/* Stops at the first non-zero result and returns it; 0 otherwise. */
int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data,
                                     struct Error **errp);

#endif
