/*
 * The write threshold of block nodes (see write-threshold.h). The write
 * path of a node calls bdrv_write_threshold_check_write for every write
 * and discard it prepares.
 */
#include "block/io/write-threshold.h"

#include <atomic>

#include "block/io/write-threshold-messages.h"
#include "yapi/yapi-events-block-core.h"

static std::atomic_ref<uint64_t> threshold_of(const BlockDriverState *bs)
{
    return std::atomic_ref(const_cast<BlockDriverState *>(bs)->write_threshold_offset);
}

uint64_t bdrv_write_threshold_get(const BlockDriverState *bs)
{
    return threshold_of(bs).load(std::memory_order_relaxed);
}

void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes)
{
    threshold_of(bs).store(threshold_bytes, std::memory_order_relaxed);
}

void ymp_block_set_write_threshold(const char *node_name, uint64_t threshold_bytes,
                                   Error **errp)
{
    GLOBAL_STATE_CODE();
    assert(node_name);
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, WRITE_THRESHOLD_MSG_NO_DEVICE, node_name);
        return;
    }
    bdrv_write_threshold_set(bs, threshold_bytes);
}

void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint64_t end = offset + bytes;
    uint64_t threshold = bdrv_write_threshold_get(bs);

    /* A write that ends exactly at the threshold does not reach beyond it. */
    if (!threshold || end <= threshold) {
        return;
    }
    yapi_event_send_block_write_threshold(bs->node_name, end - threshold, threshold);
    bdrv_write_threshold_set(bs, 0);
}
