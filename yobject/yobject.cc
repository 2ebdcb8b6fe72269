/*
 * Generic operations on dynamic values: destruction and equality dispatch
 * through tables indexed by YType, and the null singleton.
 */
#include "yobject/yobject.h"

#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

YNull ynull_ = {{YTYPE_YNULL, 1}};

bool ynull_is_equal(const YObject *, const YObject *)
{
    return true;
}

/*
 * Both tables are in YType order: none, null, number, string, dictionary,
 * list, boolean. The null singleton has no destroy operation: it is never
 * freed.
 */
static_assert(YTYPE_YNULL == 1 && YTYPE_YNUM == 2 && YTYPE_YSTRING == 3 && YTYPE_YDICT == 4 &&
              YTYPE_YLIST == 5 && YTYPE_YBOOL == 6 && YTYPE__MAX == 7);

static void (*const yobject_destroy_ops[YTYPE__MAX])(YObject *) = {
    nullptr,           nullptr,           ynum_destroy_obj,  ystring_destroy_obj,
    ydict_destroy_obj, ylist_destroy_obj, ybool_destroy_obj,
};

static bool (*const yobject_is_equal_ops[YTYPE__MAX])(const YObject *, const YObject *) = {
    nullptr,        ynull_is_equal, ynum_is_equal,  ystring_is_equal,
    ydict_is_equal, ylist_is_equal, ybool_is_equal,
};

void yobject_destroy(YObject *obj)
{
    assert(!obj->base.refcnt);
    assert(YTYPE_YNULL < obj->base.type && obj->base.type < YTYPE__MAX);
    yobject_destroy_ops[obj->base.type](obj);
}

/* No shortcut for x == y: a double NaN must stay unequal to itself. */
bool yobject_is_equal(const YObject *x, const YObject *y)
{
    if (!x && !y) {
        return true;
    }
    if (!x || !y || yobject_type(x) != yobject_type(y)) {
        return false;
    }
    return yobject_is_equal_ops[yobject_type(x)](x, y);
}
