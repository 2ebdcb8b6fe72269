/*
 * The encrypted-volume front end: block life, dispatch to the format
 * drivers, the payload cipher pool and the sector loops.
 *
 * Locking: block->mutex guards the pool fields and each call of an IV
 * generator that keeps state ("essiv", whose cipher is shared); it is held
 * once per sector around the IV only, never across a cipher operation or
 * the making of a new cipher instance. "plain" and "plain64" IVs are pure
 * functions of the sector number and are computed without the lock, which
 * would otherwise be taken by every thread for every sector.
 */
#include "crypto/block.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "crypto/block-internal.h"
#include "crypto/block-messages.h"
#include "crypto/block-luks.h"
#include "crypto/block-qcow.h"
#include "crypto/wipe.h"
#include "util/macros.h"
#include "yapi/yapi-util.h"

/* Indexed by YCryptoBlockFormat: qcow, luks. */
const YCryptoBlockDriver *ycrypto_block_drivers[YCRYPTO_BLOCK_FORMAT__MAX] = {
    &ycrypto_block_driver_qcow,
    &ycrypto_block_driver_luks,
};

/* The largest IV of the offered ciphers; larger ones live on the heap. */
enum { BLOCK_IV_STACK_LEN = 16 };

// The cast turns a negative value into a large unsigned one, so a single comparison rejects both
// ends of the range. Lookups in the driver table depend on this check, since the format is used
// directly as the index.
static bool ycrypto_block_format_valid(YCryptoBlockFormat format)
{
    return (unsigned)format < YCRYPTO_BLOCK_FORMAT__MAX;
}

/* The format's driver; a format outside the enumeration is a programming error. */
static const YCryptoBlockDriver *ycrypto_block_driver(YCryptoBlockFormat format, Error **errp)
{
    assert(ycrypto_block_format_valid(format));
    const YCryptoBlockDriver *driver = ycrypto_block_drivers[format];
    // A null table slot is reported through errp, unlike an out-of-range format, which trips the
    // assertion above. Callers must therefore check for null before using the driver.
    if (!driver) {
        error_setg(errp, YCRYPTO_BLOCK_MSG_NO_DRIVER,
                   yapi_enum_lookup(&YCryptoBlockFormat_lookup, format));
    }
    return driver;
}

// Probing takes any format value: one outside the enumeration, or one with an empty table slot,
// yields false before the table is dereferenced. The driver judges the buffer, and no block is
// needed.
bool ycrypto_block_has_format(YCryptoBlockFormat format, const uint8_t *buf, size_t buflen)
{
    if (!ycrypto_block_format_valid(format) || !ycrypto_block_drivers[format]) {
        return false;
    }
    return ycrypto_block_drivers[format]->has_format(buf, buflen);
}

/* ---- Block life ---- */

static YCryptoBlock *ycrypto_block_new(YCryptoBlockFormat format,
                                       const YCryptoBlockDriver *driver)
{
    // Zero-filled allocation matters: ycrypto_block_init_cipher asserts that the pool array and
    // both counters start at zero, and ycrypto_block_free_cipher takes a null array to mean that
    // there is no pool.
    YCryptoBlock *block = g_new0(YCryptoBlock, 1);

    yova_mutex_init(&block->mutex);
    block->format = format;
    block->driver = driver;
    return block;
}

/* After a driver failure: the driver has undone its own work already. */
static void ycrypto_block_discard(YCryptoBlock *block)
{
    yova_mutex_destroy(&block->mutex);
    g_free(block);
}

YCryptoBlock *ycrypto_block_open(YCryptoBlockOpenOptions *options, const char *optprefix,
                                 YCryptoBlockReadFunc readfunc, void *opaque,
                                 unsigned int flags, Error **errp)
{
    const YCryptoBlockDriver *driver = ycrypto_block_driver(options->format, errp);
    if (!driver) {
        return NULL;
    }

    YCryptoBlock *block = ycrypto_block_new(options->format, driver);
    // The driver fills in the block through this call. On failure it must leave no key, cipher or
    // IV generator behind, because the discard below does not look for them.
    if (driver->open(block, options, optprefix, readfunc, opaque, flags, errp) < 0) {
        ycrypto_block_discard(block);
        return NULL;
    }
    return block;
}

