/*
 * Number and size parsing and formatting: each parser runs its table twice,
 * once with an end pointer and once insisting on the whole text.
 */
#include "util/cutils.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include <string>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/cutils-messages.h"

namespace cutils_test {

namespace {

// Real offsets start at 0, and many failing rows expect exactly 0, so a negative number is free to
// stand for the null pointer.
constexpr int NO_END = -1; /* the end position is a null pointer */
// Start value of the end pointer. It is neither null nor an address inside a case's text, so a
// parser that stored no end at all would fail the comparison.
const char *const SENTINEL_END = "sentinel";

// One row serves both calls. A single value is enough because these parsers store the same number
// in either mode: "12abc" stores 12 both times, although the second call returns -EINVAL.
template <typename T>
struct IntCase {
    const char *text;
    // With 0 the text's own prefix picks the base: "0x1f" is hexadecimal, "017" is octal 15, and
    // "123" is decimal.
    int base;
    int ret;      /* with an end pointer */
    T value;      /* stored in both modes */
    int end;      /* offset of the end position, or NO_END */
    // Differs from ret where text is left over: -EINVAL then replaces a 0 or even an -ERANGE.
    int ret_full; /* without an end pointer */
};

// A function only converts to this pointer type if its types match exactly, so passing a parser
// that stores another integer type does not compile.
template <typename T>
using IntParser = int (*)(const char *, const char **, int, T *);

// N is deduced from the array, so a new row runs without a count to update. The checks are EXPECT
// rather than ASSERT, which lets the remaining rows run after one fails.
template <typename T, size_t N>
void check_int_cases(IntParser<T> parse, const IntCase<T> (&cases)[N])
{
    for (const auto &c : cases) {
        // The base belongs in the trace because one text can occur under two bases: "017" gives 15
        // with base 0 and 17 with base 10.
        SCOPED_TRACE(testing::Message()
                     << "text " << (c.text ? c.text : "(null)") << " base " << c.base);
        const char *end = SENTINEL_END;
        // No row expects 0x5a (90), so the check below also proves that a value is stored on
        // failure.
        T value = 0x5a;

        EXPECT_EQ(parse(c.text, &end, c.base, &value), c.ret);
        EXPECT_EQ(value, c.value);
        // Compares addresses, not characters: the end has to point into the very text that was
        // passed. For "12abc" with end 2 that is the address of the 'a'.
        EXPECT_EQ(end, c.end == NO_END ? nullptr : c.text + c.end);

        // Set again, or the result of the first call would hide a second call that stores nothing.
        value = 0x5a;
        EXPECT_EQ(parse(c.text, nullptr, c.base, &value), c.ret_full);
        EXPECT_EQ(value, c.value);
    }
}

// Besides plain numbers, the table pins clamping and partial input. 2147483648 is INT_MAX + 1 and
// is stored as INT_MAX with -ERANGE. "0x" without a hexadecimal digit is read as the number 0
// followed by an x, so the end is 1 and the call that insists on the whole text fails.
TEST(cutils, strtoi_results)
{
    // The end counts leading blanks and the sign: "  -42" ends at 2 + 1 + 2 = 5. When no digits
    // are found the end is 0, in front of the blanks, as in the "   " row. The 20-digit rows
    // overflow 64 bits too, so they cover overflow inside a wider conversion as well as the
    // narrowing to int.
    static const IntCase<int> cases[] = {
        {"0", 0, 0, 0, 1, 0},
        {"123", 0, 0, 123, 3, 0},
        {"  -42", 0, 0, -42, 5, 0},
        {"+7", 10, 0, 7, 2, 0},
        {"0x1f", 0, 0, 31, 4, 0},
        {"0X1F", 16, 0, 31, 4, 0},
        {"017", 0, 0, 15, 3, 0},
        {"017", 10, 0, 17, 3, 0},
        {"z", 36, 0, 35, 1, 0},
        {"12abc", 0, 0, 12, 2, -EINVAL},
        {"12 ", 10, 0, 12, 2, -EINVAL},
        {"", 0, -EINVAL, 0, 0, -EINVAL},
        {"   ", 0, -EINVAL, 0, 0, -EINVAL},
        {"abc", 0, -EINVAL, 0, 0, -EINVAL},
        {"-", 0, -EINVAL, 0, 0, -EINVAL},
        {"0x", 16, 0, 0, 1, -EINVAL},
        {"0xg", 0, 0, 0, 1, -EINVAL},
        {"2147483647", 0, 0, INT_MAX, 10, 0},
        {"2147483648", 0, -ERANGE, INT_MAX, 10, -ERANGE},
        {"-2147483648", 0, 0, INT_MIN, 11, 0},
        {"-2147483649", 0, -ERANGE, INT_MIN, 11, -ERANGE},
        {"99999999999999999999", 0, -ERANGE, INT_MAX, 20, -ERANGE},
        {"-99999999999999999999", 0, -ERANGE, INT_MIN, 21, -ERANGE},
        /* Trailing text wins over the range error. */
        {"2147483648xyz", 0, -ERANGE, INT_MAX, 10, -EINVAL},
        {nullptr, 0, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_int_cases<int>(yova_strtoi, cases);
}

// A minus sign negates modulo 2^32, so -4294967295 becomes 1. The row with -18446744073709551615
// guards the narrowing: modulo 2^64 it would also become 1, which fits in 32 bits, yet it must be
// a range error because its magnitude exceeds UINT_MAX.
TEST(cutils, strtoui_results)
{
    static const IntCase<unsigned int> cases[] = {
        {"0", 0, 0, 0, 1, 0},
        {"4294967295", 0, 0, UINT_MAX, 10, 0},
        {"0xffffffff", 0, 0, UINT_MAX, 10, 0},
        {"4294967296", 0, -ERANGE, UINT_MAX, 10, -ERANGE},
        /* Negative numbers wrap in 32 bits, down to -UINT_MAX. */
        {"-1", 0, 0, 4294967295u, 2, 0},
        {"-0", 0, 0, 0, 2, 0},
        {" -4294967295", 0, 0, 1, 12, 0},
        {"-4294967296", 0, -ERANGE, UINT_MAX, 11, -ERANGE},
        {"-18446744073709551615", 0, -ERANGE, UINT_MAX, 21, -ERANGE},
        {"-18446744073709551616", 0, -ERANGE, UINT_MAX, 21, -ERANGE},
        {"18446744073709551616", 0, -ERANGE, UINT_MAX, 20, -ERANGE},
        /* Only a minus sign the conversion consumed counts. */
        {"5-", 0, 0, 5, 1, -EINVAL},
        {"12abc", 0, 0, 12, 2, -EINVAL},
        {"", 0, -EINVAL, 0, 0, -EINVAL},
        {nullptr, 0, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_int_cases<unsigned int>(yova_strtoui, cases);
}

// The limits written out here are those of a 64-bit long; with a 32-bit long the LONG_MAX and
// LONG_MIN rows would not hold. "12" in base 2 stops at the digit 2, which leaves the value 1 and
// the end 1.
TEST(cutils, strtol_results)
{
    static const IntCase<long> cases[] = {
        {"-42", 0, 0, -42, 3, 0},
        {"0x7fffffffffffffff", 0, 0, LONG_MAX, 18, 0},
        {"9223372036854775807", 0, 0, LONG_MAX, 19, 0},
        {"9223372036854775808", 0, -ERANGE, LONG_MAX, 19, -ERANGE},
        {"-9223372036854775808", 0, 0, LONG_MIN, 20, 0},
        {"-9223372036854775809", 0, -ERANGE, LONG_MIN, 20, -ERANGE},
        {"11", 2, 0, 3, 2, 0},
        {"12", 2, 0, 1, 1, -EINVAL},
        {"x", 0, -EINVAL, 0, 0, -EINVAL},
        {nullptr, 0, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_int_cases<long>(yova_strtol, cases);
}

// Unlike the unsigned int parser, this one accepts -18446744073709551615, since the magnitude
// still fits and 2^64 minus it is 1. One more in magnitude is a range error and clamps to
// ULONG_MAX, not to 0.
TEST(cutils, strtoul_results)
{
    static const IntCase<unsigned long> cases[] = {
        {"18446744073709551615", 0, 0, ULONG_MAX, 20, 0},
        {"18446744073709551616", 0, -ERANGE, ULONG_MAX, 20, -ERANGE},
        {"-1", 0, 0, ULONG_MAX, 2, 0},
        {"-18446744073709551615", 0, 0, 1, 21, 0},
        {"-18446744073709551616", 0, -ERANGE, ULONG_MAX, 21, -ERANGE},
        {"0x", 0, 0, 0, 1, -EINVAL},
        {"12abc", 0, 0, 12, 2, -EINVAL},
        {"", 0, -EINVAL, 0, 0, -EINVAL},
        {nullptr, 0, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_int_cases<unsigned long>(yova_strtoul, cases);
}

// Base 0 makes a leading zero octal: "0777" is 7 * 64 + 7 * 8 + 7 = 511. In "08" the 8 is no octal
// digit, so only the 0 is consumed and the end is 1.
TEST(cutils, strtoi64_results)
{
    static const IntCase<int64_t> cases[] = {
        {"9223372036854775807", 0, 0, INT64_MAX, 19, 0},
        {"9223372036854775808", 0, -ERANGE, INT64_MAX, 19, -ERANGE},
        {"-9223372036854775808", 0, 0, INT64_MIN, 20, 0},
        {"-9223372036854775809", 0, -ERANGE, INT64_MIN, 20, -ERANGE},
        {"-0x10", 0, 0, -16, 5, 0},
        {"0777", 0, 0, 511, 4, 0},
        {"08", 0, 0, 0, 1, -EINVAL},
        {" ", 0, -EINVAL, 0, 0, -EINVAL},
        {nullptr, 0, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_int_cases<int64_t>(yova_strtoi64, cases);
}

// Negative input wraps modulo 2^64, so "-2" is UINT64_MAX - 1. A single trailing blank, as in "1
// ", counts as leftover text, whereas other tables show leading blanks being skipped.
TEST(cutils, strtou64_results)
{
    static const IntCase<uint64_t> cases[] = {
        {"18446744073709551615", 0, 0, UINT64_MAX, 20, 0},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX, 18, 0},
        {"18446744073709551616", 0, -ERANGE, UINT64_MAX, 20, -ERANGE},
        {"-1", 0, 0, UINT64_MAX, 2, 0},
        {"-2", 0, 0, UINT64_MAX - 1, 2, 0},
        {"-18446744073709551616", 0, -ERANGE, UINT64_MAX, 21, -ERANGE},
        {"0x", 16, 0, 0, 1, -EINVAL},
        {"1 ", 0, 0, 1, 1, -EINVAL},
        {"", 0, -EINVAL, 0, 0, -EINVAL},
        {nullptr, 0, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_int_cases<uint64_t>(yova_strtou64, cases);
}

// Needs a second value column because parse_uint stores 0 when it rejects leftover text: "12abc"
// yields 12 with an end pointer and 0 without one.
struct UintCase {
    const char *text;
    int base;
    int ret;
    uint64_t value;
    int end;
    int ret_full;
    // Not 0 on every failure: an overflow still stores UINT64_MAX in this mode.
    uint64_t value_full;
};

// A negative number stores 0 but its end lies behind the digits, 3 for " -5", because the number
// was read before it was refused. In "- 1" no digit follows the sign directly, so nothing is
// converted: the result is -EINVAL and the end is 0.
TEST(cutils, parse_uint_results)
{
    // Base 10 gives "0x" no meaning, so "0x1f" is the number 0 with its end at the x. "-5x" has
    // two faults: with an end pointer it reports the sign as -ERANGE, and without one the leftover
    // x makes it -EINVAL.
    static const UintCase cases[] = {
        {"123", 0, 0, 123, 3, 0, 123},
        {" 5", 10, 0, 5, 2, 0, 5},
        {"0x1f", 0, 0, 31, 4, 0, 31},
        {"0x1f", 10, 0, 0, 1, -EINVAL, 0},
        {"18446744073709551615", 10, 0, UINT64_MAX, 20, 0, UINT64_MAX},
        {"18446744073709551616", 10, -ERANGE, UINT64_MAX, 20, -ERANGE, UINT64_MAX},
        /* Negative numbers are out of range, also -0. */
        {" -5", 10, -ERANGE, 0, 3, -ERANGE, 0},
        {"-0", 10, -ERANGE, 0, 2, -ERANGE, 0},
        {"\t-1", 0, -ERANGE, 0, 3, -ERANGE, 0},
        /* An overflow is reported before the sign is looked at. */
        {"-18446744073709551616", 10, -ERANGE, UINT64_MAX, 21, -ERANGE, UINT64_MAX},
        {"12abc", 10, 0, 12, 2, -EINVAL, 0},
        {"-5x", 10, -ERANGE, 0, 2, -EINVAL, 0},
        {"", 10, -EINVAL, 0, 0, -EINVAL, 0},
        {"x", 10, -EINVAL, 0, 0, -EINVAL, 0},
        {"- 1", 10, -EINVAL, 0, 0, -EINVAL, 0},
        {nullptr, 10, -EINVAL, 0, NO_END, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const char *end = SENTINEL_END;
        uint64_t value = 0x5a;

        EXPECT_EQ(parse_uint(c.text, &end, c.base, &value), c.ret);
        EXPECT_EQ(value, c.value);
        // For the null text the expected end is null, so the parser has to overwrite the sentinel
        // even when it has nothing to read.
        EXPECT_EQ(end, c.end == NO_END ? nullptr : c.text + c.end);

        value = 0x5a;
        EXPECT_EQ(parse_uint(c.text, nullptr, c.base, &value), c.ret_full);
        EXPECT_EQ(value, c.value_full);
        value = 0x5a;
        // Checked against the same two columns as the call with a null end pointer, so the two
        // ways of demanding the whole text have to agree on every row.
        EXPECT_EQ(parse_uint_full(c.text, c.base, &value), c.ret_full);
        EXPECT_EQ(value, c.value_full);
    }
}

/* Equal including the sign of zero; any NaN equals any NaN. */
testing::AssertionResult same_double(double actual, double expected)
{
    // Plain == is wrong at both ends: it calls -0.0 and 0.0 equal, and it calls NaN unequal to
    // itself. The sign bit tells the zeros apart; the sign of a NaN is ignored.
    if ((isnan(actual) && isnan(expected)) ||
        (actual == expected && signbit(actual) == signbit(expected))) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "got " << actual << ", expected " << expected;
}

// The value column holds for both modes, so leftover text changes the return value but not the
// stored number.
struct DoubleCase {
    const char *text;
    int ret;
    double value;
    int end;
    int ret_full;
};

// The parser comes in as a function pointer, so the plain and the finite parser go through
// identical checks.
template <size_t N>
void check_double_cases(int (*parse)(const char *, const char **, double *),
                        const DoubleCase (&cases)[N])
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const char *end = SENTINEL_END;
        // No row expects 42, so a parser that leaves the value alone is noticed.
        double value = 42.0;

        EXPECT_EQ(parse(c.text, &end, &value), c.ret);
        EXPECT_TRUE(same_double(value, c.value));
        EXPECT_EQ(end, c.end == NO_END ? nullptr : c.text + c.end);

        // Without this the number from the first call would satisfy the check after the second.
        value = 42.0;
        EXPECT_EQ(parse(c.text, nullptr, &value), c.ret_full);
        EXPECT_TRUE(same_double(value, c.value));
    }
}

// In "  2.5e1xyz" the exponent belongs to the number, so the end is 2 + 5 = 7 and the value 25.
// Overflow gives an infinity with the sign of the input, and underflow gives 0.0; both return
// -ERANGE. The blank after "1e400 " turns that into -EINVAL when there is no end pointer, while
// the stored infinity stays.
TEST(cutils, strtod_results)
{
    static const DoubleCase cases[] = {
        {"1.5", 0, 1.5, 3, 0},
        {"  2.5e1xyz", 0, 25.0, 7, -EINVAL},
        {"-0", 0, -0.0, 2, 0},
        {"0x10", 0, 16.0, 4, 0},
        {"inf", 0, INFINITY, 3, 0},
        {"-infinity", 0, -INFINITY, 9, 0},
        {"nan", 0, NAN, 3, 0},
        {"1e400", -ERANGE, HUGE_VAL, 5, -ERANGE},
        {"-1e400", -ERANGE, -HUGE_VAL, 6, -ERANGE},
        {"1e-400", -ERANGE, 0.0, 6, -ERANGE},
        {"1e400 ", -ERANGE, HUGE_VAL, 5, -EINVAL},
        {"", -EINVAL, 0.0, 0, -EINVAL},
        {"e5", -EINVAL, 0.0, 0, -EINVAL},
        {nullptr, -EINVAL, 0.0, NO_END, -EINVAL},
    };
    check_double_cases(yova_strtod, cases);
}

// Overflow differs from the plain parser: "1e400" is -EINVAL with 0.0 and end 0 here, against
// -ERANGE with HUGE_VAL and end 5 there. 1e-310 lies below the smallest normal double, about
// 2.2e-308, so it is stored as a subnormal together with a range error.
TEST(cutils, strtod_finite_results)
{
    static const DoubleCase cases[] = {
        {"1.5", 0, 1.5, 3, 0},
        {"1.5x", 0, 1.5, 3, -EINVAL},
        {"-0.0", 0, -0.0, 4, 0},
        /* Not finite: 0.0, and the end goes back to the start. */
        {"inf", -EINVAL, 0.0, 0, -EINVAL},
        {"-inf", -EINVAL, 0.0, 0, -EINVAL},
        {"nan", -EINVAL, 0.0, 0, -EINVAL},
        {"1e400", -EINVAL, 0.0, 0, -EINVAL},
        {"-1e400", -EINVAL, 0.0, 0, -EINVAL},
        /* Underflow keeps the range error and the tiny value. */
        {"1e-400", -ERANGE, 0.0, 6, -ERANGE},
        {"1e-310", -ERANGE, 1e-310, 6, -ERANGE},
        {"1e-400x", -ERANGE, 0.0, 6, -EINVAL},
        {"", -EINVAL, 0.0, 0, -EINVAL},
        {nullptr, -EINVAL, 0.0, NO_END, -EINVAL},
    };
    check_double_cases(yova_strtod_finite, cases);
}

TEST(cutils, bad_base_stops_the_program)
{
    int ivalue;
    uint64_t uvalue;
    // A regular expression matched against the child's stderr, hence the escaped parentheses. The
    // cast in the asserted condition turns -1 into a huge number, so one comparison rejects
    // negative bases as well as those above 36.
    const char *assertion = "\\(unsigned\\) base <= 36 && base != 1";

    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. Bases
    // 1 and 37 are the nearest bad values on either side of 2 to 36.
    EXPECT_DEATH(yova_strtoi("1", nullptr, 1, &ivalue), assertion);
    EXPECT_DEATH(yova_strtoi("1", nullptr, 37, &ivalue), assertion);
    EXPECT_DEATH(yova_strtou64("1", nullptr, -1, &uvalue), assertion);
    EXPECT_DEATH(parse_uint("1", nullptr, 1, &uvalue), assertion);
    // Null text alone would return -EINVAL. Dying here shows that the base is checked before the
    // text.
    EXPECT_DEATH(parse_uint_full(nullptr, 40, &uvalue), assertion);
}

// Has no column for the value in the second mode: the checker derives it from ret_full.
struct SizeCase {
    const char *text;
    int ret;
    uint64_t value;
    int end;
    int ret_full;
};

// Same two passes as the integer checker, but the value expected from the second pass depends on
// whether that pass fails.
template <size_t N>
void check_size_cases(int (*parse)(const char *, const char **, uint64_t *),
                      const SizeCase (&cases)[N])
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const char *end = SENTINEL_END;
        uint64_t value = 0x5a;

        EXPECT_EQ(parse(c.text, &end, &value), c.ret);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(end, c.end == NO_END ? nullptr : c.text + c.end);

        /* Without an end pointer every failure stores 0. */
        value = 0x5a;
        EXPECT_EQ(parse(c.text, nullptr, &value), c.ret_full);
        // "12abc" shows the difference: 12 is stored when the caller gets an end pointer, and 0
        // when the leftover text makes the call fail.
        EXPECT_EQ(value, c.ret_full ? 0 : c.value);
    }
}

constexpr uint64_t KiB = UINT64_C(1) << 10;
constexpr uint64_t MiB = UINT64_C(1) << 20;
constexpr uint64_t GiB = UINT64_C(1) << 30;
// UINT64_C keeps the shift in 64 bits; shifting a 32-bit int by 60 would be undefined. 16 of these
// make 2^64, one more than fits, which is why the tables accept "15E" and refuse "16E".
constexpr uint64_t EiB = UINT64_C(1) << 60;

// A fraction is scaled by the suffix: 1.5G is 1073741824 + 536870912 = 1610612736. The result must
// be a size in whole bytes, so a fraction needs a unit larger than a byte. Hexadecimal takes
// neither a fraction nor a suffix, and in "0x1b" the b is a digit, which gives 27.
TEST(cutils, strtosz_results)
{
    // Several rows sit right on a limit. 0.00048828125 is 1/2048, so times 1024 it is exactly half
    // a byte. 16777216T is 2^24 * 2^40 = 2^64, just too large. The long fraction after
    // 18446744073709551615 rounds up to one and carries into 2^64. "1e5" reads as one exbibyte
    // with "5" left over, so its end is 2.
    static const SizeCase cases[] = {
        {"0", 0, 0, 1, 0},
        {"4096", 0, 4096, 4, 0},
        {"4k", 0, 4096, 2, 0},
        {"4K", 0, 4096, 2, 0},
        {"1b", 0, 1, 2, 0},
        {"2M", 0, 2 * MiB, 2, 0},
        {"3g", 0, 3 * GiB, 2, 0},
        {"1T", 0, 1024 * GiB, 2, 0},
        {"1p", 0, 1024 * 1024 * GiB, 2, 0},
        {" 1k", 0, KiB, 3, 0},
        {"1.5G", 0, 1610612736, 4, 0},
        {"1.5k", 0, 1536, 4, 0},
        {".5M", 0, MiB / 2, 3, 0},
        {"0.5E", 0, EiB / 2, 4, 0},
        {"1.k", 0, 1024, 3, 0},
        {"1.", 0, 1, 2, 0},
        /* 0.678 * 1024 = 694.272, and the remainder rounds down. */
        {"12345.678k", 0, 12345 * KiB + 694, 10, 0},
        /* Exactly half a byte rounds up; just below it does not. */
        {"0.00048828125k", 0, 1, 14, 0},
        {"0.00048828124k", 0, 0, 14, 0},
        /* A fraction that rounds to a whole unit adds one. */
        {"0.99999999999999999999k", 0, KiB, 23, 0},
        {"18446744073709551615.99999999999999999999", -ERANGE, 0, 41, -ERANGE},
        {"0x1000", 0, 4096, 6, 0},
        {"0x1b", 0, 27, 4, 0},
        {"0X10", 0, 16, 4, 0},
        {"0x", 0, 0, 1, -EINVAL},
        {"0x20M", -EINVAL, 0, 0, -EINVAL},
        {"0x20k", -EINVAL, 0, 0, -EINVAL},
        {"0x1.8", -EINVAL, 0, 0, -EINVAL},
        {"15E", 0, 17293822569102704640u, 3, 0},
        {"16E", -ERANGE, 0, 3, -ERANGE},
        {"18446744073709551615", 0, UINT64_MAX, 20, 0},
        {"18446744073709551616", -ERANGE, 0, 20, -ERANGE},
        {"16777216T", -ERANGE, 0, 9, -ERANGE},
        /* A fraction of a byte is no size. */
        {"1.5", -EINVAL, 0, 0, -EINVAL},
        {"1.5B", -EINVAL, 0, 0, -EINVAL},
        {"1.00000000000000000001", -EINVAL, 0, 0, -EINVAL},
        /* Negative sizes, also -0 and negative fractions. */
        {"-0", -ERANGE, 0, 2, -ERANGE},
        {"-5", -ERANGE, 0, 2, -ERANGE},
        /* Without an end pointer trailing text wins over the range error. */
        {"-.5k", -ERANGE, 0, 3, -EINVAL},
        {"-.0", -ERANGE, 0, 3, -ERANGE},
        /* Exponents are never parsed: e is the exa suffix. */
        {"1e5", 0, EiB, 2, -EINVAL},
        {"1.5e5", 0, EiB + EiB / 2, 4, -EINVAL},
        {"12abc", 0, 12, 2, -EINVAL},
        {"1 k", 0, 1, 1, -EINVAL},
        {"", -EINVAL, 0, 0, -EINVAL},
        {".", -EINVAL, 0, 0, -EINVAL},
        {"k", -EINVAL, 0, 0, -EINVAL},
        {"abc.5", -EINVAL, 0, 0, -EINVAL},
        {"inf", -EINVAL, 0, 0, -EINVAL},
        {"nan.", -EINVAL, 0, 0, -EINVAL},
        {nullptr, -EINVAL, 0, NO_END, -EINVAL},
    };
    check_size_cases(yova_strtosz, cases);
}

// The MiB variant changes only the unit of a number without a suffix: "0.5" is 524288 bytes, but
// "1k" stays 1024. The metric variant changes what a suffix multiplies by, 1000 instead of 1024,
// and leaves a bare number in bytes, so "1.5" is still refused.
TEST(cutils, strtosz_MiB_and_metric_results)
{
    // 17592186044416 is 2^44, and times 2^20 that is 2^64, the first result that no longer fits.
    static const SizeCase mib_cases[] = {
        {"0.5", 0, 524288, 3, 0},    {"1", 0, MiB, 1, 0},
        {"1k", 0, KiB, 2, 0},        {"1B", 0, 1, 2, 0},
        {"0x10", 0, 16 * MiB, 4, 0}, {"17592186044416", -ERANGE, 0, 14, -ERANGE},
    };
    // 18E is 18 * 10^18, just under the limit of about 18.447 * 10^18, and 19E is past it.
    static const SizeCase metric_cases[] = {
        {"1k", 0, 1000, 2, 0},
        {"1", 0, 1, 1, 0},
        {"1.5M", 0, 1500000, 4, 0},
        {"1.5k", 0, 1500, 4, 0},
        {"18E", 0, UINT64_C(18000000000000000000), 3, 0},
        {"19E", -ERANGE, 0, 3, -ERANGE},
        {"1.5", -EINVAL, 0, 0, -EINVAL},
    };
    check_size_cases(yova_strtosz_MiB, mib_cases);
    check_size_cases(yova_strtosz_metric, metric_cases);
}

// The text stands for 1e-401, while the smallest positive double is about 4.9e-324, so converting
// the fraction yields exactly 0.0. Testing that double alone could not tell it from ".0".
TEST(cutils, strtosz_underflowing_fraction_counts_as_a_fraction)
{
    /* The fraction underflows a double: it still is more than nothing. */
    std::string tiny = "0." + std::string(400, '0') + "1";
    uint64_t value = 0x5a;

    // With a suffix a fraction is allowed, and this one rounds down to 0 bytes, so the call
    // succeeds.
    EXPECT_EQ(yova_strtosz((tiny + "k").c_str(), nullptr, &value), 0);
    EXPECT_EQ(value, 0u);
    std::string one_and_tiny = tiny;
    // Replaces the leading 0, which makes the number 1 plus the same tiny fraction; the expected
    // size is then exactly one KiB.
    one_and_tiny[0] = '1';
    EXPECT_EQ(yova_strtosz((one_and_tiny + "k").c_str(), nullptr, &value), 0);
    EXPECT_EQ(value, KiB);
    // Without a suffix the unit is a byte, so the fraction must be refused although its double is
    // 0.0. The value still holds KiB from the call before, so the final check proves that 0 is
    // stored.
    EXPECT_EQ(yova_strtosz(tiny.c_str(), nullptr, &value), -EINVAL);
    EXPECT_EQ(value, 0u);
}

// The one failure result, -1, covers bad text, leftover text, negative numbers and anything above
// INT_MAX. The text "-1" therefore gives the same result as an error.
TEST(cutils, parse_fd_accepts_only_descriptor_numbers)
{
    static const struct {
        const char *text;
        int fd;
    } cases[] = {
        {"0", 0},           {"42", 42},
        {" 3", 3},          {"2147483647", INT_MAX},
        {"2147483648", -1}, {"-1", -1},
        {"", -1},           {"3x", -1},
        {"3 ", -1},         {"99999999999999999999", -1},
        {"fd", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yova_parse_fd(c.text), c.fd) << c.text;
    }
}

// The calls use maximum 5 and default 7. As 7 is above the maximum, a result of 7 can only be the
// default. Text without a number falls back silently, "2xyz" counts as 2, and only a number
// outside 0 to 5 produces a warning.
TEST(cutils, parse_debug_env_reads_the_variable)
{
    static const char *const name = "YOVA_CUTILS_TEST_DEBUG";
    static const struct {
        const char *value; /* null: unset */
        int result;
        bool warns;
    } cases[] = {
        {nullptr, 7, false}, {"3", 3, false},
        {"0", 0, false},     {"5", 5, false},
        {"2xyz", 2, false},  {"abc", 7, false},
        {"", 7, false},      {"6", 7, true},
        {"-1", 7, true},     {"99999999999999999999", 7, true},
    };
    // Built from the same format macro that the header provides, so the expected wording follows a
    // change there. g_autofree releases the string at the end of the test.
    g_autofree char *warning = g_strdup_printf(PARSE_DEBUG_ENV_RANGE_WARNING, name, 5);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            // The last argument makes setenv replace the value left by the row before.
            setenv(name, c.value, 1);
        } else {
            unsetenv(name);
        }
        // The capture has to start before the call and is ended by GetCapturedStderr before the
        // text is checked, so one row's output cannot reach the next.
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_debug_env(name, 5, 7), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.warns) {
            // A substring match leaves room for a prefix in front of "warning: ", while the
            // newline pins the end of the message.
            EXPECT_THAT(err, testing::HasSubstr(std::string("warning: ") + warning + "\n"));
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // The environment belongs to the whole process, so the last row's value would otherwise stay
    // set for later tests.
    unsetenv(name);
}

TEST(cutils, prefixes)
{
    static const char *const si[] = {"a", "f", "p", "n", "u", "m", "",
                                     "K", "M", "G", "T", "P", "E"};
    static const char *const iec[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};

    // Exponents run from -18 to 18 in steps of 3. Index 6 is exponent 0 with the empty prefix, and
    // index 12 is 18 with "E".
    for (int i = 0; i < 13; i++) {
        EXPECT_STREQ(si_prefix(-18 + 3 * i), si[i]);
    }
    // Exponents of two, in steps of 10: index 3 is 30, "Gi", and index 6 is 60, "Ei".
    for (unsigned int i = 0; i < 7; i++) {
        EXPECT_STREQ(iec_binary_prefix(10 * i), iec[i]);
    }
}

TEST(cutils, bad_prefix_exponent_stops_the_program)
{
    // The parentheses of ARRAY_SIZE are escaped because the text is used as a regular expression.
    const char *si = "exp10 % 3 == 0 && exp10 / 3 < ARRAY_SIZE\\(prefixes\\)";
    const char *iec = "exp2 % 10 == 0 && exp2 / 10 < ARRAY_SIZE\\(prefixes\\)";

    // Not a multiple of 3, so it breaks the first half of the condition. The next two calls use
    // multiples of 3, one step past either end of the table.
    EXPECT_DEATH(si_prefix(1), si);
    EXPECT_DEATH(si_prefix(21), si);
    EXPECT_DEATH(si_prefix(-21), si);
    EXPECT_DEATH(si_prefix(INT_MIN), si);
    EXPECT_DEATH(iec_binary_prefix(5), iec);
    // One step past 60, the last binary exponent with a prefix; the call before it fails for not
    // being a multiple of 10.
    EXPECT_DEATH(iec_binary_prefix(70), iec);
}

// The unit already changes at 1000, not at 1024: 1000 / 1024 = 0.9766 prints as "0.977 KiB". This
// keeps four-digit numbers out of the output. UINT64_MAX is rounded to three digits and so appears
// as 16 EiB.
TEST(cutils, size_to_str_output)
{
    static const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},           {1, "1 B"},
        {999, "999 B"},       {1000, "0.977 KiB"},
        {1023, "0.999 KiB"},  {1024, "1 KiB"},
        {1536, "1.5 KiB"},    {1048576, "1 MiB"},
        {10 * GiB, "10 GiB"}, {UINT64_C(1) << 50, "1 PiB"},
        {EiB, "1 EiB"},       {UINT64_MAX, "16 EiB"},
    };
    for (const auto &c : cases) {
        // The caller owns the returned string, so each pass of the loop frees its own.
        g_autofree char *text = size_to_str(c.bytes);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

// Steps are powers of 1000 and three significant digits are kept: 1234567 Hz becomes 1.23 MHz.
TEST(cutils, freq_to_str_output)
{
    static const struct {
        uint64_t hz;
        const char *text;
    } cases[] = {
        {0, "0 Hz"},           {999, "999 Hz"},         {1000, "1 KHz"},
        {1234567, "1.23 MHz"}, {1500000000, "1.5 GHz"}, {UINT64_MAX, "18.4 EHz"},
    };
    for (const auto &c : cases) {
        g_autofree char *text = freq_to_str(c.hz);
        EXPECT_STREQ(text, c.text) << c.hz;
    }
}

// Seven bits go into each byte, lowest first, and the top bit says that another byte follows. 300
// is 2 * 128 + 44, so the first byte is 0x2c | 0x80 = 0xac and the second is 0x02. Two bytes hold
// 14 bits, which makes 0x3fff the largest value.
TEST(cutils, uleb128_small_encoding)
{
    static const struct {
        uint32_t n;
        int len;
        uint8_t bytes[2];
    } cases[] = {
        {0, 1, {0x00}},         {0x7f, 1, {0x7f}},         {0x80, 2, {0x80, 0x01}},
        {300, 2, {0xac, 0x02}}, {0x3fff, 2, {0xff, 0x7f}},
    };
    for (const auto &c : cases) {
        // The filler shows that a one-byte encoding leaves the second byte untouched.
        uint8_t out[2] = {0xee, 0xee};
        uint32_t n = 0;

        // ASSERT, because the byte checks below make sense only if the length is right.
        ASSERT_EQ(uleb128_encode_small(out, c.n), c.len) << c.n;
        EXPECT_EQ(out[0], c.bytes[0]) << c.n;
        if (c.len == 2) {
            EXPECT_EQ(out[1], c.bytes[1]) << c.n;
        } else {
            EXPECT_EQ(out[1], 0xee) << c.n;
        }
        EXPECT_EQ(uleb128_decode_small(out, &n), c.len);
        EXPECT_EQ(n, c.n);
    }

    // Round trip over the whole valid range, 16384 values. ASSERT stops at the first mismatch
    // instead of reporting thousands.
    for (uint32_t i = 0; i <= 0x3fff; i++) {
        uint8_t out[2];
        uint32_t n;
        int len = uleb128_encode_small(out, i);

        ASSERT_EQ(uleb128_decode_small(out, &n), len);
        ASSERT_EQ(n, i);
    }
}

TEST(cutils, uleb128_decode_rejects_a_third_byte)
{
    // Both bytes have the top bit set, which announces a third byte that the two-byte format does
    // not have.
    static const uint8_t two_continuations[] = {0x80, 0x80};
    static const uint8_t partial[] = {0x85, 0x81};
    // Starts at a value neither call may leave behind, which shows that n is written even when
    // decoding fails.
    uint32_t n = 99;

    EXPECT_EQ(uleb128_decode_small(two_continuations, &n), -1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(uleb128_decode_small(partial, &n), -1);
    // Only the first byte's seven bits arrive: 0x85 & 0x7f = 5. Had the second byte been added, n
    // would be 5 + 128 = 133.
    EXPECT_EQ(n, 5u);
}

TEST(cutils, uleb128_encode_too_large_stops_the_program)
{
    uint8_t out[2];

    // The first value that needs a 15th bit. The assertion stops the encoder instead of letting it
    // cut the number short.
    EXPECT_DEATH(uleb128_encode_small(out, 0x4000), "n <= 0x3fff");
}

} // namespace

} // namespace cutils_test
