/*
 * The texts the quorum driver reports, shared with its tests.
 */
#ifndef BLOCK_QUORUM_MESSAGES_H
#define BLOCK_QUORUM_MESSAGES_H

/* Opening. */
inline constexpr char QUORUM_MSG_CHILDREN_NOT_ARRAY[] = "Option children is not a valid array";
/* Reported for a count of exactly 0; a negative count gets the array message above. */
inline constexpr char QUORUM_MSG_NO_CHILDREN[] =
    "Number of provided children must be 1 or more";
/* Fills the expected-value part of YAPI_MSG_EXPECTS. A missing vote-threshold reads as 0, so it
   ends here too. */
inline constexpr char QUORUM_MSG_THRESHOLD_MIN[] = "a value >= 1";
/* Compared in 64 bits before narrowing to int: 4294967297 with three children is refused here, not
   wrapped to 1. */
inline constexpr char QUORUM_MSG_THRESHOLD_ABOVE_COUNT[] =
    "threshold may not exceed children count";
inline constexpr char QUORUM_MSG_BAD_READ_PATTERN[] =
    "Please set read-pattern as fifo or quorum";
/* Checked only under the quorum read pattern; fifo leaves blkverify off. */
inline constexpr char QUORUM_MSG_BLKVERIFY_SHAPE[] =
    "blkverify=on can only be set if there are exactly two files and vote-threshold is 2";
inline constexpr char QUORUM_MSG_REWRITE_WITH_BLKVERIFY[] =
    "rewrite-corrupted=on cannot be used with blkverify=on";

/* Children at run time. */
inline constexpr char QUORUM_MSG_ADD_IN_BLKVERIFY[] =
    "Cannot add a child to a quorum in blkverify mode";
/* Also reported when the next child number has reached UINT_MAX, however few children are
   attached. */
inline constexpr char QUORUM_MSG_TOO_MANY_CHILDREN[] = "Too many children";
inline constexpr char QUORUM_MSG_CHILD_NAME[] = "cannot generate child name";
/* Deletion is refused already at equality: three children with threshold 3 cannot lose one. */
inline constexpr char QUORUM_MSG_BELOW_THRESHOLD[] =
    "The number of children cannot be lower than the vote threshold %d";

/* The line blkverify mode prints before it ends the program: offset, bytes, first difference. */
inline constexpr char QUORUM_MSG_BLKVERIFY_MISMATCH[] =
    "quorum: offset=%lu bytes=%lu contents mismatch at offset %lu\n";

/* Option help. */
inline constexpr char QUORUM_HELP_VOTE_THRESHOLD[] =
    "The number of vote needed for reaching quorum";
inline constexpr char QUORUM_HELP_BLKVERIFY[] = "Trigger block verify mode if set";
/* Setting it makes the node request write permission on its children even for read-only parents. */
inline constexpr char QUORUM_HELP_REWRITE[] = "Rewrite corrupted block on read quorum";
inline constexpr char QUORUM_HELP_READ_PATTERN[] =
    "Allowed pattern: quorum, fifo. Quorum is default";

#endif
