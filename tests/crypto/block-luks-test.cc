/*
 * The LUKS1 driver through the encrypted-volume front end over an in-memory
 * volume: the layout a create writes, the header check and algorithm
 * parsing against mutated headers (one table, in the order of the checks),
 * opening with the password and its failures, information, payload sectors
 * of a key whose split material ends inside a sector, and a calibration
 * failure during creation. The PBKDF2 calibration runs through its test
 * seam except in one create on the real clock.
 */
#include "crypto/block-luks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/block-messages.h"
#include "crypto/pbkdf-messages.h"
#include "tests/support/crypto-block-driver.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/luks-image.h"
#include "tests/support/yom.h"
#include "util/macros.h"

namespace block_luks_test {

namespace {

/* 64-byte keys: 4000 x 64 bytes is 500 sectors, rounded up to 504. */
constexpr uint32_t SLOT_SECTORS_XTS256 = 504;
// In sectors: the first 8 hold the header, then come eight key slots of 504 sectors each, so the
// payload starts at 8 + 4032 = 4040.
constexpr uint32_t PAYLOAD_XTS256 = 8 + 8 * SLOT_SECTORS_XTS256;
// The same boundary in bytes: 4096 for the header plus 8 x 504 x 512 for the slots gives 2068480,
// which equals 4040 x 512.
constexpr size_t HEADER_LEN_XTS256 = 4096 + 8 * SLOT_SECTORS_XTS256 * 512;

// Base fixture with a registered password and no replacement for the PBKDF2 calibration. Tests
// that use it directly either run on the real clock or install their own calibration seam.
class LuksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        // The returned pointer is what the tests pass as the key secret, so it names the secret by
        // its id and is not the password text itself.
        pw_ = secrets_.add("pw", "correct horse");
    }

    // Errors go to error_abort, so callers use the result unchecked. The caller owns it and
    // releases it with yapi_free_YCryptoBlockInfo.
    YCryptoBlockInfo *info(YCryptoBlock *block)
    {
        return ycrypto_block_get_info(block, &error_abort);
    }

    TestSecrets secrets_;
    const char *pw_ = nullptr;
};

// Adds the calibration seam as a member, so it is in place before SetUp runs and stays until the
// fixture is destroyed, covering every create in the test body.
class LuksFastTest : public LuksTest {
protected:
    FastPbkdf2 fast_;
};

TEST(LuksLayout, reserved_sectors_round_up_to_whole_sectors_then_to_eight)
{
    EXPECT_EQ(ycrypto_block_luks_splitkeylen_sectors(64, 4000), 504u);
    EXPECT_EQ(ycrypto_block_luks_splitkeylen_sectors(32, 4000), 256u); /* 250 */
    // 96000 bytes is 187.5 sectors; the half sector counts as a whole one, giving 188, and the
    // next multiple of 8 is 192.
    EXPECT_EQ(ycrypto_block_luks_splitkeylen_sectors(24, 4000), 192u); /* 187.5 */
    EXPECT_EQ(ycrypto_block_luks_splitkeylen_sectors(16, 4000), 128u); /* 125 */
}

