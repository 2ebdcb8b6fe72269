/*
 * The "vmdk" format driver (see block/formats/vmdk.h): open, reads, writes,
 * creation and the check.
 *
 * A node is an ordered list of extents, each a piece of the virtual disk
 * held in one child file: flat (raw data at an offset), hosted sparse
 * ("KDMV", possibly stream-optimized with deflated grains), ESX sparse
 * ("COWD") or seSparse (64-bit tables, read-only). Sparse extents map
 * grains through a directory kept in memory and grain tables read through
 * a 16-slot cache per extent; lock (vmdk-internal.h) serialises lookups,
 * writes, table updates, next_cluster_sector and the backing image's CID
 * check. A read holds it only for its lookups, not for the transfer.
 *
 * Order on disk, so that a crash never leaves a table naming a grain that
 * was not written: a new grain goes at the end of its file and is complete
 * (the written part, the rest from the backing image or zeroes) before its
 * table entry is written, in the primary table, then in the redundant one;
 * the file is flushed before the cached table takes the new value, once
 * for all the entries a request wrote (and before the new CID), so a write
 * request that allocated completes only with its tables on disk. The
 * first write of an open gives the image a new CID, so that images made
 * over it see that it changed.
 *
 * The descriptor text is searched as the format's writers lay it out,
 * with two exceptions: the image's own "CID" key counts only at the start
 * of a line, because the plain search finds it inside "parentCID" when
 * that line comes first, which would read the parent's value as the
 * image's own and rewrite the wrong line; and a blank line is no extent
 * line, because scanning it would read the next line's extent twice.
 *
 * A lookup that fails (a table that cannot be read, a directory index
 * beyond the directory, a malformed seSparse entry) fails the read with
 * -EIO rather than reading zeroes or backing data as if nothing were
 * wrong. A node without extents answers driver information with nothing
 * filled in: it has no grains, so no cluster size.
 */
#include "block/formats/vmdk.h"

#include <errno.h>
#include <glib.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/graph/create-messages.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/io/io.h"
#include "block/graph/permission.h"
#include "block/formats/vmdk-internal.h"
#include "block/formats/vmdk-messages.h"
#include "util/emulator.h"
#include "util/bufferiszero.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/ydict.h"

// Ceilings in bytes for a grain directory and for a grain buffer; with UINT64_MAX neither applies.
// Code outside can lower them, and a larger size then takes the same path as a failed allocation:
// vmdk_init_tables and the compressed read and write give -ENOMEM, get_whole_cluster gives -1.
VmdkAllocLimits vmdk_alloc_limits = {UINT64_MAX, UINT64_MAX};

// Built with the first letter in the top byte, the way vmdk_magic assembles the file's bytes, so
// the comparison holds on hosts of either byte order: "COWD" is 0x434f5744.
static constexpr uint32_t VMDK3_MAGIC = ('C' << 24) | ('O' << 16) | ('W' << 8) | 'D';
static constexpr uint32_t VMDK4_MAGIC = ('K' << 24) | ('D' << 16) | ('M' << 8) | 'V';
static constexpr uint32_t VMDK4_COMPRESSION_DEFLATE = 1;
static constexpr uint32_t VMDK4_FLAG_NL_DETECT = 1 << 0;
static constexpr uint32_t VMDK4_FLAG_RGD = 1 << 1;
static constexpr uint32_t VMDK4_FLAG_ZERO_GRAIN = 1 << 2;
static constexpr uint32_t VMDK4_FLAG_COMPRESS = 1 << 16;
static constexpr uint32_t VMDK4_FLAG_MARKER = 1 << 17;
// Stands in the header at the front of a file whose directory offset is kept elsewhere;
// vmdk_open_vmdk4 then takes the header copy from the footer.
static constexpr uint64_t VMDK4_GD_AT_END = 0xffffffffffffffffULL;
// Means a zeroed grain only in an extent with has_zero_grain. Without that flag the same value is
// an ordinary sector number.
static constexpr uint32_t VMDK_GTE_ZEROED = 0x1;
// In sectors, so the largest grain is 2097152 * 512 bytes, or 1 GiB.
static constexpr int64_t VMDK_MAX_GRAIN_SECTORS = 2 * 1024 * 1024;
// Counts entries, not bytes: a directory at the limit takes 128 MiB with 4-byte entries and 256
// MiB with the 8-byte entries of seSparse.
static constexpr uint64_t VMDK_MAX_L1_SIZE = 32 * 1024 * 1024;
// Applies to hosted sparse extents only; the other two sparse kinds use tables of 4096 entries.
static constexpr uint32_t VMDK_MAX_L2_SIZE = 512;
// The ESX sparse header as read here has no table-size field, so the number of entries is fixed:
// 4096 * 4 bytes, or 16 KiB a table.
static constexpr uint32_t VMDK_ESX_L2_SIZE = 4096;
static constexpr uint32_t VMDK_MARKER_FOOTER = 3;
static constexpr uint32_t VMDK_MARKER_EOS = 0;
/* The marker in front of a compressed grain: sector, then length. */
static constexpr int64_t VMDK_GRAIN_MARKER_SIZE = 12;

// Bytes read, and for an embedded descriptor rewritten, as the descriptor area: 20 sectors of 512,
// the same room vmdk_init_extent reserves through VMDK_NEW_DESC_SECTORS.
static constexpr size_t VMDK_DESC_AREA = 10240;
// One less than 1 MiB, so that the buffer with its terminator is 1 MiB at most.
static constexpr int64_t VMDK_DESC_HEAD_MAX = 1048575;
// Bounds what vmdk_write_cid loads for a descriptor in a file of its own, where it holds two
// copies of the text in memory.
static constexpr int64_t VMDK_DESC_FILE_MAX = 16 * 1024 * 1024;
/* The longest CID value "%x" writes. */
static constexpr size_t VMDK_CID_TEXT_MAX = 8;

static constexpr uint64_t SESPARSE_CONST_MAGIC = 0x00000000cafebabeULL;
static constexpr uint64_t SESPARSE_VOLATILE_MAGIC = 0x00000000cafecafeULL;
static constexpr uint64_t SESPARSE_VERSION = 0x0000000200000001ULL;
// A used directory entry carries this in its upper 32 bits and the number of a grain table in the
// lower 32; vmdk_l2_sector treats any other upper half as malformed.
static constexpr uint64_t SESPARSE_GD_TABLE_TAG = 0x1000000000000000ULL;
static constexpr uint64_t SESPARSE_HIGH_MASK = 0xffffffff00000000ULL;

/* Creation options of the format's own. */
static constexpr char VMDK_OPT_ADAPTER_TYPE[] = "adapter_type";
static constexpr char VMDK_OPT_COMPAT6[] = "compat6";
static constexpr char VMDK_OPT_HWVERSION[] = "hwversion";
static constexpr char VMDK_OPT_TOOLSVERSION[] = "toolsversion";
static constexpr char VMDK_OPT_SUBFORMAT[] = "subformat";
static constexpr char VMDK_OPT_ZEROED_GRAIN[] = "zeroed_grain";

/* Lookup results. */
enum { VMDK_OK = 0, VMDK_ERROR = -1, VMDK_UNALLOC = -2, VMDK_ZEROED = -3 };

/* Bytes 4 to 78 of a hosted sparse header. */
typedef struct __attribute__((packed)) VMDK4Header {
    // Up to 3 is accepted. Version 3 opened for writing must also be deflated.
    uint32_t version;
    uint32_t flags;
    // Sectors of guest data. Zero together with a desc_offset marks a file that carries only a
    // descriptor, whose extent lines name the data.
    uint64_t capacity;
    // Sectors per grain. Times num_gtes_per_gt it gives the sectors one directory entry covers:
    // 128 * 512 = 65536 sectors, or 32 MiB.
    uint64_t granularity;
    uint64_t desc_offset;
    uint64_t desc_size;
    uint32_t num_gtes_per_gt;
    // A sector number, used only when the flags have VMDK4_FLAG_RGD; otherwise the extent is
    // treated as having no redundant directory.
    uint64_t rgd_offset;
    uint64_t gd_offset;
    // First sector of grain data. A file with fewer sectors than this is refused as truncated.
    uint64_t grain_offset;
    char filler[1];
    // Newline and carriage-return characters written at creation; open does not look at them.
    char check_bytes[4];
    uint16_t compress_algorithm;
} VMDK4Header;
// The struct is read and written in one piece at byte 4 of the file, so a padding byte before a
// 64-bit field would shift all that follows it.
static_assert(sizeof(VMDK4Header) == 75);

/* Bytes 4 to 43 of an ESX sparse header. */
typedef struct VMDK3Header {
    uint32_t version;
    uint32_t flags;
    // Only 32 bits, so one ESX sparse extent holds fewer than 2^32 sectors and the value is never
    // negative as an int64_t.
    uint32_t disk_sectors;
    uint32_t granularity;
    uint32_t l1dir_offset;
    // Number of directory entries, taken as it stands rather than derived from the disk size.
    uint32_t l1dir_size;
    uint32_t file_sectors;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors_per_track;
} VMDK3Header;
static_assert(sizeof(VMDK3Header) == 40);

// One sector. In front of a compressed grain only the first 12 bytes count, and the stream begins
// where type stands here; the full layout is used for the markers around the footer.
typedef struct __attribute__((packed)) VmdkMarker {
    uint64_t val;
    uint32_t size;
    uint32_t type;
    uint8_t pad[512 - 16];
} VmdkMarker;

// The last three sectors of a stream-optimized file: a marker announcing the footer, a sector
// shaped like the file's first one (magic, header, padding), and an end-of-stream marker.
typedef struct __attribute__((packed)) VmdkFooter {
    VmdkMarker footer_marker;
    uint32_t magic;
    VMDK4Header header;
    uint8_t pad[512 - 4 - sizeof(VMDK4Header)];
    VmdkMarker eos_marker;
} VmdkFooter;
// vmdk_read_footer finds the footer by stepping back this size from the end of the file, so the
// size must be exactly three sectors.
static_assert(sizeof(VmdkFooter) == 1536);

// One sector of 26 64-bit words and padding (208 + 304 bytes). check_se_sparse_const_header swaps
// the words in one loop up to pad, so a field of another width in front of pad would break the
// conversion.
typedef struct VMDKSESparseConstHeader {
    uint64_t magic;
    uint64_t version;
    uint64_t capacity;
    // In sectors, like the other offsets and sizes the driver uses from this header; only 8 (4
    // KiB) is accepted.
    uint64_t grain_size;
    // Sectors per grain table; only 64 is accepted, which makes 64 * 512 / 8 = 4096 entries.
    uint64_t grain_table_size;
    uint64_t flags;
    uint64_t reserved1;
    uint64_t reserved2;
    uint64_t reserved3;
    uint64_t reserved4;
    uint64_t volatile_header_offset;
    uint64_t volatile_header_size;
    uint64_t journal_header_offset;
    uint64_t journal_header_size;
    uint64_t journal_offset;
    uint64_t journal_size;
    uint64_t grain_dir_offset;
    uint64_t grain_dir_size;
    // Base of the table area. Directory entries hold a table's number, not its sector, and are
    // turned into sectors from here.
    uint64_t grain_tables_offset;
    uint64_t grain_tables_size;
    uint64_t free_bitmap_offset;
    uint64_t free_bitmap_size;
    uint64_t backmap_offset;
    uint64_t backmap_size;
    // Base of the grain area; allocated table entries hold a grain number counted from here.
    uint64_t grains_offset;
    uint64_t grains_size;
    uint8_t pad[304];
} VMDKSESparseConstHeader;
static_assert(sizeof(VMDKSESparseConstHeader) == 512);

typedef struct VMDKSESparseVolatileHeader {
    uint64_t magic;
    uint64_t free_gt_number;
    uint64_t next_txn_seq_number;
    // Not zero when the journal has changes the tables lack. Zero looks the same in either byte
    // order, so it is tested without a swap.
    uint64_t replay_journal;
    uint8_t pad[480];
} VMDKSESparseVolatileHeader;
static_assert(sizeof(VMDKSESparseVolatileHeader) == 512);

/* What a lookup found, for the table update of a write. */
typedef struct VmdkMetaData {
    // Kept so that vmdk_L2update can find the redundant table through the backup directory.
    uint32_t l1_index;
    uint32_t l2_index;
    // Sector of the primary grain table after a lookup. vmdk_L2update overwrites it with the
    // redundant table's sector, so it must be read before that call or saved.
    uint32_t l2_offset;
    // Set only when the lookup gave the grain a new place. Without it the table entry already
    // names the right grain and stays as it is.
    bool new_allocation;
    // Null when no grain table covers the offset, and that is how the write path uses it. The
    // cached bytes are not changed through it, because the slot may be refilled before the batch
    // is committed.
    void *l2_cache_entry;
} VmdkMetaData;

/* An aligned grain buffer (yova_try_blockalign) released with its scope. */
class VmdkAlignedBuf {
public:
    explicit VmdkAlignedBuf(void *p) : p_(p) {}
    ~VmdkAlignedBuf() { yova_vfree(p_); }
    // Two objects holding one pointer would both release it.
    VmdkAlignedBuf(const VmdkAlignedBuf &) = delete;
    VmdkAlignedBuf &operator=(const VmdkAlignedBuf &) = delete;
    void *get() const { return p_; }

private:
    void *p_;
};

// One flag for each extent, taken in prepare: by commit time bs->file may already be a different
// child, and the comparison could no longer be made.
typedef struct BDRVVmdkReopenState {
    bool *extents_using_bs_file;
} BDRVVmdkReopenState;

static BDRVVmdkState *vmdk_state(BlockDriverState *bs)
{
    return static_cast<BDRVVmdkState *>(bs->opaque);
}

static uint32_t vmdk_magic(const char *buf)
{
    // Each char goes through uint8_t first, since a signed char of 0x80 or more would spread its
    // sign over the upper bytes. Four readable bytes are required.
    return ((uint32_t)(uint8_t)buf[0] << 24) | ((uint32_t)(uint8_t)buf[1] << 16) |
           ((uint32_t)(uint8_t)buf[2] << 8) | (uint8_t)buf[3];
}

/* ---- Probe ---- */

static int vmdk_probe(const uint8_t *buffer, int buf_size, const char *)
{
    // The magic needs four bytes.
    if (buf_size < 4) {
        return 0;
    }
    uint32_t magic = vmdk_magic(reinterpret_cast<const char *>(buffer));
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        return 100;
    }
    const char *p = reinterpret_cast<const char *>(buffer);
    const char *end = p + buf_size;
    // Text descriptors: lines starting with '#' and lines made only of spaces are passed over, and
    // the first other line decides. It must be version 1, 2 or 3 for the full score of 100.
    while (p < end) {
        if (*p == '#') {
            while (p < end && *p != '\n') {
                p++;
            }
            // Steps over the newline. If the comment ran to the end of the buffer, p ends one past
            // it, and the loop condition still stops.
            p++;
            continue;
        }
        if (*p == ' ') {
            while (p < end && *p == ' ') {
                p++;
            }
            if (p < end && *p == '\r') {
                p++;
            }
            // The end test comes first, so the byte is read only when it exists. Spaces followed
            // by anything but a line end are no descriptor.
            if (p == end || *p != '\n') {
                return 0;
            }
            p++;
            continue;
        }
        static const char *const lf[] = {"version=1\n", "version=2\n", "version=3\n"};
        static const char *const crlf[] = {"version=1\r\n", "version=2\r\n", "version=3\r\n"};
        for (int i = 0; i < 3; i++) {
            // The remaining length is tested before the compare, so a buffer cut in the middle of
            // the line is not read past its end.
            if (end - p >= 10 && memcmp(p, lf[i], 10) == 0) {
                return 100;
            }
            if (end - p >= 11 && memcmp(p, crlf[i], 11) == 0) {
                return 100;
            }
        }
        return 0;
    }
    return 0;
}

/* ---- Extents ---- */

static void vmdk_free_extent_tables(VmdkExtent *e)
{
    g_free(e->l1_table);
    g_free(e->l2_cache);
    g_free(e->l1_backup_table);
    g_free(e->type);
    // The pointers are cleared so that releasing the same record again finds nothing to free.
    e->l1_table = nullptr;
    e->l2_cache = nullptr;
    e->l1_backup_table = nullptr;
    e->type = nullptr;
}

/* Releases every extent; main thread. */
static void vmdk_free_extents(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);
    bool detach = false;

    // A first pass only finds out whether an extent has a child of its own. Detaching children
    // needs the graph write lock, which a single-file image can do without.
    for (int i = 0; i < s->num_extents; i++) {
        detach |= s->extents[i].file != bs->file;
    }
    if (detach) {
        bdrv_graph_wrlock_drained();
    }
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        vmdk_free_extent_tables(e);
        // The node itself holds bs->file. An extent that merely uses it must not drop the
        // reference.
        if (e->file != bs->file) {
            bdrv_unref_child(bs, e->file);
        }
    }
    if (detach) {
        bdrv_graph_wrunlock();
    }
    g_free(s->extents);
    // Left empty, so that a further call, or a loop over the extents, finds none.
    s->extents = nullptr;
    s->num_extents = 0;
}

/* Drops the last extent entry, leaving its child alone. */
static void vmdk_free_last_extent(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);
    if (s->num_extents == 0) {
        return;
    }
    // Tables need no release here: callers reach this after vmdk_init_tables failed, which has
    // freed both directories, and type is not set until an extent has opened. With one extent the
    // array shrinks to nothing and g_renew returns null.
    s->num_extents--;
    s->extents = g_renew(VmdkExtent, s->extents, s->num_extents);
}

