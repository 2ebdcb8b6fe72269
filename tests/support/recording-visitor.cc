/*
 * See recording-visitor.h. Enumeration values reach this visitor as their
 * strings (the core turns them into a string visit for output visitors), and
 * the narrow integer types as 64-bit visits: the values show the width.
 */
#include "tests/support/recording-visitor.h"

#include <glib.h>
#include <inttypes.h>

#include <sstream>

#include "yapi/visitor-impl.h"
#include "yapi/yapi-types-builtin.h"
#include "yobject/json-writer.h"

// Turns each visitor callback into one line of text, appended to a string that the visitor owns.
// The callbacks share that string and a nesting depth: start callbacks raise the depth, end
// callbacks lower it, and the line writer indents by it. Values are only read, so the visited
// object stays as it was. The text can be fetched whole, or searched by indentation for the names
// recorded at one depth, until the visitor is freed.
typedef struct RecordingVisitor {
    Visitor visitor;
    GString *text;
    int depth;
} RecordingVisitor;

// The cast holds only while visitor stays the first member, so that both share one address, and
// only for visitors made by recording_visitor_new().
static RecordingVisitor *to_rv(Visitor *v)
{
    return reinterpret_cast<RecordingVisitor *>(v);
}

// Each level adds two spaces, so a line at depth 2 starts with four; recording_visitor_members()
// relies on this width.
static void G_GNUC_PRINTF(2, 3) record(Visitor *v, const char *fmt, ...)
{
    RecordingVisitor *rv = to_rv(v);
    va_list ap;

    for (int i = 0; i < rv->depth; i++) {
        g_string_append(rv->text, "  ");
    }
    va_start(ap, fmt);
    g_string_append_vprintf(rv->text, fmt, ap);
    va_end(ap);
    g_string_append_c(rv->text, '\n');
}

// Replaces a null name, which must not reach a %s conversion.
static const char *shown(const char *name)
{
    return name ? name : "(null)";
}

static bool rv_start_struct(Visitor *v, const char *name, void **, size_t, Error **)
{
    record(v, "start_struct %s", shown(name));
    // Raised after the line is written, so the start line keeps the outer indent and the members
    // go one level deeper.
    to_rv(v)->depth++;
    return true;
}

static bool rv_check_struct(Visitor *v, Error **)
{
    record(v, "check_struct");
    return true;
}

static void rv_end_struct(Visitor *v, void **)
{
    // Lowered before the line is written, so the end lines up with its start.
    to_rv(v)->depth--;
    record(v, "end_struct");
}

static bool rv_start_list(Visitor *v, const char *name, GenericList **, size_t, Error **)
{
    record(v, "start_list %s", shown(name));
    to_rv(v)->depth++;
    return true;
}

static GenericList *rv_next_list(Visitor *v, GenericList *tail, size_t)
{
    // Recorded even when the step returns null, so the step past the last element leaves a line
    // too.
    record(v, "next_list");
    return tail->next;
}

static bool rv_check_list(Visitor *v, Error **)
{
    record(v, "check_list");
    return true;
}

static void rv_end_list(Visitor *v, void **)
{
    to_rv(v)->depth--;
    record(v, "end_list");
}

// Reads the type tag through *obj, so the alternate must already exist. It adds a level of its
// own: a record inside it starts at depth 1 and has its members at depth 2.
static bool rv_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t,
                               Error **)
{
    record(v, "start_alternate %s type=%s", shown(name),
           yapi_enum_lookup(&YType_lookup, (*obj)->type));
    to_rv(v)->depth++;
    return true;
}

static void rv_end_alternate(Visitor *v, void **)
{
    to_rv(v)->depth--;
    record(v, "end_alternate");
}

static bool rv_type_int64(Visitor *v, const char *name, int64_t *obj, Error **)
{
    record(v, "int64 %s = %" PRId64, shown(name), *obj);
    return true;
}

static bool rv_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **)
{
    record(v, "uint64 %s = %" PRIu64, shown(name), *obj);
    return true;
}

static bool rv_type_size(Visitor *v, const char *name, uint64_t *obj, Error **)
{
    record(v, "size %s = %" PRIu64, shown(name), *obj);
    return true;
}

static bool rv_type_bool(Visitor *v, const char *name, bool *obj, Error **)
{
    record(v, "bool %s = %s", shown(name), *obj ? "true" : "false");
    return true;
}

