/*
 * The "snapshot-access" driver: gives the point-in-time view of a node
 * with snapshot operations (a copy-before-write filter) the shape of an
 * ordinary read-only node. It keeps no state: reads, block-status queries
 * and discards go to its child's snapshot operations; writes are refused.
 */
#ifndef BLOCK_SNAPSHOT_ACCESS_H
#define BLOCK_SNAPSHOT_ACCESS_H

/* Registers "snapshot-access" (the registration table's snapshot-access row). */
void snapshot_access_init(void);

#endif
