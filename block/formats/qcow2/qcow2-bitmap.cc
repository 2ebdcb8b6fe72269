/*
 * Persistent dirty bitmaps of qcow2 images: the bitmaps extension, the
 * bitmap directory, one bitmap table per bitmap and its data clusters, and
 * what the driver does with them (loading at open, storing at
 * inactivation, close and read-only reopen, marking them in use again on a
 * read-write reopen, removal, the size estimate, the check's counting).
 *
 * The directory is never cached: every operation reads it again from the
 * image into a Qcow2StoredBitmapList and frees that list at its end.
 *
 * Write order: data clusters and tables are written into fresh clusters,
 * then the directory into fresh clusters, then the header that points to
 * it (flushed), and only then are the old directory and the replaced
 * tables freed; an image is consistent after a crash at any point. A
 * flags-only update rewrites the directory in place: it clears autoclear
 * bit 0 in the header for the time of the rewrite, so a crash in between
 * leaves bitmaps that the next open ignores rather than half-written ones.
 *
 * Locking: everything runs with the image lock held or while the node has
 * no request in flight (open, reopen, inactivation, close, check); flag
 * changes of the in-memory bitmaps go through their own operations, which
 * take the node's dirty-bitmap mutex.
 */
#include <errno.h>
#include <string.h>

#include <bit>
#include <memory>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap-messages.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/macros.h"

static BDRVQcow2State *qcow2_bm_state(BlockDriverState *bs)
{
    return static_cast<BDRVQcow2State *>(bs->opaque);
}

/* ---- Geometry ---- */

static bool can_write(BlockDriverState *bs)
{
    // Both conditions count: an inactive node refuses bitmap writes even if it was opened
    // read-write. Loading, removal and storing ask this before they touch the directory; the
    // read-write reopen makes its own test on the file child instead.
    return (bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE);
}

// The size includes the padding that brings the next entry to a multiple of 8 bytes. With a fixed
// part of 24 bytes, a 5-byte name and no extra data make 29 bytes, so the entry takes 32. Reading,
// writing and the size limits all use this one function, so their sums agree.
static uint32_t calc_dir_entry_size(size_t name_size, size_t extra_data_size)
{
    return ROUND_UP(BME_FIXED_SIZE + extra_data_size + name_size, 8);
}

/* Entries of the table of a bitmap of len bytes: its serialized bits (whole words) in clusters. */
static uint64_t bitmap_table_size(uint64_t cluster_size, uint64_t len, uint64_t granularity)
{
    // For a 1 TiB bitmap with 64 KiB granularity and 64 KiB clusters: 16777216 granules, 262144
    // words of 64 bits, 2097152 bytes, so 32 table entries. Rounding to whole words comes first,
    // as that is how the bits are serialized; load_bitmap_data demands exactly this number.
    uint64_t granules = DIV_ROUND_UP(len, granularity);
    uint64_t serialized = DIV_ROUND_UP(granules, 64) * 8;
    return DIV_ROUND_UP(serialized, cluster_size);
}

// Returns a negative errno if the length cannot be read, so callers must test the sign before they
// cast it to an unsigned type.
static int64_t bitmap_disk_length(BlockDriverState *bs)
{
    return bdrv_getlength(bs);
}

/* ---- Directory entries ---- */

/* An entry's fixed fields in host order. */
struct Qcow2DirEntryFields {
    // Byte offset in the image file of the bitmap table; check_bitmap_dir_entry wants it nonzero
    // and cluster aligned.
    uint64_t table_offset;
    // Counted in table entries of 8 bytes each, not in bytes. Each entry stands for one cluster of
    // serialized bits.
    uint32_t table_size;
    uint32_t flags;
    uint8_t type;
    // Base-2 logarithm of the granularity: 16 stands for 65536 bytes per bit.
    uint8_t granularity_bits;
    // Length of the name that follows the fixed part; the stored name has no terminating zero.
    uint16_t name_size;
    uint32_t extra_data_size;
};

// Reads the big-endian fields at fixed offsets and judges nothing. The caller must have made sure
// that the whole fixed part lies within the buffer, and must pass the result to
// check_bitmap_dir_entry before using it.
static void dir_entry_parse(const uint8_t *p, Qcow2DirEntryFields *e)
{
    e->table_offset = qcow2_ld_be64(p);
    e->table_size = qcow2_ld_be32(p + 8);
    e->flags = qcow2_ld_be32(p + 12);
    e->type = p[16];
    e->granularity_bits = p[17];
    e->name_size = (uint16_t)(p[18] << 8 | p[19]);
    e->extra_data_size = qcow2_ld_be32(p + 20);
}

// The mirror of dir_entry_parse; a change of an offset in one must be made in the other. Name and
// padding are left to the caller, whose buffer starts out zeroed, so the padding is written as
// zeros.
static void dir_entry_store(uint8_t *p, const Qcow2DirEntryFields *e)
{
    qcow2_st_be64(p, e->table_offset);
    qcow2_st_be32(p + 8, e->table_size);
    qcow2_st_be32(p + 12, e->flags);
    p[16] = e->type;
    p[17] = e->granularity_bits;
    p[18] = e->name_size >> 8;
    p[19] = e->name_size & 0xff;
    qcow2_st_be32(p + 20, e->extra_data_size);
}

/* -EINVAL unless every field is accepted and, for a bitmap not in use, it covers the disk. */
static int check_bitmap_dir_entry(BlockDriverState *bs, const Qcow2DirEntryFields *e)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    // The zero tests also protect the writing side: bitmap_list_store runs the same check, so an
    // entry whose table was not stored yet, with offset 0, cannot get into a directory.
    if (e->table_size == 0 || e->table_offset == 0 ||
        (e->table_offset % s->cluster_size) != 0 || e->table_size > BME_MAX_TABLE_SIZE ||
        (e->flags & BME_RESERVED_FLAGS) || e->type != BT_DIRTY_TRACKING_BITMAP ||
        e->granularity_bits > BME_MAX_GRANULARITY_BITS ||
        e->granularity_bits < BME_MIN_GRANULARITY_BITS || e->name_size > BME_MAX_NAME_SIZE) {
        return -EINVAL;
    }
    // The widening cast comes before the multiplication, so the product of two 32-bit quantities
    // cannot wrap.
    uint64_t phys_bitmap_bytes = (uint64_t)e->table_size * s->cluster_size;
    if (phys_bitmap_bytes > BME_MAX_PHYS_SIZE) {
        return -EINVAL;
    }
    if (e->flags & BME_FLAG_IN_USE) {
        /* Its data is not read: it need not match the disk. */
        return 0;
    }
    int64_t len = bitmap_disk_length(bs);
    if (len < 0) {
        return (int)len;
    }
    // One table entry with 64 KiB clusters holds 524288 bits; with granularity_bits 16 these cover
    // 32 GiB. A disk of 33 GiB with such an entry is refused, while a smaller disk passes here and
    // is compared exactly only in load_bitmap_data.
    uint64_t max_virtual_bits = (phys_bitmap_bytes * 8) << e->granularity_bits;
    return (uint64_t)len > max_virtual_bits ? -EINVAL : 0;
}

/* ---- In-memory lists ---- */

