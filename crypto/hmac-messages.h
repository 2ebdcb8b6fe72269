/*
 * The texts the HMAC layer reports, shared with its tests; the arguments of
 * each format are listed above it.
 */
#ifndef CRYPTO_HMAC_MESSAGES_H
#define CRYPTO_HMAC_MESSAGES_H

/* algorithm name */
inline constexpr char YCRYPTO_HMAC_MSG_UNSUPPORTED[] = "Unsupported hmac algorithm %s";
/* library text */
inline constexpr char YCRYPTO_HMAC_MSG_INIT[] = "Cannot initialize hmac: %s";
inline constexpr char YCRYPTO_HMAC_MSG_NO_LENGTH[] = "Unable to get hmac length: %s";
/* given length, MAC length */
inline constexpr char YCRYPTO_HMAC_MSG_RESULT_SIZE[] =
    "Result buffer size %zu is smaller than hmac %d";

#endif
