/*
 * The GnuTLS cipher backend. CBC and XTS contexts hold one library handle
 * for their whole life; GnuTLS has no ECB mode, so an ECB context keeps its
 * key and runs each block through a fresh CBC handle with a zero IV, which
 * is exactly the raw block transform. ECB serves ESSIV, one block per
 * sector, so the per-block set-up cost stays off the data path.
 */
#include <assert.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>

#include "crypto/cipher-internal.h"
#include "crypto/cipher-messages.h"
#include "util/macros.h"
#include "yapi/yapi-util.h"

/* The largest block of the offered algorithms, for zero IVs. */
enum { CIPHER_MAX_BLOCK = 16 };

typedef struct YCryptoCipherGnutls {
    YCryptoCipher base;
    gnutls_cipher_hd_t handle;      /* null in ECB mode */
    gnutls_cipher_algorithm_t galg; /* the CBC cipher ECB blocks run through */
    uint8_t *key;                   /* ECB mode only */
    size_t nkey;
    size_t blocksize;
} YCryptoCipherGnutls;

struct CipherLibAlgs {
    gnutls_cipher_algorithm_t cbc; /* also serves ECB */
    gnutls_cipher_algorithm_t xts;
};

/* Indexed by YCryptoCipherAlgo; GNUTLS_CIPHER_UNKNOWN where nothing is offered. */
static constexpr CipherLibAlgs lib_algs[] = {
    {GNUTLS_CIPHER_AES_128_CBC, GNUTLS_CIPHER_AES_128_XTS},
    {GNUTLS_CIPHER_AES_192_CBC, GNUTLS_CIPHER_UNKNOWN},
    {GNUTLS_CIPHER_AES_256_CBC, GNUTLS_CIPHER_AES_256_XTS},
    {GNUTLS_CIPHER_DES_CBC, GNUTLS_CIPHER_UNKNOWN},
    {GNUTLS_CIPHER_3DES_CBC, GNUTLS_CIPHER_UNKNOWN},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {}, /* cast5, serpent, twofish, sm4 */
};
static_assert(ARRAY_SIZE(lib_algs) == YCRYPTO_CIPHER_ALGO__MAX);

static gnutls_cipher_algorithm_t cipher_lib_alg(YCryptoCipherAlgo alg, YCryptoCipherMode mode)
{
    if ((unsigned)alg >= YCRYPTO_CIPHER_ALGO__MAX) {
        return GNUTLS_CIPHER_UNKNOWN;
    }
    switch (mode) {
    case YCRYPTO_CIPHER_MODE_ECB:
    case YCRYPTO_CIPHER_MODE_CBC:
        return lib_algs[alg].cbc;
    case YCRYPTO_CIPHER_MODE_XTS:
        return lib_algs[alg].xts;
    default:
        return GNUTLS_CIPHER_UNKNOWN;
    }
}

bool ycrypto_cipher_supports(YCryptoCipherAlgo alg, YCryptoCipherMode mode)
{
    return cipher_lib_alg(alg, mode) != GNUTLS_CIPHER_UNKNOWN;
}

static gnutls_datum_t cipher_datum(const void *data, size_t len)
{
    return gnutls_datum_t{.data = (unsigned char *)data, .size = (unsigned int)len};
}

/* The key length the mode needs, or false with errp set. */
static bool cipher_check_key_len(YCryptoCipherAlgo alg, YCryptoCipherMode mode, size_t nkey,
                                 Error **errp)
{
    size_t want = ycrypto_cipher_get_key_len(alg);

    if (mode == YCRYPTO_CIPHER_MODE_XTS) {
        if (nkey % 2) {
            error_setg(errp, YCRYPTO_CIPHER_MSG_XTS_KEY_ODD);
            return false;
        }
        if (nkey / 2 != want) {
            error_setg(errp, YCRYPTO_CIPHER_MSG_KEY_LEN, nkey, want * 2);
            return false;
        }
        return true;
    }
    if (nkey != want) {
        error_setg(errp, YCRYPTO_CIPHER_MSG_KEY_LEN, nkey, want);
        return false;
    }
    return true;
}

static int cipher_gnutls_init(gnutls_cipher_hd_t *handle, gnutls_cipher_algorithm_t galg,
                              const uint8_t *key, size_t nkey, size_t blocksize, Error **errp)
{
    static const uint8_t zero_iv[CIPHER_MAX_BLOCK] = {};
    gnutls_datum_t gkey = cipher_datum(key, nkey);

    int err = gnutls_cipher_init(handle, galg, &gkey, nullptr);
    if (err != 0) {
        error_setg(errp, YCRYPTO_CIPHER_MSG_INIT, gnutls_strerror(err));
        return -1;
    }
    gnutls_cipher_set_iv(*handle, (void *)zero_iv, blocksize);
    return 0;
}

static bool cipher_check_length(const YCryptoCipherGnutls *ctx, size_t len, Error **errp)
{
    if (len % ctx->blocksize) {
        error_setg(errp, YCRYPTO_CIPHER_MSG_LENGTH, len, ctx->blocksize);
        return false;
    }
    return true;
}

/* Encryption and decryption differ only in the library call and the message. */
struct CipherDirection {
    int (*run)(gnutls_cipher_hd_t handle, const void *in, size_t inlen, void *out,
               size_t outlen);
    const char *msg;
};

