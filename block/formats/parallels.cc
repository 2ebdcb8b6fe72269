/*
 * The "parallels" format driver (see block/formats/parallels.h) and its image
 * check.
 *
 * Guest cluster i lives at the host sector its BAT entry names (entry ×
 * off_multiplier), 0 meaning unallocated. used_bmap has one bit per host
 * cluster from data_start, set for every cluster the BAT or the format
 * extension uses, so that allocation reuses freed clusters before it grows
 * the file; data_end is the sector after the last used cluster, and the
 * file is cut there at a clean close. Growing the file preallocates a tail
 * (prealloc_size sectors) that later allocations take without I/O.
 *
 * lock (the node's metadata mutex) is held while mapping, allocating,
 * discarding, flushing the BAT and checking; payload transfers of
 * different requests run outside it. BAT changes stay in memory, marked in
 * bat_dirty_bmap, until flush writes them; the in-use mark on disk makes
 * the next read-write open repair an image whose session did not end.
 */
#include "block/formats/parallels.h"

#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "block/formats/parallels-internal.h"
#include "block/formats/parallels-messages.h"
#include "block/graph/create-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/bitmap.h"
#include "util/emulator.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/osdep.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

// Serves guest reads, writes, discards, status queries and flushes on a Parallels image, and
// opens, checks, closes and creates such images, all reached through the driver table at the end.
// Open loads the header area, settles data_start, builds the used-cluster bitmap and runs the
// repairing check when an active read-write image looks inconsistent. Reads and writes cut a
// request into runs, each mapped or allocated under the lock before its payload moves. BAT entries
// change only through parallels_store_bat_entry, so that flush finds them. Close clears the in-use
// mark and trims the file.
static constexpr BdrvRequestFlags NO_FLAGS = BdrvRequestFlags(0);
// Applies when a creation request carries no cluster size; it equals the default text of the
// creation option below, so both ways of creating an image agree.
static constexpr uint64_t PARALLELS_DEFAULT_CLUSTER = 1024 * 1024;

/* ---- Option lists ---- */

static const YovaOptDesc parallels_runtime_opts_desc[] = {
    {.name = PARALLELS_OPT_PREALLOC_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = PARALLELS_HELP_PREALLOC_SIZE,
     .default_value = "128M"},
    {.name = PARALLELS_OPT_PREALLOC_MODE,
     .type = YOVA_OPT_STRING,
     .help = PARALLELS_HELP_PREALLOC_MODE,
     .default_value = "falloc"},
    {},
};

static YovaOptsList parallels_runtime_opts = {
    .name = "parallels",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = parallels_runtime_opts_desc,
};

static const YovaOptDesc parallels_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = PARALLELS_HELP_SIZE,
     .default_value = nullptr},
    {.name = BLOCK_OPT_CLUSTER_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = PARALLELS_HELP_CLUSTER_SIZE,
     .default_value = "1048576"},
    {},
};

static YovaOptsList parallels_create_opts = {
    .name = "parallels-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = parallels_create_opts_desc,
};

/* The values of "prealloc-mode", in the order of PARALLELS_PREALLOC_*. */
static const char *const parallels_prealloc_mode_names[] = {"falloc", "truncate"};
// The position found in this table is stored as prealloc_mode directly, so a new mode needs its
// name, its enum value and the size here changed together.
static const YEnumLookup parallels_prealloc_mode_lookup = {
    .array = parallels_prealloc_mode_names,
    .special_features = nullptr,
    .size = 2,
};

// Releases the option set on each return path of parallels_parse_runtime_opts, including the error
// returns.
struct ParallelsOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};
// Buffers from yova_try_blockalign go back through yova_vfree, so the default deleter of
// unique_ptr would not do for them.
struct ParallelsVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

/* ---- Header area, BAT and the used-cluster bitmap ---- */

static bool parallels_is_ext(const ParallelsHeader *h)
{
    // Compares exactly 16 bytes: the magic fills its field, leaving no room for a terminating NUL
    // that a string comparison would need.
    return !memcmp(h->magic, PARALLELS_MAGIC_EXT, 16);
}

// Changes one entry in memory and notes which part of the header area has to be written. After
// open, callers hold the lock, because flush walks and clears the same dirty bits.
static void parallels_store_bat_entry(BDRVParallelsState *s, uint32_t index, uint32_t value)
{
    s->bat_table[index] = GUINT32_TO_LE(value);
    // The byte position counts from the file start, so the 64 header bytes come first. With blocks
    // of 16384 bytes, entry 4079 lies at byte 16380 in block 0 and entry 4080 at byte 16384 in
    // block 1.
    bitmap_set(s->bat_dirty_bmap,
               (PARALLELS_HEADER_SIZE + 4 * (int64_t)index) / s->bat_dirty_block, 1);
}

/* Writes the header sector (and what the file's alignment makes go with it), synced. */
static int parallels_update_header(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    // A file that wants 4096-byte alignment gets its first 4096 bytes written, so the first 1008
    // BAT entries go out together with the header.
    size_t size = MAX(bdrv_opt_mem_align(bs->file->bs), (size_t)PARALLELS_HEADER_SIZE);
    // Open may have cut header_size below the alignment; writing more than header_size would then
    // run into the data area.
    size = MIN(size, (size_t)s->header_size);
    return bdrv_pwrite_sync(bs->file, 0, (int64_t)size, s->header, NO_FLAGS);
}

/*
 * Whether the stored data offset can hold for a file of file_nb_sectors;
 * *data_start gets the offset to use (the smallest valid one when the
 * stored one is not).
 */
static bool parallels_test_data_off(BDRVParallelsState *s, int64_t file_nb_sectors,
                                    uint32_t *data_start)
{
    // Reads the copy in memory, so a data offset corrected by the check passes when the test runs
    // again.
    uint32_t data_off = GUINT32_FROM_LE(s->header->data_off);
    // Header and BAT have to fit before the data. For 1000 entries that is 64 + 4000 = 4064 bytes,
    // hence 8 sectors.
    int64_t min = DIV_ROUND_UP(PARALLELS_HEADER_SIZE + 4 * (int64_t)s->bat_size,
                               (int64_t)BDRV_SECTOR_SIZE);
    bool ext = parallels_is_ext(s->header);

    // With this magic BAT entries count whole clusters, so the smallest start is rounded up to
    // one: 8 sectors become 2048 when tracks is 2048.
    if (ext) {
        min = DIV_ROUND_UP(min, (int64_t)s->tracks) * s->tracks;
    }
    *data_start = (uint32_t)min;
    // With the plain magic a stored zero means that the data follows the BAT directly, so the
    // computed minimum is used and the header counts as valid.
    if (!ext && data_off == 0) {
        return true;
    }
    // An offset equal to the file length passes: that is an image without any data cluster yet. On
    // failure the caller still gets the minimum set above and can go on with it.
    if (data_off < min || data_off > file_nb_sectors) {
        return false;
    }
    *data_start = data_off;
    return true;
}

/*
 * Marks count clusters from host byte offset off: -E2BIG when they do not
 * lie inside the bitmap (before the data start counts as outside), -EBUSY
 * when one is marked already.
 */
static int parallels_mark_clusters_used(BlockDriverState *bs, uint64_t *bitmap, uint64_t size,
                                        int64_t off, uint32_t count)
{
    BDRVParallelsState *s = parallels_state(bs);
    // Tested before the division below, where a negative difference turned unsigned would become a
    // huge index.
    if (off < (int64_t)(s->data_start * BDRV_SECTOR_SIZE)) {
        return -E2BIG;
    }
    // Bit 0 stands for the cluster at data_start. With data_start 2048 (1 MiB) and clusters of 1
    // MiB, a host offset of 3 MiB gives bit 2.
    uint64_t index =
        (uint64_t)(off - (int64_t)(s->data_start * BDRV_SECTOR_SIZE)) / s->cluster_size;
    if (index + count > size) {
        return -E2BIG;
    }
    // find_next_bit returns its limit when it finds nothing, so a smaller result means that one of
    // the count bits is set. Both refusals come before bitmap_set, which leaves the bitmap
    // unchanged when the call fails.
    if (find_next_bit(bitmap, index + count, index) < index + count) {
        return -EBUSY;
    }
    bitmap_set(bitmap, (int64_t)index, count);
    return 0;
}