// Runs the same create with an attached and a detached header. The key material stays with the
// header in both, so the initialised length and the slot offsets must not differ; just the payload
// offset drops to 0.
TEST_F(LuksFastTest, create_xts_aes256_lays_out_slots_and_payload)
{
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        LuksImage img;
        YCryptoBlockCreateOptions opts = luks_create_options(pw_);
        CryptoBlockPtr block(
            img.create(&opts, &error_abort, detached ? YCRYPTO_BLOCK_CREATE_DETACHED : 0));
        ASSERT_TRUE(block);

        EXPECT_EQ(img.init_len, HEADER_LEN_XTS256);
        // The literal pins the result independently of the constants above, so a mistake in their
        // formula cannot make both sides agree.
        EXPECT_EQ(img.init_len, 2068480u);
        YCryptoBlockLUKSHeader h = img.header();
        // The magic is six raw bytes rather than a terminated string, hence memcmp with an
        // explicit length.
        EXPECT_EQ(memcmp(h.magic, YCRYPTO_BLOCK_LUKS_MAGIC, 6), 0);
        EXPECT_EQ(h.version, 1);
        EXPECT_STREQ(h.cipher_name, "aes");
        EXPECT_STREQ(h.cipher_mode, "xts-plain64");
        EXPECT_STREQ(h.hash_spec, "sha256");
        EXPECT_EQ(h.key_bytes, 64u);
        EXPECT_EQ(h.payload_offset, detached ? 0u : PAYLOAD_XTS256);
        EXPECT_EQ(h.payload_offset, detached ? 0u : 4040u);
        // 1000 is the floor for iteration counts, which holds however little work the calibration
        // asks for.
        EXPECT_GE(h.mk_digest_iter, 1000u);
        EXPECT_EQ(strlen(h.uuid), 36u);
        for (uint32_t i = 0; i < 8; i++) {
            const YCryptoBlockLUKSKeySlot &s = h.key_slots[i];
            SCOPED_TRACE(i);
            // Slots are packed without gaps: slot 1 starts at 512, and slot 7 starts at 3536 and
            // ends at 4040, exactly where an attached payload begins.
            EXPECT_EQ(s.key_material_offset, 8 + SLOT_SECTORS_XTS256 * i);
            EXPECT_EQ(s.stripes, 4000u);
            if (i == 0) {
                EXPECT_EQ(s.active, YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED);
                EXPECT_GE(s.iterations, 1000u);
            } else {
                // A create enables slot 0 alone. The others carry the disabled marker, which is a
                // specific value and not zero; the header check refuses a slot whose state is
                // neither marker.
                EXPECT_EQ(s.active, 0x0000DEADu);
                EXPECT_EQ(s.iterations, 0u);
                // Two hex digits per byte, so 64 zeros stand for an unused 32-byte salt.
                EXPECT_EQ(hex(s.salt, sizeof(s.salt)), std::string(64, '0'));
            }
        }
        // The block reports its payload offset in bytes, while the header field counts sectors.
        EXPECT_EQ(ycrypto_block_get_payload_offset(block.get()), detached ? 0u : 4040u * 512);
        EXPECT_EQ(ycrypto_block_get_sector_size(block.get()), 512u);
    }
}

// The calculation works from the options alone, without a volume, so it has to repeat the layout
// rules of a create. With 16-byte keys a slot takes 128 sectors and the payload starts at 8 + 8 x
// 128 = 1032 sectors, or 528384 bytes; with 24-byte keys it is 8 + 8 x 192 = 1544 sectors, or
// 790528 bytes.
TEST_F(LuksFastTest, payload_offset_calculation_matches_a_real_create)
{
    struct Case {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_CBC},
        {YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_CBC},
    };
    for (const Case &c : cases) {
        YCryptoBlockCreateOptions opts = luks_create_options(pw_);
        // The values are optional members, and the has_ flags mark them as given.
        opts.u.luks.has_cipher_alg = opts.u.luks.has_cipher_mode = true;
        opts.u.luks.cipher_alg = c.alg;
        opts.u.luks.cipher_mode = c.mode;
        LuksImage img;
        CryptoBlockPtr block(img.create(&opts, &error_abort));
        size_t len = 0;
        ASSERT_TRUE(ycrypto_block_calculate_payload_offset(&opts, "", &len, &error_abort));
        EXPECT_EQ(len, img.init_len);
        EXPECT_EQ(len, ycrypto_block_get_payload_offset(block.get()));
    }
}

TEST_F(LuksTest, create_on_the_real_clock_opens_with_its_password)
{
    LuksImage img;
    // An iteration time of 1 keeps the real measurement short. The counts must still reach the
    // floor of 1000 checked below.
    YCryptoBlockCreateOptions opts = luks_create_options(pw_, 1);
    CryptoBlockPtr created(img.create(&opts, &error_abort));
    ASSERT_TRUE(created);
    EXPECT_GE(img.header().mk_digest_iter, 1000u);
    EXPECT_GE(img.header().key_slots[0].iterations, 1000u);

    CryptoBlockPtr opened(img.open(pw_, 0, &error_abort));
    ASSERT_TRUE(opened);
    // Equal keys show that the password recovered the volume's own key from the slot, which is a
    // stronger result than the open merely succeeding.
    EXPECT_EQ(hex(opened->key, opened->nkey), hex(created->key, created->nkey));
}

/* ---- Header check and algorithm parsing ---- */

using Mutation = std::function<void(YCryptoBlockLUKSHeader &)>;

