/*
 * The first cluster of a qcow2 image: the fixed big-endian header, the
 * feature words, the header extensions and the backing file name; the
 * checks open runs on what they locate; the header-only state changes
 * (dirty and corrupt marks); the read callback of a LUKS header kept
 * inside the image; and the corruption signal every qcow2 concern raises.
 *
 * Ordering: qcow2_update_header builds the whole cluster in memory and
 * writes it with one request at the end, so every failure leaves the file
 * as it was. The in-memory dirty bit is set only after the header write
 * carrying it reached the disk (bdrv_pwrite_sync), so a crash never finds
 * a clean header under refcounts that may be stale.
 */
#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "util/error-report.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "yapi/yapi-events-block-core.h"

// Recognises an image by its first eight bytes, loads the header extensions into the driver state
// and turns that state back into a first cluster. On the way in, qcow2_read_extensions walks
// records of magic, length and payload and hands each to a reader that fills BDRVQcow2State or a
// table owned by the caller. On the way out, qcow2_update_header lays out the fixed fields, the
// extensions and the backing name from that state, so it must hold its final values before the
// call. A corrupt mark takes this full rewrite, while a dirty mark patches a single header word.
int qcow2_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    if (buf_size >= QCOW2_HEADER_LENGTH && qcow2_ld_be32(buf) == QCOW_MAGIC &&
        qcow2_ld_be32(buf + 4) >= 2) {
        return 100;
    }
    return 0;
}

/* ---- Checks ---- */

int validate_compression_type(BDRVQcow2State *s, Error **errp)
{
    // The bit and the type must agree: zlib goes with a clear bit, any other known type with a set
    // one. A contradiction gives -EINVAL, a type past the last known one -ENOTSUP.
    bool bit = s->incompatible_features & QCOW2_INCOMPAT_COMPRESSION;

    if ((unsigned)s->compression_type > QCOW2_COMPRESSION_TYPE_ZSTD) {
        error_setg(errp, QCOW2_MSG_COMPRESSION_UNKNOWN, (unsigned)s->compression_type);
        return -ENOTSUP;
    }
    if (s->compression_type != QCOW2_COMPRESSION_TYPE_ZLIB && !bit) {
        error_setg(errp, QCOW2_MSG_COMPRESSION_BIT_MISSING);
        return -EINVAL;
    }
    if (s->compression_type == QCOW2_COMPRESSION_TYPE_ZLIB && bit) {
        error_setg(errp, QCOW2_MSG_COMPRESSION_BIT_SET);
        return -EINVAL;
    }
    return 0;
}

// Checks only where a table lies and how large it is, and reads nothing from it. Too many entries
// give -EFBIG; an offset off a cluster boundary, or a table end past INT64_MAX, gives -EINVAL. An
// empty table still needs an aligned offset.
int qcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries,
                         size_t entry_len, int64_t max_size_bytes, const char *table_name,
                         Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // Dividing the limit instead of multiplying the count keeps a huge count from wrapping past
    // the test. With a limit of 1024 bytes and 8-byte entries, 128 entries pass and 129 fail.
    if (entries > (uint64_t)max_size_bytes / entry_len) {
        error_setg(errp, QCOW2_MSG_TABLE_TOO_LARGE, table_name);
        return -EFBIG;
    }
    /* entries * entry_len is at most max_size_bytes here, so it cannot wrap. */
    if ((uint64_t)INT64_MAX - entries * entry_len < offset ||
        offset_into_cluster(s, offset) != 0) {
        error_setg(errp, QCOW2_MSG_TABLE_OFFSET, table_name);
        return -EINVAL;
    }
    return 0;
}

