/*
 * Ciphers: the published known answers of every offered combination, the
 * combinations refused, the length checks with their messages, and a
 * comparison with python3-cryptography (OpenSSL) on random keys and data.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/python-peer.h"
#include "yapi/yapi-util.h"

namespace cipher_test {

namespace {

// Checks the cipher layer by itself. Hex strings from known_answers() are turned into bytes, fed
// to a cipher from new_cipher() and compared as hex with the published text, in both directions.
// The other tests walk the whole algorithm and mode grid for support and refusal messages, try bad
// key, data and IV lengths, and compare random data with a Python process. A cipher keeps its
// chaining state between calls, so the IV is set again before turning from encrypting to
// decrypting. The helper here takes a C string without its closing zero byte.
Bytes text_bytes(const char *text)
{
    return Bytes(text, text + strlen(text));
}

// Lets unique_ptr release a cipher. It is not called for a null pointer, so the result of a
// refused creation can be held as well.
struct CipherFree {
    void operator()(YCryptoCipher *cipher) const { ycrypto_cipher_free(cipher); }
};
using CipherPtr = std::unique_ptr<YCryptoCipher, CipherFree>;

// Passes the whole key, for XTS both halves together. A refusal stops the program through
// error_abort, so tests that expect one call ycrypto_cipher_new themselves.
CipherPtr new_cipher(YCryptoCipherAlgo alg, YCryptoCipherMode mode, const Bytes &key)
{
    return CipherPtr(ycrypto_cipher_new(alg, mode, key.data(), key.size(), &error_abort));
}

/* NIST SP 800-38A, F.1 and F.2: four blocks under the 128, 192 and 256-bit keys. */
const char SP800_38A_PLAIN[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char SP800_38A_IV[] = "000102030405060708090a0b0c0d0e0f";

/* IEEE 1619-2007 annex B, vectors 4 and 10: the bytes 00..ff twice. */
std::string xts_512_plain()
{
    Bytes b;
    for (int i = 0; i < 512; i++) {
        // The mask starts again at 00 after ff, at i = 256.
        b.push_back(i & 0xff);
    }
    return hex(b);
}

/* The 16-byte tweak of a data unit number, little-endian. */
std::string xts_tweak(uint64_t unit)
{
    Bytes t(16, 0);
    for (int i = 0; i < 8; i++) {
        // Narrowing to a byte keeps the low eight bits of the shifted number. 0x3333333333 gives
        // five bytes 33 and eleven zeroes; 0xff gives ff and fifteen zeroes.
        t[i] = unit >> (8 * i);
    }
    return hex(t);
}

// One row of the table, its byte values written as lower-case hex because they are compared with
// the output of hex(). An empty iv means that none is set.
struct KnownAnswer {
    const char *what;
    YCryptoCipherAlgo alg;
    YCryptoCipherMode mode;
    std::string key, iv, plain, cipher;
};

// Order matters: the chaining test picks the row at index 6, so a new row belongs after that one,
// or the index has to follow. The rows are built anew on each call.
std::vector<KnownAnswer> known_answers()
{
    // An XTS key is the data key followed by the tweak key, here 16 + 16 bytes and below 32 + 32.
    const std::string k1619_128 = "27182818284590452353602874713526"
                                  "31415926535897932384626433832795";
    const std::string k1619_256 =
        "2718281828459045235360287471352662497757247093699959574966967627"
        "3141592653589793238462643383279502884197169399375105820974944592";
    return {
        /* FIPS-197 appendix C. */
        {"FIPS-197 C.1", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_ECB,
         "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS-197 C.2", YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_ECB,
         "000102030405060708090a0b0c0d0e0f1011121314151617", "",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"FIPS-197 C.3", YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_ECB,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        /* NIST SP 800-38A. */
        {"SP 800-38A F.1.1", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_ECB,
         "2b7e151628aed2a6abf7158809cf4f3c", "", SP800_38A_PLAIN,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"SP 800-38A F.1.3", YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_ECB,
         "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "", SP800_38A_PLAIN,
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
        {"SP 800-38A F.1.5", YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_ECB,
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
         SP800_38A_PLAIN,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {"SP 800-38A F.2.1", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_CBC,
         "2b7e151628aed2a6abf7158809cf4f3c", SP800_38A_IV, SP800_38A_PLAIN,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"SP 800-38A F.2.3", YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_CBC,
         "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", SP800_38A_IV, SP800_38A_PLAIN,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"SP 800-38A F.2.5", YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC,
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", SP800_38A_IV,
         SP800_38A_PLAIN,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        /* FIPS 81 appendix B: "Now is the time for all ". */
        {"FIPS 81 B.1", YCRYPTO_CIPHER_ALGO_DES, YCRYPTO_CIPHER_MODE_ECB, "0123456789abcdef",
         "", "4e6f772069732074", "3fa40e8a984d4815"},
        {"FIPS 81 C.1", YCRYPTO_CIPHER_ALGO_DES, YCRYPTO_CIPHER_MODE_CBC, "0123456789abcdef",
         "1234567890abcdef", hex(text_bytes("Now is the time for all ")),
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        /* NIST SP 800-67 rev. 1, the TDEA example, plain text as printed there. */
        {"SP 800-67 ECB", YCRYPTO_CIPHER_ALGO_3DES, YCRYPTO_CIPHER_MODE_ECB,
         "0123456789abcdef23456789abcdef01456789abcdef0123", "",
         hex(text_bytes("The qufck brown fox jump")),
         "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
        /* IEEE 1619-2007 annex B, the vectors of whole blocks. */
        {"IEEE 1619 vector 1", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS,
         std::string(64, '0'), xts_tweak(0), std::string(64, '0'),
         "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
        {"IEEE 1619 vector 2", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS,
         std::string(32, '1') + std::string(32, '2'), xts_tweak(0x3333333333),
         std::string(64, '4'),
         "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
        {"IEEE 1619 vector 3", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS,
         "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0" + std::string(32, '2'), xts_tweak(0x3333333333),
         std::string(64, '4'),
         "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
        {"IEEE 1619 vector 4", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, k1619_128,
         xts_tweak(0), xts_512_plain(),
         "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
         "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
         "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
         "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
         "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8"
         "a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
         "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c"
         "5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
         "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
         "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
         "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344"
         "b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
         "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752"
         "afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
         "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
         "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568"},
        {"IEEE 1619 vector 10", YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, k1619_256,
         xts_tweak(0xff), xts_512_plain(),
         "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
         "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
         "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
         "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
         "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
         "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
         "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
         "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
         "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
         "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
         "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
         "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
         "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
         "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
         "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
         "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"},
    };
}

TEST(CryptoCipher, known_answers_encrypt_and_decrypt)
{
    for (const KnownAnswer &ka : known_answers()) {
        SCOPED_TRACE(ka.what);
        CipherPtr cipher = new_cipher(ka.alg, ka.mode, unhex(ka.key));
        ASSERT_NE(cipher, nullptr);
        // out has the length of the plain text: the vectors are whole blocks and no padding is
        // added.
        Bytes iv = unhex(ka.iv), plain = unhex(ka.plain), out(plain.size());

        // ECB rows carry an empty iv and skip this; for the others the IV has to be in place
        // before the first byte.
        if (!iv.empty()) {
            ASSERT_EQ(ycrypto_cipher_setiv(cipher.get(), iv.data(), iv.size(), &error_abort),
                      0);
        }
        // Out of place here, with separate buffers; the way back below uses one buffer for both,
        // so both forms are covered.
        ASSERT_EQ(ycrypto_cipher_encrypt(cipher.get(), plain.data(), out.data(), out.size(),
                                         &error_abort),
                  0);
        EXPECT_EQ(hex(out), ka.cipher);

        /* Back again, in place. */
        if (!iv.empty()) {
            // Encryption has moved the CBC chain on to the last cipher block. Without setting the
            // IV again the first block would decrypt wrongly.
            ycrypto_cipher_setiv(cipher.get(), iv.data(), iv.size(), &error_abort);
        }
        ASSERT_EQ(ycrypto_cipher_decrypt(cipher.get(), out.data(), out.data(), out.size(),
                                         &error_abort),
                  0);
        EXPECT_EQ(hex(out), ka.plain);
    }
}

TEST(CryptoCipher, cbc_continues_its_chain_across_calls)
{
    // A copy, not a reference: the table is a temporary that is gone after this statement. The
    // ASSERT below notices if the index has come to point at a row of another mode.
    const KnownAnswer ka = known_answers()[6]; /* SP 800-38A F.2.1 */
    ASSERT_EQ(ka.mode, YCRYPTO_CIPHER_MODE_CBC);
    CipherPtr cipher = new_cipher(ka.alg, ka.mode, unhex(ka.key));
    Bytes iv = unhex(ka.iv), data = unhex(ka.plain);

    ycrypto_cipher_setiv(cipher.get(), iv.data(), iv.size(), &error_abort);
    // One IV, then 16 and 48 bytes in place. The second call has to go on from the cipher text of
    // the first block; starting from the IV again would change blocks 2 to 4.
    ycrypto_cipher_encrypt(cipher.get(), data.data(), data.data(), 16, &error_abort);
    ycrypto_cipher_encrypt(cipher.get(), data.data() + 16, data.data() + 16, 48, &error_abort);
    EXPECT_EQ(hex(data), ka.cipher);
}

TEST(CryptoCipher, supports_exactly_the_offered_combinations)
{
    for (int alg = 0; alg < YCRYPTO_CIPHER_ALGO__MAX; alg++) {
        for (int mode = 0; mode < YCRYPTO_CIPHER_MODE__MAX; mode++) {
            bool expect = false;
            if (mode == YCRYPTO_CIPHER_MODE_ECB || mode == YCRYPTO_CIPHER_MODE_CBC) {
                // Counts on the order of the enumeration: the AES sizes and DES come before 3DES,
                // what is not offered comes after.
                expect = alg <= YCRYPTO_CIPHER_ALGO_3DES;
            } else if (mode == YCRYPTO_CIPHER_MODE_XTS) {
                // AES-192 is missing here, and CTR falls through with expect left false.
                expect =
                    alg == YCRYPTO_CIPHER_ALGO_AES_128 || alg == YCRYPTO_CIPHER_ALGO_AES_256;
            }
            EXPECT_EQ(ycrypto_cipher_supports((YCryptoCipherAlgo)alg, (YCryptoCipherMode)mode),
                      expect)
                << alg << " " << mode;
        }
    }
    // An algorithm number outside the enumeration gives false here, while
    // ycrypto_cipher_get_key_len stops the program for it.
    EXPECT_FALSE(ycrypto_cipher_supports((YCryptoCipherAlgo)13, YCRYPTO_CIPHER_MODE_CBC));
    EXPECT_FALSE(ycrypto_cipher_supports(YCRYPTO_CIPHER_ALGO_AES_128, (YCryptoCipherMode)4));
}

TEST(CryptoCipher, refused_combinations_name_algorithm_and_mode)
{
    Bytes key(64, 0x5a);
    for (int alg = 0; alg < YCRYPTO_CIPHER_ALGO__MAX; alg++) {
        for (int mode = 0; mode < YCRYPTO_CIPHER_MODE__MAX; mode++) {
            // Supported pairs are left to the other tests. Asking the function itself keeps this
            // loop in step with the grid checked above.
            if (ycrypto_cipher_supports((YCryptoCipherAlgo)alg, (YCryptoCipherMode)mode)) {
                continue;
            }
            /* Whatever the key: the combination is refused before its length matters. */
            size_t nkey = ycrypto_cipher_get_key_len((YCryptoCipherAlgo)alg);
            Error *err = nullptr;
            EXPECT_EQ(ycrypto_cipher_new((YCryptoCipherAlgo)alg, (YCryptoCipherMode)mode,
                                         key.data(), nkey, &err),
                      nullptr);
            // For instance "Unsupported cipher algorithm aes-192 with xts mode", with both names
            // taken from the lookup tables of the enumerations.
            std::string expect = std::string("Unsupported cipher algorithm ") +
                                 yapi_enum_lookup(&YCryptoCipherAlgo_lookup, alg) + " with " +
                                 yapi_enum_lookup(&YCryptoCipherMode_lookup, mode) + " mode";
            EXPECT_EQ(take_error(err), expect);
        }
    }
}

TEST(CryptoCipher, key_lengths_are_checked)
{
    // The rows also fix the order of the checks. AES-192 with XTS and 48 bytes, twice its key
    // length, is refused as a combination; 33 bytes for XTS fail as odd before they are compared
    // with 32.
    struct Case {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        size_t nkey;
        const char *msg; /* null: accepted */
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, 32, nullptr},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, 16,
         "Cipher key length 16 should be 32"},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, 33,
         "XTS cipher key length should be a multiple of 2"},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, 64, nullptr},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, 32,
         "Cipher key length 32 should be 64"},
        {YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_XTS, 48,
         "Unsupported cipher algorithm aes-192 with xts mode"},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC, 31,
         "Cipher key length 31 should be 32"},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_ECB, 32,
         "Cipher key length 32 should be 16"},
        {YCRYPTO_CIPHER_ALGO_DES, YCRYPTO_CIPHER_MODE_CBC, 8, nullptr},
        {YCRYPTO_CIPHER_ALGO_3DES, YCRYPTO_CIPHER_MODE_ECB, 16,
         "Cipher key length 16 should be 24"},
    };
    /* Two different halves: XTS keys with equal halves are a weakness some libraries refuse. */
    Bytes key(64);
    for (size_t i = 0; i < key.size(); i++) {
        // Bytes 0 and 16 are 1 and 113, bytes 0 and 32 are 1 and 225, so the halves differ for
        // both XTS key sizes accepted below.
        key[i] = (uint8_t)(i * 7 + 1);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nkey);
        Error *err = nullptr;
        // Held in the pointer even where a refusal is expected, so a cipher made against
        // expectation is still freed.
        CipherPtr cipher(ycrypto_cipher_new(c.alg, c.mode, key.data(), c.nkey, &err));
        if (c.msg) {
            EXPECT_EQ(cipher, nullptr);
            EXPECT_EQ(take_error(err), c.msg);
        } else {
            // The message is streamed only if the check fails, so take_error is not reached with
            // an empty err.
            ASSERT_NE(cipher, nullptr) << take_error(err);
            EXPECT_EQ(cipher->alg, c.alg);
            EXPECT_EQ(cipher->mode, c.mode);
        }
    }
}

TEST(CryptoCipher, lengths_must_be_whole_blocks_and_zero_is_nothing)
{
    struct Case {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_ECB},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS},
        {YCRYPTO_CIPHER_ALGO_3DES, YCRYPTO_CIPHER_MODE_CBC},
    };
    for (const Case &c : cases) {
        // The key length of the algorithm is that of one key; XTS needs two, so AES-128 takes 32
        // bytes here.
        size_t nkey =
            ycrypto_cipher_get_key_len(c.alg) * (c.mode == YCRYPTO_CIPHER_MODE_XTS ? 2 : 1);
        size_t block = ycrypto_cipher_get_block_len(c.alg);
        // Two blocks leave room for the block + 1 bytes named below.
        Bytes key(nkey), buf(2 * block, 0xee);
        for (size_t i = 0; i < nkey; i++) {
            key[i] = (uint8_t)i;
        }
        CipherPtr cipher = new_cipher(c.alg, c.mode, key);
        SCOPED_TRACE(c.mode);

        // Length 0 succeeds in both directions without touching the buffer, although no IV has
        // been set.
        EXPECT_EQ(ycrypto_cipher_encrypt(cipher.get(), buf.data(), buf.data(), 0, &error_abort),
                  0);
        EXPECT_EQ(ycrypto_cipher_decrypt(cipher.get(), buf.data(), buf.data(), 0, &error_abort),
                  0);
        EXPECT_EQ(buf, Bytes(2 * block, 0xee));

        Error *err = nullptr;
        // One byte less than a block, 15 for AES and 7 for 3DES; below one more, 17 and 9. Such a
        // length is refused, not padded.
        EXPECT_EQ(ycrypto_cipher_encrypt(cipher.get(), buf.data(), buf.data(), block - 1, &err),
                  -1);
        EXPECT_EQ(take_error(err), "Length " + std::to_string(block - 1) +
                                       " must be a multiple of block size " +
                                       std::to_string(block));
        EXPECT_EQ(ycrypto_cipher_decrypt(cipher.get(), buf.data(), buf.data(), block + 1, &err),
                  -1);
        EXPECT_EQ(take_error(err), "Length " + std::to_string(block + 1) +
                                       " must be a multiple of block size " +
                                       std::to_string(block));
    }
}

