/*
 * The texts the stand-in's board and its devices report, shared with their
 * tests.
 */
#ifndef STANDIN_BOARD_MESSAGES_H
#define STANDIN_BOARD_MESSAGES_H

inline constexpr char STANDIN_MSG_DUPLICATE_ID[] = "Duplicate device ID '%s'";
inline constexpr char STANDIN_MSG_NOT_HOTPLUGGABLE[] =
    "Device '%s' can not be hotplugged on this machine";

/* The vmcoreinfo device. */
inline constexpr char STANDIN_MSG_ONE_VMCOREINFO[] = "at most one vmcoreinfo device is permitted";
inline constexpr char STANDIN_MSG_VMCOREINFO_FW_CFG[] =
    "vmcoreinfo needs a firmware configuration device";

#endif