static Qcow2StoredBitmapList *bitmap_list_new(void)
{
    Qcow2StoredBitmapList *list = g_new0(Qcow2StoredBitmapList, 1);
    YTAILQ_INIT(list);
    return list;
}

static void bitmap_free(Qcow2StoredBitmap *bm)
{
    if (bm) {
        g_free(bm->name);
        g_free(bm);
    }
}

// Frees the entries and their names, but not the in-memory bitmaps that dirty_bitmap points to:
// those belong to the node and outlive the list.
static void bitmap_list_free(Qcow2StoredBitmapList *list)
{
    if (!list) {
        return;
    }
    while (Qcow2StoredBitmap *bm = YTAILQ_FIRST(list)) {
        YTAILQ_REMOVE(list, bm, entry);
        bitmap_free(bm);
    }
    g_free(list);
}

// Lets a unique_ptr own the list, so that every early return and goto in the functions below frees
// it.
struct Qcow2BitmapListFree {
    void operator()(Qcow2StoredBitmapList *list) const { bitmap_list_free(list); }
};
using Qcow2BitmapListPtr = std::unique_ptr<Qcow2StoredBitmapList, Qcow2BitmapListFree>;

static uint32_t bitmap_list_count(Qcow2StoredBitmapList *list)
{
    uint32_t n = 0;
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list, entry) {
        n++;
    }
    return n;
}

// Returns the first match in directory order, or null. The entry still belongs to the list, so it
// is valid only as long as the list is, unless it is unlinked first.
static Qcow2StoredBitmap *find_bitmap_by_name(Qcow2StoredBitmapList *list, const char *name)
{
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list, entry) {
        if (strcmp(bm->name, name) == 0) {
            return bm;
        }
    }
    return nullptr;
}

/* ---- Tables ---- */

static int check_table_entry(uint64_t entry, int cluster_size)
{
    // An entry has three accepted forms: zero for a clean range, the all-ones flag alone for a
    // fully dirty range, or a cluster-aligned offset without that flag. With 64 KiB clusters,
    // offset 0x30000 passes and 0x30200 does not.
    if (entry & BME_TABLE_ENTRY_RESERVED_MASK) {
        return -EINVAL;
    }
    uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
    if (offset != 0) {
        /* The all-ones flag means something only without a data cluster. */
        if ((entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) || (offset % cluster_size) != 0) {
            return -EINVAL;
        }
    }
    return 0;
}

/* The table's entries in host order, unchecked; the caller frees them. */
static int bitmap_table_read(BlockDriverState *bs, const Qcow2BitmapTable *tb,
                             uint64_t **bitmap_table)
{
    // The size comes from the image, so a failed allocation is returned as an error instead of
    // ending the process.
    uint64_t *table = g_try_new(uint64_t, tb->size);
    if (!table) {
        return -ENOMEM;
    }
    int ret =
        bdrv_pread(bs->file, tb->offset, (int64_t)tb->size * 8, table, BdrvRequestFlags(0));
    if (ret < 0) {
        g_free(table);
        return ret;
    }
    for (uint32_t i = 0; i < tb->size; i++) {
        table[i] = GUINT64_FROM_BE(table[i]);
    }
    *bitmap_table = table;
    return 0;
}

// Like bitmap_table_read, but one bad entry rejects the whole table. Loading and freeing use this
// form, because they act on the offsets; the image check uses the unchecked one to count bad
// entries singly. On success the caller owns the table.
static int bitmap_table_load(BlockDriverState *bs, const Qcow2BitmapTable *tb,
                             uint64_t **bitmap_table)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    uint64_t *table;

    int ret = bitmap_table_read(bs, tb, &table);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < tb->size; i++) {
        if (check_table_entry(table[i], s->cluster_size) < 0) {
            g_free(table);
            return -EINVAL;
        }
    }
    *bitmap_table = table;
    return 0;
}

/* Frees every data cluster a table in host order names. */
static void clear_bitmap_table(BlockDriverState *bs, uint64_t *table, uint32_t size)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    for (uint32_t i = 0; i < size; i++) {
        // Masking drops the flag bits, so zero entries and all-ones entries, which have no
        // cluster, are passed over.
        uint64_t addr = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        if (addr) {
            qcow2_free_clusters(bs, addr, s->cluster_size, QCOW2_DISCARD_ALWAYS);
        }
        // Zeroing the entry keeps a second pass over the same table from freeing the cluster
        // twice.
        table[i] = 0;
    }
}

/* The table's data clusters and the table itself; a table that cannot be read frees nothing. */
static void free_bitmap_clusters(BlockDriverState *bs, Qcow2BitmapTable *tb)
{
    uint64_t *table;

    // Clusters are freed only if every entry passes the check; a damaged table could otherwise
    // release clusters that belong to something else. The clusters then stay allocated, and
    // callers are not told.
    if (bitmap_table_load(bs, tb, &table) < 0) {
        return;
    }
    clear_bitmap_table(bs, table, tb->size);
    qcow2_free_clusters(bs, tb->offset, (int64_t)tb->size * 8, QCOW2_DISCARD_OTHER);
    g_free(table);
    // The cleared offset marks the table as gone, so that the caller's entry no longer names freed
    // clusters.
    tb->offset = 0;
    tb->size = 0;
}

/* ---- Loading ---- */

/*
 * The bits of a bitmap from its table. The table's size is compared with
 * the bitmap's first: the deserialization trusts its ranges.
 */
static int load_bitmap_data(BlockDriverState *bs, const uint64_t *table, uint32_t size,
                            BdrvDirtyBitmap *bitmap)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    uint64_t bm_size = bdrv_dirty_bitmap_size(bitmap);
    uint64_t tab_size =
        bitmap_table_size(s->cluster_size, bm_size, bdrv_dirty_bitmap_granularity(bitmap));

    // Requiring equality, not just enough room, keeps the loop below within the table and keeps
    // each offset below bm_size. A table of 33 entries for a bitmap that needs 32 is refused as
    // well.
    if (tab_size != size || tab_size > BME_MAX_TABLE_SIZE) {
        return -EINVAL;
    }
    std::unique_ptr<uint8_t, decltype(&g_free)> buf(
        static_cast<uint8_t *>(g_malloc(s->cluster_size)), g_free);
    // How much of the disk, in bytes, one cluster of serialized bits describes; entry i therefore
    // starts at i times limit. With 64 KiB clusters and 64 KiB granularity that is 524288 bits, or
    // 32 GiB.
    uint64_t limit = bdrv_dirty_bitmap_serialization_coverage(s->cluster_size, bitmap);
    int ret = 0;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < tab_size; i++, offset += limit) {
        // The last entry may cover less than a full cluster's range: for 100 GiB and a limit of 32
        // GiB, entry 3 starts at 96 GiB and its count is 4 GiB.
        uint64_t count = MIN(bm_size - offset, limit);
        uint64_t entry = table[i];
        uint64_t data_offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;

        // Holds because the table comes from bitmap_table_load, which has checked each entry; a
        // new caller must do the same.
        assert(check_table_entry(entry, s->cluster_size) == 0);
        if (data_offset == 0) {
            if (entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
                bdrv_dirty_bitmap_deserialize_ones(bitmap, offset, count, false);
            }
            /* A new bitmap is clear already. */
            continue;
        }
        ret =
            bdrv_pread(bs->file, data_offset, s->cluster_size, buf.get(), BdrvRequestFlags(0));
        if (ret < 0) {
            break;
        }
        bdrv_dirty_bitmap_deserialize_part(bitmap, buf.get(), offset, count, false);
    }
    // The parts above are loaded with their last argument false, which leaves the finishing to
    // this one call. It also runs after a failed read, where the caller then releases the bitmap.
    bdrv_dirty_bitmap_deserialize_finish(bitmap);
    return ret < 0 ? ret : 0;
}

