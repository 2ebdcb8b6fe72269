/*
 * The Parallels format extension: one checksummed cluster of features, of
 * which the dirty bitmap is the one understood. A read-only open turns
 * each bitmap feature into a read-only dirty bitmap of the node, named
 * after the bitmap's UUID; a bitmap's serialized bits come in chunks of
 * one cluster, each all clear, all set or stored in a cluster its L1
 * table names.
 *
 * A read-write open loads nothing (changing the image would leave the
 * bitmaps stale) but still needs to know which clusters the extension
 * occupies, so that allocation and the check leave them alone.
 */
#include <errno.h>
#include <glib.h>
#include <string.h>

#include <memory>

#include "block/formats/parallels-internal.h"
#include "block/formats/parallels-messages.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "crypto/hash.h"
#include "util/error.h"
#include "util/hbitmap.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/uuid.h"

static constexpr uint64_t PARALLELS_FORMAT_EXTENSION_MAGIC = 0xAB234CEF23DCEA87ULL;
static constexpr uint64_t PARALLELS_END_OF_FEATURES_MAGIC = 0;
static constexpr uint64_t PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC = 0x20385FAE252CB34AULL;
/* In sectors: the largest granularity whose bytes fit the bitmap's 32-bit granularity. */
static constexpr uint32_t MAX_GRANULARITY = 1u << 22;

typedef struct __attribute__((packed)) ParallelsExtHeader {
    uint64_t magic;
    uint8_t check_sum[16];
} ParallelsExtHeader;

typedef struct __attribute__((packed)) ParallelsFeatureHeader {
    uint64_t magic;
    uint64_t flags;
    uint32_t data_size;
    uint32_t reserved;
} ParallelsFeatureHeader;

typedef struct __attribute__((packed)) ParallelsDirtyBitmapFeature {
    uint64_t size;
    uint8_t id[16];
    uint32_t granularity;
    uint32_t l1_size;
    /* the L1 table follows */
} ParallelsDirtyBitmapFeature;

static_assert(sizeof(ParallelsExtHeader) == 24);
static_assert(sizeof(ParallelsFeatureHeader) == 24);
static_assert(sizeof(ParallelsDirtyBitmapFeature) == 32);

struct ParallelsExtVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

static uint64_t parallels_ext_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return GUINT64_FROM_LE(v);
}

/* Reads the extension cluster at ext_off into a new buffer (null with the errno in *ret). */
static void *parallels_ext_read_cluster(BlockDriverState *bs, int64_t ext_off, int *ret)
{
    BDRVParallelsState *s = parallels_state(bs);
    void *buf = yova_try_blockalign(bs->file->bs, s->cluster_size);
    if (!buf) {
        *ret = -ENOMEM;
        return nullptr;
    }
    *ret = bdrv_pread(bs->file, ext_off, s->cluster_size, buf, BdrvRequestFlags(0));
    if (*ret < 0) {
        yova_vfree(buf);
        return nullptr;
    }
    return buf;
}

/* Whether the stored checksum covers bytes 24 onward; false with errp set when not. */
static bool parallels_ext_checksum_holds(const uint8_t *buf, uint32_t cluster_size,
                                         Error **errp)
{
    struct iovec iov = {const_cast<uint8_t *>(buf) + sizeof(ParallelsExtHeader),
                        cluster_size - sizeof(ParallelsExtHeader)};
    g_autofree uint8_t *hash = nullptr;
    size_t hash_len = 0;
    if (ycrypto_hash_bytesv(YCRYPTO_HASH_ALGO_MD5, &iov, 1, &hash, &hash_len, errp) < 0) {
        return false;
    }
    const ParallelsExtHeader *h = reinterpret_cast<const ParallelsExtHeader *>(buf);
    if (hash_len != sizeof(h->check_sum) || memcmp(hash, h->check_sum, hash_len)) {
        error_setg(errp, PARALLELS_EXT_ERR_CHECKSUM);
        return false;
    }
    return true;
}

/*
 * The number of L1 entries the serialized form of a bitmap of size bytes
 * and granularity bytes needs: one bit per granule, in whole 64-bit words.
 */
static uint64_t parallels_ext_table_size(uint64_t size, uint64_t granularity,
                                         uint32_t cluster_size)
{
    uint64_t bits = DIV_ROUND_UP(size, granularity);
    uint64_t bytes = DIV_ROUND_UP(bits, (uint64_t)64) * sizeof(uint64_t);
    return DIV_ROUND_UP(bytes, (uint64_t)cluster_size);
}

