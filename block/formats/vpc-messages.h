/*
 * The texts of the "vpc" format driver: open and creation failures, the
 * migration blocker and the option lists' help lines.
 */
#ifndef BLOCK_VPC_MESSAGES_H
#define BLOCK_VPC_MESSAGES_H

#include <inttypes.h>

/* Holds the wording that the driver in vpc.cc passes to the error_setg family as format strings,
   plus the help lines its option tables point to. Where a text has conversions, their order and
   types must match the arguments at the call in vpc.cc, so change both together. */
inline constexpr char VPC_ERR_SIZE_CALC[] = "Invalid size calculation mode: '%s'";
inline constexpr char VPC_ERR_READ_HEADER[] = "Unable to read VHD header";
inline constexpr char VPC_ERR_FILE_SIZE[] = "Invalid file size";
inline constexpr char VPC_ERR_FILE_TOO_SMALL[] = "File too small for a VHD header";
inline constexpr char VPC_ERR_INVALID_IMAGE[] = "invalid VPC image";
inline constexpr char VPC_ERR_CHECKSUM[] = "Incorrect header checksum";
inline constexpr char VPC_ERR_FIXED_DATA_SHORT[] =
    "The fixed VHD image holds %" PRIu64 " bytes of data, less than its disk size of %" PRIu64
    " bytes";
/* Also reported without any read when the header offset in the footer is too large for a signed
   file offset. */
inline constexpr char VPC_ERR_READ_DYN_HEADER[] = "Error reading dynamic VHD header";
inline constexpr char VPC_ERR_HEADER_MAGIC[] = "Invalid header magic";
inline constexpr char VPC_ERR_BLOCK_SIZE[] = "Invalid block size %u";
inline constexpr char VPC_ERR_TOO_MANY_BLOCKS[] = "Too many blocks";
/* The entries times the block size must cover the disk: 10 entries of 2 MiB reach 20 MiB, so a 21
   MiB disk is refused. */
inline constexpr char VPC_ERR_TABLE_TOO_SMALL[] = "Page table too small";
inline constexpr char VPC_ERR_TABLE_TOO_LARGE[] = "Max Table Entries too large (%d)";
inline constexpr char VPC_ERR_TABLE_MEMORY[] = "Unable to allocate memory for page table";
inline constexpr char VPC_ERR_READ_TABLE[] = "Error reading pagetable";
inline constexpr char VPC_ERR_IMAGE_SIZE[] = "Unable to learn image size";
/* Used when the table itself runs past the file's end, and again when the highest allocated block
   does. */
inline constexpr char VPC_ERR_TRUNCATED[] =
    "block-vpc: free_data_block_offset points after the end of file. The image has been "
    "truncated.";
inline constexpr char VPC_MIGRATION_BLOCKER[] =
    "The vpc format used by node '%s' does not support live migration";

inline constexpr char VPC_ERR_DISK_TOO_LARGE[] = "Disk size is too large, max size is 2040 GiB";
inline constexpr char VPC_ERR_NOT_CHS[] =
    "The requested image size cannot be represented in CHS geometry";
/* Takes the size rounded up to a geometry, cast to unsigned long long: 1 MiB (2048 sectors)
   becomes 31 x 4 x 17 = 2108 sectors, so it suggests 1079296. */
inline constexpr char VPC_HINT_NOT_CHS[] =
    "Try size=%llu or force-size=on (the latter makes the image incompatible with Virtual PC)";
inline constexpr char VPC_ERR_CREATE_DYNAMIC[] = "Unable to create or write VHD header";
inline constexpr char VPC_ERR_CREATE_FIXED[] = "Unable to write VHD header";

/* The values in braces must stay the strings vpc_parse_runtime_opts compares against. */
inline constexpr char VPC_HELP_SIZE_CALC[] =
    "Force disk size calculation to use either CHS geometry, or use the disk current_size "
    "specified in the VHD footer. {chs, current_size}";
inline constexpr char VPC_HELP_SIZE[] = "Virtual disk size";
inline constexpr char VPC_HELP_SUBFORMAT[] =
    "Type of virtual hard disk format. Supported formats are {dynamic (default) | fixed} ";
inline constexpr char VPC_HELP_FORCE_SIZE[] =
    "Force disk size calculation to use the actual size specified, rather than using the "
    "nearest CHS-based calculation";

#endif
