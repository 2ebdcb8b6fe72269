/*
 * The texts the Linux AIO and io_uring engines report when they cannot be set
 * up or are handed a request they do not take, shared with their tests.
 */
#ifndef BLOCK_RAW_AIO_MESSAGES_H
#define BLOCK_RAW_AIO_MESSAGES_H

inline constexpr char LAIO_MSG_NOTIFIER_FAILED[] = "failed to initialize event notifier";
inline constexpr char LAIO_MSG_SETUP_FAILED[] = "failed to create linux AIO context";
inline constexpr char LURING_MSG_INIT_FAILED[] = "failed to init linux io_uring ring";
inline constexpr char LAIO_MSG_INVALID_TYPE[] = "%s: invalid AIO request type 0x%x.\n";
inline constexpr char LAIO_MSG_DESTROY_FAILED[] = "%s: destroy AIO context %p failed\n";
inline constexpr char LURING_MSG_INVALID_TYPE[] =
    "%s: invalid AIO request type, aborting 0x%x.\n";

#endif
