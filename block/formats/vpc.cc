/*
 * The "vpc" format driver (see block/formats/vpc.h).
 *
 * On disk everything is big-endian; in memory the allocation table is in
 * host order. A fixed disk is read and written straight through. A dynamic
 * disk's table lookups and block allocations run under the node's `lock`,
 * which is released around every payload transfer, so requests to
 * allocated blocks overlap.
 *
 * Allocating a block writes its all-ones bitmap and the footer behind the
 * new block's end, flushes them together, then writes the table entry:
 * the entry reaches the disk only after the bytes it makes reachable, so
 * a crash or an I/O failure before it leaves the image as it was (the
 * bitmap and footer written for the abandoned block sit past the image's
 * last used byte, and the next allocation takes the same place). The
 * entry itself is made stable by the next flush, like the guest data
 * written into the block after it: the next allocation's flush comes
 * before anything that could depend on it reaches the disk.
 *
 * A fixed image whose disk size (from geometry or current size) exceeds
 * the bytes in front of its footer is refused at open: writes near the
 * disk's end would otherwise overwrite the footer or grow the file past
 * it, and the image would no longer open.
 */
#include "block/formats/vpc.h"

#include <errno.h>
#include <glib.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "block/formats/vpc-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/async/coroutine.h"
#include "util/emulator.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/uuid.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

/* ---- On-disk layout ---- */

static constexpr char VPC_FOOTER_COOKIE[] = "conectix";
static constexpr char VPC_HEADER_COOKIE[] = "cxsparse";
static constexpr int VPC_COOKIE_LEN = 8;
static constexpr int VPC_FOOTER_SIZE = 512;
static constexpr int VPC_HEADER_SIZE = 1024;
static constexpr uint32_t VPC_UNALLOCATED = 0xffffffff;

enum : uint32_t {
    VHD_FIXED = 2,
    VHD_DYNAMIC = 3,
};

/* Footer fields: byte offsets. */
enum {
    VPC_FT_FEATURES = 8,
    VPC_FT_VERSION = 12,
    VPC_FT_DATA_OFFSET = 16,
    VPC_FT_TIMESTAMP = 24,
    VPC_FT_CREATOR_APP = 28,
    VPC_FT_CREATOR_VER = 32,
    VPC_FT_CREATOR_OS = 36,
    VPC_FT_ORIG_SIZE = 40,
    VPC_FT_CURRENT_SIZE = 48,
    VPC_FT_CYLS = 56,
    VPC_FT_HEADS = 58,
    VPC_FT_SECS_PER_CYL = 59,
    VPC_FT_TYPE = 60,
    VPC_FT_CHECKSUM = 64,
    VPC_FT_UUID = 68,
};

/* Dynamic-disk header fields. */
enum {
    VPC_DH_DATA_OFFSET = 8,
    VPC_DH_TABLE_OFFSET = 16,
    VPC_DH_VERSION = 24,
    VPC_DH_MAX_TABLE_ENTRIES = 28,
    VPC_DH_BLOCK_SIZE = 32,
    VPC_DH_CHECKSUM = 36,
};

/* Where a new dynamic disk's table goes, and the block size it uses. */
static constexpr uint64_t VPC_CREATE_TABLE_OFFSET = 3 * 512;
static constexpr uint32_t VPC_CREATE_BLOCK_SIZE = 2 * 1024 * 1024;
/* Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC, the format's epoch. */
static constexpr int64_t VPC_TIMESTAMP_BASE = 946684800;
static constexpr uint64_t VPC_CHS_63_SECTORS = 65535ULL * 16 * 63;
static constexpr uint32_t VPC_MAX_TABLE_ENTRIES = 0x1fffffff;

typedef struct BDRVVPCState {
    CoMutex lock;
    uint8_t footer_buf[VPC_FOOTER_SIZE];
    uint64_t free_data_block_offset;
    int max_table_entries;
    uint32_t *pagetable;
    uint64_t bat_offset;
    uint64_t last_bitmap_offset;
    uint32_t block_size;
    uint32_t bitmap_size;
    bool force_use_chs;
    bool force_use_sz;
    Error *migration_blocker;
} BDRVVPCState;

static BDRVVPCState *vpc_state(BlockDriverState *bs)
{
    return static_cast<BDRVVPCState *>(bs->opaque);
}

static uint16_t vpc_be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t vpc_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint64_t vpc_be64(const uint8_t *p)
{
    return (uint64_t)vpc_be32(p) << 32 | vpc_be32(p + 4);
}

static void vpc_st_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void vpc_st_be32(uint8_t *p, uint32_t v)
{
    vpc_st_be16(p, (uint16_t)(v >> 16));
    vpc_st_be16(p + 2, (uint16_t)v);
}

