/*
 * The VHDX on-disk format: the two header copies (choosing the current one
 * at open, rewriting both on update and one as the log starts or stops),
 * the region table, the metadata region, the list of file ranges checked
 * for overlaps, and the arithmetic of the block allocation table (BAT)
 * with its interleaved sector-bitmap entries.
 *
 * Header updates keep the image consistent across a crash: the copy that
 * is not current is rewritten with a larger sequence number before it
 * becomes current, and the current copy is never written, so that one
 * valid copy exists at every moment. An update of both copies flushes
 * each one. The log's own GUID changes rewrite one copy and leave its
 * flush to the log, whose next flush follows at once (see vhdx-log.cc):
 * no header is written again before that flush, so the two copies are
 * never in flight together. Only the 80 header bytes are written, but the
 * checksum covers the whole 4 KiB area, so the area is read first and its
 * reserved bytes go into the checksum as stored.
 *
 * Every routine runs at open in the main thread or with the state's lock
 * held, and reaches the file through the mixed wrappers, so it works in
 * and outside a coroutine.
 *
 * The second half of the file is the "vhdx" driver itself (block/formats/vhdx.h).
 */
#include <assert.h>
#include <errno.h>

#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/graph/permission.h"
#include "block/formats/vhdx-internal.h"
#include "block/formats/vhdx-messages.h"
#include "block/formats/vhdx.h"
#include "util/emulator.h"
#include "util/iov.h"
#include "util/error-report.h"
#include "util/macros.h"

/* ---- Headers ---- */

/* hdr into its 4 KiB area at offset, with a flush after it when sync is set. */
static int vhdx_store_header(BdrvChild *file, VHDXHeader *hdr, uint64_t offset, bool read,
                             bool sync)
{
    assert(file && hdr);
    VhdxAlignedBuf buf(yova_blockalign(file->bs, VHDX_HEADER_SIZE));
    if (read) {
        /* The reserved bytes keep their stored value, and the checksum covers them. */
        int ret = bdrv_pread(file, offset, VHDX_HEADER_SIZE, buf.p, VHDX_NO_FLAGS);
        if (ret < 0) {
            return ret;
        }
    } else {
        memset(buf.p, 0, VHDX_HEADER_SIZE);
    }
    VHDXHeader le;
    vhdx_header_le_export(hdr, &le);
    memcpy(buf.p, &le, sizeof(le));
    hdr->checksum = vhdx_update_checksum(buf.bytes(), VHDX_HEADER_SIZE, VHDX_CHECKSUM_OFFSET);
    if (!sync) {
        return bdrv_pwrite(file, offset, sizeof(VHDXHeader), buf.p, VHDX_NO_FLAGS);
    }
    return bdrv_pwrite_sync(file, offset, sizeof(VHDXHeader), buf.p, VHDX_NO_FLAGS);
}

int vhdx_write_header(BdrvChild *file, VHDXHeader *hdr, uint64_t offset, bool read)
{
    return vhdx_store_header(file, hdr, offset, read, true);
}

/* Rewrites the copy that is not current from the current one, then makes it current. */
static int vhdx_update_header(BlockDriverState *bs, BDRVVHDXState *s,
                              bool generate_data_write_guid, MSGUID *log_guid, bool sync)
{
    VHDXHeader *active = s->header_copies[s->current_header];
    VHDXHeader *inactive = s->header_copies[!s->current_header];
    uint64_t offset = s->current_header == 0 ? VHDX_HEADER2_OFFSET : VHDX_HEADER1_OFFSET;

    *inactive = *active;
    inactive->sequence_number++;
    inactive->file_write_guid = s->open_file_guid;
    if (generate_data_write_guid) {
        vhdx_guid_generate(&inactive->data_write_guid);
    }
    if (log_guid) {
        inactive->log_guid = *log_guid;
    }
    int ret = vhdx_store_header(bs->file, inactive, offset, true, sync);
    if (ret < 0) {
        return ret;
    }
    s->current_header = !s->current_header;
    return 0;
}

int vhdx_update_headers(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                        MSGUID *log_guid)
{
    int ret = vhdx_update_header(bs, s, generate_data_write_guid, log_guid, true);
    if (ret < 0) {
        return ret;
    }
    return vhdx_update_header(bs, s, generate_data_write_guid, log_guid, true);
}

int vhdx_update_log_guid(BlockDriverState *bs, BDRVVHDXState *s, MSGUID *log_guid)
{
    return vhdx_update_header(bs, s, false, log_guid, false);
}

