/*
 * Rewriting a qcow2 image's refcount structure as a whole: changing the
 * width of its counts (amend), and after a shrink, dropping refcount
 * blocks that count nothing any more and finding the last cluster in use.
 *
 * Width change ordering: the new blocks and table are allocated inside
 * the old structure (so the old counts include them), written, and only
 * then does the header switch to them; the old blocks and table are freed
 * after the switch, through the new structure. Allocation passes repeat
 * until one allocates nothing, because each pass changes the counts the
 * next one reads. A failure before the header write frees the new
 * clusters and leaves the old structure in force.
 *
 * Callers (amend, resize) hold the image lock or run with the node
 * drained; the refcount block cache is shared with qcow2-refcount.cc.
 */
#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "util/bufferiszero.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"

/* The new table being built, and where the walk is in it. */
struct Qcow2NewReftable {
    uint64_t *table;
    uint64_t size;  /* entries */
    uint64_t index; /* of the new block being filled */
};

/* Called for every completed new block; sets *allocated when it allocated a cluster. */
typedef int RefblockOperation(BlockDriverState *bs, Qcow2NewReftable *nt, void *refblock,
                              bool refblock_empty, bool *allocated, Error **errp);

static int alloc_refblock(BlockDriverState *bs, Qcow2NewReftable *nt, void *refblock,
                          bool refblock_empty, bool *allocated, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    (void)refblock;

    if (refblock_empty) {
        return 0;
    }
    if (nt->index >= nt->size) {
        uint64_t new_size =
            ROUND_UP(nt->index + 1, (uint64_t)s->cluster_size / REFTABLE_ENTRY_SIZE);
        if (new_size > QCOW2_MAX_REFTABLE_ENTRIES) {
            error_setg(errp, QCOW2_MSG_WIDTH_TABLE_TOO_BIG);
            return -ENOTSUP;
        }
        uint64_t *grown = (uint64_t *)g_try_realloc(nt->table, new_size * REFTABLE_ENTRY_SIZE);
        if (!grown) {
            error_setg(errp, QCOW2_MSG_WIDTH_TABLE_REALLOC);
            return -ENOMEM;
        }
        memset(grown + nt->size, 0, (new_size - nt->size) * REFTABLE_ENTRY_SIZE);
        nt->table = grown;
        nt->size = new_size;
    }
    if (!nt->table[nt->index]) {
        int64_t offset = qcow2_alloc_clusters(bs, s->cluster_size);
        if (offset < 0) {
            error_setg_errno(errp, -offset, QCOW2_MSG_WIDTH_ALLOC_REFBLOCK);
            return (int)offset;
        }
        nt->table[nt->index] = offset;
        *allocated = true;
    }
    return 0;
}

static int flush_refblock(BlockDriverState *bs, Qcow2NewReftable *nt, void *refblock,
                          bool refblock_empty, bool *allocated, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    (void)allocated;

    if (nt->index < nt->size && nt->table[nt->index]) {
        uint64_t offset = nt->table[nt->index];
        int ret = qcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size, false);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_OVERLAP);
            return ret;
        }
        ret = bdrv_pwrite(bs->file, offset, s->cluster_size, refblock, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_WRITE_REFBLOCK);
            return ret;
        }
    } else {
        assert(refblock_empty);
    }
    return 0;
}

/* What a walk feeds the old counts into. */
struct Qcow2WidthWalk {
    Qcow2NewReftable *nt;
    void *block;               /* the new block buffer, or null when only positions matter */
    int block_size;            /* counts per new block */
    int bits;                  /* new width */
    Qcow2SetRefcountFunc *set; /* null with a null block */
    RefblockOperation *operation;
    bool *allocated;
    int fill;   /* counts in the new block so far */
    bool empty; /* all of them 0 */
};

/* Puts one old count into the new block, completing the block first when it is full. */
static int walk_feed(BlockDriverState *bs, Qcow2WidthWalk *w, uint64_t refcount, Error **errp)
{
    if (w->fill >= w->block_size) {
        int ret = w->operation(bs, w->nt, w->block, w->empty, w->allocated, errp);
        if (ret < 0) {
            return ret;
        }
        w->nt->index++;
        w->fill = 0;
        w->empty = true;
    }
    if (w->set) {
        w->set(w->block, w->fill, refcount);
    }
    w->fill++;
    w->empty = w->empty && refcount == 0;
    return 0;
}

