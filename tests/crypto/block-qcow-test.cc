/*
 * Legacy qcow encryption: payload sectors against the openssl peer's
 * AES-128-CBC with the sector's IV, the key taken from the password (cut
 * at 16 bytes, zero-padded), opening without I/O, the key-secret and secret
 * failures, and what the front end refuses for this format.
 */
#include "crypto/block-qcow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/block-messages.h"
#include "crypto/secret.h"
#include "tests/support/crypto-block-driver.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"
#include "tests/support/yom.h"
#include "yom/user-creatable.h"

namespace block_qcow_test {

namespace {

// Checks the legacy qcow encryption driver through the public block functions, on in-memory
// buffers. A test stores a password as a secret, hands the secret's id to open() or create(), and
// then either looks at the fields of the block or compares what encrypt() returns with a peer or
// with another block. Offsets are in bytes, and the sector number behind an IV is the offset
// divided by 512. Steps that have to succeed are mostly given error_abort; expected failures
// collect an Error and compare its text.
class QCowCryptoTest : public ::testing::Test {
protected:
    void SetUp() override { yom_test_init(); }

    /* A "secret" holding password as base64, so any bytes can be given. */
    const char *password(const std::string &id, const std::string &password)
    {
        return secrets_.add(id, password);
    }

    static CryptoBlockPtr open(const char *keysecret, const char *prefix, unsigned int flags,
                               Error **errp)
    {
        YCryptoBlockOpenOptions opts = {};
        opts.format = YCRYPTO_BLOCK_FORMAT_QCOW;
        opts.u.qcow.key_secret = const_cast<char *>(keysecret);
        return CryptoBlockPtr(ycrypto_block_open(&opts, prefix, nullptr, nullptr, flags, errp));
    }

    static CryptoBlockPtr create(const char *keysecret, const char *prefix, Error **errp)
    {
        YCryptoBlockCreateOptions opts = {};
        opts.format = YCRYPTO_BLOCK_FORMAT_QCOW;
        opts.u.qcow.key_secret = const_cast<char *>(keysecret);
        return CryptoBlockPtr(
            ycrypto_block_create(&opts, prefix, no_init, no_write, nullptr, 0, errp));
    }

    /* The scheme has no header: neither callback may ever run. */
    static int no_init(YCryptoBlock *, size_t, void *, Error **)
    {
        ADD_FAILURE() << "header space reserved";
        return -1;
    }
    static int no_write(YCryptoBlock *, size_t, const uint8_t *, size_t, void *, Error **)
    {
        ADD_FAILURE() << "header written";
        return -1;
    }

    // Encrypts a copy in place and returns it, so the caller keeps its plain text for comparison.
    // Both offset and size must be multiples of 512. EXPECT is used because ASSERT can only return
    // from a void function.
    static Bytes encrypt(YCryptoBlock *block, uint64_t offset, const Bytes &plain)
    {
        Bytes buf = plain;
        EXPECT_EQ(ycrypto_block_encrypt(block, offset, buf.data(), buf.size(), &error_abort),
                  0);
        return buf;
    }

