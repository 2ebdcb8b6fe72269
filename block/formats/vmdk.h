/*
 * The "vmdk" format driver: a text descriptor naming flat and sparse
 * extent files, or one sparse file that carries its own descriptor
 * (hosted sparse "KDMV", stream-optimized with compressed grains, ESX
 * sparse "COWD"), and seSparse extents, read-only; images of five
 * subformats are created, and the check finds grains past their file.
 */
#ifndef BLOCK_VMDK_H
#define BLOCK_VMDK_H

#include <stdint.h>

#include "block/graph/block.h"

/*
 * Caps on what one image may make the driver allocate: the bytes of a
 * grain directory and of a grain. Opening, reading or writing beyond
 * them fails as a failed allocation would. No cap by default; fuzz
 * targets set them so that one input cannot ask for gigabytes.
 */
struct VmdkAllocLimits {
    uint64_t directory_bytes;
    uint64_t grain_bytes;
};
extern VmdkAllocLimits vmdk_alloc_limits;

extern BlockDriver bdrv_vmdk;

/* Registers "vmdk" (the registration table's vmdk row). */
void bdrv_vmdk_init(void);

#endif
