/*
 * Creating VHDX images, from the option list ("-o" syntax) or from a
 * creation record: the file identifier with the creator, the header pair,
 * the region table pair, the BAT and the metadata region, in that order,
 * all through one backend over the file node.
 *
 * Every size check comes before the first write, so that a refused
 * request leaves the file as it was. A failure after that leaves a
 * partial file behind; it holds no valid image since the region tables
 * come last but one.
 *
 * The layout: the log at 1 MiB, the BAT behind it, the metadata region
 * (1 MiB) behind the BAT, and payload blocks from 5 MiB after the BAT's end.
 */
#include <errno.h>

#include <memory>

#include "block/formats/vhdx-internal.h"
#include "block/formats/vhdx-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "config/yova-option-ydict.h"
#include "util/macros.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

// The region has to hold the 64 KiB metadata table and the 40 bytes of item values that
// vhdx_create_metadata writes right behind it. The region table records this same length.
#define VHDX_METADATA_REGION_SIZE VHDX_MiB
/* Between the BAT's end and the first payload block (the metadata region among it). */
#define VHDX_DATA_GAP (5 * VHDX_MiB)
// An exclusive limit, because the header stores the log length in 32 bits: 4 GiB itself would not
// fit, so the largest log accepted is 4 GiB minus 1 MiB.
#define VHDX_LOG_SIZE_MAX (4ULL << 30)
#define VHDX_LOG_SIZE_DEFAULT VHDX_MiB

// A block_size of 0 asks for a size chosen from the disk size: vhdx_round_create_opts drops it
// from the record. An absent subformat becomes dynamic in vhdx_co_create, and an absent
// block_state_zero counts as true there.
static const YovaOptDesc vhdx_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = VHDX_HELP_SIZE,
     .default_value = nullptr},
    {.name = "log_size",
     .type = YOVA_OPT_SIZE,
     .help = VHDX_HELP_LOG_SIZE,
     .default_value = "1048576"},
    {.name = "block_size",
     .type = YOVA_OPT_SIZE,
     .help = VHDX_HELP_BLOCK_SIZE,
     .default_value = "0"},
    {.name = "subformat",
     .type = YOVA_OPT_STRING,
     .help = VHDX_HELP_SUBFORMAT,
     .default_value = nullptr},
    {.name = "block_state_zero",
     .type = YOVA_OPT_BOOL,
     .help = VHDX_HELP_BLOCK_STATE_ZERO,
     .default_value = nullptr},
    {},
};

YovaOptsList vhdx_create_opts = {
    .name = "vhdx-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = vhdx_create_opts_desc,
};

// This deleter and the next let unique_ptr release the dictionary and the record on each return
// path of vhdx_co_create_opts.
struct VhdxYDictUnref {
    void operator()(YDict *d) const { ydict_unref(d); }
};
struct VhdxCreateOptsFree {
    void operator()(BlockdevCreateOptions *o) const { yapi_free_BlockdevCreateOptions(o); }
};

/* bdrv_has_zero_init belongs to the main loop: a bottom half asks it for the coroutine. */
static void vhdx_has_zero_init_bh(void *opaque)
{
    co_wrapper_bh<bdrv_has_zero_init, CoWrapperLock::MAIN_LOOP_RDLOCK>(opaque);
}

static int vhdx_co_has_zero_init(BlockDriverState *bs)
{
    return co_wrapper_bh_call<bdrv_has_zero_init>(vhdx_has_zero_init_bh,
                                                  "vhdx_has_zero_init_bh", bs);
}

/* The block size for a disk of size bytes when none is given. */
static uint32_t vhdx_default_block_size(uint64_t size)
{
    // The comparisons are strict, so a disk of exactly 1 GiB still gets 8 MiB blocks, one of 100
    // GiB gets 16 MiB and one of 32 TiB gets 32 MiB. Each result is a power of two within the
    // limits checked later.
    if (size > 32 * VHDX_TiB) {
        return 64 * VHDX_MiB;
    }
    if (size > 100 * (1ULL << 30)) {
        return 32 * VHDX_MiB;
    }
    if (size > (1ULL << 30)) {
        return 16 * VHDX_MiB;
    }
    return 8 * VHDX_MiB;
}