int vhdx_user_visible_write(BlockDriverState *bs, BDRVVHDXState *s)
{
    if (!s->data_guid_pending) {
        return 0;
    }
    /* A failed update is not retried: the next write goes ahead without it. */
    s->data_guid_pending = false;
    return vhdx_update_headers(bs, s, true, nullptr);
}

/* Reads the header area at offset into h (host order); whether the copy is valid. */
static int vhdx_read_header_copy(BlockDriverState *bs, uint8_t *buf, uint64_t offset,
                                 VHDXHeader *h, bool *valid)
{
    int ret = bdrv_pread(bs->file, offset, VHDX_HEADER_SIZE, buf, VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    memcpy(h, buf, sizeof(*h));
    vhdx_header_le_import(h);
    *valid = vhdx_checksum_is_valid(buf, VHDX_HEADER_SIZE, VHDX_CHECKSUM_OFFSET) &&
             h->signature == VHDX_HEADER_SIGNATURE && h->version == VHDX_HEADER_VERSION;
    return 0;
}

/* Which copy is current: 0 or 1, or -1 when neither may be. */
static int vhdx_choose_header(const VHDXHeader *h1, bool h1_valid, const VHDXHeader *h2,
                              bool h2_valid)
{
    if (h1_valid != h2_valid) {
        return h1_valid ? 0 : 1;
    }
    if (!h1_valid) {
        return -1;
    }
    if (h1->sequence_number != h2->sequence_number) {
        return h1->sequence_number > h2->sequence_number ? 0 : 1;
    }
    /* Equal numbers are a tie only when the copies agree on everything. */
    return memcmp(h1, h2, sizeof(*h1)) == 0 ? 0 : -1;
}

int vhdx_parse_header(BlockDriverState *bs, BDRVVHDXState *s, Error **errp)
{
    VHDXHeader *h1 = g_new0(VHDXHeader, 1);
    VHDXHeader *h2 = g_new0(VHDXHeader, 1);
    VhdxAlignedBuf buf(yova_blockalign(bs, VHDX_HEADER_SIZE));
    bool h1_valid = false, h2_valid = false;
    int current = -1;

    int ret = vhdx_read_header_copy(bs, buf.bytes(), VHDX_HEADER1_OFFSET, h1, &h1_valid);
    if (ret == 0) {
        ret = vhdx_read_header_copy(bs, buf.bytes(), VHDX_HEADER2_OFFSET, h2, &h2_valid);
    }
    if (ret == 0) {
        current = vhdx_choose_header(h1, h1_valid, h2, h2_valid);
    }
    if (current < 0) {
        error_setg_errno(errp, -ret, VHDX_MSG_NO_VALID_HEADER);
        g_free(h1);
        g_free(h2);
        s->header_copies[0] = s->header_copies[1] = nullptr;
        return -EINVAL;
    }
    s->header_copies[0] = h1;
    s->header_copies[1] = h2;
    s->current_header = current;
    VHDXHeader *h = s->header_copies[current];
    vhdx_region_add(s, h->log_offset, h->log_length);
    return 0;
}

/* ---- Region table ---- */

/* Keeps a known region's entry; -EINVAL for a second one of its kind. */
static int vhdx_keep_region(VHDXRegionTableEntry *slot, bool *seen,
                            const VHDXRegionTableEntry *e)
{
    if (*seen) {
        return -EINVAL;
    }
    *slot = *e;
    *seen = true;
    return 0;
}

int vhdx_load_region_table(BlockDriverState *bs, BDRVVHDXState *s)
{
    VhdxAlignedBuf buf(yova_blockalign(bs, VHDX_HEADER_BLOCK_SIZE));
    int ret = bdrv_pread(bs->file, VHDX_REGION_TABLE_OFFSET, VHDX_HEADER_BLOCK_SIZE, buf.p,
                         VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    memcpy(&s->region_header, buf.p, sizeof(s->region_header));
    vhdx_region_header_le_import(&s->region_header);
    if (!vhdx_checksum_is_valid(buf.bytes(), VHDX_HEADER_BLOCK_SIZE, VHDX_CHECKSUM_OFFSET) ||
        s->region_header.signature != VHDX_REGION_SIGNATURE ||
        s->region_header.entry_count == 0 ||
        s->region_header.entry_count > VHDX_REGION_TABLE_MAX_ENTRIES) {
        return -EINVAL;
    }

    bool bat_seen = false, metadata_seen = false;
    for (uint32_t i = 0; i < s->region_header.entry_count; i++) {
        VHDXRegionTableEntry e;
        memcpy(&e,
               buf.bytes() + sizeof(VHDXRegionTableHeader) + i * sizeof(VHDXRegionTableEntry),
               sizeof(e));
        vhdx_region_entry_le_import(&e);
        ret = vhdx_region_test_overlap(s, e.file_offset, e.length);
        if (ret < 0) {
            return ret;
        }
        vhdx_region_add(s, e.file_offset, e.length);
        if (vhdx_guid_equal(&e.guid, &VHDX_BAT_GUID)) {
            ret = vhdx_keep_region(&s->bat_region, &bat_seen, &e);
        } else if (vhdx_guid_equal(&e.guid, &VHDX_METADATA_GUID)) {
            ret = vhdx_keep_region(&s->metadata_region, &metadata_seen, &e);
        } else if (e.data_bits & VHDX_REGION_ENTRY_REQUIRED) {
            /* A region we do not know but must understand to read the image. */
            ret = -ENOTSUP;
        }
        if (ret < 0) {
            return ret;
        }
    }
    return bat_seen && metadata_seen ? 0 : -EINVAL;
}

/* ---- Metadata ---- */

/* The known items' GUIDs, in VHDX_MI_* order. */
static const MSGUID *const vhdx_metadata_item_guids[VHDX_MI_COUNT] = {
    &VHDX_FILE_PARAM_GUID,     &VHDX_VIRTUAL_SIZE_GUID,    &VHDX_PAGE83_GUID,
    &VHDX_LOGICAL_SECTOR_GUID, &VHDX_PHYSICAL_SECTOR_GUID, &VHDX_PARENT_LOCATOR_GUID,
};

static int vhdx_metadata_item_index(const MSGUID *guid)
{
    for (int i = 0; i < VHDX_MI_COUNT; i++) {
        if (vhdx_guid_equal(guid, vhdx_metadata_item_guids[i])) {
            return i;
        }
    }
    return -1;
}

/* Reads len bytes of a known item's data (its table entry says where) into out. */
static int vhdx_read_metadata_item(BlockDriverState *bs, BDRVVHDXState *s, int item, void *out,
                                   size_t len)
{
    uint64_t offset = s->metadata_region.file_offset + s->metadata_items.entries[item].offset;
    return bdrv_pread(bs->file, offset, len, out, VHDX_NO_FLAGS);
}

/* Fills metadata_items from the table in buf: 0, -EINVAL or -ENOTSUP. */
static int vhdx_parse_metadata_table(BDRVVHDXState *s, const uint8_t *buf)
{
    s->metadata_items.present = 0;
    for (uint32_t i = 0; i < s->metadata_header.entry_count; i++) {
        VHDXMetadataTableEntry e;
        memcpy(&e, buf + sizeof(VHDXMetadataTableHeader) + i * sizeof(e), sizeof(e));
        vhdx_metadata_entry_le_import(&e);
        int item = vhdx_metadata_item_index(&e.item_id);
        if (item >= 0) {
            if (s->metadata_items.present & VHDX_MI_PRESENT(item)) {
                return -EINVAL;
            }
            s->metadata_items.entries[item] = e;
            s->metadata_items.present |= VHDX_MI_PRESENT(item);
        } else if (e.data_bits & VHDX_METADATA_ENTRY_REQUIRED) {
            return -ENOTSUP;
        }
    }
    /* Exactly the mandatory items: a parent locator means a differencing image. */
    return s->metadata_items.present == VHDX_MI_MANDATORY ? 0 : -ENOTSUP;
}

/* Reads the items' values into the state. */
static int vhdx_read_metadata_items(BlockDriverState *bs, BDRVVHDXState *s)
{
    uint8_t params[8], size[8], logical[4], physical[4];
    int ret = vhdx_read_metadata_item(bs, s, VHDX_MI_FILE_PARAMETERS, params, sizeof(params));
    if (ret < 0) {
        return ret;
    }
    s->file_params.block_size = vhdx_ld_le32(params);
    s->file_params.data_bits = vhdx_ld_le32(params + 4);
    if (s->file_params.data_bits & VHDX_PARAMS_HAS_PARENT) {
        return s->metadata_items.present & VHDX_MI_PRESENT(VHDX_MI_PARENT_LOCATOR) ? -ENOTSUP
                                                                                   : -EINVAL;
    }
    struct {
        int item;
        uint8_t *out;
        size_t len;
    } reads[] = {
        {VHDX_MI_VIRTUAL_DISK_SIZE, size, sizeof(size)},
        {VHDX_MI_LOGICAL_SECTOR_SIZE, logical, sizeof(logical)},
        {VHDX_MI_PHYSICAL_SECTOR_SIZE, physical, sizeof(physical)},
    };
    for (const auto &r : reads) {
        ret = vhdx_read_metadata_item(bs, s, r.item, r.out, r.len);
        if (ret < 0) {
            return ret;
        }
    }
    s->virtual_disk_size = vhdx_ld_le64(size);
    s->logical_sector_size = vhdx_ld_le32(logical);
    s->physical_sector_size = vhdx_ld_le32(physical);
    return 0;
}

/* Checks the sizes and derives the geometry from them. */
static int vhdx_set_geometry(BDRVVHDXState *s)
{
    /*
     * The data-block count is a 32-bit number: a larger disk would wrap it
     * and let requests index the BAT past its end.
     */
    if (s->virtual_disk_size > VHDX_MAX_IMAGE_SIZE) {
        return -EINVAL;
    }
    uint32_t block_size = s->file_params.block_size;
    if (block_size < VHDX_BLOCK_SIZE_MIN || block_size > VHDX_BLOCK_SIZE_MAX) {
        return -EINVAL;
    }
    if (s->logical_sector_size != BDRV_SECTOR_SIZE) {
        return -ENOTSUP;
    }
    s->block_size = block_size;
    s->sectors_per_block = block_size / s->logical_sector_size;
    s->chunk_ratio = (1ULL << 23) * s->logical_sector_size / block_size;
    if (!is_power_of_2(s->chunk_ratio) || !is_power_of_2(s->sectors_per_block) ||
        !is_power_of_2(block_size)) {
        return -EINVAL;
    }
    s->logical_sector_shift = __builtin_ctz(s->logical_sector_size);
    s->sectors_per_block_shift = __builtin_ctz(s->sectors_per_block);
    s->chunk_ratio_shift = __builtin_ctzll(s->chunk_ratio);
    s->block_size_shift = __builtin_ctz(block_size);
    return 0;
}

int vhdx_load_metadata(BlockDriverState *bs, BDRVVHDXState *s)
{
    VhdxAlignedBuf buf(yova_blockalign(bs, VHDX_METADATA_TABLE_MAX_SIZE));
    int ret = bdrv_pread(bs->file, s->metadata_region.file_offset, VHDX_METADATA_TABLE_MAX_SIZE,
                         buf.p, VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    memcpy(&s->metadata_header, buf.p, sizeof(s->metadata_header));
    vhdx_metadata_header_le_import(&s->metadata_header);
    if (s->metadata_header.signature != VHDX_METADATA_SIGNATURE ||
        s->metadata_header.entry_count > VHDX_METADATA_MAX_ENTRIES) {
        return -EINVAL;
    }
    ret = vhdx_parse_metadata_table(s, buf.bytes());
    if (ret == 0) {
        ret = vhdx_read_metadata_items(bs, s);
    }
    if (ret == 0) {
        ret = vhdx_set_geometry(s);
    }
    return ret;
}

/* ---- Region list ---- */

void vhdx_region_add(BDRVVHDXState *s, uint64_t start, uint64_t length)
{
    VHDXRegion *r = g_new0(VHDXRegion, 1);
    r->start = start;
    r->end = start + length;

    /* Appended, so that an overlap names the earliest range it meets. */
    VHDXRegion *last = YLIST_FIRST(&s->region_list);
    if (!last) {
        YLIST_INSERT_HEAD(&s->region_list, r, entries);
        return;
    }
    while (YLIST_NEXT(last, entries)) {
        last = YLIST_NEXT(last, entries);
    }
    YLIST_INSERT_AFTER(last, r, entries);
}

int vhdx_region_test_overlap(BDRVVHDXState *s, uint64_t start, uint64_t length)
{
    uint64_t end = start + length;
    VHDXRegion *r;
    YLIST_FOREACH (r, &s->region_list, entries) {
        if (!(start >= r->end || end <= r->start)) {
            error_report(VHDX_MSG_REGION_OVERLAP, start, end, r->start, r->end);
            return -EINVAL;
        }
    }
    return 0;
}

void vhdx_region_clear(BDRVVHDXState *s)
{
    while (VHDXRegion *r = YLIST_FIRST(&s->region_list)) {
        YLIST_REMOVE(r, entries);
        g_free(r);
    }
}

void vhdx_release_state(BDRVVHDXState *s)
{
    g_free(s->header_copies[0]);
    g_free(s->header_copies[1]);
    s->header_copies[0] = s->header_copies[1] = nullptr;
    yova_vfree(s->bat);
    s->bat = nullptr;
    g_free(s->parent_locator_entries);
    s->parent_locator_entries = nullptr;
    yova_vfree(s->log.hdr);
    s->log.hdr = nullptr;
    vhdx_region_clear(s);
}

/* ---- BAT ---- */

void vhdx_calc_bat_entries(BDRVVHDXState *s)
{
    /* Bounded by the open's size check, so the 32-bit count cannot wrap. */
    uint32_t data_blocks = DIV_ROUND_UP(s->virtual_disk_size, s->block_size);
    /*
     * A sector-bitmap entry follows each full chunk of payload entries but
     * the last; an empty disk has no chunk, and no entry at all.
     */
    s->bat_entry_count =
        data_blocks ? data_blocks + ((data_blocks - 1) >> s->chunk_ratio_shift) : 0;
}

void vhdx_map_sectors(BDRVVHDXState *s, int64_t sector_num, int nb_sectors,
                      VHDXSectorMap *sinfo)
{
    uint64_t block = (uint64_t)sector_num >> s->sectors_per_block_shift;
    uint32_t sector_in_block = sector_num & (s->sectors_per_block - 1);

    sinfo->bat_idx = block + (block >> s->chunk_ratio_shift);
    assert(sinfo->bat_idx < s->bat_entry_count);
    sinfo->block_offset = (uint64_t)sector_in_block << s->logical_sector_shift;
    sinfo->sectors_avail = MIN((uint32_t)nb_sectors, s->sectors_per_block - sector_in_block);
    sinfo->bytes_avail = sinfo->sectors_avail << s->logical_sector_shift;
    sinfo->file_offset = s->bat[sinfo->bat_idx] & VHDX_BAT_FILE_OFF_MASK;
    if (sinfo->file_offset) {
        sinfo->file_offset += sinfo->block_offset;
    }
}

void vhdx_set_bat_entry(BDRVVHDXState *s, VHDXSectorMap *sinfo, uint64_t *bat_entry_le,
                        uint64_t *bat_offset, int state)
{
    /* Without a place in the file the offset field is zero (and reserved for the zero state). */
    uint64_t offset = state <= PAYLOAD_BLOCK_UNMAPPED ? 0 : sinfo->file_offset;
    s->bat[sinfo->bat_idx] = offset | (uint64_t)state;
    *bat_entry_le = GUINT64_TO_LE(s->bat[sinfo->bat_idx]);
    *bat_offset = s->bat_file_offset + (uint64_t)sinfo->bat_idx * sizeof(uint64_t);
}

/* ---- The driver: open, close, check ---- */

/*
 * Requests take `lock` for their metadata work and release it around the
 * transfer of data to blocks that already exist. A request that allocates
 * a block keeps the lock from the allocation through its data write and
 * the logged BAT update: until the entry is on disk no other request may
 * write into the new block (its zero padding would overwrite that data,
 * and a failed allocation would take the block away under it) nor flush
 * and report data whose block the image does not yet know.
 */

static BDRVVHDXState *vhdx_state(BlockDriverState *bs)
{
    return static_cast<BDRVVHDXState *>(bs->opaque);
}

static int vhdx_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && memcmp(buf, "vhdxfile", 8) == 0 ? 100 : 0;
}

/* Checks one present entry; -EINVAL after reporting it. */
static int vhdx_check_bat_entry(BlockDriverState *bs, BDRVVHDXState *s, uint64_t i,
                                int64_t file_len, uint64_t *overlap_countdown)
{
    uint64_t offset = s->bat[i] & VHDX_BAT_FILE_OFF_MASK;
    uint64_t disk_bytes = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    uint64_t block_len = MIN((uint64_t)s->block_size, disk_bytes - i * s->block_size);
    int ret = 0;

    if (offset > (uint64_t)INT64_MAX - s->block_size) {
        error_report(VHDX_MSG_BAT_OVERFLOW, i);
        ret = -EINVAL;
    } else if (offset >= (uint64_t)file_len) {
        error_report(VHDX_MSG_BAT_START_PAST_EOF, i, offset, file_len);
        ret = -EINVAL;
    } else if (offset + block_len > (uint64_t)file_len) {
        error_report(VHDX_MSG_BAT_END_PAST_EOF, i, offset + block_len - 1, file_len);
        ret = -EINVAL;
    }
    if (*overlap_countdown) {
        (*overlap_countdown)--;
        if (vhdx_region_test_overlap(s, offset, s->block_size) < 0) {
            ret = -EINVAL;
        }
    } else {
        *overlap_countdown = s->chunk_ratio;
    }
    return ret;
}

/* Every present block must lie inside the file and clear of the metadata; errs counts failures. */
static int vhdx_check_bat_entries(BlockDriverState *bs, int64_t *errs)
{
    BDRVVHDXState *s = vhdx_state(bs);
    int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        error_report(VHDX_MSG_FILE_SIZE);
        return (int)file_len;
    }
    uint64_t countdown = s->chunk_ratio;
    int ret = 0;
    for (uint64_t i = 0; i < s->bat_entry_count; i++) {
        if ((s->bat[i] & VHDX_BAT_STATE_BIT_MASK) != PAYLOAD_BLOCK_FULLY_PRESENT) {
            continue;
        }
        if (vhdx_check_bat_entry(bs, s, i, file_len, &countdown) < 0) {
            ret = -EINVAL;
            if (!errs) {
                break;
            }
            (*errs)++;
        }
    }
    return ret;
}

static void vhdx_close(BlockDriverState *bs)
{
    BDRVVHDXState *s = vhdx_state(bs);
    vhdx_release_state(s);
    if (s->migration_block_reason) {
        migrate_del_blocker(&s->migration_block_reason);
        error_free(s->migration_block_reason);
        s->migration_block_reason = nullptr;
    }
}

/* Reads the BAT region into a new host-order BAT. */
static int vhdx_load_bat(BlockDriverState *bs, BDRVVHDXState *s)
{
    vhdx_calc_bat_entries(s);
    s->bat_file_offset = s->bat_region.file_offset;
    if (s->bat_region.length / sizeof(uint64_t) < s->bat_entry_count) {
        return -EINVAL;
    }
    s->bat = static_cast<uint64_t *>(yova_try_blockalign(bs->file->bs, s->bat_region.length));
    if (s->bat_region.length && !s->bat) {
        return -ENOMEM;
    }
    int ret =
        bdrv_pread(bs->file, s->bat_file_offset, s->bat_region.length, s->bat, VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < s->bat_entry_count; i++) {
        s->bat[i] = GUINT64_FROM_LE(s->bat[i]);
    }
    return 0;
}

/* Open's steps after the file child: everything that reads the image. */
static int vhdx_open_image(BlockDriverState *bs, BDRVVHDXState *s, int flags, Error **errp)
{
    uint8_t signature[8];
    int ret =
        bdrv_pread(bs->file, VHDX_FILE_ID_OFFSET, sizeof(signature), signature, VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    if (!vhdx_probe(signature, sizeof(signature), nullptr)) {
        return -EINVAL;
    }
    vhdx_guid_generate(&s->open_file_guid);
    if (vhdx_parse_header(bs, s, errp) < 0) {
        return -EINVAL;
    }
    ret = vhdx_parse_log(bs, s, &s->log_replayed_at_open, errp);
    if (ret == 0) {
        ret = vhdx_load_region_table(bs, s);
    }
    if (ret == 0) {
        ret = vhdx_load_metadata(bs, s);
    }
    if (ret < 0) {
        return ret;
    }
    s->block_size = s->file_params.block_size;
    bs->total_sectors = (int64_t)(s->virtual_disk_size >> BDRV_SECTOR_BITS);
    ret = vhdx_load_bat(bs, s);
    if (ret == 0 && !(flags & VHDX_OPEN_FOR_CHECK)) {
        ret = vhdx_check_bat_entries(bs, nullptr);
    }
    if (ret < 0) {
        return ret;
    }
    error_setg(&s->migration_block_reason, VHDX_MSG_MIGRATION_BLOCKER,
               bdrv_get_device_or_node_name(bs));
    return migrate_add_blocker_normal(&s->migration_block_reason, errp);
}

static int vhdx_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVVHDXState *s = vhdx_state(bs);

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    s->bat = nullptr;
    s->data_guid_pending = true;
    yova_co_mutex_init(&s->lock);
    YLIST_INIT(&s->region_list);

    ret = vhdx_open_image(bs, s, flags, errp);
    if (ret < 0) {
        vhdx_close(bs);
    }
    return ret;
}

static int vhdx_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static int vhdx_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode)
{
    /* The replay happened at open; what it fixed is reported here. */
    if (vhdx_state(bs)->log_replayed_at_open) {
        result->corruptions_fixed++;
    }
    vhdx_check_bat_entries(bs, &result->corruptions);
    return 0;
}