TEST(CryptoCipher, iv_must_be_one_block)
{
    CipherPtr cbc = new_cipher(YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_CBC, Bytes(16));
    uint8_t iv[16] = {};
    Error *err = nullptr;

    EXPECT_EQ(ycrypto_cipher_setiv(cbc.get(), iv, 8, &err), -1);
    EXPECT_EQ(take_error(err), "Expected IV size 16 not 8");

    /* ECB has no IV: only the empty one is accepted. */
    CipherPtr ecb = new_cipher(YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_ECB, Bytes(16));
    // An empty IV counts as success, so a caller can set ycrypto_cipher_get_iv_len bytes without
    // treating ECB apart.
    EXPECT_EQ(ycrypto_cipher_setiv(ecb.get(), iv, 0, &error_abort), 0);
    EXPECT_EQ(ycrypto_cipher_setiv(ecb.get(), iv, 16, &err), -1);
    EXPECT_EQ(take_error(err), "Expected IV size 0 not 16");
}

TEST(CryptoCipher, ecb_repeats_identical_blocks_cbc_does_not)
{
    Bytes key(16, 0x42), plain(32, 0x17);
    for (YCryptoCipherMode mode : {YCRYPTO_CIPHER_MODE_ECB, YCRYPTO_CIPHER_MODE_CBC}) {
        CipherPtr cipher = new_cipher(YCRYPTO_CIPHER_ALGO_AES_128, mode, key);
        Bytes out(32);
        ycrypto_cipher_encrypt(cipher.get(), plain.data(), out.data(), 32, &error_abort);
        // Compares bytes 0 to 15 with bytes 16 to 31. ECB encrypts each block by itself, so equal
        // input gives equal output; CBC first mixes the cipher text of block 1 into block 2.
        bool same = std::equal(out.begin(), out.begin() + 16, out.begin() + 16);
        EXPECT_EQ(same, mode == YCRYPTO_CIPHER_MODE_ECB) << mode;
    }
}

