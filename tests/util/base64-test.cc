/*
 * Base64 decoding: whole strings, explicit lengths and line-wrapped text, each kind of
 * rejected input with the message it reports, and text wrapped by coreutils' base64 as
 * an independent encoder.
 */
#include "util/base64.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "util/base64-messages.h"

namespace base64_test {

namespace {

// Holds either the decoded bytes or the error text, depending on ok; the other string stays empty.
struct Decoded {
    std::string data;
    std::string error;
    bool ok;
};

Decoded decode(const char *input, size_t len)
{
    Error *err = nullptr;
    // An arbitrary non-zero start value, so the failure branch can tell that the decoder set the
    // length to 0 itself.
    size_t out_len = 12345;
    g_autofree uint8_t *out = ybase64_decode(input, len, &out_len, &err);
    Decoded d{};
    // Success is a non-null result, not a non-zero length, so input that decodes to no bytes must
    // still return a buffer.
    d.ok = out != nullptr;
    if (out) {
        EXPECT_EQ(err, nullptr);
        // Copies by length because decoded data may contain NUL bytes, and has to happen before
        // g_autofree releases the buffer.
        d.data.assign((const char *)out, out_len);
    } else {
        EXPECT_EQ(out_len, 0u);
        EXPECT_NE(err, nullptr);
        d.error = take_error(err);
    }
    return d;
}

TEST(Base64, decodes_whole_string_or_explicit_length)
{
    // A length of -1 means the input runs to its terminating NUL.
    Decoded d = decode("aGVsbG8gd29ybGQ=", (size_t)-1);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.data, "hello world");

    /* Line feeds inside the data are allowed. */
    const char wrapped[] = "aGVs\nbG8g\nd29y\nbGQ=\n";
    d = decode(wrapped, strlen(wrapped));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.data, "hello world");

    d = decode("", 0);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.data, "");
}

TEST(Base64, rejects_each_kind_of_bad_input)
{
    struct Case {
        const char *input;
        size_t len;
        const char *message;
    };
    // Nine characters with a NUL at index 4; sizeof counts the literal's own terminator too, hence
    // the - 1 in the table.
    static const char embedded[] = "aGVs\0bG8=";
    // With an explicit length the byte just after the data must be NUL; in the first case index 8
    // holds 'x'. A carriage return is refused although a line feed is accepted, and so are the
    // URL-style '-' and '_'.
    const Case cases[] = {
        {"aGVsbG8=xyz", 8, YBASE64_MSG_NOT_TERMINATED},
        {embedded, sizeof(embedded) - 1, YBASE64_MSG_EMBEDDED_NUL},
        {"aGVs bG8=", (size_t)-1, YBASE64_MSG_INVALID_CHARS},
        {"aGVs bG8=", 9, YBASE64_MSG_INVALID_CHARS},
        {"aGVsbG8=\r\n", (size_t)-1, YBASE64_MSG_INVALID_CHARS},
        {"aGVs-bG8_", (size_t)-1, YBASE64_MSG_INVALID_CHARS},
        {"aGVsbG8\xc3\xa9", (size_t)-1, YBASE64_MSG_INVALID_CHARS},
    };
    for (const Case &c : cases) {
        Decoded d = decode(c.input, c.len);
        EXPECT_FALSE(d.ok) << c.input;
        EXPECT_EQ(d.error, c.message) << c.input;
    }
}

TEST(Base64, messages_read_as_reported)
{
    EXPECT_STREQ(YBASE64_MSG_NOT_TERMINATED, "Base64 data is not NUL terminated");
    EXPECT_STREQ(YBASE64_MSG_EMBEDDED_NUL, "Base64 data contains embedded NUL characters");
    EXPECT_STREQ(YBASE64_MSG_INVALID_CHARS, "Base64 data contains invalid characters");
}

/* Text wrapped by coreutils' base64 encoder decodes back to the original bytes. */
TEST(Base64, decodes_coreutils_output)
{
    REQUIRE_PEER("base64");
    // The fixed seed gives the same bytes on each run.
    g_autoptr(GRand) rand = g_rand_new_with_seed(9);
    std::vector<uint8_t> data(1000);
    for (uint8_t &b : data) {
        b = (uint8_t)g_rand_int(rand);
    }

    std::string text =
        peer_output({"base64", "-w", "76"}, {.input = std::string(data.begin(), data.end())});
    // Guards the test's purpose: 1000 bytes encode to 1336 characters, so lines of 76 must contain
    // breaks.
    ASSERT_NE(text.find('\n'), std::string::npos);

    Decoded d = decode(text.c_str(), text.size());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.data, std::string(data.begin(), data.end()));
}

} // namespace

} // namespace base64_test
