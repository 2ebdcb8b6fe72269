/*
 * Shared tail of the generated event senders.
 */
#include "yapi/yapi-gen.h"

#include <glib.h>

void yapi_event_put_data(YDict *event, YObject *data)
{
    YDict *dict = yobject_to<YDict>(data);

    g_assert(dict);
    if (ydict_size(dict)) {
        ydict_put_obj(event, "data", data);
    } else {
        yobject_unref(data);
    }
}
