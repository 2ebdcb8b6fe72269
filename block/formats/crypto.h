/*
 * The "luks" format driver: an encrypted LUKS volume (header and payload in
 * the "file" child, or a detached header in a "header" child) presented as
 * a plain disk, and the converters from flat option dictionaries to the
 * encryption layer's option records, which the qcow2 format uses too.
 */
#ifndef BLOCK_CRYPTO_H
#define BLOCK_CRYPTO_H

#include "block/graph/block.h"
#include "yapi/yapi-types-crypto.h"

/* The option names of the three lists ("crypto"). */
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_KEY_SECRET[] = "key-secret";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_CIPHER_ALG[] = "cipher-alg";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_CIPHER_MODE[] = "cipher-mode";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_IVGEN_ALG[] = "ivgen-alg";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_IVGEN_HASH_ALG[] = "ivgen-hash-alg";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_HASH_ALG[] = "hash-alg";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_ITER_TIME[] = "iter-time";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_DETACHED_HEADER[] = "detached-header";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_KEYSLOT[] = "keyslot";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_STATE[] = "state";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_OLD_SECRET[] = "old-secret";
inline constexpr char BLOCK_CRYPTO_OPT_LUKS_NEW_SECRET[] = "new-secret";

/*
 * Records from a flat dictionary that holds "format" already; null with
 * the visitor's error. The caller frees the result.
 */
YCryptoBlockOpenOptions *block_crypto_open_opts_init(YDict *opts, Error **errp);
YCryptoBlockCreateOptions *block_crypto_create_opts_init(YDict *opts, Error **errp);
YCryptoBlockAmendOptions *block_crypto_amend_opts_init(YDict *opts, Error **errp);

extern BlockDriver bdrv_luks;

/* Registers "luks" (the registration table's luks row). */
void block_crypto_init(void);

#endif