// One row of the table: mutate edits a copy of a valid header, flags are added to the open flags,
// and message is the exact error expected. TEST_NO_ERROR as the message means that the open must
// return a block.
struct HeaderCase {
    const char *name;
    Mutation mutate;
    unsigned int flags;
    std::string message;
};

/* Fills a fixed-size header field with text, NUL-padded, unterminated when it fills the field. */
void set_text(char *field, size_t size, const char *text)
{
    // Clearing first removes the tail of the old value: writing "xts" over "xts-plain64" would
    // otherwise leave "-plain64" behind and the field would not change.
    memset(field, 0, size);
    memcpy(field, text, MIN(strlen(text), size));
}

// The volume is created once and each case starts from its bytes. Most rows break a single rule;
// the rows named "before" break two at once, and the message shows which check runs first.
TEST_F(LuksFastTest, header_check_and_parse_refuse_mutated_headers_in_order)
{
    LuksImage base;
    YCryptoBlockCreateOptions opts = luks_create_options(pw_);
    // The temporary block is released at the end of this statement. The test needs just the bytes
    // that the create left in the image.
    CryptoBlockPtr(base.create(&opts, &error_abort));

    const unsigned DET = YCRYPTO_BLOCK_OPEN_DETACHED;
    // The offsets follow from the 504-sector slots. Slot 7 ends at 4040, so a payload at 4039 cuts
    // into its last sector. Slot 4 moves from 2024 to 2032 and then ends at 2536, past the start
    // of slot 5 at 2528. Slot 6 moved to 512 lands on slot 1, which shows that slots are compared
    // with more than their neighbours and that the lower number is reported first.
    const HeaderCase cases[] = {
        {"unchanged", [](YCryptoBlockLUKSHeader &) {}, 0, TEST_NO_ERROR},
        {"magic", [](YCryptoBlockLUKSHeader &h) { h.magic[4] = 0xBB; }, 0,
         "Volume is not in LUKS format"},
        {"version 2", [](YCryptoBlockLUKSHeader &h) { h.version = 2; }, 0,
         "LUKS version 2 is not supported"},
        {"version before digest iterations",
         [](YCryptoBlockLUKSHeader &h) {
             // Both fields are bad, and the version message must win.
             h.version = 2;
             h.mk_digest_iter = 0;
         },
         0, "LUKS version 2 is not supported"},
        {"cipher name", [](YCryptoBlockLUKSHeader &h) { memset(h.cipher_name, 'a', 32); }, 0,
         "LUKS header cipher name is not NUL terminated"},
        {"cipher mode", [](YCryptoBlockLUKSHeader &h) { memset(h.cipher_mode, 'x', 32); }, 0,
         "LUKS header cipher mode is not NUL terminated"},
        {"hash spec", [](YCryptoBlockLUKSHeader &h) { memset(h.hash_spec, 's', 32); }, 0,
         "LUKS header hash spec is not NUL terminated"},
        {"payload in header", [](YCryptoBlockLUKSHeader &h) { h.payload_offset = 7; }, 0,
         "LUKS payload is overlapping with the header"},
        {"payload 0 detached", [](YCryptoBlockLUKSHeader &h) { h.payload_offset = 0; }, DET,
         TEST_NO_ERROR},
        {"payload 0 attached", [](YCryptoBlockLUKSHeader &h) { h.payload_offset = 0; }, 0,
         "LUKS payload is overlapping with the header"},
        {"digest iterations", [](YCryptoBlockLUKSHeader &h) { h.mk_digest_iter = 0; }, 0,
         "LUKS key iteration count is zero"},
        {"stripes", [](YCryptoBlockLUKSHeader &h) { h.key_slots[3].stripes = 3999; }, 0,
         "Keyslot 3 is corrupted (stripes 3999 != 4000)"},
        {"state", [](YCryptoBlockLUKSHeader &h) { h.key_slots[2].active = 0x00AC71F4; }, 0,
         "Keyslot 2 state (active/disable) is corrupted"},
        {"stripes before state",
         [](YCryptoBlockLUKSHeader &h) {
             // Zero is not a valid state either, so this slot breaks two rules and the stripes
             // must be reported first.
             h.key_slots[2].active = 0;
             h.key_slots[2].stripes = 1;
         },
         0, "Keyslot 2 is corrupted (stripes 1 != 4000)"},
        {"disabled slot, 0 iterations",
         [](YCryptoBlockLUKSHeader &h) { h.key_slots[1].iterations = 0; }, 0, TEST_NO_ERROR},
        {"enabled slot, 0 iterations",
         [](YCryptoBlockLUKSHeader &h) {
             // Slot 1 already has 0 iterations after a create, as the previous row relies on.
             // Enabling it is what turns the zero count into an error.
             h.key_slots[1].active = YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED;
             h.key_slots[1].iterations = 0;
         },
         0, "Keyslot 1 iteration count is zero"},
        {"slot in header",
         [](YCryptoBlockLUKSHeader &h) { h.key_slots[0].key_material_offset = 7; }, 0,
         "Keyslot 0 is overlapping with the LUKS header"},
        {"slot in payload", [](YCryptoBlockLUKSHeader &h) { h.payload_offset = 4039; }, 0,
         "Keyslot 7 is overlapping with the encrypted payload"},
        {"slot in payload, detached", [](YCryptoBlockLUKSHeader &h) { h.payload_offset = 8; },
         DET, TEST_NO_ERROR},
        {"slots overlap",
         [](YCryptoBlockLUKSHeader &h) { h.key_slots[4].key_material_offset += 8; }, 0,
         "Keyslots 4 and 5 are overlapping in the header"},
        {"slots overlap across",
         [](YCryptoBlockLUKSHeader &h) { h.key_slots[6].key_material_offset = 8 + 504; }, 0,
         "Keyslots 1 and 6 are overlapping in the header"},
        {"mode without hyphen",
         [](YCryptoBlockLUKSHeader &h) { set_text(h.cipher_mode, 32, "xts"); }, 0,
         "Unexpected cipher mode string format 'xts'"},
        {"essiv without hash",
         [](YCryptoBlockLUKSHeader &h) {
             set_text(h.cipher_mode, 32, "cbc-essiv");
             // CBC takes the whole key, where XTS splits it in two, so the 64 bytes of the base
             // header would match no AES size. 32 bytes select AES-256 and leave the IV generator
             // as the fault to be found. Smaller keys also shrink the slots, so no overlap arises.
             h.key_bytes = 32;
         },
         0, "Missing IV generator hash specification"},
        {"essiv with sha1",
         [](YCryptoBlockLUKSHeader &h) {
             // A SHA-1 digest has 20 bytes. ESSIV uses the digest as a cipher key, and AES has no
             // 20-byte key.
             set_text(h.cipher_mode, 32, "cbc-essiv:sha1");
             h.key_bytes = 32;
         },
         0, "No AES cipher with key size 20 available"},
        {"unknown mode",
         [](YCryptoBlockLUKSHeader &h) { set_text(h.cipher_mode, 32, "gcm-plain"); }, 0,
         "Cipher mode 'gcm' not supported"},
        {"unknown ivgen",
         [](YCryptoBlockLUKSHeader &h) { set_text(h.cipher_mode, 32, "xts-benbi"); }, 0,
         "IV generator 'benbi' not supported"},
        {"unknown ivgen hash",
         [](YCryptoBlockLUKSHeader &h) { set_text(h.cipher_mode, 32, "xts-essiv:sha3"); }, 0,
         "Hash algorithm 'sha3' not supported"},
        {"unknown hash",
         [](YCryptoBlockLUKSHeader &h) { set_text(h.hash_spec, 32, "whirlpool"); }, 0,
         "Hash algorithm 'whirlpool' not supported"},
        {"unknown cipher",
         [](YCryptoBlockLUKSHeader &h) { set_text(h.cipher_name, 32, "blowfish"); }, 0,
         "Algorithm 'blowfish' with key size 32 bytes not supported"},
        {"key size", [](YCryptoBlockLUKSHeader &h) { h.key_bytes = 40; }, 0,
         "Algorithm 'aes' with key size 20 bytes not supported"},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        LuksImage img;
        // A fresh copy for each case keeps one mutation from leaking into the next.
        img.data = base.data;
        YCryptoBlockLUKSHeader h = img.header();
        c.mutate(h);
        img.set_header(h);
        Error *err = nullptr;
        // With NO_IO the open needs no secret, so a null one is fine and the result depends on the
        // header check and the parsing alone.
        CryptoBlockPtr block(img.open(nullptr, YCRYPTO_BLOCK_OPEN_NO_IO | c.flags, &err));
        EXPECT_EQ(take_error(err), c.message);
        // A block must come back exactly when no error is expected, so an error together with a
        // block, or a null without an error, also fails.
        EXPECT_EQ(block != nullptr, c.message == TEST_NO_ERROR);
    }
}