/* Marks what the BAT and the extension use in bitmap; the first error, after all. */
static int parallels_mark_all_used(BlockDriverState *bs, uint64_t *bitmap, uint64_t size)
{
    BDRVParallelsState *s = parallels_state(bs);
    // Only the first failure is kept and the loop goes on, so that one bad entry does not leave
    // the clusters of later entries looking free.
    int err = 0;

    /* Extension clusters may share a host cluster: no complaint about those. */
    for (uint32_t i = 0; i < s->ext_clusters_count; i++) {
        uint64_t index = parallels_cluster_index(s, (int64_t)s->ext_clusters[i]);
        if (index < size) {
            bitmap_set(bitmap, (int64_t)index, 1);
        }
    }
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t sector = parallels_bat_sector(s, i);
        if (sector == 0) {
            continue;
        }
        int ret = parallels_mark_clusters_used(bs, bitmap, size, sector * BDRV_SECTOR_SIZE, 1);
        if (ret < 0 && err == 0) {
            err = ret;
        }
    }
    return err;
}

static void parallels_free_used_bitmap(BDRVParallelsState *s)
{
    // Pointer and size are reset together: allocate_clusters takes a bitmap of size zero as full
    // and grows the file instead of searching it.
    g_free(s->used_bmap);
    s->used_bmap = nullptr;
    s->used_bmap_size = 0;
}

/* Builds used_bmap over the file from data_start: 0 or the first marking error. */
static int parallels_fill_used_bitmap(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);

    parallels_free_used_bitmap(s);
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return (int)len;
    }
    // Negative when the file ends before the data start. Open answers the resulting error with a
    // check rather than a failure.
    int64_t payload = len - (int64_t)(s->data_start * BDRV_SECTOR_SIZE);
    if (payload < 0) {
        return -EINVAL;
    }
    // Rounded up, so a partial cluster at the end of the file has a bit too: 2.5 clusters of
    // payload give 3 bits.
    uint64_t size = DIV_ROUND_UP((uint64_t)payload, (uint64_t)s->cluster_size);
    if (size == 0) {
        return 0;
    }
    // The size comes from the file's length, so a failed allocation is reported instead of ending
    // the process, as g_new0 would.
    s->used_bmap = g_try_new0(uint64_t, BITS_TO_LONGS(size));
    if (!s->used_bmap) {
        return -ENOMEM;
    }
    s->used_bmap_size = size;
    // When marking fails the bitmap stays in place with everything that could be marked; callers
    // go on with it and treat only -ENOMEM as final.
    return parallels_mark_all_used(bs, s->used_bmap, size);
}

/* Adds bits clear bits to used_bmap. */
static int parallels_grow_used_bitmap(BDRVParallelsState *s, uint64_t bits)
{
    uint64_t old_words = BITS_TO_LONGS(s->used_bmap_size);
    uint64_t new_size = s->used_bmap_size + bits;
    uint64_t new_words = BITS_TO_LONGS(new_size);
    // The last word often has room already. Going from 60 bits to 189 takes the map from 1 word to
    // 3, while going from 60 to 64 only changes the size.
    if (new_words != old_words) {
        uint64_t *map = g_try_renew(uint64_t, s->used_bmap, new_words);
        if (!map) {
            // g_try_renew leaves the old block alone when it fails, so used_bmap and its size
            // still match.
            return -ENOMEM;
        }
        // The added words hold garbage after the resize. The spare bits of the last old word are
        // zero already, because no bit is set at or past used_bmap_size.
        memset(map + old_words, 0, (new_words - old_words) * sizeof(uint64_t));
        s->used_bmap = map;
    }
    s->used_bmap_size = new_size;
    return 0;
}

/* ---- Mapping ---- */

/* Host sector of a guest sector, or -1 when its cluster has no entry or is unallocated. */
static int64_t parallels_host_sector(BDRVParallelsState *s, int64_t sector)
{
    uint64_t index = (uint64_t)sector / s->tracks;
    // The range test has to come first, since the virtual size may exceed what the BAT covers and
    // the entry would then lie outside the table.
    if (index >= s->bat_size || parallels_bat_entry(s, (uint32_t)index) == 0) {
        return -1;
    }
    // With tracks 2048, guest sector 5000 is sector 904 of cluster 2. If entry 2 holds 7 and
    // off_multiplier is 2048, the result is 14336 + 904 = 15240.
    return parallels_bat_sector(s, (uint32_t)index) + sector % s->tracks;
}

/*
 * The run from sector: clusters allocated back to back on the host, or
 * unallocated clusters; its first host sector (-1: unallocated), its
 * length in *pnum. With lock held.
 */
static int64_t parallels_map_run(BDRVParallelsState *s, int64_t sector, int nb_sectors,
                                 int *pnum)
{
    // start is the answer for the whole run, and next is the host sector at which the following
    // cluster would have to begin to extend it.
    int64_t start = -1;
    int64_t next = -1;
    int done = 0;

    while (nb_sectors > 0) {
        int64_t pos = parallels_host_sector(s, sector);
        // The first step ends at the cluster boundary and later ones take whole clusters. With
        // tracks 2048, sector 2000 and 3000 sectors, the steps are 48, 2048 and 904.
        int n = (int)MIN((int64_t)nb_sectors, (int64_t)(s->tracks - sector % s->tracks));
        if (done == 0) {
            start = pos;
        } else if (start < 0 ? pos >= 0 : pos != next) {
            // An unallocated run ends at the first allocated cluster. An allocated run ends at a
            // jump on the host and also at an unallocated cluster, whose -1 cannot equal next.
            break;
        }
        next = pos < 0 ? -1 : pos + n;
        done += n;
        sector += n;
        nb_sectors -= n;
    }
    *pnum = done;
    return start;
}

/* Makes [off, off + bytes) of the file read as zeroes for new clusters past data_end. */
static int parallels_co_grow_file(BlockDriverState *bs, int64_t off, int64_t bytes)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (s->prealloc_mode == PARALLELS_PREALLOC_TRUNCATE) {
        // The zeroing flag matters: without it the added space might show old contents of the
        // storage, and allocate_clusters relies on the tail reading as zeroes.
        int ret = bdrv_co_truncate(bs->file, off + bytes, false, PREALLOC_MODE_OFF,
                                   BDRV_REQ_WRITE_ZEROES, nullptr);
        // Success and real failures such as a full disk are passed on; only a missing feature
        // leads to the zero write below.
        if (ret != -ENOTSUP) {
            return ret;
        }
        /* The file cannot zero by resizing: zero writes from now on. */
        s->prealloc_mode = PARALLELS_PREALLOC_FALLOC;
    }
    return bdrv_co_pwrite_zeroes(bs->file, off, bytes, NO_FLAGS);
}

