/*
 * Texts the qcow2 driver prints or reports, the names of its feature bits
 * as its feature name table stores them, and the names of its metadata
 * overlap sections. The driver and its tests use these same arrays.
 */
#ifndef BLOCK_QCOW2_MESSAGES_H
#define BLOCK_QCOW2_MESSAGES_H

#include <stdint.h>

/* ---- Feature name table ---- */

struct Qcow2FeatureName {
    uint8_t type; /* 0 incompatible, 1 compatible, 2 autoclear */
    /* Counts within the field that type selects, so it identifies a feature only together with
       type: bit 0 is "dirty bit" under type 0, "lazy refcounts" under type 1 and "bitmaps" under
       type 2. */
    uint8_t bit;
    /* Points at a string literal, so nothing has to be freed. The qcow2 format gives a name 46
       bytes in the table; the longest one below, "extended L2 entries", takes 19. */
    const char *name;
};

/* The table written into version 3 images with clusters above 4096 bytes, in this order. */
inline constexpr Qcow2FeatureName QCOW2_FEATURE_NAMES[] = {
    {0, 0, "dirty bit"},        {0, 1, "corrupt bit"},         {0, 2, "external data file"},
    {0, 3, "compression type"}, {0, 4, "extended L2 entries"}, {1, 0, "lazy refcounts"},
    {2, 0, "bitmaps"},          {2, 1, "raw external data"},
};

/* ---- Metadata overlap sections, by bit number ---- */

inline constexpr const char *QCOW2_OL_NAMES[] = {
    "qcow2_header",      "active L1 table",   "active L2 table",
    "refcount table",    "refcount block",    "snapshot table",
    "inactive L1 table", "inactive L2 table", "bitmap directory",
};

/* ---- Header extensions ---- */

inline constexpr char QCOW2_MSG_EXT_PREAD[] =
    "qcow2_read_extension: ERROR: pread fail from offset %lu";
inline constexpr char QCOW2_MSG_EXT_TOO_LARGE[] = "Header extension too large";
/* Takes the length found as an unsigned int, then the bound as a size_t. A length equal to the
   bound is already too large, as the ">=" says. */
inline constexpr char QCOW2_MSG_BACKING_FMT_TOO_LARGE[] =
    "ERROR: ext_backing_format: len=%u too large (>=%zu)";
inline constexpr char QCOW2_MSG_BACKING_FMT_READ[] =
    "ERROR: ext_backing_format: Could not read format name";
inline constexpr char QCOW2_MSG_FEATURE_TABLE_READ[] =
    "ERROR: ext_feature_table: Could not read table";
inline constexpr char QCOW2_MSG_CRYPTO_NOT_LUKS[] =
    "CRYPTO header extension only expected with LUKS encryption method";
/* The size found is an unsigned int and the expected one a size_t. Swapping them would make printf
   read arguments of the wrong width on a 64-bit host. */
inline constexpr char QCOW2_MSG_CRYPTO_SIZE[] =
    "CRYPTO header extension size %u, but expected size %zu";
inline constexpr char QCOW2_MSG_CRYPTO_READ[] = "Unable to read CRYPTO header extension";
/* Takes an unsigned long, then an unsigned int. With 65536-byte clusters, offset 131072 is a
   multiple, while 66048 (65536 + 512) is not. */
inline constexpr char QCOW2_MSG_CRYPTO_UNALIGNED[] =
    "Encryption header offset '%lu' is not a multiple of cluster size '%u'";
inline constexpr char QCOW2_MSG_BITMAPS_LENGTH[] = "bitmaps_ext: Invalid extension length";
/* Version 2 headers have no autoclear field, so the image itself can't show whether its last
   writer knew about bitmaps. The literals are joined without a separator, which is why each piece
   but the last ends in a blank. */
inline constexpr char QCOW2_MSG_BITMAPS_IGNORED_V2[] =
    "This qcow2 v2 image contains bitmaps, but they may have been modified by a program "
    "without persistent bitmap support; so now they must all be considered inconsistent";
/* The version 3 counterpart: software that doesn't know an autoclear bit clears it when it writes,
   so a bitmaps extension whose bit is clear points to such a writer. */
inline constexpr char QCOW2_MSG_BITMAPS_IGNORED[] =
    "a program lacking bitmap support modified this file, so all bitmaps are now considered "
    "inconsistent";
/* A leaked cluster has a refcount but nothing that refers to it. It costs space and doesn't
   endanger data, so the text advises a check and reports no failure. */
inline constexpr char QCOW2_MSG_LEAKED_CLUSTERS[] =
    "Some clusters may be leaked, run 'yova-img check -r' on the image file to fix.";
inline constexpr char QCOW2_MSG_BITMAPS_READ[] = "bitmaps_ext: Could not read ext header";
inline constexpr char QCOW2_MSG_BITMAPS_RESERVED[] = "bitmaps_ext: Reserved field is not zero";
/* The count from the image is unsigned, the supported maximum a plain int, in that order. */
inline constexpr char QCOW2_MSG_BITMAPS_TOO_MANY[] =
    "bitmaps_ext: Image has %u bitmaps, exceeding the YOVA supported maximum of %d";
/* The format wants the extension left out when there are no bitmaps, so a count of zero is itself
   a finding. */
inline constexpr char QCOW2_MSG_BITMAPS_ZERO[] = "found bitmaps extension with zero bitmaps";
inline constexpr char QCOW2_MSG_BITMAPS_DIR_OFFSET[] =
    "bitmaps_ext: invalid bitmap directory offset";
/* The directory size is an unsigned long and comes first; the limit is an int. */
inline constexpr char QCOW2_MSG_BITMAPS_DIR_SIZE[] =
    "bitmaps_ext: bitmap directory size (%lu) exceeds the maximum supported size (%d)";
inline constexpr char QCOW2_MSG_DATA_FILE_READ[] = "ERROR: Could not read data file name";
inline constexpr char QCOW2_MSG_UNKNOWN_EXT_READ[] =
    "ERROR: unknown extension: Could not read data";

/* ---- Features, tables, compression ---- */

inline constexpr char QCOW2_MSG_UNSUPPORTED_FEATURES[] = "Unsupported qcow2 feature(s): %s";
/* Prints hex without a leading 0x: a value of 1 << 5 appears as 20, which is easily misread as
   decimal. */
inline constexpr char QCOW2_MSG_UNKNOWN_INCOMPAT[] = "Unknown incompatible feature: %lx";
/* The name fills the start of the sentence, so it has to be capitalised, like the QCOW2_TABLE_
   texts below: "Snapshot table too large". */
inline constexpr char QCOW2_MSG_TABLE_TOO_LARGE[] = "%s too large";
inline constexpr char QCOW2_MSG_TABLE_OFFSET[] = "%s offset invalid";
inline constexpr char QCOW2_MSG_COMPRESSION_UNKNOWN[] = "qcow2: unknown compression type: %u";
/* This text and the next cover the two ways in which header field and feature bit can disagree. A
   type other than zlib needs incompatible bit 3, so that software unaware of the field refuses the
   image; zlib needs the bit clear. */
inline constexpr char QCOW2_MSG_COMPRESSION_BIT_MISSING[] =
    "qcow2: Compression type incompatible feature bit must be set";
inline constexpr char QCOW2_MSG_COMPRESSION_BIT_SET[] =
    "qcow2: Compression type incompatible feature bit must not be set";

/* ---- Encryption header ---- */

inline constexpr char QCOW2_MSG_CRYPTO_OUTSIDE[] =
    "Request for data outside of extension header";
inline constexpr char QCOW2_MSG_CRYPTO_HDR_READ[] = "Could not read encryption header";

/* ---- Open ---- */

inline constexpr char QCOW2_MSG_READ_HEADER[] = "Could not read qcow2 header";
inline constexpr char QCOW2_MSG_NOT_QCOW2[] = "Image is not in qcow2 format";
inline constexpr char QCOW2_MSG_UNSUPPORTED_VERSION[] = "Unsupported qcow2 version %u";
inline constexpr char QCOW2_MSG_V2_DEPRECATED[] =
    "qcow2 v2 images are deprecated and may not be supported in future versions. Please "
    "consider upgrading the image with 'yova-img amend -o compat=v3'.";
/* The argument is the exponent, not the size in bytes: 22 gives "2^22", while 65536-byte clusters
   would be 16. QCOW2_MSG_CREATE_CLUSTER_SIZE speaks of bytes instead. */