// The header stores a cipher name without a key size, so the variant follows from key_bytes and
// the mode. XTS halves the key: 64 bytes give AES-256, 48 give AES-192 and 32 give AES-128. CBC
// does not, so 16 bytes are already AES-128.
TEST_F(LuksFastTest, key_size_and_mode_select_the_cipher)
{
    LuksImage base;
    YCryptoBlockCreateOptions opts = luks_create_options(pw_);
    CryptoBlockPtr(base.create(&opts, &error_abort));

    struct Case {
        const char *mode;
        uint32_t key_bytes;
        YCryptoCipherAlgo alg;
        YCryptoIVGenAlgo ivgen;
    } cases[] = {
        {"xts-plain64", 64, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_IV_GEN_ALGO_PLAIN64},
        {"xts-plain64", 48, YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_IV_GEN_ALGO_PLAIN64},
        {"xts-plain", 32, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_IV_GEN_ALGO_PLAIN},
        {"cbc-essiv:sha256", 16, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_IV_GEN_ALGO_ESSIV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        LuksImage img;
        img.data = base.data;
        YCryptoBlockLUKSHeader h = img.header();
        set_text(h.cipher_mode, 32, c.mode);
        h.key_bytes = c.key_bytes;
        img.set_header(h);
        CryptoBlockPtr block(img.open(nullptr, YCRYPTO_BLOCK_OPEN_NO_IO, &error_abort));
        YCryptoBlockInfo *i = info(block.get());
        EXPECT_EQ(i->u.luks.cipher_alg, c.alg);
        EXPECT_EQ(i->u.luks.ivgen_alg, c.ivgen);
        // The hash belongs to ESSIV alone; the plain generators must report it as absent.
        EXPECT_EQ(i->u.luks.has_ivgen_hash_alg, c.ivgen == YCRYPTO_IV_GEN_ALGO_ESSIV);
        yapi_free_YCryptoBlockInfo(i);
    }
}

// The hash decides the key size and the payload cipher decides the family. SHA-256 yields 32 bytes
// and so picks the 256-bit variant even for AES-128, while MD5 yields 16 bytes and picks the
// 128-bit one even for AES-256. Digests of 20, 48 or 64 bytes fit no variant, and a cipher outside
// the three families is refused whatever the hash.
TEST(LuksEssiv, the_essiv_cipher_takes_the_digest_length)
{
    struct Case {
        YCryptoCipherAlgo cipher;
        YCryptoHashAlgo hash;
        // An int rather than the enum, because -1 reports failure.
        int expected;
        std::string message;
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_SHA256, YCRYPTO_CIPHER_ALGO_AES_256,
         TEST_NO_ERROR},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_SHA256, YCRYPTO_CIPHER_ALGO_AES_256,
         TEST_NO_ERROR},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_MD5, YCRYPTO_CIPHER_ALGO_AES_128,
         TEST_NO_ERROR},
        {YCRYPTO_CIPHER_ALGO_SERPENT_256, YCRYPTO_HASH_ALGO_MD5,
         YCRYPTO_CIPHER_ALGO_SERPENT_128, TEST_NO_ERROR},
        {YCRYPTO_CIPHER_ALGO_TWOFISH_128, YCRYPTO_HASH_ALGO_SHA256,
         YCRYPTO_CIPHER_ALGO_TWOFISH_256, TEST_NO_ERROR},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_SHA1, -1,
         "No AES cipher with key size 20 available"},
        {YCRYPTO_CIPHER_ALGO_SERPENT_256, YCRYPTO_HASH_ALGO_SHA512, -1,
         "No Serpent cipher with key size 64 available"},
        {YCRYPTO_CIPHER_ALGO_TWOFISH_128, YCRYPTO_HASH_ALGO_SHA384, -1,
         "No Twofish cipher with key size 48 available"},
        {YCRYPTO_CIPHER_ALGO_CAST5_128, YCRYPTO_HASH_ALGO_SHA256, -1,
         "Cipher cast5-128 not supported with essiv"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_block_luks_essiv_cipher(c.cipher, c.hash, &err), c.expected);
        EXPECT_EQ(take_error(err), c.message);
    }
}

