/*
 * Texts of the persistent-reservation managers.
 */
#ifndef SCSI_PR_MANAGER_MESSAGES_H
#define SCSI_PR_MANAGER_MESSAGES_H

/* Format strings for a failed manager lookup, each taking the requested id as its one argument. */
inline constexpr char PR_MSG_NO_MANAGER[] = "No persistent reservation manager with id '%s'";
inline constexpr char PR_MSG_NOT_A_MANAGER[] =
    "Object with id '%s' is not a persistent reservation manager";

#endif
