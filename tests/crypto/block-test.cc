/*
 * The encrypted-volume front end, through the test format driver of
 * tests/support/crypto-block-driver.h and the legacy qcow driver: dispatch
 * by format, the payload offset calculation, amendment and information,
 * the cipher pool, and the sector loops checked against python3-cryptography
 * (OpenSSL) sector by sector. Misuse (misaligned offsets and lengths, a
 * cipher still borrowed at free) stops the program.
 */
#include "crypto/block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/block-internal.h"
#include "crypto/block-messages.h"
#include "tests/support/crypto-block-driver.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/python-peer.h"
#include "tests/support/yom.h"
#include "yapi/yapi-types-crypto.h"

namespace block_test {

namespace {

// Runs the block front end on top of a test driver that sits in the luks slot and is steered by
// cfg_. A test changes cfg_ first (key, mode, sector size, header length) and then calls open(),
// because the driver takes its setup from there; afterwards it can read the counters kept in cfg_,
// such as cleanups and amends. Payload calls borrow a cipher from the block's pool and give it
// back when done, and several tests watch that pool through the block's own fields.
class CryptoBlockTest : public ::testing::Test {
protected:
    // 64 bytes are two 32-byte AES-256 keys, as the XTS mode of the default setup needs.
    void SetUp() override { cfg_.key = random_bytes(64); }

    // For opens that must succeed; tests of a failing open call test_crypto_block_open themselves.
    CryptoBlockPtr open(unsigned int flags = 0)
    {
        return CryptoBlockPtr(test_crypto_block_open(flags, &error_abort));
    }

