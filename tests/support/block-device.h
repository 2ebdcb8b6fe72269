/*
 * A device model for block backend tests: an object of its own type with
 * an optional id, which a backend can have attached (blk_attach_dev).
 *
 *     yom_test_init();
 *     DeviceState *dev = test_device_new("dev0");  // one reference, the caller's
 */
#ifndef TESTS_SUPPORT_BLOCK_DEVICE_H
#define TESTS_SUPPORT_BLOCK_DEVICE_H

#include <glib.h>

#include "block/block-backend.h"
#include "yom/object.h"

inline constexpr char TYPE_TEST_BLOCK_DEVICE[] = "test-block-device";

inline void test_block_device_finalize(Object *obj)
{
    g_free(reinterpret_cast<DeviceState *>(obj)->id);
}

inline const TypeInfo test_block_device_info = {
    .name = TYPE_TEST_BLOCK_DEVICE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(DeviceState),
    .instance_finalize = test_block_device_finalize,
};

/* A new device (id null: none), its type registered on first use. */
inline DeviceState *test_device_new(const char *id)
{
    static bool registered;
    if (!registered) {
        type_register_static(&test_block_device_info);
        registered = true;
    }
    DeviceState *dev = reinterpret_cast<DeviceState *>(object_new(TYPE_TEST_BLOCK_DEVICE));
    dev->id = g_strdup(id);
    return dev;
}

#endif
