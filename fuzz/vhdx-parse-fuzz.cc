/*
 * libFuzzer target for the VHDX parse routines: the header pair, the log
 * (search, validation and replay), the region table and the metadata
 * region, run in open's order on a zero-filled state over an in-memory
 * node of the test block driver.
 *
 * Each input patches a well-formed image that the target builds once (two
 * headers naming a 1 MiB log that holds one entry with a "desc" and a
 * "zero" descriptor, a region table, a metadata region): a first byte of
 * flags, then records [area, offset high, offset low, length, bytes...]
 * that overwrite part of a header area, the region table, the metadata
 * region, the log or the BAT. Checksums are then recomputed (header areas,
 * region table, every log entry whose length is plausible) unless a flag
 * keeps the broken ones, so that mutations get past them. Header copies
 * claiming a log above 8 MiB get 1 MiB instead, so that a search stays
 * short; the replay's own bounds keep each replay short.
 *
 * Every image is parsed read-only (a replayable log must then fail with
 * -EPERM and nothing may be written), then read-write with replay on a
 * fresh copy. Then the image is opened through the "vhdx" driver,
 * read-only (no write may reach the file) and read-write on a fresh copy,
 * which replays, checks and writes one sector. The file node drops writes
 * beyond 64 MiB and answers zero writes without storing them, so forged
 * offsets cost no memory. After
 * every input no node may be left. Any broken rule aborts.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "block/formats/vhdx-internal.h"
#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "util/iov.h"
#include "yobject/ydict.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t LOG_OFFSET = MiB, LOG_LENGTH = MiB;
constexpr uint64_t BAT_OFFSET = 2 * MiB, METADATA_OFFSET = 3 * MiB;
constexpr uint64_t IMAGE_SIZE = 4 * MiB;
constexpr uint64_t WRITE_LIMIT = 64 * MiB;
constexpr uint64_t LOG_CLAMP = 8 * MiB;

enum {
    KEEP_HEADER_CHECKSUMS = 1,
    KEEP_REGION_CHECKSUM = 2,
    KEEP_LOG_CHECKSUMS = 4,
};

TestBlockDriver *fmt, *mem;
std::vector<uint8_t> base;
bool writes_seen;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "vhdx-parse-fuzz: %s\n", what);
    abort();
}

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

/* ---- The file node ---- */

int capped_pwritev(BlockDriverState *, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   size_t yiov_offset, BdrvRequestFlags)
{
    writes_seen = true;
    if ((uint64_t)offset + bytes > WRITE_LIMIT) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mem->data_lock);
    if (mem->data.size() < (uint64_t)offset + bytes) {
        mem->data.resize(offset + bytes);
    }
    yova_iovec_to_buf(yiov, yiov_offset, mem->data.data() + offset, bytes);
    return 0;
}

int counted_zeroes(BlockDriverState *, int64_t, int64_t, BdrvRequestFlags)
{
    writes_seen = true;
    return 0;
}

/* ---- The base image ---- */

void put(std::vector<uint8_t> &img, uint64_t offset, const void *p, size_t len)
{
    memcpy(img.data() + offset, p, len);
}

void put_header(std::vector<uint8_t> &img, uint64_t offset, uint64_t seq,
                const MSGUID &log_guid)
{
    VHDXHeader h = {};
    h.signature = VHDX_HEADER_SIGNATURE;
    h.sequence_number = seq;
    vhdx_guid_generate(&h.file_write_guid);
    vhdx_guid_generate(&h.data_write_guid);
    h.log_guid = log_guid;
    h.version = VHDX_HEADER_VERSION;
    h.log_length = LOG_LENGTH;
    h.log_offset = LOG_OFFSET;
    VHDXHeader le;
    vhdx_header_le_export(&h, &le);
    put(img, offset, &le, sizeof(le));
}

void put_region_table(std::vector<uint8_t> &img)
{
    VHDXRegionTableHeader rh = {VHDX_REGION_SIGNATURE, 0, 2, 0};
    vhdx_region_header_le_export(&rh);
    put(img, VHDX_REGION_TABLE_OFFSET, &rh, sizeof(rh));
    VHDXRegionTableEntry entries[2] = {
        {VHDX_BAT_GUID, BAT_OFFSET, (uint32_t)MiB, VHDX_REGION_ENTRY_REQUIRED},
        {VHDX_METADATA_GUID, METADATA_OFFSET, (uint32_t)MiB, VHDX_REGION_ENTRY_REQUIRED},
    };
    for (int i = 0; i < 2; i++) {
        vhdx_region_entry_le_export(&entries[i]);
        put(img, VHDX_REGION_TABLE_OFFSET + sizeof(rh) + i * sizeof(entries[i]), &entries[i],
            sizeof(entries[i]));
    }
}

