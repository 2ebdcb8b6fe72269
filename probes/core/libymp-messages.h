/*
 * The texts the machine-protocol client prints or reports, shared with its
 * tests.
 */
#ifndef PROBES_CORE_LIBYMP_MESSAGES_H
#define PROBES_CORE_LIBYMP_MESSAGES_H

inline constexpr char YMP_MSG_PARSE_FAILED[] = "YMP JSON response parsing failed: ";
inline constexpr char YMP_MSG_BROKEN_PIPE[] = "Broken pipe\n";

#endif