// Turns the incompatible bits in mask into one error message: names from the table first, then
// whatever bits remain as a number. The table may be null; otherwise an entry with an empty name
// must end it.
void report_unsupported_feature(Error **errp, Qcow2Feature *table, uint64_t mask)
{
    g_autoptr(GString) features = g_string_new("");

    while (table && table->name[0] != '\0') {
        // The bit number can come from the image, and shifting a 64-bit value by 64 or more is
        // undefined, so the range is tested before the shift.
        if (table->type == QCOW2_FEAT_TYPE_INCOMPATIBLE && table->bit < 64 &&
            (mask & (1ULL << table->bit))) {
            if (features->len > 0) {
                g_string_append(features, ", ");
            }
            /* A name fills its 46 bytes without a terminator when it is that long. */
            g_string_append_len(features, table->name,
                                strnlen(table->name, QCOW2_FEATURE_NAME_LEN));
            // A bit leaves the mask once it is named, so a second entry for it adds nothing and
            // only unnamed bits are left after the loop.
            mask &= ~(1ULL << table->bit);
        }
        table++;
    }
    if (mask) {
        if (features->len > 0) {
            g_string_append(features, ", ");
        }
        g_string_append_printf(features, QCOW2_MSG_UNKNOWN_INCOMPAT, mask);
    }
    error_setg(errp, QCOW2_MSG_UNSUPPORTED_FEATURES, features->str);
}

/* ---- Writing the header ---- */

/* The first cluster as it is built: bytes used so far out of size. */
struct Qcow2HeaderBuf {
    // Borrowed: qcow2_update_header allocates and frees it, so the append methods must not replace
    // the pointer.
    uint8_t *buf;
    size_t used;
    size_t size;

    // Relies on used never exceeding size, since the unsigned difference would wrap. Both append
    // methods keep this by testing the room before they write.
    size_t room() const { return size - used; }

    /* Raw bytes; -ENOSPC when they do not fit. */
    int append(const void *data, size_t len)
    {
        if (room() < len) {
            return -ENOSPC;
        }
        memcpy(buf + used, data, len);
        used += len;
        return 0;
    }

    /* One extension: magic, length, data and zero padding to 8 bytes. */
    int append_ext(uint32_t magic, const void *data, uint32_t len)
    {
        // The 8 bytes are magic and length. A 5-byte payload needs 8 + 8 = 16 bytes, an empty one
        // just 8.
        size_t need = 8 + ROUND_UP((size_t)len, 8);
        if (room() < need) {
            return -ENOSPC;
        }
        qcow2_st_be32(buf + used, magic);
        // The length is stored without the padding; qcow2_read_extensions rounds it up again to
        // find the next record.
        qcow2_st_be32(buf + used + 4, len);
        // The end marker passes a null pointer with length 0, which memcpy must not be given.
        if (len) {
            memcpy(buf + used + 8, data, len);
        }
        used += need; /* the padding is zero already */
        return 0;
    }
};

/* Bytes 0-111 from the state. */
static void qcow2_fill_fixed_header(BlockDriverState *bs, uint8_t *h)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    // With keep_dirty the bit goes to disk even while the in-memory word lacks it.
    // qcow2_mark_dirty depends on this when it skips its own write.
    uint64_t incompat = s->incompatible_features | (s->keep_dirty ? QCOW2_INCOMPAT_DIRTY : 0);

    qcow2_st_be32(h + 0, QCOW_MAGIC);
    qcow2_st_be32(h + 4, s->qcow_version);
    // Backing name offset and length stay zero, meaning no backing file, until
    // qcow2_append_backing_file knows where the name landed.
    qcow2_st_be64(h + 8, 0);
    qcow2_st_be32(h + 16, 0);
    qcow2_st_be32(h + 20, s->cluster_bits);
    qcow2_st_be64(h + 24, (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);
    qcow2_st_be32(h + 32, s->crypt_method_header);
    qcow2_st_be32(h + 36, s->l1_size);
    qcow2_st_be64(h + 40, s->l1_table_offset);
    qcow2_st_be64(h + 48, s->refcount_table_offset);
    // The state counts 8-byte entries, the header counts clusters. With cluster_bits 16 a cluster
    // holds 1 << 13 = 8192 entries, so 16384 entries are stored as 2.
    qcow2_st_be32(h + 56, s->refcount_table_size >> (s->cluster_bits - 3));
    qcow2_st_be32(h + 60, s->nb_snapshots);
    qcow2_st_be64(h + 64, s->snapshots_offset);
    qcow2_st_be64(h + 72, incompat);
    qcow2_st_be64(h + 80, s->compatible_features);
    qcow2_st_be64(h + 88, s->autoclear_features);
    qcow2_st_be32(h + 96, s->refcount_order);
    // Unknown fields kept from the image count as part of the header, so the extensions start
    // after them.
    qcow2_st_be32(h + 100, QCOW2_HEADER_LENGTH + s->unknown_header_fields_size);
    h[104] = (uint8_t)s->compression_type;
    // Fills the header up to byte 111. The buffer is not assumed to be zeroed, so every byte of
    // the fixed part is written here.
    memset(h + 105, 0, 7);
}