void put_metadata(std::vector<uint8_t> &img)
{
    VHDXMetadataTableHeader mh = {};
    mh.signature = VHDX_METADATA_SIGNATURE;
    mh.entry_count = 5;
    vhdx_metadata_header_le_export(&mh);
    put(img, METADATA_OFFSET, &mh, sizeof(mh));
    const MSGUID *ids[5] = {&VHDX_FILE_PARAM_GUID, &VHDX_VIRTUAL_SIZE_GUID, &VHDX_PAGE83_GUID,
                            &VHDX_LOGICAL_SECTOR_GUID, &VHDX_PHYSICAL_SECTOR_GUID};
    const uint32_t offsets[5] = {65536, 65544, 65552, 65568, 65572};
    const uint32_t lengths[5] = {8, 8, 16, 4, 4};
    for (int i = 0; i < 5; i++) {
        VHDXMetadataTableEntry e = {*ids[i], offsets[i], lengths[i],
                                    i ? 6u : VHDX_METADATA_ENTRY_REQUIRED, 0};
        vhdx_metadata_entry_le_export(&e);
        put(img, METADATA_OFFSET + sizeof(mh) + i * sizeof(e), &e, sizeof(e));
    }
    uint8_t items[40] = {};
    vhdx_st_le32(items, MiB);          /* block size */
    vhdx_st_le64(items + 8, 64 * MiB); /* virtual disk size */
    vhdx_st_le32(items + 32, 512);     /* logical sector size */
    vhdx_st_le32(items + 36, 4096);    /* physical sector size */
    put(img, METADATA_OFFSET + 65536, items, sizeof(items));
}

/* One entry at the log's start: a data sector for the BAT's first sector, and 8 KiB of zeroes. */
void put_log_entry(std::vector<uint8_t> &img, const MSGUID &log_guid)
{
    std::vector<uint8_t> entry(2 * VHDX_LOG_SECTOR_SIZE);
    VHDXLogEntryHeader hdr = {};
    hdr.signature = VHDX_LOG_SIGNATURE;
    hdr.entry_length = entry.size();
    hdr.sequence_number = 5;
    hdr.descriptor_count = 2;
    hdr.log_guid = log_guid;
    hdr.flushed_file_offset = IMAGE_SIZE;
    hdr.last_file_offset = IMAGE_SIZE;
    vhdx_log_entry_hdr_le_export(&hdr);
    memcpy(entry.data(), &hdr, sizeof(hdr));

    VHDXLogDescriptor d[2] = {};
    d[0].signature = VHDX_LOG_DESC_SIGNATURE;
    d[0].file_offset = BAT_OFFSET;
    d[0].sequence_number = 5;
    d[0].leading_bytes = MiB * 40 | PAYLOAD_BLOCK_FULLY_PRESENT;
    d[1].signature = VHDX_LOG_ZERO_SIGNATURE;
    d[1].zero_length = 8192;
    d[1].file_offset = BAT_OFFSET + 8192;
    d[1].sequence_number = 5;
    for (int i = 0; i < 2; i++) {
        vhdx_log_desc_le_export(&d[i]);
        memcpy(entry.data() + sizeof(hdr) + i * sizeof(d[i]), &d[i], sizeof(d[i]));
    }
    VHDXLogDataSector data = {};
    data.data_signature = VHDX_LOG_DATA_SIGNATURE;
    data.sequence_low = 5;
    vhdx_log_data_le_export(&data);
    memcpy(entry.data() + VHDX_LOG_SECTOR_SIZE, &data, sizeof(data));
    put(img, LOG_OFFSET, entry.data(), entry.size());
}

std::vector<uint8_t> build_base(void)
{
    std::vector<uint8_t> img(IMAGE_SIZE);
    vhdx_st_le64(img.data(), VHDX_FILE_SIGNATURE);
    MSGUID log_guid;
    vhdx_guid_generate(&log_guid);
    put_header(img, VHDX_HEADER1_OFFSET, 1, log_guid);
    put_header(img, VHDX_HEADER2_OFFSET, 2, log_guid);
    put_region_table(img);
    put_metadata(img);
    put_log_entry(img, log_guid);
    return img;
}

/* ---- Patching ---- */

