/*
 * Number values: a signed or unsigned 64-bit integer or a double, tagged by
 * kind. An integer never equals a double, so 1 and 1.0 differ.
 */
#ifndef YOBJECT_YNUM_H
#define YOBJECT_YNUM_H

#include <stdint.h>

#include "yobject/yobject.h"

typedef enum YNumKind {
    YNUM_KIND_SIGNED = 0,
    YNUM_KIND_UNSIGNED = 1,
    YNUM_KIND_DOUBLE = 2,
} YNumKind;

struct YNum {
    struct YObjectBase_ base;
    YNumKind kind;
    union {
        int64_t i64;
        uint64_t u64;
        double dbl;
    } u;
};

YNum *ynum_from_int(int64_t value);
YNum *ynum_from_uint(uint64_t value);
YNum *ynum_from_double(double value);

bool ynum_get_try_int(const YNum *ynum, int64_t *val);
int64_t ynum_get_int(const YNum *ynum);
bool ynum_get_try_uint(const YNum *ynum, uint64_t *val);
uint64_t ynum_get_uint(const YNum *ynum);
double ynum_get_double(const YNum *ynum);

/* New text of the number, owned by the caller (g_free). */
char *ynum_to_string(const YNum *ynum);

bool ynum_is_equal(const YObject *x, const YObject *y);
void ynum_destroy_obj(YObject *obj);

inline void ynum_unref(YNum *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

#endif