/* The checked sizes of a new image. */
struct VhdxCreateSizes {
    uint64_t log_size;
    uint32_t block_size;
};

// Fills out step by step while checking, so its contents count only when 0 is returned. Nothing
// has been opened or written at this point.
static int vhdx_check_create_sizes(BlockdevCreateOptionsVhdx *o, VhdxCreateSizes *out,
                                   Error **errp)
{
    if (o->size > VHDX_MAX_IMAGE_SIZE) {
        error_setg(errp, VHDX_ERR_IMAGE_TOO_LARGE);
        return -EINVAL;
    }
    out->log_size = o->has_log_size ? o->log_size : VHDX_LOG_SIZE_DEFAULT;
    if (out->log_size >= VHDX_LOG_SIZE_MAX) {
        error_setg(errp, VHDX_ERR_LOG_TOO_LARGE);
        return -EINVAL;
    }
    // The lower bound is needed beside the remainder test, since a length of 0 leaves no
    // remainder.
    if (out->log_size < VHDX_MiB || out->log_size % VHDX_MiB) {
        error_setg(errp, VHDX_ERR_LOG_MULTIPLE);
        return -EINVAL;
    }
    out->block_size =
        o->has_block_size ? (uint32_t)o->block_size : vhdx_default_block_size(o->size);
    if (out->block_size < VHDX_BLOCK_SIZE_MIN || out->block_size % VHDX_MiB) {
        error_setg(errp, VHDX_ERR_BLOCK_MULTIPLE);
        return -EINVAL;
    }
    // vhdx_create_geometry turns the block size into shifts by counting trailing zero bits, which
    // is exact only for powers of two. A size of 3 MiB passes the multiple test above and is
    // refused here.
    if (!is_power_of_2(out->block_size)) {
        error_setg(errp, VHDX_ERR_BLOCK_POWER_OF_TWO);
        return -EINVAL;
    }
    if (out->block_size > VHDX_BLOCK_SIZE_MAX) {
        error_setg(errp, VHDX_ERR_BLOCK_TOO_LARGE, (long)VHDX_BLOCK_SIZE_MAX);
        return -EINVAL;
    }
    return 0;
}

/* Writes the file identifier: the signature, then the creator in UTF-16LE. */
static int vhdx_create_file_id(BlockBackend *blk, Error **errp)
{
    int ret = blk_co_pwrite(blk, VHDX_FILE_ID_OFFSET, 8, "vhdxfile", VHDX_NO_FLAGS);
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_SIGNATURE);
        return ret;
    }
    // Counts UTF-16 units without the terminator, so the write below converts it to bytes and
    // stores no terminator.
    glong units = 0;
    g_autofree gunichar2 *creator = g_utf8_to_utf16(VHDX_CREATOR, -1, nullptr, &units, nullptr);
    for (glong i = 0; i < units; i++) {
        creator[i] = GUINT16_TO_LE(creator[i]);
    }
    ret = blk_co_pwrite(blk, VHDX_FILE_ID_OFFSET + 8, units * sizeof(gunichar2), creator,
                        VHDX_NO_FLAGS);
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_CREATOR);
    }
    return ret;
}

/* The header pair, with sequence numbers n and n + 1. */
static int vhdx_create_headers(BlockBackend *blk, uint64_t log_size, Error **errp)
{
    // The log GUID stays zero, which in VHDX means that the log holds nothing to replay.
    VHDXHeader hdr = {};
    hdr.signature = VHDX_HEADER_SIGNATURE;
    // The random value has 32 bits and the field 64, so the increment for the second copy cannot
    // wrap.
    hdr.sequence_number = g_random_int();
    vhdx_guid_generate(&hdr.file_write_guid);
    vhdx_guid_generate(&hdr.data_write_guid);
    hdr.log_version = VHDX_LOG_VERSION;
    hdr.version = VHDX_HEADER_VERSION;
    // The cast loses nothing because vhdx_check_create_sizes has refused logs of 4 GiB and more.
    hdr.log_length = (uint32_t)log_size;
    hdr.log_offset = VHDX_HEADER_SECTION_END;

    int ret = vhdx_write_header(blk_root(blk), &hdr, VHDX_HEADER1_OFFSET, false);
    if (ret == 0) {
        // The valid header with the higher sequence number is the current one, so the second copy
        // is current in a new image.
        hdr.sequence_number++;
        ret = vhdx_write_header(blk_root(blk), &hdr, VHDX_HEADER2_OFFSET, false);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_HEADERS);
    }
    return ret;
}

