/*
 * The LUKS1 format driver: header check and algorithm parsing, unlocking
 * the master key from a key slot, creation, information, payload sectors,
 * and the amendment of key slots (adding a password, erasing slots).
 *
 * The in-memory header is kept in host byte order and converted on every
 * read and write. Every buffer that holds a password, a master key, a slot
 * key, a candidate key or split key material is wiped before it is freed,
 * on every path, through WipedBytes and WipedString.
 *
 * A slot's key material is read, decrypted, encrypted and written in whole
 * sectors: key_bytes x 4000 is not a multiple of 512 for 24-byte keys, and
 * the published format pads the split key with zeroes to the next sector.
 *
 * A failed attempt to store a key puts the slot's entry back as it was, so
 * the in-memory header always matches what the next header write would
 * leave on disk, and the "only active keyslot" check counts real keys.
 */
#include "crypto/block-luks.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <inttypes.h>
#include <string.h>

#include "crypto/afsplit.h"
#include "crypto/block-messages.h"
#include "crypto/hash.h"
#include "crypto/pbkdf.h"
#include "crypto/random.h"
#include "crypto/secret_common.h"
#include "crypto/wipe.h"
#include "util/macros.h"
#include "util/uuid.h"
#include "yapi/yapi-util.h"

// Both time divisors feed luks_scale_iters. At 1,000,000 iterations per second and an iteration
// time of 2000 ms, a slot gets 1,000,000 x 2000 / 1000 = 2,000,000 iterations and the master-key
// digest gets 1,000,000 x 2000 / 8000 = 250,000.
enum {
    // An upper bound for the loop in ycrypto_block_luks_erase_key, which stops sooner when a write
    // fails or when random bytes run out after the first pass.
    LUKS_ERASE_PASSES = 40,
    /* Divisor of count x iteration time for the master-key digest: an eighth of a slot's. */
    LUKS_MK_ITER_DIVISOR = 8000,
    // Turns milliseconds into seconds, so a slot gets the count that takes the whole iteration
    // time.
    LUKS_SLOT_ITER_DIVISOR = 1000,
};

// Per-block state, hung on block->opaque by luks_new_state. The algorithm fields come from the
// header text on open (ycrypto_block_luks_parse_header) and from the options on create. The master
// key is not kept here, so adding a password has to unlock an existing slot again.
typedef struct YCryptoBlockLUKS {
    YCryptoBlockLUKSHeader header; /* host byte order */
    YCryptoCipherAlgo cipher_alg;
    YCryptoCipherMode cipher_mode;
    YCryptoIVGenAlgo ivgen_alg;
    YCryptoHashAlgo ivgen_hash_alg;
    YCryptoCipherAlgo ivgen_cipher_alg;
    YCryptoHashAlgo hash_alg;
    // Holds the id of the secret, not the password. It may be null after an open with
    // YCRYPTO_BLOCK_OPEN_NO_IO, which does not ask for one.
    char *secret; /* key secret id of open or create: amendment's default */
} YCryptoBlockLUKS;

// Shared by all blocks of the process: slot keys and the master-key digest both go through it. The
// calibration calls ycrypto_pbkdf2_count_iters directly, so replacing this function leaves the
// iteration counts as they are.
static YCryptoBlockLUKSDeriveFunc luks_derive = ycrypto_pbkdf2;

// Passing null restores ycrypto_pbkdf2. Data stored under one function can be unlocked only while
// a function with the same results is set, because slot keys and the digest are derived again on
// each unlock.
void ycrypto_block_luks_set_derive(YCryptoBlockLUKSDeriveFunc derive)
{
    luks_derive = derive ? derive : ycrypto_pbkdf2;
}

/* A zero-terminated password, wiped and freed at scope end. */
struct WipedString {
    char *str = nullptr;

    WipedString() = default;
    // Copying is deleted because two owners of one str would wipe and free it twice.
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
    ~WipedString() { ycrypto_wipe_free_str(str); }
};

/* A zeroed sensitive buffer of len bytes. */
static void luks_wiped_alloc(WipedBytes *buf, size_t len)
{
    // Any pointer already in buf is overwritten, so this is to be called once on a fresh
    // WipedBytes. The zero fill matters to luks_store_key_steps: the bytes after the split key, up
    // to the sector end, become the padding.
    buf->data = g_new0(uint8_t, len);
    buf->len = len;
}

// Declared empty before the fallible calls and filled by luks_slot_cipher, so that each return of
// the calling function frees whatever was created up to then.
struct CipherOwner {
    YCryptoCipher *cipher = nullptr;
    ~CipherOwner() { ycrypto_cipher_free(cipher); }
};

// The same arrangement as CipherOwner, for the IV generator. In luks_slot_cipher the cipher may
// exist while this one is still null.
struct IVGenOwner {
    YCryptoIVGen *ivgen = nullptr;
    ~IVGenOwner() { ycrypto_ivgen_free(ivgen); }
};

// Valid from luks_new_state until luks_discard or ycrypto_block_luks_cleanup, which reset
// block->opaque to null.
static YCryptoBlockLUKS *luks_state(YCryptoBlock *block)
{
    return (YCryptoBlockLUKS *)block->opaque;
}

/* ---- Names and sizes ---- */

typedef struct LUKSCipherName {
    // The name as it stands in the header. It does not carry the key size, so one name can stand
    // for up to three algorithms.
    const char *name;
    // Key length of the cipher itself. For XTS the header's key_bytes is twice this value, and
    // ycrypto_block_luks_parse_header halves it before the lookup.
    size_t key_bytes;
    YCryptoCipherAlgo alg;
} LUKSCipherName;

// Read in both directions: luks_cipher_name goes from algorithm to name on create, luks_cipher_alg
// from name and key size to algorithm on open. An algorithm without a row can be neither created
// nor opened.
static const LUKSCipherName luks_cipher_names[] = {
    {"aes", 16, YCRYPTO_CIPHER_ALGO_AES_128},
    {"aes", 24, YCRYPTO_CIPHER_ALGO_AES_192},
    {"aes", 32, YCRYPTO_CIPHER_ALGO_AES_256},
    {"cast5", 16, YCRYPTO_CIPHER_ALGO_CAST5_128},
    {"serpent", 16, YCRYPTO_CIPHER_ALGO_SERPENT_128},
    {"serpent", 24, YCRYPTO_CIPHER_ALGO_SERPENT_192},
    {"serpent", 32, YCRYPTO_CIPHER_ALGO_SERPENT_256},
    {"twofish", 16, YCRYPTO_CIPHER_ALGO_TWOFISH_128},
    {"twofish", 24, YCRYPTO_CIPHER_ALGO_TWOFISH_192},
    {"twofish", 32, YCRYPTO_CIPHER_ALGO_TWOFISH_256},
};

// Null means that the algorithm has no name in the table; luks_create_names turns that into an
// error.
static const char *luks_cipher_name(YCryptoCipherAlgo alg)
{
    for (const LUKSCipherName &c : luks_cipher_names) {
        if (c.alg == alg) {
            return c.name;
        }
    }
    return NULL;
}

// Returns the algorithm as an int so that -1 can report failure. Name and size must match the same
// row: "aes" with 24 gives AES-192, while "cast5" with 32 matches nothing.
static int luks_cipher_alg(const char *name, size_t key_bytes, Error **errp)
{
    for (const LUKSCipherName &c : luks_cipher_names) {
        if (c.key_bytes == key_bytes && !strcmp(c.name, name)) {
            return c.alg;
        }
    }
    error_setg(errp, YCRYPTO_LUKS_MSG_CIPHER_KEY_SIZE, name, (int)key_bytes);
    return -1;
}

/* The member of an enumeration named exactly name, or -1 with errp set. */
static int luks_parse_name(const YEnumLookup *lookup, const char *kind, const char *name,
                           Error **errp)
{
    // The parser gets no error pointer, so that the only message set is the one below, which says
    // what kind of name was not understood.
    int val = yapi_enum_parse(lookup, name, -1, NULL);
    if (val < 0) {
        error_setg(errp, YCRYPTO_LUKS_MSG_NAME_UNSUPPORTED, kind, name);
    }
    return val;
}

