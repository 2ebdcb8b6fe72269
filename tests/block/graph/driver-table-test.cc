/*
 * The block-driver registration table and what bdrv_init makes of it: the
 * rows read in order and reversed give the driver list head first, the
 * init list holds one entry per linked driver row, and the live list is the
 * table's order restricted to the linked drivers. Also the layout of the
 * driver record: its slots in order, with the list link where it belongs.
 */
#include "block/graph/driver-table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "block/graph/block-internal.h"
#include "tests/support/block-drivers.h"
#include "tests/support/test-block-driver.h"
#include "util/module.h"

namespace driver_table_test {

namespace {

using Record = std::pair<std::string, std::string>; /* format name, protocol name or "" */

std::vector<Record> table_records_head_first(bool linked_only)
{
    std::vector<Record> records;
    for (int i = 0; i < block_driver_table_rows; i++) {
        const BlockDriverTableRow &row = block_driver_table[i];
        if (linked_only && !row.init) {
            continue;
        }
        for (int j = 0; j < row.nb_records; j++) {
            const BlockDriverTableRecord &r = row.records[j];
            records.insert(records.begin(),
                           {r.format_name, r.protocol_name ? r.protocol_name : ""});
        }
    }
    return records;
}

TEST(BlockDriverTable, rows_reversed_give_the_driver_list_head_first)
{
    const std::vector<Record> expected = {
        {"nvme", "nvme"},
        {"host_cdrom", "host_cdrom"},
        {"host_device", "host_device"},
        {"file", "file"},
        {"parallels", ""},
        {"vpc", ""},
        {"vmdk", ""},
        {"vhdx", ""},
        {"vdi", ""},
        {"throttle", ""},
        {"snapshot-access", ""},
        {"raw", ""},
        {"quorum", ""},
        {"qcow2", ""},
        {"preallocate", ""},
        {"null-aio", "null-aio"},
        {"null-co", "null-co"},
        {"nbd", "nbd+unix"},
        {"nbd", "nbd+tcp"},
        {"nbd", "nbd"},
        {"compress", ""},
        {"luks", ""},
        {"copy-on-read", ""},
        {"copy-before-write", ""},
        {"blkverify", "blkverify"},
        {"blklogwrites", ""},
        {"blkdebug", "blkdebug"},
    };

    EXPECT_EQ(block_driver_table_rows, 22);
    EXPECT_EQ(table_records_head_first(false), expected);
}

/* The only test here that runs the init list: the driver list is the linked drivers' alone. */
TEST(BlockDriverTable, init_fills_the_list_in_table_order_once)
{
    /* One constructor per linked row; 22 once every driver exists. */
    EXPECT_EQ(module_init_count(MODULE_INIT_BLOCK_DRIVER), block_driver_table_linked_rows());

    bdrv_init();
    std::vector<Record> live;
    BlockDriver *drv;
    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        live.push_back({drv->format_name, drv->protocol_name ? drv->protocol_name : ""});
    }
    EXPECT_EQ(live, table_records_head_first(true));

    bdrv_init();
    size_t again = 0;
    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        again++;
    }
    EXPECT_EQ(again, live.size());
}

TEST(BlockDriverRecord, slots_follow_the_data_fields_in_order_around_the_list_link)
{
    const std::vector<std::string> &slots = test_block_driver_slot_names();
    ASSERT_EQ(slots.size(), 97u);

    /* The first slot comes right after the last data field. */
    EXPECT_EQ(test_block_driver_slot_offset(slots[0].c_str()),
              offsetof(BlockDriver, strong_runtime_opts) + sizeof(void *));
    for (size_t i = 1; i < slots.size(); i++) {
        size_t gap = test_block_driver_slot_offset(slots[i].c_str()) -
                     test_block_driver_slot_offset(slots[i - 1].c_str());
        if (slots[i] == "bdrv_probe") {
            EXPECT_EQ(slots[i - 1], "bdrv_unregister_buf");
            EXPECT_EQ(offsetof(BlockDriver, list),
                      offsetof(BlockDriver, bdrv_unregister_buf) + sizeof(void *));
            EXPECT_EQ(gap, sizeof(void *) + sizeof(BlockDriver::list)) << slots[i];
        } else {
            EXPECT_EQ(gap, sizeof(void *)) << slots[i];
        }
    }
    EXPECT_EQ(sizeof(BlockDriver::list), 2 * sizeof(void *));
    EXPECT_EQ(sizeof(BlockDriver),
              test_block_driver_slot_offset(slots.back().c_str()) + sizeof(void *));
}

TEST(BlockDriverRecord, child_class_holds_two_flags_then_fifteen_operations)
{
    EXPECT_EQ(offsetof(BdrvChildClass, inherit_options), sizeof(void *));
    EXPECT_EQ(offsetof(BdrvChildClass, get_parent_aio_context) -
                  offsetof(BdrvChildClass, inherit_options),
              14 * sizeof(void *));
    EXPECT_EQ(sizeof(BdrvChildClass), 16 * sizeof(void *));
}

} // namespace

} // namespace driver_table_test