/* Copies the backing data of the new clusters' guest range to host offset off. */
static int parallels_co_copy_backing(BlockDriverState *bs, uint32_t index, uint32_t count,
                                     int64_t off)
{
    BDRVParallelsState *s = parallels_state(bs);
    // Widened before multiplying, because 4096 clusters of 1 MiB would already overflow 32 bits.
    int64_t bytes = (int64_t)count * s->cluster_size;
    // One buffer holds the whole run, which may be large, so the variant that can fail is used and
    // its failure becomes -ENOMEM.
    std::unique_ptr<void, ParallelsVfree> buf(yova_try_blockalign(bs->file->bs, (size_t)bytes));
    if (!buf) {
        return -ENOMEM;
    }
    // Reads whole clusters, not just the part about to be written: once the BAT names a cluster,
    // reads of it no longer go to the backing file.
    int ret = bdrv_co_pread(bs->backing, (int64_t)index * s->cluster_size, bytes, buf.get(),
                            NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite(bs->file, off, bytes, buf.get(), NO_FLAGS);
}

/*
 * Maps the run from sector, allocating its clusters when they are not:
 * the host sector, the run's length in *pnum (it may end early where a
 * free gap does). -EIO for clusters beyond the BAT: the image has no
 * entry to record them in. With lock held.
 */
static int64_t allocate_clusters(BlockDriverState *bs, int64_t sector, int nb_sectors,
                                 int *pnum)
{
    BDRVParallelsState *s = parallels_state(bs);

    int64_t pos = parallels_map_run(s, sector, nb_sectors, pnum);
    // An allocated cluster has an entry of at least 1, so its host sector is above 0 and zero
    // cannot mean a mapping here.
    if (pos > 0) {
        return pos;
    }
    uint32_t index = (uint32_t)(sector / s->tracks);
    // Counts every cluster the run touches. With tracks 2048, sector 3000 and a run of 3000
    // sectors, the end 6000 rounds up to cluster 3; less index 1 that makes 2 clusters.
    uint64_t to_allocate = DIV_ROUND_UP((uint64_t)(sector + *pnum), s->tracks) - index;
    // Refused as a whole and before anything changes, even when the first clusters of the run
    // would still have entries.
    if ((uint64_t)index + to_allocate > s->bat_size) {
        return -EIO;
    }

    int64_t off;
    int ret;
    uint64_t first_free = find_next_zero_bit(s->used_bmap, s->used_bmap_size, 0);
    // No clear bit is left, which includes the bitmap of size zero of an image without data
    // clusters.
    if (first_free == s->used_bmap_size) {
        // The preallocated tail is added to what the request needs. Two clusters of 1 MiB with the
        // default 128 MiB tail grow the file by 130 MiB; the bitmap gains 130 clear bits, and the
        // 128 left over serve later calls.
        int64_t bytes =
            (int64_t)(to_allocate * s->cluster_size + s->prealloc_size * BDRV_SECTOR_SIZE);
        off = (int64_t)(s->data_end * BDRV_SECTOR_SIZE);
        /* A BAT entry holds the position in 32 bits. */
        if ((s->data_end + to_allocate * s->tracks) / s->off_multiplier > UINT32_MAX) {
            return -ENOSPC;
        }
        ret = parallels_co_grow_file(bs, off, bytes);
        if (ret < 0) {
            return ret;
        }
        // Comes after the file has grown, so that no bit stands for space the file lacks. When
        // this fails no BAT entry has been set yet, and the guest sees no change.
        ret = parallels_grow_used_bitmap(s, (uint64_t)bytes / s->cluster_size);
        if (ret < 0) {
            return ret;
        }
    } else {
        uint64_t next_used = find_next_bit(s->used_bmap, s->used_bmap_size, first_free);
        // The first gap is taken even if it is too short. In the example of sector 3000, a gap of
        // one cluster shortens the run to (1 + 1) * 2048 - 3000 = 1096 sectors, and the caller's
        // loop asks again for the rest.
        if (next_used - first_free < to_allocate) {
            to_allocate = next_used - first_free;
            *pnum = (int)(((int64_t)index + (int64_t)to_allocate) * s->tracks - sector);
        }
        off =
            (int64_t)(s->data_start * BDRV_SECTOR_SIZE) + (int64_t)first_free * s->cluster_size;
        /*
         * A freed cluster still holds what it held, whatever the mode: its
         * unwritten parts must read as zeroes, as a new cluster's do.
         */
        if (off < (int64_t)(s->data_end * BDRV_SECTOR_SIZE)) {
            // A gap at or past data_end skips this write: the tail that parallels_co_grow_file
            // made reads as zeroes already.
            ret = bdrv_co_pwrite_zeroes(bs->file, off, (int64_t)to_allocate * s->cluster_size,
                                        NO_FLAGS);
            if (ret < 0) {
                return ret;
            }
        }
    }

    // Done before the BAT names the clusters, so a failed copy leaves them free and the guest
    // range still mapped to the backing file.
    if (bs->backing) {
        ret = parallels_co_copy_backing(bs, index, (uint32_t)to_allocate, off);
        if (ret < 0) {
            return ret;
        }
    }
    // The last step that can fail. Entries and data_end change only after it, so an error leaves
    // the mapping as it was.
    ret = parallels_mark_clusters_used(bs, s->used_bmap, s->used_bmap_size, off,
                                       (uint32_t)to_allocate);
    if (ret < 0) {
        return ret;
    }
    for (uint64_t i = 0; i < to_allocate; i++) {
        // Undoes the scaling of parallels_bat_sector: host offset 3 MiB is sector 6144, stored as
        // 3 when off_multiplier is 2048 and as 6144 when it is 1.
        parallels_store_bat_entry(s, index + (uint32_t)i,
                                  (uint32_t)(off / BDRV_SECTOR_SIZE / s->off_multiplier));
        off += s->cluster_size;
    }
    // off now points behind the last new cluster. The maximum is needed because filling a gap in
    // the middle must not pull data_end back below clusters in use.
    s->data_end = MAX(s->data_end, (uint64_t)off / BDRV_SECTOR_SIZE);
    // Returns the host place of the requested sector and not of its cluster: guest sector 3000 in
    // a cluster at host sector 6144 gives 6144 + 952 = 7096.
    return parallels_bat_sector(s, index) + sector % s->tracks;
}

/* ---- Requests ---- */

static int parallels_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                              YOVAIOVector *yiov)
{
    // Each pass serves one run, so a request over scattered clusters becomes several transfers.
    // done is the byte position in yiov at which the next run continues.
    BDRVParallelsState *s = parallels_state(bs);
    size_t done = 0;

    while (nb_sectors > 0) {
        int n;
        yova_co_mutex_lock(&s->lock);
        // nb_sectors is positive here, so n is at least 1 and the loop always advances.
        int64_t pos = parallels_map_run(s, sector_num, nb_sectors, &n);
        yova_co_mutex_unlock(&s->lock);

        int64_t bytes = (int64_t)n * BDRV_SECTOR_SIZE;
        int ret = 0;
        if (pos >= 0) {
            ret = bdrv_co_preadv_part(bs->file, pos * BDRV_SECTOR_SIZE, bytes, yiov, done,
                                      NO_FLAGS);
        } else if (bs->backing) {
            // The backing file is addressed with the guest position, since it holds the same
            // virtual disk and knows nothing of this file's host layout.
            ret = bdrv_co_preadv_part(bs->backing, sector_num * BDRV_SECTOR_SIZE, bytes, yiov,
                                      done, NO_FLAGS);
        } else {
            // With no cluster and no backing file the range was not written, or was discarded, and
            // reads as zeroes.
            yova_iovec_memset(yiov, done, 0, (size_t)bytes);
        }
        if (ret < 0) {
            return ret;
        }
        nb_sectors -= n;
        sector_num += n;
        done += (size_t)bytes;
    }
    return 0;
}

