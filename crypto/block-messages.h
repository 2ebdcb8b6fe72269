/*
 * The texts the encrypted-volume front end, its IV generators and its
 * format drivers report, shared with their tests; the arguments of each
 * format are listed above it.
 */
#ifndef CRYPTO_BLOCK_MESSAGES_H
#define CRYPTO_BLOCK_MESSAGES_H

/* algorithm value */
inline constexpr char YCRYPTO_IVGEN_MSG_UNKNOWN[] = "Unknown block IV generator algorithm %d";

inline constexpr char YCRYPTO_BLOCK_MSG_AMEND_FORMAT[] = "Cannot amend encryption format";
/* format name */
inline constexpr char YCRYPTO_BLOCK_MSG_NO_AMEND[] =
    "Crypto format %s doesn't support format options amendment";
/* format name */
inline constexpr char YCRYPTO_BLOCK_MSG_NO_DRIVER[] = "Crypto format %s is not supported";

/* option prefix (may be empty) */
inline constexpr char YCRYPTO_BLOCK_QCOW_MSG_KEY_SECRET[] =
    "Parameter '%skey-secret' is required for cipher";

#endif