static int vhdx_has_zero_init(BlockDriverState *bs)
{
    BDRVVHDXState *s = vhdx_state(bs);
    /* A fixed image's blocks are the file's own bytes. */
    if (s->bat_entry_count &&
        (s->bat[0] & VHDX_BAT_STATE_BIT_MASK) == PAYLOAD_BLOCK_FULLY_PRESENT) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 1;
}

static int vhdx_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = (int)vhdx_state(bs)->block_size;
    return 0;
}

/* ---- Reads and writes ---- */

/* The file child's vector for a piece: the guest vector's bytes [done, done + bytes). */
static void vhdx_piece_vector(YOVAIOVector *hd, YOVAIOVector *yiov, uint64_t done,
                              uint64_t bytes)
{
    yova_iovec_reset(hd);
    yova_iovec_concat(hd, yiov, done, bytes);
}

static int vhdx_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                         YOVAIOVector *yiov)
{
    BDRVVHDXState *s = vhdx_state(bs);
    YOVAIOVector hd;
    uint64_t done = 0;
    int ret = 0;

    yova_iovec_init(&hd, yiov->niov);
    yova_co_mutex_lock(&s->lock);
    while (nb_sectors > 0 && ret == 0) {
        if (s->file_params.data_bits & VHDX_PARAMS_HAS_PARENT) {
            ret = -ENOTSUP;
            break;
        }
        VHDXSectorMap sinfo;
        vhdx_map_sectors(s, sector_num, nb_sectors, &sinfo);
        switch (s->bat[sinfo.bat_idx] & VHDX_BAT_STATE_BIT_MASK) {
        case PAYLOAD_BLOCK_NOT_PRESENT:
        case PAYLOAD_BLOCK_UNDEFINED:
        case PAYLOAD_BLOCK_ZERO:
        case PAYLOAD_BLOCK_UNMAPPED:
        case PAYLOAD_BLOCK_UNMAPPED_v095:
            yova_iovec_memset(yiov, done, 0, sinfo.bytes_avail);
            break;
        case PAYLOAD_BLOCK_FULLY_PRESENT:
            vhdx_piece_vector(&hd, yiov, done, sinfo.bytes_avail);
            yova_co_mutex_unlock(&s->lock);
            ret = bdrv_co_preadv(bs->file, sinfo.file_offset, sinfo.bytes_avail, &hd,
                                 VHDX_NO_FLAGS);
            yova_co_mutex_lock(&s->lock);
            break;
        default:
            /* Partially present blocks need a parent; state 4 is not defined. */
            ret = -EIO;
            break;
        }
        nb_sectors -= sinfo.sectors_avail;
        sector_num += sinfo.sectors_avail;
        done += sinfo.bytes_avail;
    }
    yova_co_mutex_unlock(&s->lock);
    yova_iovec_destroy(&hd);
    return ret;
}

