/*
 * The kit the image-format tests share: creating an image through a
 * driver's option-list create slot or through a "blockdev-create" job,
 * opening a backend from an option string, and a format node over an
 * in-memory node of the test driver, so that a test sees the requests
 * that reach the format's file child, in order, with their flags (the
 * test driver's slot log, failure injection and gates).
 *
 * Coroutines run to completion with test_co_run (test-block-driver-gtest.h),
 * standard error is captured with CapturedOutput (capture.h), and outside
 * programs (dd, cmp, the Python modules of tests/support/fixtures/) run
 * through run_peer (peer.h).
 *
 *     class MyFormat : public FormatKitTest {};
 *     TEST_F(MyFormat, x)
 *     {
 *         std::string img = dir_.path("a.img");
 *         ASSERT_EQ(format_create("raw", img.c_str(), "size=1M", &error_abort), 0);
 *         BlockBackend *blk = format_blk_open(("driver=raw,file.filename=" + img).c_str());
 *         ...
 *         blk_unref(blk);
 *     }
 */
#ifndef TESTS_SUPPORT_FORMAT_KIT_H
#define TESTS_SUPPORT_FORMAT_KIT_H

#include <string>

#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/graph/image-jobs.h"
#include "block/jobs/job.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "yapi/keyval.h"
#include "util/yova-option.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

/* A block graph test with the registered drivers and a temporary directory. */
class FormatKitTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }

    TempDir dir_;
};

/*
 * Creates an image of format at filename through the option-list create
 * slot, with the creation options of the format and of the file's protocol
 * in "-o" syntax ("size=1M,..."; may be empty): 0 or a negative errno.
 */
inline int format_create(const char *format, const char *filename, const char *options,
                         Error **errp)
{
    BlockDriver *drv = bdrv_find_format(format);
    BlockDriver *proto = bdrv_find_protocol(filename, true, errp);
    if (!drv || !proto) {
        return -ENOENT;
    }
    YovaOptsList *list = yova_opts_append(nullptr, drv->create_opts);
    list = yova_opts_append(list, proto->create_opts);
    YovaOpts *opts = yova_opts_create(list, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (yova_opts_do_parse(opts, options, nullptr, errp)) {
        ret = bdrv_create(drv, filename, opts, errp);
    }
    yova_opts_del(opts);
    yova_opts_free(list);
    return ret;
}

/* Runs the main loop until job id has concluded, then dismisses it: its result, its error in errp. */
inline int format_job_finish(const char *id, Error **errp)
{
    Job *job;
    {
        JobLockGuard lock;
        job = job_get_locked(id);
    }
    while (true) {
        {
            JobLockGuard lock;
            if (job->status == JOB_STATUS_CONCLUDED) {
                break;
            }
        }
        aio_poll(yova_get_aio_context(), true);
    }
    JobLockGuard lock;
    int ret = job->ret;
    if (job->error) {
        error_propagate(errp, error_copy(job->error));
    }
    job_dismiss_locked(&job, &error_abort);
    return ret;
}

/* Runs a "blockdev-create" job to completion and dismisses it: its result, its error in errp. */
inline int format_create_job(BlockdevCreateOptions *options, Error **errp)
{
    static const char id[] = "format-kit-create";
    Error *local_err = nullptr;

    ymp_blockdev_create(id, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    return format_job_finish(id, errp);
}

/*
 * The options of "key=value,..." in the command line's syntax, dotted keys
 * for children ("file.filename=..."), as the flat dictionary opening takes.
 */
inline YDict *format_options(const char *options)
{
    YDict *dict = keyval_parse(options, nullptr, nullptr, &error_abort);
    ydict_flatten(dict);
    return dict;
}

/* A backend over a node opened from options (see format_options); null with the reason. */
inline BlockBackend *format_blk_open(const char *options, int flags = BDRV_O_RDWR,
                                     Error **errp = &error_abort)
{
    return blk_new_open(nullptr, nullptr, format_options(options), flags, errp);
}

/*
 * A node opened from options (see format_options) whose "file" child is
 * the existing node file_node_name, usually an in-memory node of the test
 * driver whose slot log then shows what the format asked of its file.
 */
inline BlockDriverState *format_node_over(const char *file_node_name, const char *options,
                                          int flags = BDRV_O_RDWR, Error **errp = &error_abort)
{
    YDict *dict = format_options(options);
    ydict_put_str(dict, "file", file_node_name);
    return bdrv_open(nullptr, nullptr, dict, flags, errp);
}

#endif
