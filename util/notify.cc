/*
 * Notifier lists. Each walk reads the next link before calling a notifier,
 * so a notifier may unlink itself from inside its own callback.
 */
#include "util/notify.h"

// Keeps callbacks on intrusive lists and calls them newest first with the caller's data. The plain
// kind calls the whole list; the kind with a return value lets a callback end the walk. A list
// must be initialized before anything is added.
void notifier_list_init(NotifierList *list)
{
    YLIST_INIT(&list->notifiers);
}

// A notifier added during a walk lands ahead of it, so it first runs at the next notify.
void notifier_list_add(NotifierList *list, Notifier *notifier)
{
    YLIST_INSERT_HEAD(&list->notifiers, notifier, link);
}

void notifier_remove(Notifier *notifier)
{
    YLIST_REMOVE(notifier, link);
}

void notifier_list_notify(NotifierList *list, void *data)
{
    Notifier *notifier, *next;

    YLIST_FOREACH_SAFE (notifier, &list->notifiers, link, next) {
        notifier->notify(notifier, data);
    }
}

bool notifier_list_empty(NotifierList *list)
{
    return YLIST_EMPTY(&list->notifiers);
}

void notifier_with_return_list_init(NotifierWithReturnList *list)
{
    YLIST_INIT(&list->notifiers);
}

void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier)
{
    YLIST_INSERT_HEAD(&list->notifiers, notifier, link);
}

void notifier_with_return_remove(NotifierWithReturn *notifier)
{
    YLIST_REMOVE(notifier, link);
}

int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data, Error **errp)
{
    NotifierWithReturn *notifier, *next;

    // With A, B and C added in that order, C runs first; if B returns -1, A is not called.
    YLIST_FOREACH_SAFE (notifier, &list->notifiers, link, next) {
        int ret = notifier->notify(notifier, data, errp);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}
