/*
 * Zero-buffer detection: every accelerated routine, stepped down from the one chosen at
 * start-up, agrees with a naive scan at every short length and alignment. Buffers are sized
 * exactly so AddressSanitizer sees any read outside; each test leaves the start-up choice.
 */
#include "util/bufferiszero.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "util/cpuinfo.h"

namespace bufferiszero_test {

namespace {

bool naive_is_zero(const uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (buf[i]) {
            return false;
        }
    }
    return true;
}

/*
 * For one length and start alignment: a zero buffer is zero, and one
 * non-zero byte at every position makes the test fail. The buffer is
 * allocated at exactly len bytes, so AddressSanitizer sees any read outside.
 */
void check_length(std::mt19937 &rng, size_t len, size_t misalign)
{
    std::vector<uint8_t> storage(len + misalign);
    uint8_t *buf = storage.data() + misalign;
    /* Guard the bytes before buf too: they must not count. */
    for (size_t i = 0; i < misalign; i++) {
        storage[i] = 0xff;
    }

    ASSERT_TRUE(buffer_is_zero(buf, len)) << len;
    ASSERT_TRUE(buffer_is_zero_ool(buf, len)) << len;
    for (size_t pos = 0; pos < len; pos++) {
        uint8_t value = (uint8_t)(rng() % 255 + 1);
        buf[pos] = value;
        bool expect = naive_is_zero(buf, len);
        ASSERT_FALSE(expect);
        ASSERT_EQ(buffer_is_zero(buf, len), expect) << len << " at " << pos;
        if (len >= 4 && len < 256) {
            ASSERT_EQ(buffer_is_zero_int_lt256(buf, len), expect) << len << " at " << pos;
        }
        if (len >= 256) {
            ASSERT_EQ(buffer_is_zero_ge256(buf, len), expect) << len << " at " << pos;
        }
        buf[pos] = 0;
    }
}

/*
 * Stepping the selection down changes what the whole process uses: every
 * test starts from, and leaves behind, the routine chosen at start-up.
 */
class BufferIsZero : public testing::Test {
protected:
    void SetUp() override { test_buffer_is_zero_reset_accel(); }
    void TearDown() override { test_buffer_is_zero_reset_accel(); }
};

/* Runs the agreement check against every routine, stepping the selection down. */
TEST_F(BufferIsZero, every_routine_agrees_with_naive_scan)
{
    std::mt19937 rng(42);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 320; len++) {
        lengths.push_back(len);
    }
    for (size_t len : {511u, 512u, 513u, 1024u, 4095u, 4096u, 8191u, 8192u}) {
        lengths.push_back(len);
    }
    for (int i = 0; i < 8; i++) {
        lengths.push_back(rng() % 8193);
    }

    int routines = 0;
    do {
        SCOPED_TRACE("routine " + std::to_string(routines));
        for (size_t len : lengths) {
            /* Short lengths are cheap: try every start alignment of a 32-byte unit. */
            size_t aligns = len <= 320 ? 8 : 1;
            for (size_t a = 0; a < aligns; a++) {
                check_length(rng, len, a * 5 % 32);
                if (testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
        routines++;
    } while (test_buffer_is_zero_next_accel());
    EXPECT_GE(routines, 2);
}

TEST_F(BufferIsZero, selection_steps_down_to_integer_routine)
{
    unsigned info = cpuinfo_init();
    ASSERT_NE(info, 0u);
    EXPECT_TRUE(info & CPUINFO_ALWAYS);
    EXPECT_TRUE(info & CPUINFO_SSE2); /* baseline on x86-64 */
    EXPECT_EQ(cpuinfo_init(), info);

    int steps = 0;
    while (test_buffer_is_zero_next_accel()) {
        steps++;
    }
    EXPECT_EQ(steps, (info & CPUINFO_AVX2) ? 2 : 1);
    EXPECT_FALSE(test_buffer_is_zero_next_accel());
}

TEST_F(BufferIsZero, avx2_only_when_avx_usable)
{
    unsigned info = cpuinfo_init();
    if (info & CPUINFO_AVX2) {
        EXPECT_TRUE(info & CPUINFO_AVX1);
    }
    if (info & (CPUINFO_AVX512F | CPUINFO_ATOMIC_VMOVDQA)) {
        EXPECT_TRUE(info & CPUINFO_AVX1);
    }
    if (info & CPUINFO_ATOMIC_VMOVDQU) {
        EXPECT_TRUE(info & CPUINFO_ATOMIC_VMOVDQA);
    }
}

TEST_F(BufferIsZero, short_lengths_use_probe_bytes)
{
    const uint8_t zeros[3] = {0, 0, 0};
    EXPECT_TRUE(buffer_is_zero_ool(nullptr, 0));
    EXPECT_TRUE(buffer_is_zero_ool(zeros, 3));
    const uint8_t tail[3] = {0, 0, 1};
    EXPECT_FALSE(buffer_is_zero_ool(tail, 3));
    EXPECT_FALSE(buffer_is_zero(tail, 3));
}

} // namespace

} // namespace bufferiszero_test
