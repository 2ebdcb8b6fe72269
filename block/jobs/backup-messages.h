/* The texts of the backup job, shared with its tests. */
#ifndef BLOCK_BACKUP_MESSAGES_H
#define BLOCK_BACKUP_MESSAGES_H

/* Printf-style formats that job creation and the checkpoint command pass to error_setg or
   error_setg_errno, except the granularity text, which goes to warn_report; conversions must match
   the callers' argument types and order. */
inline constexpr char BACKUP_MSG_SAME_NODE[] = "Source and target cannot be the same";
inline constexpr char BACKUP_MSG_NOT_INSERTED[] = "Device is not inserted: %s";
inline constexpr char BACKUP_MSG_NO_COMPRESSION[] =
    "Compression is not supported for this drive %s";
inline constexpr char BACKUP_MSG_MAX_WORKERS[] = "max-workers must be between 1 and %d";
inline constexpr char BACKUP_MSG_MAX_CHUNK[] =
    "max-chunk must be zero (which means no limit) or positive";
inline constexpr char BACKUP_MSG_NO_LENGTH[] = "Unable to get length for '%s'";
inline constexpr char BACKUP_MSG_SIZE_MISMATCH[] =
    "Source and target image have different sizes";
/* A max-chunk of 0 skips this check; with 65536-byte clusters, 4096 is refused and the filter
   already appended is dropped again. */
inline constexpr char BACKUP_MSG_CHUNK_BELOW_CLUSTER[] =
    "Required max-chunk (%li) is less than backup cluster size (%li)";
/* Only a warning: the job is still created. */
inline constexpr char BACKUP_MSG_GRANULARITY_MISMATCH[] =
    "Backup job cluster size %ld doesn't match the granularity %u of the chosen bitmap '%s', "
    "it may be inefficient.";
inline constexpr char BACKUP_MSG_CHECKPOINT_MODE[] =
    "The backup job only supports block checkpoint in sync=none mode";

#endif