static void vpc_st_be64(uint8_t *p, uint64_t v)
{
    vpc_st_be32(p, (uint32_t)(v >> 32));
    vpc_st_be32(p + 4, (uint32_t)v);
}

/* The one's complement of the byte sum; the caller zeroes the checksum field first. */
static uint32_t vpc_checksum(const uint8_t *buf, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        sum += buf[i];
    }
    return ~sum;
}

/* Whether the stored checksum of the structure at buf, at byte field, is right. */
static bool vpc_checksum_ok(const uint8_t *buf, size_t size, size_t field)
{
    uint8_t copy[VPC_HEADER_SIZE];
    assert(size <= sizeof(copy));
    memcpy(copy, buf, size);
    memset(copy + field, 0, 4);
    return vpc_checksum(copy, size) == vpc_be32(buf + field);
}

static bool vpc_is_dynamic(BDRVVPCState *s)
{
    return vpc_be32(s->footer_buf + VPC_FT_TYPE) != VHD_FIXED;
}

/* Holds a coroutine mutex for a scope; unlock() lets go early (and relock() takes it again). */
class VpcLockGuard {
public:
    explicit VpcLockGuard(CoMutex *m) : m_(m) { yova_co_mutex_lock(m_); }
    ~VpcLockGuard()
    {
        if (held_) {
            yova_co_mutex_unlock(m_);
        }
    }
    VpcLockGuard(const VpcLockGuard &) = delete;
    VpcLockGuard &operator=(const VpcLockGuard &) = delete;

    void unlock()
    {
        held_ = false;
        yova_co_mutex_unlock(m_);
    }
    void relock()
    {
        yova_co_mutex_lock(m_);
        held_ = true;
    }

private:
    CoMutex *m_;
    bool held_ = true;
};

/* ---- Option lists ---- */

static const YovaOptDesc vpc_runtime_opts_desc[] = {
    {.name = VPC_OPT_SIZE_CALC,
     .type = YOVA_OPT_STRING,
     .help = VPC_HELP_SIZE_CALC,
     .default_value = nullptr},
    {},
};

static YovaOptsList vpc_runtime_opts = {
    .name = "vpc-runtime-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = vpc_runtime_opts_desc,
};

static const YovaOptDesc vpc_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = VPC_HELP_SIZE,
     .default_value = nullptr},
    {.name = VPC_OPT_SUBFMT,
     .type = YOVA_OPT_STRING,
     .help = VPC_HELP_SUBFORMAT,
     .default_value = nullptr},
    {.name = VPC_OPT_FORCE_SIZE,
     .type = YOVA_OPT_BOOL,
     .help = VPC_HELP_FORCE_SIZE,
     .default_value = nullptr},
    {},
};

static YovaOptsList vpc_create_opts = {
    .name = "vpc-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = vpc_create_opts_desc,
};

struct VpcOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};
struct VpcVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

/* ---- Open ---- */

static int vpc_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size >= VPC_COOKIE_LEN && !memcmp(buf, VPC_FOOTER_COOKIE, VPC_COOKIE_LEN)) {
        return 100;
    }
    return 0;
}

static int vpc_parse_runtime_opts(BDRVVPCState *s, YDict *options, Error **errp)
{
    std::unique_ptr<YovaOpts, VpcOptsDel> opts(
        yova_opts_create(&vpc_runtime_opts, nullptr, false, &error_abort));
    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    const char *mode = yova_opt_get(opts.get(), VPC_OPT_SIZE_CALC);
    if (!mode) {
        return 0;
    }
    if (!strcmp(mode, "current_size")) {
        s->force_use_sz = true;
    } else if (!strcmp(mode, "chs")) {
        s->force_use_chs = true;
    } else {
        error_setg(errp, VPC_ERR_SIZE_CALC, mode);
        return -EINVAL;
    }
    return 0;
}

/*
 * Reads the footer: at offset 0 for a dynamic disk (its copy), else from
 * the last 512 bytes, which must then describe a fixed disk. file_length
 * gets the file's length when it was needed (else -1).
 */
static int vpc_read_footer(BlockDriverState *bs, int64_t *file_length, Error **errp)
{
    BDRVVPCState *s = vpc_state(bs);

    *file_length = -1;
    int ret = bdrv_pread(bs->file, 0, VPC_FOOTER_SIZE, s->footer_buf, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, VPC_ERR_READ_HEADER);
        return ret;
    }
    if (!memcmp(s->footer_buf, VPC_FOOTER_COOKIE, VPC_COOKIE_LEN)) {
        return 0;
    }
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        error_setg(errp, VPC_ERR_FILE_SIZE);
        return (int)len;
    }
    if (len < VPC_FOOTER_SIZE) {
        error_setg(errp, VPC_ERR_FILE_TOO_SMALL);
        return -EINVAL;
    }
    ret = bdrv_pread(bs->file, len - VPC_FOOTER_SIZE, VPC_FOOTER_SIZE, s->footer_buf,
                     BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    if (memcmp(s->footer_buf, VPC_FOOTER_COOKIE, VPC_COOKIE_LEN) ||
        vpc_be32(s->footer_buf + VPC_FT_TYPE) != VHD_FIXED) {
        error_setg(errp, VPC_ERR_INVALID_IMAGE);
        return -EINVAL;
    }
    *file_length = len;
    return 0;
}

