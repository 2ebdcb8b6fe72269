/*
 * What the VHDX files share: the on-disk structures with their constants,
 * the per-node state, and the routines of the on-disk format
 * (block/formats/vhdx-endian.cc: byte order, checksums, GUIDs; block/formats/vhdx.cc:
 * headers, region table, metadata, BAT arithmetic) and of the log
 * (block/formats/vhdx-log.cc).
 *
 * Everything in the file is little-endian. The structures below are the
 * stored layouts: a buffer read from the file is copied into one and
 * converted to host order by its _le_import routine, and converted back by
 * its _le_export routine before it is written. GUIDs are never converted:
 * they keep their stored bytes and compare byte for byte.
 *
 * Locking: between open and close the state changes only under `lock`
 * (request and metadata work) or while the node has no request in flight
 * (open, close). The log position is part of that state.
 */
#ifndef BLOCK_VHDX_INTERNAL_H
#define BLOCK_VHDX_INTERNAL_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <bit>

#include "block/graph/block.h"
#include "util/async/coroutine.h"
#include "util/error.h"
#include "util/memalign.h"
#include "util/queue.h"

/* ---- Little-endian fields in byte buffers ---- */

static inline uint16_t vhdx_ld_le16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return GUINT16_FROM_LE(v);
}

static inline uint32_t vhdx_ld_le32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return GUINT32_FROM_LE(v);
}

static inline uint64_t vhdx_ld_le64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return GUINT64_FROM_LE(v);
}

static inline void vhdx_st_le32(void *p, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(p, &v, sizeof(v));
}

static inline void vhdx_st_le64(void *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, sizeof(v));
}

/*
 * The open flag of an image check (0x1000): the open leaves the BAT's
 * consistency to the check. The block layer's flag list has no name for it
 * yet.
 */
inline constexpr int VHDX_OPEN_FOR_CHECK = 0x1000;

/* Requests to the file child carry no flags. */
inline constexpr BdrvRequestFlags VHDX_NO_FLAGS = (BdrvRequestFlags)0;

/* ---- Sizes and places ---- */

#define VHDX_KiB (1ULL << 10)
#define VHDX_MiB (1ULL << 20)
#define VHDX_TiB (1ULL << 40)

#define VHDX_FILE_ID_OFFSET 0
#define VHDX_HEADER1_OFFSET (64 * VHDX_KiB)
#define VHDX_HEADER2_OFFSET (128 * VHDX_KiB)
#define VHDX_REGION_TABLE_OFFSET (192 * VHDX_KiB)
#define VHDX_REGION_TABLE2_OFFSET (256 * VHDX_KiB)
#define VHDX_HEADER_SECTION_END VHDX_MiB
/* A header copy's area, of which the header uses the first 80 bytes. */
#define VHDX_HEADER_SIZE (4 * VHDX_KiB)
/* The region table's area, and the metadata table's. */
#define VHDX_HEADER_BLOCK_SIZE (64 * VHDX_KiB)
#define VHDX_METADATA_TABLE_MAX_SIZE (64 * VHDX_KiB)

#define VHDX_FILE_SIGNATURE 0x656C696678646876ULL     /* "vhdxfile" */
#define VHDX_HEADER_SIGNATURE 0x64616568U             /* "head" */
#define VHDX_REGION_SIGNATURE 0x69676572U             /* "regi" */
#define VHDX_METADATA_SIGNATURE 0x617461646174656DULL /* "metadata" */
#define VHDX_LOG_SIGNATURE 0x65676F6CU                /* "loge" */
#define VHDX_LOG_DESC_SIGNATURE 0x63736564U           /* "desc" */
#define VHDX_LOG_ZERO_SIGNATURE 0x6F72657AU           /* "zero" */
#define VHDX_LOG_DATA_SIGNATURE 0x61746164U           /* "data" */

#define VHDX_HEADER_VERSION 1
#define VHDX_LOG_VERSION 0

/* Where each checksummed structure keeps its checksum. */
#define VHDX_CHECKSUM_OFFSET 4

#define VHDX_REGION_ENTRY_REQUIRED 0x01
#define VHDX_REGION_TABLE_MAX_ENTRIES 2047

