/*
 * CRC-32C: the published check value and iSCSI patterns, the table and SSE4.2 routines
 * against a bit-by-bit model around every stride boundary and at every alignment, chaining
 * and I/O vectors, and python3-crcmod as an independent implementation.
 */
#include "util/crc32c.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/python-peer.h"

namespace crc32c_test {

namespace {

/* The checksum exactly as defined: bit by bit, no tables. */
uint32_t crc32c_bitwise(uint32_t crc, const uint8_t *data, size_t len)
{
    // Works on the raw register: the caller supplies the start value, and the result is not
    // inverted. The checks against crc32c therefore XOR it with 0xffffffff.
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            // Bits leave at the low end, and the polynomial is folded in only when the bit shifted
            // out was one.
            crc = (crc & 1) ? (crc >> 1) ^ 0x82f63b78 : crc >> 1;
        }
    }
    return crc;
}

// The same seed gives the same bytes on each run, so a mismatch can be reproduced.
std::vector<uint8_t> pseudo_random_bytes(size_t len, uint32_t seed)
{
    g_autoptr(GRand) rand = g_rand_new_with_seed(seed);
    std::vector<uint8_t> v(len);
    for (uint8_t &b : v) {
        b = (uint8_t)g_rand_int(rand);
    }
    return v;
}

TEST(Crc32c, check_value)
{
    // The array also holds the terminating zero, which is why the length is given as 9 and not
    // taken from sizeof.
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(crc32c(0xffffffff, digits, 9), 0xe3069283u);
    // Without input the register keeps its start value, and the final inversion turns 0xffffffff
    // into 0.
    EXPECT_EQ(crc32c(0xffffffff, digits, 0), 0u);
}

/* The 32-byte test patterns published with the iSCSI CRC definition. */
TEST(Crc32c, iscsi_test_patterns)
{
    uint8_t zeros[32] = {};
    uint8_t ones[32];
    uint8_t up[32];
    uint8_t down[32];
    memset(ones, 0xff, sizeof(ones));
    for (int i = 0; i < 32; i++) {
        up[i] = i;
        down[i] = 31 - i;
    }
    EXPECT_EQ(crc32c(0xffffffff, zeros, 32), 0x8a9136aau);
    EXPECT_EQ(crc32c(0xffffffff, ones, 32), 0x62a8ab43u);
    EXPECT_EQ(crc32c(0xffffffff, up, 32), 0x46dd794eu);
    EXPECT_EQ(crc32c(0xffffffff, down, 32), 0x113fdb5cu);
}

/*
 * Both register updates against the bit-by-bit definition, over lengths
 * around every stride and stream boundary and at every alignment.
 */
TEST(Crc32c, table_and_sse42_agree_with_definition)
{
    const bool have_sse42 = crc32c_have_sse42();
    // This is 49216 bytes. The longest read is 49152 + 9 bytes at offset 7, ending at 49168, so it
    // stays inside.
    const std::vector<uint8_t> data = pseudo_random_bytes(3 * 8192 * 2 + 64, 7);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 64; len++) {
        lengths.push_back(len);
    }
    // Each base is tested with nine bytes less to nine bytes more, for example 759 to 777 around
    // 768.
    for (size_t base : {256u * 3, 8192u * 3, 8192u * 6}) {
        for (size_t len = base - 9; len <= base + 9; len++) {
            lengths.push_back(len);
        }
    }
    lengths.push_back(1000);
    // Combines both block sizes in one buffer and leaves a 13-byte remainder: 24576 + 768 + 13 =
    // 25357.
    lengths.push_back(3 * 8192 + 3 * 256 + 13);

    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t len : lengths) {
            const uint8_t *p = data.data() + offset;
            // The start value changes with the length, so the routines are also checked with
            // registers other than all ones.
            uint32_t seed = 0xffffffff - (uint32_t)len;
            uint32_t expect = crc32c_bitwise(seed, p, len);
            ASSERT_EQ(crc32c_update_table(seed, p, len), expect) << offset << " " << len;
            if (have_sse42) {
                ASSERT_EQ(crc32c_update_sse42(seed, p, len), expect) << offset << " " << len;
            }
            // The two update routines return the raw register, while crc32c inverts it at the end.
            ASSERT_EQ(crc32c(seed, p, len), expect ^ 0xffffffff) << offset << " " << len;
        }
    }
    // Comes last so that the table routine has been checked in full before the test is marked as
    // skipped.
    if (!have_sse42) {
        GTEST_SKIP() << "no SSE4.2: only the table routine was checked";
    }
}

TEST(Crc32c, continues_from_an_uninverted_register)
{
    const std::vector<uint8_t> data = pseudo_random_bytes(5000, 11);
    uint32_t whole = crc32c(0xffffffff, data.data(), data.size());
    uint32_t first = crc32c(0xffffffff, data.data(), 1234);
    // The first result is already inverted, so the XOR restores the raw register before the
    // remaining bytes are added. Passing it on unchanged would give a different checksum.
    uint32_t both = crc32c(first ^ 0xffffffff, data.data() + 1234, data.size() - 1234);
    EXPECT_EQ(both, whole);
}

TEST(Crc32c, iov_equals_joined_buffers)
{
    const std::vector<uint8_t> data = pseudo_random_bytes(40000, 3);
    const uint32_t expect = crc32c(0xffffffff, data.data(), data.size());
    /* Segment lengths; 0 is an empty segment. */
    const std::vector<std::vector<size_t>> splits = {
        {40000},
        {1, 39999},
        {0, 20000, 0, 20000, 0},
        {3, 5, 7, 11, 13, 39961},
        {8192 * 3, 256 * 3, 40000 - 8192 * 3 - 256 * 3},
        {0},
    };
    for (const auto &split : splits) {
        std::vector<struct iovec> iov;
        size_t off = 0;
        for (size_t len : split) {
            // The segments lie back to back in data, so together they equal the joined buffer. The
            // cast is needed because iov_base is not const.
            iov.push_back({(void *)(data.data() + off), len});
            off += len;
        }
        // The split {0} covers no bytes, so its expected value is computed from the part actually
        // covered.
        uint32_t want = off == data.size() ? expect : crc32c(0xffffffff, data.data(), off);
        EXPECT_EQ(iov_crc32c(0xffffffff, iov.data(), iov.size()), want) << split.size();
    }
    // With no segments the pointer may be null, and the result is that of empty input.
    EXPECT_EQ(iov_crc32c(0xffffffff, nullptr, 0), 0u);
}

/* An independent implementation: the predefined crc-32c of python3-crcmod. */
TEST(Crc32c, matches_crcmod_peer)
{
    REQUIRE_PYTHON_MODULE("crcmod", "python3-crcmod");
    const std::vector<uint8_t> data = pseudo_random_bytes(100003, 5);
    const char *script = "import sys, crcmod.predefined\n"
                         "f = crcmod.predefined.mkCrcFun('crc-32c')\n"
                         "print('%08x' % f(sys.stdin.buffer.read()))\n";
    // The string is built from iterators, which keeps zero bytes in the random data.
    PeerResult r = run_python(script, {}, {.input = std::string(data.begin(), data.end())});
    ASSERT_TRUE(r.ok()) << r;

    char ours[16];
    // Eight digits, the newline that print adds, and the terminator need 10 of the 16 bytes.
    snprintf(ours, sizeof(ours), "%08x\n", crc32c(0xffffffff, data.data(), data.size()));
    EXPECT_EQ(r.out, ours);
}

} // namespace

} // namespace crc32c_test
