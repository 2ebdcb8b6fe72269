/*
 * Texts of the throttle groups and of the "throttle" filter.
 */
#ifndef BLOCK_THROTTLE_GROUPS_MESSAGES_H
#define BLOCK_THROTTLE_GROUPS_MESSAGES_H

/* The group texts reach error_setg as printf-style formats, so placeholders must match the
   arguments of each call. */
inline constexpr char THROTTLE_GROUP_MSG_EXISTS[] = "A group with this name already exists";
/* Only the single integer properties refuse with this; "limits" still works on a completed group. */
inline constexpr char THROTTLE_GROUP_MSG_SET_AFTER_INIT[] =
    "Property cannot be set after initialization";
inline constexpr char THROTTLE_GROUP_MSG_NEGATIVE[] = "Property values cannot be negative";
/* Takes the property name, then UINT_MAX; negative values are refused earlier, so only burst
   lengths from 4294967296 up get here. */
inline constexpr char THROTTLE_GROUP_MSG_LENGTH_RANGE[] =
    "%s value must be in therange [0, %u]";

inline constexpr char THROTTLE_FILTER_MSG_HELP_GROUP[] = "Name of the throttle group";
inline constexpr char THROTTLE_FILTER_MSG_NO_GROUP[] = "Please specify a throttle group";
inline constexpr char THROTTLE_FILTER_MSG_UNKNOWN_GROUP[] =
    "Throttle group '%s' does not exist";

#endif
