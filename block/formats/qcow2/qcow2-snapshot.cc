/*
 * qcow2 internal snapshots: the snapshot table on disk and in memory, its
 * check and repair, and the snapshot operations of the driver record
 * (create, go to, delete, list, temporary load).
 *
 * A snapshot shares the active image's clusters through reference counts
 * and owns a copy of the L1 table as it was when it was taken. The table
 * is never rewritten in place: every change writes a complete new table
 * into fresh clusters, flushes it with the references it needs, and only
 * then switches the header to it with one synchronous 12-byte write at
 * byte 60 (count and offset together); the old table is freed last. A
 * failure before the header write leaves the old table in force.
 *
 * The operations run in the main thread while the block layer keeps
 * requests away from the node; the check steps run in the check coroutine
 * with the image lock held and drop it around reading and rewriting the
 * table.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/block.h"
#include "block/graph/snapshot.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/trace.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/string-utils.h"

/* ---- The table on disk ---- */

/* Known extra data: vm_state_size_large, disk_size, icount. */
#define QCOW2_SN_EXTRA_KNOWN 24
/* Version 3 entries carry at least vm_state_size_large and disk_size. */
#define QCOW2_SN_EXTRA_V3_MIN 16

/* The fixed part of one entry, in host order. */
typedef struct Qcow2SnapshotHeader {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    uint16_t id_str_size;
    uint16_t name_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
    uint32_t vm_state_size;
    uint32_t extra_data_size;
} Qcow2SnapshotHeader;

static void qcow2_sn_header_decode(const uint8_t *b, Qcow2SnapshotHeader *h)
{
    h->l1_table_offset = qcow2_ld_be64(b);
    h->l1_size = qcow2_ld_be32(b + 8);
    h->id_str_size = (uint16_t)(b[12] << 8 | b[13]);
    h->name_size = (uint16_t)(b[14] << 8 | b[15]);
    h->date_sec = qcow2_ld_be32(b + 16);
    h->date_nsec = qcow2_ld_be32(b + 20);
    h->vm_clock_nsec = qcow2_ld_be64(b + 24);
    h->vm_state_size = qcow2_ld_be32(b + 32);
    h->extra_data_size = qcow2_ld_be32(b + 36);
}

static void qcow2_sn_header_encode(uint8_t *b, const Qcow2SnapshotHeader *h)
{
    qcow2_st_be64(b, h->l1_table_offset);
    qcow2_st_be32(b + 8, h->l1_size);
    b[12] = h->id_str_size >> 8;
    b[13] = h->id_str_size & 0xff;
    b[14] = h->name_size >> 8;
    b[15] = h->name_size & 0xff;
    qcow2_st_be32(b + 16, h->date_sec);
    qcow2_st_be32(b + 20, h->date_nsec);
    qcow2_st_be64(b + 24, h->vm_clock_nsec);
    qcow2_st_be32(b + 32, h->vm_state_size);
    qcow2_st_be32(b + 36, h->extra_data_size);
}

void qcow2_free_single_snapshot(BlockDriverState *bs, int i)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(i >= 0 && i < (int64_t)s->nb_snapshots);
    Qcow2SnapshotEntry *sn = &s->snapshots[i];
    g_free(sn->id_str);
    g_free(sn->name);
    g_free(sn->unknown_extra_data);
    memset(sn, 0, sizeof(*sn));
}

void qcow2_free_snapshots(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    for (uint32_t i = 0; i < s->nb_snapshots && s->snapshots; i++) {
        qcow2_free_single_snapshot(bs, i);
    }
    g_free(s->snapshots);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;
}

/*
 * Reads of the table go through a window of the file: an entry is read
 * piece by piece, and tables of many small entries would otherwise cost
 * several requests per entry. The window never reaches past the end of the
 * file; a piece that does is read on its own.
 */
#define QCOW2_SN_READ_WINDOW (64 * 1024)

typedef struct Qcow2SnapshotReader {
    BlockDriverState *bs;
    int64_t file_end;
    uint64_t start; /* file offset of buf[0] */
    size_t len;     /* valid bytes in buf */
    uint8_t *buf;
} Qcow2SnapshotReader;