static BdrvDirtyBitmap *load_bitmap(BlockDriverState *bs, Qcow2StoredBitmap *bm, Error **errp)
{
    // The shift is defined because check_bitmap_dir_entry has already limited granularity_bits for
    // each entry of the list.
    uint32_t granularity = 1U << bm->granularity_bits;
    /*
     * The table of an entry in use is never read, so nothing else bounds
     * the memory its bitmap takes: an image of a huge disk must not make
     * the allocation abort the process.
     */
    if ((bm->flags & BME_FLAG_IN_USE) &&
        qcow2_check_constraints_on_bitmap(bs, bm->name, granularity, errp) < 0) {
        return nullptr;
    }
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, bm->name, errp);
    if (!bitmap) {
        return nullptr;
    }
    if (bm->flags & BME_FLAG_IN_USE) {
        /* Its data may be stale: the caller marks it inconsistent. */
        return bitmap;
    }
    uint64_t *table;
    // From here on each failure releases the bitmap created above, so the caller gets either a
    // completely filled bitmap or null.
    int ret = bitmap_table_load(bs, &bm->table, &table);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BM_READ_TABLE, bm->name);
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    ret = load_bitmap_data(bs, table, bm->table.size, bitmap);
    g_free(table);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BM_READ_BITMAP, bm->name);
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    return bitmap;
}

/* The image's bitmap directory as a list in directory order; null with errp set. */
static Qcow2StoredBitmapList *bitmap_list_load(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    const uint64_t offset = s->bitmap_directory_offset;
    const uint64_t size = s->bitmap_directory_size;

    // Callers ask for the directory only when nb_bitmaps is not zero, so an empty directory
    // contradicts the header and is an error rather than an empty list.
    if (size == 0) {
        error_setg(errp, QCOW2_MSG_BM_DIR_SIZE_ZERO);
        return nullptr;
    }
    if (size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_setg(errp, QCOW2_MSG_BM_DIR_SIZE_TOO_BIG);
        return nullptr;
    }
    std::unique_ptr<uint8_t, decltype(&g_free)> dir(static_cast<uint8_t *>(g_try_malloc(size)),
                                                    g_free);
    if (!dir) {
        error_setg(errp, QCOW2_MSG_BM_DIR_ALLOC);
        return nullptr;
    }
    int ret = bdrv_pread(bs->file, offset, size, dir.get(), BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BM_DIR_READ);
        return nullptr;
    }

    // The smart pointer frees the entries gathered so far if a later entry is refused: a directory
    // is accepted as a whole or not at all.
    Qcow2BitmapListPtr list(bitmap_list_new());
    const uint8_t *end = dir.get() + size;
    const uint8_t *p = dir.get();
    uint32_t nb_dir_entries = 0;
    while (p < end) {
        // The fixed part must fit before dir_entry_parse reads it; the length of the name is known
        // only after that.
        if ((uint64_t)(end - p) < BME_FIXED_SIZE) {
            error_setg(errp, QCOW2_MSG_BM_DIR_BROKEN);
            return nullptr;
        }
        // Tested before the entry is parsed, so the list never grows beyond the number in the
        // header. Too few entries are found after the loop.
        if (++nb_dir_entries > s->nb_bitmaps) {
            error_setg(errp, QCOW2_MSG_BM_DIR_MORE);
            return nullptr;
        }
        Qcow2DirEntryFields e;
        dir_entry_parse(p, &e);
        uint64_t entry_size = calc_dir_entry_size(e.name_size, e.extra_data_size);
        // This bound comes before the name is used. The constraint message below prints the name
        // straight from the buffer, with its length given, since no zero ends it.
        if (entry_size > (uint64_t)(end - p)) {
            error_setg(errp, QCOW2_MSG_BM_DIR_BROKEN);
            return nullptr;
        }
        if (e.extra_data_size != 0) {
            error_setg(errp, QCOW2_MSG_BM_EXTRA_DATA);
            return nullptr;
        }
        const char *name = reinterpret_cast<const char *>(p + BME_FIXED_SIZE);
        if (check_bitmap_dir_entry(bs, &e) < 0) {
            error_setg(errp, QCOW2_MSG_BM_ENTRY_CONSTRAINTS, (int)e.name_size, name);
            return nullptr;
        }
        Qcow2StoredBitmap *bm = g_new0(Qcow2StoredBitmap, 1);
        bm->table.offset = e.table_offset;
        bm->table.size = e.table_size;
        bm->flags = e.flags;
        bm->granularity_bits = e.granularity_bits;
        // The copy gets its terminating zero here, which the strlen and strcmp calls on list
        // entries rely on.
        bm->name = g_strndup(name, e.name_size);
        YTAILQ_INSERT_TAIL(list.get(), bm, entry);
        p += entry_size;
    }
    if (nb_dir_entries != s->nb_bitmaps) {
        error_setg(errp, QCOW2_MSG_BM_DIR_LESS);
        return nullptr;
    }
    if (p != end) {
        error_setg(errp, QCOW2_MSG_BM_DIR_BROKEN);
        return nullptr;
    }
    // Ownership passes to the caller, which wraps the list in a Qcow2BitmapListPtr again.
    return list.release();
}

/* ---- Writing the directory and the header ---- */

static int update_header_sync(BlockDriverState *bs)
{
    // The flush makes the header durable before the caller goes on, for instance to free clusters
    // the old header still named. A success of the header write alone is therefore not enough.
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}

/*
 * Writes the list as a directory: into fresh clusters (their offset and
 * size handed back), or in place over the directory of *offset and *size,
 * which must have the same size.
 */
