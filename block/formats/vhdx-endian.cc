/*
 * VHDX byte order, checksums and GUIDs.
 *
 * The converters turn every multi-byte field of a stored structure into
 * host order after a read (_le_import) and back before a write
 * (_le_export), in place; GUIDs keep their stored bytes. On a
 * little-endian host they do nothing, but callers use them at the same
 * points so that the code is right on any host.
 *
 * The checksums are CRC-32C (util/crc32c.h) over a buffer whose checksum
 * field reads as zero. The field is skipped rather than cleared, so that a
 * check leaves the buffer as it is and a calculation may run over a buffer
 * it must not change.
 */
#include <assert.h>
#include <glib.h>

#include "block/formats/vhdx-internal.h"
#include "util/crc32c.h"

/*
 * Continues a CRC-32C from the register crc over size bytes of buf with
 * the 4 bytes at hole (when hole >= 0) read as zeroes; the register inverted.
 */
static uint32_t vhdx_crc_with_hole(uint32_t crc, const uint8_t *buf, size_t size, long hole)
{
    static const uint8_t zeroes[4] = {};

    if (hole < 0) {
        return crc32c(crc, buf, size);
    }
    assert((size_t)hole + 4 <= size);
    crc = crc32c(crc, buf, hole);
    crc = crc32c(~crc, zeroes, sizeof(zeroes));
    return crc32c(~crc, buf + hole + 4, size - hole - 4);
}

uint32_t vhdx_update_checksum(uint8_t *buf, size_t size, int crc_offset)
{
    assert(buf);
    assert(size > (size_t)crc_offset + 4);

    uint32_t crc = vhdx_crc_with_hole(0xffffffff, buf, size, crc_offset);
    vhdx_st_le32(buf + crc_offset, crc);
    return crc;
}

/* A chained caller passes ~previous result as crc; crc_offset 0 means no field. */
uint32_t vhdx_checksum_calc(uint32_t crc, uint8_t *buf, size_t size, int crc_offset)
{
    assert(buf);
    return vhdx_crc_with_hole(crc, buf, size, crc_offset > 0 ? crc_offset : -1);
}

bool vhdx_checksum_is_valid(const uint8_t *buf, size_t size, int crc_offset)
{
    assert(buf);
    assert(size > (size_t)crc_offset + 4);

    uint32_t crc = vhdx_crc_with_hole(0xffffffff, buf, size, crc_offset);
    return vhdx_ld_le32(buf + crc_offset) == crc;
}

/* A random version-4 GUID, in stored byte order. */
void vhdx_guid_generate(MSGUID *guid)
{
    uint8_t bytes[sizeof(MSGUID)];

    assert(guid);
    for (size_t i = 0; i < sizeof(bytes); i += 4) {
        vhdx_st_le32(bytes + i, g_random_int());
    }
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    memcpy(guid, bytes, sizeof(bytes));
}

/*
 * One conversion serves both directions: swapping a little-endian field is
 * its own inverse.
 */
#define LE16(f) ((f) = GUINT16_FROM_LE(f))
#define LE32(f) ((f) = GUINT32_FROM_LE(f))
#define LE64(f) ((f) = GUINT64_FROM_LE(f))

static void vhdx_header_swap(VHDXHeader *h)
{
    LE32(h->signature);
    LE32(h->checksum);
    LE64(h->sequence_number);
    LE16(h->log_version);
    LE16(h->version);
    LE32(h->log_length);
    LE64(h->log_offset);
}

void vhdx_header_le_import(VHDXHeader *h)
{
    assert(h);
    vhdx_header_swap(h);
}

void vhdx_header_le_export(const VHDXHeader *orig_h, VHDXHeader *new_h)
{
    assert(orig_h && new_h);
    *new_h = *orig_h;
    vhdx_header_swap(new_h);
}

static void vhdx_log_desc_swap(VHDXLogDescriptor *d)
{
    assert(d);
    LE32(d->signature);
    LE32(d->trailing_bytes);
    LE64(d->leading_bytes);
    LE64(d->file_offset);
    LE64(d->sequence_number);
}

void vhdx_log_desc_le_import(VHDXLogDescriptor *d)
{
    vhdx_log_desc_swap(d);
}

void vhdx_log_desc_le_export(VHDXLogDescriptor *d)
{
    vhdx_log_desc_swap(d);
}

static void vhdx_log_data_swap(VHDXLogDataSector *d)
{
    assert(d);
    LE32(d->data_signature);
    LE32(d->sequence_high);
    LE32(d->sequence_low);
}

void vhdx_log_data_le_import(VHDXLogDataSector *d)
{
    vhdx_log_data_swap(d);
}

void vhdx_log_data_le_export(VHDXLogDataSector *d)
{
    vhdx_log_data_swap(d);
}

static void vhdx_log_entry_hdr_swap(VHDXLogEntryHeader *hdr)
{
    assert(hdr);
    LE32(hdr->signature);
    LE32(hdr->checksum);
    LE32(hdr->entry_length);
    LE32(hdr->tail);
    LE64(hdr->sequence_number);
    LE32(hdr->descriptor_count);
    LE32(hdr->reserved);
    LE64(hdr->flushed_file_offset);
    LE64(hdr->last_file_offset);
}

void vhdx_log_entry_hdr_le_import(VHDXLogEntryHeader *hdr)
{
    vhdx_log_entry_hdr_swap(hdr);
}

void vhdx_log_entry_hdr_le_export(VHDXLogEntryHeader *hdr)
{
    vhdx_log_entry_hdr_swap(hdr);
}

static void vhdx_region_header_swap(VHDXRegionTableHeader *hdr)
{
    assert(hdr);
    LE32(hdr->signature);
    LE32(hdr->checksum);
    LE32(hdr->entry_count);
    LE32(hdr->reserved);
}

void vhdx_region_header_le_import(VHDXRegionTableHeader *hdr)
{
    vhdx_region_header_swap(hdr);
}

void vhdx_region_header_le_export(VHDXRegionTableHeader *hdr)
{
    vhdx_region_header_swap(hdr);
}

static void vhdx_region_entry_swap(VHDXRegionTableEntry *e)
{
    assert(e);
    LE64(e->file_offset);
    LE32(e->length);
    LE32(e->data_bits);
}

void vhdx_region_entry_le_import(VHDXRegionTableEntry *e)
{
    vhdx_region_entry_swap(e);
}

void vhdx_region_entry_le_export(VHDXRegionTableEntry *e)
{
    vhdx_region_entry_swap(e);
}

static void vhdx_metadata_header_swap(VHDXMetadataTableHeader *hdr)
{
    assert(hdr);
    LE64(hdr->signature);
    LE16(hdr->reserved);
    LE16(hdr->entry_count);
}

void vhdx_metadata_header_le_import(VHDXMetadataTableHeader *hdr)
{
    vhdx_metadata_header_swap(hdr);
}

void vhdx_metadata_header_le_export(VHDXMetadataTableHeader *hdr)
{
    vhdx_metadata_header_swap(hdr);
}

static void vhdx_metadata_entry_swap(VHDXMetadataTableEntry *e)
{
    assert(e);
    LE32(e->offset);
    LE32(e->length);
    LE32(e->data_bits);
    LE32(e->reserved2);
}

void vhdx_metadata_entry_le_import(VHDXMetadataTableEntry *e)
{
    vhdx_metadata_entry_swap(e);
}

void vhdx_metadata_entry_le_export(VHDXMetadataTableEntry *e)
{
    vhdx_metadata_entry_swap(e);
}
