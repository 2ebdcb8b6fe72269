/*
 * The "vpc" format driver: VHD images, fixed (the data followed by a
 * 512-byte footer) and dynamic (a footer copy, a dynamic-disk header, a
 * block allocation table and data blocks behind sector bitmaps, allocated
 * on first write), sized from the footer's CHS geometry or its current
 * size, and created with their size rounded up to a CHS geometry.
 */
#ifndef BLOCK_VPC_H
#define BLOCK_VPC_H

#include <stdint.h>

#include "block/graph/block.h"
#include "yapi/yapi-types-block-core.h"

/* Creation options of "vpc-create-opts" beside "size". */
inline constexpr char VPC_OPT_SUBFMT[] = "subformat";
inline constexpr char VPC_OPT_FORCE_SIZE[] = "force_size";
/* The runtime option that chooses where the disk size comes from. */
inline constexpr char VPC_OPT_SIZE_CALC[] = "force_size_calc";

/* The largest disk, in 512-byte sectors (2040 GiB), and the largest CHS product. */
inline constexpr uint64_t VPC_MAX_SECTORS = 0xff000000ULL;
inline constexpr uint64_t VPC_MAX_CHS_SECTORS = 65535ULL * 16 * 255;

/*
 * The disk a creation of opts->size bytes makes: with force-size the
 * maximal geometry, else the first geometry not below the request. The
 * total is the geometry's product, or the size itself at the maximal
 * geometry (-EFBIG with an error past VPC_MAX_SECTORS). secs_per_cyl may
 * be null.
 */
int calculate_rounded_image_size(BlockdevCreateOptionsVpc *opts, uint16_t *out_cyls,
                                 uint8_t *out_heads, uint8_t *out_secs_per_cyl,
                                 int64_t *out_total_sectors, Error **errp);

extern BlockDriver bdrv_vpc;

/* Registers "vpc" (the registration table's vpc row). */
void bdrv_vpc_init(void);

#endif