/* ---- Open, create, payload ---- */

TEST_F(LuksFastTest, opens_with_the_password_and_shares_the_payload_key)
{
    struct Case {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        YCryptoIVGenAlgo ivgen;
        YCryptoHashAlgo hash;
        // The cipher used by the IV generator. It differs from the payload cipher in the ESSIV row
        // alone.
        YCryptoCipherAlgo ivcipher;
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IV_GEN_ALGO_PLAIN64,
         YCRYPTO_HASH_ALGO_SHA256, YCRYPTO_CIPHER_ALGO_AES_256},
        /* 16-byte key, sha256 ESSIV: the ESSIV cipher is AES-256. */
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IV_GEN_ALGO_ESSIV,
         YCRYPTO_HASH_ALGO_SHA1, YCRYPTO_CIPHER_ALGO_AES_256},
        /* 24-byte key: 4000 x 24 bytes ends halfway through a sector. */
        {YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IV_GEN_ALGO_PLAIN64,
         YCRYPTO_HASH_ALGO_SHA512, YCRYPTO_CIPHER_ALGO_AES_192},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IV_GEN_ALGO_PLAIN,
         YCRYPTO_HASH_ALGO_SHA256, YCRYPTO_CIPHER_ALGO_AES_128},
    };
    Bytes plain = random_bytes(4 * 512);
    for (const Case &c : cases) {
        SCOPED_TRACE(yapi_enum_lookup(&YCryptoCipherAlgo_lookup, c.alg));
        YCryptoBlockCreateOptions opts = luks_create_options(pw_);
        YCryptoBlockCreateOptionsLUKS &o = opts.u.luks;
        o.has_cipher_alg = o.has_cipher_mode = o.has_ivgen_alg = o.has_hash_alg = true;
        o.cipher_alg = c.alg;
        o.cipher_mode = c.mode;
        o.ivgen_alg = c.ivgen;
        o.hash_alg = c.hash;
        LuksImage img;
        CryptoBlockPtr created(img.create(&opts, &error_abort));
        ASSERT_TRUE(created);
        CryptoBlockPtr opened(img.open(pw_, 0, &error_abort));
        ASSERT_TRUE(opened);

        EXPECT_EQ(hex(opened->key, opened->nkey), hex(created->key, created->nkey));
        EXPECT_EQ(ycrypto_ivgen_get_cipher(opened->ivgen), c.ivcipher);
        EXPECT_EQ(ycrypto_block_get_kdf_hash(opened.get()), c.hash);
        // Encryption works in place, so plain is kept apart for the comparisons.
        Bytes buf = plain;
        // Both calls must use the same offset because the IV depends on the sector number.
        // Starting at sector 8 rather than 0 makes that number matter.
        ASSERT_EQ(
            ycrypto_block_encrypt(created.get(), 8 * 512, buf.data(), buf.size(), &error_abort),
            0);
        // Without this check, an encrypt and a decrypt that both did nothing would pass the
        // comparison below.
        EXPECT_NE(buf, plain);
        ASSERT_EQ(
            ycrypto_block_decrypt(opened.get(), 8 * 512, buf.data(), buf.size(), &error_abort),
            0);
        EXPECT_EQ(buf, plain);
    }
}

