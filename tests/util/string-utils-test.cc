/*
 * Small string and time helpers: bounded copies and appends that never write past their
 * size, prefix matching, token splitting, mktimegm against known dates and the C library's
 * timegm, sorting with nulls first, and yova_fdatasync passing its result through.
 */
#include "util/string-utils.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp-dir.h"

namespace string_utils_test {

namespace {

// The size counts the terminator: size 4 keeps three characters of "hello". With size 10 the
// unused room stays as it was, so there is no padding as with strncpy.
TEST(StringUtils, pstrcpy_truncates_and_terminates)
{
    struct Case {
        int size;
        const char *src;
        const char *expect;
    };
    const Case cases[] = {
        {4, "hello", "hel"}, {6, "hello", "hello"}, {10, "hello", "hello"},
        {1, "hello", ""},    {4, "", ""},
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        pstrcpy(buf, c.size, c.src);
        EXPECT_STREQ(buf, c.expect) << "size " << c.size;
        /* Nothing past the terminator is touched. */
        EXPECT_EQ(buf[strlen(c.expect) + 1], 'x');
    }
}

// The size is a signed int, and zero or less must leave even the first byte alone. The buffer has
// no terminator, so it is compared by length.
TEST(StringUtils, pstrcpy_with_no_room_writes_nothing)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    pstrcpy(buf, 0, "abc");
    pstrcpy(buf, -1, "abc");
    EXPECT_EQ(std::string(buf, 4), "xxxx");
}

TEST(StringUtils, pstrcat_appends_within_size)
{
    char buf[8] = "abc";
    EXPECT_EQ(pstrcat(buf, sizeof(buf), "de"), buf);
    EXPECT_STREQ(buf, "abcde");
    // The size is that of the whole buffer, not the room left. With "abcde" in 8 bytes, two more
    // characters and the terminator fit, so "hij" is dropped.
    pstrcat(buf, sizeof(buf), "fghij");
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(StringUtils, pstrcat_onto_full_buffer_changes_nothing)
{
    // The first four bytes hold no terminator, so size 4 has no room to append. The fifth byte
    // lies outside the given size and shows any write past it.
    char buf[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(pstrcat(buf, 4, "xyz"), buf);
    EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST(StringUtils, strpadcpy_pads_without_terminator)
{
    char buf[6];
    memset(buf, 'x', sizeof(buf));
    strpadcpy(buf, 5, "ab", ' ');
    EXPECT_EQ(std::string(buf, 6), "ab   x");

    // The source is cut to 3 bytes, so no padding is written. The two spaces that follow are left
    // from the call above, and the final x lies beyond both sizes.
    strpadcpy(buf, 3, "abcdef", '0');
    EXPECT_EQ(std::string(buf, 6), "abc  x");

    strpadcpy(buf, 0, "abc", '0');
    EXPECT_EQ(std::string(buf, 6), "abc  x");
}

TEST(StringUtils, yova_strnlen_is_bounded)
{
    EXPECT_EQ(yova_strnlen("hello", 10), 5);
    EXPECT_EQ(yova_strnlen("hello", 3), 3);
    EXPECT_EQ(yova_strnlen("hello", 0), 0);
    // A negative limit counts as 0 instead of turning into a huge unsigned one.
    EXPECT_EQ(yova_strnlen("hello", -4), 0);
}

// Each row gives the result of the exact and the caseless match: "FILE:name" against "file:" fails
// the first and passes the second. An empty prefix matches, and the rest is then the whole string.
TEST(StringUtils, strstart_and_stristart)
{
    struct Case {
        const char *str;
        const char *prefix;
        int exact;
        int caseless;
        const char *rest;
    };
    const Case cases[] = {
        {"file:name", "file:", 1, 1, "name"}, {"FILE:name", "file:", 0, 1, "name"},
        {"fil", "file:", 0, 0, nullptr},      {"abc", "", 1, 1, "abc"},
        {"xbc", "abc", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        const char *rest = nullptr;
        EXPECT_EQ(strstart(c.str, c.prefix, &rest), c.exact) << c.str;
        if (c.exact) {
            EXPECT_STREQ(rest, c.rest);
        }
        // Reset so that the null check below proves a failed match leaves the output pointer
        // untouched, rather than seeing a value from strstart.
        rest = nullptr;
        EXPECT_EQ(stristart(c.str, c.prefix, &rest), c.caseless) << c.str;
        if (c.caseless) {
            EXPECT_STREQ(rest, c.rest);
        } else {
            EXPECT_EQ(rest, nullptr);
        }
    }
    // Callers that need only the yes or no may pass null for the rest.
    EXPECT_TRUE(strstart("abc", "ab", nullptr));
    EXPECT_TRUE(stristart("ABC", "ab", nullptr));
}

TEST(StringUtils, yova_strsep_splits_tokens)
{
    // A writable array, not a literal, since the text is split in place.
    char text[] = "a,b;;c";
    char *input = text;
    EXPECT_STREQ(yova_strsep(&input, ",;"), "a");
    EXPECT_STREQ(yova_strsep(&input, ",;"), "b");
    // Two separators in a row enclose an empty token; they are not skipped as one.
    EXPECT_STREQ(yova_strsep(&input, ",;"), "");
    EXPECT_STREQ(yova_strsep(&input, ",;"), "c");
    // Taking the last token sets the input to null, and a further call then returns null. This is
    // how a loop over tokens ends.
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(yova_strsep(&input, ",;"), nullptr);

    char pair[] = "a,b";
    input = pair;
    EXPECT_STREQ(yova_strsep(&input, ","), "a");
    EXPECT_STREQ(yova_strsep(&input, ","), "b");
    EXPECT_EQ(input, nullptr);
}

// Takes the calendar year and a month from 1 to 12, and converts them to the years since 1900 and
// months from 0 that struct tm uses.
struct tm utc_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

TEST(StringUtils, mktimegm_known_dates)
{
    // The two dates in 2000 are 86400 seconds apart, which confirms February 29 in that century
    // year. The 2038 row is one past the largest signed 32-bit value, and -1 is a valid time here,
    // one second before the epoch.
    struct Case {
        struct tm tm;
        time_t expect;
    };
    const Case cases[] = {
        {utc_tm(1970, 1, 1, 0, 0, 0), 0},
        {utc_tm(1970, 1, 2, 0, 0, 0), 86400},
        {utc_tm(2000, 2, 29, 0, 0, 0), 951782400},
        {utc_tm(2000, 3, 1, 0, 0, 0), 951868800},
        {utc_tm(2038, 1, 19, 3, 14, 8), 2147483648LL},
        {utc_tm(1969, 12, 31, 23, 59, 59), -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mktimegm(&c.tm), c.expect) << c.tm.tm_year + 1900 << "-" << c.tm.tm_mon + 1;
    }
}

/* The C library's timegm is an independent calendar to check against. */
TEST(StringUtils, mktimegm_matches_timegm)
{
    // Steps of 7 from 1960 end at 2100, a century year without a leap day, and pass through leap
    // years such as 1988 and 2016.
    for (int year = 1960; year <= 2104; year += 7) {
        for (int mon = 1; mon <= 12; mon++) {
            // The day stays within 1 to 28, so it exists in every month. For January 1960, 1961 %
            // 28 is 1, which gives day 2.
            struct tm tm = utc_tm(year, mon, 1 + (year + mon) % 28, mon, 2 * mon, 3 * mon);
            // timegm may normalise the struct it is given, so it gets its own copy.
            struct tm copy = tm;
            EXPECT_EQ(mktimegm(&tm), timegm(&copy)) << year << "-" << mon;
        }
    }
}

TEST(StringUtils, yova_pstrcmp0_sorts_string_arrays_nulls_first)
{
    const char *names[] = {"pear", nullptr, "apple", "fig", "apple"};
    // qsort passes pointers to the array elements, so the comparison receives the address of each
    // string pointer; the cast only adapts the function's type.
    qsort(names, G_N_ELEMENTS(names), sizeof(names[0]),
          (int (*)(const void *, const void *))yova_pstrcmp0);
    EXPECT_EQ(names[0], nullptr);
    EXPECT_STREQ(names[1], "apple");
    EXPECT_STREQ(names[2], "apple");
    EXPECT_STREQ(names[3], "fig");
    EXPECT_STREQ(names[4], "pear");
}

TEST(StringUtils, yova_fdatasync_passes_result_through)
{
    TempDir dir;
    int fd = open(dir.path("synced").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(yova_fdatasync(fd), 0);
    close(fd);

    // Cleared first, so that the EBADF checked below must come from this call.
    errno = 0;
    EXPECT_EQ(yova_fdatasync(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace

} // namespace string_utils_test
