/*
 * The write threshold: a write ending exactly at it sends nothing, the
 * first one beyond it sends one BLOCK_WRITE_THRESHOLD with the amount
 * beyond and the threshold and disarms it; the command finds nodes by
 * node name and fails for an unknown one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/io/write-threshold-messages.h"
#include "block/io/write-threshold.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"

namespace write_threshold_test {

namespace {

std::vector<std::string> events;

void record_event(const char *event, YDict *dict)
{
    YDict *data = ydict_get_ydict(dict, "data");
    events.push_back(std::string(event) + " " + ydict_get_str(data, "node-name") + " " +
                     std::to_string(ydict_get_int(data, "amount-exceeded")) + " " +
                     std::to_string(ydict_get_int(data, "write-threshold")));
}

class WriteThreshold : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        bs_ = test_node_new(t_.get(), "n");
        events.clear();
        yapi_event_emit_test_hook = record_event;
    }

    void TearDown() override
    {
        yapi_event_emit_test_hook = nullptr;
        bdrv_unref(bs_);
        t_.reset();
        BlockGraphTest::TearDown();
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(WriteThreshold, the_first_write_beyond_sends_once_and_disarms)
{
    ymp_block_set_write_threshold("n", 1000, &error_abort);
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 1000u);

    bdrv_write_threshold_check_write(bs_, 900, 100);
    EXPECT_TRUE(events.empty()) << "ends exactly at the threshold";
    bdrv_write_threshold_check_write(bs_, 900, 101);
    EXPECT_EQ(events, (std::vector<std::string>{"BLOCK_WRITE_THRESHOLD n 1 1000"}));
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 0u);
    bdrv_write_threshold_check_write(bs_, 900, 101);
    EXPECT_EQ(events.size(), 1u) << "disarmed";
}

TEST_F(WriteThreshold, an_unknown_node_is_refused)
{
    ErrorCatch e;
    ymp_block_set_write_threshold("nope", 1000, &e.err);
    EXPECT_EQ(e.text(), "Device 'nope' not found");
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 0u);
}

} // namespace

} // namespace write_threshold_test