/* The disk's size in sectors by the footer and the size rules, or -EFBIG. */
static int64_t vpc_total_sectors(BDRVVPCState *s)
{
    const uint8_t *f = s->footer_buf;
    uint64_t chs =
        (uint64_t)vpc_be16(f + VPC_FT_CYLS) * f[VPC_FT_HEADS] * f[VPC_FT_SECS_PER_CYL];
    /* Only the creators that size their disks by geometry are trusted for it. */
    bool trust_chs = !memcmp(f + VPC_FT_CREATOR_APP, "vpc ", 4) ||
                     !memcmp(f + VPC_FT_CREATOR_APP, "yova", 4) || s->force_use_chs;

    if (!trust_chs || chs == VPC_MAX_CHS_SECTORS || s->force_use_sz) {
        uint64_t sectors = vpc_be64(f + VPC_FT_CURRENT_SIZE) / BDRV_SECTOR_SIZE;
        if (sectors > VPC_MAX_SECTORS) {
            return -EFBIG;
        }
        return (int64_t)sectors;
    }
    return (int64_t)chs;
}

/* Reads the allocation table of the dynamic header hdr and finds the first free byte. */
static int vpc_read_table(BlockDriverState *bs, const uint8_t *hdr, Error **errp)
{
    BDRVVPCState *s = vpc_state(bs);

    s->bat_offset = vpc_be64(hdr + VPC_DH_TABLE_OFFSET);
    uint64_t table_bytes = (uint64_t)s->max_table_entries * 4;
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, VPC_ERR_IMAGE_SIZE);
        return (int)len;
    }
    /*
     * A table that does not fit in the file would put the first free byte
     * past its end anyway; refusing it here spares allocating and reading
     * a table of up to 2 GiB that the header alone claims.
     */
    if (s->bat_offset > (uint64_t)len || table_bytes > (uint64_t)len - s->bat_offset) {
        error_setg(errp, VPC_ERR_TRUNCATED);
        return -EINVAL;
    }
    s->pagetable = static_cast<uint32_t *>(
        yova_try_blockalign(bs->file->bs, table_bytes ? table_bytes : 1));
    if (!s->pagetable) {
        error_setg(errp, VPC_ERR_TABLE_MEMORY);
        return -ENOMEM;
    }
    int ret = bdrv_pread(bs->file, (int64_t)s->bat_offset, (int64_t)table_bytes, s->pagetable,
                         BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, VPC_ERR_READ_TABLE);
        return ret;
    }
    s->free_data_block_offset = ROUND_UP(s->bat_offset + table_bytes, BDRV_SECTOR_SIZE);
    for (int i = 0; i < s->max_table_entries; i++) {
        s->pagetable[i] = vpc_be32(reinterpret_cast<uint8_t *>(&s->pagetable[i]));
        if (s->pagetable[i] != VPC_UNALLOCATED) {
            uint64_t next =
                (uint64_t)s->pagetable[i] * BDRV_SECTOR_SIZE + s->bitmap_size + s->block_size;
            s->free_data_block_offset = MAX(s->free_data_block_offset, next);
        }
    }
    if (s->free_data_block_offset > (uint64_t)len) {
        error_setg(errp, VPC_ERR_TRUNCATED);
        return -EINVAL;
    }
    s->last_bitmap_offset = UINT64_MAX;
    return 0;
}

