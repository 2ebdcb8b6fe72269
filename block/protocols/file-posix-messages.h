/*
 * The texts the host file driver reports (opening, locking, alignment,
 * resizing, creation, deletion, cache dropping) and the help of its option
 * lists, shared with its tests.
 */
#ifndef BLOCK_FILE_POSIX_MESSAGES_H
#define BLOCK_FILE_POSIX_MESSAGES_H

/* Runtime options ("raw"). */
inline constexpr char RAW_HELP_FILENAME[] = "File name of the image";
inline constexpr char RAW_HELP_AIO[] = "host AIO implementation (threads, native, io_uring)";
/* The number goes into aio_batch_limit, which the request path hands to Linux AIO submissions
   only. A node that runs on io_uring or the thread pool accepts the option without using it. */
inline constexpr char RAW_HELP_AIO_MAX_BATCH[] =
    "AIO max batch size (0 = auto handled by AIO backend, default: 0)";
/* With "auto", locks are taken when the host has OFD locks and left off, with no message, when it
   has not. With "on" they are taken either way, after a warning. */
inline constexpr char RAW_HELP_LOCKING[] = "file locking mode (on/off/auto, default: auto)";
inline constexpr char RAW_HELP_PR_MANAGER[] =
    "id of persistent reservation manager object (default: none)";
/* Has no effect on a descriptor opened with O_DIRECT, for which raw_co_invalidate_cache returns
   before it reads the option's result. */
inline constexpr char RAW_HELP_DROP_CACHE[] =
    "invalidate page cache during live migration (default: on)";
/* The check runs after the cache was dropped, so it needs drop-cache to be on and a descriptor
   without O_DIRECT. */
inline constexpr char RAW_HELP_CHECK_CACHE_DROPPED[] =
    "check that page cache was dropped on live migration (default: off)";
/* Makes raw_check_perm open a new descriptor during the reopen even when the old one's flags
   already fit. */
inline constexpr char RAW_HELP_FORCE_REOPEN[] =
    "force file reopening during reopen (default: off)";
inline constexpr char RAW_HELP_THIN_PROVISIONED[] = "check file for holes";

/* Creation options ("raw-create-opts"). */
inline constexpr char RAW_HELP_SIZE[] = "Virtual disk size";
inline constexpr char RAW_HELP_NOCOW[] = "Turn off copy-on-write (valid only on btrfs)";
inline constexpr char RAW_HELP_PREALLOC[] =
    "Preallocation mode (allowed values: off, falloc, full)";
/* When the option is absent, creation still tries a hint of 1048576 bytes, but then a file system
   that refuses it causes no warning. */
inline constexpr char RAW_HELP_EXTENT_SIZE_HINT[] =
    "Extent size hint for the image file, 0 to disable";

/* Opening. */
inline constexpr char RAW_MSG_INVALID_VALUE[] = "invalid parameter value: %s";
inline constexpr char RAW_MSG_OFD_UNAVAILABLE[] =
    "File lock requested but OFD locking syscall is unavailable, falling back to POSIX file "
    "locks";
/* Printed with error_printf straight after the warning above, hence its own newline; texts that go
   through warn_report or error_setg carry none. */
inline constexpr char RAW_MSG_OFD_LOSS[] =
    "Due to the implementation, locks can be lost unexpectedly.\n";
/* A prefix: error_reportf_err puts the cause behind it, so this text and the next must keep the
   colon and space at their end. */
inline constexpr char RAW_MSG_URING_FALLBACK[] =
    "Unable to use linux io_uring, falling back to thread pool: ";
inline constexpr char RAW_MSG_LAIO_FALLBACK[] =
    "Unable to use Linux AIO, falling back to thread pool: ";
inline constexpr char RAW_MSG_NOT_WRITABLE[] = "The device is not writable";
inline constexpr char RAW_MSG_NATIVE_NEEDS_DIRECT[] =
    "aio=native was specified, but it requires cache.direct=on, which was not specified.";
inline constexpr char RAW_MSG_ZONED_NEEDS_DIRECT[] =
    "The driver supports zoned devices, and it requires cache.direct=on, which was not "
    "specified.";
inline constexpr char RAW_MSG_COULD_NOT_STAT[] = "Could not stat file";
/* Takes the driver's format name first and the file name second, as does the device form below. */
inline constexpr char RAW_MSG_NOT_REGULAR[] = "'%s' driver requires '%s' to be a regular file";
inline constexpr char RAW_MSG_NOT_DEVICE[] =
    "'%s' driver requires '%s' to be either a character or block device";

/* Alignment and limits. */
inline constexpr char RAW_MSG_NO_ALIGNMENT[] = "Could not find working O_DIRECT alignment";
inline constexpr char RAW_HINT_NO_ALIGNMENT[] = "Try cache.direct=off\n";
/* The arguments are the discard alignment, then the request alignment, both as 32-bit unsigned
   values. */
inline constexpr char RAW_MSG_BAD_DISCARD_ALIGNMENT[] =
    "Invalid pdiscard_alignment limit %u is not a multiple of request_alignment %u";

/* Zoned devices. */
inline constexpr char RAW_MSG_CHUNK_SECTORS_UNREADABLE[] =
    "Unable to read chunk_sectors sysfs attribute";
