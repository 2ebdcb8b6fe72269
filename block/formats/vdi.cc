/*
 * The "vdi" format driver (see block/formats/vdi.h).
 *
 * The header and the whole block map live in memory from open to close.
 * bmap_lock guards the map entries and the allocated-block count: reads
 * and writes into allocated blocks share it, an allocation upgrades to
 * the writer. An allocation that pads the guest's data with zeroes keeps
 * the writer lock while the new block goes out, so that no partial write
 * into the same block overlaps the zeroes of the full-block write. One
 * whose piece is the whole block writes nothing but the guest's bytes:
 * any other request into that block overlaps them and may land before or
 * after, as with any two overlapping requests, so it lets the lock go
 * once the entry is set, and allocations of other blocks go out beside it.
 *
 * Durability: an allocation marks the header and the map sector of its
 * entry dirty before its data go out. The allocating request ends by
 * writing the header and its own dirty sectors; flush writes every dirty
 * sector before the file child is flushed. meta_lock serialises those
 * metadata writes, so a flush waits for a sector a request is writing. A
 * sector's mark is taken off just before its write starts and put back if
 * the write fails, so the next flush tries again; an allocation during the
 * write marks it again. Hence a completed flush covers the map of every
 * write that completed before it, even where a request's own metadata
 * write failed.
 *
 * The allocated-block count gives new blocks their data block number. A
 * count at or below an entry already in the map would hand out a data
 * block twice: such images open read-only only. A count above every entry
 * only leaves data blocks unused (and one above the block count could
 * reach the entry values that mean "unallocated"), so the first
 * allocation takes it down to one past the highest entry, and the header
 * that allocation writes carries the corrected count. Until then the
 * header in memory says what the file says, for the check.
 */
#include "block/formats/vdi.h"

#include <errno.h>
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "block/formats/vdi-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/async/coroutine.h"
#include "util/bitmap.h"
#include "util/emulator.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/uuid.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

static constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
static constexpr uint32_t VDI_HEADER_SIZE = 0x180;
static constexpr uint32_t VDI_TYPE_DYNAMIC = 1;
static constexpr uint32_t VDI_TYPE_STATIC = 2;
static constexpr uint32_t VDI_UNALLOCATED = 0xffffffff;
static constexpr uint32_t VDI_DISCARDED = 0xfffffffe;
static constexpr uint32_t VDI_SECTOR_SIZE = 512;
static constexpr uint32_t VDI_BLOCK_SIZE = 1024 * 1024;
static constexpr uint32_t VDI_BLOCKS_MAX = 0x1fffff80;
static constexpr uint64_t VDI_DISK_SIZE_MAX = (uint64_t)VDI_BLOCKS_MAX * VDI_BLOCK_SIZE;
/* Map entries per 512-byte map sector. */
static constexpr uint32_t VDI_ENTRIES_PER_SECTOR = VDI_SECTOR_SIZE / sizeof(uint32_t);
static constexpr char VDI_TEXT[] = "<<< YOVA VM Virtual Disk Image >>>\n";

static bool vdi_is_allocated(uint32_t entry)
{
    return entry < VDI_DISCARDED;
}

typedef struct VdiHeader {
    char text[64];
    uint32_t signature;
    uint32_t version;
    uint32_t header_size;
    uint32_t image_type;
    uint8_t unused1[260];
    uint32_t offset_bmap;
    uint32_t offset_data;
    uint8_t unused2[12];
    uint32_t sector_size;
    uint32_t unused3;
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t unused4;
    uint32_t blocks_in_image;
    uint32_t blocks_allocated;
    YovaUUID uuid_image;
    YovaUUID uuid_last_snap;
    YovaUUID uuid_link;
    YovaUUID uuid_parent;
    uint8_t unused5[56];
} VdiHeader;

static_assert(sizeof(VdiHeader) == 512);
static_assert(offsetof(VdiHeader, offset_bmap) == 340);
static_assert(offsetof(VdiHeader, disk_size) == 368);
static_assert(offsetof(VdiHeader, blocks_in_image) == 384);
static_assert(offsetof(VdiHeader, uuid_image) == 392);
static_assert(offsetof(VdiHeader, uuid_parent) == 440);

