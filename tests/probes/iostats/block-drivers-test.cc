/*
 * iostats-probe's block drivers: the program links the objects these tests
 * link, so its block-driver init list holds one entry per linked row of the
 * registration table, 22 once every driver exists.
 */
#include <gtest/gtest.h>

#include "tests/support/block-drivers.h"
#include "util/module.h"

namespace block_drivers_test {

namespace {

TEST(IostatsBlockDrivers, init_list_holds_every_linked_driver_row)
{
    EXPECT_EQ(block_driver_table_rows, 22);
    EXPECT_EQ(module_init_count(MODULE_INIT_BLOCK_DRIVER), block_driver_table_linked_rows());
    EXPECT_LE(module_init_count(MODULE_INIT_BLOCK_DRIVER), 22);
}

} // namespace

} // namespace block_drivers_test
