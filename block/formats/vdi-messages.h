/*
 * What the "vdi" format driver tells its users.
 */
#ifndef BLOCK_VDI_MESSAGES_H
#define BLOCK_VDI_MESSAGES_H

#include <inttypes.h>

/* Holds the fixed texts that the driver hands to its creation options, its error calls and the
   check's output. Many are printf formats, so the number, order and width of their conversions
   must match the arguments at the call. The check's lines end in their own newline because they go
   straight to stderr; the error texts carry none. */
inline constexpr char VDI_HELP_SIZE[] = "Virtual disk size";
inline constexpr char VDI_HELP_STATIC[] = "VDI static (pre-allocated) image";

inline constexpr char VDI_ERR_SIZE[] =
    "Unsupported VDI image size (size is 0x%lx, max supported is 0x%lx)";
inline constexpr char VDI_ERR_SIGNATURE[] = "Image not in VDI format (bad signature %08x)";
/* The version word is split into its upper and lower 16 bits, so 0x00010001 would read as 1.1. */
inline constexpr char VDI_ERR_VERSION[] = "unsupported VDI image (version %u.%u)";
inline constexpr char VDI_ERR_BMAP_ALIGN[] =
    "unsupported VDI image (unaligned block map offset 0x%x)";
inline constexpr char VDI_ERR_DATA_ALIGN[] =
    "unsupported VDI image (unaligned data offset 0x%x)";
inline constexpr char VDI_ERR_SECTOR_SIZE[] =
    "unsupported VDI image (sector size %u is not %llu)";
inline constexpr char VDI_ERR_BLOCK_SIZE[] = "unsupported VDI image (block size %u is not %u)";
/* The disk size shown is already rounded up to 512 bytes: 3145729 bytes in 3 blocks of 1 MiB reads
   as 3146240 against room for 3145728. */
inline constexpr char VDI_ERR_DISK_SIZE[] =
    "unsupported VDI image (disk size %lu, image bitmap has room for %lu)";
inline constexpr char VDI_ERR_LINK_UUID[] = "unsupported VDI image (non-NULL link UUID)";
inline constexpr char VDI_ERR_PARENT_UUID[] = "unsupported VDI image (non-NULL parent UUID)";
inline constexpr char VDI_ERR_TOO_MANY_BLOCKS[] =
    "unsupported VDI image (too many blocks %u, max is %u)";
inline constexpr char VDI_ERR_FILE_LENGTH[] = "Could not get the length of the VDI image file";
/* The map's length counts whole sectors: 200 entries take 800 bytes and show as 1024. */
inline constexpr char VDI_ERR_BMAP_PAST_EOF[] =
    "VDI image is truncated (block map at offset 0x%" PRIx32 " of %" PRIu64
    " bytes, file of %" PRId64 " bytes)";
/* The allocated-block count must lie above every data block the map uses. */
inline constexpr char VDI_ERR_COUNT_ABOVE_BLOCKS[] =
    "VDI image cannot be written (blocks allocated %u is more than the %u blocks in the image)";
/* Equality is refused too: with a count of 5 and entry 5 in use, the next allocation would hand
   out data block 5 again. */
inline constexpr char VDI_ERR_ENTRY_ABOVE_COUNT[] =
    "VDI image cannot be written (block map uses data block %u, not below blocks allocated %u)";
inline constexpr char VDI_BLOCKER[] =
    "The vdi format used by node '%s' does not support live migration";

inline constexpr char VDI_ERR_PREALLOC[] = "Preallocation mode not supported for vdi";
inline constexpr char VDI_ERR_CLUSTER_SIZE[] =
    "A non-default cluster size is not supported in this build";
inline constexpr char VDI_ERR_WRITE_HEADER[] = "Error writing header";
inline constexpr char VDI_ERR_ALLOC_BMAP[] = "Could not allocate bmap";
inline constexpr char VDI_ERR_WRITE_BMAP[] = "Error writing bmap";
/* Goes in front of the truncate error; the caller adds the colon. */
inline constexpr char VDI_ERR_STATIC_ALLOC[] = "Failed to statically allocate file";

/* The check's lines; a duplicate names the two virtual blocks that share a data block. */
inline constexpr char VDI_CHECK_DUPLICATE[] = "ERROR: block index %u also used by %u\n";
inline constexpr char VDI_CHECK_TOO_LARGE[] = "ERROR: block index %u too large, is %u\n";
/* The first number counts the map's in-range entries, duplicates included; the second is the
   header's count. */
inline constexpr char VDI_CHECK_MISMATCH[] =
    "ERROR: allocated blocks mismatch, is %u, should be %u\n";

#endif
