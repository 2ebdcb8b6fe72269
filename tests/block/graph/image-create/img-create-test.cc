/*
 * Creating an image from an option string: each failure in step order
 * with its message and hint; the size given once, or taken from the
 * backing image; a backing file without format refused, without opening
 * it when backing files are skipped; a detached LUKS header without size;
 * the one "Formatting" line printed before the driver runs; -EFBIG turned
 * into advice that mentions the cluster size only when one was set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "block/graph/create-messages.h"
#include "block/graph/image-file.h"
#include "block/graph/block-messages.h"
#include "tests/block/graph/image-create/image-drivers.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "util/yova-option-messages.h"

namespace img_create_test {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

namespace {

constexpr uint64_t NO_SIZE = UINT64_MAX;
constexpr char BACKING_JSON[] =
    "json:{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", \"filename\": \"b.img\"}}";

struct ImgCreateArgs {
    const char *filename = "img.qcow2";
    const char *fmt = "qcow2";
    const char *base_filename = nullptr;
    const char *base_fmt = nullptr;
    const char *options = nullptr;
    uint64_t img_size = NO_SIZE;
    int flags = 0;
};

/* The error and hint ("message|hint") of a quiet creation. */
std::string img_create(const ImgCreateArgs &a)
{
    g_autofree char *options = g_strdup(a.options);
    Error *err = nullptr;
    bdrv_img_create(a.filename, a.fmt, a.base_filename, a.base_fmt, options, a.img_size,
                    a.flags, true, &err);
    return take_error_with_hint(err);
}

class ImgCreate : public ImageCreateTest {};

