/*
 * The texts that configuration groups and files report, shared with their
 * tests.
 */
#ifndef UTIL_YOVA_CONFIG_MESSAGES_H
#define UTIL_YOVA_CONFIG_MESSAGES_H

/* Printf-style formats and plain texts for errors about configuration groups and files. The
   arguments must match the placeholders in number, order and type. */
inline constexpr char YOVA_CONFIG_ERR_NO_GROUP[] = "There is no option group '%s'";
inline constexpr char YOVA_CONFIG_ERR_OPEN[] = "Could not open '%s'";
inline constexpr char YOVA_CONFIG_ERR_NO_GROUP_DEFINED[] = "no group defined";
inline constexpr char YOVA_CONFIG_ERR_PARSE[] = "parse error";
inline constexpr char YOVA_CONFIG_ERR_READ[] = "Cannot read config file";
inline constexpr char YOVA_CONFIG_ERR_UNKNOWN_OPTION[] = "Unknown option '%s' for [%s]";
inline constexpr char YOVA_CONFIG_ERR_UNUSED_OPTION[] = "Unused option '%s' for [%s]";
/* Takes the section name first, then its index as an unsigned int. */
inline constexpr char YOVA_CONFIG_ERR_NOT_KEYS[] =
    "[%s] section (index %u) does not consist of keys";
inline constexpr char YOVA_CONFIG_ERR_UNSUPPORTED[] =
    "[%s] section doesn't support the option '%s'";
/* The same text as YOVA_CONFIG_GROUPS_FULL_VM, which is the constant util/yova-config-groups.cc
   prints. */
inline constexpr char YOVA_CONFIG_FULL_VM[] = "ran out of space in vm_config_groups";
inline constexpr char YOVA_CONFIG_FULL_DRIVE[] = "ran out of space in drive_config_groups";

#endif