static bool rv_type_str(Visitor *v, const char *name, char **obj, Error **)
{
    record(v, "str %s = \"%s\"", shown(name), *obj ? *obj : "(null)");
    return true;
}

static bool rv_type_number(Visitor *v, const char *name, double *obj, Error **)
{
    // %g keeps six significant digits: 0.12345678 is recorded as 0.123457.
    record(v, "number %s = %g", shown(name), *obj);
    return true;
}

static bool rv_type_any(Visitor *v, const char *name, YObject **obj, Error **)
{
    GString *json = yobject_to_json(*obj);
    record(v, "any %s = %s", shown(name), json->str);
    // The line already holds a copy of the JSON text, so the string can go.
    g_string_free(json, true);
    return true;
}

static bool rv_type_null(Visitor *v, const char *name, YNull **, Error **)
{
    record(v, "null %s", shown(name));
    return true;
}

static void rv_optional(Visitor *v, const char *name, bool *present)
{
    record(v, "optional %s = %s", shown(name), *present ? "true" : "false");
}

// False means not rejected, so the walk goes on to the member; no error is set.
static bool rv_policy_reject(Visitor *v, const char *name, uint64_t features, Error **)
{
    record(v, "policy_reject %s features=%" PRIu64, shown(name), features);
    return false;
}

static bool rv_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    record(v, "policy_skip %s features=%" PRIu64, shown(name), features);
    return false;
}

static void rv_complete(Visitor *, void *) {}

static void rv_free(Visitor *v)
{
    RecordingVisitor *rv = to_rv(v);

    // The text is a separate allocation and must go before the record that points to it.
    g_string_free(rv->text, true);
    g_free(rv);
}

Visitor *recording_visitor_new(void)
{
    // Zeroed memory starts the depth at 0.
    RecordingVisitor *rv = g_new0(RecordingVisitor, 1);

    rv->visitor = Visitor{
        .start_struct = rv_start_struct,
        .check_struct = rv_check_struct,
        .end_struct = rv_end_struct,
        .start_list = rv_start_list,
        .next_list = rv_next_list,
        .check_list = rv_check_list,
        .end_list = rv_end_list,
        .start_alternate = rv_start_alternate,
        .end_alternate = rv_end_alternate,
        .type_int64 = rv_type_int64,
        .type_uint64 = rv_type_uint64,
        .type_size = rv_type_size,
        .type_bool = rv_type_bool,
        .type_str = rv_type_str,
        .type_number = rv_type_number,
        .type_any = rv_type_any,
        .type_null = rv_type_null,
        .optional = rv_optional,
        .policy_reject = rv_policy_reject,
        .policy_skip = rv_policy_skip,
        .type = VISITOR_OUTPUT,
        .compat_policy = {},
        .complete = rv_complete,
        .free = rv_free,
    };
    rv->text = g_string_new("");
    return &rv->visitor;
}

std::string recording_visitor_text(Visitor *v)
{
    // Copies the text, so the result outlives the visitor.
    return to_rv(v)->text->str;
}

std::vector<std::string> recording_visitor_members(Visitor *v, int depth)
{
    static const char *const VALUES[] = {
        "int64", "uint64",       "size",       "bool",           "str", "number", "any",
        "null",  "start_struct", "start_list", "start_alternate"};
    std::vector<std::string> names;
    std::istringstream lines(recording_visitor_text(v));
    std::string indent(2 * depth, ' ');

    for (std::string line; std::getline(lines, line);) {
        // Keeps lines with exactly this indent. At depth 1, "start_struct x" lacks the two spaces,
        // and "    str y" has a further space after them. A line shorter than the indent fails the
        // comparison first, so the index stays within the string.
        if (line.compare(0, indent.size(), indent) != 0 || line[indent.size()] == ' ') {
            continue;
        }
        std::istringstream words(line);
        std::string op, name;
        // Extraction skips the indent: "  str id = ..." gives op "str" and name "id", and the rest
        // is ignored.
        words >> op >> name;
        for (const char *value : VALUES) {
            // Whole words are compared, so "optional" or "end_struct" adds nothing, and an
            // optional member that is present is listed once.
            if (op == value) {
                names.push_back(name);
            }
        }
    }
    return names;
}
