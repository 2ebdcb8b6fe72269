/*
 * The string output visitor.
 *
 * A list of at least two elements goes through the list modes: STARTED
 * until the first element, IN_PROGRESS, and END for the last one. Integers
 * are collected as runs of consecutive values and stored as ranges in a
 * sorted range list (ordered and merged as unsigned values); the whole list
 * is printed once its last element arrives. Nothing is printed inside a
 * structure: leaving the outermost one prints "<omitted>".
 */
#include "yapi/string-output-visitor.h"

#include <assert.h>
#include <inttypes.h>
#include <stdint.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/macros.h"
#include "util/range.h"
#include "yapi/visitor-impl.h"

typedef enum OutputListMode {
    OUT_LM_NONE,        /* not in a list, or a list of at most one element */
    OUT_LM_STARTED,     /* a list of at least two elements has started */
    OUT_LM_IN_PROGRESS, /* at least one element printed or collected */
    OUT_LM_END,         /* the next element is the last */
} OutputListMode;

typedef struct StringOutputVisitor {
    Visitor visitor;
    bool human;
    GString *string;
    char **result;
    OutputListMode list_mode;
    /* The run of consecutive values being collected. */
    int64_t range_start;
    int64_t range_end;
    GList *ranges;
    void *list;
    int struct_depth;
} StringOutputVisitor;

static StringOutputVisitor *to_sov(Visitor *v)
{
    return container_of(v, StringOutputVisitor, visitor);
}

/* Sets or appends a printed value; takes over string. */
static void string_output_set(StringOutputVisitor *sov, char *string)
{
    switch (sov->list_mode) {
    case OUT_LM_STARTED:
        sov->list_mode = OUT_LM_IN_PROGRESS;
        [[fallthrough]];
    case OUT_LM_NONE:
        g_string_assign(sov->string, string);
        break;
    case OUT_LM_IN_PROGRESS:
    case OUT_LM_END:
        g_string_append(sov->string, ", ");
        g_string_append(sov->string, string);
        break;
    default:
        g_assert_not_reached();
    }
    g_free(string);
}

static void string_output_insert(StringOutputVisitor *sov, uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);

    range_set_bounds(r, lob, upb);
    sov->ranges = range_list_insert(sov->ranges, r);
}

/*
 * Stores the run [a, b]. A run from a negative value to a non-negative one
 * has no unsigned form: it is split at zero.
 */
static void string_output_store(StringOutputVisitor *sov, int64_t a, int64_t b)
{
    assert(a <= b);
    if (a < 0 && b >= 0) {
        string_output_insert(sov, (uint64_t)a, UINT64_MAX);
        a = 0;
    }
    string_output_insert(sov, (uint64_t)a, (uint64_t)b);
}

static void string_output_print_ranges(StringOutputVisitor *sov, bool hex)
{
    for (GList *l = sov->ranges; l; l = l->next) {
        const Range *r = (const Range *)l->data;
        int64_t lob = (int64_t)range_lob(r), upb = (int64_t)range_upb(r);

        if (lob == upb) {
            g_string_append_printf(sov->string, hex ? "0x%" PRIx64 : "%" PRId64, lob);
        } else if (hex) {
            g_string_append_printf(sov->string, "0x%" PRIx64 "-0x%" PRIx64, lob, upb);
        } else {
            g_string_append_printf(sov->string, "%" PRId64 "-%" PRId64, lob, upb);
        }
        if (l->next) {
            g_string_append_c(sov->string, ',');
        }
    }
}

/* v directly follows the run collected so far. */
static bool string_output_extends_run(const StringOutputVisitor *sov, int64_t v)
{
    return sov->range_end != INT64_MAX && sov->range_end + 1 == v;
}

static bool print_type_int64(Visitor *v, const char *, int64_t *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);
    int64_t val = *obj;

    if (sov->struct_depth) {
        return true;
    }
    switch (sov->list_mode) {
    case OUT_LM_NONE:
        string_output_store(sov, val, val);
        break;
    case OUT_LM_STARTED:
        sov->range_start = val;
        sov->range_end = val;
        sov->list_mode = OUT_LM_IN_PROGRESS;
        return true;
    case OUT_LM_IN_PROGRESS:
        if (string_output_extends_run(sov, val)) {
            sov->range_end = val;
        } else {
            string_output_store(sov, sov->range_start, sov->range_end);
            sov->range_start = val;
            sov->range_end = val;
        }
        return true;
    case OUT_LM_END:
        if (string_output_extends_run(sov, val)) {
            string_output_store(sov, sov->range_start, val);
        } else {
            string_output_store(sov, sov->range_start, sov->range_end);
            string_output_store(sov, val, val);
        }
        break;
    default:
        g_assert_not_reached();
    }

    string_output_print_ranges(sov, false);
    if (sov->human) {
        g_string_append(sov->string, " (");
        string_output_print_ranges(sov, true);
        g_string_append(sov->string, ")");
    }
    return true;
}

