/*
 * What the generated event senders use beyond the visitor protocol: their
 * last steps and the emit hook.
 *
 * Events are built as dictionaries and handed to yapi_event_emit(), which
 * the programs built from this tree link as a placeholder that drops them.
 * The hook receives the event's name beside the dictionary (which names it
 * too under "event") and keeps nothing unless it takes its own reference.
 */
#ifndef YAPI_YAPI_GEN_H
#define YAPI_YAPI_GEN_H

#include "yobject/ydict.h"
#include "yobject/yobject.h"

/*
 * Puts the data dictionary of an event under "data", taking over its
 * reference, or releases it when it is empty: an event whose members are
 * all absent carries no "data".
 */
void yapi_event_put_data(YDict *event, YObject *data);

/* The emit hook. */
void yapi_event_emit(const char *event, YDict *dict);

/*
 * Tests only: when set, the emit placeholder passes every event to it. The
 * dictionary is borrowed for the length of the call.
 */
extern void (*yapi_event_emit_test_hook)(const char *event, YDict *dict);

#endif