TEST(CryptoCipher, size_tables)
{
    // Asked with AES-256, but the size is that of the tweak, one 16-byte block, and does not
    // follow the key length.
    EXPECT_EQ(ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS),
              16u);
    EXPECT_EQ(ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALGO_3DES, YCRYPTO_CIPHER_MODE_CBC), 8u);
    // The size tables also cover combinations that are not offered: CTR is refused for every
    // algorithm.
    EXPECT_EQ(
        ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALGO_SERPENT_256, YCRYPTO_CIPHER_MODE_CTR),
        16u);
    for (int alg = 0; alg < YCRYPTO_CIPHER_ALGO__MAX; alg++) {
        EXPECT_EQ(ycrypto_cipher_get_iv_len((YCryptoCipherAlgo)alg, YCRYPTO_CIPHER_MODE_ECB),
                  0u);
    }
    // Unknown modes and algorithms give 0 here instead of stopping the program, so 0 can mean both
    // "no IV" and "no such cipher".
    EXPECT_EQ(ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALGO_AES_128, (YCryptoCipherMode)7), 0u);
    EXPECT_EQ(ycrypto_cipher_get_iv_len((YCryptoCipherAlgo)-1, YCRYPTO_CIPHER_MODE_CBC), 0u);

    struct Sizes {
        YCryptoCipherAlgo alg;
        // Both in bytes. The 24 bytes of 3DES are three DES keys of 8. For SM4, a member of the
        // enumeration, both functions return 0 and do not stop the program.
        size_t key, block;
    } sizes[] = {
        {YCRYPTO_CIPHER_ALGO_AES_192, 24, 16},     {YCRYPTO_CIPHER_ALGO_DES, 8, 8},
        {YCRYPTO_CIPHER_ALGO_3DES, 24, 8},         {YCRYPTO_CIPHER_ALGO_CAST5_128, 16, 8},
        {YCRYPTO_CIPHER_ALGO_TWOFISH_192, 24, 16}, {YCRYPTO_CIPHER_ALGO_SM4, 0, 0},
    };
    for (const Sizes &s : sizes) {
        EXPECT_EQ(ycrypto_cipher_get_key_len(s.alg), s.key) << s.alg;
        EXPECT_EQ(ycrypto_cipher_get_block_len(s.alg), s.block) << s.alg;
    }
}

