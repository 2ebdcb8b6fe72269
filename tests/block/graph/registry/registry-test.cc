/*
 * The block-driver registry over records of the test block driver only: a
 * program of its own, whose driver list nothing else fills (it never runs
 * the block-driver init list, except in the child process of the whitelist
 * case), so records may take the names of real drivers. Lookups by format
 * name and by protocol prefix, the device probe and the format probe with
 * their ties, module-table names, format listing and the whitelists.
 *
 * Every case uses the same list, registered once per process in a fixed
 * order (registration cannot be undone); cases script the records' probe
 * scores and set them back.
 */
#include "block/graph/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/graph/block-internal.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver.h"
#include "util/exec-path.h"

namespace registry_test {

using testing::ElementsAre;

namespace {

/* The registered records, in registration order. */
struct Registry {
    TestBlockDriver *file;      /* host-file stand-in: protocol "file", the fall-back */
    TestBlockDriver *raw;       /* the raw stand-in */
    TestBlockDriver *nbd[3];    /* format "nbd": protocols "nbd", "nbd+tcp", "nbd+unix" */
    TestBlockDriver *fmt_early; /* formats for probe ties */
    TestBlockDriver *fmt_late;
    TestBlockDriver *long_proto; /* protocol of 127 'p's */
    TestBlockDriver *dev_a;      /* device probes */
    TestBlockDriver *dev_b;
    TestBlockDriver *vdi; /* on the read-only whitelist only */
    TestBlockDriver *odd; /* on no whitelist */
};

const std::string long_protocol(127, 'p');

TestBlockDriver *registered(TestDriverBase base, const char *format, const char *protocol)
{
    TestBlockDriver *t = test_block_driver_new(base, format);
    test_block_driver_set_names(t, format, protocol);
    bdrv_register(&t->drv);
    return t;
}

Registry &registry(void)
{
    static Registry r = [] {
        Registry r = {};
        r.file = registered(TEST_DRIVER_PROTOCOL, "file", "file");
        r.raw = registered(TEST_DRIVER_FORMAT, "raw", nullptr);
        r.nbd[0] = registered(TEST_DRIVER_PROTOCOL, "nbd", "nbd");
        r.nbd[1] = registered(TEST_DRIVER_PROTOCOL, "nbd", "nbd+tcp");
        r.nbd[2] = registered(TEST_DRIVER_PROTOCOL, "nbd", "nbd+unix");
        r.fmt_early = registered(TEST_DRIVER_FORMAT, "qcow2", nullptr);
        r.fmt_late = registered(TEST_DRIVER_FORMAT, "fmt-late", nullptr);
        r.long_proto = registered(TEST_DRIVER_PROTOCOL, "long", long_protocol.c_str());
        r.dev_a = registered(TEST_DRIVER_PROTOCOL, "host_device", "host_device");
        r.dev_b = registered(TEST_DRIVER_PROTOCOL, "host_cdrom", "host_cdrom");
        r.vdi = registered(TEST_DRIVER_FORMAT, "vdi", nullptr);
        r.odd = registered(TEST_DRIVER_FORMAT, "odd", nullptr);
        bdrv_set_file_driver(&r.file->drv);
        bdrv_set_raw_driver(&r.raw->drv);
        return r;
    }();
    return r;
}

/* Probe scores of every record back to 0 at the end of a case. */
class BlockRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        yova_init_exec_dir(nullptr); /* where the module loader looks */
        registry();
    }
    void TearDown() override
    {
        BlockDriver *drv;
        YLIST_FOREACH (drv, &bdrv_drivers, list) {
            TestBlockDriver *t = test_block_driver_of(drv);
            t->probe_score = 0;
            t->probe_device_score = 0;
            t->probe_magic.clear();
            t->device_prefix.clear();
        }
    }
};

class BlockRegistryDeathTest : public BlockRegistry {};

TEST_F(BlockRegistry, format_lookup_finds_the_head_most_record_of_a_name)
{
    Registry &r = registry();

    EXPECT_EQ(bdrv_find_format("nbd"), &r.nbd[2]->drv);
    EXPECT_EQ(bdrv_find_format("qcow2"), &r.fmt_early->drv);
    EXPECT_EQ(bdrv_find_format("file"), &r.file->drv);
    EXPECT_EQ(bdrv_find_format("nothing"), nullptr);
    /* Names of loadable modules: no module file, so no driver and no report. */
    EXPECT_EQ(bdrv_find_format("rbd"), nullptr);
    EXPECT_EQ(bdrv_find_format("http"), nullptr);
}