typedef struct BDRVVdiState {
    uint32_t *bmap; /* little-endian as on disk, whole sectors */
    uint32_t block_size;
    uint32_t bmap_sector;
    VdiHeader header; /* host order */
    CoRwlock bmap_lock;
    Error *migration_blocker;
    /* Metadata not yet on disk (see the top of the file); meta_lock orders its writes. */
    CoMutex meta_lock;
    bool header_dirty;
    uint64_t *dirty_sectors; /* one bit per map sector */
    uint32_t bmap_sectors;
    /* Why the node may not become writable (0: it may), with its two numbers. */
    uint32_t write_refusal[3];
    /* One past the highest data block in the map, while the header's count lies above it. */
    bool count_too_high;
    uint32_t count_in_use;
} BDRVVdiState;

enum { VDI_WRITE_OK, VDI_WRITE_COUNT_ABOVE_BLOCKS, VDI_WRITE_ENTRY_ABOVE_COUNT };

static BDRVVdiState *vdi_state(BlockDriverState *bs)
{
    return static_cast<BDRVVdiState *>(bs->opaque);
}

/* ---- Header and map order ---- */

/* Converts between host order and file order; the conversion is its own inverse. */
static void vdi_header_swap(VdiHeader *h)
{
    h->signature = GUINT32_FROM_LE(h->signature);
    h->version = GUINT32_FROM_LE(h->version);
    h->header_size = GUINT32_FROM_LE(h->header_size);
    h->image_type = GUINT32_FROM_LE(h->image_type);
    h->offset_bmap = GUINT32_FROM_LE(h->offset_bmap);
    h->offset_data = GUINT32_FROM_LE(h->offset_data);
    h->sector_size = GUINT32_FROM_LE(h->sector_size);
    h->disk_size = GUINT64_FROM_LE(h->disk_size);
    h->block_size = GUINT32_FROM_LE(h->block_size);
    h->blocks_in_image = GUINT32_FROM_LE(h->blocks_in_image);
    h->blocks_allocated = GUINT32_FROM_LE(h->blocks_allocated);
    h->uuid_image = yova_uuid_bswap(h->uuid_image);
    h->uuid_last_snap = yova_uuid_bswap(h->uuid_last_snap);
    h->uuid_link = yova_uuid_bswap(h->uuid_link);
    h->uuid_parent = yova_uuid_bswap(h->uuid_parent);
}

static uint32_t vdi_entry(const BDRVVdiState *s, uint32_t block)
{
    return GUINT32_FROM_LE(s->bmap[block]);
}

static uint64_t vdi_bmap_bytes(uint32_t blocks)
{
    return ROUND_UP((uint64_t)blocks * sizeof(uint32_t), VDI_SECTOR_SIZE);
}

static int64_t vdi_data_position(const BDRVVdiState *s, uint32_t entry, uint32_t in_block)
{
    return (int64_t)s->header.offset_data + (int64_t)entry * s->block_size + in_block;
}

/* ---- Probe and open ---- */

static int vdi_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(VdiHeader)) {
        return 0;
    }
    uint32_t signature;
    memcpy(&signature, buf + offsetof(VdiHeader, signature), sizeof(signature));
    return GUINT32_FROM_LE(signature) == VDI_SIGNATURE ? 100 : 0;
}

