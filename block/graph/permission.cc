/*
 * The permission refresh of the block graph. A refresh takes the nodes in
 * topological order (every node before its descendants, each once), checks
 * the parents of each node against one another, lets the node's driver
 * check the cumulative masks and derives the masks of the node's child
 * edges, recording each step in a Transaction. Drivers apply new masks only
 * when that transaction commits, so a refresh that fails half way leaves
 * nothing applied once the caller aborts.
 */
#include "block/graph/permission.h"

#include <errno.h>

#include "block/graph/permission-messages.h"
#include "util/transactions.h"

// ORs together what the parents require and ANDs what they share, so a permission counts as shared
// here only if no parent withholds it. Parents that need read and write and share read|write and
// read|resize yield need read|write, share read. A node without parents gets 0 and
// BLK_PERM_MASK_ALL, which constrains nothing.
void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm)
{
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared_perms = BLK_PERM_MASK_ALL;
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        cumulative_perms |= c->perm;
        cumulative_shared_perms &= c->shared_perm;
    }
    *perm = cumulative_perms;
    *shared_perm = cumulative_shared_perms;
}

// Builds the list for error texts by testing each bit against its index in PERM_NAMES: 0b1010
// gives "write, resize". Bits beyond the table are dropped and 0 gives an empty string. The caller
// owns the result and releases it with g_free.
char *bdrv_perm_names(uint64_t perm)
{
    GString *result = g_string_new(nullptr);

    for (size_t i = 0; i < G_N_ELEMENTS(PERM_NAMES); i++) {
        if (perm & (1ULL << i)) {
            if (result->len) {
                g_string_append(result, ", ");
            }
            g_string_append(result, PERM_NAMES[i]);
        }
    }
    return g_string_free(result, FALSE);
}

// The enum value is used as a bit number, so its order has to match PERM_NAMES: value 2 becomes
// 0b100, "write unchanged". A value outside the table trips the assertion instead of becoming a
// stray bit.
uint64_t bdrv_yapi_perm_to_blk_perm(BlockPermission yapi_perm)
{
    assert((int)yapi_perm >= 0 && (int)yapi_perm < (int)G_N_ELEMENTS(PERM_NAMES));
    return 1ULL << yapi_perm;
}

// An inactive node counts as not writable even when it was opened read-write.
static bool bdrv_flags_writable(int flags)
{
    return (flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE);
}

bool bdrv_is_writable(BlockDriverState *bs)
{
    return bdrv_flags_writable(bs->open_flags);
}

/* The flags bs will have once the queue's reopen is done. */
static int bdrv_flags_after_reopen(BlockDriverState *bs, BlockReopenQueue *q)
{
    // Without a queue, or when the queue holds no entry for bs, the current open flags stand.
    if (q) {
        BlockReopenQueueEntry *entry;
        YTAILQ_FOREACH (entry, &q->entries, entry) {
            if (entry->state.bs == bs) {
                return entry->state.flags;
            }
        }
    }
    return bs->open_flags;
}

/* ---- Transaction actions ---- */

struct BdrvChildSetPermState {
    BdrvChild *child;
    uint64_t old_perm;
    uint64_t old_shared_perm;
};

// Puts back the masks the edge had when the step was recorded. The edge has to stay alive until
// the transaction ends, because the record keeps only a pointer to it.
static void bdrv_child_set_perm_abort(void *opaque)
{
    BdrvChildSetPermState *s = static_cast<BdrvChildSetPermState *>(opaque);

    s->child->perm = s->old_perm;
    s->child->shared_perm = s->old_shared_perm;
}

// Commit has nothing to do, since the new masks are already on the edge. The saved state is freed
// through clean, whichever way the transaction ends.
static const TransactionActionDrv bdrv_child_set_perm_drv = {
    .abort = bdrv_child_set_perm_abort,
    .commit = nullptr,
    .clean = g_free,
};

// The masks change at once, not at commit. The refresh depends on this: a child visited later in
// the same pass sums up its parent edges and must see the new values.
void bdrv_child_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Transaction *tran)
{
    BdrvChildSetPermState *s = g_new(BdrvChildSetPermState, 1);

    *s = {c, c->perm, c->shared_perm};
    c->perm = perm;
    c->shared_perm = shared;
    tran_add(tran, &bdrv_child_set_perm_drv, s);
}

static void bdrv_drv_set_perm_commit(void *opaque)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    uint64_t cumulative_perms, cumulative_shared_perms;

    GLOBAL_STATE_CODE();
    if (bs->drv->bdrv_set_perm) {
        // The masks are summed up again here rather than kept from the check, because steps
        // recorded later in the same transaction may have changed the parent edges. The driver is
        // thus handed the final state.
        bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared_perms);
        bs->drv->bdrv_set_perm(bs, cumulative_perms, cumulative_shared_perms);
    }
}

