/*
 * The texts of image creation, amendment and deletion: the create and
 * amend jobs, creation from an option string, protocol-level files and
 * their fallback, deletion and temporary files. Shared with the tests.
 */
#ifndef BLOCK_CREATE_MESSAGES_H
#define BLOCK_CREATE_MESSAGES_H

#include <inttypes.h>

/* The create and amend jobs. */
inline constexpr char CREATE_MSG_DRIVER_NOT_FOUND[] =
    "Block driver '%s' not found or not supported";
inline constexpr char CREATE_MSG_NOT_WHITELISTED[] = "Driver is not whitelisted";
inline constexpr char CREATE_MSG_NO_BLOCKDEV_CREATE[] =
    "Driver does not support blockdev-create";
inline constexpr char CREATE_MSG_AMEND_OTHER_DRIVER[] =
    "x-blockdev-amend doesn't support changing the block driver";
inline constexpr char CREATE_MSG_NO_AMEND[] = "Driver does not support x-blockdev-amend";

/* Creation from an option string, in the order of its steps. */
inline constexpr char CREATE_MSG_UNKNOWN_FORMAT[] = "Unknown file format '%s'";
inline constexpr char CREATE_MSG_FORMAT_CANNOT_CREATE[] =
    "Format driver '%s' does not support image creation";
inline constexpr char CREATE_MSG_PROTOCOL_CANNOT_CREATE[] =
    "Protocol driver '%s' does not support image creation";
inline constexpr char CREATE_MSG_SIZE_TWICE[] = "The image size must be specified only once";
inline constexpr char CREATE_MSG_NO_BACKING_FILE[] =
    "Backing file not supported for file format '%s'";
inline constexpr char CREATE_MSG_NO_BACKING_FMT[] =
    "Backing file format not supported for file format '%s'";
inline constexpr char CREATE_MSG_SAME_AS_BACKING[] =
    "Error: Trying to create an image with the same filename as the backing file";
inline constexpr char CREATE_MSG_EMPTY_BACKING[] =
    "Expected backing file name, got empty string";
inline constexpr char CREATE_MSG_HINT_OPEN_BACKING[] = "Could not open backing image.\n";
inline constexpr char CREATE_MSG_BACKING_WITHOUT_FMT[] =
    "Backing file specified without backing format";
inline constexpr char CREATE_MSG_HINT_DETECTED[] = "Detected format of %s.\n";
inline constexpr char CREATE_MSG_BACKING_SIZE[] = "Could not get size of '%s'";
inline constexpr char CREATE_MSG_NEEDS_SIZE[] = "Image creation needs a size parameter";
inline constexpr char CREATE_MSG_FORMATTING[] = "Formatting '%s', fmt=%s ";
inline constexpr char CREATE_MSG_TOO_LARGE[] =
    "The image size is too large for file format '%s'%s";
inline constexpr char CREATE_MSG_HINT_CLUSTER[] = " (try using a larger cluster size)";
/* The driver's own reason, kept as a hint: it names the largest size. */
inline constexpr char CREATE_MSG_HINT_DRIVER[] = "%s.\n";
/* A format's largest size, refused before anything is written. */
inline constexpr char CREATE_MSG_SIZE_ABOVE_MAX[] =
    "Image size %" PRIu64 " is above the largest %s image of %" PRIu64 " bytes";
inline constexpr char CREATE_MSG_HINT_MAX[] = "The largest %s image is %" PRIu64 " bytes.\n";

/* Image files: creation, deletion, temporary files. */
inline constexpr char CREATE_MSG_NO_IMAGE_CREATION[] =
    "Driver '%s' does not support image creation";
inline constexpr char CREATE_MSG_CREATE_FAILED[] = "Could not create image";
inline constexpr char CREATE_MSG_NOT_OPENED[] = "Block node '%s' is not opened";
inline constexpr char CREATE_MSG_NO_DELETION[] = "Driver '%s' does not support image deletion";
inline constexpr char CREATE_MSG_TMP_FILE[] = "Could not open temporary file '%s'";

/* Creation through an existing file, for protocol drivers that cannot create. */
inline constexpr char CREATE_MSG_UNSUPPORTED_PREALLOC[] = "Unsupported preallocation mode '%s'";
inline constexpr char CREATE_MSG_FALLBACK_OPEN[] =
    "Protocol driver '%s' does not support creating new images, so an existing image must be "
    "selected as the target; however, opening the given target as an existing image failed: ";
inline constexpr char CREATE_MSG_FALLBACK_LENGTH[] =
    "Failed to inquire the new image file's length";
inline constexpr char CREATE_MSG_FALLBACK_ZERO[] =
    "Failed to clear the new image's first sector";

/* The creation options of protocol drivers that cannot create anything. */
inline constexpr char CREATE_MSG_HELP_SIZE[] = "Virtual disk size";
inline constexpr char CREATE_MSG_HELP_PREALLOC_SIMPLE[] =
    "Preallocation mode (allowed values: off)";

#endif