/* The header checks, in their order; the header is in host order. */
static int vdi_check_header(VdiHeader *h, Error **errp)
{
    if (h->disk_size > VDI_DISK_SIZE_MAX) {
        error_setg(errp, VDI_ERR_SIZE, (unsigned long)h->disk_size,
                   (unsigned long)VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    h->disk_size = ROUND_UP(h->disk_size, (uint64_t)VDI_SECTOR_SIZE);
    if (h->signature != VDI_SIGNATURE) {
        error_setg(errp, VDI_ERR_SIGNATURE, h->signature);
        return -EINVAL;
    }
    if (h->version != VDI_VERSION_1_1) {
        error_setg(errp, VDI_ERR_VERSION, h->version >> 16, h->version & 0xffff);
        return -ENOTSUP;
    }
    if (h->offset_bmap % VDI_SECTOR_SIZE) {
        error_setg(errp, VDI_ERR_BMAP_ALIGN, h->offset_bmap);
        return -ENOTSUP;
    }
    if (h->offset_data % VDI_SECTOR_SIZE) {
        error_setg(errp, VDI_ERR_DATA_ALIGN, h->offset_data);
        return -ENOTSUP;
    }
    if (h->sector_size != VDI_SECTOR_SIZE) {
        error_setg(errp, VDI_ERR_SECTOR_SIZE, h->sector_size,
                   (unsigned long long)VDI_SECTOR_SIZE);
        return -ENOTSUP;
    }
    if (h->block_size != VDI_BLOCK_SIZE) {
        error_setg(errp, VDI_ERR_BLOCK_SIZE, h->block_size, VDI_BLOCK_SIZE);
        return -ENOTSUP;
    }
    uint64_t room = (uint64_t)h->blocks_in_image * h->block_size;
    if (h->disk_size > room) {
        error_setg(errp, VDI_ERR_DISK_SIZE, (unsigned long)h->disk_size, (unsigned long)room);
        return -ENOTSUP;
    }
    if (!yova_uuid_is_null(&h->uuid_link)) {
        error_setg(errp, VDI_ERR_LINK_UUID);
        return -ENOTSUP;
    }
    if (!yova_uuid_is_null(&h->uuid_parent)) {
        error_setg(errp, VDI_ERR_PARENT_UUID);
        return -ENOTSUP;
    }
    if (h->blocks_in_image > VDI_BLOCKS_MAX) {
        error_setg(errp, VDI_ERR_TOO_MANY_BLOCKS, h->blocks_in_image, VDI_BLOCKS_MAX);
        return -ENOTSUP;
    }
    return 0;
}

/*
 * Finds what would make allocation hand out a data block twice, or a
 * number past the block count; notes a count that is only too high.
 */
static void vdi_check_allocated_count(BDRVVdiState *s)
{
    uint32_t count = s->header.blocks_allocated;
    uint32_t blocks = s->header.blocks_in_image;
    uint32_t in_use = 0;

    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t e = vdi_entry(s, b);
        if (!vdi_is_allocated(e)) {
            continue;
        }
        if (e >= count) {
            s->write_refusal[0] = VDI_WRITE_ENTRY_ABOVE_COUNT;
            s->write_refusal[1] = e;
            s->write_refusal[2] = count;
            return;
        }
        in_use = MAX(in_use, e + 1);
    }
    /* A map that uses data blocks past the block count is broken, not its count. */
    if (in_use > blocks) {
        s->write_refusal[0] = VDI_WRITE_COUNT_ABOVE_BLOCKS;
        s->write_refusal[1] = count;
        s->write_refusal[2] = blocks;
        return;
    }
    s->count_too_high = count > in_use;
    s->count_in_use = in_use;
}

/* 0 when the node may be written, else -EINVAL with the reason. */
static int vdi_may_write(BDRVVdiState *s, Error **errp)
{
    switch (s->write_refusal[0]) {
    case VDI_WRITE_COUNT_ABOVE_BLOCKS:
        error_setg(errp, VDI_ERR_COUNT_ABOVE_BLOCKS, s->write_refusal[1], s->write_refusal[2]);
        return -EINVAL;
    case VDI_WRITE_ENTRY_ABOVE_COUNT:
        error_setg(errp, VDI_ERR_ENTRY_ABOVE_COUNT, s->write_refusal[1], s->write_refusal[2]);
        return -EINVAL;
    default:
        return 0;
    }
}

static void vdi_free_state(BDRVVdiState *s)
{
    yova_vfree(s->bmap);
    s->bmap = nullptr;
    g_free(s->dirty_sectors);
    s->dirty_sectors = nullptr;
}

/*
 * Reads the map whole into s; the header is checked already. The map of a
 * real image lies inside its file, which bounds what a header can make
 * the open allocate.
 */
static int vdi_read_bmap(BlockDriverState *bs, BDRVVdiState *s, Error **errp)
{
    uint64_t bytes = vdi_bmap_bytes(s->header.blocks_in_image);
    int64_t file_length = bdrv_getlength(bs->file->bs);

    if (file_length < 0) {
        error_setg_errno(errp, (int)-file_length, VDI_ERR_FILE_LENGTH);
        return (int)file_length;
    }
    if ((uint64_t)s->header.offset_bmap + bytes > (uint64_t)file_length) {
        error_setg(errp, VDI_ERR_BMAP_PAST_EOF, s->header.offset_bmap, bytes, file_length);
        return -EINVAL;
    }

    s->bmap_sectors = (uint32_t)(bytes / VDI_SECTOR_SIZE);
    s->dirty_sectors = g_new0(uint64_t, s->bmap_sectors / 64 + 1);
    s->bmap = static_cast<uint32_t *>(yova_try_blockalign(bs->file->bs, bytes ? bytes : 1));
    if (!s->bmap) {
        return -ENOMEM;
    }
    if (bytes == 0) {
        return 0;
    }
    return bdrv_pread(bs->file, s->header.offset_bmap, (int64_t)bytes, s->bmap,
                      BdrvRequestFlags(0));
}

static int vdi_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVVdiState *s = vdi_state(bs);

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    ret = bdrv_pread(bs->file, 0, sizeof(s->header), &s->header, BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    vdi_header_swap(&s->header);
    ret = vdi_check_header(&s->header, errp);
    if (ret < 0) {
        return ret;
    }
    bs->total_sectors = (int64_t)(s->header.disk_size / BDRV_SECTOR_SIZE);
    s->block_size = s->header.block_size;
    s->bmap_sector = s->header.offset_bmap / VDI_SECTOR_SIZE;

    ret = vdi_read_bmap(bs, s, errp);
    if (ret < 0) {
        vdi_free_state(s);
        return ret;
    }
    vdi_check_allocated_count(s);
    if (flags & BDRV_O_RDWR) {
        ret = vdi_may_write(s, errp);
        if (ret < 0) {
            vdi_free_state(s);
            return ret;
        }
    }
    error_setg(&s->migration_blocker, VDI_BLOCKER, bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        vdi_free_state(s);
        return ret;
    }
    yova_co_rwlock_init(&s->bmap_lock);
    yova_co_mutex_init(&s->meta_lock);
    return 0;
}

static void vdi_close(BlockDriverState *bs)
{
    BDRVVdiState *s = vdi_state(bs);

    vdi_free_state(s);
    migrate_del_blocker(&s->migration_blocker);
    error_free(s->migration_blocker);
    s->migration_blocker = nullptr;
}

static int vdi_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    if ((state->flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_RDWR)) {
        return vdi_may_write(vdi_state(bs), errp);
    }
    return 0;
}

