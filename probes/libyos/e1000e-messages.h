/*
 * The texts the network controller drivers print.
 */
#ifndef PROBES_LIBYOS_E1000E_MESSAGES_H
#define PROBES_LIBYOS_E1000E_MESSAGES_H

inline constexpr char E1000E_MSG_NOT_PRESENT[] = "%s not present in %s\n";
inline constexpr char E1000E_MSG_TIMEOUT[] = "Timeout expired";
inline constexpr char E1000E_MSG_NO_CONTROLLER[] = "no %04x:%04x controller on the bus";

#endif
