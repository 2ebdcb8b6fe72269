/*
 * What the "vmdk" format driver tells its users.
 */
#ifndef BLOCK_VMDK_MESSAGES_H
#define BLOCK_VMDK_MESSAGES_H

/* Reading the head of a file. */
inline constexpr char VMDK_ERR_ACCESS[] = "Could not access file";
/* vmdk_read_desc gives this for a file under 4 bytes, because its callers take a four-byte magic
   from the buffer it returns. */
inline constexpr char VMDK_ERR_TOO_SMALL[] = "File is too small, not a valid image";
inline constexpr char VMDK_ERR_READ[] = "Could not read from file";

/* The text descriptor. */
inline constexpr char VMDK_ERR_BAD_DESCRIPTOR[] = "invalid VMDK image descriptor";
/* The argument is the createType value between its quotes; vmdk_open_desc_file has refused a value
   of more than 127 characters before it gets here. */
inline constexpr char VMDK_ERR_IMAGE_TYPE[] = "Unsupported image type '%s'";
/* The line is printed by length and pointer, since it is a piece of the whole descriptor text and
   has no terminator of its own; the length argument must be an int. */
inline constexpr char VMDK_ERR_EXTENT_LINE[] = "Invalid extent line: %.*s";
/* Ends in a colon and a space because error_propagate_prepend puts it in front of the reason that
   bdrv_dirname gave. */
inline constexpr char VMDK_ERR_RELATIVE_PATHS[] =
    "Cannot use relative paths with VMDK descriptor file '%s': ";
/* vmdk_write_cid reports this both when the length of a descriptor file cannot be read and when it
   is above 16 MiB. */
inline constexpr char VMDK_ERR_DESC_TOO_BIG[] = "VMDK description file too big";

/* Extents and their headers. */
inline constexpr char VMDK_ERR_GRANULARITY[] = "Invalid granularity, image may be corrupt";
/* The limit behind it counts directory entries, not bytes. */
inline constexpr char VMDK_ERR_L1_SIZE[] = "L1 size too big";
/* The disk would be longer than a node may be. */
inline constexpr char VMDK_ERR_DISK_SIZE[] = "Disk size too big, image may be corrupt";
inline constexpr char VMDK_ERR_NOT_VMDK[] = "Image not in VMDK format";
inline constexpr char VMDK_ERR_READ_HEADER[] = "Could not read header from file '%s'";
inline constexpr char VMDK_ERR_READ_FOOTER[] = "Failed to read footer";
inline constexpr char VMDK_ERR_FOOTER[] = "Invalid footer";
/* The version is printed after conversion to host order, as an unsigned 32-bit number. */
inline constexpr char VMDK_ERR_VERSION[] = "Unsupported VMDK version %u";
inline constexpr char VMDK_ERR_VERSION3_RW[] = "VMDK version 3 must be read only";
inline constexpr char VMDK_ERR_L2_SIZE[] = "L2 table size too big";
inline constexpr char VMDK_ERR_L1_ENTRY_SIZE[] = "L1 entry size is invalid";
/* The header counts in sectors and the caller multiplies first: a grain offset of 128 sectors is
   reported as 65536 bytes. The cast to long there matches the placeholder. */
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
/* Sixteen digits show the whole 64-bit field with its leading zeroes; callers cast uint64_t to
   unsigned long to match the placeholder. */
inline constexpr char VMDK_ERR_CONST_MAGIC[] = "Bad const header magic: 0x%016lx";
inline constexpr char VMDK_ERR_CONST_VERSION[] = "Unsupported version: 0x%016lx";
inline constexpr char VMDK_ERR_CONST_GRAIN_SIZE[] = "Unsupported grain size: %lu";
inline constexpr char VMDK_ERR_CONST_GT_SIZE[] = "Unsupported grain table size: %lu";
inline constexpr char VMDK_ERR_CONST_FLAGS[] = "Unsupported flags: 0x%016lx";
/* The four words are printed together, in header order, when at least one of them is not zero. */
inline constexpr char VMDK_ERR_CONST_RESERVED[] =
    "Unsupported reserved bits: 0x%016lx 0x%016lx 0x%016lx 0x%016lx";
inline constexpr char VMDK_ERR_CONST_PADDING[] = "Unsupported non-zero const header padding";
inline constexpr char VMDK_ERR_VOLATILE_MAGIC[] = "Bad volatile header magic: 0x%016lx";
/* Given for a replay_journal field that is not zero; the extent is then not opened at all, not
   even for reading. */
inline constexpr char VMDK_ERR_DIRTY[] = "Image is dirty, Replaying journal not supported";
inline constexpr char VMDK_ERR_VOLATILE_PADDING[] =
    "Unsupported non-zero volatile header padding";

/* Writes. */
inline constexpr char VMDK_ERR_WRONG_OFFSET[] =
    "Wrong offset: offset=0x%lx total_sectors=0x%lx";
/* Goes through a "%s" in error_report, unlike the wrong-offset text above, which is itself the
   format and takes two unsigned long values. */
inline constexpr char VMDK_ERR_STREAM_ALLOCATED[] =
    "Could not write to allocated cluster for streamOptimized";

/* Creation. */
inline constexpr char VMDK_HELP_SIZE[] = "Virtual disk size";
inline constexpr char VMDK_HELP_ADAPTER_TYPE[] =
    "Virtual adapter type, can be one of ide (default), lsilogic, buslogic or legacyESX";