// Appends a zeroed record for the next piece of the virtual disk and works out its range from the
// extent before it. Tables are left to vmdk_init_tables. *new_extent points into s->extents, which
// may move when another extent is added, so it must not be kept beyond that.
static int vmdk_add_extent(BlockDriverState *bs, BdrvChild *file, bool flat, int64_t sectors,
                           int64_t l1_offset, int64_t l1_backup_offset, uint64_t l1_size,
                           uint32_t l2_size, uint64_t cluster_sectors, VmdkExtent **new_extent,
                           Error **errp)
{
    BDRVVmdkState *s = vmdk_state(bs);

    // Flat extents pass 0 for the grain and both table sizes, so this test and the next concern
    // sparse ones.
    if (cluster_sectors > (uint64_t)VMDK_MAX_GRAIN_SECTORS) {
        error_setg(errp, VMDK_ERR_GRANULARITY);
        return -EFBIG;
    }
    if (l1_size > VMDK_MAX_L1_SIZE) {
        error_setg(errp, VMDK_ERR_L1_SIZE);
        return -EFBIG;
    }
    /* A disk longer than a node may be would have a negative or wrapped length. */
    int64_t start = s->num_extents ? s->extents[s->num_extents - 1].end_sector : 0;
    // The sectors already used are subtracted from the limit instead of being added to the new
    // size, so the comparison cannot overflow. A 64-bit capacity with its top bit set arrives here
    // as a negative number.
    if (sectors < 0 || sectors > BDRV_MAX_LENGTH / (int64_t)BDRV_SECTOR_SIZE - start) {
        error_setg(errp, VMDK_ERR_DISK_SIZE);
        return -EFBIG;
    }
    // The file's present length tells where new grains can go, so it is fetched before the record
    // is made.
    int64_t nb_sectors = bdrv_nb_sectors(file->bs);
    if (nb_sectors < 0) {
        return (int)nb_sectors;
    }

    s->extents = g_renew(VmdkExtent, s->extents, s->num_extents + 1);
    VmdkExtent *e = &s->extents[s->num_extents];
    s->num_extents++;
    // g_renew leaves the added part undefined. The zeroes matter for the cache: offset 0 marks a
    // slot as empty, which works because a directory entry of 0 means there is no table.
    memset(e, 0, sizeof(*e));
    e->file = file;
    e->flat = flat;
    e->sectors = sectors;
    e->l1_table_offset = l1_offset;
    e->l1_backup_table_offset = l1_backup_offset;
    e->l1_size = (uint32_t)l1_size;
    // Sectors covered by one directory entry, the divisor of each lookup: 512 entries * 128
    // sectors = 65536.
    e->l1_entry_sectors = (uint32_t)(l2_size * cluster_sectors);
    e->l2_size = l2_size;
    // A flat extent counts as one grain as long as itself, so the offset and step calculations
    // need no case of their own for it.
    e->cluster_sectors = flat ? sectors : (int64_t)cluster_sectors;
    e->entry_size = sizeof(uint32_t);
    int64_t g = flat ? 0 : (int64_t)cluster_sectors;
    // First free sector for a new grain, the file length rounded up to a grain by a mask, which
    // suits grains that are powers of two: 1000 sectors with g = 128 give 1127 & ~127 = 1024.
    e->next_cluster_sector = flat ? 0 : (nb_sectors + g - 1) & ~(g - 1);
    // num_extents has already been raised, so the previous extent is at num_extents - 2. After an
    // extent ending at 4194304, one of 1000 sectors ends at 4195304.
    e->end_sector =
        (s->num_extents > 1 ? s->extents[s->num_extents - 2].end_sector : 0) + sectors;
    // The disk's length follows the last extent added, so it is right after each addition.
    bs->total_sectors = e->end_sector;
    if (new_extent) {
        *new_extent = e;
    }
    return 0;
}

// Loads the grain directory and, where there is one, the redundant directory, converts both to
// host order and allocates the grain-table cache. entry_size must be final before the call, as it
// sets both the bytes read and the width swapped. On failure both directories are freed and the
// caller only has to drop the record.
static int vmdk_init_tables(BlockDriverState *, VmdkExtent *extent, Error **errp)
{
    uint64_t l1_bytes = (uint64_t)extent->l1_size * extent->entry_size;
    int ret;

    // Compared before the allocation; the result is the same -ENOMEM, without an error text.
    if (l1_bytes > vmdk_alloc_limits.directory_bytes) {
        return -ENOMEM;
    }
    extent->l1_table = g_try_malloc(l1_bytes);
    // An empty directory asks for 0 bytes, for which g_try_malloc returns null without having
    // failed.
    if (l1_bytes && !extent->l1_table) {
        return -ENOMEM;
    }
    ret = bdrv_pread(extent->file, extent->l1_table_offset, (int64_t)l1_bytes, extent->l1_table,
                     BdrvRequestFlags(0));
    if (ret < 0) {
        // The name is brought up to date first, because the message prints it.
        bdrv_refresh_filename(extent->file->bs);
        error_setg_errno(errp, -ret, VMDK_ERR_READ_L1, extent->file->bs->filename);
        goto fail;
    }
    // Directories are only read through memory, so they are swapped once here. Grain tables stay
    // little-endian in the cache, where the same four bytes go to the disk and to the slot.
    for (uint32_t i = 0; i < extent->l1_size; i++) {
        if (extent->entry_size == sizeof(uint64_t)) {
            uint64_t *t = static_cast<uint64_t *>(extent->l1_table);
            t[i] = GUINT64_FROM_LE(t[i]);
        } else {
            uint32_t *t = static_cast<uint32_t *>(extent->l1_table);
            t[i] = GUINT32_FROM_LE(t[i]);
        }
    }

    // Offset 0 means no redundant directory. The entries are handled as 32-bit here, which fits
    // because only hosted sparse extents pass an offset.
    if (extent->l1_backup_table_offset) {
        extent->l1_backup_table = static_cast<uint32_t *>(g_try_malloc(l1_bytes));
        if (l1_bytes && !extent->l1_backup_table) {
            ret = -ENOMEM;
            goto fail;
        }
        ret = bdrv_pread(extent->file, extent->l1_backup_table_offset, (int64_t)l1_bytes,
                         extent->l1_backup_table, BdrvRequestFlags(0));
        if (ret < 0) {
            bdrv_refresh_filename(extent->file->bs);
            error_setg_errno(errp, -ret, VMDK_ERR_READ_L1_BACKUP, extent->file->bs->filename);
            goto fail;
        }
        for (uint32_t i = 0; i < extent->l1_size; i++) {
            extent->l1_backup_table[i] = GUINT32_FROM_LE(extent->l1_backup_table[i]);
        }
    }

    // Room for 16 tables: 4 * 512 * 16 = 32 KiB for a hosted sparse extent and 8 * 4096 * 16 = 512
    // KiB for seSparse. The contents may stay undefined, since the slots' zero offsets say that
    // nothing is loaded.
    extent->l2_cache =
        g_malloc((size_t)extent->entry_size * extent->l2_size * VMDK_L2_CACHE_SIZE);
    return 0;

// Shared exit for a directory that could not be read or allocated. Clearing the pointers keeps a
// later release from freeing them again.
fail:
    g_free(extent->l1_backup_table);
    g_free(extent->l1_table);
    extent->l1_backup_table = nullptr;
    extent->l1_table = nullptr;
    return ret;
}

/* ---- Descriptor text ---- */

/* The file's bytes from offset (at most 1 MiB - 1), NUL-terminated; null with the reason. */
static char *vmdk_read_desc(BdrvChild *file, uint64_t desc_offset, Error **errp)
{
    int64_t size = bdrv_getlength(file->bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, VMDK_ERR_ACCESS);
        return nullptr;
    }
    // Keeps the promise that at least four bytes can be taken from the result.
    if (size < 4) {
        error_setg(errp, VMDK_ERR_TOO_SMALL);
        return nullptr;
    }
    size = MIN(size, VMDK_DESC_HEAD_MAX);
    char *buf = static_cast<char *>(g_malloc((size_t)size + 1));
    int ret = bdrv_pread(file, (int64_t)desc_offset, size, buf, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, VMDK_ERR_READ);
        g_free(buf);
        return nullptr;
    }
    // Callers search the buffer with string functions even when the file turns out to be binary,
    // so the end must be marked.
    buf[size] = '\0';
    return buf;
}