YCryptoBlock *ycrypto_block_create(YCryptoBlockCreateOptions *options, const char *optprefix,
                                   YCryptoBlockInitFunc initfunc,
                                   YCryptoBlockWriteFunc writefunc, void *opaque,
                                   unsigned int flags, Error **errp)
{
    const YCryptoBlockDriver *driver = ycrypto_block_driver(options->format, errp);
    if (!driver) {
        return NULL;
    }

    YCryptoBlock *block = ycrypto_block_new(options->format, driver);
    // Has to be set before the driver runs: create is not handed the flags, unlike open, so this
    // field is how the driver learns that the header is detached.
    block->detached_header = flags & YCRYPTO_BLOCK_CREATE_DETACHED;
    if (driver->create(block, options, optprefix, initfunc, writefunc, opaque, errp) < 0) {
        ycrypto_block_discard(block);
        return NULL;
    }
    return block;
}

// Stands in for the image format's reservation callback: opaque is the caller's size_t, which
// receives the header length, and no space is reserved.
static int ycrypto_block_headerlen_init(YCryptoBlock *, size_t headerlen, void *opaque,
                                        Error **)
{
    *(size_t *)opaque = headerlen;
    return 0;
}

// Reports success and drops the bytes, so a create run just to learn the header length goes
// through to its end without touching an image.
static int ycrypto_block_headerlen_write(YCryptoBlock *, size_t, const uint8_t *, size_t,
                                         void *, Error **)
{
    return 0;
}

bool ycrypto_block_calculate_payload_offset(YCryptoBlockCreateOptions *create_opts,
                                            const char *optprefix, size_t *len, Error **errp)
{
    // The caller's len travels as opaque to both callbacks, and the first one stores the header
    // length in it. The block itself is of no further use and is freed at once; a failed create
    // gives null, which ycrypto_block_free accepts.
    YCryptoBlock *block =
        ycrypto_block_create(create_opts, optprefix, ycrypto_block_headerlen_init,
                             ycrypto_block_headerlen_write, len, 0, errp);
    ycrypto_block_free(block);
    return block != NULL;
}

int ycrypto_block_amend_options(YCryptoBlock *block, YCryptoBlockReadFunc readfunc,
                                YCryptoBlockWriteFunc writefunc, void *opaque,
                                YCryptoBlockAmendOptions *amend_options, bool force,
                                Error **errp)
{
    // The options must be for the block's own format, since the driver receives them without
    // another check here. For example, luks options on a qcow block fail before any driver code
    // runs.
    if (amend_options->format != block->format) {
        error_setg(errp, YCRYPTO_BLOCK_MSG_AMEND_FORMAT);
        return -1;
    }
    // Amending is an optional driver operation; a driver that leaves the pointer null gets an
    // error with the format's name instead of a call through null.
    if (!block->driver->amend) {
        error_setg(errp, YCRYPTO_BLOCK_MSG_NO_AMEND,
                   yapi_enum_lookup(&YCryptoBlockFormat_lookup, block->format));
        return -1;
    }
    return block->driver->amend(block, readfunc, writefunc, opaque, amend_options, force, errp);
}

YCryptoBlockInfo *ycrypto_block_get_info(YCryptoBlock *block, Error **errp)
{
    YCryptoBlockInfo *info = g_new0(YCryptoBlockInfo, 1);

    info->format = block->format;
    // Also optional: without this operation the record holds just the format and is still a
    // success. If the driver fails, the partly filled record is freed here, so the caller has
    // nothing to release.
    if (block->driver->get_info && block->driver->get_info(block, info, errp) < 0) {
        yapi_free_YCryptoBlockInfo(info);
        return NULL;
    }
    return info;
}

int ycrypto_block_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->encrypt(block, offset, buf, len, errp);
}

int ycrypto_block_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->decrypt(block, offset, buf, len, errp);
}

// The cipher is lent, not taken: it stays in the pool, so a later pop can hand out the same
// instance. The caller must neither free it nor push it back.
YCryptoCipher *ycrypto_block_get_cipher(YCryptoBlock *block)
{
    YovaMutexGuard guard(&block->mutex);

    assert(block->max_free_ciphers <= 1);
    return block->n_free_ciphers > 0 ? block->free_ciphers[0] : NULL;
}

// The generator stays owned by the block and dies with it. Calls made through this pointer bypass
// the block's mutex, so the caller must keep other threads away from a generator that holds state.
YCryptoIVGen *ycrypto_block_get_ivgen(YCryptoBlock *block)
{
    assert(block->max_free_ciphers <= 1);
    return block->ivgen;
}

YCryptoHashAlgo ycrypto_block_get_kdf_hash(YCryptoBlock *block)
{
    return block->kdfhash;
}

