/*
 * The texts the cipher layer reports, shared with its tests; the arguments of
 * each format are listed above it.
 */
#ifndef CRYPTO_CIPHER_MESSAGES_H
#define CRYPTO_CIPHER_MESSAGES_H

/* algorithm name, mode name */
inline constexpr char YCRYPTO_CIPHER_MSG_UNSUPPORTED[] =
    "Unsupported cipher algorithm %s with %s mode";
inline constexpr char YCRYPTO_CIPHER_MSG_XTS_KEY_ODD[] =
    "XTS cipher key length should be a multiple of 2";
/* given length, expected length */
inline constexpr char YCRYPTO_CIPHER_MSG_KEY_LEN[] = "Cipher key length %zu should be %zu";
/* library text */
inline constexpr char YCRYPTO_CIPHER_MSG_INIT[] = "Cannot initialize cipher: %s";
/* length, block size */
inline constexpr char YCRYPTO_CIPHER_MSG_LENGTH[] =
    "Length %zu must be a multiple of block size %zu";
/* library text */
inline constexpr char YCRYPTO_CIPHER_MSG_ENCRYPT[] = "Cannot encrypt data: %s";
inline constexpr char YCRYPTO_CIPHER_MSG_DECRYPT[] = "Cannot decrypt data: %s";
/* expected size, given size */
inline constexpr char YCRYPTO_CIPHER_MSG_IV_SIZE[] = "Expected IV size %zu not %zu";

#endif