static int bitmap_list_store(BlockDriverState *bs, Qcow2StoredBitmapList *list,
                             uint64_t *offset, uint64_t *size, bool in_place)
{
    uint64_t dir_size = 0;
    Qcow2StoredBitmap *bm;

    // Sizes are summed first, since the allocation and the in-place comparison need the total
    // before any entry is laid out.
    YTAILQ_FOREACH (bm, list, entry) {
        dir_size += calc_dir_entry_size(strlen(bm->name), 0);
    }
    if (dir_size == 0 || dir_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        return -EINVAL;
    }
    // A change of flags leaves every entry's length as it was, so an in-place rewrite must come to
    // exactly the old size. A different total means that entries were added, removed or renamed,
    // and writing it could run past the old directory.
    if (in_place && (*size != dir_size || *offset == 0)) {
        return -EINVAL;
    }
    std::unique_ptr<uint8_t, decltype(&g_free)> dir(
        static_cast<uint8_t *>(g_try_malloc0(dir_size)), g_free);
    if (!dir) {
        return -ENOMEM;
    }
    uint8_t *p = dir.get();
    YTAILQ_FOREACH (bm, list, entry) {
        size_t name_size = strlen(bm->name);
        Qcow2DirEntryFields e = {
            bm->table.offset,     bm->table.size,      bm->flags, BT_DIRTY_TRACKING_BITMAP,
            bm->granularity_bits, (uint16_t)name_size, 0};
        // The same rules that bitmap_list_load applies are applied before writing, so an entry
        // that the next load would refuse stops the whole store. Nothing has been allocated or
        // written at this point.
        if (name_size > BME_MAX_NAME_SIZE || check_bitmap_dir_entry(bs, &e) < 0) {
            return -EINVAL;
        }
        dir_entry_store(p, &e);
        memcpy(p + BME_FIXED_SIZE, bm->name, name_size);
        p += calc_dir_entry_size(name_size, 0);
    }

    int64_t dir_offset = (int64_t)*offset;
    if (!in_place) {
        dir_offset = qcow2_alloc_clusters(bs, dir_size);
        if (dir_offset < 0) {
            return (int)dir_offset;
        }
    }
    /* In place, the old directory is the one place this write may land. */
    int ret = qcow2_pre_write_overlap_check(bs, in_place ? QCOW2_OL_BITMAP_DIRECTORY : 0,
                                            dir_offset, dir_size, false);
    if (ret >= 0) {
        ret = bdrv_pwrite(bs->file, dir_offset, dir_size, dir.get(), BdrvRequestFlags(0));
    }
    if (ret < 0) {
        // Only clusters allocated by this call are given back. In place, the clusters are the
        // directory that the header still names, and freeing them would let other data overwrite
        // it.
        if (!in_place) {
            qcow2_free_clusters(bs, dir_offset, dir_size, QCOW2_DISCARD_OTHER);
        }
        return ret;
    }
    if (!in_place) {
        *size = dir_size;
        *offset = dir_offset;
    }
    return 0;
}

/* A new directory for list (none: no bitmaps), the header pointing to it, the old one freed. */
static int update_ext_header_and_dir(BlockDriverState *bs, Qcow2StoredBitmapList *list)
{
    // The old values are kept for two purposes: to free the old directory after success and to put
    // the state back after a failure.
    BDRVQcow2State *s = qcow2_bm_state(bs);
    uint64_t old_offset = s->bitmap_directory_offset;
    uint64_t old_size = s->bitmap_directory_size;
    uint32_t old_nb = s->nb_bitmaps;
    uint64_t old_autoclear = s->autoclear_features;
    uint64_t new_offset = 0, new_size = 0;
    uint32_t new_nb = 0;
    int ret;

    if (list && !YTAILQ_EMPTY(list)) {
        new_nb = bitmap_list_count(list);
        if (new_nb > QCOW2_MAX_BITMAPS) {
            return -EINVAL;
        }
        // Until this succeeds the state is untouched, so the returns up to here need no undoing.
        // From the flush on, failures go through the label at the end.
        ret = bitmap_list_store(bs, list, &new_offset, &new_size, false);
        if (ret < 0) {
            return ret;
        }
        /* The new clusters' counts reach the file before the header names them. */
        ret = qcow2_flush_caches(bs);
        if (ret < 0) {
            goto fail;
        }
        s->autoclear_features |= QCOW2_AUTOCLEAR_BITMAPS;
    } else {
        // Without bitmaps, offset, size and count all become zero and the bit is dropped, so the
        // header describes no directory.
        s->autoclear_features &= ~(uint64_t)QCOW2_AUTOCLEAR_BITMAPS;
    }
    // qcow2_update_header gets no values as arguments, so the new ones have to be in the state
    // before it is called.
    s->bitmap_directory_offset = new_offset;
    s->bitmap_directory_size = new_size;
    s->nb_bitmaps = new_nb;
    ret = update_header_sync(bs);
    if (ret < 0) {
        goto fail;
    }
    // Freed only after the flushed header has stopped naming it. Freed earlier, its clusters could
    // be reused while a crash would still bring the old header back.
    if (old_size) {
        qcow2_free_clusters(bs, old_offset, old_size, QCOW2_DISCARD_OTHER);
    }
    return 0;

fail:
    // new_offset is still zero if no directory was written, as when the list was empty, and then
    // there is nothing to free. Restoring all four fields together makes the state describe the
    // old directory again.
    if (new_offset > 0) {
        qcow2_free_clusters(bs, new_offset, new_size, QCOW2_DISCARD_OTHER);
    }
    s->bitmap_directory_offset = old_offset;
    s->bitmap_directory_size = old_size;
    s->nb_bitmaps = old_nb;
    s->autoclear_features = old_autoclear;
    return ret;
}

/*
 * Rewrites the directory's flags where it is. The header goes without
 * autoclear bit 0 while the directory changes; a failure after that leaves
 * it so, and the next open ignores the bitmaps instead of trusting a
 * directory that may be half written.
 */
static int update_ext_header_and_dir_in_place(BlockDriverState *bs, Qcow2StoredBitmapList *list)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    // The list must hold every entry of the directory, including those the caller did not change,
    // because the rewrite covers all of it. A missing bit means the directory is not in effect, so
    // it is not brought back by this path.
    if (!(s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS) || !list || YTAILQ_EMPTY(list) ||
        bitmap_list_count(list) != s->nb_bitmaps) {
        return -EINVAL;
    }
    s->autoclear_features &= ~(uint64_t)QCOW2_AUTOCLEAR_BITMAPS;
    int ret = update_header_sync(bs);
    if (ret < 0) {
        return ret;
    }
    uint64_t offset = s->bitmap_directory_offset;
    uint64_t size = s->bitmap_directory_size;
    ret = bitmap_list_store(bs, list, &offset, &size, true);
    if (ret < 0) {
        return ret;
    }
    // The header still goes out without the bit here. The call is made for its flush, which puts
    // the rewritten directory on disk before the next header write declares it valid; without it
    // the two writes could reach the disk in the other order.
    ret = update_header_sync(bs);
    if (ret < 0) {
        return ret;
    }
    s->autoclear_features |= QCOW2_AUTOCLEAR_BITMAPS;
    return update_header_sync(bs);
}

/* ---- Loading at open, stale bitmaps, removal ---- */

bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    // Taken once, so that the removal, the directory update and the read-only marking below all
    // follow the same answer.
    bool writable = can_write(bs);
    bool needs_update = false;
    // Only bitmaps made by this call are listed, so a failure releases these and leaves alone
    // those that were in memory before.
    std::vector<BdrvDirtyBitmap *> created;

    *header_updated = false;
    // Entries still marked in use were not stored properly, so a writable open drops them from the
    // image first. An open for checking leaves the image as it is. Entries whose removal failed
    // are still in the directory and go through the loop below.
    if (writable && !(s->flags & BDRV_O_IMAGE_CHECK)) {
        qcow2_remove_in_use_bitmaps(bs);
    }
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Qcow2BitmapListPtr list(bitmap_list_load(bs, errp));
    if (!list) {
        return false;
    }

    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list.get(), entry) {
        bool in_use = bm->flags & BME_FLAG_IN_USE;
        /* The bitmap in memory is the newer one: it was never stored since. */
        if (in_use && bdrv_find_dirty_bitmap(bs, bm->name)) {
            continue;
        }
        // One bitmap that cannot be loaded fails the whole operation, and the bitmaps loaded
        // before it are released at the end.
        BdrvDirtyBitmap *bitmap = load_bitmap(bs, bm, errp);
        if (!bitmap) {
            goto fail;
        }
        created.push_back(bitmap);
        bdrv_dirty_bitmap_set_persistence(bitmap, true);
        if (in_use) {
            bdrv_dirty_bitmap_set_inconsistent(bitmap);
        } else {
            /* From now on the image's copy falls behind the one in memory. */
            bm->flags |= BME_FLAG_IN_USE;
            needs_update = true;
        }
        // The auto flag records whether the bitmap was enabled when stored, see
        // qcow2_store_persistent_dirty_bitmaps. A bitmap without it comes back disabled, so it
        // does not start recording new writes.
        if (!(bm->flags & BME_FLAG_AUTO)) {
            bdrv_disable_dirty_bitmap(bitmap);
        }
        bm->dirty_bitmap = bitmap;
    }

    // The in-use marks must be on disk before the function reports success. Otherwise a crash
    // after later guest writes would leave entries that look current but lack those writes. On a
    // read-only node the marks stay in the list only and are dropped with it.
    if (needs_update && writable) {
        int ret = update_ext_header_and_dir_in_place(bs, list.get());
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_BM_UPDATE_DIR_OPEN);
            goto fail;
        }
        *header_updated = true;
    }
    // Read-only marking tells the storing code that the image's copy is still good, and
    // qcow2_reopen_bitmaps_rw later lifts it after marking the entries in use.
    if (!writable) {
        for (BdrvDirtyBitmap *bitmap : created) {
            bdrv_dirty_bitmap_set_readonly(bitmap, true);
        }
    }
    return true;

fail:
    for (BdrvDirtyBitmap *bitmap : created) {
        bdrv_release_dirty_bitmap(bitmap);
    }
    return false;
}

void qcow2_remove_in_use_bitmaps(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    if (s->nb_bitmaps == 0) {
        return;
    }
    // The error is discarded: with an unreadable directory nothing is removed, and the caller's
    // own load reports the problem.
    Qcow2BitmapListPtr list(bitmap_list_load(bs, nullptr));
    if (!list) {
        return;
    }
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list.get(), entry) {
        if (!(bm->flags & BME_FLAG_IN_USE)) {
            continue;
        }
        Error *err = nullptr;
        // Each removal loads the directory again and writes a new one. The list walked here is a
        // separate snapshot, so the loop and bm->name stay valid meanwhile. A failure is reported
        // and the next entry is still tried.
        if (qcow2_co_remove_persistent_dirty_bitmap_locked(bs, bm->name, &err) == 0) {
            yova_log(QCOW2_LOG_BM_REMOVED, bm->name, bs->filename);
        } else {
            error_reportf_err(err, QCOW2_MSG_BM_REMOVE_FAILED, bm->name, bs->filename);
        }
    }
}

// The caller holds the image lock or runs while no request is in flight. A name that is not in the
// image counts as success, even on a read-only node; write access is asked for only when there is
// an entry to remove.
int qcow2_co_remove_persistent_dirty_bitmap_locked(BlockDriverState *bs, const char *name,
                                                   Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Qcow2BitmapListPtr list(bitmap_list_load(bs, errp));
    if (!list) {
        return -EIO;
    }
    Qcow2StoredBitmap *bm = find_bitmap_by_name(list.get(), name);
    if (!bm) {
        return 0;
    }
    if (!can_write(bs)) {
        error_setg(errp, QCOW2_MSG_BM_REMOVE_RO, name, bdrv_get_node_name(bs));
        return -EACCES;
    }
    YTAILQ_REMOVE(list.get(), bm, entry);
    // Once unlinked, the entry is no longer freed with the list, yet its table is needed after the
    // directory update. This pointer keeps it until the function returns, on failure as well.
    std::unique_ptr<Qcow2StoredBitmap, decltype(&bitmap_free)> removed(bm, bitmap_free);
    int ret = update_ext_header_and_dir(bs, list.get());
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BM_UPDATE_EXT);
        return ret;
    }
    // The clusters go last, when no directory on disk names the table any more. A failure here is
    // not reported, since the bitmap itself is already gone from the image.
    free_bitmap_clusters(bs, &bm->table);
    return 0;
}

int qcow2_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                            Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    // Wrapper for callers that do not hold the image lock; code that already holds it must use the
    // locked variant.
    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_co_remove_persistent_dirty_bitmap_locked(bs, name, errp);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- Storing ---- */

/*
 * Writes the bitmap's dirty ranges into fresh data clusters: the table
 * (host order, entries 0 for clean ranges) or null with errp set, every
 * cluster it wrote freed again.
 */
static uint64_t *store_bitmap_data(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                   uint32_t *bitmap_table_size_out, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    const char *name = bdrv_dirty_bitmap_name(bitmap);
    uint64_t bm_size = bdrv_dirty_bitmap_size(bitmap);
    uint64_t tb_size =
        bitmap_table_size(s->cluster_size, bm_size, bdrv_dirty_bitmap_granularity(bitmap));

    // Checked before the cast to the 32-bit output below, so the table size cannot be cut off, and
    // before anything is allocated.
    if (tb_size > BME_MAX_TABLE_SIZE || tb_size * s->cluster_size > BME_MAX_PHYS_SIZE) {
        error_setg(errp, QCOW2_MSG_BM_TOO_BIG, name);
        return nullptr;
    }
    uint64_t *tb = g_try_new0(uint64_t, tb_size);
    if (!tb) {
        error_setg(errp, QCOW2_MSG_BM_NO_MEMORY);
        return nullptr;
    }
    std::unique_ptr<uint8_t, decltype(&g_free)> buf(
        static_cast<uint8_t *>(g_malloc(s->cluster_size)), g_free);
    uint64_t limit = bdrv_dirty_bitmap_serialization_coverage(s->cluster_size, bitmap);
    int64_t offset = 0;
    // The loop jumps from one dirty position to the next, so clean clusters cost neither space nor
    // a write, and a fully clean bitmap gets a table of zeros without data clusters.
    while ((offset = bdrv_dirty_bitmap_next_dirty(bitmap, offset, INT64_MAX)) >= 0) {
        // With a limit of 32 GiB, a dirty position at 70 GiB gives k 2 and start 64 GiB; for a
        // bitmap of 100 GiB, end is 96 GiB. The whole range is serialized, not just the part from
        // the dirty position on.
        uint64_t k = (uint64_t)offset / limit;
        uint64_t start = k * limit;
        uint64_t end = MIN(bm_size, start + limit);
        uint64_t count = end - start;

        int64_t off = qcow2_alloc_clusters(bs, s->cluster_size);
        if (off < 0) {
            error_setg_errno(errp, (int)-off, QCOW2_MSG_BM_ALLOC_CLUSTERS, name);
            goto fail;
        }
        // Recorded before the checks and the write, so that a failure in either frees this cluster
        // together with the earlier ones.
        tb[k] = off;

        uint64_t write_size = bdrv_dirty_bitmap_serialization_size(bitmap, start, count);
        assert(write_size <= (uint64_t)s->cluster_size);
        bdrv_dirty_bitmap_serialize_part(bitmap, buf.get(), start, count);
        // The last range may fill only part of the cluster; the buffer is reused and was allocated
        // without clearing, so old bytes would otherwise be written to the image.
        memset(buf.get() + write_size, 0, s->cluster_size - write_size);

        int ret = qcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size, false);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_BM_OVERLAP);
            goto fail;
        }
        ret = bdrv_pwrite(bs->file, off, s->cluster_size, buf.get(), BdrvRequestFlags(0));
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_BM_WRITE, name);
            goto fail;
        }
        if (end >= bm_size) {
            break;
        }
        // Continuing at the end of the range guarantees that each table entry is filled at most
        // once.
        offset = end;
    }
    *bitmap_table_size_out = tb_size;
    return tb;