TEST(CryptoCipherDeathTest, algorithm_outside_the_enumeration_is_a_programming_error)
{
    // 13 lies past the end and -1 before the start, so both bounds are tested. The pattern is the
    // text of the failed assertion.
    EXPECT_DEATH(ycrypto_cipher_get_key_len((YCryptoCipherAlgo)13), "cipher_alg_valid");
    EXPECT_DEATH(ycrypto_cipher_get_block_len((YCryptoCipherAlgo)-1), "cipher_alg_valid");
    uint8_t key[16] = {};
    // ycrypto_cipher_new stops at a different place: the expected text is the bounds check of a
    // lookup, reached even though errp is null.
    EXPECT_DEATH(
        ycrypto_cipher_new((YCryptoCipherAlgo)13, YCRYPTO_CIPHER_MODE_CBC, key, 16, nullptr),
        "val < lookup->size");
}

/*
 * OpenSSL through python3-cryptography as the independent peer: for each
 * line "alg mode key iv plain" it prints the cipher text.
 */
const char PEER_SCRIPT[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
for line in sys.stdin:
    alg, mode, key, iv, plain = line.split()
    key, iv, plain = bytes.fromhex(key), bytes.fromhex(iv), bytes.fromhex(plain)
    m = {'cbc': lambda: modes.CBC(iv), 'xts': lambda: modes.XTS(iv), 'ecb': modes.ECB}[mode]()
    enc = Cipher(algorithms.AES(key), m).encryptor()
    print((enc.update(plain) + enc.finalize()).hex(), flush=True)
)";

