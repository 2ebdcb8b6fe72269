/*
 * Block queries (see block/queries.h).
 *
 * The in-flight listing holds the node's reqs_lock for the whole walk, so
 * every request it copies is live; requests end in any thread.
 */
#include "block/queries.h"

#include <glib.h>

#include "block.h"
#include "block/io.h"
#include "util/async/timer.h"
#include "yapi/yapi-types-block-core.h"

/* The listing copies the tracked type as the schema's request type. */
static_assert((int)BDRV_TRACKED_READ == BLOCK_REQUEST_TYPE_READ &&
              (int)BDRV_TRACKED_WRITE == BLOCK_REQUEST_TYPE_WRITE &&
              (int)BDRV_TRACKED_DISCARD == BLOCK_REQUEST_TYPE_DISCARD &&
              (int)BDRV_TRACKED_TRUNCATE == BLOCK_REQUEST_TYPE_TRUNCATE);

void ymp_x_fz_set_block_latency_log_threshold(uint32_t threshold_ms, Error **)
{
    bdrv_global_latency_threshold(threshold_ms);
}

BlockRequestList *ymp_x_fz_query_block_io_requests(const char *node_name, Error **errp)
{
    /* Read first, with the clock that stamps start times: no request looks older than it is. */
    int64_t now = get_clock();
    BlockDriverState *bs = bdrv_lookup_bs(node_name, node_name, errp);

    if (!bs) {
        return nullptr;
    }
    BlockRequestList *list = nullptr;
    BlockRequestList **tail = &list;
    BdrvTrackedRequest *req;

    YovaMutexGuard guard(&bs->reqs_lock);
    YLIST_FOREACH (req, &bs->tracked_requests, list) {
        BlockRequest *info = g_new0(BlockRequest, 1);
        info->offset = req->offset;
        info->bytes = req->bytes;
        info->type = (BlockRequestType)req->type;
        if (req->start_time_ns && now - req->start_time_ns > 0) {
            info->has_duration_ms = true;
            info->duration_ms = (uint32_t)((now - req->start_time_ns) / 1000000);
        }
        BlockRequestList *entry = g_new0(BlockRequestList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return list;
}
