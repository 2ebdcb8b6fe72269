/*
 * The texts the asymmetric-cipher front end and the RSA key parser report,
 * shared with their tests; the arguments of each format are listed above it.
 */
#ifndef CRYPTO_AKCIPHER_MESSAGES_H
#define CRYPTO_AKCIPHER_MESSAGES_H

/* algorithm value */
inline constexpr char YCRYPTO_AKCIPHER_MSG_UNSUPPORTED_ALG[] = "Unsupported algorithm: %u";
/* algorithm name */
inline constexpr char YCRYPTO_AKCIPHER_MSG_NO_BACKEND[] =
    "No asymmetric cipher backend for algorithm %s";
/* key type value */
inline constexpr char YCRYPTO_RSAKEY_MSG_UNKNOWN_TYPE[] = "Unknown key type: %d";
inline constexpr char YCRYPTO_RSAKEY_MSG_EMPTY_SEQ[] = "Empty sequence";
inline constexpr char YCRYPTO_RSAKEY_MSG_EMPTY_MPI[] = "Empty mpi field";
inline constexpr char YCRYPTO_RSAKEY_MSG_BAD_VERSION[] = "Invalid rsakey version";
inline constexpr char YCRYPTO_RSAKEY_MSG_BAD_PUBLIC[] = "Invalid RSA public key";
inline constexpr char YCRYPTO_RSAKEY_MSG_BAD_PRIVATE[] = "Invalid RSA private key";
inline constexpr char YCRYPTO_RSAKEY_MSG_TRAILING[] = "Unexpected data after the RSA key";

#endif