// Allocates run by run. The new BAT entries are only in memory when this returns and reach the
// file with the next flush. A failure part way leaves the earlier runs written.
static int parallels_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                               YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVParallelsState *s = parallels_state(bs);
    size_t done = 0;

    while (nb_sectors > 0) {
        int n;
        yova_co_mutex_lock(&s->lock);
        // n may come back shorter than asked, at a jump on the host or where a free gap ends; the
        // loop then takes the remaining sectors with a new call.
        int64_t pos = allocate_clusters(bs, sector_num, nb_sectors, &n);
        yova_co_mutex_unlock(&s->lock);
        if (pos < 0) {
            return (int)pos;
        }
        int64_t bytes = (int64_t)n * BDRV_SECTOR_SIZE;
        // If this write fails, new clusters stay in the BAT; they already read as zeroes or as the
        // backing data, so no old host contents show through.
        int ret =
            bdrv_co_pwritev_part(bs->file, pos * BDRV_SECTOR_SIZE, bytes, yiov, done, NO_FLAGS);
        if (ret < 0) {
            return ret;
        }
        nb_sectors -= n;
        sector_num += n;
        done += (size_t)bytes;
    }
    return 0;
}

static int parallels_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVParallelsState *s = parallels_state(bs);

    /* A freed cluster would show the backing file's stale data. */
    if (bs->backing) {
        return -ENOTSUP;
    }
    // Only whole clusters have an entry to clear. A partial one still holds data that the guest
    // expects to keep.
    if (offset % s->cluster_size || bytes % s->cluster_size) {
        return -ENOTSUP;
    }
    uint64_t first = (uint64_t)offset / s->cluster_size;
    uint64_t count = (uint64_t)bytes / s->cluster_size;
    /* Clusters beyond the BAT cannot be recorded as anything. */
    if (first + count > s->bat_size) {
        return -EIO;
    }
    int ret = 0;
    // Held over the whole loop, so that no request can allocate a freed cluster or map an entry
    // halfway through the change.
    yova_co_mutex_lock(&s->lock);
    for (uint64_t i = first; i < first + count; i++) {
        int64_t host = parallels_bat_sector(s, (uint32_t)i) * BDRV_SECTOR_SIZE;
        if (host == 0) {
            continue;
        }
        // The file is discarded before the entry is cleared. If that fails the entry still names
        // its cluster; clusters handled earlier in the loop stay freed.
        ret = bdrv_co_pdiscard(bs->file, host, s->cluster_size);
        if (ret < 0) {
            break;
        }
        // Entry and used bit are dropped together: a bit left set would keep the cluster from
        // reuse, while an entry left behind could end up sharing it. data_end stays where it is,
        // which makes allocate_clusters zero the cluster when it is used again.
        parallels_store_bat_entry(s, (uint32_t)i, 0);
        uint64_t bit = parallels_cluster_index(s, host);
        // An entry may name a cluster past the end of the bitmap, which then has no bit to clear.
        if (bit < s->used_bmap_size) {
            bitmap_clear(s->used_bmap, (int64_t)bit, 1);
        }
    }
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* The format has no zero mark: a freed cluster reads as zeroes. */
static int parallels_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags)
{
    // It therefore takes over the limits of discard, with -ENOTSUP for partial clusters and for
    // nodes with a backing file. The request flags play no part.
    return parallels_co_pdiscard(bs, offset, bytes);
}

// Describes only the first run from offset, as parallels_map_run finds it; *pnum may thus be
// shorter than bytes.
static int parallels_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                     int64_t bytes, int64_t *pnum, int64_t *map,
                                     BlockDriverState **file)
{
    BDRVParallelsState *s = parallels_state(bs);
    int count;

    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    // Limited to 4194303 sectors, because the run length is counted in an int and the byte count
    // may be far larger.
    int nb = (int)MIN(bytes / BDRV_SECTOR_SIZE, (int64_t)INT32_MAX / BDRV_SECTOR_SIZE);
    yova_co_mutex_lock(&s->lock);
    int64_t pos = parallels_map_run(s, offset / BDRV_SECTOR_SIZE, nb, &count);
    yova_co_mutex_unlock(&s->lock);

    *pnum = (int64_t)count * BDRV_SECTOR_SIZE;
    if (pos < 0) {
        // Zero claims neither data nor an offset for the run, and *map and *file stay unset.
        return 0;
    }
    *map = pos * BDRV_SECTOR_SIZE;
    *file = bs->file->bs;
    // Host sectors of a run follow one another, so this single offset is valid for all of *pnum.
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

/* Writes the dirty parts of the header area; a failure keeps them dirty for the next flush. */
static int parallels_co_flush_to_os(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);
    // The same rounding as for the bitmap allocated in open, so a last, shorter block is covered.
    uint64_t blocks = DIV_ROUND_UP((uint64_t)s->header_size, (uint64_t)s->bat_dirty_block);
    int ret = 0;

    yova_co_mutex_lock(&s->lock);
    for (uint64_t b = find_next_bit(s->bat_dirty_bmap, blocks, 0); b < blocks;
         b = find_next_bit(s->bat_dirty_bmap, blocks, b + 1)) {
        uint64_t start = b * s->bat_dirty_block;
        // The last block stops at header_size. With blocks of 16384 bytes and an area of 20480,
        // the second write covers only 4096 bytes; more would read past the buffer and overwrite
        // data.
        uint64_t end = MIN(start + s->bat_dirty_block, (uint64_t)s->header_size);
        ret = bdrv_co_pwrite(bs->file, (int64_t)start, (int64_t)(end - start),
                             reinterpret_cast<uint8_t *>(s->header) + start, NO_FLAGS);
        if (ret < 0) {
            break;
        }
    }
    if (ret == 0) {
        // Cleared under the same lock as the writes: an entry stored in between would lose its
        // mark without having reached the file.
        bitmap_clear(s->bat_dirty_bmap, 0, (int64_t)blocks);
    }
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- Check ---- */

static const char *parallels_check_word(BdrvCheckMode fix, int bit)
{
    // The caller passes the repair bit that governs its step, errors for damaged metadata and
    // leaked for surplus space, so one check can print both words.
    return (fix & bit) ? PARALLELS_CHECK_REPAIRING : PARALLELS_CHECK_ERROR;
}

// Looks at the flag that open took from the header, because the in-use field itself is set again
// for the running session.
static int parallels_check_unclosed(BlockDriverState *bs, BdrvCheckResult *res,
                                    BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (!s->header_unclean) {
        return 0;
    }
    fprintf(stderr, PARALLELS_CHECK_UNCLOSED, parallels_check_word(fix, BDRV_FIX_ERRORS));
    res->corruptions++;
    if (fix & BDRV_FIX_ERRORS) {
        /* The clean header goes out at close. */
        res->corruptions_fixed++;
        // A later check in the same session then no longer reports it.
        s->header_unclean = false;
    }
    return 0;
}

static int parallels_check_data_off(BlockDriverState *bs, BdrvCheckResult *res,
                                    BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t file_nb_sectors = bdrv_co_nb_sectors(bs->file->bs);
    if (file_nb_sectors < 0) {
        res->check_errors++;
        return (int)file_nb_sectors;
    }
    // Filled in on failure as well, with the smallest valid offset, which is the value the repair
    // stores.
    uint32_t data_start;
    if (parallels_test_data_off(s, file_nb_sectors, &data_start)) {
        return 0;
    }
    res->corruptions++;
    if (fix & BDRV_FIX_ERRORS) {
        s->header->data_off = GUINT32_TO_LE(data_start);
        s->data_start = data_start;
        // Bit positions count from data_start, so the map has to be rebuilt once that moves.
        // Marking errors are ignored here, since the later steps deal with bad entries.
        int ret = parallels_fill_used_bitmap(bs);
        if (ret == -ENOMEM) {
            res->check_errors++;
            return ret;
        }
        res->corruptions_fixed++;
    }
    fprintf(stderr, PARALLELS_CHECK_DATA_OFF, parallels_check_word(fix, BDRV_FIX_ERRORS));
    return 0;
}

// Drops entries that do not lie fully inside the file and derives the end of the image from the
// rest. The leak and duplicate steps depend on the image_end_offset set here, so this one has to
// run before them.
static int parallels_check_outside_image(BlockDriverState *bs, BdrvCheckResult *res,
                                         BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t size = bdrv_co_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    int64_t high = 0;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = parallels_bat_sector(s, i) * BDRV_SECTOR_SIZE;
        // The whole cluster has to fit. In a file of 5 MiB with 1 MiB clusters, an entry at 4 MiB
        // passes and one at 4.5 MiB is reported.
        if (off + s->cluster_size > size) {
            fprintf(stderr, PARALLELS_CHECK_OUTSIDE, parallels_check_word(fix, BDRV_FIX_ERRORS),
                    i);
            res->corruptions++;
            if (fix & BDRV_FIX_ERRORS) {
                // The guest cluster becomes unallocated and reads from the backing file or as
                // zeroes.
                parallels_store_bat_entry(s, i, 0);
                res->corruptions_fixed++;
            }
            continue;
        }
        // Only clusters inside the file count, whether or not repairs are on, so a bad entry
        // cannot push the image end outwards.
        high = MAX(high, off);
    }
    /* The extension's clusters are part of the image: the end lies past them too. */
    for (uint32_t i = 0; i < s->ext_clusters_count; i++) {
        high = MAX(high, (int64_t)s->ext_clusters[i]);
    }
    if (high == 0) {
        /*
         * No cluster lies inside the file: a data end past the file's end
         * only counts clusters that are gone, and would make close grow
         * the file to it and allocation start there.
         */
        int64_t end = MAX(size, (int64_t)(s->data_start * BDRV_SECTOR_SIZE));
        res->image_end_offset = MIN((int64_t)(s->data_end * BDRV_SECTOR_SIZE), end);
        s->data_end = (uint64_t)res->image_end_offset / BDRV_SECTOR_SIZE;
    } else {
        // high is where the last cluster starts. At 4 MiB with 1 MiB clusters the image ends at 5
        // MiB and data_end becomes 10240 sectors, in a check without repairs too.
        res->image_end_offset = high + s->cluster_size;
        s->data_end = (uint64_t)res->image_end_offset / BDRV_SECTOR_SIZE;
    }
    return 0;
}

