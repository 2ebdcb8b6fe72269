/*
 * Hex dumps: one line grouped into units and blocks, the multi-line dump with offsets and a
 * printable-text column, the plain digit string, and the room check, which must also catch
 * a length whose doubling wraps around.
 */
#include "util/hexdump.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace hexdump_test {

namespace {

// A null string makes yova_hexdump_line allocate a new GString, which this helper copies by length
// and then frees.
std::string hexdump_line(const void *buf, size_t len, size_t unit, size_t block)
{
    GString *str = yova_hexdump_line(nullptr, buf, len, unit, block);
    std::string out(str->str, str->len);
    g_string_free(str, TRUE);
    return out;
}

TEST(Hexdump, line_groups_units_and_blocks)
{
    const uint8_t bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xab, 0xcd,
                               0xef, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
    struct Case {
        size_t len, unit, block;
        const char *expect;
    };
    // A block boundary adds one space to whatever the unit puts there: with unit 1 and block 4 the
    // gap is two wide, with unit 0 and block 3 it is one. A zero unit or block means no grouping
    // of that kind.
    const Case cases[] = {
        {6, 1, 4, "00 01 02 03  04 05"},
        {16, 1, 4, "00 01 02 03  04 05 ab cd  ef 09 0a 0b  0c 0d 0e ff"},
        {6, 0, 0, "000102030405"},
        {6, 2, 0, "0001 0203 0405"},
        {6, 0, 3, "000102 030405"},
        {0, 1, 4, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hexdump_line(bytes, c.len, c.unit, c.block), c.expect)
            << c.len << "/" << c.unit << "/" << c.block;
    }
    // 32 digits, 15 gaps between bytes and 3 extra spaces at block boundaries make 50.
    EXPECT_EQ(hexdump_line(bytes, 16, 1, 4).size(), 50u);
}

TEST(Hexdump, line_appends_to_given_string)
{
    const uint8_t bytes[] = {0xde, 0xad};
    GString *str = g_string_new("x=");
    // The given string is extended and returned, not replaced, so the caller still has one string
    // to free. No separator goes in front of the first byte.
    EXPECT_EQ(yova_hexdump_line(str, bytes, 2, 1, 0), str);
    EXPECT_STREQ(str->str, "x=de ad");
    g_string_free(str, TRUE);
}

std::string hexdump(const char *prefix, const void *buf, size_t size)
{
    char *text = nullptr;
    size_t len = 0;
    // The stream stores the buffer and its length in text and len when it is flushed or closed, so
    // both are read after fclose. The buffer is the caller's to free.
    FILE *fp = open_memstream(&text, &len);
    yova_hexdump(fp, prefix, buf, size);
    fclose(fp);
    std::string out(text, len);
    free(text);
    return out;
}

TEST(Hexdump, dump_prints_offset_hex_and_text)
{
    uint8_t bytes[20];
    for (int i = 0; i < 20; i++) {
        bytes[i] = 0x40 + i;
    }
    // These sit on the edges of the printable range: 0x1f, 0x7f and 0x80 print as dots, while
    // space (0x20) and tilde (0x7e) print as themselves.
    bytes[1] = 0x1f;
    bytes[2] = 0x7f;
    bytes[3] = 0x80;
    bytes[4] = ' ';
    bytes[5] = '~';
    const std::string expect =
        "p: 0000: 40 1f 7f 80  20 7e 46 47  48 49 4a 4b  4c 4d 4e 4f @... ~FGHIJKLMNO\n"
        "p: 0010: 50 51 52 53                          PQRS\n";
    EXPECT_EQ(hexdump("p", bytes, sizeof(bytes)), expect);
}

TEST(Hexdump, dump_pads_hex_column_to_36_only)
{
    uint8_t bytes[32];
    for (int i = 0; i < 32; i++) {
        bytes[i] = 'a' + i % 26;
    }
    /* 10 and 11 bytes (31 and 34 wide) are padded to 36; 12 and 13 (37, 41) are not. */
    EXPECT_EQ(hexdump("dev", bytes, 10),
              "dev: 0000: 61 62 63 64  65 66 67 68  69 6a      abcdefghij\n");
    EXPECT_EQ(hexdump("dev", bytes, 11),
              "dev: 0000: 61 62 63 64  65 66 67 68  69 6a 6b   abcdefghijk\n");
    EXPECT_EQ(hexdump("dev", bytes, 12),
              "dev: 0000: 61 62 63 64  65 66 67 68  69 6a 6b 6c abcdefghijkl\n");
    EXPECT_EQ(hexdump("dev", bytes, 13),
              "dev: 0000: 61 62 63 64  65 66 67 68  69 6a 6b 6c  6d abcdefghijklm\n");
    // Empty input prints no line, not even an offset.
    EXPECT_EQ(hexdump("dev", bytes, 0), "");
}

TEST(Hexdump, to_buffer_writes_lower_case_digits)
{
    const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    char out[9];
    // The filler shows that the terminator is written by the call: 4 bytes give 8 digits plus a
    // NUL, exactly 9.
    memset(out, 'x', sizeof(out));
    yova_hexdump_to_buffer(out, sizeof(out), bytes, sizeof(bytes));
    EXPECT_STREQ(out, "009fa0ff");

    char empty[1] = {'x'};
    yova_hexdump_to_buffer(empty, sizeof(empty), bytes, 0);
    EXPECT_EQ(empty[0], '\0');
}

TEST(HexdumpDeathTest, to_buffer_checks_room)
{
    const uint8_t bytes[4] = {};
    // One byte short: the 8 digits would fit, but not the terminator.
    char out[8];
    EXPECT_DEATH(yova_hexdump_to_buffer(out, sizeof(out), bytes, sizeof(bytes)),
                 "!overflow && buffer_size >= required_buffer_size");
    /* A size whose doubling wraps around must not pass as a small buffer. */
    EXPECT_DEATH(yova_hexdump_to_buffer(out, sizeof(out), bytes, SIZE_MAX / 2 + 2),
                 "!overflow && buffer_size >= required_buffer_size");
}

} // namespace

} // namespace hexdump_test
