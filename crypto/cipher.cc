/*
 * Cipher front end: the algorithms' key and block sizes, which modes take
 * an IV, and dispatch to the backend's operations table. Which
 * combinations exist is the backend's business (cipher-gnutls.cc).
 */
#include "crypto/cipher.h"

#include <assert.h>

#include "crypto/cipher-internal.h"
#include "util/macros.h"

/* Indexed by YCryptoCipherAlgo. "sm4" has no sizes here: it is never offered. */
static constexpr size_t alg_key_len[] = {
    16, 24, 32, /* aes-128, aes-192, aes-256 */
    8,  24,     /* des, 3des */
    16,         /* cast5-128 */
    16, 24, 32, /* serpent */
    16, 24, 32, /* twofish */
    0,          /* sm4 */
};
static_assert(ARRAY_SIZE(alg_key_len) == YCRYPTO_CIPHER_ALGO__MAX);

static constexpr size_t alg_block_len[] = {
    16, 16, 16, 8, 8, 8, 16, 16, 16, 16, 16, 16, 0,
};
static_assert(ARRAY_SIZE(alg_block_len) == YCRYPTO_CIPHER_ALGO__MAX);

/* Indexed by YCryptoCipherMode: ecb, cbc, xts, ctr. */
static constexpr bool mode_need_iv[] = {false, true, true, true};
static_assert(ARRAY_SIZE(mode_need_iv) == YCRYPTO_CIPHER_MODE__MAX);

static bool cipher_alg_valid(YCryptoCipherAlgo alg)
{
    return (unsigned)alg < YCRYPTO_CIPHER_ALGO__MAX;
}

size_t ycrypto_cipher_get_block_len(YCryptoCipherAlgo alg)
{
    assert(cipher_alg_valid(alg));
    return alg_block_len[alg];
}

size_t ycrypto_cipher_get_key_len(YCryptoCipherAlgo alg)
{
    assert(cipher_alg_valid(alg));
    return alg_key_len[alg];
}

size_t ycrypto_cipher_get_iv_len(YCryptoCipherAlgo alg, YCryptoCipherMode mode)
{
    if (!cipher_alg_valid(alg) || (unsigned)mode >= YCRYPTO_CIPHER_MODE__MAX) {
        return 0;
    }
    return mode_need_iv[mode] ? alg_block_len[alg] : 0;
}

YCryptoCipher *ycrypto_cipher_new(YCryptoCipherAlgo alg, YCryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp)
{
    return ycrypto_cipher_lib_new(alg, mode, key, nkey, errp);
}

int ycrypto_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_encrypt(cipher, in, out, len, errp);
}

int ycrypto_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_decrypt(cipher, in, out, len, errp);
}

int ycrypto_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return cipher->driver->cipher_setiv(cipher, iv, niv, errp);
}

void ycrypto_cipher_free(YCryptoCipher *cipher)
{
    if (cipher) {
        cipher->driver->cipher_free(cipher);
    }
}
