/*
 * The LUKS version 1 format driver of the encrypted-volume front end: the
 * published on-disk header (592 bytes, big-endian numbers) with eight
 * password-protected key slots, each holding the master key split over
 * 4000 anti-forensic stripes and encrypted with a key derived from its
 * password by PBKDF2. The layout below is that of the format and must not
 * change; other programs read and write the same volumes.
 *
 * Sectors 0-7 hold the header, key material follows from sector 8 and the
 * payload starts at the header's payload offset (0 when the header lives
 * in an image of its own).
 */
#ifndef CRYPTO_BLOCK_LUKS_H
#define CRYPTO_BLOCK_LUKS_H

#include <stddef.h>
#include <stdint.h>

#include "crypto/block-internal.h"

enum {
    YCRYPTO_BLOCK_LUKS_SECTOR_SIZE = 512,
    YCRYPTO_BLOCK_LUKS_MAGIC_LEN = 6,
    YCRYPTO_BLOCK_LUKS_CIPHER_NAME_LEN = 32,
    YCRYPTO_BLOCK_LUKS_CIPHER_MODE_LEN = 32,
    YCRYPTO_BLOCK_LUKS_HASH_SPEC_LEN = 32,
    YCRYPTO_BLOCK_LUKS_DIGEST_LEN = 20,
    YCRYPTO_BLOCK_LUKS_SALT_LEN = 32,
    YCRYPTO_BLOCK_LUKS_UUID_LEN = 40,
    YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS = 8,
    YCRYPTO_BLOCK_LUKS_STRIPES = 4000,
    YCRYPTO_BLOCK_LUKS_MIN_SLOT_KEY_ITERS = 1000,
    YCRYPTO_BLOCK_LUKS_MIN_MASTER_KEY_ITERS = 1000,
    /* Sectors before the first key material: the header's own. */
    YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET = 8,
    /* Key material and payload start on multiples of this many sectors. */
    YCRYPTO_BLOCK_LUKS_SECTOR_ALIGN = 8,
};

inline constexpr int64_t YCRYPTO_BLOCK_LUKS_DEFAULT_ITER_TIME_MS = 2000;

inline constexpr uint32_t YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED = 0x00AC71F3;
inline constexpr uint32_t YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED = 0x0000DEAD;
inline constexpr uint8_t YCRYPTO_BLOCK_LUKS_MAGIC[YCRYPTO_BLOCK_LUKS_MAGIC_LEN] = {
    'L', 'U', 'K', 'S', 0xBA, 0xBE};

typedef struct YCryptoBlockLUKSKeySlot {
    uint32_t active;
    uint32_t iterations;
    uint8_t salt[YCRYPTO_BLOCK_LUKS_SALT_LEN];
    uint32_t key_material_offset; /* sectors */
    uint32_t stripes;
} YCryptoBlockLUKSKeySlot;

typedef struct YCryptoBlockLUKSHeader {
    uint8_t magic[YCRYPTO_BLOCK_LUKS_MAGIC_LEN];
    uint16_t version;
    char cipher_name[YCRYPTO_BLOCK_LUKS_CIPHER_NAME_LEN];
    char cipher_mode[YCRYPTO_BLOCK_LUKS_CIPHER_MODE_LEN];
    char hash_spec[YCRYPTO_BLOCK_LUKS_HASH_SPEC_LEN];
    uint32_t payload_offset; /* sectors */
    uint32_t key_bytes;
    uint8_t mk_digest[YCRYPTO_BLOCK_LUKS_DIGEST_LEN];
    uint8_t mk_digest_salt[YCRYPTO_BLOCK_LUKS_SALT_LEN];
    uint32_t mk_digest_iter;
    char uuid[YCRYPTO_BLOCK_LUKS_UUID_LEN];
    YCryptoBlockLUKSKeySlot key_slots[YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS];
} YCryptoBlockLUKSHeader;

static_assert(sizeof(YCryptoBlockLUKSKeySlot) == 48, "key slot layout");
static_assert(offsetof(YCryptoBlockLUKSHeader, payload_offset) == 104, "header layout");
static_assert(offsetof(YCryptoBlockLUKSHeader, mk_digest_iter) == 164, "header layout");
static_assert(offsetof(YCryptoBlockLUKSHeader, key_slots) == 208, "header layout");
static_assert(sizeof(YCryptoBlockLUKSHeader) == 592, "header layout");

extern const YCryptoBlockDriver ycrypto_block_driver_luks;

/* Sectors reserved for a slot's key material: whole sectors, rounded up to 8. */
uint32_t ycrypto_block_luks_splitkeylen_sectors(uint32_t key_bytes, uint32_t stripes);

/*
 * The cipher of the ESSIV generator for a payload cipher and its hash: the
 * cipher itself when the digest is as long as its key, else the member of
 * its family with the digest's key length. -1 with errp set when there is
 * none.
 */
int ycrypto_block_luks_essiv_cipher(YCryptoCipherAlgo cipher, YCryptoHashAlgo hash,
                                    Error **errp);

/*
 * Test seam: the PBKDF2 derivation of slot keys and of the master-key
 * digest, whose iteration counts come from the header. Fuzzing installs one
 * that caps the count, so a crafted header cannot stall it. Null restores
 * ycrypto_pbkdf2. Not called while a LUKS operation runs.
 */
typedef int (*YCryptoBlockLUKSDeriveFunc)(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                          const uint8_t *salt, size_t nsalt,
                                          uint64_t iterations, uint8_t *out, size_t nout,
                                          Error **errp);
void ycrypto_block_luks_set_derive(YCryptoBlockLUKSDeriveFunc derive);

#endif