static int walk_over_reftable(BlockDriverState *bs, Qcow2WidthWalk *w,
                              BlockDriverAmendStatusCB *status_cb, void *cb_opaque, int index,
                              int total, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    w->fill = 0;
    w->empty = true;
    for (uint64_t t = 0; t < s->refcount_table_size; t++) {
        status_cb(bs, (uint64_t)index * s->refcount_table_size + t,
                  (uint64_t)total * s->refcount_table_size, cb_opaque);
        uint64_t block_offset = s->refcount_table[t] & REFT_OFFSET_MASK;
        if (!block_offset) {
            /* No block: every count it would hold is 0. */
            for (int i = 0; i < s->refcount_block_size; i++) {
                ret = walk_feed(bs, w, 0, errp);
                if (ret < 0) {
                    return ret;
                }
            }
            continue;
        }
        if (offset_into_cluster(s, block_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_REFBLOCK_UNALIGNED_READ,
                                    block_offset, t);
            error_setg(errp, QCOW2_MSG_WIDTH_UNALIGNED_REFBLOCK);
            return -EIO;
        }
        void *block;
        ret = qcow2_cache_get(bs, s->refcount_block_cache, block_offset, &block);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_RETRIEVE_REFBLOCK);
            return ret;
        }
        for (int i = 0; i < s->refcount_block_size; i++) {
            uint64_t refcount = s->get_refcount(block, i);
            if (w->bits < 64 && refcount >> w->bits) {
                qcow2_cache_put(s->refcount_block_cache, &block);
                uint64_t offset = ((t << s->refcount_block_bits) + i) << s->cluster_bits;
                error_setg(errp, QCOW2_MSG_WIDTH_DECREASE, w->bits, offset, refcount);
                return -EINVAL;
            }
            ret = walk_feed(bs, w, refcount, errp);
            if (ret < 0) {
                qcow2_cache_put(s->refcount_block_cache, &block);
                return ret;
            }
        }
        qcow2_cache_put(s->refcount_block_cache, &block);
    }

    if (w->fill > 0) {
        /* The last new block, completed with zeroes. */
        if (w->set) {
            for (; w->fill < w->block_size; w->fill++) {
                w->set(w->block, w->fill, 0);
            }
        }
        ret = w->operation(bs, w->nt, w->block, w->empty, w->allocated, errp);
        if (ret < 0) {
            return ret;
        }
        w->nt->index++;
    }
    status_cb(bs, (uint64_t)(index + 1) * s->refcount_table_size,
              (uint64_t)total * s->refcount_table_size, cb_opaque);
    return 0;
}

/* Frees the clusters a dropped table names, the table array and the table's own clusters. */
static void qcow2_drop_reftable(BlockDriverState *bs, uint64_t *table, uint64_t size,
                                int64_t table_offset, uint64_t table_bytes)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    for (uint64_t i = 0; i < size; i++) {
        uint64_t offset = table[i] & REFT_OFFSET_MASK;
        if (offset) {
            qcow2_free_clusters(bs, offset, s->cluster_size, QCOW2_DISCARD_OTHER);
        }
    }
    g_free(table);
    if (table_offset > 0) {
        qcow2_free_clusters(bs, table_offset, table_bytes, QCOW2_DISCARD_OTHER);
    }
}

