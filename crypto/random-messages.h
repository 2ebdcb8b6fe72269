/*
 * The text the random-byte source reports, shared with its tests.
 */
#ifndef CRYPTO_RANDOM_MESSAGES_H
#define CRYPTO_RANDOM_MESSAGES_H

/* library text */
inline constexpr char YCRYPTO_RANDOM_MSG_FAILED[] = "Cannot get random bytes: %s";

#endif
