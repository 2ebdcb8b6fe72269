/*
 * JSON writer. The stack of open containers decides whether a name is
 * written; the comma-needed flag decides whether a separator precedes the
 * next value. Dictionaries are written in their iteration order, so the
 * output of a tree is fully determined by its contents.
 */
#include "yobject/json-writer.h"

#include <stdio.h>

#include "util/macros.h"
#include "util/unicode.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

// Text is appended to one growing string, while a byte stack records the kind of each open
// container. Every value first passes through maybe_comma_name, which writes the separator and,
// inside an object, the key; only then is the value itself appended. Starts and ends must pair up
// by kind, which leave_container asserts. to_json walks a value tree recursively through these
// same calls, and yobject_to_json_pretty wraps it with a temporary writer.
JSONWriter *json_writer_new(bool pretty)
{
    JSONWriter *writer = g_new(JSONWriter, 1);

    writer->pretty = pretty;
    writer->need_comma = false;
    writer->contents = g_string_new("");
    writer->container_is_array = g_byte_array_new();
    return writer;
}

const char *json_writer_get(JSONWriter *writer)
{
    assert(!writer->container_is_array->len);
    return writer->contents->str;
}

// Unlike json_writer_get, this does not insist on closed containers, so json_writer_free can use
// it to drop half-built text. The writer is gone afterwards; only the string survives.
GString *json_writer_get_and_free(JSONWriter *writer)
{
    GString *contents = writer->contents;

    writer->contents = nullptr;
    g_byte_array_free(writer->container_is_array, TRUE);
    g_free(writer);
    return contents;
}

void json_writer_free(JSONWriter *writer)
{
    if (writer) {
        g_string_free(json_writer_get_and_free(writer), TRUE);
    }
}

static const char json_hex_digits[] = "0123456789ABCDEF";

static void append_u_escape(GString *out, unsigned cp)
{
    char buf[6] = {'\\',
                   'u',
                   json_hex_digits[(cp >> 12) & 0xF],
                   json_hex_digits[(cp >> 8) & 0xF],
                   json_hex_digits[(cp >> 4) & 0xF],
                   json_hex_digits[cp & 0xF]};

    g_string_append_len(out, buf, sizeof(buf));
}

static void quoted_str(GString *out, const char *str)
{
    const char *ptr = str;

    g_string_append_c(out, '"');
    while (*ptr) {
        /* Printable ASCII other than '"' and '\\' goes out as is. */
        const char *run = ptr;
        // Bytes from 0x80 up end the run whether char is signed or not: they compare either below
        // 0x20 or above 0x7E. DEL, 0x7F, ends it too and is escaped.
        while (*ptr >= 0x20 && *ptr <= 0x7E && *ptr != '"' && *ptr != '\\') {
            ptr++;
        }
        g_string_append_len(out, run, ptr - run);
        if (!*ptr) {
            break;
        }

        const char *end;
        int cp = mod_utf8_codepoint(ptr, 6, &end);
        ptr = end;
        switch (cp) {
        case '"':
            g_string_append(out, "\\\"");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\b':
            g_string_append(out, "\\b");
            break;
        case '\f':
            g_string_append(out, "\\f");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        default:
            // A sequence that does not decode is replaced by U+FFFD, so the output remains
            // well-formed.
            if (cp < 0) {
                cp = 0xFFFD;
            }
            if (cp < 0x10000) {
                append_u_escape(out, cp);
            } else {
                // Code points above 0xFFFF become a surrogate pair. For U+1F600, 0xF600 >> 10 is
                // 0x3D, giving D83D, and the low ten bits are 0x200, giving DE00. The second half
                // needs no subtraction because 0x10000 has its low ten bits clear.
                append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
                append_u_escape(out, 0xDC00 | (cp & 0x3FF));
            }
        }
    }
    g_string_append_c(out, '"');
}

static void pretty_newline(JSONWriter *writer)
{
    if (writer->pretty) {
        g_string_append_c(writer->contents, '\n');
        // The indentation follows the current stack depth, so a container must be pushed or popped
        // before this is called for the line it affects.
        for (guint i = 0; i < writer->container_is_array->len * 4; i++) {
            g_string_append_c(writer->contents, ' ');
        }
    }
}

static bool in_object(JSONWriter *writer)
{
    guint depth = writer->container_is_array->len;

    // The depth test comes first because an empty stack has no top byte to read. At top level the
    // answer is false, so a name given there is ignored.
    return depth && !writer->container_is_array->data[depth - 1];
}

static void maybe_comma_name(JSONWriter *writer, const char *name)
{
    if (writer->need_comma) {
        g_string_append_c(writer->contents, ',');
        if (writer->pretty) {
            pretty_newline(writer);
        } else {
            g_string_append_c(writer->contents, ' ');
        }
    } else {
        // This is the first value of a container or of the whole text. Text already present means
        // a bracket was just opened and a line break fits; the very start of the output gets none.
        if (writer->contents->len) {
            pretty_newline(writer);
        }
        writer->need_comma = true;
    }
    if (in_object(writer)) {
        // Inside an object the name must not be null, since quoted_str reads through it.
        quoted_str(writer->contents, name);
        g_string_append_len(writer->contents, ": ", 2);
    }
}

static void enter_container(JSONWriter *writer, const char *name, bool is_array)
{
    uint8_t kind = is_array;

    // The separator and key belong to the enclosing container, so they are written before the new
    // one is pushed.
    maybe_comma_name(writer, name);
    g_string_append_c(writer->contents, is_array ? '[' : '{');
    g_byte_array_append(writer->container_is_array, &kind, 1);
    writer->need_comma = false;
}

