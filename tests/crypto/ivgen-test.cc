/*
 * Sector IV generators: "plain", "plain64" and "essiv" against IVs computed
 * independently by python3-cryptography (OpenSSL) and hashlib, the
 * wrap-around of "plain", IVs shorter and longer than the values they hold,
 * and the refusals.
 */
#include "crypto/ivgen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/block-messages.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/python-peer.h"
#include "yapi/yapi-util.h"

namespace ivgen_test {

namespace {

// Ties the generator's lifetime to a scope, so a test that leaves early through a fatal assertion
// still frees it.
struct IVGenFree {
    void operator()(YCryptoIVGen *ivgen) const { ycrypto_ivgen_free(ivgen); }
};
using IVGenPtr = std::unique_ptr<YCryptoIVGen, IVGenFree>;

// For combinations that must be accepted; creation_failures calls ycrypto_ivgen_new() itself to
// see the error. The cipher and hash must be given for the plain kinds too, although their IVs
// depend on the sector number alone.
IVGenPtr new_ivgen(YCryptoIVGenAlgo alg, YCryptoCipherAlgo cipher, YCryptoHashAlgo hash,
                   const Bytes &key)
{
    return IVGenPtr(ycrypto_ivgen_new(alg, cipher, hash, key.data(), key.size(), &error_abort));
}

// Returns the IV as hex. For "plain", sector 5 and 16 bytes, the result must be 05 followed by
// fifteen 00 bytes; a tail the generator failed to clear would show up as ee.
std::string iv_of(YCryptoIVGen *ivgen, uint64_t sector, size_t niv)
{
    /* Bytes the generator must overwrite start out non-zero. */
    Bytes iv(niv, 0xee);
    EXPECT_EQ(ycrypto_ivgen_calculate(ivgen, sector, iv.data(), niv, &error_abort), 0);
    return hex(iv);
}

/*
 * For each line "ivgen cipher hash key sector niv" the IV, computed from
 * the definitions of the three generators.
 */
const char PEER_SCRIPT[] = R"(
import sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
KEYLEN = {'aes-128': 16, 'aes-192': 24, 'aes-256': 32}
for line in sys.stdin:
    ivgen, cipher, hashname, key, sector, niv = line.split()
    key, sector, niv = bytes.fromhex(key), int(sector), int(niv)
    if ivgen == 'plain':
        value = (sector & 0xffffffff).to_bytes(4, 'little')
    elif ivgen == 'plain64':
        value = sector.to_bytes(8, 'little')
    else:
        digest = hashlib.new(hashname, key).digest()
        essiv_key = digest[:min(len(digest), KEYLEN[cipher])]
        block = sector.to_bytes(8, 'little') + bytes(8)
        enc = Cipher(algorithms.AES(essiv_key), modes.ECB()).encryptor()
        value = enc.update(block) + enc.finalize()
    iv = value[:niv] + bytes(max(0, niv - len(value)))
    print(iv.hex(), flush=True)
)";

// Sends the peer one request line per case and reads one line back. The script flushes after each
// answer, without which both sides could wait for each other.
TEST(CryptoIVGen, matches_ivs_computed_by_python_cryptography)
{
    REQUIRE_PYTHON_MODULE("cryptography", "python3-cryptography");
    // Worked values: "plain" masks sector 2^32 + 5 to 5, and cuts 0xdeadbeef to the two bytes ef
    // be. "plain64" turns 0x0102030405060708 into 08 07 06 05 when 4 bytes are wanted. For "essiv"
    // with SHA-512 and AES-128, 16 of the 64 digest bytes become the key, and a 24-byte IV is the
    // 16-byte block plus 8 zero bytes.
    struct Case {
        YCryptoIVGenAlgo alg;
        YCryptoCipherAlgo cipher;
        YCryptoHashAlgo hash;
        // Under "essiv" this key is just the hash's input, so it need not fit the cipher: 64 bytes
        // still give a 32-byte SHA-256 digest for AES-256.
        size_t nkey;
        uint64_t sector;
        size_t niv;
    } cases[] = {
        {YCRYPTO_IV_GEN_ALGO_PLAIN, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_MD5, 16, 5,
         16},
        {YCRYPTO_IV_GEN_ALGO_PLAIN, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_MD5, 16,
         (1ull << 32) + 5, 16},
        {YCRYPTO_IV_GEN_ALGO_PLAIN, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_MD5, 16,
         0xdeadbeef, 2},
        {YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_MD5, 64,
         (1ull << 32) + 5, 16},
        {YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_MD5, 64,
         UINT64_MAX, 16},
        {YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_MD5, 64,
         0x0102030405060708, 4},
        /* Digest as long as the key, longer (cut), and IVs shorter and longer than a block. */
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_SHA256, 32,
         0, 16},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_SHA256, 64,
         123456789, 16},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_SHA256, 16,
         (1ull << 40) + 3, 16},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_SHA512, 32,
         7, 16},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_HASH_ALGO_SHA256, 24,
         9, 8},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_HASH_ALGO_MD5, 16, 11,
         24},
    };

    PythonPeer peer(PEER_SCRIPT);
    for (const Case &c : cases) {
        // A random key will do, because the expected IV is computed from the same key by the peer.
        Bytes key = random_bytes(c.nkey);
        IVGenPtr ivgen = new_ivgen(c.alg, c.cipher, c.hash, key);

        // The enum names double as the script's vocabulary: it compares the generator name, looks
        // the cipher up in KEYLEN and hands the hash name to hashlib. Renaming an enum value
        // therefore breaks the script.
        std::string what = std::string(yapi_enum_lookup(&YCryptoIVGenAlgo_lookup, c.alg)) +
                           " " + yapi_enum_lookup(&YCryptoCipherAlgo_lookup, c.cipher) + " " +
                           yapi_enum_lookup(&YCryptoHashAlgo_lookup, c.hash);
        peer.write_line(what + " " + hex(key) + " " + std::to_string(c.sector) + " " +
                        std::to_string(c.niv));
        // Not a fatal assertion: after a mismatch the remaining cases still run, with requests and
        // answers in step.
        EXPECT_EQ(iv_of(ivgen.get(), c.sector, c.niv), peer.read_line())
            << what << " sector " << c.sector << " niv " << c.niv;
    }
    EXPECT_EQ(peer.finish(), 0);
}

