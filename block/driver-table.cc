/*
 * The block drivers in registration order, and the constructor that puts
 * their init functions on the block-driver init list in that order.
 */
#include "block/driver-table.h"

#include "block/blkverify.h"
#include "block/file-posix.h"
#include "block/nbd.h"
#include "block/null.h"
#include "block/nvme.h"
#include "block/quorum.h"
#include "util/macros.h"
#include "util/module.h"

// Describes the block drivers in constant tables and queues their init functions from a
// constructor. A record pairs two driver names, the second null where there is none; for blkdebug
// they match the format and protocol names its driver declares. Each row of block_driver_table
// gathers a row name, a record array with its length, and an init function or null. The
// constructor walks the rows from top to bottom, so the order of the table is the order of
// registration.
static constexpr BlockDriverTableRecord blkdebug_records[] = {{"blkdebug", "blkdebug"}};
static constexpr BlockDriverTableRecord blklogwrites_records[] = {{"blklogwrites", nullptr}};
static constexpr BlockDriverTableRecord blkverify_records[] = {{"blkverify", "blkverify"}};
static constexpr BlockDriverTableRecord cbw_records[] = {{"copy-before-write", nullptr}};
static constexpr BlockDriverTableRecord cor_records[] = {{"copy-on-read", nullptr}};
static constexpr BlockDriverTableRecord luks_records[] = {{"luks", nullptr}};
static constexpr BlockDriverTableRecord compress_records[] = {{"compress", nullptr}};
// Several records can share one row and one init function: these three have the same first name
// and differ in the second, so their row carries a count of 3.
static constexpr BlockDriverTableRecord nbd_records[] = {
    {"nbd", "nbd"},
    {"nbd", "nbd+tcp"},
    {"nbd", "nbd+unix"},
};
// The row for these records is named "null", which is neither record's name, so a search by driver
// name has to compare records and not rows.
static constexpr BlockDriverTableRecord null_records[] = {
    {"null-co", "null-co"},
    {"null-aio", "null-aio"},
};
static constexpr BlockDriverTableRecord preallocate_records[] = {{"preallocate", nullptr}};
static constexpr BlockDriverTableRecord qcow2_records[] = {{"qcow2", nullptr}};
static constexpr BlockDriverTableRecord quorum_records[] = {{"quorum", nullptr}};
static constexpr BlockDriverTableRecord raw_records[] = {{"raw", nullptr}};
static constexpr BlockDriverTableRecord snapshot_access_records[] = {
    {"snapshot-access", nullptr}};
static constexpr BlockDriverTableRecord throttle_records[] = {{"throttle", nullptr}};
static constexpr BlockDriverTableRecord vdi_records[] = {{"vdi", nullptr}};
static constexpr BlockDriverTableRecord vhdx_records[] = {{"vhdx", nullptr}};
static constexpr BlockDriverTableRecord vmdk_records[] = {{"vmdk", nullptr}};
static constexpr BlockDriverTableRecord vpc_records[] = {{"vpc", nullptr}};
static constexpr BlockDriverTableRecord parallels_records[] = {{"parallels", nullptr}};
/* "host_device" and "host_cdrom" join the row with the host device drivers. */
static constexpr BlockDriverTableRecord file_records[] = {{"file", "file"}};
static constexpr BlockDriverTableRecord nvme_records[] = {{"nvme", "nvme"}};

// Pass the record array itself, not a pointer to it: ARRAY_SIZE needs the array type to count the
// elements before the name decays to a pointer.
#define ROW(driver, records, init) \
    { \
        driver, records, (int)ARRAY_SIZE(records), init \
    }

// constinit makes the compiler fill the table in, so it is complete before the constructor below
// runs.
constinit const BlockDriverTableRow block_driver_table[] = {
    ROW("blkdebug", blkdebug_records, nullptr),
    ROW("blklogwrites", blklogwrites_records, nullptr),
    ROW("blkverify", blkverify_records, bdrv_blkverify_init),
    ROW("copy-before-write", cbw_records, nullptr),
    ROW("copy-on-read", cor_records, nullptr),
    ROW("luks", luks_records, nullptr),
    ROW("compress", compress_records, nullptr),
    ROW("nbd", nbd_records, bdrv_nbd_init),
    ROW("null", null_records, bdrv_null_init),
    ROW("preallocate", preallocate_records, nullptr),
    ROW("qcow2", qcow2_records, nullptr),
    ROW("quorum", quorum_records, bdrv_quorum_init),
    ROW("raw", raw_records, nullptr),
    ROW("snapshot-access", snapshot_access_records, nullptr),
    ROW("throttle", throttle_records, nullptr),
    ROW("vdi", vdi_records, nullptr),
    ROW("vhdx", vhdx_records, nullptr),
    ROW("vmdk", vmdk_records, nullptr),
    ROW("vpc", vpc_records, nullptr),
    ROW("parallels", parallels_records, nullptr),
    ROW("file", file_records, bdrv_file_init),
    ROW("nvme", nvme_records, bdrv_nvme_init),
};

// Derived from the array, so adding a row needs no second edit.
constinit const int block_driver_table_rows = ARRAY_SIZE(block_driver_table);

// The attribute makes this run before main. It hands the functions to register_module_init and
// calls none of them itself.
static void __attribute__((constructor)) block_driver_table_register(void)
{
    for (const BlockDriverTableRow &row : block_driver_table) {
        // Rows with a null init queue nothing. Of the rows above six are queued, from
        // bdrv_blkverify_init to bdrv_nvme_init.
        if (row.init) {
            register_module_init(row.init, MODULE_INIT_BLOCK_DRIVER);
        }
    }
}