/* len bytes of the table at offset; a failure says so in errp. */
static int qcow2_sn_read(Qcow2SnapshotReader *r, uint64_t offset, size_t len, void *dst,
                         Error **errp)
{
    if (len == 0) {
        return 0;
    }
    if (offset >= r->start && offset - r->start + len <= r->len) {
        memcpy(dst, r->buf + (offset - r->start), len);
        return 0;
    }
    int ret;
    if (len < QCOW2_SN_READ_WINDOW && r->file_end > 0 &&
        offset + len <= (uint64_t)r->file_end) {
        size_t window = MIN((uint64_t)QCOW2_SN_READ_WINDOW, r->file_end - offset);
        r->len = 0;
        ret = bdrv_pread(r->bs->file, offset, window, r->buf, BdrvRequestFlags(0));
        if (ret >= 0) {
            r->start = offset;
            r->len = window;
            memcpy(dst, r->buf, len);
        }
    } else {
        ret = bdrv_pread(r->bs->file, offset, len, dst, BdrvRequestFlags(0));
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_SN_READ);
    }
    return ret;
}

/* A string of len bytes at offset, terminated in memory. */
static char *qcow2_sn_read_string(Qcow2SnapshotReader *r, uint64_t offset, size_t len, int *ret,
                                  Error **errp)
{
    char *str = (char *)g_malloc(len + 1);
    *ret = qcow2_sn_read(r, offset, len, str, errp);
    if (*ret < 0) {
        g_free(str);
        return nullptr;
    }
    str[len] = '\0';
    return str;
}

