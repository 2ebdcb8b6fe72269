/*
 * Texts of the host device and CD-ROM drivers.
 */
#ifndef BLOCK_HOST_DEVICE_MESSAGES_H
#define BLOCK_HOST_DEVICE_MESSAGES_H

/* Supplies the printf-style formats that the host device and CD-ROM code passes to error_report
   when a zone check, a zone ioctl or a medium request fails. Each conversion must match the type
   its call site passes, because a mismatched variadic argument is undefined behaviour. */
inline constexpr char HDEV_MSG_ZONE_TYPE[] = "Unsupported zone type: 0x%x";
inline constexpr char HDEV_MSG_ZONE_STATE[] = "Unsupported zone state: 0x%x";
inline constexpr char HDEV_MSG_MGMT_OFFSET[] =
    "sector offset %ld is not aligned to zone size %ld";
inline constexpr char HDEV_MSG_MGMT_LENGTH[] =
    "number of sectors %ld is not aligned to zone size %ld";
inline constexpr char HDEV_MSG_MGMT_CONVENTIONAL[] =
    "zone mgmt operations are not allowed for conventional zones";
inline constexpr char HDEV_MSG_MGMT_OP[] = "Unsupported zone op: 0x%x";
inline constexpr char HDEV_MSG_MGMT_FAILED[] = "ioctl %s failed %d";
inline constexpr char HDEV_MSG_REPORT_SINGLE_WP[] = "reporting single wp failed";
/* The zone size is %d here and %ld in the management texts, so the append check casts it to int. */
inline constexpr char HDEV_MSG_APPEND_OFFSET[] =
    "sector offset %ld is not aligned to zone size %d";
inline constexpr char HDEV_MSG_APPEND_LENGTH[] =
    "len of IOVector[%d] %ld is not aligned to block size %ld";
/* A failed medium request: the request's name and the system's error text. */
inline constexpr char HDEV_MSG_MEDIUM_REQUEST[] = "%s: %s";

#endif