// Sectors reserved for one slot, which may be more than its material fills. For a 24-byte key and
// 4000 stripes, 96000 bytes are 187.5 sectors, rounded up to 188 and then to a multiple of the
// sector alignment. Both the layout on create and the overlap checks on open use this figure, so
// the two must stay in step.
uint32_t ycrypto_block_luks_splitkeylen_sectors(uint32_t key_bytes, uint32_t stripes)
{
    uint32_t splitkeylen = key_bytes * stripes;
    uint32_t sectors = DIV_ROUND_UP(splitkeylen, (uint32_t)YCRYPTO_BLOCK_LUKS_SECTOR_SIZE);
    return ROUND_UP(sectors, (uint32_t)YCRYPTO_BLOCK_LUKS_SECTOR_ALIGN);
}

/* The bytes of a slot's key material as stored: whole sectors. */
static size_t luks_splitkey_bytes(const YCryptoBlockLUKS *luks,
                                  const YCryptoBlockLUKSKeySlot *slot)
{
    // Rounded to a sector but not to the slot alignment, so this can be less than the reserved
    // range. With a 24-byte key, 96000 bytes become 96256, of which the last 256 are padding.
    // Loading, storing and erasing all take their length from here.
    size_t len = (size_t)luks->header.key_bytes * slot->stripes;
    return ROUND_UP(len, (size_t)YCRYPTO_BLOCK_LUKS_SECTOR_SIZE);
}

/* Serpent and Twofish have the same three key sizes as AES. */
static int luks_cipher_by_key_len(YCryptoCipherAlgo first, size_t nkey)
{
    // The additions rely on the 128-, 192- and 256-bit members of each family standing next to
    // each other in this order in YCryptoCipherAlgo. A length such as 20, the SHA-1 digest, has no
    // member and gives -1.
    switch (nkey) {
    case 16:
        return first;
    case 24:
        return first + 1;
    case 32:
        return first + 2;
    default:
        return -1;
    }
}

// ESSIV encrypts the sector number under a hash of the key, so the IV cipher needs a key exactly
// as long as the digest. The payload cipher is kept if its key length fits; otherwise a member of
// the same family is chosen. AES-128 with SHA-256 has a 32-byte digest and so gets AES-256 for its
// IVs.
int ycrypto_block_luks_essiv_cipher(YCryptoCipherAlgo cipher, YCryptoHashAlgo hash,
                                    Error **errp)
{
    size_t digestlen = ycrypto_hash_digest_len(hash);
    // Tested before the family switch, so a cipher with a single key size, such as CAST5-128,
    // still works with a 16-byte digest. With any other digest length it reaches the default case
    // and is refused.
    if (digestlen == ycrypto_cipher_get_key_len(cipher)) {
        return cipher;
    }

    // Each case picks the 128-bit member of its family as the base for luks_cipher_by_key_len, and
    // the message for a digest length that the family cannot take.
    YCryptoCipherAlgo first;
    const char *msg;
    switch (cipher) {
    case YCRYPTO_CIPHER_ALGO_AES_128:
    case YCRYPTO_CIPHER_ALGO_AES_192:
    case YCRYPTO_CIPHER_ALGO_AES_256:
        first = YCRYPTO_CIPHER_ALGO_AES_128;
        msg = YCRYPTO_LUKS_MSG_ESSIV_AES;
        break;
    case YCRYPTO_CIPHER_ALGO_SERPENT_128:
    case YCRYPTO_CIPHER_ALGO_SERPENT_192:
    case YCRYPTO_CIPHER_ALGO_SERPENT_256:
        first = YCRYPTO_CIPHER_ALGO_SERPENT_128;
        msg = YCRYPTO_LUKS_MSG_ESSIV_SERPENT;
        break;
    case YCRYPTO_CIPHER_ALGO_TWOFISH_128:
    case YCRYPTO_CIPHER_ALGO_TWOFISH_192:
    case YCRYPTO_CIPHER_ALGO_TWOFISH_256:
        first = YCRYPTO_CIPHER_ALGO_TWOFISH_128;
        msg = YCRYPTO_LUKS_MSG_ESSIV_TWOFISH;
        break;
    default:
        error_setg(errp, YCRYPTO_LUKS_MSG_ESSIV_CIPHER,
                   yapi_enum_lookup(&YCryptoCipherAlgo_lookup, cipher));
        return -1;
    }
    int alg = luks_cipher_by_key_len(first, digestlen);
    if (alg < 0) {
        error_setg(errp, msg, digestlen);
    }
    return alg;
}

/* ---- Byte order ---- */

static void ycrypto_block_luks_to_disk_endian(YCryptoBlockLUKSHeader *hdr)
{
    hdr->version = GUINT16_TO_BE(hdr->version);
    hdr->payload_offset = GUINT32_TO_BE(hdr->payload_offset);
    hdr->key_bytes = GUINT32_TO_BE(hdr->key_bytes);
    hdr->mk_digest_iter = GUINT32_TO_BE(hdr->mk_digest_iter);
    for (YCryptoBlockLUKSKeySlot &slot : hdr->key_slots) {
        slot.active = GUINT32_TO_BE(slot.active);
        slot.iterations = GUINT32_TO_BE(slot.iterations);
        slot.key_material_offset = GUINT32_TO_BE(slot.key_material_offset);
        slot.stripes = GUINT32_TO_BE(slot.stripes);
    }
}

// Run once, straight after the header is read and before any check, since the version, offsets and
// states are compared in host order.
static void ycrypto_block_luks_from_disk_endian(YCryptoBlockLUKSHeader *hdr)
{
    hdr->version = GUINT16_FROM_BE(hdr->version);
    hdr->payload_offset = GUINT32_FROM_BE(hdr->payload_offset);
    hdr->key_bytes = GUINT32_FROM_BE(hdr->key_bytes);
    hdr->mk_digest_iter = GUINT32_FROM_BE(hdr->mk_digest_iter);
    for (YCryptoBlockLUKSKeySlot &slot : hdr->key_slots) {
        slot.active = GUINT32_FROM_BE(slot.active);
        slot.iterations = GUINT32_FROM_BE(slot.iterations);
        slot.key_material_offset = GUINT32_FROM_BE(slot.key_material_offset);
        slot.stripes = GUINT32_FROM_BE(slot.stripes);
    }
}

/* ---- Header check and algorithm parsing ---- */

static bool luks_nul_terminated(const char *field, size_t len)
{
    return memchr(field, '\0', len) != NULL;
}

// Has to pass before ycrypto_block_luks_parse_header, which hands these three fields to string
// functions that run up to a zero byte. The uuid is not checked here; ycrypto_block_luks_get_info
// copies it with a length limit instead.
static bool luks_check_texts(const YCryptoBlockLUKSHeader *hdr, Error **errp)
{
    if (!luks_nul_terminated(hdr->cipher_name, sizeof(hdr->cipher_name))) {
        error_setg(errp, YCRYPTO_LUKS_MSG_CIPHER_NAME_NUL);
        return false;
    }
    if (!luks_nul_terminated(hdr->cipher_mode, sizeof(hdr->cipher_mode))) {
        error_setg(errp, YCRYPTO_LUKS_MSG_CIPHER_MODE_NUL);
        return false;
    }
    if (!luks_nul_terminated(hdr->hash_spec, sizeof(hdr->hash_spec))) {
        error_setg(errp, YCRYPTO_LUKS_MSG_HASH_SPEC_NUL);
        return false;
    }
    return true;
}

/* Sector range [start, end) of slot i's key material; 64-bit so that no sum wraps. */
static void luks_slot_range(const YCryptoBlockLUKSHeader *hdr, size_t i, uint64_t *start,
                            uint64_t *end)
{
    const YCryptoBlockLUKSKeySlot *slot = &hdr->key_slots[i];
    *start = slot->key_material_offset;
    *end = *start + ycrypto_block_luks_splitkeylen_sectors(hdr->key_bytes, slot->stripes);
}

