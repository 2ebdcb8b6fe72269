/*
 * The dictionary every event starts from: its name and when it happened.
 */
#include "yapi/ymp-dispatch.h"

#include "util/host-os.h"
#include "yobject/json-parser.h"

// Reads the clock once and splits that single value, so both parts belong to the same instant:
// 1700000000123456789 ns become 1700000000 seconds and 123456 microseconds, the remaining
// nanoseconds being cut off.
YDict *ymp_event_build_dict(const char *event_name)
{
    YDict *dict = ydict_new();
    int64_t now = yova_host_realtime_ns() / 1000;

    ydict_put_str(dict, "event", event_name);
    ydict_put_obj(dict, "timestamp",
                  YOBJECT(ydict_from_jsonf_nofail("{ 'seconds': %lld, 'microseconds': %lld }",
                                                  static_cast<long long>(now / 1000000),
                                                  static_cast<long long>(now % 1000000))));
    return dict;
}
