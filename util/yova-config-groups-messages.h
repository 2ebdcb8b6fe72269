/*
 * The texts that the registries of configuration groups report, shared with
 * their tests.
 */
#ifndef UTIL_YOVA_CONFIG_GROUPS_MESSAGES_H
#define UTIL_YOVA_CONFIG_GROUPS_MESSAGES_H

inline constexpr char YOVA_CONFIG_GROUPS_ERR_NO_GROUP[] = "There is no option group '%s'";
inline constexpr char YOVA_CONFIG_GROUPS_FULL_VM[] = "ran out of space in vm_config_groups";
inline constexpr char YOVA_CONFIG_GROUPS_FULL_DRIVE[] =
    "ran out of space in drive_config_groups";

#endif