// Compares the file length with the image end from the step before and can cut the surplus.
// parallels_check_duplicate calls it again with explicit_report off, to remove space its own
// repairs added without reporting or counting it as a leak.
static int parallels_check_leak(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                                bool explicit_report)
{
    int64_t size = bdrv_co_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    if (size <= res->image_end_offset) {
        return 0;
    }
    BDRVParallelsState *s = parallels_state(bs);
    // A started cluster counts as a whole one: 2.5 MiB too much with 1 MiB clusters are 3 leaks.
    int64_t count = DIV_ROUND_UP(size - res->image_end_offset, (int64_t)s->cluster_size);
    if (explicit_report) {
        fprintf(stderr, PARALLELS_CHECK_LEAK, parallels_check_word(fix, BDRV_FIX_LEAKED),
                (long)(size - res->image_end_offset));
        res->leaks += (int)count;
    }
    if (fix & BDRV_FIX_LEAKED) {
        Error *local_err = nullptr;
        int ret = bdrv_co_truncate(bs->file, res->image_end_offset, true, PREALLOC_MODE_OFF,
                                   NO_FLAGS, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            res->check_errors++;
            return ret;
        }
        if (explicit_report) {
            res->leaks_fixed += (int)count;
        }
    }
    return 0;
}

/* Gives BAT entry i a copy of its cluster in a new one: 0 or the failure, entry restored. */
static int parallels_repair_duplicate(BlockDriverState *bs, BdrvCheckResult *res,
                                      uint64_t *bitmap, uint64_t size, uint8_t *buf, uint32_t i,
                                      bool *fatal)
{
    BDRVParallelsState *s = parallels_state(bs);
    uint32_t saved = parallels_bat_entry(s, i);
    int64_t old_off = parallels_bat_sector(s, i) * BDRV_SECTOR_SIZE;

    // Cleared first, because allocate_clusters would otherwise find the cluster mapped and return
    // the shared one again.
    parallels_store_bat_entry(s, i, 0);
    *fatal = true;
    // The contents are fetched before allocation, and with the offset saved above, since the entry
    // no longer tells where they are.
    int ret = bdrv_co_pread(bs->file, old_off, s->cluster_size, buf, NO_FLAGS);
    if (ret == 0) {
        int n;
        int64_t sector = allocate_clusters(bs, (int64_t)i * s->tracks, (int)s->tracks, &n);
        // Without room for a copy the step gives up, but the check as a whole may go on; a failed
        // read or write stops it.
        if (sector < 0) {
            *fatal = false;
            ret = (int)sector;
        } else {
            int64_t off = sector * BDRV_SECTOR_SIZE;
            // Overwrites the whole new cluster, including the zeroes or backing data that
            // allocation put there.
            ret = bdrv_co_pwrite(bs->file, off, s->cluster_size, buf, NO_FLAGS);
            if (ret == 0) {
                res->image_end_offset = MAX(res->image_end_offset, off + s->cluster_size);
                uint64_t index = parallels_cluster_index(s, off);
                // bitmap was sized for the image end at the start of the step, so a copy placed
                // beyond it has no bit and needs none.
                if (index < size) {
                    if (find_next_bit(bitmap, index + 1, index) == index) {
                        // The used-cluster bitmap offered a cluster that some entry or the
                        // extension holds already, so the copy cannot be kept there.
                        ret = -EBUSY;
                    } else {
                        bitmap_set(bitmap, (int64_t)index, 1);
                    }
                }
            }
        }
    }
    if (ret < 0) {
        res->check_errors++;
        // The entry names the shared cluster again, so the guest keeps the contents it had before
        // the attempt.
        parallels_store_bat_entry(s, i, saved);
    }
    return ret;
}

static int parallels_check_duplicate(BlockDriverState *bs, BdrvCheckResult *res,
                                     BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    uint64_t size =
        (uint64_t)(res->image_end_offset - (int64_t)(s->data_start * BDRV_SECTOR_SIZE));
    // Nothing lies past the data start, so there are no clusters to compare; this also catches a
    // difference that wrapped around in size.
    if (res->image_end_offset <= (int64_t)(s->data_start * BDRV_SECTOR_SIZE)) {
        return 0;
    }
    size = size / s->cluster_size + (size % s->cluster_size ? 1 : 0);
    // Starts empty instead of using used_bmap, where all clusters are marked already and the
    // second user of one could not be told from the first.
    g_autofree uint64_t *bitmap = g_try_new0(uint64_t, BITS_TO_LONGS(size));
    std::unique_ptr<void, ParallelsVfree> buf(
        yova_try_blockalign(bs->file->bs, s->cluster_size));
    if (!bitmap || !buf) {
        res->check_errors++;
        return -ENOMEM;
    }
    /* Clusters of the extension are taken: a BAT entry there is a duplicate. */
    for (uint32_t i = 0; i < s->ext_clusters_count; i++) {
        // The result is ignored, as two extension clusters may fall on the same host cluster.
        parallels_mark_clusters_used(bs, bitmap, size, (int64_t)s->ext_clusters[i], 1);
    }
    bool fixed = false;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = parallels_bat_sector(s, i) * BDRV_SECTOR_SIZE;
        if (off == 0) {
            continue;
        }
        int ret = parallels_mark_clusters_used(bs, bitmap, size, off, 1);
        // The first entry to name a cluster keeps it. If entries 3 and 9 both name one, 3 marks it
        // and 9 gets -EBUSY and is the one that moves.
        if (ret != -EBUSY) {
            /* Marked now, or beyond the image end, which the outside-image step reported. */
            continue;
        }
        fprintf(stderr, PARALLELS_CHECK_DUPLICATE, parallels_check_word(fix, BDRV_FIX_ERRORS),
                i);
        res->corruptions++;
        if (!(fix & BDRV_FIX_ERRORS)) {
            continue;
        }
        bool fatal;
        ret = parallels_repair_duplicate(bs, res, bitmap, size,
                                         static_cast<uint8_t *>(buf.get()), i, &fatal);
        if (ret < 0) {
            // Either way the loop ends here, as the next duplicate would meet the same lack of
            // space.
            return fatal ? ret : 0;
        }
        res->corruptions_fixed++;
        fixed = true;
    }
    if (fixed) {
        /* Allocation may have grown the file by the preallocated tail. */
        return parallels_check_leak(bs, res, fix, false);
    }
    return 0;
}