/* The own "CID" key: only at the start of a line, never inside "parentCID". */
static const char *vmdk_find_own_cid(const char *desc)
{
    for (const char *p = strstr(desc, "CID"); p; p = strstr(p + 1, "CID")) {
        // In "parentCID=1\nCID=2" the first match has a 't' in front and is passed over; the
        // second follows a newline and is taken.
        if (p == desc || p[-1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

// Reads the descriptor area of bs anew at each call, so it gives what is on disk now, not what
// open stored. *pcid is set only on success; a missing key or a value without hexadecimal digits
// gives -EINVAL. It is also called on a backing image, which must then be a vmdk node, as its
// driver state is used.
int vmdk_read_cid(BlockDriverState *bs, int parent, uint32_t *pcid)
{
    BDRVVmdkState *s = vmdk_state(bs);
    g_autofree char *desc = static_cast<char *>(g_malloc0(VMDK_DESC_AREA));

    int ret = bdrv_pread(bs->file, (int64_t)s->desc_offset, VMDK_DESC_AREA, desc,
                         BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    // The last byte is given up for a terminator, so the searches below stay inside the buffer.
    desc[VMDK_DESC_AREA - 1] = '\0';
    const char *p = parent ? strstr(desc, "parentCID") : vmdk_find_own_cid(desc);
    if (!p) {
        return -EINVAL;
    }
    // The extra 1 steps over the equals sign.
    p += parent ? strlen("parentCID") + 1 : strlen("CID") + 1;
    // A key at the very end of the area has no value behind it, and p would then point at or past
    // the terminator.
    if (p >= desc + VMDK_DESC_AREA - 1 || sscanf(p, "%" SCNx32, pcid) != 1) {
        return -EINVAL;
    }
    return 0;
}

// Loads the descriptor, puts the new value in place of the old digits, writes the area back and
// flushes it. A zero desc_offset means the text is a file of its own and may grow; otherwise it
// has the fixed area inside the sparse file. It uses coroutine I/O, and the write path calls it
// with lock held.
int vmdk_write_cid(BlockDriverState *bs, uint32_t cid)
{
    BDRVVmdkState *s = vmdk_state(bs);
    size_t area;
    size_t old_len = VMDK_DESC_AREA;

    if (s->desc_offset == 0) {
        int64_t len = bdrv_co_getlength(bs->file->bs);
        if (len < 0 || len > VMDK_DESC_FILE_MAX) {
            error_report("%s", VMDK_ERR_DESC_TOO_BIG);
            return -EFBIG;
        }
        old_len = (size_t)len;
        // The old value may be a single digit and the new one eight, so the text can grow; one
        // more byte holds the terminator.
        area = old_len + 1 + VMDK_CID_TEXT_MAX;
    } else {
        area = VMDK_DESC_AREA;
    }
    g_autofree char *desc = static_cast<char *>(g_malloc0(area));
    g_autofree char *out = static_cast<char *>(g_malloc0(area));
    int ret = bdrv_co_pread(bs->file, (int64_t)s->desc_offset, (int64_t)old_len, desc,
                            BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    if (s->desc_offset != 0) {
        desc[VMDK_DESC_AREA - 1] = '\0';
    }
    // Text without a parentCID is not taken for a descriptor, and nothing is written.
    if (!strstr(desc, "parentCID")) {
        return -EINVAL;
    }

    size_t text_len = strlen(desc);
    size_t new_len = text_len;
    const char *key = vmdk_find_own_cid(desc);
    // No CID line of its own: the text goes back as it was, and the call still succeeds.
    if (!key) {
        memcpy(out, desc, text_len);
    } else {
        /* Only the value's hexadecimal digits change; every other byte stays. */
        size_t value = (size_t)(key - desc) + strlen("CID") + 1;
        // Limited to the text for a key that stands at its very end, where value would point
        // behind the terminator.
        size_t value_end = MIN(value, text_len);
        while (value_end < text_len && g_ascii_isxdigit(desc[value_end])) {
            value_end++;
        }
        char text[VMDK_CID_TEXT_MAX + 1];
        // Printed without leading zeroes, one to eight digits, so the line's length can change:
        // 0x1f becomes "1f".
        int n = snprintf(text, sizeof(text), "%" PRIx32, cid);
        // One byte of the area stays zero as the terminator. In an embedded area that is already
        // full, a longer value therefore pushes the end of the text out.
        size_t limit = area - 1;
        size_t pos = MIN(value, text_len);
        memcpy(out, desc, pos);
        size_t take = MIN((size_t)n, limit - pos);
        memcpy(out + pos, text, take);
        pos += take;
        size_t rest = MIN(text_len - value_end, limit - pos);
        memcpy(out + pos, desc + value_end, rest);
        new_len = pos + rest;
    }

    // A separate file is written over at least its old length. If a 600-byte text shrinks to 599,
    // the zeroed output buffer also replaces the old last byte.
    size_t write_len = s->desc_offset == 0 ? MAX(old_len, new_len) : VMDK_DESC_AREA;
    ret = bdrv_co_pwrite(bs->file, (int64_t)s->desc_offset, (int64_t)write_len, out,
                         BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    // Flushed before returning, so the caller marks the CID as changed only once it is on disk.
    return bdrv_co_flush(bs->file->bs);
}

/* 1 when the backing image is the one this image was made over, else 0; with lock held. */
static int vmdk_is_cid_valid(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);

    // Only success is remembered. A mismatch is looked at again on the next call, while after a
    // match, or without a backing image, the descriptor of the parent is not read any more.
    if (!s->cid_checked && bs->backing) {
        BlockDriverState *p_bs = bs->backing->bs;
        uint32_t cur_pcid;
        // vmdk_read_cid treats the node's state as this driver's, so the format has to be known
        // before the call.
        if (strcmp(p_bs->drv->format_name, "vmdk") != 0) {
            return 0;
        }
        if (vmdk_read_cid(p_bs, 0, &cur_pcid) != 0) {
            return 0;
        }
        // parent_cid was stored in this image when it was made; a different value now means the
        // backing image was written since.
        if (s->parent_cid != cur_pcid) {
            return 0;
        }
    }
    s->cid_checked = true;
    return 1;
}

/* ---- Sparse extent headers ---- */

static int vmdk_open_desc_file(BlockDriverState *bs, int flags, char *buf, YDict *options,
                               Error **errp);

// Converts the numeric fields in place; filler and check_bytes are single bytes and need nothing.
// Each copy read from a file must go through this exactly once.
static void vmdk4_header_from_le(VMDK4Header *h)
{
    h->version = GUINT32_FROM_LE(h->version);
    h->flags = GUINT32_FROM_LE(h->flags);
    h->capacity = GUINT64_FROM_LE(h->capacity);
    h->granularity = GUINT64_FROM_LE(h->granularity);
    h->desc_offset = GUINT64_FROM_LE(h->desc_offset);
    h->desc_size = GUINT64_FROM_LE(h->desc_size);
    h->num_gtes_per_gt = GUINT32_FROM_LE(h->num_gtes_per_gt);
    h->rgd_offset = GUINT64_FROM_LE(h->rgd_offset);
    h->gd_offset = GUINT64_FROM_LE(h->gd_offset);
    h->grain_offset = GUINT64_FROM_LE(h->grain_offset);
    h->compress_algorithm = GUINT16_FROM_LE(h->compress_algorithm);
}

static void vmdk4_header_to_le(VMDK4Header *h)
{
    /* Swapping is its own inverse. */
    vmdk4_header_from_le(h);
}

/* Replaces *header by the copy in the footer of a stream-optimized extent. */
static int vmdk_read_footer(BdrvChild *file, VMDK4Header *header, Error **errp)
{
    int64_t nb_sectors = bdrv_nb_sectors(file->bs);
    if (nb_sectors < 0) {
        error_setg_errno(errp, (int)-nb_sectors, VMDK_ERR_READ_FOOTER);
        return (int)nb_sectors;
    }
    VmdkFooter footer;
    // Reads the last 1536 bytes: in a file of 2048 sectors they start at sector 2045.
    int ret = bdrv_pread(file, nb_sectors * BDRV_SECTOR_SIZE - (int64_t)sizeof(footer),
                         sizeof(footer), &footer, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, VMDK_ERR_READ_FOOTER);
        return ret;
    }
    // The magic is compared as bytes in file order, the other fields after a swap. Both markers
    // must fit as well: size 0 and the footer type in front, and value, size and type all 0
    // behind.
    if (vmdk_magic(reinterpret_cast<const char *>(&footer.magic)) != VMDK4_MAGIC ||
        GUINT32_FROM_LE(footer.footer_marker.size) != 0 ||
        GUINT32_FROM_LE(footer.footer_marker.type) != VMDK_MARKER_FOOTER ||
        GUINT64_FROM_LE(footer.eos_marker.val) != 0 ||
        GUINT32_FROM_LE(footer.eos_marker.size) != 0 ||
        GUINT32_FROM_LE(footer.eos_marker.type) != VMDK_MARKER_EOS) {
        error_setg(errp, VMDK_ERR_FOOTER);
        return -EINVAL;
    }
    *header = footer.header;
    // The copy is still little-endian, and the caller goes on with it as it would with the
    // converted first header.
    vmdk4_header_from_le(header);
    return 0;
}

// Opens a hosted sparse extent. The order matters: a descriptor-only file is handed on first, then
// a footer replaces the header, and only after that are the fields checked, so the checks see the
// values that are used. The record is added next and the tables are loaded last.
static int vmdk_open_vmdk4(BlockDriverState *bs, BdrvChild *file, int flags, YDict *options,
                           Error **errp)
{
    BDRVVmdkState *s = vmdk_state(bs);
    VMDK4Header header;
    VmdkExtent *extent;
    int ret;

    // Starts behind the magic, which the caller has already matched.
    ret = bdrv_pread(file, sizeof(uint32_t), sizeof(header), &header, BdrvRequestFlags(0));
    if (ret < 0) {
        bdrv_refresh_filename(file->bs);
        error_setg_errno(errp, -ret, VMDK_ERR_READ_HEADER, file->bs->filename);
        return -EINVAL;
    }
    vmdk4_header_from_le(&header);
    // No guest data here: the embedded descriptor lists the extents, and opening continues as for
    // a descriptor file.
    if (header.capacity == 0 && header.desc_offset) {
        g_autofree char *buf =
            vmdk_read_desc(file, header.desc_offset * BDRV_SECTOR_SIZE, errp);
        if (!buf) {
            return -EINVAL;
        }
        return vmdk_open_desc_file(bs, flags, buf, options, errp);
    }
    // An extent named by a descriptor finds the type already set from createType; only a file
    // opened directly gets the default.
    if (!s->create_type) {
        s->create_type = g_strdup("monolithicSparse");
    }
    if (header.gd_offset == VMDK4_GD_AT_END) {
        ret = vmdk_read_footer(file, &header, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (header.version > 3) {
        error_setg(errp, VMDK_ERR_VERSION, header.version);
        return -ENOTSUP;
    }
    if (header.version == 3 && (flags & BDRV_O_RDWR) &&
        header.compress_algorithm != VMDK4_COMPRESSION_DEFLATE) {
        /* Only stream-optimized version-3 extents may be written. */
        error_setg(errp, VMDK_ERR_VERSION3_RW);
        return -EINVAL;
    }
    // The upper limit on entries keeps a table within 2 KiB and the cache that vmdk_init_tables
    // allocates small.
    if (header.num_gtes_per_gt > VMDK_MAX_L2_SIZE) {
        error_setg(errp, VMDK_ERR_L2_SIZE);
        return -EINVAL;
    }
    // The product is cut to 32 bits, and the test is made on the cut value, because that is what
    // the division below uses.
    uint32_t l1_entry_sectors = (uint32_t)(header.num_gtes_per_gt * header.granularity);
    if (l1_entry_sectors == 0) {
        error_setg(errp, VMDK_ERR_L1_ENTRY_SIZE);
        return -EINVAL;
    }
    // Divides rounding up without adding first, which could overflow for a huge capacity: 100000
    // sectors at 65536 an entry give 1 + 1 = 2 entries.
    uint64_t l1_size =
        header.capacity / l1_entry_sectors + (header.capacity % l1_entry_sectors != 0);
    int64_t l1_backup_offset =
        (header.flags & VMDK4_FLAG_RGD) ? (int64_t)(header.rgd_offset << BDRV_SECTOR_BITS) : 0;
    int64_t file_sectors = bdrv_nb_sectors(file->bs);
    if (file_sectors < 0) {
        return (int)file_sectors;
    }
    if ((uint64_t)file_sectors < header.grain_offset) {
        error_setg(errp, VMDK_ERR_TRUNCATED, (long)(header.grain_offset * BDRV_SECTOR_SIZE));
        return -EINVAL;
    }
    ret = vmdk_add_extent(bs, file, false, (int64_t)header.capacity,
                          (int64_t)(header.gd_offset << BDRV_SECTOR_BITS), l1_backup_offset,
                          l1_size, header.num_gtes_per_gt, header.granularity, &extent, errp);
    if (ret < 0) {
        return ret;
    }
    // Decides how grains are read and written from here on, and also replaces the create type,
    // whether it came from a descriptor or from the default.
    extent->compressed = header.compress_algorithm == VMDK4_COMPRESSION_DEFLATE;
    if (extent->compressed) {
        g_free(s->create_type);
        s->create_type = g_strdup("streamOptimized");
    }
    // With markers each stream has its length in front. Without them a compressed extent can be
    // read but not written.
    extent->has_marker = header.flags & VMDK4_FLAG_MARKER;
    extent->version = (int)header.version;
    extent->has_zero_grain = header.flags & VMDK4_FLAG_ZERO_GRAIN;
    ret = vmdk_init_tables(bs, extent, errp);
    if (ret < 0) {
        // The tables are already released at this point; only the record must go. The child
        // belongs to the caller.
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Opens an ESX sparse extent. It differs from the hosted kind in its fixed table size, in having
// no redundant directory, and in taking the directory's length straight from the header. Fields
// are swapped one by one as they are used.
static int vmdk_open_vmfs_sparse(BlockDriverState *bs, BdrvChild *file, int, Error **errp)
{
    VMDK3Header header;
    VmdkExtent *extent;

    int ret = bdrv_pread(file, sizeof(uint32_t), sizeof(header), &header, BdrvRequestFlags(0));
    if (ret < 0) {
        bdrv_refresh_filename(file->bs);
        error_setg_errno(errp, -ret, VMDK_ERR_READ_HEADER, file->bs->filename);
        return ret;
    }
    uint32_t granularity = GUINT32_FROM_LE(header.granularity);
    /* A grain of 0, or one whose directory entry covers 2^32 sectors, would divide by 0. */
    if ((uint32_t)(VMDK_ESX_L2_SIZE * granularity) == 0) {
        error_setg(errp, VMDK_ERR_L1_ENTRY_SIZE);
        return -EINVAL;
    }
    // The directory offset is widened to 64 bits before the shift, so a directory beyond 4 GiB
    // keeps its upper bits.
    ret = vmdk_add_extent(bs, file, false, GUINT32_FROM_LE(header.disk_sectors),
                          (int64_t)GUINT32_FROM_LE(header.l1dir_offset) << BDRV_SECTOR_BITS, 0,
                          GUINT32_FROM_LE(header.l1dir_size), VMDK_ESX_L2_SIZE, granularity,
                          &extent, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vmdk_init_tables(bs, extent, errp);
    if (ret < 0) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Converts the header to host order in place, which the caller relies on, and then accepts a
// single layout only. Lookups are built on these fixed sizes, so anything else is refused here
// instead of being misread later.
static int check_se_sparse_const_header(VMDKSESparseConstHeader *h, Error **errp)
{
    uint64_t *words = reinterpret_cast<uint64_t *>(h);
    // offsetof ends the loop in front of the padding: 208 / 8 = 26 words.
    for (size_t i = 0; i < offsetof(VMDKSESparseConstHeader, pad) / sizeof(uint64_t); i++) {
        words[i] = GUINT64_FROM_LE(words[i]);
    }
    if (h->magic != SESPARSE_CONST_MAGIC) {
        error_setg(errp, VMDK_ERR_CONST_MAGIC, (unsigned long)h->magic);
        return -EINVAL;
    }
    if (h->version != SESPARSE_VERSION) {
        error_setg(errp, VMDK_ERR_CONST_VERSION, (unsigned long)h->version);
        return -ENOTSUP;
    }
    if (h->grain_size != 8) {
        error_setg(errp, VMDK_ERR_CONST_GRAIN_SIZE, (unsigned long)h->grain_size);
        return -ENOTSUP;
    }
    if (h->grain_table_size != 64) {
        error_setg(errp, VMDK_ERR_CONST_GT_SIZE, (unsigned long)h->grain_table_size);
        return -ENOTSUP;
    }
    if (h->flags != 0) {
        error_setg(errp, VMDK_ERR_CONST_FLAGS, (unsigned long)h->flags);
        return -ENOTSUP;
    }
    if (h->reserved1 || h->reserved2 || h->reserved3 || h->reserved4) {
        error_setg(errp, VMDK_ERR_CONST_RESERVED, (unsigned long)h->reserved1,
                   (unsigned long)h->reserved2, (unsigned long)h->reserved3,
                   (unsigned long)h->reserved4);
        return -ENOTSUP;
    }
    // Padding that is not zero may carry something this driver does not know, and counts as
    // unsupported like the reserved words.
    if (!buffer_is_zero(h->pad, sizeof(h->pad))) {
        error_setg(errp, VMDK_ERR_CONST_PADDING);
        return -ENOTSUP;
    }
    return 0;
}

static int check_se_sparse_volatile_header(VMDKSESparseVolatileHeader *h, Error **errp)
{
    // This header is not converted in place; the two fields in use are handled where they are
    // tested.
    if (GUINT64_FROM_LE(h->magic) != SESPARSE_VOLATILE_MAGIC) {
        error_setg(errp, VMDK_ERR_VOLATILE_MAGIC, (unsigned long)GUINT64_FROM_LE(h->magic));
        return -EINVAL;
    }
    // With a journal left to replay the tables on disk are not current, and there is no code to
    // apply it.
    if (h->replay_journal) {
        error_setg(errp, VMDK_ERR_DIRTY);
        return -ENOTSUP;
    }
    if (!buffer_is_zero(h->pad, sizeof(h->pad))) {
        error_setg(errp, VMDK_ERR_VOLATILE_PADDING);
        return -ENOTSUP;
    }
    return 0;
}

// Opens a seSparse extent, which is only ever read. Both headers are checked before a record is
// added. The differences from the 32-bit kinds, namely entry size and the bases of tables and
// grains, are set between adding the record and loading the tables.
static int vmdk_open_se_sparse(BlockDriverState *bs, BdrvChild *file, int, Error **errp)
{
    VMDKSESparseConstHeader header;
    VMDKSESparseVolatileHeader volatile_header;
    VmdkExtent *extent;

    // Comes before the headers are read: the node either becomes read-only here or the open ends.
    int ret = bdrv_apply_auto_read_only(bs, VMDK_ERR_SESPARSE_RO, errp);
    if (ret < 0) {
        return ret;
    }
    // From byte 0, because this header includes its magic; the other two kinds start at byte 4.
    ret = bdrv_pread(file, 0, sizeof(header), &header, BdrvRequestFlags(0));
    if (ret < 0) {
        bdrv_refresh_filename(file->bs);
        error_setg_errno(errp, -ret, VMDK_ERR_READ_CONST_HEADER, file->bs->filename);
        return ret;
    }
    ret = check_se_sparse_const_header(&header, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_pread(file, (int64_t)(header.volatile_header_offset * BDRV_SECTOR_SIZE),
                     sizeof(volatile_header), &volatile_header, BdrvRequestFlags(0));
    if (ret < 0) {
        bdrv_refresh_filename(file->bs);
        error_setg_errno(errp, -ret, VMDK_ERR_READ_VOLATILE_HEADER, file->bs->filename);
        return ret;
    }
    ret = check_se_sparse_volatile_header(&volatile_header, errp);
    if (ret < 0) {
        return ret;
    }
    // 64 sectors * 512 / 8 = 4096 entries, each for a grain of 8 sectors, so one table covers 16
    // MiB.
    uint32_t l2_size =
        (uint32_t)(header.grain_table_size * BDRV_SECTOR_SIZE / sizeof(uint64_t));
    ret =
        vmdk_add_extent(bs, file, false, (int64_t)header.capacity,
                        (int64_t)(header.grain_dir_offset * BDRV_SECTOR_SIZE), 0,
                        (uint32_t)(header.grain_dir_size * BDRV_SECTOR_SIZE / sizeof(uint64_t)),
                        l2_size, header.grain_size, &extent, errp);
    if (ret < 0) {
        return ret;
    }
    // These follow vmdk_add_extent, which resets the record and assumes 4-byte entries, and come
    // before vmdk_init_tables, which sizes and swaps the directory by entry_size.
    extent->sesparse = true;
    extent->sesparse_l2_tables_offset = header.grain_tables_offset;
    extent->sesparse_clusters_offset = header.grains_offset;
    extent->entry_size = sizeof(uint64_t);
    ret = vmdk_init_tables(bs, extent, errp);
    if (ret < 0) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Picks the opener by the file's first four bytes. The type word of a descriptor line is not
// consulted, so SPARSE and VMFSSPARSE lines both end up where the magic says.
static int vmdk_open_sparse(BlockDriverState *bs, BdrvChild *file, int flags, char *buf,
                            YDict *options, Error **errp)
{
    switch (vmdk_magic(buf)) {
    case VMDK3_MAGIC:
        return vmdk_open_vmfs_sparse(bs, file, flags, errp);
    case VMDK4_MAGIC:
        return vmdk_open_vmdk4(bs, file, flags, options, errp);
    default:
        error_setg(errp, VMDK_ERR_NOT_VMDK);
        return -EINVAL;
    }
}

/* ---- Descriptor files ---- */

static bool vmdk_is_flat_type(const char *type)
{
    // Both kinds hold raw guest data; they differ only in whether the descriptor line states an
    // offset.
    return strcmp(type, "FLAT") == 0 || strcmp(type, "VMFS") == 0;
}

/* Opens the extent file of one descriptor line and adds its extent. */
static int vmdk_open_extent_line(BlockDriverState *bs, int flags, YDict *options,
                                 const char *path, const char *type, int64_t sectors,
                                 int64_t flat_offset, Error **errp)
{
    BDRVVmdkState *s = vmdk_state(bs);
    char prefix[32];
    // The child's name carries the extent's position: the first is "extents.0". The number is free
    // because a failed line ends the whole open.
    int len = snprintf(prefix, sizeof(prefix), "extents.%d", s->num_extents);
    assert(len < (int)sizeof(prefix));

    // A flat file has guest data only. The sparse kinds keep headers and tables in the same file,
    // hence both roles.
    BdrvChildRole role = vmdk_is_flat_type(type)
                             ? BDRV_CHILD_DATA
                             : BdrvChildRole(BDRV_CHILD_DATA | BDRV_CHILD_METADATA);
    BdrvChild *file =
        bdrv_open_child(path, options, prefix, bs, &child_of_bds, role, false, errp);
    if (!file) {
        return -EINVAL;
    }

    int ret;
    if (vmdk_is_flat_type(type)) {
        VmdkExtent *extent;
        ret = vmdk_add_extent(bs, file, true, sectors, 0, 0, 0, 0, 0, &extent, errp);
        if (ret == 0) {
            // The line gives sectors and the record keeps bytes: 128 becomes 65536. It is set
            // afterwards because vmdk_add_extent knows nothing of it.
            extent->flat_start_offset = flat_offset << BDRV_SECTOR_BITS;
        }
    } else if (strcmp(type, "SESPARSE") == 0) {
        // Chosen by the line's type, since this opener reads and checks its own magic.
        ret = vmdk_open_se_sparse(bs, file, flags, errp);
    } else {
        g_autofree char *buf = vmdk_read_desc(file, 0, errp);
        ret = buf ? vmdk_open_sparse(bs, file, flags, buf, options, errp) : -EINVAL;
    }
    // No record uses this child when its opener fails, so vmdk_free_extents would never meet it.
    // It is detached here, which needs the graph write lock.
    if (ret < 0) {
        bdrv_graph_wrlock_drained();
        bdrv_unref_child(bs, file);
        bdrv_graph_wrunlock();
        return ret;
    }
    // Found by index, because the array may have moved while the extent was added.
    VmdkExtent *last = &s->extents[s->num_extents - 1];
    last->type = g_strdup(type);
    return 0;
}

/* One line of the descriptor: 0 when it added an extent or is no extent line. */
static int vmdk_parse_extent_line(BlockDriverState *bs, int flags, YDict *options,
                                  const char *p, int line_len, char **desc_file_dir,
                                  Error **errp)
{
    // The sizes go with the widths in the scan: "%10s" stores up to 11 bytes with the terminator,
    // and "%511[" up to 512.
    char access[11], type[11], fname[512];
    // Stays -1 when the line has no fifth field.
    int64_t sectors, flat_offset = -1;

    /*
     * The scan skips newlines like any white space, so on a blank line it
     * would read the next line's fields, and that extent would count twice.
     */
    if (strspn(p, " \t\r") >= (size_t)line_len) {
        return 0;
    }
    // The line RW 2048 FLAT "d-flat.vmdk" 0 gives five matches, and RW 2048 SPARSE "d.vmdk" gives
    // four. The name may hold spaces, as it runs to the closing quote.
    int matches = sscanf(p, "%10s %" SCNd64 " %10s \"%511[^\n\r\"]\" %" SCNd64, access,
                         &sectors, type, fname, &flat_offset);
    // Lines that do not look like an extent, such as keys, comments or another access word, are
    // passed over without an error.
    if (matches < 4 || strcmp(access, "RW") != 0) {
        return 0;
    }
    bool valid;
    // Wrong numbers of fields are an error only once the line has been recognised as an RW extent:
    // FLAT needs its offset, and the others must not have one.
    if (strcmp(type, "FLAT") == 0) {
        valid = matches == 5 && flat_offset >= 0;
    } else if (strcmp(type, "VMFS") == 0) {
        valid = matches == 4;
        flat_offset = 0;
    } else {
        valid = matches == 4;
    }
    if (!valid) {
        error_setg(errp, VMDK_ERR_EXTENT_LINE, line_len, p);
        return -EINVAL;
    }
    // An unknown type, or an extent without sectors, is skipped and takes no room on the virtual
    // disk.
    if (sectors <= 0 || (strcmp(type, "FLAT") != 0 && strcmp(type, "SPARSE") != 0 &&
                         strcmp(type, "VMFS") != 0 && strcmp(type, "VMFSSPARSE") != 0 &&
                         strcmp(type, "SESPARSE") != 0)) {
        return 0;
    }

    g_autofree char *path = nullptr;
    if (fname[0] == '/') {
        path = g_strdup(fname);
    } else {
        if (!*desc_file_dir) {
            // Worked out once and left with the caller, so later lines reuse it. A descriptor with
            // only absolute names never asks for it.
            Error *local_err = nullptr;
            *desc_file_dir = bdrv_dirname(bs->file->bs, &local_err);
            if (!*desc_file_dir) {
                bdrv_refresh_filename(bs->file->bs);
                error_propagate_prepend(errp, local_err, VMDK_ERR_RELATIVE_PATHS,
                                        bs->file->bs->filename);
                return -EINVAL;
            }
        }
        // Joined without a separator in between, so the directory text has to bring its own.
        path = g_strconcat(*desc_file_dir, fname, nullptr);
    }
    return vmdk_open_extent_line(bs, flags, options, path, type, sectors, flat_offset, errp);
}

// Goes through the text line by line. The order of the lines is the order of the extents on the
// virtual disk. The first failing line ends it, and the extents added up to then stay in the state
// for vmdk_open to release.
static int vmdk_parse_extents(const char *desc, BlockDriverState *bs, int flags, YDict *options,
                              Error **errp)
{
    /* The descriptor's directory, found when the first relative name needs it. */
    g_autofree char *desc_file_dir = nullptr;

    for (const char *p = desc; *p;) {
        const char *eol = strchr(p, '\n');
        int line_len = eol ? (int)(eol - p) : (int)strlen(p);
        int ret = vmdk_parse_extent_line(bs, flags, options, p, line_len, &desc_file_dir, errp);
        if (ret < 0) {
            return ret;
        }
        // A last line without a newline has been handled like the others; there is nothing behind
        // it.
        if (!eol) {
            break;
        }
        p = eol + 1;
    }
    return 0;
}

// Takes the create type from the text, accepts the types whose data lies in the files named by
// extent lines, and then opens those. The text must be NUL-terminated. The two types that come as
// one file with a sparse header are not in the list.
static int vmdk_open_desc_file(BlockDriverState *bs, int flags, char *buf, YDict *options,
                               Error **errp)
{
    BDRVVmdkState *s = vmdk_state(bs);
    static const char *const types[] = {"monolithicFlat",       "vmfs",
                                        "vmfsSparse",           "seSparse",
                                        "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"};
    const char *end = buf + strlen(buf);
    const char *key = strstr(buf, "createType");
    // Ten letters, the equals sign and the opening quote make 12. The test against end below keeps
    // a text that stops right after the key from being read beyond its terminator.
    const char *value = key ? key + 12 : nullptr;
    const char *quote = value && value < end ? strchr(value, '"') : nullptr;

    if (!quote || quote - value > 127) {
        error_setg(errp, VMDK_ERR_BAD_DESCRIPTOR);
        return -EINVAL;
    }
    g_autofree char *ct = g_strndup(value, (size_t)(quote - value));
    bool known = false;
    // The whole list is compared, and the case of the letters counts.
    for (const char *t : types) {
        known |= strcmp(ct, t) == 0;
    }
    if (!known) {
        error_setg(errp, VMDK_ERR_IMAGE_TYPE, ct);
        return -ENOTSUP;
    }
    // Frees an earlier value, so opening a descriptor from inside an extent file does not leak the
    // outer type.
    g_free(s->create_type);
    s->create_type = g_steal_pointer(&ct);
    // The text starts at the front of the file. For a file with a sparse magic vmdk_open sets the
    // embedded place after this returns.
    s->desc_offset = 0;
    return vmdk_parse_extents(buf, bs, flags, options, errp);
}

/* ---- Open and close ---- */

/* The parent hint becomes the backing file name; -EINVAL when it is malformed. */
static int vmdk_read_parent_hint(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);
    // One byte more than is read, so the text is terminated even when the area is full.
    g_autofree char *desc = static_cast<char *>(g_malloc0(VMDK_DESC_AREA + 1));

    int ret = bdrv_pread(bs->file, (int64_t)s->desc_offset, VMDK_DESC_AREA, desc,
                         BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    // An image without the hint has no backing file, which is no error.
    const char *key = strstr(desc, "parentFileNameHint");
    if (!key) {
        return 0;
    }
    // Steps over the equals sign and the opening quote.
    const char *start = key + strlen("parentFileNameHint") + 2;
    // A key too close to the end would put start outside the buffer. Exactly at the end it meets
    // the terminator, and the quote search below fails.
    if (start > desc + VMDK_DESC_AREA) {
        return -EINVAL;
    }
    const char *end = strchr(start, '"');
    // The name must fit auto_backing_file with its terminator, so an overlong one is refused
    // rather than cut.
    if (!end || end - start > BDRV_PATH_MAX - 1) {
        return -EINVAL;
    }
    size_t len = (size_t)(end - start);
    memcpy(bs->auto_backing_file, start, len);
    bs->auto_backing_file[len] = '\0';
    pstrcpy(bs->backing_file, sizeof(bs->backing_file), bs->auto_backing_file);
    // Images of this format are made only over vmdk images, so the format is stated and need not
    // be probed.
    pstrcpy(bs->backing_format, sizeof(bs->backing_format), "vmdk");
    return 0;
}

// Opens the file child, tells a sparse header from a text descriptor by the first four bytes,
// builds the extents, and then reads the parent hint and both CIDs. The lock and the migration
// blocker come last, once all the rest has worked. On failure the create type and all extents are
// released again.
static int vmdk_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVVmdkState *s = vmdk_state(bs);

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    char *buf = vmdk_read_desc(bs->file, 0, errp);
    if (!buf) {
        return -EINVAL;
    }

    uint32_t magic = vmdk_magic(buf);
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        ret = vmdk_open_sparse(bs, bs->file, flags, buf, options, errp);
        // Sector 1, where vmdk_init_extent puts the embedded text too. It replaces the 0 that
        // vmdk_open_desc_file sets when the header only leads to a descriptor.
        s->desc_offset = 0x200;
    } else {
        /* The descriptor file holds no guest data itself. */
        bs->file->role = BdrvChildRole(bs->file->role & ~BDRV_CHILD_DATA);
        bdrv_child_refresh_perms(bs, bs->file, &error_abort);
        // The role was narrowed before this, so the extent files are opened while the descriptor
        // already counts as metadata only.
        ret = vmdk_open_desc_file(bs, flags, buf, options, errp);
    }
    // Each step runs only if the ones before it succeeded, and the first error is the one
    // returned.
    if (ret == 0) {
        ret = vmdk_read_parent_hint(bs);
    }
    if (ret == 0) {
        ret = vmdk_read_cid(bs, 0, &s->cid);
    }
    if (ret == 0) {
        ret = vmdk_read_cid(bs, 1, &s->parent_cid);
    }
    if (ret == 0) {
        // Nothing during open takes the lock, so it can wait until the image is known to be
        // usable.
        yova_co_mutex_init(&s->lock);
        error_setg(&s->migration_blocker, VMDK_BLOCKER, bdrv_get_device_or_node_name(bs));
        ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    }
    g_free(buf);
    // vmdk_free_extents also copes with a list that is empty or only partly built.
    if (ret < 0) {
        g_free(s->create_type);
        s->create_type = nullptr;
        vmdk_free_extents(bs);
    }
    return ret;
}

// Undoes open: extents with their tables and children first, then the type and the blocker. The
// file child itself is left to the block layer.
static void vmdk_close(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);

    vmdk_free_extents(bs);
    g_free(s->create_type);
    s->create_type = nullptr;
    migrate_del_blocker(&s->migration_blocker);
    error_free(s->migration_blocker);
    s->migration_blocker = nullptr;
}

static int vmdk_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **)
{
    BlockDriverState *bs = state->bs;
    BDRVVmdkState *s = vmdk_state(bs);

    assert(state->bs != nullptr);
    assert(state->opaque == nullptr);
    BDRVVmdkReopenState *rs = g_new0(BDRVVmdkReopenState, 1);
    // At least one flag is allocated, so the pointer is not null for a node without extents
    // either.
    rs->extents_using_bs_file = g_new0(bool, s->num_extents ? s->num_extents : 1);
    for (int i = 0; i < s->num_extents; i++) {
        // Compared now, while the extents and bs->file still agree.
        rs->extents_using_bs_file[i] = s->extents[i].file == bs->file;
    }
    state->opaque = rs;
    return 0;
}

// Common end of commit and abort; clearing opaque satisfies the assertion in the next prepare.
static void vmdk_reopen_clean(BDRVReopenState *state)
{
    BDRVVmdkReopenState *rs = static_cast<BDRVVmdkReopenState *>(state->opaque);
    g_free(rs->extents_using_bs_file);
    g_free(rs);
    state->opaque = nullptr;
}

static void vmdk_reopen_commit(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    BDRVVmdkState *s = vmdk_state(bs);
    BDRVVmdkReopenState *rs = static_cast<BDRVVmdkReopenState *>(state->opaque);

    /* The protocol child may have been replaced; extents that used it follow. */
    for (int i = 0; i < s->num_extents; i++) {
        // Only extents that shared the node's file are redirected. Those with files of their own
        // keep their children, which this reopen does not replace here.
        if (rs->extents_using_bs_file[i]) {
            s->extents[i].file = bs->file;
        }
    }
    vmdk_reopen_clean(state);
}

// The extents were not touched in prepare, so only the flags have to go.
static void vmdk_reopen_abort(BDRVReopenState *state)
{
    vmdk_reopen_clean(state);
}

/* ---- Grain lookup ---- */

/* The extent that holds sector_num, searching on from start (none: the first). */
static VmdkExtent *find_extent(BDRVVmdkState *s, int64_t sector_num, VmdkExtent *start)
{
    // Extents are sorted by end_sector, and a request moves forward, so going on from its last
    // extent avoids searching from the front for each piece. The start must not lie behind the
    // sector looked for.
    VmdkExtent *extent = start ? start : &s->extents[0];
    VmdkExtent *end = &s->extents[s->num_extents];

    // end_sector is the first sector that no longer belongs to the extent: with ends at 100 and
    // 200, sector 100 is in the second.
    while (extent < end && sector_num >= extent->end_sector) {
        extent++;
    }
    return extent < end ? extent : nullptr;
}

static int64_t vmdk_extent_offset(VmdkExtent *extent, int64_t offset)
{
    // end_sector - sectors is the extent's first sector on the virtual disk. An extent of 1000
    // sectors ending at 4195304 starts at 4194304.
    return offset - (extent->end_sector - extent->sectors) * BDRV_SECTOR_SIZE;
}

static uint64_t vmdk_find_offset_in_cluster(VmdkExtent *extent, int64_t offset)
{
    // For a flat extent, whose grain is the extent itself, this is simply the offset inside the
    // extent.
    return (uint64_t)vmdk_extent_offset(extent, offset) %
           (uint64_t)(extent->cluster_sectors * BDRV_SECTOR_SIZE);
}

/*
 * How much of bytes at offset one step of a request may take: up to the
 * end of the grain and of the extent, whichever comes first. An extent
 * whose size is no multiple of the grain ends inside its last grain, and
 * what lies behind that end belongs to the next extent.
 */
static uint64_t vmdk_step_bytes(VmdkExtent *extent, int64_t offset, uint64_t bytes)
{
    // With 64 KiB grains, offset 70000 is 4464 bytes into the second grain, so 61072 bytes are
    // left of it and a longer request goes on in another step.
    uint64_t grain_left = (uint64_t)extent->cluster_sectors * BDRV_SECTOR_SIZE -
                          vmdk_find_offset_in_cluster(extent, offset);
    uint64_t extent_left = (uint64_t)(extent->end_sector * BDRV_SECTOR_SIZE - offset);
    return MIN(bytes, MIN(grain_left, extent_left));
}

/* The sector of the grain table a directory entry names: 0 none, -1 malformed. */
static int64_t vmdk_l2_sector(VmdkExtent *extent, uint32_t l1_index)
{
    if (!extent->sesparse) {
        // The 32-bit kinds store the table's sector directly, with 0 for none, so no entry of
        // theirs is malformed.
        return static_cast<uint32_t *>(extent->l1_table)[l1_index];
    }
    uint64_t entry = static_cast<uint64_t *>(extent->l1_table)[l1_index];
    if (entry == 0) {
        return 0;
    }
    if ((entry & SESPARSE_HIGH_MASK) != SESPARSE_GD_TABLE_TAG) {
        return -1;
    }
    uint64_t index = entry & ~SESPARSE_HIGH_MASK;
    // Tables lie one after another, 64 sectors each: number 3 starts 3 * 4096 * 8 / 512 = 192
    // sectors behind the base.
    uint64_t sector = extent->sesparse_l2_tables_offset +
                      index * extent->l2_size * sizeof(uint64_t) / BDRV_SECTOR_SIZE;
    // Cache slots and VmdkMetaData keep the table's sector in 32 bits, and a larger one would be
    // mistaken for another table.
    return sector > UINT32_MAX ? -1 : (int64_t)sector;
}

/* The cached table at sector l2_offset, loaded on a miss into the least used slot. */
static void *vmdk_l2_table(VmdkExtent *extent, uint32_t l2_offset, int *ret)
{
    // The pointer returned is into a cache slot and holds only until that slot is refilled, so it
    // is used at once, under lock. Callers must not ask for sector 0, which is the mark of an
    // empty slot.
    size_t table_bytes = (size_t)extent->l2_size * extent->entry_size;
    uint8_t *cache = static_cast<uint8_t *>(extent->l2_cache);

    for (int i = 0; i < VMDK_L2_CACHE_SIZE; i++) {
        if (extent->l2_cache_offsets[i] == l2_offset) {
            // When a count reaches the maximum all counts are halved, which keeps their order and
            // leaves room to go on counting without wrapping to 0.
            if (++extent->l2_cache_counts[i] == UINT32_MAX) {
                for (int j = 0; j < VMDK_L2_CACHE_SIZE; j++) {
                    extent->l2_cache_counts[j] >>= 1;
                }
            }
            return cache + i * table_bytes;
        }
    }
    int min_index = 0;
    uint32_t min_count = UINT32_MAX;
    for (int i = 0; i < VMDK_L2_CACHE_SIZE; i++) {
        // Strictly smaller, so the first of equal slots is taken. Empty slots have count 0 and are
        // filled before a loaded one is replaced.
        if (extent->l2_cache_counts[i] < min_count) {
            min_count = extent->l2_cache_counts[i];
            min_index = i;
        }
    }
    uint8_t *table = cache + min_index * table_bytes;
    /* A failed load must not leave the slot claiming the table it held before. */
    extent->l2_cache_offsets[min_index] = 0;
    // With count 0 a slot whose load failed is the first to be tried again.
    extent->l2_cache_counts[min_index] = 0;
    bdrv_co_debug_event(extent->file->bs, BLKDBG_L2_LOAD);
    *ret = bdrv_co_pread(extent->file, (int64_t)l2_offset * BDRV_SECTOR_SIZE,
                         (int64_t)table_bytes, table, BdrvRequestFlags(0));
    if (*ret < 0) {
        return nullptr;
    }
    // The slot is labelled only after the table has arrived in full.
    extent->l2_cache_offsets[min_index] = l2_offset;
    extent->l2_cache_counts[min_index] = 1;
    return table;
}

/*
 * Fills the new grain at cluster_offset around [skip_start, skip_end), the
 * part the caller writes next: from the backing image when there is one
 * and the grain is not a zeroed one, else with zeroes. The grain must be
 * complete before a table names it, so that a crash never exposes stale
 * bytes of the file. 0, or -1 on any failure.
 */
static int get_whole_cluster(BlockDriverState *bs, VmdkExtent *extent, uint64_t cluster_offset,
                             uint64_t offset, uint64_t skip_start, uint64_t skip_end,
                             bool zeroed)
{
    uint64_t cluster_bytes = (uint64_t)extent->cluster_sectors * BDRV_SECTOR_SIZE;
    bool copy_from_backing = bs->backing && !zeroed;

    // The range the caller will write must lie within one grain, or the sizes computed below would
    // wrap.
    assert(skip_end <= cluster_bytes);
    if (cluster_bytes > vmdk_alloc_limits.grain_bytes) {
        return -1;
    }
    // Checked even if the grain is to be written whole: an image whose parent has changed gets no
    // new grains.
    if (bs->backing && !vmdk_is_cid_valid(bs)) {
        return -1;
    }
    if (skip_start == 0 && skip_end == cluster_bytes) {
        /* The caller writes the whole grain: nothing to fill. */
        return 0;
    }
    VmdkAlignedBuf buf(yova_try_blockalign(bs, cluster_bytes));
    if (!buf.get()) {
        return -1;
    }
    uint8_t *whole = static_cast<uint8_t *>(buf.get());
    // The middle part is left undefined since it is never written from here. A 4096-byte write at
    // 8192 in a 64 KiB grain leaves 8192 bytes in front and 53248 behind.
    if (!copy_from_backing) {
        memset(whole, 0, skip_start);
        memset(whole + skip_end, 0, cluster_bytes - skip_end);
    }
    /* The grain's first byte on the virtual disk. */
    uint64_t grain_start =
        (uint64_t)(extent->end_sector - extent->sectors) * BDRV_SECTOR_SIZE +
        ROUND_DOWN((uint64_t)vmdk_extent_offset(extent, (int64_t)offset), cluster_bytes);

    // The part in front of the caller's range, absent when the write starts at the grain's
    // beginning.
    if (skip_start > 0) {
        if (copy_from_backing) {
            bdrv_co_debug_event(extent->file->bs, BLKDBG_COW_READ);
            if (bdrv_co_pread(bs->backing, (int64_t)grain_start, (int64_t)skip_start, whole,
                              BdrvRequestFlags(0)) < 0) {
                return -1;
            }
        }
        bdrv_co_debug_event(extent->file->bs, BLKDBG_COW_WRITE);
        if (bdrv_co_pwrite(extent->file, (int64_t)cluster_offset, (int64_t)skip_start, whole,
                           BdrvRequestFlags(0)) < 0) {
            return -1;
        }
    }
    // The part behind the range. An empty range at 0 makes this the entire grain, which is how the
    // compressed write path calls it.
    if (skip_end < cluster_bytes) {
        int64_t tail = (int64_t)(cluster_bytes - skip_end);
        if (copy_from_backing) {
            bdrv_co_debug_event(extent->file->bs, BLKDBG_COW_READ);
            if (bdrv_co_pread(bs->backing, (int64_t)(grain_start + skip_end), tail,
                              whole + skip_end, BdrvRequestFlags(0)) < 0) {
                return -1;
            }
        }
        bdrv_co_debug_event(extent->file->bs, BLKDBG_COW_WRITE);
        if (bdrv_co_pwrite(extent->file, (int64_t)(cluster_offset + skip_end), tail,
                           whole + skip_end, BdrvRequestFlags(0)) < 0) {
            return -1;
        }
    }
    return 0;
}

/*
 * Where the grain holding offset lies in the extent's file: VMDK_OK with
 * its byte offset, else VMDK_UNALLOC, VMDK_ZEROED or VMDK_ERROR. With
 * allocate, an unallocated or zeroed grain gets a new place at the end of
 * the file, filled around [skip_start, skip_end) (m_data->new_allocation
 * tells the caller to point the table at it). A grain without a grain
 * table stays VMDK_UNALLOC even then: m_data->l2_cache_entry stays null,
 * and the caller must not write. With lock held.
 */
static int get_cluster_offset(BlockDriverState *bs, VmdkExtent *extent, VmdkMetaData *m_data,
                              uint64_t offset, bool allocate, uint64_t *cluster_offset,
                              uint64_t skip_start, uint64_t skip_end)
{
    // Reset first, so that each early return below leaves the caller with "no table" and "nothing
    // allocated".
    if (m_data) {
        m_data->new_allocation = false;
        m_data->l2_cache_entry = nullptr;
    }
    // Flat data needs no tables; the caller adds the offset inside the extent to this start.
    if (extent->flat) {
        *cluster_offset = (uint64_t)extent->flat_start_offset;
        return VMDK_OK;
    }
    uint64_t sector = (uint64_t)vmdk_extent_offset(extent, (int64_t)offset) >> BDRV_SECTOR_BITS;
    // Sector 70000 with 65536 sectors an entry falls under directory entry 1.
    uint64_t l1_index = sector / extent->l1_entry_sectors;
    if (l1_index >= extent->l1_size) {
        return VMDK_ERROR;
    }
    // Tells three cases apart: negative for a malformed entry, 0 for no table, else the table's
    // sector.
    int64_t l2_offset = vmdk_l2_sector(extent, (uint32_t)l1_index);
    if (l2_offset < 0) {
        return VMDK_ERROR;
    }
    // Returned even when allocate is set, because grain tables are not created here.
    if (l2_offset == 0) {
        return VMDK_UNALLOC;
    }
    int ret = 0;
    void *l2_table = vmdk_l2_table(extent, (uint32_t)l2_offset, &ret);
    if (!l2_table) {
        return VMDK_ERROR;
    }
    // Sector 70000 with 128-sector grains is in grain 546, and 546 % 512 gives entry 34 of its
    // table.
    uint32_t l2_index =
        (uint32_t)((sector / (uint64_t)extent->cluster_sectors) % extent->l2_size);
    // Filled for existing grains as well, since marking an allocated grain as zeroed has to change
    // its entry.
    if (m_data) {
        m_data->l1_index = (uint32_t)l1_index;
        m_data->l2_index = l2_index;
        m_data->l2_offset = (uint32_t)l2_offset;
        m_data->l2_cache_entry =
            static_cast<uint8_t *>(l2_table) + l2_index * extent->entry_size;
    }

    uint64_t cluster_sector = 0;
    bool zeroed = false;
    if (!extent->sesparse) {
        uint32_t entry;
        memcpy(&entry, static_cast<uint8_t *>(l2_table) + l2_index * sizeof(entry),
               sizeof(entry));
        cluster_sector = GUINT32_FROM_LE(entry);
        // Only the extent's header flag gives the value 1 this meaning.
        zeroed = extent->has_zero_grain && cluster_sector == VMDK_GTE_ZEROED;
    } else {
        uint64_t entry;
        memcpy(&entry, static_cast<uint8_t *>(l2_table) + l2_index * sizeof(entry),
               sizeof(entry));
        entry = GUINT64_FROM_LE(entry);
        // The top four bits give the kind of entry: 0 unallocated, which must then be zero in
        // full, 1 and 2 read as zeroes, 3 allocated. Anything else is an error and not a hole.
        switch (entry >> 60) {
        case 0:
            if (entry != 0) {
                return VMDK_ERROR;
            }
            break;
        case 1:
        case 2:
            zeroed = true;
            break;
        case 3: {
            // The grain number is split: bits 48 to 59 are its low 12 bits, and bits 0 to 47 the
            // rest. For 0x3005000000000002 that is 5 | (2 << 12) = 8197, so the grain starts 8197
            // * 8 = 65576 sectors behind the base.
            uint64_t index = ((entry & 0x0fff000000000000ULL) >> 48) |
                             ((entry & 0x0000ffffffffffffULL) << 12);
            cluster_sector = extent->sesparse_clusters_offset + index * extent->cluster_sectors;
            break;
        }
        default:
            return VMDK_ERROR;
        }
    }
    if (cluster_sector && !zeroed) {
        *cluster_offset = cluster_sector << BDRV_SECTOR_BITS;
        return VMDK_OK;
    }
    // Reads, block status and the check stop here; a lookup that does not allocate leaves the file
    // and next_cluster_sector unchanged.
    if (!allocate) {
        return zeroed ? VMDK_ZEROED : VMDK_UNALLOC;
    }
    /* Table entries are 32-bit sector numbers. */
    if (extent->next_cluster_sector >= ((int64_t)1 << 32)) {
        return VMDK_ERROR;
    }
    // The place is taken before it is filled. If filling fails, next_cluster_sector stays
    // advanced, and no table names the place.
    cluster_sector = (uint64_t)extent->next_cluster_sector;
    extent->next_cluster_sector += extent->cluster_sectors;
    if (get_whole_cluster(bs, extent, cluster_sector * BDRV_SECTOR_SIZE, offset, skip_start,
                          skip_end, zeroed) < 0) {
        return VMDK_ERROR;
    }
    // Set after the fill succeeded, so the caller can write its own part and then the table entry.
    if (m_data) {
        m_data->new_allocation = true;
    }
    *cluster_offset = cluster_sector << BDRV_SECTOR_BITS;
    return VMDK_OK;
}

/* ---- Reads and block status ---- */

static int vmdk_read_extent(VmdkExtent *extent, int64_t cluster_offset,
                            int64_t offset_in_cluster, YOVAIOVector *yiov, size_t yiov_offset,
                            uint64_t bytes)
{
    // Plain data can be read directly into the request's vector, also over several grains when the
    // caller found them in a row.
    if (!extent->compressed) {
        bdrv_co_debug_event(extent->file->bs, BLKDBG_READ_AIO);
        return bdrv_co_preadv_part(extent->file, cluster_offset + offset_in_cluster,
                                   (int64_t)bytes, yiov, yiov_offset, BdrvRequestFlags(0));
    }

    // The stream's length is known only after its marker is read, so two grains' worth is read in
    // one go: 128 KiB for a 64 KiB grain.
    uint64_t cluster_bytes = (uint64_t)extent->cluster_sectors * BDRV_SECTOR_SIZE;
    uint64_t buf_bytes = cluster_bytes * 2;
    if (cluster_bytes > vmdk_alloc_limits.grain_bytes) {
        return -ENOMEM;
    }
    g_autofree uint8_t *cluster_buf = static_cast<uint8_t *>(g_try_malloc(buf_bytes));
    g_autofree uint8_t *uncomp_buf = static_cast<uint8_t *>(g_try_malloc(cluster_bytes));
    if (!cluster_buf || !uncomp_buf) {
        return -ENOMEM;
    }
    bdrv_co_debug_event(extent->file->bs, BLKDBG_READ_COMPRESSED);
    int ret = bdrv_co_pread(extent->file, cluster_offset, (int64_t)buf_bytes, cluster_buf,
                            BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    const uint8_t *compressed = cluster_buf;
    uint64_t data_len = cluster_bytes;
    // Bytes 8 to 11 hold the stream's length, behind the 8-byte sector number. Without markers the
    // stream starts at once and a full grain is passed as its length.
    if (extent->has_marker) {
        uint32_t len;
        memcpy(&len, cluster_buf + 8, sizeof(len));
        data_len = GUINT32_FROM_LE(len);
        compressed += VMDK_GRAIN_MARKER_SIZE;
        // The length comes from the file and must fit what was read behind the marker: at most
        // 131060 bytes for a 64 KiB grain.
        if (data_len == 0 || data_len > buf_bytes - VMDK_GRAIN_MARKER_SIZE) {
            return -EINVAL;
        }
    }
    // Tells uncompress how much room there is and returns how much came out; a stream that would
    // give more than a grain fails.
    uLongf out_len = (uLongf)cluster_bytes;
    if (uncompress(uncomp_buf, &out_len, compressed, (uLong)data_len) != Z_OK) {
        return -EINVAL;
    }
    // The short last grain of an extent may unpack to less than a grain. A request beyond what
    // came out is an error, not zeroes.
    if ((uint64_t)offset_in_cluster + bytes > out_len) {
        return -EINVAL;
    }
    yova_iovec_from_buf(yiov, yiov_offset, uncomp_buf + offset_in_cluster, bytes);
    return 0;
}

/*
 * How far the piece of n bytes at offset, whose grain lies at
 * cluster_offset, extends over the following grains of the extent that
 * lie right behind it in the file, up to bytes: grains written in order
 * are then read with one request instead of one per grain. With lock held.
 */
static uint64_t vmdk_contiguous_bytes(BlockDriverState *bs, VmdkExtent *extent, int64_t offset,
                                      int64_t bytes, uint64_t cluster_offset, uint64_t n)
{
    // File offset at which the next grain must start to continue the run.
    uint64_t expect = cluster_offset + vmdk_find_offset_in_cluster(extent, offset) + n;

    while (n < (uint64_t)bytes) {
        int64_t next = offset + (int64_t)n;
        uint64_t next_cluster = 0;
        // While bytes remain, n ends at a grain or extent boundary, so next is the start of a
        // grain and the lookup's result compares directly with expect. A grain at 131072 is
        // followed without a gap only by one at 196608.
        if ((next >> BDRV_SECTOR_BITS) >= extent->end_sector ||
            get_cluster_offset(bs, extent, nullptr, (uint64_t)next, false, &next_cluster, 0,
                               0) != VMDK_OK ||
            next_cluster != expect) {
            break;
        }
        // The last grain is counted only as far as the request reaches.
        uint64_t more = vmdk_step_bytes(extent, next, (uint64_t)bytes - n);
        n += more;
        expect += more;
    }
    return n;
}

/*
 * One piece of a read: the lookup under lock, the transfer without it.
 * Grains never move once a table names them and a table names a grain only
 * after its bytes are written, so the transfer reads the same bytes as it
 * would under lock; only the tables, the cache and the CID check need it.
 */
static int vmdk_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVVmdkState *s = vmdk_state(bs);
    VmdkExtent *extent = nullptr;
    size_t done = 0;
    int ret = 0;

    while (bytes > 0) {
        yova_co_mutex_lock(&s->lock);
        // Passing the previous extent works because offset only grows in this loop.
        extent = find_extent(s, offset >> BDRV_SECTOR_BITS, extent);
        if (!extent) {
            yova_co_mutex_unlock(&s->lock);
            return -EIO;
        }
        uint64_t cluster_offset = 0;
        int lookup = get_cluster_offset(bs, extent, nullptr, (uint64_t)offset, false,
                                        &cluster_offset, 0, 0);
        uint64_t offset_in_cluster = vmdk_find_offset_in_cluster(extent, offset);
        uint64_t n = vmdk_step_bytes(extent, offset, (uint64_t)bytes);
        // A zeroed grain hides the backing image, while an unallocated one lets it show through.
        bool from_backing = bs->backing && lookup != VMDK_ZEROED;
        bool cid_valid = true;

        // Flat extents already take all they can in one step, and compressed grains have to be
        // unpacked one at a time, so only plain sparse grains are joined.
        if (lookup == VMDK_OK && !extent->compressed && !extent->flat) {
            n = vmdk_contiguous_bytes(bs, extent, offset, bytes, cluster_offset, n);
        } else if (lookup != VMDK_OK && lookup != VMDK_ERROR && from_backing) {
            // The CID check uses shared state, so it is made here and its result carried out of
            // the lock. It is skipped when the backing image is not going to be read.
            cid_valid = vmdk_is_cid_valid(bs);
        }
        // From here on only local values are used for the lookup's result, as another request may
        // reload the cache slots meanwhile.
        yova_co_mutex_unlock(&s->lock);

        if (lookup == VMDK_ERROR) {
            return -EIO;
        }
        // Unallocated or zeroed: the bytes come from the backing image at the same virtual offset,
        // or are zeroes.
        if (lookup != VMDK_OK) {
            if (from_backing) {
                if (!cid_valid) {
                    return -EINVAL;
                }
                bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
                ret = bdrv_co_preadv_part(bs->backing, offset, (int64_t)n, yiov, done,
                                          BdrvRequestFlags(0));
            } else {
                yova_iovec_memset(yiov, done, 0, n);
            }
        } else {
            ret = vmdk_read_extent(extent, (int64_t)cluster_offset, (int64_t)offset_in_cluster,
                                   yiov, done, n);
        }
        if (ret < 0) {
            return ret;
        }
        bytes -= (int64_t)n;
        offset += (int64_t)n;
        // Counts the bytes already placed in yiov, which is where the next piece goes.
        done += n;
    }
    return 0;
}

static int vmdk_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                int64_t bytes, int64_t *pnum, int64_t *map,
                                BlockDriverState **file)
{
    BDRVVmdkState *s = vmdk_state(bs);

    // Searches from the first extent, since each call stands alone.
    VmdkExtent *extent = find_extent(s, offset >> BDRV_SECTOR_BITS, nullptr);
    if (!extent) {
        return -EIO;
    }
    uint64_t cluster_offset = 0;
    // Held for the lookup only, which may load a table into the shared cache.
    yova_co_mutex_lock(&s->lock);
    int lookup =
        get_cluster_offset(bs, extent, nullptr, (uint64_t)offset, false, &cluster_offset, 0, 0);
    yova_co_mutex_unlock(&s->lock);

    uint64_t offset_in_cluster = vmdk_find_offset_in_cluster(extent, offset);
    int ret;
    switch (lookup) {
    case VMDK_ERROR:
        ret = -EIO;
        break;
    // No flags: this layer has nothing here, and the answer is left to the backing image.
    case VMDK_UNALLOC:
        ret = 0;
        break;
    case VMDK_ZEROED:
        ret = BDRV_BLOCK_ZERO;
        break;
    default:
        ret = BDRV_BLOCK_DATA;
        // A mapped offset makes sense only when guest bytes lie in the file as they are. A
        // compressed grain is reported as data without one.
        if (!extent->compressed) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            *map = (int64_t)(cluster_offset + offset_in_cluster);
            // A flat file may have holes of its own, which this driver cannot see, so the caller
            // is asked to look there.
            if (extent->flat) {
                ret |= BDRV_BLOCK_PROBE_FILE;
            }
        } else {
            ret |= BDRV_BLOCK_COMPRESSED;
        }
        *file = extent->file->bs;
        break;
    }
    *pnum = (int64_t)vmdk_step_bytes(extent, offset, (uint64_t)bytes);
    // The answer covers one step, up to the end of the grain or extent, even if the next grain has
    // the same state.
    return ret;
}

/* ---- Writes ---- */

/* Table entries of one request written to the file, not yet flushed nor cached. */
inline constexpr int VMDK_L2_BATCH = 64;

// Names the table by its sector, not by slot or pointer: a later lookup in the same request may
// evict the table, and vmdk_L2commit then finds no slot to change.
struct VmdkL2Pending {
    VmdkExtent *extent;
    uint32_t l2_offset; /* the primary table's sector */
    uint32_t l2_index;
    uint32_t entry; /* little-endian */
};

// Lives on the stack of one vmdk_pwritev call. Only the first count elements are defined.
struct VmdkL2Batch {
    VmdkL2Pending pending[VMDK_L2_BATCH];
    int count;
};

/*
 * Flushes the files of the batch's entries, then lets the cached tables
 * take them: until the flush an entry on disk may still be the old one,
 * and a cached value that ran ahead of the disk would be read back after
 * a failure. A slot that no longer holds the entry's table is left alone
 * (the table it reloads from the file has the entry). 0 or -1; either way
 * the batch is empty after.
 */
static int vmdk_L2commit(VmdkL2Batch *batch)
{
    int ret = 0;

    for (int i = 0; i < batch->count; i++) {
        // Entries are worked off extent by extent: the first open one picks the extent, its file
        // is flushed, and all its other entries are handled along with it. Entries for extents A,
        // A, B cost two flushes.
        VmdkExtent *extent = batch->pending[i].extent;
        if (!extent) {
            continue; /* its file was flushed with an earlier entry's */
        }
        bool flushed = bdrv_co_flush(extent->file->bs) >= 0;
        size_t table_bytes = (size_t)extent->l2_size * extent->entry_size;
        for (int j = i; j < batch->count; j++) {
            VmdkL2Pending *p = &batch->pending[j];
            if (p->extent != extent) {
                continue;
            }
            // Marks the entry as done, so that the outer loop passes over it.
            p->extent = nullptr;
            // After a failed flush the slots keep their old values, and the batch goes on with the
            // other files.
            for (int slot = 0; flushed && slot < VMDK_L2_CACHE_SIZE; slot++) {
                // At most one slot holds a given table, because vmdk_l2_table loads one only on a
                // miss.
                if (extent->l2_cache_offsets[slot] == p->l2_offset) {
                    memcpy(static_cast<uint8_t *>(extent->l2_cache) + slot * table_bytes +
                               (size_t)p->l2_index * sizeof(p->entry),
                           &p->entry, sizeof(p->entry));
                }
            }
        }
        if (!flushed) {
            ret = -1;
        }
    }
    batch->count = 0;
    return ret;
}

/*
 * Points the grain's table entry at value, in the primary table, then in
 * the redundant one; the flush and the cache update wait in batch for
 * vmdk_L2commit. 0 or -1.
 */
static int vmdk_L2update(VmdkExtent *extent, VmdkMetaData *m_data, uint32_t value,
                         VmdkL2Batch *batch)
{
    // Kept in disk order, so the same four bytes serve both tables on disk and the cached copy.
    uint32_t entry = GUINT32_TO_LE(value);
    int64_t entry_offset = (int64_t)m_data->l2_index * (int64_t)sizeof(entry);
    // Saved because m_data->l2_offset is changed to the redundant table's sector below, while the
    // cache knows the table by its primary sector.
    uint32_t primary = m_data->l2_offset;

    // A full batch is flushed before the next entry is written. With 64 KiB grains that comes
    // after 64 entries, or 4 MiB of new data.
    if (batch->count == VMDK_L2_BATCH && vmdk_L2commit(batch) < 0) {
        return -1;
    }
    bdrv_co_debug_event(extent->file->bs, BLKDBG_L2_UPDATE);
    // Only the four bytes of this entry are written: entry 34 lies 136 bytes into the table.
    if (bdrv_co_pwrite(extent->file, (int64_t)primary * BDRV_SECTOR_SIZE + entry_offset,
                       sizeof(entry), &entry, BdrvRequestFlags(0)) < 0) {
        return -1;
    }
    // An offset of 0 means that vmdk_init_tables loaded no backup directory, so there is nothing
    // to look up.
    if (extent->l1_backup_table_offset != 0) {
        m_data->l2_offset = extent->l1_backup_table[m_data->l1_index];
        /* A redundant directory without this table: sector 0 is the header. */
        if (m_data->l2_offset != 0 &&
            bdrv_co_pwrite(extent->file,
                           (int64_t)m_data->l2_offset * BDRV_SECTOR_SIZE + entry_offset,
                           sizeof(entry), &entry, BdrvRequestFlags(0)) < 0) {
            return -1;
        }
    }
    // Queued only after the writes succeeded; on an earlier return the cache keeps the old value.
    batch->pending[batch->count++] = {extent, primary, m_data->l2_index, entry};
    return 0;
}

/*
 * A compressed grain: a marker (the grain's virtual sector and the stream's
 * length) and the deflated data, written as one request at cluster_offset.
 * *written gets the bytes the request covered; it stays untouched when no
 * request was made.
 */
static int vmdk_write_compressed(VmdkExtent *extent, int64_t cluster_offset, YOVAIOVector *yiov,
                                 size_t yiov_offset, uint64_t n_bytes, uint64_t offset,
                                 uint64_t *written)
{
    uint64_t cluster_bytes = (uint64_t)extent->cluster_sectors * BDRV_SECTOR_SIZE;
    if (cluster_bytes > vmdk_alloc_limits.grain_bytes) {
        return -ENOMEM;
    }
    /* Room for the stream of an incompressible grain and its marker. */
    uLong out_room = compressBound((uLong)n_bytes);
    g_autofree uint8_t *out =
        static_cast<uint8_t *>(g_try_malloc(VMDK_GRAIN_MARKER_SIZE + out_room));
    if (!out) {
        return -ENOMEM;
    }
    /* A grain in one piece of the vector is deflated where it lies. */
    size_t head, tail;
    int niov;
    // Gives the part of the vector that covers the grain, with head as the bytes to skip in its
    // first element. One element means the grain's bytes are contiguous.
    struct iovec *iov = yova_iovec_slice(yiov, yiov_offset, n_bytes, &head, &tail, &niov);
    const uint8_t *data = static_cast<const uint8_t *>(iov->iov_base) + head;
    g_autofree uint8_t *flat = nullptr;
    if (niov != 1) {
        flat = static_cast<uint8_t *>(g_try_malloc(n_bytes));
        if (!flat) {
            return -ENOMEM;
        }
        // compress needs one contiguous input, so a grain spread over several elements is gathered
        // first.
        yova_iovec_to_buf(yiov, yiov_offset, flat, n_bytes);
        data = flat;
    }
    uLongf out_len = out_room;
    // out starts 12 bytes in, leaving room for the marker, so marker and stream go out in a single
    // write.
    if (compress(out + VMDK_GRAIN_MARKER_SIZE, &out_len, data, (uLong)n_bytes) != Z_OK ||
        out_len == 0) {
        return -EINVAL;
    }
    // The marker names the sector on the whole virtual disk, not inside the extent: offset 196608
    // is sector 384.
    uint64_t sector = GUINT64_TO_LE(offset >> BDRV_SECTOR_BITS);
    uint32_t size = GUINT32_TO_LE((uint32_t)out_len);
    memcpy(out, &sector, sizeof(sector));
    memcpy(out + sizeof(sector), &size, sizeof(size));
    *written = VMDK_GRAIN_MARKER_SIZE + out_len;
    // *written is already set, so the caller moves next_cluster_sector forward even if this write
    // fails part of the way.
    bdrv_co_debug_event(extent->file->bs, BLKDBG_WRITE_COMPRESSED);
    return bdrv_co_pwrite(extent->file, cluster_offset, (int64_t)*written, out,
                          BdrvRequestFlags(0));
}

/* Writes n_bytes of yiov from yiov_offset at offset_in_cluster of the grain at cluster_offset. */
static int vmdk_write_extent(VmdkExtent *extent, int64_t cluster_offset,
                             int64_t offset_in_cluster, YOVAIOVector *yiov, size_t yiov_offset,
                             uint64_t n_bytes, uint64_t offset)
{
    // Replaced for compressed extents, where the bytes in the file are the marker and stream and
    // not the guest's.
    uint64_t written = n_bytes;
    int ret;

    if (!extent->compressed) {
        bdrv_co_debug_event(extent->file->bs, BLKDBG_WRITE_AIO);
        ret = bdrv_co_pwritev_part(extent->file, cluster_offset + offset_in_cluster,
                                   (int64_t)n_bytes, yiov, yiov_offset, BdrvRequestFlags(0));
    } else {
        uint64_t cluster_bytes = (uint64_t)extent->cluster_sectors * BDRV_SECTOR_SIZE;
        /* Only whole grains, but for the short last one of the extent. */
        if (offset_in_cluster != 0 ||
            (n_bytes != cluster_bytes &&
             offset + n_bytes != (uint64_t)extent->end_sector * BDRV_SECTOR_SIZE)) {
            return -EINVAL;
        }
        // Without a marker the stream's length would have nowhere to be stored.
        if (!extent->has_marker) {
            return -EINVAL;
        }
        // Tells an early failure, with the file untouched, from a write that was tried.
        written = 0;
        ret = vmdk_write_compressed(extent, cluster_offset, yiov, yiov_offset, n_bytes, offset,
                                    &written);
        if (written == 0) {
            /* Nothing reached the file. */
            return ret;
        }
    }
    // First whole sector behind what was written. A stream of 1000 bytes with its marker at offset
    // 65536 ends at 66548, so the next grain may start at sector 130.
    int64_t end = (int64_t)DIV_ROUND_UP(
        (uint64_t)(cluster_offset + offset_in_cluster) + written, (uint64_t)BDRV_SECTOR_SIZE);
    if (extent->compressed) {
        /* The next grain is packed right behind this stream. */
        extent->next_cluster_sector = end;
    } else {
        // Rewriting an older grain must not pull the end of the file back, hence the larger of the
        // two.
        extent->next_cluster_sector = MAX(extent->next_cluster_sector, end);
    }
    return ret;
}

/* vmdk_pwritev's pieces; the table entries they write wait in batch. */
static int vmdk_pwritev_pieces(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                               YOVAIOVector *yiov, bool zeroed, bool zero_dry_run,
                               VmdkL2Batch *batch)
{
    BDRVVmdkState *s = vmdk_state(bs);
    VmdkExtent *extent = nullptr;
    size_t done = 0;

    // A start beyond the end of the disk is refused before anything is looked up.
    if (DIV_ROUND_UP(offset, (uint64_t)BDRV_SECTOR_SIZE) > (uint64_t)bs->total_sectors) {
        error_report(VMDK_ERR_WRONG_OFFSET, (unsigned long)offset,
                     (unsigned long)bs->total_sectors);
        return -EIO;
    }
    while (bytes > 0) {
        extent = find_extent(s, (int64_t)(offset >> BDRV_SECTOR_BITS), extent);
        if (!extent) {
            return -EIO;
        }
        // The tables of these extents have 64-bit entries, which the update code here does not
        // write.
        if (extent->sesparse) {
            return -ENOTSUP;
        }
        uint64_t cluster_bytes = (uint64_t)extent->cluster_sectors * BDRV_SECTOR_SIZE;
        uint64_t offset_in_cluster = vmdk_find_offset_in_cluster(extent, (int64_t)offset);
        uint64_t n = vmdk_step_bytes(extent, (int64_t)offset, bytes);
        VmdkMetaData m_data = {};
        uint64_t cluster_offset = 0;

        // A plain write lets the lookup allocate, with its own range left out of the fill.
        // Compressed and zeroed writes only look first, because the present state decides whether
        // they may go on.
        int ret =
            get_cluster_offset(bs, extent, &m_data, offset, !(extent->compressed || zeroed),
                               &cluster_offset, offset_in_cluster, offset_in_cluster + n);
        if (extent->compressed) {
            // Streams are packed closely and differ in length, so a new one cannot take the place
            // of an old one.
            if (ret == VMDK_OK) {
                error_report("%s", VMDK_ERR_STREAM_ALLOCATED);
                return -EIO;
            }
            if (!zeroed) {
                // Allocates with an empty skip range, so the whole new place is filled before the
                // stream goes over its start. vmdk_write_extent then sets the next free sector
                // right behind the stream.
                ret = get_cluster_offset(bs, extent, &m_data, offset, true, &cluster_offset, 0,
                                         0);
            }
        }
        if (ret == VMDK_ERROR) {
            return -EINVAL;
        }
        /*
         * No grain table covers the grain (only images of other writers
         * lack one): there is no entry to point at a grain, so nothing is
         * written rather than data no table would ever find.
         */
        bool no_table = !extent->flat && !m_data.l2_cache_entry;
        if (zeroed) {
            // A table entry can only mark a grain as a whole, so any partial range is refused and
            // the caller has to write zeroes as data.
            if (!extent->has_zero_grain || offset_in_cluster != 0 || n != cluster_bytes ||
                no_table) {
                return -ENOTSUP;
            }
            // A grain already marked needs no second write, and a dry run stops short of the
            // table.
            if (!zero_dry_run && ret != VMDK_ZEROED &&
                vmdk_L2update(extent, &m_data, VMDK_GTE_ZEROED, batch) < 0) {
                return -EIO;
            }
        } else {
            if (no_table) {
                return -EIO;
            }
            // The data goes out before the entry that names it, so the table never points at bytes
            // still to be written.
            ret = vmdk_write_extent(extent, (int64_t)cluster_offset, (int64_t)offset_in_cluster,
                                    yiov, done, n, offset);
            if (ret < 0) {
                return ret;
            }
            // Overwriting an allocated grain leaves its entry unchanged; only a new place has to
            // be recorded.
            if (m_data.new_allocation &&
                vmdk_L2update(extent, &m_data, (uint32_t)(cluster_offset >> BDRV_SECTOR_BITS),
                              batch) < 0) {
                return -EIO;
            }
        }
        /*
         * Images made over this one no longer match it. Not in a dry run:
         * the request may still be refused, and then nothing has changed.
         */
        if (!s->cid_updated && !zero_dry_run) {
            /* The tables first, as every later write of the open finds them. */
            if (vmdk_L2commit(batch) < 0) {
                return -EIO;
            }
            // A random value makes it unlikely that an image made over the old contents still
            // matches.
            ret = vmdk_write_cid(bs, g_random_int());
            if (ret < 0) {
                return ret;
            }
            // Set only after success, so a failed update is tried again with the next write. Later
            // pieces and requests skip this part.
            s->cid_updated = true;
        }
        bytes -= n;
        offset += n;
        done += n;
    }
    return 0;
}

/*
 * Writes bytes of yiov at offset, or with zeroed marks whole grains as
 * zeroed instead; zero_dry_run only tells whether that is possible. The
 * table entries of the request are flushed once, at its end (also after a
 * failure, for the pieces that were written). With lock held.
 */
static int vmdk_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                        YOVAIOVector *yiov, bool zeroed, bool zero_dry_run)
{
    VmdkL2Batch batch;
    batch.count = 0;
    int ret = vmdk_pwritev_pieces(bs, offset, bytes, yiov, zeroed, zero_dry_run, &batch);
    // Runs after a failure too, as some pieces may already have their entries on disk. The first
    // error is kept, and a commit error shows only if there was none.
    if (vmdk_L2commit(&batch) < 0 && ret == 0) {
        ret = -EIO;
    }
    return ret;
}

// The lock covers the whole request, data transfer included, so allocations and table updates of
// two writes never interleave.
static int vmdk_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVVmdkState *s = vmdk_state(bs);

    yova_co_mutex_lock(&s->lock);
    int ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, yiov, false, false);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

// A call with 0 bytes stands for the end of the stream. All other calls take the normal write
// path, where the extent decides whether the data is deflated.
static int vmdk_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      YOVAIOVector *yiov)
{
    BDRVVmdkState *s = vmdk_state(bs);

    if (bytes != 0) {
        return vmdk_co_pwritev(bs, offset, bytes, yiov, BdrvRequestFlags(0));
    }
    /* End of the stream: every extent file ends on a whole sector. */
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *extent = &s->extents[i];
        int64_t length = bdrv_co_getlength(extent->file->bs);
        if (length < 0) {
            return (int)length;
        }
        // A stream of any length may have ended the file in mid-sector: 66548 bytes become 66560.
        // Open measures files in sectors.
        int ret = bdrv_co_truncate(extent->file, ROUND_UP(length, (int64_t)BDRV_SECTOR_SIZE),
                                   false, PREALLOC_MODE_OFF, BdrvRequestFlags(0), nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* Only whole grains of extents with zeroed grains; anything else changes nothing. */
static int vmdk_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags)
{
    BDRVVmdkState *s = vmdk_state(bs);

    yova_co_mutex_lock(&s->lock);
    int ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, nullptr, true, true);
    // The dry run goes over all pieces before anything changes, so a range with one unsuitable
    // grain is refused as a whole. Both passes share one hold of the lock, which keeps the first
    // answer true for the second.
    if (ret == 0) {
        ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, nullptr, true, false);
    }
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- Creation ---- */

static const YovaOptDesc vmdk_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE, .type = YOVA_OPT_SIZE, .help = VMDK_HELP_SIZE},
    {.name = VMDK_OPT_ADAPTER_TYPE, .type = YOVA_OPT_STRING, .help = VMDK_HELP_ADAPTER_TYPE},
    {.name = BLOCK_OPT_BACKING_FILE, .type = YOVA_OPT_STRING, .help = VMDK_HELP_BACKING_FILE},
    {.name = BLOCK_OPT_BACKING_FMT, .type = YOVA_OPT_STRING, .help = VMDK_HELP_BACKING_FMT},
    {.name = VMDK_OPT_COMPAT6,
     .type = YOVA_OPT_BOOL,
     .help = VMDK_HELP_COMPAT6,
     .default_value = "off"},
    {.name = VMDK_OPT_HWVERSION,
     .type = YOVA_OPT_STRING,
     .help = VMDK_HELP_HWVERSION,
     .default_value = "undefined"},
    {.name = VMDK_OPT_TOOLSVERSION, .type = YOVA_OPT_STRING, .help = VMDK_HELP_TOOLSVERSION},
    {.name = VMDK_OPT_SUBFORMAT, .type = YOVA_OPT_STRING, .help = VMDK_HELP_SUBFORMAT},
    {.name = VMDK_OPT_ZEROED_GRAIN, .type = YOVA_OPT_BOOL, .help = VMDK_HELP_ZEROED_GRAIN},
    {},
};

static YovaOptsList vmdk_create_opts = {
    .name = "vmdk-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = vmdk_create_opts_desc,
};

/* Grain size, grain-table size and the descriptor area of the sparse files this driver makes. */
static constexpr uint64_t VMDK_NEW_GRAIN_SECTORS = 128;
// Makes a table 512 * 4 = 2048 bytes, or 4 sectors, and covers 32 MiB with 64 KiB grains.
static constexpr uint32_t VMDK_NEW_GTES = 512;
// Matches VMDK_DESC_AREA, the bytes read back when such a file is opened.
static constexpr uint64_t VMDK_NEW_DESC_SECTORS = 20;
// Longest extent of the two split subformats; the last file of a disk may be shorter.
static constexpr uint64_t VMDK_SPLIT_EXTENT_BYTES = 2ULL * 1024 * 1024 * 1024;
/*
 * The largest disk made: what the largest grain directory this driver
 * opens covers with those grains and tables (1 PiB). Anything larger would
 * be written at length and then refused at open.
 */
static constexpr uint64_t VMDK_CREATE_MAX_BYTES =
    VMDK_MAX_L1_SIZE * VMDK_NEW_GTES * VMDK_NEW_GRAIN_SECTORS * BDRV_SECTOR_SIZE;

/* A grain directory of entries naming tables of gt_sectors each, the first right behind it. */
static int vmdk_write_new_directory(BlockBackend *blk, uint64_t gd_offset, uint64_t gd_sectors,
                                    uint64_t gt_count, uint64_t gt_sectors, const char *what,
                                    Error **errp)
{
    // A disk of size 0 has no tables and so no directory to write.
    if (gd_sectors == 0) {
        return 0;
    }
    // Zeroed, so the unused rest of the last sector names no tables.
    g_autofree uint32_t *gd =
        static_cast<uint32_t *>(g_try_malloc0(gd_sectors * BDRV_SECTOR_SIZE));
    if (!gd) {
        error_setg(errp, "%s", what);
        return -ENOMEM;
    }
    for (uint64_t i = 0; i < gt_count; i++) {
        // With the directory at sector 21, one sector long, and tables of 4 sectors, the entries
        // are 22, 26, 30 and so on.
        gd[i] = GUINT32_TO_LE((uint32_t)(gd_offset + gd_sectors + i * gt_sectors));
    }
    int ret = blk_co_pwrite(blk, (int64_t)(gd_offset * BDRV_SECTOR_SIZE),
                            (int64_t)(gd_sectors * BDRV_SECTOR_SIZE), gd, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, "%s", what);
    }
    return ret;
}

/*
 * Makes blk a new extent of filesize bytes: a flat one sized to it, or an
 * empty hosted sparse one (header, both directories, all tables empty).
 */
static int vmdk_init_extent(BlockBackend *blk, int64_t filesize, bool flat, bool compress,
                            bool zeroed_grain, Error **errp)
{
    // Raw data needs no layout of its own; setting the length is all.
    if (flat) {
        return blk_co_truncate(blk, filesize, false, PREALLOC_MODE_OFF, BdrvRequestFlags(0),
                               errp);
    }
    VMDK4Header header = {};
    // For 1 GiB the layout is: 2097152 sectors, 16384 grains, 32 tables of 4 sectors and 1
    // directory sector. The redundant directory is at sector 21 and the primary at 21 + 1 + 128 =
    // 150. Both end at 279, which is rounded up to 384 for the first grain.
    uint64_t capacity = (uint64_t)filesize / BDRV_SECTOR_SIZE;
    uint64_t grains = DIV_ROUND_UP(capacity, VMDK_NEW_GRAIN_SECTORS);
    uint64_t gt_count = DIV_ROUND_UP(grains, (uint64_t)VMDK_NEW_GTES);
    uint64_t gt_sectors = VMDK_NEW_GTES * sizeof(uint32_t) / BDRV_SECTOR_SIZE;
    uint64_t gd_sectors = DIV_ROUND_UP(gt_count * sizeof(uint32_t), (uint64_t)BDRV_SECTOR_SIZE);
    uint64_t rgd_offset = 1 + VMDK_NEW_DESC_SECTORS;
    uint64_t gd_offset = rgd_offset + gd_sectors + gt_count * gt_sectors;
    uint64_t grain_offset =
        ROUND_UP(gd_offset + gd_sectors + gt_count * gt_sectors, VMDK_NEW_GRAIN_SECTORS);

    // Open accepts version 3 for writing only with deflate, which is why it goes with compress
    // alone. Compression takes precedence when zeroed grains are asked for too; their flag is set
    // all the same.
    header.version = compress ? 3 : zeroed_grain ? 2 : 1;
    header.flags = VMDK4_FLAG_NL_DETECT | VMDK4_FLAG_RGD |
                   (compress ? VMDK4_FLAG_COMPRESS | VMDK4_FLAG_MARKER : 0) |
                   (zeroed_grain ? VMDK4_FLAG_ZERO_GRAIN : 0);
    header.compress_algorithm = compress ? VMDK4_COMPRESSION_DEFLATE : 0;
    header.capacity = capacity;
    header.granularity = VMDK_NEW_GRAIN_SECTORS;
    header.num_gtes_per_gt = VMDK_NEW_GTES;
    // Sector 1, right behind the header, the place that vmdk_open and vmdk_co_do_create both count
    // on.
    header.desc_offset = 1;
    header.desc_size = VMDK_NEW_DESC_SECTORS;
    header.rgd_offset = rgd_offset;
    header.gd_offset = gd_offset;
    header.grain_offset = grain_offset;
    memcpy(header.check_bytes, "\n \r\n", sizeof(header.check_bytes));
    vmdk4_header_to_le(&header);

    static const char magic[4] = {'K', 'D', 'M', 'V'};
    // Written apart because VMDK4Header starts at byte 4 and leaves the magic out.
    int ret = blk_co_pwrite(blk, 0, sizeof(magic), magic, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, VMDK_ERR_WRITE_MAGIC);
        return ret;
    }
    ret = blk_co_pwrite(blk, sizeof(magic), sizeof(header), &header, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, VMDK_ERR_WRITE_HEADER);
        return ret;
    }
    // The length now reaches the first grain. No table is written as such: they are empty because
    // the bytes added to the file read as zeroes.
    ret = blk_co_truncate(blk, (int64_t)(grain_offset * BDRV_SECTOR_SIZE), false,
                          PREALLOC_MODE_OFF, BdrvRequestFlags(0), errp);
    if (ret < 0) {
        return ret;
    }
    // Both directories have the same shape, but each names its own set of tables, those right
    // behind it.
    ret = vmdk_write_new_directory(blk, rgd_offset, gd_sectors, gt_count, gt_sectors,
                                   VMDK_ERR_WRITE_GD, errp);
    if (ret < 0) {
        return ret;
    }
    return vmdk_write_new_directory(blk, gd_offset, gd_sectors, gt_count, gt_sectors,
                                    VMDK_ERR_WRITE_BACKUP_GD, errp);
}