static int parallels_load_bitmap_data(BlockDriverState *bs, const uint64_t *l1_table,
                                      uint32_t l1_size, BdrvDirtyBitmap *bitmap, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t bm_size = bdrv_dirty_bitmap_size(bitmap);
    uint64_t table_size = parallels_ext_table_size(
        (uint64_t)bm_size, bdrv_dirty_bitmap_granularity(bitmap), s->cluster_size);

    if (table_size != l1_size) {
        error_setg(errp, PARALLELS_EXT_ERR_TABLE_SIZE, l1_size, (unsigned long)table_size);
        return -EINVAL;
    }
    int64_t coverage =
        (int64_t)bdrv_dirty_bitmap_serialization_coverage((int)s->cluster_size, bitmap);
    std::unique_ptr<void, ParallelsExtVfree> buf(
        yova_try_blockalign(bs->file->bs, s->cluster_size));
    if (!buf) {
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < l1_size; i++) {
        int64_t start = (int64_t)i * coverage;
        int64_t count = MIN(bm_size - start, coverage);
        uint64_t entry = GUINT64_FROM_LE(l1_table[i]);
        if (entry == 0) {
            continue;
        }
        if (entry == 1) {
            bdrv_dirty_bitmap_deserialize_ones(bitmap, start, count, false);
            continue;
        }
        int ret = bdrv_pread(bs->file, (int64_t)(entry * BDRV_SECTOR_SIZE), s->cluster_size,
                             buf.get(), BdrvRequestFlags(0));
        if (ret < 0) {
            error_setg_errno(errp, -ret, PARALLELS_EXT_ERR_READ_DATA);
            return ret;
        }
        bdrv_dirty_bitmap_deserialize_part(bitmap, static_cast<uint8_t *>(buf.get()), start,
                                           count, false);
    }
    bdrv_dirty_bitmap_deserialize_finish(bitmap);
    return 0;
}

