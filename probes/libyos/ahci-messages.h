/*
 * The texts the guest AHCI driver logs and prints, shared with its tests.
 */
#ifndef PROBES_LIBYOS_AHCI_MESSAGES_H
#define PROBES_LIBYOS_AHCI_MESSAGES_H

/* Holds the wording of the driver's progress and failure messages, several of them printf formats
   whose conversions must fit the arguments passed in ahci.cc. */
inline constexpr char AHCI_MSG_SLOTS[] = "Number of Command Slots: %u";
inline constexpr char AHCI_MSG_INIT_PORT[] = "Initializing port %u";
inline constexpr char AHCI_MSG_PORT_IDLE[] = "port is idle";
inline constexpr char AHCI_MSG_PORT_TO_IDLE[] = "port needs to be idled";
inline constexpr char AHCI_MSG_PORT_NOW_IDLE[] = "port is now idle";
/* The conversion takes an unsigned long, so the driver casts the guest address. */
inline constexpr char AHCI_MSG_CLB[] = "CLB: 0x%08lx";
inline constexpr char AHCI_MSG_FB[] = "FB: 0x%08lx";
inline constexpr char AHCI_MSG_STARTED[] = "Started Device %u";
inline constexpr char AHCI_MSG_SLOTS_BUSY[] = "All command slots were busy.";
/* Printed with fprintf, which adds no line end, so the text carries its own. */
inline constexpr char AHCI_MSG_NO_SET_SIZE[] =
    "The Libyos AHCI driver does not support the set_size operation for ATAPI command "
    "0x%02x, please add support.\n";
inline constexpr char AHCI_MSG_NO_SET_OFFSET[] =
    "The Libyos AHCI driver does not support the set_offset operation for ATAPI command "
    "0x%02x, please add support.\n";

#endif