uint64_t ycrypto_block_get_payload_offset(YCryptoBlock *block)
{
    return block->payload_offset;
}

uint64_t ycrypto_block_get_sector_size(YCryptoBlock *block)
{
    return block->sector_size;
}

void ycrypto_block_free(YCryptoBlock *block)
{
    if (!block) {
        return;
    }
    // The driver's cleanup comes first, while the cipher pool and the IV generator still exist.
    // The mutex goes last but for the struct itself, as it guards both of them.
    block->driver->cleanup(block);
    ycrypto_block_free_cipher(block);
    ycrypto_ivgen_free(block->ivgen);
    yova_mutex_destroy(&block->mutex);
    g_free(block);
}

/* ---- The payload cipher pool ---- */

YCryptoCipher *ycrypto_block_pop_cipher(YCryptoBlock *block, Error **errp)
{
    {
        YovaMutexGuard guard(&block->mutex);
        if (block->n_free_ciphers > 0) {
            block->n_free_ciphers--;
            // The most recently returned instance goes out first. Its old slot still holds the
            // pointer, but entries at or above n_free_ciphers count as empty and are overwritten
            // by later pushes.
            return block->free_ciphers[block->n_free_ciphers];
        }
    }
    /* Every instance is busy: a new one, made without holding up the others. */
    return ycrypto_cipher_new(block->alg, block->mode, block->key, block->nkey, errp);
}

// The array grows only when an instance comes back to a full pool, so its size settles at the peak
// number in use at once. With one pooled cipher and two threads, the first pop empties the pool
// and the second makes a new instance; the first push refills the slot, and the second raises
// max_free_ciphers to 2.
void ycrypto_block_push_cipher(YCryptoBlock *block, YCryptoCipher *cipher)
{
    YovaMutexGuard guard(&block->mutex);

    if (block->n_free_ciphers == block->max_free_ciphers) {
        block->max_free_ciphers++;
        block->free_ciphers =
            g_renew(YCryptoCipher *, block->free_ciphers, block->max_free_ciphers);
    }
    block->free_ciphers[block->n_free_ciphers++] = cipher;
}

int ycrypto_block_init_cipher(YCryptoBlock *block, YCryptoCipherAlgo alg,
                              YCryptoCipherMode mode, const uint8_t *key, size_t nkey,
                              Error **errp)
{
    assert(!block->free_ciphers && !block->max_free_ciphers && !block->n_free_ciphers);

    // These four fields must be set before the pop below, which builds the instance from them.
    // Later pops read them outside the mutex, so they must not change while other threads use the
    // block.
    block->alg = alg;
    block->mode = mode;
    // The block keeps its own copy because pop_cipher may need the key again at any later time,
    // whenever all instances are busy.
    block->key = (uint8_t *)g_memdup2(key, nkey);
    block->nkey = nkey;

    /* The first instance also checks algorithm, mode and key. */
    YCryptoCipher *cipher = ycrypto_block_pop_cipher(block, errp);
    if (!cipher) {
        // Wipes the copied key and clears its fields, so that a later cleanup does not free it
        // twice.
        ycrypto_wipe_free(block->key, block->nkey);
        block->key = NULL;
        block->nkey = 0;
        return -1;
    }
    ycrypto_block_push_cipher(block, cipher);
    return 0;
}

void ycrypto_block_free_cipher(YCryptoBlock *block)
{
    ycrypto_wipe_free(block->key, block->nkey);
    block->key = NULL;
    block->nkey = 0;

    // Without an array no cipher was ever pooled, as when setting up the first one failed.
    // Resetting the fields at the end makes a second call end here too.
    if (!block->free_ciphers) {
        return;
    }
    /* A cipher still out would be used after it is freed. */
    assert(block->n_free_ciphers == block->max_free_ciphers);
    for (size_t i = 0; i < block->max_free_ciphers; i++) {
        ycrypto_cipher_free(block->free_ciphers[i]);
    }
    g_free(block->free_ciphers);
    block->free_ciphers = NULL;
    block->max_free_ciphers = 0;
    block->n_free_ciphers = 0;
}

/* ---- Sector loops ---- */

/*
 * Runs func over each sector of buf in place, loading the sector's IV
 * first when the mode takes one; mutex, when given, is held around each IV
 * calculation only.
 */