static int vpc_open_dynamic(BlockDriverState *bs, Error **errp)
{
    BDRVVPCState *s = vpc_state(bs);
    uint8_t hdr[VPC_HEADER_SIZE];

    uint64_t hdr_offset = vpc_be64(s->footer_buf + VPC_FT_DATA_OFFSET);
    int ret = -EINVAL;
    if (hdr_offset <= (uint64_t)(INT64_MAX - VPC_HEADER_SIZE)) {
        ret = bdrv_pread(bs->file, (int64_t)hdr_offset, VPC_HEADER_SIZE, hdr,
                         BdrvRequestFlags(0));
    }
    if (ret < 0) {
        error_setg(errp, VPC_ERR_READ_DYN_HEADER);
        return ret;
    }
    /* Its checksum is not verified: other writers are known to leave it stale. */
    if (memcmp(hdr, VPC_HEADER_COOKIE, VPC_COOKIE_LEN)) {
        error_setg(errp, VPC_ERR_HEADER_MAGIC);
        return -EINVAL;
    }
    s->block_size = vpc_be32(hdr + VPC_DH_BLOCK_SIZE);
    if (!is_power_of_2(s->block_size) || s->block_size < BDRV_SECTOR_SIZE) {
        error_setg(errp, VPC_ERR_BLOCK_SIZE, s->block_size);
        return -EINVAL;
    }
    s->bitmap_size = ROUND_UP(s->block_size / (BDRV_SECTOR_SIZE * 8), BDRV_SECTOR_SIZE);
    uint32_t entries = vpc_be32(hdr + VPC_DH_MAX_TABLE_ENTRIES);
    s->max_table_entries = (int)entries;

    uint64_t disk_bytes = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    if (disk_bytes / s->block_size > 0xffffffffULL) {
        error_setg(errp, VPC_ERR_TOO_MANY_BLOCKS);
        return -EINVAL;
    }
    if ((uint64_t)entries * s->block_size < disk_bytes) {
        error_setg(errp, VPC_ERR_TABLE_TOO_SMALL);
        return -EINVAL;
    }
    if (entries > VPC_MAX_TABLE_ENTRIES) {
        error_setg(errp, VPC_ERR_TABLE_TOO_LARGE, s->max_table_entries);
        return -EINVAL;
    }
    return vpc_read_table(bs, hdr, errp);
}

/* A fixed disk must fit in front of its footer (see the top of the file). */
static int vpc_check_fixed_size(BlockDriverState *bs, int64_t file_length, Error **errp)
{
    uint64_t data = (uint64_t)file_length - VPC_FOOTER_SIZE;
    uint64_t disk = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    if (disk > data) {
        error_setg(errp, VPC_ERR_FIXED_DATA_SHORT, data, disk);
        return -EINVAL;
    }
    return 0;
}

static int vpc_open_image(BlockDriverState *bs, YDict *options, Error **errp)
{
    BDRVVPCState *s = vpc_state(bs);

    int ret = vpc_parse_runtime_opts(s, options, errp);
    if (ret < 0) {
        return ret;
    }
    int64_t file_length;
    ret = vpc_read_footer(bs, &file_length, errp);
    if (ret < 0) {
        return ret;
    }
    if (!vpc_checksum_ok(s->footer_buf, VPC_FOOTER_SIZE, VPC_FT_CHECKSUM)) {
        error_setg(errp, VPC_ERR_CHECKSUM);
        return -EINVAL;
    }
    int64_t sectors = vpc_total_sectors(s);
    if (sectors < 0) {
        return (int)sectors;
    }
    bs->total_sectors = sectors;
    if (vpc_is_dynamic(s)) {
        return vpc_open_dynamic(bs, errp);
    }
    return vpc_check_fixed_size(bs, file_length, errp);
}

static int vpc_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVVPCState *s = vpc_state(bs);

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ret = vpc_open_image(bs, options, errp);
    }
    if (ret < 0) {
        yova_vfree(s->pagetable);
        s->pagetable = nullptr;
        return ret;
    }
    yova_co_mutex_init(&s->lock);
    error_setg(&s->migration_blocker, VPC_MIGRATION_BLOCKER, bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
        yova_vfree(s->pagetable);
        s->pagetable = nullptr;
    }
    return ret;
}

static void vpc_close(BlockDriverState *bs)
{
    BDRVVPCState *s = vpc_state(bs);

    yova_vfree(s->pagetable);
    s->pagetable = nullptr;
    migrate_del_blocker(&s->migration_blocker);
    error_free(s->migration_blocker);
    s->migration_blocker = nullptr;
}

static int vpc_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

/* ---- Lookup and allocation (dynamic disks, `lock` held) ---- */

static constexpr int64_t VPC_NOT_ALLOCATED = -1;
static constexpr int64_t VPC_BITMAP_FAILED = -2;

/* Writes an all-ones bitmap at offset, flushed after it when sync is set. */
static int vpc_write_bitmap(BlockDriverState *bs, uint64_t offset, bool sync = true)
{
    BDRVVPCState *s = vpc_state(bs);
    std::unique_ptr<void, VpcVfree> bitmap(yova_try_blockalign(bs->file->bs, s->bitmap_size));
    if (!bitmap) {
        return -ENOMEM;
    }
    memset(bitmap.get(), 0xff, s->bitmap_size);
    if (!sync) {
        return bdrv_co_pwrite(bs->file, (int64_t)offset, s->bitmap_size, bitmap.get(),
                              BdrvRequestFlags(0));
    }
    return bdrv_co_pwrite_sync(bs->file, (int64_t)offset, s->bitmap_size, bitmap.get(),
                               BdrvRequestFlags(0));
}

/*
 * The file offset of virtual byte offset, VPC_NOT_ALLOCATED, or (for a
 * write, whose errp is required) VPC_BITMAP_FAILED when marking the
 * block's sectors present failed.
 */