struct Area {
    uint64_t offset, size;
};

const Area areas[] = {
    {VHDX_HEADER1_OFFSET, VHDX_HEADER_SIZE},
    {VHDX_HEADER2_OFFSET, VHDX_HEADER_SIZE},
    {VHDX_REGION_TABLE_OFFSET, VHDX_HEADER_BLOCK_SIZE},
    {METADATA_OFFSET, 2 * VHDX_METADATA_TABLE_MAX_SIZE},
    {LOG_OFFSET, LOG_LENGTH},
    {BAT_OFFSET, 4096},
};

/* Applies the records after the flags byte; returns the flags. */
uint8_t apply_patches(std::vector<uint8_t> &img, const uint8_t *in, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t flags = in[0];
    size_t pos = 1;
    while (pos + 4 <= size) {
        const Area &a = areas[in[pos] % (sizeof(areas) / sizeof(areas[0]))];
        uint64_t scale = a.size > 65536 ? a.size / 65536 : 1;
        uint64_t off = ((uint64_t)in[pos + 1] << 8 | in[pos + 2]) * scale % a.size;
        size_t len = in[pos + 3];
        pos += 4;
        len = len < size - pos ? len : size - pos;
        len = len < a.size - off ? len : a.size - off;
        memcpy(img.data() + a.offset + off, in + pos, len);
        pos += len;
    }
    return flags;
}

/* Recomputes the checksum of every log entry whose length fits the log, following wraps. */
void fix_log_checksums(std::vector<uint8_t> &img)
{
    uint8_t *log = img.data() + LOG_OFFSET;
    for (uint64_t idx = 0; idx < LOG_LENGTH; idx += VHDX_LOG_SECTOR_SIZE) {
        if (vhdx_ld_le32(log + idx) != VHDX_LOG_SIGNATURE) {
            continue;
        }
        uint64_t length = vhdx_ld_le32(log + idx + 8);
        if (length == 0 || length % VHDX_LOG_SECTOR_SIZE || length > LOG_LENGTH) {
            continue;
        }
        std::vector<uint8_t> entry(length);
        for (uint64_t i = 0; i < length; i += VHDX_LOG_SECTOR_SIZE) {
            memcpy(entry.data() + i, log + (idx + i) % LOG_LENGTH, VHDX_LOG_SECTOR_SIZE);
        }
        uint32_t crc = vhdx_update_checksum(entry.data(), length, VHDX_CHECKSUM_OFFSET);
        vhdx_st_le32(log + idx + VHDX_CHECKSUM_OFFSET, crc);
    }
}

std::vector<uint8_t> image_of(const uint8_t *in, size_t size)
{
    std::vector<uint8_t> img = base;
    uint8_t flags = apply_patches(img, in, size);
    for (uint64_t off : {VHDX_HEADER1_OFFSET, VHDX_HEADER2_OFFSET}) {
        if (vhdx_ld_le32(img.data() + off + 68) > LOG_CLAMP) {
            vhdx_st_le32(img.data() + off + 68, LOG_LENGTH);
        }
        if (!(flags & KEEP_HEADER_CHECKSUMS)) {
            vhdx_update_checksum(img.data() + off, VHDX_HEADER_SIZE, VHDX_CHECKSUM_OFFSET);
        }
    }
    if (!(flags & KEEP_REGION_CHECKSUM)) {
        vhdx_update_checksum(img.data() + VHDX_REGION_TABLE_OFFSET, VHDX_HEADER_BLOCK_SIZE,
                             VHDX_CHECKSUM_OFFSET);
    }
    if (!(flags & KEEP_LOG_CHECKSUMS)) {
        fix_log_checksums(img);
    }
    return img;
}

/* ---- Parsing ---- */

/* The open's steps on a node over img; the log step's result in *log_ret. */
void parse(const std::vector<uint8_t> &img, int flags, int *log_ret)
{
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        mem->data = img;
    }
    BlockDriverState *file = test_node_new_sized(mem, "file", img.size());
    BlockDriverState *v = test_node_new(fmt, "v", flags);
    BdrvChild *edge =
        test_child_link(v, file, "file", BDRV_CHILD_IMAGE,
                        BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    BDRVVHDXState *s = (BDRVVHDXState *)v->opaque;
    vhdx_guid_generate(&s->open_file_guid);
    s->data_guid_pending = true;

    *log_ret = -EINVAL;
    Error *err = nullptr;
    if (vhdx_parse_header(v, s, &err) == 0) {
        *log_ret = vhdx_parse_log(v, s, &s->log_replayed_at_open, &err);
        if (*log_ret == 0 && vhdx_load_region_table(v, s) == 0 &&
            vhdx_load_metadata(v, s) == 0) {
            vhdx_calc_bat_entries(s);
        }
    }
    error_free(err);

    vhdx_release_state(s);
    test_child_unlink(edge);
    bdrv_unref(v);
    bdrv_unref(file);
    settle();
}

