/*
 * libFuzzer target for the "vpc" format driver over an in-memory node of
 * the test block driver: footers, dynamic-disk headers and allocation
 * tables from arbitrary bytes.
 *
 * The input's first byte chooses the layout, the next 512 bytes are the
 * footer (its cookie set and its checksum recomputed, so that the fuzzer
 * gets past the checksum test), the rest follows:
 *   - even first byte, a dynamic disk: the footer at 0, the rest from 512
 *     on (where a dynamic header usually sits, then its table), the footer
 *     again at the end;
 *   - odd first byte, a fixed disk: the rest as data, the footer at the end.
 * When the image opens, its length must be within the format's limit, a
 * read at the start and one at the end must succeed, block status must
 * answer within the request, and (for fixed disks and dynamic ones with
 * blocks of at most 64 KiB, so that the in-memory file stays small) a
 * sector written at the start must read back. After every input no node
 * may be left. Any broken rule aborts.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "block/formats/vpc.h"
#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/ydict.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t FOOTER = 512;

TestBlockDriver *mem;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "vpc-fuzz: %s\n", what);
    abort();
}

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

/* The footer of the input with the cookie in place and the checksum right. */
std::vector<uint8_t> footer_of(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> footer(FOOTER, 0);
    memcpy(footer.data(), data, size < FOOTER ? size : FOOTER);
    memcpy(footer.data(), "conectix", 8);
    memset(footer.data() + 64, 0, 4);
    uint32_t sum = 0;
    for (uint8_t b : footer) {
        sum += b;
    }
    sum = ~sum;
    for (int i = 0; i < 4; i++) {
        footer[64 + i] = (uint8_t)(sum >> (24 - 8 * i));
    }
    return footer;
}

std::vector<uint8_t> image_of(const uint8_t *data, size_t size)
{
    bool fixed = data[0] & 1;
    data++;
    size--;
    std::vector<uint8_t> footer = footer_of(data, size);
    size_t rest = size > FOOTER ? size - FOOTER : 0;
    std::vector<uint8_t> image;
    if (!fixed) {
        image = footer;
    }
    image.insert(image.end(), data + size - rest, data + size);
    image.resize((image.size() + SECTOR - 1) / SECTOR * SECTOR, 0);
    image.insert(image.end(), footer.begin(), footer.end());
    return image;
}

void check_open_image(BlockBackend *blk)
{
    int64_t len = blk_getlength(blk);
    if (len < 0 || (uint64_t)len > VPC_MAX_SECTORS * SECTOR) {
        fail("the disk's length is out of the format's range");
    }
    if (len == 0) {
        return;
    }
    std::vector<uint8_t> buf(4096);
    int64_t n = len < 4096 ? len : 4096;
    if (blk_pread(blk, 0, n, buf.data(), {}) < 0 ||
        blk_pread(blk, len - n, n, buf.data(), {}) < 0) {
        fail("a read of the disk failed");
    }
    BlockDriverState *bs = blk_bs(blk);
    BlockDriverInfo bdi = {};
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        if (bdrv_block_status(bs, 0, len, &pnum, &map, &file) < 0 || pnum <= 0 || pnum > len) {
            fail("block status answered outside the request");
        }
        if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size < 0) {
            fail("the driver information failed");
        }
    }
    if (bdi.cluster_size > 65536 || n < (int64_t)SECTOR) {
        return;
    }
    std::vector<uint8_t> sector(SECTOR, 0xa5), back(SECTOR);
    if (blk_pwrite(blk, 0, SECTOR, sector.data(), {}) < 0) {
        fail("a sector write failed");
    }
    /* The in-memory file grew by the write; its length follows. */
    size_t grown;
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        grown = mem->data.size();
    }
    test_node_set_size(bs->file->bs, (int64_t)((grown + SECTOR - 1) / SECTOR * SECTOR));
    if (blk_pread(blk, 0, SECTOR, back.data(), {}) < 0 || back != sector) {
        fail("a written sector did not read back");
    }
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
    std::vector<uint8_t> image = image_of(data, size);
    {
        std::lock_guard<std::mutex> lock(mem->data_lock);
        mem->data = image;
    }
    BlockDriverState *file = test_node_new_sized(mem, "fz-mem", (int64_t)image.size());
    file->bl.variable_length = true; /* so that the length follows the file's growth */
    YDict *options = ydict_new();
    ydict_put_str(options, "file", "fz-mem");
    ydict_put_str(options, "driver", "vpc");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &err);
    bdrv_unref(file);
    if (bs) {
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                            BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs);
        check_open_image(blk);
        blk_unref(blk);
    } else if (!err) {
        fail("a failed open set no error");
    }
    error_free(err);

    settle();
    test_block_calls_clear(); /* the slot log would grow with every input */
    if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
        fail("a node was left behind");
    }
    return 0;
}
