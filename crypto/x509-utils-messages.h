/*
 * The texts the certificate fingerprint reports, shared with its tests;
 * the arguments of each format are listed above it.
 */
#ifndef CRYPTO_X509_UTILS_MESSAGES_H
#define CRYPTO_X509_UTILS_MESSAGES_H

inline constexpr char YCRYPTO_X509_MSG_UNKNOWN_HASH[] = "Unknown hash algorithm";
inline constexpr char YCRYPTO_X509_MSG_NO_BUFFER[] = "No valid buffer given";
/* library text */
inline constexpr char YCRYPTO_X509_MSG_INIT[] = "Unable to initialize certificate: %s";
inline constexpr char YCRYPTO_X509_MSG_IMPORT[] = "Failed to import certificate";
/* given length, digest length */
inline constexpr char YCRYPTO_X509_MSG_RESULT_SIZE[] =
    "Result buffer size %zu is smaller than hash %d";
inline constexpr char YCRYPTO_X509_MSG_FINGERPRINT[] =
    "Failed to get fingerprint from certificate";

#endif