/* ---- Metadata writes ---- */

/* Writes the header if dirty; with meta_lock held. */
static int vdi_co_write_header(BlockDriverState *bs, BDRVVdiState *s)
{
    if (!s->header_dirty) {
        return 0;
    }
    s->header_dirty = false;
    VdiHeader h = s->header;
    vdi_header_swap(&h);
    int ret = bdrv_co_pwrite(bs->file, 0, sizeof(h), &h, BdrvRequestFlags(0));
    if (ret < 0) {
        s->header_dirty = true;
    }
    return ret;
}

/* Writes the dirty map sectors from first to last; with meta_lock held. */
static int vdi_co_write_sectors(BlockDriverState *bs, BDRVVdiState *s, uint32_t first,
                                uint32_t last)
{
    for (uint64_t i = find_next_bit(s->dirty_sectors, last + 1, first); i <= last;
         i = find_next_bit(s->dirty_sectors, last + 1, i + 1)) {
        bitmap_clear(s->dirty_sectors, (int64_t)i, 1);
        int ret = bdrv_co_pwrite(
            bs->file, ((int64_t)s->bmap_sector + (int64_t)i) * VDI_SECTOR_SIZE, VDI_SECTOR_SIZE,
            s->bmap + i * VDI_ENTRIES_PER_SECTOR, BdrvRequestFlags(0));
        if (ret < 0) {
            bitmap_set(s->dirty_sectors, (int64_t)i, 1);
            return ret;
        }
    }
    return 0;
}

