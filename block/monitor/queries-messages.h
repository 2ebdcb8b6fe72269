/*
 * Texts of the block queries and of the image information printer.
 */
#ifndef BLOCK_QUERIES_MESSAGES_H
#define BLOCK_QUERIES_MESSAGES_H

#include <inttypes.h>

/* ---- Queries ---- */

inline constexpr char QUERY_MSG_EJECTED[] = "Block device %s is ejected";
/* Takes the file name; the errno text is appended by error_setg_errno. */
inline constexpr char QUERY_MSG_NO_SIZE[] = "Can't get image size '%s'";
inline constexpr char QUERY_MSG_NO_SNAPSHOTS[] =
    "Device '%s' does not support internal snapshots";
inline constexpr char QUERY_MSG_NOT_INSERTED[] = "Device '%s' is not inserted";
inline constexpr char QUERY_MSG_LIST_SNAPSHOTS[] = "Can't list snapshots of device '%s'";
inline constexpr char QUERY_BLOCK_TYPE_UNKNOWN[] = "unknown";

/* ---- The node summary ---- */

inline constexpr char IMAGE_INFO_LABEL_IMAGE[] = "image";
inline constexpr char IMAGE_INFO_LABEL_FORMAT[] = "file format";
inline constexpr char IMAGE_INFO_LABEL_SIZE[] = "virtual size";
inline constexpr char IMAGE_INFO_LABEL_FILENAME[] = "filename";
inline constexpr char IMAGE_INFO_LABEL_PROTOCOL[] = "protocol type";
inline constexpr char IMAGE_INFO_LABEL_LENGTH[] = "file length";
/* Takes twelve arguments in four lines, each starting with the prefix. The size goes in twice,
   first as readable text and then as an int64_t byte count, so the order must match the call in
   bdrv_node_info_dump. */
inline constexpr char IMAGE_INFO_MSG_SUMMARY[] =
    "%s%s: %s\n%s%s: %s\n%s%s: %s (%" PRId64 " bytes)\n%sdisk size: %s\n";
inline constexpr char IMAGE_INFO_MSG_DISK_SIZE_UNAVAILABLE[] = "unavailable";
inline constexpr char IMAGE_INFO_MSG_ENCRYPTED[] = "%sencrypted: yes\n";
inline constexpr char IMAGE_INFO_MSG_CLUSTER_SIZE[] = "%scluster_size: %" PRId64 "\n";
inline constexpr char IMAGE_INFO_MSG_DIRTY[] = "%scleanly shut down: no\n";
/* Has no newline: one of the two path remarks below may follow on the same line, and
   dump_backing_file ends it. */
inline constexpr char IMAGE_INFO_MSG_BACKING_FILE[] = "%sbacking file: %s";
inline constexpr char IMAGE_INFO_MSG_ACTUAL_PATH[] = " (actual path: %s)";
inline constexpr char IMAGE_INFO_MSG_NO_ACTUAL_PATH[] = " (cannot determine actual path)";
inline constexpr char IMAGE_INFO_MSG_BACKING_FORMAT[] = "%sbacking file format: %s\n";
/* Carries its own newline because DUMP_TITLE adds none. */
inline constexpr char IMAGE_INFO_MSG_LIMITS[] = "Block limits:\n";
inline constexpr char IMAGE_INFO_MSG_SNAPSHOT_LIST[] = "%sSnapshot list:\n";
inline constexpr char IMAGE_INFO_MSG_FORMAT_SPECIFIC[] = "Format specific information:\n";

/* ---- Snapshot rows ---- */

inline constexpr char SNAPSHOT_ROW[] = "%-7s %-16s %8s %19s %15s %10s";
inline constexpr char SNAPSHOT_HEAD_ID[] = "ID";
inline constexpr char SNAPSHOT_HEAD_TAG[] = "TAG";
inline constexpr char SNAPSHOT_HEAD_VM_SIZE[] = "VM_SIZE";
inline constexpr char SNAPSHOT_HEAD_DATE[] = "DATE";
inline constexpr char SNAPSHOT_HEAD_VM_CLOCK[] = "VM_CLOCK";
inline constexpr char SNAPSHOT_HEAD_ICOUNT[] = "ICOUNT";
/* Read by g_date_time_format, not by printf. */
inline constexpr char SNAPSHOT_DATE[] = "%Y-%m-%d %H:%M:%S";
/* Expects four int arguments, which is why the caller casts its 64-bit quotients. */
inline constexpr char SNAPSHOT_CLOCK[] = "%04d:%02d:%02d.%03d";
inline constexpr char SNAPSHOT_ICOUNT[] = "%" PRId64;
inline constexpr char SNAPSHOT_NO_ICOUNT[] = "--";

/* ---- Value trees ---- */

inline constexpr char DUMP_TITLE[] = "%*s%s";
/* The width argument must be an int and is paired with an empty string to produce the indentation. */
inline constexpr char DUMP_DICT_KEY[] = "%*s%s:%c";
inline constexpr char DUMP_LIST_INDEX[] = "%*s[%i]:%c";
inline constexpr char DUMP_SIGNED[] = "%" PRId64;
inline constexpr char DUMP_UNSIGNED[] = "%" PRIu64;
/* Seventeen significant digits are enough to restore the same double. */
inline constexpr char DUMP_DOUBLE[] = "%.17g";
inline constexpr char DUMP_TRUE[] = "true";
inline constexpr char DUMP_FALSE[] = "false";

#endif
