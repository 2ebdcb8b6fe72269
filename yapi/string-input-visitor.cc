/*
 * The string input visitor.
 *
 * Outside a list the whole text is one value. In a list, the text is parsed
 * one element at a time: each element visit either hands out the next value
 * of the range parsed last or parses the next value or range at `unparsed`.
 * Signed and unsigned element visits may not be mixed within one range.
 */
#include "yapi/string-input-visitor.h"

#include <limits>

#include <assert.h>
#include <errno.h>
#include <stdint.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/macros.h"
#include "util/yova-option.h"
#include "yapi/visitor-impl.h"
#include "yapi/visitor-messages.h"
#include "yobject/ynull.h"

typedef enum ListMode {
    LM_NONE,           /* not in a list: the whole text is one value */
    LM_PENDING,        /* in a list, text remains to be parsed */
    LM_SIGNED_RANGE,   /* handing out the values of a signed range */
    LM_UNSIGNED_RANGE, /* handing out the values of an unsigned range */
    LM_END,            /* in a list, all text consumed */
} ListMode;

typedef struct StringInputVisitor {
    Visitor visitor;
    ListMode lm;
    union {
        int64_t i64;
        uint64_t u64;
    } rangeNext, rangeEnd;
    const char *unparsed;
    void *list;
    const char *string;
} StringInputVisitor;

static StringInputVisitor *to_siv(Visitor *v)
{
    return container_of(v, StringInputVisitor, visitor);
}

static const char *full_name(const char *name)
{
    return name ? name : YAPI_UNNAMED;
}

static bool start_list(Visitor *v, const char *, GenericList **list, size_t size, Error **)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    siv->list = list;
    siv->unparsed = siv->string;

    if (!siv->string[0]) {
        if (list) {
            *list = NULL;
        }
        siv->lm = LM_END;
    } else {
        if (list) {
            *list = (GenericList *)g_malloc0(size);
        }
        siv->lm = LM_PENDING;
    }
    return true;
}

static GenericList *next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringInputVisitor *siv = to_siv(v);

    switch (siv->lm) {
    case LM_END:
        return NULL;
    case LM_SIGNED_RANGE:
    case LM_UNSIGNED_RANGE:
    case LM_PENDING:
        break;
    default:
        g_assert_not_reached();
    }
    tail->next = (GenericList *)g_malloc0(size);
    return tail->next;
}

static bool check_list(Visitor *v, Error **errp)
{
    const StringInputVisitor *siv = to_siv(v);

    switch (siv->lm) {
    case LM_SIGNED_RANGE:
    case LM_UNSIGNED_RANGE:
    case LM_PENDING:
        error_setg(errp, STRING_INPUT_ERR_FEWER);
        return false;
    case LM_END:
        return true;
    default:
        g_assert_not_reached();
    }
}

static void end_list(Visitor *v, void **obj)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm != LM_NONE);
    assert(siv->list == obj);
    siv->list = NULL;
    siv->unparsed = NULL;
    siv->lm = LM_NONE;
}

/*
 * After the number at end: the end of the text or a ',' ends the element;
 * `unparsed` moves past it. Anything else is an error.
 */
static bool list_entry_end(StringInputVisitor *siv, const char *end)
{
    switch (end[0]) {
    case '\0':
        siv->unparsed = end;
        return true;
    case ',':
        siv->unparsed = end + 1;
        return true;
    default:
        return false;
    }
}

/* Parses the next value or range "N-M" at `unparsed`; T is int64_t or uint64_t. */
template <typename T, typename Parse>
static bool parse_list_entry(StringInputVisitor *siv, Parse parse, T *start, T *end)
{
    const char *endptr;

    if (parse(siv->unparsed, &endptr, 0, start)) {
        return false;
    }
    *end = *start;
    if (endptr[0] == '-') {
        if (parse(endptr + 1, &endptr, 0, end)) {
            return false;
        }
        /* Compared as unsigned so that the width of a signed range cannot overflow. */
        if (*start > *end ||
            (uint64_t)*end - (uint64_t)*start >= (uint64_t)STRING_INPUT_RANGE_MAX) {
            return false;
        }
    }
    return list_entry_end(siv, endptr);
}

/* The last value of a range is out: on to the next element, if any. */
static void range_done(StringInputVisitor *siv)
{
    siv->lm = siv->unparsed[0] ? LM_PENDING : LM_END;
}

/* What differs between the signed and the unsigned integer lists. */
template <typename T>
struct IntegerKind;