static int qcow2_append_feature_table(Qcow2HeaderBuf *hb)
{
    Qcow2Feature table[G_N_ELEMENTS(QCOW2_FEATURE_NAMES)] = {};

    for (size_t i = 0; i < G_N_ELEMENTS(QCOW2_FEATURE_NAMES); i++) {
        table[i].type = QCOW2_FEATURE_NAMES[i].type;
        table[i].bit = QCOW2_FEATURE_NAMES[i].bit;
        // strncpy zero-fills a short name and leaves out the terminator when the name takes the
        // whole field, which is why report_unsupported_feature bounds its length with strnlen.
        strncpy(table[i].name, QCOW2_FEATURE_NAMES[i].name, sizeof(table[i].name));
    }
    return hb->append_ext(QCOW2_EXT_MAGIC_FEATURE_TABLE, table, sizeof(table));
}

/* The extensions after the fixed header, in the order their readers expect. */
static int qcow2_append_extensions(BlockDriverState *bs, Qcow2HeaderBuf *hb)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret = 0;

    // These bytes continue the fixed header and are no extension, so they go first and without
    // magic or length.
    if (s->unknown_header_fields_size) {
        ret = hb->append(s->unknown_header_fields, s->unknown_header_fields_size);
    }
    if (ret == 0 && s->image_backing_format) {
        ret = hb->append_ext(QCOW2_EXT_MAGIC_BACKING_FORMAT, s->image_backing_format,
                             strlen(s->image_backing_format));
    }
    if (ret == 0 && has_data_file(bs) && s->image_data_file) {
        ret = hb->append_ext(QCOW2_EXT_MAGIC_DATA_FILE, s->image_data_file,
                             strlen(s->image_data_file));
    }
    // Offset 0 stands for no LUKS header, as the first cluster is taken by the image header
    // itself.
    if (ret == 0 && s->crypto_header.offset != 0) {
        uint8_t ptr[16];
        qcow2_st_be64(ptr, s->crypto_header.offset);
        qcow2_st_be64(ptr + 8, s->crypto_header.length);
        ret = hb->append_ext(QCOW2_EXT_MAGIC_CRYPTO_HEADER, ptr, sizeof(ptr));
    }
    // The table only supplies names for error messages. Clusters of 4096 bytes or less go without
    // it, which leaves their room to the other extensions and the backing name.
    if (ret == 0 && s->qcow_version >= 3 && s->cluster_size > 4096) {
        ret = qcow2_append_feature_table(hb);
    }
    if (ret == 0 && s->nb_bitmaps) {
        uint8_t ext[24];
        qcow2_st_be32(ext, s->nb_bitmaps);
        qcow2_st_be32(ext + 4, 0);
        qcow2_st_be64(ext + 8, s->bitmap_directory_size);
        qcow2_st_be64(ext + 16, s->bitmap_directory_offset);
        ret = hb->append_ext(QCOW2_EXT_MAGIC_BITMAPS, ext, sizeof(ext));
    }
    Qcow2UnknownHeaderExtension *uext;
    // Walks from the list's head, so unknown extensions are written in the reverse of the order in
    // which they were read. After a failure the loop still runs on but appends nothing.
    YLIST_FOREACH (uext, &s->unknown_header_ext, next) {
        if (ret == 0) {
            ret = hb->append_ext(uext->magic, uext->data, uext->len);
        }
    }
    if (ret == 0) {
        // An empty record that makes the reader stop; without it the backing name that follows
        // would be parsed as another extension.
        ret = hb->append_ext(QCOW2_EXT_MAGIC_END, nullptr, 0);
    }
    return ret;
}

