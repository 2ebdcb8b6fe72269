/*
 * The job test kit's own check: a seeded writer changes a sparse layer of a
 * backing chain, a scripted block job copies the chain's view onto a
 * "file" node, and the comparison with the model passes; one flipped byte
 * in the copy makes it fail and name that byte's offset.
 */
#include "tests/support/job-kit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace job_kit_test {

namespace {

using JobKit = JobKitTest;

TEST_F(JobKit, copy_of_a_written_chain_matches_its_model_and_a_flipped_byte_is_found)
{
    REQUIRE_PEER("cmp");
    constexpr int64_t UNITS = 24;
    JobKitChain chain(dir_, "kit", 11, {false, true, true}, UNITS);
    std::string model = chain.write_model(dir_.path("model.raw"));

    /* The untouched chain already reads as its model. */
    job_kit_dump(chain.top(), dir_.path("before.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("before.raw"), model));

    BlockBackend *blk = blk_new_with_bs(chain.top(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    {
        JobKitWriter writer(blk, job_kit_write_script(5, chain.size(), 40), model);
        writer.start();
        writer.wait();
        EXPECT_EQ(writer.error(), 0);
        EXPECT_EQ(writer.written(), 40u);
    }
    blk_unref(blk);

    std::string out = dir_.path("copy.raw");
    job_kit_sparse_file(out, chain.size());
    BlockDriverState *target =
        bdrv_open(nullptr, nullptr,
                  format_options(("driver=file,node-name=copy,filename=" + out).c_str()),
                  BDRV_O_RDWR, &error_abort);

    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    TestJobLog log;
    TestBlockJobScript s(&log, "copy0");
    s.hold(chain.top(), "source", BLK_PERM_READ_CONSISTENT)
        .hold(target, "target", BLK_PERM_WRITE);
    s.total = chain.size();
    s.step = 3 * JOB_KIT_ALIGN;
    s.copy = {0, 1};
    BlockJob *job = test_block_job_create("copy0", &s, nullptr, 0, 0, &error_abort);
    job_start(&job->job);
    job_kit_run_until_event(events, "copy0:BLOCK_JOB_COMPLETED");
    settle();
    EXPECT_EQ(s.completion_ret, 0);
    EXPECT_EQ(s.done, chain.size());

    job_kit_dump(target, dir_.path("dump.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("dump.raw"), model));
    EXPECT_TRUE(job_kit_compare(out, model));

    /* One flipped byte, past the first unit. */
    constexpr int64_t FLIPPED = JOB_KIT_UNIT + 1234;
    int fd = open(out.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t byte;
    ASSERT_EQ(pread(fd, &byte, 1, FLIPPED), 1);
    byte ^= 0x40;
    ASSERT_EQ(pwrite(fd, &byte, 1, FLIPPED), 1);
    close(fd);
    testing::AssertionResult r = job_kit_compare(out, model);
    EXPECT_FALSE(r);
    EXPECT_THAT(r.message(), testing::HasSubstr("differ at offset " + std::to_string(FLIPPED)));

    bdrv_unref(target);
}

TEST_F(JobKit, writer_holds_until_the_job_sends_an_event)
{
    JobKitChain chain(dir_, "hold", 3, {true}, 4);
    std::string model = chain.write_model(dir_.path("model.raw"));
    BlockBackend *blk = blk_new_with_bs(chain.top(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    TestJobLog log;
    TestBlockJobScript s(&log, "j0");
    s.hold(chain.top(), "main node", 0, BLK_PERM_MASK_ALL);
    s.wait_after_steps = true;
    BlockJob *job = test_block_job_create("j0", &s, nullptr, 0, 0, &error_abort);
    job_start(&job->job);

    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    JobKitWriter writer(blk, job_kit_write_script(9, chain.size(), 3), model);
    writer.hold_at_event(events, "j0:BLOCK_JOB_READY");
    writer.start();
    /* The held writer keeps the main loop busy: a few turns, not a settle. */
    for (int i = 0; i < 20; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_EQ(writer.written(), 0u);

    test_job_request_ready(&job->job);
    job_kit_run_until_status(&job->job, JOB_STATUS_READY);
    writer.wait();
    EXPECT_EQ(writer.written(), 3u);

    /* Once more, held at a status the job reaches when paused. */
    JobKitWriter again(blk, job_kit_write_script(10, chain.size(), 2), model);
    again.hold_at_status(&job->job, JOB_STATUS_STANDBY);
    again.start();
    for (int i = 0; i < 20; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_EQ(again.written(), 0u);
    job_pause(&job->job);
    again.wait();
    EXPECT_EQ(again.written(), 2u);
    job_resume(&job->job);

    test_job_finish(&job->job, 0);
    test_job_wait([&s] { return s.completions > 0; });
    blk_unref(blk);
}

} // namespace

} // namespace job_kit_test