TEST(CryptoIVGen, plain_wraps_at_2_to_the_32_and_plain64_does_not)
{
    Bytes key(16, 1);
    IVGenPtr plain = new_ivgen(YCRYPTO_IV_GEN_ALGO_PLAIN, YCRYPTO_CIPHER_ALGO_AES_128,
                               YCRYPTO_HASH_ALGO_MD5, key);
    IVGenPtr plain64 = new_ivgen(YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_CIPHER_ALGO_AES_128,
                                 YCRYPTO_HASH_ALGO_MD5, key);
    // 4294967301, whose low 32 bits are 5.
    const uint64_t far = (1ull << 32) + 5;

    EXPECT_EQ(iv_of(plain.get(), far, 16), iv_of(plain.get(), 5, 16));
    EXPECT_EQ(iv_of(plain.get(), 5, 16), "05000000000000000000000000000000");
    EXPECT_NE(iv_of(plain64.get(), far, 16), iv_of(plain64.get(), 5, 16));
    // Little-endian, so the lowest byte 08 comes first; the value fills 8 bytes and the other 8
    // are zero.
    EXPECT_EQ(iv_of(plain64.get(), 0x0102030405060708, 16), "08070605040302010000000000000000");
}

TEST(CryptoIVGen, records_what_it_was_made_with)
{
    Bytes key(32, 7);
    IVGenPtr ivgen = new_ivgen(YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_256,
                               YCRYPTO_HASH_ALGO_SHA256, key);
    EXPECT_EQ(ycrypto_ivgen_get_algorithm(ivgen.get()), YCRYPTO_IV_GEN_ALGO_ESSIV);
    EXPECT_EQ(ycrypto_ivgen_get_cipher(ivgen.get()), YCRYPTO_CIPHER_ALGO_AES_256);
    EXPECT_EQ(ycrypto_ivgen_get_hash(ivgen.get()), YCRYPTO_HASH_ALGO_SHA256);
    ycrypto_ivgen_free(nullptr);
}

// "essiv" has to encrypt the sector number for each IV, while the plain kinds just write it out.
// Callers can ask this before sharing one generator between threads.
TEST(CryptoIVGen, only_the_stateless_kinds_may_run_concurrently)
{
    Bytes key(32, 7);
    const std::pair<YCryptoIVGenAlgo, bool> cases[] = {
        {YCRYPTO_IV_GEN_ALGO_PLAIN, true},
        {YCRYPTO_IV_GEN_ALGO_PLAIN64, true},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, false},
    };
    for (const auto &[alg, concurrent] : cases) {
        IVGenPtr ivgen =
            new_ivgen(alg, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_SHA256, key);
        EXPECT_EQ(ycrypto_ivgen_is_concurrent(ivgen.get()), concurrent) << alg;
    }
}

// Each case is refused for one reason. The first has no name to print, so its message carries the
// number. SHA-1 yields 20 bytes where AES-256 needs 32; a digest that is too long is cut, but one
// that is too short is not padded. The last fails because "essiv" runs its cipher in ECB mode,
// which is not to be had for cast5-128.
TEST(CryptoIVGen, creation_failures)
{
    Bytes key(32, 7);
    struct Case {
        YCryptoIVGenAlgo alg;
        YCryptoCipherAlgo cipher;
        YCryptoHashAlgo hash;
        std::string message;
    } cases[] = {
        {(YCryptoIVGenAlgo)3, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_SHA256,
         "Unknown block IV generator algorithm 3"},
        /* A digest shorter than the cipher's key keys nothing. */
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_HASH_ALGO_SHA1,
         "Cipher key length 20 should be 32"},
        {YCRYPTO_IV_GEN_ALGO_ESSIV, YCRYPTO_CIPHER_ALGO_CAST5_128, YCRYPTO_HASH_ALGO_SHA256,
         "Unsupported cipher algorithm cast5-128 with ecb mode"},
    };
    for (const Case &c : cases) {
        // Reset for each case, as an error is reported through a pointer that starts out null.
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_ivgen_new(c.alg, c.cipher, c.hash, key.data(), key.size(), &err),
                  nullptr);
        EXPECT_EQ(take_error(err), c.message);
    }
}

} // namespace

} // namespace ivgen_test