static int64_t get_image_offset(BlockDriverState *bs, uint64_t offset, bool write, int *errp)
{
    BDRVVPCState *s = vpc_state(bs);
    uint32_t index = (uint32_t)(offset / s->block_size);
    uint32_t within = (uint32_t)(offset % s->block_size);

    if (index >= (uint32_t)s->max_table_entries || s->pagetable[index] == VPC_UNALLOCATED) {
        return VPC_NOT_ALLOCATED;
    }
    uint64_t bitmap_offset = (uint64_t)s->pagetable[index] * BDRV_SECTOR_SIZE;
    int64_t result = (int64_t)(bitmap_offset + s->bitmap_size + within);

    /* Every sector of a block that is written to is marked present, once per run of writes. */
    if (write && s->last_bitmap_offset != bitmap_offset) {
        assert(errp);
        s->last_bitmap_offset = bitmap_offset;
        int ret = vpc_write_bitmap(bs, bitmap_offset);
        if (ret < 0) {
            *errp = ret;
            return VPC_BITMAP_FAILED;
        }
    }
    return result;
}

/* Writes footer_buf behind the last block; the allocation flushes it with the bitmap. */
static int rewrite_footer(BlockDriverState *bs)
{
    BDRVVPCState *s = vpc_state(bs);
    return bdrv_co_pwrite(bs->file, (int64_t)s->free_data_block_offset, VPC_FOOTER_SIZE,
                          s->footer_buf, BdrvRequestFlags(0));
}

/* Writes table entry index (in host order in pagetable); the next flush makes it stable. */
static int vpc_write_table_entry(BlockDriverState *bs, uint32_t index)
{
    BDRVVPCState *s = vpc_state(bs);
    uint8_t entry[4];
    vpc_st_be32(entry, s->pagetable[index]);
    return bdrv_co_pwrite(bs->file, (int64_t)(s->bat_offset + 4ULL * index), 4, entry,
                          BdrvRequestFlags(0));
}

/* Allocates the block of virtual offset at the end of the image: its data's file offset. */
static int64_t alloc_block(BlockDriverState *bs, int64_t offset)
{
    BDRVVPCState *s = vpc_state(bs);

    if (offset < 0 || offset > bs->total_sectors * (int64_t)BDRV_SECTOR_SIZE) {
        return -EINVAL;
    }
    uint64_t index64 = (uint64_t)offset / s->block_size;
    if (index64 >= (uint64_t)s->max_table_entries) {
        return -EINVAL;
    }
    uint32_t index = (uint32_t)index64;
    assert(s->pagetable[index] == VPC_UNALLOCATED);

    uint64_t old_free = s->free_data_block_offset;
    s->pagetable[index] = (uint32_t)(old_free / BDRV_SECTOR_SIZE);
    int ret = vpc_write_bitmap(bs, old_free, false);
    if (ret >= 0) {
        s->free_data_block_offset += s->block_size + s->bitmap_size;
        ret = rewrite_footer(bs);
    }
    if (ret >= 0) {
        /* The bitmap and footer are stable before the entry can point at them. */
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret >= 0) {
        ret = vpc_write_table_entry(bs, index);
    }
    if (ret < 0) {
        s->free_data_block_offset = old_free;
        s->pagetable[index] = VPC_UNALLOCATED;
        return ret;
    }
    /* Its sectors are all marked present already: later writes into it need not say so again. */
    s->last_bitmap_offset = old_free;
    return get_image_offset(bs, (uint64_t)offset, false, nullptr);
}

/* ---- Requests ---- */

static int vpc_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVVPCState *s = vpc_state(bs);

    if (!vpc_is_dynamic(s)) {
        return bdrv_co_preadv(bs->file, offset, bytes, yiov, BdrvRequestFlags(0));
    }
    VpcLockGuard guard(&s->lock);
    uint64_t done = 0;
    while (bytes > 0) {
        int64_t image_offset = get_image_offset(bs, (uint64_t)offset, false, nullptr);
        int64_t n = MIN(bytes, (int64_t)(s->block_size - (uint64_t)offset % s->block_size));
        if (image_offset == VPC_NOT_ALLOCATED) {
            yova_iovec_memset(yiov, done, 0, (size_t)n);
        } else {
            guard.unlock();
            int ret =
                bdrv_co_preadv_part(bs->file, image_offset, n, yiov, done, BdrvRequestFlags(0));
            guard.relock();
            if (ret < 0) {
                return ret;
            }
        }
        bytes -= n;
        offset += n;
        done += (uint64_t)n;
    }
    return 0;
}

