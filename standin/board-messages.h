/*
 * The texts the stand-in's board and its devices report, shared with their
 * tests.
 */
#ifndef STANDIN_BOARD_MESSAGES_H
#define STANDIN_BOARD_MESSAGES_H

inline constexpr char STANDIN_MSG_DUPLICATE_ID[] = "A device with id '%s' is there already";
inline constexpr char STANDIN_MSG_NOT_HOTPLUGGABLE[] =
    "Device type '%s' cannot be added while the machine runs";

/* The vmcoreinfo device. */
inline constexpr char STANDIN_MSG_ONE_VMCOREINFO[] =
    "a machine takes one vmcoreinfo device at most";
inline constexpr char STANDIN_MSG_VMCOREINFO_FW_CFG[] =
    "vmcoreinfo needs a firmware configuration device";

#endif
