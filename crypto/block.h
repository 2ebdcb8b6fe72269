/*
 * The encrypted-volume front end that image formats call: opens or creates
 * an encryption header through the driver of its format ("qcow", the
 * legacy scheme without a header; "luks"), amends it, reports on it, and
 * encrypts and decrypts payload sectors in place.
 *
 *     YCryptoBlock *crypto = ycrypto_block_open(opts, "encrypt.", read_hdr, bs,
 *                                               0, errp);
 *     ycrypto_block_decrypt(crypto, offset, buf, len, errp);   // whole sectors
 *     ycrypto_block_free(crypto);
 *
 * Any number of threads may encrypt and decrypt through one block at once;
 * open, create, amend, information and free are not run concurrently with
 * them. Offsets and lengths of payload operations are multiples of the
 * sector size (a programming error otherwise).
 */
#ifndef CRYPTO_BLOCK_H
#define CRYPTO_BLOCK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoBlock YCryptoBlock;
typedef struct YCryptoCipher YCryptoCipher;
typedef struct YCryptoIVGen YCryptoIVGen;

/*
 * What the image format supplies: reading header bytes, reserving room for
 * a header of headerlen bytes, writing header bytes. Each returns 0, or a
 * negative errno value with errp set.
 */
typedef int (*YCryptoBlockReadFunc)(YCryptoBlock *block, size_t offset, uint8_t *buf,
                                    size_t buflen, void *opaque, Error **errp);
typedef int (*YCryptoBlockInitFunc)(YCryptoBlock *block, size_t headerlen, void *opaque,
                                    Error **errp);
typedef int (*YCryptoBlockWriteFunc)(YCryptoBlock *block, size_t offset, const uint8_t *buf,
                                     size_t buflen, void *opaque, Error **errp);

enum {
    /* No payload I/O will follow: only the geometry is needed, no key. */
    YCRYPTO_BLOCK_OPEN_NO_IO = 1 << 0,
    /* The header lies in an image of its own. */
    YCRYPTO_BLOCK_OPEN_DETACHED = 1 << 1,
};

enum {
    YCRYPTO_BLOCK_CREATE_DETACHED = 1 << 0,
};

/* Whether buf starts with a header of the format; false for unknown formats. */
bool ycrypto_block_has_format(YCryptoBlockFormat format, const uint8_t *buf, size_t buflen);

YCryptoBlock *ycrypto_block_open(YCryptoBlockOpenOptions *options, const char *optprefix,
                                 YCryptoBlockReadFunc readfunc, void *opaque,
                                 unsigned int flags, Error **errp);
YCryptoBlock *ycrypto_block_create(YCryptoBlockCreateOptions *options, const char *optprefix,
                                   YCryptoBlockInitFunc initfunc,
                                   YCryptoBlockWriteFunc writefunc, void *opaque,
                                   unsigned int flags, Error **errp);

/*
 * The header length a create with these options would reserve, found by
 * running the whole create (key derivation included) and writing nothing.
 * *len is left alone by formats without a header.
 */
bool ycrypto_block_calculate_payload_offset(YCryptoBlockCreateOptions *create_opts,
                                            const char *optprefix, size_t *len, Error **errp);

int ycrypto_block_amend_options(YCryptoBlock *block, YCryptoBlockReadFunc readfunc,
                                YCryptoBlockWriteFunc writefunc, void *opaque,
                                YCryptoBlockAmendOptions *amend_options, bool force,
                                Error **errp);

/* A new record (yapi_free_YCryptoBlockInfo), or null. */
YCryptoBlockInfo *ycrypto_block_get_info(YCryptoBlock *block, Error **errp);

/* In place; offset is the byte offset into the payload. 0 or -1. */
int ycrypto_block_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);
int ycrypto_block_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);

/* For blocks with at most one cipher instance: the idle one, or null. */
YCryptoCipher *ycrypto_block_get_cipher(YCryptoBlock *block);
YCryptoIVGen *ycrypto_block_get_ivgen(YCryptoBlock *block);

YCryptoHashAlgo ycrypto_block_get_kdf_hash(YCryptoBlock *block);
uint64_t ycrypto_block_get_payload_offset(YCryptoBlock *block);
uint64_t ycrypto_block_get_sector_size(YCryptoBlock *block);

/* Null allowed. Every cipher taken for an operation must be back. */
void ycrypto_block_free(YCryptoBlock *block);

#endif
