/*
 * The debugging dump of the whole block graph: block backends, block jobs
 * and named nodes with the edges between them and the permissions each
 * edge holds and shares. Objects are numbered in order of first sight,
 * starting at 1, whether first seen as a listed object or as the child end
 * of an edge, so one object keeps one number. Main thread only.
 */
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/jobs/blockjob.h"

namespace {

struct GraphDumpBuilder {
    XDbgBlockGraph *graph;
    GHashTable *numbers; /* object -> its number */
};

uint64_t graph_dump_number(GraphDumpBuilder *b, const void *object)
{
    uint64_t n = GPOINTER_TO_SIZE(g_hash_table_lookup(b->numbers, object));
    if (!n) {
        n = g_hash_table_size(b->numbers) + 1;
        g_hash_table_insert(b->numbers, const_cast<void *>(object), GSIZE_TO_POINTER(n));
    }
    return n;
}

void graph_dump_add_node(GraphDumpBuilder *b, const void *object, XDbgBlockGraphNodeType type,
                         const char *name)
{
    XDbgBlockGraphNode *n = g_new0(XDbgBlockGraphNode, 1);
    n->id = graph_dump_number(b, object);
    n->type = type;
    n->name = g_strdup(name);

    XDbgBlockGraphNodeList *entry = g_new0(XDbgBlockGraphNodeList, 1);
    entry->value = n;
    entry->next = b->graph->nodes;
    b->graph->nodes = entry;
}

/* The permission values of the mask's four bits, each put at the front. */
BlockPermissionList *graph_dump_perms(uint64_t mask)
{
    BlockPermissionList *list = NULL;
    for (int value = 0; value < 4; value++) {
        if (mask & (1ULL << value)) {
            BlockPermissionList *entry = g_new0(BlockPermissionList, 1);
            entry->value = static_cast<BlockPermission>(value);
            entry->next = list;
            list = entry;
        }
    }
    return list;
}

void graph_dump_add_edge(GraphDumpBuilder *b, const void *parent, BdrvChild *child)
{
    XDbgBlockGraphEdge *e = g_new0(XDbgBlockGraphEdge, 1);
    e->parent = graph_dump_number(b, parent);
    e->child = graph_dump_number(b, child->bs);
    e->name = g_strdup(child->name);
    e->perm = graph_dump_perms(child->perm);
    e->shared_perm = graph_dump_perms(child->shared_perm);

    XDbgBlockGraphEdgeList *entry = g_new0(XDbgBlockGraphEdgeList, 1);
    entry->value = e;
    entry->next = b->graph->edges;
    b->graph->edges = entry;
}

} // namespace

XDbgBlockGraph *bdrv_get_xdbg_block_graph(Error **errp)
{
    (void)errp; /* nothing fails */
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    GraphDumpBuilder b = {g_new0(XDbgBlockGraph, 1), g_hash_table_new(NULL, NULL)};

    for (BlockBackend *blk = blk_all_next(NULL); blk; blk = blk_all_next(blk)) {
        const char *name = blk_name(blk);
        g_autofree char *dev_id = NULL;
        if (!*name) {
            dev_id = blk_get_attached_dev_id(blk);
            name = dev_id;
        }
        graph_dump_add_node(&b, blk, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_BACKEND, name);
        if (BdrvChild *root = blk_root(blk)) {
            graph_dump_add_edge(&b, blk, root);
        }
    }
    {
        JobLockGuard guard;
        for (BlockJob *job = block_job_next_locked(NULL); job;
             job = block_job_next_locked(job)) {
            graph_dump_add_node(&b, job, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_JOB, job->job.id);
            for (GSList *l = job->nodes; l; l = l->next) {
                graph_dump_add_edge(&b, job, static_cast<BdrvChild *>(l->data));
            }
        }
    }
    for (BlockDriverState *bs = bdrv_next_node(NULL); bs; bs = bdrv_next_node(bs)) {
        graph_dump_add_node(&b, bs, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER, bs->node_name);
        BdrvChild *c;
        YLIST_FOREACH (c, &bs->children, next) {
            graph_dump_add_edge(&b, bs, c);
        }
    }
    g_hash_table_destroy(b.numbers);
    return b.graph;
}