/* The header, then the dirty map sectors from first to last. */
static int vdi_co_write_metadata(BlockDriverState *bs, uint32_t first, uint32_t last)
{
    BDRVVdiState *s = vdi_state(bs);
    yova_co_mutex_lock(&s->meta_lock);
    int ret = vdi_co_write_header(bs, s);
    if (ret == 0) {
        ret = vdi_co_write_sectors(bs, s, first, last);
    }
    yova_co_mutex_unlock(&s->meta_lock);
    return ret;
}

/* Called by the I/O path before it flushes the file child. */
static int vdi_co_flush_to_os(BlockDriverState *bs)
{
    BDRVVdiState *s = vdi_state(bs);
    if (!s->bmap_sectors) {
        return 0;
    }
    return vdi_co_write_metadata(bs, 0, s->bmap_sectors - 1);
}

/* ---- Requests ---- */

static int vdi_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVVdiState *s = vdi_state(bs);
    YOVAIOVector local;
    uint64_t done = 0;
    int ret = 0;

    yova_iovec_init(&local, yiov->niov);
    while (ret >= 0 && bytes > 0) {
        uint32_t block = (uint32_t)(offset / s->block_size);
        uint32_t in_block = (uint32_t)(offset % s->block_size);
        uint32_t n = (uint32_t)MIN((uint64_t)bytes, (uint64_t)(s->block_size - in_block));

        yova_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = vdi_entry(s, block);
        yova_co_rwlock_unlock(&s->bmap_lock);

        if (!vdi_is_allocated(entry)) {
            yova_iovec_memset(yiov, done, 0, n);
        } else {
            yova_iovec_reset(&local);
            yova_iovec_concat(&local, yiov, done, n);
            ret = bdrv_co_preadv(bs->file, vdi_data_position(s, entry, in_block), n, &local,
                                 BdrvRequestFlags(0));
        }
        offset += n;
        bytes -= n;
        done += n;
    }
    yova_iovec_destroy(&local);
    return ret < 0 ? ret : 0;
}

struct VdiVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

/* The blocks a write request allocated, for its trailing metadata write. */
struct VdiAllocation {
    std::unique_ptr<void, VdiVfree> block;
    uint32_t first = VDI_UNALLOCATED;
    uint32_t last = 0;
};

/*
 * Allocates block (under the writer lock taken from the reader) and writes
 * the piece inside a whole block of zeroes; 1 when another request
 * allocated it meanwhile, with the lock back to reader. A piece that is
 * the whole block goes out from the guest's buffers through local.
 */
static int vdi_co_allocate(BlockDriverState *bs, BDRVVdiState *s, uint32_t block,
                           uint32_t in_block, uint32_t n, YOVAIOVector *yiov, uint64_t done,
                           YOVAIOVector *local, VdiAllocation *a)
{
    yova_co_rwlock_upgrade(&s->bmap_lock);
    if (vdi_is_allocated(vdi_entry(s, block))) {
        yova_co_rwlock_downgrade(&s->bmap_lock);
        return 1;
    }
    bool whole = n == s->block_size;
    if (!whole && !a->block) {
        a->block.reset(yova_try_blockalign(bs->file->bs, s->block_size));
        if (!a->block) {
            yova_co_rwlock_unlock(&s->bmap_lock);
            return -ENOMEM;
        }
    }
    if (s->count_too_high) {
        s->header.blocks_allocated = s->count_in_use;
        s->count_too_high = false;
    }
    uint32_t entry = s->header.blocks_allocated++;
    s->bmap[block] = GUINT32_TO_LE(entry);
    s->header_dirty = true;
    bitmap_set(s->dirty_sectors, block / VDI_ENTRIES_PER_SECTOR, 1);
    a->first = MIN(a->first, block);
    a->last = MAX(a->last, block);

    int64_t at = vdi_data_position(s, entry, 0);
    int ret;
    if (whole) {
        yova_co_rwlock_unlock(&s->bmap_lock);
        yova_iovec_reset(local);
        yova_iovec_concat(local, yiov, done, n);
        ret = bdrv_co_pwritev(bs->file, at, n, local, BdrvRequestFlags(0));
    } else {
        uint8_t *buf = static_cast<uint8_t *>(a->block.get());
        memset(buf, 0, in_block);
        yova_iovec_to_buf(yiov, done, buf + in_block, n);
        memset(buf + in_block + n, 0, s->block_size - in_block - n);
        ret = bdrv_co_pwrite(bs->file, at, s->block_size, buf, BdrvRequestFlags(0));
        yova_co_rwlock_unlock(&s->bmap_lock);
    }
    return ret < 0 ? ret : 0;
}

