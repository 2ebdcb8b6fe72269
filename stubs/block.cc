/*
 * Block services of the emulator's monitor and export server: no node is
 * owned by a monitor and no export exists in our programs.
 */
#include "util/emulator.h"

BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *)
{
    return NULL;
}

BlockExport *blk_exp_find_by_blk(BlockBackend *)
{
    return NULL;
}

void blockdev_close_all_bdrv_states(void) {}
