/*
 * What the "raw" format driver tells its users.
 */
#ifndef BLOCK_RAW_FORMAT_MESSAGES_H
#define BLOCK_RAW_FORMAT_MESSAGES_H

inline constexpr char RAW_FMT_HELP_OFFSET[] = "offset in the disk where the image starts";
inline constexpr char RAW_FMT_HELP_SIZE[] = "virtual disk size";
inline constexpr char RAW_FMT_HELP_CREATE_SIZE[] = "Virtual disk size";

inline constexpr char RAW_FMT_ERR_LENGTH[] = "Could not get image size";
inline constexpr char RAW_FMT_ERR_OFFSET[] =
    "Offset (%lu) cannot be greater than size of the containing file (%ld)";
/* Two blanks before "actual", as users have always seen it. */
inline constexpr char RAW_FMT_ERR_WINDOW[] =
    "The sum of offset (%lu) and size (%lu) has to be smaller or equal to the  actual size of "
    "the containing file (%ld)";
inline constexpr char RAW_FMT_ERR_SIZE_ALIGN[] = "Specified size is not multiple of %llu";
inline constexpr char RAW_FMT_ERR_SG_WINDOW[] =
    "Cannot use offset/size with SCSI generic devices";
inline constexpr char RAW_FMT_ERR_FIXED_SIZE[] = "Cannot resize fixed-size raw disks";
inline constexpr char RAW_FMT_ERR_TOO_LARGE[] = "Disk size too large for the chosen offset";
inline constexpr char RAW_FMT_ERR_MEASURE_LENGTH[] = "Unable to get image size";

/* Nine blanks open the second and third lines, under the text after "WARNING: ". */
inline constexpr char RAW_FMT_WARN_PROBED[] =
    "WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
    "         Automatically detecting the format is dangerous for raw images, write "
    "operations on block 0 will be restricted.\n"
    "         Specify the 'raw' format explicitly to remove the restrictions.\n";

#endif