inline constexpr char QCOW2_MSG_CLUSTER_SIZE[] = "Unsupported cluster size: 2^%u";
inline constexpr char QCOW2_MSG_HEADER_TOO_SHORT[] = "qcow2 header too short";
inline constexpr char QCOW2_MSG_HEADER_TOO_LONG[] = "qcow2 header exceeds cluster size";
inline constexpr char QCOW2_MSG_READ_UNKNOWN_FIELDS[] =
    "Could not read unknown qcow2 header fields";
inline constexpr char QCOW2_MSG_BACKING_OFFSET[] = "Invalid backing file offset";
inline constexpr char QCOW2_MSG_CORRUPT_RW[] =
    "qcow2: Image is corrupt; cannot be opened read/write";
/* Takes a size in bytes. Extended L2 entries split a cluster into 32 parts, so 16384-byte clusters
   give 512 and 8192-byte ones would give 256. */
inline constexpr char QCOW2_MSG_SUBCLUSTER_SIZE[] = "Unsupported subcluster size: %d";
/* The header stores the width as an order, with 1 << order bits: order 6 is the 64-bit limit, and
   order 7 would mean 128 bits. */
inline constexpr char QCOW2_MSG_REFCOUNT_WIDTH[] =
    "Reference count entry width too large; may not exceed 64 bits";
inline constexpr char QCOW2_MSG_AES_UNSUPPORTED[] =
    "Use of AES-CBC encrypted qcow2 images is no longer supported in system emulators";
/* Belongs to QCOW2_MSG_AES_UNSUPPORTED. A hint carries its own newline, while the message it
   follows has none. */
inline constexpr char QCOW2_HINT_AES_UNSUPPORTED[] =
    "You can use 'yova-img convert' to convert your image to an alternative supported format, "
    "such as unencrypted qcow2, or raw with the LUKS format instead.\n";
inline constexpr char QCOW2_MSG_NO_REFCOUNT_TABLE[] =
    "Image does not contain a reference count table";
/* This name and the two after it are arguments for the "%s too large" and "%s offset invalid"
   texts. Rewording one changes each message built from it. */
inline constexpr char QCOW2_TABLE_REFCOUNT[] = "Reference count table";
inline constexpr char QCOW2_TABLE_SNAPSHOT[] = "Snapshot table";
inline constexpr char QCOW2_TABLE_ACTIVE_L1[] = "Active L1 table";
inline constexpr char QCOW2_MSG_IMAGE_TOO_BIG[] = "Image is too big";
/* One L1 entry covers one L2 table. With 64 KiB clusters and 8-byte entries that is 8192 * 64 KiB
   = 512 MiB of guest data, so a 10 GiB disk needs at least 20 L1 entries. */
inline constexpr char QCOW2_MSG_L1_TOO_SMALL[] = "L1 table is too small";
inline constexpr char QCOW2_MSG_L1_ALLOC[] = "Could not allocate L1 table";
inline constexpr char QCOW2_MSG_L1_READ[] = "Could not read L1 table";
inline constexpr char QCOW2_MSG_REFCOUNT_INIT[] = "Could not initialize refcount handling";
inline constexpr char QCOW2_MSG_DATA_FILE_REQUIRED[] = "'data-file' is required for this image";
/* The reverse of the message above: here the option is given, but the image doesn't keep its data
   in an external file. */
inline constexpr char QCOW2_MSG_DATA_FILE_NOT_EXTERNAL[] =
    "'data-file' can only be set for images with an external data file";
/* The "raw external data" bit describes an external data file, so it has no meaning in an image
   without one. */
inline constexpr char QCOW2_MSG_DATA_FILE_RAW[] = "data-file-raw requires a data file";
inline constexpr char QCOW2_MSG_MISSING_CRYPTO[] = "Missing CRYPTO header for crypt method %d";
/* The qcow2 format limits the backing file name to 1023 bytes. */
inline constexpr char QCOW2_MSG_BACKING_TOO_LONG[] = "Backing file name too long";
inline constexpr char QCOW2_MSG_BACKING_READ[] = "Could not read backing file name";
inline constexpr char QCOW2_MSG_UPDATE_HEADER[] = "Could not update qcow2 header";
inline constexpr char QCOW2_MSG_REPAIR_DIRTY[] = "Could not repair dirty image";
inline constexpr char QCOW2_MSG_KEEP_DIRTY_CLEAN[] =
    "keep-dirty behaviour is requested but image is not dirty";

/*
 * A data file named only inside the image is never opened on the image's
 * word: the caller names it. The hint says which file the image names.
 */
inline constexpr char QCOW2_HINT_STORED_DATA_FILE[] =
    "The image names the data file '%s'; to use it, pass it with the 'data-file' option.\n";

/* ---- Runtime options ---- */

inline constexpr char QCOW2_MSG_CACHE_SIZES_ALL[] =
    "cache-size, l2-cache-size and refcount-cache-size may not be set at the same time";
/* Equality is allowed by this wording and the next: an l2-cache-size of 1 MiB fits a cache-size of
   1 MiB, and 2 MiB doesn't. */
inline constexpr char QCOW2_MSG_L2_CACHE_EXCEEDS[] = "l2-cache-size may not exceed cache-size";
inline constexpr char QCOW2_MSG_REFCOUNT_CACHE_EXCEEDS[] =
    "refcount-cache-size may not exceed cache-size";
/* Takes the smallest entry size, then the cluster size, both as int and in bytes. The cluster size
   itself is a permitted value. */
inline constexpr char QCOW2_MSG_L2_ENTRY_SIZE[] =
    "L2 cache entry size must be a power of two between %d and the cluster size (%d)";
inline constexpr char QCOW2_MSG_L2_CACHE_TOO_BIG[] = "L2 cache size too big";
inline constexpr char QCOW2_MSG_REFCOUNT_CACHE_TOO_BIG[] = "Refcount cache size too big";
/* Has no slot for a reason. QCOW2_MSG_INACTIVATE_L2 has the same wording with ": %s" at the end,
   so the two can't stand in for each other. */
inline constexpr char QCOW2_MSG_FLUSH_L2[] = "Failed to flush the L2 table cache";
inline constexpr char QCOW2_MSG_FLUSH_REFCOUNT[] = "Failed to flush the refcount block cache";
inline constexpr char QCOW2_MSG_CACHE_ALLOC[] = "Could not allocate metadata caches";
inline constexpr char QCOW2_MSG_CLEAN_INTERVAL[] = "Cache clean interval too big";
/* Compatibility level 1.1 means version 3, as in qcow2_opt_get_version_del(). Lazy refcounts are
   recorded in the compatible feature field, which version 2 headers lack. */
inline constexpr char QCOW2_MSG_LAZY_V2[] =
    "Lazy refcounts require a qcow2 image with at least yova 1.1 compatibility level";
inline constexpr char QCOW2_MSG_LAZY_OFF[] = "Failed to disable lazy refcounts";
/* The value of 'overlap-check' goes first, that of 'overlap-check.template' second. Both are
   strings, so the compiler can't notice a swap, and the user would be told the wrong values. */
inline constexpr char QCOW2_MSG_OVERLAP_CONFLICT[] =
    "Conflicting values for qcow2 options 'overlap-check' ('%s') and 'overlap-check.template' "
    "('%s')";
/* The permitted values are spelled out in the text. A new template has to be added here and in
   QCOW2_HELP_OVERLAP as well. */
inline constexpr char QCOW2_MSG_OVERLAP_VALUE[] =
    "Unsupported value '%s' for qcow2 option 'overlap-check'. Allowed are any of the "
    "following: none, constant, cached, all";
inline constexpr char QCOW2_MSG_DISCARD_NO_UNREF_V2[] =
    "discard-no-unref is only supported since qcow2 version 3";
inline constexpr char QCOW2_MSG_NO_ENCRYPTION[] =
    "No encryption in image header, but options specified format '%s'";
/* The header's side is fixed in the text, and the argument is the format from the options. The
   same goes for the 'luks' message below, so the caller picks the one that matches the header. */
inline constexpr char QCOW2_MSG_AES_FORMAT[] =
    "Header reported 'aes' encryption format but options specify '%s'";
inline constexpr char QCOW2_MSG_LUKS_FORMAT[] =
    "Header reported 'luks' encryption format but options specify '%s'";
inline constexpr char QCOW2_MSG_ENCRYPTION_METHOD[] = "Unsupported encryption method %d";

/* ---- Reopen, close, inactivation, cache invalidation ---- */

inline constexpr char QCOW2_MSG_BITMAPS_RW[] = "%s: Failed to make dirty bitmaps writable: ";
/* Ends in a colon and a blank because the reason is meant to follow it. Used alone, it would leave
   an unfinished sentence. */