TEST_F(LuksFastTest, information_reports_header_and_slots)
{
    LuksImage img;
    YCryptoBlockCreateOptions opts = luks_create_options(pw_);
    // No hash for the IV generator is given here, yet the header must name one: sha256 is filled
    // in as the default.
    opts.u.luks.has_cipher_mode = opts.u.luks.has_ivgen_alg = true;
    opts.u.luks.cipher_mode = YCRYPTO_CIPHER_MODE_CBC;
    opts.u.luks.ivgen_alg = YCRYPTO_IV_GEN_ALGO_ESSIV;
    CryptoBlockPtr block(img.create(&opts, &error_abort));
    EXPECT_STREQ(img.header().cipher_mode, "cbc-essiv:sha256");

    YCryptoBlockInfo *i = info(block.get());
    // A reference into i, so it is valid just until the free at the end of the test.
    const YCryptoBlockInfoLUKS &l = i->u.luks;
    YCryptoBlockLUKSHeader h = img.header();
    EXPECT_EQ(l.cipher_alg, YCRYPTO_CIPHER_ALGO_AES_256);
    EXPECT_EQ(l.cipher_mode, YCRYPTO_CIPHER_MODE_CBC);
    EXPECT_EQ(l.ivgen_alg, YCRYPTO_IV_GEN_ALGO_ESSIV);
    EXPECT_TRUE(l.has_ivgen_hash_alg);
    EXPECT_EQ(l.ivgen_hash_alg, YCRYPTO_HASH_ALGO_SHA256);
    EXPECT_EQ(l.hash_alg, YCRYPTO_HASH_ALGO_SHA256);
    EXPECT_FALSE(l.detached_header);
    // Information gives offsets in bytes and the header gives sectors. Here the 32-byte key takes
    // 256 sectors per slot, so the payload is at 8 + 8 x 256 = 2056 sectors, or 1052672 bytes. The
    // cast widens before the multiplication.
    EXPECT_EQ(l.payload_offset, (int64_t)h.payload_offset * 512);
    EXPECT_EQ(l.master_key_iters, (int64_t)h.mk_digest_iter);
    EXPECT_STREQ(l.uuid, h.uuid);
    int n = 0;
    // The list must follow the slot order, since n serves as the index of the matching header
    // slot.
    for (YCryptoBlockInfoLUKSSlotList *s = l.slots; s; s = s->next, n++) {
        const YCryptoBlockLUKSKeySlot &hs = h.key_slots[n];
        EXPECT_EQ(s->value->active, n == 0);
        EXPECT_EQ(s->value->key_offset, (int64_t)hs.key_material_offset * 512);
        // Iterations and stripes are reported for an active slot only, although the header stores
        // 4000 stripes for disabled slots too.
        EXPECT_EQ(s->value->has_iters, n == 0);
        EXPECT_EQ(s->value->has_stripes, n == 0);
        if (n == 0) {
            EXPECT_EQ(s->value->iters, (int64_t)hs.iterations);
            EXPECT_EQ(s->value->stripes, 4000);
        }
    }
    EXPECT_EQ(n, 8);
    yapi_free_YCryptoBlockInfo(i);
}