// Disabled slots go through the same layout checks as enabled ones, because adding a password
// later writes to the place and with the stripe count that the entry already holds.
static bool luks_check_slot(const YCryptoBlockLUKSHeader *hdr, size_t i, bool detached,
                            Error **errp)
{
    const YCryptoBlockLUKSKeySlot *slot = &hdr->key_slots[i];
    uint64_t start, end;
    luks_slot_range(hdr, i, &start, &end);

    // One fixed stripe count is accepted. Buffer sizes and split-key lengths are computed from
    // this field, so another value must not get past this point.
    if (slot->stripes != YCRYPTO_BLOCK_LUKS_STRIPES) {
        error_setg(errp, YCRYPTO_LUKS_MSG_SLOT_STRIPES, i, (int)slot->stripes,
                   YCRYPTO_BLOCK_LUKS_STRIPES);
        return false;
    }
    if (slot->active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED &&
        slot->active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED) {
        error_setg(errp, YCRYPTO_LUKS_MSG_SLOT_STATE, i);
        return false;
    }
    // Zero is allowed in a disabled slot, since luks_create_layout and
    // ycrypto_block_luks_erase_key both write it there.
    if (slot->active == YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED && slot->iterations == 0) {
        error_setg(errp, YCRYPTO_LUKS_MSG_SLOT_ITER_ZERO, i);
        return false;
    }
    if (start < YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET) {
        error_setg(errp, YCRYPTO_LUKS_MSG_SLOT_OVERLAP_HEADER, i);
        return false;
    }
    // A detached header lies apart from the payload, so there is no payload start for the slot to
    // run into. An end equal to the payload offset is fine, because the range excludes its end.
    if (!detached && end > hdr->payload_offset) {
        error_setg(errp, YCRYPTO_LUKS_MSG_SLOT_OVERLAP_PAYLOAD, i);
        return false;
    }
    // Comparing with later slots is enough, as the caller runs this for each i and so covers every
    // pair once.
    for (size_t j = i + 1; j < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; j++) {
        uint64_t start2, end2;
        luks_slot_range(hdr, j, &start2, &end2);
        // Two half-open ranges overlap when each starts before the other ends. Ranges [100, 300)
        // and [300, 500) merely touch: 300 < 300 is false, so they pass.
        if (start < end2 && start2 < end) {
            error_setg(errp, YCRYPTO_LUKS_MSG_SLOTS_OVERLAP, i, j);
            return false;
        }
    }
    return true;
}

// Checks the header's own consistency and needs it in host byte order. It does not look at whether
// the named algorithms exist or whether key_bytes suits the cipher;
// ycrypto_block_luks_parse_header does that next.
static int ycrypto_block_luks_check_header(const YCryptoBlockLUKS *luks, unsigned int flags,
                                           Error **errp)
{
    const YCryptoBlockLUKSHeader *hdr = &luks->header;
    bool detached = flags & YCRYPTO_BLOCK_OPEN_DETACHED;

    if (memcmp(hdr->magic, YCRYPTO_BLOCK_LUKS_MAGIC, sizeof(hdr->magic)) != 0) {
        error_setg(errp, YCRYPTO_LUKS_MSG_NOT_LUKS);
        return -1;
    }
    if (hdr->version != 1) {
        error_setg(errp, YCRYPTO_LUKS_MSG_VERSION, (unsigned)hdr->version);
        return -1;
    }
    if (!luks_check_texts(hdr, errp)) {
        return -1;
    }
    if (!detached && hdr->payload_offset < YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET) {
        error_setg(errp, YCRYPTO_LUKS_MSG_PAYLOAD_OVERLAP_HEADER);
        return -1;
    }
    // The digest is derived with this count on each unlock, so zero is refused here and not left
    // to the derivation.
    if (hdr->mk_digest_iter == 0) {
        error_setg(errp, YCRYPTO_LUKS_MSG_MK_ITER_ZERO);
        return -1;
    }
    for (size_t i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        if (!luks_check_slot(hdr, i, detached, errp)) {
            return -1;
        }
    }
    return 0;
}

// Splits the mode text into mode, IV generator and optional IV hash. "xts-plain64" gives xts and
// plain64; "cbc-essiv:sha256" gives cbc, essiv and sha256. The fields of luks are set at the very
// end, so a failure leaves them untouched.
static int ycrypto_block_luks_parse_header(YCryptoBlockLUKS *luks, Error **errp)
{
    const YCryptoBlockLUKSHeader *hdr = &luks->header;
    // A copy, because the separators are overwritten with zeroes below, while the header must keep
    // its text for the next write to disk.
    g_autofree char *mode = g_strdup(hdr->cipher_mode);

    char *ivgen_name = strchr(mode, '-');
    if (!ivgen_name) {
        error_setg(errp, YCRYPTO_LUKS_MSG_MODE_FORMAT, mode);
        return -1;
    }
    *ivgen_name++ = '\0';
    // The colon is searched for after the dash, within the generator part. When there is none,
    // ivhash_name stays null, and that pointer, not the value of ivhash, later tells whether a
    // hash was given.
    char *ivhash_name = strchr(ivgen_name, ':');
    int ivhash = 0;
    if (ivhash_name) {
        *ivhash_name++ = '\0';
        // A hash name is checked even if the generator turns out not to be ESSIV, so an unknown
        // one fails the open in either case.
        ivhash =
            luks_parse_name(&YCryptoHashAlgo_lookup, YCRYPTO_LUKS_KIND_HASH, ivhash_name, errp);
        if (ivhash < 0) {
            return -1;
        }
    }
    int cmode = luks_parse_name(&YCryptoCipherMode_lookup, YCRYPTO_LUKS_KIND_MODE, mode, errp);
    if (cmode < 0) {
        return -1;
    }
    size_t key_bytes = hdr->key_bytes;
    // XTS uses two keys of the cipher's size, stored as one. A key_bytes of 64 with "aes" is
    // looked up as 32 and gives AES-256. An error from the lookup therefore names the halved size.
    if (cmode == YCRYPTO_CIPHER_MODE_XTS) {
        key_bytes /= 2;
    }
    int cipher = luks_cipher_alg(hdr->cipher_name, key_bytes, errp);
    if (cipher < 0) {
        return -1;
    }
    int hash =
        luks_parse_name(&YCryptoHashAlgo_lookup, YCRYPTO_LUKS_KIND_HASH, hdr->hash_spec, errp);
    // When the hash name has failed, the generator is not parsed at all, so that no second error
    // is set on errp; one test then covers both failures.
    int ivgen = hash < 0 ? -1
                         : luks_parse_name(&YCryptoIVGenAlgo_lookup, YCRYPTO_LUKS_KIND_IVGEN,
                                           ivgen_name, errp);
    if (ivgen < 0) {
        return -1;
    }

    // For generators other than ESSIV this simply repeats the payload cipher, so that the field
    // has a defined value when it is passed to ycrypto_ivgen_new.
    int ivcipher = cipher;
    // ESSIV is the one generator here that cannot do without a hash, as the digest length decides
    // its cipher.
    if (ivgen == YCRYPTO_IV_GEN_ALGO_ESSIV) {
        if (!ivhash_name) {
            error_setg(errp, YCRYPTO_LUKS_MSG_IVGEN_HASH_MISSING);
            return -1;
        }
        ivcipher = ycrypto_block_luks_essiv_cipher((YCryptoCipherAlgo)cipher,
                                                   (YCryptoHashAlgo)ivhash, errp);
        if (ivcipher < 0) {
            return -1;
        }
    }
    luks->cipher_alg = (YCryptoCipherAlgo)cipher;
    luks->cipher_mode = (YCryptoCipherMode)cmode;
    luks->ivgen_alg = (YCryptoIVGenAlgo)ivgen;
    luks->ivgen_hash_alg = (YCryptoHashAlgo)ivhash;
    luks->ivgen_cipher_alg = (YCryptoCipherAlgo)ivcipher;
    luks->hash_alg = (YCryptoHashAlgo)hash;
    return 0;
}

/* ---- Key slots ---- */

static size_t luks_niv(const YCryptoBlockLUKS *luks)
{
    return ycrypto_cipher_get_iv_len(luks->cipher_alg, luks->cipher_mode);
}

/* The cipher and IV generator that key material is encrypted with under key. */
static bool luks_slot_cipher(const YCryptoBlockLUKS *luks, const uint8_t *key,
                             CipherOwner *cipher, IVGenOwner *ivgen, Error **errp)
{
    // The full header key length, both halves for XTS. The slot key is as long as the master key
    // because it drives the same cipher and mode.
    size_t nkey = luks->header.key_bytes;
    cipher->cipher = ycrypto_cipher_new(luks->cipher_alg, luks->cipher_mode, key, nkey, errp);
    if (!cipher->cipher) {
        return false;
    }
    ivgen->ivgen = ycrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg,
                                     luks->ivgen_hash_alg, key, nkey, errp);
    return ivgen->ivgen != NULL;
}

/*
 * 1 when password unlocks slot_idx (masterkey then holds the key), 0 when
 * the slot is disabled or the password is another slot's, -1 on error.
 */
