/*
 * The crypto schema module where its content matters beyond the generated
 * shapes: which union branches carry members, what an absent optional
 * member reads and writes as, the 32-bit key serial, and enumeration
 * values that are on-disk vocabulary.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/schema-json.h"
#include "yapi/yapi-visit-crypto.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/ydict.h"

namespace schema_crypto_test {

namespace {

// Runs crypto schema structs through their visitor functions in both directions. read_json fills a
// new struct from JSON text, write_value turns a struct into an object for comparison, and
// read_error gives the message of a read that must fail. Structs are heap allocated, by g_new0 or
// by the read, and go back through the yapi_free_ function of their own type once the checks on
// them are done.
TEST(CryptoSchema, block_info_of_qcow_writes_only_its_format)
{
    YCryptoBlockInfo *info = g_new0(YCryptoBlockInfo, 1);
    info->format = YCRYPTO_BLOCK_FORMAT_QCOW;

    EXPECT_TRUE(
        same_json(write_value(visit_type_YCryptoBlockInfo, info), "{'format': 'qcow'}"));
    yapi_free_YCryptoBlockInfo(info);
}

TEST(CryptoSchema, qcow_branches_without_members_take_nothing_more)
{
    YCryptoBlockAmendOptions *amend =
        read_json(visit_type_YCryptoBlockAmendOptions, "{'format': 'qcow'}", &error_abort);
    ASSERT_NE(amend, nullptr);
    EXPECT_EQ(amend->format, YCRYPTO_BLOCK_FORMAT_QCOW);
    yapi_free_YCryptoBlockAmendOptions(amend);

    // The qcow branch adds no members, so 'state' is left over after 'format' has been read, and a
    // leftover member is an error.
    EXPECT_EQ(read_error(visit_type_YCryptoBlockAmendOptions,
                         "{'format': 'qcow', 'state': 'active'}"),
              "Parameter 'state' is unexpected");
}

TEST(CryptoSchema, open_options_key_secret_is_optional_in_both_formats)
{
    // A null secret in a row means that the JSON omits the member. The struct has no presence flag
    // for it: the pointer itself tells.
    struct Case {
        const char *json;
        YCryptoBlockFormat format;
        const char *secret;
    } cases[] = {
        {"{'format': 'qcow'}", YCRYPTO_BLOCK_FORMAT_QCOW, nullptr},
        {"{'format': 'qcow', 'key-secret': 'sec0'}", YCRYPTO_BLOCK_FORMAT_QCOW, "sec0"},
        {"{'format': 'luks'}", YCRYPTO_BLOCK_FORMAT_LUKS, nullptr},
        {"{'format': 'luks', 'key-secret': 'sec1'}", YCRYPTO_BLOCK_FORMAT_LUKS, "sec1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        YCryptoBlockOpenOptions *opts =
            read_json(visit_type_YCryptoBlockOpenOptions, c.json, &error_abort);
        ASSERT_NE(opts, nullptr);
        EXPECT_EQ(opts->format, c.format);
        /* Both branches hold the one member at the same place. */
        const char *secret = c.format == YCRYPTO_BLOCK_FORMAT_QCOW ? opts->u.qcow.key_secret
                                                                   : opts->u.luks.key_secret;
        // An absent secret has to read as null, not as an empty string.
        if (c.secret) {
            EXPECT_STREQ(secret, c.secret);
        } else {
            EXPECT_EQ(secret, nullptr);
        }
        yapi_free_YCryptoBlockOpenOptions(opts);
    }
}

// Puts one slot in front of next, which becomes part of the new list. An inactive slot keeps the
// clear presence flags that g_new0 gave it, so its iters and stripes are not written.
YCryptoBlockInfoLUKSSlotList *slot_node(bool active, int64_t offset,
                                        YCryptoBlockInfoLUKSSlotList *next)
{
    YCryptoBlockInfoLUKSSlotList *node = g_new0(YCryptoBlockInfoLUKSSlotList, 1);
    node->value = g_new0(YCryptoBlockInfoLUKSSlot, 1);
    node->value->active = active;
    node->value->key_offset = offset;
    if (active) {
        // Optional numbers need a flag beside them, because zero would be a valid value and cannot
        // stand for absent.
        node->value->has_iters = true;
        node->value->iters = 2000;
        node->value->has_stripes = true;
        node->value->stripes = 4000;
    }
    node->next = next;
    return node;
}

