/*
 * JSON writer: builds JSON text incrementally. Callers open objects and
 * arrays, add named or unnamed scalars and close containers; the writer
 * inserts separators, keys and, in pretty mode, line breaks with 4 blanks of
 * indentation per level. Output is pure ASCII: everything outside printable
 * ASCII is escaped. A name is used only inside an object and may be null
 * elsewhere.
 */
#ifndef YOBJECT_JSON_WRITER_H
#define YOBJECT_JSON_WRITER_H

#include <stdint.h>

#include <glib.h>

#include "yobject/yobject.h"

typedef struct JSONWriter {
    bool pretty;
    bool need_comma;
    GString *contents;
    GByteArray *container_is_array; /* one byte per open container */
} JSONWriter;

JSONWriter *json_writer_new(bool pretty);
/* The text so far; every container must be closed. */
const char *json_writer_get(JSONWriter *writer);
GString *json_writer_get_and_free(JSONWriter *writer);
void json_writer_free(JSONWriter *writer);

void json_writer_start_object(JSONWriter *writer, const char *name);
void json_writer_end_object(JSONWriter *writer);
void json_writer_start_array(JSONWriter *writer, const char *name);
void json_writer_end_array(JSONWriter *writer);
void json_writer_bool(JSONWriter *writer, const char *name, bool val);
void json_writer_null(JSONWriter *writer, const char *name);
void json_writer_int64(JSONWriter *writer, const char *name, int64_t val);
void json_writer_uint64(JSONWriter *writer, const char *name, uint64_t val);
void json_writer_double(JSONWriter *writer, const char *name, double val);
void json_writer_str(JSONWriter *writer, const char *name, const char *str);

/* Appends the JSON text of a value tree. */
void to_json(JSONWriter *writer, const char *name, const YObject *obj);

/* The JSON text of a value tree, owned by the caller. */
GString *yobject_to_json(const YObject *obj);
GString *yobject_to_json_pretty(const YObject *obj, bool pretty);

#endif
