/*
 * The texts the hash layer reports, shared with its tests; the arguments of
 * each format are listed above it.
 */
#ifndef CRYPTO_HASH_MESSAGES_H
#define CRYPTO_HASH_MESSAGES_H

/* algorithm name */
inline constexpr char YCRYPTO_HASH_MSG_UNSUPPORTED[] = "Unsupported hash algorithm %s";
/* library text */
inline constexpr char YCRYPTO_HASH_MSG_INIT[] = "Unable to initialize hash algorithm: %s";
inline constexpr char YCRYPTO_HASH_MSG_UPDATE[] = "Failed to hash data: %s";
inline constexpr char YCRYPTO_HASH_MSG_NO_LENGTH[] = "Unable to get hash length";
/* given length, digest length */
inline constexpr char YCRYPTO_HASH_MSG_RESULT_SIZE[] =
    "Result buffer size %zu is smaller than hash %d";

#endif
