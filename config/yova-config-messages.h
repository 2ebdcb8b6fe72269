/*
 * The texts that configuration files report, shared with their
 * tests.
 */
#ifndef CONFIG_YOVA_CONFIG_MESSAGES_H
#define CONFIG_YOVA_CONFIG_MESSAGES_H

/* Message formats handed to the error setters by the file reader and the dictionary parser, so a
   changed conversion must be matched wherever the text is used. */
inline constexpr char YOVA_CONFIG_ERR_OPEN[] = "Could not open '%s'";
inline constexpr char YOVA_CONFIG_ERR_NO_GROUP_DEFINED[] = "no group defined";
inline constexpr char YOVA_CONFIG_ERR_PARSE[] = "parse error";
inline constexpr char YOVA_CONFIG_ERR_READ[] = "Cannot read config file";
inline constexpr char YOVA_CONFIG_ERR_UNKNOWN_OPTION[] = "Unknown option '%s' for [%s]";
inline constexpr char YOVA_CONFIG_ERR_UNUSED_OPTION[] = "Unused option '%s' for [%s]";
inline constexpr char YOVA_CONFIG_ERR_NOT_KEYS[] =
    "[%s] section (index %u) does not consist of keys";
/* Takes the group first and the key second, the reverse of the two option messages above. */
inline constexpr char YOVA_CONFIG_ERR_UNSUPPORTED[] =
    "[%s] section doesn't support the option '%s'";

#endif
