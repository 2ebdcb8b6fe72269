/*
 * The "compress" filter: every data write through it becomes a compressed
 * write on its child, whose format must support them. Requests are
 * aligned to the child's cluster size, so that each write covers whole
 * clusters.
 */
#ifndef BLOCK_COMPRESS_H
#define BLOCK_COMPRESS_H

/* Registers "compress" (the registration table's compress row). */
void bdrv_compress_init(void);

#endif
