/*
 * Boolean values.
 */
#include "yobject/ybool.h"

#include <glib.h>

// Creates, reads, compares and frees boolean values; ybool_from_bool allocates a new object on
// each call, so equality compares the stored values and not the pointers.
YBool *ybool_from_bool(bool value)
{
    YBool *ybool = g_new0(YBool, 1);

    yobject_init(YOBJECT(ybool), YTYPE_YBOOL);
    ybool->value = value;
    return ybool;
}

bool ybool_get_bool(const YBool *ybool)
{
    return ybool->value;
}

bool ybool_is_equal(const YObject *x, const YObject *y)
{
    return yobject_to<YBool>(x)->value == yobject_to<YBool>(y)->value;
}

void ybool_destroy_obj(YObject *obj)
{
    assert(obj != NULL);
    g_free(obj);
}