/*
 * Grows the file by one block at the next 1 MiB boundary; *new_offset is
 * the block's place. With *need_zero the new bytes are asked to read as
 * zeroes, and *need_zero is cleared when the file could provide them.
 */
static int vhdx_allocate_block(BlockDriverState *bs, BDRVVHDXState *s, uint64_t *new_offset,
                               bool *need_zero)
{
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return (int)len;
    }
    *new_offset = ROUND_UP((uint64_t)len, VHDX_MiB);
    if (*new_offset > (uint64_t)INT64_MAX - s->block_size) {
        return -EINVAL;
    }
    int64_t end = (int64_t)(*new_offset + s->block_size);
    if (*need_zero) {
        int ret = bdrv_co_truncate(bs->file, end, false, PREALLOC_MODE_OFF,
                                   BDRV_REQ_WRITE_ZEROES, nullptr);
        if (ret != -ENOTSUP) {
            *need_zero = false;
            return ret;
        }
    }
    return bdrv_co_truncate(bs->file, end, false, PREALLOC_MODE_OFF, VHDX_NO_FLAGS, nullptr);
}

/* Writes a piece into a block that exists, without `lock` during the transfer. */
static int vhdx_write_present(BlockDriverState *bs, BDRVVHDXState *s, VHDXSectorMap *sinfo,
                              YOVAIOVector *yiov, uint64_t done, YOVAIOVector *hd)
{
    if (sinfo->file_offset < VHDX_HEADER_SECTION_END) {
        return -EFAULT;
    }
    vhdx_piece_vector(hd, yiov, done, sinfo->bytes_avail);
    yova_co_mutex_unlock(&s->lock);
    int ret =
        bdrv_co_pwritev(bs->file, sinfo->file_offset, sinfo->bytes_avail, hd, VHDX_NO_FLAGS);
    yova_co_mutex_lock(&s->lock);
    return ret;
}

