/*
 * The texts the base64 decoder reports, shared with its tests.
 */
#ifndef UTIL_BASE64_MESSAGES_H
#define UTIL_BASE64_MESSAGES_H

inline constexpr char YBASE64_MSG_NOT_TERMINATED[] = "Base64 data is not NUL terminated";
inline constexpr char YBASE64_MSG_EMBEDDED_NUL[] =
    "Base64 data contains embedded NUL characters";
inline constexpr char YBASE64_MSG_INVALID_CHARS[] = "Base64 data contains invalid characters";

#endif
