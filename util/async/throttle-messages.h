/*
 * The texts the throttling configuration checks report, shared with their
 * tests.
 */
#ifndef UTIL_ASYNC_THROTTLE_MESSAGES_H
#define UTIL_ASYNC_THROTTLE_MESSAGES_H

/* Format strings for error_setg: throttle_is_valid stops at the first failed check, so a call
   reports one at most, tested in the order listed here. */
inline constexpr char THROTTLE_MSG_TOTAL_AND_RW[] =
    "bps/iops/max total values and read/write values cannot be used at the same time";
inline constexpr char THROTTLE_MSG_IOPS_SIZE[] = "iops size requires an iops value to be set";
/* The %lld takes THROTTLE_VALUE_MAX, so that constant must stay a long long. */
inline constexpr char THROTTLE_MSG_RANGE[] = "bps/iops/max values must be within [0, %lld]";
inline constexpr char THROTTLE_MSG_BURST_ZERO[] = "the burst length cannot be 0";
inline constexpr char THROTTLE_MSG_BURST_NO_RATE[] = "burst length set without burst rate";
/* The limit is THROTTLE_VALUE_MAX / max: at a burst rate of 10^12, 1000 seconds pass and 1001
   fail. */
inline constexpr char THROTTLE_MSG_BURST_TOO_HIGH[] =
    "burst length too high for this burst rate";
inline constexpr char THROTTLE_MSG_MAX_NO_AVG[] =
    "bps_max/iops_max require corresponding bps/iops values";
/* Equal rates pass. */
inline constexpr char THROTTLE_MSG_MAX_BELOW_AVG[] =
    "bps_max/iops_max cannot be lower than bps/iops";
/* With the member name, e.g. "bps-total-max-length", and UINT_MAX. */
inline constexpr char THROTTLE_MSG_LENGTH_RANGE[] = "%s value must be in the range [0, %u]";

#endif