static void bdrv_drv_set_perm_abort(void *opaque)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);

    GLOBAL_STATE_CODE();
    if (bs->drv->bdrv_abort_perm_update) {
        bs->drv->bdrv_abort_perm_update(bs);
    }
}

// There is no clean because the opaque pointer is the node itself, which the transaction does not
// own.
static const TransactionActionDrv bdrv_drv_set_perm_drv = {
    .abort = bdrv_drv_set_perm_abort,
    .commit = bdrv_drv_set_perm_commit,
    .clean = nullptr,
};

// Asks the driver to accept the masks and, if it does, queues the node for bdrv_set_perm or
// bdrv_abort_perm_update. A driver that refuses is not recorded, so it gets no abort call for that
// check and has to leave nothing pending itself.
static int bdrv_drv_set_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                             Transaction *tran, Error **errp)
{
    if (bs->drv->bdrv_check_perm) {
        int ret = bs->drv->bdrv_check_perm(bs, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    tran_add(tran, &bdrv_drv_set_perm_drv, bs);
    return 0;
}

/* ---- The refresh ---- */

/* Prepends bs after all nodes below it, so that every node comes before its descendants. */
static GSList *bdrv_topological_dfs(GSList *list, GHashTable *found, BlockDriverState *bs)
{
    BdrvChild *child;

    if (g_hash_table_contains(found, bs)) {
        return list;
    }
    // Marking the node before descending keeps a node reachable by several paths from being listed
    // twice. With A over B and C, and B also over C, the list grows as C, then B C, then A B C.
    g_hash_table_add(found, bs);
    YLIST_FOREACH (child, &bs->children, next) {
        if (child->bs) {
            list = bdrv_topological_dfs(list, found, child->bs);
        }
    }
    return g_slist_prepend(list, bs);
}

/* Whether every other parent's permissions lie within what each parent shares. */
static bool bdrv_parent_perms_conflict(BlockDriverState *bs, Error **errp)
{
    BdrvChild *a, *b;

    YLIST_FOREACH (a, &bs->parents, next_parent) {
        YLIST_FOREACH (b, &bs->parents, next_parent) {
            // Both loops run over all parents, so each pair is tested in both directions. If b
            // needs write|resize and a shares only write, resize is left over and is the
            // permission named in the error. The first conflict found ends the search with true
            // and errp set.
            if (a == b || !(b->perm & ~a->shared_perm)) {
                continue;
            }
            g_autofree char *perms = bdrv_perm_names(b->perm & ~a->shared_perm);
            g_autofree char *b_user = b->klass->get_parent_desc(b);
            g_autofree char *a_user = a->klass->get_parent_desc(a);
            error_setg(errp, PERM_MSG_CONFLICT, bs->node_name, perms, b_user, bs->node_name,
                       b->name, a_user, bs->node_name, a->name);
            return true;
        }
    }
    return false;
}

/* The checks every node gets, with or without a driver. */
static int bdrv_node_check_writable(BlockDriverState *bs, BlockReopenQueue *q,
                                    uint64_t cumulative_perms, Error **errp)
{
    // Writing unchanged data needs a writable node just as a real write does. Nodes that are only
    // read skip the alignment check below as well.
    if (!(cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED))) {
        return 0;
    }
    if (!bdrv_flags_writable(bdrv_flags_after_reopen(bs, q))) {
        // Tells two cases apart: a node writable now that the queued reopen would make read-only
        // under its writers, and a node that is read-only already.
        if (bdrv_is_writable(bs)) {
            error_setg(errp, PERM_MSG_READ_ONLY_NODE_RW_USERS, bdrv_get_node_name(bs));
        } else {
            error_setg(errp, PERM_MSG_NODE_READ_ONLY);
        }
        return -EPERM;
    }
    /*
     * A writer that cannot resize must not end up with a partial block at
     * the end. Limits not refreshed yet (alignment 0) constrain nothing.
     */
    uint32_t align = bs->bl.request_alignment;
    // With 512-byte sectors and an alignment of 4096, 9 sectors make 4608 bytes and leave a
    // remainder of 512, so the writer is refused unless some parent also holds resize.
    if (!(cumulative_perms & BLK_PERM_RESIZE) && align &&
        (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE % align) {
        error_setg(errp, PERM_MSG_WRITE_WITHOUT_RESIZE);
        return -EPERM;
    }
    return 0;
}

// Handles one node: sums up its parents, checks writability, asks the driver, then passes the
// outcome on to its child edges. The parents' edges must already hold their new masks. On failure
// the edges changed so far stay changed until the transaction is aborted.
static int bdrv_node_refresh_perm(BlockDriverState *bs, BlockReopenQueue *q, Transaction *tran,
                                  Error **errp)
{
    uint64_t cumulative_perms, cumulative_shared_perms;
    BdrvChild *c;

    bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared_perms);
    int ret = bdrv_node_check_writable(bs, q, cumulative_perms, errp);
    if (ret < 0) {
        return ret;
    }
    if (!bs->drv) {
        return 0;
    }
    ret = bdrv_drv_set_perm(bs, cumulative_perms, cumulative_shared_perms, tran, errp);
    if (ret < 0) {
        return ret;
    }
    if (!bs->drv->bdrv_child_perm) {
        // A driver that cannot derive child masks must have no children, otherwise their edges
        // would silently keep outdated masks.
        assert(YLIST_EMPTY(&bs->children));
        return 0;
    }
    YLIST_FOREACH (c, &bs->children, next) {
        uint64_t cur_perm, cur_shared;

        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared_perms,
                        &cur_perm, &cur_shared);
        bdrv_child_set_perm(c, cur_perm, cur_shared, tran);
    }
    return 0;
}

