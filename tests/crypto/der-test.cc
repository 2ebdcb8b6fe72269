/*
 * DER reading and writing: the decoders' tag and length checks (a failed
 * decode leaves the cursor where it was), the encoder's length octets, and
 * nested encoder output read back by openssl asn1parse.
 */
#include "crypto/der.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "crypto/der-messages.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"

namespace der_test {

namespace {

// One row of the decode table. A row that should fail but has an empty error expects the
// long-length message, which the test loop formats itself.
struct DecodeCase {
    const char *what;
    std::string input; /* hex */
    int tag;           /* YCRYPTO_DER_TAG_* */
    // Content length in octets without the header, or -1 for a refusal. For "3003020105" it is 3,
    // the octets after 30 03.
    int result;
    std::string error;
};

// Picks the decoder by tag so that one table can drive them all. The tags without a case of their
// own go to the context-tag decoder.
int decode(int tag, const uint8_t **p, size_t *n, YCryptoDerDecodeCb cb, void *opaque,
           Error **errp)
{
    switch (tag) {
    case YCRYPTO_DER_TAG_INT:
        return ycrypto_der_decode_int(p, n, cb, opaque, errp);
    case YCRYPTO_DER_TAG_SEQ:
        return ycrypto_der_decode_seq(p, n, cb, opaque, errp);
    case YCRYPTO_DER_TAG_OCT_STR:
        return ycrypto_der_decode_octet_str(p, n, cb, opaque, errp);
    case YCRYPTO_DER_TAG_BIT_STR:
        return ycrypto_der_decode_bit_str(p, n, cb, opaque, errp);
    case YCRYPTO_DER_TAG_OID:
        return ycrypto_der_decode_oid(p, n, cb, opaque, errp);
    default:
        // Only the low five bits, the tag number, are passed. The row with YCRYPTO_DER_TAG_CTX | 1
        // passes 1 and matches the identifier octet a1.
        return ycrypto_der_decode_ctx_tag(p, n, tag & 0x1F, cb, opaque, errp);
    }
}

// Messages that take one number are given 0 as b, since printf ignores surplus arguments. The
// returned string is built before g_autofree releases s.
std::string fmt(const char *f, unsigned a, unsigned b)
{
    g_autofree char *s = g_strdup_printf(f, a, b);
    return s;
}

TEST(DerDecode, table_of_items_and_failures)
{
    // The first octet is the tag, then come the length octets. In "02810105", 81 announces one
    // length octet, 01, so the content is 05. In the failing rows, 89 announces nine length
    // octets, 82 01 has only one of the two it promises, and 48 and 2 are the SEQUENCE tag wanted
    // and the INTEGER tag found.
    const DecodeCase cases[] = {
        {"int", "020105", YCRYPTO_DER_TAG_INT, 1, ""},
        {"seq of int", "3003020105", YCRYPTO_DER_TAG_SEQ, 3, ""},
        {"octet string", "0402aabb", YCRYPTO_DER_TAG_OCT_STR, 2, ""},
        {"bit string", "03020001", YCRYPTO_DER_TAG_BIT_STR, 2, ""},
        {"oid", "06032a8648", YCRYPTO_DER_TAG_OID, 3, ""},
        {"context tag 1", "a1020500", YCRYPTO_DER_TAG_CTX | 1, 2, ""},
        {"long form", "02810105", YCRYPTO_DER_TAG_INT, 1, ""},
        {"int as seq", "020105", YCRYPTO_DER_TAG_SEQ, -1,
         fmt(YCRYPTO_DER_MSG_UNEXPECTED_TAG, 48, 2)},
        {"empty", "", YCRYPTO_DER_TAG_INT, -1, YCRYPTO_DER_MSG_NEED_MORE},
        {"no length", "02", YCRYPTO_DER_TAG_INT, -1, YCRYPTO_DER_MSG_NEED_MORE},
        {"indefinite", "0280050000", YCRYPTO_DER_TAG_INT, -1, YCRYPTO_DER_MSG_INDEFINITE},
        {"nine length octets", "0289010000000000000000", YCRYPTO_DER_TAG_INT, -1,
         fmt(YCRYPTO_DER_MSG_BYTE_COUNT, 9, 0)},
        {"short form past end", "020305", YCRYPTO_DER_TAG_INT, -1,
         fmt(YCRYPTO_DER_MSG_SHORT_LENGTH, 3, 0)},
        {"length octets past end", "028201", YCRYPTO_DER_TAG_INT, -1,
         fmt(YCRYPTO_DER_MSG_SHORT_LENGTH, 2, 0)},
        {"long form past end",
         "02820100"
         "05",
         YCRYPTO_DER_TAG_INT, -1, ""},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in = unhex(c.input);
        const uint8_t *p = in.data();
        size_t n = in.size();
        Error *err = NULL;
        // With a NULL callback only the tag and length handling is exercised, and the return value
        // is still the content length.
        int r = decode(c.tag, &p, &n, NULL, NULL, &err);
        EXPECT_EQ(r, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(take_error(err), TEST_NO_ERROR);
            // Each accepted input holds exactly one item, so the cursor must end at the end of the
            // buffer.
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(p, in.data() + in.size());
        } else {
            std::string msg = take_error(err);
            if (!c.error.empty()) {
                EXPECT_EQ(msg, c.error);
            } else {
                // Length octets 01 00 give 256 while one content octet follows. This message is
                // formatted with a size_t, which the unsigned parameters of fmt cannot carry.
                g_autofree char *want =
                    g_strdup_printf(YCRYPTO_DER_MSG_LONG_LENGTH, (size_t)256);
                EXPECT_EQ(msg, want);
            }
            EXPECT_EQ(p, in.data());
            EXPECT_EQ(n, in.size());
        }
    }
}

// Stores the content as hex in the std::string that opaque must point to. Returning 0 lets the
// decode go on.
int take_value(void *opaque, const uint8_t *value, size_t vlen, Error **)
{
    *(std::string *)opaque = hex(value, vlen);
    return 0;
}

// Fails with its own error, which must reach the decoder's caller unchanged.
int refuse(void *, const uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "refused");
    return -1;
}

TEST(DerDecode, callback_sees_content_and_can_refuse)
{
    Bytes in = unhex("020105");
    const uint8_t *p = in.data();
    size_t n = in.size();
    std::string seen;
    // The result is 1, the content length, and not the 0 that the callback returned.
    ASSERT_EQ(ycrypto_der_decode_int(&p, &n, take_value, &seen, &error_abort), 1);
    EXPECT_EQ(seen, "05");

    // The successful decode has moved the cursor past the item, so it is set back before the
    // second run.
    p = in.data();
    n = in.size();
    Error *err = NULL;
    EXPECT_EQ(ycrypto_der_decode_int(&p, &n, refuse, NULL, &err), -1);
    EXPECT_EQ(take_error(err), "refused");
    EXPECT_EQ(p, in.data());
    EXPECT_EQ(n, in.size());
}

// Finishes an encoding and returns it as hex. The length has to be asked for first, because the
// flush also frees the context; callers must not use ctx afterwards.
std::string flush(YCryptoDerEncodeContext *ctx)
{
    Bytes out(ycrypto_der_encode_ctx_buffer_len(ctx));
    ycrypto_der_encode_ctx_flush_and_free(ctx, out.data());
    return hex(out);
}

TEST(DerEncode, sequence_of_int_and_null)
{
    static const uint8_t zero = 0;
    YCryptoDerEncodeContext *ctx = ycrypto_der_encode_ctx_new();
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_int(ctx, &zero, 1);
    ycrypto_der_encode_null(ctx);
    ycrypto_der_encode_seq_end(ctx);
    // Two header octets, three for the INTEGER 02 01 00 and two for the NULL 05 00. The outer
    // header is already counted before the flush.
    EXPECT_EQ(ycrypto_der_encode_ctx_buffer_len(ctx), 7u);
    EXPECT_EQ(flush(ctx), "30050201000500");
}

TEST(DerEncode, length_octets_by_size)
{
    // Lengths up to 127 fit in one octet. From 128 on, a leading octet 0x80 plus a count comes
    // first: 300 is 0x012c, hence 82 01 2c, and 70000 is 0x011170, hence 83 01 11 70. The sizes
    // sit on both sides of the steps at 128 and 256.
    const struct {
        size_t len;
        const char *head;
    } cases[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},   {200, "0481c8"},
                 {255, "0481ff"}, {256, "04820100"}, {300, "0482012c"}, {70000, "0483011170"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes content(c.len, 0x5a);
        YCryptoDerEncodeContext *ctx = ycrypto_der_encode_ctx_new();
        ycrypto_der_encode_octet_str(ctx, content.data(), content.size());
        std::string out = flush(ctx);
        EXPECT_EQ(out.substr(0, strlen(c.head)), c.head);
        // Two hex digits make one octet. For 300 the header is 4 octets, so the output has 304.
        EXPECT_EQ(out.size() / 2, strlen(c.head) / 2 + c.len);
    }
}

TEST(DerEncode, nested_output_reads_back_in_openssl)
{
    REQUIRE_PEER("openssl");
    static const uint8_t one = 1;
    // Content octets only; the encoder adds the tag and length, 06 09. openssl prints this
    // identifier as rsaEncryption.
    static const uint8_t oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    // 300 octets need the long length form, both for this string and for the sequence around it.
    Bytes big(300, 0x11);
    YCryptoDerEncodeContext *ctx = ycrypto_der_encode_ctx_new();
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_int(ctx, &one, 1);
    // Each begin needs its matching end, innermost first. The inner content is 11 octets of OID
    // and 2 of NULL, 13 in all; the outer is 3 + 15 + 304 = 322. openssl must report the same
    // numbers.
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_oid(ctx, oid, sizeof(oid));
    ycrypto_der_encode_null(ctx);
    ycrypto_der_encode_seq_end(ctx);
    ycrypto_der_encode_octet_str(ctx, big.data(), big.size());
    ycrypto_der_encode_seq_end(ctx);
    Bytes out(ycrypto_der_encode_ctx_buffer_len(ctx));
    ycrypto_der_encode_ctx_flush_and_free(ctx, out.data());

    TempDir dir;
    // The size is passed explicitly because the encoding contains zero octets, such as the one in
    // NULL, and is not a C string.
    ASSERT_TRUE(g_file_set_contents(dir.path("n.der").c_str(), (const char *)out.data(),
                                    out.size(), NULL));
    PeerResult r =
        run_peer({"openssl", "asn1parse", "-inform", "DER", "-in", dir.path("n.der")});
    ASSERT_TRUE(r.ok()) << r;
    /* depth, header length, content length and kind of each item, in order */
    const char *want[] = {"d=0  hl=4 l= 322 cons: SEQUENCE",
                          "d=1  hl=2 l=   1 prim: INTEGER",
                          "d=1  hl=2 l=  13 cons: SEQUENCE",
                          "d=2  hl=2 l=   9 prim: OBJECT            :rsaEncryption",
                          "d=2  hl=2 l=   0 prim: NULL",
                          "d=1  hl=4 l= 300 prim: OCTET STRING"};
    // Each search starts at the previous match, so the items must appear in the order of the list.
    // Starting at the match and not after it is enough, as no two strings are equal.
    size_t pos = 0;
    for (const char *w : want) {
        size_t at = r.out.find(w, pos);
        ASSERT_NE(at, std::string::npos) << w << "\n" << r.out;
        pos = at;
    }
}

} // namespace

} // namespace der_test