/*
 * Allocates the piece's block, writes the data (the whole block with zero
 * padding where the file could not zero the new bytes) and logs the new
 * BAT entry, all under `lock` (see the top of the driver). Any failure
 * puts the in-memory entry back; the entry reaches the disk only through
 * the log.
 */
static int vhdx_write_allocating(BlockDriverState *bs, BDRVVHDXState *s, VHDXSectorMap *sinfo,
                                 YOVAIOVector *yiov, uint64_t done, YOVAIOVector *hd,
                                 bool zero_state)
{
    uint64_t old_entry = s->bat[sinfo->bat_idx];
    bool need_zero = zero_state;
    uint64_t block_offset = 0;
    int ret = vhdx_allocate_block(bs, s, &block_offset, &need_zero);
    if (ret < 0) {
        return ret;
    }
    sinfo->file_offset = block_offset;
    uint64_t bat_entry_le, bat_entry_offset;
    vhdx_set_bat_entry(s, sinfo, &bat_entry_le, &bat_entry_offset, PAYLOAD_BLOCK_FULLY_PRESENT);

    uint64_t target = block_offset + sinfo->block_offset;
    uint64_t bytes = sinfo->bytes_avail;
    VhdxAlignedBuf zeros;
    if (need_zero) {
        uint64_t head = sinfo->block_offset;
        uint64_t tail = s->block_size - head - bytes;
        /* One zero buffer serves both sides: the write only reads it. */
        zeros.p = yova_try_blockalign0(bs->file->bs, MAX(MAX(head, tail), (uint64_t)1));
        if (!zeros.p) {
            s->bat[sinfo->bat_idx] = old_entry;
            return -ENOMEM;
        }
        yova_iovec_reset(hd);
        if (head) {
            yova_iovec_add(hd, zeros.p, head);
        }
        yova_iovec_concat(hd, yiov, done, bytes);
        if (tail) {
            yova_iovec_add(hd, zeros.p, tail);
        }
        target = block_offset;
        bytes = s->block_size;
    } else {
        vhdx_piece_vector(hd, yiov, done, bytes);
    }
    ret = target < VHDX_HEADER_SECTION_END
              ? -EFAULT
              : bdrv_co_pwritev(bs->file, target, bytes, hd, VHDX_NO_FLAGS);
    if (ret == 0) {
        ret = vhdx_log_write_and_flush(bs, s, &bat_entry_le, sizeof(bat_entry_le),
                                       bat_entry_offset);
    }
    if (ret < 0) {
        s->bat[sinfo->bat_idx] = old_entry;
    }
    return ret;
}