inline constexpr char QCOW2_MSG_LOST_BITMAPS[] =
    "Lost persistent bitmaps during inactivation of node '%s': ";
/* The reason is an argument here and part of the line, unlike in QCOW2_MSG_FLUSH_L2. */
inline constexpr char QCOW2_MSG_INACTIVATE_L2[] = "Failed to flush the L2 table cache: %s";
inline constexpr char QCOW2_MSG_INACTIVATE_REFCOUNT[] =
    "Failed to flush the refcount block cache: %s";
/* A prefix for another error's text. It has no conversions, so it needs no arguments. */
inline constexpr char QCOW2_MSG_REOPEN_LAYER[] = "Could not reopen qcow2 layer: ";

/* ---- Creating an encryption header inside the image ---- */

inline constexpr char QCOW2_MSG_CRYPTO_HDR_WRITE[] = "Could not write encryption header";
inline constexpr char QCOW2_MSG_CRYPTO_HDR_ALLOC[] =
    "Cannot allocate cluster for LUKS header size %zu";
inline constexpr char QCOW2_MSG_CRYPTO_HDR_ZERO[] = "Could not zero fill encryption header";
inline constexpr char QCOW2_MSG_CRYPTO_FORMAT[] = "Crypto format not supported in qcow2";
/* ---- Creating images and measuring them ---- */
inline constexpr char QCOW2_MSG_CREATE_SIZE_ALIGN[] =
    "Image size must be a multiple of %u bytes";
/* The advice uses the spelling "version=v3". The measuring and amending texts say "compat=1.1", so
   the right constant depends on the option the user typed. */
inline constexpr char QCOW2_MSG_CREATE_EXTL2_V2[] =
    "Extended L2 entries are only supported with compatibility level 1.1 and above (use "
    "version=v3 or greater)";
/* The lower bound is in bytes, the upper in KiB. qcow2_validate_cluster_size() passes 1 << 9 = 512
   and 1 << (21 - 10) = 2048, which reads "between 512 and 2048k". */
inline constexpr char QCOW2_MSG_CREATE_CLUSTER_SIZE[] =
    "Cluster size must be a power of two between %d and %dk";
/* qcow2_validate_cluster_size() passes 16384, which is 32 subclusters of 512 bytes. The power of
   two and the range are checked first, so a size of 1000 gets the previous message even with
   extended L2 entries. */
inline constexpr char QCOW2_MSG_CREATE_EXTL2_CLUSTER_SIZE[] =
    "Extended L2 entries are only supported with cluster sizes of at least %u bytes";
/* A normal L2 entry that points to a preallocated cluster would hide the backing file's data for
   the whole cluster. An extended entry can have a host cluster and still mark its subclusters as
   unallocated. */
inline constexpr char QCOW2_MSG_CREATE_BACKING_PREALLOC[] =
    "Backing file and preallocation can only be used at the same time if extended_l2 is on";
inline constexpr char QCOW2_MSG_CREATE_BACKING_FMT_ALONE[] =
    "Backing format cannot be used without backing file";
inline constexpr char QCOW2_MSG_CREATE_LAZY_V2[] =
    "Lazy refcounts only supported with compatibility level 1.1 and above (use version=v3 or "
    "greater)";
/* Widths of 1, 2, 4, 8, 16, 32 and 64 bits pass. In qcow2_opt_get_refcount_bits_del(), 48 fails
   the power-of-two test and 128 the limit of 64, and both end in this message. */
inline constexpr char QCOW2_MSG_CREATE_REFCOUNT_WIDTH[] =
    "Refcount width must be a power of two and may not exceed 64 bits";
inline constexpr char QCOW2_MSG_CREATE_REFCOUNT_V2[] =
    "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
    "version=v3 or greater)";
/* Reported by qcow2_opt_get_refcount_bits_del() when version 2 is asked for with a width other
   than 16. It names "compat" because that is the option measuring reads; otherwise it matches the
   creation text above. */
inline constexpr char QCOW2_MSG_MEASURE_REFCOUNT_V2[] =
    "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
    "compat=1.1 or greater)";
inline constexpr char QCOW2_MSG_CREATE_RAW_WITHOUT_DATA_FILE[] =
    "data-file-raw requires data-file";
/* A raw data file has to show the full guest contents when read alone, so no cluster may be left
   to a backing file. */
inline constexpr char QCOW2_MSG_CREATE_RAW_WITH_BACKING[] =
    "Backing file and data-file-raw cannot be used at the same time";
inline constexpr char QCOW2_MSG_CREATE_DATA_FILE_V2[] =
    "External data files are only supported with compatibility level 1.1 and above (use "
    "version=v3 or greater)";
/* zlib is what an image without a compression type field uses, so it is the one type that version
   2 can express. */
inline constexpr char QCOW2_MSG_CREATE_COMPRESSION_V2[] =
    "Non-zlib compression type is only supported with compatibility level 1.1 and above (use "
    "version=v3 or greater)";
inline constexpr char QCOW2_MSG_CREATE_COMPRESSION_UNKNOWN[] = "Unknown compression type";
inline constexpr char QCOW2_MSG_CREATE_WRITE_HEADER[] = "Could not write qcow2 header";
inline constexpr char QCOW2_MSG_CREATE_WRITE_REFTABLE[] = "Could not write refcount table";
inline constexpr char QCOW2_MSG_CREATE_ALLOC_FIRST[] =
    "Could not allocate clusters for qcow2 header and refcount table";
/* The header lives in cluster 0, so the first allocation in an empty image has to yield that
   cluster. This text reports that it didn't. */
inline constexpr char QCOW2_MSG_CREATE_FIRST_IN_USE[] =
    "Huh, first cluster in empty image is already in use?";
/* A prefix: the trailing blank separates it from the underlying error's text. */
inline constexpr char QCOW2_MSG_CREATE_RESIZE[] = "Could not resize image: ";
/* File name first, then format. Both are strings, so a swap compiles without complaint. */
inline constexpr char QCOW2_MSG_CREATE_ASSIGN_BACKING[] =
    "Could not assign backing file '%s' with format '%s'";
/* The argument is the value as the user gave it. When measuring, "1.1" and "0.10" are the two
   strings accepted, and a missing option means version 3; something like "v3" ends up here. */
inline constexpr char QCOW2_MSG_MEASURE_COMPAT[] = "Invalid compatibility level: '%s'";
/* Reported when the L1 table would exceed QCOW_MAX_L1_SIZE. Doubling the cluster size halves the
   clusters and doubles the entries per L2 table, so it cuts the L1 table to a quarter: with 8-byte
   entries, 1 TiB needs 2048 L2 tables at 64 KiB clusters and 512 at 128 KiB. */
inline constexpr char QCOW2_MSG_MEASURE_TOO_LARGE[] =
    "The image size is too large (try using a larger cluster size)";
/* qcow2_measure() passes this to error_setg_errno() together with the negated length, so the text
   leaves the reason out. */
inline constexpr char QCOW2_MSG_MEASURE_LENGTH[] = "Unable to get image virtual_size";
/* Used for a failed status query in qcow2_measure_data(), which then returns -1. One failing range
   ends the whole measurement, and no partial sum is given. */
inline constexpr char QCOW2_MSG_MEASURE_STATUS[] = "Unable to get block status";
/* ---- Creation option help texts ("qcow2-create-opts") ---- */
inline constexpr char QCOW2_HELP_CREATE_ENCRYPTION[] =
    "Encrypt the image with format 'aes'. (Deprecated in favor of encrypt.format=aes)";
/* When measuring, just "luks" adds to the size: its header is rounded up to whole clusters.
   Another value, "aes" included, leaves that part at 0. */
inline constexpr char QCOW2_HELP_CREATE_ENCRYPT_FORMAT[] =
    "Encrypt the image, format choices: 'aes', 'luks'";
/* One option serves both formats, so what the secret holds depends on the chosen encryption
   format. */
inline constexpr char QCOW2_HELP_CREATE_KEY_SECRET[] =
    "ID of secret providing qcow AES key or LUKS passphrase";
inline constexpr char QCOW2_HELP_CREATE_CIPHER_ALG[] = "Name of encryption cipher algorithm";
inline constexpr char QCOW2_HELP_CREATE_CIPHER_MODE[] = "Name of encryption cipher mode";
inline constexpr char QCOW2_HELP_CREATE_IVGEN_ALG[] = "Name of IV generator algorithm";
inline constexpr char QCOW2_HELP_CREATE_IVGEN_HASH_ALG[] =
    "Name of IV generator hash algorithm";
