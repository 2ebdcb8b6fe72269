/*
 * libFuzzer target for the key-value parser. Each input is parsed with and
 * without an implied key; a tree that parses must hold only strings, lists
 * and non-empty dictionaries, must merge into a fresh copy of itself, and
 * is then read back member by member through the keyval input visitor,
 * each string by a type the input chooses.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "yapi/keyval.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ystring.h"

namespace {

/* Leaves are strings; containers are never empty below the top. */
void check_shape(const YObject *obj, bool top)
{
    switch (yobject_type(obj)) {
    case YTYPE_YSTRING:
        return;
    case YTYPE_YDICT: {
        const YDict *dict = yobject_to<YDict>(obj);
        if (!top && !ydict_size(dict)) {
            abort();
        }
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            check_shape(ydict_entry_value(e), false);
        }
        return;
    }
    case YTYPE_YLIST: {
        const YListEntry *e;
        if (ylist_empty(yobject_to<YList>(obj))) {
            abort();
        }
        YLIST_FOREACH_ENTRY (yobject_to<YList>(obj), e) {
            check_shape(ylist_entry_obj(e), false);
        }
        return;
    }
    default:
        abort();
    }
}

/* Reads one string as the scalar type picked by its length. */
void read_scalar(Visitor *v, const char *name, const char *text)
{
    union {
        int64_t i;
        uint64_t u;
        bool b;
        double d;
    } value;
    char *str = nullptr;
    Error *err = nullptr;

    switch (strlen(text) % 6) {
    case 0:
        visit_type_str(v, name, &str, &err);
        break;
    case 1:
        visit_type_int(v, name, &value.i, &err);
        break;
    case 2:
        visit_type_uint64(v, name, &value.u, &err);
        break;
    case 3:
        visit_type_bool(v, name, &value.b, &err);
        break;
    case 4:
        visit_type_size(v, name, &value.u, &err);
        break;
    default:
        visit_type_number(v, name, &value.d, &err);
        break;
    }
    g_free(str);
    error_free(err);
}

/* Visits every member of obj; every container must check out complete. */
void walk(Visitor *v, const char *name, const YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YSTRING:
        read_scalar(v, name, ystring_get_str(yobject_to<YString>(obj)));
        return;
    case YTYPE_YDICT: {
        const YDict *dict = yobject_to<YDict>(obj);
        if (!visit_start_struct(v, name, nullptr, 0, nullptr)) {
            abort();
        }
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            walk(v, ydict_entry_key(e), ydict_entry_value(e));
        }
        if (!visit_check_struct(v, nullptr)) {
            abort();
        }
        visit_end_struct(v, nullptr);
        return;
    }
    case YTYPE_YLIST: {
        const YListEntry *e;
        if (!visit_start_list(v, name, nullptr, 0, nullptr)) {
            abort();
        }
        YLIST_FOREACH_ENTRY (yobject_to<YList>(obj), e) {
            walk(v, nullptr, ylist_entry_obj(e));
        }
        if (!visit_check_list(v, nullptr)) {
            abort();
        }
        visit_end_list(v, nullptr);
        return;
    }
    default:
        abort();
    }
}

void parse(const char *text, const char *implied_key)
{
    bool help = false;
    Error *err = nullptr;
    YDict *dict = keyval_parse(text, implied_key, &help, &err);
    if ((dict == nullptr) == (err == nullptr)) {
        abort();
    }
    error_free(err);
    if (!dict) {
        return;
    }
    check_shape(YOBJECT(dict), true);

    /* a second tree of the same text shares nothing with the first */
    YDict *merged = keyval_parse(text, implied_key, nullptr, nullptr);
    if (!merged && !help) {
        abort();
    }
    if (merged) {
        keyval_merge(merged, dict, &error_abort);
        ydict_unref(merged);
    }

    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
    walk(v, nullptr, YOBJECT(dict));
    visit_free(v);
    ydict_unref(dict);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The parser reads up to the first NUL. */
    std::string text((const char *)data, strnlen((const char *)data, size));

    parse(text.c_str(), nullptr);
    parse(text.c_str(), "implied.key");
    return 0;
}