template <>
struct IntegerKind<int64_t> {
    static constexpr auto parse = yova_strtoi64;
    static constexpr const char *type_name = "int64";
    static constexpr const char *list_name = STRING_INPUT_EXPECTS_INT64_LIST;
    static constexpr ListMode range_mode = LM_SIGNED_RANGE;
    static int64_t &next(StringInputVisitor *siv) { return siv->rangeNext.i64; }
    static int64_t &end(StringInputVisitor *siv) { return siv->rangeEnd.i64; }
};

template <>
struct IntegerKind<uint64_t> {
    static constexpr auto parse = yova_strtou64;
    static constexpr const char *type_name = "uint64";
    static constexpr const char *list_name = STRING_INPUT_EXPECTS_UINT64_LIST;
    static constexpr ListMode range_mode = LM_UNSIGNED_RANGE;
    static uint64_t &next(StringInputVisitor *siv) { return siv->rangeNext.u64; }
    static uint64_t &end(StringInputVisitor *siv) { return siv->rangeEnd.u64; }
};

template <typename T>
static bool type_integer(Visitor *v, const char *name, T *obj, Error **errp)
{
    using Kind = IntegerKind<T>;
    StringInputVisitor *siv = to_siv(v);
    T val;

    if (siv->lm == LM_NONE) {
        if (Kind::parse(siv->string, NULL, 0, &val)) {
            error_setg(errp, YAPI_MSG_EXPECTS, full_name(name), Kind::type_name);
            return false;
        }
        *obj = val;
        return true;
    }
    if (siv->lm == LM_END) {
        error_setg(errp, STRING_INPUT_ERR_FEWER);
        return false;
    }
    if (siv->lm == LM_PENDING) {
        if (!parse_list_entry(siv, Kind::parse, &Kind::next(siv), &Kind::end(siv))) {
            error_setg(errp, YAPI_MSG_EXPECTS, full_name(name), Kind::list_name);
            return false;
        }
        siv->lm = Kind::range_mode;
    }
    if (siv->lm != Kind::range_mode) {
        /* An element of the other signedness in the middle of a range. */
        g_assert_not_reached();
    }
    *obj = Kind::next(siv);
    if (*obj == std::numeric_limits<T>::max() || *obj >= Kind::end(siv)) {
        range_done(siv);
    } else {
        Kind::next(siv)++;
    }
    return true;
}

static bool type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    return type_integer(v, name, obj, errp);
}

static bool type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    return type_integer(v, name, obj, errp);
}

static bool type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    uint64_t val;

    assert(siv->lm == LM_NONE);
    /* The option-size messages name the member as given, "(null)" for none. */
    if (!parse_option_size(name ? name : "(null)", siv->string, &val, errp)) {
        return false;
    }
    *obj = val;
    return true;
}

static bool type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    return yapi_bool_parse(full_name(name), siv->string, obj, errp);
}

static bool type_str(Visitor *v, const char *, char **obj, Error **)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    *obj = g_strdup(siv->string);
    return true;
}

static bool type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    double val;

    assert(siv->lm == LM_NONE);
    if (yova_strtod_finite(siv->string, NULL, &val)) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(name), "number");
        return false;
    }
    *obj = val;
    return true;
}

static bool type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    assert(siv->lm == LM_NONE);
    *obj = NULL;
    if (siv->string[0]) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(name), "null");
        return false;
    }
    *obj = ynull();
    return true;
}

static void string_input_free(Visitor *v)
{
    g_free(to_siv(v));
}

static const Visitor string_input_visitor_ops = {
    .start_struct = nullptr,
    .check_struct = nullptr,
    .end_struct = nullptr,
    .start_list = start_list,
    .next_list = next_list,
    .check_list = check_list,
    .end_list = end_list,
    .start_alternate = nullptr,
    .end_alternate = nullptr,
    .type_int64 = type_int64,
    .type_uint64 = type_uint64,
    .type_size = type_size,
    .type_bool = type_bool,
    .type_str = type_str,
    .type_number = type_number,
    .type_any = nullptr,
    .type_null = type_null,
    .optional = nullptr,
    .policy_reject = nullptr,
    .policy_skip = nullptr,
    .type = VISITOR_INPUT,
    .compat_policy = {},
    .complete = nullptr,
    .free = string_input_free,
};

Visitor *string_input_visitor_new(const char *str)
{
    StringInputVisitor *siv = g_new0(StringInputVisitor, 1);

    assert(str);
    siv->visitor = string_input_visitor_ops;
    siv->string = str;
    siv->lm = LM_NONE;
    return &siv->visitor;
}
