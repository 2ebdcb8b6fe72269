/*
 * The block drivers in registration order, and the constructor that puts
 * their init functions on the block-driver init list in that order.
 */
#include "block/graph/driver-table.h"

#include "block/filters/blkdebug.h"
#include "block/filters/blklogwrites.h"
#include "block/filters/blkverify.h"
#include "block/filters/compress.h"
#include "block/filters/copy-before-write.h"
#include "block/filters/copy-on-read.h"
#include "block/filters/preallocate.h"
#include "block/filters/quorum.h"
#include "block/filters/snapshot-access.h"
#include "block/filters/throttle.h"
#include "block/formats/crypto.h"
#include "block/formats/parallels.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/formats/raw-format.h"
#include "block/formats/vdi.h"
#include "block/formats/vhdx.h"
#include "block/formats/vmdk.h"
#include "block/formats/vpc.h"
#include "block/protocols/file-posix.h"
#include "block/protocols/nbd.h"
#include "block/protocols/null.h"
#include "block/protocols/nvme.h"
#include "util/macros.h"
#include "util/module.h"

// Describes, as constant data, which format and protocol names each block driver registers, and
// queues the drivers' init functions at program start. Each small array lists the records of one
// driver, and a row of the table ties that array and its length to the init function. The
// constructor at the end walks the rows from first to last and reads only the init pointer. The
// names are therefore plain description: they must be kept in step by hand with what each init
// function registers.
static constexpr BlockDriverTableRecord blkdebug_records[] = {{"blkdebug", "blkdebug"}};
static constexpr BlockDriverTableRecord blklogwrites_records[] = {{"blklogwrites", nullptr}};
static constexpr BlockDriverTableRecord blkverify_records[] = {{"blkverify", "blkverify"}};
static constexpr BlockDriverTableRecord cbw_records[] = {{"copy-before-write", nullptr}};
static constexpr BlockDriverTableRecord cor_records[] = {{"copy-on-read", nullptr}};
static constexpr BlockDriverTableRecord luks_records[] = {{"luks", nullptr}};
static constexpr BlockDriverTableRecord compress_records[] = {{"compress", nullptr}};
// One driver can own several records. These three share the format name and differ only in the
// protocol name, so the format name alone does not tell them apart.
static constexpr BlockDriverTableRecord nbd_records[] = {
    {"nbd", "nbd"},
    {"nbd", "nbd+tcp"},
    {"nbd", "nbd+unix"},
};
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
static constexpr BlockDriverTableRecord file_records[] = {
    {"file", "file"},
    {"host_device", "host_device"},
    {"host_cdrom", "host_cdrom"},
};
static constexpr BlockDriverTableRecord nvme_records[] = {{"nvme", "nvme"}};

// The records argument must be the array itself, not a pointer to it, because its length is taken
// here: nbd_records gives 3.
#define ROW(driver, records, init) \
    { \
        driver, records, (int)ARRAY_SIZE(records), init \
    }

// Row order is behaviour, so a new row's place matters. As records go to the head of the driver
// list, the last row ends up first: nvme, then host_cdrom, host_device, file, then parallels.
// Constant initialisation means the rows are complete before any constructor runs, including the
// one below.
constinit const BlockDriverTableRow block_driver_table[] = {
    ROW("blkdebug", blkdebug_records, bdrv_blkdebug_init),
    ROW("blklogwrites", blklogwrites_records, bdrv_blk_log_writes_init),
    ROW("blkverify", blkverify_records, bdrv_blkverify_init),
    ROW("copy-before-write", cbw_records, cbw_init),
    ROW("copy-on-read", cor_records, bdrv_copy_on_read_init),
    ROW("luks", luks_records, block_crypto_init),
    ROW("compress", compress_records, bdrv_compress_init),
    ROW("nbd", nbd_records, bdrv_nbd_init),
    ROW("null", null_records, bdrv_null_init),
    ROW("preallocate", preallocate_records, bdrv_preallocate_init),
    ROW("qcow2", qcow2_records, bdrv_qcow2_init),
    ROW("quorum", quorum_records, bdrv_quorum_init),
    ROW("raw", raw_records, bdrv_raw_init),
    ROW("snapshot-access", snapshot_access_records, snapshot_access_init),
    ROW("throttle", throttle_records, bdrv_throttle_init),
    ROW("vdi", vdi_records, bdrv_vdi_init),
    ROW("vhdx", vhdx_records, bdrv_vhdx_init),
    ROW("vmdk", vmdk_records, bdrv_vmdk_init),
    ROW("vpc", vpc_records, bdrv_vpc_init),
    ROW("parallels", parallels_records, bdrv_parallels_init),
    ROW("file", file_records, bdrv_file_init),
    ROW("nvme", nvme_records, bdrv_nvme_init),
};

// Users of the header see an array of unknown size and cannot count it themselves, so the count,
// 22 for the rows above, is exported beside it.
constinit const int block_driver_table_rows = ARRAY_SIZE(block_driver_table);

// Runs before main without being called. Doing all the registrations in one function makes their
// order that of the rows, not that of constructors in separate object files.
static void __attribute__((constructor)) block_driver_table_register(void)
{
    for (const BlockDriverTableRow &row : block_driver_table) {
        // A row may carry a null init; it stays in the table but puts nothing on the init list.
        if (row.init) {
            register_module_init(row.init, MODULE_INIT_BLOCK_DRIVER);
        }
    }
}
