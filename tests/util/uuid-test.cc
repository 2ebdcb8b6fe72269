/*
 * UUIDs: text written in lower case and parsed in either case, malformed text refused
 * (including what a scanf-based parser would let through), swapping the leading fields, the
 * hash, and generated identifiers carrying version 4 and the standard variant.
 */
#include "util/uuid.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

namespace uuid_test {

namespace {

// The bytes stand in the order in which the text shows them, and no two are equal, so a byte
// printed or parsed in the wrong place changes the result.
const YovaUUID SAMPLE = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33,
                          0x44, 0x55, 0x66, 0x77, 0x88}};
const char SAMPLE_TEXT[] = "12345678-9abc-def0-1122-334455667788";

TEST(Uuid, unparse_prints_lower_case_groups)
{
    // The extra byte past UUID_STR_SIZE is a guard: it must still hold 'x' after the call. Filling
    // the rest with 'x' too means the terminator has to come from the function.
    char buf[UUID_STR_SIZE + 1];
    memset(buf, 'x', sizeof(buf));
    yova_uuid_unparse(&SAMPLE, buf);
    EXPECT_STREQ(buf, SAMPLE_TEXT);
    EXPECT_EQ(buf[UUID_STR_SIZE], 'x');

    g_autofree char *dup = yova_uuid_unparse_strdup(&SAMPLE);
    EXPECT_STREQ(dup, SAMPLE_TEXT);
}

TEST(Uuid, parse_accepts_either_case)
{
    YovaUUID uu = {};
    ASSERT_EQ(yova_uuid_parse("12345678-9ABC-DEF0-1122-334455667788", &uu), 0);
    EXPECT_TRUE(yova_uuid_is_equal(&uu, &SAMPLE));

    char text[UUID_STR_SIZE];
    yova_uuid_unparse(&uu, text);
    EXPECT_STREQ(text, SAMPLE_TEXT);
}

TEST(Uuid, parse_rejects_malformed_text)
{
    const char *bad[] = {
        "",
        "12345678-9abc-def0-1122-33445566778",   /* 35 characters */
        "12345678-9abc-def0-1122-3344556677889", /* 37 characters */
        "1234567-89abc-def0-1122-334455667788",  /* "-" at position 7 */
        "12345678:9abc-def0-1122-334455667788",
        "123456789abc-def0-1122-33445566778899", /* no first dash */
        "12345678-9abc-def0-1122-33445566778g",
        "12345678-9abc-+ef0-1122-334455667788", /* a sign scanf would take */
        "12345678-9abc-def0-1122- 34455667788",
        "{2345678-9abc-def0-1122-334455667788}",
    };
    for (const char *text : bad) {
        // Only the return value is checked, so this pins nothing about what a failed parse leaves
        // in uu.
        YovaUUID uu = SAMPLE;
        EXPECT_EQ(yova_uuid_parse(text, &uu), -1) << text;
    }
}

TEST(Uuid, null_and_equal)
{
    YovaUUID zero = {};
    EXPECT_TRUE(yova_uuid_is_null(&zero));
    EXPECT_FALSE(yova_uuid_is_null(&SAMPLE));

    // Only the last byte is set, so a check that stops before byte 15 would call this value null.
    YovaUUID last = {};
    last.data[15] = 1;
    EXPECT_FALSE(yova_uuid_is_null(&last));
    EXPECT_FALSE(yova_uuid_is_equal(&last, &zero));

    YovaUUID copy = SAMPLE;
    EXPECT_TRUE(yova_uuid_is_equal(&copy, &SAMPLE));
}

TEST(Uuid, bswap_reverses_leading_fields)
{
    // The groups of 4, 2 and 2 bytes are each reversed, 9abc becoming bc9a, while the last eight
    // bytes stay put. A second swap therefore restores the input.
    YovaUUID swapped = yova_uuid_bswap(SAMPLE);
    char text[UUID_STR_SIZE];
    yova_uuid_unparse(&swapped, text);
    EXPECT_STREQ(text, "78563412-bc9a-f0de-1122-334455667788");

    YovaUUID back = yova_uuid_bswap(swapped);
    EXPECT_TRUE(yova_uuid_is_equal(&back, &SAMPLE));
}

TEST(Uuid, hash_is_djb2_over_the_bytes)
{
    /* Values computed independently with Python's uuid module. */
    YovaUUID zero = {};
    // djb2 starts at 5381 and takes each byte as hash * 33 + byte in 32 bits, so zero bytes still
    // change the hash.
    EXPECT_EQ(yova_uuid_hash(&SAMPLE), 0x5e0a8521u);
    EXPECT_EQ(yova_uuid_hash(&zero), 0xbdcb7f05u);
}

TEST(Uuid, generate_sets_version_4_and_rfc_variant)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        YovaUUID uu;
        // With every bit set beforehand, the checks below would read 15 and 3 if the version and
        // variant bits were left alone.
        memset(&uu, 0xff, sizeof(uu));
        yova_uuid_generate(&uu);
        EXPECT_EQ(uu.data[6] >> 4, 4);
        EXPECT_EQ(uu.data[8] >> 6, 2);

        char text[UUID_STR_SIZE];
        yova_uuid_unparse(&uu, text);
        YovaUUID parsed;
        ASSERT_EQ(yova_uuid_parse(text, &parsed), 0);
        EXPECT_TRUE(yova_uuid_is_equal(&parsed, &uu));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace

} // namespace uuid_test
