/*
 * The texts the block graph core reports (driver registry and probing,
 * nodes, edges, name queries and operation blockers), shared with its tests.
 */
#ifndef BLOCK_MESSAGES_H
#define BLOCK_MESSAGES_H

/* Registry and probing. */
inline constexpr char BLOCK_MSG_UNKNOWN_PROTOCOL[] = "Unknown protocol '%s'";
/* The header comment of find_image_format in block-internal.h ties this text to a failed read,
   while the next one stands for a read that worked but matched no driver. */
inline constexpr char BLOCK_MSG_PROBE_READ_FAILED[] =
    "Could not read image for determining its format";
/* bdrv_probe_image_format sets this together with -ENOENT when no driver's probe scored above 0.
   It has no conversion, so no file name appears in it. */
inline constexpr char BLOCK_MSG_PROBE_NO_DRIVER[] =
    "Could not determine image format: No compatible driver found";
/* Takes one string, the driver's name. Each %s in these texts is a contract with the callers:
   arguments must match in number, type and order. */
inline constexpr char BLOCK_MSG_READ_ONLY_DRIVER[] =
    "Driver '%s' can only be used for read-only devices";
inline constexpr char BLOCK_MSG_NOT_WHITELISTED[] = "Driver '%s' is not whitelisted";
/* bdrv_apply_auto_read_only falls back on this when its caller passes a null errmsg. It is printed
   there through "%s", so a percent sign in either text would come out as it stands. */
inline constexpr char BLOCK_MSG_IMAGE_READ_ONLY[] = "Image is read-only";

/* File names. */
inline constexpr char BLOCK_MSG_RELATIVE_BACKING[] =
    "Cannot use relative backing file names for '%s'";
/* Takes the node name. Both bdrv_dirname and bdrv_make_empty report it for a node whose drv is
   null, so its wording has to suit both. */
inline constexpr char BLOCK_MSG_NODE_EJECTED[] = "Node '%s' is ejected";
/* Takes the driver's format name, not the node name. bdrv_dirname sets it as its last resort,
   after the driver's callback, the primary child and the exact file name gave no directory. */
inline constexpr char BLOCK_MSG_NO_BASE_DIRECTORY[] =
    "Cannot generate a base directory for %s nodes";

/* Nodes and edges. */
inline constexpr char BLOCK_MSG_BACKING_BLOCKER[] = "node is used as backing hd of '%s'";
inline constexpr char BLOCK_MSG_BACKING_LINK_FAILED[] = "Could not update backing file link";
/* Takes the driver's format name and goes with -ENOTSUP, when the driver has no bdrv_make_empty. A
   driver that has it and fails is reported with the next text instead. */
inline constexpr char BLOCK_MSG_NO_EMPTYING[] = "%s does not support emptying nodes";
/* Takes the node's filename and is set through error_setg_errno, together with the errno the
   driver returned. */
inline constexpr char BLOCK_MSG_EMPTY_FAILED[] = "Failed to empty %s";
/* Attaching, replacing and adding edges. */
inline constexpr char BLOCK_MSG_ATTACH_CYCLE[] =
    "Making '%s' a %s child of '%s' would create a cycle";
/* The strings go in as child node, kind of child, parent node, the same order as in the cycle text
   above. */
inline constexpr char BLOCK_MSG_ATTACH_INACTIVE[] =
    "Inactive '%s' can't be a %s child of active '%s'";
inline constexpr char BLOCK_MSG_PERM_INACTIVE[] =
    "Permission '%s' unavailable on inactive node";
inline constexpr char BLOCK_MSG_NODE_CORRUPTED[] = "Node corrupted";
/* Takes the link name, then the node it leads from and the node it leads to.
   BLOCK_MSG_CHAIN_FROZEN takes the same three but lacks the word "frozen", so the two are not
   interchangeable in a test. */
inline constexpr char BLOCK_MSG_FROZEN_LINK[] =
    "Cannot change frozen '%s' link from '%s' to '%s'";
inline constexpr char BLOCK_MSG_NO_BACKING_SUPPORT[] =
    "Driver '%s' of node '%s' does not support backing files";
inline constexpr char BLOCK_MSG_FILE_CHILD_MISSING[] =
    "Cannot set file child to format node without file child";
inline constexpr char BLOCK_MSG_NO_ADD_CHILD[] = "The node %s does not support adding a child";
inline constexpr char BLOCK_MSG_CHILD_KIND_REFUSED[] = "Cannot add a %s child to a %s parent";
/* Without a conversion of its own, this is a fragment to be put into another text, not a message
   by itself. */