static int ycrypto_block_luks_load_key(YCryptoBlock *block, size_t slot_idx,
                                       const char *password, uint8_t *masterkey,
                                       YCryptoBlockReadFunc readfunc, void *opaque,
                                       Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);
    const YCryptoBlockLUKSKeySlot *slot = &luks->header.key_slots[slot_idx];
    size_t nkey = luks->header.key_bytes;

    // Returns before masterkey is touched and before any derivation or read, so disabled slots
    // cost nothing in a search over all slots.
    if (slot->active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED) {
        return 0;
    }
    WipedBytes splitkey, slotkey;
    luks_wiped_alloc(&splitkey, luks_splitkey_bytes(luks, slot));
    luks_wiped_alloc(&slotkey, nkey);

    // The derivation comes first, so when it fails nothing is read. slot->iterations is at least 1
    // here, as luks_check_slot refuses an enabled slot with zero.
    if (luks_derive(luks->hash_alg, (const uint8_t *)password, strlen(password), slot->salt,
                    YCRYPTO_BLOCK_LUKS_SALT_LEN, slot->iterations, slotkey.data, nkey,
                    errp) < 0 ||
        readfunc(block, (size_t)slot->key_material_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE,
                 splitkey.data, splitkey.len, opaque, errp) < 0) {
        return -1;
    }

    CipherOwner cipher;
    IVGenOwner ivgen;
    // The order is fixed: the material was split first and encrypted afterwards, so it is
    // decrypted before it is merged. Offset 0 is passed whatever the slot's place on disk, and
    // luks_store_key_steps must pass the same. Decryption covers whole sectors, while the merge
    // takes just nkey x stripes bytes and leaves the padding alone.
    if (!luks_slot_cipher(luks, slotkey.data, &cipher, &ivgen, errp) ||
        ycrypto_block_cipher_decrypt_helper(cipher.cipher, luks_niv(luks), ivgen.ivgen,
                                            YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, 0, splitkey.data,
                                            splitkey.len, errp) < 0 ||
        ycrypto_afsplit_decode(luks->hash_alg, nkey, slot->stripes, splitkey.data, masterkey,
                               errp) < 0) {
        return -1;
    }

    // The digest uses its own salt and count from the header, not the slot's, so one stored digest
    // can confirm the key from any slot.
    uint8_t digest[YCRYPTO_BLOCK_LUKS_DIGEST_LEN];
    if (luks_derive(luks->hash_alg, masterkey, nkey, luks->header.mk_digest_salt,
                    YCRYPTO_BLOCK_LUKS_SALT_LEN, luks->header.mk_digest_iter, digest,
                    sizeof(digest), errp) < 0) {
        return -1;
    }
    return memcmp(digest, luks->header.mk_digest, sizeof(digest)) == 0 ? 1 : 0;
}

/* The master key into masterkey (key_bytes long), or -1; a failure leaves it zeroed. */
static int ycrypto_block_luks_find_key(YCryptoBlock *block, const char *password,
                                       uint8_t *masterkey, YCryptoBlockReadFunc readfunc,
                                       void *opaque, Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);

    // Slots are tried in order until one yields the key, so a password for slot 5 is first derived
    // against each enabled slot before it. An error in any of them ends the search, even if a
    // later slot would have matched.
    for (size_t i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        int rv =
            ycrypto_block_luks_load_key(block, i, password, masterkey, readfunc, opaque, errp);
        if (rv == 1) {
            return 0;
        }
        if (rv < 0) {
            // The failed slot may have left a candidate behind, and callers are promised a zeroed
            // buffer on failure.
            explicit_bzero(masterkey, luks->header.key_bytes);
            return -1;
        }
    }
    /* The last candidate was no key, but it came from the password. */
    explicit_bzero(masterkey, luks->header.key_bytes);
    error_setg(errp, YCRYPTO_LUKS_MSG_BAD_PASSWORD);
    return -1;
}

/*
 * The iteration count for iter_time ms at the calibrated rate, divided by
 * divisor and raised to min; -1 with errp set when calibration failed or
 * the count does not fit.
 */
static int64_t luks_scale_iters(uint64_t iters_per_sec, int64_t iter_time, uint64_t divisor,
                                uint32_t min, Error **errp)
{
    /*
     * A failed calibration has its error in errp already: stop here, before
     * a scaling error would be set on top of it, or a zero iteration time
     * would carry on with the floor count.
     */
    if (iters_per_sec == UINT64_MAX) {
        return -1;
    }
    uint64_t ms = (uint64_t)iter_time;
    // Guards the multiplication, which comes before the division to keep precision. The test for
    // zero avoids dividing by it; an iteration time of 0 then gives a count of 0, raised to min
    // below.
    if (ms != 0 && iters_per_sec > UINT64_MAX / ms) {
        error_setg_errno(errp, ERANGE, YCRYPTO_LUKS_MSG_ITERS_SCALE,
                         (unsigned long long)iters_per_sec);
        return -1;
    }
    uint64_t iters = iters_per_sec * ms / divisor;
    // The header fields for iteration counts are 32 bits wide, so a larger count is refused, not
    // cut short.
    if (iters > UINT32_MAX) {
        error_setg_errno(errp, ERANGE, YCRYPTO_LUKS_MSG_ITERS_LARGE, (unsigned long long)iters,
                         UINT32_MAX);
        return -1;
    }
    // The result is at most UINT32_MAX, so it fits the signed return type and cannot be mistaken
    // for the -1 of a failure.
    return MAX(iters, (uint64_t)min);
}

static int ycrypto_block_luks_store_header(YCryptoBlock *block, YCryptoBlockWriteFunc writefunc,
                                           void *opaque, Error **errp)
{
    // Converted in a copy, so the header in memory stays in host order and can go on being used
    // after the write.
    YCryptoBlockLUKSHeader hdr = luks_state(block)->header;

    ycrypto_block_luks_to_disk_endian(&hdr);
    return writefunc(block, 0, (const uint8_t *)&hdr, sizeof(hdr), opaque, errp) < 0 ? -1 : 0;
}

/* The steps of storing a key; the caller puts the slot back when they fail. */
static int luks_store_key_steps(YCryptoBlock *block, YCryptoBlockLUKSKeySlot *slot,
                                const char *password, const uint8_t *masterkey,
                                int64_t iter_time, YCryptoBlockWriteFunc writefunc,
                                void *opaque, Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);
    size_t nkey = luks->header.key_bytes;
    size_t npassword = strlen(password);

    // A fresh salt for each stored key, so the same password in two slots leads to different slot
    // keys.
    if (ycrypto_random_bytes(slot->salt, sizeof(slot->salt), errp) < 0) {
        return -1;
    }
    // Measured with the lengths used for the real derivation below, since the cost of PBKDF2
    // depends on the output length. The result is not tested here: luks_scale_iters turns the
    // failure value into -1.
    uint64_t rate =
        ycrypto_pbkdf2_count_iters(luks->hash_alg, (const uint8_t *)password, npassword,
                                   slot->salt, sizeof(slot->salt), nkey, errp);
    int64_t iters = luks_scale_iters(rate, iter_time, LUKS_SLOT_ITER_DIVISOR,
                                     YCRYPTO_BLOCK_LUKS_MIN_SLOT_KEY_ITERS, errp);
    if (iters < 0) {
        return -1;
    }
    slot->iterations = (uint32_t)iters;

    WipedBytes slotkey, splitkey;
    luks_wiped_alloc(&slotkey, nkey);
    luks_wiped_alloc(&splitkey, luks_splitkey_bytes(luks, slot));
    CipherOwner cipher;
    IVGenOwner ivgen;
    // Each step needs the one before: the derived key sets up the cipher, then the master key is
    // split into splitkey, encrypted there in place and written. The chain stops at the first
    // failure, so errp gets one error, and splitkey never reaches writefunc unencrypted.
    if (luks_derive(luks->hash_alg, (const uint8_t *)password, npassword, slot->salt,
                    sizeof(slot->salt), slot->iterations, slotkey.data, nkey, errp) < 0 ||
        !luks_slot_cipher(luks, slotkey.data, &cipher, &ivgen, errp) ||
        ycrypto_afsplit_encode(luks->hash_alg, nkey, slot->stripes, masterkey, splitkey.data,
                               errp) < 0 ||
        ycrypto_block_cipher_encrypt_helper(cipher.cipher, luks_niv(luks), ivgen.ivgen,
                                            YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, 0, splitkey.data,
                                            splitkey.len, errp) < 0 ||
        writefunc(block, (size_t)slot->key_material_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE,
                  splitkey.data, splitkey.len, opaque, errp) < 0) {
        return -1;
    }
    // Set after the material has been written, just before the header that makes the slot count as
    // enabled.
    slot->active = YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED;
    return ycrypto_block_luks_store_header(block, writefunc, opaque, errp);
}