static int vpc_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    BDRVVPCState *s = vpc_state(bs);

    if (!vpc_is_dynamic(s)) {
        return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
    }
    VpcLockGuard guard(&s->lock);
    uint64_t done = 0;
    while (bytes > 0) {
        int err = 0;
        int64_t image_offset = get_image_offset(bs, (uint64_t)offset, true, &err);
        if (image_offset == VPC_BITMAP_FAILED) {
            return err;
        }
        int64_t n = MIN(bytes, (int64_t)(s->block_size - (uint64_t)offset % s->block_size));
        if (image_offset == VPC_NOT_ALLOCATED) {
            image_offset = alloc_block(bs, offset);
            if (image_offset < 0) {
                return (int)image_offset;
            }
        }
        guard.unlock();
        int ret =
            bdrv_co_pwritev_part(bs->file, image_offset, n, yiov, done, BdrvRequestFlags(0));
        guard.relock();
        if (ret < 0) {
            return ret;
        }
        bytes -= n;
        offset += n;
        done += (uint64_t)n;
    }
    return 0;
}

static int vpc_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file)
{
    BDRVVPCState *s = vpc_state(bs);

    if (!vpc_is_dynamic(s)) {
        *pnum = bytes;
        *map = offset;
        *file = bs->file->bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_PROBE_FILE;
    }
    VpcLockGuard guard(&s->lock);
    int64_t image_offset = get_image_offset(bs, (uint64_t)offset, false, nullptr);
    int64_t n = MIN(bytes, (int64_t)(s->block_size - (uint64_t)offset % s->block_size));
    if (image_offset != VPC_NOT_ALLOCATED) {
        *pnum = n;
        *map = image_offset;
        *file = bs->file->bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    /* One zero run over the unallocated blocks that follow. */
    *pnum = 0;
    while (true) {
        *pnum += n;
        offset += n;
        bytes -= n;
        if (bytes == 0 ||
            get_image_offset(bs, (uint64_t)offset, false, nullptr) != VPC_NOT_ALLOCATED) {
            break;
        }
        n = MIN(bytes, (int64_t)s->block_size);
    }
    return BDRV_BLOCK_ZERO;
}

static int vpc_has_zero_init(BlockDriverState *bs)
{
    if (!vpc_is_dynamic(vpc_state(bs))) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 1;
}

static int vpc_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVPCState *s = vpc_state(bs);
    if (vpc_is_dynamic(s)) {
        bdi->cluster_size = (int)s->block_size;
    }
    return 0;
}

/* ---- Geometry and creation ---- */

/* The published CHS geometry of total_sectors (at most the maximal product). */
static void vpc_calculate_geometry(uint64_t total_sectors, uint16_t *cyls, uint8_t *heads,
                                   uint8_t *secs_per_cyl)
{
    uint64_t t = MIN(total_sectors, VPC_MAX_CHS_SECTORS);
    uint32_t cyls_times_heads;
    uint32_t h, spt;

    if (t >= VPC_CHS_63_SECTORS) {
        spt = 255;
        h = 16;
        cyls_times_heads = (uint32_t)(t / spt);
    } else {
        spt = 17;
        cyls_times_heads = (uint32_t)(t / spt);
        h = MAX((cyls_times_heads + 1023) / 1024, 4u);
        if (cyls_times_heads >= h * 1024 || h > 16) {
            spt = 31;
            h = 16;
            cyls_times_heads = (uint32_t)(t / spt);
        }
        if (cyls_times_heads >= h * 1024) {
            spt = 63;
            h = 16;
            cyls_times_heads = (uint32_t)(t / spt);
        }
    }
    *cyls = (uint16_t)(cyls_times_heads / h);
    *heads = (uint8_t)h;
    *secs_per_cyl = (uint8_t)spt;
}

int calculate_rounded_image_size(BlockdevCreateOptionsVpc *opts, uint16_t *out_cyls,
                                 uint8_t *out_heads, uint8_t *out_secs_per_cyl,
                                 int64_t *out_total_sectors, Error **errp)
{
    uint16_t cyls = 0;
    uint8_t heads = 0, secs_per_cyl = 0;

    if (opts->force_size) {
        cyls = 65535;
        heads = 16;
        secs_per_cyl = 255;
    } else {
        uint64_t target = MIN(VPC_MAX_CHS_SECTORS, opts->size / BDRV_SECTOR_SIZE);
        for (uint64_t i = 0; (uint64_t)cyls * heads * secs_per_cyl < target; i++) {
            vpc_calculate_geometry(target + i, &cyls, &heads, &secs_per_cyl);
        }
    }
    uint64_t total;
    if ((uint64_t)cyls * heads * secs_per_cyl == VPC_MAX_CHS_SECTORS) {
        total = opts->size / BDRV_SECTOR_SIZE;
        if (total > VPC_MAX_SECTORS) {
            error_setg(errp, VPC_ERR_DISK_TOO_LARGE);
            return -EFBIG;
        }
    } else {
        total = (uint64_t)cyls * heads * secs_per_cyl;
    }
    *out_total_sectors = (int64_t)total;
    *out_cyls = cyls;
    *out_heads = heads;
    if (out_secs_per_cyl) {
        *out_secs_per_cyl = secs_per_cyl;
    }
    return 0;
}

