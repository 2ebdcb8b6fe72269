/*
 * libFuzzer target for the "raw" format driver over an in-memory node of
 * the test block driver, with every registered format driver on the list
 * (later formats join through the registry, not through this file).
 *
 * Each input is used twice:
 *   - as an image (zero-padded to whole sectors): opened read-only as
 *     "raw" with a window starting at a sector the first byte chooses (a
 *     node's length counts whole sectors), every byte read back must be
 *     the image's at the window's offset;
 *   - as a first sector written to a probed raw node over an empty image:
 *     the write is either refused with -EPERM, and then the image keeps its
 *     zeroes, or it is written as given; it is refused exactly when a probe
 *     of the sector picks another driver than raw.
 * After every input no node may be left. Any broken rule aborts.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "block/formats/raw-format.h"
#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/ydict.h"

namespace {

constexpr size_t SECTOR = 512;

TestBlockDriver *mem;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "raw-fuzz: %s\n", what);
    abort();
}

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

/* A raw node over a new in-memory node holding data; probed when driver is null. */
BlockDriverState *open_over(const std::vector<uint8_t> &data, const char *driver, int flags,
                            uint64_t offset)
{
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        mem->data = data;
    }
    BlockDriverState *file = test_node_new_sized(mem, "fz-mem", (int64_t)data.size());
    YDict *options = ydict_new();
    ydict_put_str(options, "file", "fz-mem");
    if (driver) {
        ydict_put_str(options, "driver", driver);
        ydict_put_int(options, RAW_OPT_OFFSET, (int64_t)offset);
    }
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, flags, &error_abort);
    bdrv_unref(file);
    return bs;
}

void read_back(const std::vector<uint8_t> &image, uint64_t offset)
{
    BlockDriverState *bs = open_over(image, "raw", 0, offset);
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(bs);
    size_t length = image.size() - offset;
    if (blk_getlength(blk) != (int64_t)length) {
        fail("the window has the wrong length");
    }
    std::vector<uint8_t> buf(length);
    if (blk_pread(blk, 0, length, buf.data(), {}) < 0 ||
        memcmp(buf.data(), image.data() + offset, length) != 0) {
        fail("a read through the window differs from the image");
    }
    blk_unref(blk);
}

void write_first_sector(const std::vector<uint8_t> &sector)
{
    std::vector<uint8_t> image(2 * SECTOR, 0);
    /* Opened read-only so that no warning is printed, then made writable. */
    BlockDriverState *bs = open_over(image, nullptr, 0, 0);
    if (bs->drv != &bdrv_raw || !bs->probed) {
        fail("an empty image did not probe as raw");
    }
    if (bdrv_reopen_set_read_only(bs, false, &error_abort) < 0) {
        fail("reopening read-write failed");
    }
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(bs);

    int ret = blk_pwrite(blk, 0, SECTOR, sector.data(), {});
    bool ours = bdrv_probe_all(sector.data(), SECTOR, nullptr) == &bdrv_raw;
    std::vector<uint8_t> now;
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        now = mem->data;
    }
    now.resize(SECTOR);
    if (ret == -EPERM) {
        if (ours || now != std::vector<uint8_t>(SECTOR, 0)) {
            fail("a refused first sector was ours or changed the image");
        }
    } else if (ret != 0 || !ours || now != sector) {
        fail("a first sector was not refused and not written as given");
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    /* Node lengths are whole sectors. */
    std::vector<uint8_t> image(data, data + size);
    image.resize((size + SECTOR - 1) / SECTOR * SECTOR, 0);
    read_back(image, data[0] % (image.size() / SECTOR) * SECTOR);

    std::vector<uint8_t> sector(SECTOR, 0);
    memcpy(sector.data(), data, size < SECTOR ? size : SECTOR);
    write_first_sector(sector);

    settle();
    test_block_calls_clear(); /* the slot log would grow with every input */
    if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
        fail("a node was left behind");
    }
    return 0;
}