static int vdi_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVVdiState *s = vdi_state(bs);
    VdiAllocation alloc;
    YOVAIOVector local;
    uint64_t done = 0;
    int ret = 0;

    yova_iovec_init(&local, yiov->niov);
    while (ret >= 0 && bytes > 0) {
        uint32_t block = (uint32_t)(offset / s->block_size);
        uint32_t in_block = (uint32_t)(offset % s->block_size);
        uint32_t n = (uint32_t)MIN((uint64_t)bytes, (uint64_t)(s->block_size - in_block));

        yova_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = vdi_entry(s, block);
        ret = 1;
        if (!vdi_is_allocated(entry)) {
            ret = vdi_co_allocate(bs, s, block, in_block, n, yiov, done, &local, &alloc);
            entry = vdi_entry(s, block);
        }
        if (ret == 1) {
            yova_co_rwlock_unlock(&s->bmap_lock);
            yova_iovec_reset(&local);
            yova_iovec_concat(&local, yiov, done, n);
            ret = bdrv_co_pwritev(bs->file, vdi_data_position(s, entry, in_block), n, &local,
                                  BdrvRequestFlags(0));
        }
        offset += n;
        bytes -= n;
        done += n;
    }
    yova_iovec_destroy(&local);
    if (ret < 0) {
        return ret;
    }
    if (alloc.first == VDI_UNALLOCATED) {
        return 0;
    }
    return vdi_co_write_metadata(bs, alloc.first / VDI_ENTRIES_PER_SECTOR,
                                 alloc.last / VDI_ENTRIES_PER_SECTOR);
}

static int vdi_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file)
{
    BDRVVdiState *s = vdi_state(bs);
    uint32_t block = (uint32_t)(offset / s->block_size);
    uint32_t in_block = (uint32_t)(offset % s->block_size);
    uint32_t entry = vdi_entry(s, block);

    *pnum = MIN((int64_t)(s->block_size - in_block), bytes);
    if (!vdi_is_allocated(entry)) {
        return BDRV_BLOCK_ZERO;
    }
    *map = vdi_data_position(s, entry, in_block);
    *file = bs->file->bs;
    int ret = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    if (s->header.image_type == VDI_TYPE_STATIC) {
        ret |= BDRV_BLOCK_PROBE_FILE;
    }
    return ret;
}

/* ---- Check and information ---- */

static int vdi_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVVdiState *s = vdi_state(bs);
    uint32_t blocks = s->header.blocks_in_image;

    if (fix) {
        return -ENOTSUP;
    }
    /* The virtual block that uses each data block, for the duplicate line. */
    g_autofree uint32_t *owner = g_try_new(uint32_t, blocks ? blocks : 1);
    if (!owner && blocks) {
        res->check_errors++;
        return -ENOMEM;
    }
    memset(owner, 0xff, (size_t)blocks * sizeof(uint32_t));
    uint32_t count = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t e = vdi_entry(s, b);
        if (!vdi_is_allocated(e)) {
            continue;
        }
        if (e >= blocks) {
            fprintf(stderr, VDI_CHECK_TOO_LARGE, b, e);
            res->corruptions++;
            continue;
        }
        count++;
        if (owner[e] != VDI_UNALLOCATED) {
            fprintf(stderr, VDI_CHECK_DUPLICATE, b, owner[e]);
            res->corruptions++;
        } else {
            owner[e] = b;
        }
    }
    if (count != s->header.blocks_allocated) {
        fprintf(stderr, VDI_CHECK_MISMATCH, count, s->header.blocks_allocated);
        res->corruptions++;
    }
    return 0;
}