    // Declared before scope_, which is given its address, so it is built first and destroyed last.
    TestCryptoConfig cfg_;
    TestCryptoDriverScope scope_{&cfg_};
};

using CryptoBlockDeathTest = CryptoBlockTest;

/*
 * For each line "cipher mode ivgen hash key sector-size first-sector data"
 * the data encrypted sector by sector, each sector under its own IV.
 */
const char PEER_SCRIPT[] = R"(
import sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
for line in sys.stdin:
    cipher, mode, ivgen, hashname, key, size, first, data = line.split()
    key, size, first, data = bytes.fromhex(key), int(size), int(first), bytes.fromhex(data)
    out = b''
    for i in range(0, len(data), size):
        sector = first + i // size
        if ivgen == 'plain64':
            iv = sector.to_bytes(8, 'little') + bytes(8)
        else:
            salt = hashlib.new(hashname, key).digest()[:32]  # the ESSIV cipher is AES-256
            e = Cipher(algorithms.AES(salt), modes.ECB()).encryptor()
            iv = e.update(sector.to_bytes(8, 'little') + bytes(8)) + e.finalize()
        m = modes.XTS(iv) if mode == 'xts' else modes.CBC(iv)
        e = Cipher(algorithms.AES(key), m).encryptor()
        out += e.update(data[i:i + size]) + e.finalize()
    print(out.hex(), flush=True)
)";

TEST_F(CryptoBlockTest, sectors_match_python_cryptography_and_decrypt_back)
{
    REQUIRE_PYTHON_MODULE("cryptography", "python3-cryptography");
    struct Case {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        YCryptoIVGenAlgo ivgen;
        // Bytes of the whole key: XTS takes two cipher keys, hence 64 for AES-256 and 32 for
        // AES-128.
        size_t nkey;
        uint64_t sector_size;
        // In bytes. The second case starts at sector 2^33, which does not fit in 32 bits.
        uint64_t offset;
        size_t len;
    } cases[] = {
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IV_GEN_ALGO_PLAIN64, 64,
         512, 3 * 512, 4 * 512},
        {YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IV_GEN_ALGO_PLAIN64, 32,
         4096, (1ull << 33) * 4096, 2 * 4096},
        {YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IV_GEN_ALGO_ESSIV, 32,
         512, 7 * 512, 3 * 512},
    };
    PythonPeer peer(PEER_SCRIPT);
    for (const Case &c : cases) {
        // The setup has to be complete before open(), which builds the cipher and the IV generator
        // from it.
        cfg_.alg = c.alg;
        cfg_.mode = c.mode;
        cfg_.ivgen = c.ivgen;
        cfg_.key = random_bytes(c.nkey);
        cfg_.sector_size = c.sector_size;
        CryptoBlockPtr block = open();
        Bytes plain = random_bytes(c.len), buf = plain;

        ASSERT_EQ(
            ycrypto_block_encrypt(block.get(), c.offset, buf.data(), buf.size(), &error_abort),
            0);
        // The peer wants a sector number, not a byte offset: 3 * 512 becomes 3, giving "aes xts
        // plain64 sha256 KEY 512 3 DATA". The script uses the hash for ESSIV only.
        peer.write_line(std::string("aes ") +
                        (c.mode == YCRYPTO_CIPHER_MODE_XTS ? "xts" : "cbc") +
                        (c.ivgen == YCRYPTO_IV_GEN_ALGO_ESSIV ? " essiv" : " plain64") +
                        " sha256 " + hex(cfg_.key) + " " + std::to_string(c.sector_size) + " " +
                        std::to_string(c.offset / c.sector_size) + " " + hex(plain));
        EXPECT_EQ(hex(buf), peer.read_line()) << "sector size " << c.sector_size;

        ASSERT_EQ(
            ycrypto_block_decrypt(block.get(), c.offset, buf.data(), buf.size(), &error_abort),
            0);
        EXPECT_EQ(buf, plain);
    }
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(CryptoBlockTest, open_sets_up_pool_ivgen_and_geometry)
{
    CryptoBlockPtr block = open();
    EXPECT_EQ(block->format, YCRYPTO_BLOCK_FORMAT_LUKS);
    EXPECT_EQ(block->max_free_ciphers, 1u);
    EXPECT_EQ(block->n_free_ciphers, 1u);
    EXPECT_EQ(block->niv, 16u);
    EXPECT_EQ(ycrypto_block_get_sector_size(block.get()), 512u);
    EXPECT_EQ(ycrypto_block_get_payload_offset(block.get()), cfg_.header_len);
    EXPECT_EQ(ycrypto_block_get_kdf_hash(block.get()), YCRYPTO_HASH_ALGO_SHA256);
    // The accessor returns the pooled instance without borrowing it, so the free below still finds
    // the pool full.
    EXPECT_EQ(ycrypto_block_get_cipher(block.get()), block->free_ciphers[0]);
    ASSERT_NE(ycrypto_block_get_ivgen(block.get()), nullptr);
    EXPECT_EQ(ycrypto_ivgen_get_algorithm(ycrypto_block_get_ivgen(block.get())),
              YCRYPTO_IV_GEN_ALGO_PLAIN64);
    EXPECT_EQ(Bytes(block->key, block->key + block->nkey), cfg_.key);

    // Freeing runs the driver's cleanup once; freeing a null block is allowed and does nothing.
    block.reset();
    EXPECT_EQ(cfg_.cleanups, 1);
    ycrypto_block_free(nullptr);
}

TEST_F(CryptoBlockTest, open_without_io_sets_geometry_only)
{
    // The flag leaves out key, cipher and IV generator, so such a block can answer for its
    // geometry but not process payload.
    CryptoBlockPtr block = open(YCRYPTO_BLOCK_OPEN_NO_IO);
    EXPECT_EQ(ycrypto_block_get_sector_size(block.get()), 512u);
    EXPECT_EQ(ycrypto_block_get_payload_offset(block.get()), cfg_.header_len);
    EXPECT_EQ(ycrypto_block_get_cipher(block.get()), nullptr);
    EXPECT_EQ(ycrypto_block_get_ivgen(block.get()), nullptr);
    EXPECT_EQ(block->key, nullptr);
}

TEST_F(CryptoBlockTest, a_cipher_that_cannot_be_made_fails_the_open)
{
    // 11 is odd and cannot be split into two XTS keys. 20 below passes that check and then fails
    // on the length, which for AES-256 is 2 * 32 = 64.
    cfg_.key = Bytes(11, 1);
    Error *err = nullptr;
    EXPECT_EQ(test_crypto_block_open(0, &err), nullptr);
    EXPECT_EQ(take_error(err), "XTS cipher key length should be a multiple of 2");

    cfg_.key = Bytes(20, 1);
    EXPECT_EQ(test_crypto_block_open(0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cipher key length 20 should be 64");
    // A failed open does not reach the driver's cleanup.
    EXPECT_EQ(cfg_.cleanups, 0);
}

TEST_F(CryptoBlockTest, pool_grows_only_with_operations_in_flight_together)
{
    CryptoBlockPtr block = open();
    Bytes buf = random_bytes(4 * 512);

    // One after the other, each operation returns the cipher before the next asks for one, so a
    // single instance is enough.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(ycrypto_block_encrypt(block.get(), 0, buf.data(), buf.size(), &error_abort),
                  0);
    }
    EXPECT_EQ(block->max_free_ciphers, 1u);
    EXPECT_EQ(block->n_free_ciphers, 1u);

    /*
     * One operation holds the only instance while another runs on a new
     * one; the array grows when the second of them comes back.
     */
    YCryptoCipher *held = ycrypto_block_pop_cipher(block.get(), &error_abort);
    EXPECT_EQ(block->n_free_ciphers, 0u);
    ASSERT_EQ(ycrypto_block_decrypt(block.get(), 0, buf.data(), buf.size(), &error_abort), 0);
    // The new instance fills the one free place of the array, so there is nothing to grow yet.
    EXPECT_EQ(block->max_free_ciphers, 1u);
    EXPECT_EQ(block->n_free_ciphers, 1u);
    EXPECT_NE(block->free_ciphers[0], held);
    // Now two instances are idle with room for one, and the array grows to 2.
    ycrypto_block_push_cipher(block.get(), held);
    EXPECT_EQ(block->max_free_ciphers, 2u);
    EXPECT_EQ(block->n_free_ciphers, 2u);

    /* The most recently returned instance is reused first. */
    EXPECT_EQ(ycrypto_block_pop_cipher(block.get(), &error_abort), held);
    // Borrowed ciphers must be back before the block is freed, or the check on n_free_ciphers
    // stops the program.
    ycrypto_block_push_cipher(block.get(), held);
}

TEST_F(CryptoBlockTest, cipher_helpers_on_a_caller_owned_cipher_match_the_pool)
{
    cfg_.ivgen = YCRYPTO_IV_GEN_ALGO_ESSIV;
    cfg_.mode = YCRYPTO_CIPHER_MODE_CBC;
    cfg_.key = random_bytes(32);
    CryptoBlockPtr block = open();
    Bytes plain = random_bytes(8 * 512), pooled = plain, owned = plain;

    // Sector size 512 and byte offset 1024: the 4096 bytes are sectors 2 to 9.
    ASSERT_EQ(ycrypto_block_encrypt_helper(block.get(), 512, 1024, pooled.data(), pooled.size(),
                                           &error_abort),
              0);
    // Same algorithm, mode and key as the pooled one, but owned by the test: it never enters the
    // pool and is freed below. Only the IV generator is borrowed from the block.
    YCryptoCipher *cipher =
        ycrypto_cipher_new(YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC,
                           cfg_.key.data(), cfg_.key.size(), &error_abort);
    ASSERT_EQ(ycrypto_block_cipher_encrypt_helper(cipher, 16, block->ivgen, 512, 1024,
                                                  owned.data(), owned.size(), &error_abort),
              0);
    EXPECT_EQ(owned, pooled);
    ASSERT_EQ(ycrypto_block_cipher_decrypt_helper(cipher, 16, block->ivgen, 512, 1024,
                                                  owned.data(), owned.size(), &error_abort),
              0);
    EXPECT_EQ(owned, plain);
    ycrypto_cipher_free(cipher);
}

TEST_F(CryptoBlockTest, zero_bytes_need_no_iv)
{
    CryptoBlockPtr block = open();
    /* Without its generator, any IV calculation would crash. */
    YCryptoIVGen *ivgen = block->ivgen;
    block->ivgen = nullptr;
    uint8_t byte = 0x42;
    // EXPECT rather than ASSERT: an early return would skip putting the generator back, and the
    // block would be freed without it.
    EXPECT_EQ(ycrypto_block_encrypt(block.get(), 512, &byte, 0, &error_abort), 0);
    EXPECT_EQ(ycrypto_block_decrypt(block.get(), 0, &byte, 0, &error_abort), 0);
    EXPECT_EQ(byte, 0x42);
    block->ivgen = ivgen;
}

TEST_F(CryptoBlockTest, a_failing_sector_returns_the_cipher_to_the_pool)
{
    CryptoBlockPtr block = open();
    /* XTS refuses a data unit shorter than one block. */
    cfg_.sector_size = 8;
    block->sector_size = 8;
    // Two sectors of 8 bytes; the first one already fails.
    uint8_t buf[16] = {};
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_block_encrypt(block.get(), 0, buf, sizeof(buf), &err), -1);
    EXPECT_EQ(take_error(err), "Length 8 must be a multiple of block size 16");
    // The error path has to give the cipher back as well, or freeing the block would stop the
    // program.
    EXPECT_EQ(block->n_free_ciphers, block->max_free_ciphers);
}

