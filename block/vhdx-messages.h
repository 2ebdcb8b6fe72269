/*
 * The texts the VHDX format routines and log print or report.
 */
#ifndef BLOCK_VHDX_MESSAGES_H
#define BLOCK_VHDX_MESSAGES_H

inline constexpr char VHDX_MSG_NO_VALID_HEADER[] = "No valid VHDX header found";
/* New start and end, then the registered range's; the last conversion's precision is deliberate. */
inline constexpr char VHDX_MSG_REGION_OVERLAP[] =
    "VHDX region %lu-%lu overlaps with region %lu-%.lu";
inline constexpr char VHDX_MSG_LOG_READ_ONLY[] =
    "VHDX image file '%s' opened read-only, but contains a log that needs to be replayed";
inline constexpr char VHDX_MSG_LOG_REPLAY_HINT[] =
    "To replay the log, run:\nyova-img check -r all '%s'\n";
inline constexpr char VHDX_MSG_LOG_BAD_DESCRIPTOR[] =
    "Invalid VHDX log descriptor entry signature 0x%x";

#endif