// Callers pass a slot_idx already in range and decide themselves whether an enabled slot may be
// replaced; nothing is checked here.
static int ycrypto_block_luks_store_key(YCryptoBlock *block, unsigned int slot_idx,
                                        const char *password, const uint8_t *masterkey,
                                        int64_t iter_time, YCryptoBlockWriteFunc writefunc,
                                        void *opaque, Error **errp)
{
    YCryptoBlockLUKSKeySlot *slot = &luks_state(block)->header.key_slots[slot_idx];
    // A copy of the whole entry, because salt, iterations and active are all changed at different
    // points of the steps below.
    YCryptoBlockLUKSKeySlot saved = *slot;

    if (luks_store_key_steps(block, slot, password, masterkey, iter_time, writefunc, opaque,
                             errp) < 0) {
        *slot = saved;
        return -1;
    }
    return 0;
}

static size_t ycrypto_block_luks_count_active_slots(const YCryptoBlockLUKS *luks)
{
    size_t n = 0;
    for (const YCryptoBlockLUKSKeySlot &slot : luks->header.key_slots) {
        n += slot.active == YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED;
    }
    return n;
}

/* ---- Open, create, clean-up ---- */

/* Payload cipher pool and IV generator from the master key. */
static int luks_setup_payload(YCryptoBlock *block, const uint8_t *masterkey, Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);
    size_t nkey = luks->header.key_bytes;

    block->kdfhash = luks->hash_alg;
    block->niv = luks_niv(luks);
    block->ivgen = ycrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg,
                                     luks->ivgen_hash_alg, masterkey, nkey, errp);
    if (!block->ivgen) {
        return -1;
    }
    return ycrypto_block_init_cipher(block, luks->cipher_alg, luks->cipher_mode, masterkey,
                                     nkey, errp);
}

// Used on open, where a payload offset of 0 is what marks a detached header. Create goes the other
// way: there block->detached_header is given and luks_create_layout derives the offset from it.
static void luks_set_geometry(YCryptoBlock *block)
{
    uint32_t payload_offset = luks_state(block)->header.payload_offset;

    block->sector_size = YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    // Widened before multiplying: an offset of 8388608 sectors is 2^32 bytes, which would wrap to
    // 0 in 32 bits.
    block->payload_offset = (uint64_t)payload_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    block->detached_header = payload_offset == 0;
}

/* Undoes a failed open or create. */
static void luks_discard(YCryptoBlock *block)
{
    YCryptoBlockLUKS *luks = luks_state(block);

    ycrypto_block_free_cipher(block);
    ycrypto_ivgen_free(block->ivgen);
    block->ivgen = NULL;
    g_free(luks->secret);
    g_free(luks);
    block->opaque = NULL;
}

static YCryptoBlockLUKS *luks_new_state(YCryptoBlock *block, const char *keysecret)
{
    YCryptoBlockLUKS *luks = g_new0(YCryptoBlockLUKS, 1);
    // g_strdup of null gives null, which is how an open without I/O and without a secret is
    // recorded.
    luks->secret = g_strdup(keysecret);
    block->opaque = luks;
    return luks;
}

// password may be null when YCRYPTO_BLOCK_OPEN_NO_IO is set, since it is used only inside the
// branch that the flag skips. On failure the caller discards the state, so the steps return
// without cleaning up the block.
static int luks_open_steps(YCryptoBlock *block, const char *password,
                           YCryptoBlockReadFunc readfunc, void *opaque, unsigned int flags,
                           Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);

    if (readfunc(block, 0, (uint8_t *)&luks->header, sizeof(luks->header), opaque, errp) < 0) {
        return -1;
    }
    ycrypto_block_luks_from_disk_endian(&luks->header);
    // The checks come before parsing, which relies on terminated strings, and parsing before the
    // buffer allocation below, which takes its size from key_bytes. Only a length that suits the
    // named cipher gets through to there.
    if (ycrypto_block_luks_check_header(luks, flags, errp) < 0 ||
        ycrypto_block_luks_parse_header(luks, errp) < 0) {
        return -1;
    }
    // Without I/O the header alone is read and checked: no slot is unlocked and no payload cipher
    // is set up, but the algorithms and geometry are still known.
    if (!(flags & YCRYPTO_BLOCK_OPEN_NO_IO)) {
        WipedBytes masterkey;
        luks_wiped_alloc(&masterkey, luks->header.key_bytes);
        if (ycrypto_block_luks_find_key(block, password, masterkey.data, readfunc, opaque,
                                        errp) < 0 ||
            luks_setup_payload(block, masterkey.data, errp) < 0) {
            return -1;
        }
    }
    luks_set_geometry(block);
    return 0;
}

static int ycrypto_block_luks_open(YCryptoBlock *block, YCryptoBlockOpenOptions *options,
                                   const char *optprefix, YCryptoBlockReadFunc readfunc,
                                   void *opaque, unsigned int flags, Error **errp)
{
    const char *keysecret = options->u.luks.key_secret;
    WipedString password;

    // The password is fetched before any state is allocated, so these early returns have nothing
    // to undo.
    if (!(flags & YCRYPTO_BLOCK_OPEN_NO_IO)) {
        if (!keysecret) {
            error_setg(errp, YCRYPTO_BLOCK_MSG_KEY_SECRET, optprefix ? optprefix : "");
            return -1;
        }
        password.str = ycrypto_secret_lookup_as_utf8(keysecret, errp);
        if (!password.str) {
            return -1;
        }
    }
    luks_new_state(block, keysecret);
    if (luks_open_steps(block, password.str, readfunc, opaque, flags, errp) < 0) {
        luks_discard(block);
        return -1;
    }
    return 0;
}

/* Cipher name, mode text and hash name into the header. */
static int luks_create_names(YCryptoBlockLUKS *luks, bool has_ivhash, Error **errp)
{
    YCryptoBlockLUKSHeader *hdr = &luks->header;
    const char *cipher = luks_cipher_name(luks->cipher_alg);
    if (!cipher) {
        error_setg(errp, YCRYPTO_LUKS_MSG_ALGORITHM,
                   yapi_enum_lookup(&YCryptoCipherAlgo_lookup, luks->cipher_alg));
        return -1;
    }
    const char *mode = yapi_enum_lookup(&YCryptoCipherMode_lookup, luks->cipher_mode);
    const char *ivgen = yapi_enum_lookup(&YCryptoIVGenAlgo_lookup, luks->ivgen_alg);
    // Builds the form that ycrypto_block_luks_parse_header takes apart: mode, dash, generator and,
    // if there is a hash, a colon and its name, such as "cbc-essiv:sha256".
    g_autofree char *mode_text =
        has_ivhash
            ? g_strdup_printf("%s-%s:%s", mode, ivgen,
                              yapi_enum_lookup(&YCryptoHashAlgo_lookup, luks->ivgen_hash_alg))
            : g_strdup_printf("%s-%s", mode, ivgen);
    const char *hash = yapi_enum_lookup(&YCryptoHashAlgo_lookup, luks->hash_alg);

    // A name as long as its field is refused as well, since the field must also hold the zero
    // byte. g_strlcpy would otherwise shorten the name silently, and the header would name another
    // algorithm or none.
    if (strlen(cipher) >= sizeof(hdr->cipher_name)) {
        error_setg(errp, YCRYPTO_LUKS_MSG_CIPHER_NAME_LONG, cipher);
        return -1;
    }
    if (strlen(mode_text) >= sizeof(hdr->cipher_mode)) {
        error_setg(errp, YCRYPTO_LUKS_MSG_CIPHER_MODE_LONG, mode_text);
        return -1;
    }
    if (strlen(hash) >= sizeof(hdr->hash_spec)) {
        error_setg(errp, YCRYPTO_LUKS_MSG_HASH_NAME_LONG, hash);
        return -1;
    }
    if (luks->ivgen_alg == YCRYPTO_IV_GEN_ALGO_ESSIV) {
        int ivcipher =
            ycrypto_block_luks_essiv_cipher(luks->cipher_alg, luks->ivgen_hash_alg, errp);
        if (ivcipher < 0) {
            return -1;
        }
        luks->ivgen_cipher_alg = (YCryptoCipherAlgo)ivcipher;
    } else {
        luks->ivgen_cipher_alg = luks->cipher_alg;
    }
    g_strlcpy(hdr->cipher_name, cipher, sizeof(hdr->cipher_name));
    g_strlcpy(hdr->cipher_mode, mode_text, sizeof(hdr->cipher_mode));
    g_strlcpy(hdr->hash_spec, hash, sizeof(hdr->hash_spec));
    return 0;
}

