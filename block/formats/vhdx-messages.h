/*
 * The texts the VHDX format routines and log print or report.
 */
#ifndef BLOCK_VHDX_MESSAGES_H
#define BLOCK_VHDX_MESSAGES_H

/* Message texts and printf formats whose arguments the callers supply, so a changed conversion or
   order must be matched at the call. This first one also covers a failed header read, and two
   valid copies with equal sequence numbers but different contents. */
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

/* Driver: open, BAT check. */
inline constexpr char VHDX_MSG_MIGRATION_BLOCKER[] =
    "The vhdx format used by node '%s' does not support live migration";
inline constexpr char VHDX_MSG_FILE_SIZE[] = "Could not determinate VHDX image file size.";
/* Tested before the end-of-file checks, against INT64_MAX minus the block size, so that adding a
   block's length to the offset cannot overflow. */
inline constexpr char VHDX_MSG_BAT_OVERFLOW[] = "VHDX BAT entry %lu offset overflow.";
/* An offset equal to the file length already counts as past the end. */
inline constexpr char VHDX_MSG_BAT_START_PAST_EOF[] =
    "VHDX BAT entry %lu start offset %lu points after end of file (%li). Image has probably "
    "been truncated.";
/* The end printed is the block's last byte: 1 MiB at offset 4 MiB in a 4.5 MiB file gives 5242879
   against a length of 4718592. */
inline constexpr char VHDX_MSG_BAT_END_PAST_EOF[] =
    "VHDX BAT entry %lu end offset %lu points after end of file (%li). Image has probably "
    "been truncated.";

/* Creation: option help. */
inline constexpr char VHDX_HELP_SIZE[] = "Virtual disk size; max of 64TB.";
inline constexpr char VHDX_HELP_LOG_SIZE[] = "Log size; min 1MB.";
inline constexpr char VHDX_HELP_BLOCK_SIZE[] =
    "Block Size; min 1MB, max 256MB. 0 means auto-calculate based on image size.";
inline constexpr char VHDX_HELP_SUBFORMAT[] =
    "VHDX format type, can be either 'dynamic' or 'fixed'. Default is 'dynamic'.";
/* Only a write into a block in the ZERO state asks for the rest of the new block to be zeroed;
   other absent states read as zeroes but get no padding when allocated. */
inline constexpr char VHDX_HELP_BLOCK_STATE_ZERO[] =
    "Force use of payload blocks of type 'ZERO'. Non-standard, but default.  Do not set to "
    "'off' when using 'yova-img convert' with subformat=dynamic.";

/* Creation: failures. */
inline constexpr char VHDX_ERR_IMAGE_TOO_LARGE[] = "Image size too large; max of 64TB";
inline constexpr char VHDX_ERR_LOG_TOO_LARGE[] = "Log size must be smaller than 4 GB";
inline constexpr char VHDX_ERR_LOG_MULTIPLE[] = "Log size must be a multiple of 1 MB";
inline constexpr char VHDX_ERR_BLOCK_MULTIPLE[] = "Block size must be a multiple of 1 MB";
/* Sector mapping shifts and masks instead of dividing, and open refuses other sizes: 3 MB is a
   multiple of 1 MB but still fails. */
inline constexpr char VHDX_ERR_BLOCK_POWER_OF_TWO[] = "Block size must be a power of two";
inline constexpr char VHDX_ERR_BLOCK_TOO_LARGE[] = "Block size must not exceed %ld";
inline constexpr char VHDX_ERR_WRITE_SIGNATURE[] = "Failed to write file signature";
inline constexpr char VHDX_ERR_WRITE_CREATOR[] = "Failed to write creator field";
inline constexpr char VHDX_ERR_WRITE_HEADERS[] = "Failed to write image headers";
inline constexpr char VHDX_ERR_WRITE_REGION1[] = "Failed to write first region table";
/* Open reads just the table at VHDX_REGION_TABLE_OFFSET and does not fall back to another copy. */
inline constexpr char VHDX_ERR_WRITE_REGION2[] = "Failed to write second region table";
inline constexpr char VHDX_ERR_WRITE_METADATA[] = "Failed to initialize metadata";
inline constexpr char VHDX_ERR_IMAGE_TYPE[] = "Unsupported image type";
inline constexpr char VHDX_ERR_BAT_ALLOC[] = "Failed to allocate memory for the BAT";
inline constexpr char VHDX_ERR_WRITE_BAT[] = "Failed to write the BAT";

/* What create writes at byte 8, in UTF-16LE. */
inline constexpr char VHDX_CREATOR[] = "YOVA v10.1.0";

#endif