// Gathers statistics only. It runs after the repairs, so moved and dropped clusters are counted as
// they are now.
static void parallels_count_fragments(BlockDriverState *bs, BdrvCheckResult *res)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t prev = 0;

    res->total_clusters = s->bat_size;
    res->compressed_clusters = 0;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = parallels_bat_sector(s, i) * BDRV_SECTOR_SIZE;
        if (off == 0 || off + s->cluster_size > res->image_end_offset) {
            // An unallocated or outside entry ends the sequence, so the cluster after it is not
            // counted as a fragment.
            prev = 0;
            continue;
        }
        // Clusters should follow one another on the host in guest order. With 1 MiB clusters at 1,
        // 2 and 5 MiB, only the last counts as fragmented.
        if (prev != 0 && prev + s->cluster_size != off) {
            res->fragmented_clusters++;
        }
        prev = off;
        res->allocated_clusters++;
    }
}

static int parallels_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    // The order matters: offsets make sense only once data_start is right, the outside step sets
    // the image end that the last two read, and the duplicate step comes last because it allocates
    // clusters.
    static int (*const steps[])(BlockDriverState *, BdrvCheckResult *, BdrvCheckMode) = {
        parallels_check_unclosed,
        parallels_check_data_off,
        parallels_check_outside_image,
        [](BlockDriverState *b, BdrvCheckResult *r, BdrvCheckMode f) {
            return parallels_check_leak(b, r, f, true);
        },
        parallels_check_duplicate,
    };

    // Held across all steps, because they change the BAT and data_end, and the duplicate repair
    // calls allocate_clusters, which expects it.
    yova_co_mutex_lock(&s->lock);
    for (auto step : steps) {
        int ret = step(bs, res, fix);
        if (ret < 0) {
            yova_co_mutex_unlock(&s->lock);
            return ret;
        }
    }
    parallels_count_fragments(bs, res);
    yova_co_mutex_unlock(&s->lock);

    // Comes after the unlock, because parallels_co_flush_to_os takes the same lock. It brings the
    // repaired BAT entries to the file.
    int ret = bdrv_co_flush(bs);
    if (ret < 0) {
        res->check_errors++;
    }
    return ret;
}

/* ---- Probe, open and close ---- */

static int parallels_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The cast keeps the comparison signed. A shorter buffer cannot hold a full header and scores
    // 0.
    if (buf_size < (int)sizeof(ParallelsHeader)) {
        return 0;
    }
    ParallelsHeader h;
    memcpy(&h, buf, sizeof(h));
    // The magic alone is not enough: another version scores 0, just as parallels_read_header would
    // refuse it.
    if ((!memcmp(h.magic, PARALLELS_MAGIC, 16) || !memcmp(h.magic, PARALLELS_MAGIC_EXT, 16)) &&
        GUINT32_FROM_LE(h.version) == PARALLELS_VERSION) {
        return 100;
    }
    return 0;
}

static int parallels_parse_runtime_opts(BDRVParallelsState *s, YDict *options, Error **errp)
{
    std::unique_ptr<YovaOpts, ParallelsOptsDel> opts(
        yova_opts_create(&parallels_runtime_opts, nullptr, false, &error_abort));
    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    // Kept in sectors and rounded down: the default 128M gives 262144. parallels_read_header later
    // raises it to at least one cluster.
    s->prealloc_size =
        yova_opt_get_size(opts.get(), PARALLELS_OPT_PREALLOC_SIZE, 0) / BDRV_SECTOR_SIZE;
    Error *local_err = nullptr;
    int mode = yapi_enum_parse(&parallels_prealloc_mode_lookup,
                               yova_opt_get(opts.get(), PARALLELS_OPT_PREALLOC_MODE),
                               PARALLELS_PREALLOC_FALLOC, &local_err);
    // The fallback value is itself a valid mode, so a bad name can be told only by the error
    // object.
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    s->prealloc_mode = (uint32_t)mode;
    return 0;
}

// Shared by close and the failure path of open. The pointers are reset so that nothing refers to
// freed memory, bat_table included, which points into the header buffer.
static void parallels_free_state(BDRVParallelsState *s)
{
    parallels_free_used_bitmap(s);
    g_free(s->bat_dirty_bmap);
    s->bat_dirty_bmap = nullptr;
    yova_vfree(s->header);
    s->header = nullptr;
    s->bat_table = nullptr;
    g_free(s->ext_clusters);
    s->ext_clusters = nullptr;
    s->ext_clusters_count = 0;
}

/* The header fields open checks first, read into s. */
static int parallels_read_header(BlockDriverState *bs, BDRVParallelsState *s, Error **errp)
{
    ParallelsHeader ph;
    // Only the fixed 64 bytes are read here, because the number of BAT entries decides how large
    // the full area is.
    int ret = bdrv_pread(bs->file, 0, sizeof(ph), &ph, NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    bs->total_sectors = (int64_t)GUINT64_FROM_LE(ph.nb_sectors);
    s->tracks = GUINT32_FROM_LE(ph.tracks);
    if (GUINT32_FROM_LE(ph.version) != PARALLELS_VERSION) {
        error_setg(errp, PARALLELS_ERR_FORMAT);
        return -EINVAL;
    }
    if (!memcmp(ph.magic, PARALLELS_MAGIC, 16)) {
        s->off_multiplier = 1;
        // With the plain magic only the low 32 bits of the sector count are used, and BAT entries
        // are plain sector numbers.
        bs->total_sectors &= 0xffffffff;
    } else if (!memcmp(ph.magic, PARALLELS_MAGIC_EXT, 16)) {
        // Entries count clusters: entry 3 with tracks 2048 means host sector 6144.
        s->off_multiplier = s->tracks;
    } else {
        error_setg(errp, PARALLELS_ERR_FORMAT);
        return -EINVAL;
    }
    // tracks divides sector numbers throughout the driver, so zero has to be refused before any
    // mapping.
    if (s->tracks == 0) {
        error_setg(errp, PARALLELS_ERR_ZERO_TRACKS);
        return -EINVAL;
    }
    if (s->tracks > PARALLELS_MAX_TRACKS) {
        error_setg(errp, PARALLELS_ERR_BIG_CLUSTER);
        return -EFBIG;
    }
    // At least one cluster is preallocated, even when the option asks for less.
    s->prealloc_size = MAX((uint64_t)s->tracks, s->prealloc_size);
    s->cluster_size = s->tracks * BDRV_SECTOR_SIZE;
    s->bat_size = GUINT32_FROM_LE(ph.bat_entries);
    // Keeps the area size within 32 bits: the largest accepted table needs 64 + 4 * 536870911 =
    // 2147483708 bytes.
    if (s->bat_size >= PARALLELS_MAX_BAT) {
        error_setg(errp, PARALLELS_ERR_CATALOG);
        return -EFBIG;
    }
    // Below this limit the sector offset times 512 fits a signed 64-bit byte offset, which open
    // computes from it.
    if (GUINT64_FROM_LE(ph.ext_off) >= PARALLELS_MAX_EXT_OFF) {
        error_setg(errp, PARALLELS_ERR_BIG_OFFSET);
        return -EFBIG;
    }
    return 0;
}

/*
 * Keeps the extension's clusters for a read-write session: those inside
 * the file from the data start on count as used and lie below data_end.
 */
static int parallels_keep_extension(BlockDriverState *bs, BDRVParallelsState *s,
                                    int64_t ext_off, int64_t file_len)
{
    uint64_t *found = nullptr;
    uint32_t count = 0;
    int ret = parallels_find_extension_clusters(bs, ext_off, &found, &count);
    if (ret < 0) {
        return ret;
    }
    /* A cluster of the extension that straddles two host clusters takes both. */
    uint64_t start = s->data_start * BDRV_SECTOR_SIZE;
    // Room for two host clusters per found one, as an unaligned cluster touches two. The extra
    // element keeps the array non-empty when nothing was found.
    s->ext_clusters = g_new(uint64_t, 2 * (size_t)count + 1);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t off = found[i];
        // What lies before the data start or runs past the file has no place in the bitmap and
        // must not raise data_end.
        if (off < start || off + s->cluster_size > (uint64_t)file_len) {
            continue;
        }
        // Rounds down to the host cluster grid, which starts at start. With start and cluster size
        // at 1 MiB, an offset of 3.5 MiB gives 3 MiB, and the loop keeps 3 and 4 MiB.
        uint64_t first = (off - start) / s->cluster_size * s->cluster_size + start;
        for (uint64_t c = first; c < off + s->cluster_size; c += s->cluster_size) {
            s->ext_clusters[s->ext_clusters_count++] = c;
            // Without this, close would cut the extension off and allocation would start on top of
            // it. In the example data_end becomes 5 MiB, or 10240 sectors.
            s->data_end = MAX(s->data_end, (c + s->cluster_size) / BDRV_SECTOR_SIZE);
        }
    }
    g_free(found);
    return 0;
}

