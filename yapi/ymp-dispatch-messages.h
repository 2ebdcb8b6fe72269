/*
 * The texts of the command dispatcher's error responses, shared with its
 * tests.
 */
#ifndef YAPI_YMP_DISPATCH_MESSAGES_H
#define YAPI_YMP_DISPATCH_MESSAGES_H

/* Texts for the dispatcher's error setters, some of them printf-style formats, so a test that
   compares messages must fill in the same arguments in the same order. */
inline constexpr char YMP_MSG_NOT_AN_OBJECT[] = "YMP input must be a JSON object";
inline constexpr char YMP_MSG_MEMBER_NOT_STRING[] = "YMP input member '%s' must be a string";
inline constexpr char YMP_MSG_MEMBER_CLASH[] = "YMP input member '%s' clashes with '%s'";
inline constexpr char YMP_MSG_ARGUMENTS_NOT_OBJECT[] =
    "YMP input member 'arguments' must be an object";
inline constexpr char YMP_MSG_MEMBER_UNEXPECTED[] = "YMP input member '%s' is unexpected";
inline constexpr char YMP_MSG_NO_EXECUTE[] = "YMP input lacks member 'execute'";
inline constexpr char YMP_MSG_COMMAND_NOT_FOUND[] = "The command %s has not been found";
/* The last two conversions take a separator and the disable reason; both must be passed even when
   there is no reason. */
inline constexpr char YMP_MSG_COMMAND_DISABLED[] = "Command %s has been disabled%s%s";
inline constexpr char YMP_MSG_NO_OOB[] = "The command %s does not support OOB";

#endif