static void leave_container(JSONWriter *writer, bool is_array)
{
    guint depth = writer->container_is_array->len;

    assert(depth);
    assert(writer->container_is_array->data[depth - 1] == is_array);
    // Popping before the line break puts the closing bracket at the parent's indentation.
    // need_comma is set because the closed container now counts as a finished value of its parent,
    // even if it was empty.
    g_byte_array_set_size(writer->container_is_array, depth - 1);
    writer->need_comma = true;
    pretty_newline(writer);
    g_string_append_c(writer->contents, is_array ? ']' : '}');
}

void json_writer_start_object(JSONWriter *writer, const char *name)
{
    enter_container(writer, name, false);
}

void json_writer_end_object(JSONWriter *writer)
{
    leave_container(writer, false);
}

void json_writer_start_array(JSONWriter *writer, const char *name)
{
    enter_container(writer, name, true);
}

void json_writer_end_array(JSONWriter *writer)
{
    leave_container(writer, true);
}

void json_writer_bool(JSONWriter *writer, const char *name, bool val)
{
    maybe_comma_name(writer, name);
    g_string_append(writer->contents, val ? "true" : "false");
}

void json_writer_null(JSONWriter *writer, const char *name)
{
    maybe_comma_name(writer, name);
    g_string_append_len(writer->contents, "null", 4);
}

/* The decimal digits of val, as "%lu" prints them, ending at end. */
static char *format_u64(char *end, uint64_t val)
{
    char *p = end;

    // The loop body runs at least once, so 0 yields "0". Digits are stored backwards from end
    // without a NUL, and callers pass the length as end - p.
    do {
        *--p = (char)('0' + val % 10);
        val /= 10;
    } while (val);
    return p;
}

void json_writer_int64(JSONWriter *writer, const char *name, int64_t val)
{
    char buf[24];
    char *end = buf + sizeof(buf);
    // Negating in unsigned arithmetic avoids signed overflow for INT64_MIN, whose magnitude
    // 9223372036854775808 does not fit in int64_t. The 24 bytes hold the longest case, 20 digits,
    // with room for a sign.
    char *p = format_u64(end, val < 0 ? 0 - (uint64_t)val : (uint64_t)val);

    if (val < 0) {
        *--p = '-';
    }
    maybe_comma_name(writer, name);
    g_string_append_len(writer->contents, p, end - p);
}

void json_writer_uint64(JSONWriter *writer, const char *name, uint64_t val)
{
    char buf[24];
    char *end = buf + sizeof(buf);
    char *p = format_u64(end, val);

    maybe_comma_name(writer, name);
    g_string_append_len(writer->contents, p, end - p);
}

/* 17 significant digits reproduce any double; non-finite values go out as the platform prints them. */
void json_writer_double(JSONWriter *writer, const char *name, double val)
{
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    // 0.1 goes out as 0.10000000000000001, while a whole value such as 1.0 goes out as 1, without
    // a decimal point.
    int len = snprintf(buf, sizeof(buf), "%.17g", val);

    maybe_comma_name(writer, name);
    g_string_append_len(writer->contents, buf, len);
}

void json_writer_str(JSONWriter *writer, const char *name, const char *str)
{
    maybe_comma_name(writer, name);
    quoted_str(writer->contents, str);
}

void to_json(JSONWriter *writer, const char *name, const YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNULL:
        json_writer_null(writer, name);
        break;
    case YTYPE_YNUM: {
        const YNum *val = yobject_to<YNum>(obj);
        // The stored kind selects the union member to read, so an unsigned value above INT64_MAX
        // is not printed as negative.
        switch (val->kind) {
        case YNUM_KIND_SIGNED:
            json_writer_int64(writer, name, val->u.i64);
            break;
        case YNUM_KIND_UNSIGNED:
            json_writer_uint64(writer, name, val->u.u64);
            break;
        case YNUM_KIND_DOUBLE:
            json_writer_double(writer, name, val->u.dbl);
            break;
        default:
            abort();
        }
        break;
    }
    case YTYPE_YSTRING:
        json_writer_str(writer, name, ystring_get_str(yobject_to<YString>(obj)));
        break;
    case YTYPE_YDICT: {
        const YDict *dict = yobject_to<YDict>(obj);
        json_writer_start_object(writer, name);
        // Each nested container adds one level of recursion. The key is passed down as the name,
        // and the callee writes it because the object is on top of the stack.
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            to_json(writer, ydict_entry_key(e), ydict_entry_value(e));
        }
        json_writer_end_object(writer);
        break;
    }
    case YTYPE_YLIST: {
        const YList *list = yobject_to<YList>(obj);
        const YListEntry *entry;
        json_writer_start_array(writer, name);
        YLIST_FOREACH_ENTRY (list, entry) {
            // A null name is fine here, as the array on top of the stack keeps it from being read.
            to_json(writer, nullptr, ylist_entry_obj(entry));
        }
        json_writer_end_array(writer);
        break;
    }
    case YTYPE_YBOOL:
        json_writer_bool(writer, name, ybool_get_bool(yobject_to<YBool>(obj)));
        break;
    default:
        abort();
    }
}

GString *yobject_to_json_pretty(const YObject *obj, bool pretty)
{
    JSONWriter *writer = json_writer_new(pretty);

    to_json(writer, nullptr, obj);
    return json_writer_get_and_free(writer);
}

GString *yobject_to_json(const YObject *obj)
{
    return yobject_to_json_pretty(obj, false);
}
