/*
 * The texts the key derivation reports, shared with its tests; the arguments
 * of each format are listed above it.
 */
#ifndef CRYPTO_PBKDF_MESSAGES_H
#define CRYPTO_PBKDF_MESSAGES_H

/* algorithm name; the system's text for ENOSYS follows */
inline constexpr char YCRYPTO_PBKDF_MSG_UNSUPPORTED[] =
    "PBKDF does not support hash algorithm %s";
/* library text */
inline constexpr char YCRYPTO_PBKDF_MSG_DERIVE[] = "Cannot derive password: %s";
/* iteration count, limit */
inline constexpr char YCRYPTO_PBKDF_MSG_TOO_MANY_ITERS[] =
    "PBKDF2 iteration count %llu is larger than %u";
/* the system's text follows */
inline constexpr char YCRYPTO_PBKDF_MSG_CPU_USAGE[] = "Unable to get thread CPU usage";
inline constexpr char YCRYPTO_PBKDF_MSG_INACCURATE[] = "Unable to get accurate CPU usage";

#endif