int qcow2_do_read_snapshots(BlockDriverState *bs, bool repair, int64_t *nb_snapshots_discarded,
                            int64_t *nb_extra_data_dropped, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t offset = s->snapshots_offset;
    int64_t length = 0;
    int ret = 0;

    if (!s->nb_snapshots) {
        s->snapshots = nullptr;
        s->snapshots_size = 0;
        return 0;
    }
    s->snapshots = g_new0(Qcow2SnapshotEntry, s->nb_snapshots);
    g_autofree uint8_t *window = (uint8_t *)g_malloc(QCOW2_SN_READ_WINDOW);
    Qcow2SnapshotReader reader = {bs, bdrv_getlength(bs->file->bs), 0, 0, window};

    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        Qcow2SnapshotEntry *sn = &s->snapshots[i];
        uint64_t entry_start = offset;
        bool cut_extra = false;

        length = ROUND_UP(length, 8);
        offset = ROUND_UP(offset, 8);

        uint8_t raw[QCOW_SNAPSHOT_HEADER_SIZE];
        ret = qcow2_sn_read(&reader, offset, sizeof(raw), raw, errp);
        if (ret < 0) {
            goto fail;
        }
        offset += sizeof(raw);
        Qcow2SnapshotHeader h;
        qcow2_sn_header_decode(raw, &h);
        sn->l1_table_offset = h.l1_table_offset;
        sn->l1_size = h.l1_size;
        sn->vm_state_size = h.vm_state_size;
        sn->date_sec = h.date_sec;
        sn->date_nsec = h.date_nsec;
        sn->vm_clock_nsec = h.vm_clock_nsec;
        sn->extra_data_size = h.extra_data_size;

        if (sn->extra_data_size > QCOW_MAX_SNAPSHOT_EXTRA_DATA) {
            if (!repair) {
                error_setg(errp, QCOW2_MSG_SN_TOO_MUCH_EXTRA, (int)i);
                error_append_hint(errp, QCOW2_HINT_SN_TOO_MUCH_EXTRA);
                ret = -EFBIG;
                goto fail;
            }
            fprintf(stderr, QCOW2_MSG_SN_DISCARD_EXTRA, (int)i, sn->extra_data_size,
                    QCOW_MAX_SNAPSHOT_EXTRA_DATA);
            (*nb_extra_data_dropped)++;
            cut_extra = true;
        }

        uint8_t extra[QCOW2_SN_EXTRA_KNOWN] = {};
        size_t known = MIN((size_t)sn->extra_data_size, sizeof(extra));
        ret = qcow2_sn_read(&reader, offset, known, extra, errp);
        if (ret < 0) {
            goto fail;
        }
        offset += known;
        if (sn->extra_data_size >= 8) {
            sn->vm_state_size = qcow2_ld_be64(extra);
        }
        if (sn->extra_data_size >= 16) {
            sn->disk_size = qcow2_ld_be64(extra + 8);
        } else {
            sn->disk_size = bs->total_sectors * BDRV_SECTOR_SIZE;
        }
        sn->icount = sn->extra_data_size >= 24 ? qcow2_ld_be64(extra + 16) : UINT64_MAX;

        if (sn->extra_data_size > QCOW2_SN_EXTRA_KNOWN) {
            /* Whatever a repair cuts off is skipped: the entry continues where it was stored. */
            uint64_t extra_end = offset + sn->extra_data_size - QCOW2_SN_EXTRA_KNOWN;
            if (cut_extra) {
                sn->extra_data_size = QCOW_MAX_SNAPSHOT_EXTRA_DATA;
            }
            size_t unknown = sn->extra_data_size - QCOW2_SN_EXTRA_KNOWN;
            sn->unknown_extra_data = g_malloc(unknown);
            ret = qcow2_sn_read(&reader, offset, unknown, sn->unknown_extra_data, errp);
            if (ret < 0) {
                goto fail;
            }
            offset = extra_end;
        }

        sn->id_str = qcow2_sn_read_string(&reader, offset, h.id_str_size, &ret, errp);
        if (!sn->id_str) {
            goto fail;
        }
        offset += h.id_str_size;
        sn->name = qcow2_sn_read_string(&reader, offset, h.name_size, &ret, errp);
        if (!sn->name) {
            goto fail;
        }
        offset += h.name_size;

        length += QCOW_SNAPSHOT_HEADER_SIZE + sn->extra_data_size + h.id_str_size + h.name_size;
        assert(repair || (uint64_t)length == offset - s->snapshots_offset);

        if (length > QCOW_MAX_SNAPSHOTS_SIZE || offset - s->snapshots_offset > INT_MAX) {
            uint32_t overhanging = s->nb_snapshots - i;
            if (!repair) {
                error_setg(errp, QCOW2_MSG_SN_TABLE_TOO_BIG);
                error_append_hint(errp, QCOW2_HINT_SN_OVERHANGING, overhanging);
                ret = -EFBIG;
                goto fail;
            }
            fprintf(stderr, QCOW2_MSG_SN_DISCARD_OVERHANGING_BIG, overhanging);
            *nb_snapshots_discarded += overhanging;
            qcow2_free_single_snapshot(bs, i);
            s->nb_snapshots = i;
            offset = entry_start;
            break;
        }
    }

    assert(offset - s->snapshots_offset <= INT_MAX);
    s->snapshots_size = offset - s->snapshots_offset;
    return 0;

fail:
    qcow2_free_snapshots(bs);
    return ret;
}

int qcow2_read_snapshots(BlockDriverState *bs, Error **errp)
{
    int64_t discarded = 0, dropped = 0;
    return qcow2_do_read_snapshots(bs, false, &discarded, &dropped, errp);
}

/* Bytes of the table the in-memory list makes, padding included; -EFBIG above the limit. */
static int64_t qcow2_sn_table_size(BDRVQcow2State *s)
{
    int64_t size = 0;

    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        const Qcow2SnapshotEntry *sn = &s->snapshots[i];
        size = ROUND_UP(size, 8);
        size += QCOW_SNAPSHOT_HEADER_SIZE + MAX(sn->extra_data_size, QCOW2_SN_EXTRA_KNOWN) +
                strlen(sn->id_str) + strlen(sn->name);
        if (size > QCOW_MAX_SNAPSHOTS_SIZE) {
            return -EFBIG;
        }
    }
    return size;
}