inline constexpr char VMDK_HELP_BACKING_FILE[] = "File name of a base image";
inline constexpr char VMDK_HELP_BACKING_FMT[] = "Must be 'vmdk' if present";
inline constexpr char VMDK_HELP_COMPAT6[] = "VMDK version 6 image";
inline constexpr char VMDK_HELP_HWVERSION[] = "VMDK hardware version";
inline constexpr char VMDK_HELP_TOOLSVERSION[] = "VMware guest tools version";
/* The names here are matched against the subformat enumeration's lookup table, so a new subformat
   needs a change in both places. */
inline constexpr char VMDK_HELP_SUBFORMAT[] =
    "VMDK flat extent format, can be one of {monolithicSparse (default) | monolithicFlat | "
    "twoGbMaxExtentSparse | twoGbMaxExtentFlat | streamOptimized} ";
inline constexpr char VMDK_HELP_ZEROED_GRAIN[] =
    "Enable efficient zero writes using the zeroed-grain GTE feature";

inline constexpr char VMDK_ERR_BACKING_FMT[] = "backing_file must be a vmdk image";
inline constexpr char VMDK_ERR_NO_FILENAME[] = "No filename provided";
/* The argument is the rejected value itself, an adapter type or a subformat, not the option's
   name. */
inline constexpr char VMDK_ERR_INVALID_PARAMETER[] = "invalid parameter value: %s";
inline constexpr char VMDK_ERR_COMPAT6_HWVERSION[] =
    "compat6 cannot be enabled with hwversion set";
inline constexpr char VMDK_ERR_FLAT_BACKING[] = "Flat image can't have backing file";
inline constexpr char VMDK_ERR_FLAT_ZEROED_GRAIN[] = "Flat image can't enable zeroed grain";
inline constexpr char VMDK_ERR_BACKING_FORMAT[] =
    "Invalid backing file format: %s. Must be vmdk";
inline constexpr char VMDK_ERR_PARENT_CID[] = "Failed to read parent CID";
/* Raised when the creation callback, asked with size -1 after the last needed extent, still
   returns a file. */
inline constexpr char VMDK_ERR_UNUSED_EXTENTS[] = "List of extents contains unused extents";
/* The number counts from 0 in the given list and names the first absent position: with one extent
   given, a request for the second reports [1]. */
inline constexpr char VMDK_ERR_EXTENT_MISSING[] = "Extent [%d] not specified";
inline constexpr char VMDK_ERR_SIZE_ALIGN[] = "Image size must be a multiple of 512 bytes";
inline constexpr char VMDK_ERR_WRITE_DESC[] = "Could not write description";
inline constexpr char VMDK_ERR_WRITE_MAGIC[] = "failed to write VMDK magic";
inline constexpr char VMDK_ERR_WRITE_HEADER[] = "failed to write VMDK header";
/* Goes with the directory at the header's rgd_offset, which is written first; the text below goes
   with the one at gd_offset. */
inline constexpr char VMDK_ERR_WRITE_GD[] = "failed to write VMDK grain directory";
inline constexpr char VMDK_ERR_WRITE_BACKUP_GD[] =
    "failed to write VMDK backup grain directory";

/*
 * What a new image's descriptor says; the placeholders in order: CID,
 * parentCID, create type, parent line, extent lines, hardware version,
 * cylinders, heads, adapter type, tools version.
 */
inline constexpr char VMDK_DESC_TEMPLATE[] = "# Disk DescriptorFile\n"
                                             "version=1\n"
                                             "CID=%x\n"
                                             "parentCID=%x\n"
                                             "createType=\"%s\"\n"
                                             "%s\n"
                                             "# Extent description\n"
                                             "%s\n"
                                             "# The Disk Data Base\n"
                                             "#DDB\n"
                                             "\n"
                                             "ddb.virtualHWVersion = \"%s\"\n"
                                             "ddb.geometry.cylinders = \"%ld\"\n"
                                             "ddb.geometry.heads = \"%u\"\n"
                                             "ddb.geometry.sectors = \"63\"\n"
                                             "ddb.adapterType = \"%s\"\n"
                                             "ddb.toolsVersion = \"%s\"\n";
/* vmdk_read_parent_hint steps over the key and exactly two more characters, so the equals sign and
   the quote must follow the key without spaces. */
inline constexpr char VMDK_DESC_PARENT_LINE[] = "parentFileNameHint=\"%s\"";
/* The closing 0 is the offset in the extent file. It has to be there, because
   vmdk_parse_extent_line accepts a FLAT line only with all five fields. */
inline constexpr char VMDK_DESC_FLAT_EXTENT[] = "RW %ld FLAT \"%s\" 0\n";
/* Has no offset field: the parser wants exactly four fields for this type. */
inline constexpr char VMDK_DESC_SPARSE_EXTENT[] = "RW %ld SPARSE \"%s\"\n";

/* The check, on standard error. */
inline constexpr char VMDK_CHECK_NO_EXTENT[] = "ERROR: could not find extent for sector %ld\n";
/* The check texts end in a newline since they go straight to fprintf; the error texts above have
   none. */
inline constexpr char VMDK_CHECK_LOOKUP[] =
    "ERROR: could not get cluster_offset for sector %ld\n";
inline constexpr char VMDK_CHECK_LENGTH[] =
    "ERROR: could not get extent file length for sector %ld\n";
inline constexpr char VMDK_CHECK_AFTER_EOF[] =
    "ERROR: cluster offset for sector %ld points after EOF\n";

/* The argument is the device or node name, fixed at open when the blocker is made. */
inline constexpr char VMDK_BLOCKER[] =
    "The vmdk format used by node '%s' does not support live migration";

#endif
