/*
 * Between the encrypted-volume front end and its format drivers: the block
 * state, the driver operations table, the payload cipher pool and the
 * sector loops.
 *
 * The pool holds idle cipher instances made from the block's copy of the
 * payload key. An operation takes one (the most recently returned, or a new
 * one when all are busy, made outside the lock) and gives it back, so the
 * pool grows to the largest number of simultaneous operations and never
 * shrinks before teardown. mutex guards free_ciphers, max_free_ciphers,
 * n_free_ciphers and every call of the IV generator, which is shared.
 * When no operation is in flight, n_free_ciphers == max_free_ciphers.
 */
#ifndef CRYPTO_BLOCK_INTERNAL_H
#define CRYPTO_BLOCK_INTERNAL_H

#include "crypto/block.h"
#include "crypto/cipher.h"
#include "crypto/ivgen.h"
#include "util/thread.h"

typedef struct YCryptoBlockDriver YCryptoBlockDriver;

struct YCryptoBlock {
    YCryptoBlockFormat format;
    const YCryptoBlockDriver *driver;
    void *opaque; /* the driver's state */

    YCryptoCipherAlgo alg;
    YCryptoCipherMode mode;
    uint8_t *key; /* the payload key, wiped when freed */
    size_t nkey;

    YCryptoCipher **free_ciphers;
    size_t max_free_ciphers; /* capacity = instances ever made */
    size_t n_free_ciphers;

    YCryptoIVGen *ivgen;
    YovaMutex mutex;

    YCryptoHashAlgo kdfhash;
    size_t niv;
    uint64_t payload_offset;
    uint64_t sector_size;
    bool detached_header;
};

/* An empty slot means the format does not offer the operation. */
struct YCryptoBlockDriver {
    int (*open)(YCryptoBlock *block, YCryptoBlockOpenOptions *options, const char *optprefix,
                YCryptoBlockReadFunc readfunc, void *opaque, unsigned int flags, Error **errp);
    int (*create)(YCryptoBlock *block, YCryptoBlockCreateOptions *options,
                  const char *optprefix, YCryptoBlockInitFunc initfunc,
                  YCryptoBlockWriteFunc writefunc, void *opaque, Error **errp);
    int (*amend)(YCryptoBlock *block, YCryptoBlockReadFunc readfunc,
                 YCryptoBlockWriteFunc writefunc, void *opaque,
                 YCryptoBlockAmendOptions *amend_options, bool force, Error **errp);
    int (*get_info)(YCryptoBlock *block, YCryptoBlockInfo *info, Error **errp);
    void (*cleanup)(YCryptoBlock *block);
    int (*encrypt)(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                   Error **errp);
    int (*decrypt)(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                   Error **errp);
    bool (*has_format)(const uint8_t *buf, size_t buflen);
};

/*
 * The driver of each format, indexed by YCryptoBlockFormat; null where the
 * format's driver is not built in. Tests put a driver of their own in a slot
 * for the length of a test.
 */
extern const YCryptoBlockDriver *ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT__MAX];

typedef int (*YCryptoCipherEncDecFunc)(YCryptoCipher *cipher, const void *in, void *out,
                                       size_t len, Error **errp);

/* ---- The payload cipher pool ---- */

/* Keeps a copy of the key and makes the first instance; the pool must be empty. */
int ycrypto_block_init_cipher(YCryptoBlock *block, YCryptoCipherAlgo alg,
                              YCryptoCipherMode mode, const uint8_t *key, size_t nkey,
                              Error **errp);
/* Wipes the key and frees every instance; all of them must be idle. */
void ycrypto_block_free_cipher(YCryptoBlock *block);

/* Takes an idle instance, or makes one; null with errp set when that fails. */
YCryptoCipher *ycrypto_block_pop_cipher(YCryptoBlock *block, Error **errp);
void ycrypto_block_push_cipher(YCryptoBlock *block, YCryptoCipher *cipher);

/* ---- Sector loops ---- */

/* On a cipher the caller owns, without locking (key material of headers). */
int ycrypto_block_cipher_decrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        uint64_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp);
int ycrypto_block_cipher_encrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        uint64_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp);

/* On a pool instance with the block's IV generator (payload sectors). */
int ycrypto_block_decrypt_helper(YCryptoBlock *block, uint64_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp);
int ycrypto_block_encrypt_helper(YCryptoBlock *block, uint64_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp);

#endif
