/*
 * Helpers for tests of the object model and of object types.
 *
 *     yom_test_init();                      built-in types registered
 *     ObjectRef obj(object_new("my-type")); the creation reference, dropped on scope exit
 */
#ifndef TESTS_SUPPORT_YOM_H
#define TESTS_SUPPORT_YOM_H

#include <memory>

#include "util/module.h"
#include "yom/object.h"

/* Registers every object type linked in; safe to call from every test. */
inline void yom_test_init(void)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
}

struct ObjectUnrefDeleter {
    void operator()(Object *obj) const { object_unref(obj); }
};
using ObjectRef = std::unique_ptr<Object, ObjectUnrefDeleter>;

#endif
