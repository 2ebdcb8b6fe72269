/*
 * The texts the permission refresh of the block graph reports, shared with
 * its tests.
 */
#ifndef BLOCK_PERMISSION_MESSAGES_H
#define BLOCK_PERMISSION_MESSAGES_H

inline constexpr char PERM_MSG_CONFLICT[] =
    "Permission conflict on node '%s': permissions '%s' are both required by %s (uses node "
    "'%s' as '%s' child) and unshared by %s (uses node '%s' as '%s' child).";
inline constexpr char PERM_MSG_READ_ONLY_NODE_RW_USERS[] =
    "Read-only block node '%s' cannot support read-write users";
inline constexpr char PERM_MSG_NODE_READ_ONLY[] = "Block node is read-only";
inline constexpr char PERM_MSG_WRITE_WITHOUT_RESIZE[] =
    "Cannot get 'write' permission without 'resize': Image size is not a multiple of request "
    "alignment";

/* Names of the permission bits, in bit order. */
inline constexpr const char *PERM_NAMES[] = {
    "consistent read",
    "write",
    "write unchanged",
    "resize",
};

#endif
