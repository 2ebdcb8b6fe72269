/*
 * What the node operations beside reads and writes (flush, discard,
 * truncate, copy range, VM state, the pass-throughs) share: a guard that
 * counts a request in the node's in_flight for a scope.
 */
#ifndef BLOCK_IO_OPS_INTERNAL_H
#define BLOCK_IO_OPS_INTERNAL_H

#include "block/graph/block.h"
#include "block/io/io.h"

struct BdrvInFlightGuard {
    explicit BdrvInFlightGuard(BlockDriverState *bs) : bs_(bs) { bdrv_inc_in_flight(bs_); }
    ~BdrvInFlightGuard() { bdrv_dec_in_flight(bs_); }
    BdrvInFlightGuard(const BdrvInFlightGuard &) = delete;
    BdrvInFlightGuard &operator=(const BdrvInFlightGuard &) = delete;

private:
    BlockDriverState *bs_;
};

#endif
