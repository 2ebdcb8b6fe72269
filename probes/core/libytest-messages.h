/*
 * The texts the emulator driver prints before a failure, shared with its
 * tests.
 */
#ifndef PROBES_CORE_LIBYTEST_MESSAGES_H
#define PROBES_CORE_LIBYTEST_MESSAGES_H

/* Holds the driver's diagnostics as inline constants, so each source that includes them shares one
   definition. Several are printf formats, and their callers must pass arguments that match the
   conversions in number, order and type. */
inline constexpr char YTEST_MSG_BINARY_REQUIRED[] =
    "Environment variable YTEST_YOVA_BINARY required\n";
inline constexpr char YTEST_MSG_NO_ARCH[] = "Can't determine architecture from binary name.\n";
inline constexpr char YTEST_MSG_BAD_BINARY[] =
    "YTEST_YOVA_BINARY must end with *-system-<arch> where 'arch' is the "
    "target\narchitecture (x86_64, aarch64, etc).\n";
inline constexpr char YTEST_MSG_SETENV_FAILED[] =
    "Could not set environment variable YTEST_YOVA_BINARY\n";
inline constexpr char YTEST_MSG_STARTING[] = "starting YOVA: %s";
inline constexpr char YTEST_MSG_RCVTIMEO[] = "%s failed to set SO_RCVTIMEO: %s\n";
inline constexpr char YTEST_MSG_ACCEPT[] = "%s failed: %s\n";
inline constexpr char YTEST_MSG_EXIT_STATUS[] =
    "%s:%d: kill_yova() tried to terminate YOVA process but encountered "
    "exit status %d (expected %d)\n";
/* The last %s follows the closing parenthesis directly, so an extra note has to bring its own
   leading space, and an empty string adds nothing. */
inline constexpr char YTEST_MSG_SIGNAL[] =
    "%s:%d: kill_yova() detected YOVA death from signal %d (%s)%s\n";
inline constexpr char YTEST_MSG_BROKEN_PIPE[] = "Broken pipe\n";
inline constexpr char YTEST_MSG_BUFREAD[] = "bufread: asked for %zu bytes but decoded %zu\n";
inline constexpr char YTEST_MSG_DEVICE_ADD_ERROR[] = "error: %s\n";

#endif
