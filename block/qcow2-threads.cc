/*
 * qcow2 cluster encryption: the in-place cipher pass over whole cipher
 * sectors of a cluster's bytes, at the position the encryption format
 * numbers its sectors by (the host offset for LUKS, the guest offset for
 * the legacy cipher). It runs in the calling coroutine.
 */
#include <assert.h>

#include "block/qcow2-internal.h"
#include "util/macros.h"

int qcow2_co_encrypt(BlockDriverState *bs, uint64_t host_offset, uint64_t guest_offset,
                     void *buf, size_t len)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(s->crypto);
    uint64_t sector_size = ycrypto_block_get_sector_size(s->crypto);
    assert(YOVA_IS_ALIGNED(guest_offset, sector_size));
    assert(YOVA_IS_ALIGNED(host_offset, sector_size));
    assert(YOVA_IS_ALIGNED(len, sector_size));
    if (!len) {
        return 0;
    }
    uint64_t offset = s->crypt_physical_offset ? host_offset : guest_offset;
    return ycrypto_block_encrypt(s->crypto, offset, (uint8_t *)buf, len, nullptr);
}