static int create_dynamic_disk(BlockBackend *blk, const uint8_t *footer, int64_t total_sectors)
{
    uint64_t entries = DIV_ROUND_UP((uint64_t)total_sectors, VPC_CREATE_BLOCK_SIZE / 512);
    uint64_t table_bytes = ROUND_UP(entries * 4, BDRV_SECTOR_SIZE);

    int ret = blk_co_pwrite(blk, 0, VPC_FOOTER_SIZE, footer, BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwrite(blk, (int64_t)(VPC_CREATE_TABLE_OFFSET + table_bytes), VPC_FOOTER_SIZE,
                        footer, BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    uint8_t sector[BDRV_SECTOR_SIZE];
    memset(sector, 0xff, sizeof(sector));
    for (uint64_t off = 0; off < table_bytes; off += BDRV_SECTOR_SIZE) {
        ret = blk_co_pwrite(blk, (int64_t)(VPC_CREATE_TABLE_OFFSET + off), BDRV_SECTOR_SIZE,
                            sector, BdrvRequestFlags(0));
        if (ret < 0) {
            return ret;
        }
    }

    uint8_t hdr[VPC_HEADER_SIZE] = {};
    memcpy(hdr, VPC_HEADER_COOKIE, VPC_COOKIE_LEN);
    vpc_st_be64(hdr + VPC_DH_DATA_OFFSET, UINT64_MAX);
    vpc_st_be64(hdr + VPC_DH_TABLE_OFFSET, VPC_CREATE_TABLE_OFFSET);
    vpc_st_be32(hdr + VPC_DH_VERSION, 0x00010000);
    vpc_st_be32(hdr + VPC_DH_MAX_TABLE_ENTRIES, (uint32_t)entries);
    vpc_st_be32(hdr + VPC_DH_BLOCK_SIZE, VPC_CREATE_BLOCK_SIZE);
    vpc_st_be32(hdr + VPC_DH_CHECKSUM, vpc_checksum(hdr, sizeof(hdr)));
    return blk_co_pwrite(blk, VPC_FOOTER_SIZE, VPC_HEADER_SIZE, hdr, BdrvRequestFlags(0));
}

static int create_fixed_disk(BlockBackend *blk, const uint8_t *footer, int64_t total_size,
                             Error **errp)
{
    int ret = blk_co_truncate(blk, total_size + VPC_FOOTER_SIZE, false, PREALLOC_MODE_OFF,
                              BdrvRequestFlags(0), errp);
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwrite(blk, total_size, VPC_FOOTER_SIZE, footer, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, VPC_ERR_CREATE_FIXED);
    }
    return ret;
}

/* The footer of a new disk. */
static void vpc_build_footer(uint8_t *footer, BlockdevCreateOptionsVpc *opts, uint32_t type,
                             uint16_t cyls, uint8_t heads, uint8_t secs_per_cyl,
                             int64_t total_size)
{
    memset(footer, 0, VPC_FOOTER_SIZE);
    memcpy(footer, VPC_FOOTER_COOKIE, VPC_COOKIE_LEN);
    vpc_st_be32(footer + VPC_FT_FEATURES, 0x00000002);
    vpc_st_be32(footer + VPC_FT_VERSION, 0x00010000);
    vpc_st_be64(footer + VPC_FT_DATA_OFFSET,
                type == VHD_DYNAMIC ? VPC_FOOTER_SIZE : UINT64_MAX);
    int64_t now = yova_host_realtime_ns() / 1000000000 - VPC_TIMESTAMP_BASE;
    vpc_st_be32(footer + VPC_FT_TIMESTAMP, (uint32_t)now);
    /* "yov2" tells that the size, not the geometry, is the disk's. */
    memcpy(footer + VPC_FT_CREATOR_APP, opts->force_size ? "yov2" : "yova", 4);
    vpc_st_be16(footer + VPC_FT_CREATOR_VER, 5);
    vpc_st_be16(footer + VPC_FT_CREATOR_VER + 2, 3);
    memcpy(footer + VPC_FT_CREATOR_OS, "Wi2k", 4);
    vpc_st_be64(footer + VPC_FT_ORIG_SIZE, (uint64_t)total_size);
    vpc_st_be64(footer + VPC_FT_CURRENT_SIZE, (uint64_t)total_size);
    vpc_st_be16(footer + VPC_FT_CYLS, cyls);
    footer[VPC_FT_HEADS] = heads;
    footer[VPC_FT_SECS_PER_CYL] = secs_per_cyl;
    vpc_st_be32(footer + VPC_FT_TYPE, type);
    YovaUUID uuid;
    yova_uuid_generate(&uuid);
    memcpy(footer + VPC_FT_UUID, uuid.data, sizeof(uuid.data));
    vpc_st_be32(footer + VPC_FT_CHECKSUM, vpc_checksum(footer, VPC_FOOTER_SIZE));
}


static int vpc_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_VPC);
    BlockdevCreateOptionsVpc *vpc_opts = &opts->u.vpc;
    uint32_t type =
        vpc_opts->has_subformat && vpc_opts->subformat == BLOCKDEV_VPC_SUBFORMAT_FIXED
            ? VHD_FIXED
            : VHD_DYNAMIC;

    int ret = 0;
    BlkCoPtr blk = image_create_co_open_file(vpc_opts->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    blk_set_allow_write_beyond_eof(blk.get(), true);

    uint16_t cyls;
    uint8_t heads, secs_per_cyl;
    int64_t total_sectors;
    ret = calculate_rounded_image_size(vpc_opts, &cyls, &heads, &secs_per_cyl, &total_sectors,
                                       errp);
    if (ret < 0) {
        return ret;
    }
    int64_t total_size = total_sectors * (int64_t)BDRV_SECTOR_SIZE;
    if (vpc_opts->size != (uint64_t)total_size) {
        error_setg(errp, VPC_ERR_NOT_CHS);
        error_append_hint(errp, VPC_HINT_NOT_CHS, (unsigned long long)total_size);
        return -EINVAL;
    }
    uint8_t footer[VPC_FOOTER_SIZE];
    vpc_build_footer(footer, vpc_opts, type, cyls, heads, secs_per_cyl, total_size);
    if (type == VHD_DYNAMIC) {
        ret = create_dynamic_disk(blk.get(), footer, total_sectors);
        if (ret < 0) {
            error_setg(errp, VPC_ERR_CREATE_DYNAMIC);
        }
        return ret;
    }
    return create_fixed_disk(blk.get(), footer, total_size, errp);
}

