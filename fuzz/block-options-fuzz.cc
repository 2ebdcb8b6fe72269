/*
 * libFuzzer target for the block-core schema's visitors. Each input is read
 * as JSON and, through the value-tree input visitor, into node options,
 * image creation and amendment options and a few information records;
 * when it is a dictionary, the same dictionary is also read as flat dotted
 * keys through the confused visitor into the three option unions. Every
 * read must either succeed with a record or fail with an error and none;
 * a record read is written out, read back and written again with the same
 * value, then freed, so a leak or a stray free shows under AddressSanitizer.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/schema-record.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"

namespace {

const SchemaRecord OPTION_UNIONS[] = {
    SCHEMA_RECORD(BlockdevOptions),
    SCHEMA_RECORD(BlockdevCreateOptions),
    SCHEMA_RECORD(BlockdevAmendOptions),
};

const SchemaRecord QUERY_RECORDS[] = {
    SCHEMA_RECORD(BlockDeviceInfo), SCHEMA_RECORD(BlockStats),   SCHEMA_RECORD(ImageInfo),
    SCHEMA_RECORD(BlockGraphInfo),  SCHEMA_RECORD(BlockJobInfo), SCHEMA_RECORD(XDbgBlockGraph),
};

/* A visit that fails must leave no record and say why; one that succeeds, the reverse. */
void *read_with(const SchemaRecord &type, Visitor *v)
{
    void *obj = nullptr;
    Error *err = nullptr;
    bool ok = type.visit(v, nullptr, &obj, &err);
    if (ok != (obj != nullptr) || ok == (err != nullptr)) {
        abort();
    }
    error_free(err);
    return obj;
}

YObject *write(const SchemaRecord &type, void *obj)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);
    if (!type.visit(v, nullptr, &obj, nullptr)) {
        abort();
    }
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

/* What a record writes reads back into a record that writes the same. */
void check_round_trip(const SchemaRecord &type, void *obj)
{
    YObject *once = write(type, obj);
    Visitor *v = yobject_input_visitor_new(once);
    void *again = read_with(type, v);
    visit_free(v);
    if (!again) {
        abort();
    }
    YObject *twice = write(type, again);
    if (!yobject_is_equal(once, twice)) {
        abort();
    }
    yobject_unref(twice);
    type.free(again);
    yobject_unref(once);
}

/* Reads one record through v, which it frees, and checks what it read. */
void read_through(const SchemaRecord &type, Visitor *v)
{
    void *obj = read_with(type, v);
    visit_free(v);
    if (obj) {
        check_round_trip(type, obj);
        type.free(obj);
    }
}

void read_flat(const SchemaRecord &type, YDict *flat)
{
    Error *err = nullptr;
    Visitor *v = yobject_input_visitor_new_flat_confused(flat, &err);
    if (!v) {
        if (!err) {
            abort();
        }
        error_free(err);
        return;
    }
    read_through(type, v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The conversion reads up to the first NUL. */
    std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
    Error *err = nullptr;
    YObject *value = yobject_from_json(text.c_str(), &err);
    if (!value) {
        error_free(err);
        return 0;
    }
    for (const SchemaRecord &type : OPTION_UNIONS) {
        read_through(type, yobject_input_visitor_new(value));
    }
    for (const SchemaRecord &type : QUERY_RECORDS) {
        read_through(type, yobject_input_visitor_new(value));
    }
    if (YDict *dict = yobject_to<YDict>(value)) {
        for (const SchemaRecord &type : OPTION_UNIONS) {
            read_flat(type, dict);
        }
    }
    yobject_unref(value);
    return 0;
}
