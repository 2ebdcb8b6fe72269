/*
 * The texts of image creation, amendment and deletion: the create and
 * amend jobs, creation from an option string, protocol-level files and
 * their fallback, deletion and temporary files. Shared with the tests.
 */
#ifndef BLOCK_CREATE_MESSAGES_H
#define BLOCK_CREATE_MESSAGES_H

/* The create and amend jobs. */
inline constexpr char CREATE_MSG_DRIVER_NOT_FOUND[] =
    "Block driver '%s' not found or not supported";
inline constexpr char CREATE_MSG_NOT_WHITELISTED[] = "Driver is not whitelisted";
inline constexpr char CREATE_MSG_NO_BLOCKDEV_CREATE[] =
    "Driver does not support blockdev-create";
inline constexpr char CREATE_MSG_AMEND_OTHER_DRIVER[] =
    "x-blockdev-amend doesn't support changing the block driver";
inline constexpr char CREATE_MSG_NO_AMEND[] = "Driver does not support x-blockdev-amend";

/* Image files: creation, deletion, temporary files. */
inline constexpr char CREATE_MSG_NO_IMAGE_CREATION[] =
    "Driver '%s' does not support image creation";
inline constexpr char CREATE_MSG_CREATE_FAILED[] = "Could not create image";
inline constexpr char CREATE_MSG_NOT_OPENED[] = "Block node '%s' is not opened";
inline constexpr char CREATE_MSG_NO_DELETION[] = "Driver '%s' does not support image deletion";
inline constexpr char CREATE_MSG_TMP_FILE[] = "Could not open temporary file '%s'";

/* The creation options of protocol drivers that cannot create anything. */
inline constexpr char CREATE_MSG_HELP_SIZE[] = "Virtual disk size";
inline constexpr char CREATE_MSG_HELP_PREALLOC_SIMPLE[] =
    "Preallocation mode (allowed values: off)";

#endif