    TestSecrets secrets_;
};

using QCowCryptoDeathTest = QCowCryptoTest;

/* The 16-byte IV of a sector: its number, 64-bit little-endian, then zeroes. */
std::string sector_iv(uint64_t sector)
{
    Bytes iv(16, 0);
    for (int i = 0; i < 8; i++) {
        // Byte i takes bits 8*i to 8*i+7. Sector 77 (0x4d) gives 4d and fifteen zero bytes; sector
        // 2^32 + 1 gives 01 in bytes 0 and 4.
        iv[i] = (uint8_t)(sector >> (8 * i));
    }
    return hex(iv);
}

TEST_F(QCowCryptoTest, payload_sectors_match_openssl_aes_128_cbc)
{
    REQUIRE_PEER("openssl");
    CryptoBlockPtr block = open(password("pw", "abc"), "", 0, &error_abort);
    /* "abc" and thirteen zero bytes. */
    const std::string key = "61626300000000000000000000000000";

    // The last number needs more than 32 bits: an IV cut to 32 bits would equal that of sector 1.
    // Its byte offset is 2^41 + 512.
    for (uint64_t sector : {1ull, 77ull, (1ull << 32) + 1}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        Bytes plain = random_bytes(512);
        if (sector == 1) {
            EXPECT_EQ(sector_iv(sector), "01000000000000000000000000000000");
        }
        // Without -nopad openssl would append a padding block and return 528 bytes for 512.
        PeerResult r = run_peer(
            {"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key, "-iv", sector_iv(sector)},
            {.input = std::string(plain.begin(), plain.end())});
        ASSERT_TRUE(r.ok()) << r;
        Bytes cipher = encrypt(block.get(), sector * 512, plain);
        EXPECT_EQ(hex(cipher), hex((const uint8_t *)r.out.data(), r.out.size()));

        Bytes back = cipher;
        ASSERT_EQ(ycrypto_block_decrypt(block.get(), sector * 512, back.data(), back.size(),
                                        &error_abort),
                  0);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(QCowCryptoTest, sectors_of_one_request_each_get_their_own_iv)
{
    CryptoBlockPtr block = open(password("pw", "a password"), "", 0, &error_abort);
    Bytes plain = random_bytes(512);
    Bytes three = plain;
    three.insert(three.end(), plain.begin(), plain.end());
    three.insert(three.end(), plain.begin(), plain.end());

    Bytes together = encrypt(block.get(), 10 * 512, three);
    // The three plain sectors are equal, so only the IV can make their cipher texts differ. Sector
    // 10 + i alone must match bytes i * 512 to (i + 1) * 512 of the joint request; a chain or IV
    // carried over from the sector before would break this from i = 1 on.
    for (int i = 0; i < 3; i++) {
        Bytes alone = encrypt(block.get(), (10 + i) * 512, plain);
        EXPECT_EQ(Bytes(together.begin() + i * 512, together.begin() + (i + 1) * 512), alone);
    }
}

TEST_F(QCowCryptoTest, key_is_the_first_16_bytes_of_the_password)
{
    Bytes plain = random_bytes(1024);
    // Each call needs a fresh id. Plain text and offset (sector 8) stay the same, so equal output
    // means equal key.
    auto cipher_text = [&](const std::string &id, const std::string &pw) {
        CryptoBlockPtr block = open(password(id, pw), "", 0, &error_abort);
        return encrypt(block.get(), 4096, plain);
    };
    Bytes first = cipher_text("pw20a", "0123456789abcdefWXYZ");
    EXPECT_EQ(cipher_text("pw20b", "0123456789abcdef!!!!"), first);
    EXPECT_EQ(cipher_text("pw16", "0123456789abcdef"), first);
    EXPECT_NE(cipher_text("pw15", "0123456789abcde"), first);

    /* Short passwords are padded with zero bytes, not with anything else. */
    Bytes padded = cipher_text("pw3", "abc");
    // Padding with spaces would turn "abc" and "abc " into the same key and make these two equal.
    EXPECT_NE(cipher_text("pw4", std::string("abc ", 4)), padded);
}

TEST_F(QCowCryptoTest, sets_up_aes_128_cbc_with_plain64_over_512_byte_sectors)
{
    CryptoBlockPtr block = create(password("pw", "secret"), "", &error_abort);
    EXPECT_EQ(block->alg, YCRYPTO_CIPHER_ALGO_AES_128);
    EXPECT_EQ(block->mode, YCRYPTO_CIPHER_MODE_CBC);
    EXPECT_EQ(block->niv, 16u);
    EXPECT_EQ(block->opaque, nullptr);
    EXPECT_EQ(ycrypto_ivgen_get_algorithm(ycrypto_block_get_ivgen(block.get())),
              YCRYPTO_IV_GEN_ALGO_PLAIN64);
    EXPECT_EQ(ycrypto_block_get_sector_size(block.get()), 512u);
    EXPECT_EQ(ycrypto_block_get_payload_offset(block.get()), 0u);
    EXPECT_NE(ycrypto_block_get_cipher(block.get()), nullptr);

    /* Created and opened blocks of one password agree. */
    CryptoBlockPtr opened = open("pw", "", 0, &error_abort);
    Bytes plain = random_bytes(512);
    // Creation stores nothing, so opening has to derive the same key from the password alone.
    EXPECT_EQ(encrypt(block.get(), 0, plain), encrypt(opened.get(), 0, plain));
}

TEST_F(QCowCryptoTest, opening_without_io_needs_no_key_secret)
{
    // error_abort would stop the program if the missing key-secret were reported. The same null id
    // without the flag is an error, as the next test shows.
    CryptoBlockPtr block = open(nullptr, "encrypt.", YCRYPTO_BLOCK_OPEN_NO_IO, &error_abort);
    ASSERT_TRUE(block);
    EXPECT_EQ(ycrypto_block_get_sector_size(block.get()), 512u);
    EXPECT_EQ(ycrypto_block_get_payload_offset(block.get()), 0u);
    EXPECT_EQ(ycrypto_block_get_cipher(block.get()), nullptr);
}

TEST_F(QCowCryptoTest, open_and_create_failures)
{
    // 0xe4 begins a three-byte UTF-8 sequence, but 's' is no continuation byte. The secret itself
    // can be stored; the failure comes when it is read as a password.
    password("latin1", "p\xe4ss");
    secrets_.own("box");
    object_property_add_new_container(object_get_objects_root(), "box");

    struct Case {
        const char *keysecret;
        const char *prefix;
        std::string message;
    } cases[] = {
        {nullptr, "encrypt.", "Parameter 'encrypt.key-secret' is required for cipher"},
        {nullptr, nullptr, "Parameter 'key-secret' is required for cipher"},
        {"absent", "", "No secret with id 'absent'"},
        {"box", "", "Object with id 'box' is not a secret"},
        {"latin1", "", "Data from secret latin1 is not valid UTF-8"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(open(c.keysecret, c.prefix, 0, &err));
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_FALSE(create(c.keysecret, c.prefix, &err));
        EXPECT_EQ(take_error(err), c.message);
    }
}

TEST_F(QCowCryptoTest, front_end_refusals_and_information)
{
    CryptoBlockPtr block = open(password("pw", "secret"), "", 0, &error_abort);
    YCryptoBlockAmendOptions amend = {};
    Error *err = nullptr;

    amend.format = YCRYPTO_BLOCK_FORMAT_QCOW;
    // The format matches the block, so the request gets past the format check and fails because
    // this driver offers no amendment.
    EXPECT_EQ(ycrypto_block_amend_options(block.get(), nullptr, nullptr, nullptr, &amend, false,
                                          &err),
              -1);
    EXPECT_EQ(take_error(err), "Crypto format qcow doesn't support format options amendment");

    amend.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    // A format other than the block's is refused earlier, also with the flag before errp set to
    // true.
    EXPECT_EQ(
        ycrypto_block_amend_options(block.get(), nullptr, nullptr, nullptr, &amend, true, &err),
        -1);
    EXPECT_EQ(take_error(err), "Cannot amend encryption format");

    YCryptoBlockInfo *info = ycrypto_block_get_info(block.get(), &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, YCRYPTO_BLOCK_FORMAT_QCOW);
    yapi_free_YCryptoBlockInfo(info);

    Bytes data = random_bytes(512);
    // There is no header to recognise, so the answer is false for random data and for an empty
    // buffer alike.
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_QCOW, data.data(), data.size()));
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_QCOW, nullptr, 0));
}

TEST_F(QCowCryptoTest, payload_offset_calculation_writes_nothing)
{
    YCryptoBlockCreateOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_QCOW;
    opts.u.qcow.key_secret = const_cast<char *>(password("pw", "secret"));
    // An arbitrary start value that must survive: no header space is requested, so nothing writes
    // len even though the call succeeds. A caller has to initialise it.
    size_t len = 12345;
    EXPECT_TRUE(ycrypto_block_calculate_payload_offset(&opts, "", &len, &error_abort));
    EXPECT_EQ(len, 12345u);

    opts.u.qcow.key_secret = nullptr;
    Error *err = nullptr;
    // The calculation goes through a create, so it needs the key secret as well, and the message
    // carries the given prefix.
    EXPECT_FALSE(ycrypto_block_calculate_payload_offset(&opts, "enc.", &len, &err));
    EXPECT_EQ(take_error(err), "Parameter 'enc.key-secret' is required for cipher");
}

TEST_F(QCowCryptoDeathTest, misaligned_payload_operations_stop_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CryptoBlockPtr block = open(password("pw", "secret"), "", 0, &error_abort);
    Bytes buf(1024);
    // Each call breaks one rule only: offset 256 with a whole sector here, and below offset 0 with
    // 1000 bytes, which is 512 + 488.
    EXPECT_DEATH(ycrypto_block_decrypt(block.get(), 256, buf.data(), 512, nullptr),
                 "offset % YCRYPTO_BLOCK_QCOW_SECTOR_SIZE == 0");
    EXPECT_DEATH(ycrypto_block_encrypt(block.get(), 0, buf.data(), 1000, nullptr),
                 "len % YCRYPTO_BLOCK_QCOW_SECTOR_SIZE == 0");
}

} // namespace

} // namespace block_qcow_test