/* One entry at offset, piece by piece; the offset just past it. */
static int64_t qcow2_sn_write_entry(BlockDriverState *bs, const Qcow2SnapshotEntry *sn,
                                    uint64_t offset)
{
    size_t id_len = strlen(sn->id_str), name_len = strlen(sn->name);
    assert(id_len <= UINT16_MAX && name_len <= UINT16_MAX);

    Qcow2SnapshotHeader h = {};
    h.l1_table_offset = sn->l1_table_offset;
    h.l1_size = sn->l1_size;
    h.id_str_size = (uint16_t)id_len;
    h.name_size = (uint16_t)name_len;
    h.date_sec = sn->date_sec;
    h.date_nsec = sn->date_nsec;
    h.vm_clock_nsec = sn->vm_clock_nsec;
    /* A size that does not fit stays only in vm_state_size_large. */
    h.vm_state_size = sn->vm_state_size > UINT32_MAX ? 0 : (uint32_t)sn->vm_state_size;
    h.extra_data_size = MAX(sn->extra_data_size, (uint32_t)QCOW2_SN_EXTRA_KNOWN);

    uint8_t raw[QCOW_SNAPSHOT_HEADER_SIZE];
    qcow2_sn_header_encode(raw, &h);
    uint8_t extra[QCOW2_SN_EXTRA_KNOWN];
    qcow2_st_be64(extra, sn->vm_state_size);
    qcow2_st_be64(extra + 8, sn->disk_size);
    qcow2_st_be64(extra + 16, sn->icount);

    struct Piece {
        const void *data;
        size_t len;
    } pieces[] = {
        {raw, sizeof(raw)},
        {extra, sizeof(extra)},
        {sn->unknown_extra_data, h.extra_data_size - sizeof(extra)},
        {sn->id_str, id_len},
        {sn->name, name_len},
    };
    assert(pieces[2].len <= BDRV_REQUEST_MAX_BYTES);
    for (const Piece &p : pieces) {
        if (p.len == 0) {
            continue;
        }
        int ret = bdrv_pwrite(bs->file, offset, p.len, p.data, BdrvRequestFlags(0));
        if (ret < 0) {
            return ret;
        }
        offset += p.len;
    }
    return offset;
}

int qcow2_write_snapshots(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    int64_t size = qcow2_sn_table_size(s);
    if (size < 0) {
        return (int)size;
    }
    int64_t new_offset = qcow2_alloc_clusters(bs, size);
    if (new_offset < 0) {
        return (int)new_offset;
    }

    /* The allocation's references reach the disk before anything points into it. */
    int ret = bdrv_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    /* Nothing points here yet, so nothing may overlap. */
    ret = qcow2_pre_write_overlap_check(bs, 0, new_offset, size, false);
    if (ret < 0) {
        goto fail;
    }

    {
        int64_t offset = new_offset;
        for (uint32_t i = 0; i < s->nb_snapshots; i++) {
            offset = qcow2_sn_write_entry(bs, &s->snapshots[i], ROUND_UP(offset, 8));
            if (offset < 0) {
                ret = (int)offset;
                goto fail;
            }
        }
    }

    /* The new table and its references are stable before the header names it. */
    ret = bdrv_flush(bs);
    if (ret < 0) {
        goto fail;
    }

    {
        uint8_t piece[12];
        qcow2_st_be32(piece, s->nb_snapshots);
        qcow2_st_be64(piece + 4, new_offset);
        ret = bdrv_pwrite_sync(bs->file, QCOW2_HDR_NB_SNAPSHOTS, sizeof(piece), piece,
                               BdrvRequestFlags(0));
        if (ret < 0) {
            goto fail;
        }
    }

    qcow2_free_clusters(bs, s->snapshots_offset, s->snapshots_size, QCOW2_DISCARD_SNAPSHOT);
    s->snapshots_offset = new_offset;
    s->snapshots_size = (int)size;
    return 0;

fail:
    qcow2_free_clusters(bs, new_offset, size, QCOW2_DISCARD_ALWAYS);
    return ret;
}

/* ---- Check and repair ---- */

