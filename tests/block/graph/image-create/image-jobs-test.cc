/*
 * The "blockdev-create" and "x-blockdev-amend" jobs: the entry points'
 * refusals (no typed create slot, an unknown node before the driver is
 * tested, another driver than the node's, a refusing prepare step) leave no
 * job and no extra node reference; a finished job, failed or not, stays
 * listed as concluded with progress 1 of 1 until dismissed; the driver
 * gets the request's force, false when absent. The jobs' copies of the
 * options are freed (the ASan build checks for leaks).
 */
#include "block/graph/image-jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "block/graph/create-messages.h"
#include "block/graph/block-messages.h"
#include "block/jobs/job.h"
#include "tests/block/graph/image-create/image-drivers.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"

namespace image_jobs_test {

using testing::ElementsAre;

namespace {

// A test that starts a job has to wait for it and dismiss it before it ends, because a concluded
// job does not leave the list by itself and the teardown fails on leftovers.
class ImageJobs : public ImageCreateTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(job_next(nullptr), nullptr) << "a job stayed listed";
        ImageCreateTest::TearDown();
    }

    /* Polls the main loop until the job has concluded. */
    static void wait_concluded(Job *job)
    {
        while (true) {
            {
                // The lock lives only in this inner block, so it is released before the poll
                // below, which may run the very code that moves the job to concluded.
                JobLockGuard lock;
                if (job->status == JOB_STATUS_CONCLUDED) {
                    return;
                }
            }
            // Blocks until there is something to handle instead of spinning; a job that never
            // concludes hangs the test here.
            aio_poll(yova_get_aio_context(), true);
        }
    }

    // Null when no job has that id. The pointer is used after the lock is dropped, which works
    // because the job stays listed until the test dismisses it.
    static Job *listed(const char *id)
    {
        JobLockGuard lock;
        return job_get_locked(id);
    }

    static void dismiss(Job *job)
    {
        JobLockGuard lock;
        // This passes the address of the parameter, a copy, so the caller's own pointer keeps its
        // old value and must not be used afterwards. Dismissing a job that cannot be dismissed yet
        // aborts the test.
        job_dismiss_locked(&job, &error_abort);
    }

    static void expect_one_of_one(Job *job)
    {
        uint64_t current, total;
        progress_get_snapshot(&job->progress, &current, &total);
        EXPECT_EQ(current, 1u);
        EXPECT_EQ(total, 1u);
    }
};

// Fills the file member of the union whichever driver is named. The tests naming NFS or VPC expect
// a refusal, so only the file driver gets to use these values. The filename points at a literal
// and must not be written to or freed.
BlockdevCreateOptions file_create_options(BlockdevDriver driver)
{
    BlockdevCreateOptions options = {};
    options.driver = driver;
    options.u.file.filename = const_cast<char *>("img.raw");
    options.u.file.size = 1 << 20;
    return options;
}

// NFS is found but has no typed create slot, whereas VPC in the next test is not found at all; the
// two messages tell these steps apart.
TEST_F(ImageJobs, create_without_typed_create_slot_lists_no_job)
{
    BlockdevCreateOptions options = file_create_options(BLOCKDEV_DRIVER_NFS);
    Error *err = nullptr;

    ymp_blockdev_create("j", &options, &err);

    EXPECT_EQ(take_error(err), CREATE_MSG_NO_BLOCKDEV_CREATE);
    EXPECT_EQ(listed("j"), nullptr);
}

TEST_F(ImageJobs, create_with_unregistered_driver_names_it)
{
    BlockdevCreateOptions options = file_create_options(BLOCKDEV_DRIVER_VPC);
    Error *err = nullptr;

    ymp_blockdev_create("j", &options, &err);

    EXPECT_EQ(take_error(err), string_printf(CREATE_MSG_DRIVER_NOT_FOUND, "vpc"));
}

