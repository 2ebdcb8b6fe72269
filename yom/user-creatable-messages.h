/*
 * The texts the user-creatable interface reports and prints, shared with its
 * tests. A malformed identifier gets the option lists' YOVA_OPT_ERR_EXPECTS
 * and YOVA_OPT_HINT_IDENTIFIER (util/yova-option-messages.h).
 */
#ifndef YOM_USER_CREATABLE_MESSAGES_H
#define YOM_USER_CREATABLE_MESSAGES_H

inline constexpr char USER_CREATABLE_MSG_INVALID_TYPE[] = "invalid object type: %s";
inline constexpr char USER_CREATABLE_MSG_NOT_CREATABLE[] =
    "object type '%s' isn't supported by object-add";
inline constexpr char USER_CREATABLE_MSG_ABSTRACT[] = "object type '%s' is abstract";
inline constexpr char USER_CREATABLE_MSG_NOT_FOUND[] = "object '%s' not found";
inline constexpr char USER_CREATABLE_MSG_IN_USE[] = "object '%s' is in use, can not be deleted";
inline constexpr char USER_CREATABLE_HELP_LIST[] = "List of user creatable objects:\n";
inline constexpr char USER_CREATABLE_HELP_LIST_ITEM[] = "  %s\n";
inline constexpr char USER_CREATABLE_HELP_OPTIONS[] = "%s options:\n";
inline constexpr char USER_CREATABLE_HELP_NO_OPTIONS[] = "There are no options for %s.\n";

#endif