inline constexpr char QCOW2_HELP_CREATE_HASH_ALG[] = "Name of encryption hash algorithm";
/* A longer time means more key derivation iterations, so each passphrase attempt costs more,
   including the legitimate one on opening. */
inline constexpr char QCOW2_HELP_CREATE_ITER_TIME[] = "Time to spend in PBKDF in milliseconds";
/* Measuring takes 65536 when the option is missing and accepts powers of two from 512 bytes to 2
   MiB. */
inline constexpr char QCOW2_HELP_CREATE_CLUSTER_SIZE[] = "qcow2 cluster size";
/* Off by default when measuring. Turning it on makes L2 entries larger, so an L2 table holds fewer
   of them and more tables are needed for the same disk. */
inline constexpr char QCOW2_HELP_CREATE_EXTENDED_L2[] = "Extended L2 tables";
/* For measuring, falloc and full raise the required size to the fully allocated size. off and
   metadata keep it at the full metadata plus the data counted in the source. */
inline constexpr char QCOW2_HELP_CREATE_PREALLOC[] =
    "Preallocation mode (allowed values: off, metadata, falloc, full)";
inline constexpr char QCOW2_HELP_CREATE_COMPRESSION_TYPE[] =
    "Compression method used for image cluster compression";
/* Measuring defaults to 0 and rounds up to whole clusters: 100000 bytes become 131072 with 64 KiB
   clusters. When a source node is given, its length replaces this value, but the L1 limit is still
   checked against the option's size first. */
inline constexpr char QCOW2_HELP_CREATE_SIZE[] = "Virtual disk size";
inline constexpr char QCOW2_HELP_CREATE_COMPAT[] =
    "Compatibility level (v2 [0.10] or v3 [1.1])";
/* With a source node, naming a backing file makes qcow2_measure() count every cluster of the
   source as needed, because it can't tell which ones the backing file already provides. */
inline constexpr char QCOW2_HELP_CREATE_BACKING_FILE[] = "File name of a base image";
inline constexpr char QCOW2_HELP_CREATE_BACKING_FMT[] = "Image format of the base image";
inline constexpr char QCOW2_HELP_CREATE_DATA_FILE[] = "File name of an external data file";
/* This holds when guest data sits at the same offset in the data file as in the virtual disk, so
   the mapping can't be chosen freely. */
inline constexpr char QCOW2_HELP_CREATE_DATA_FILE_RAW[] =
    "The external data file must stay valid as a raw image";
/* The text equals QCOW2_HELP_LAZY_REFCOUNTS, but that one documents the runtime option and this
   one the creation option. A change of wording belongs in both. */
inline constexpr char QCOW2_HELP_CREATE_LAZY_REFCOUNTS[] = "Postpone refcount updates";
/* Measuring defaults to 16, the one width that version 2 allows. */
inline constexpr char QCOW2_HELP_CREATE_REFCOUNT_BITS[] =
    "Width of a reference count entry in bits";

/* ---- Runtime option help texts ---- */

inline constexpr char QCOW2_HELP_LAZY_REFCOUNTS[] = "Postpone refcount updates";
/* The dirty bit says that refcounts on disk may be stale, which is the price of postponing their
   updates. */
inline constexpr char QCOW2_HELP_KEEP_DIRTY[] = "Keep dirty bit set";
inline constexpr char QCOW2_HELP_DISCARD_REQUEST[] =
    "Pass guest discard requests to the layer below";
inline constexpr char QCOW2_HELP_DISCARD_SNAPSHOT[] =
    "Generate discard requests when snapshot related space is freed";
inline constexpr char QCOW2_HELP_DISCARD_OTHER[] =
    "Generate discard requests when other clusters are freed";
/* The guest's discard then leaves the cluster's reference in place, so a later write finds its
   host cluster again and needs no new allocation. */
inline constexpr char QCOW2_HELP_DISCARD_NO_UNREF[] = "Do not unreference discarded clusters";
/* Repeats the four template names listed in QCOW2_MSG_OVERLAP_VALUE; keep both lists the same. */
inline constexpr char QCOW2_HELP_OVERLAP[] =
    "Selects which overlap checks to perform from a range of templates (none, constant, cached, "
    "all)";
/* The nine texts from here to the bitmap directory follow the order of QCOW2_OL_NAMES, from bit 0
   to bit 8. A new section needs an entry in both places. */
inline constexpr char QCOW2_HELP_OL_MAIN_HEADER[] =
    "Check for unintended writes into the main qcow2 header";
inline constexpr char QCOW2_HELP_OL_ACTIVE_L1[] =
    "Check for unintended writes into the active L1 table";
inline constexpr char QCOW2_HELP_OL_ACTIVE_L2[] =
    "Check for unintended writes into an active L2 table";
inline constexpr char QCOW2_HELP_OL_REFCOUNT_TABLE[] =
    "Check for unintended writes into the refcount table";
inline constexpr char QCOW2_HELP_OL_REFCOUNT_BLOCK[] =
    "Check for unintended writes into a refcount block";
inline constexpr char QCOW2_HELP_OL_SNAPSHOT_TABLE[] =
    "Check for unintended writes into the snapshot table";
inline constexpr char QCOW2_HELP_OL_INACTIVE_L1[] =
    "Check for unintended writes into an inactive L1 table";
/* Inactive tables belong to internal snapshots. The L2 tables among them are reached through the
   snapshots' L1 tables, not through the active one. */
inline constexpr char QCOW2_HELP_OL_INACTIVE_L2[] =
    "Check for unintended writes into an inactive L2 table";
inline constexpr char QCOW2_HELP_OL_BITMAP_DIRECTORY[] =
    "Check for unintended writes into the bitmap directory";
/* This is the total for both caches, so l2-cache-size and refcount-cache-size have to fit into it,
   as the runtime option messages above say. */
inline constexpr char QCOW2_HELP_CACHE_SIZE[] =
    "Maximum combined metadata (L2 tables and refcount blocks) cache size";
/* With 64 KiB clusters and 8-byte entries, a 1 MiB cache holds 131072 entries and so maps 8 GiB of
   guest data. */
inline constexpr char QCOW2_HELP_L2_CACHE_SIZE[] = "Maximum L2 table cache size";
/* An entry may be smaller than an L2 table, which fills a whole cluster, so the cache can hold
   part of a table. The limits are those of QCOW2_MSG_L2_ENTRY_SIZE. */
inline constexpr char QCOW2_HELP_L2_CACHE_ENTRY_SIZE[] = "Size of each entry in the L2 cache";
inline constexpr char QCOW2_HELP_REFCOUNT_CACHE_SIZE[] = "Maximum refcount block cache size";
/* The unit is seconds, unlike the milliseconds of QCOW2_HELP_CREATE_ITER_TIME. */
inline constexpr char QCOW2_HELP_CACHE_CLEAN_INTERVAL[] =
    "Clean unused cache entries after this time (in seconds)";
inline constexpr char QCOW2_HELP_KEY_SECRET[] =
    "ID of secret providing qcow2 AES key or LUKS passphrase";

/* ---- Corruption ---- */

inline constexpr char QCOW2_MSG_MARKING_CORRUPT[] =
    "qcow2: Marking image as corrupt: %s; further corruption events will be suppressed\n";
/* This variant doesn't speak of marking the image, and it promises silence for non-fatal events
   alone, so a later fatal one can still be reported. Like the text above it, it takes the reason
   as a string and ends its own line. */
inline constexpr char QCOW2_MSG_IMAGE_CORRUPT[] =
    "qcow2: Image is corrupt: %s; further non-fatal corruption events will be suppressed\n";
/* The argument stands in mid-sentence, so the lower-case style of QCOW2_OL_NAMES fits: "(overlaps
   with active L2 table)". */
inline constexpr char QCOW2_MSG_OVERLAP[] =
    "Preventing invalid write on metadata (overlaps with %s)";

/* ---- Metadata table cache ---- */

inline constexpr char QCOW2_CACHE_NAME_L2[] = "L2 table";
/* The cache names go into the first slot of QCOW2_MSG_CACHE_UNALIGNED: "Cannot get entry from
   refcount block cache: ...". */
inline constexpr char QCOW2_CACHE_NAME_REFCOUNT[] = "refcount block";
inline constexpr char QCOW2_CACHE_NAME_OTHER[] = "unknown";
/* %#lx adds the 0x itself, so the text must not contain one. For the value 0 it prints a bare 0. */
inline constexpr char QCOW2_MSG_CACHE_UNALIGNED[] =
    "Cannot get entry from %s cache: Offset %#lx is unaligned";