/* Whether the file node kept the sector at 1 MiB of the disk (it drops what lies past its limit). */
bool stored(BlockDriverState *v)
{
    BDRVVHDXState *s = (BDRVVHDXState *)v->opaque;
    VHDXSectorMap sinfo;
    vhdx_map_sectors(s, MiB / 512, 1, &sinfo);
    return sinfo.file_offset && sinfo.file_offset + 512 <= WRITE_LIMIT;
}

/*
 * Opens img through the "vhdx" driver over a fresh file node and reads its
 * first sector; read-write, the open is one for a check (so that forged BAT
 * entries reach the check instead of failing the open), then the check
 * runs and one sector is written into the second block and read back.
 */
void open_through_driver(const std::vector<uint8_t> &img, int flags)
{
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        mem->data = img;
    }
    BlockDriverState *file = test_node_new_sized(mem, "file", img.size());
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "vhdx");
    ydict_put_str(opts, "file", "file");
    Error *err = nullptr;
    BlockDriverState *v = bdrv_open(nullptr, nullptr, opts, flags, &err);
    bdrv_unref(file);
    error_free(err);
    if (!v) {
        settle();
        return;
    }
    bool rw = flags & BDRV_O_RDWR;
    uint64_t perm = BLK_PERM_READ_CONSISTENT | (rw ? BLK_PERM_WRITE : 0);
    BlockBackend *blk = blk_new_with_bs(v, perm, BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(v);
    uint8_t sector[512];
    blk_pread(blk, 0, sizeof(sector), sector, {});
    if (rw) {
        BdrvCheckResult res = {};
        bdrv_check(blk_bs(blk), &res, BDRV_FIX_ERRORS);
        uint8_t out[512];
        memset(out, 0xa5, sizeof(out));
        if (blk_getlength(blk) >= (int64_t)(MiB + sizeof(out)) &&
            blk_pwrite(blk, MiB, sizeof(out), out, {}) == 0 &&
            blk_pread(blk, MiB, sizeof(sector), sector, {}) == 0 && stored(blk_bs(blk)) &&
            memcmp(sector, out, sizeof(out)) != 0) {
            fail("a written sector read back different");
        }
    }
    blk_unref(blk);
    settle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yova_init_main_loop(&error_abort);
    bdrv_init();
    fmt = test_block_driver_new(TEST_DRIVER_FORMAT, "fz-vhdx-state");
    fmt->drv.instance_size = sizeof(BDRVVHDXState);
    mem = test_block_driver_new(TEST_DRIVER_PROTOCOL, "fz-vhdx-file");
    test_block_driver_fill_io(mem, TEST_IO_PART);
    for (const char *slot : {"bdrv_co_flush_to_disk", "bdrv_co_truncate"}) {
        test_block_driver_fill(mem, slot);
    }
    mem->drv.bdrv_co_pwritev_part = capped_pwritev;
    mem->drv.bdrv_co_pwrite_zeroes = counted_zeroes;
    g_random_set_seed(0x5648);
    base = build_base();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    std::vector<uint8_t> img = image_of(input, size);

    writes_seen = false;
    int ro_ret;
    parse(img, 0, &ro_ret);
    if (writes_seen) {
        fail("a read-only parse wrote to the file");
    }
    if (ro_ret != 0 && ro_ret != -EPERM && ro_ret != -EINVAL && ro_ret != -ENOMEM) {
        fail("a read-only log parse failed with an unexpected error");
    }

    int rw_ret;
    parse(img, BDRV_O_RDWR, &rw_ret);
    if (ro_ret == -EPERM && rw_ret == -EPERM) {
        fail("a read-write parse refused to replay");
    }

    writes_seen = false;
    open_through_driver(img, 0);
    if (writes_seen) {
        fail("a read-only open through the driver wrote to the file");
    }
    open_through_driver(img, BDRV_O_RDWR | VHDX_OPEN_FOR_CHECK);
    if (!YTAILQ_EMPTY(&all_bdrv_states)) {
        fail("a node was left behind");
    }
    test_block_calls_clear();
    return 0;
}
