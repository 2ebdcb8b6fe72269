/*
 * Opening nodes: the node name a node is registered under. Main thread
 * only, like every change of the named-node list.
 */
#include <string.h>

#include "block-internal.h"
#include "block-messages.h"
#include "block.h"
#include "block/block-backend.h"
#include "util/id.h"
#include "util/string-utils.h"

int bdrv_assign_node_name(BlockDriverState *bs, const char *node_name, Error **errp)
{
    g_autofree char *generated = NULL;

    GLOBAL_STATE_CODE();
    if (!node_name) {
        /* Generated names begin with '#', which no user-given name can. */
        generated = id_generate(ID_BLOCK);
        node_name = generated;
    } else if (!id_wellformed(node_name)) {
        error_setg(errp, BLOCK_MSG_INVALID_NODE_NAME, node_name);
        return -EINVAL;
    }
    if (blk_by_name(node_name)) {
        error_setg(errp, BLOCK_MSG_NODE_NAME_IS_DEVICE, node_name);
        return -EINVAL;
    }
    if (bdrv_find_node(node_name)) {
        error_setg(errp, BLOCK_MSG_DUPLICATE_NODE_NAME, node_name);
        return -EINVAL;
    }
    if (strlen(node_name) >= sizeof(bs->node_name)) {
        error_setg(errp, BLOCK_MSG_NODE_NAME_TOO_LONG);
        return -EINVAL;
    }
    pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
    YTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    return 0;
}