int qcow2_check_read_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                    BdrvCheckMode fix)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Error *local_err = nullptr;
    int64_t nb_discarded = 0, nb_dropped = 0;
    uint8_t piece[12];

    int ret = bdrv_co_pread(bs->file, QCOW2_HDR_NB_SNAPSHOTS, sizeof(piece), piece,
                            BdrvRequestFlags(0));
    if (ret < 0) {
        result->check_errors++;
        fprintf(stderr, QCOW2_MSG_SN_CHECK_READ_POINTER, strerror(-ret));
        return ret;
    }
    s->nb_snapshots = qcow2_ld_be32(piece);
    s->snapshots_offset = qcow2_ld_be64(piece + 4);

    if (s->nb_snapshots > QCOW_MAX_SNAPSHOTS && (fix & BDRV_FIX_ERRORS)) {
        fprintf(stderr, QCOW2_MSG_SN_CHECK_DISCARD_OVERHANGING,
                s->nb_snapshots - QCOW_MAX_SNAPSHOTS);
        nb_discarded += s->nb_snapshots - QCOW_MAX_SNAPSHOTS;
        s->nb_snapshots = QCOW_MAX_SNAPSHOTS;
    }

    ret = qcow2_validate_table(bs, s->snapshots_offset, s->nb_snapshots,
                               QCOW_SNAPSHOT_HEADER_SIZE,
                               (int64_t)QCOW_SNAPSHOT_HEADER_SIZE * QCOW_MAX_SNAPSHOTS,
                               QCOW2_NAME_SNAPSHOT_TABLE, &local_err);
    if (ret < 0) {
        result->check_errors++;
        error_reportf_err(local_err, QCOW2_MSG_SN_CHECK_ERROR_PREFIX);
        if (s->nb_snapshots > QCOW_MAX_SNAPSHOTS) {
            fprintf(stderr, QCOW2_HINT_SN_OVERHANGING, s->nb_snapshots - QCOW_MAX_SNAPSHOTS);
        }
        s->snapshots_offset = 0;
        s->nb_snapshots = 0;
        return ret;
    }

    yova_co_mutex_unlock(&s->lock);
    ret = qcow2_do_read_snapshots(bs, fix & BDRV_FIX_ERRORS, &nb_discarded, &nb_dropped,
                                  &local_err);
    yova_co_mutex_lock(&s->lock);
    if (ret < 0) {
        result->check_errors++;
        error_reportf_err(local_err, QCOW2_MSG_SN_CHECK_READ_TABLE);
        s->snapshots_offset = 0;
        s->nb_snapshots = 0;
        return ret;
    }

    result->corruptions += nb_discarded + nb_dropped;
    if (nb_discarded) {
        /*
         * The refcount check that follows must see the count the header
         * has: the dropped snapshots' clusters turn into leaks it reclaims.
         */
        uint8_t count[4];
        qcow2_st_be32(count, s->nb_snapshots);
        ret = bdrv_co_pwrite(bs->file, QCOW2_HDR_NB_SNAPSHOTS, sizeof(count), count,
                             BdrvRequestFlags(0));
        if (ret >= 0) {
            ret = bdrv_co_flush(bs->file->bs);
        }
        if (ret < 0) {
            result->check_errors++;
            fprintf(stderr, QCOW2_MSG_SN_CHECK_UPDATE_COUNT, strerror(-ret));
            return ret;
        }
        result->corruptions_fixed += nb_discarded;
        result->corruptions -= nb_discarded;
    }

    if (s->qcow_version >= 3) {
        for (uint32_t i = 0; i < s->nb_snapshots; i++) {
            if (s->snapshots[i].extra_data_size < QCOW2_SN_EXTRA_V3_MIN) {
                result->corruptions++;
                fprintf(stderr, QCOW2_MSG_SN_CHECK_INCOMPLETE,
                        (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", (int)i);
            }
        }
    }
    return 0;
}

int qcow2_check_fix_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                   BdrvCheckMode fix)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (result->corruptions && (fix & BDRV_FIX_ERRORS)) {
        yova_co_mutex_unlock(&s->lock);
        int ret = qcow2_write_snapshots(bs);
        yova_co_mutex_lock(&s->lock);
        if (ret < 0) {
            result->check_errors++;
            fprintf(stderr, QCOW2_MSG_SN_CHECK_UPDATE_TABLE, strerror(-ret));
            return ret;
        }
        result->corruptions_fixed += result->corruptions;
        result->corruptions = 0;
    }
    return 0;
}