/* The backing file name right after the end marker, and the header fields that locate it. */
static int qcow2_append_backing_file(BlockDriverState *bs, Qcow2HeaderBuf *hb)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!s->image_backing_file) {
        return 0;
    }
    // Taken before append moves used forward, as this is where the name will start.
    size_t offset = hb->used;
    // The name is stored without a terminator, so the length field alone tells where it ends.
    size_t len = strlen(s->image_backing_file);
    int ret = hb->append(s->image_backing_file, len);
    if (ret < 0) {
        return ret;
    }
    qcow2_st_be64(hb->buf + 8, offset);
    qcow2_st_be32(hb->buf + 16, len);
    return 0;
}

// Writes the state as a complete first cluster for version 2 or 3; any other version gives
// -EINVAL. Content that does not fit gives -ENOSPC, and nothing is written in either case.
int qcow2_update_header(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    size_t header_length;

    // qcow2_fill_fixed_header writes the full version 3 length whatever the version, and
    // Qcow2HeaderBuf needs its starting position inside the buffer. Both rest on this check.
    if (s->cluster_size < QCOW2_HEADER_LENGTH) {
        return -ENOSPC;
    }
    // Keeps a type and feature bit that contradict each other from reaching the disk. With no
    // error object passed, the caller gets only the errno.
    int ret = validate_compression_type(s, nullptr);
    if (ret < 0) {
        return ret;
    }
    switch (s->qcow_version) {
    case 2:
        header_length = QCOW2_V2_HEADER_LENGTH;
        break;
    case 3:
        header_length = QCOW2_HEADER_LENGTH;
        break;
    default:
        return -EINVAL;
    }

    Qcow2HeaderBuf hb = {(uint8_t *)yova_blockalign(bs->file->bs, s->cluster_size),
                         header_length, (size_t)s->cluster_size};
    qcow2_fill_fixed_header(bs, hb.buf);
    /* A version 2 header ends at byte 72: what was filled past it goes again. */
    memset(hb.buf + header_length, 0, hb.size - header_length);

    ret = qcow2_append_extensions(bs, &hb);
    if (ret == 0) {
        ret = qcow2_append_backing_file(bs, &hb);
    }
    if (ret == 0) {
        // The write covers the entire cluster, so anything in the old one that the state does not
        // hold is replaced by zeros.
        ret = bdrv_pwrite(bs->file, 0, s->cluster_size, hb.buf, (BdrvRequestFlags)0);
    }
    yova_vfree(hb.buf);
    return ret < 0 ? ret : 0;
}

/* ---- Reading the extensions ---- */

static int qcow2_read_ext_backing_format(BlockDriverState *bs, uint64_t offset, uint32_t len,
                                         Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // The comparison includes equality because the terminator needs the last byte: a buffer of n
    // bytes takes names up to n - 1.
    if (len >= sizeof(bs->backing_format)) {
        error_setg(errp, QCOW2_MSG_BACKING_FMT_TOO_LARGE, len, sizeof(bs->backing_format));
        // Failures here are positive codes, which qcow2_read_extensions passes on unchanged. Its
        // callers have to test for nonzero, not just for negative values.
        return 2;
    }
    int ret = bdrv_pread(bs->file, offset, len, bs->backing_format, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BACKING_FMT_READ);
        return 3;
    }
    bs->backing_format[len] = '\0';
    // The state's own copy is what the next header write uses. A repeated extension replaces the
    // earlier one, so the last wins.
    g_free(s->image_backing_format);
    s->image_backing_format = g_strdup(bs->backing_format);
    return 0;
}

static int qcow2_read_ext_feature_table(BlockDriverState *bs, uint64_t offset, uint32_t len,
                                        void **p_feature_table, Error **errp)
{
    // A caller that wants no feature names passes null, and the payload is then skipped unread.
    if (!p_feature_table) {
        return 0;
    }
    /* Two zeroed entries past the data end the table whatever the data holds. */
    void *table = g_malloc0((size_t)len + 2 * sizeof(Qcow2Feature));
    // When the length is not a whole number of entries, the last entry is part data and part
    // zeros. The entry after it still lies entirely inside the zeroed space.
    int ret = bdrv_pread(bs->file, offset, len, table, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_FEATURE_TABLE_READ);
        g_free(table);
        return ret;
    }
    // The table passes to the caller, who frees it. On entry the pointer must be null or hold an
    // earlier g_malloc table, as after a repeated extension.
    g_free(*p_feature_table);
    *p_feature_table = table;
    return 0;
}

