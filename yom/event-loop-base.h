/*
 * The abstract event-loop object: a user-creatable object whose properties
 * set an event loop's batch and thread-pool limits. Concrete types (the
 * main loop's "main-loop") fill the class operations: init when the object
 * is completed, update-params whenever a property changes, can-be-deleted.
 */
#ifndef EVENT_LOOP_BASE_H
#define EVENT_LOOP_BASE_H

#include <stdint.h>

#include "util/error.h"
#include "yom/object.h"

#define TYPE_EVENT_LOOP_BASE "event-loop-base"

typedef struct EventLoopBase {
    Object parent;

    int64_t aio_max_batch;
    int64_t thread_pool_min;
    int64_t thread_pool_max;
} EventLoopBase;

typedef struct EventLoopBaseClass {
    ObjectClass parent_class;

    void (*init)(EventLoopBase *base, Error **errp);
    void (*update_params)(EventLoopBase *base, Error **errp);
    bool (*can_be_deleted)(EventLoopBase *base);
} EventLoopBaseClass;

#define EVENT_LOOP_BASE(obj) OBJECT_CHECK(EventLoopBase, obj, TYPE_EVENT_LOOP_BASE)
#define EVENT_LOOP_BASE_CLASS(klass) \
    OBJECT_CLASS_CHECK(EventLoopBaseClass, klass, TYPE_EVENT_LOOP_BASE)
#define EVENT_LOOP_BASE_GET_CLASS(obj) \
    OBJECT_GET_CLASS(EventLoopBaseClass, obj, TYPE_EVENT_LOOP_BASE)

/*
 * The "main-loop" object: at most one, never deletable; its properties set
 * the main context's batch and thread-pool limits.
 */
#define TYPE_MAIN_LOOP "main-loop"

typedef struct MainLoop {
    EventLoopBase parent_obj;
} MainLoop;

#define MAIN_LOOP(obj) OBJECT_CHECK(MainLoop, obj, TYPE_MAIN_LOOP)

#endif
