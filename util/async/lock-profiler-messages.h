/*
 * The texts of the lock profiler's report, shared with its tests.
 */
#ifndef UTIL_ASYNC_LOCK_PROFILER_MESSAGES_H
#define UTIL_ASYNC_LOCK_PROFILER_MESSAGES_H

#include <string_view>

inline constexpr char YSP_CALLSITE_TITLE[] = "Call site";
/* The call-site column is padded (the %*s) to its widest entry. */
inline constexpr char YSP_REPORT_HEADER[] =
    "Type               Object  Call site%*s  Wait Time (s)         Count  Average (us)\n";
static_assert(std::string_view(YSP_REPORT_HEADER).substr(27).starts_with(YSP_CALLSITE_TITLE),
              "the call-site column starts with its title");

#endif