static int qcow2_read_ext_crypto(BlockDriverState *bs, uint64_t offset, uint32_t len, int flags,
                                 Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint8_t ptr[16];

    // Needs the encryption method, and further down the cluster size, from the fixed header, so
    // those must be in the state before the extensions are read.
    if (s->crypt_method_header != QCOW2_CRYPT_LUKS) {
        error_setg(errp, QCOW2_MSG_CRYPTO_NOT_LUKS);
        return -EINVAL;
    }
    if (len != sizeof(ptr)) {
        error_setg(errp, QCOW2_MSG_CRYPTO_SIZE, len, sizeof(ptr));
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, offset, len, ptr, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CRYPTO_READ);
        return ret;
    }
    // Both values have to be set before ycrypto_block_open, because qcow2_crypto_hdr_read_func
    // uses them to locate and bound its reads.
    s->crypto_header.offset = qcow2_ld_be64(ptr);
    s->crypto_header.length = qcow2_ld_be64(ptr + 8);
    if (offset_into_cluster(s, s->crypto_header.offset) != 0) {
        error_setg(errp, QCOW2_MSG_CRYPTO_UNALIGNED, s->crypto_header.offset,
                   (unsigned)s->cluster_size);
        return -EINVAL;
    }

    unsigned cflags = (flags & BDRV_O_NO_IO) ? YCRYPTO_BLOCK_OPEN_NO_IO : 0;
    s->crypto = ycrypto_block_open(s->crypto_opts, "encrypt.", qcow2_crypto_hdr_read_func, bs,
                                   cflags, errp);
    return s->crypto ? 0 : -EINVAL;
}

/* Bitmaps whose autoclear bit is clear were touched by a program that ignores them. */
static void qcow2_ignore_bitmaps_ext(BDRVQcow2State *s, bool *need_update_header)
{
    warn_report("%s",
                s->qcow_version < 3 ? QCOW2_MSG_BITMAPS_IGNORED_V2 : QCOW2_MSG_BITMAPS_IGNORED);
    error_printf("%s\n", QCOW2_MSG_LEAKED_CLUSTERS);
    if (need_update_header) {
        *need_update_header = true;
    }
}

static int qcow2_read_ext_bitmaps(BlockDriverState *bs, uint64_t offset, uint32_t len,
                                  bool *need_update_header, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint8_t ext[24];

    if (len != sizeof(ext)) {
        error_setg(errp, QCOW2_MSG_BITMAPS_LENGTH);
        return -EINVAL;
    }
    // Tested before the payload is read: ignored bitmaps leave nb_bitmaps as it was and return
    // success, so opening goes on.
    if (!(s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS)) {
        qcow2_ignore_bitmaps_ext(s, need_update_header);
        return 0;
    }
    int ret = bdrv_pread(bs->file, offset, len, ext, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BITMAPS_READ);
        return ret;
    }
    // The fields are decoded into locals and copied to the state only after every check passed, so
    // a rejected extension leaves the bitmap fields unchanged.
    uint32_t nb_bitmaps = qcow2_ld_be32(ext);
    uint32_t reserved = qcow2_ld_be32(ext + 4);
    uint64_t dir_size = qcow2_ld_be64(ext + 8);
    uint64_t dir_offset = qcow2_ld_be64(ext + 16);

    if (reserved != 0) {
        error_setg(errp, QCOW2_MSG_BITMAPS_RESERVED);
    } else if (nb_bitmaps > QCOW2_MAX_BITMAPS) {
        error_setg(errp, QCOW2_MSG_BITMAPS_TOO_MANY, nb_bitmaps, QCOW2_MAX_BITMAPS);
    } else if (nb_bitmaps == 0) {
        error_setg(errp, QCOW2_MSG_BITMAPS_ZERO);
    } else if (offset_into_cluster(s, dir_offset) != 0) {
        error_setg(errp, QCOW2_MSG_BITMAPS_DIR_OFFSET);
    } else if (dir_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_setg(errp, QCOW2_MSG_BITMAPS_DIR_SIZE, dir_size, QCOW2_MAX_BITMAP_DIRECTORY_SIZE);
    } else {
        s->nb_bitmaps = nb_bitmaps;
        s->bitmap_directory_size = dir_size;
        s->bitmap_directory_offset = dir_offset;
        return 0;
    }
    return -EINVAL;
}

