/*
 * Deferred calls: inside a section opened by defer_call_begin, calls handed
 * to defer_call wait until the outermost section ends, and repeated calls of
 * the same function with the same argument collapse into one. A burst of
 * requests issued in one section thus shares one submission.
 *
 * State is per thread and unsynchronised; a section begins and ends in the
 * same thread.
 */
#ifndef UTIL_ASYNC_DEFER_CALL_H
#define UTIL_ASYNC_DEFER_CALL_H

void defer_call_begin(void);
void defer_call_end(void);
/* Runs fn(opaque) now outside a section, else once when the outermost section ends. */
void defer_call(void (*fn)(void *opaque), void *opaque);

#endif
