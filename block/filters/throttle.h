/*
 * The "throttle" filter: every request waits in a throttle group (see
 * block/io/throttle-groups.h) before it goes to the node's only child, "file".
 * The group is named by the option "throttle-group" and must exist; the
 * node's member follows the node between contexts and its limits are
 * lifted while the node is drained.
 */
#ifndef BLOCK_THROTTLE_H
#define BLOCK_THROTTLE_H

inline constexpr char THROTTLE_OPT_GROUP[] = "throttle-group";

/* Registers "throttle" (the registration table's throttle row). */
void bdrv_throttle_init(void);

#endif
