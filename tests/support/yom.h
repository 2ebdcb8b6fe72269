/*
 * Helpers for tests of the object model and of object types.
 *
 *     yom_test_init();                      built-in types registered
 *     ObjectRef obj(object_new("my-type")); the creation reference, dropped on scope exit
 *     ErrorCatch e;  f(..., &e.err);        EXPECT_EQ(e.text(), "...")
 */
#ifndef TESTS_SUPPORT_YOM_H
#define TESTS_SUPPORT_YOM_H

#include <memory>
#include <string>

#include "util/error.h"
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

/* An error slot that frees what it caught. */
struct ErrorCatch {
    Error *err = nullptr;

    ErrorCatch() = default;
    ErrorCatch(const ErrorCatch &) = delete;
    ErrorCatch &operator=(const ErrorCatch &) = delete;
    ~ErrorCatch() { error_free(err); }

    /* The message, or "" when nothing was caught. */
    std::string text() const { return err ? error_get_pretty(err) : ""; }
    ErrorClass err_class() const { return error_get_class(err); }
    void clear()
    {
        error_free(err);
        err = nullptr;
    }
};

#endif
