/*
 * The texts the module loader reports, shared with its tests.
 */
#ifndef UTIL_MODULE_MESSAGES_H
#define UTIL_MODULE_MESSAGES_H

/* Formats for the errors the module loader sets through its Error argument, plus one hint appended
   to such an error. */
inline constexpr char MODULE_MSG_NO_GMODULE[] = "this platform does not support GLib modules";
inline constexpr char MODULE_MSG_BAD_NAME[] = "module name '%s' must not contain '/'";
/* First the allowed architecture, or "(null)" when none was set, then the one the module's record
   requires. */
inline constexpr char MODULE_MSG_ARCH_MISMATCH[] =
    "module arch does not match: expected '%s', got '%s'";
inline constexpr char MODULE_MSG_ACCESS[] = "error trying to access %s";
inline constexpr char MODULE_MSG_OPEN[] = "failed to open module: %s";
inline constexpr char MODULE_MSG_INIT[] = "failed to initialize module: %s";
/* Added only when the module has the dummy symbol but lacks this build's stamp. */
inline constexpr char MODULE_HINT_OTHER_BUILD[] =
    "Only modules from the same build can be loaded.\n";
inline constexpr char MODULE_MSG_TYPE_NULL[] = "type is NULL";
inline constexpr char MODULE_MSG_MULTIPLE[] = "multiple modules providing '%s'";

#endif
