/*
 * The "qcow2" format driver's record and what other modules call of its
 * open, runtime options, reopen, close and cache invalidation: the option
 * names of the runtime group "qcow2", the parsed-but-not-applied option
 * record a reopen keeps between prepare and commit, and the open body that
 * cache invalidation runs again.
 */
#ifndef BLOCK_QCOW2_H
#define BLOCK_QCOW2_H

#include <stdint.h>

#include "block/graph/block.h"
#include "yapi/yapi-types-crypto.h"

/* ---- Runtime option names ("qcow2") ---- */

inline constexpr char QCOW2_OPT_LAZY_REFCOUNTS[] = "lazy-refcounts";
inline constexpr char QCOW2_OPT_KEEP_DIRTY[] = "__fz_keep-dirty";
inline constexpr char QCOW2_OPT_DISCARD_REQUEST[] = "pass-discard-request";
inline constexpr char QCOW2_OPT_DISCARD_SNAPSHOT[] = "pass-discard-snapshot";
inline constexpr char QCOW2_OPT_DISCARD_OTHER[] = "pass-discard-other";
inline constexpr char QCOW2_OPT_DISCARD_NO_UNREF[] = "discard-no-unref";
inline constexpr char QCOW2_OPT_OVERLAP[] = "overlap-check";
inline constexpr char QCOW2_OPT_OVERLAP_TEMPLATE[] = "overlap-check.template";
inline constexpr char QCOW2_OPT_OVERLAP_MAIN_HEADER[] = "overlap-check.main-header";
inline constexpr char QCOW2_OPT_OVERLAP_ACTIVE_L1[] = "overlap-check.active-l1";
inline constexpr char QCOW2_OPT_OVERLAP_ACTIVE_L2[] = "overlap-check.active-l2";
inline constexpr char QCOW2_OPT_OVERLAP_REFCOUNT_TABLE[] = "overlap-check.refcount-table";
inline constexpr char QCOW2_OPT_OVERLAP_REFCOUNT_BLOCK[] = "overlap-check.refcount-block";
inline constexpr char QCOW2_OPT_OVERLAP_SNAPSHOT_TABLE[] = "overlap-check.snapshot-table";
inline constexpr char QCOW2_OPT_OVERLAP_INACTIVE_L1[] = "overlap-check.inactive-l1";
inline constexpr char QCOW2_OPT_OVERLAP_INACTIVE_L2[] = "overlap-check.inactive-l2";
inline constexpr char QCOW2_OPT_OVERLAP_BITMAP_DIRECTORY[] = "overlap-check.bitmap-directory";
inline constexpr char QCOW2_OPT_CACHE_SIZE[] = "cache-size";
inline constexpr char QCOW2_OPT_L2_CACHE_SIZE[] = "l2-cache-size";
inline constexpr char QCOW2_OPT_L2_CACHE_ENTRY_SIZE[] = "l2-cache-entry-size";
inline constexpr char QCOW2_OPT_REFCOUNT_CACHE_SIZE[] = "refcount-cache-size";
inline constexpr char QCOW2_OPT_CACHE_CLEAN_INTERVAL[] = "cache-clean-interval";
inline constexpr char QCOW2_OPT_ENCRYPT_KEY_SECRET[] = "encrypt.key-secret";

/* ---- Creation option names ("qcow2-create-opts"), beside those of block/graph/image-file.h ---- */

inline constexpr char BLOCK_OPT_ENCRYPT[] = "encryption";
inline constexpr char BLOCK_OPT_ENCRYPT_FORMAT[] = "encrypt.format";
inline constexpr char BLOCK_OPT_ENCRYPT_KEY_SECRET[] = "encrypt.key-secret";
inline constexpr char BLOCK_OPT_ENCRYPT_CIPHER_ALG[] = "encrypt.cipher-alg";
inline constexpr char BLOCK_OPT_ENCRYPT_CIPHER_MODE[] = "encrypt.cipher-mode";
inline constexpr char BLOCK_OPT_ENCRYPT_IVGEN_ALG[] = "encrypt.ivgen-alg";
inline constexpr char BLOCK_OPT_ENCRYPT_IVGEN_HASH_ALG[] = "encrypt.ivgen-hash-alg";
inline constexpr char BLOCK_OPT_ENCRYPT_HASH_ALG[] = "encrypt.hash-alg";
inline constexpr char BLOCK_OPT_ENCRYPT_ITER_TIME[] = "encrypt.iter-time";
inline constexpr char BLOCK_OPT_EXTL2[] = "extended_l2";
inline constexpr char BLOCK_OPT_COMPRESSION_TYPE[] = "compression_type";
inline constexpr char BLOCK_OPT_COMPAT_LEVEL[] = "compat";
inline constexpr char BLOCK_OPT_DATA_FILE[] = "data_file";
inline constexpr char BLOCK_OPT_DATA_FILE_RAW[] = "data_file_raw";
inline constexpr char BLOCK_OPT_LAZY_REFCOUNTS[] = "lazy_refcounts";
inline constexpr char BLOCK_OPT_REFCOUNT_BITS[] = "refcount_bits";

