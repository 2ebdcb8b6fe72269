/*
 * What the Parallels driver and its format extension share: the on-disk
 * header, the node state and the extension's entry points.
 *
 * The header area (header, then the BAT) stays in memory in file byte
 * order from open to close; a changed BAT entry marks its part of the
 * area dirty, and flush writes the dirty parts back. lock guards the BAT,
 * both bitmaps, data_end and the extension clusters.
 */
#ifndef BLOCK_PARALLELS_INTERNAL_H
#define BLOCK_PARALLELS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "block/graph/block.h"
#include "util/async/coroutine.h"

inline constexpr char PARALLELS_MAGIC[] = "WithoutFreeSpace";
inline constexpr char PARALLELS_MAGIC_EXT[] = "WithouFreSpacExt";
inline constexpr uint32_t PARALLELS_VERSION = 2;
inline constexpr uint32_t PARALLELS_INUSE = 0x746F6E59;
inline constexpr uint32_t PARALLELS_HEADER_SIZE = 64;
inline constexpr uint32_t PARALLELS_MAX_TRACKS = 0x7fffffff / 513;
inline constexpr uint32_t PARALLELS_MAX_BAT = 0x20000000;
inline constexpr uint64_t PARALLELS_MAX_EXT_OFF = 0x7fffffffffffffffULL >> 9;

/* The open flag of an image check: the open leaves repairs to the check. */
inline constexpr int PARALLELS_OPEN_FOR_CHECK = 0x1000;

enum { PARALLELS_PREALLOC_FALLOC = 0, PARALLELS_PREALLOC_TRUNCATE = 1 };

/* The on-disk header, little-endian. */
typedef struct __attribute__((packed)) ParallelsHeader {
    char magic[16];
    uint32_t version;
    uint32_t heads;
    uint32_t cylinders;
    uint32_t tracks;
    uint32_t bat_entries;
    uint64_t nb_sectors;
    uint32_t inuse;
    uint32_t data_off;
    uint32_t flags;
    uint64_t ext_off;
} ParallelsHeader;

static_assert(sizeof(ParallelsHeader) == PARALLELS_HEADER_SIZE);
static_assert(offsetof(ParallelsHeader, nb_sectors) == 36);
static_assert(offsetof(ParallelsHeader, ext_off) == 56);

typedef struct BDRVParallelsState {
    CoMutex lock;
    ParallelsHeader *header; /* the header area: header then BAT, file order */
    uint32_t header_size;
    bool header_unclean;
    uint64_t *bat_dirty_bmap;
    uint32_t bat_dirty_block;
    uint64_t *used_bmap; /* one bit per host cluster from data_start */
    uint64_t used_bmap_size;
    uint32_t *bat_table; /* inside header, little-endian */
    uint32_t bat_size;
    uint64_t data_start;    /* sectors */
    uint64_t data_end;      /* sectors */
    uint64_t prealloc_size; /* sectors */
    uint32_t prealloc_mode;
    uint32_t tracks;
    uint32_t cluster_size;
    uint32_t off_multiplier;
    Error *migration_blocker;
    /*
     * Host byte offsets of the format extension's clusters (its own and
     * the bitmap data its tables name), found at a read-write open: they
     * count as used, lie below data_end and are no leak for the check.
     */
    uint64_t *ext_clusters;
    uint32_t ext_clusters_count;
} BDRVParallelsState;

static inline BDRVParallelsState *parallels_state(BlockDriverState *bs)
{
    return static_cast<BDRVParallelsState *>(bs->opaque);
}

static inline uint32_t parallels_bat_entry(const BDRVParallelsState *s, uint32_t i)
{
    return GUINT32_FROM_LE(s->bat_table[i]);
}

/* Host sector of BAT entry i; 0 when not allocated. */
static inline int64_t parallels_bat_sector(const BDRVParallelsState *s, uint32_t i)
{
    return (int64_t)parallels_bat_entry(s, i) * s->off_multiplier;
}

/* Host cluster index of a byte offset, counted from the data start. */
static inline uint32_t parallels_cluster_index(const BDRVParallelsState *s, int64_t off)
{
    return (uint32_t)((off - (int64_t)s->data_start * BDRV_SECTOR_SIZE) / s->cluster_size);
}

/* ---- Format extension (block/formats/parallels-ext.cc) ---- */

/* Loads the extension's bitmaps onto a read-only node: 0 or a negative errno. */
int parallels_read_format_extension(BlockDriverState *bs, int64_t ext_off, Error **errp);
/*
 * The host byte offsets of the extension's clusters for a read-write
 * open: the extension cluster at ext_off and, when its checksum holds,
 * every bitmap data cluster its tables name (a g_new array in *out,
 * its length in *count). 0 or a negative errno of the read.
 */
int parallels_find_extension_clusters(BlockDriverState *bs, int64_t ext_off, uint64_t **out,
                                      uint32_t *count);

#endif
