/*
 * The smallest body of what the read and write path calls but another
 * subsystem of the request path owns: the coroutine flush, which calls
 * the driver's flush slots. It goes when flushing lands.
 */
#include <errno.h>

#include "block/io-internal.h"

int bdrv_co_flush(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    if (!drv || bdrv_is_read_only(bs) || bs->sg) {
        return 0;
    }
    if (drv->bdrv_co_flush) {
        return drv->bdrv_co_flush(bs);
    }
    if (drv->bdrv_co_flush_to_os) {
        int ret = drv->bdrv_co_flush_to_os(bs);
        if (ret < 0) {
            return ret;
        }
    }
    if (!(bs->open_flags & BDRV_O_CACHE_NO_FLUSH) && drv->bdrv_co_flush_to_disk) {
        return drv->bdrv_co_flush_to_disk(bs);
    }
    return 0;
}
