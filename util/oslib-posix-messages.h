/*
 * The texts the POSIX OS layer prints or reports, shared with its tests.
 */
#ifndef UTIL_OSLIB_POSIX_MESSAGES_H
#define UTIL_OSLIB_POSIX_MESSAGES_H

/* Inline constants give all including sources one definition of each text; those with conversions
   are printf-style formats, so their callers' arguments must match, here the descriptor, the mode
   word and GLib's message. */
inline constexpr char OSLIB_MSG_SET_BLOCKING[] = "Can't set file descriptor %d %s: %s";
inline constexpr char OSLIB_MSG_PIDFILE_CREATE[] = "Could not create '%s'";
inline constexpr char OSLIB_MSG_PIDFILE_STAT[] = "Cannot stat file";
inline constexpr char OSLIB_MSG_PIDFILE_LOCK[] = "Cannot lock pid file";
inline constexpr char OSLIB_MSG_PIDFILE_TRUNCATE[] = "Failed to truncate pid file";
/* Reported without an errno, as the caller only compares the count written with the length. */
inline constexpr char OSLIB_MSG_PIDFILE_WRITE[] = "Failed to write pid file";
inline constexpr char OSLIB_MSG_SHM_CREATE[] = "failed to create POSIX shared memory";
inline constexpr char OSLIB_MSG_SHM_RESIZE[] = "failed to resize POSIX shared memory to %zu";
/* Passed to perror(), which expands no conversions, just before abort(). */
inline constexpr char OSLIB_MSG_STACK_MAP[] = "failed to allocate memory for stack";
inline constexpr char OSLIB_MSG_STACK_GUARD[] = "failed to set up stack guard page";
inline constexpr char OSLIB_MSG_PREALLOC_INSTALL[] =
    "yova_prealloc_mem: failed to install signal handler";
inline constexpr char OSLIB_MSG_PREALLOC_REINSTALL[] =
    "yova_prealloc_mem: failed to reinstall signal handler";
/* Serves synchronous runs and the later joining of asynchronous ones, with the last failing
   worker's errno. */
inline constexpr char OSLIB_MSG_PREALLOC_FAILED[] =
    "yova_prealloc_mem: preallocating memory failed";
/* Reached only when the faulting thread is no current worker and the saved action lacks
   SA_SIGINFO. */
inline constexpr char OSLIB_MSG_PREALLOC_UNRELATED[] =
    "yova_prealloc_mem: unrelated SIGBUS detected and ignored";

#endif
