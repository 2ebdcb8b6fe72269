/* The texts of the NVMe driver and its queue pairs, shared with their tests. */
#ifndef BLOCK_NVME_MESSAGES_H
#define BLOCK_NVME_MESSAGES_H

#include <inttypes.h>

/* Supplies the option help, error, warning and trace texts of the NVMe driver. Several are printf
   formats, so a caller's arguments must match the conversions in number, order and type. Two end
   in a colon and a space because error_prepend sets them before the error of a failed DMA mapping. */
inline constexpr char NVME_MSG_HELP_DEVICE[] = "NVMe PCI device address";
inline constexpr char NVME_MSG_HELP_NAMESPACE[] = "NVMe namespace";

inline constexpr char NVME_MSG_BAD_NAMESPACE_NAME[] =
    "Invalid namespace '%s', positive number expected";
/* The refused value prints as 64 bits, so 4294967296 appears in full instead of being cut to 0. */
inline constexpr char NVME_MSG_NAMESPACE_RANGE[] =
    "Invalid namespace %" PRIu64 ", the largest NVMe namespace is %" PRIu32;
inline constexpr char NVME_MSG_REGISTER_WINDOW[] =
    "NVMe doorbells need %zu bytes of BAR 0, which has only %" PRIu64;
inline constexpr char NVME_MSG_DEVICE_REQUIRED[] = "'device' option is required";
inline constexpr char NVME_MSG_NOTIFIER[] = "Failed to init event notifier";
inline constexpr char NVME_MSG_NO_NVM_CSS[] = "Device doesn't support NVMe command set";
/* Takes a long, while nvme_controller_timeout_ms returns int64_t; its 30 s cap, 30000, fits either
   way. */
inline constexpr char NVME_MSG_RESET_TIMEOUT[] =
    "Timeout while waiting for device to reset (%ld ms)";
inline constexpr char NVME_MSG_START_TIMEOUT[] =
    "Timeout while waiting for device to start (%ld ms)";
inline constexpr char NVME_MSG_ALLOC_IDENTIFY[] =
    "Cannot allocate buffer for identify response";
inline constexpr char NVME_MSG_IDENTIFY_CTRL[] = "Failed to identify controller";
inline constexpr char NVME_MSG_INVALID_NAMESPACE[] = "Invalid namespace";
inline constexpr char NVME_MSG_IDENTIFY_NS[] = "Failed to identify namespace";
inline constexpr char NVME_MSG_METADATA[] = "Namespaces with metadata are not yet supported";
/* Takes the exponent, not the size: 9 stands for 512 bytes. */
inline constexpr char NVME_MSG_BLOCK_SIZE[] = "Namespace has unsupported block size (2^%d)";
inline constexpr char NVME_MSG_CREATE_CQ[] = "Failed to create CQ io queue [%u]";
inline constexpr char NVME_MSG_CREATE_SQ[] = "Failed to create SQ io queue [%u]";
inline constexpr char NVME_MSG_NO_WRITE_CACHE[] =
    "NVMe controller doesn't support write cache configuration";
inline constexpr char NVME_MSG_WRITE_CACHE[] = "Failed to configure NVMe write cache";
inline constexpr char NVME_MSG_PREALLOC[] = "Unsupported preallocation mode '%s'";
inline constexpr char NVME_MSG_RESIZE[] = "Cannot resize NVMe devices";
inline constexpr char NVME_MSG_GROW[] = "Cannot grow NVMe devices";

/* Queue pairs. */
inline constexpr char NVME_MSG_ALLOC_QUEUE_PAIR[] = "Cannot allocate queue pair";
inline constexpr char NVME_MSG_ALLOC_PRP_PAGES[] = "Cannot allocate PRP page list";
/* Shared by both rings, since nvme_init_queue allocates the submission and the completion ring
   alike. */
inline constexpr char NVME_MSG_ALLOC_QUEUE[] = "Cannot allocate queue";
inline constexpr char NVME_MSG_MAP_QUEUE[] = "Cannot map queue: ";
inline constexpr char NVME_MSG_MAP_DMA[] = "Cannot map buffer for DMA: ";
/* Identifiers are slot index + 1, so with 127 slots, 0 and 128 upwards land here and the entry is
   skipped. */
inline constexpr char NVME_MSG_UNEXPECTED_CID[] =
    "NVMe: Unexpected CID in completion queue: %u, should be within: 1..%u inclusively";
/* The identifier is in range but its slot has no callback, as when one command is completed twice. */
inline constexpr char NVME_MSG_CID_NOT_IN_FLIGHT[] =
    "NVMe: Unexpected CID in completion queue: %u, no command with it is in flight";

/* The controller capabilities bring-up traces. */
inline constexpr char NVME_CAP_MQES[] = "Maximum Queue Entries Supported";
inline constexpr char NVME_CAP_CQR[] = "Contiguous Queues Required";
/* With a 4-byte stride, nvme_doorbell puts queue 1's submission doorbell at byte 8 of the doorbell
   area and its completion doorbell at byte 12. */
inline constexpr char NVME_CAP_DSTRD[] = "Doorbell Stride";
inline constexpr char NVME_CAP_NSSRS[] = "Subsystem Reset Supported";
inline constexpr char NVME_CAP_MPSMIN[] = "Memory Page Size Minimum";
inline constexpr char NVME_CAP_MPSMAX[] = "Memory Page Size Maximum";

#endif
