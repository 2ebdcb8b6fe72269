/*
 * A small format driver for the encrypted-volume front end, for tests and
 * benchmarks that need a block with a cipher, IV generator and sector size
 * of their choosing and a header that is only a length. It takes the "luks"
 * slot of the driver table for the life of a TestCryptoDriverScope, which
 * puts the previous occupant back.
 *
 *     TestCryptoConfig cfg;                     // AES-256-XTS, "plain64", 512
 *     TestCryptoDriverScope scope(&cfg);
 *     YCryptoBlock *b = test_crypto_block_open(0, &error_abort);
 *     ycrypto_block_decrypt(b, 0, buf, 4096, &error_abort);
 *     ycrypto_block_free(b);
 *
 * Create reserves cfg->header_len bytes through the init callback and
 * writes that many bytes of TEST_CRYPTO_MAGIC-led header through the write
 * callback; has_format recognises the magic. The driver counts the calls
 * a test may want to see.
 */
#ifndef TESTS_SUPPORT_CRYPTO_BLOCK_DRIVER_H
#define TESTS_SUPPORT_CRYPTO_BLOCK_DRIVER_H

#include <glib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/block-internal.h"
#include "util/error.h"

inline constexpr char TEST_CRYPTO_MAGIC[] = "TCB1";
inline constexpr char TEST_CRYPTO_MSG_INFO[] = "test driver refuses information";

struct TestCryptoConfig {
    YCryptoCipherAlgo alg = YCRYPTO_CIPHER_ALGO_AES_256;
    YCryptoCipherMode mode = YCRYPTO_CIPHER_MODE_XTS;
    YCryptoIVGenAlgo ivgen = YCRYPTO_IV_GEN_ALGO_PLAIN64;
    YCryptoHashAlgo ivhash = YCRYPTO_HASH_ALGO_SHA256;
    std::vector<uint8_t> key = std::vector<uint8_t>(64, 0x5a);
    uint64_t sector_size = 512;
    size_t header_len = 4096;
    bool fail_info = false;

    /* Filled by the driver. */
    int amends = 0;
    int cleanups = 0;
};

/* The configuration of the installed driver. */
inline TestCryptoConfig *test_crypto_config;

inline int test_crypto_setup(YCryptoBlock *block, Error **errp)
{
    TestCryptoConfig *cfg = test_crypto_config;

    block->niv = ycrypto_cipher_get_iv_len(cfg->alg, cfg->mode);
    block->ivgen = ycrypto_ivgen_new(cfg->ivgen, cfg->alg, cfg->ivhash, cfg->key.data(),
                                     cfg->key.size(), errp);
    if (!block->ivgen || ycrypto_block_init_cipher(block, cfg->alg, cfg->mode, cfg->key.data(),
                                                   cfg->key.size(), errp) < 0) {
        ycrypto_ivgen_free(block->ivgen);
        block->ivgen = nullptr;
        return -1;
    }
    block->kdfhash = cfg->ivhash;
    block->sector_size = cfg->sector_size;
    block->payload_offset = block->detached_header ? 0 : cfg->header_len;
    return 0;
}

inline int test_crypto_open(YCryptoBlock *block, YCryptoBlockOpenOptions *, const char *,
                            YCryptoBlockReadFunc, void *, unsigned int flags, Error **errp)
{
    if (flags & YCRYPTO_BLOCK_OPEN_NO_IO) {
        block->sector_size = test_crypto_config->sector_size;
        block->payload_offset = test_crypto_config->header_len;
        return 0;
    }
    return test_crypto_setup(block, errp);
}

inline int test_crypto_create(YCryptoBlock *block, YCryptoBlockCreateOptions *, const char *,
                              YCryptoBlockInitFunc initfunc, YCryptoBlockWriteFunc writefunc,
                              void *opaque, Error **errp)
{
    size_t len = test_crypto_config->header_len;
    std::vector<uint8_t> header(len);
    memcpy(header.data(), TEST_CRYPTO_MAGIC, std::min(len, strlen(TEST_CRYPTO_MAGIC)));

    if (initfunc(block, len, opaque, errp) < 0 ||
        writefunc(block, 0, header.data(), len, opaque, errp) < 0) {
        return -1;
    }
    return test_crypto_setup(block, errp);
}

inline int test_crypto_amend(YCryptoBlock *, YCryptoBlockReadFunc, YCryptoBlockWriteFunc,
                             void *, YCryptoBlockAmendOptions *, bool, Error **)
{
    test_crypto_config->amends++;
    return 0;
}

inline int test_crypto_get_info(YCryptoBlock *block, YCryptoBlockInfo *info, Error **errp)
{
    if (test_crypto_config->fail_info) {
        error_setg(errp, TEST_CRYPTO_MSG_INFO);
        return -1;
    }
    info->u.luks.cipher_alg = block->alg;
    info->u.luks.cipher_mode = block->mode;
    info->u.luks.payload_offset = (int64_t)block->payload_offset;
    info->u.luks.uuid = g_strdup("test");
    return 0;
}

inline void test_crypto_cleanup(YCryptoBlock *)
{
    test_crypto_config->cleanups++;
}

inline int test_crypto_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                               Error **errp)
{
    return ycrypto_block_encrypt_helper(block, block->sector_size, offset, buf, len, errp);
}

inline int test_crypto_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                               Error **errp)
{
    return ycrypto_block_decrypt_helper(block, block->sector_size, offset, buf, len, errp);
}

inline bool test_crypto_has_format(const uint8_t *buf, size_t buflen)
{
    size_t n = strlen(TEST_CRYPTO_MAGIC);
    return buflen >= n && memcmp(buf, TEST_CRYPTO_MAGIC, n) == 0;
}

inline constexpr YCryptoBlockDriver test_crypto_driver = {
    .open = test_crypto_open,
    .create = test_crypto_create,
    .amend = test_crypto_amend,
    .get_info = test_crypto_get_info,
    .cleanup = test_crypto_cleanup,
    .encrypt = test_crypto_encrypt,
    .decrypt = test_crypto_decrypt,
    .has_format = test_crypto_has_format,
};

/* Installs the driver in the "luks" slot with cfg for the scope. */
class TestCryptoDriverScope {
public:
    explicit TestCryptoDriverScope(TestCryptoConfig *cfg)
        : saved_(ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT_LUKS])
    {
        test_crypto_config = cfg;
        ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT_LUKS] = &test_crypto_driver;
    }
    ~TestCryptoDriverScope()
    {
        ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT_LUKS] = saved_;
        test_crypto_config = nullptr;
    }
    TestCryptoDriverScope(const TestCryptoDriverScope &) = delete;
    TestCryptoDriverScope &operator=(const TestCryptoDriverScope &) = delete;

private:
    const YCryptoBlockDriver *saved_;
};

/* Frees a block at the end of the scope. */
struct CryptoBlockFree {
    void operator()(YCryptoBlock *block) const { ycrypto_block_free(block); }
};
using CryptoBlockPtr = std::unique_ptr<YCryptoBlock, CryptoBlockFree>;

/* Opens a block through the installed driver. */
inline YCryptoBlock *test_crypto_block_open(unsigned int flags, Error **errp)
{
    YCryptoBlockOpenOptions opts = {};
    opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    return ycrypto_block_open(&opts, "", nullptr, nullptr, flags, errp);
}

#endif
