/*
 * The "quorum" driver: a node over several replicas of one disk. Writes go
 * to every child and succeed when enough of them do; reads vote on the
 * children's copies (or, in the "fifo" pattern, take the first child that
 * answers). The driver registers itself only where the cryptography layer
 * offers SHA-256, which the vote compares copies by.
 */
#ifndef BLOCK_QUORUM_H
#define BLOCK_QUORUM_H

/* Registers the "quorum" record when SHA-256 is available; a row of block/graph/driver-table.cc. */
void bdrv_quorum_init(void);

#endif
