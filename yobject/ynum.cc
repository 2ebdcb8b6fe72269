/*
 * Number values.
 */
#include "yobject/ynum.h"

#include <glib.h>

// Creates number values tagged with one of three kinds and reads them back as the type a caller
// asks for. The kind decides which union member is valid, so the readers switch on it first. The
// try getters return false and leave the output untouched when the value does not fit, while
// ynum_get_int and ynum_get_uint assert that it does. Signed and unsigned convert into each other
// where the value allows, but a double is never turned into an integer.
static YNum *ynum_alloc(YNumKind kind)
{
    YNum *ynum = g_new0(YNum, 1);

    yobject_init(YOBJECT(ynum), YTYPE_YNUM);
    ynum->kind = kind;
    return ynum;
}

YNum *ynum_from_int(int64_t value)
{
    YNum *ynum = ynum_alloc(YNUM_KIND_SIGNED);

    ynum->u.i64 = value;
    return ynum;
}

YNum *ynum_from_uint(uint64_t value)
{
    YNum *ynum = ynum_alloc(YNUM_KIND_UNSIGNED);

    ynum->u.u64 = value;
    return ynum;
}

YNum *ynum_from_double(double value)
{
    YNum *ynum = ynum_alloc(YNUM_KIND_DOUBLE);

    ynum->u.dbl = value;
    return ynum;
}

bool ynum_get_try_int(const YNum *ynum, int64_t *val)
{
    switch (ynum->kind) {
    case YNUM_KIND_SIGNED:
        *val = ynum->u.i64;
        return true;
    case YNUM_KIND_UNSIGNED:
        // 9223372036854775807 still fits int64_t; one more has no signed counterpart and is
        // refused.
        if (ynum->u.u64 > (uint64_t)INT64_MAX) {
            return false;
        }
        *val = (int64_t)ynum->u.u64;
        return true;
    case YNUM_KIND_DOUBLE:
        return false;
    }
    g_assert_not_reached();
}

int64_t ynum_get_int(const YNum *ynum)
{
    int64_t val;
    bool success = ynum_get_try_int(ynum, &val);

    assert(success);
    return val;
}

bool ynum_get_try_uint(const YNum *ynum, uint64_t *val)
{
    switch (ynum->kind) {
    case YNUM_KIND_SIGNED:
        if (ynum->u.i64 < 0) {
            return false;
        }
        *val = (uint64_t)ynum->u.i64;
        return true;
    case YNUM_KIND_UNSIGNED:
        *val = ynum->u.u64;
        return true;
    case YNUM_KIND_DOUBLE:
        return false;
    }
    g_assert_not_reached();
}

uint64_t ynum_get_uint(const YNum *ynum)
{
    uint64_t val;
    bool success = ynum_get_try_uint(ynum, &val);

    assert(success);
    return val;
}

double ynum_get_double(const YNum *ynum)
{
    switch (ynum->kind) {
    case YNUM_KIND_SIGNED:
        // Integers beyond 2^53 in magnitude may lose their lowest digits here.
        return (double)ynum->u.i64;
    case YNUM_KIND_UNSIGNED:
        return (double)ynum->u.u64;
    case YNUM_KIND_DOUBLE:
        return ynum->u.dbl;
    }
    g_assert_not_reached();
}

char *ynum_to_string(const YNum *ynum)
{
    switch (ynum->kind) {
    case YNUM_KIND_SIGNED:
        return g_strdup_printf("%ld", ynum->u.i64);
    case YNUM_KIND_UNSIGNED:
        return g_strdup_printf("%lu", ynum->u.u64);
    case YNUM_KIND_DOUBLE:
        // Seventeen significant digits are enough to read the same finite double back; 0.1 prints
        // as 0.10000000000000001.
        return g_strdup_printf("%.17g", ynum->u.dbl);
    }
    g_assert_not_reached();
}

bool ynum_is_equal(const YObject *x, const YObject *y)
{
    const YNum *a = yobject_to<YNum>(x);
    const YNum *b = yobject_to<YNum>(y);

    if (a->kind == YNUM_KIND_DOUBLE || b->kind == YNUM_KIND_DOUBLE) {
        // The kinds are compared first so that dbl is not read from an integer.
        return a->kind == b->kind && a->u.dbl == b->u.dbl;
    }
    if (a->kind == b->kind) {
        return a->u.u64 == b->u.u64;
    }
    /* One signed, one unsigned: equal only for the same non-negative value. */
    const YNum *s = a->kind == YNUM_KIND_SIGNED ? a : b;
    const YNum *u = a->kind == YNUM_KIND_SIGNED ? b : a;
    // The sign test is needed because -1 cast to uint64_t is 18446744073709551615 and would match
    // that unsigned value.
    return s->u.i64 >= 0 && (uint64_t)s->u.i64 == u->u.u64;
}

void ynum_destroy_obj(YObject *obj)
{
    assert(obj != NULL);
    g_free(obj);
}
