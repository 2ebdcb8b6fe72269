/*
 * libFuzzer target for the "vmdk" format driver over in-memory nodes of
 * the test block driver. The first byte of an input chooses what the rest
 * is:
 *   0  the top file itself: a hosted sparse ("KDMV"), ESX sparse ("COWD")
 *      or descriptor text;
 *   1  an seSparse extent named by a fixed descriptor;
 *   2  a sparse extent (either magic) named by a fixed descriptor.
 * Extent names resolve against the top node's directory "fz-ext:", so
 * every extent a descriptor names is an in-memory node holding the same
 * bytes. The node is opened read-only and a few grains are read: the
 * first, one 64 KiB further, the middle and the last 4 KiB. Then a copy
 * is opened read-write: 4 KiB are written at the start (a grain may be
 * allocated and the tables updated) and must read back, and the check
 * runs over the written image when it has at most 64 MiB. Directory and
 * grain sizes are capped (vmdk_alloc_limits), and so are the in-memory
 * files (writes and truncations past 16 MiB fail), so that one input
 * cannot ask for gigabytes. Opens, reads, writes and the check may fail; after every
 * input no node may be left. Any broken rule aborts.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "block/formats/vmdk.h"
#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "fuzz/image-fuzz.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/ydict.h"

namespace {

TestBlockDriver *top;
TestBlockDriver *ext;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "vmdk-fuzz: %s\n", what);
    abort();
}

void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

void set_data(TestBlockDriver *t, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(t->data_lock);
    t->data = bytes;
    t->length = (int64_t)bytes.size();
}

const char DESC_HEAD[] = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n";

void open_and_read(const std::vector<uint8_t> &image)
{
    BlockDriverState *file = test_node_new_sized(top, "fz-top", (int64_t)image.size());
    YDict *options = ydict_new();
    ydict_put_str(options, "file", "fz-top");
    ydict_put_str(options, "driver", "vmdk");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, 0, &err);
    error_free(err);
    bdrv_unref(file);
    if (!bs) {
        return;
    }
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(bs);
    int64_t len = blk_getlength(blk);
    if (len < 0) {
        fail("an opened node has no length");
    }
    std::vector<uint8_t> buf(4096);
    for (int64_t offset : {(int64_t)0, (int64_t)65536, len / 2 / 512 * 512, len - 4096}) {
        if (offset >= 0 && offset + 4096 <= len) {
            blk_pread(blk, offset, 4096, buf.data(), {});
        }
    }
    blk_unref(blk);
}

void write_and_check(const std::vector<uint8_t> &image, uint8_t fill)
{
    BlockDriverState *file = test_node_new_sized(top, "fz-top", (int64_t)image.size());
    YDict *options = ydict_new();
    ydict_put_str(options, "file", "fz-top");
    ydict_put_str(options, "driver", "vmdk");
    Error *err = nullptr;
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY, &err);
    error_free(err);
    bdrv_unref(file);
    if (!bs) {
        return;
    }
    if (bdrv_is_read_only(bs)) {
        bdrv_unref(bs);
        return;
    }
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(bs);
    int64_t len = blk_getlength(blk);
    std::vector<uint8_t> data(4096, fill), back(4096);
    if (len >= 4096 && blk_pwrite(blk, 0, 4096, data.data(), {}) == 0 &&
        (blk_pread(blk, 0, 4096, back.data(), {}) != 0 || back != data)) {
        fail("a written grain does not read back");
    }
    if (len <= 64 * 1024 * 1024) {
        BdrvCheckResult res = {};
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        bdrv_check(blk_bs(blk), &res, BdrvCheckMode(0));
    }
    blk_unref(blk);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    yova_init_main_loop(&error_abort);
    bdrv_init();
    vmdk_alloc_limits = {1 << 20, 1 << 20};
    top = test_block_driver_new(TEST_DRIVER_PROTOCOL, "fz-top");
    test_block_driver_fill_io(top, TEST_IO_PART);
    test_block_driver_fill(top, "bdrv_dirname");
    top->dirname = "fz-ext:";
    ext = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fz-ext");
    test_block_driver_set_names(ext, "fz-ext", "fz-ext");
    test_block_driver_fill_io(ext, TEST_IO_PART);
    /* A table entry may name any sector below 2^32: the files stay below 16 MiB. */
    image_fuzz_file_cap = 16 * 1024 * 1024;
    image_fuzz_cap_driver(top);
    image_fuzz_cap_driver(ext);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 256 * 1024) {
        return 0;
    }
    std::vector<uint8_t> rest(data + 1, data + size);
    std::vector<uint8_t> image = rest;
    switch (data[0] % 3) {
    case 1:
        image.assign(DESC_HEAD, DESC_HEAD + strlen(DESC_HEAD));
        for (char c : std::string("createType=\"seSparse\"\nRW 65536 SESPARSE \"x\"\n")) {
            image.push_back((uint8_t)c);
        }
        break;
    case 2:
        image.assign(DESC_HEAD, DESC_HEAD + strlen(DESC_HEAD));
        for (char c : std::string("createType=\"vmfsSparse\"\nRW 65536 VMFSSPARSE \"x\"\n")) {
            image.push_back((uint8_t)c);
        }
        break;
    default:
        break;
    }
    set_data(top, image);
    set_data(ext, rest);
    open_and_read(image);
    /* The write changes the in-memory files: the next input sets them anew. */
    write_and_check(image, data[size - 1]);

    settle();
    test_block_calls_clear(); /* the slot log would grow with every input */
    if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
        fail("a node was left behind");
    }
    return 0;
}