/*
 * The backend of a new file: size in bytes, or -1 to ask whether the
 * caller has more files (answered without an error object); idx 0 is the
 * descriptor or the single sparse file, 1, 2, ... the data files.
 */
typedef BlockBackend *(*vmdk_create_extent_fn)(int64_t size, int idx, bool flat, bool split,
                                               bool compress, bool zeroed_grain, void *opaque,
                                               Error **errp);

/* The CID of the image at backing_file, resolved against the new image's name. */
static int vmdk_co_read_parent_cid(const char *new_name, const char *backing_file,
                                   uint32_t *parent_cid, Error **errp)
{
    Error *local_err = nullptr;
    // A relative name is taken from the new image's place, so it means the same when that image is
    // opened later.
    g_autofree char *full =
        bdrv_get_full_backing_filename_from_filename(new_name, backing_file, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -ENOENT;
    }
    assert(full);
    // Opened without its own backing chain, as only its descriptor is needed; the handle closes it
    // when this function returns.
    BlkCoPtr backing(blk_co_new_open(full, nullptr, nullptr, BDRV_O_SKIP_BACKING, errp));
    if (!backing) {
        return -EIO;
    }
    BlockDriverState *bs = blk_bs(backing.get());
    // Tested before reading the CID, since vmdk_read_cid works on this driver's node state.
    if (strcmp(bs->drv->format_name, "vmdk") != 0) {
        error_setg(errp, VMDK_ERR_BACKING_FORMAT, bs->drv->format_name);
        return -EINVAL;
    }
    int ret;
    {
        // The graph lock is limited to this block and is given up before the backend is closed.
        GRAPH_RDLOCK_GUARD();
        ret = vmdk_read_cid(bs, 0, parent_cid);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, VMDK_ERR_PARENT_CID);
    }
    return ret;
}