TEST_F(ImageJobs, finished_create_job_stays_concluded_until_dismissed)
{
    struct Case {
        int fail;
        const char *error;
    } cases[] = {
        {0, TEST_NO_ERROR},
        {EIO, "file: bdrv_co_create failed: Input/output error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Takes a positive errno, 0 meaning success; the job reports it negated, so EIO becomes a
        // ret of -EIO.
        test_block_driver_fail(drivers_->file, "bdrv_co_create", c.fail);
        BlockdevCreateOptions options = file_create_options(BLOCKDEV_DRIVER_FILE);

        ymp_blockdev_create("j", &options, &error_abort);
        Job *job = listed("j");
        ASSERT_NE(job, nullptr);
        wait_concluded(job);

        // The same job is still found under its id after concluding. Dismissing it then frees "j"
        // for the next case.
        EXPECT_EQ(listed("j"), job);
        EXPECT_EQ(job->ret, -c.fail);
        EXPECT_EQ(error_text(job->error), c.error);
        expect_one_of_one(job);
        dismiss(job);
        EXPECT_EQ(listed("j"), nullptr);
    }
    // The driver's log is not cleared between the cases, so it holds one call from each, the
    // failing one included.
    EXPECT_THAT(test_block_driver_calls(drivers_->file),
                ElementsAre("bdrv_co_create(file)", "bdrv_co_create(file)"));
}

TEST_F(ImageJobs, create_with_duplicate_id_fails_in_job_creation)
{
    BlockdevCreateOptions options = file_create_options(BLOCKDEV_DRIVER_FILE);
    // Whether still running or already concluded, this job keeps the id taken until it is
    // dismissed, so the second request fails without any wait in between.
    ymp_blockdev_create("j", &options, &error_abort);
    Job *job = listed("j");

    Error *err = nullptr;
    ymp_blockdev_create("j", &options, &err);
    EXPECT_NE(take_error(err), TEST_NO_ERROR);

    // The refused request must leave the first job intact: it still concludes and can be
    // dismissed.
    wait_concluded(job);
    dismiss(job);
}

class ImageAmend : public ImageJobs {
protected:
    void SetUp() override
    {
        ImageJobs::SetUp();
        bs_ = test_node_new(drivers_->qcow2, "n");
        // Drops whatever making the node logged, so that the tests can compare the whole log with
        // the amendment's calls.
        test_block_calls_clear();
    }
    void TearDown() override
    {
        bdrv_unref(bs_);
        ImageJobs::TearDown();
    }

    // The fixture's own reference, which makes refcnt 1 whenever no job holds the node.
    BlockDriverState *bs_ = nullptr;
};

BlockdevAmendOptions amend_options(BlockdevDriver driver)
{
    BlockdevAmendOptions options = {};
    options.driver = driver;
    return options;
}

TEST_F(ImageAmend, unknown_node_is_reported_before_the_driver)
{
    // The driver is unregistered, so the first call below has two faults and its message shows
    // which is tested first; the second names a real node and gets as far as the driver.
    BlockdevAmendOptions options = amend_options(BLOCKDEV_DRIVER_VPC);
    Error *err = nullptr;

    ymp_x_blockdev_amend("j", "nope", &options, false, false, &err);

    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NOT_FOUND, "", "nope"));
    ymp_x_blockdev_amend("j", "n", &options, false, false, &err);
    EXPECT_EQ(take_error(err), string_printf(CREATE_MSG_DRIVER_NOT_FOUND, "vpc"));
}

TEST_F(ImageAmend, options_for_another_driver_are_refused)
{
    BlockdevAmendOptions options = amend_options(BLOCKDEV_DRIVER_LUKS);
    Error *err = nullptr;

    ymp_x_blockdev_amend("j", "n", &options, false, false, &err);

    EXPECT_EQ(take_error(err), CREATE_MSG_AMEND_OTHER_DRIVER);
    EXPECT_EQ(listed("j"), nullptr);
    EXPECT_EQ(bs_->refcnt, 1);
}

TEST_F(ImageAmend, driver_gets_the_requests_force)
{
    struct Case {
        bool has_force, force;
        const char *call;
    } cases[] = {
        {false, true, "qcow2.bdrv_co_amend(n, qcow2, 0)"},
        {true, false, "qcow2.bdrv_co_amend(n, qcow2, 0)"},
        {true, true, "qcow2.bdrv_co_amend(n, qcow2, 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        test_block_calls_clear();
        BlockdevAmendOptions options = amend_options(BLOCKDEV_DRIVER_QCOW2);

        ymp_x_blockdev_amend("j", "n", &options, c.has_force, c.force, &error_abort);
        Job *job = listed("j");
        ASSERT_NE(job, nullptr);
        wait_concluded(job);

        EXPECT_EQ(job->ret, 0);
        expect_one_of_one(job);
        // Two is the fixture's reference plus the job's, which outlasts the amendment itself and
        // goes only with the dismissal.
        EXPECT_EQ(bs_->refcnt, 2) << "the job holds the node";
        dismiss(job);
        EXPECT_EQ(bs_->refcnt, 1);
        EXPECT_THAT(test_block_calls(), ElementsAre("qcow2.bdrv_amend_prepare(n)", c.call,
                                                    "qcow2.bdrv_amend_cleanup(n)"));
    }
}

TEST_F(ImageAmend, failed_amendment_is_the_jobs_error)
{
    test_block_driver_fail(drivers_->qcow2, "bdrv_co_amend", ENOSPC);
    BlockdevAmendOptions options = amend_options(BLOCKDEV_DRIVER_QCOW2);

    // The entry point itself succeeds, hence error_abort: a failure while amending goes into the
    // job's ret and error, not to the caller.
    ymp_x_blockdev_amend("j", "n", &options, false, false, &error_abort);
    Job *job = listed("j");
    wait_concluded(job);

    EXPECT_EQ(job->ret, -ENOSPC);
    EXPECT_EQ(error_text(job->error), "qcow2: bdrv_co_amend failed: No space left on device");
    expect_one_of_one(job);
    dismiss(job);
}

TEST_F(ImageAmend, refusing_prepare_leaves_no_job_and_no_reference)
{
    test_block_driver_fail(drivers_->qcow2, "bdrv_amend_prepare", EBUSY);
    BlockdevAmendOptions options = amend_options(BLOCKDEV_DRIVER_QCOW2);
    Error *err = nullptr;

    // Prepare runs within this call, so its failure comes back through err and not through a job.
    ymp_x_blockdev_amend("j", "n", &options, false, false, &err);

    EXPECT_EQ(take_error(err), "qcow2: bdrv_amend_prepare failed: Device or resource busy");
    EXPECT_EQ(listed("j"), nullptr);
    EXPECT_EQ(bs_->refcnt, 1);
    // Cleanup follows even a failed prepare, so a driver's cleanup has to cope with one that did
    // not complete; bdrv_co_amend is not reached.
    EXPECT_THAT(test_block_calls(),
                ElementsAre("qcow2.bdrv_amend_prepare(n)", "qcow2.bdrv_amend_cleanup(n)"));
}

} // namespace

} // namespace image_jobs_test