#define VHDX_METADATA_ENTRY_USER 0x01
#define VHDX_METADATA_ENTRY_VIRTUAL_DISK 0x02
#define VHDX_METADATA_ENTRY_REQUIRED 0x04
#define VHDX_METADATA_MAX_ENTRIES 2047

#define VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED 0x01
#define VHDX_PARAMS_HAS_PARENT 0x02

#define VHDX_BLOCK_SIZE_MIN VHDX_MiB
#define VHDX_BLOCK_SIZE_MAX (256 * VHDX_MiB)

/* The largest virtual disk this driver opens; image creation makes no larger one. */
#define VHDX_MAX_IMAGE_SIZE (64 * VHDX_TiB)
/*
 * The largest file a log replay may reach. An image of the largest virtual
 * disk holds 64 TiB of payload blocks plus its header section, log, BAT and
 * metadata regions, and each of those three is at most 4 GiB long (their
 * lengths are 32-bit fields); 64 GiB above the payload covers them all
 * with room to spare, and bounds what a forged log entry can make a replay
 * write.
 */
#define VHDX_MAX_FILE_SIZE (VHDX_MAX_IMAGE_SIZE + 64 * (1ULL << 30))

/* ---- GUIDs ---- */

/* A GUID as stored: 32-bit, 16-bit and 16-bit little-endian fields, then 8 bytes. */
struct MSGUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(MSGUID) == 16);

/* The stored form of the GUID written d1-d2-d3-d4 (its first three fields little-endian). */
constexpr MSGUID vhdx_guid_const(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t (&d4)[8])
{
    if constexpr (std::endian::native == std::endian::big) {
        d1 = __builtin_bswap32(d1);
        d2 = __builtin_bswap16(d2);
        d3 = __builtin_bswap16(d3);
    }
    return {d1, d2, d3, {d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]}};
}

/* Regions. */
inline constexpr MSGUID VHDX_BAT_GUID = vhdx_guid_const(
    0x2dc27766, 0xf623, 0x4200, {0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08});
inline constexpr MSGUID VHDX_METADATA_GUID = vhdx_guid_const(
    0x8b7ca206, 0x4790, 0x4b9a, {0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e});
/* Metadata items. */
inline constexpr MSGUID VHDX_FILE_PARAM_GUID = vhdx_guid_const(
    0xcaa16737, 0xfa36, 0x4d43, {0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b});
inline constexpr MSGUID VHDX_VIRTUAL_SIZE_GUID = vhdx_guid_const(
    0x2fa54224, 0xcd1b, 0x4876, {0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8});
inline constexpr MSGUID VHDX_PAGE83_GUID = vhdx_guid_const(
    0xbeca12ab, 0xb2e6, 0x4523, {0x93, 0xef, 0xc3, 0x09, 0xe0, 0x00, 0xc7, 0x46});
inline constexpr MSGUID VHDX_LOGICAL_SECTOR_GUID = vhdx_guid_const(
    0x8141bf1d, 0xa96f, 0x4709, {0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab, 0x5f});
inline constexpr MSGUID VHDX_PHYSICAL_SECTOR_GUID = vhdx_guid_const(
    0xcda348c7, 0x445d, 0x4471, {0x9c, 0xc9, 0xe9, 0x88, 0x52, 0x51, 0xc5, 0x56});
inline constexpr MSGUID VHDX_PARENT_LOCATOR_GUID = vhdx_guid_const(
    0xa8d35f2d, 0xb30b, 0x454d, {0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c});

static inline bool vhdx_guid_equal(const MSGUID *a, const MSGUID *b)
{
    return memcmp(a, b, sizeof(*a)) == 0;
}

static inline bool vhdx_guid_is_zero(const MSGUID *g)
{
    static const MSGUID zero = {};
    return vhdx_guid_equal(g, &zero);
}

/* ---- Stored structures ---- */

struct VHDXHeader {
    uint32_t signature;
    uint32_t checksum;
    uint64_t sequence_number;
    MSGUID file_write_guid;
    MSGUID data_write_guid;
    MSGUID log_guid;
    uint16_t log_version;
    uint16_t version;
    uint32_t log_length;
    uint64_t log_offset;
};
static_assert(sizeof(VHDXHeader) == 80);
static_assert(offsetof(VHDXHeader, log_guid) == 48);
static_assert(offsetof(VHDXHeader, log_offset) == 72);

