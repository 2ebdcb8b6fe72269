/*
 * Every text the yank registry reports, in one place so that the code and
 * its tests say the same words.
 */
#ifndef IO_YANK_MESSAGES_H
#define IO_YANK_MESSAGES_H

inline constexpr char YANK_MSG_DUPLICATE[] = "duplicate yank instance";
inline constexpr char YANK_MSG_NOT_FOUND[] = "Instance not found";

#endif