struct VpcYDictUnref {
    void operator()(YDict *d) const { ydict_unref(d); }
};
struct VpcCreateOptsFree {
    void operator()(BlockdevCreateOptions *o) const { yapi_free_BlockdevCreateOptions(o); }
};

static int vpc_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts, Error **errp)
{
    static const YDictRename renames[] = {
        {VPC_OPT_FORCE_SIZE, "force-size"},
        {nullptr, nullptr},
    };
    std::unique_ptr<YDict, VpcYDictUnref> dict(
        yova_opts_to_ydict_filtered(opts, nullptr, &vpc_create_opts, true));
    if (!ydict_rename_keys(dict.get(), renames, errp)) {
        return -EINVAL;
    }
    BdrvCoPtr bs;
    int ret;
    std::unique_ptr<BlockdevCreateOptions, VpcCreateOptsFree> create(
        image_create_co_record_from_opts("vpc", filename, opts, dict.get(), &bs, &ret, errp));
    if (!create) {
        return ret;
    }
    BlockdevCreateOptionsVpc *vpc_opts = &create->u.vpc;
    vpc_opts->size = ROUND_UP(vpc_opts->size, BDRV_SECTOR_SIZE);
    if (!vpc_opts->force_size) {
        /* The option list never fails the representability test: it rounds up. */
        uint16_t cyls;
        uint8_t heads;
        int64_t total_sectors;
        ret = calculate_rounded_image_size(vpc_opts, &cyls, &heads, nullptr, &total_sectors,
                                           errp);
        if (ret < 0) {
            return ret;
        }
        vpc_opts->size = (uint64_t)total_sectors * BDRV_SECTOR_SIZE;
    }
    return vpc_co_create(create.get(), errp);
}

static const char *const vpc_strong_runtime_opts[] = {VPC_OPT_SIZE_CALC, nullptr};

BlockDriver bdrv_vpc = {
    .format_name = "vpc",
    .instance_size = sizeof(BDRVVPCState),
    .is_image_format = true,
    .create_opts = &vpc_create_opts,
    .strong_runtime_opts = vpc_strong_runtime_opts,
    .bdrv_reopen_prepare = vpc_reopen_prepare,
    .bdrv_open = vpc_open,
    .bdrv_close = vpc_close,
    .bdrv_co_create = vpc_co_create,
    .bdrv_co_create_opts = vpc_co_create_opts,
    .bdrv_has_zero_init = vpc_has_zero_init,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vpc_probe,
    .bdrv_co_preadv = vpc_co_preadv,
    .bdrv_co_pwritev = vpc_co_pwritev,
    .bdrv_co_block_status = vpc_co_block_status,
    .bdrv_co_get_info = vpc_co_get_info,
};

void bdrv_vpc_init(void)
{
    bdrv_register(&bdrv_vpc);
}