/* ---- Operations ---- */

int find_snapshot_by_id_and_name(BlockDriverState *bs, const char *id, const char *name)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!id && !name) {
        return -1;
    }
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        const Qcow2SnapshotEntry *sn = &s->snapshots[i];
        if ((!id || !strcmp(sn->id_str, id)) && (!name || !strcmp(sn->name, name))) {
            return (int)i;
        }
    }
    return -1;
}

/* The record whose ID is id_or_name, else the first whose name is; -1 for none. */
static int find_snapshot_by_id_or_name(BlockDriverState *bs, const char *id_or_name)
{
    int i = find_snapshot_by_id_and_name(bs, id_or_name, nullptr);
    return i >= 0 ? i : find_snapshot_by_id_and_name(bs, nullptr, id_or_name);
}

/* One more than the largest numeric ID; IDs that are not numbers count as 0. */
static void find_new_snapshot_id(BlockDriverState *bs, char *id_str, int id_str_size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    unsigned long id_max = 0;

    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        unsigned long id = strtoul(s->snapshots[i].id_str, nullptr, 10);
        id_max = MAX(id, id_max);
    }
    snprintf(id_str, id_str_size, "%lu", id_max + 1);
}

/* A snapshot's L1 table must lie where an L1 table may. */
static int qcow2_sn_validate_l1(BlockDriverState *bs, const Qcow2SnapshotEntry *sn,
                                Error **errp)
{
    return qcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, L1E_SIZE,
                                QCOW_MAX_L1_SIZE, QCOW2_NAME_SNAPSHOT_L1, errp);
}

static uint64_t qcow2_sn_vm_state_offset(const BDRVQcow2State *s)
{
    return (uint64_t)s->vm_state_l1_index << (s->cluster_bits + s->l2_bits);
}

int qcow2_snapshot_create(BlockDriverState *bs, YOVASnapshotInfo *sn_info)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2SnapshotEntry sn1 = {}, *sn = &sn1;
    Qcow2SnapshotEntry *new_snapshot_list = nullptr, *old_snapshot_list;
    uint64_t *l1_table = nullptr;
    int64_t l1_bytes = (int64_t)s->l1_size * L1E_SIZE;
    int ret;

    if (s->nb_snapshots >= QCOW_MAX_SNAPSHOTS) {
        return -EFBIG;
    }
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }

    find_new_snapshot_id(bs, sn_info->id_str, sizeof(sn_info->id_str));
    trace_qcow2_snapshot_create(bs, sn_info->id_str);

    sn->id_str = g_strdup(sn_info->id_str);
    sn->name = g_strdup(sn_info->name);
    sn->disk_size = bs->total_sectors * BDRV_SECTOR_SIZE;
    sn->vm_state_size = sn_info->vm_state_size;
    sn->date_sec = sn_info->date_sec;
    sn->date_nsec = sn_info->date_nsec;
    sn->vm_clock_nsec = sn_info->vm_clock_nsec;
    sn->icount = sn_info->icount;
    sn->extra_data_size = QCOW2_SN_EXTRA_KNOWN;

    /* The snapshot's own copy of the active L1 table. */
    {
        int64_t l1_offset = qcow2_alloc_clusters(bs, l1_bytes);
        if (l1_offset < 0) {
            ret = (int)l1_offset;
            goto fail;
        }
        sn->l1_table_offset = l1_offset;
    }
    sn->l1_size = s->l1_size;

    l1_table = (uint64_t *)g_try_malloc(MAX(l1_bytes, 1));
    if (!l1_table) {
        ret = -ENOMEM;
        goto fail;
    }
    for (int i = 0; i < s->l1_size; i++) {
        l1_table[i] = GUINT64_TO_BE(s->l1_table[i]);
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, sn->l1_table_offset, l1_bytes, false);
    if (ret < 0) {
        goto fail;
    }
    ret = bdrv_pwrite(bs->file, sn->l1_table_offset, l1_bytes, l1_table, BdrvRequestFlags(0));
    if (ret < 0) {
        goto fail;
    }
    g_free(l1_table);
    l1_table = nullptr;

    /* Everything the active table reaches gains the snapshot's reference first. */
    ret = qcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 1);
    if (ret < 0) {
        goto fail;
    }

    new_snapshot_list = g_new(Qcow2SnapshotEntry, s->nb_snapshots + 1);
    if (s->snapshots) {
        memcpy(new_snapshot_list, s->snapshots, s->nb_snapshots * sizeof(Qcow2SnapshotEntry));
    }
    old_snapshot_list = s->snapshots;
    new_snapshot_list[s->nb_snapshots] = *sn;
    s->snapshots = new_snapshot_list;
    s->nb_snapshots++;
    ret = qcow2_write_snapshots(bs);
    if (ret < 0) {
        g_free(s->snapshots);
        s->snapshots = old_snapshot_list;
        s->nb_snapshots--;
        goto fail;
    }
    g_free(old_snapshot_list);

    /* The snapshot owns the VM state now; the active image need not keep it. */
    qcow2_subcluster_discard(bs, qcow2_sn_vm_state_offset(s),
                             ROUND_UP(sn->vm_state_size, (uint64_t)s->cluster_size),
                             QCOW2_DISCARD_NEVER, false);

    trace_qcow2_snapshot_create_finish(bs, sn->id_str);
    return 0;