/* Appends the extent line of the file behind blk, size bytes long. */
static void vmdk_append_extent_line(GString *lines, BlockBackend *blk, bool flat, int64_t size)
{
    BlockDriverState *bs = blk_bs(blk);
    // Only the base name goes into the descriptor, so the files must stay together; opening puts
    // the descriptor's directory in front again.
    g_autofree char *base = g_path_get_basename(bs->filename);
    g_string_append_printf(lines, flat ? VMDK_DESC_FLAT_EXTENT : VMDK_DESC_SPARSE_EXTENT,
                           (long)DIV_ROUND_UP(size, (int64_t)BDRV_SECTOR_SIZE), base);
}

// Both creation paths meet here; extent_fn hides whether files are named by pattern or given by
// the caller. Options are checked before a file is touched. Then come the descriptor or single
// file, the data files in disk order, the question for leftovers, and last the descriptor text,
// which needs the lines of all extents.
static int vmdk_co_do_create(int64_t size, BlockdevVmdkSubformat subformat,
                             BlockdevVmdkAdapterType adapter_type, const char *backing_file,
                             const char *hw_version, const char *toolsversion, bool compat6,
                             bool zeroed_grain, vmdk_create_extent_fn extent_fn, void *opaque,
                             Error **errp)
{
    bool flat = subformat == BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICFLAT ||
                subformat == BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT;
    bool split = subformat == BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTSPARSE ||
                 subformat == BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT;
    bool compress = subformat == BLOCKDEV_VMDK_SUBFORMAT_STREAMOPTIMIZED;
    /* The single sparse file holds its own descriptor behind its header. */
    bool monolithic_sparse = !split && !flat;

    // compat6 is another way to ask for hardware version 6, so naming a version as well is a
    // conflict.
    if (compat6) {
        if (hw_version) {
            error_setg(errp, VMDK_ERR_COMPAT6_HWVERSION);
            return -EINVAL;
        }
        hw_version = "6";
    }
    if (!hw_version) {
        hw_version = "4";
    }
    if (!toolsversion) {
        toolsversion = "2147483647";
    }
    if (flat && backing_file) {
        error_setg(errp, VMDK_ERR_FLAT_BACKING);
        return -ENOTSUP;
    }
    if (flat && zeroed_grain) {
        error_setg(errp, VMDK_ERR_FLAT_ZEROED_GRAIN);
        return -ENOTSUP;
    }
    // The cast turns a negative size into a huge one, which this test refuses too.
    if ((uint64_t)size > VMDK_CREATE_MAX_BYTES) {
        error_setg(errp, CREATE_MSG_SIZE_ABOVE_MAX, (uint64_t)size, "vmdk",
                   VMDK_CREATE_MAX_BYTES);
        return -EFBIG;
    }

    // Without splitting a single extent takes the whole disk.
    int64_t extent_size = split ? (int64_t)VMDK_SPLIT_EXTENT_BYTES : size;
    g_autoptr(GString) ext_desc_lines = g_string_new(nullptr);
    // Size 0 for a file that will hold only the descriptor; the single sparse file gets the full
    // size and its complete layout here.
    BlkCoPtr blk(extent_fn(monolithic_sparse ? size : 0, 0, flat, split, compress, zeroed_grain,
                           opaque, errp));
    if (!blk) {
        return -EIO;
    }
    // The single file names itself as its only extent. The loop below then starts at the full size
    // and makes nothing.
    if (monolithic_sparse) {
        vmdk_append_extent_line(ext_desc_lines, blk.get(), false, size);
    }

    // Stays all ones for an image without a parent.
    uint32_t parent_cid = 0xffffffff;
    g_autofree char *parent_desc_line = g_strdup("");
    if (backing_file) {
        // The name of the file just made is what a relative backing name is resolved against.
        BlockDriverState *bs = blk_bs(blk.get());
        int ret = vmdk_co_read_parent_cid(bs->filename, backing_file, &parent_cid, errp);
        if (ret < 0) {
            return ret;
        }
        /* Kept to what opening reads back as a name, so the text fits its area. */
        g_autofree char *hint = g_strndup(backing_file, BDRV_PATH_MAX - 1);
        g_free(parent_desc_line);
        parent_desc_line = g_strdup_printf(VMDK_DESC_PARENT_LINE, hint);
    }

    int idx = 1;
    // A split disk of 5 GiB gets files 1, 2 and 3 of 2, 2 and 1 GiB. A size of 0 makes no data
    // files.
    for (int64_t created = monolithic_sparse ? size : 0; created < size;) {
        int64_t cur_size = MIN(size - created, extent_size);
        BlkCoPtr extent_blk(
            extent_fn(cur_size, idx++, flat, split, compress, zeroed_grain, opaque, errp));
        if (!extent_blk) {
            return -EINVAL;
        }
        vmdk_append_extent_line(ext_desc_lines, extent_blk.get(), flat, cur_size);
        created += cur_size;
    }
    // No error object is passed, because here a missing file is the expected answer. A file handed
    // back means that the caller listed more than the disk needs.
    BlkCoPtr unused(extent_fn(-1, idx, flat, split, compress, zeroed_grain, opaque, nullptr));
    if (unused) {
        error_setg(errp, VMDK_ERR_UNUSED_EXTENTS);
        return -EINVAL;
    }

    // Geometry with 63 sectors a track: a 1 GiB disk on ide has 1073741824 / (63 * 16 * 512) =
    // 2080 cylinders, rounded down.
    uint32_t heads = adapter_type == BLOCKDEV_VMDK_ADAPTER_TYPE_IDE ? 16 : 255;
    g_autofree char *desc = g_strdup_printf(
        VMDK_DESC_TEMPLATE, g_random_int(), parent_cid,
        yapi_enum_lookup(&BlockdevVmdkSubformat_lookup, subformat), parent_desc_line,
        ext_desc_lines->str, hw_version,
        (long)(size / (63 * heads * (int64_t)BDRV_SECTOR_SIZE)), heads,
        yapi_enum_lookup(&BlockdevVmdkAdapterType_lookup, adapter_type), toolsversion);
    size_t desc_len = strlen(desc);
    // Behind the header sector in a single sparse file, at the front of a file of its own.
    int64_t desc_offset = monolithic_sparse ? (int64_t)BDRV_SECTOR_SIZE : 0;
    int ret =
        blk_co_pwrite(blk.get(), desc_offset, (int64_t)desc_len, desc, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, VMDK_ERR_WRITE_DESC);
        return ret;
    }
    // For a split sparse disk this file was first laid out as an empty sparse extent; the text has
    // replaced its header, and the cut removes the rest.
    if (desc_offset == 0) {
        /* A descriptor file holds the text and nothing else. */
        ret = blk_co_truncate(blk.get(), (int64_t)desc_len, false, PREALLOC_MODE_OFF,
                              BdrvRequestFlags(0), errp);
    }
    return ret;
}

