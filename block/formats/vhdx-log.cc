/*
 * The VHDX log: a circular write-ahead log of 4 KiB sectors in the file
 * region the current header names. Every metadata change is written as one
 * entry, flushed, and replayed into place at once; an open searches the
 * log for the newest valid run of entries and replays it before anything
 * else is read.
 *
 * Ordering that keeps the image consistent across a crash: the payload
 * already written is flushed before the entry exists; the entry and the
 * header copy that names the log (its GUID) are flushed together before
 * any target is written, since the entry counts only once a current
 * header names its GUID; the targets are flushed before a header copy
 * drops the log GUID again. A crash at any point leaves the old metadata,
 * or a log that the next open replays (a replay writes the same bytes
 * again, so replaying an entry twice is harmless).
 *
 * A change the driver logs while it runs costs three flushes: the
 * payload, the entry with its header copy, the target. The header copy
 * that drops the log GUID afterwards is not flushed on its own: until the
 * next flush (the one that starts the next change, a flush request, or
 * close) a crash leaves the previous copy current, and the next open
 * replays the entry once more. Every path that writes a header copy again
 * begins with a flush, so no two header copies are ever in flight
 * together, and the copy that is current is never the one written.
 *
 * A replay runs on every read-write open of an image that may come from
 * anyone, so what it may do is bounded before it writes anything: an
 * entry must end inside VHDX_MAX_FILE_SIZE and its descriptors must
 * target bytes below the entry's own last file offset (rounded up to
 * 1 MiB), and a "zero" descriptor is one zero write of its range rather
 * than one flushed write per 4 KiB.
 *
 * Log positions are byte indices from the log's start, always multiples
 * of the sector size; advancing wraps to 0 at the log's length. One
 * sector always stays free, so that a full log is told from an empty one.
 * Every routine runs at open in the main thread or with the state's lock
 * held.
 */
#include <assert.h>
#include <errno.h>

#include "block/formats/vhdx-internal.h"
#include "block/formats/vhdx-messages.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "util/error-report.h"
#include "util/macros.h"

/* Owns the descriptor sectors vhdx_log_read_desc hands out. */
struct VhdxDescBuf {
    VHDXLogDescEntries *p = nullptr;
    VhdxDescBuf() = default;
    VhdxDescBuf(const VhdxDescBuf &) = delete;
    VhdxDescBuf &operator=(const VhdxDescBuf &) = delete;
    ~VhdxDescBuf() { yova_vfree(p); }
};

static uint32_t vhdx_log_inc_idx(uint32_t idx, uint64_t length)
{
    idx += VHDX_LOG_SECTOR_SIZE;
    return idx >= length ? 0 : idx;
}

/* Sectors that hold an entry's header and count descriptors. */
static uint64_t vhdx_log_desc_sectors(uint64_t count)
{
    return DIV_ROUND_UP(count + 2, VHDX_LOG_DESC_PER_SECTOR);
}