/* Passed through "%s" by raw_zone_count, so a percent sign added to one of these four zone
   attribute texts would not be read as a format. */
inline constexpr char RAW_MSG_CHUNK_SECTORS_ZERO[] =
    "Read 0 from chunk_sectors sysfs attribute";
inline constexpr char RAW_MSG_NR_ZONES_UNREADABLE[] = "Unable to read nr_zones sysfs attribute";
inline constexpr char RAW_MSG_NR_ZONES_ZERO[] = "Read 0 from nr_zones sysfs attribute";
inline constexpr char RAW_MSG_REPORT_WPS_FAILED[] = "report wps failed";
/* Gets the descriptor, the byte offset of the whole query and the positive errno. The offset stays
   that of the first zone even when a later round of the report failed. */
inline constexpr char RAW_MSG_REPORT_ZONE_FAILED[] = "%d: ioctl BLKREPORTZONE at %ld failed %d";
inline constexpr char RAW_MSG_UPDATE_WP_FAILED[] = "update zone wp failed";

/* Image locking. */
inline constexpr char RAW_MSG_LOCK_BYTE[] = "Failed to lock byte %d";
/* The number is the byte's position in the image: 100 to 103 for a held permission, 200 to 203 for
   one not shared. */
inline constexpr char RAW_MSG_UNLOCK_BYTE[] = "Failed to unlock byte %d";
inline constexpr char RAW_MSG_GET_LOCK[] = "Failed to get \"%s\" lock";
inline constexpr char RAW_MSG_GET_SHARED_LOCK[] = "Failed to get shared \"%s\" lock";
inline constexpr char RAW_HINT_OTHER_PROCESS[] = "Is another process using the image [%s]?\n";

/* Request path. */
inline constexpr char RAW_MSG_PUNCH_HOLE_EINVAL[] =
    "Your file system is misbehaving: fallocate(FALLOC_FL_PUNCH_HOLE) returned EINVAL. Please "
    "report this bug to your file system vendor.";

/* Resizing. */
inline constexpr char RAW_MSG_FSTAT_FAILED[] = "Failed to fstat() the file";
inline constexpr char RAW_MSG_PREALLOC_NON_REGULAR[] =
    "Preallocation mode '%s' unsupported for this non-regular file";
inline constexpr char RAW_MSG_RESIZE_UNSUPPORTED[] = "Resizing this file is not supported";
inline constexpr char RAW_MSG_LVRESIZE_START[] = "lvresize execution error: %s";
/* The first argument describes how the program ended, the second is what it wrote to its error
   output, or an empty text. */
inline constexpr char RAW_MSG_LVRESIZE_FAILED[] = "%s: %s";
inline constexpr char RAW_MSG_BAD_DEVICE_NAME[] = "Device name '%s' must not start with '-'";
/* Used when the caller wants an exact size. The next text is for a caller that accepts a larger
   device, but asked for more than there is. */
inline constexpr char RAW_MSG_CANNOT_RESIZE_DEVICE[] = "Cannot resize device files";
inline constexpr char RAW_MSG_CANNOT_GROW_DEVICE[] = "Cannot grow device files";
inline constexpr char RAW_MSG_PREALLOC_SHRINK[] =
    "Cannot use preallocation for shrinking files";
inline constexpr char RAW_MSG_COULD_NOT_RESIZE[] = "Could not resize file";
inline constexpr char RAW_MSG_COULD_NOT_PREALLOCATE[] = "Could not preallocate new data";
inline constexpr char RAW_MSG_SEEK_OLD_END[] = "Failed to seek to the old end of file";
inline constexpr char RAW_MSG_WRITE_ZEROS[] = "Could not write zeros for preallocation";
inline constexpr char RAW_MSG_FLUSH_FILE[] = "Could not flush file to disk";
inline constexpr char RAW_MSG_UNSUPPORTED_PREALLOC[] = "Unsupported preallocation mode: %s";
/* Goes to error_report, not to the caller's error, which by then already holds the failure that
   made the resize fail. */
inline constexpr char RAW_MSG_RESTORE_LENGTH[] = "Failed to restore old file length: %s";

/* Creation and deletion. */
inline constexpr char RAW_MSG_HINT_TOO_LARGE[] = "Extent size hint is too large";
inline constexpr char RAW_MSG_SET_HINT_FAILED[] = "Failed to set extent size hint: %s";
inline constexpr char RAW_MSG_CLOSE_NEW_FILE[] = "Could not close the new file";
inline constexpr char RAW_MSG_NOT_REGULAR_DELETE[] = "%s is not a regular file";
inline constexpr char RAW_MSG_DELETE_FAILED[] = "Error when deleting file %s";

/* Cache invalidation. */
inline constexpr char RAW_MSG_FD_NOT_OPEN[] = "The file descriptor is not open";
inline constexpr char RAW_MSG_FLUSH_FAILED[] = "flush failed";
inline constexpr char RAW_MSG_FADVISE_FAILED[] = "fadvise failed";
inline constexpr char RAW_MSG_MMAP_FAILED[] = "mmap failed";
inline constexpr char RAW_MSG_MINCORE_FAILED[] = "mincore failed";
inline constexpr char RAW_MSG_CACHE_IN_USE[] = "page cache still in use!";

#endif
