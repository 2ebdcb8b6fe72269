/*
 * The I/O limits of a node: what its driver demands, merged with what the
 * children that carry its data allow. Limits change only in the main
 * thread; inside a transaction the old record is kept so that an abort
 * puts it back, as the graph change that asked for the refresh is undone.
 */
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "block/io/io-messages.h"
#include "block/io/io.h"
#include "util/osdep.h"
#include "util/transactions.h"

static_assert(IOV_MAX == 1024, "the limit of a node without data children");

struct BdrvRefreshLimitsState {
    BlockDriverState *bs;
    BlockLimits old_bl;
};

static void bdrv_refresh_limits_abort(void *opaque)
{
    BdrvRefreshLimitsState *s = static_cast<BdrvRefreshLimitsState *>(opaque);

    s->bs->bl = s->old_bl;
}

static const TransactionActionDrv bdrv_refresh_limits_drv = {
    .abort = bdrv_refresh_limits_abort,
    .commit = nullptr,
    .clean = g_free,
};

/* The smaller of two limits where 0 means "no limit". */
template <typename T>
static T min_non_zero(T a, T b)
{
    if (!a) {
        return b;
    }
    return b ? std::min(a, b) : a;
}

/* A request the node passes on must suit the child too. */
static void bdrv_merge_limits(BlockLimits *dst, const BlockLimits *src)
{
    dst->pdiscard_alignment = std::max(dst->pdiscard_alignment, src->pdiscard_alignment);
    dst->opt_transfer = std::max(dst->opt_transfer, src->opt_transfer);
    dst->max_transfer = min_non_zero(dst->max_transfer, src->max_transfer);
    dst->max_hw_transfer = min_non_zero(dst->max_hw_transfer, src->max_hw_transfer);
    dst->opt_mem_alignment = std::max(dst->opt_mem_alignment, src->opt_mem_alignment);
    dst->min_mem_alignment = std::max(dst->min_mem_alignment, src->min_mem_alignment);
    dst->max_iov = min_non_zero(dst->max_iov, src->max_iov);
    dst->max_hw_iov = min_non_zero(dst->max_hw_iov, src->max_hw_iov);
}

void bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp)
{
    BlockDriver *drv = bs->drv;
    bool have_limits = false;
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    if (tran) {
        BdrvRefreshLimitsState *s = g_new(BdrvRefreshLimitsState, 1);

        *s = {bs, bs->bl};
        tran_add(tran, &bdrv_refresh_limits_drv, s);
    }

    memset(&bs->bl, 0, sizeof(bs->bl));
    if (!drv) {
        return;
    }

    /* Drivers that read bytes take any alignment; sector-based ones need whole sectors. */
    bool byte_reads = drv->bdrv_co_preadv_part || drv->bdrv_co_preadv || drv->bdrv_aio_preadv;
    bs->bl.request_alignment = byte_reads ? 1 : 512;

    YLIST_FOREACH (c, &bs->children, next) {
        if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED | BDRV_CHILD_COW)) {
            bdrv_merge_limits(&bs->bl, &c->bs->bl);
            have_limits = true;
        }
        if (c->role & BDRV_CHILD_FILTERED) {
            bs->bl.variable_length |= c->bs->bl.variable_length;
        }
    }
    if (!have_limits) {
        bs->bl.min_mem_alignment = 512;
        bs->bl.opt_mem_alignment = yova_real_host_page_size();
        bs->bl.max_iov = IOV_MAX;
    }

    if (drv->bdrv_refresh_limits) {
        Error *local_err = nullptr;

        drv->bdrv_refresh_limits(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    if (bs->bl.request_alignment > BDRV_REQUEST_MAX_ALIGNMENT) {
        error_setg(errp, IO_MSG_ALIGNMENT_TOO_LARGE);
    }
}
