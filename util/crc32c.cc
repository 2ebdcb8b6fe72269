/*
 * CRC-32C register updates. Both routines compute the same function as the
 * byte-at-a-time table loop (crc = table[(crc ^ byte) & 0xff] ^ crc >> 8).
 *
 * The table routine reads eight bytes per step through eight derived tables.
 * The SSE4.2 routine feeds three independent streams to the crc32
 * instruction to hide its three-cycle latency, then joins them: the
 * register after A then B equals the register after A advanced over |B|
 * zero bytes, XOR the register of B started from zero. Advancing over a
 * fixed number of zero bytes is multiplication by a constant modulo the
 * polynomial, done with four 256-entry tables built at compile time.
 */
#include "util/crc32c.h"

#include <atomic>
#include <array>
#include <string.h>

#include <cpuid.h>
#include <nmmintrin.h>

namespace {

constexpr uint32_t CRC32C_POLY = 0x82F63B78;

using CrcTable = std::array<uint32_t, 256>;

constexpr std::array<CrcTable, 8> make_slice_tables()
{
    std::array<CrcTable, 8> t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t crc = b;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 1) ? (crc >> 1) ^ CRC32C_POLY : crc >> 1;
        }
        t[0][b] = crc;
    }
    for (int k = 1; k < 8; k++) {
        for (uint32_t b = 0; b < 256; b++) {
            t[k][b] = t[0][t[k - 1][b] & 0xff] ^ (t[k - 1][b] >> 8);
        }
    }
    return t;
}

/* slice[0] is the classic byte table; slice[k] advances k more zero bytes. */
constexpr std::array<CrcTable, 8> slice = make_slice_tables();

/*
 * Product of a and b modulo the polynomial, in the reflected representation
 * where bit 31 holds the coefficient of x^0.
 */
constexpr uint32_t multmodp(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m && a; m >>= 1) {
        if (a & m) {
            product ^= b;
            a &= ~m;
        }
        b = (b & 1) ? (b >> 1) ^ CRC32C_POLY : b >> 1;
    }
    return product;
}

/* x^(8 * bytes) modulo the polynomial: the operator "advance over bytes zeros". */
constexpr uint32_t zeros_operator(uint64_t bytes)
{
    uint32_t result = 1u << 31; /* x^0 */
    uint32_t power = 1u << 30;  /* x^1, squared along the bits of the exponent */
    for (uint64_t e = bytes * 8; e; e >>= 1) {
        if (e & 1) {
            result = multmodp(result, power);
        }
        power = multmodp(power, power);
    }
    return result;
}

using ShiftTables = std::array<CrcTable, 4>;

constexpr ShiftTables make_shift_tables(uint64_t bytes)
{
    uint32_t op = zeros_operator(bytes);
    ShiftTables t{};
    for (int k = 0; k < 4; k++) {
        for (uint32_t b = 0; b < 256; b++) {
            t[k][b] = multmodp(op, b << (8 * k));
        }
    }
    return t;
}

uint32_t shift_crc(const ShiftTables &t, uint32_t crc)
{
    return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^
           t[3][crc >> 24];
}

/*
 * Stream lengths of the three-way loop: long streams for big buffers, short
 * ones for the rest, so a buffer of a few hundred bytes still interleaves.
 */
constexpr size_t CRC32C_LONG = 8192;
constexpr size_t CRC32C_SHORT = 256;
constexpr ShiftTables shift_long = make_shift_tables(CRC32C_LONG);
constexpr ShiftTables shift_short = make_shift_tables(CRC32C_SHORT);

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42_streams(uint32_t crc,
                                                                const uint8_t **pp,
                                                                size_t *plen, size_t stream,
                                                                const ShiftTables &shift)
{
    const uint8_t *p = *pp;
    size_t len = *plen;
    uint64_t c0 = crc;
    while (len >= 3 * stream) {
        uint64_t c1 = 0;
        uint64_t c2 = 0;
        const uint8_t *end = p + stream;
        do {
            c0 = _mm_crc32_u64(c0, load64(p));
            c1 = _mm_crc32_u64(c1, load64(p + stream));
            c2 = _mm_crc32_u64(c2, load64(p + 2 * stream));
            p += 8;
        } while (p < end);
        c0 = shift_crc(shift, (uint32_t)c0) ^ (uint32_t)c1;
        c0 = shift_crc(shift, (uint32_t)c0) ^ (uint32_t)c2;
        p += 2 * stream;
        len -= 3 * stream;
    }
    *pp = p;
    *plen = len;
    return (uint32_t)c0;
}

bool cpu_has_sse42()
{
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return (ecx & bit_SSE4_2) != 0;
}

using Crc32cUpdate = uint32_t (*)(uint32_t crc, const uint8_t *data, size_t length);

uint32_t crc32c_update_resolve(uint32_t crc, const uint8_t *data, size_t length);

/*
 * Starts at the resolver so that callers running before this file's static
 * initialisation still work; every thread that races to resolve stores the
 * same routine.
 */
std::atomic<Crc32cUpdate> crc32c_update{crc32c_update_resolve};

uint32_t crc32c_update_resolve(uint32_t crc, const uint8_t *data, size_t length)
{
    Crc32cUpdate fn = cpu_has_sse42() ? crc32c_update_sse42 : crc32c_update_table;
    crc32c_update.store(fn, std::memory_order_relaxed);
    return fn(crc, data, length);
}

} // namespace

bool crc32c_have_sse42(void)
{
    return cpu_has_sse42();
}

uint32_t crc32c_update_table(uint32_t crc, const uint8_t *data, size_t length)
{
    const uint8_t *p = data;
    for (; length >= 8; length -= 8, p += 8) {
        uint64_t v = load64(p) ^ crc;
        crc = slice[7][v & 0xff] ^ slice[6][(v >> 8) & 0xff] ^ slice[5][(v >> 16) & 0xff] ^
              slice[4][(v >> 24) & 0xff] ^ slice[3][(v >> 32) & 0xff] ^
              slice[2][(v >> 40) & 0xff] ^ slice[1][(v >> 48) & 0xff] ^ slice[0][v >> 56];
    }
    for (; length; length--, p++) {
        crc = slice[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    }
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t
crc32c_update_sse42(uint32_t crc, const uint8_t *data, size_t length)
{
    const uint8_t *p = data;
    size_t len = length;

    /* Word loads that straddle no cache line. */
    for (; len && ((uintptr_t)p & 7); len--, p++) {
        crc = _mm_crc32_u8(crc, *p);
    }
    crc = crc32c_sse42_streams(crc, &p, &len, CRC32C_LONG, shift_long);
    crc = crc32c_sse42_streams(crc, &p, &len, CRC32C_SHORT, shift_short);

    uint64_t c = crc;
    for (; len >= 8; len -= 8, p += 8) {
        c = _mm_crc32_u64(c, load64(p));
    }
    crc = (uint32_t)c;
    for (; len; len--, p++) {
        crc = _mm_crc32_u8(crc, *p);
    }
    return crc;
}

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length)
{
    return crc32c_update.load(std::memory_order_relaxed)(crc, data, length) ^ 0xffffffff;
}

uint32_t iov_crc32c(uint32_t crc, const struct iovec *iov, size_t iov_cnt)
{
    Crc32cUpdate update = crc32c_update.load(std::memory_order_relaxed);
    for (size_t i = 0; i < iov_cnt; i++) {
        crc = update(crc, (const uint8_t *)iov[i].iov_base, iov[i].iov_len);
    }
    return crc ^ 0xffffffff;
}