static constexpr CipherDirection cipher_encrypting = {gnutls_cipher_encrypt2,
                                                      YCRYPTO_CIPHER_MSG_ENCRYPT};
static constexpr CipherDirection cipher_decrypting = {gnutls_cipher_decrypt2,
                                                      YCRYPTO_CIPHER_MSG_DECRYPT};

static int cipher_ecb_run(YCryptoCipherGnutls *ctx, const CipherDirection &dir,
                          const uint8_t *in, uint8_t *out, size_t len, Error **errp)
{
    for (size_t done = 0; done < len; done += ctx->blocksize) {
        gnutls_cipher_hd_t handle;
        if (cipher_gnutls_init(&handle, ctx->galg, ctx->key, ctx->nkey, ctx->blocksize, errp) <
            0) {
            return -1;
        }
        int err = dir.run(handle, in + done, ctx->blocksize, out + done, ctx->blocksize);
        gnutls_cipher_deinit(handle);
        if (err != 0) {
            error_setg(errp, dir.msg, gnutls_strerror(err));
            return -1;
        }
    }
    return 0;
}

static int cipher_run(YCryptoCipher *cipher, const CipherDirection &dir, const void *in,
                      void *out, size_t len, Error **errp)
{
    YCryptoCipherGnutls *ctx = container_of(cipher, YCryptoCipherGnutls, base);

    if (!cipher_check_length(ctx, len, errp)) {
        return -1;
    }
    if (len == 0) {
        /* GnuTLS refuses an empty XTS message; there is nothing to do anyway. */
        return 0;
    }
    if (!ctx->handle) {
        return cipher_ecb_run(ctx, dir, (const uint8_t *)in, (uint8_t *)out, len, errp);
    }
    int err = dir.run(ctx->handle, in, len, out, len);
    if (err != 0) {
        error_setg(errp, dir.msg, gnutls_strerror(err));
        return -1;
    }
    return 0;
}

static int ycrypto_cipher_gnutls_encrypt(YCryptoCipher *cipher, const void *in, void *out,
                                         size_t len, Error **errp)
{
    return cipher_run(cipher, cipher_encrypting, in, out, len, errp);
}

static int ycrypto_cipher_gnutls_decrypt(YCryptoCipher *cipher, const void *in, void *out,
                                         size_t len, Error **errp)
{
    return cipher_run(cipher, cipher_decrypting, in, out, len, errp);
}

/*
 * An ECB context has no handle and takes no IV: it accepts only the empty
 * one, which is what its IV length of 0 promises.
 */
static int ycrypto_cipher_gnutls_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv,
                                       Error **errp)
{
    YCryptoCipherGnutls *ctx = container_of(cipher, YCryptoCipherGnutls, base);
    size_t want = ctx->handle ? ctx->blocksize : 0;

    if (niv != want) {
        error_setg(errp, YCRYPTO_CIPHER_MSG_IV_SIZE, want, niv);
        return -1;
    }
    if (ctx->handle) {
        gnutls_cipher_set_iv(ctx->handle, (void *)iv, niv);
    }
    return 0;
}

static void ycrypto_cipher_gnutls_free(YCryptoCipher *cipher)
{
    YCryptoCipherGnutls *ctx = container_of(cipher, YCryptoCipherGnutls, base);

    if (ctx->key) {
        explicit_bzero(ctx->key, ctx->nkey);
        g_free(ctx->key);
    }
    if (ctx->handle) {
        gnutls_cipher_deinit(ctx->handle);
    }
    g_free(ctx);
}

static const YCryptoCipherDriver ycrypto_cipher_gnutls_driver = {
    .cipher_encrypt = ycrypto_cipher_gnutls_encrypt,
    .cipher_decrypt = ycrypto_cipher_gnutls_decrypt,
    .cipher_setiv = ycrypto_cipher_gnutls_setiv,
    .cipher_free = ycrypto_cipher_gnutls_free,
};

YCryptoCipher *ycrypto_cipher_lib_new(YCryptoCipherAlgo alg, YCryptoCipherMode mode,
                                      const uint8_t *key, size_t nkey, Error **errp)
{
    gnutls_cipher_algorithm_t galg = cipher_lib_alg(alg, mode);

    if (galg == GNUTLS_CIPHER_UNKNOWN) {
        error_setg(errp, YCRYPTO_CIPHER_MSG_UNSUPPORTED,
                   yapi_enum_lookup(&YCryptoCipherAlgo_lookup, alg),
                   yapi_enum_lookup(&YCryptoCipherMode_lookup, mode));
        return nullptr;
    }
    if (!cipher_check_key_len(alg, mode, nkey, errp)) {
        return nullptr;
    }

    YCryptoCipherGnutls *ctx = g_new0(YCryptoCipherGnutls, 1);
    ctx->base.driver = &ycrypto_cipher_gnutls_driver;
    ctx->blocksize = ycrypto_cipher_get_block_len(alg);
    assert(ctx->blocksize <= CIPHER_MAX_BLOCK);
    if (mode == YCRYPTO_CIPHER_MODE_ECB) {
        ctx->key = (uint8_t *)g_memdup2(key, nkey);
        ctx->nkey = nkey;
        ctx->galg = galg;
    } else if (cipher_gnutls_init(&ctx->handle, galg, key, nkey, ctx->blocksize, errp) < 0) {
        g_free(ctx);
        return nullptr;
    }
    ctx->base.alg = alg;
    ctx->base.mode = mode;
    return &ctx->base;
}
