/*
 * Image file creation and deletion: a driver without the option-list
 * create slot, a failure the driver did not explain; the protocol file
 * under a new image gets only the options the caller set that the
 * protocol driver knows (never the format's defaults); deletion through a
 * driver without the slot, and the quiet form that reports only real
 * failures; the temporary file in "/var/tmp" for "/tmp", and none left on
 * failure; creation through an existing file for protocols that cannot
 * create: preallocation other than "off" refused before opening, a file
 * that stays too short refused, the first sector (at most) zeroed.
 */
#include "block/graph/image-file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block/io/co-wrappers.h"
#include "block/graph/create-messages.h"
#include "block/graph/block-messages.h"
#include "tests/block/graph/image-create/image-drivers.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "yobject/ydict.h"

namespace image_file_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

/* An option set of list that is deleted at the end of the scope. */
struct OptsOf {
    YovaOpts *opts;
    explicit OptsOf(YovaOptsList *list)
        : opts(yova_opts_create(list, nullptr, false, &error_abort))
    {
    }
    ~OptsOf() { yova_opts_del(opts); }
};

class ImageFile : public ImageCreateTest {};

TEST_F(ImageFile, driver_without_create_slot_cannot_create)
{
    OptsOf o(&image_qcow2_create_opts);
    Error *err = nullptr;

    EXPECT_EQ(bdrv_create(&drivers_->raw->drv, "img", o.opts, &err), -ENOTSUP);

    EXPECT_EQ(take_error(err), string_printf(CREATE_MSG_NO_IMAGE_CREATION, "raw"));
}

int create_fails_silently(BlockDriver *, const char *, YovaOpts *, Error **)
{
    return -EIO;
}

TEST_F(ImageFile, unexplained_driver_failure_gets_a_message)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "quiet");
    t->drv.bdrv_co_create_opts = create_fails_silently;
    OptsOf o(&image_qcow2_create_opts);
    Error *err = nullptr;

    EXPECT_EQ(bdrv_create(&t->drv, "img", o.opts, &err), -EIO);

    EXPECT_EQ(take_error(err), std::string(CREATE_MSG_CREATE_FAILED) + ": Input/output error");
}

