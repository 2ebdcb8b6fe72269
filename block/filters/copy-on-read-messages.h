/* The texts of the copy-on-read filter, shared with its tests. */
#ifndef BLOCK_COPY_ON_READ_MESSAGES_H
#define BLOCK_COPY_ON_READ_MESSAGES_H

inline constexpr char COR_MSG_BOTTOM_NOT_FOUND[] = "Bottom node '%s' not found";
inline constexpr char COR_MSG_BOTTOM_NOT_OPENED[] = "Bottom node '%s' not opened";
inline constexpr char COR_MSG_BOTTOM_IS_FILTER[] = "Bottom node '%s' is a filter";
inline constexpr char COR_MSG_BOTTOM_NOT_BELOW[] =
    "Bottom node '%s' is not in the backing chain of '%s'";

#endif