TEST_F(BlockRegistry, protocol_lookup_by_prefix_and_its_fall_back)
{
    Registry &r = registry();
    static const struct {
        const char *filename;
        bool allow_prefix;
        int record; /* 0..2: nbd records; 3: the host-file stand-in; 4: long protocol */
    } cases[] = {
        {"nbd:localhost:10809", true, 0}, {"nbd+tcp:localhost", true, 1},
        {"nbd+unix:/tmp/sock", true, 2},  {"nbd+unix:", true, 2},
        {"nbd+unix:/tmp/sock", false, 3}, /* prefixes not allowed */
        {"/images/nbd:x", true, 3},       /* '/' before the first ':' */
        {"images/nbd:x", true, 3},        {"plain.img", true, 3},
        {"file:/images/a.img", true, 3},
    };
    const BlockDriver *records[] = {&r.nbd[0]->drv, &r.nbd[1]->drv, &r.nbd[2]->drv,
                                    &r.file->drv, &r.long_proto->drv};

    for (const auto &c : cases) {
        ErrorCatch e;
        EXPECT_EQ(bdrv_find_protocol(c.filename, c.allow_prefix, &e.err), records[c.record])
            << c.filename;
        EXPECT_EQ(e.text(), TEST_NO_ERROR);
    }
}

TEST_F(BlockRegistry, device_probe_wins_over_any_prefix_and_the_first_met_wins_ties)
{
    Registry &r = registry();
    ErrorCatch e;

    r.dev_a->probe_device_score = 100;
    r.dev_a->device_prefix = "/dev/";
    EXPECT_EQ(bdrv_find_protocol("/dev/sda", true, &e.err), &r.dev_a->drv);
    EXPECT_EQ(bdrv_find_protocol("nbd+unix:/tmp/sock", true, &e.err), &r.nbd[2]->drv);

    r.dev_a->device_prefix.clear();
    EXPECT_EQ(bdrv_find_protocol("nbd+unix:/tmp/sock", true, &e.err), &r.dev_a->drv);
    EXPECT_EQ(bdrv_find_protocol("unknown:x", true, &e.err), &r.dev_a->drv);

    /* dev_b was registered later, so it is met first. */
    r.dev_b->probe_device_score = 100;
    EXPECT_EQ(bdrv_find_protocol("/dev/sr0", true, &e.err), &r.dev_b->drv);
    r.dev_a->probe_device_score = 101;
    EXPECT_EQ(bdrv_find_protocol("/dev/sr0", true, &e.err), &r.dev_a->drv);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
}

TEST_F(BlockRegistry, long_prefix_is_looked_up_and_reported_as_its_first_127_characters)
{
    Registry &r = registry();
    ErrorCatch e;

    std::string name = std::string(200, 'p') + ":x";
    EXPECT_EQ(bdrv_find_protocol(name.c_str(), true, &e.err), &r.long_proto->drv);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);

    name = std::string(200, 'q') + ":x";
    EXPECT_EQ(bdrv_find_protocol(name.c_str(), true, &e.err), nullptr);
    EXPECT_EQ(e.text(), "Unknown protocol '" + std::string(127, 'q') + "'");
}

TEST_F(BlockRegistry, unknown_and_module_protocols_are_reported)
{
    static const struct {
        const char *filename, *error;
    } cases[] = {
        {"rbd:pool/image", "Unknown protocol 'rbd'"},
        {"https://example.invalid/x", "Unknown protocol 'https'"},
        {"nosuch:x", "Unknown protocol 'nosuch'"},
        {":x", "Unknown protocol ''"},
    };
    for (const auto &c : cases) {
        ErrorCatch e;
        EXPECT_EQ(bdrv_find_protocol(c.filename, true, &e.err), nullptr) << c.filename;
        EXPECT_EQ(e.text(), c.error);
    }
}