/* Every slot disabled at its place, and the payload after the last. */
static void luks_create_layout(YCryptoBlock *block)
{
    YCryptoBlockLUKSHeader *hdr = &luks_state(block)->header;
    uint32_t sectors =
        ycrypto_block_luks_splitkeylen_sectors(hdr->key_bytes, YCRYPTO_BLOCK_LUKS_STRIPES);

    for (uint32_t i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        YCryptoBlockLUKSKeySlot *slot = &hdr->key_slots[i];
        slot->active = YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED;
        slot->iterations = 0;
        memset(slot->salt, 0, sizeof(slot->salt));
        // Slots follow each other without gaps: slot 0 starts at the key slot offset, slot 1 one
        // slot size later, and so on. The ranges therefore meet but do not overlap, as
        // luks_check_slot demands on open.
        slot->key_material_offset = YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET + i * sectors;
        slot->stripes = YCRYPTO_BLOCK_LUKS_STRIPES;
    }
    // Zero stands for a detached header. Otherwise this is the end of the last slot, the lowest
    // value that the payload check on open accepts.
    hdr->payload_offset =
        block->detached_header
            ? 0
            : YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET + YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS * sectors;
    block->sector_size = YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    block->payload_offset = (uint64_t)hdr->payload_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
}

/* The header length reserved: the header sectors and every slot's key material. */
static size_t luks_header_len(const YCryptoBlockLUKSHeader *hdr)
{
    uint32_t sectors =
        ycrypto_block_luks_splitkeylen_sectors(hdr->key_bytes, YCRYPTO_BLOCK_LUKS_STRIPES);
    return (size_t)YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE +
           (size_t)YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS * sectors * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
}

// Nothing is written until the key, the digest and the layout are ready. initfunc then gets the
// length to reserve, and storing the password in slot 0 writes the key material and the header for
// the first time.
static int luks_create_steps(YCryptoBlock *block, const char *password, bool has_ivhash,
                             int64_t iter_time, YCryptoBlockInitFunc initfunc,
                             YCryptoBlockWriteFunc writefunc, void *opaque, Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);
    YCryptoBlockLUKSHeader *hdr = &luks->header;

    memcpy(hdr->magic, YCRYPTO_BLOCK_LUKS_MAGIC, sizeof(hdr->magic));
    hdr->version = 1;
    YovaUUID uuid;
    yova_uuid_generate(&uuid);
    yova_uuid_unparse(&uuid, hdr->uuid);
    if (luks_create_names(luks, has_ivhash, errp) < 0) {
        return -1;
    }
    // For AES-256 in XTS mode this gives 32, doubled to 64 below: the inverse of the halving in
    // ycrypto_block_luks_parse_header. It must be settled before the master key is allocated.
    hdr->key_bytes = ycrypto_cipher_get_key_len(luks->cipher_alg);
    if (luks->cipher_mode == YCRYPTO_CIPHER_MODE_XTS) {
        hdr->key_bytes *= 2;
    }

    WipedBytes masterkey;
    luks_wiped_alloc(&masterkey, hdr->key_bytes);
    // The payload cipher is set up from the fresh key straight away, so the block can be used
    // after create without being unlocked. The key itself is wiped when this function returns.
    if (ycrypto_random_bytes(hdr->mk_digest_salt, sizeof(hdr->mk_digest_salt), errp) < 0 ||
        ycrypto_random_bytes(masterkey.data, masterkey.len, errp) < 0 ||
        luks_setup_payload(block, masterkey.data, errp) < 0) {
        return -1;
    }
    // Calibrated for the digest length, not the key length, because the digest is what the count
    // will be used to derive.
    uint64_t rate = ycrypto_pbkdf2_count_iters(luks->hash_alg, masterkey.data, masterkey.len,
                                               hdr->mk_digest_salt, sizeof(hdr->mk_digest_salt),
                                               YCRYPTO_BLOCK_LUKS_DIGEST_LEN, errp);
    int64_t iters = luks_scale_iters(rate, iter_time, LUKS_MK_ITER_DIVISOR,
                                     YCRYPTO_BLOCK_LUKS_MIN_MASTER_KEY_ITERS, errp);
    if (iters < 0) {
        return -1;
    }
    hdr->mk_digest_iter = (uint32_t)iters;
    // This stored digest is what ycrypto_block_luks_load_key compares each candidate with. It must
    // be derived from the same salt and count that go into the header.
    if (luks_derive(luks->hash_alg, masterkey.data, masterkey.len, hdr->mk_digest_salt,
                    sizeof(hdr->mk_digest_salt), hdr->mk_digest_iter, hdr->mk_digest,
                    sizeof(hdr->mk_digest), errp) < 0) {
        return -1;
    }
    luks_create_layout(block);
    if (initfunc(block, luks_header_len(hdr), opaque, errp) < 0) {
        return -1;
    }
    return ycrypto_block_luks_store_key(block, 0, password, masterkey.data, iter_time,
                                        writefunc, opaque, errp);
}

static int ycrypto_block_luks_create(YCryptoBlock *block, YCryptoBlockCreateOptions *options,
                                     const char *optprefix, YCryptoBlockInitFunc initfunc,
                                     YCryptoBlockWriteFunc writefunc, void *opaque,
                                     Error **errp)
{
    const YCryptoBlockCreateOptionsLUKS *o = &options->u.luks;
    // Unlike on open, the state comes first, because the chosen algorithms are stored in it. From
    // here on a failure must go through luks_discard.
    YCryptoBlockLUKS *luks = luks_new_state(block, o->key_secret);

    luks->cipher_alg = o->has_cipher_alg ? o->cipher_alg : YCRYPTO_CIPHER_ALGO_AES_256;
    luks->cipher_mode = o->has_cipher_mode ? o->cipher_mode : YCRYPTO_CIPHER_MODE_XTS;
    luks->ivgen_alg = o->has_ivgen_alg ? o->ivgen_alg : YCRYPTO_IV_GEN_ALGO_PLAIN64;
    luks->hash_alg = o->has_hash_alg ? o->hash_alg : YCRYPTO_HASH_ALGO_SHA256;
    // ESSIV needs a hash, so it gets SHA-256 if none was given. A hash given for another generator
    // is kept and written into the mode text too.
    bool has_ivhash = o->has_ivgen_hash_alg || luks->ivgen_alg == YCRYPTO_IV_GEN_ALGO_ESSIV;
    if (has_ivhash) {
        luks->ivgen_hash_alg =
            o->has_ivgen_hash_alg ? o->ivgen_hash_alg : YCRYPTO_HASH_ALGO_SHA256;
    }
    int64_t iter_time =
        o->has_iter_time ? o->iter_time : YCRYPTO_BLOCK_LUKS_DEFAULT_ITER_TIME_MS;

    WipedString password;
    if (!o->key_secret) {
        error_setg(errp, YCRYPTO_BLOCK_MSG_KEY_SECRET, optprefix ? optprefix : "");
    } else {
        password.str = ycrypto_secret_lookup_as_utf8(o->key_secret, errp);
    }
    // A missing secret id and a failed lookup both leave password.str null with errp already set,
    // so one test sends them to the same clean-up as a failed step.
    if (!password.str || luks_create_steps(block, password.str, has_ivhash, iter_time, initfunc,
                                           writefunc, opaque, errp) < 0) {
        luks_discard(block);
        return -1;
    }
    return 0;
}

// The null test and the reset of block->opaque make a repeated call, or one after luks_discard, do
// nothing.
static void ycrypto_block_luks_cleanup(YCryptoBlock *block)
{
    YCryptoBlockLUKS *luks = luks_state(block);

    if (luks) {
        g_free(luks->secret);
        g_free(luks);
        block->opaque = NULL;
    }
}