/* ---- Reference counts and cluster allocation ---- */

inline constexpr char QCOW2_MSG_REFBLOCK_UNALIGNED_READ[] =
    "Refblock offset %#lx unaligned (reftable index: %#lx)";
/* Differs from the reading variant in the type of the index: unsigned int here, unsigned long
   there. The constant has to match the variable passed, or the output is wrong. */
inline constexpr char QCOW2_MSG_REFBLOCK_UNALIGNED_ALLOC[] =
    "Refblock offset %#lx unaligned (reftable index: %#x)";
/* Offset 0 holds the image header, and a zero entry in the refcount table means that no block
   exists. A block placed there would overwrite the header and still count as missing. */
inline constexpr char QCOW2_MSG_REFBLOCK_AT_ZERO[] =
    "Preventing invalid allocation of refcount block at offset 0";
inline constexpr char QCOW2_MSG_COMPRESSED_AT_ZERO[] =
    "Preventing invalid allocation of compressed cluster at offset 0";
/* The L1 index is an unsigned int here. QCOW2_MSG_L2_UNALIGNED_LONG has the same words for an
   unsigned long index. */
inline constexpr char QCOW2_MSG_L2_UNALIGNED[] =
    "L2 table offset %#lx unaligned (L1 index: %#x)";
/* Takes the cluster offset, the L2 table's offset and the index within that table. The first two
   have the same type, so the compiler won't catch a swap. */
inline constexpr char QCOW2_MSG_CLUSTER_UNALIGNED[] =
    "Cluster allocation offset %#lx unaligned (L2 offset: %#lx, L2 index: %#x)";
inline constexpr char QCOW2_MSG_REFBLOCK_NOT_COVERED[] =
    "Refblock at %#lx is not covered by the refcount structures";
/* Needs an unsigned long long, unlike the neighbouring texts with %#lx. A 64-bit offset of another
   type has to be cast. */
inline constexpr char QCOW2_MSG_FREE_UNALIGNED[] = "Cannot free unaligned cluster %#llx";
inline constexpr char QCOW2_MSG_FREE_FAILED[] = "qcow2_free_clusters failed: %s\n";
/* The 0x is written in the text and the conversion is plain %lx, so 0 prints as 0x0. Offset comes
   first, then size, both unsigned long. */
inline constexpr char QCOW2_MSG_IMRT_PAST_END[] =
    "ERROR: counting reference for region exceeding the end of the file by one cluster or "
    "more: offset 0x%lx size 0x%lx\n";
inline constexpr char QCOW2_MSG_IMRT_OVERFLOW[] = "ERROR: overflow cluster offset=0x%lx\n";
/* A 16-bit entry counts to 65535 at most. A cluster with more references needs wider entries, or a
   copy in which clusters are no longer shared that often. */
inline constexpr char QCOW2_MSG_IMRT_AMEND_HINT[] =
    "Use yova-img amend to increase the refcount entry width or yova-img convert to create a "
    "clean copy if the image cannot be opened for writing\n";

/* ---- Refcount width change and reftable shrinking ---- */

inline constexpr char QCOW2_MSG_WIDTH_UNALIGNED_REFBLOCK[] =
    "Image is corrupt (unaligned refblock offset)";
inline constexpr char QCOW2_MSG_WIDTH_RETRIEVE_REFBLOCK[] = "Failed to retrieve refblock";
/* Takes the new width in bits, the cluster's offset and its refcount. Four bits hold at most 15,
   for example, so one cluster with a refcount of 16 rules out that width. */
inline constexpr char QCOW2_MSG_WIDTH_DECREASE[] =
    "Cannot decrease refcount entry width to %i bits: Cluster at offset %#lx has a refcount of "
    "%lu";
inline constexpr char QCOW2_MSG_WIDTH_TABLE_TOO_BIG[] =
    "This operation would make the refcount table grow beyond the maximum size supported by "
    "YOVA, aborting";
inline constexpr char QCOW2_MSG_WIDTH_TABLE_REALLOC[] =
    "Failed to increase reftable buffer size";
inline constexpr char QCOW2_MSG_WIDTH_ALLOC_REFBLOCK[] = "Failed to allocate refblock";
inline constexpr char QCOW2_MSG_WIDTH_OVERLAP[] = "Overlap check failed";
inline constexpr char QCOW2_MSG_WIDTH_WRITE_REFBLOCK[] = "Failed to write refblock";
inline constexpr char QCOW2_MSG_WIDTH_ALLOC_TABLE[] = "Failed to allocate the new reftable";
inline constexpr char QCOW2_MSG_WIDTH_WRITE_TABLE[] = "Failed to write the new reftable";
inline constexpr char QCOW2_MSG_WIDTH_FLUSH_CACHE[] = "Failed to flush the refblock cache";
inline constexpr char QCOW2_MSG_WIDTH_HEADER[] = "Failed to update the qcow2 header";
/* Four arguments in this order: block offset in the file, table index, offset within the block,
   and the count. Just the index is an unsigned int; the rest are unsigned long. */
inline constexpr char QCOW2_MSG_INVALID_REFCOUNT[] =
    "Invalid refcount: refblock offset %#lx, reftable index %u, block offset %#lx, refcount "
    "%#lx";
/* The cluster is an index, not a byte offset, and is signed: with 64 KiB clusters, index 3 stands
   for offset 196608. */
inline constexpr char QCOW2_MSG_LAST_CLUSTER_REFCOUNT[] =
    "Can't get refcount for cluster %ld: %s\n";
inline constexpr char QCOW2_MSG_NO_REFERENCES[] =
    "There are no references in the refcount table.";

/* ---- L1 and L2 tables, allocation for writes ---- */

inline constexpr char QCOW2_MSG_L2_UNALIGNED_LONG[] =
    "L2 table offset %#lx unaligned (L1 index: %#lx)";
/* The flag that makes a cluster read as zeroes came with version 3. In an older image that bit is
   reserved, so an entry with it is damaged. */
inline constexpr char QCOW2_MSG_ZERO_IN_V2[] =
    "Zero cluster entry found in pre-v3 image (L2 offset: %#lx, L2 index: %#x)";
/* Compressed clusters are packed at sector granularity inside the qcow2 file itself. An external
   data file holds plain whole clusters, so the two don't go together. */
inline constexpr char QCOW2_MSG_COMPRESSED_WITH_DATA_FILE[] =
    "Compressed cluster entry found in image with external data file (L2 offset: %#lx, L2 "
    "index: %#x)";
inline constexpr char QCOW2_MSG_DATA_FILE_OFFSET_MISMATCH[] =
    "External data file host cluster offset %#lx does not match guest cluster offset: %#lx, "
    "L2 index: %#x)";
/* Two blanks before the parenthesis, as the lookup has always printed it. */
inline constexpr char QCOW2_MSG_INVALID_ENTRY_LOOKUP[] =
    "Invalid cluster entry found  (L2 offset: %#lx, L2 index: %#x)";
/* Differs from the lookup's text by a single blank. Merging the two would change what one of them
   prints. */
inline constexpr char QCOW2_MSG_INVALID_ENTRY[] =
    "Invalid cluster entry found (L2 offset: %#lx, L2 index: %#x)";
/* A zero L1 entry means that there is no L2 table, and offset 0 belongs to the header. A table
   there could neither be found again nor be written without destroying the header. */
inline constexpr char QCOW2_MSG_L2_AT_ZERO[] =
    "Preventing invalid allocation of L2 table at offset 0";
/* The first argument is one of the two QCOW2_KIND_ texts below, as in "Data cluster offset ...
   unaligned". The host offset comes before the guest offset. */
inline constexpr char QCOW2_MSG_HOST_CLUSTER_UNALIGNED[] =
    "%s cluster offset %#lx unaligned (guest offset: %#lx)";
inline constexpr char QCOW2_KIND_PREALLOCATED_ZERO[] = "Preallocated zero";
inline constexpr char QCOW2_KIND_DATA[] = "Data";
/* Capitalised so that it can start a sentence such as "%s too large". */
inline constexpr char QCOW2_NAME_SNAPSHOT_L1[] = "Snapshot L1 table";

/* ---- Image check and repair ---- */

/* Prefixes of a finding: repaired, left as an error, or a leak left alone. */
inline constexpr char QCOW2_CHECK_REPAIRING[] = "Repairing";
/* A prefix without colon or blank: the texts that begin with "%s " supply the blank. Those that
   begin with a written-out "ERROR" must not get a prefix as well. */