static int vdi_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = (int)vdi_state(bs)->block_size;
    bdi->vm_state_offset = 0;
    return 0;
}

static int vdi_has_zero_init(BlockDriverState *bs)
{
    if (vdi_state(bs)->header.image_type == VDI_TYPE_STATIC) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 1;
}

static int vdi_make_empty(BlockDriverState *)
{
    return 0;
}

/* ---- Creation ---- */

static const YovaOptDesc vdi_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = VDI_HELP_SIZE,
     .default_value = nullptr},
    {.name = BLOCK_OPT_STATIC,
     .type = YOVA_OPT_BOOL,
     .help = VDI_HELP_STATIC,
     .default_value = "off"},
    {},
};

static YovaOptsList vdi_create_opts = {
    .name = "vdi-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = vdi_create_opts_desc,
};


/* A new header of the layout in host order. */
static VdiHeader vdi_new_header(uint64_t size, uint32_t blocks, uint32_t type)
{
    VdiHeader h = {};
    memcpy(h.text, VDI_TEXT, sizeof(VDI_TEXT) - 1);
    h.signature = VDI_SIGNATURE;
    h.version = VDI_VERSION_1_1;
    h.header_size = VDI_HEADER_SIZE;
    h.image_type = type;
    h.offset_bmap = VDI_SECTOR_SIZE;
    h.offset_data = (uint32_t)(VDI_SECTOR_SIZE + vdi_bmap_bytes(blocks));
    h.sector_size = VDI_SECTOR_SIZE;
    h.disk_size = size;
    h.block_size = VDI_BLOCK_SIZE;
    h.blocks_in_image = blocks;
    h.blocks_allocated = type == VDI_TYPE_STATIC ? blocks : 0;
    yova_uuid_generate(&h.uuid_image);
    yova_uuid_generate(&h.uuid_last_snap);
    return h;
}

/* Writes the header and the map of a new image onto blk. */
static int vdi_co_write_new_image(BlockBackend *blk, const VdiHeader *host, Error **errp)
{
    VdiHeader h = *host;
    vdi_header_swap(&h);
    int ret = blk_co_pwrite(blk, 0, sizeof(h), &h, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, VDI_ERR_WRITE_HEADER);
        return ret;
    }
    uint32_t blocks = host->blocks_in_image;
    uint64_t bytes = vdi_bmap_bytes(blocks);
    if (bytes == 0) {
        return 0;
    }
    g_autofree uint32_t *bmap = static_cast<uint32_t *>(g_try_malloc0(bytes));
    if (!bmap) {
        error_setg(errp, VDI_ERR_ALLOC_BMAP);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < blocks; i++) {
        bmap[i] = GUINT32_TO_LE(host->image_type == VDI_TYPE_STATIC ? i : VDI_UNALLOCATED);
    }
    ret = blk_co_pwrite(blk, host->offset_bmap, (int64_t)bytes, bmap, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, VDI_ERR_WRITE_BMAP);
    }
    return ret;
}