TEST_F(CryptoBlockTest, create_reserves_and_writes_the_header)
{
    // The callbacks record here what they are asked for. They are lambdas without captures, which
    // can turn into plain function pointers, and reach this through opaque.
    struct Written {
        size_t reserved = 0;
        size_t written = 0;
        Bytes header;
    } w;
    auto init = [](YCryptoBlock *, size_t len, void *opaque, Error **) {
        static_cast<Written *>(opaque)->reserved = len;
        return 0;
    };
    auto write = [](YCryptoBlock *, size_t offset, const uint8_t *buf, size_t len, void *opaque,
                    Error **) {
        Written *w = static_cast<Written *>(opaque);
        // written adds up over calls while header keeps the last buffer, and the expected offset
        // is 0, so the checks fit a header written in one piece.
        w->written += len;
        w->header.assign(buf, buf + len);
        EXPECT_EQ(offset, 0u);
        return 0;
    };
    YCryptoBlockCreateOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    cfg_.header_len = 1536;

    CryptoBlockPtr block(ycrypto_block_create(&opts, "", init, write, &w, 0, &error_abort));
    ASSERT_TRUE(block);
    EXPECT_EQ(w.reserved, 1536u);
    EXPECT_EQ(w.written, 1536u);
    EXPECT_TRUE(
        ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, w.header.data(), w.header.size()));
    EXPECT_FALSE(block->detached_header);
    EXPECT_EQ(ycrypto_block_get_payload_offset(block.get()), 1536u);

    // With the header kept elsewhere the payload starts at 0 instead of 1536, and the block
    // remembers the choice in detached_header.
    CryptoBlockPtr detached(ycrypto_block_create(&opts, "", init, write, &w,
                                                 YCRYPTO_BLOCK_CREATE_DETACHED, &error_abort));
    EXPECT_TRUE(detached->detached_header);
    EXPECT_EQ(ycrypto_block_get_payload_offset(detached.get()), 0u);

    /* The calculation runs the same create and writes nothing. */
    size_t len = 0;
    // The calculation makes a temporary block and frees it, which shows as one more cleanup.
    int cleanups = cfg_.cleanups;
    EXPECT_TRUE(ycrypto_block_calculate_payload_offset(&opts, "", &len, &error_abort));
    EXPECT_EQ(len, w.reserved);
    EXPECT_EQ(cfg_.cleanups, cleanups + 1);
}