/* Where the regions go and what the BAT holds. */
struct VhdxCreateLayout {
    BDRVVHDXState s; /* geometry only, with the BAT being built */
    uint64_t size;
    bool fixed;
    bool zero_blocks;
    uint64_t bat_offset;
    uint64_t bat_length;
    uint64_t metadata_offset;
};

// Derives the block arithmetic and then the region places. With 512-byte sectors, 8 MiB blocks
// give 16384 sectors per block (shift 14), a chunk ratio of 512 (shift 9) and a block shift of 23.
static void vhdx_create_geometry(VhdxCreateLayout *l, uint32_t block_size, uint64_t log_size)
{
    BDRVVHDXState *s = &l->s;
    s->block_size = block_size;
    s->logical_sector_size = BDRV_SECTOR_SIZE;
    s->virtual_disk_size = l->size;
    s->sectors_per_block = block_size / BDRV_SECTOR_SIZE;
    // The number of payload blocks that share one sector bitmap block. The product is computed in
    // 64 bits because 2^23 sectors of 512 bytes are already 4 GiB. The ratio runs from 4096 for 1
    // MiB blocks down to 16 for 256 MiB blocks.
    s->chunk_ratio = (1ULL << 23) * BDRV_SECTOR_SIZE / block_size;
    s->logical_sector_shift = __builtin_ctz(BDRV_SECTOR_SIZE);
    s->sectors_per_block_shift = __builtin_ctz(s->sectors_per_block);
    s->chunk_ratio_shift = __builtin_ctzll(s->chunk_ratio);
    s->block_size_shift = __builtin_ctz(block_size);
    // Works from the state alone, so the fields above must be set first. The entry count it leaves
    // gives the BAT's length below.
    vhdx_calc_bat_entries(s);

    // With a 1 MiB log the BAT starts at 2 MiB. If the BAT takes 1 MiB, the metadata region starts
    // at 3 MiB and payload at 8 MiB.
    l->bat_offset = VHDX_HEADER_SECTION_END + ROUND_UP(log_size, VHDX_MiB);
    // One MiB holds 131072 entries of 8 bytes, so even a tiny disk gets a BAT region of 1 MiB.
    l->bat_length = ROUND_UP((uint64_t)s->bat_entry_count * sizeof(uint64_t), VHDX_MiB);
    l->metadata_offset = l->bat_offset + l->bat_length;
    s->bat_file_offset = l->bat_offset;
}