static bool print_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    /* Printed as signed: values above INT64_MAX come out negative. */
    int64_t value = (int64_t)*obj;

    return print_type_int64(v, name, &value, errp);
}

static bool print_type_size(Visitor *v, const char *, uint64_t *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return true;
    }
    if (!sov->human) {
        string_output_set(sov, g_strdup_printf("%" PRIu64, *obj));
        return true;
    }
    g_autofree char *psize = size_to_str(*obj);
    string_output_set(sov, g_strdup_printf("%" PRIu64 " (%s)", *obj, psize));
    return true;
}

static bool print_type_bool(Visitor *v, const char *, bool *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return true;
    }
    string_output_set(sov, g_strdup(*obj ? "true" : "false"));
    return true;
}

static bool print_type_str(Visitor *v, const char *, char **obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return true;
    }
    if (sov->human) {
        string_output_set(sov, *obj ? g_strdup_printf("\"%s\"", *obj) : g_strdup("<null>"));
    } else {
        string_output_set(sov, g_strdup(*obj ? *obj : ""));
    }
    return true;
}

static bool print_type_number(Visitor *v, const char *, double *obj, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return true;
    }
    string_output_set(sov, g_strdup_printf("%.17g", *obj));
    return true;
}

static bool print_type_null(Visitor *v, const char *, YNull **, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return true;
    }
    string_output_set(sov, g_strdup(sov->human ? "<null>" : ""));
    return true;
}

static bool start_struct(Visitor *v, const char *, void **, size_t, Error **)
{
    to_sov(v)->struct_depth++;
    return true;
}

static void end_struct(Visitor *v, void **)
{
    StringOutputVisitor *sov = to_sov(v);

    assert(sov->struct_depth > 0);
    if (--sov->struct_depth == 0) {
        string_output_set(sov, g_strdup("<omitted>"));
    }
}

static bool output_start_list(Visitor *v, const char *, GenericList **list, size_t, Error **)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return true;
    }
    assert(sov->list_mode == OUT_LM_NONE);
    assert(list);
    sov->list = list;
    /* One element prints like a single value; an empty list prints nothing. */
    if (*list && (*list)->next) {
        sov->list_mode = OUT_LM_STARTED;
    }
    return true;
}

static GenericList *output_next_list(Visitor *v, GenericList *tail, size_t)
{
    StringOutputVisitor *sov = to_sov(v);
    GenericList *ret = tail->next;

    if (!sov->struct_depth && ret && !ret->next) {
        sov->list_mode = OUT_LM_END;
    }
    return ret;
}

static void output_end_list(Visitor *v, void **obj)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_depth) {
        return;
    }
    assert(sov->list == obj);
    assert(sov->list_mode == OUT_LM_NONE || sov->list_mode == OUT_LM_STARTED ||
           sov->list_mode == OUT_LM_IN_PROGRESS || sov->list_mode == OUT_LM_END);
    sov->list = NULL;
    sov->list_mode = OUT_LM_NONE;
}

static void string_output_complete(Visitor *v, void *opaque)
{
    StringOutputVisitor *sov = to_sov(v);

    assert(opaque == sov->result);
    assert(sov->string);
    *sov->result = g_string_free(sov->string, false);
    sov->string = NULL;
}

static void string_output_free(Visitor *v)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->string) {
        g_string_free(sov->string, true);
    }
    g_list_free_full(sov->ranges, g_free);
    g_free(sov);
}

static const Visitor string_output_visitor_ops = {
    .start_struct = start_struct,
    .check_struct = nullptr,
    .end_struct = end_struct,
    .start_list = output_start_list,
    .next_list = output_next_list,
    .check_list = nullptr,
    .end_list = output_end_list,
    .start_alternate = nullptr,
    .end_alternate = nullptr,
    .type_int64 = print_type_int64,
    .type_uint64 = print_type_uint64,
    .type_size = print_type_size,
    .type_bool = print_type_bool,
    .type_str = print_type_str,
    .type_number = print_type_number,
    .type_any = nullptr,
    .type_null = print_type_null,
    .optional = nullptr,
    .policy_reject = nullptr,
    .policy_skip = nullptr,
    .type = VISITOR_OUTPUT,
    .compat_policy = {},
    .complete = string_output_complete,
    .free = string_output_free,
};

Visitor *string_output_visitor_new(bool human, char **result)
{
    StringOutputVisitor *sov = g_new0(StringOutputVisitor, 1);

    sov->visitor = string_output_visitor_ops;
    sov->string = g_string_new(NULL);
    sov->human = human;
    sov->result = result;
    *result = NULL;
    return &sov->visitor;
}
