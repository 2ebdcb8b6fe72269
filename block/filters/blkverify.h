/*
 * The "blkverify" filter: every read and write goes to two children, a raw
 * reference copy ("raw", the node's file child) and the image under test
 * ("test"), and the program ends with a message as soon as their results
 * or the data read differ. It checks image formats against a plain copy.
 */
#ifndef BLOCK_BLKVERIFY_H
#define BLOCK_BLKVERIFY_H

/* The file names of the two children, as the "blkverify:<raw>:<test>" name gives them. */
inline constexpr char BLKVERIFY_OPT_RAW[] = "x-raw";
inline constexpr char BLKVERIFY_OPT_IMAGE[] = "x-image";

/* Registers "blkverify" (the registration table's blkverify row). */
void bdrv_blkverify_init(void);

#endif