/* Reads the entry header at the read index (which does not move), in host order. */
static int vhdx_log_read_entry_header(BlockDriverState *bs, VHDXLogEntries *log,
                                      VHDXLogEntryHeader *hdr)
{
    if (log->read % VHDX_LOG_SECTOR_SIZE) {
        return -EFAULT;
    }
    uint64_t read = log->read;
    if (read + sizeof(*hdr) > log->length) {
        read = 0;
    }
    if (read == log->write) {
        return -EINVAL; /* nothing was written there */
    }
    int ret = bdrv_pread(bs->file, log->offset + read, sizeof(*hdr), hdr, VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    vhdx_log_entry_hdr_le_import(hdr);
    return 0;
}

/*
 * Reads the sector at the read index and advances it; *empty (and nothing
 * read) when the index stands at the write index. A read error leaves
 * the index where it was.
 */
static int vhdx_log_read_sector(BlockDriverState *bs, VHDXLogEntries *log, void *buf,
                                bool *empty)
{
    *empty = log->read == log->write;
    if (*empty) {
        return 0;
    }
    int ret =
        bdrv_pread(bs->file, log->offset + log->read, VHDX_LOG_SECTOR_SIZE, buf, VHDX_NO_FLAGS);
    if (ret < 0) {
        return ret;
    }
    log->read = vhdx_log_inc_idx(log->read, log->length);
    return 0;
}

static bool vhdx_log_entry_header_ok(BDRVVHDXState *s, VHDXLogEntries *log,
                                     const VHDXLogEntryHeader *hdr)
{
    const VHDXHeader *current = s->header_copies[s->current_header];
    uint64_t length = hdr->entry_length;

    /*
     * The entry must hold at least its own descriptor sectors: otherwise
     * its count of data sectors would be negative.
     */
    return hdr->signature == VHDX_LOG_SIGNATURE && length <= log->length &&
           length % VHDX_LOG_SECTOR_SIZE == 0 && hdr->sequence_number != 0 &&
           vhdx_guid_equal(&hdr->log_guid, &current->log_guid) &&
           (uint64_t)hdr->descriptor_count * sizeof(VHDXLogDescriptor) <= length &&
           vhdx_log_desc_sectors(hdr->descriptor_count) * VHDX_LOG_SECTOR_SIZE <= length;
}

static bool vhdx_log_descriptor_ok(const VHDXLogDescriptor *d, const VHDXLogEntryHeader *hdr)
{
    if (d->sequence_number != hdr->sequence_number || d->file_offset % VHDX_LOG_SECTOR_SIZE) {
        return false;
    }
    if (d->signature == VHDX_LOG_ZERO_SIGNATURE) {
        return d->zero_length % VHDX_LOG_SECTOR_SIZE == 0;
    }
    return d->signature == VHDX_LOG_DESC_SIGNATURE;
}

int vhdx_log_read_desc(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                       VHDXLogDescEntries **buffer, bool convert_endian)
{
    assert(*buffer == nullptr);

    VHDXLogEntryHeader hdr;
    int ret = vhdx_log_read_entry_header(bs, log, &hdr);
    if (ret < 0) {
        return ret;
    }
    if (!vhdx_log_entry_header_ok(s, log, &hdr)) {
        return -EINVAL;
    }
    uint64_t sectors = vhdx_log_desc_sectors(hdr.descriptor_count);
    VhdxAlignedBuf buf(yova_try_blockalign(bs->file->bs, sectors * VHDX_LOG_SECTOR_SIZE));
    if (!buf.p) {
        return -ENOMEM;
    }
    for (uint64_t i = 0; i < sectors; i++) {
        bool empty;
        ret = vhdx_log_read_sector(bs, log, buf.bytes() + i * VHDX_LOG_SECTOR_SIZE, &empty);
        if (ret < 0) {
            return ret;
        }
        if (empty) {
            return -EINVAL;
        }
    }

    VHDXLogDescEntries *entries = (VHDXLogDescEntries *)buf.p;
    for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
        VHDXLogDescriptor d = entries->desc[i];
        vhdx_log_desc_le_import(&d);
        if (!vhdx_log_descriptor_ok(&d, &hdr)) {
            return -EINVAL;
        }
        if (convert_endian) {
            entries->desc[i] = d;
        }
    }
    if (convert_endian) {
        entries->hdr = hdr;
    }
    *buffer = (VHDXLogDescEntries *)buf.release();
    return 0;
}

