/*
 * Commit (see block/commit.h): the "commit_top" filter and offline commit.
 *
 * Offline commit writes into the backing node through a backend of its
 * own while the node above keeps its backing edge; the filter it puts on
 * that edge passes reads down and shares every permission, so the edge no
 * longer stands in the way of the writes. On every way out the node gets
 * its old backing node back and the filter goes.
 *
 * Order on disk: the copied data are flushed to the backing node before
 * the node is emptied. Emptying first would lose the data in both images
 * if the host crashed after the emptied node reached the disk and before
 * the copies did.
 */
#include "block/commit.h"

#include <errno.h>

#include "block/block-backend.h"
#include "block/co-wrappers.h"
#include "block/commit-messages.h"
#include "block/graph-lock.h"
#include "block/io.h"
#include "block/reopen.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/string-utils.h"

/* Offline commit copies at most this much per step. */
static constexpr int64_t COMMIT_OFFLINE_STEP = 1048576;

/* ---- The "commit_top" filter ---- */

static int bdrv_commit_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, flags);
}

/* The filter is invisible in names: it shows the node it filters. */
static void bdrv_commit_top_refresh_filename(BlockDriverState *bs)
{
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->backing->bs->filename);
}

/* Whoever writes below holds the permissions; the filter itself needs none. */
static void bdrv_commit_top_child_perm(BlockDriverState *, BdrvChild *, BdrvChildRole,
                                       BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                       uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_MASK_ALL;
}

/* Not registered: commit creates its nodes directly. */
static BlockDriver bdrv_commit_top = {
    .format_name = COMMIT_TOP_FORMAT_NAME,
    .is_filter = true,
    .filtered_child_is_backing = true,
    .bdrv_refresh_filename = bdrv_commit_top_refresh_filename,
    .bdrv_child_perm = bdrv_commit_top_child_perm,
    .bdrv_co_preadv = bdrv_commit_top_preadv,
};

/* ---- Offline commit ---- */

/* What an offline commit holds; the destructor gives it all back. */
struct CommitOffline {
    BlockDriverState *bs = nullptr;
    BlockDriverState *backing_file_bs = nullptr; /* referenced */
    BlockDriverState *commit_top_bs = nullptr;
    BlockBackend *source_backend = nullptr;
    BlockBackend *backing_backend = nullptr;
    bool backing_made_writable = false;
    void *buf = nullptr;

    ~CommitOffline()
    {
        yova_vfree(buf);
        blk_unref(backing_backend);
        if (bdrv_cow_bs(bs) != backing_file_bs) {
            bdrv_graph_wrlock_drained();
            bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
            bdrv_graph_wrunlock();
        }
        bdrv_unref(commit_top_bs);
        blk_unref(source_backend);
        if (backing_made_writable) {
            bdrv_reopen_set_read_only(backing_file_bs, true, nullptr);
        }
        bdrv_unref(backing_file_bs);
    }
};

/* Puts a fresh "commit_top" filter between c->bs and its backing node: 0 or a negative errno. */
static int commit_offline_insert_filter(CommitOffline *c)
{
    Error *local_err = nullptr;

    /* Opening the driver-less filter can only fail for want of resources. */
    c->commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_RDWR, &local_err);
    if (!c->commit_top_bs) {
        error_report_err(local_err);
        return -EIO;
    }
    c->commit_top_bs->total_sectors = c->bs->total_sectors;

    bdrv_graph_wrlock_drained();
    int ret = bdrv_set_backing_hd(c->commit_top_bs, c->backing_file_bs, &local_err);
    if (ret == 0) {
        ret = bdrv_set_backing_hd(c->bs, c->commit_top_bs, &local_err);
    }
    bdrv_graph_wrunlock();
    if (ret < 0) {
        error_report_err(local_err);
    }
    return ret;
}

/* Copies what c->bs allocates itself in [0, length) into the backing backend. */
static int commit_offline_copy(CommitOffline *c, int64_t length)
{
    for (int64_t offset = 0; offset < length;) {
        int64_t n;
        int ret =
            bdrv_is_allocated(c->bs, offset, MIN(COMMIT_OFFLINE_STEP, length - offset), &n);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            ret = blk_pread(c->source_backend, offset, n, c->buf, BdrvRequestFlags(0));
            if (ret < 0) {
                return ret;
            }
            ret = blk_pwrite(c->backing_backend, offset, n, c->buf, BdrvRequestFlags(0));
            if (ret < 0) {
                return ret;
            }
        }
        offset += n;
    }
    return 0;
}

int bdrv_commit(BlockDriverState *bs)
{
    Error *local_err = nullptr;

    GLOBAL_STATE_CODE();
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BlockDriverState *backing_file_bs = bdrv_cow_bs(bs);
    if (!backing_file_bs) {
        return -ENOTSUP;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(backing_file_bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        return -EBUSY;
    }

    CommitOffline c;
    c.bs = bs;
    c.backing_file_bs = backing_file_bs;
    bdrv_ref(backing_file_bs);
    if (bdrv_is_read_only(backing_file_bs)) {
        if (bdrv_reopen_set_read_only(backing_file_bs, false, nullptr)) {
            return -EACCES;
        }
        c.backing_made_writable = true;
    }

    AioContext *ctx = bdrv_get_aio_context(bs);
    c.source_backend =
        blk_new(ctx, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED, BLK_PERM_MASK_ALL);
    c.backing_backend = blk_new(ctx, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_MASK_ALL);
    int ret = blk_insert_bs(c.source_backend, bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    ret = commit_offline_insert_filter(&c);
    if (ret < 0) {
        return ret;
    }
    ret = blk_insert_bs(c.backing_backend, backing_file_bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }

    int64_t length = blk_getlength(c.source_backend);
    if (length < 0) {
        return length;
    }
    int64_t backing_length = blk_getlength(c.backing_backend);
    if (backing_length < 0) {
        return backing_length;
    }
    if (length > backing_length) {
        ret = blk_truncate(c.backing_backend, length, false, PREALLOC_MODE_OFF,
                           BdrvRequestFlags(0), &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    c.buf = blk_try_blockalign(c.source_backend, COMMIT_OFFLINE_STEP);
    if (!c.buf) {
        return -ENOMEM;
    }
    ret = commit_offline_copy(&c, length);
    if (ret < 0) {
        return ret;
    }

    /* The copies are on the disk before the node lets go of its own. */
    ret = blk_flush(c.backing_backend);
    if (ret < 0) {
        return ret;
    }
    ret = blk_make_empty(c.source_backend, nullptr);
    if (ret < 0 && ret != -ENOTSUP) {
        return ret;
    }
    return blk_flush(c.source_backend);
}