// The list must be in topological order, as each node's masks come from edges its parents have
// just updated. It stops at the first failure and leaves the rollback to the owner of the
// transaction.
static int bdrv_do_refresh_perms(GSList *list, BlockReopenQueue *q, Transaction *tran,
                                 Error **errp)
{
    for (; list; list = list->next) {
        BlockDriverState *bs = static_cast<BlockDriverState *>(list->data);

        if (bdrv_parent_perms_conflict(bs, errp)) {
            return -EINVAL;
        }
        int ret = bdrv_node_refresh_perm(bs, q, tran, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Refreshes several roots in one pass. They share the found set, so the order and overlap of the
// roots do not matter: for B followed by its parent A, the list becomes B, then A B. The caller
// keeps its own list and must commit or abort tran.
int bdrv_list_refresh_perms(GSList *list, BlockReopenQueue *q, Transaction *tran, Error **errp)
{
    g_autoptr(GHashTable) found = g_hash_table_new(nullptr, nullptr);
    GSList *refresh_list = nullptr;

    GLOBAL_STATE_CODE();
    for (; list; list = list->next) {
        refresh_list = bdrv_topological_dfs(refresh_list, found,
                                            static_cast<BlockDriverState *>(list->data));
    }
    int ret = bdrv_do_refresh_perms(refresh_list, q, tran, errp);
    g_slist_free(refresh_list);
    return ret;
}

// Given a transaction, it only records into it and the caller decides the outcome. Given none, it
// makes its own and commits or aborts it before returning.
int bdrv_refresh_perms(BlockDriverState *bs, Transaction *tran, Error **errp)
{
    g_autoptr(GHashTable) found = g_hash_table_new(nullptr, nullptr);
    Transaction *local_tran = nullptr;

    GLOBAL_STATE_CODE();
    if (!tran) {
        tran = local_tran = tran_new();
    }
    GSList *list = bdrv_topological_dfs(nullptr, found, bs);
    int ret = bdrv_do_refresh_perms(list, nullptr, tran, errp);
    g_slist_free(list);
    if (local_tran) {
        if (ret < 0) {
            tran_abort(local_tran);
        } else {
            tran_commit(local_tran);
        }
    }
    return ret;
}

// Sets the masks on the edge first, then refreshes from the child node down, so that the conflict
// check there already sees the request against the other parents.
int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp)
{
    Error *local_err = nullptr;
    Transaction *tran = tran_new();
    uint64_t old_perm = c->perm;
    uint64_t old_shared = c->shared_perm;

    GLOBAL_STATE_CODE();
    bdrv_child_set_perm(c, perm, shared, tran);
    int ret = bdrv_refresh_perms(c->bs, tran, &local_err);
    if (ret < 0) {
        tran_abort(tran);
        // The request tightens if it asks for a permission not held before or stops sharing one
        // that was shared. Going from read|write to read with the same sharing gives 0 on both
        // sides, so a failed refresh is reported as success, with the edge back on its old,
        // stricter masks.
        if ((perm & ~old_perm) || (old_shared & ~shared)) {
            error_propagate(errp, local_err);
            return ret;
        }
        /* Giving permissions up cannot be refused; what stays held is still valid. */
        error_free(local_err);
        return 0;
    }
    tran_commit(tran);
    return 0;
}

// Derives the masks of c from the current parents of bs, outside any reopen, and applies them. bs
// needs a driver with bdrv_child_perm, as the assertion in bdrv_child_perm demands.
int bdrv_child_refresh_perms(BlockDriverState *bs, BdrvChild *c, Error **errp)
{
    uint64_t parent_perms, parent_shared;
    uint64_t perms, shared;

    GLOBAL_STATE_CODE();
    bdrv_get_cumulative_perm(bs, &parent_perms, &parent_shared);
    bdrv_child_perm(bs, c->bs, c, c->role, nullptr, parent_perms, parent_shared, &perms,
                    &shared);
    return bdrv_child_try_set_perm(c, perms, shared, errp);
}

void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     BdrvChildRole role, BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                     uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared)
{
    assert(bs->drv && bs->drv->bdrv_child_perm);
    GLOBAL_STATE_CODE();
    bs->drv->bdrv_child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm,
                             nshared);
    // Applied after the driver's answer so that it overrides it: an edge to a force_share node
    // withholds nothing from the node's other parents, though its own needs are still checked
    // against them.
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_MASK_ALL;
    }
}