static int parallels_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);

    int ret = parallels_parse_runtime_opts(s, options, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    int64_t file_nb_sectors = bdrv_nb_sectors(bs->file->bs);
    if (file_nb_sectors < 0) {
        return -EINVAL;
    }
    // Sets tracks, cluster_size, bat_size and off_multiplier, which everything below needs.
    ret = parallels_read_header(bs, s, errp);
    if (ret < 0) {
        return ret;
    }

    uint32_t size = PARALLELS_HEADER_SIZE + 4 * s->bat_size;
    // The area is read in one aligned piece, so its size is rounded up to the file's alignment;
    // size keeps the exact length for the test further down.
    s->header_size =
        (uint32_t)ROUND_UP((uint64_t)size, (uint64_t)bdrv_opt_mem_align(bs->file->bs));
    s->header =
        static_cast<ParallelsHeader *>(yova_try_blockalign(bs->file->bs, s->header_size));
    if (!s->header) {
        return -ENOMEM;
    }
    // The table starts right behind the 64 header bytes, in the same buffer, so that flush can
    // write both as one area.
    s->bat_table = reinterpret_cast<uint32_t *>(s->header + 1);
    ret = bdrv_pread(bs->file, 0, s->header_size, s->header, NO_FLAGS);
    if (ret < 0) {
        goto fail;
    }
    {
        // The enclosing block ends the scope of these variables before fail, as C++ does not let a
        // goto jump past their initialisation into their scope.
        bool need_check = false;
        if (GUINT32_FROM_LE(s->header->inuse) == PARALLELS_INUSE) {
            s->header_unclean = true;
            need_check = true;
        }
        uint32_t data_start;
        if (!parallels_test_data_off(s, file_nb_sectors, &data_start)) {
            need_check = true;
        }
        // data_end starts at the lowest possible place and is then raised by the extension's
        // clusters and by the BAT entries.
        s->data_start = s->data_end = data_start;
        // The rounded area would reach into the data. With 100 entries the exact size is 464
        // bytes, rounded to 4096 or 8 sectors; if the data starts at sector 1, header writes have
        // to stop at byte 464.
        if (data_start < s->header_size / BDRV_SECTOR_SIZE) {
            s->header_size = size;
        }

        uint64_t ext_off = GUINT64_FROM_LE(s->header->ext_off);
        if (ext_off && (flags & BDRV_O_RDWR)) {
            warn_report(PARALLELS_WARN_EXT_RW);
            // Needs data_start to be settled, and has to come before the bitmap is built so that
            // the extension's clusters get marked.
            ret = parallels_keep_extension(bs, s, (int64_t)ext_off * BDRV_SECTOR_SIZE,
                                           file_nb_sectors * BDRV_SECTOR_SIZE);
            if (ret < 0) {
                goto fail;
            }
        } else if (ext_off) {
            ret =
                parallels_read_format_extension(bs, (int64_t)ext_off * BDRV_SECTOR_SIZE, errp);
            if (ret < 0) {
                goto fail;
            }
        }

        // The mark reaches the disk before the guest can write. An inactive node leaves the file
        // alone, and close uses the same condition.
        if ((flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE)) {
            s->header->inuse = GUINT32_TO_LE(PARALLELS_INUSE);
            ret = parallels_update_header(bs);
            if (ret < 0) {
                goto fail;
            }
        }

        // Four pages per dirty bit, 16384 bytes with 4 KiB pages, so one changed entry causes a
        // small write instead of that of the whole BAT.
        s->bat_dirty_block = 4 * (uint32_t)yova_real_host_page_size();
        s->bat_dirty_bmap =
            g_new0(uint64_t, BITS_TO_LONGS(DIV_ROUND_UP(s->header_size, s->bat_dirty_block)));

        error_setg(&s->migration_blocker, PARALLELS_BLOCKER, bdrv_get_device_or_node_name(bs));
        ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
        if (ret < 0) {
            goto fail;
        }
        // Ready before the check below, which takes it.
        yova_co_mutex_init(&s->lock);

        /* Only allocated entries: an empty one says nothing about where data ends. */
        for (uint32_t i = 0; i < s->bat_size; i++) {
            int64_t sector = parallels_bat_sector(s, i);
            if (sector) {
                s->data_end = MAX(s->data_end, (uint64_t)(sector + s->tracks));
            }
        }
        // Some entry points past the end of the file, which the outside-image step can clear.
        if (s->data_end > (uint64_t)file_nb_sectors) {
            need_check = true;
        }

        /*
         * The bitmap is built even for an image the check will repair: its
         * allocations (duplicate repair) need it.
         */
        ret = parallels_fill_used_bitmap(bs);
        if (ret == -ENOMEM) {
            goto fail;
        }
        // Entries that overlap or lie outside were left unmarked, and the check is there to sort
        // them out.
        if (ret < 0) {
            need_check = true;
        }

        // Problems are repaired only by an active read-write open that is not itself made for a
        // check; other opens succeed with the image as it is.
        if ((flags & PARALLELS_OPEN_FOR_CHECK) || (flags & BDRV_O_INACTIVE) ||
            !(flags & BDRV_O_RDWR) || !need_check) {
            return 0;
        }
        BdrvCheckResult res;
        ret = bdrv_check(bs, &res, BdrvCheckMode(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED));
        if (ret < 0) {
            error_setg_errno(errp, -ret, PARALLELS_ERR_REPAIR);
            goto fail;
        }
        /* The repairs moved clusters and cut the file: allocation starts from what is now. */
        ret = parallels_fill_used_bitmap(bs);
        if (ret == -ENOMEM) {
            goto fail;
        }
        return 0;
    }

// Undoes what open set up once the header buffer exists; failures before that point return
// directly.
fail:
    parallels_free_state(s);
    migrate_del_blocker(&s->migration_blocker);
    error_free(s->migration_blocker);
    s->migration_blocker = nullptr;
    return ret;
}

