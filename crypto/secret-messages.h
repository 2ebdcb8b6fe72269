/*
 * The texts the secret objects report, shared with their tests; the
 * arguments of each format are listed above it. No text ever carries a
 * secret's value.
 */
#ifndef CRYPTO_SECRET_MESSAGES_H
#define CRYPTO_SECRET_MESSAGES_H

/* secret id */
inline constexpr char YCRYPTO_SECRET_MSG_NO_SECRET[] = "No secret with id '%s'";
inline constexpr char YCRYPTO_SECRET_MSG_NOT_SECRET[] = "Object with id '%s' is not a secret";
inline constexpr char YCRYPTO_SECRET_MSG_NO_DATA[] = "Secret with id '%s' has no data";
inline constexpr char YCRYPTO_SECRET_MSG_NOT_UTF8[] = "Data from secret %s is not valid UTF-8";
/* type name */
inline constexpr char YCRYPTO_SECRET_MSG_NO_LOAD_DATA[] = "%s provides no 'load_data' method'";

inline constexpr char YCRYPTO_SECRET_MSG_KEY_LEN[] = "Key should be 32 bytes in length";
inline constexpr char YCRYPTO_SECRET_MSG_IV_REQUIRED[] = "IV is required to decrypt secret";
/* decoded length */
inline constexpr char YCRYPTO_SECRET_MSG_IV_LEN[] = "IV should be 16 bytes in length not %zu";
/* value of the last decrypted byte */
inline constexpr char YCRYPTO_SECRET_MSG_PADDING[] =
    "Incorrect number of padding bytes (%d) found on decrypted data";
inline constexpr char YCRYPTO_SECRET_MSG_EMPTY_CIPHERTEXT[] = "Encrypted secret data is empty";

inline constexpr char YCRYPTO_SECRET_MSG_FILE_AND_DATA[] =
    "'file' and 'data' are mutually exclusive";
/* file name, the reader's message */
inline constexpr char YCRYPTO_SECRET_MSG_READ_FILE[] = "Unable to read %s: %s";
inline constexpr char YCRYPTO_SECRET_MSG_NO_SOURCE[] =
    "Either 'file' or 'data' must be provided";

inline constexpr char YCRYPTO_SECRET_MSG_SERIAL_ZERO[] = "'serial' should not be equal to 0";
inline constexpr char YCRYPTO_SECRET_MSG_SERIAL_MISSING[] =
    "'serial' parameter must be provided";
/* serial; the system's text follows */
inline constexpr char YCRYPTO_SECRET_MSG_KEYRING_READ[] = "Unable to read serial key %08x";

#endif