/* ---- Default child masks ---- */

static void bdrv_filter_default_perms(uint64_t perm, uint64_t shared, uint64_t *nperm,
                                      uint64_t *nshared)
{
    *nperm = perm & BLK_PERM_MASK_ALL;
    *nshared = shared & BLK_PERM_MASK_ALL;
}

/* A backing image is only read; its writers are harmless once the overlay shares write. */
static void bdrv_default_perms_for_cow(BlockDriverState *bs, uint64_t perm, uint64_t shared,
                                       uint64_t *nperm, uint64_t *nshared)
{
    *nperm = perm & BLK_PERM_READ_CONSISTENT;
    // bs is the overlay here, and shared is what its own parents tolerate. If they do not share
    // write, a change in the backing image would show through to them, so others may then neither
    // write nor resize it.
    if ((shared & BLK_PERM_WRITE) || (bs->open_flags & BDRV_O_INACTIVE)) {
        *nshared = BLK_PERM_MASK_ALL;
    } else {
        *nshared = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED;
    }
}

// Starts from what the parents of bs need and share, then adds needs and removes sharing by role.
// Both role bits may be set, and then both blocks apply in turn. A writable metadata child with
// nothing requested and everything shared ends up needing read, write and resize while sharing
// read and write unchanged.
static void bdrv_default_perms_for_storage(BlockDriverState *bs, BdrvChildRole role,
                                           BlockReopenQueue *reopen_queue, uint64_t perm,
                                           uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    int flags = bdrv_flags_after_reopen(bs, reopen_queue);

    perm &= BLK_PERM_MASK_ALL;
    shared &= BLK_PERM_MASK_ALL;
    if (role & BDRV_CHILD_METADATA) {
        /* The format writes its metadata and may grow the file whenever the node is writable. */
        if (bdrv_flags_writable(flags)) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        if (!(flags & BDRV_O_NO_IO)) {
            perm |= BLK_PERM_READ_CONSISTENT;
        }
        shared &= BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED;
    }
    if (role & BDRV_CHILD_DATA) {
        /* Data may sit anywhere in the file: nobody else may resize it, writes may grow it. */
        shared &= ~BLK_PERM_RESIZE;
        // The order of these two tests matters: write unchanged first becomes write, which in turn
        // brings resize. Content that stays the same for the node's users may still land in new
        // places in the file.
        if (perm & BLK_PERM_WRITE_UNCHANGED) {
            perm |= BLK_PERM_WRITE;
        }
        if (perm & BLK_PERM_WRITE) {
            perm |= BLK_PERM_RESIZE;
        }
    }
    // Has to come last, because the role blocks above take write and resize out of the shared
    // mask. An inactive node leaves the file open to other writers.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = perm;
    *nshared = shared;
}

// Picks the rule by role. Filtered and COW each exclude the other storage roles, while data and
// metadata may be combined. A role with none of these bits has no default and aborts the program.
void bdrv_default_perms(BlockDriverState *bs, BdrvChild *, BdrvChildRole role,
                        BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                        uint64_t *nperm, uint64_t *nshared)
{
    GLOBAL_STATE_CODE();
    if (role & BDRV_CHILD_FILTERED) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_COW)));
        bdrv_filter_default_perms(perm, shared, nperm, nshared);
    } else if (role & BDRV_CHILD_COW) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA)));
        bdrv_default_perms_for_cow(bs, perm, shared, nperm, nshared);
    } else if (role & (BDRV_CHILD_METADATA | BDRV_CHILD_DATA)) {
        bdrv_default_perms_for_storage(bs, role, reopen_queue, perm, shared, nperm, nshared);
    } else {
        g_assert_not_reached();
    }
}
