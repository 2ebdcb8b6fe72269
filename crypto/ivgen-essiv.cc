/*
 * The "essiv" IV generator (encrypted salt-sector IV): the sector number,
 * 64-bit little-endian and zero-padded to one cipher block, encrypted in
 * ECB mode under a key that is the hash of the volume key. A digest longer
 * than the cipher's key is cut to the key's length.
 */
#include <assert.h>
#include <glib.h>
#include <string.h>
#include <sys/uio.h>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/ivgen-internal.h"
#include "crypto/wipe.h"
#include "util/macros.h"

/* The largest block of the offered ciphers. */
enum { ESSIV_MAX_BLOCK = 16 };

typedef struct YCryptoIVGenESSIV {
    YCryptoCipher *cipher;
} YCryptoIVGenESSIV;

static int ycrypto_ivgen_essiv_init(YCryptoIVGen *ivgen, const uint8_t *key, size_t nkey,
                                    Error **errp)
{
    size_t nhash = ycrypto_hash_digest_len(ivgen->hash);
    size_t nsalt = ycrypto_cipher_get_key_len(ivgen->cipher);

    /* The salt is key material: wiped whatever happens. */
    WipedBytes salt;
    salt.len = MAX(nhash, nsalt);
    salt.data = g_new0(uint8_t, salt.len);

    struct iovec iov = {.iov_base = (void *)key, .iov_len = nkey};
    uint8_t *digest = salt.data;
    size_t ndigest = nhash;
    if (ycrypto_hash_bytesv(ivgen->hash, &iov, 1, &digest, &ndigest, errp) < 0) {
        return -1;
    }

    YCryptoCipher *cipher = ycrypto_cipher_new(ivgen->cipher, YCRYPTO_CIPHER_MODE_ECB,
                                               salt.data, MIN(nhash, nsalt), errp);
    if (!cipher) {
        return -1;
    }
    YCryptoIVGenESSIV *essiv = g_new0(YCryptoIVGenESSIV, 1);
    essiv->cipher = cipher;
    ivgen->opaque = essiv;
    return 0;
}

static int ycrypto_ivgen_essiv_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv,
                                         size_t niv, Error **errp)
{
    YCryptoIVGenESSIV *essiv = (YCryptoIVGenESSIV *)ivgen->opaque;
    size_t ndata = ycrypto_cipher_get_block_len(ivgen->cipher);
    uint8_t data[ESSIV_MAX_BLOCK];

    assert(ndata <= sizeof(data));
    ycrypto_ivgen_put_le(data, ndata, sector, sizeof(uint64_t));
    if (ycrypto_cipher_encrypt(essiv->cipher, data, data, ndata, errp) < 0) {
        return -1;
    }

    size_t n = MIN(ndata, niv);
    memcpy(iv, data, n);
    memset(iv + n, 0, niv - n);
    return 0;
}

static void ycrypto_ivgen_essiv_cleanup(YCryptoIVGen *ivgen)
{
    YCryptoIVGenESSIV *essiv = (YCryptoIVGenESSIV *)ivgen->opaque;

    if (essiv) {
        ycrypto_cipher_free(essiv->cipher);
        g_free(essiv);
        ivgen->opaque = NULL;
    }
}

const YCryptoIVGenDriver ycrypto_ivgen_essiv = {
    .init = ycrypto_ivgen_essiv_init,
    .calculate = ycrypto_ivgen_essiv_calculate,
    .cleanup = ycrypto_ivgen_essiv_cleanup,
};
