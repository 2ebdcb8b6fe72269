/*
 * A device model for block-backend tests: an object with an optional id
 * (what a backend reads of its attached device), and device callbacks that
 * log drained sections, media changes and resizes and report a tray the
 * test opens and closes, and a recorder of DEVICE_TRAY_MOVED events for a
 * scope. Main thread only.
 *
 *     TestDevice d;
 *     blk_set_dev_ops(blk, &test_dev_ops, &d);
 *     d.tray_open = true;
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_DEVICE_H
#define TESTS_SUPPORT_TEST_BLOCK_DEVICE_H

#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"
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

/* A new device object with that id (null: none); object_unref it. Main thread. */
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

/* The callbacks of a device that logs its drained sections and reports its tray. */
struct TestDevice {
    std::vector<std::string> calls;
    bool busy = false;
    bool tray_open = false;
    bool toggle_tray_on_change = false;
    bool fail_load = false;

    static TestDevice *of(void *opaque) { return static_cast<TestDevice *>(opaque); }

    static void change_media_cb(void *opaque, bool load, Error **errp)
    {
        TestDevice *d = of(opaque);
        d->calls.push_back(load ? "change_media(load)" : "change_media(eject)");
        if (d->fail_load) {
            error_setg(errp, "no medium to load");
            return;
        }
        if (d->toggle_tray_on_change) {
            d->tray_open = !d->tray_open;
        }
    }
    static void drained_begin(void *opaque) { of(opaque)->calls.push_back("drained_begin"); }
    static void drained_end(void *opaque) { of(opaque)->calls.push_back("drained_end"); }
    static bool drained_poll(void *opaque) { return of(opaque)->busy; }
    static bool is_tray_open(void *opaque) { return of(opaque)->tray_open; }
    static void resize_cb(void *opaque) { of(opaque)->calls.push_back("resize"); }
};

inline const BlockDevOps test_dev_ops = {
    .change_media_cb = TestDevice::change_media_cb,
    .eject_request_cb = nullptr,
    .is_medium_locked = nullptr,
    .drained_begin = TestDevice::drained_begin,
    .drained_end = TestDevice::drained_end,
    .drained_poll = TestDevice::drained_poll,
    .is_tray_open = TestDevice::is_tray_open,
    .resize_cb = TestDevice::resize_cb,
};

/* Records DEVICE_TRAY_MOVED events as "DEVICE_TRAY_MOVED <device> <id> open|closed" for a scope. */
struct TrayEvents {
    TrayEvents() { yapi_event_emit_test_hook = record; }
    ~TrayEvents()
    {
        yapi_event_emit_test_hook = nullptr;
        log.clear();
    }

    static void record(const char *event, YDict *dict)
    {
        YDict *data = ydict_get_ydict(dict, "data");
        log.push_back(std::string(event) + " " + ydict_get_str(data, "device") + " " +
                      ydict_get_str(data, "id") +
                      (ydict_get_bool(data, "tray-open") ? " open" : " closed"));
    }

    static inline std::vector<std::string> log;
};

#endif