TEST(CryptoSchema, luks_info_writes_flagged_members_and_slots_in_order)
{
    YCryptoBlockInfoLUKS *info = g_new0(YCryptoBlockInfoLUKS, 1);
    info->cipher_alg = YCRYPTO_CIPHER_ALGO_AES_256;
    info->cipher_mode = YCRYPTO_CIPHER_MODE_XTS;
    info->ivgen_alg = YCRYPTO_IV_GEN_ALGO_PLAIN64;
    info->ivgen_hash_alg = YCRYPTO_HASH_ALGO_SHA256; /* flag clear: not written */
    info->hash_alg = YCRYPTO_HASH_ALGO_SHA1;
    info->payload_offset = 2097152;
    info->master_key_iters = 1000;
    info->uuid = g_strdup("6d0f3a62-5b17-4b0a-8e7b-c1c4d5d34a1e");
    // The inner call makes the tail first, so the list runs from the slot at 4096 to the one at
    // 262144, and the written array must keep that order.
    info->slots = slot_node(true, 4096, slot_node(false, 262144, nullptr));

    // 'detached-header' is expected although nothing above sets it: a required member is written
    // even while it is false.
    EXPECT_TRUE(same_json(
        write_value(visit_type_YCryptoBlockInfoLUKS, info),
        "{'cipher-alg': 'aes-256', 'cipher-mode': 'xts', 'ivgen-alg': 'plain64',"
        " 'hash-alg': 'sha1', 'detached-header': false, 'payload-offset': 2097152,"
        " 'master-key-iters': 1000, 'uuid': '6d0f3a62-5b17-4b0a-8e7b-c1c4d5d34a1e',"
        " 'slots': [{'active': true, 'iters': 2000, 'stripes': 4000, 'key-offset': 4096},"
        "           {'active': false, 'key-offset': 262144}]}"));

    // The SHA-256 value stored earlier shows up now without being assigned again.
    info->has_ivgen_hash_alg = true;
    info->ivgen_alg = YCRYPTO_IV_GEN_ALGO_ESSIV;
    // The string from ydict_get_str belongs to the written object, so out has to hold that object
    // until the comparison is done.
    YRef<YObject> out(write_value(visit_type_YCryptoBlockInfoLUKS, info));
    EXPECT_STREQ(ydict_get_str(yobject_to<YDict>(out.get()), "ivgen-hash-alg"), "sha256");
    yapi_free_YCryptoBlockInfoLUKS(info);
}

TEST(CryptoSchema, keyring_serial_is_a_signed_32_bit_number)
{
    SecretKeyringProperties *props =
        read_json(visit_type_SecretKeyringProperties, "{'serial': -2147483648}", &error_abort);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->serial, INT32_MIN);
    yapi_free_SecretKeyringProperties(props);

    // 2147483648 is INT32_MAX + 1, the first value out of range. A 64-bit or unsigned member would
    // accept it.
    EXPECT_EQ(read_error(visit_type_SecretKeyringProperties, "{'serial': 2147483648}"),
              "Parameter 'serial' expects int32_t");
}

TEST(CryptoSchema, anonymous_credentials_take_exactly_the_common_members)
{
    TlsCredsAnonProperties *props = read_json(
        visit_type_TlsCredsAnonProperties,
        "{'verify-peer': true, 'dir': '/d', 'endpoint': 'server', 'priority': 'NORMAL'}",
        &error_abort);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->endpoint, YCRYPTO_TLS_CREDS_ENDPOINT_SERVER);
    EXPECT_STREQ(props->priority, "NORMAL");
    yapi_free_TlsCredsAnonProperties(props);

    // None of the common members is given here, yet the complaint is about 'username' alone, so
    // leaving them out is no error.
    EXPECT_EQ(read_error(visit_type_TlsCredsAnonProperties, "{'username': 'u'}"),
              "Parameter 'username' is unexpected");
}

TEST(CryptoSchema, algorithm_names_read_as_their_positions)
{
    YCryptoBlockCreateOptions *opts =
        read_json(visit_type_YCryptoBlockCreateOptions,
                  "{'format': 'luks', 'cipher-alg': 'sm4', 'hash-alg': 'sm3', 'iter-time': 10}",
                  &error_abort);
    ASSERT_NE(opts, nullptr);
    // Refers into opts, so it must not be used once opts is freed.
    const YCryptoBlockCreateOptionsLUKS &luks = opts->u.luks;
    EXPECT_TRUE(luks.has_cipher_alg);
    // Compared with plain numbers on purpose: an enumerator would move along with its name if an
    // entry were inserted before it, and the check would still pass.
    EXPECT_EQ(luks.cipher_alg, 12);
    EXPECT_EQ(luks.hash_alg, 7);
    EXPECT_FALSE(luks.has_cipher_mode);
    EXPECT_EQ(luks.iter_time, 10);
    yapi_free_YCryptoBlockCreateOptions(opts);

    // 'aes-128' has position 0, the same as zeroed memory, so only has_cipher_alg can tell this
    // value from an absent member.
    opts = read_json(visit_type_YCryptoBlockCreateOptions,
                     "{'format': 'luks', 'cipher-alg': 'aes-128'}", &error_abort);
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(opts->u.luks.cipher_alg, 0);
    yapi_free_YCryptoBlockCreateOptions(opts);
    // Freeing a null pointer has to be accepted.
    yapi_free_YCryptoBlockCreateOptions(nullptr);

    // Names match by exact case, so the upper-case spelling is refused.
    EXPECT_EQ(read_error(visit_type_YCryptoBlockCreateOptions,
                         "{'format': 'luks', 'cipher-alg': 'AES-128'}"),
              "Parameter 'cipher-alg' does not accept value 'AES-128'");
}

} // namespace

} // namespace schema_crypto_test