TEST_F(ImageFile, protocol_file_gets_only_options_set_that_it_knows)
{
    struct Case {
        const char *preallocation; /* null: left to the format's default */
        const char *call;
    } cases[] = {
        {nullptr, "bdrv_co_create_opts(img.qcow2, size=1M)"},
        {"falloc", "bdrv_co_create_opts(img.qcow2, preallocation=falloc,size=1M)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        test_block_calls_clear();
        OptsOf o(&image_qcow2_create_opts);
        yova_opt_set(o.opts, "size", "1M", &error_abort);
        yova_opt_set(o.opts, "cluster_size", "4k", &error_abort);
        if (c.preallocation) {
            yova_opt_set(o.opts, "preallocation", c.preallocation, &error_abort);
        }

        test_co_run(
            [&] { EXPECT_EQ(bdrv_co_create_file("img.qcow2", o.opts, &error_abort), 0); });

        EXPECT_THAT(test_block_driver_calls(drivers_->file), ElementsAre(c.call));
        EXPECT_EQ(yova_opt_get(o.opts, "cluster_size"), std::string("4k"))
            << "the caller's set is left alone";
    }
}

TEST_F(ImageFile, protocol_file_needs_a_protocol_that_creates)
{
    struct Case {
        const char *filename;
        int ret;
        std::string error;
    } cases[] = {
        {"nfs://host/img", -ENOTSUP, string_printf(CREATE_MSG_NO_IMAGE_CREATION, "nfs")},
        {"zz:img", -ENOENT, string_printf(BLOCK_MSG_UNKNOWN_PROTOCOL, "zz")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filename);
        OptsOf o(&image_qcow2_create_opts);
        Error *err = nullptr;
        test_co_run([&] { EXPECT_EQ(bdrv_co_create_file(c.filename, o.opts, &err), c.ret); });
        EXPECT_EQ(take_error(err), c.error);
    }
}

TEST_F(ImageFile, deletion_through_driver_and_its_quiet_form)
{
    BlockDriverState *no_slot = test_node_new(drivers_->qcow2, "img");
    BlockDriverState *failing = test_node_new(drivers_->file, "file");
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "gone.img");
    BlockDriverState *closed = test_node_new(nullptr, "closed", BDRV_O_RDWR, options);
    test_block_driver_fail(drivers_->file, "bdrv_co_delete_file", EIO);

    struct Case {
        BlockDriverState *bs;
        int ret;
        std::string error;
        std::string reported; /* by the quiet form */
    } cases[] = {
        {no_slot, -ENOTSUP, string_printf(CREATE_MSG_NO_DELETION, "qcow2"), ""},
        {failing, -EIO, "file: bdrv_co_delete_file failed: Input/output error",
         "file: bdrv_co_delete_file failed: Input/output error\n"},
        {closed, -ENOMEDIUM, string_printf(CREATE_MSG_NOT_OPENED, "gone.img"),
         string_printf(CREATE_MSG_NOT_OPENED, "gone.img") + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Error *err = nullptr;
        test_co_run([&] { EXPECT_EQ(bdrv_co_delete_file(c.bs, &err), c.ret); });
        EXPECT_EQ(take_error(err), c.error);

        CapturedOutput stderr_text(STDERR_FILENO);
        test_co_run([&] { bdrv_co_delete_file_noerr(c.bs); });
        std::string reported = stderr_text.take();
        if (c.reported.empty()) {
            EXPECT_EQ(reported, "");
        } else {
            EXPECT_THAT(reported, testing::EndsWith(c.reported));
        }
    }
    CapturedOutput stderr_text(STDERR_FILENO);
    test_co_run([] { bdrv_co_delete_file_noerr(nullptr); });
    EXPECT_EQ(stderr_text.take(), "");
    for (BlockDriverState *bs : {no_slot, failing, closed}) {
        bdrv_unref(bs);
    }
}

/* Runs in a child: the temporary directory is read once per process. */
bool tmp_file_lands_in(const char *tmpdir, const char *expected_dir)
{
    setenv("TMPDIR", tmpdir, 1);
    g_autofree char *name = create_tmp_file(&error_abort);
    g_autofree char *dir = g_path_get_dirname(name);
    g_autofree char *base = g_path_get_basename(name);
    struct stat st;
    bool ok = !strcmp(dir, expected_dir) && g_str_has_prefix(base, "vl.") &&
              strlen(base) == 9 && stat(name, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size == 0;
    unlink(name);
    return ok;
}

/* The message names the pattern as the failed attempt expanded it. */
bool tmp_file_failure_leaves_nothing(const char *tmpdir)
{
    setenv("TMPDIR", tmpdir, 1);
    Error *err = nullptr;
    char *name = create_tmp_file(&err);
    g_autofree char *attempt = g_strdup_printf("%s/vl\\.[A-Za-z0-9]{6}", tmpdir);
    std::string expected =
        string_printf(CREATE_MSG_TMP_FILE, attempt) + ": No such file or directory";
    return !name &&
           g_regex_match_simple(("^" + expected + "$").c_str(), take_error(err).c_str(),
                                G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
}

TEST_F(ImageFile, temporary_file_goes_to_var_tmp_for_tmp)
{
    EXPECT_EXIT(exit(tmp_file_lands_in("/tmp", "/var/tmp") ? 0 : 1), testing::ExitedWithCode(0),
                "");
    g_autofree char *here = g_get_current_dir();
    EXPECT_EXIT(exit(tmp_file_lands_in(here, here) ? 0 : 1), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(tmp_file_failure_leaves_nothing("/nonexistent-yova") ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

/* ---- Creation through an existing file ---- */

/*
 * A protocol whose creation is the fallback over an existing in-memory
 * file of 4 KiB of 0xFF; resizing only where the test fills the slot.
 */
class SimpleCreate : public ImageCreateTest {
protected:
    void SetUp() override
    {
        ImageCreateTest::SetUp();
        t_ = fallback_protocol();
        test_block_driver_empty(t_, "bdrv_co_truncate");
        t_->failures.clear();
        t_->length = -1;
        set_file(std::vector<uint8_t>(4096, 0xFF), 4096);
        test_block_calls_clear();
    }

    void TearDown() override
    {
        t_->failures.clear();
        t_->length = -1;
        ImageCreateTest::TearDown();
    }

    static TestBlockDriver *fallback_protocol(void)
    {
        static TestBlockDriver *t = [] {
            TestBlockDriver *t = image_driver_register(TEST_DRIVER_PROTOCOL, "fallback-proto",
                                                       &bdrv_create_opts_simple, {});
            t->drv.bdrv_co_create_opts = bdrv_co_create_opts_simple;
            test_block_driver_fill_io(t, TEST_IO_PLAIN);
            return t;
        }();
        return t;
    }

    /* The file's contents, and the length the node reports (-1: its size, grown by truncation). */
    void set_file(const std::vector<uint8_t> &data, int64_t length)
    {
        std::lock_guard<std::mutex> guard(t_->data_lock);
        t_->data = data;
        t_->length = length;
    }

    int create(const char *size, const char *preallocation, Error **errp)
    {
        OptsOf o(&bdrv_create_opts_simple);
        if (size) {
            yova_opt_set(o.opts, "size", size, &error_abort);
        }
        if (preallocation) {
            yova_opt_set(o.opts, "preallocation", preallocation, &error_abort);
        }
        return bdrv_create(&t_->drv, "fallback-proto:img", o.opts, errp);
    }

    TestBlockDriver *t_ = nullptr;
};

TEST_F(SimpleCreate, preallocation_other_than_off_is_refused_before_opening)
{
    static const struct {
        const char *mode;
        int ret;
        std::string error;
    } cases[] = {
        {"full", -ENOTSUP, string_printf(CREATE_MSG_UNSUPPORTED_PREALLOC, "full")},
        {"metadata", -ENOTSUP, string_printf(CREATE_MSG_UNSUPPORTED_PREALLOC, "metadata")},
        {"bogus", -EINVAL, string_printf(BLOCK_MSG_INVALID_PARAMETER_VALUE, "bogus")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Error *err = nullptr;
        EXPECT_EQ(create("1k", c.mode, &err), c.ret);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_THAT(test_block_driver_calls(t_), IsEmpty());
    }
}

TEST_F(SimpleCreate, file_that_cannot_grow_to_the_size_is_refused)
{
    Error *err = nullptr;

    EXPECT_EQ(create("8k", "off", &err), -ENOTSUP);
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(test_block_driver_data(t_), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_THAT(test_block_driver_calls_starting(t_, "bdrv_co_pwritev"), IsEmpty());
}

TEST_F(SimpleCreate, zeroes_at_most_the_first_sector_of_what_the_file_holds)
{
    static const struct {
        int64_t length;   /* what the file reports; -1: grown by the truncate slot */
        const char *size; /* asked for */
        size_t zeroed;
    } cases[] = {
        {4096, "1k", 512},   /* long enough already, cannot resize */
        {4096, "4k", 512},   /* exactly long enough */
        {300, nullptr, 300}, /* no size asked: the whole short file's head */
        {-1, "8k", 512},     /* grows to the size */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " " << (c.size ? c.size : "-"));
        if (c.length < 0) {
            test_block_driver_fill(t_, "bdrv_co_truncate");
        }
        set_file(std::vector<uint8_t>(4096, 0xFF), c.length);

        EXPECT_EQ(create(c.size, nullptr, &error_abort), 0);

        std::vector<uint8_t> data = test_block_driver_data(t_);
        ASSERT_EQ(data.size(), 4096u);
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + c.zeroed),
                  std::vector<uint8_t>(c.zeroed, 0));
        /* Past the first sector nothing changed (a shorter file's tail is not its data). */
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 512, data.end()),
                  std::vector<uint8_t>(4096 - 512, 0xFF));
        test_block_driver_empty(t_, "bdrv_co_truncate");
    }
}

TEST_F(SimpleCreate, file_that_cannot_be_opened_explains_the_fallback)
{
    test_block_driver_fail(t_, "bdrv_open", EIO);
    Error *err = nullptr;

    EXPECT_EQ(create("1k", nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err),
              string_printf(CREATE_MSG_FALLBACK_OPEN, "fallback-proto") +
                  string_printf(TEST_DRIVER_MSG_FAILED, "fallback-proto", "bdrv_open") +
                  ": Input/output error");
}

} // namespace

} // namespace image_file_test
