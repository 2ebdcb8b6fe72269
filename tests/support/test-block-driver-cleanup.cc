/*
 * Linked into the block tests' programs that run every test in one process
 * (a plain or shuffled run of the whole program): after each test, the
 * test driver's variants it registered leave the driver list and are
 * freed, so that no test finds another's drivers (a "null-co" variant in
 * place of the real one, say) and every test sees the list as if it ran
 * alone, with the linked drivers once the driver init list has run.
 * Programs whose tests share registrations made once for the whole run
 * (the registry's, image creation's) do not link it.
 */
#include <gtest/gtest.h>

#include "block/graph/block-internal.h"
#include "tests/support/test-block-driver.h"

namespace {

void unregister_test_drivers(void)
{
    BlockDriver *drv, *next;
    YLIST_FOREACH_SAFE (drv, &bdrv_drivers, list, next) {
        TestBlockDriver *t = test_block_driver_of(drv);
        if (t) {
            YLIST_REMOVE(drv, list);
            drv->list.le_prev = nullptr;
            test_block_driver_free(t);
        }
    }
}

class UnregisterTestDrivers : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { unregister_test_drivers(); }
};

/* Before main, so that the listener is in place for the first test. */
const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new UnregisterTestDrivers);
    return true;
}();

} // namespace