TEST_F(ImgCreate, failures_in_step_order)
{
    struct Case {
        ImgCreateArgs args;
        std::string error;
    } cases[] = {
        {{.fmt = "nope"}, string_printf(CREATE_MSG_UNKNOWN_FORMAT, "nope")},
        {{.filename = "zz:img", .fmt = "nope"},
         string_printf(CREATE_MSG_UNKNOWN_FORMAT, "nope")},
        {{.filename = "zz:img", .fmt = "raw"}, string_printf(BLOCK_MSG_UNKNOWN_PROTOCOL, "zz")},
        {{.filename = "nfs://h/img", .fmt = "raw"},
         string_printf(CREATE_MSG_FORMAT_CANNOT_CREATE, "raw")},
        {{.filename = "nfs://h/img"}, string_printf(CREATE_MSG_PROTOCOL_CANNOT_CREATE, "nfs")},
        {{.options = "bogus=1", .img_size = 1024},
         string_printf(YOVA_OPT_ERR_INVALID_PARAM, "bogus")},
        {{.options = "size=1M", .img_size = 1024}, CREATE_MSG_SIZE_TWICE},
        {{.fmt = "luks", .base_filename = "b.img", .img_size = 1024},
         string_printf(CREATE_MSG_NO_BACKING_FILE, "luks")},
        {{.fmt = "luks", .base_fmt = "qcow2", .img_size = 1024},
         string_printf(CREATE_MSG_NO_BACKING_FMT, "luks")},
        {{.base_filename = "img.qcow2", .base_fmt = "qcow2"}, CREATE_MSG_SAME_AS_BACKING},
        {{.options = "backing_file=", .img_size = 1024}, CREATE_MSG_EMPTY_BACKING},
        {{.base_filename = "zz:b.img", .base_fmt = "qcow2", .img_size = 1024},
         string_printf(BLOCK_MSG_UNKNOWN_PROTOCOL, "zz") + "|" + CREATE_MSG_HINT_OPEN_BACKING},
        /* The backing name chooses the driver: no backing format is given. */
        {{.base_filename = BACKING_JSON, .img_size = 1024},
         std::string(CREATE_MSG_BACKING_WITHOUT_FMT) + "|" +
             string_printf(CREATE_MSG_HINT_DETECTED, "qcow2")},
        {{.base_filename = "b.img", .img_size = 1024, .flags = BDRV_O_SKIP_BACKING},
         CREATE_MSG_BACKING_WITHOUT_FMT},
        {{}, CREATE_MSG_NEEDS_SIZE},
        {{.fmt = "luks", .options = "detached-header=off"}, CREATE_MSG_NEEDS_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(img_create(c.args), c.error);
    }
    /*
     * None got as far as creating; only the detection opened a backing
     * image, without I/O or write access, and let it go again.
     */
    std::vector<std::string> calls = test_block_driver_calls(drivers_->qcow2);
    EXPECT_THAT(calls, Not(Contains(StartsWith("bdrv_co_create_opts"))));
    EXPECT_THAT(calls, Contains(MatchesRegex("bdrv_open\\(.*, 0x10000\\)")));
    EXPECT_THAT(calls, Contains(StartsWith("bdrv_close(")));
    EXPECT_THAT(test_all_node_names(), IsEmpty());
}

TEST_F(ImgCreate, creates_through_the_format_with_merged_options)
{
    EXPECT_EQ(img_create({.options = "nocow=on,cluster_size=4k", .img_size = 1 << 20}),
              TEST_NO_ERROR);

    EXPECT_THAT(test_block_calls(), ElementsAre("qcow2.bdrv_co_create_opts(img.qcow2, "
                                                "cluster_size=4k,nocow=on,size=1048576)"));
}

TEST_F(ImgCreate, detached_luks_header_needs_no_size)
{
    EXPECT_EQ(
        img_create({.filename = "hdr.luks", .fmt = "luks", .options = "detached-header=on"}),
        TEST_NO_ERROR);

    /* The size left unset is all ones, and a size prints unsigned. */
    EXPECT_THAT(test_block_calls(),
                ElementsAre("luks.bdrv_co_create_opts(hdr.luks, "
                            "detached-header=on,size=18446744073709551615)"));
}

/* The driver's create slot while a test runs, put back at its end. */
struct ScopedCreateSlot {
    BlockDriver *drv;
    decltype(BlockDriver::bdrv_co_create_opts) saved;
    ScopedCreateSlot(BlockDriver *d, decltype(BlockDriver::bdrv_co_create_opts) slot)
        : drv(d), saved(d->bdrv_co_create_opts)
    {
        drv->bdrv_co_create_opts = slot;
    }
    ~ScopedCreateSlot() { drv->bdrv_co_create_opts = saved; }
};

int create_saying_so(BlockDriver *, const char *, YovaOpts *, Error **)
{
    printf("driver ran\n");
    return 0;
}

TEST_F(ImgCreate, formatting_line_comes_once_before_the_driver)
{
    ScopedCreateSlot slot(&drivers_->qcow2->drv, create_saying_so);
    g_autofree char *options = g_strdup("cluster_size=4k");

    for (bool quiet : {false, true}) {
        CapturedOutput out(STDOUT_FILENO);
        bdrv_img_create("img.qcow2", "qcow2", nullptr, nullptr, options, 1 << 20, 0, quiet,
                        &error_abort);
        EXPECT_EQ(out.take(), std::string(quiet ? ""
                                                : "Formatting 'img.qcow2', fmt=qcow2 "
                                                  "size=1048576 cluster_size=4096 "
                                                  "preallocation=metadata\n") +
                                  "driver ran\n");
    }
}

TEST_F(ImgCreate, too_large_image_advises_larger_clusters_only_when_set)
{
    test_block_driver_fail(drivers_->qcow2, "bdrv_co_create_opts", EFBIG);
    std::string too_large = string_printf(CREATE_MSG_TOO_LARGE, "qcow2", "");
    struct Case {
        const char *options;
        std::string error;
    } cases[] = {
        {nullptr, too_large},
        {"cluster_size=0", too_large},
        {"cluster_size=64k",
         string_printf(CREATE_MSG_TOO_LARGE, "qcow2", CREATE_MSG_HINT_CLUSTER)},
    };
    /* The driver's own words follow as a hint: a driver names its largest size there. */
    const std::string hint = "|qcow2: bdrv_co_create_opts failed: File too large.\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(img_create({.options = c.options, .img_size = 1 << 20}), c.error + hint);
    }
    /* Other failures keep the driver's words. */
    test_block_driver_fail(drivers_->qcow2, "bdrv_co_create_opts", ENOSPC);
    EXPECT_EQ(img_create({.img_size = 1 << 20}),
              "qcow2: bdrv_co_create_opts failed: No space left on device");
}

} // namespace

namespace {

TEST_F(ImgCreate, backing_image_gives_the_size_and_is_released)
{
    drivers_->qcow2->length = 1 << 20;

    EXPECT_EQ(img_create({.base_filename = "b.img", .base_fmt = "qcow2"}), TEST_NO_ERROR);

    std::vector<std::string> calls = test_block_driver_calls(drivers_->qcow2);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(),
              "bdrv_co_create_opts(img.qcow2, backing_file=b.img,backing_fmt=qcow2,"
              "size=1048576)");
    EXPECT_THAT(test_all_node_names(), IsEmpty()) << "the backing node was released";
}

} // namespace

} // namespace img_create_test