/* Sizes the file and writes the BAT where the zero-filled file does not already hold it. */
static int vhdx_create_bat(BlockBackend *blk, VhdxCreateLayout *l, Error **errp)
{
    BDRVVHDXState *s = &l->s;
    uint64_t data_start = l->bat_offset + l->bat_length + VHDX_DATA_GAP;
    // A fixed image gets its whole payload area now, while a dynamic one ends where its first
    // payload block will go.
    int ret = blk_co_truncate(blk, (int64_t)(data_start + (l->fixed ? l->size : 0)), false,
                              PREALLOC_MODE_OFF, VHDX_NO_FLAGS, errp);
    if (ret < 0) {
        return ret;
    }
    bool zero_init = vhdx_co_has_zero_init(blk_bs(blk)) != 0;
    // The not-present state is 0, so a BAT of such entries is all zero bytes and the grown file
    // already holds it. Any other state, or a file that may not read as zeroes, needs the write
    // below.
    if (!l->fixed && !l->zero_blocks && zero_init) {
        return 0;
    }
    // Starts zeroed, so entries that the loop does not set, such as those of sector bitmap blocks,
    // are written as not present.
    VhdxAlignedBuf bat(yova_try_blockalign0(nullptr, l->bat_length));
    if (!bat.p) {
        error_setg(errp, VHDX_ERR_BAT_ALLOC);
        return -ENOMEM;
    }
    s->bat = static_cast<uint64_t *>(bat.p);
    // The zero state wins over fixed: a fixed image with zero_blocks set has its full file length,
    // but its entries say that the blocks read as zeroes.
    int state = l->zero_blocks ? PAYLOAD_BLOCK_ZERO
                : l->fixed     ? PAYLOAD_BLOCK_FULLY_PRESENT
                               : PAYLOAD_BLOCK_NOT_PRESENT;
    uint64_t sectors = l->size / BDRV_SECTOR_SIZE;
    // One round per payload block, with a last partial block included. A 20 MiB disk with 8 MiB
    // blocks and 512-byte sectors has 40960 sectors, so the rounds start at sectors 0, 16384 and
    // 32768.
    for (uint64_t sector = 0; sector < sectors; sector += s->sectors_per_block) {
        VHDXSectorMap sinfo;
        uint64_t le, where;
        vhdx_map_sectors(s, (int64_t)sector, (int)s->sectors_per_block, &sinfo);
        // Replaces the mapped offset, since no block has a place yet: blocks are laid out in guest
        // order from data_start. With 8 MiB blocks the third one lies at data_start + 16 MiB.
        sinfo.file_offset = data_start + ROUND_UP(sector * BDRV_SECTOR_SIZE, VHDX_MiB);
        vhdx_set_bat_entry(s, &sinfo, &le, &where, state);
        // The index comes from the mapping and not from the round, because bitmap entries are
        // interleaved with payload entries in the BAT. The little-endian value is stored since the
        // buffer goes to the file as it is.
        s->bat[sinfo.bat_idx] = le;
    }
    // The buffer is freed when this function returns, but the layout lives on in vhdx_co_create,
    // so the borrowed pointer must not stay in it.
    s->bat = nullptr;
    ret = blk_co_pwrite(blk, (int64_t)l->bat_offset, (int64_t)l->bat_length, bat.p,
                        VHDX_NO_FLAGS);
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_BAT);
    }
    return ret;
}

// Places entry i behind the 16-byte table header, at byte 16 + 32 * i, so entry 1 starts at byte
// 48. The caller computes the checksum after the last entry.
static void vhdx_put_region(uint8_t *table, int i, const MSGUID *guid, uint64_t offset,
                            uint64_t length)
{
    VHDXRegionTableEntry e = {};
    e.guid = *guid;
    e.file_offset = offset;
    // Fits in 32 bits: even 64 TiB in 1 MiB blocks needs 2^26 payload entries, which take 512 MiB,
    // and the bitmap entries add little.
    e.length = (uint32_t)length;
    vhdx_region_entry_le_export(&e);
    memcpy(table + sizeof(VHDXRegionTableHeader) + i * sizeof(e), &e, sizeof(e));
}

/* The region table pair; the BAT is written between building and writing it. */
static int vhdx_create_region_tables(BlockBackend *blk, VhdxCreateLayout *l, Error **errp)
{
    VhdxAlignedBuf table(yova_try_blockalign0(nullptr, VHDX_HEADER_BLOCK_SIZE));
    if (!table.p) {
        return -ENOMEM;
    }
    VHDXRegionTableHeader hdr = {};
    hdr.signature = VHDX_REGION_SIGNATURE;
    hdr.entry_count = 2;
    vhdx_region_header_le_export(&hdr);
    memcpy(table.p, &hdr, sizeof(hdr));
    vhdx_put_region(table.bytes(), 0, &VHDX_BAT_GUID, l->bat_offset, l->bat_length);
    vhdx_put_region(table.bytes(), 1, &VHDX_METADATA_GUID, l->metadata_offset,
                    VHDX_METADATA_REGION_SIZE);
    // Must follow the last change to the table, as the checksum covers the whole 64 KiB in stored
    // byte order, unused bytes included.
    vhdx_update_checksum(table.bytes(), VHDX_HEADER_BLOCK_SIZE, VHDX_CHECKSUM_OFFSET);

    int ret = vhdx_create_bat(blk, l, errp);
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwrite(blk, VHDX_REGION_TABLE_OFFSET, VHDX_HEADER_BLOCK_SIZE, table.p,
                        VHDX_NO_FLAGS);
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_REGION1);
        return ret;
    }
    // Both copies are the same bytes; unlike the headers, they carry no sequence number.
    ret = blk_co_pwrite(blk, VHDX_REGION_TABLE2_OFFSET, VHDX_HEADER_BLOCK_SIZE, table.p,
                        VHDX_NO_FLAGS);
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_REGION2);
    }
    return ret;
}