int vdi_co_do_create(BlockdevCreateOptions *create_options, size_t block_size, Error **errp)
{
    assert(create_options->driver == BLOCKDEV_DRIVER_VDI);
    BlockdevCreateOptionsVdi *vdi = &create_options->u.vdi;
    PreallocMode prealloc = vdi->has_preallocation ? vdi->preallocation : PREALLOC_MODE_OFF;
    uint32_t type;

    if (prealloc == PREALLOC_MODE_OFF) {
        type = VDI_TYPE_DYNAMIC;
    } else if (prealloc == PREALLOC_MODE_METADATA) {
        type = VDI_TYPE_STATIC;
    } else {
        error_setg(errp, VDI_ERR_PREALLOC);
        return -EINVAL;
    }
    if (block_size != VDI_BLOCK_SIZE) {
        error_setg(errp, VDI_ERR_CLUSTER_SIZE);
        return -ENOTSUP;
    }
    if (vdi->size > VDI_DISK_SIZE_MAX) {
        error_setg(errp, VDI_ERR_SIZE, (unsigned long)vdi->size,
                   (unsigned long)VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    int ret = 0;
    BlkCoPtr blk = image_create_co_open_file(vdi->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    blk_set_allow_write_beyond_eof(blk.get(), true);

    uint32_t blocks = (uint32_t)DIV_ROUND_UP(vdi->size, (uint64_t)VDI_BLOCK_SIZE);
    VdiHeader h = vdi_new_header(vdi->size, blocks, type);
    ret = vdi_co_write_new_image(blk.get(), &h, errp);
    if (ret < 0 || type != VDI_TYPE_STATIC) {
        return ret;
    }
    Error *local_err = nullptr;
    ret = blk_co_truncate(blk.get(), (int64_t)h.offset_data + (int64_t)blocks * VDI_BLOCK_SIZE,
                          false, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &local_err);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "%s: ", VDI_ERR_STATIC_ALLOC);
    }
    return ret;
}

static int vdi_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    return vdi_co_do_create(create_options, VDI_BLOCK_SIZE, errp);
}

struct VdiYDictUnref {
    void operator()(YDict *d) const { ydict_unref(d); }
};
struct VdiCreateOptsFree {
    void operator()(BlockdevCreateOptions *o) const { yapi_free_BlockdevCreateOptions(o); }
};

static int vdi_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts, Error **errp)
{
    /*
     * The host file's "preallocation" arrives in this list too: a mode the
     * format refuses is refused here as well, before any file is made.
     */
    const char *prealloc = yova_opt_get(opts, BLOCK_OPT_PREALLOC);
    int mode = prealloc
                   ? yapi_enum_parse(&PreallocMode_lookup, prealloc, PREALLOC_MODE_OFF, nullptr)
                   : PREALLOC_MODE_OFF;
    if (mode != PREALLOC_MODE_OFF && mode != PREALLOC_MODE_METADATA) {
        error_setg(errp, VDI_ERR_PREALLOC);
        return -EINVAL;
    }
    bool is_static = yova_opt_get_bool_del(opts, BLOCK_OPT_STATIC, false);
    std::unique_ptr<YDict, VdiYDictUnref> dict(
        yova_opts_to_ydict_filtered(opts, nullptr, &vdi_create_opts, true));

    if (is_static) {
        ydict_put_str(dict.get(), "preallocation", "metadata");
    }
    BdrvCoPtr bs;
    int ret;
    std::unique_ptr<BlockdevCreateOptions, VdiCreateOptsFree> create(
        image_create_co_record_from_opts("vdi", filename, opts, dict.get(), &bs, &ret, errp));
    if (!create) {
        return ret;
    }
    assert(create->driver == BLOCKDEV_DRIVER_VDI);
    create->u.vdi.size = ROUND_UP(create->u.vdi.size, (uint64_t)BDRV_SECTOR_SIZE);
    return vdi_co_do_create(create.get(), VDI_BLOCK_SIZE, errp);
}

BlockDriver bdrv_vdi = {
    .format_name = "vdi",
    .instance_size = sizeof(BDRVVdiState),
    .is_image_format = true,
    .create_opts = &vdi_create_opts,
    .bdrv_reopen_prepare = vdi_reopen_prepare,
    .bdrv_open = vdi_open,
    .bdrv_close = vdi_close,
    .bdrv_co_create = vdi_co_create,
    .bdrv_co_create_opts = vdi_co_create_opts,
    .bdrv_make_empty = vdi_make_empty,
    .bdrv_has_zero_init = vdi_has_zero_init,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vdi_probe,
    .bdrv_co_preadv = vdi_co_preadv,
    .bdrv_co_pwritev = vdi_co_pwritev,
    .bdrv_co_block_status = vdi_co_block_status,
    .bdrv_co_flush_to_os = vdi_co_flush_to_os,
    .bdrv_co_get_info = vdi_co_get_info,
    .bdrv_co_check = vdi_co_check,
};

void bdrv_vdi_init(void)
{
    bdrv_register(&bdrv_vdi);
}