/* Where the option-list creation puts its files: path + prefix + what + postfix. */
typedef struct VMDKCreateOptsData {
    // The strings and options are borrowed from vmdk_co_create_opts and last only as long as its
    // call to vmdk_co_do_create.
    char *prefix;
    char *postfix;
    char *path;
    YovaOpts *opts;
} VMDKCreateOptsData;

/* Makes and opens the file filename and sets it up as an extent of size bytes. */
static int vmdk_create_extent(const char *filename, int64_t filesize, bool flat, bool compress,
                              bool zeroed_grain, BlockBackend **pbb, YovaOpts *opts,
                              Error **errp)
{
    int ret = bdrv_co_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    // Opened as a plain file without a format on top, writable and allowed to grow, since the
    // layout is written through it next.
    BlkCoPtr blk(blk_co_new_open(filename, nullptr, nullptr,
                                 BDRV_O_RDWR | BDRV_O_WANT_RESIZE | BDRV_O_PROTOCOL, errp));
    if (!blk) {
        return -EIO;
    }
    // The file is still empty, so the first writes already lie beyond its end.
    blk_set_allow_write_beyond_eof(blk.get(), true);
    ret = vmdk_init_extent(blk.get(), filesize, flat, compress, zeroed_grain, errp);
    if (ret < 0) {
        return ret;
    }
    // The caller takes over the open backend; without pbb it is closed on return.
    if (pbb) {
        *pbb = blk.release();
    }
    return 0;
}

