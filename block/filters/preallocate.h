/*
 * The "preallocate" filter: grows its child file ahead of the data in
 * large aligned steps of zeroes, so that an image that keeps growing does
 * not extend its file on every write, and cuts the surplus away again when
 * the node closes, becomes inactive or is reopened read-only. It does so
 * only while it holds write and resize on its child, and then lets nobody
 * else write to or resize that child.
 */
#ifndef BLOCK_PREALLOCATE_H
#define BLOCK_PREALLOCATE_H

/* Its options. */
inline constexpr char PREALLOCATE_OPT_ALIGN[] = "prealloc-align";
inline constexpr char PREALLOCATE_OPT_SIZE[] = "prealloc-size";

/* Registers "preallocate" (the registration table's preallocate row). */
void bdrv_preallocate_init(void);

#endif