/* ---- Information and payload ---- */

static int ycrypto_block_luks_get_info(YCryptoBlock *block, YCryptoBlockInfo *info, Error **)
{
    const YCryptoBlockLUKS *luks = luks_state(block);
    const YCryptoBlockLUKSHeader *hdr = &luks->header;
    YCryptoBlockInfoLUKS *out = &info->u.luks;

    out->cipher_alg = luks->cipher_alg;
    out->cipher_mode = luks->cipher_mode;
    out->ivgen_alg = luks->ivgen_alg;
    // Reported for ESSIV only; with other generators the field can hold just the default 0, which
    // would read as a real choice.
    if (luks->ivgen_alg == YCRYPTO_IV_GEN_ALGO_ESSIV) {
        out->has_ivgen_hash_alg = true;
        out->ivgen_hash_alg = luks->ivgen_hash_alg;
    }
    out->hash_alg = luks->hash_alg;
    out->detached_header = block->detached_header;
    out->payload_offset = (int64_t)block->payload_offset;
    out->master_key_iters = hdr->mk_digest_iter;
    // The length limit covers a uuid that fills its field without a zero byte, which no check on
    // open rules out.
    out->uuid = g_strndup(hdr->uuid, sizeof(hdr->uuid));

    // tail points at the link to fill next, so nodes are appended and the list keeps the slot
    // order, with no special case for the first node.
    YCryptoBlockInfoLUKSSlotList **tail = &out->slots;
    for (const YCryptoBlockLUKSKeySlot &slot : hdr->key_slots) {
        YCryptoBlockInfoLUKSSlot *s = g_new0(YCryptoBlockInfoLUKSSlot, 1);
        s->active = slot.active == YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED;
        s->key_offset = (int64_t)slot.key_material_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
        // Iterations and stripes are given for enabled slots only; the offset is given for each
        // slot, as disabled ones keep their place.
        if (s->active) {
            s->has_iters = s->has_stripes = true;
            s->iters = slot.iterations;
            s->stripes = slot.stripes;
        }
        *tail = g_new0(YCryptoBlockInfoLUKSSlotList, 1);
        (*tail)->value = s;
        tail = &(*tail)->next;
    }
    return 0;
}

static int ycrypto_block_luks_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf,
                                      size_t len, Error **errp)
{
    // The caller must pass whole sectors, since each sector is encrypted with its own IV. A
    // misaligned request is a programming error and stops the program where assertions are
    // enabled.
    assert(offset % YCRYPTO_BLOCK_LUKS_SECTOR_SIZE == 0);
    assert(len % YCRYPTO_BLOCK_LUKS_SECTOR_SIZE == 0);
    return ycrypto_block_encrypt_helper(block, YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, offset, buf, len,
                                        errp);
}

static int ycrypto_block_luks_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf,
                                      size_t len, Error **errp)
{
    // The same whole-sector rule as for encryption; a part of a sector could not be matched with
    // its IV.
    assert(offset % YCRYPTO_BLOCK_LUKS_SECTOR_SIZE == 0);
    assert(len % YCRYPTO_BLOCK_LUKS_SECTOR_SIZE == 0);
    return ycrypto_block_decrypt_helper(block, YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, offset, buf, len,
                                        errp);
}

static bool ycrypto_block_luks_has_format(const uint8_t *buf, size_t buflen)
{
    // Recognises six magic bytes followed by the version, 1 as a big-endian 16-bit number, hence 0
    // and then 1. The length is tested first, so a shorter buffer is refused without reading past
    // its end.
    return buflen >= 8 && memcmp(buf, YCRYPTO_BLOCK_LUKS_MAGIC, 6) == 0 && buf[6] == 0 &&
           buf[7] == 1;
}

/* ---- Key-slot amendment ---- */

static int ycrypto_block_luks_amend_add_keyslot(YCryptoBlock *block,
                                                YCryptoBlockReadFunc readfunc,
                                                YCryptoBlockWriteFunc writefunc, void *opaque,
                                                const YCryptoBlockAmendOptionsLUKS *o,
                                                bool force, Error **errp)
{
    // Needed because hints are appended to errp after a called function has set an error in it.
    ERRP_GUARD();
    YCryptoBlockLUKS *luks = luks_state(block);
    int64_t iter_time =
        o->has_iter_time ? o->iter_time : YCRYPTO_BLOCK_LUKS_DEFAULT_ITER_TIME_MS;
    // Falls back on the secret used at open or create. If the slot with that password has been
    // erased since, the unlock below fails and a secret has to be given explicitly.
    const char *unlock_secret = o->secret ? o->secret : luks->secret;

    if (!o->new_secret) {
        error_setg(errp, YCRYPTO_LUKS_MSG_NEW_SECRET_REQUIRED);
        return -1;
    }
    if (o->old_secret) {
        error_setg(errp, YCRYPTO_LUKS_MSG_OLD_SECRET_ON_ADD);
        return -1;
    }
    int slot = -1;
    if (o->has_keyslot) {
        /* Checked as given: narrowing first would turn 2^32 into slot 0. */
        if (o->keyslot < 0 || o->keyslot >= YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS) {
            error_setg(errp, YCRYPTO_LUKS_MSG_ADD_KEYSLOT_RANGE, o->keyslot,
                       YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS - 1);
            return -1;
        }
        slot = (int)o->keyslot;
    } else {
        // Takes the lowest slot that is not enabled; the test of slot in the loop condition ends
        // the search at the first hit.
        for (int i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS && slot < 0; i++) {
            if (luks->header.key_slots[i].active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED) {
                slot = i;
            }
        }
        if (slot < 0) {
            error_setg(errp, YCRYPTO_LUKS_MSG_ALL_IN_USE);
            return -1;
        }
    }
    // Can apply only to a slot named by the caller, since the search above picks one that is not
    // enabled. With force the old password of that slot is replaced.
    if (!force && luks->header.key_slots[slot].active == YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED) {
        error_setg(errp, YCRYPTO_LUKS_MSG_OVERWRITE_ACTIVE, slot);
        return -1;
    }
    if (!unlock_secret) {
        error_setg(errp, YCRYPTO_LUKS_MSG_NO_UNLOCK_SECRET);
        return -1;
    }

    WipedString old_password;
    old_password.str = ycrypto_secret_lookup_as_utf8(unlock_secret, errp);
    if (!old_password.str) {
        return -1;
    }
    WipedBytes masterkey;
    // The key is read back from a slot on disk because the state keeps no copy. It lives in this
    // buffer until the function returns.
    luks_wiped_alloc(&masterkey, luks->header.key_bytes);
    if (ycrypto_block_luks_find_key(block, old_password.str, masterkey.data, readfunc, opaque,
                                    errp) < 0) {
        error_append_hint(errp, YCRYPTO_LUKS_HINT_MASTER_KEY);
        return -1;
    }
    WipedString new_password;
    new_password.str = ycrypto_secret_lookup_as_utf8(o->new_secret, errp);
    if (!new_password.str) {
        return -1;
    }
    if (ycrypto_block_luks_store_key(block, slot, new_password.str, masterkey.data, iter_time,
                                     writefunc, opaque, errp) < 0) {
        error_append_hint(errp, YCRYPTO_LUKS_HINT_WRITE_SLOT, slot);
        return -1;
    }
    return 0;
}

/*
 * Disables slot_idx, writes the header, then overwrites the slot's key
 * material with random bytes. The header goes first so that no header on
 * disk ever names key material that is already gone. The first error met
 * is the one reported.
 */