static int qcow2_read_ext_data_file(BlockDriverState *bs, uint64_t offset, uint32_t len,
                                    Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    g_free(s->image_data_file);
    // The extra zeroed byte terminates the name. After a failed read the buffer stays in the state
    // and qcow2_header_state_free releases it.
    s->image_data_file = (char *)g_malloc0((size_t)len + 1);
    int ret = bdrv_pread(bs->file, offset, len, s->image_data_file, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_DATA_FILE_READ);
        return ret;
    }
    return 0;
}

/* Kept to be written back; each goes to the list's head, so the list runs backwards. */
static int qcow2_read_ext_unknown(BlockDriverState *bs, uint32_t magic, uint64_t offset,
                                  uint32_t len, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    // Record and payload share one allocation, so a single g_free releases both.
    Qcow2UnknownHeaderExtension *uext =
        (Qcow2UnknownHeaderExtension *)g_malloc0(sizeof(Qcow2UnknownHeaderExtension) + len);

    uext->magic = magic;
    uext->len = len;
    // Linked before the read, so that after a failure the entry is still found and freed by
    // qcow2_header_state_free.
    YLIST_INSERT_HEAD(&s->unknown_header_ext, uext, next);
    int ret = bdrv_pread(bs->file, offset, len, uext->data, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_UNKNOWN_EXT_READ);
        return ret;
    }
    return 0;
}

// Returns 0 at the end marker or when end_offset is reached without one, and the first nonzero
// result of a reader otherwise. Extensions read before a failure stay in the state.
int qcow2_read_extensions(BlockDriverState *bs, uint64_t start_offset, uint64_t end_offset,
                          void **p_feature_table, int flags, bool *need_update_header,
                          Error **errp)
{
    uint64_t offset = start_offset;
    int ret;

    if (need_update_header) {
        *need_update_header = false;
    }
    while (offset < end_offset) {
        uint8_t head[8];
        ret = bdrv_pread(bs->file, offset, sizeof(head), head, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_EXT_PREAD, offset);
            return 1;
        }
        uint32_t magic = qcow2_ld_be32(head);
        uint32_t len = qcow2_ld_be32(head + 4);
        offset += sizeof(head);
        // The first test keeps the subtraction in the second from wrapping. With end_offset 200, a
        // record head at 196 ends at 204 and fails; one at 104 ends at 112, so its payload may be
        // at most 88 bytes.
        if (offset > end_offset || len > end_offset - offset) {
            error_setg(errp, QCOW2_MSG_EXT_TOO_LARGE);
            return -EINVAL;
        }

        switch (magic) {
        case QCOW2_EXT_MAGIC_END:
            return 0;
        case QCOW2_EXT_MAGIC_BACKING_FORMAT:
            ret = qcow2_read_ext_backing_format(bs, offset, len, errp);
            break;
        case QCOW2_EXT_MAGIC_FEATURE_TABLE:
            ret = qcow2_read_ext_feature_table(bs, offset, len, p_feature_table, errp);
            break;
        case QCOW2_EXT_MAGIC_CRYPTO_HEADER:
            ret = qcow2_read_ext_crypto(bs, offset, len, flags, errp);
            break;
        case QCOW2_EXT_MAGIC_BITMAPS:
            ret = qcow2_read_ext_bitmaps(bs, offset, len, need_update_header, errp);
            break;
        case QCOW2_EXT_MAGIC_DATA_FILE:
            ret = qcow2_read_ext_data_file(bs, offset, len, errp);
            break;
        default:
            ret = qcow2_read_ext_unknown(bs, magic, offset, len, errp);
            break;
        }
        if (ret != 0) {
            return ret;
        }
        // Steps over the padding too: a length of 5 advances by 8. The 64-bit cast keeps a length
        // close to UINT32_MAX from rounding up to 0.
        offset += ROUND_UP((uint64_t)len, 8);
    }
    return 0;
}