static int do_ycrypto_block_cipher_encdec(YCryptoCipher *cipher, size_t niv,
                                          YCryptoIVGen *ivgen, YovaMutex *mutex,
                                          uint64_t sectorsize, uint64_t offset, uint8_t *buf,
                                          size_t len, YCryptoCipherEncDecFunc func,
                                          Error **errp)
{
    // Both checks rely on a nonzero sector size. An offset inside a sector would pair the data
    // with the wrong IV, as the sector number comes from a division that drops the remainder.
    assert(offset % sectorsize == 0);
    assert(len % sectorsize == 0);

    uint8_t iv_stack[BLOCK_IV_STACK_LEN] = {};
    // An IV of up to 16 bytes uses the stack buffer; a longer one gets a zeroed heap buffer, which
    // g_autofree releases on every return path.
    g_autofree uint8_t *iv_heap = niv > sizeof(iv_stack) ? g_new0(uint8_t, niv) : NULL;
    uint8_t *iv = iv_heap ? iv_heap : iv_stack;

    // Sector numbers count from the start of the payload, not of buf. With 512-byte sectors,
    // offset 1024 and len 1536 give sectors 2, 3 and 4; a len of 0 succeeds without running the
    // cipher.
    for (uint64_t sector = offset / sectorsize; len > 0; sector++) {
        if (niv) {
            int ret;
            if (mutex) {
                // The guard's scope ends with this branch, so the lock is already released when
                // the IV is loaded into the cipher, which belongs to this thread alone.
                YovaMutexGuard guard(mutex);
                ret = ycrypto_ivgen_calculate(ivgen, sector, iv, niv, errp);
            } else {
                ret = ycrypto_ivgen_calculate(ivgen, sector, iv, niv, errp);
            }
            if (ret < 0 || ycrypto_cipher_setiv(cipher, iv, niv, errp) < 0) {
                return -1;
            }
        }

        size_t nbytes = MIN(len, sectorsize);
        // Input and output are the same buffer, so a failure partway leaves the earlier sectors
        // already converted and the rest untouched. The caller cannot simply repeat the call on
        // that buffer.
        if (func(cipher, buf, buf, nbytes, errp) < 0) {
            return -1;
        }
        buf += nbytes;
        len -= nbytes;
    }
    return 0;
}

// Works on a cipher and generator supplied by the caller, with no block and hence no lock. Neither
// may be in use by another thread during the call, unless the generator is a stateless one.
int ycrypto_block_cipher_decrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        uint64_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp)
{
    return do_ycrypto_block_cipher_encdec(cipher, niv, ivgen, NULL, sectorsize, offset, buf,
                                          len, ycrypto_cipher_decrypt, errp);
}

int ycrypto_block_cipher_encrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        uint64_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp)
{
    return do_ycrypto_block_cipher_encdec(cipher, niv, ivgen, NULL, sectorsize, offset, buf,
                                          len, ycrypto_cipher_encrypt, errp);
}

/* The sector loop on a pool instance, which goes back whatever the outcome. */
static int ycrypto_block_encdec_helper(YCryptoBlock *block, uint64_t sectorsize,
                                       uint64_t offset, uint8_t *buf, size_t len,
                                       YCryptoCipherEncDecFunc func, Error **errp)
{
    YCryptoCipher *cipher = ycrypto_block_pop_cipher(block, errp);
    if (!cipher) {
        return -1;
    }
    // A generator that may run concurrently needs no lock. A block without a generator gets the
    // mutex here, but the loop does not touch it when niv is 0.
    YovaMutex *ivgen_lock =
        block->ivgen && ycrypto_ivgen_is_concurrent(block->ivgen) ? NULL : &block->mutex;
    int ret = do_ycrypto_block_cipher_encdec(cipher, block->niv, block->ivgen, ivgen_lock,
                                             sectorsize, offset, buf, len, func, errp);
    // Skipping this after an error would lose the instance, and a pool left short by it would fail
    // the assertion in ycrypto_block_free_cipher.
    ycrypto_block_push_cipher(block, cipher);
    return ret;
}

int ycrypto_block_decrypt_helper(YCryptoBlock *block, uint64_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp)
{
    return ycrypto_block_encdec_helper(block, sectorsize, offset, buf, len,
                                       ycrypto_cipher_decrypt, errp);
}

// Safe to call from several threads on one block, since each call works on its own cipher
// instance; the threads must use separate buffers, as the data is changed in place.
int ycrypto_block_encrypt_helper(YCryptoBlock *block, uint64_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp)
{
    return ycrypto_block_encdec_helper(block, sectorsize, offset, buf, len,
                                       ycrypto_cipher_encrypt, errp);
}