fail:
    clear_bitmap_table(bs, tb, tb_size);
    g_free(tb);
    return nullptr;
}

/* Data and table of the entry's bitmap into fresh clusters; the entry then names the table. */
static int store_bitmap(BlockDriverState *bs, Qcow2StoredBitmap *bm, Error **errp)
{
    BdrvDirtyBitmap *bitmap = bm->dirty_bitmap;
    const char *name = bdrv_dirty_bitmap_name(bitmap);
    uint32_t tb_size;

    uint64_t *tb = store_bitmap_data(bs, bitmap, &tb_size, errp);
    if (!tb) {
        return -EINVAL;
    }
    assert(tb_size <= BME_MAX_TABLE_SIZE);
    int64_t tb_offset = qcow2_alloc_clusters(bs, (uint64_t)tb_size * 8);
    int ret;
    if (tb_offset < 0) {
        error_setg_errno(errp, (int)-tb_offset, QCOW2_MSG_BM_ALLOC_CLUSTERS, name);
        ret = (int)tb_offset;
        goto fail;
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, tb_offset, (int64_t)tb_size * 8, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BM_OVERLAP);
        goto fail;
    }
    {
        // A copy is swapped to big-endian, because the failure path still needs tb in host order
        // to free the data clusters.
        std::vector<uint64_t> be(tb, tb + tb_size);
        for (uint64_t &e : be) {
            e = GUINT64_TO_BE(e);
        }
        ret = bdrv_pwrite(bs->file, tb_offset, (int64_t)tb_size * 8, be.data(),
                          BdrvRequestFlags(0));
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BM_WRITE, name);
        goto fail;
    }
    g_free(tb);
    bm->table.offset = tb_offset;
    bm->table.size = tb_size;
    return 0;

fail:
    // If the table's allocation failed, tb_offset is negative and only the data clusters are given
    // back.
    clear_bitmap_table(bs, tb, tb_size);
    if (tb_offset > 0) {
        qcow2_free_clusters(bs, tb_offset, (int64_t)tb_size * 8, QCOW2_DISCARD_OTHER);
    }
    g_free(tb);
    return ret;
}

bool qcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, bool release_stored,
                                          Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    Qcow2BitmapListPtr list;
    // Tables of the entries being replaced. They are only remembered here and stay intact until
    // the new directory is in effect, so a failure leaves the image with its old bitmaps.
    YSIMPLEQ_HEAD(, Qcow2BitmapTable) drop_tables;
    bool need_write = false;
    bool ok = false;
    Qcow2StoredBitmap *bm;

    YSIMPLEQ_INIT(&drop_tables);
    if (s->nb_bitmaps == 0) {
        list.reset(bitmap_list_new());
    } else {
        list.reset(bitmap_list_load(bs, errp));
        if (!list) {
            return false;
        }
    }
    // Both counters start from what the image has and grow only for new names. Replacing an entry
    // keeps its name and therefore its size.
    uint32_t new_nb = s->nb_bitmaps;
    uint64_t new_dir_size = s->bitmap_directory_size;

    for (BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(bs); bitmap;
         bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        // Inconsistent bitmaps hold no usable data, so they are not written. Their entries stay in
        // the list without a dirty_bitmap and go into the new directory unchanged, still marked in
        // use.
        if (!bdrv_dirty_bitmap_get_persistence(bitmap) ||
            bdrv_dirty_bitmap_inconsistent(bitmap)) {
            continue;
        }
        const char *name = bdrv_dirty_bitmap_name(bitmap);
        uint32_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
        if (bdrv_dirty_bitmap_readonly(bitmap)) {
            /* Unchanged since it was loaded: the image's copy stands. */
            bm = find_bitmap_by_name(list.get(), name);
            if (bm) {
                // Links the entry so that release_stored also releases this bitmap; the writing
                // loop and the cleanup skip it because it is read-only.
                bm->dirty_bitmap = bitmap;
            }
            continue;
        }
        need_write = true;
        if (qcow2_check_constraints_on_bitmap(bs, name, granularity, errp) < 0) {
            error_prepend(errp, QCOW2_MSG_BM_PREFIX_CONSTRAINTS, name);
            goto fail;
        }
        bm = find_bitmap_by_name(list.get(), name);
        if (!bm) {
            if (++new_nb > QCOW2_MAX_BITMAPS) {
                error_setg(errp, QCOW2_MSG_BM_TOO_MANY);
                goto fail;
            }
            new_dir_size += calc_dir_entry_size(strlen(name), 0);
            if (new_dir_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_setg(errp, QCOW2_MSG_BM_DIR_TOO_LARGE);
                goto fail;
            }
            bm = g_new0(Qcow2StoredBitmap, 1);
            bm->name = g_strdup(name);
            YTAILQ_INSERT_TAIL(list.get(), bm, entry);
        } else {
            // Loading a bitmap for writing marks its entry in use, so an entry without the mark
            // does not belong to the bitmap in memory, and its data must not be replaced.
            if (!(bm->flags & BME_FLAG_IN_USE)) {
                error_setg(errp, QCOW2_MSG_BM_EXISTS_IN_IMAGE, name);
                goto fail;
            }
            /* The old table goes once the new directory is in effect. */
            Qcow2BitmapTable *tb = g_new0(Qcow2BitmapTable, 1);
            tb->offset = bm->table.offset;
            tb->size = bm->table.size;
            YSIMPLEQ_INSERT_TAIL(&drop_tables, tb, entry);
            // Zero now means not yet written: the cleanup below skips such entries and so cannot
            // free the old table, which the directory on disk still names.
            bm->table.offset = 0;
            bm->table.size = 0;
        }
        // Setting the flags anew also drops the in-use mark, which makes the stored copy count as
        // current once the directory is in effect.
        bm->flags = bdrv_dirty_bitmap_enabled(bitmap) ? BME_FLAG_AUTO : 0;
        bm->granularity_bits = std::countr_zero(granularity);
        bm->dirty_bitmap = bitmap;
    }

    if (need_write) {
        // Asked only if something is to be written, so a read-only node whose persistent bitmaps
        // are all read-only passes without an error.
        if (!can_write(bs)) {
            error_setg(errp, QCOW2_MSG_BM_NO_WRITE_ACCESS);
            goto fail;
        }
        // A separate loop, so that every constraint, count and name conflict has been checked
        // before the first cluster is allocated.
        YTAILQ_FOREACH (bm, list.get(), entry) {
            if (!bm->dirty_bitmap || bdrv_dirty_bitmap_readonly(bm->dirty_bitmap)) {
                continue;
            }
            if (store_bitmap(bs, bm, errp) < 0) {
                goto fail;
            }
        }
        // This is the turning point: before it the old directory is in effect and the new tables
        // may be thrown away, after it the old tables may be.
        int ret = update_ext_header_and_dir(bs, list.get());
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_BM_UPDATE_EXT);
            goto fail;
        }
        Qcow2BitmapTable *tb;
        YSIMPLEQ_FOREACH (tb, &drop_tables, entry) {
            free_bitmap_clusters(bs, tb);
        }
    }
    // Reached only after a successful store, so bitmaps stay in memory when their data did not get
    // to the image.
    if (release_stored) {
        YTAILQ_FOREACH (bm, list.get(), entry) {
            if (bm->dirty_bitmap) {
                bdrv_release_dirty_bitmap(bm->dirty_bitmap);
            }
        }
    }
    ok = true;
    goto out;

