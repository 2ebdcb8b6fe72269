/*
 * Counted resources: taking, waiting for and giving back units.
 */
#include "util/async/aio.h"
#include "util/async/co-shared-resource.h"
#include "util/async/coroutine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace co_shared_resource_test {

namespace {

// Adapts a std::function to the coroutine entry signature. Only a pointer is passed, so the
// function object must outlive the coroutine, including any time it spends waiting.
void run_function(void *opaque)
{
    (*static_cast<std::function<void()> *>(opaque))();
}

// Returns when the coroutine ends or first has to wait, which lets the tests check the state
// straight afterwards.
void spawn(std::function<void()> *fn)
{
    yova_coroutine_enter(yova_coroutine_create(run_function, fn));
}

TEST(SharedResource, waiters_take_units_as_they_come_back)
{
    SharedResource *s = shres_create(4);
    std::vector<std::string> steps;

    std::function<void()> all = [&] {
        co_get_from_shres(s, 4);
        steps.push_back("took 4");
    };
    std::function<void()> three = [&] {
        co_get_from_shres(s, 3);
        steps.push_back("took 3");
    };
    std::function<void()> one = [&] {
        co_get_from_shres(s, 1);
        steps.push_back("took 1");
    };
    spawn(&all);
    EXPECT_EQ(s->available, 0u);
    // Both find 0 units and wait, so neither adds a step yet.
    spawn(&three);
    spawn(&one);
    EXPECT_EQ(steps, (std::vector<std::string>{"took 4"}));

    /* Two units back: the smaller need overtakes the larger one. */
    std::function<void()> put2 = [&] { co_put_to_shres(s, 2); };
    spawn(&put2);
    EXPECT_EQ(steps, (std::vector<std::string>{"took 4", "took 1"}));
    // Of the 2 units returned, the request for 3 cannot be met and the request for 1 can, leaving
    // 1.
    EXPECT_EQ(s->available, 1u);

    std::function<void()> put = [&] { co_put_to_shres(s, 2); };
    spawn(&put);
    // The 1 left over plus 2 returned is exactly 3, so the last waiter proceeds before spawn
    // returns.
    EXPECT_EQ(steps, (std::vector<std::string>{"took 4", "took 1", "took 3"}));
    EXPECT_EQ(s->available, 0u);

    // Returns the 3 and 1 units still out in one call; units are only counted, not tied to the
    // coroutine that took them.
    std::function<void()> put_rest = [&] { co_put_to_shres(s, 4); };
    spawn(&put_rest);
    EXPECT_EQ(s->available, 4u);
    shres_destroy(s);
}

TEST(SharedResourceDeathTest, misuse_is_an_assertion)
{
    SharedResource *s = shres_create(2);
    std::function<void()> too_many = [&] { co_get_from_shres(s, 3); };
    // Waiting for more than the total could never end, so it is refused outright.
    EXPECT_DEATH(spawn(&too_many), "n <= s->total");

    std::function<void()> extra = [&] { co_put_to_shres(s, 1); };
    // Nothing is taken at this point, so 2 - 2 = 0 units are out and returning 1 is too many.
    EXPECT_DEATH(spawn(&extra), "s->total - s->available >= n");

    std::function<void()> take = [&] { co_get_from_shres(s, 1); };
    // Runs in the parent process, so one unit really is out when the destroy below is tried in a
    // child.
    spawn(&take);
    EXPECT_DEATH(shres_destroy(s), "s->available == s->total");

    std::function<void()> give = [&] { co_put_to_shres(s, 1); };
    // Brings the count back to the total, which destroying requires.
    spawn(&give);
    shres_destroy(s);
}

} // namespace

} // namespace co_shared_resource_test