static void parallels_close(BlockDriverState *bs)
{
    BDRVParallelsState *s = parallels_state(bs);

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    // Only a node that open may have marked in use clears the mark; a read-only or inactive one
    // leaves the file untouched.
    if ((bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE)) {
        s->header->inuse = 0;
        parallels_update_header(bs);
        // Drops the preallocated tail, which lies past data_end, so that the next open finds no
        // surplus at the end.
        bdrv_truncate(bs->file, (int64_t)(s->data_end * BDRV_SECTOR_SIZE), true,
                      PREALLOC_MODE_OFF, NO_FLAGS, nullptr);
    }
    parallels_free_state(s);
    migrate_del_blocker(&s->migration_blocker);
    error_free(s->migration_blocker);
    s->migration_blocker = nullptr;
}

/* ---- Creation ---- */

static int parallels_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_PARALLELS);
    BlockdevCreateOptionsParallels *p = &opts->u.parallels;
    uint64_t cl_size = p->has_cluster_size ? p->cluster_size : PARALLELS_DEFAULT_CLUSTER;

    // Besides keeping a cluster within a signed int, this keeps the shift by 32 below from
    // overflowing 64 bits.
    if (cl_size >= INT32_MAX) {
        error_setg(errp, PARALLELS_ERR_CLUSTER_TOO_LARGE);
        return -EINVAL;
    }
    /* The BAT has at most 2^32 entries. */
    if (p->size >= cl_size << 32) {
        error_setg(errp, PARALLELS_ERR_SIZE_TOO_LARGE);
        // The largest size that passes is one sector below the limit: for 1 MiB clusters that is
        // 2^52 - 512 bytes.
        error_append_hint(errp, CREATE_MSG_HINT_MAX, "parallels",
                          (uint64_t)((cl_size << 32) - BDRV_SECTOR_SIZE));
        return -E2BIG;
    }
    if (p->size % BDRV_SECTOR_SIZE) {
        error_setg(errp, PARALLELS_ERR_SIZE_ALIGN);
        return -EINVAL;
    }
    if (cl_size % BDRV_SECTOR_SIZE) {
        error_setg(errp, PARALLELS_ERR_CLUSTER_ALIGN);
        return -EINVAL;
    }
    int ret = 0;
    BlkCoPtr blk = image_create_co_open_file(p->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    // The file may be shorter than the header and BAT written below, so these writes have to be
    // able to extend it.
    blk_set_allow_write_beyond_eof(blk.get(), true);

    // Rounded up, so a last partial cluster gets an entry too. 10 GiB with 1 MiB clusters need
    // 10240 entries.
    uint64_t bat_entries = DIV_ROUND_UP(p->size, cl_size);
    // Header and BAT fill whole clusters, since entries of this magic count clusters. For 10240
    // entries, 41024 bytes round up to one 1 MiB cluster, or 2048 sectors.
    uint64_t bat_sectors = DIV_ROUND_UP(PARALLELS_HEADER_SIZE + 4 * bat_entries, cl_size) *
                           cl_size / BDRV_SECTOR_SIZE;

    uint8_t sector[BDRV_SECTOR_SIZE] = {};
    ParallelsHeader h = {};
    memcpy(h.magic, PARALLELS_MAGIC_EXT, 16);
    h.version = GUINT32_TO_LE(PARALLELS_VERSION);
    h.heads = GUINT32_TO_LE(16);
    // Follows from 16 heads and 32 sectors per track: 10 GiB are 20971520 sectors and give 40960
    // cylinders. The tracks field below holds the cluster size in sectors instead.
    h.cylinders = GUINT32_TO_LE((uint32_t)(p->size / BDRV_SECTOR_SIZE / 16 / 32));
    h.tracks = GUINT32_TO_LE((uint32_t)(cl_size / BDRV_SECTOR_SIZE));
    h.bat_entries = GUINT32_TO_LE((uint32_t)bat_entries);
    h.nb_sectors = GUINT64_TO_LE(p->size / BDRV_SECTOR_SIZE);
    // Passes parallels_test_data_off on the first open, because it equals the minimum computed
    // there for this magic.
    h.data_off = GUINT32_TO_LE((uint32_t)bat_sectors);
    memcpy(sector, &h, sizeof(h));

    // The first sector also carries the first 112 BAT entries, all zero from the initialiser and
    // so unallocated.
    ret = blk_co_pwrite(blk.get(), 0, sizeof(sector), sector, NO_FLAGS);
    if (ret >= 0) {
        // Zeroes the rest of the BAT, so that no old contents of the file are taken for entries.
        ret = blk_co_pwrite_zeroes(blk.get(), BDRV_SECTOR_SIZE,
                                   (int64_t)(bat_sectors - 1) * BDRV_SECTOR_SIZE, NO_FLAGS);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, PARALLELS_ERR_CREATE);
    }
    return ret;
}

struct ParallelsYDictUnref {
    void operator()(YDict *d) const { ydict_unref(d); }
};
struct ParallelsCreateOptsFree {
    void operator()(BlockdevCreateOptions *o) const { yapi_free_BlockdevCreateOptions(o); }
};

// Turns option-string creation into the structured form: filter the known options, rename them to
// the schema's keys, build the record and hand it to parallels_co_create, which does the writing
// for both ways.
static int parallels_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts,
                                    Error **errp)
{
    static const YDictRename renames[] = {
        {BLOCK_OPT_CLUSTER_SIZE, "cluster-size"},
        {nullptr, nullptr},
    };
    std::unique_ptr<YDict, ParallelsYDictUnref> dict(
        yova_opts_to_ydict_filtered(opts, nullptr, &parallels_create_opts, true));
    if (!ydict_rename_keys(dict.get(), renames, errp)) {
        return -EINVAL;
    }
    // Declared before the record and so released after it, once creation has finished.
    BdrvCoPtr bs;
    int ret;
    std::unique_ptr<BlockdevCreateOptions, ParallelsCreateOptsFree> create(
        image_create_co_record_from_opts("parallels", filename, opts, dict.get(), &bs, &ret,
                                         errp));
    if (!create) {
        return ret;
    }
    BlockdevCreateOptionsParallels *p = &create->u.parallels;
    // Rounded up here because parallels_co_create refuses sizes that are not a multiple of 512:
    // 1000 bytes become 1024.
    p->size = ROUND_UP(p->size, (uint64_t)BDRV_SECTOR_SIZE);
    if (p->has_cluster_size) {
        p->cluster_size = ROUND_UP(p->cluster_size, (uint64_t)BDRV_SECTOR_SIZE);
    }
    return parallels_co_create(create.get(), errp);
}

// Answers for the format and not for the node at hand; open loads bitmaps only when the node is
// not read-write.
static bool parallels_is_support_dirty_bitmaps(BlockDriverState *)
{
    return true;
}

// Reads and writes are registered in their sector-based form, while discard, zero writes and
// status work in bytes, which is why those convert or test offsets themselves.
BlockDriver bdrv_parallels = {
    .format_name = "parallels",
    .instance_size = sizeof(BDRVParallelsState),
    .is_image_format = true,
    .supports_backing = true,
    .create_opts = &parallels_create_opts,
    .bdrv_open = parallels_open,
    .bdrv_close = parallels_close,
    .bdrv_co_create = parallels_co_create,
    .bdrv_co_create_opts = parallels_co_create_opts,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = parallels_probe,
    .bdrv_co_readv = parallels_co_readv,
    .bdrv_co_writev = parallels_co_writev,
    .bdrv_co_pwrite_zeroes = parallels_co_pwrite_zeroes,
    .bdrv_co_pdiscard = parallels_co_pdiscard,
    .bdrv_co_block_status = parallels_co_block_status,
    .bdrv_co_flush_to_os = parallels_co_flush_to_os,
    .bdrv_co_check = parallels_co_check,
    .bdrv_supports_persistent_dirty_bitmap = parallels_is_support_dirty_bitmaps,
};

// Makes the format known to the block layer, which can probe, open or create such images only
// afterwards.
void bdrv_parallels_init(void)
{
    bdrv_register(&bdrv_parallels);
}