inline constexpr char QCOW2_CHECK_ERROR[] = "ERROR";
inline constexpr char QCOW2_CHECK_LEAKED[] = "Leaked";

/* Check texts up to the space leak message end in a newline, so they make complete lines without
   help from the caller. */
inline constexpr char QCOW2_MSG_CHECK_REBUILDING[] = "Rebuilding refcount structure\n";
inline constexpr char QCOW2_MSG_CHECK_STILL_BROKEN[] =
    "ERROR rebuilt refcount structure is still broken\n";
inline constexpr char QCOW2_MSG_CHECK_NEED_REBUILD[] =
    "ERROR need to rebuild refcount structures\n";
inline constexpr char QCOW2_MSG_CHECK_SNAPSHOTS_DATA_FILE[] =
    "ERROR %d snapshots in image with data file\n";
/* Takes two strings, then the offset as an unsigned long. The next text has an unsigned int in the
   last place instead. */
inline constexpr char QCOW2_MSG_CHECK_SNAPSHOT_L1_UNALIGNED[] =
    "ERROR snapshot %s (%s) l1_offset=%#lx: L1 table is not cluster aligned; snapshot table "
    "entry corrupted\n";
inline constexpr char QCOW2_MSG_CHECK_SNAPSHOT_L1_TOO_LARGE[] =
    "ERROR snapshot %s (%s) l1_size=%#x: L1 table is too large; snapshot table entry "
    "corrupted\n";
inline constexpr char QCOW2_MSG_CHECK_REFTABLE_RESERVED[] =
    "ERROR refcount table entry %ld has reserved bits set\n";
inline constexpr char QCOW2_MSG_CHECK_REFBLOCK_UNALIGNED[] =
    "ERROR refcount block %ld is not cluster aligned; refcount table entry corrupted\n";
/* The slot takes a prefix such as QCOW2_CHECK_REPAIRING, so one text serves for a repair and for a
   finding that is left alone. The unaligned case above is worded as an error throughout. */
inline constexpr char QCOW2_MSG_CHECK_REFBLOCK_OUTSIDE[] =
    "%s refcount block %ld is outside image\n";
inline constexpr char QCOW2_MSG_CHECK_RESIZE[] = "ERROR could not resize image: %s\n";
/* A refcount block is referred to by one refcount table entry, so its own count has to be 1. The
   value printed is the one found. */
inline constexpr char QCOW2_MSG_CHECK_REFBLOCK_REFCOUNT[] =
    "ERROR refcount block %ld refcount=%lu\n";
inline constexpr char QCOW2_MSG_CHECK_L1_IO[] = "ERROR: I/O error in check_refcounts_l1\n";
inline constexpr char QCOW2_MSG_CHECK_L2_IO[] = "ERROR: I/O error in check_refcounts_l2\n";
/* The entry appears in hex without 0x, as in several L2 texts below. Searching a log for a value
   copied from a message with %#lx needs the 0x removed. */
inline constexpr char QCOW2_MSG_CHECK_L1_RESERVED[] =
    "ERROR found L1 entry with reserved bits set: %lx\n";
inline constexpr char QCOW2_MSG_CHECK_L2_TABLE_UNALIGNED[] =
    "ERROR l2_offset=%lx: Table is not cluster aligned; L1 entry corrupted\n";
inline constexpr char QCOW2_MSG_CHECK_L2_RESERVED[] =
    "ERROR found l2 entry with reserved bits set: %lx\n";
/* The copied flag says that the refcount is exactly 1 and the cluster may be overwritten in place.
   Compressed data is never rewritten in place, so the flag is wrong there whatever the refcount. */
inline constexpr char QCOW2_MSG_CHECK_COMPRESSED_COPIED[] =
    "ERROR: coffset=0x%lx: copied flag must never be set for compressed clusters\n";
inline constexpr char QCOW2_MSG_CHECK_COMPRESSED_DATA_FILE[] =
    "ERROR compressed cluster %d with data file, entry=0x%lx\n";
/* A compressed cluster is stored as a unit and has no subclusters, so with extended L2 entries its
   bitmap has to be zero. */
inline constexpr char QCOW2_MSG_CHECK_COMPRESSED_BITMAP[] =
    "ERROR compressed cluster %d with non-zero subcluster allocation bitmap, entry=0x%lx\n";
/* Each subcluster has one bit for "allocated" and one for "reads as zeroes". Both set for the same
   subcluster contradict each other. */
inline constexpr char QCOW2_MSG_CHECK_BITMAP_CORRUPTED[] =
    "ERROR offset=%lx: Allocated cluster has corrupted subcluster allocation bitmap\n";
/* Takes a prefix, unlike the data cluster text below, which is fixed as an error. A preallocated
   zero cluster holds no data the guest can see, so dropping its host offset loses nothing. */
inline constexpr char QCOW2_MSG_CHECK_PREALLOC_UNALIGNED[] =
    "%s offset=%lx: Preallocated cluster is not properly aligned; L2 entry corrupted.\n";
inline constexpr char QCOW2_MSG_CHECK_DATA_UNALIGNED[] =
    "ERROR offset=%lx: Data cluster is not properly aligned; L2 entry corrupted.\n";
inline constexpr char QCOW2_MSG_CHECK_UNALLOCATED_BITMAP[] =
    "ERROR: Unallocated cluster has non-zero subcluster allocation map\n";
inline constexpr char QCOW2_MSG_CHECK_OVERLAP[] = "ERROR: Overlap check failed\n";
inline constexpr char QCOW2_MSG_CHECK_OVERWRITE_L2E[] =
    "ERROR: Failed to overwrite L2 table entry: %s\n";
/* Takes the cluster index, the stored refcount and the number of references found. "refcount=2
   reference=1" is a leak and wastes space; "refcount=1 reference=2" is an error, because the
   cluster could be freed or overwritten while still in use. */
inline constexpr char QCOW2_MSG_CHECK_REFCOUNT_MISMATCH[] =
    "%s cluster %ld refcount=%lu reference=%lu\n";
/* The copied flag has to be set exactly when the refcount is 1. The refcount is printed next to
   the entry so that the reader can see which way the two disagree. */
inline constexpr char QCOW2_MSG_CHECK_COPIED_L2[] =
    "%s OFLAG_COPIED L2 cluster: l1_index=%d l1_entry=%lx refcount=%lu\n";
inline constexpr char QCOW2_MSG_CHECK_COPIED_DATA[] =
    "%s OFLAG_COPIED data cluster: l2_entry=%lx refcount=%lu\n";
inline constexpr char QCOW2_MSG_CHECK_READ_L2[] = "ERROR: Could not read L2 table: %s\n";
inline constexpr char QCOW2_MSG_CHECK_L2_OVERLAP[] =
    "ERROR: Could not write L2 table; metadata overlap check failed: %s\n";
inline constexpr char QCOW2_MSG_CHECK_WRITE_L2[] = "ERROR: Could not write L2 table: %s\n";
/* %jd takes an intmax_t, so a 64-bit count has to be cast. The prefix comes first. */
inline constexpr char QCOW2_MSG_CHECK_SPACE_LEAKED[] =
    "%s space leaked at the end of the image %jd\n";
/* From here to the end of the section the texts have no newline and no place for a reason, so they
   suit a reporting call that adds both. */
inline constexpr char QCOW2_MSG_CHECK_ALLOC_REFBLOCK[] = "ERROR allocating refblock";
inline constexpr char QCOW2_MSG_CHECK_ALLOC_REFTABLE_MEMORY[] =
    "ERROR allocating reftable memory";
inline constexpr char QCOW2_MSG_CHECK_WRITE_REFBLOCK[] = "ERROR writing refblock";
inline constexpr char QCOW2_MSG_CHECK_ALLOC_REFTABLE[] = "ERROR allocating reftable";
inline constexpr char QCOW2_MSG_CHECK_WRITE_REFTABLE[] = "ERROR writing reftable";
inline constexpr char QCOW2_MSG_CHECK_SET_REFTABLE[] = "ERROR setting reftable";

/* ---- Internal snapshots ---- */

inline constexpr char QCOW2_MSG_SN_READ[] = "Failed to read snapshot table";
inline constexpr char QCOW2_MSG_SN_TOO_MUCH_EXTRA[] =
    "Too much extra metadata in snapshot table entry %i";
inline constexpr char QCOW2_HINT_SN_TOO_MUCH_EXTRA[] =
    "You can force-remove this extra metadata with yova-img check -r all\n";
