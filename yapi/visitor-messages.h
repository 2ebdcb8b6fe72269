/*
 * The texts the visitor framework reports, in one place so that the visitors
 * and their tests say the same words. An unnamed member (a list element, the
 * top-level value) is reported under the name "null".
 */
#ifndef YAPI_VISITOR_MESSAGES_H
#define YAPI_VISITOR_MESSAGES_H

inline constexpr char YAPI_MSG_EXPECTS[] = "Parameter '%s' expects %s";
inline constexpr char YAPI_MSG_BAD_ENUM_VALUE[] = "Parameter '%s' does not accept value '%s'";
inline constexpr char YAPI_MSG_DISABLED_BY_POLICY[] = "%s %s %s disabled by policy";
inline constexpr char YAPI_MSG_INVALID_VALUE[] = "invalid parameter value: %s";
inline constexpr char YAPI_MSG_INVALID_TYPE[] = "Invalid parameter type for '%s', expected: %s";
inline constexpr char YAPI_MSG_MISSING[] = "Parameter '%s' is missing";
inline constexpr char YAPI_MSG_UNEXPECTED[] = "Parameter '%s' is unexpected";
inline constexpr char YAPI_MSG_LIST_TOO_LONG[] = "Only %u list elements expected in %s";
inline constexpr char YAPI_MSG_KEYVAL_NOT_SCALAR[] = "Parameters '%s.*' are unexpected";
inline constexpr char YAPI_MSG_KEYVAL_INTERNAL[] = "Internal error: parameter %s invalid";

/* How a member without a name is called in messages. */
inline constexpr char YAPI_UNNAMED[] = "null";

/* The string input visitor's. */
inline constexpr char STRING_INPUT_EXPECTS_INT64_LIST[] = "list of int64 values or ranges";
inline constexpr char STRING_INPUT_EXPECTS_UINT64_LIST[] = "list of uint64 values or ranges";
inline constexpr char STRING_INPUT_ERR_FEWER[] = "Fewer list elements expected";

#endif