fail:
    /* Only the tables this call wrote; the replaced ones stay in effect. */
    YTAILQ_FOREACH (bm, list.get(), entry) {
        if (!bm->dirty_bitmap || bdrv_dirty_bitmap_readonly(bm->dirty_bitmap) ||
            bm->table.offset == 0) {
            continue;
        }
        free_bitmap_clusters(bs, &bm->table);
    }

out:
    // Frees just the list nodes; on success their clusters have been freed above, on failure the
    // clusters remain in use.
    while (Qcow2BitmapTable *tb = YSIMPLEQ_FIRST(&drop_tables)) {
        YSIMPLEQ_REMOVE_HEAD(&drop_tables, entry);
        g_free(tb);
    }
    return ok;
}

/* ---- Reopen ---- */

int qcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp)
{
    // Storing comes first, because a bitmap already marked read-only would be taken as unchanged
    // and skipped. The bitmaps are kept in memory, hence false for release_stored.
    if (!qcow2_store_persistent_dirty_bitmaps(bs, false, errp)) {
        return -EINVAL;
    }
    for (BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(bs); bitmap;
         bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            bdrv_dirty_bitmap_set_readonly(bitmap, true);
        }
    }
    return 0;
}

int qcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    // Filled during the checks and acted on only at the end, so an error in a later entry leaves
    // all bitmaps in memory as they were.
    std::vector<BdrvDirtyBitmap *> ro_dirty_bitmaps;
    bool need_update = false;

    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Qcow2BitmapListPtr list(bitmap_list_load(bs, errp));
    if (!list) {
        return -EINVAL;
    }
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list.get(), entry) {
        BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, bm->name);
        if (!bitmap) {
            error_setg(errp, QCOW2_MSG_BM_UNEXPECTED, bm->name, bs->filename);
            return -EINVAL;
        }
        bool readonly = bdrv_dirty_bitmap_readonly(bitmap);
        // An entry not in use says that the image's copy is current. The bitmap in memory must
        // then be read-only and consistent, or it could have changed since and the entry would be
        // wrong.
        if (!(bm->flags & BME_FLAG_IN_USE)) {
            if (!readonly) {
                error_setg(errp, QCOW2_MSG_BM_NOT_IN_USE_NOT_RO, bm->name, bs->filename);
                return -EINVAL;
            }
            if (bdrv_dirty_bitmap_inconsistent(bitmap)) {
                error_setg(errp, QCOW2_MSG_BM_INCONSISTENT_NOT_IN_USE, bm->name, bs->filename);
                return -EINVAL;
            }
            bm->flags |= BME_FLAG_IN_USE;
            need_update = true;
        } else if (readonly && !bdrv_dirty_bitmap_inconsistent(bitmap)) {
            error_setg(errp, QCOW2_MSG_BM_IN_USE_RO_CONSISTENT, bm->name, bs->filename);
            return -EINVAL;
        }
        if (readonly) {
            ro_dirty_bitmaps.push_back(bitmap);
        }
    }

    if (need_update) {
        // The in-place update writes through the file child, so that node must be writable and
        // active and the write permission already held. With every entry already in use, nothing
        // is written and this is not required.
        BlockDriverState *file = bs->file->bs;
        if (!(file->open_flags & BDRV_O_RDWR) || (file->open_flags & BDRV_O_INACTIVE) ||
            !(bs->file->perm & BLK_PERM_WRITE)) {
            error_setg(errp, QCOW2_MSG_BM_PROTOCOL_RO);
            return -EINVAL;
        }
        int ret = update_ext_header_and_dir_in_place(bs, list.get());
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_BM_UPDATE_DIR_RW);
            return ret;
        }
    }
    // Last, so that no write can be recorded in a bitmap while the image still calls its own copy
    // current.
    for (BdrvDirtyBitmap *bitmap : ro_dirty_bitmaps) {
        bdrv_dirty_bitmap_set_readonly(bitmap, false);
    }
    return 0;
}

/* ---- Questions of the block layer ---- */

int qcow2_check_constraints_on_bitmap(BlockDriverState *bs, const char *name,
                                      uint64_t granularity, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);
    int granularity_bits = std::countr_zero(granularity);
    int64_t len = bitmap_disk_length(bs);

    assert(std::has_single_bit(granularity));
    if (len < 0) {
        error_setg_errno(errp, (int)-len, QCOW2_MSG_BM_NO_SIZE,
                         bdrv_get_device_or_node_name(bs));
        return (int)len;
    }
    if (granularity_bits > BME_MAX_GRANULARITY_BITS) {
        error_setg(errp, QCOW2_MSG_BM_GRANULARITY_MAX, 1ULL << BME_MAX_GRANULARITY_BITS);
        return -EINVAL;
    }
    if (granularity_bits < BME_MIN_GRANULARITY_BITS) {
        error_setg(errp, QCOW2_MSG_BM_GRANULARITY_MIN, 1ULL << BME_MIN_GRANULARITY_BITS);
        return -EINVAL;
    }
    // One bit per granule, rounded up twice: 10 GiB at 64 KiB granularity gives 163840 bits, or
    // 20480 bytes. The table limit is compared as a number of bytes, with the widening cast before
    // the multiplication.
    uint64_t bitmap_bytes = DIV_ROUND_UP(DIV_ROUND_UP((uint64_t)len, granularity), 8);
    if (bitmap_bytes > BME_MAX_PHYS_SIZE ||
        bitmap_bytes > (uint64_t)BME_MAX_TABLE_SIZE * s->cluster_size) {
        error_setg(errp, QCOW2_MSG_BM_TOO_MUCH_SPACE);
        return -EINVAL;
    }
    if (strlen(name) > BME_MAX_NAME_SIZE) {
        error_setg(errp, QCOW2_MSG_BM_NAME_TOO_LONG, (unsigned)BME_MAX_NAME_SIZE);
        return -EINVAL;
    }
    return 0;
}