// Callback for creation by file name: invents the names from the parts of the given one and makes
// each file on the spot. For "disk.vmdk" file 0 is "disk.vmdk" itself, split files are
// "disk-s001.vmdk" or "disk-f001.vmdk", and the single flat file is "disk-flat.vmdk".
static BlockBackend *vmdk_co_create_opts_cb(int64_t size, int idx, bool flat, bool split,
                                            bool compress, bool zeroed_grain, void *opaque,
                                            Error **errp)
{
    VMDKCreateOptsData *data = static_cast<VMDKCreateOptsData *>(opaque);

    if (size == -1) {
        /* Every file this path needs is made on demand: none is left over. */
        assert(errp == nullptr);
        return nullptr;
    }
    g_autofree char *rel = nullptr;
    if (idx == 0) {
        rel = g_strdup_printf("%s%s", data->prefix, data->postfix);
    } else if (split) {
        rel =
            g_strdup_printf("%s-%c%03d%s", data->prefix, flat ? 'f' : 's', idx, data->postfix);
    } else {
        // Without splitting there is just one data file, so no other index can arrive here.
        assert(idx == 1);
        rel = g_strdup_printf("%s-flat%s", data->prefix, data->postfix);
    }
    // The path already ends in its separator, or is empty, so the parts are simply joined.
    g_autofree char *full = g_strdup_printf("%s%s", data->path, rel);
    BlockBackend *blk = nullptr;
    if (vmdk_create_extent(full, size, flat, compress, zeroed_grain, &blk, data->opts, errp) <
        0) {
        return nullptr;
    }
    return blk;
}

