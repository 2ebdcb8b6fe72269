/*
 * Every text the NBD client driver reports or shows as option help, in one
 * place so that the code and its tests say the same words.
 */
#ifndef BLOCK_NBD_MESSAGES_H
#define BLOCK_NBD_MESSAGES_H

/* ---- File names ---- */

inline constexpr char NBD_MSG_OPTION_WITH_FILENAME[] =
    "Option '%s' cannot be used with a file name";
/* Being inline, each text is one object shared by every source file that includes this header;
   constexpr alone would give each its own copy. */
inline constexpr char NBD_MSG_NO_VALID_URL[] = "No valid URL specified";
inline constexpr char NBD_MSG_FILENAME_PREFIX[] =
    "File name string for NBD must start with 'nbd:'";

/* ---- Options ---- */

inline constexpr char NBD_MSG_SERVER_AND_LEGACY[] =
    "Cannot use 'server' and path/host/port at the same time";
inline constexpr char NBD_MSG_PATH_AND_HOST[] =
    "path and host may not be used at the same time";
/* Together with the rule on path and host, this also keeps port away from path: path with port
   lacks a host, and adding the host breaks the other rule. */
inline constexpr char NBD_MSG_PORT_WITHOUT_HOST[] = "port may not be used without host";
inline constexpr char NBD_MSG_ADDRESS_MISSING[] = "NBD server address missing";
/* Has no conversion, so the caller passes no argument and the overlong name is not echoed. */
inline constexpr char NBD_MSG_EXPORT_TOO_LONG[] = "export name too long to send to server";
inline constexpr char NBD_MSG_BITMAP_TOO_LONG[] =
    "x-dirty-bitmap query too long to send to server";
inline constexpr char NBD_MSG_NO_TLS_CREDS[] = "No TLS credentials with id '%s'";
/* Takes the id, like the text above, but for an object that exists and has the wrong type. */
inline constexpr char NBD_MSG_NOT_TLS_CREDS[] = "Object with id '%s' is not TLS credentials";

/* ---- The export ---- */

inline constexpr char NBD_MSG_BITMAP_NOT_FOUND[] = "requested x-dirty-bitmap %s not found";
inline constexpr char NBD_MSG_EXPORT_READ_ONLY[] = "NBD export is read-only";

/* ---- Node operations ---- */

inline constexpr char NBD_MSG_REOPEN_READ_ONLY[] =
    "Can't reopen read-only NBD mount as read/write";
inline constexpr char NBD_MSG_CANNOT_RESIZE[] = "Cannot resize NBD nodes";
inline constexpr char NBD_MSG_CANNOT_GROW[] = "Cannot grow NBD nodes";
inline constexpr char NBD_MSG_NO_DIRNAME[] = "Cannot generate a base directory for NBD nodes";

/* ---- Pseudo file names ---- */

inline constexpr char NBD_FILENAME_UNIX_EXPORT[] = "nbd+unix:///%s?socket=%s";
inline constexpr char NBD_FILENAME_UNIX[] = "nbd+unix://?socket=%s";
inline constexpr char NBD_FILENAME_INET_EXPORT[] = "nbd://%s:%s/%s";
inline constexpr char NBD_FILENAME_INET[] = "nbd://%s:%s";

/* ---- Option help ---- */

inline constexpr char NBD_HELP_HOST[] = "TCP host to connect to";
inline constexpr char NBD_HELP_PORT[] = "TCP port to connect to";
inline constexpr char NBD_HELP_PATH[] = "Unix socket path to connect to";
inline constexpr char NBD_HELP_EXPORT[] = "Name of the NBD export to open";
inline constexpr char NBD_HELP_TLS_CREDS[] = "ID of the TLS credentials to use";
inline constexpr char NBD_HELP_TLS_HOSTNAME[] =
    "Override hostname for validating TLS x509 certificate";
inline constexpr char NBD_HELP_X_DIRTY_BITMAP[] =
    "experimental: expose named dirty bitmap in place of block status";
/* Ends "Default 0", although an absent option means 300 seconds. */
inline constexpr char NBD_HELP_RECONNECT_DELAY[] =
    "On an unexpected disconnect, the nbd client tries to connect again until succeeding or "
    "encountering a serious error.  During the first @reconnect-delay seconds, all requests "
    "are paused and will be rerun on a successful reconnect. After that time, any delayed "
    "requests and all future requests before a successful reconnect will immediately fail. "
    "Default 0";
/* Covers the connection made while opening; the reconnect delay above covers a connection lost
   later. With 30, attempts repeat until one succeeds or 30 seconds have passed. */
inline constexpr char NBD_HELP_OPEN_TIMEOUT[] =
    "In seconds. If zero, the nbd driver tries the connection only once, and fails to open if "
    "the connection fails. If non-zero, the nbd driver will repeat connection attempts until "
    "successful or until @open-timeout seconds have elapsed. Default 0";
inline constexpr char NBD_HELP_MULTI_CONN[] =
    "If > 1 permit up to this number of connections to the server. The server must also "
    "advertise multi-conn support.  If <= 1, only a single connection is made to the server "
    "even if the server advertises multi-conn. Default 1";

#endif