static int ycrypto_block_luks_erase_key(YCryptoBlock *block, unsigned int slot_idx,
                                        YCryptoBlockWriteFunc writefunc, void *opaque,
                                        Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);
    YCryptoBlockLUKSKeySlot *slot = &luks->header.key_slots[slot_idx];
    // Taken from the fields that erasing leaves alone: stripes and key_material_offset stay in the
    // entry, so the slot can be filled again later.
    size_t len = luks_splitkey_bytes(luks, slot);
    size_t offset = (size_t)slot->key_material_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;

    assert(len > 0);
    g_autofree uint8_t *garbage = g_new0(uint8_t, len);

    memset(slot->salt, 0, sizeof(slot->salt));
    slot->iterations = 0;
    slot->active = YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED;

    Error *first = NULL;
    // A failure is kept in ret and first, but does not stop the overwriting below.
    int ret = ycrypto_block_luks_store_header(block, writefunc, opaque, &first);
    for (int pass = 0; pass < LUKS_ERASE_PASSES; pass++) {
        Error *err = NULL;
        // A failure in the first pass still lets the zeroed buffer be written once. In a later
        // pass the loop ends, as the material has then been overwritten at least once. Either way
        // the function returns -1.
        if (ycrypto_random_bytes(garbage, len, &err) < 0) {
            error_propagate(&first, err);
            ret = -1;
            if (pass > 0) {
                break;
            }
            /* The first pass writes its zeroes anyway. */
        }
        // After a failed first pass, err has been handed to error_propagate and must not be passed
        // on to the write.
        err = NULL;
        if (writefunc(block, offset, garbage, len, opaque, &err) < 0) {
            error_propagate(&first, err);
            ret = -1;
            break;
        }
    }
    error_propagate(errp, first);
    return ret;
}

/* Unlocks slot k with password: 1, 0 or -1 as load_key; the key is scratch. */
static int luks_try_slot(YCryptoBlock *block, size_t k, const char *password,
                         YCryptoBlockReadFunc readfunc, void *opaque, Error **errp)
{
    WipedBytes scratch;
    luks_wiped_alloc(&scratch, luks_state(block)->header.key_bytes);
    return ycrypto_block_luks_load_key(block, k, password, scratch.data, readfunc, opaque,
                                       errp);
}

// Erases a slot chosen by number. password may be null, in which case no proof is asked for; if
// given, it must open this very slot, even with force.
static int luks_erase_one(YCryptoBlock *block, const char *password,
                          YCryptoBlockReadFunc readfunc, YCryptoBlockWriteFunc writefunc,
                          void *opaque, int64_t keyslot, bool force, Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);

    // Compared as 64 bits before narrowing, so that a large number cannot turn into a valid slot.
    if (keyslot < 0 || keyslot >= YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS) {
        error_setg(errp, YCRYPTO_LUKS_MSG_ERASE_KEYSLOT_RANGE, keyslot,
                   YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS - 1);
        return -1;
    }
    int k = (int)keyslot;
    if (password) {
        int rv = luks_try_slot(block, k, password, readfunc, opaque, errp);
        if (rv < 0) {
            return -1;
        }
        // A disabled slot ends up here too, since load_key returns 0 for it. With a password
        // given, the "already erased" message below is therefore not reached for such a slot.
        if (rv == 0) {
            error_setg(errp, YCRYPTO_LUKS_MSG_OLD_PASSWORD_SLOT, k);
            return -1;
        }
    }
    if (!force) {
        if (luks->header.key_slots[k].active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED) {
            error_setg(errp, YCRYPTO_LUKS_MSG_ALREADY_ERASED, k);
            return -1;
        }
        // The slot is known to be enabled at this point, so a count of 1 means that it is the last
        // one. Without this test the master key could no longer be recovered from the header.
        if (ycrypto_block_luks_count_active_slots(luks) == 1) {
            error_setg(errp, YCRYPTO_LUKS_MSG_ONLY_ACTIVE, k);
            return -1;
        }
    }
    if (ycrypto_block_luks_erase_key(block, k, writefunc, opaque, errp) < 0) {
        error_append_hint(errp, YCRYPTO_LUKS_HINT_ERASE_SLOT, k);
        return -1;
    }
    return 0;
}

// Works in two rounds: find all matching slots, then erase them. A read error or a refusal in the
// first round therefore leaves every slot as it was.
static int luks_erase_matching(YCryptoBlock *block, const char *password,
                               YCryptoBlockReadFunc readfunc, YCryptoBlockWriteFunc writefunc,
                               void *opaque, bool force, Error **errp)
{
    YCryptoBlockLUKS *luks = luks_state(block);
    bool match[YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS] = {};
    size_t nmatch = 0;

    for (size_t i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        int rv = luks_try_slot(block, i, password, readfunc, opaque, errp);
        if (rv < 0) {
            return -1;
        }
        // Errors have been dealt with above, so rv is 0 or 1. Disabled slots give 0, which keeps
        // nmatch comparable with the count of active slots.
        match[i] = rv == 1;
        nmatch += match[i];
    }
    if (nmatch == 0) {
        error_setg(errp, YCRYPTO_LUKS_MSG_NO_MATCH);
        return -1;
    }
    // Refuses to erase all remaining passwords. If slots 0 and 2 are the active ones and both
    // match, 2 equals 2 and the request fails; with slot 5 also active under another password, 2
    // is less than 3 and both are erased.
    if (!force && nmatch == ycrypto_block_luks_count_active_slots(luks)) {
        error_setg(errp, YCRYPTO_LUKS_MSG_ALL_MATCH);
        return -1;
    }
    for (size_t i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        // Stops at the first failure. Slots erased earlier in this loop stay erased, and the hint
        // names the one that failed.
        if (match[i] && ycrypto_block_luks_erase_key(block, i, writefunc, opaque, errp) < 0) {
            error_append_hint(errp, YCRYPTO_LUKS_HINT_ERASE_SLOT_ZU, i);
            return -1;
        }
    }
    return 0;
}

static int ycrypto_block_luks_amend_erase_keyslots(
    YCryptoBlock *block, YCryptoBlockReadFunc readfunc, YCryptoBlockWriteFunc writefunc,
    void *opaque, const YCryptoBlockAmendOptionsLUKS *o, bool force, Error **errp)
{
    ERRP_GUARD();

    // Options that mean something only when adding a password are refused, not ignored, so that a
    // mixed-up request changes nothing.
    if (o->new_secret) {
        error_setg(errp, YCRYPTO_LUKS_MSG_NEW_SECRET_ON_ERASE);
        return -1;
    }
    if (o->has_iter_time) {
        error_setg(errp, YCRYPTO_LUKS_MSG_ITER_TIME_ON_ERASE);
        return -1;
    }
    // The password to erase is named by old_secret; secret is for unlocking on add, and erasing
    // needs no master key.
    if (o->secret) {
        error_setg(errp, YCRYPTO_LUKS_MSG_SECRET_ON_ERASE);
        return -1;
    }
    WipedString password;
    if (o->old_secret) {
        password.str = ycrypto_secret_lookup_as_utf8(o->old_secret, errp);
        if (!password.str) {
            return -1;
        }
    }
    // A slot number takes precedence, and the password then serves as proof for that slot. Without
    // a number the password selects the slots itself, and with neither there is nothing to go by.
    if (o->has_keyslot) {
        return luks_erase_one(block, password.str, readfunc, writefunc, opaque, o->keyslot,
                              force, errp);
    }
    if (password.str) {
        return luks_erase_matching(block, password.str, readfunc, writefunc, opaque, force,
                                   errp);
    }
    error_setg(errp, YCRYPTO_LUKS_MSG_ERASE_WHAT);
    return -1;
}

static int ycrypto_block_luks_amend_options(YCryptoBlock *block, YCryptoBlockReadFunc readfunc,
                                            YCryptoBlockWriteFunc writefunc, void *opaque,
                                            YCryptoBlockAmendOptions *amend_options, bool force,
                                            Error **errp)
{
    const YCryptoBlockAmendOptionsLUKS *o = &amend_options->u.luks;

    // The requested state decides the direction: active adds a password, inactive erases slots.
    // Another value is a programming error, not bad input, and ends the program.
    switch (o->state) {
    case YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE:
        return ycrypto_block_luks_amend_add_keyslot(block, readfunc, writefunc, opaque, o,
                                                    force, errp);
    case YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE:
        return ycrypto_block_luks_amend_erase_keyslots(block, readfunc, writefunc, opaque, o,
                                                       force, errp);
    default:
        g_assert_not_reached();
    }
}

// The way in from outside: apart from the ESSIV, split-key length and derive-function helpers,
// everything here is static and reached through this table.
const YCryptoBlockDriver ycrypto_block_driver_luks = {
    .open = ycrypto_block_luks_open,
    .create = ycrypto_block_luks_create,
    .amend = ycrypto_block_luks_amend_options,
    .get_info = ycrypto_block_luks_get_info,
    .cleanup = ycrypto_block_luks_cleanup,
    .encrypt = ycrypto_block_luks_encrypt,
    .decrypt = ycrypto_block_luks_decrypt,
    .has_format = ycrypto_block_luks_has_format,
};