/* The size found goes first and the permitted one second, so that the printed comparison is true. */
inline constexpr char QCOW2_MSG_SN_DISCARD_EXTRA[] =
    "Discarding too much extra metadata in snapshot table entry %i (%u > %u)\n";
inline constexpr char QCOW2_MSG_SN_TABLE_TOO_BIG[] = "Snapshot table is too big";
inline constexpr char QCOW2_HINT_SN_OVERHANGING[] =
    "You can force-remove all %u overhanging snapshots with yova-img check -r all\n";
/* Names the table's size as the cause. QCOW2_MSG_SN_CHECK_DISCARD_OVERHANGING is the same line
   without a cause. */
inline constexpr char QCOW2_MSG_SN_DISCARD_OVERHANGING_BIG[] =
    "Discarding %u overhanging snapshots (snapshot table is too big)\n";
/* Lower-case, for use within a sentence. QCOW2_TABLE_SNAPSHOT is the capitalised form for the
   start of one. */
inline constexpr char QCOW2_NAME_SNAPSHOT_TABLE[] = "snapshot table";
inline constexpr char QCOW2_MSG_SN_CHECK_READ_POINTER[] =
    "ERROR failed to read the snapshot table pointer from the image header: %s\n";
inline constexpr char QCOW2_MSG_SN_CHECK_DISCARD_OVERHANGING[] =
    "Discarding %u overhanging snapshots\n";
/* Just a word and a blank: it opens a line that another text completes. */
inline constexpr char QCOW2_MSG_SN_CHECK_ERROR_PREFIX[] = "ERROR ";
inline constexpr char QCOW2_MSG_SN_CHECK_READ_TABLE[] =
    "ERROR failed to read the snapshot table: ";
inline constexpr char QCOW2_MSG_SN_CHECK_UPDATE_COUNT[] =
    "ERROR failed to update the snapshot count in the image header: %s\n";
inline constexpr char QCOW2_MSG_SN_CHECK_INCOMPLETE[] =
    "%s snapshot table entry %i is incomplete\n";
inline constexpr char QCOW2_MSG_SN_CHECK_UPDATE_TABLE[] =
    "ERROR failed to update snapshot table: %s\n";
inline constexpr char QCOW2_MSG_SN_NOT_FOUND_DELETE[] = "Can't find the snapshot";
/* Not the same as the text above, which says "the snapshot". Deleting and loading each keep their
   own wording. */
inline constexpr char QCOW2_MSG_SN_NOT_FOUND_LOAD[] = "Can't find snapshot";
inline constexpr char QCOW2_MSG_SN_REMOVE_FROM_LIST[] =
    "Failed to remove snapshot from snapshot list";
inline constexpr char QCOW2_MSG_SN_FREE_L1[] = "Failed to free the cluster and L1 table";
inline constexpr char QCOW2_MSG_SN_UPDATE_STATUS[] = "Failed to update snapshot status in disk";
inline constexpr char QCOW2_MSG_SN_READ_L1[] = "Failed to read l1 table for snapshot";


/* ---- Persistent dirty bitmaps ---- */

inline constexpr char QCOW2_MSG_BM_DIR_SIZE_ZERO[] = "Requested bitmap directory size is zero";
inline constexpr char QCOW2_MSG_BM_DIR_SIZE_TOO_BIG[] =
    "Requested bitmap directory size is too big";
inline constexpr char QCOW2_MSG_BM_DIR_ALLOC[] =
    "Failed to allocate space for bitmap directory";
inline constexpr char QCOW2_MSG_BM_DIR_READ[] = "Failed to read bitmap directory";
inline constexpr char QCOW2_MSG_BM_DIR_BROKEN[] = "Broken bitmap directory";
/* Compares the entries found in the directory with the number in the header extension. The next
   text covers the opposite case, so a mismatch is reported either way. */
inline constexpr char QCOW2_MSG_BM_DIR_MORE[] =
    "More bitmaps found than specified in header extension";
inline constexpr char QCOW2_MSG_BM_DIR_LESS[] =
    "Less bitmaps found than specified in header extension";
inline constexpr char QCOW2_MSG_BM_EXTRA_DATA[] = "Bitmap extra data is not supported";
/* %.*s takes an int length and then the pointer, which suits a name stored without a terminating
   zero. A size_t must be cast to int first. The variant ending in a colon further down expects a
   terminated string. */
inline constexpr char QCOW2_MSG_BM_ENTRY_CONSTRAINTS[] =
    "Bitmap '%.*s' doesn't satisfy the constraints";
inline constexpr char QCOW2_MSG_BM_READ_TABLE[] =
    "Could not read bitmap_table table from image for bitmap '%s'";
inline constexpr char QCOW2_MSG_BM_READ_BITMAP[] = "Could not read bitmap '%s' from image";
inline constexpr char QCOW2_MSG_BM_UPDATE_DIR_OPEN[] = "Can't update bitmap directory";
inline constexpr char QCOW2_MSG_BM_UPDATE_DIR_RW[] = "Cannot update bitmap directory";
/* The bitmap's name comes first, then the node's. */
inline constexpr char QCOW2_MSG_BM_REMOVE_RO[] =
    "Cannot remove persistent bitmap '%s': no write access to node '%s'";
inline constexpr char QCOW2_MSG_BM_UPDATE_EXT[] = "Failed to update bitmap extension";
/* The success line goes to the debug log, the failure prefix to the error report. */
inline constexpr char QCOW2_LOG_BM_REMOVED[] =
    "Removed inconsistent bitmap '%s' at image '%s'\n";
inline constexpr char QCOW2_MSG_BM_REMOVE_FAILED[] =
    "Failed to remove inconsistent bitmap '%s' at image '%s'\n";
inline constexpr char QCOW2_MSG_BM_PREFIX_CONSTRAINTS[] =
    "Bitmap '%s' doesn't satisfy the constraints: ";
inline constexpr char QCOW2_MSG_BM_TOO_MANY[] = "Too many persistent bitmaps";
inline constexpr char QCOW2_MSG_BM_DIR_TOO_LARGE[] = "Bitmap directory is too large";
inline constexpr char QCOW2_MSG_BM_EXISTS_IN_IMAGE[] =
    "Bitmap '%s' already exists in the image";
inline constexpr char QCOW2_MSG_BM_NO_WRITE_ACCESS[] = "No write access";
inline constexpr char QCOW2_MSG_BM_TOO_BIG[] = "Bitmap '%s' is too big";
inline constexpr char QCOW2_MSG_BM_NO_MEMORY[] = "No memory";
inline constexpr char QCOW2_MSG_BM_ALLOC_CLUSTERS[] =
    "Failed to allocate clusters for bitmap '%s'";
inline constexpr char QCOW2_MSG_BM_OVERLAP[] = "Qcow2 overlap check failed";
inline constexpr char QCOW2_MSG_BM_WRITE[] = "Failed to write bitmap '%s' to file";
inline constexpr char QCOW2_MSG_BM_UNEXPECTED[] = "Unexpected bitmap '%s' in image '%s'";
/* IN_USE is set on disk while the copy in memory may change, so that after a crash the stored
   bitmap is known to be stale. This text and the next two each name one combination of disk flag
   and memory state that breaks this rule. */
inline constexpr char QCOW2_MSG_BM_NOT_IN_USE_NOT_RO[] =
    "Corruption: bitmap '%s' is not marked IN_USE in the image '%s' and not marked readonly in RAM";
inline constexpr char QCOW2_MSG_BM_INCONSISTENT_NOT_IN_USE[] =
    "Corruption: bitmap '%s' is inconsistent but is not marked IN_USE in the image '%s'";
inline constexpr char QCOW2_MSG_BM_IN_USE_RO_CONSISTENT[] =
    "Corruption: bitmap '%s' is marked IN_USE in the image '%s' but it is readonly and consistent in RAM";
inline constexpr char QCOW2_MSG_BM_PROTOCOL_RO[] =
    "Failed to reopen bitmaps rw: no write access the protocol file";
/* Version 2 has no autoclear bit to show that other software changed the image, so a stored bitmap
   could go stale unnoticed. */
inline constexpr char QCOW2_MSG_BM_V2[] = "Cannot store dirty bitmaps in qcow2 v2 files";
inline constexpr char QCOW2_MSG_BM_MAX_REACHED[] =
    "Maximum number of persistent bitmaps is already reached";
inline constexpr char QCOW2_MSG_BM_NO_DIR_SPACE[] = "Not enough space in the bitmap directory";
inline constexpr char QCOW2_MSG_BM_PREFIX_PERSISTENT[] =
    "Can't make bitmap '%s' persistent in '%s': ";
