/*
 * What the "vmdk" format driver tells its users.
 */
#ifndef BLOCK_VMDK_MESSAGES_H
#define BLOCK_VMDK_MESSAGES_H

/* Reading the head of a file. */
inline constexpr char VMDK_ERR_ACCESS[] = "Could not access file";
inline constexpr char VMDK_ERR_TOO_SMALL[] = "File is too small, not a valid image";
inline constexpr char VMDK_ERR_READ[] = "Could not read from file";

/* The text descriptor. */
inline constexpr char VMDK_ERR_BAD_DESCRIPTOR[] = "invalid VMDK image descriptor";
/* Takes one NUL-terminated string, since plain %s has no length limit, unlike the extent line text
   below. */
inline constexpr char VMDK_ERR_IMAGE_TYPE[] = "Unsupported image type '%s'";
/* Takes an int length and then the pointer, in that order. The precision stops the output at that
   many bytes, so a line can be reported from inside a larger text without a terminator of its own:
   length 5 with "RW 63 SPARSE" prints "RW 63". */
inline constexpr char VMDK_ERR_EXTENT_LINE[] = "Invalid extent line: %.*s";
/* Ends in a colon and a space, so that text put after it reads on as the same sentence. */
inline constexpr char VMDK_ERR_RELATIVE_PATHS[] =
    "Cannot use relative paths with VMDK descriptor file '%s': ";
inline constexpr char VMDK_ERR_DESC_TOO_BIG[] = "VMDK description file too big";

/* Extents and their headers. */
inline constexpr char VMDK_ERR_GRANULARITY[] = "Invalid granularity, image may be corrupt";
inline constexpr char VMDK_ERR_L1_SIZE[] = "L1 size too big";
/* The disk would be longer than a node may be. */
inline constexpr char VMDK_ERR_DISK_SIZE[] = "Disk size too big, image may be corrupt";
inline constexpr char VMDK_ERR_NOT_VMDK[] = "Image not in VMDK format";
inline constexpr char VMDK_ERR_READ_HEADER[] = "Could not read header from file '%s'";
inline constexpr char VMDK_ERR_READ_FOOTER[] = "Failed to read footer";
inline constexpr char VMDK_ERR_FOOTER[] = "Invalid footer";
inline constexpr char VMDK_ERR_VERSION[] = "Unsupported VMDK version %u";
inline constexpr char VMDK_ERR_VERSION3_RW[] = "VMDK version 3 must be read only";
inline constexpr char VMDK_ERR_L2_SIZE[] = "L2 table size too big";
inline constexpr char VMDK_ERR_L1_ENTRY_SIZE[] = "L1 entry size is invalid";
/* The conversion is signed, so the argument must be a long; an unsigned count above LONG_MAX would
   print as negative. */
inline constexpr char VMDK_ERR_TRUNCATED[] = "File truncated, expecting at least %ld bytes";
inline constexpr char VMDK_ERR_READ_L1[] = "Could not read l1 table from extent '%s'";
inline constexpr char VMDK_ERR_READ_L1_BACKUP[] =
    "Could not read l1 backup table from extent '%s'";

/* seSparse extents. */
inline constexpr char VMDK_ERR_SESPARSE_RO[] = "No write support for seSparse images available";
inline constexpr char VMDK_ERR_READ_CONST_HEADER[] =
    "Could not read const header from file '%s'";
inline constexpr char VMDK_ERR_READ_VOLATILE_HEADER[] =
    "Could not read volatile header from file '%s'";
/* The width pads the digits to 16 without counting the literal 0x, so 0x1234 prints as
   0x0000000000001234. The argument must be an unsigned long. */
inline constexpr char VMDK_ERR_CONST_MAGIC[] = "Bad const header magic: 0x%016lx";
inline constexpr char VMDK_ERR_CONST_VERSION[] = "Unsupported version: 0x%016lx";
/* Sizes print in decimal, unlike the hexadecimal magic, version and flags around them. */
inline constexpr char VMDK_ERR_CONST_GRAIN_SIZE[] = "Unsupported grain size: %lu";
inline constexpr char VMDK_ERR_CONST_GT_SIZE[] = "Unsupported grain table size: %lu";
inline constexpr char VMDK_ERR_CONST_FLAGS[] = "Unsupported flags: 0x%016lx";
/* Needs four unsigned long arguments, printed in the order passed; a caller that passes fewer has
   undefined behaviour. */
inline constexpr char VMDK_ERR_CONST_RESERVED[] =
    "Unsupported reserved bits: 0x%016lx 0x%016lx 0x%016lx 0x%016lx";
inline constexpr char VMDK_ERR_CONST_PADDING[] = "Unsupported non-zero const header padding";
inline constexpr char VMDK_ERR_VOLATILE_MAGIC[] = "Bad volatile header magic: 0x%016lx";
inline constexpr char VMDK_ERR_DIRTY[] = "Image is dirty, Replaying journal not supported";
inline constexpr char VMDK_ERR_VOLATILE_PADDING[] =
    "Unsupported non-zero volatile header padding";

/* Writes. */
inline constexpr char VMDK_ERR_WRONG_OFFSET[] =
    "Wrong offset: offset=0x%lx total_sectors=0x%lx";
inline constexpr char VMDK_ERR_STREAM_ALLOCATED[] =
    "Could not write to allocated cluster for streamOptimized";

/* Takes the node's name as its one argument, so it has to be formatted per node before it is
   shown. */
inline constexpr char VMDK_BLOCKER[] =
    "The vmdk format used by node '%s' does not support live migration";

#endif
