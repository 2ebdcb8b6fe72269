/*
 * Modified UTF-8: decoding and encoding tables covering the two-byte zero, overlong forms,
 * surrogates, noncharacters and truncated input, and every valid code point encoded as
 * GLib's UTF-8 encoder does and decoded back to itself.
 */
#include "util/unicode.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace unicode_test {

namespace {

TEST(ModUtf8, decode_cases)
{
    struct Case {
        std::string bytes;
        size_t n; /* bytes the decoder may read */
        int expect;
        size_t consumed; /* where end is left */
    };
    const Case cases[] = {
        {"A", 1, 0x41, 1},
        {"\xc0\x80", 2, 0, 2}, /* the modified form of U+0000 */
        {"\xc3\xa9", 2, 0xe9, 2},
        {"\xe2\x82\xac", 3, 0x20ac, 3},
        {"\xf0\x9f\x98\x80", 4, 0x1f600, 4},
        {"\xf4\x8f\xbf\xbd", 4, 0x10fffd, 4},
        {"", 1, -1, 0}, /* a zero byte is never decoded */
        {"A", 0, -1, 0},
        {"\x80", 1, -1, 1}, /* stray continuation */
        {"\xbf\x80", 2, -1, 1},
        {"\xfe", 1, -1, 1},
        {"\xff", 1, -1, 1},
        {"\xc1\x81", 2, -1, 2},         /* overlong 0x41 */
        {"\xe0\x80\x80", 3, -1, 3},     /* overlong zero, three bytes */
        {"\xf0\x8f\xbf\xbf", 4, -1, 4}, /* overlong 0xffff */
        {"\xed\xa0\x80", 3, -1, 3},     /* surrogate */
        {"\xed\xbf\xbf", 3, -1, 3},
        {"\xef\xbf\xbe", 3, -1, 3},             /* noncharacter U+FFFE */
        {"\xef\xb7\x90", 3, -1, 3},             /* noncharacter U+FDD0 */
        {"\xf0\x9f\xbf\xbf", 4, -1, 4},         /* noncharacter U+1FFFF */
        {"\xf4\x90\x80\x80", 4, -1, 4},         /* above U+10FFFF */
        {"\xf8\x88\x80\x80\x80", 5, -1, 5},     /* five bytes, too large */
        {"\xfc\x84\x80\x80\x80\x80", 6, -1, 6}, /* six bytes, too large */
        {"\xe2\x82", 2, -1, 2},                 /* truncated by n */
        {"\xe2\x82\xac", 2, -1, 2},             /* the third byte is beyond n */
        {"\xe2\x82", 3, -1, 2},                 /* truncated by the zero byte */
        {"\xe2\x41\xac", 3, -1, 1},             /* not a continuation */
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(mod_utf8_codepoint(c.bytes.c_str(), c.n, &end), c.expect)
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(end, c.bytes.c_str() + c.consumed) << testing::PrintToString(c.bytes);
    }
}

TEST(ModUtf8, encode_cases)
{
    struct Case {
        int32_t cp;
        int expect;
        std::string bytes;
    };
    const Case cases[] = {
        {0, 2, "\xc0\x80"},
        {0x41, 1, "A"},
        {0x7f, 1, "\x7f"},
        {0x80, 2, "\xc2\x80"},
        {0x7ff, 2, "\xdf\xbf"},
        {0x800, 3, "\xe0\xa0\x80"},
        {0xfffd, 3, "\xef\xbf\xbd"},
        {0x10000, 4, "\xf0\x90\x80\x80"},
        {0x10fffd, 4, "\xf4\x8f\xbf\xbd"},
        {0xfffe, -1, ""},
        {0xffff, -1, ""},
        {0xfdd0, -1, ""},
        {0xfdef, -1, ""},
        {0x10ffff, -1, ""},
        {0xd800, -1, ""},
        {0xdfff, -1, ""},
        {0x110000, -1, ""},
        {-1, -1, ""},
        {INT32_MIN, -1, ""},
    };
    for (const Case &c : cases) {
        char buf[8] = {};
        EXPECT_EQ(mod_utf8_encode(buf, sizeof(buf), c.cp), c.expect) << c.cp;
        if (c.expect > 0) {
            EXPECT_EQ(std::string(buf, c.expect + 1), c.bytes + std::string(1, '\0')) << c.cp;
        }
    }
}

bool is_valid(int32_t cp)
{
    return !(cp >= 0xd800 && cp <= 0xdfff) && !(cp >= 0xfdd0 && cp <= 0xfdef) &&
           (cp & 0xfffe) != 0xfffe;
}

/*
 * Every valid code point except 0 encodes as GLib's plain UTF-8 encoder
 * does, and decodes back to itself; every invalid one is refused.
 */
TEST(ModUtf8, all_code_points_match_glib_and_round_trip)
{
    int invalid = 0;
    for (int32_t cp = 1; cp <= 0x10ffff; cp++) {
        char buf[8];
        int len = mod_utf8_encode(buf, sizeof(buf), cp);
        if (!is_valid(cp)) {
            ASSERT_EQ(len, -1) << cp;
            invalid++;
            continue;
        }
        char peer[8];
        int peer_len = g_unichar_to_utf8(cp, peer);
        ASSERT_EQ(len, peer_len) << cp;
        ASSERT_EQ(memcmp(buf, peer, len), 0) << cp;

        const char *end = nullptr;
        ASSERT_EQ(mod_utf8_codepoint(buf, 6, &end), cp);
        ASSERT_EQ(end, buf + len);
    }
    EXPECT_EQ(invalid, 0x800 + 66);
}

TEST(ModUtf8DeathTest, encode_needs_five_bytes)
{
    char buf[4];
    EXPECT_DEATH(mod_utf8_encode(buf, sizeof(buf), 0x41), "bufsz >= 5");
}

} // namespace

} // namespace unicode_test
