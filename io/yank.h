/*
 * The yank registry: a component that may block on network I/O registers
 * an instance (a block node, a character device or the migration) and,
 * for each connection it holds, a function that tears that connection
 * loose. Yanking an instance from outside calls all its functions, so
 * blocked reads and writes fail at once.
 *
 * The registry is process-wide and any thread may use it; one mutex
 * serialises every operation and is held while yank functions run, so a
 * yank function must not call back into the registry. It should only shut
 * descriptors down or flip flags: it runs in the yanking thread, while the
 * owning component goes on in its own.
 */
#ifndef IO_YANK_H
#define IO_YANK_H

#include "util/error.h"
#include "yapi/yapi-types-yank.h"

typedef void (*YankFn)(void *opaque);

/* Registers a copy of instance: false with an error when an equal one is registered. */
bool yank_register_instance(const YankInstance *instance, Error **errp);
/* The instance must be registered, with all its functions unregistered. */
void yank_unregister_instance(const YankInstance *instance);
/* The instance must be registered; the same pair registered twice runs twice. */
void yank_register_function(const YankInstance *instance, YankFn func, void *opaque);
/* The instance and the pair must be registered; removes one registration of the pair. */
void yank_unregister_function(const YankInstance *instance, YankFn func, void *opaque);

/*
 * Calls the functions of every listed instance (in list order; newest
 * function first), or none at all when one of them is not registered.
 */
void ymp_yank(YankInstanceList *instances, Error **errp);
/* Copies of the registered instances, oldest first; null when there is none. */
YankInstanceList *ymp_query_yank(Error **errp);

#endif
