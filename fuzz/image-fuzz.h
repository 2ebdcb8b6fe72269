/*
 * What the image-format fuzz targets share: an in-memory node of the test
 * block driver ("fz-mem") holding each input, the format node opened over
 * it, a read of the first bytes with the check on a read-only open, one
 * 4 KiB write that must read back on a read-write open, and the rule that
 * no node is left after an input.
 */
#ifndef FUZZ_IMAGE_FUZZ_H
#define FUZZ_IMAGE_FUZZ_H

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "yobject/ydict.h"

constexpr int64_t IMAGE_FUZZ_SECTOR = 512;

/*
 * The length an in-memory node may reach: writes and truncations past it
 * fail with -ENOSPC, as on a full disk. Without it an input could make a
 * file grow to wherever a broken table points, and the node's memory with
 * it. A target sets the limit before it caps its drivers.
 */
inline int64_t image_fuzz_file_cap = 16 * 1024 * 1024;
inline int (*image_fuzz_pwritev_part)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *,
                                      size_t, BdrvRequestFlags);
inline int (*image_fuzz_truncate)(BlockDriverState *, int64_t, bool, PreallocMode,
                                  BdrvRequestFlags, Error **);

inline int image_fuzz_capped_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          YOVAIOVector *yiov, size_t yiov_offset,
                                          BdrvRequestFlags flags)
{
    if (offset > image_fuzz_file_cap - bytes) {
        return -ENOSPC;
    }
    return image_fuzz_pwritev_part(bs, offset, bytes, yiov, yiov_offset, flags);
}

inline int image_fuzz_capped_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                      PreallocMode prealloc, BdrvRequestFlags flags,
                                      Error **errp)
{
    if (offset > image_fuzz_file_cap) {
        error_setg_errno(errp, ENOSPC, "The in-memory image cannot grow to %" PRId64 " bytes",
                         offset);
        return -ENOSPC;
    }
    return image_fuzz_truncate(bs, offset, exact, prealloc, flags, errp);
}

/* The in-memory driver t with its writes and truncations (when it has them) capped. */
inline void image_fuzz_cap_driver(TestBlockDriver *t)
{
    image_fuzz_pwritev_part = t->drv.bdrv_co_pwritev_part;
    t->drv.bdrv_co_pwritev_part = image_fuzz_capped_pwritev_part;
    if (t->drv.bdrv_co_truncate) {
        image_fuzz_truncate = t->drv.bdrv_co_truncate;
        t->drv.bdrv_co_truncate = image_fuzz_capped_truncate;
    }
}

/* One target's format and the extra options its node opens with. */
struct ImageFuzz {
    const char *program;
    const char *driver;
    std::vector<std::pair<const char *, const char *>> options;
    /* How far into the disk the test write may start. */
    int64_t write_window = INT64_MAX;
    TestBlockDriver *mem = nullptr;

    [[noreturn]] void fail(const char *what) const
    {
        fprintf(stderr, "%s: %s\n", program, what);
        abort();
    }

    /* The main loop, the drivers and the in-memory node's driver with the given extra slots. */
    void init(std::initializer_list<const char *> slots = {})
    {
        yova_init_main_loop(&error_abort);
        bdrv_init();
        mem = test_block_driver_new(TEST_DRIVER_PROTOCOL, "fz-mem");
        test_block_driver_fill_io(mem, TEST_IO_PART);
        for (const char *slot : slots) {
            test_block_driver_fill(mem, slot);
        }
    }

    /* A format node over a new in-memory node holding image, or null when the open fails. */
    BlockDriverState *open_over(const std::vector<uint8_t> &image, int flags) const
    {
        {
            std::lock_guard<std::mutex> lock(mem->data_lock);
            mem->data = image;
        }
        BlockDriverState *file = test_node_new_sized(mem, "fz-mem", (int64_t)image.size());
        YDict *opts = ydict_new();
        ydict_put_str(opts, "file", "fz-mem");
        ydict_put_str(opts, "driver", driver);
        for (const auto &[name, value] : options) {
            ydict_put_str(opts, name, value);
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, opts, flags, &err);
        error_free(err);
        bdrv_unref(file);
        return bs;
    }

    /* Opened read-only: the first bytes of the disk read and the check must run. */
    void read_and_check(const std::vector<uint8_t> &image) const
    {
        BlockDriverState *bs = open_over(image, 0);
        if (!bs) {
            return;
        }
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
        int64_t len = blk_getlength(blk);
        std::vector<uint8_t> buf(64 * 1024);
        blk_pread(blk, 0, len < (int64_t)buf.size() ? len : (int64_t)buf.size(), buf.data(),
                  {});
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

    /*
     * Opened read-write: one 4 KiB write within the window, at an offset
     * where chooses, must read back when it succeeded.
     */
    void write_one_block(const std::vector<uint8_t> &image, uint8_t where) const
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
            int64_t window = len - 4095 < write_window ? len - 4095 : write_window;
            int64_t offset =
                (int64_t)where * 4096 % window / IMAGE_FUZZ_SECTOR * IMAGE_FUZZ_SECTOR;
            std::vector<uint8_t> data(4096, where ^ 0x5a), back(4096);
            if (blk_pwrite(blk, offset, 4096, data.data(), {}) == 0 &&
                (blk_pread(blk, offset, 4096, back.data(), {}) != 0 || back != data)) {
                fail("a written block does not read back");
            }
        }
        blk_unref(blk);
    }

    /* After an input: what is scheduled has run, and no node is left. */
    void finish() const
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        test_block_calls_clear(); /* the slot log would grow with every input */
        if (!YTAILQ_EMPTY(&all_bdrv_states) || !YTAILQ_EMPTY(&graph_bdrv_states)) {
            fail("a node was left behind");
        }
    }
};

#endif