struct VHDXRegionTableHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_count;
    uint32_t reserved;
};
static_assert(sizeof(VHDXRegionTableHeader) == 16);

struct VHDXRegionTableEntry {
    MSGUID guid;
    uint64_t file_offset;
    uint32_t length;
    uint32_t data_bits; /* VHDX_REGION_ENTRY_REQUIRED */
};
static_assert(sizeof(VHDXRegionTableEntry) == 32);

struct VHDXMetadataTableHeader {
    uint64_t signature;
    uint16_t reserved;
    uint16_t entry_count;
    uint32_t reserved2[5];
};
static_assert(sizeof(VHDXMetadataTableHeader) == 32);

struct VHDXMetadataTableEntry {
    MSGUID item_id;
    uint32_t offset; /* from the start of the metadata region */
    uint32_t length;
    uint32_t data_bits; /* VHDX_METADATA_ENTRY_* */
    uint32_t reserved2;
};
static_assert(sizeof(VHDXMetadataTableEntry) == 32);

struct VHDXFileParams {
    uint32_t block_size;
    uint32_t data_bits; /* VHDX_PARAMS_* */
};
static_assert(sizeof(VHDXFileParams) == 8);

struct VHDXLogEntryHeader {
    uint32_t signature;
    uint32_t checksum; /* over the whole entry */
    uint32_t entry_length;
    uint32_t tail;
    uint64_t sequence_number;
    uint32_t descriptor_count;
    uint32_t reserved;
    MSGUID log_guid;
    uint64_t flushed_file_offset;
    uint64_t last_file_offset;
};
static_assert(sizeof(VHDXLogEntryHeader) == 64);
static_assert(offsetof(VHDXLogEntryHeader, last_file_offset) == 56);

/* A "desc" descriptor names a data sector; a "zero" one a range to zero. */
struct VHDXLogDescriptor {
    uint32_t signature;
    union {
        uint32_t reserved;
        uint32_t trailing_bytes; /* bytes 4092-4095 of the target sector */
    };
    union {
        uint64_t zero_length;
        uint64_t leading_bytes; /* bytes 0-7 of the target sector */
    };
    uint64_t file_offset;
    uint64_t sequence_number;
};
static_assert(sizeof(VHDXLogDescriptor) == 32);

#define VHDX_LOG_SECTOR_SIZE 4096
#define VHDX_LOG_DATA_BYTES 4084

struct VHDXLogDataSector {
    uint32_t data_signature;
    uint32_t sequence_high;
    uint8_t data[VHDX_LOG_DATA_BYTES]; /* bytes 8-4091 of the target sector */
    uint32_t sequence_low;
};
static_assert(sizeof(VHDXLogDataSector) == VHDX_LOG_SECTOR_SIZE);
static_assert(offsetof(VHDXLogDataSector, sequence_low) == 4092);

/* Descriptors per log sector, the first one holding the entry header too. */
#define VHDX_LOG_DESC_PER_SECTOR (VHDX_LOG_SECTOR_SIZE / sizeof(VHDXLogDescriptor))

/* ---- BAT ---- */

enum {
    PAYLOAD_BLOCK_NOT_PRESENT = 0,
    PAYLOAD_BLOCK_UNDEFINED = 1,
    PAYLOAD_BLOCK_ZERO = 2,
    PAYLOAD_BLOCK_UNMAPPED = 3,
    PAYLOAD_BLOCK_UNMAPPED_v095 = 5,
    PAYLOAD_BLOCK_FULLY_PRESENT = 6,
    PAYLOAD_BLOCK_PARTIALLY_PRESENT = 7,
    SB_BLOCK_NOT_PRESENT = 0,
    SB_BLOCK_PRESENT = 6,
};

#define VHDX_BAT_STATE_BIT_MASK 0x07ULL
#define VHDX_BAT_FILE_OFF_MASK 0xFFFFFFFFFFF00000ULL

/* Where a run of guest sectors lies: its BAT entry, the place in the block, and in the file. */
struct VHDXSectorMap {
    uint32_t bat_idx;
    uint32_t sectors_avail; /* in this block, at most the count asked for */
    uint32_t bytes_avail;
    uint64_t file_offset;  /* 0 when the block has no place in the file */
    uint64_t block_offset; /* bytes into the block */
};