TEST_F(BlockRegistry, format_probe_picks_the_highest_score_and_the_later_driver_on_ties)
{
    Registry &r = registry();
    const uint8_t image[512] = {'Q', 'F', 'I'};
    BlockDriver *drv = nullptr;
    ErrorCatch e;

    /* Every score 0. */
    EXPECT_EQ(bdrv_probe_all(image, sizeof(image), "a.img"), nullptr);
    EXPECT_EQ(bdrv_probe_image_format(image, sizeof(image), "a.img", &drv, &e.err), -ENOENT);
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(e.text(), "Could not determine image format: No compatible driver found");
    e.clear();

    r.fmt_early->probe_score = 50;
    r.fmt_late->probe_score = 50;
    EXPECT_EQ(bdrv_probe_all(image, sizeof(image), "a.img"), &r.fmt_late->drv);
    r.fmt_early->probe_score = 51;
    EXPECT_EQ(bdrv_probe_all(image, sizeof(image), "a.img"), &r.fmt_early->drv);

    /* A score that needs its magic. */
    r.fmt_early->probe_magic = "QFI\xfb";
    EXPECT_EQ(bdrv_probe_image_format(image, sizeof(image), nullptr, &drv, &e.err), 0);
    EXPECT_EQ(drv, &r.fmt_late->drv);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);

    /* Every format record was asked, with the buffer's size and the name. */
    EXPECT_THAT(test_block_driver_calls(r.odd), testing::Contains("bdrv_probe(512, a.img)"));
}

std::vector<std::string> formats(bool read_only)
{
    std::vector<std::string> names;
    bdrv_iterate_format(
        [](void *opaque, const char *name) {
            static_cast<std::vector<std::string> *>(opaque)->push_back(name);
        },
        &names, read_only);
    return names;
}

TEST_F(BlockRegistry, listing_names_each_format_once_with_the_module_table_in_strcmp_order)
{
    const std::vector<std::string> expected = {
        "file",
        "fmt-late",
        "ftp",
        "ftps",
        "host_cdrom",
        "host_device",
        "http",
        "https",
        "io_uring",
        "long",
        "nbd",
        "nvme-io_uring",
        "odd",
        "qcow2",
        "raw",
        "rbd",
        "vdi",
        "virtio-blk-vfio-pci",
        "virtio-blk-vhost-user",
        "virtio-blk-vhost-vdpa",
    };

    EXPECT_FALSE(bdrv_uses_whitelist());
    EXPECT_EQ(formats(false), expected);
    EXPECT_EQ(formats(true), expected);
}

TEST_F(BlockRegistry, whitelists_hold_names_for_read_write_and_for_read_only_use)
{
    static const struct {
        const char *name;
        bool rw, ro;
    } cases[] = {
        {"qcow2", true, true},
        {"nbd", true, true},
        {"snapshot-access", true, true},
        {"rbd", true, true},
        {"vdi", false, true},
        {"https", false, true},
        {"http", false, false},
        {"odd", false, false},
        {"host_cdrom", false, false},
        {"virtio-blk-vfio-pci", true, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bdrv_format_is_whitelisted(c.name, false), c.rw) << c.name;
        EXPECT_EQ(bdrv_format_is_whitelisted(c.name, true), c.ro) << c.name;
    }
    EXPECT_TRUE(bdrv_is_whitelisted(&registry().vdi->drv, true));
    EXPECT_FALSE(bdrv_is_whitelisted(&registry().vdi->drv, false));
}

/*
 * The switch can never be cleared, so it is set in a child process, which
 * also runs the init list: whatever drivers are linked join the list there,
 * and the listing must hold whitelisted names only.
 */
void list_with_whitelist_and_exit(void)
{
    bdrv_init_with_whitelist();
    bool ok = bdrv_uses_whitelist();
    for (bool read_only : {false, true}) {
        std::vector<std::string> names = formats(read_only);
        auto has = [&](const char *n) {
            return std::find(names.begin(), names.end(), n) != names.end();
        };
        for (const std::string &name : names) {
            if (!bdrv_format_is_whitelisted(name.c_str(), read_only)) {
                fprintf(stderr, "not whitelisted: %s\n", name.c_str());
                ok = false;
            }
        }
        ok &= has("qcow2") && has("raw") && has("nbd") && has("rbd") && has("io_uring");
        ok &= !has("odd") && !has("fmt-late") && !has("http") && !has("host_cdrom");
        ok &= has("vdi") == read_only && has("https") == read_only;
        ok &= std::is_sorted(names.begin(), names.end());
    }
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST_F(BlockRegistryDeathTest, whitelist_switch_limits_the_listing_to_whitelisted_names)
{
    EXPECT_EXIT(list_with_whitelist_and_exit(), testing::ExitedWithCode(0), "");
    EXPECT_FALSE(bdrv_uses_whitelist());
}

TEST_F(BlockRegistryDeathTest, a_record_without_format_name_cannot_register)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "unnamed");
    t->drv.format_name = nullptr;
    EXPECT_DEATH(bdrv_register(&t->drv), "format_name");
}

} // namespace

} // namespace registry_test