void qcow2_header_state_free(BDRVQcow2State *s)
{
    Qcow2UnknownHeaderExtension *uext, *next;

    // The safe variant saves the next pointer first, because the current node is freed inside the
    // loop.
    YLIST_FOREACH_SAFE (uext, &s->unknown_header_ext, next, next) {
        YLIST_REMOVE(uext, next);
        g_free(uext);
    }
    g_free(s->unknown_header_fields);
    s->unknown_header_fields = nullptr;
    // Reset along with the pointer, since qcow2_append_extensions decides by the size alone
    // whether to copy these bytes.
    s->unknown_header_fields_size = 0;
    g_free(s->image_backing_file);
    g_free(s->image_backing_format);
    g_free(s->image_data_file);
    // Clearing the pointers lets the function run twice without a double free.
    s->image_backing_file = s->image_backing_format = s->image_data_file = nullptr;
}

/* ---- The LUKS header inside the image ---- */

int qcow2_crypto_hdr_read_func(YCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                               void *opaque, Error **errp)
{
    (void)block;
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // Comparing against the remaining length avoids a sum that could wrap. With a length of 4096
    // and an offset of 4000, 96 bytes pass and 97 fail.
    if (offset > s->crypto_header.length || buflen > s->crypto_header.length - offset) {
        error_setg(errp, QCOW2_MSG_CRYPTO_OUTSIDE);
        return -1;
    }
    int ret = bdrv_pread(bs->file, s->crypto_header.offset + offset, buflen, buf,
                         (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CRYPTO_HDR_READ);
        return -1;
    }
    return 0;
}

/* ---- Marks ---- */

int qcow2_mark_dirty(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // The feature word lies past the end of a version 2 header, so only version 3 has a place for
    // the bit.
    assert(s->qcow_version >= 3);
    if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
        return 0;
    }
    if (s->keep_dirty) {
        /* Every header written while keep-dirty is set carries the bit already. */
        s->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
        return 0;
    }
    // Only this 8-byte word is rewritten, which leaves the rest of the header as it is on disk.
    uint8_t word[8];
    qcow2_st_be64(word, s->incompatible_features | QCOW2_INCOMPAT_DIRTY);
    int ret = bdrv_pwrite_sync(bs->file, QCOW2_HDR_INCOMPATIBLE, sizeof(word), word,
                               (BdrvRequestFlags)0);
    // The in-memory bit stays clear on failure, so a later call tries the write again.
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
    return 0;
}

int qcow2_mark_corrupt(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // Set first because qcow2_update_header builds the word from the state. Unlike the dirty bit,
    // it stays set in memory even if the write fails.
    s->incompatible_features |= QCOW2_INCOMPAT_CORRUPT;
    return qcow2_update_header(bs);
}

/* ---- Corruption ---- */

void qcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *message_format, ...)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    /* Only a node that may write can record the mark in its header. */
    fatal = fatal && (bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE);
    // Only the first non-fatal report gets through. A fatal one still passes after it, as long as
    // the corrupt bit is not set yet, so an early harmless report cannot keep the image from being
    // marked.
    if (s->signaled_corruption &&
        (!fatal || (s->incompatible_features & QCOW2_INCOMPAT_CORRUPT))) {
        return;
    }

    va_list ap;
    va_start(ap, message_format);
    g_autofree char *message = g_strdup_vprintf(message_format, ap);
    va_end(ap);

    fprintf(stderr, fatal ? QCOW2_MSG_MARKING_CORRUPT : QCOW2_MSG_IMAGE_CORRUPT, message);
    // A negative offset or size means the position is not known; the event then flags that value
    // as absent.
    yapi_event_send_block_image_corrupted(bdrv_get_device_name(bs),
                                          bs->node_name[0] ? bs->node_name : nullptr, message,
                                          offset >= 0, offset, size >= 0, size, fatal);
    if (fatal) {
        // The mark is written before the driver is dropped, and the drop follows whether or not
        // that write succeeded.
        qcow2_mark_corrupt(bs);
        qcow2_drop_driver(bs);
    }
    s->signaled_corruption = true;
}
