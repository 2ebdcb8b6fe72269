/*
 * The texts the host drivers' changed-block tracking reports: failed
 * requests (each followed by the errno text) and kernel replies that are
 * refused. Shared with its tests.
 */
#ifndef BLOCK_FILE_POSIX_CBT_MESSAGES_H
#define BLOCK_FILE_POSIX_CBT_MESSAGES_H

inline constexpr char CBT_MSG_MERGE_BACK_FAILED[] =
    "ioctl BLKCBTMISC(CBT_SNAP_MERGE_BACK) failed";
inline constexpr char CBT_MSG_GET_FAILED[] = "ioctl BLKCBTGET failed";
inline constexpr char CBT_MSG_STOP_FAILED[] = "ioctl BLKCBTSTOP failed";
inline constexpr char CBT_MSG_START_FAILED[] = "ioctl BLKCBTSTART failed";
inline constexpr char CBT_MSG_SET_FAILED[] = "ioctl BLKCBTSET failed";
inline constexpr char CBT_MSG_OUT_OF_BOUND[] =
    "Kernel reply to BLKCBTGET(offset = %lu, bytes = %lu) contains out-of-bound extent "
    "(offset = %llu, bytes = %llu)";
inline constexpr char CBT_MSG_UNORDERED[] =
    "Kernel reply to BLKCBTGET contains intersecting or unordered extents";
inline constexpr char CBT_MSG_NO_PROGRESS[] =
    "Kernel reply to BLKCBTGET(offset = %lu, bytes = %lu) ends where the request began";
inline constexpr char CBT_MSG_TOO_MANY[] =
    "Kernel reply to BLKCBTGET contains %u extents, more than the %u asked for";

#endif
