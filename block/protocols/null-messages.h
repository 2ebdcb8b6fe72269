/* The texts of the null drivers, shared with their tests. */
#ifndef BLOCK_NULL_MESSAGES_H
#define BLOCK_NULL_MESSAGES_H

/* Gives the null drivers their error and option help texts; the two filename texts are printed
   through "%s". */
inline constexpr char NULL_MSG_CO_FILENAME[] =
    "The only allowed filename for this driver is 'null-co://'";
inline constexpr char NULL_MSG_AIO_FILENAME[] =
    "The only allowed filename for this driver is 'null-aio://'";
/* Handed to error_setg as the format itself, so it must hold no percent sign. */
inline constexpr char NULL_MSG_LATENCY_INVALID[] = "latency-ns is invalid";

inline constexpr char NULL_MSG_HELP_SIZE[] = "size of the null block";
inline constexpr char NULL_MSG_HELP_LATENCY[] =
    "nanoseconds (approximated) to wait before completing request";
inline constexpr char NULL_MSG_HELP_ZEROES[] = "return zeroes when read";

#endif