inline constexpr char QCOW2_MSG_BM_NO_SIZE[] = "Failed to get size of '%s'";
/* Needs an unsigned long long for the limit, here and in the next text. A uint64_t is unsigned
   long on many 64-bit hosts and has to be cast. */
inline constexpr char QCOW2_MSG_BM_GRANULARITY_MAX[] =
    "Granularity exceeds maximum (%llu bytes)";
inline constexpr char QCOW2_MSG_BM_GRANULARITY_MIN[] =
    "Granularity is under minimum (%llu bytes)";
/* One bit covers one granule: 1 TiB at 64 KiB granularity takes 2^24 bits, or 2 MiB, and at 128
   KiB half of that. */
inline constexpr char QCOW2_MSG_BM_TOO_MUCH_SPACE[] =
    "Too much space will be occupied by the bitmap. Use larger granularity";
inline constexpr char QCOW2_MSG_BM_NAME_TOO_LONG[] =
    "Name length exceeds maximum (%u characters)";
inline constexpr char QCOW2_MSG_BM_NOT_LOADED[] =
    "Cannot resize qcow2 with persistent bitmaps that were not loaded into memory";

/* ---- Resize, metadata preallocation, emptying ---- */

inline constexpr char QCOW2_MSG_RESIZE_ALIGN[] = "The new size must be a multiple of %u";
/* A version 2 snapshot entry doesn't have to record the disk size at the time of the snapshot, so
   after a resize there would be no telling which size belongs to it. */
inline constexpr char QCOW2_MSG_RESIZE_V2_SNAPSHOTS[] =
    "Can't resize a v2 image which has snapshots";
inline constexpr char QCOW2_MSG_RESIZE_SHRINK_PREALLOC[] =
    "Preallocation can't be used for shrinking an image";
inline constexpr char QCOW2_MSG_RESIZE_DISCARD[] = "Failed to discard cropped clusters";
inline constexpr char QCOW2_MSG_RESIZE_SHRINK_L1[] = "Failed to reduce the number of L2 tables";
inline constexpr char QCOW2_MSG_RESIZE_SHRINK_REFTABLE[] = "Failed to discard unused refblocks";
inline constexpr char QCOW2_MSG_RESIZE_FILE_LENGTH[] = "Failed to inquire current file length";
inline constexpr char QCOW2_MSG_RESIZE_LAST_CLUSTER[] = "Failed to find the last cluster";
/* A prefix like QCOW2_MSG_RESIZE_FILE. Most of the other resize texts stand on their own. */
inline constexpr char QCOW2_MSG_RESIZE_TAIL[] = "Failed to truncate the tail of the image: ";
inline constexpr char QCOW2_MSG_RESIZE_GROW_L1[] = "Failed to grow the L1 table";
inline constexpr char QCOW2_MSG_RESIZE_REFCOUNT_AREA[] = "Failed to resize refcount structures";
inline constexpr char QCOW2_MSG_RESIZE_ALLOC_DATA[] = "Failed to allocate data clusters";
inline constexpr char QCOW2_MSG_RESIZE_FILE[] = "Failed to resize underlying file: ";
inline constexpr char QCOW2_MSG_RESIZE_LINK_L2[] = "Failed to update L2 tables";
inline constexpr char QCOW2_MSG_RESIZE_ZERO_CLUSTERS[] = "Failed to zero out new clusters";
inline constexpr char QCOW2_MSG_RESIZE_ZERO_AREA[] = "Failed to zero out the new area";
inline constexpr char QCOW2_MSG_RESIZE_FLUSH[] =
    "Failed to flush the preallocated area to disk";
inline constexpr char QCOW2_MSG_RESIZE_SIZE[] = "Failed to update the image size";
inline constexpr char QCOW2_MSG_PREALLOC_ALLOC[] = "Allocating clusters failed";
inline constexpr char QCOW2_MSG_PREALLOC_MAP[] = "Mapping clusters failed";
inline constexpr char QCOW2_MSG_PREALLOC_FILE_SIZE[] = "Could not get file size";
/* The counterpart of QCOW2_MSG_CREATE_FIRST_IN_USE for an image that was emptied: there too,
   cluster 0 has to be free for the header. */
inline constexpr char QCOW2_MSG_EMPTY_FIRST_CLUSTER[] =
    "First cluster in emptied image is in use";

/* ---- Amendment ---- */

inline constexpr char QCOW2_MSG_AMEND_UNKNOWN_COMPAT[] = "Unknown compatibility level %s";
inline constexpr char QCOW2_MSG_AMEND_NO_ENCRYPTION[] =
    "Can't amend encryption options - encryption not present";
inline constexpr char QCOW2_MSG_AMEND_NOT_LUKS[] =
    "Only LUKS encryption options can be amended";
/* The same words as QCOW2_MSG_CREATE_REFCOUNT_WIDTH under another name; changing one leaves the
   other as it is. */
inline constexpr char QCOW2_MSG_AMEND_REFCOUNT_WIDTH[] =
    "Refcount width must be a power of two and may not exceed 64 bits";
inline constexpr char QCOW2_MSG_AMEND_DATA_FILE[] =
    "data-file can only be set for images that use an external data file";
inline constexpr char QCOW2_MSG_AMEND_DATA_FILE_RAW[] =
    "data-file-raw cannot be set on existing images";
inline constexpr char QCOW2_MSG_AMEND_SNAPSHOT_TABLE[] = "Failed to update the snapshot table";
inline constexpr char QCOW2_MSG_AMEND_HEADER[] = "Failed to update the image header";
inline constexpr char QCOW2_MSG_AMEND_REFCOUNT_V2[] =
    "Refcount widths other than 16 bits require compatibility level 1.1 or above (use "
    "compat=1.1 or greater)";
inline constexpr char QCOW2_MSG_AMEND_BACKING[] = "Cannot amend the backing file";
/* The hint for the message above, with its own newline. */
inline constexpr char QCOW2_HINT_AMEND_BACKING[] = "You can use 'yova-img rebase' instead.\n";
inline constexpr char QCOW2_MSG_AMEND_LAZY_V2[] =
    "Lazy refcounts only supported with compatibility level 1.1 and above (use compat=1.1 or "
    "greater)";
inline constexpr char QCOW2_MSG_AMEND_MAKE_CLEAN[] = "Failed to make the image clean";
/* Version 2 has no header field for the width and implies 16 bits, so other widths have to be
   changed before the downgrade. */
inline constexpr char QCOW2_MSG_AMEND_DOWNGRADE_REFCOUNT[] =
    "compat=0.10 requires refcount_bits=16";
inline constexpr char QCOW2_MSG_AMEND_DOWNGRADE_DATA_FILE[] =
    "Cannot downgrade an image with a data file";
inline constexpr char QCOW2_MSG_AMEND_DOWNGRADE_SNAPSHOTS[] =
    "Internal snapshots prevent downgrade of image";
/* Prints the mask of features in hex with a written-out 0x. Version 2 headers have no field for
   them, so a feature that can't be removed blocks the downgrade. */
inline constexpr char QCOW2_MSG_AMEND_DOWNGRADE_INCOMPAT[] =
    "Cannot downgrade an image with incompatible features 0x%lx set";
/* Version 2 has no zero flag in L2 entries, so clusters that read as zeroes have to become real
   data clusters, which can take much more space. */
inline constexpr char QCOW2_MSG_AMEND_EXPAND_ZERO[] = "Failed to turn zero into data clusters";
inline constexpr char QCOW2_MSG_AMEND_BLOCK_STATUS[] = "Failed to check block status";
/* zlib is the one type that version 2 can express. The text names compressed clusters because,
   without them, no stored data depends on the type. */
inline constexpr char QCOW2_MSG_AMEND_DOWNGRADE_ZSTD[] =
    "Cannot downgrade an image with zstd compression type and existing compressed clusters";
inline constexpr char QCOW2_MSG_AMEND_NOT_ENCRYPTED[] = "image is not encrypted, can't amend";
inline constexpr char QCOW2_MSG_AMEND_FORMAT_CHANGE[] =
    "Amend can't be used to change the qcow2 encryption format";
/* Names the command, unlike QCOW2_MSG_AMEND_NOT_LUKS, which has the same meaning. */
inline constexpr char QCOW2_MSG_AMEND_NOT_LUKS_SCHEMA[] =
    "Only LUKS encryption options can be amended for qcow2 with blockdev-amend";

#endif
