/*
 * The texts the key-value parser reports, shared with its tests.
 */
#ifndef YAPI_KEYVAL_MESSAGES_H
#define YAPI_KEYVAL_MESSAGES_H

/* Printf-style formats for error_setg, so their conversions must match, in order and type, the
   arguments the parser passes. */
inline constexpr char KEYVAL_MSG_NO_HELP[] = "Help is not available for this option";
inline constexpr char KEYVAL_MSG_INVALID_KEY[] = "Invalid parameter '%.*s'";
/* The first %s takes " fragment" or nothing, so the space comes with the argument. */
inline constexpr char KEYVAL_MSG_TOO_LONG[] = "Parameter%s '%.*s' is too long";
inline constexpr char KEYVAL_MSG_INCONSISTENT_KEY[] = "Parameters '%.*s.*' used inconsistently";
inline constexpr char KEYVAL_MSG_EXPECTED_EQUALS[] = "Expected '=' after parameter '%.*s'";
/* The path already ends in '.', so a.0 beside a.b reports 'a.*'. */
inline constexpr char KEYVAL_MSG_INCONSISTENT_PATH[] = "Parameters '%s*' used inconsistently";
inline constexpr char KEYVAL_MSG_INDEX_MISSING[] = "Parameter '%s%d' missing";
inline constexpr char KEYVAL_MSG_MERGE_INCONSISTENT[] = "Parameter '%s%s' used inconsistently";

#endif