TEST(CryptoCipher, matches_openssl_on_random_sectors)
{
    REQUIRE_PYTHON_MODULE("cryptography", "python3-cryptography");
    // AES throughout, since the script builds algorithms.AES whatever the first word of the line
    // says. The rows vary mode, key size and length.
    struct Case {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        size_t len;
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, 512},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, 4096},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC, 512},
        {YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_ECB, 64},
    };
    PythonPeer peer(PEER_SCRIPT);
    for (const Case &c : cases) {
        size_t nkey =
            ycrypto_cipher_get_key_len(c.alg) * (c.mode == YCRYPTO_CIPHER_MODE_XTS ? 2 : 1);
        // 0 for ECB, which then gets an empty iv and no ycrypto_cipher_setiv call.
        size_t niv = ycrypto_cipher_get_iv_len(c.alg, c.mode);
        Bytes key(nkey), iv(niv), plain(c.len), out(c.len);
        ycrypto_random_bytes(key.data(), nkey, &error_abort);
        ycrypto_random_bytes(iv.data(), niv, &error_abort);
        ycrypto_random_bytes(plain.data(), c.len, &error_abort);

        CipherPtr cipher = new_cipher(c.alg, c.mode, key);
        if (niv) {
            ycrypto_cipher_setiv(cipher.get(), iv.data(), niv, &error_abort);
        }
        // The whole buffer goes through in one call, for XTS as one data unit of 512 or 4096
        // bytes.
        ycrypto_cipher_encrypt(cipher.get(), plain.data(), out.data(), c.len, &error_abort);

        // The name also selects the mode in the script, so it has to be one of its keys cbc, xts
        // and ecb.
        const char *mode = yapi_enum_lookup(&YCryptoCipherMode_lookup, c.mode);
        // ECB sends 00 in place of its empty IV: the script splits on white space and unpacks five
        // fields, so an empty one would vanish and leave four. Its ECB entry ignores the value.
        peer.write_line(std::string("aes ") + mode + " " + hex(key) + " " +
                        (niv ? hex(iv) : "00") + " " + hex(plain));
        // Read before the next line is written, so request and answer stay paired; the script's
        // flush makes the answer available at once.
        EXPECT_EQ(peer.read_line(), hex(out)) << mode;
    }
    // 0 is the exit status of a script that ran to the end of its input.
    EXPECT_EQ(peer.finish(), 0);
}

} // namespace

} // namespace cipher_test