fail:
    g_free(sn->id_str);
    g_free(sn->name);
    g_free(l1_table);
    return ret;
}

int qcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Error *local_err = nullptr;
    int ret;

    trace_qcow2_snapshot_goto_enter(bs, snapshot_id);

    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    int snapshot_index = snapshot_id ? find_snapshot_by_id_or_name(bs, snapshot_id) : -1;
    if (snapshot_index < 0) {
        return -ENOENT;
    }
    Qcow2SnapshotEntry *sn = &s->snapshots[snapshot_index];

    ret = qcow2_sn_validate_l1(bs, sn, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }

    if (sn->disk_size != (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE) {
        BlockBackend *blk =
            blk_new(bdrv_get_aio_context(bs), BLK_PERM_RESIZE, BLK_PERM_MASK_ALL);
        ret = blk_insert_bs(blk, bs, &local_err);
        if (ret < 0) {
            blk_unref(blk);
            error_report_err(local_err);
            return ret;
        }
        ret = blk_truncate(blk, sn->disk_size, true, PREALLOC_MODE_OFF, BdrvRequestFlags(0),
                           &local_err);
        blk_unref(blk);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    /* The active table grows to hold the snapshot's; it never shrinks. */
    ret = qcow2_grow_l1_table(bs, sn->l1_size, true);
    if (ret < 0) {
        return ret;
    }

    int cur_l1_bytes = s->l1_size * L1E_SIZE;
    int sn_l1_bytes = sn->l1_size * L1E_SIZE;
    g_autofree uint64_t *sn_l1_table = (uint64_t *)g_try_malloc0(MAX(cur_l1_bytes, 1));
    if (!sn_l1_table) {
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, sn->l1_table_offset, sn_l1_bytes, sn_l1_table,
                     BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    /*
     * The snapshot's table holds the copied flags of the day it was taken,
     * but every table it names is shared from here on: written as they are,
     * a crash before the flags follow the counts again would leave a flag
     * that lets a write change a table the snapshot still uses.
     */
    for (uint32_t i = 0; i < sn->l1_size; i++) {
        sn_l1_table[i] &= ~GUINT64_TO_BE(QCOW_OFLAG_COPIED);
    }

    /* The snapshot's clusters gain their new reference before anything points to them. */
    ret = qcow2_update_snapshot_refcount(bs, sn->l1_table_offset, sn->l1_size, 1);
    if (ret < 0) {
        return ret;
    }

    ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, s->l1_table_offset,
                                        cur_l1_bytes, false);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_pwrite_sync(bs->file, s->l1_table_offset, cur_l1_bytes, sn_l1_table,
                           BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }

    /*
     * The old contents, still in memory, lose their references only now
     * that nothing on disk points to them. The new table goes into memory
     * whatever that gave, since the disk already holds it.
     */
    ret = qcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, -1);
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = GUINT64_FROM_BE(sn_l1_table[i]);
    }
    if (ret < 0) {
        return ret;
    }

    /* The copied flags of the new active table follow the counts. */
    ret = qcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 0);
    if (ret < 0) {
        return ret;
    }
    trace_qcow2_snapshot_goto_finish(bs, snapshot_id);
    return 0;
}

int qcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    trace_qcow2_snapshot_delete(bs, snapshot_id ? snapshot_id : "<no id>");

    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    int snapshot_index = find_snapshot_by_id_and_name(bs, snapshot_id, name);
    if (snapshot_index < 0) {
        error_setg(errp, QCOW2_MSG_SN_NOT_FOUND_DELETE);
        return -ENOENT;
    }
    Qcow2SnapshotEntry sn = s->snapshots[snapshot_index];

    ret = qcow2_sn_validate_l1(bs, &sn, errp);
    if (ret < 0) {
        return ret;
    }

    memmove(s->snapshots + snapshot_index, s->snapshots + snapshot_index + 1,
            (s->nb_snapshots - snapshot_index - 1) * sizeof(sn));
    s->nb_snapshots--;
    ret = qcow2_write_snapshots(bs);
    g_free(sn.id_str);
    g_free(sn.name);
    g_free(sn.unknown_extra_data);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_SN_REMOVE_FROM_LIST);
        return ret;
    }

    ret = qcow2_update_snapshot_refcount(bs, sn.l1_table_offset, sn.l1_size, -1);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_SN_FREE_L1);
        return ret;
    }
    qcow2_free_clusters(bs, sn.l1_table_offset, (int64_t)sn.l1_size * L1E_SIZE,
                        QCOW2_DISCARD_SNAPSHOT);

    /* Clusters the snapshot shared may now be referenced once: their copied flags return. */
    ret = qcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_SN_UPDATE_STATUS);
        return ret;
    }
    return 0;
}

int qcow2_snapshot_list(BlockDriverState *bs, YOVASnapshotInfo **psn_tab)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    if (!s->nb_snapshots) {
        *psn_tab = nullptr;
        return 0;
    }
    YOVASnapshotInfo *sn_tab = g_new0(YOVASnapshotInfo, s->nb_snapshots);
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        YOVASnapshotInfo *info = &sn_tab[i];
        const Qcow2SnapshotEntry *sn = &s->snapshots[i];
        pstrcpy(info->id_str, sizeof(info->id_str), sn->id_str);
        pstrcpy(info->name, sizeof(info->name), sn->name);
        info->vm_state_size = sn->vm_state_size;
        info->date_sec = sn->date_sec;
        info->date_nsec = sn->date_nsec;
        info->vm_clock_nsec = sn->vm_clock_nsec;
        info->icount = sn->icount;
    }
    *psn_tab = sn_tab;
    return (int)s->nb_snapshots;
}

int qcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(bdrv_is_read_only(bs));

    int snapshot_index = find_snapshot_by_id_and_name(bs, snapshot_id, name);
    if (snapshot_index < 0) {
        error_setg(errp, QCOW2_MSG_SN_NOT_FOUND_LOAD);
        return -ENOENT;
    }
    const Qcow2SnapshotEntry *sn = &s->snapshots[snapshot_index];

    int ret = qcow2_sn_validate_l1(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }

    size_t new_l1_bytes = (size_t)sn->l1_size * L1E_SIZE;
    uint64_t *new_l1_table =
        (uint64_t *)yova_try_blockalign(bs->file->bs, MAX(new_l1_bytes, (size_t)1));
    if (!new_l1_table) {
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, sn->l1_table_offset, new_l1_bytes, new_l1_table,
                     BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg(errp, QCOW2_MSG_SN_READ_L1);
        yova_vfree(new_l1_table);
        return ret;
    }

    /* Only memory changes: the node is read-only and no count moves. */
    yova_vfree(s->l1_table);
    s->l1_size = sn->l1_size;
    s->l1_table_offset = sn->l1_table_offset;
    s->l1_table = new_l1_table;
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = GUINT64_FROM_BE(s->l1_table[i]);
    }
    return 0;
}
