/*
 * Byte strings to and from lower-case hexadecimal text, for known-answer
 * tables written the way standards print them, and random ones for keys and
 * data that tests compare with a peer.
 */
#ifndef TESTS_SUPPORT_HEX_BYTES_H
#define TESTS_SUPPORT_HEX_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "crypto/random.h"

using Bytes = std::vector<uint8_t>;

/* Pairs of hex digits; the text must have an even length. */
inline Bytes unhex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string hex(const Bytes &bytes)
{
    return hex(bytes.data(), bytes.size());
}

/* len bytes from the key-grade generator. */
inline Bytes random_bytes(size_t len)
{
    Bytes b(len);
    ycrypto_random_bytes(b.data(), len, &error_abort);
    return b;
}

#endif