int qcow2_change_refcount_order(BlockDriverState *bs, int refcount_order,
                                BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2NewReftable nt = {};
    int64_t table_offset = 0;
    uint64_t table_bytes = 0; /* allocated for the new table */
    bool new_allocation = false;
    int walk_index = 0;
    int ret;

    assert(s->qcow_version >= 3);
    assert(refcount_order >= 0 && refcount_order <= 6);

    void *new_block = yova_blockalign(bs->file->bs, s->cluster_size);
    Qcow2WidthWalk w = {};
    w.nt = &nt;
    w.block_size = 1 << (s->cluster_bits - (refcount_order - 3));
    w.bits = 1 << refcount_order;
    w.allocated = &new_allocation;

    /* Allocation passes: the new structure is counted inside the old one. */
    do {
        int total_walks = MAX(walk_index + 2, 3);
        new_allocation = false;
        w.block = nullptr;
        w.set = nullptr;
        w.operation = alloc_refblock;
        ret = walk_over_reftable(bs, &w, status_cb, cb_opaque, walk_index++, total_walks, errp);
        if (ret < 0) {
            goto done;
        }
        nt.index = 0;
        if (new_allocation) {
            if (table_offset) {
                qcow2_free_clusters(bs, table_offset, table_bytes, QCOW2_DISCARD_NEVER);
            }
            table_offset = qcow2_alloc_clusters(bs, nt.size * REFTABLE_ENTRY_SIZE);
            if (table_offset < 0) {
                error_setg_errno(errp, -table_offset, QCOW2_MSG_WIDTH_ALLOC_TABLE);
                ret = (int)table_offset;
                table_offset = 0;
                goto done;
            }
            table_bytes = nt.size * REFTABLE_ENTRY_SIZE;
        }
    } while (new_allocation);

    /* Write pass: the counts, packed at the new width, into the blocks allocated. */
    w.block = new_block;
    w.set = qcow2_set_refcount_funcs[refcount_order];
    w.operation = flush_refblock;
    ret = walk_over_reftable(bs, &w, status_cb, cb_opaque, walk_index, walk_index + 1, errp);
    if (ret < 0) {
        goto done;
    }
    assert(!new_allocation);

    ret = qcow2_pre_write_overlap_check(bs, 0, table_offset, nt.size * REFTABLE_ENTRY_SIZE,
                                        false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_OVERLAP);
        goto done;
    }
    for (uint64_t i = 0; i < nt.size; i++) {
        nt.table[i] = GUINT64_TO_BE(nt.table[i]);
    }
    ret = bdrv_pwrite(bs->file, table_offset, nt.size * REFTABLE_ENTRY_SIZE, nt.table,
                      (BdrvRequestFlags)0);
    for (uint64_t i = 0; i < nt.size; i++) {
        nt.table[i] = GUINT64_FROM_BE(nt.table[i]);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_WRITE_TABLE);
        goto done;
    }

    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_FLUSH_CACHE);
        goto done;
    }

    /* The header switches; the in-memory structure follows only when it reached the file. */
    {
        int old_order = s->refcount_order;
        uint32_t old_size = s->refcount_table_size;
        uint64_t old_offset = s->refcount_table_offset;
        s->refcount_order = refcount_order;
        s->refcount_table_size = nt.size;
        s->refcount_table_offset = table_offset;
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            s->refcount_order = old_order;
            s->refcount_table_size = old_size;
            s->refcount_table_offset = old_offset;
            error_setg_errno(errp, -ret, QCOW2_MSG_WIDTH_HEADER);
            goto done;
        }

        uint64_t *old_table = s->refcount_table;
        s->refcount_table = nt.table;
        update_max_refcount_table_index(s);
        s->refcount_bits = 1 << refcount_order;
        s->refcount_limit = (2ULL << (s->refcount_bits - 1)) - 1;
        s->refcount_block_bits = s->cluster_bits - (refcount_order - 3);
        s->refcount_block_size = 1 << s->refcount_block_bits;
        s->get_refcount = qcow2_get_refcount_funcs[refcount_order];
        s->set_refcount = qcow2_set_refcount_funcs[refcount_order];

        /* From here on the old structure is what gets dropped. */
        nt.table = old_table;
        nt.size = old_size;
        table_offset = old_offset;
        table_bytes = (uint64_t)old_size * REFTABLE_ENTRY_SIZE;
    }

done:
    if (nt.table) {
        qcow2_drop_reftable(bs, nt.table, nt.size, table_offset, table_bytes);
    } else if (table_offset > 0) {
        qcow2_free_clusters(bs, table_offset, table_bytes, QCOW2_DISCARD_OTHER);
    }
    yova_vfree(new_block);
    return ret;
}

/* ---- Shrinking ---- */

static uint64_t qcow2_reftable_index(const BDRVQcow2State *s, uint64_t offset)
{
    return offset >> (s->refcount_block_bits + s->cluster_bits);
}