inline constexpr char BLOCK_MSG_ZONED[] = "zoned";
inline constexpr char BLOCK_MSG_NOT_ZONED_PARENT[] = "not support zoned children";
inline constexpr char BLOCK_MSG_HAS_PARENT[] = "The node %s already has a parent";
inline constexpr char BLOCK_MSG_NO_DEL_CHILD[] =
    "The node %s does not support removing a child";
/* The parent node comes first and the child's name second; swapped arguments would still compile,
   as both are strings. */
inline constexpr char BLOCK_MSG_NO_SUCH_CHILD[] = "The node %s does not have a child named %s";

/* Opening. */
inline constexpr char BLOCK_MSG_INVALID_PARAMETER_VALUE[] = "invalid parameter value: %s";
inline constexpr char BLOCK_MSG_DETECT_ZEROES_UNMAP[] =
    "setting detect-zeroes to unmap is not allowed without setting discard operation to unmap";
inline constexpr char BLOCK_MSG_REFERENCE_WITH_OPTIONS[] =
    "Cannot reference an existing block device with additional options or a new filename";
/* Ends in a colon and a space because the parser's own error text is meant to follow. Trimming the
   end would run the two together. */
inline constexpr char BLOCK_MSG_JSON_PARSE[] = "Could not parse the JSON options: ";
inline constexpr char BLOCK_MSG_JSON_NOT_OBJECT[] = "Invalid JSON object given";
/* Differs from BLOCK_MSG_UNKNOWN_DRIVER_COLON by the colon alone, so a test that compares whole
   texts has to pick the right one of the two. */
inline constexpr char BLOCK_MSG_UNKNOWN_DRIVER[] = "Unknown driver '%s'";
inline constexpr char BLOCK_MSG_FILE_AND_FILENAME[] =
    "Can't specify 'file' and 'filename' options at the same time";
inline constexpr char BLOCK_MSG_DRIVER_OR_FILE[] = "Must specify either driver or file";
inline constexpr char BLOCK_MSG_UNKNOWN_DRIVER_COLON[] = "Unknown driver: '%s'";
/* The escaped double quotes belong to the text and show the option as it is written in JSON. */
inline constexpr char BLOCK_MSG_BACKING_EMPTY_DEPRECATED[] =
    "Use of \"backing\": \"\" is deprecated; use \"backing\": null instead";
inline constexpr char BLOCK_MSG_FORCE_SHARE_RW[] =
    "force-share=on can only be used with read-only images";
inline constexpr char BLOCK_MSG_NEEDS_FILENAME[] = "The '%s' block driver requires a file name";
inline constexpr char BLOCK_MSG_COR_READ_ONLY[] = "Can't use copy-on-read on read-only device";
inline constexpr char BLOCK_MSG_INVALID_DISCARD[] = "Invalid discard option";
inline constexpr char BLOCK_MSG_COULD_NOT_OPEN[] = "Could not open '%s'";
inline constexpr char BLOCK_MSG_COULD_NOT_OPEN_IMAGE[] = "Could not open image";
/* Has the same words as ACTIVATION_MSG_REFRESH_SECTORS in activation-messages.h, but is a separate
   constant: a change here does not reach the activation path. */
inline constexpr char BLOCK_MSG_REFRESH_SECTORS[] = "Could not refresh total sector count";
inline constexpr char BLOCK_MSG_PROTOCOL_OPTION[] =
    "Block protocol '%s' doesn't support the option '%s'";
inline constexpr char BLOCK_MSG_FORMAT_OPTION[] =
    "Block format '%s' does not support the option '%s'";
inline constexpr char BLOCK_MSG_DEVICE_REQUIRED[] =
    "A block device must be specified for \"%s\"";
inline constexpr char BLOCK_MSG_NO_BACKING_FILES[] = "Driver doesn't support backing files";
/* A prefix like BLOCK_MSG_JSON_PARSE: the trailing colon and space leave room for the error of the
   failed open. */
inline constexpr char BLOCK_MSG_BACKING_OPEN_FAILED[] = "Could not open backing file: ";
inline constexpr char BLOCK_MSG_BACKING_LOOP[] =
    "Backing file chain loops: '%s' is already open in it";
/* The number comes first and the name second. Since %d needs an int and %s a pointer, swapped
   arguments are undefined behaviour, not just a wrong text. */
inline constexpr char BLOCK_MSG_BACKING_TOO_DEEP[] =
    "Backing file chain is deeper than %d images at '%s'";