bool qcow2_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                         uint32_t granularity, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    // A name already in use returns at once with its own message, without the prefix that the
    // other failures get at the end.
    if (bdrv_find_dirty_bitmap(bs, name)) {
        error_setg(errp, BDRV_BITMAP_MSG_EXISTS, name);
        return false;
    }
    if (s->qcow_version < 3) {
        error_setg(errp, QCOW2_MSG_BM_V2);
    } else if (qcow2_check_constraints_on_bitmap(bs, name, granularity, errp) == 0) {
        // Starts with the new bitmap itself. The others are counted from memory rather than from
        // the image, because persistent bitmaps added since the last store have no directory entry
        // yet but will need one.
        uint32_t nb_bitmaps = 1;
        uint64_t dir_size = calc_dir_entry_size(strlen(name), 0);
        for (BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(bs); bitmap;
             bitmap = bdrv_dirty_bitmap_next(bitmap)) {
            if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
                nb_bitmaps++;
                dir_size += calc_dir_entry_size(strlen(bdrv_dirty_bitmap_name(bitmap)), 0);
            }
        }
        if (nb_bitmaps > QCOW2_MAX_BITMAPS) {
            error_setg(errp, QCOW2_MSG_BM_MAX_REACHED);
        } else if (dir_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
            error_setg(errp, QCOW2_MSG_BM_NO_DIR_SPACE);
        } else {
            return true;
        }
    }
    error_prepend(errp, QCOW2_MSG_BM_PREFIX_PERSISTENT, name, bdrv_get_device_or_node_name(bs));
    return false;
}

bool qcow2_supports_persistent_dirty_bitmap(BlockDriverState *bs)
{
    return qcow2_bm_state(bs)->qcow_version >= 3;
}

// Zero lets the size change go on. Every bitmap in the image must be loaded and pass
// bdrv_dirty_bitmap_check, since an entry that exists only on disk would keep a table made for the
// old length.
int qcow2_truncate_bitmaps_check(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Qcow2BitmapListPtr list(bitmap_list_load(bs, errp));
    if (!list) {
        return -EINVAL;
    }
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list.get(), entry) {
        BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, bm->name);
        if (!bitmap) {
            error_setg(errp, QCOW2_MSG_BM_NOT_LOADED);
            return -ENOTSUP;
        }
        if (bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_DEFAULT, errp)) {
            return -ENOTSUP;
        }
    }
    return 0;
}

bool qcow2_get_bitmap_info_list(BlockDriverState *bs, Qcow2BitmapInfoList **info_list,
                                Error **errp)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    *info_list = nullptr;
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Qcow2BitmapListPtr list(bitmap_list_load(bs, errp));
    if (!list) {
        return false;
    }
    // Points to the link to be filled next, so items are appended in directory order without a
    // walk; flags_tail does the same for each item's flags.
    Qcow2BitmapInfoList **tail = info_list;
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list.get(), entry) {
        Qcow2BitmapInfo *info = g_new0(Qcow2BitmapInfo, 1);
        info->granularity = 1U << bm->granularity_bits;
        info->name = g_strdup(bm->name);
        Qcow2BitmapInfoFlagsList **flags_tail = &info->flags;
        static const struct {
            uint32_t bme;
            Qcow2BitmapInfoFlags info;
        } flag_names[] = {
            {BME_FLAG_IN_USE, QCOW2_BITMAP_INFO_FLAGS_IN_USE},
            {BME_FLAG_AUTO, QCOW2_BITMAP_INFO_FLAGS_AUTO},
        };
        for (const auto &f : flag_names) {
            if (bm->flags & f.bme) {
                Qcow2BitmapInfoFlagsList *item = g_new0(Qcow2BitmapInfoFlagsList, 1);
                item->value = f.info;
                *flags_tail = item;
                flags_tail = &item->next;
            }
        }
        Qcow2BitmapInfoList *item = g_new0(Qcow2BitmapInfoList, 1);
        item->value = info;
        *tail = item;
        tail = &item->next;
    }
    return true;
}

// Works from the bitmaps in memory and a cluster size given by the caller, not that of this image.
// With 64 KiB clusters, a 10 GiB bitmap at 64 KiB granularity needs 20480 bytes, so one data
// cluster, one table cluster and one for the directory: 196608 bytes.
uint64_t qcow2_get_persistent_dirty_bitmap_size(BlockDriverState *bs, uint32_t cluster_size)
{
    uint64_t bitmaps_size = 0;
    uint64_t bitmap_dir_size = 0;

    for (BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(bs); bitmap;
         bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        if (!bdrv_dirty_bitmap_get_persistence(bitmap)) {
            continue;
        }
        uint64_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
        uint64_t bmbytes = DIV_ROUND_UP(
            DIV_ROUND_UP((uint64_t)bdrv_dirty_bitmap_size(bitmap), granularity), 8);
        uint64_t bmclusters = DIV_ROUND_UP(bmbytes, (uint64_t)cluster_size);
        /* Every cluster counted as allocated: the estimate is an upper bound. */
        bitmaps_size += bmclusters * cluster_size;
        bitmaps_size += ROUND_UP(bmclusters * 8, (uint64_t)cluster_size);
        bitmap_dir_size += calc_dir_entry_size(strlen(bdrv_dirty_bitmap_name(bitmap)), 0);
    }
    return bitmaps_size + ROUND_UP(bitmap_dir_size, (uint64_t)cluster_size);
}

/* ---- Image check ---- */

int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  void **refcount_table, int64_t *refcount_table_size)
{
    BDRVQcow2State *s = qcow2_bm_state(bs);

    if (s->nb_bitmaps == 0) {
        return 0;
    }
    // The directory's clusters are counted before it is parsed, so they are recorded as used even
    // if its content then proves unreadable.
    int ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       s->bitmap_directory_offset, s->bitmap_directory_size);
    if (ret < 0) {
        return ret;
    }
    Qcow2BitmapListPtr list(bitmap_list_load(bs, nullptr));
    if (!list) {
        res->corruptions++;
        return -EINVAL;
    }
    Qcow2StoredBitmap *bm;
    YTAILQ_FOREACH (bm, list.get(), entry) {
        // Entries in use are counted too: their data may be stale, but their tables and clusters
        // remain allocated until they are removed.
        ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       bm->table.offset, (int64_t)bm->table.size * 8);
        if (ret < 0) {
            return ret;
        }
        uint64_t *table;
        // The unchecked read is deliberate here: one bad entry is counted as a corruption and
        // skipped, and the remaining entries still have their clusters counted.
        ret = bitmap_table_read(bs, &bm->table, &table);
        if (ret < 0) {
            res->corruptions++;
            return ret;
        }
        // Frees the table on each way out of this round, including the return from within the
        // inner loop.
        std::unique_ptr<uint64_t, decltype(&g_free)> owner(table, g_free);
        for (uint32_t i = 0; i < bm->table.size; i++) {
            uint64_t entry = table[i];
            uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
            if (check_table_entry(entry, s->cluster_size) < 0) {
                res->corruptions++;
                continue;
            }
            if (offset == 0) {
                continue;
            }
            ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size, offset,
                                           s->cluster_size);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}