int vhdx_validate_log_entry(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                            uint64_t seq, bool *valid, VHDXLogEntryHeader *entry)
{
    *valid = false;

    VHDXLogEntryHeader hdr;
    int ret = vhdx_log_read_entry_header(bs, log, &hdr);
    if (ret < 0) {
        log->read = vhdx_log_inc_idx(log->read, log->length);
        return ret;
    }
    if (!vhdx_log_entry_header_ok(s, log, &hdr) || (seq && hdr.sequence_number != seq + 1)) {
        log->read = vhdx_log_inc_idx(log->read, log->length);
        return 0;
    }

    VhdxDescBuf desc;
    ret = vhdx_log_read_desc(bs, s, log, &desc.p, false);
    if (ret < 0) {
        return ret;
    }
    uint64_t desc_sectors = vhdx_log_desc_sectors(hdr.descriptor_count);
    uint32_t crc =
        vhdx_checksum_calc(0xffffffff, (uint8_t *)desc.p, desc_sectors * VHDX_LOG_SECTOR_SIZE,
                           VHDX_CHECKSUM_OFFSET);

    VhdxAlignedBuf sector(yova_blockalign(bs, VHDX_LOG_SECTOR_SIZE));
    uint64_t data_sectors = hdr.entry_length / VHDX_LOG_SECTOR_SIZE - desc_sectors;
    for (uint64_t i = 0; i < data_sectors; i++) {
        bool empty;
        ret = vhdx_log_read_sector(bs, log, sector.p, &empty);
        if (ret < 0) {
            return ret;
        }
        if (empty) {
            return 0;
        }
        crc = vhdx_checksum_calc(~crc, sector.bytes(), VHDX_LOG_SECTOR_SIZE, 0);
    }
    if (crc == hdr.checksum) {
        *valid = true;
        *entry = hdr;
    }
    return 0;
}

/*
 * Finds the run of valid entries whose first entry has the largest
 * sequence number. The whole log is taken as written: the search reads
 * every sector once, following runs around the log's end, and stops
 * when its read index has wrapped. Entries written afterwards number
 * above every valid entry seen, so that none of them can be taken for
 * the continuation of an older run.
 */
static int vhdx_log_find_active(BlockDriverState *bs, BDRVVHDXState *s,
                                VHDXActiveLog *candidate)
{
    VHDXLogEntries log = s->log;
    log.write = log.length;
    log.read = 0;
    candidate->valid = false;
    uint64_t highest = 0;

    for (;;) {
        uint32_t tail = log.read;
        bool valid;
        VHDXLogEntryHeader hdr;
        int ret = vhdx_validate_log_entry(bs, s, &log, 0, &valid, &hdr);
        if (ret < 0) {
            return ret;
        }
        if (valid) {
            VHDXActiveLog run = {};
            run.valid = true;
            run.count = 1;
            run.log = log;
            run.log.read = tail;
            run.log.write = log.read;
            run.hdr = hdr;
            highest = MAX(highest, hdr.sequence_number);
            /* The run's second entry may carry any number; later ones count up by 1. */
            uint64_t seq = 0;
            for (;;) {
                VHDXLogEntryHeader next;
                ret = vhdx_validate_log_entry(bs, s, &log, seq, &valid, &next);
                if (ret < 0) {
                    return ret;
                }
                if (!valid) {
                    break;
                }
                run.log.write = log.read;
                run.count++;
                seq = next.sequence_number;
                highest = MAX(highest, seq);
            }
            if (!candidate->valid || run.hdr.sequence_number > candidate->hdr.sequence_number) {
                *candidate = run;
            }
        }
        if (log.read < tail) {
            break;
        }
    }
    if (candidate->valid) {
        s->log.sequence = highest + 1;
    }
    return 0;
}