/*
 * The options creation and amendment share, in the order both lists give
 * them (their help texts are in block/formats/qcow2/qcow2-messages.h).
 */
#define QCOW2_COMMON_OPTS_DESC \
    {.name = BLOCK_OPT_SIZE, .type = YOVA_OPT_SIZE, .help = QCOW2_HELP_CREATE_SIZE}, \
        {.name = BLOCK_OPT_COMPAT_LEVEL, \
         .type = YOVA_OPT_STRING, \
         .help = QCOW2_HELP_CREATE_COMPAT}, \
        {.name = BLOCK_OPT_BACKING_FILE, \
         .type = YOVA_OPT_STRING, \
         .help = QCOW2_HELP_CREATE_BACKING_FILE}, \
        {.name = BLOCK_OPT_BACKING_FMT, \
         .type = YOVA_OPT_STRING, \
         .help = QCOW2_HELP_CREATE_BACKING_FMT}, \
        {.name = BLOCK_OPT_DATA_FILE, \
         .type = YOVA_OPT_STRING, \
         .help = QCOW2_HELP_CREATE_DATA_FILE}, \
        {.name = BLOCK_OPT_DATA_FILE_RAW, \
         .type = YOVA_OPT_BOOL, \
         .help = QCOW2_HELP_CREATE_DATA_FILE_RAW}, \
        {.name = BLOCK_OPT_LAZY_REFCOUNTS, \
         .type = YOVA_OPT_BOOL, \
         .help = QCOW2_HELP_CREATE_LAZY_REFCOUNTS, \
         .default_value = "off"}, \
    { \
        .name = BLOCK_OPT_REFCOUNT_BITS, .type = YOVA_OPT_NUMBER, \
        .help = QCOW2_HELP_CREATE_REFCOUNT_BITS, .default_value = "16" \
    }

/* ---- Amendment option names ("qcow2-amend-opts") ---- */

inline constexpr char QCOW2_OPT_AMEND_ENCRYPT_STATE[] = "encrypt.state";
inline constexpr char QCOW2_OPT_AMEND_ENCRYPT_KEYSLOT[] = "encrypt.keyslot";
inline constexpr char QCOW2_OPT_AMEND_ENCRYPT_OLD_SECRET[] = "encrypt.old-secret";
inline constexpr char QCOW2_OPT_AMEND_ENCRYPT_NEW_SECRET[] = "encrypt.new-secret";

/* The L2 cache's default cap, and the clean interval's default (seconds). */
#define QCOW2_DEFAULT_L2_CACHE_MAX_SIZE (32 * 1024 * 1024)
#define QCOW2_DEFAULT_CACHE_CLEAN_INTERVAL 600

typedef struct Qcow2Cache Qcow2Cache;

/* Runtime options parsed and checked, not applied yet; prepare fills it, commit or abort empties it. */
typedef struct Qcow2PreparedOptions {
    Qcow2Cache *l2_table_cache;
    Qcow2Cache *refcount_block_cache;
    int l2_slice_size;
    bool use_lazy_refcounts;
    bool keep_dirty;
    int overlap_check;
    bool pass_discard[5]; /* by Qcow2DiscardKind */
    bool discard_no_unref;
    uint64_t cache_clean_interval;
    YCryptoBlockOpenOptions *crypto_opts;
} Qcow2PreparedOptions;

/* Open, with the image lock and the graph read lock held, in a coroutine. */
int qcow2_do_open(BlockDriverState *bs, YDict *options, int flags, bool open_data_file,
                  Error **errp);

int qcow2_update_options_prepare(BlockDriverState *bs, Qcow2PreparedOptions *r, YDict *options,
                                 int flags, Error **errp);
/* in_coroutine: called from a coroutine holding the image lock (open). */
void qcow2_update_options_commit(BlockDriverState *bs, Qcow2PreparedOptions *r,
                                 bool in_coroutine);
void qcow2_update_options_abort(BlockDriverState *bs, Qcow2PreparedOptions *r);
int qcow2_update_options(BlockDriverState *bs, YDict *options, int flags, Error **errp);

void qcow2_join_options(YDict *options, YDict *old_options);
void qcow2_do_close(BlockDriverState *bs, bool close_data_file);
int qcow2_inactivate(BlockDriverState *bs);

/* Stops the cache cleaner and waits until it has ended: with the image lock held, or not. */
void cache_clean_timer_co_locked_del_and_wait(BlockDriverState *bs);
void cache_clean_timer_co_del_and_wait(BlockDriverState *bs);
void cache_clean_timer_del_and_wait(BlockDriverState *bs);

/*
 * A new encryption header for the open image (creation): the LUKS header
 * goes into clusters of its own, the header names the method. 0 or a
 * negative errno.
 */
int qcow2_set_up_encryption(BlockDriverState *bs, YCryptoBlockCreateOptions *cryptoopts,
                            Error **errp);

/* The creation options of the legacy create slot, for bdrv_qcow2's create_opts. */
extern YovaOptsList qcow2_create_opts;

extern BlockDriver bdrv_qcow2;

/* Registers "qcow2" (the registration table's qcow2 row). */
void bdrv_qcow2_init(void);

#endif