// Callback for creation from a record: the files exist already and are only opened and laid out.
// Index 0 is the record's file, and 1 and up are the entries of its extents list.
static BlockBackend *vmdk_co_create_cb(int64_t size, int idx, bool flat, bool, bool compress,
                                       bool zeroed_grain, void *opaque, Error **errp)
{
    BlockdevCreateOptionsVmdk *opts = static_cast<BlockdevCreateOptionsVmdk *>(opaque);
    BlockdevRef *ref;

    if (idx == 0) {
        ref = opts->file;
    } else {
        int i = 1;
        BlockdevRefList *list = opts->extents;
        // The list counts from 0 and idx from 1, so idx 1 takes the head without a step. Asked for
        // one past the end, the walk leaves list null.
        while (list && i < idx) {
            list = list->next;
            i++;
        }
        if (!list) {
            error_setg(errp, VMDK_ERR_EXTENT_MISSING, i - 1);
            return nullptr;
        }
        ref = list->value;
    }
    int ret = 0;
    BlkCoPtr blk = image_create_co_open_file(ref, &ret, errp);
    if (!blk) {
        return nullptr;
    }
    blk_set_allow_write_beyond_eof(blk.get(), true);
    /* Only asked whether the file exists: it is not made an extent. */
    if (size != -1 &&
        vmdk_init_extent(blk.get(), size, flat, compress, zeroed_grain, errp) < 0) {
        return nullptr;
    }
    // Ownership passes to the caller. On each failure above, the local handle closes the file.
    return blk.release();
}

/*
 * Splits filename into its directory (up to and including the last
 * separator), and its base name at the last dot into prefix and postfix
 * (the dot in postfix). Each part fits buf_len bytes.
 */
static int filename_decompose(const char *filename, char *path, char *prefix, char *postfix,
                              size_t buf_len, Error **errp)
{
    // Example: "/images/disk.v1.vmdk" gives the path "/images/", the prefix "disk.v1" and the
    // postfix ".vmdk".
    if (filename == nullptr || !strlen(filename)) {
        error_setg(errp, VMDK_ERR_NO_FILENAME);
        return -EINVAL;
    }
    // Separators are tried in turn, a slash, a backslash, then a colon, and a later kind counts
    // only when no earlier one occurs at all.
    const char *p = strrchr(filename, '/');
    if (p == nullptr) {
        p = strrchr(filename, '\\');
    }
    if (p == nullptr) {
        p = strrchr(filename, ':');
    }
    if (p != nullptr) {
        p++;
        // The part and its terminator must fit the buffer, so a length equal to buf_len is already
        // too long.
        if ((size_t)(p - filename) >= buf_len) {
            return -EINVAL;
        }
        pstrcpy(path, (size_t)(p - filename) + 1, filename);
    } else {
        p = filename;
        path[0] = '\0';
    }
    // Searched in the base name only, so a dot in a directory name does not count. Without a dot
    // the postfix is empty.
    const char *q = strrchr(p, '.');
    if (q == nullptr) {
        pstrcpy(prefix, buf_len, p);
        postfix[0] = '\0';
    } else {
        if ((size_t)(q - p) >= buf_len) {
            return -EINVAL;
        }
        pstrcpy(prefix, (size_t)(q - p) + 1, p);
        pstrcpy(postfix, buf_len, q);
    }
    return 0;
}

// Creation from an option list. The getters used here also remove what they return, so the list
// that is left, without this format's own options, can go to the creation of each file.
static int vmdk_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts,
                               Error **errp)
{
    g_autofree char *backing_fmt = yova_opt_get_del(opts, BLOCK_OPT_BACKING_FMT);
    if (backing_fmt && strcmp(backing_fmt, "vmdk") != 0) {
        error_setg(errp, VMDK_ERR_BACKING_FMT);
        return -EINVAL;
    }
    g_autofree char *path = static_cast<char *>(g_malloc0(PATH_MAX));
    g_autofree char *prefix = static_cast<char *>(g_malloc0(PATH_MAX));
    g_autofree char *postfix = static_cast<char *>(g_malloc0(PATH_MAX));
    int ret = filename_decompose(filename, path, prefix, postfix, PATH_MAX, errp);
    if (ret < 0) {
        return ret;
    }

    // An odd size is rounded up here, 1000 bytes to 1024, whereas vmdk_co_create refuses it.
    int64_t total_size = (int64_t)ROUND_UP(yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0),
                                           (uint64_t)BDRV_SECTOR_SIZE);
    g_autofree char *adapter_type = yova_opt_get_del(opts, VMDK_OPT_ADAPTER_TYPE);
    g_autofree char *backing_file = yova_opt_get_del(opts, BLOCK_OPT_BACKING_FILE);
    g_autofree char *hw_version = yova_opt_get_del(opts, VMDK_OPT_HWVERSION);
    g_autofree char *toolsversion = yova_opt_get_del(opts, VMDK_OPT_TOOLSVERSION);
    bool compat6 = yova_opt_get_bool_del(opts, VMDK_OPT_COMPAT6, false);
    // The option's default text stands for "not given"; as null it lets compat6 or the built-in
    // version apply.
    if (hw_version && strcmp(hw_version, "undefined") == 0) {
        g_free(hw_version);
        hw_version = nullptr;
    }
    g_autofree char *fmt = yova_opt_get_del(opts, VMDK_OPT_SUBFORMAT);
    bool zeroed_grain = yova_opt_get_bool_del(opts, VMDK_OPT_ZEROED_GRAIN, false);

    BlockdevVmdkAdapterType adapter = BLOCKDEV_VMDK_ADAPTER_TYPE_IDE;
    if (adapter_type) {
        adapter = (BlockdevVmdkAdapterType)yapi_enum_parse(&BlockdevVmdkAdapterType_lookup,
                                                           adapter_type, -1, nullptr);
        // The parser returns the -1 passed to it for an unknown name. The comparison is made as
        // int, because the enumeration type may be unsigned.
        if ((int)adapter < 0) {
            error_setg(errp, VMDK_ERR_INVALID_PARAMETER, adapter_type);
            return -EINVAL;
        }
    }
    BlockdevVmdkSubformat subformat = BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE;
    if (fmt) {
        subformat = (BlockdevVmdkSubformat)yapi_enum_parse(&BlockdevVmdkSubformat_lookup, fmt,
                                                           -1, nullptr);
        if ((int)subformat < 0) {
            error_setg(errp, VMDK_ERR_INVALID_PARAMETER, fmt);
            return -EINVAL;
        }
    }
    VMDKCreateOptsData data = {
        .prefix = prefix,
        .postfix = postfix,
        .path = path,
        .opts = opts,
    };
    return vmdk_co_do_create(total_size, subformat, adapter, backing_file, hw_version,
                             toolsversion, compat6, zeroed_grain, vmdk_co_create_opts_cb, &data,
                             errp);
}

// Creation from a typed record, with absent optional members replaced by the same defaults as in
// the option list: a single sparse file with an ide adapter. compat6 is passed as false; hwversion
// serves for choosing a version.
static int vmdk_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    assert(create_options->driver == BLOCKDEV_DRIVER_VMDK);
    BlockdevCreateOptionsVmdk *opts = &create_options->u.vmdk;

    if (!YOVA_IS_ALIGNED(opts->size, BDRV_SECTOR_SIZE)) {
        error_setg(errp, VMDK_ERR_SIZE_ALIGN);
        return -EINVAL;
    }
    return vmdk_co_do_create(
        (int64_t)opts->size,
        opts->has_subformat ? opts->subformat : BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE,
        opts->has_adapter_type ? opts->adapter_type : BLOCKDEV_VMDK_ADAPTER_TYPE_IDE,
        opts->backing_file, opts->hwversion, opts->toolsversion, false,
        opts->has_zeroed_grain && opts->zeroed_grain, vmdk_co_create_cb, opts, errp);
}

/* ---- Check ---- */

/* Read-only: every allocated grain must lie inside its extent's file. */
static int vmdk_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    BDRVVmdkState *s = vmdk_state(bs);
    VmdkExtent *extent = nullptr;
    int64_t total_sectors = bs->total_sectors;
    int ret = 0;

    // There is no repair, so a request for one is refused before anything is read.
    if (fix) {
        return -ENOTSUP;
    }
    // Moves on by the grain of the extent found in this pass, which is why extent is declared
    // outside the loop. A flat extent is passed in one step.
    for (int64_t sector_num = 0; sector_num < total_sectors;
         sector_num += extent->cluster_sectors) {
        extent = find_extent(s, sector_num, extent);
        if (!extent) {
            fprintf(stderr, VMDK_CHECK_NO_EXTENT, (long)sector_num);
            ret = -EINVAL;
            break;
        }
        uint64_t cluster_offset = 0;
        /* The lookup loads tables into the cache that requests share. */
        yova_co_mutex_lock(&s->lock);
        int lookup =
            get_cluster_offset(bs, extent, nullptr, (uint64_t)sector_num << BDRV_SECTOR_BITS,
                               false, &cluster_offset, 0, 0);
        yova_co_mutex_unlock(&s->lock);
        if (lookup == VMDK_ERROR) {
            fprintf(stderr, VMDK_CHECK_LOOKUP, (long)sector_num);
            ret = -1;
            break;
        }
        // Unallocated and zeroed grains have no place in the file that could be wrong.
        if (lookup != VMDK_OK) {
            continue;
        }
        int64_t extent_len = bdrv_co_getlength(extent->file->bs);
        if (extent_len < 0) {
            fprintf(stderr, VMDK_CHECK_LENGTH, (long)sector_num);
            ret = (int)extent_len;
            break;
        }
        // Compares the grain's first byte with the file's length; a start exactly at the end
        // counts as outside.
        if (cluster_offset >= (uint64_t)extent_len) {
            fprintf(stderr, VMDK_CHECK_AFTER_EOF, (long)sector_num);
            ret = -EINVAL;
            break;
        }
    }
    // Counts one corruption at most, as the loop stops at the first problem. The result tells that
    // something is wrong, not how much.
    if (ret) {
        result->corruptions++;
    }
    return ret;
}

/* ---- Information ---- */

static void vmdk_gather_child_options(BlockDriverState *bs, YDict *target,
                                      bool backing_overridden)
{
    /* The extent children are named by the descriptor, not by options. */
    ydict_put_obj(target, "file", YOBJECT(yobject_ref(bs->file->bs->full_open_options)));
    // With no backing node an explicit null is stored, which says "none" and differs from a
    // missing key, where the name in the image would apply.
    if (backing_overridden) {
        if (bs->backing) {
            ydict_put_obj(target, "backing",
                          YOBJECT(yobject_ref(bs->backing->bs->full_open_options)));
        } else {
            ydict_put_null(target, "backing");
        }
    }
}

static void vmdk_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVVmdkState *s = vmdk_state(bs);

    // Zeroes can be written only as whole grains, so the largest grain among the sparse extents is
    // the alignment asked for. Flat extents set no demand.
    for (int i = 0; i < s->num_extents; i++) {
        if (!s->extents[i].flat) {
            bs->bl.write_zeroes_alignment =
                MAX(bs->bl.write_zeroes_alignment,
                    (uint32_t)(s->extents[i].cluster_sectors << BDRV_SECTOR_BITS));
        }
    }
}

static int vmdk_has_zero_init(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);

    // A new sparse extent reads as zeroes because nothing is allocated in it. For flat ones it
    // depends on the file below, and one that cannot promise it decides for all.
    for (int i = 0; i < s->num_extents; i++) {
        if (s->extents[i].flat && !bdrv_has_zero_init(s->extents[i].file->bs)) {
            return 0;
        }
    }
    return 1;
}

static int64_t vmdk_co_get_allocated_file_size(BlockDriverState *bs)
{
    BDRVVmdkState *s = vmdk_state(bs);

    int64_t ret = bdrv_co_get_allocated_file_size(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < s->num_extents; i++) {
        // The node's own file is already in the sum and must not be counted again for an extent
        // that uses it.
        if (s->extents[i].file == bs->file) {
            continue;
        }
        int64_t r = bdrv_co_get_allocated_file_size(s->extents[i].file->bs);
        if (r < 0) {
            return r;
        }
        ret += r;
    }
    return ret;
}

// One answer has to fit the whole disk, so the extents must agree on being flat, on compression
// and, if sparse, on grain size; a mixed image gives -ENOTSUP.
static int vmdk_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVmdkState *s = vmdk_state(bs);

    if (s->num_extents == 0) {
        return 0;
    }
    VmdkExtent *first = &s->extents[0];
    for (int i = 1; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        if (e->flat != first->flat || e->compressed != first->compressed ||
            (!first->flat && e->cluster_sectors != first->cluster_sectors)) {
            return -ENOTSUP;
        }
    }
    bdi->needs_compressed_writes = first->compressed;
    // For a flat extent cluster_sectors is the extent's own length and no grain, so it is not
    // reported.
    if (!first->flat) {
        bdi->cluster_size = (int)(first->cluster_sectors * BDRV_SECTOR_SIZE);
    }
    return 0;
}

// Builds a newly allocated record with strings of its own, so it stays valid after the node is
// closed; the caller has to free it.
static ImageInfoSpecific *vmdk_get_specific_info(BlockDriverState *bs, Error **)
{
    BDRVVmdkState *s = vmdk_state(bs);
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    ImageInfoSpecificVmdk *info = g_new0(ImageInfoSpecificVmdk, 1);

    spec->type = IMAGE_INFO_SPECIFIC_KIND_VMDK;
    spec->u.vmdk.data = info;
    info->create_type = g_strdup(s->create_type);
    info->cid = s->cid;
    info->parent_cid = s->parent_cid;

    // tail points at the link to fill next, so entries are appended in disk order without a case
    // for the first.
    VmdkExtentInfoList **tail = &info->extents;
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        VmdkExtentInfo *ei = g_new0(VmdkExtentInfo, 1);
        bdrv_refresh_filename(e->file->bs);
        ei->filename = g_strdup(e->file->bs->filename);
        // Only extents from descriptor lines have a type. For a single sparse file it is null, and
        // g_strdup keeps it so.
        ei->format = g_strdup(e->type);
        ei->virtual_size = e->sectors * (int64_t)BDRV_SECTOR_SIZE;
        // Present only when true, so an uncompressed extent leaves the member out instead of
        // reporting false.
        ei->has_compressed = e->compressed;
        ei->compressed = e->compressed;
        ei->has_cluster_size = !e->flat;
        ei->cluster_size = e->cluster_sectors * (int64_t)BDRV_SECTOR_SIZE;
        VmdkExtentInfoList *node = g_new0(VmdkExtentInfoList, 1);
        node->value = ei;
        *tail = node;
        tail = &node->next;
    }
    return spec;
}

BlockDriver bdrv_vmdk = {
    .format_name = "vmdk",
    .instance_size = sizeof(BDRVVmdkState),
    .is_image_format = true,
    .supports_backing = true,
    .create_opts = &vmdk_create_opts,
    .bdrv_reopen_prepare = vmdk_reopen_prepare,
    .bdrv_reopen_commit = vmdk_reopen_commit,
    .bdrv_reopen_abort = vmdk_reopen_abort,
    .bdrv_open = vmdk_open,
    .bdrv_close = vmdk_close,
    .bdrv_co_create = vmdk_co_create,
    .bdrv_co_create_opts = vmdk_co_create_opts,
    .bdrv_gather_child_options = vmdk_gather_child_options,
    .bdrv_refresh_limits = vmdk_refresh_limits,
    .bdrv_has_zero_init = vmdk_has_zero_init,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vmdk_probe,
    .bdrv_co_preadv = vmdk_co_preadv,
    .bdrv_co_pwritev = vmdk_co_pwritev,
    .bdrv_co_pwrite_zeroes = vmdk_co_pwrite_zeroes,
    .bdrv_co_block_status = vmdk_co_block_status,
    .bdrv_co_get_allocated_file_size = vmdk_co_get_allocated_file_size,
    .bdrv_co_pwritev_compressed = vmdk_co_pwritev_compressed,
    .bdrv_co_get_info = vmdk_co_get_info,
    .bdrv_get_specific_info = vmdk_get_specific_info,
    .bdrv_co_check = vmdk_co_check,
};

void bdrv_vmdk_init(void)
{
    bdrv_register(&bdrv_vmdk);
}
