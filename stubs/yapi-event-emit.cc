/*
 * The event emit hook. The programs built from this tree deliver no events:
 * every event the generated senders build is dropped here. Tests may look at
 * them through yapi_event_emit_test_hook.
 */
#include "yapi/yapi-gen.h"

void (*yapi_event_emit_test_hook)(const char *event, YDict *dict);

void yapi_event_emit(const char *event, YDict *dict)
{
    if (yapi_event_emit_test_hook) {
        yapi_event_emit_test_hook(event, dict);
    }
}
