/*
 * The texts that activation and inactivation of block nodes report, shared
 * with their tests.
 */
#ifndef BLOCK_ACTIVATION_MESSAGES_H
#define BLOCK_ACTIVATION_MESSAGES_H

inline constexpr char ACTIVATION_MSG_REFRESH_SECTORS[] = "Could not refresh total sector count";
inline constexpr char ACTIVATION_MSG_ACTIVE_PARENT[] = "Node has active parent node";
inline constexpr char ACTIVATION_MSG_CHILDREN_FAILED[] =
    "Failed to inactivate node (children inactivate)";
inline constexpr char ACTIVATION_MSG_PERMS_FAILED[] =
    "Failed to inactivate node (permissions inactivate)";

#endif
