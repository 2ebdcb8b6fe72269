/*
 * The drivers the image-creation tests register, once per process, under
 * names of creation branches this program does not otherwise link (the
 * driver list holds registered records for good):
 *
 *   "file"  protocol with creation options (size, preallocation, nocow),
 *           the typed and the option-list create slots and the delete slot;
 *           also the fall-back of protocol lookup;
 *   "nfs"   protocol without creation options or create slots;
 *   "qcow2" format with creation options (size, backing_file, backing_fmt,
 *           cluster_size, and preallocation with a default), the
 *           option-list and typed create slots, amend with prepare and
 *           clean-up; opened over a "file" child, as every format here;
 *   "luks"  format with creation options (size, detached-header) and the
 *           option-list create slot;
 *   "raw"   format without creation options.
 *
 * ImageCreateTest clears every scripted failure and the call log around
 * each test.
 */
#ifndef TESTS_BLOCK_IMAGE_CREATE_IMAGE_DRIVERS_H
#define TESTS_BLOCK_IMAGE_CREATE_IMAGE_DRIVERS_H

#include "block/graph/block-internal.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/yova-option.h"

struct ImageDrivers {
    TestBlockDriver *file;
    TestBlockDriver *nfs;
    TestBlockDriver *qcow2;
    TestBlockDriver *luks;
    TestBlockDriver *raw;

    TestBlockDriver *all[5];
};

inline TestBlockDriver *image_driver_register(TestDriverBase base, const char *name,
                                              YovaOptsList *create_opts,
                                              std::initializer_list<const char *> slots)
{
    TestBlockDriver *t = test_block_driver_new(base, name);
    t->drv.create_opts = create_opts;
    for (const char *slot : slots) {
        bool filled = test_block_driver_fill(t, slot);
        assert(filled);
    }
    /* Protocol lookup asks every device probe; these drivers claim no device. */
    test_block_driver_empty(t, "bdrv_probe_device");
    bdrv_register(&t->drv);
    return t;
}

inline const YovaOptDesc image_file_create_desc[] = {
    {.name = "size", .type = YOVA_OPT_SIZE, .help = "Virtual disk size"},
    {.name = "preallocation", .type = YOVA_OPT_STRING, .help = "Preallocation mode"},
    {.name = "nocow", .type = YOVA_OPT_BOOL, .help = "Turn off copy-on-write"},
    {},
};
inline YovaOptsList image_file_create_opts = {.name = "file-create-opts",
                                              .desc = image_file_create_desc};

inline const YovaOptDesc image_qcow2_create_desc[] = {
    {.name = "size", .type = YOVA_OPT_SIZE, .help = "Virtual disk size"},
    {.name = "backing_file", .type = YOVA_OPT_STRING, .help = "Backing image"},
    {.name = "backing_fmt", .type = YOVA_OPT_STRING, .help = "Backing image format"},
    {.name = "cluster_size", .type = YOVA_OPT_SIZE, .help = "Cluster size"},
    {.name = "preallocation",
     .type = YOVA_OPT_STRING,
     .help = "Preallocation mode",
     .default_value = "metadata"},
    {},
};
inline YovaOptsList image_qcow2_create_opts = {.name = "qcow2-create-opts",
                                               .desc = image_qcow2_create_desc};

inline const YovaOptDesc image_luks_create_desc[] = {
    {.name = "size", .type = YOVA_OPT_SIZE, .help = "Virtual disk size"},
    {.name = "detached-header", .type = YOVA_OPT_BOOL, .help = "Header without payload"},
    {},
};
inline YovaOptsList image_luks_create_opts = {.name = "luks-create-opts",
                                              .desc = image_luks_create_desc};

inline ImageDrivers &image_drivers(void)
{
    static ImageDrivers d = [] {
        ImageDrivers d = {};
        d.file = image_driver_register(
            TEST_DRIVER_PROTOCOL, "file", &image_file_create_opts,
            {"bdrv_co_create", "bdrv_co_create_opts", "bdrv_co_delete_file"});
        d.nfs = image_driver_register(TEST_DRIVER_PROTOCOL, "nfs", nullptr, {});
        d.qcow2 = image_driver_register(TEST_DRIVER_FORMAT, "qcow2", &image_qcow2_create_opts,
                                        {"bdrv_co_create_opts", "bdrv_co_create",
                                         "bdrv_co_amend", "bdrv_amend_prepare",
                                         "bdrv_amend_cleanup", "bdrv_child_perm"});
        d.luks = image_driver_register(TEST_DRIVER_FORMAT, "luks", &image_luks_create_opts,
                                       {"bdrv_co_create_opts", "bdrv_child_perm"});
        d.raw = image_driver_register(TEST_DRIVER_FORMAT, "raw", nullptr, {"bdrv_child_perm"});
        bdrv_set_file_driver(&d.file->drv);
        d.all[0] = d.file;
        d.all[1] = d.nfs;
        d.all[2] = d.qcow2;
        d.all[3] = d.luks;
        d.all[4] = d.raw;
        return d;
    }();
    return d;
}

class ImageCreateTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        drivers_ = &image_drivers();
        reset();
    }

    void TearDown() override
    {
        reset();
        BlockGraphTest::TearDown();
    }

    void reset()
    {
        for (TestBlockDriver *t : drivers_->all) {
            t->failures.clear();
            t->length = -1;
        }
        test_block_calls_clear();
    }

    ImageDrivers *drivers_ = nullptr;
};

#endif
