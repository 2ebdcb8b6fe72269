/*
 * The "vdi" format driver: VDI 1.1 images (a 512-byte header, a map of
 * 32-bit block entries and 1 MiB data blocks appended in allocation
 * order), dynamic or static, without differencing images.
 */
#ifndef BLOCK_VDI_H
#define BLOCK_VDI_H

#include "block/graph/block.h"

/* The signature at offset 64, which probing looks for. */
inline constexpr uint32_t VDI_SIGNATURE = 0xbeda107f;
/* The creation option of a static image ("vdi-create-opts"). */
inline constexpr char BLOCK_OPT_STATIC[] = "static";

/* Creates an image whose data blocks have block_size bytes (only 1 MiB is supported). */
int vdi_co_do_create(BlockdevCreateOptions *create_options, size_t block_size, Error **errp);

extern BlockDriver bdrv_vdi;

/* Registers "vdi" (the registration table's vdi row). */
void bdrv_vdi_init(void);

#endif