TEST_F(CryptoBlockTest, a_failing_callback_fails_the_create)
{
    auto init = [](YCryptoBlock *, size_t, void *, Error **errp) {
        // The create passes this message on unchanged, returns null and skips the write callback.
        error_setg(errp, "no room for the header");
        return -ENOSPC;
    };
    auto write = [](YCryptoBlock *, size_t, const uint8_t *, size_t, void *, Error **) {
        ADD_FAILURE() << "written after a failed reservation";
        return 0;
    };
    YCryptoBlockCreateOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_block_create(&opts, "", init, write, nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "no room for the header");
}

TEST_F(CryptoBlockTest, information_comes_from_the_driver)
{
    CryptoBlockPtr block = open();
    YCryptoBlockInfo *info = ycrypto_block_get_info(block.get(), &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, YCRYPTO_BLOCK_FORMAT_LUKS);
    EXPECT_EQ(info->u.luks.cipher_mode, YCRYPTO_CIPHER_MODE_XTS);
    EXPECT_EQ(info->u.luks.payload_offset, (int64_t)cfg_.header_len);
    yapi_free_YCryptoBlockInfo(info);

    // The driver looks at this at the time of the call, so it works on a block already open.
    cfg_.fail_info = true;
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_block_get_info(block.get(), &err), nullptr);
    EXPECT_EQ(take_error(err), TEST_CRYPTO_MSG_INFO);
}