/* Applies one descriptor: a data sector written in place, or a range of zeroes. */
static int vhdx_log_apply_descriptor(BlockDriverState *bs, const VHDXLogDescriptor *d,
                                     const VHDXLogDataSector *data)
{
    if (d->signature == VHDX_LOG_DESC_SIGNATURE) {
        uint64_t seq = (uint64_t)data->sequence_high << 32 | data->sequence_low;
        if (seq != d->sequence_number) {
            return -EINVAL;
        }
        VhdxAlignedBuf sector(yova_blockalign(bs, VHDX_LOG_SECTOR_SIZE));
        vhdx_st_le64(sector.bytes(), d->leading_bytes);
        memcpy(sector.bytes() + 8, data->data, VHDX_LOG_DATA_BYTES);
        vhdx_st_le32(sector.bytes() + 4092, d->trailing_bytes);
        /* Flushed with every other target before the log is dropped. */
        return bdrv_pwrite(bs->file, d->file_offset, VHDX_LOG_SECTOR_SIZE, sector.p,
                           VHDX_NO_FLAGS);
    }
    if (d->signature == VHDX_LOG_ZERO_SIGNATURE) {
        if (d->zero_length == 0) {
            return 0;
        }
        return bdrv_pwrite_zeroes(bs->file, d->file_offset, d->zero_length, VHDX_NO_FLAGS);
    }
    error_report(VHDX_MSG_LOG_BAD_DESCRIPTOR, d->signature);
    return -EINVAL;
}

/* Whether [offset, offset + length) lies below limit. */
static bool vhdx_log_range_below(uint64_t offset, uint64_t length, uint64_t limit)
{
    return offset <= limit && length <= limit - offset;
}

/*
 * Checks a run before its replay writes anything: each entry's flushed
 * file offset within the file as the run's earlier entries leave it, its
 * last file offset within VHDX_MAX_FILE_SIZE, and every descriptor's
 * target below that offset rounded up to 1 MiB.
 */
static int vhdx_log_check_run(BlockDriverState *bs, BDRVVHDXState *s, const VHDXActiveLog *logs)
{
    VHDXLogEntries log = logs->log;
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return file_length;
    }
    for (uint32_t cnt = 0; cnt < logs->count; cnt++) {
        VHDXLogEntryHeader hdr;
        int ret = vhdx_log_read_entry_header(bs, &log, &hdr);
        if (ret < 0) {
            return ret;
        }
        if (hdr.flushed_file_offset > (uint64_t)file_length ||
            hdr.last_file_offset > VHDX_MAX_FILE_SIZE) {
            return -EINVAL;
        }
        uint64_t limit = ROUND_UP(hdr.last_file_offset, VHDX_MiB);
        VhdxDescBuf desc;
        ret = vhdx_log_read_desc(bs, s, &log, &desc.p, true);
        if (ret < 0) {
            return ret;
        }
        for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
            const VHDXLogDescriptor *d = &desc.p->desc[i];
            bool zero = d->signature == VHDX_LOG_ZERO_SIGNATURE;
            if (!vhdx_log_range_below(d->file_offset,
                                      zero ? d->zero_length : VHDX_LOG_SECTOR_SIZE, limit)) {
                return -EINVAL;
            }
            if (!zero) {
                log.read = vhdx_log_inc_idx(log.read, log.length); /* its data sector */
            }
        }
        if ((uint64_t)file_length < hdr.last_file_offset && hdr.last_file_offset % VHDX_MiB) {
            file_length = limit;
        }
    }
    return 0;
}

/* Empties the log: the headers drop its GUID. */
static void vhdx_log_clear(BlockDriverState *bs, BDRVVHDXState *s)
{
    MSGUID zero = {};
    s->log.read = 0;
    s->log.write = 0;
    /* Left as it is when this fails: a later open finds the replayed entries again. */
    vhdx_update_headers(bs, s, false, &zero);
}