inline constexpr char BLOCK_MSG_IMAGE_SIZE[] = "Could not get image size";
inline constexpr char BLOCK_MSG_TEMP_OVERLAY[] = "Could not create temporary overlay '%s': ";

/* Node names. */
inline constexpr char BLOCK_MSG_INVALID_NODE_NAME[] = "Invalid node-name: '%s'";
inline constexpr char BLOCK_MSG_NODE_NAME_IS_DEVICE[] =
    "node-name=%s is conflicting with a device id";
inline constexpr char BLOCK_MSG_DUPLICATE_NODE_NAME[] = "Duplicate nodes with node-name='%s'";
inline constexpr char BLOCK_MSG_NODE_NAME_TOO_LONG[] = "Node name too long";

/* Lookups. */
inline constexpr char BLOCK_MSG_NO_MEDIUM[] = "Device '%s' has no medium";
/* Takes two names, the device first and the node second, for a lookup that may have been given
   either. */
inline constexpr char BLOCK_MSG_NOT_FOUND[] = "Cannot find device='%s' nor node-name='%s'";

/* Context moves. */
inline constexpr char BLOCK_MSG_NO_CONTEXT_CHANGE[] =
    "Changing iothreads is not supported by %s";

/* Graph edits and backing chains. */
inline constexpr char BLOCK_MSG_SHOULD_NOT_CHANGE[] = "Should not change '%s' link to '%s'";
inline constexpr char BLOCK_MSG_CANNOT_CHANGE_LINK[] = "Cannot change '%s' link to '%s'";
inline constexpr char BLOCK_MSG_DRIVER_NOT_SPECIFIED[] = "driver is not specified";
/* This and the next text are prefixes for the error of the step that failed, and carry no name
   themselves. */
inline constexpr char BLOCK_MSG_COULD_NOT_CREATE_NODE[] = "Could not create node: ";
inline constexpr char BLOCK_MSG_COULD_NOT_REPLACE_NODE[] = "Could not replace node: ";
inline constexpr char BLOCK_MSG_CHAIN_FROZEN[] = "Cannot change '%s' link from '%s' to '%s'";
inline constexpr char BLOCK_MSG_NEVER_FREEZE[] = "Cannot freeze '%s' link to '%s'";
inline constexpr char BLOCK_MSG_REPLACE_NOT_FOUND[] = "Failed to find node with node-name='%s'";
/* The adjacent literals are joined into one string, so the space at the end of the first piece is
   needed to keep "that" and "doing" apart. */
inline constexpr char BLOCK_MSG_ABRUPT_REPLACE[] =
    "Cannot replace '%s' by a node mirrored from '%s', because it cannot be guaranteed that "
    "doing so would not lead to an abrupt change of visible data";

/* Reopening. */
inline constexpr char BLOCK_MSG_REOPEN_NO_DRIVER[] =
    "Block node '%s' has no driver left to reopen";
inline constexpr char BLOCK_MSG_REOPEN_COR[] =
    "Can't set node '%s' to r/o with copy-on-read enabled";
inline constexpr char BLOCK_MSG_REOPEN_UNSUPPORTED[] =
    "Block format '%s' used by node '%s' does not support reopening files";
inline constexpr char BLOCK_MSG_REOPEN_RESET[] =
    "Option '%s' cannot be reset to its default value";
inline constexpr char BLOCK_MSG_REOPEN_PREPARE_FAILED[] =
    "failed while preparing to reopen image '%s'";
inline constexpr char BLOCK_MSG_BACKING_MISSING[] = "backing is missing for '%s'";
inline constexpr char BLOCK_MSG_REOPEN_CHANGE[] = "Cannot change the option '%s'";
inline constexpr char BLOCK_MSG_REPLACE_IMPLICIT[] = "Cannot replace implicit %s child of %s";
/* Takes the node, the kind of filter and the kind of child, in this order. */
inline constexpr char BLOCK_MSG_FILTER_NO_CHILD[] =
    "'%s' is a %s filter node that does not support a %s child";
inline constexpr char BLOCK_MSG_FLUSH_FAILED[] = "Error flushing drive";

/* get_parent_desc of an edge whose parent is a node. */
inline constexpr char BLOCK_MSG_PARENT_NODE[] = "node '%s'";

/* Operation blockers: put in front of the newest blocker's reason. */
inline constexpr char BLOCK_MSG_NODE_BUSY[] = "Node '%s' is busy: ";

#endif
