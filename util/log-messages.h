/*
 * The texts the debug log reports when its file or its ranges are set, shared
 * with its tests.
 */
#ifndef UTIL_LOG_MESSAGES_H
#define UTIL_LOG_MESSAGES_H

inline constexpr char YOVA_LOG_ERR_OPEN[] = "Error opening logfile %s";
inline constexpr char YOVA_LOG_ERR_OPEN_THREAD[] = "Error opening logfile %s for thread %d";
inline constexpr char YOVA_LOG_ERR_TID_RENAME[] =
    "Cannot change log filename after setting 'tid'";
inline constexpr char YOVA_LOG_ERR_BAD_TEMPLATE[] = "Bad logfile template: %s";
inline constexpr char YOVA_LOG_ERR_TID_TEMPLATE[] =
    "Filename template with '%%d' required for 'tid'";
inline constexpr char YOVA_LOG_ERR_BAD_RANGE_SPEC[] = "Bad range specifier";
inline constexpr char YOVA_LOG_ERR_LEFT_NUMBER[] = "Invalid number to the left of %.*s";
inline constexpr char YOVA_LOG_ERR_RIGHT_NUMBER[] = "Invalid number to the right of %.*s";
inline constexpr char YOVA_LOG_ERR_INVALID_RANGE[] = "Invalid range";

#endif
