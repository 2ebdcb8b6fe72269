/*
 * Boolean values.
 */
#ifndef YOBJECT_YBOOL_H
#define YOBJECT_YBOOL_H

#include "yobject/yobject.h"

/* Puts a boolean behind the common object base, so that generic code can handle it through a
   YObject pointer. */
struct YBool {
    struct YObjectBase_ base;
    bool value;
};

YBool *ybool_from_bool(bool value);
bool ybool_get_bool(const YBool *ybool);

bool ybool_is_equal(const YObject *x, const YObject *y);
void ybool_destroy_obj(YObject *obj);

inline void ybool_unref(YBool *obj)
{
    yobject_unref_impl(YOBJECT(obj));
}

#endif
