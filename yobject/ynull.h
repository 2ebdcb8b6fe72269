/*
 * The null value: one static singleton whose count starts at 1 and is never
 * destroyed. Handing out null means taking a new reference to it.
 */
#ifndef YOBJECT_YNULL_H
#define YOBJECT_YNULL_H

#include "yobject/yobject.h"

struct YNull {
    struct YObjectBase_ base;
};

extern YNull ynull_;

inline YNull *ynull(void)
{
    return yobject_ref(&ynull_);
}

inline void ynull_unref(YNull *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

bool ynull_is_equal(const YObject *x, const YObject *y);

#endif
