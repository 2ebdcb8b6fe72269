/* The texts of the block-copy engine. */
#ifndef BLOCK_BLOCK_COPY_MESSAGES_H
#define BLOCK_BLOCK_COPY_MESSAGES_H

/* Texts for the two steps of block_copy_state_new that can fail, choosing the cluster size and
   filling the copy bitmap. */
inline constexpr char BLOCK_COPY_MSG_CLUSTER_TOO_LARGE[] =
    "min-cluster-size too large: %lu > %li";
inline constexpr char BLOCK_COPY_MSG_CLUSTER_NOT_POW2[] =
    "min-cluster-size needs to be a power of 2";
/* A warning, given only when the target's query returns -ENOTSUP; other errors without a backing
   file fail with the next text. */
inline constexpr char BLOCK_COPY_MSG_NO_BLOCK_SIZE[] =
    "The target block device doesn't provide information about the block size and it doesn't "
    "have a backing file. The (default) block size of %li bytes is used. If the actual block "
    "size of the target exceeds this value, the backup may be unusable";
inline constexpr char BLOCK_COPY_MSG_NO_CLUSTER_SIZE[] =
    "Couldn't determine the cluster size of the target image, which has no backing file";
/* Ends in a newline because it is appended as a hint. */
inline constexpr char BLOCK_COPY_HINT_UNUSABLE[] =
    "Aborting, since this may create an unusable destination image\n";
/* Prepended to the merge's own error, hence the trailing colon and space. */
inline constexpr char BLOCK_COPY_MSG_MERGE_FAILED[] =
    "Failed to merge bitmap '%s' to internal copy-bitmap: ";

#endif