/* The metadata table's five entries: item, offset in the region, length, flags. */
static void vhdx_put_metadata_entries(uint8_t *table)
{
    constexpr uint32_t required = VHDX_METADATA_ENTRY_REQUIRED;
    constexpr uint32_t disk = VHDX_METADATA_ENTRY_REQUIRED | VHDX_METADATA_ENTRY_VIRTUAL_DISK;
    // The offsets begin right behind the 64 KiB table and leave no gaps: 65536 + 8 = 65544, + 8 =
    // 65552, + 16 = 65568, + 4 = 65572. Each offset less 65536 is the item's place in the data
    // array of vhdx_create_metadata, so the two must change together.
    const struct {
        const MSGUID *guid;
        uint32_t offset, length, bits;
    } items[] = {
        {&VHDX_FILE_PARAM_GUID, 65536, 8, required},
        {&VHDX_VIRTUAL_SIZE_GUID, 65544, 8, disk},
        {&VHDX_PAGE83_GUID, 65552, 16, disk},
        {&VHDX_LOGICAL_SECTOR_GUID, 65568, 4, disk},
        {&VHDX_PHYSICAL_SECTOR_GUID, 65572, 4, disk},
    };
    VHDXMetadataTableHeader hdr = {};
    hdr.signature = VHDX_METADATA_SIGNATURE;
    hdr.entry_count = ARRAY_SIZE(items);
    vhdx_metadata_header_le_export(&hdr);
    memcpy(table, &hdr, sizeof(hdr));
    for (size_t i = 0; i < ARRAY_SIZE(items); i++) {
        VHDXMetadataTableEntry e = {};
        e.item_id = *items[i].guid;
        e.offset = items[i].offset;
        e.length = items[i].length;
        e.data_bits = items[i].bits;
        vhdx_metadata_entry_le_export(&e);
        memcpy(table + sizeof(hdr) + i * sizeof(e), &e, sizeof(e));
    }
}

static int vhdx_create_metadata(BlockBackend *blk, VhdxCreateLayout *l, Error **errp)
{
    VhdxAlignedBuf table(yova_try_blockalign0(nullptr, VHDX_METADATA_TABLE_MAX_SIZE));
    if (!table.p) {
        return -ENOMEM;
    }
    vhdx_put_metadata_entries(table.bytes());

    // Holds 8 + 8 + 16 + 4 + 4 bytes: file parameters, disk size, page 83 GUID, logical and
    // physical sector size. The stores below fill all 40, so no uninitialized byte reaches the
    // file.
    uint8_t data[40];
    MSGUID page83;
    vhdx_guid_generate(&page83);
    vhdx_st_le32(data, l->s.block_size);
    vhdx_st_le32(data + 4, l->fixed ? VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED : 0);
    vhdx_st_le64(data + 8, l->size);
    memcpy(data + 16, &page83, sizeof(page83));
    vhdx_st_le32(data + 32, BDRV_SECTOR_SIZE);
    vhdx_st_le32(data + 36, BDRV_SECTOR_SIZE);

    int ret = blk_co_pwrite(blk, (int64_t)l->metadata_offset, VHDX_METADATA_TABLE_MAX_SIZE,
                            table.p, VHDX_NO_FLAGS);
    if (ret == 0) {
        // The values start where the table's area ends, which is offset 65536 in the region, as
        // the entries say.
        ret = blk_co_pwrite(blk, (int64_t)(l->metadata_offset + VHDX_METADATA_TABLE_MAX_SIZE),
                            sizeof(data), data, VHDX_NO_FLAGS);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, VHDX_ERR_WRITE_METADATA);
    }
    return ret;
}