TEST_F(LuksFastTest, open_and_create_failures)
{
    LuksImage img;
    YCryptoBlockCreateOptions opts = luks_create_options(pw_);
    CryptoBlockPtr(img.create(&opts, &error_abort));
    secrets_.add("wrong", "wrong horse");

    struct Case {
        const char *keysecret;
        bool fail_reads;
        std::string message;
    } cases[] = {
        {nullptr, false, "Parameter 'key-secret' is required for cipher"},
        {"absent", false, "No secret with id 'absent'"},
        {"wrong", false, "Invalid password, cannot unlock any keyslot"},
        {"pw", true, LUKS_IMAGE_MSG_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Set on every pass, so the last case fails in the read although its password is right,
        // and the earlier ones do not.
        img.fail_reads = c.fail_reads;
        Error *err = nullptr;
        EXPECT_FALSE(img.open(c.keysecret, 0, &err));
        EXPECT_EQ(take_error(err), c.message);
    }

    YCryptoBlockCreateOptions des = luks_create_options(pw_);
    des.u.luks.has_cipher_alg = true;
    des.u.luks.cipher_alg = YCRYPTO_CIPHER_ALGO_DES;
    LuksImage none;
    Error *err = nullptr;
    EXPECT_FALSE(none.create(&des, &err));
    EXPECT_EQ(take_error(err), "Algorithm 'des' not supported");
    // The cipher is refused before anything is written, so a bad request leaves the volume
    // untouched.
    EXPECT_TRUE(none.writes.empty());

    YCryptoBlockCreateOptions nosecret = luks_create_options(nullptr);
    // Calls the front end directly to pass an option prefix, which must appear in front of the
    // parameter name in the message.
    EXPECT_FALSE(ycrypto_block_create(&nosecret, "encrypt.", LuksImage::init_cb,
                                      LuksImage::write_cb, &none, 0, &err));
    EXPECT_EQ(take_error(err), "Parameter 'encrypt.key-secret' is required for cipher");
}

TEST_F(LuksFastTest, a_wrong_password_is_refused_after_every_enabled_slot)
{
    LuksImage img;
    YCryptoBlockCreateOptions opts = luks_create_options(pw_);
    CryptoBlockPtr block(img.create(&opts, &error_abort));
    YCryptoBlockAmendOptionsLUKS add = {};
    add.state = YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE;
    add.new_secret = const_cast<char *>(secrets_.add("other", "other"));
    add.has_iter_time = true;
    add.iter_time = 10;
    // The same secret is added twice on purpose: each call takes a further slot, so slots 0, 1 and
    // 2 end up enabled.
    ASSERT_EQ(img.amend(block.get(), add, false, &error_abort), 0);
    ASSERT_EQ(img.amend(block.get(), add, false, &error_abort), 0);

    secrets_.add("wrong", "wrong");
    // Reset after the create and the amends so that the count covers the failing open alone.
    img.reads = 0;
    Error *err = nullptr;
    EXPECT_FALSE(img.open("wrong", 0, &err));
    EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
    EXPECT_EQ(img.reads, 1u + 3u); /* the header, then slots 0, 1 and 2 */

    // Slot 0 holds the first password, so this open succeeds only by going on to a later slot
    // after a mismatch.
    CryptoBlockPtr other(img.open("other", 0, &error_abort));
    EXPECT_TRUE(other);
}

TEST_F(LuksTest, a_failed_calibration_fails_the_create_with_its_error)
{
    FailingPbkdf2 failing;
    // Even an iteration time of 0 goes through the calibration and must fail the same way.
    for (int64_t iter_time : {0, 10, 2000}) {
        SCOPED_TRACE(iter_time);
        LuksImage img;
        YCryptoBlockCreateOptions opts = luks_create_options(pw_, iter_time);
        Error *err = nullptr;
        EXPECT_FALSE(img.create(&opts, &err));
        EXPECT_EQ(take_error(err),
                  std::string(YCRYPTO_PBKDF_MSG_CPU_USAGE) + ": " + g_strerror(EPERM));
        // The iteration counts are needed before the header can be written, so a failure here must
        // leave no partial volume.
        EXPECT_TRUE(img.writes.empty());
    }
}

// File-level state because the derivation hook is a plain function without a context argument. A
// test that uses it has to reset it first.
uint64_t capped_iterations_seen;

int capped_derive(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                  size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    // Records the count as requested, before the cap. An open derives more than once, for the slot
    // and for the key digest, so the largest value is kept.
    capped_iterations_seen = MAX(capped_iterations_seen, iterations);
    // The cast gives both arguments of MIN the same type.
    return ycrypto_pbkdf2(hash, key, nkey, salt, nsalt, MIN(iterations, (uint64_t)1000), out,
                          nout, errp);
}

TEST_F(LuksFastTest, the_derivation_seam_reaches_the_key_search)
{
    LuksImage img;
    YCryptoBlockCreateOptions opts = luks_create_options(pw_);
    CryptoBlockPtr(img.create(&opts, &error_abort));
    YCryptoBlockLUKSHeader h = img.header();
    // This fits in 32 unsigned bits but exceeds the signed maximum of 2147483647, so a signed
    // conversion on the way would show up in the recorded count.
    h.key_slots[0].iterations = 4000000000u; /* hours of work without the cap */
    // Smaller than the slot count, so the recorded maximum can be told to come from the slot.
    h.mk_digest_iter = 3000000000u;
    img.set_header(h);

    capped_iterations_seen = 0;
    ycrypto_block_luks_set_derive(capped_derive);
    // A local error instead of error_abort lets a failed open return here, so that the hook is
    // still removed.
    Error *err = nullptr;
    CryptoBlockPtr block(img.open(pw_, 0, &err));
    // The hook outlives this test unless it is cleared, and later tests would then derive through
    // capped_derive.
    ycrypto_block_luks_set_derive(nullptr);
    /* The volume was made with the floor of 1000, so the capped counts unlock it. */
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    EXPECT_TRUE(block);
    EXPECT_EQ(capped_iterations_seen, 4000000000u);
}

// The version is a two-byte big-endian number after the six magic bytes, so 0, 1 is version 1,
// while 1, 0 reads as 256 and is refused.
TEST(LuksFormat, the_probe_wants_magic_and_version_one)
{
    const uint8_t good[] = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 0, 1};
    const uint8_t v2[] = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 0, 2};
    const uint8_t little[] = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 1, 0};
    EXPECT_TRUE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, good, sizeof(good)));
    // Seven bytes cut the version in half. The probe must refuse such a buffer although the magic
    // matches.
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, good, 7));
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, v2, sizeof(v2)));
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, little, sizeof(little)));
}

} // namespace

} // namespace block_luks_test