static int vhdx_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                          YOVAIOVector *yiov, BdrvRequestFlags)
{
    BDRVVHDXState *s = vhdx_state(bs);
    YOVAIOVector hd;
    uint64_t done = 0;

    yova_iovec_init(&hd, yiov->niov + 2);
    yova_co_mutex_lock(&s->lock);
    int ret = vhdx_user_visible_write(bs, s);
    while (nb_sectors > 0 && ret == 0) {
        if (s->file_params.data_bits & VHDX_PARAMS_HAS_PARENT) {
            ret = -ENOTSUP;
            break;
        }
        VHDXSectorMap sinfo;
        vhdx_map_sectors(s, sector_num, nb_sectors, &sinfo);
        int state = (int)(s->bat[sinfo.bat_idx] & VHDX_BAT_STATE_BIT_MASK);
        switch (state) {
        case PAYLOAD_BLOCK_NOT_PRESENT:
        case PAYLOAD_BLOCK_UNDEFINED:
        case PAYLOAD_BLOCK_ZERO:
        case PAYLOAD_BLOCK_UNMAPPED:
        case PAYLOAD_BLOCK_UNMAPPED_v095:
            ret = vhdx_write_allocating(bs, s, &sinfo, yiov, done, &hd,
                                        state == PAYLOAD_BLOCK_ZERO);
            break;
        case PAYLOAD_BLOCK_FULLY_PRESENT:
            ret = vhdx_write_present(bs, s, &sinfo, yiov, done, &hd);
            break;
        default:
            ret = -EIO;
            break;
        }
        nb_sectors -= sinfo.sectors_avail;
        sector_num += sinfo.sectors_avail;
        done += sinfo.bytes_avail;
    }
    yova_co_mutex_unlock(&s->lock);
    yova_iovec_destroy(&hd);
    return ret;
}

/* ---- The record ---- */

BlockDriver bdrv_vhdx = {
    .format_name = "vhdx",
    .instance_size = sizeof(BDRVVHDXState),
    .is_image_format = true,
    .create_opts = &vhdx_create_opts,
    .bdrv_reopen_prepare = vhdx_reopen_prepare,
    .bdrv_open = vhdx_open,
    .bdrv_close = vhdx_close,
    .bdrv_co_create = vhdx_co_create,
    .bdrv_co_create_opts = vhdx_co_create_opts,
    .bdrv_has_zero_init = vhdx_has_zero_init,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vhdx_probe,
    .bdrv_co_readv = vhdx_co_readv,
    .bdrv_co_writev = vhdx_co_writev,
    .bdrv_co_get_info = vhdx_co_get_info,
    .bdrv_co_check = vhdx_co_check,
};

void bdrv_vhdx_init(void)
{
    bdrv_register(&bdrv_vhdx);
}
