/*
 * libFuzzer target for the "parallels" format driver over an in-memory
 * node of the test block driver. Each input is an image (zero-padded to
 * whole sectors; its cluster is cut to at most 64 KiB and its BAT to 4096
 * entries so that nothing grows large); when the header names a format
 * extension cluster inside the image, its checksum is recomputed so that
 * the features behind it are reached:
 *   - opened read-only, the extension's bitmaps load, the first bytes of
 *     the disk are read and the check runs (its report goes to standard
 *     error);
 *   - opened read-write on a copy (open repairs what it finds), one 4 KiB
 *     write at an offset the input chooses must read back as written when
 *     the write succeeded, and the node closes.
 * Opens may fail; after every input no node may be left. Any broken rule
 * aborts.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "block-internal.h"
#include "block.h"
#include "block/block-backend.h"
#include "block/co-wrappers.h"
#include "block/graph-lock.h"
#include "block/parallels.h"
#include "crypto/hash.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/ydict.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t TRACKS_FIELD = 28;
constexpr size_t BAT_FIELD = 32;
constexpr size_t EXT_FIELD = 56;
constexpr uint32_t TRACKS_CAP = 128;
constexpr uint32_t BAT_CAP = 4096;

TestBlockDriver *mem;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "parallels-fuzz: %s\n", what);
    abort();
}

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

uint32_t get32(const std::vector<uint8_t> &image, size_t at)
{
    uint32_t v;
    memcpy(&v, &image[at], sizeof(v));
    return GUINT32_FROM_LE(v);
}

void put32(std::vector<uint8_t> &image, size_t at, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(&image[at], &v, sizeof(v));
}

/* Caps the header's sizes and makes an extension cluster inside the image pass its checksum. */
void shape(std::vector<uint8_t> &image)
{
    uint32_t tracks = get32(image, TRACKS_FIELD);
    if (tracks > TRACKS_CAP) {
        put32(image, TRACKS_FIELD, tracks % TRACKS_CAP);
    }
    put32(image, BAT_FIELD, get32(image, BAT_FIELD) % BAT_CAP);

    uint64_t ext;
    memcpy(&ext, &image[EXT_FIELD], sizeof(ext));
    ext = GUINT64_FROM_LE(ext);
    uint64_t cluster = (uint64_t)get32(image, TRACKS_FIELD) * SECTOR;
    if (ext == 0 || cluster < 24 || ext >= image.size() / SECTOR ||
        ext * SECTOR + cluster > image.size()) {
        return;
    }
    uint8_t *at = &image[ext * SECTOR];
    uint8_t *digest = nullptr;
    size_t len = 0;
    if (ycrypto_hash_bytes(YCRYPTO_HASH_ALGO_MD5, at + 24, cluster - 24, &digest, &len,
                           &error_abort) == 0 &&
        len == 16) {
        memcpy(at + 8, digest, 16);
    }
    g_free(digest);
}

/* A parallels node over a new in-memory node holding image, or null when the open fails. */
BlockDriverState *open_over(const std::vector<uint8_t> &image, int flags)
{
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        mem->data = image;
    }
    BlockDriverState *file = test_node_new_sized(mem, "fz-mem", (int64_t)image.size());
    YDict *options = ydict_new();
    ydict_put_str(options, "file", "fz-mem");
    ydict_put_str(options, "driver", "parallels");
    ydict_put_str(options, "prealloc-size", "0");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, flags, &err);
    error_free(err);
    bdrv_unref(file);
    return bs;
}

void read_and_check(const std::vector<uint8_t> &image)
{
    BlockDriverState *bs = open_over(image, 0);
    if (!bs) {
        return;
    }
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    int64_t len = blk_getlength(blk);
    std::vector<uint8_t> buf(64 * 1024);
    blk_pread(blk, 0, len < (int64_t)buf.size() ? len : (int64_t)buf.size(), buf.data(), {});
    BdrvCheckResult res = {};
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        if (bdrv_check(bs, &res, BdrvCheckMode(0)) != 0) {
            fail("the check failed");
        }
    }
    bdrv_unref(bs);
    blk_unref(blk);
}

void write_one_block(const std::vector<uint8_t> &image, uint8_t where)
{
    BlockDriverState *bs = open_over(image, BDRV_O_RDWR);
    if (!bs) {
        return;
    }
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(bs);
    int64_t len = blk_getlength(blk);
    if (len >= 4096) {
        int64_t window = len - 4095 < (1 << 20) ? len - 4095 : (1 << 20);
        int64_t offset = (int64_t)where * 4096 % window / SECTOR * SECTOR;
        std::vector<uint8_t> data(4096, where ^ 0x5a), back(4096);
        if (blk_pwrite(blk, offset, 4096, data.data(), {}) == 0 &&
            (blk_pread(blk, offset, 4096, back.data(), {}) != 0 || back != data)) {
            fail("a written block does not read back");
        }
    }
    blk_unref(blk);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yova_init_main_loop(&error_abort);
    bdrv_init();
    mem = test_block_driver_new(TEST_DRIVER_PROTOCOL, "fz-mem");
    test_block_driver_fill_io(mem, TEST_IO_PART);
    for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_co_truncate", "bdrv_co_pdiscard",
                             "bdrv_co_flush_to_disk"}) {
        test_block_driver_fill(mem, slot);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 64 || size > 64 * 1024) {
        return 0;
    }
    std::vector<uint8_t> image(data, data + size);
    image.resize((size + SECTOR - 1) / SECTOR * SECTOR, 0);
    shape(image);

    read_and_check(image);
    write_one_block(image, data[size - 1]);

    settle();
    test_block_calls_clear(); /* the slot log would grow with every input */
    if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
        fail("a node was left behind");
    }
    return 0;
}