// Creates the image in the file node that the record names. The caller keeps ownership of opts,
// but a missing subformat is filled in there.
int vhdx_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_VHDX);
    BlockdevCreateOptionsVhdx *o = &opts->u.vhdx;
    VhdxCreateSizes sizes;
    int ret = vhdx_check_create_sizes(o, &sizes, errp);
    if (ret < 0) {
        return ret;
    }
    if (!o->has_subformat) {
        o->has_subformat = true;
        o->subformat = BLOCKDEV_VHDX_SUBFORMAT_DYNAMIC;
    }
    if (o->subformat != BLOCKDEV_VHDX_SUBFORMAT_DYNAMIC &&
        o->subformat != BLOCKDEV_VHDX_SUBFORMAT_FIXED) {
        error_setg(errp, VHDX_ERR_IMAGE_TYPE);
        return -ENOTSUP;
    }

    BlkCoPtr blk = image_create_co_open_file(o->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    // The identifier and the headers are written before vhdx_create_bat sizes the file, so on a
    // new, empty file these writes lie beyond its end.
    blk_set_allow_write_beyond_eof(blk.get(), true);

    VhdxCreateLayout layout = {};
    layout.size = o->size;
    layout.fixed = o->subformat == BLOCKDEV_VHDX_SUBFORMAT_FIXED;
    // Defaults to true, so a plain dynamic image gets zero-state entries and its BAT is written
    // out.
    layout.zero_blocks = o->has_block_state_zero ? o->block_state_zero : true;
    vhdx_create_geometry(&layout, sizes.block_size, sizes.log_size);

    ret = vhdx_create_file_id(blk.get(), errp);
    if (ret == 0) {
        ret = vhdx_create_headers(blk.get(), sizes.log_size, errp);
    }
    if (ret == 0) {
        ret = vhdx_create_region_tables(blk.get(), &layout, errp);
    }
    if (ret == 0) {
        ret = vhdx_create_metadata(blk.get(), &layout, errp);
    }
    return ret < 0 ? ret : 0;
}

/* The option list's rounding: sizes the record would refuse become the nearest it takes. */
static void vhdx_round_create_opts(BlockdevCreateOptionsVhdx *o)
{
    o->size = ROUND_UP(o->size, BDRV_SECTOR_SIZE);
    if (o->has_log_size) {
        // A length of 0 stays 0 here, and vhdx_check_create_sizes then refuses it.
        o->log_size = ROUND_UP(o->log_size, VHDX_MiB);
    }
    if (o->has_block_size) {
        // Rounding gives a multiple of 1 MiB but not a power of two: 3 MiB stays as it is and is
        // refused later, while 300 MiB is cut to 256 MiB below.
        o->block_size = ROUND_UP(o->block_size, VHDX_MiB);
        if (o->block_size == 0) {
            o->has_block_size = false;
        } else if (o->block_size > VHDX_BLOCK_SIZE_MAX) {
            o->block_size = VHDX_BLOCK_SIZE_MAX;
        }
    }
}

// Turns the options into a creation record in steps: filter them into a dictionary, rename the
// keys, build the record, round its sizes, then hand it to vhdx_co_create, which does the checks
// and the writing.
int vhdx_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts, Error **errp)
{
    // The creation record spells these names with dashes and the option list with underscores, so
    // the keys are renamed before the record is built.
    static const YDictRename renames[] = {
        {"log_size", "log-size"},
        {"block_size", "block-size"},
        {"block_state_zero", "block-state-zero"},
        {nullptr, nullptr},
    };
    std::unique_ptr<YDict, VhdxYDictUnref> dict(
        yova_opts_to_ydict_filtered(opts, nullptr, &vhdx_create_opts, true));
    if (!ydict_rename_keys(dict.get(), renames, errp)) {
        return -EINVAL;
    }
    // Declared before the record so that it is destroyed after it; the reference lasts until
    // vhdx_co_create has returned.
    BdrvCoPtr bs;
    int ret;
    std::unique_ptr<BlockdevCreateOptions, VhdxCreateOptsFree> create(
        image_create_co_record_from_opts("vhdx", filename, opts, dict.get(), &bs, &ret, errp));
    if (!create) {
        return ret;
    }
    vhdx_round_create_opts(&create->u.vhdx);
    return vhdx_co_create(create.get(), errp);
}
