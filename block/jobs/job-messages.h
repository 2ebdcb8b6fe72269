/*
 * The texts of the job core: what a refused verb, a failed creation or a
 * failed job reports, shared with its tests.
 */
#ifndef JOB_MESSAGES_H
#define JOB_MESSAGES_H

/* id, status name, verb name */
inline constexpr char JOB_MSG_VERB_REFUSED[] =
    "Job '%s' in state '%s' cannot accept command verb '%s'";
inline constexpr char JOB_MSG_INTERNAL_WITH_ID[] = "Cannot specify job ID for internal job";
inline constexpr char JOB_MSG_INVALID_ID[] = "Invalid job ID '%s'";
inline constexpr char JOB_MSG_ID_IN_USE[] = "Job ID '%s' already in use";
inline constexpr char JOB_MSG_ID_REQUIRED[] = "An explicit job ID is required";
inline constexpr char JOB_MSG_ALREADY_PAUSED[] = "Job is already paused";
inline constexpr char JOB_MSG_NOT_PAUSED[] = "Can't resume a job that was not paused";
inline constexpr char JOB_MSG_CANNOT_COMPLETE[] =
    "The active block job '%s' cannot be completed";
/* The error of a failed job that gave none: the system's text for its errno. */
inline constexpr char JOB_MSG_ERRNO[] = "%s";

/* Words of the trace points. */
inline constexpr char JOB_TRACE_ALLOWED[] = "allowed";
inline constexpr char JOB_TRACE_DISALLOWED[] = "disallowed";
inline constexpr char JOB_TRACE_PROHIBITED[] = "prohibited";

#endif
