/*
 * Aligned allocation: alignment and size adjustment, failure reporting and
 * the trace points of allocation and release.
 */
#include "util/memalign.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/asan-options.h"
#include "tests/support/capture.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

namespace memalign_test {

// Alignments below eight are raised to eight before anything else, so 3 and 7 are accepted
// although they are not powers of two.
TEST(Memalign, alignment_is_at_least_eight_and_size_zero_gives_a_pointer)
{
    static const struct {
        size_t alignment, size, aligned_to;
    } cases[] = {
        {0, 0, 8},    {1, 0, 8},          {3, 0, 8},
        {7, 5, 8},    {8, 100, 8},        {16, 1, 16},
        {64, 64, 64}, {4096, 4096, 4096}, {1 << 21, 1, 1 << 21},
    };
    for (const auto &c : cases) {
        void *p = yova_try_memalign(c.alignment, c.size);
        ASSERT_NE(p, nullptr) << c.alignment << "/" << c.size;
        EXPECT_EQ((uintptr_t)p % c.aligned_to, 0u) << c.alignment << "/" << c.size;
        // Writes the whole block, and one byte even for size zero, because such a request is
        // served as one byte.
        memset(p, 0xa5, c.size ? c.size : 1);
        yova_vfree(p);

        p = yova_memalign(c.alignment, c.size);
        EXPECT_EQ((uintptr_t)p % c.aligned_to, 0u);
        yova_vfree(p);
    }
}

TEST(Memalign, trace_points_show_the_adjusted_request_and_the_release)
{
    module_call_init(MODULE_INIT_TRACE_GROUP);
    TraceEvent *alloc = trace_event_name("yova_memalign");
    TraceEvent *release = trace_event_name("yova_vfree");
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(release, nullptr);
    trace_event_set_state_dynamic(alloc, true);
    trace_event_set_state_dynamic(release, true);
    yova_set_log(0);

    CapturedOutput err(STDERR_FILENO);
    // Alignment 3 becomes 8 and size 0 becomes 1; the trace shows these adjusted values.
    void *p = yova_try_memalign(3, 0);
    yova_vfree(p);
    // Releasing NULL is allowed and still traced, which accounts for the third expected line.
    yova_vfree(NULL);
    std::string text = err.take();
    trace_event_set_state_dynamic(alloc, false);
    trace_event_set_state_dynamic(release, false);

    g_autofree char *expected = g_strdup_printf(
        "yova_memalign alignment 8 size 1 ptr %p\nyova_vfree ptr %p\nyova_vfree ptr %p\n", p, p,
        (void *)NULL);
    EXPECT_EQ(text, expected);
}

/*
 * Failing allocations run in a child started with ASan told to return null
 * rather than stop, so the allocator's own failure path is what is seen.
 */
class MemalignDeathTest : public ::testing::Test {
protected:
    // Half of the address range, more than any allocator can provide.
    static constexpr size_t HUGE_SIZE = SIZE_MAX / 2;
    // Built before each test body, so the setting is in place when the death test starts its
    // child.
    AllocatorMayReturnNull may_fail_;
};

TEST_F(MemalignDeathTest, try_memalign_failure_is_null_with_errno)
{
    EXPECT_EXIT(
        {
            errno = 0;
            void *p = yova_try_memalign(64, HUGE_SIZE);
            fprintf(stderr, "%s", p == NULL && errno == ENOMEM ? "null ENOMEM" : "wrong");
            exit(0);
        },
        testing::ExitedWithCode(0), "null ENOMEM");
}

TEST_F(MemalignDeathTest, memalign_failure_reports_the_request_and_aborts)
{
    // The report names the alignment as the caller gave it, 3, and not the adjusted 8. The text
    // doubles as the pattern for EXPECT_DEATH.
    g_autofree char *msg =
        g_strdup_printf("yova_memalign: failed to allocate %zu bytes at alignment 3: %s\n",
                        HUGE_SIZE, strerror(ENOMEM));
    EXPECT_DEATH(yova_memalign(3, HUGE_SIZE), msg);
}

// Above eight nothing is rounded: 24 is a multiple of eight but still stops at the assertion. The
// parentheses are escaped because the text is a regular expression.
TEST_F(MemalignDeathTest, alignment_above_eight_must_be_a_power_of_two)
{
    EXPECT_DEATH(yova_try_memalign(24, 1), "is_power_of_2\\(alignment\\)");
    EXPECT_DEATH(yova_memalign(4097, 1), "is_power_of_2\\(alignment\\)");
}

} // namespace memalign_test