/* ---- State ---- */

/* A file range registered for overlap checks: [start, end). */
struct VHDXRegion {
    uint64_t start;
    uint64_t end;
    YLIST_ENTRY(VHDXRegion) entries;
};

/* The log's place in the file and the position in it. */
struct VHDXLogEntries {
    uint64_t offset;
    uint64_t length;
    uint32_t write;
    uint32_t read;
    VHDXLogEntryHeader *hdr; /* buffer for open-time parsing, freed at close */
    uint64_t sequence;       /* the next entry's sequence number */
    uint32_t tail;           /* the write index after the last entry written */
};

/* Indices of metadata_items, and their presence bits. */
enum {
    VHDX_MI_FILE_PARAMETERS,
    VHDX_MI_VIRTUAL_DISK_SIZE,
    VHDX_MI_PAGE83_DATA,
    VHDX_MI_LOGICAL_SECTOR_SIZE,
    VHDX_MI_PHYSICAL_SECTOR_SIZE,
    VHDX_MI_PARENT_LOCATOR,
    VHDX_MI_COUNT,
};
#define VHDX_MI_PRESENT(item) (1u << (item))
#define VHDX_MI_MANDATORY 0x1F

/* The six known metadata items' table entries, and which of them the table holds. */
struct VHDXMetadataItems {
    VHDXMetadataTableEntry entries[VHDX_MI_COUNT];
    uint16_t present; /* VHDX_MI_PRESENT bits */
};

struct BDRVVHDXState {
    CoMutex lock;

    int current_header;
    VHDXHeader *header_copies[2];

    VHDXRegionTableHeader region_header;
    VHDXRegionTableEntry bat_region;
    VHDXRegionTableEntry metadata_region;

    VHDXMetadataTableHeader metadata_header;
    VHDXMetadataItems metadata_items;

    VHDXFileParams file_params;
    uint32_t block_size;
    uint32_t block_size_shift;
    uint32_t sectors_per_block;
    uint32_t sectors_per_block_shift;

    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;

    uint64_t chunk_ratio;
    uint32_t chunk_ratio_shift;
    uint32_t logical_sector_shift;

    uint32_t bat_entry_count;
    uint64_t *bat; /* host order */
    uint64_t bat_file_offset;

    bool data_guid_pending; /* the data write GUID is still to be rewritten */
    MSGUID open_file_guid;  /* the file write GUID of this open */

    VHDXLogEntries log;

    void *parent_locator_entries;
    Error *migration_block_reason;

    bool log_replayed_at_open;

    YLIST_HEAD(, VHDXRegion) region_list;
};

/* ---- Byte order, checksums, GUIDs (vhdx-endian.cc) ---- */

uint32_t vhdx_update_checksum(uint8_t *buf, size_t size, int crc_offset);
uint32_t vhdx_checksum_calc(uint32_t crc, uint8_t *buf, size_t size, int crc_offset);
bool vhdx_checksum_is_valid(const uint8_t *buf, size_t size, int crc_offset);

void vhdx_guid_generate(MSGUID *guid);

void vhdx_header_le_import(VHDXHeader *h);
void vhdx_header_le_export(const VHDXHeader *orig_h, VHDXHeader *new_h);
void vhdx_log_desc_le_import(VHDXLogDescriptor *d);
void vhdx_log_desc_le_export(VHDXLogDescriptor *d);
void vhdx_log_data_le_import(VHDXLogDataSector *d);
void vhdx_log_data_le_export(VHDXLogDataSector *d);
void vhdx_log_entry_hdr_le_import(VHDXLogEntryHeader *hdr);
void vhdx_log_entry_hdr_le_export(VHDXLogEntryHeader *hdr);
void vhdx_region_header_le_import(VHDXRegionTableHeader *hdr);
void vhdx_region_header_le_export(VHDXRegionTableHeader *hdr);
void vhdx_region_entry_le_import(VHDXRegionTableEntry *e);
void vhdx_region_entry_le_export(VHDXRegionTableEntry *e);
void vhdx_metadata_header_le_import(VHDXMetadataTableHeader *hdr);
void vhdx_metadata_header_le_export(VHDXMetadataTableHeader *hdr);
void vhdx_metadata_entry_le_import(VHDXMetadataTableEntry *e);
void vhdx_metadata_entry_le_export(VHDXMetadataTableEntry *e);