static BdrvDirtyBitmap *parallels_load_bitmap(BlockDriverState *bs, const uint8_t *data,
                                              size_t data_size, Error **errp)
{
    ParallelsDirtyBitmapFeature bf;
    if (data_size < sizeof(bf)) {
        error_setg(errp, PARALLELS_EXT_ERR_BITMAP_AREA, data_size, sizeof(bf));
        return nullptr;
    }
    memcpy(&bf, data, sizeof(bf));
    uint64_t size = GUINT64_FROM_LE(bf.size);
    uint32_t granularity = GUINT32_FROM_LE(bf.granularity);
    uint32_t l1_size = GUINT32_FROM_LE(bf.l1_size);

    if (size != (uint64_t)bs->total_sectors) {
        error_setg(errp, PARALLELS_EXT_ERR_BITMAP_SIZE, (long)size, (long)bs->total_sectors);
        return nullptr;
    }
    if ((uint64_t)l1_size * sizeof(uint64_t) > data_size - sizeof(bf)) {
        error_setg(errp, PARALLELS_EXT_ERR_L1_OVERFLOW);
        return nullptr;
    }
    /*
     * Checked before the bitmap exists: a granularity that is no power of
     * two cannot be had, and a table that cannot match must not make a
     * bitmap of whatever size the header claims.
     */
    if (!granularity || (granularity & (granularity - 1)) || granularity > MAX_GRANULARITY) {
        error_setg(errp, PARALLELS_EXT_ERR_GRANULARITY, granularity);
        return nullptr;
    }
    uint64_t table_size = parallels_ext_table_size(size * BDRV_SECTOR_SIZE,
                                                   (uint64_t)granularity * BDRV_SECTOR_SIZE,
                                                   parallels_state(bs)->cluster_size);
    if (table_size != l1_size) {
        error_setg(errp, PARALLELS_EXT_ERR_TABLE_SIZE, l1_size, (unsigned long)table_size);
        return nullptr;
    }
    char name[UUID_STR_SIZE];
    YovaUUID id;
    memcpy(id.data, bf.id, sizeof(id.data));
    yova_uuid_unparse(&id, name);
    BdrvDirtyBitmap *bitmap =
        bdrv_create_dirty_bitmap(bs, granularity * (uint32_t)BDRV_SECTOR_SIZE, name, errp);
    if (!bitmap) {
        return nullptr;
    }
    g_autofree uint64_t *l1_table = g_new(uint64_t, l1_size ? l1_size : 1);
    memcpy(l1_table, data + sizeof(bf), (size_t)l1_size * sizeof(uint64_t));
    if (parallels_load_bitmap_data(bs, l1_table, l1_size, bitmap, errp) < 0) {
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    bdrv_dirty_bitmap_set_readonly(bitmap, true);
    return bitmap;
}

/*
 * Walks the features of a checksummed extension cluster, calling fn on
 * each bitmap feature's data: 0 at the end mark, -EINVAL with errp set
 * at the first fault (fn's failure included).
 */
template <typename Fn>
static int parallels_ext_walk(const uint8_t *buf, uint32_t cluster_size, Fn fn, Error **errp)
{
    size_t pos = sizeof(ParallelsExtHeader);
    while (true) {
        size_t remaining = cluster_size - pos;
        if (remaining < sizeof(ParallelsFeatureHeader)) {
            error_setg(errp, PARALLELS_EXT_ERR_FEATURE_HEADER, (int)remaining,
                       sizeof(ParallelsFeatureHeader));
            return -EINVAL;
        }
        ParallelsFeatureHeader fh;
        memcpy(&fh, buf + pos, sizeof(fh));
        pos += sizeof(fh);
        remaining -= sizeof(fh);
        uint64_t magic = GUINT64_FROM_LE(fh.magic);
        uint32_t data_size = GUINT32_FROM_LE(fh.data_size);
        if (fh.flags != 0) {
            error_setg(errp, PARALLELS_EXT_ERR_FLAGS);
            return -EINVAL;
        }
        if (data_size > remaining) {
            error_setg(errp, PARALLELS_EXT_ERR_DATA_SIZE);
            return -EINVAL;
        }
        if (magic == PARALLELS_END_OF_FEATURES_MAGIC) {
            return 0;
        }
        if (magic != PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC) {
            error_setg(errp, PARALLELS_EXT_ERR_UNKNOWN, (unsigned long)magic);
            return -EINVAL;
        }
        if (!fn(buf + pos, (size_t)data_size, errp)) {
            return -EINVAL;
        }
        pos = ROUND_UP(pos + data_size, (size_t)8);
    }
}

static int parallels_parse_format_extension(BlockDriverState *bs, const uint8_t *buf,
                                            Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    uint64_t magic = parallels_ext_le64(buf);

    if (magic != PARALLELS_FORMAT_EXTENSION_MAGIC) {
        error_setg(errp, PARALLELS_EXT_ERR_MAGIC, (unsigned long)magic,
                   (unsigned long long)PARALLELS_FORMAT_EXTENSION_MAGIC);
        return -EINVAL;
    }
    if (!parallels_ext_checksum_holds(buf, s->cluster_size, errp)) {
        return -EINVAL;
    }
    GSList *bitmaps = nullptr;
    int ret = parallels_ext_walk(
        buf, s->cluster_size,
        [&](const uint8_t *data, size_t size, Error **err) {
            BdrvDirtyBitmap *bm = parallels_load_bitmap(bs, data, size, err);
            if (bm) {
                bitmaps = g_slist_prepend(bitmaps, bm);
            }
            return bm != nullptr;
        },
        errp);
    if (ret < 0) {
        for (GSList *el = bitmaps; el; el = el->next) {
            bdrv_release_dirty_bitmap(static_cast<BdrvDirtyBitmap *>(el->data));
        }
    }
    g_slist_free(bitmaps);
    return ret;
}

int parallels_read_format_extension(BlockDriverState *bs, int64_t ext_off, Error **errp)
{
    int ret;
    std::unique_ptr<void, ParallelsExtVfree> buf(parallels_ext_read_cluster(bs, ext_off, &ret));
    if (!buf) {
        error_setg_errno(errp, -ret, PARALLELS_EXT_ERR_READ);
        return ret;
    }
    return parallels_parse_format_extension(bs, static_cast<uint8_t *>(buf.get()), errp);
}

int parallels_find_extension_clusters(BlockDriverState *bs, int64_t ext_off, uint64_t **out,
                                      uint32_t *count)
{
    BDRVParallelsState *s = parallels_state(bs);
    int ret;
    std::unique_ptr<void, ParallelsExtVfree> buf(parallels_ext_read_cluster(bs, ext_off, &ret));
    if (!buf) {
        return ret;
    }
    const uint8_t *cluster = static_cast<uint8_t *>(buf.get());
    GArray *found = g_array_new(false, false, sizeof(uint64_t));
    uint64_t own = (uint64_t)ext_off;
    g_array_append_val(found, own);

    /* Only a cluster whose checksum holds tells where the bitmap data lie. */
    if (parallels_ext_le64(cluster) == PARALLELS_FORMAT_EXTENSION_MAGIC &&
        parallels_ext_checksum_holds(cluster, s->cluster_size, nullptr)) {
        parallels_ext_walk(
            cluster, s->cluster_size,
            [&](const uint8_t *data, size_t size, Error **) {
                ParallelsDirtyBitmapFeature bf;
                if (size < sizeof(bf)) {
                    return false;
                }
                memcpy(&bf, data, sizeof(bf));
                uint64_t l1_size = GUINT32_FROM_LE(bf.l1_size);
                l1_size = MIN(l1_size, (uint64_t)(size - sizeof(bf)) / sizeof(uint64_t));
                for (uint64_t i = 0; i < l1_size; i++) {
                    uint64_t entry =
                        parallels_ext_le64(data + sizeof(bf) + i * sizeof(uint64_t));
                    if (entry > 1 && entry < UINT64_MAX / BDRV_SECTOR_SIZE) {
                        uint64_t off = entry * BDRV_SECTOR_SIZE;
                        g_array_append_val(found, off);
                    }
                }
                return true;
            },
            nullptr);
    }
    *count = found->len;
    *out = reinterpret_cast<uint64_t *>(g_array_free(found, false));
    return 0;
}
