/*
 * The guest driver library's registration table as core-probe links it:
 * one entry on the guest-driver list per node file, none dropped at link
 * time. Nothing here runs the list; the guest-driver test program does.
 */
#include <gtest/gtest.h>

#include "util/module.h"

namespace yos_node_table_test {

namespace {

/* The three PCI buses, the virtio MMIO transport and the nine virtio device kinds,
   the two network controllers, the SD host, i.MX I2C and OMAP I2C files, and the
   eleven machine files. */
constexpr int NODE_FILES = 29;

TEST(GuestDriverList, holds_one_entry_per_node_file)
{
    EXPECT_EQ(module_init_count(MODULE_INIT_GUEST_DRIVER), NODE_FILES);
}

} // namespace

} // namespace yos_node_table_test
