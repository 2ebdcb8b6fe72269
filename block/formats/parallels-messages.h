/*
 * What the "parallels" format driver, its format extension and its check
 * tell their users.
 */
#ifndef BLOCK_PARALLELS_MESSAGES_H
#define BLOCK_PARALLELS_MESSAGES_H

/* Holds the message texts for opening, creating and checking images and for the format extension,
   so that wording and conversion specifiers sit in one place. The driver passes them to calls such
   as error_setg, warn_report and fprintf, with the arguments supplied at the point of use. A
   specifier changed here therefore needs the matching change there, because number, order and type
   of the arguments have to agree. */
inline constexpr char PARALLELS_HELP_PREALLOC_SIZE[] = "Preallocation size on image expansion";
inline constexpr char PARALLELS_HELP_PREALLOC_MODE[] =
    "Preallocation mode on image expansion (allowed values: falloc, truncate)";
inline constexpr char PARALLELS_HELP_SIZE[] = "Virtual disk size";
inline constexpr char PARALLELS_HELP_CLUSTER_SIZE[] = "Parallels image cluster size";

/* ---- Open ---- */
inline constexpr char PARALLELS_ERR_FORMAT[] = "Image not in Parallels format";
inline constexpr char PARALLELS_ERR_ZERO_TRACKS[] = "Invalid image: Zero sectors per track";
/* Used when the header names more than 4186127 sectors per track, the quotient of 0x7fffffff /
   513; at that limit a cluster has 2143297024 bytes and still fits a signed 32-bit int. */
inline constexpr char PARALLELS_ERR_BIG_CLUSTER[] = "Invalid image: Too big cluster";
/* The limit behind this text keeps the header and the BAT together within 32 bits of byte size. */
inline constexpr char PARALLELS_ERR_CATALOG[] = "Catalog too large";
inline constexpr char PARALLELS_ERR_BIG_OFFSET[] = "Invalid image: Too big offset";
/* A warning only: the open goes on, and the clusters of the extension are kept from reuse. */
inline constexpr char PARALLELS_WARN_EXT_RW[] = "Format Extension ignored in RW mode";
inline constexpr char PARALLELS_ERR_REPAIR[] = "Could not repair corrupted image";
/* The argument is the device or node name that parallels_open looks up when it registers the
   blocker. */
inline constexpr char PARALLELS_BLOCKER[] =
    "The Parallels format used by node '%s' does not support live migration";

/* ---- Creation ---- */
inline constexpr char PARALLELS_ERR_CLUSTER_TOO_LARGE[] = "Cluster size is too large";
inline constexpr char PARALLELS_ERR_SIZE_TOO_LARGE[] =
    "Image size is too large for this cluster size";
inline constexpr char PARALLELS_ERR_SIZE_ALIGN[] = "Image size must be a multiple of 512 bytes";
inline constexpr char PARALLELS_ERR_CLUSTER_ALIGN[] =
    "Cluster size must be a multiple of 512 bytes";
inline constexpr char PARALLELS_ERR_CREATE[] = "Failed to create Parallels image";

/* ---- Format extension ---- */
inline constexpr char PARALLELS_EXT_ERR_READ[] = "Failed to read Format Extension cluster";
inline constexpr char PARALLELS_EXT_ERR_MAGIC[] =
    "Wrong parallels Format Extension magic: 0x%lx, expected: 0x%llx";
inline constexpr char PARALLELS_EXT_ERR_CHECKSUM[] =
    "Wrong checksum in Format Extension header. Format extension is corrupted.";
inline constexpr char PARALLELS_EXT_ERR_FEATURE_HEADER[] =
    "Can not read feature header, as remaining bytes (%d) in Format Extension is less than "
    "Feature header size (%zu)";
inline constexpr char PARALLELS_EXT_ERR_FLAGS[] = "Flags for extension feature are unsupported";
inline constexpr char PARALLELS_EXT_ERR_DATA_SIZE[] =
    "Feature data_size exceedes Format Extension cluster";
inline constexpr char PARALLELS_EXT_ERR_UNKNOWN[] = "Unknown feature: 0x%lx";
inline constexpr char PARALLELS_EXT_ERR_BITMAP_AREA[] =
    "Too small Bitmap Feature area in Parallels Format Extension: %zu bytes, expected at least "
    "%zu bytes";
inline constexpr char PARALLELS_EXT_ERR_BITMAP_SIZE[] =
    "Bitmap size (in sectors) %ld differs from disk size in sectors %ld";
inline constexpr char PARALLELS_EXT_ERR_L1_OVERFLOW[] =
    "Bitmaps feature corrupted: l1 table exceeds extension data_size";
inline constexpr char PARALLELS_EXT_ERR_TABLE_SIZE[] =
    "Bitmap table size %u does not correspond to bitmap size and cluster size. Expected %lu";
/* 4194304 sectors of 512 bytes are 2 GiB. */
inline constexpr char PARALLELS_EXT_ERR_GRANULARITY[] =
    "Bitmap granularity %u (in sectors) is not a power of two of at most 4194304";
inline constexpr char PARALLELS_EXT_ERR_READ_DATA[] = "Failed to read bitmap data cluster";

/* ---- Check: "%s" is "Repairing" when the governing repair bit is set, else "ERROR" ---- */
inline constexpr char PARALLELS_CHECK_REPAIRING[] = "Repairing";
inline constexpr char PARALLELS_CHECK_ERROR[] = "ERROR";
inline constexpr char PARALLELS_CHECK_UNCLOSED[] = "%s image was not closed correctly\n";
inline constexpr char PARALLELS_CHECK_DATA_OFF[] = "%s data_off field has incorrect value\n";
/* The number is the BAT index, which is the guest cluster, and not a host position. */
inline constexpr char PARALLELS_CHECK_OUTSIDE[] = "%s cluster %u is outside image\n";
/* The number is in bytes, while the leak counters of the check result count clusters. */
inline constexpr char PARALLELS_CHECK_LEAK[] = "%s space leaked at the end of the image %ld\n";
inline constexpr char PARALLELS_CHECK_DUPLICATE[] = "%s duplicate offset in BAT entry %u\n";

#endif
