/*
 * The texts the visitor framework reports, in one place so that the visitors
 * and their tests say the same words. An unnamed member (a list element, the
 * top-level value) is reported under the name "null".
 */
#ifndef YAPI_VISITOR_MESSAGES_H
#define YAPI_VISITOR_MESSAGES_H

#define YAPI_MSG_EXPECTS "Parameter '%s' expects %s"
#define YAPI_MSG_BAD_ENUM_VALUE "Parameter '%s' does not accept value '%s'"
#define YAPI_MSG_DISABLED_BY_POLICY "%s %s %s disabled by policy"
#define YAPI_MSG_INVALID_VALUE "invalid parameter value: %s"
#define YAPI_MSG_INVALID_TYPE "Invalid parameter type for '%s', expected: %s"
#define YAPI_MSG_MISSING "Parameter '%s' is missing"
#define YAPI_MSG_UNEXPECTED "Parameter '%s' is unexpected"
#define YAPI_MSG_LIST_TOO_LONG "Only %u list elements expected in %s"
#define YAPI_MSG_KEYVAL_NOT_SCALAR "Parameters '%s.*' are unexpected"
#define YAPI_MSG_KEYVAL_INTERNAL "Internal error: parameter %s invalid"

/* How a member without a name is called in messages. */
#define YAPI_UNNAMED "null"

#endif