/* ---- Headers, regions, metadata, BAT (vhdx.cc) ---- */

int vhdx_write_header(BdrvChild *file, VHDXHeader *hdr, uint64_t offset, bool read);
int vhdx_update_headers(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                        MSGUID *log_guid);
/*
 * Names log_guid in the header copy that is not current, which then becomes
 * current, without a flush: the caller flushes before any header is
 * written again.
 */
int vhdx_update_log_guid(BlockDriverState *bs, BDRVVHDXState *s, MSGUID *log_guid);
int vhdx_user_visible_write(BlockDriverState *bs, BDRVVHDXState *s);
int vhdx_parse_header(BlockDriverState *bs, BDRVVHDXState *s, Error **errp);
int vhdx_load_region_table(BlockDriverState *bs, BDRVVHDXState *s);
int vhdx_load_metadata(BlockDriverState *bs, BDRVVHDXState *s);

void vhdx_region_add(BDRVVHDXState *s, uint64_t start, uint64_t length);
int vhdx_region_test_overlap(BDRVVHDXState *s, uint64_t start, uint64_t length);
void vhdx_region_clear(BDRVVHDXState *s);
/* Frees what the state owns (header copies, BAT, parent locators, log buffer, regions): close's work. */
void vhdx_release_state(BDRVVHDXState *s);

void vhdx_calc_bat_entries(BDRVVHDXState *s);
void vhdx_map_sectors(BDRVVHDXState *s, int64_t sector_num, int nb_sectors,
                      VHDXSectorMap *sinfo);
void vhdx_set_bat_entry(BDRVVHDXState *s, VHDXSectorMap *sinfo, uint64_t *bat_entry_le,
                        uint64_t *bat_offset, int state);

/* ---- Log (vhdx-log.cc) ---- */

/* One run of entries: where it lies in the log and the header of its first entry. */
struct VHDXActiveLog {
    bool valid;
    uint32_t count;
    VHDXLogEntries log; /* read: the run's first entry; write: the end of its last */
    VHDXLogEntryHeader hdr;
};

/* An entry's descriptor sectors as read: the entry header, then its descriptors. */
struct VHDXLogDescEntries {
    VHDXLogEntryHeader hdr;
    VHDXLogDescriptor desc[];
};

int vhdx_parse_log(BlockDriverState *bs, BDRVVHDXState *s, bool *flushed, Error **errp);
int vhdx_log_write_and_flush(BlockDriverState *bs, BDRVVHDXState *s, void *data,
                             uint32_t length, uint64_t offset);
int vhdx_log_write(BlockDriverState *bs, BDRVVHDXState *s, void *data, uint32_t length,
                   uint64_t offset);
int vhdx_log_flush(BlockDriverState *bs, BDRVVHDXState *s, VHDXActiveLog *logs);
int vhdx_validate_log_entry(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                            uint64_t seq, bool *valid, VHDXLogEntryHeader *entry);
int vhdx_log_read_desc(BlockDriverState *bs, BDRVVHDXState *s, VHDXLogEntries *log,
                       VHDXLogDescEntries **buffer, bool convert_endian);
int vhdx_log_write_sectors(BlockDriverState *bs, VHDXLogEntries *log, uint32_t *sectors_written,
                           void *buffer, uint32_t num_sectors);

/* ---- Creation (vhdx-create.cc) ---- */

extern YovaOptsList vhdx_create_opts;
int vhdx_co_create(BlockdevCreateOptions *opts, Error **errp);
int vhdx_co_create_opts(BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp);

/* An aligned buffer (yova_blockalign and friends) released with its scope. */
struct VhdxAlignedBuf {
    void *p = nullptr;
    VhdxAlignedBuf() = default;
    explicit VhdxAlignedBuf(void *ptr) : p(ptr) {}
    VhdxAlignedBuf(const VhdxAlignedBuf &) = delete;
    VhdxAlignedBuf &operator=(const VhdxAlignedBuf &) = delete;
    ~VhdxAlignedBuf() { yova_vfree(p); }
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
    void *release()
    {
        void *r = p;
        p = nullptr;
        return r;
    }
};

#endif