/* Replays the entry at logs->log's read index, advancing it past the entry. */
static int vhdx_log_replay_entry(BlockDriverState *bs, BDRVVHDXState *s, VHDXActiveLog *logs,
                                 VHDXLogDataSector *data)
{
    VHDXLogEntryHeader hdr;
    int ret = vhdx_log_read_entry_header(bs, &logs->log, &hdr);
    if (ret < 0) {
        return ret;
    }
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return file_length;
    }
    if (hdr.flushed_file_offset > (uint64_t)file_length) {
        return -EINVAL; /* the file was cut short after the entry was written */
    }
    VhdxDescBuf desc;
    ret = vhdx_log_read_desc(bs, s, &logs->log, &desc.p, true);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
        const VHDXLogDescriptor *d = &desc.p->desc[i];
        if (d->signature == VHDX_LOG_DESC_SIGNATURE) {
            bool empty;
            ret = vhdx_log_read_sector(bs, &logs->log, data, &empty);
            if (ret < 0) {
                return ret;
            }
            if (empty) {
                return -EINVAL;
            }
            vhdx_log_data_le_import(data);
        }
        ret = vhdx_log_apply_descriptor(bs, d, data);
        if (ret < 0) {
            return ret;
        }
    }
    if ((uint64_t)file_length < hdr.last_file_offset && hdr.last_file_offset % VHDX_MiB) {
        /* Bounded by vhdx_log_check_run, far below the largest file length. */
        uint64_t new_length = ROUND_UP(hdr.last_file_offset, VHDX_MiB);
        ret = bdrv_truncate(bs->file, new_length, false, PREALLOC_MODE_OFF, VHDX_NO_FLAGS,
                            nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* Replays the run and flushes every target: the log may be dropped after it. */
static int vhdx_log_replay_run(BlockDriverState *bs, BDRVVHDXState *s, VHDXActiveLog *logs)
{
    VhdxAlignedBuf data(yova_blockalign(bs, VHDX_LOG_SECTOR_SIZE));

    int ret = vhdx_log_check_run(bs, s, logs);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_user_visible_write(bs, s);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t cnt = 0; cnt < logs->count; cnt++) {
        ret = vhdx_log_replay_entry(bs, s, logs, (VHDXLogDataSector *)data.p);
        if (ret < 0) {
            return ret;
        }
    }
    /* Every target must be stable before the headers stop naming the log. */
    return bdrv_flush(bs);
}

int vhdx_log_flush(BlockDriverState *bs, BDRVVHDXState *s, VHDXActiveLog *logs)
{
    int ret = vhdx_log_replay_run(bs, s, logs);
    if (ret < 0) {
        return ret;
    }
    vhdx_log_clear(bs, s);
    return 0;
}

int vhdx_parse_log(BlockDriverState *bs, BDRVVHDXState *s, bool *flushed, Error **errp)
{
    *flushed = false;
    if (!s->log.hdr) {
        s->log.hdr = (VHDXLogEntryHeader *)yova_blockalign0(bs, sizeof(VHDXLogEntryHeader));
    }
    const VHDXHeader *hdr = s->header_copies[s->current_header];
    s->log.offset = hdr->log_offset;
    s->log.length = hdr->log_length;

    if (s->log.offset < VHDX_HEADER_SECTION_END || s->log.offset % VHDX_MiB ||
        hdr->log_version != VHDX_LOG_VERSION) {
        return -EINVAL;
    }
    if (vhdx_guid_is_zero(&hdr->log_guid) || s->log.length == 0) {
        return 0;
    }
    if (s->log.length % VHDX_MiB) {
        return -EINVAL;
    }

    VHDXActiveLog logs = {};
    int ret = vhdx_log_find_active(bs, s, &logs);
    if (ret < 0 || !logs.valid) {
        return ret;
    }
    if (!(bs->open_flags & BDRV_O_RDWR)) {
        bdrv_refresh_filename(bs);
        error_setg(errp, VHDX_MSG_LOG_READ_ONLY, bs->filename);
        error_append_hint(errp, VHDX_MSG_LOG_REPLAY_HINT, bs->filename);
        return -EPERM;
    }
    ret = vhdx_log_flush(bs, s, &logs);
    if (ret < 0) {
        return ret;
    }
    *flushed = true;
    return 0;
}

int vhdx_log_write_sectors(BlockDriverState *bs, VHDXLogEntries *log, uint32_t *sectors_written,
                           void *buffer, uint32_t num_sectors)
{
    BDRVVHDXState *s = (BDRVVHDXState *)bs->opaque;
    *sectors_written = 0;

    int ret = vhdx_user_visible_write(bs, s);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < num_sectors; i++) {
        uint32_t next = vhdx_log_inc_idx(log->write, log->length);
        if (next == log->read) {
            break; /* full: one sector always stays free */
        }
        ret =
            bdrv_pwrite(bs->file, log->offset + log->write, VHDX_LOG_SECTOR_SIZE,
                        (uint8_t *)buffer + (uint64_t)i * VHDX_LOG_SECTOR_SIZE, VHDX_NO_FLAGS);
        if (ret < 0) {
            return ret;
        }
        log->write = next;
        (*sectors_written)++;
    }
    return 0;
}

