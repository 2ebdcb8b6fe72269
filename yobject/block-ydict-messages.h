/*
 * The texts the option-dictionary helpers report when they flatten, crumple
 * or rename keys, shared with their tests.
 */
#ifndef YOBJECT_BLOCK_YDICT_MESSAGES_H
#define YOBJECT_BLOCK_YDICT_MESSAGES_H

inline constexpr char YDICT_MSG_ALIAS_CONFLICT[] =
    "'%s' and its alias '%s' can't be used at the same time";
inline constexpr char YDICT_MSG_NOT_FLAT[] = "Value %s is not flat";
inline constexpr char YDICT_MSG_MIX_SCALAR[] = "Cannot mix scalar and non-scalar keys";
inline constexpr char YDICT_MSG_MIX_LIST[] = "Cannot mix list and non-list keys";
inline constexpr char YDICT_MSG_NOT_CONTIGUOUS[] =
    "List indices are not contiguous, saw %zd elements but %zd largest index";
inline constexpr char YDICT_MSG_MISSING_INDEX[] = "Missing list index %zu";
inline constexpr char YDICT_MSG_TOO_DEEP[] = "Key nesting depth limit of %d parts exceeded";

#endif