TEST_F(CryptoBlockTest, amendment_goes_to_the_driver_of_the_same_format)
{
    CryptoBlockPtr block = open();
    YCryptoBlockAmendOptions luks = {};
    luks.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    EXPECT_EQ(ycrypto_block_amend_options(block.get(), nullptr, nullptr, nullptr, &luks, false,
                                          &error_abort),
              0);
    EXPECT_EQ(cfg_.amends, 1);

    YCryptoBlockAmendOptions qcow = {};
    qcow.format = YCRYPTO_BLOCK_FORMAT_QCOW;
    Error *err = nullptr;
    // The front end compares the formats first, so the driver is not called and amends stays at 1.
    EXPECT_EQ(
        ycrypto_block_amend_options(block.get(), nullptr, nullptr, nullptr, &qcow, false, &err),
        -1);
    EXPECT_EQ(take_error(err), "Cannot amend encryption format");
    EXPECT_EQ(cfg_.amends, 1);
}

TEST_F(CryptoBlockTest, has_format_asks_the_driver_of_known_formats_only)
{
    const uint8_t header[] = {'T', 'C', 'B', '1', 0, 0};
    // The magic of real LUKS volumes, which the test driver in that slot does not take for its
    // own.
    const uint8_t other[] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
    EXPECT_TRUE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, header, sizeof(header)));
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, other, sizeof(other)));
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_QCOW, header, sizeof(header)));
    // A number that is no known format gives false, not a failure.
    EXPECT_FALSE(ycrypto_block_has_format((YCryptoBlockFormat)2, header, sizeof(header)));
}

TEST(CryptoBlock, a_format_without_a_driver_is_refused)
{
    /* The "luks" slot emptied for the test, as a build without the driver has it. */
    struct EmptySlot {
        // Read before the constructor body clears the slot, since member initialisers run first.
        // The destructor puts the driver back even if the test ends early.
        const YCryptoBlockDriver *saved = ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT_LUKS];
        EmptySlot() { ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT_LUKS] = nullptr; }
        ~EmptySlot() { ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT_LUKS] = saved; }
    } empty;
    YCryptoBlockOpenOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_block_open(&opts, "", nullptr, nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Crypto format luks is not supported");

    const uint8_t header[] = {'T', 'C', 'B', '1'};
    EXPECT_FALSE(ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, header, sizeof(header)));
}

TEST_F(CryptoBlockDeathTest, misaligned_payload_operations_stop_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CryptoBlockPtr block = open();
    Bytes buf(1024);
    // Offset 100 with a whole sector here, then a good offset with 700 bytes (512 + 188), so each
    // call breaks one rule only.
    EXPECT_DEATH(ycrypto_block_encrypt(block.get(), 100, buf.data(), 512, nullptr),
                 "offset % sectorsize == 0");
    EXPECT_DEATH(ycrypto_block_decrypt(block.get(), 512, buf.data(), 700, nullptr),
                 "len % sectorsize == 0");
}

TEST_F(CryptoBlockDeathTest, freeing_with_a_cipher_borrowed_stops_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block is made inside the statement and held by a plain pointer: the child frees it
    // itself, and the parent never has one with a cipher missing. One popped cipher leaves 0 free
    // of 1.
    EXPECT_DEATH(
        {
            YCryptoBlock *block = test_crypto_block_open(0, &error_abort);
            ycrypto_block_pop_cipher(block, &error_abort);
            ycrypto_block_free(block);
        },
        "n_free_ciphers == block->max_free_ciphers");
}

TEST_F(CryptoBlockDeathTest, single_cipher_accessors_refuse_a_grown_pool)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two ciphers out at once, then both returned, grow the pool to 2. With more than one instance
    // there is no single cipher to hand out, so the accessor stops.
    EXPECT_DEATH(
        {
            YCryptoBlock *block = test_crypto_block_open(0, &error_abort);
            YCryptoCipher *held = ycrypto_block_pop_cipher(block, &error_abort);
            ycrypto_block_push_cipher(block, ycrypto_block_pop_cipher(block, &error_abort));
            ycrypto_block_push_cipher(block, held);
            ycrypto_block_get_cipher(block);
        },
        "block->max_free_ciphers <= 1");
}

} // namespace

} // namespace block_test