/* Splits a target sector into its descriptor's leading and trailing bytes and a data sector. */
static void vhdx_log_pack_sector(VHDXLogDescriptor *d, VHDXLogDataSector *sector,
                                 const uint8_t *src, uint64_t seq)
{
    d->leading_bytes = vhdx_ld_le64(src);
    d->trailing_bytes = vhdx_ld_le32(src + 4092);
    sector->data_signature = VHDX_LOG_DATA_SIGNATURE;
    sector->sequence_high = seq >> 32;
    sector->sequence_low = seq & 0xffffffff;
    memcpy(sector->data, src + 8, VHDX_LOG_DATA_BYTES);
    vhdx_log_desc_le_export(d);
    vhdx_log_data_le_export(sector);
}

/* How a change of length bytes at offset falls on 4 KiB target sectors. */
struct VhdxLogSplit {
    uint64_t aligned_offset;
    uint32_t sector_offset;
    uint32_t leading_length;  /* data in a partial first sector */
    uint32_t trailing_length; /* data in a partial last sector */
    uint32_t sectors;
};

static VhdxLogSplit vhdx_log_split(uint64_t offset, uint32_t length)
{
    VhdxLogSplit sp = {};
    sp.sector_offset = offset % VHDX_LOG_SECTOR_SIZE;
    sp.aligned_offset = offset - sp.sector_offset;
    if (sp.sector_offset) {
        sp.leading_length = MIN(VHDX_LOG_SECTOR_SIZE - sp.sector_offset, length);
    }
    uint32_t rest = length - sp.leading_length;
    sp.trailing_length = rest % VHDX_LOG_SECTOR_SIZE;
    sp.sectors = rest / VHDX_LOG_SECTOR_SIZE + (sp.leading_length ? 1 : 0) +
                 (sp.trailing_length ? 1 : 0);
    return sp;
}

/*
 * Fills the descriptors and data sectors of an entry for the change; the
 * target bytes around a partial sector are read from the file.
 */
static int vhdx_log_fill_entry(BlockDriverState *bs, uint8_t *entry, uint64_t desc_sectors,
                               const VhdxLogSplit &sp, const uint8_t *data, uint64_t seq)
{
    VhdxAlignedBuf merge(yova_blockalign(bs, VHDX_LOG_SECTOR_SIZE));
    VHDXLogDescriptor *descs = ((VHDXLogDescEntries *)entry)->desc;
    const uint8_t *p = data;

    for (uint32_t i = 0; i < sp.sectors; i++) {
        VHDXLogDescriptor d = {};
        d.signature = VHDX_LOG_DESC_SIGNATURE;
        d.file_offset = sp.aligned_offset + (uint64_t)i * VHDX_LOG_SECTOR_SIZE;
        d.sequence_number = seq;

        const uint8_t *src = p;
        bool first_partial = i == 0 && sp.leading_length;
        bool last_partial = !first_partial && i == sp.sectors - 1 && sp.trailing_length;
        if (first_partial || last_partial) {
            int ret = bdrv_pread(bs->file, d.file_offset, VHDX_LOG_SECTOR_SIZE, merge.p,
                                 VHDX_NO_FLAGS);
            if (ret < 0) {
                return ret;
            }
            uint32_t at = first_partial ? sp.sector_offset : 0;
            uint32_t len = first_partial ? sp.leading_length : sp.trailing_length;
            memcpy(merge.bytes() + at, p, len);
            p += len;
            src = merge.bytes();
        } else {
            p += VHDX_LOG_SECTOR_SIZE;
        }
        VHDXLogDataSector *sector =
            (VHDXLogDataSector *)(entry + (desc_sectors + i) * VHDX_LOG_SECTOR_SIZE);
        vhdx_log_pack_sector(&d, sector, src, seq);
        descs[i] = d;
    }
    return 0;
}

