/*
 * libFuzzer target for the "vdi" format driver over an in-memory node of
 * the test block driver. Each input is an image (zero-padded to whole
 * sectors; its block count is cut below 4096 so that the block map stays
 * small):
 *   - opened read-only, the first bytes of the disk are read and the check
 *     runs (its report goes to standard error);
 *   - opened read-write on a copy, one 4 KiB write at an offset the input
 *     chooses must read back as written when the write succeeded.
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
#include "block/vdi.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/ydict.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t BLOCKS_FIELD = 384;
constexpr uint32_t BLOCKS_CAP = 4096;

TestBlockDriver *mem;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "vdi-fuzz: %s\n", what);
    abort();
}

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

/* A vdi node over a new in-memory node holding image, or null when the open fails. */
BlockDriverState *open_over(const std::vector<uint8_t> &image, int flags)
{
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        mem->data = image;
    }
    BlockDriverState *file = test_node_new_sized(mem, "fz-mem", (int64_t)image.size());
    YDict *options = ydict_new();
    ydict_put_str(options, "file", "fz-mem");
    ydict_put_str(options, "driver", "vdi");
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
        int64_t offset = (int64_t)where * 4096 % (len - 4095) / SECTOR * SECTOR;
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024) {
        return 0;
    }
    std::vector<uint8_t> image(data, data + size);
    image.resize((size + SECTOR - 1) / SECTOR * SECTOR, 0);
    uint32_t blocks;
    memcpy(&blocks, &image[BLOCKS_FIELD], sizeof(blocks));
    blocks %= BLOCKS_CAP;
    memcpy(&image[BLOCKS_FIELD], &blocks, sizeof(blocks));

    read_and_check(image);
    write_one_block(image, data[size - 1]);

    settle();
    test_block_calls_clear(); /* the slot log would grow with every input */
    if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
        fail("a node was left behind");
    }
    return 0;
}
