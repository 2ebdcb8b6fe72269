/*
 * Texts of the SCSI helpers.
 */
#ifndef SCSI_UTILS_MESSAGES_H
#define SCSI_UTILS_MESSAGES_H

/* The name of an opcode without one. */
inline constexpr char SCSI_MSG_UNKNOWN_COMMAND[] = "*UNKNOWN*";

#endif