int vhdx_log_write(BlockDriverState *bs, BDRVVHDXState *s, void *data, uint32_t length,
                   uint64_t offset)
{
    if (length > s->header_copies[s->current_header]->log_length) {
        return -EINVAL;
    }
    if (!vhdx_guid_is_zero(&s->header_copies[s->current_header]->log_guid)) {
        return -ENOTSUP; /* the log still holds an entry */
    }
    /*
     * The new data write GUID goes out (both copies, flushed) before the
     * copy naming the log, which waits for the entry's flush.
     */
    int ret = vhdx_user_visible_write(bs, s);
    if (ret < 0) {
        return ret;
    }
    MSGUID log_guid;
    vhdx_guid_generate(&log_guid);
    /* Not checked: a failure shows in the entry written next, whose GUID then matches no header. */
    vhdx_update_log_guid(bs, s, &log_guid);
    if (s->log.sequence == 0) {
        s->log.sequence = 1;
    }

    VhdxLogSplit sp = vhdx_log_split(offset, length);
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return file_length;
    }
    uint64_t desc_sectors = vhdx_log_desc_sectors(sp.sectors);
    uint64_t total_sectors = desc_sectors + sp.sectors;

    VHDXLogEntryHeader hdr = {};
    hdr.signature = VHDX_LOG_SIGNATURE;
    hdr.entry_length = total_sectors * VHDX_LOG_SECTOR_SIZE;
    hdr.tail = s->log.tail;
    hdr.sequence_number = s->log.sequence;
    hdr.descriptor_count = sp.sectors;
    hdr.log_guid = s->header_copies[s->current_header]->log_guid;
    hdr.flushed_file_offset = file_length;
    hdr.last_file_offset = file_length;

    VhdxAlignedBuf entry(yova_blockalign0(bs, hdr.entry_length));
    ret = vhdx_log_fill_entry(bs, entry.bytes(), desc_sectors, sp, (const uint8_t *)data,
                              hdr.sequence_number);
    if (ret < 0) {
        return ret;
    }
    vhdx_log_entry_hdr_le_export(&hdr);
    memcpy(entry.p, &hdr, sizeof(hdr));
    vhdx_update_checksum(entry.bytes(), total_sectors * VHDX_LOG_SECTOR_SIZE,
                         VHDX_CHECKSUM_OFFSET);

    uint32_t written = 0;
    ret = vhdx_log_write_sectors(bs, &s->log, &written, entry.p, total_sectors);
    if (ret < 0) {
        return ret;
    }
    if (written != total_sectors) {
        return -EINVAL; /* the log is full */
    }
    s->log.sequence++;
    s->log.tail = s->log.write;
    return 0;
}

int vhdx_log_write_and_flush(BlockDriverState *bs, BDRVVHDXState *s, void *data,
                             uint32_t length, uint64_t offset)
{
    /* The payload written before this change must be stable before the entry exists. */
    int ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_log_write(bs, s, data, length, offset);
    if (ret < 0) {
        return ret;
    }
    VHDXActiveLog logs = {};
    logs.valid = true;
    logs.count = 1;
    logs.log = s->log; /* read: where the entry starts; write: its end */

    /* The entry and the header copy naming it must be stable before any target is written. */
    ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_log_replay_run(bs, s, &logs);
    if (ret < 0) {
        return ret;
    }
    /* Not checked, and not flushed here (see the top of the file). */
    MSGUID zero = {};
    vhdx_update_log_guid(bs, s, &zero);
    s->log = logs.log;
    return 0;
}
