/*
 * libFuzzer target for the JSON reader and writer. Each input is parsed
 * whole and fed to a message parser in two chunks split at an input-chosen
 * point (both must deliver the same values), and every value delivered is
 * written compact and pretty and read back. After the first round trip
 * (which may turn 1.0 into 1 or -0 into 0) the values stay equal, and the
 * text repeats every second round: reading a text inserts the keys of a
 * bucket oldest first, and writing lists them newest first.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <math.h>

#include <string>
#include <vector>

#include "yobject/json-parser.h"
#include "yobject/json-streamer.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"

namespace {

std::string write(const YObject *obj, bool pretty)
{
    GString *text = yobject_to_json_pretty(obj, pretty);
    std::string out(text->str, text->len);
    g_string_free(text, TRUE);
    return out;
}

/* Non-finite doubles are written as the platform prints them, which is not JSON. */
bool all_finite(const YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNUM: {
        const YNum *num = yobject_to<YNum>(obj);
        return num->kind != YNUM_KIND_DOUBLE || isfinite(num->u.dbl);
    }
    case YTYPE_YDICT: {
        const YDict *dict = yobject_to<YDict>(obj);
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            if (!all_finite(ydict_entry_value(e))) {
                return false;
            }
        }
        return true;
    }
    case YTYPE_YLIST: {
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (yobject_to<YList>(obj), e) {
            if (!all_finite(ylist_entry_obj(e))) {
                return false;
            }
        }
        return true;
    }
    default:
        return true;
    }
}

YObject *reparse(const std::string &text)
{
    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    if (!obj) {
        fprintf(stderr, "cannot read back %s: %s\n", text.c_str(), error_get_pretty(err));
        abort();
    }
    return obj;
}

void check_round_trip(const YObject *obj)
{
    if (!all_finite(obj)) {
        return;
    }
    for (bool pretty : {false, true}) {
        std::string text = write(obj, pretty);
        for (unsigned char c : text) {
            if (c >= 0x80) {
                abort();
            }
        }
        YRef<YObject> once(reparse(text));
        std::string text1 = write(once.get(), pretty);
        YRef<YObject> twice(reparse(text1));
        std::string text2 = write(twice.get(), pretty);
        YRef<YObject> thrice(reparse(text2));
        if (!yobject_is_equal(once.get(), twice.get()) ||
            !yobject_is_equal(twice.get(), thrice.get()) ||
            write(thrice.get(), pretty) != text1) {
            abort();
        }
    }
}

void collect(void *opaque, YObject *json, Error *err)
{
    auto *out = static_cast<std::vector<std::string> *>(opaque);
    if ((json == nullptr) == (err == nullptr)) {
        abort();
    }
    if (json) {
        check_round_trip(json);
        out->push_back(write(json, false));
        yobject_unref(json);
    } else {
        out->push_back(std::string("error: ") + error_get_pretty(err));
        error_free(err);
    }
}

std::vector<std::string> stream(const char *data, size_t size, size_t split)
{
    std::vector<std::string> got;
    JSONMessageParser parser;

    json_message_parser_init(&parser, collect, &got, nullptr);
    json_message_parser_feed(&parser, data, split);
    json_message_parser_feed(&parser, data + split, size - split);
    json_message_parser_flush(&parser);
    json_message_parser_destroy(&parser);
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = (const char *)data;

    /* The conversion reads up to the first NUL. */
    std::string whole(text, strnlen(text, size));
    Error *err = nullptr;
    YObject *obj = yobject_from_json(whole.c_str(), &err);
    if ((obj == nullptr) == (err == nullptr)) {
        abort();
    }
    if (obj) {
        check_round_trip(obj);
    }
    yobject_unref(obj);
    error_free(err);

    size_t split = size ? data[0] % (size + 1) : 0;
    if (stream(text, size, size) != stream(text, size, split)) {
        abort();
    }
    return 0;
}
