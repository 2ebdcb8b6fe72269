/*
 * The legacy qcow encryption driver: a key taken straight from the
 * password, AES-128-CBC over 512-byte sectors with "plain64" IVs. Nothing
 * is ever written to the image; the password and the key built from it
 * are wiped once the cipher pool has its own copy.
 */
#include "crypto/block-qcow.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <string.h>

#include "crypto/block-messages.h"
#include "crypto/secret_common.h"
#include "crypto/wipe.h"
#include "util/macros.h"

// The key length of AES-128 and the AES block length, which is also the IV length in CBC mode.
enum { QCOW_KEY_LEN = 16, QCOW_IV_LEN = 16 };

/* The key: the password's first 16 bytes, zero-padded. */
static void ycrypto_block_qcow_key(const char *password, uint8_t key[QCOW_KEY_LEN])
{
    // Counts bytes, not characters: a 20-byte password gives 16 and a 3-byte one gives 3, leaving
    // 13 zero bytes in the key. The cast gives both operands of MIN the same type.
    size_t len = MIN(strlen(password), (size_t)QCOW_KEY_LEN);

    // Must come before the copy, or a short password would leave uninitialised stack bytes in the
    // key and the volume would not open again.
    memset(key, 0, QCOW_KEY_LEN);
    memcpy(key, password, len);
}

// Shared by open and create. Returns 0 on success, -1 when the secret cannot be looked up and
// -ENOTSUP when the IV generator or cipher cannot be set up.
static int ycrypto_block_qcow_init(YCryptoBlock *block, const char *keysecret, Error **errp)
{
    char *password = ycrypto_secret_lookup_as_utf8(keysecret, errp);
    if (!password) {
        return -1;
    }
    uint8_t key[QCOW_KEY_LEN];
    ycrypto_block_qcow_key(password, key);
    // The looked-up password is owned here. Releasing it before the next step that can fail means
    // no later path has to.
    ycrypto_wipe_free_str(password);

    block->niv = QCOW_IV_LEN;
    // A plain64 IV is the 64-bit sector number, little-endian and zero-padded, so the cipher, hash
    // and key given here do not shape it.
    block->ivgen = ycrypto_ivgen_new(YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_CIPHER_ALGO_AES_128,
                                     YCRYPTO_HASH_ALGO_MD5, key, sizeof(key), errp);
    // Without a generator the cipher is not attempted, so errp is not set twice, and both failures
    // reach the single wipe below.
    int ret = block->ivgen
                  ? ycrypto_block_init_cipher(block, YCRYPTO_CIPHER_ALGO_AES_128,
                                              YCRYPTO_CIPHER_MODE_CBC, key, sizeof(key), errp)
                  : -1;
    // Placed before the result is tested so that success and failure both wipe the key. A plain
    // memset on a dying local could be optimised away.
    explicit_bzero(key, sizeof(key));
    if (ret < 0) {
        // Also reached when only the generator failed. Clearing the pointer keeps the block from
        // holding a freed generator.
        ycrypto_block_free_cipher(block);
        ycrypto_ivgen_free(block->ivgen);
        block->ivgen = NULL;
        return -ENOTSUP;
    }

    block->sector_size = YCRYPTO_BLOCK_QCOW_SECTOR_SIZE;
    block->payload_offset = 0;
    return 0;
}

/* The key secret is what every path that makes a cipher needs. */
static bool ycrypto_block_qcow_has_key_secret(const char *keysecret, const char *optprefix,
                                              Error **errp)
{
    if (!keysecret) {
        // A null prefix becomes an empty string, since %s must not be given null. The prefix
        // "encrypt." yields 'encrypt.key-secret'.
        error_setg(errp, YCRYPTO_BLOCK_MSG_KEY_SECRET, optprefix ? optprefix : "");
        return false;
    }
    return true;
}

static int ycrypto_block_qcow_open(YCryptoBlock *block, YCryptoBlockOpenOptions *options,
                                   const char *optprefix, YCryptoBlockReadFunc, void *,
                                   unsigned int flags, Error **errp)
{
    // Without I/O only the geometry is filled in: no secret is required, and no cipher or IV
    // generator is made for encrypt or decrypt to use.
    if (flags & YCRYPTO_BLOCK_OPEN_NO_IO) {
        block->sector_size = YCRYPTO_BLOCK_QCOW_SECTOR_SIZE;
        block->payload_offset = 0;
        return 0;
    }
    const char *keysecret = options->u.qcow.key_secret;
    if (!ycrypto_block_qcow_has_key_secret(keysecret, optprefix, errp)) {
        return -1;
    }
    return ycrypto_block_qcow_init(block, keysecret, errp);
}

static int ycrypto_block_qcow_create(YCryptoBlock *block, YCryptoBlockCreateOptions *options,
                                     const char *optprefix, YCryptoBlockInitFunc,
                                     YCryptoBlockWriteFunc, void *, Error **errp)
{
    const char *keysecret = options->u.qcow.key_secret;
    if (!ycrypto_block_qcow_has_key_secret(keysecret, optprefix, errp)) {
        return -1;
    }
    /* No header, so nothing to reserve or write. */
    return ycrypto_block_qcow_init(block, keysecret, errp);
}

// The driver keeps no private state; the generator and ciphers it sets up belong to the block.
static void ycrypto_block_qcow_cleanup(YCryptoBlock *) {}

static int ycrypto_block_qcow_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf,
                                      size_t len, Error **errp)
{
    // Each sector has its own IV, so only whole sectors can be processed: offset 1024 with length
    // 512 passes, offset 100 aborts.
    assert(offset % YCRYPTO_BLOCK_QCOW_SECTOR_SIZE == 0);
    assert(len % YCRYPTO_BLOCK_QCOW_SECTOR_SIZE == 0);
    return ycrypto_block_encrypt_helper(block, YCRYPTO_BLOCK_QCOW_SECTOR_SIZE, offset, buf, len,
                                        errp);
}

static int ycrypto_block_qcow_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf,
                                      size_t len, Error **errp)
{
    assert(offset % YCRYPTO_BLOCK_QCOW_SECTOR_SIZE == 0);
    assert(len % YCRYPTO_BLOCK_QCOW_SECTOR_SIZE == 0);
    return ycrypto_block_decrypt_helper(block, YCRYPTO_BLOCK_QCOW_SECTOR_SIZE, offset, buf, len,
                                        errp);
}

/* The scheme leaves no mark in the data to recognise it by. */
static bool ycrypto_block_qcow_has_format(const uint8_t *, size_t)
{
    return false;
}

const YCryptoBlockDriver ycrypto_block_driver_qcow = {
    .open = ycrypto_block_qcow_open,
    .create = ycrypto_block_qcow_create,
    .cleanup = ycrypto_block_qcow_cleanup,
    .encrypt = ycrypto_block_qcow_encrypt,
    .decrypt = ycrypto_block_qcow_decrypt,
    .has_format = ycrypto_block_qcow_has_format,
};
