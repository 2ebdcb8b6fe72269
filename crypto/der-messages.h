/*
 * The texts the DER decoder reports, shared with its tests; the arguments
 * of each format are listed above it.
 */
#ifndef CRYPTO_DER_MESSAGES_H
#define CRYPTO_DER_MESSAGES_H

inline constexpr char YCRYPTO_DER_MSG_NEED_MORE[] = "Need more data";
/* expected tag, actual tag */
inline constexpr char YCRYPTO_DER_MSG_UNEXPECTED_TAG[] =
    "Unexpected tag: expected: %u, actual: %u";
inline constexpr char YCRYPTO_DER_MSG_INDEFINITE[] = "Only definite length format is allowed";
/* length octet count */
inline constexpr char YCRYPTO_DER_MSG_BYTE_COUNT[] = "Invalid byte count of content length: %u";
/* short-form length, or the long form's octet count */
inline constexpr char YCRYPTO_DER_MSG_SHORT_LENGTH[] = "Invalid content length: %u";
/* long-form length */
inline constexpr char YCRYPTO_DER_MSG_LONG_LENGTH[] = "Invalid content length: %zu";
/* content length that does not fit the result */
inline constexpr char YCRYPTO_DER_MSG_TOO_LONG[] = "Content length %zu is too large";

#endif