int qcow2_discard_refcount_block(BlockDriverState *bs, uint64_t discard_block_offs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    int64_t refblock_offs = get_refblock_offset(bs, discard_block_offs);
    if (refblock_offs < 0) {
        return (int)refblock_offs;
    }
    uint64_t cluster_index = discard_block_offs >> s->cluster_bits;
    uint64_t block_index = cluster_index & (s->refcount_block_size - 1);
    void *block;
    int ret = qcow2_cache_get(bs, s->refcount_block_cache, refblock_offs, &block);
    if (ret < 0) {
        return ret;
    }
    uint64_t refcount = s->get_refcount(block, block_index);
    if (refcount != 1) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_INVALID_REFCOUNT, refblock_offs,
                                (unsigned)qcow2_reftable_index(s, discard_block_offs),
                                discard_block_offs, refcount);
        qcow2_cache_put(s->refcount_block_cache, &block);
        return -EINVAL;
    }
    s->set_refcount(block, block_index, 0);
    qcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
    qcow2_cache_put(s->refcount_block_cache, &block);

    if (cluster_index < s->free_cluster_hint) {
        s->free_cluster_hint = cluster_index;
    }
    void *cached = qcow2_cache_is_table_offset(s->refcount_block_cache, discard_block_offs);
    if (cached) {
        qcow2_cache_discard(s->refcount_block_cache, cached);
    }
    qcow2_queue_discard(bs, discard_block_offs, s->cluster_size);
    return 0;
}

/* Whether the block at entry t counts nothing but (when it lies in its own range) itself. */
static int qcow2_refblock_unused(BlockDriverState *bs, uint64_t t, bool *unused)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t offset = s->refcount_table[t] & REFT_OFFSET_MASK;
    void *block;

    int ret = qcow2_cache_get(bs, s->refcount_block_cache, offset, &block);
    if (ret < 0) {
        return ret;
    }
    if (t == qcow2_reftable_index(s, offset)) {
        uint64_t own = (offset >> s->cluster_bits) & (s->refcount_block_size - 1);
        uint64_t refcount = s->get_refcount(block, own);
        s->set_refcount(block, own, 0);
        *unused = buffer_is_zero(block, s->cluster_size);
        s->set_refcount(block, own, refcount);
    } else {
        *unused = buffer_is_zero(block, s->cluster_size);
    }
    qcow2_cache_put(s->refcount_block_cache, &block);
    return 0;
}

int qcow2_shrink_reftable(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    g_autofree uint64_t *copy =
        g_new0(uint64_t, s->refcount_table_size ? s->refcount_table_size : 1);
    int ret;

    for (uint64_t t = 0; t < s->refcount_table_size; t++) {
        if (!(s->refcount_table[t] & REFT_OFFSET_MASK)) {
            copy[t] = 0;
            continue;
        }
        bool unused;
        ret = qcow2_refblock_unused(bs, t, &unused);
        if (ret < 0) {
            return ret;
        }
        copy[t] = unused ? 0 : GUINT64_TO_BE(s->refcount_table[t]);
    }

    /* The table on disk stops naming the blocks before any of them is released. */
    ret = bdrv_pwrite_sync(bs->file, s->refcount_table_offset,
                           (int64_t)s->refcount_table_size * REFTABLE_ENTRY_SIZE, copy,
                           (BdrvRequestFlags)0);
    for (uint64_t t = 0; t < s->refcount_table_size; t++) {
        if (s->refcount_table[t] && !copy[t]) {
            if (ret == 0) {
                ret = qcow2_discard_refcount_block(bs, s->refcount_table[t] & REFT_OFFSET_MASK);
            }
            /* After a failed write the file's table may be half new: forget the entry anyway. */
            s->refcount_table[t] = 0;
        }
    }
    if (!s->defer_discards) {
        qcow2_process_discards(bs, ret);
    }
    return ret;
}

int64_t qcow2_get_last_cluster(BlockDriverState *bs, int64_t size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    for (int64_t i = DIV_ROUND_UP(size, (int64_t)s->cluster_size) - 1; i >= 0; i--) {
        uint64_t refcount;
        int ret = qcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            fprintf(stderr, QCOW2_MSG_LAST_CLUSTER_REFCOUNT, i, strerror(-ret));
            return ret;
        }
        if (refcount > 0) {
            return i;
        }
    }
    qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_NO_REFERENCES);
    return -EIO;
}
