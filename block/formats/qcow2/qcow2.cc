/*
 * The qcow2 format driver's life cycle: opening an image (header checks,
 * the active L1 table, extensions, data file, encryption header, backing
 * file name), the runtime option group "qcow2" with its cache arithmetic,
 * reopening with new options, closing, inactivation and cache
 * invalidation, the periodic cleaning of unused cache entries, the small
 * informational slots, and the driver record with its registration.
 *
 * Locking: the open body, cache invalidation and the cache cleaner run in
 * coroutines under the image lock `lock`; reopen, close and inactivation
 * run in the main thread while the node has no request in flight. The
 * cleaner walks both caches, so it is always stopped before a cache is
 * replaced or destroyed and started again only once the new ones are in
 * place.
 *
 * A data file is opened only when the caller names it with the "data-file"
 * option. The name an image stores is never opened on the image's word:
 * guest writes go to the data file, so an untrusted image could otherwise
 * make the process write any file it may write.
 */
#include "block/formats/qcow2/qcow2.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <atomic>

#include "block/formats/crypto.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2-request.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "crypto/block.h"
#include "util/async/aio-wait.h"
#include "util/async/timer.h"
#include "util/error-report.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/module.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-crypto.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

/* 32 subclusters with extended L2 entries. */
#define QCOW_EXTL2_SUBCLUSTERS_PER_CLUSTER 32
/* The smallest caches: two L2 tables (copy-on-write may hold two), four refcount blocks. */
#define MIN_L2_CACHE_SIZE 2
#define MIN_REFCOUNT_CACHE_SIZE 4

/* ---- Runtime options ---- */

static const YovaOptDesc qcow2_runtime_desc[] = {
    {QCOW2_OPT_LAZY_REFCOUNTS, YOVA_OPT_BOOL, QCOW2_HELP_LAZY_REFCOUNTS, nullptr},
    {QCOW2_OPT_KEEP_DIRTY, YOVA_OPT_BOOL, QCOW2_HELP_KEEP_DIRTY, nullptr},
    {QCOW2_OPT_DISCARD_REQUEST, YOVA_OPT_BOOL, QCOW2_HELP_DISCARD_REQUEST, nullptr},
    {QCOW2_OPT_DISCARD_SNAPSHOT, YOVA_OPT_BOOL, QCOW2_HELP_DISCARD_SNAPSHOT, nullptr},
    {QCOW2_OPT_DISCARD_OTHER, YOVA_OPT_BOOL, QCOW2_HELP_DISCARD_OTHER, nullptr},
    {QCOW2_OPT_DISCARD_NO_UNREF, YOVA_OPT_BOOL, QCOW2_HELP_DISCARD_NO_UNREF, nullptr},
    {QCOW2_OPT_OVERLAP, YOVA_OPT_STRING, QCOW2_HELP_OVERLAP, nullptr},
    {QCOW2_OPT_OVERLAP_TEMPLATE, YOVA_OPT_STRING, QCOW2_HELP_OVERLAP, nullptr},
    {QCOW2_OPT_OVERLAP_MAIN_HEADER, YOVA_OPT_BOOL, QCOW2_HELP_OL_MAIN_HEADER, nullptr},
    {QCOW2_OPT_OVERLAP_ACTIVE_L1, YOVA_OPT_BOOL, QCOW2_HELP_OL_ACTIVE_L1, nullptr},
    {QCOW2_OPT_OVERLAP_ACTIVE_L2, YOVA_OPT_BOOL, QCOW2_HELP_OL_ACTIVE_L2, nullptr},
    {QCOW2_OPT_OVERLAP_REFCOUNT_TABLE, YOVA_OPT_BOOL, QCOW2_HELP_OL_REFCOUNT_TABLE, nullptr},
    {QCOW2_OPT_OVERLAP_REFCOUNT_BLOCK, YOVA_OPT_BOOL, QCOW2_HELP_OL_REFCOUNT_BLOCK, nullptr},
    {QCOW2_OPT_OVERLAP_SNAPSHOT_TABLE, YOVA_OPT_BOOL, QCOW2_HELP_OL_SNAPSHOT_TABLE, nullptr},
    {QCOW2_OPT_OVERLAP_INACTIVE_L1, YOVA_OPT_BOOL, QCOW2_HELP_OL_INACTIVE_L1, nullptr},
    {QCOW2_OPT_OVERLAP_INACTIVE_L2, YOVA_OPT_BOOL, QCOW2_HELP_OL_INACTIVE_L2, nullptr},
    {QCOW2_OPT_OVERLAP_BITMAP_DIRECTORY, YOVA_OPT_BOOL, QCOW2_HELP_OL_BITMAP_DIRECTORY,
     nullptr},
    {QCOW2_OPT_CACHE_SIZE, YOVA_OPT_SIZE, QCOW2_HELP_CACHE_SIZE, nullptr},
    {QCOW2_OPT_L2_CACHE_SIZE, YOVA_OPT_SIZE, QCOW2_HELP_L2_CACHE_SIZE, nullptr},
    {QCOW2_OPT_L2_CACHE_ENTRY_SIZE, YOVA_OPT_SIZE, QCOW2_HELP_L2_CACHE_ENTRY_SIZE, nullptr},
    {QCOW2_OPT_REFCOUNT_CACHE_SIZE, YOVA_OPT_SIZE, QCOW2_HELP_REFCOUNT_CACHE_SIZE, nullptr},
    {QCOW2_OPT_CACHE_CLEAN_INTERVAL, YOVA_OPT_NUMBER, QCOW2_HELP_CACHE_CLEAN_INTERVAL, nullptr},
    {QCOW2_OPT_ENCRYPT_KEY_SECRET, YOVA_OPT_STRING, QCOW2_HELP_KEY_SECRET, nullptr},
    {},
};

// Scratch group for parsing: qcow2_update_options_prepare creates an unnamed record from it, lets
// that record absorb the keys described above, and deletes it on return. The list head refers to
// this very object, so the group must not be copied or moved.
static YovaOptsList qcow2_runtime_opts = {
    .name = "qcow2",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = YTAILQ_HEAD_INITIALIZER(qcow2_runtime_opts.head),
    .desc = qcow2_runtime_desc,
};

/* The nine section options, by overlap bit number. */
static const char *const qcow2_overlap_bool_opts[QCOW2_OL_MAX_BITNR] = {
    QCOW2_OPT_OVERLAP_MAIN_HEADER,      QCOW2_OPT_OVERLAP_ACTIVE_L1,
    QCOW2_OPT_OVERLAP_ACTIVE_L2,        QCOW2_OPT_OVERLAP_REFCOUNT_TABLE,
    QCOW2_OPT_OVERLAP_REFCOUNT_BLOCK,   QCOW2_OPT_OVERLAP_SNAPSHOT_TABLE,
    QCOW2_OPT_OVERLAP_INACTIVE_L1,      QCOW2_OPT_OVERLAP_INACTIVE_L2,
    QCOW2_OPT_OVERLAP_BITMAP_DIRECTORY,
};

// The names both template options accept. qcow2_read_overlap_check uses -1 for a name it does not
// find, so a mask in this table must not be negative.
static const struct {
    const char *name;
    // Bit n stands for section n, in the order of qcow2_overlap_bool_opts.
    int mask;
} qcow2_overlap_templates[] = {
    {"none", QCOW2_OL_NONE},
    {"constant", QCOW2_OL_CONSTANT},
    {"cached", QCOW2_OL_CACHED},
    {"all", QCOW2_OL_ALL},
};

// Deleter for std::unique_ptr: each early return of qcow2_update_options_prepare then releases the
// parsed options.
struct Qcow2OptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};
// The same for a dictionary reference. qcow2_read_crypto_opts gets the bare pointer and keeps no
// reference of its own, so the owner may drop it on return.
struct Qcow2YDictUnref {
    void operator()(YDict *d) const { ydict_unref(d); }
};

/* The three cache sizes in bytes and the L2 entry size the options and the image's size give. */
static int qcow2_read_cache_sizes(BlockDriverState *bs, YovaOpts *opts, uint64_t *l2_cache_size,
                                  uint64_t *l2_cache_entry_size, uint64_t *refcount_cache_size,
                                  Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Upper bound for a useful L2 cache. With 64 KiB clusters and 8-byte entries a 10 GiB disk has
    // 163840 clusters, whose entries take 1310720 bytes, exactly 20 clusters. It needs
    // bs->total_sectors, which qcow2_open_geometry sets before the options are read.
    uint64_t virtual_disk_size = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    uint64_t max_l2_entries = DIV_ROUND_UP(virtual_disk_size, (uint64_t)s->cluster_size);
    uint64_t max_l2_cache =
        ROUND_UP(max_l2_entries * l2_entry_size(s), (uint64_t)s->cluster_size);
    // A refcount block fills one cluster, so this is 256 KiB with 64 KiB clusters.
    uint64_t min_refcount_cache = (uint64_t)MIN_REFCOUNT_CACHE_SIZE * s->cluster_size;

    // The option's string is turned into a bool here. These flags tell a given option from one
    // that fell back to its default, which the sizes alone could not show.
    bool l2_size_set = yova_opt_get(opts, QCOW2_OPT_L2_CACHE_SIZE);
    bool refcount_size_set = yova_opt_get(opts, QCOW2_OPT_REFCOUNT_CACHE_SIZE);
    bool entry_size_set = yova_opt_get(opts, QCOW2_OPT_L2_CACHE_ENTRY_SIZE);
    // Zero when no total is given; the value counts only inside the block below that tests for the
    // option.
    uint64_t combined = yova_opt_get_size(opts, QCOW2_OPT_CACHE_SIZE, 0);
    *l2_cache_size =
        yova_opt_get_size(opts, QCOW2_OPT_L2_CACHE_SIZE, QCOW2_DEFAULT_L2_CACHE_MAX_SIZE);
    *refcount_cache_size = yova_opt_get_size(opts, QCOW2_OPT_REFCOUNT_CACHE_SIZE, 0);
    *l2_cache_entry_size = yova_opt_get_size(opts, QCOW2_OPT_L2_CACHE_ENTRY_SIZE,
                                             MIN((uint64_t)s->cluster_size, 8192));
    *l2_cache_size = MIN(max_l2_cache, *l2_cache_size);

    // With a total, at most one share may be named and the other gets the rest. With neither
    // named, take the 10 GiB disk above, which wants 1.25 MiB for L2 tables and 256 KiB for
    // refcounts: a total of 4 MiB gives 1.25 MiB and 2.75 MiB, while a total of 1 MiB gives the
    // refcounts their 256 KiB and leaves 768 KiB for L2.
    if (yova_opt_get(opts, QCOW2_OPT_CACHE_SIZE)) {
        // All three numbers together are refused even when they add up.
        if (l2_size_set && refcount_size_set) {
            error_setg(errp, QCOW2_MSG_CACHE_SIZES_ALL);
            return -EINVAL;
        }
        if (l2_size_set && *l2_cache_size > combined) {
            error_setg(errp, QCOW2_MSG_L2_CACHE_EXCEEDS);
            return -EINVAL;
        }
        // The sizes are unsigned, so a share above the total would make the subtraction below wrap
        // around. Without the refcount option its size is still 0 here and passes.
        if (*refcount_cache_size > combined) {
            error_setg(errp, QCOW2_MSG_REFCOUNT_CACHE_EXCEEDS);
            return -EINVAL;
        }
        if (l2_size_set) {
            *refcount_cache_size = combined - *l2_cache_size;
        } else if (refcount_size_set) {
            *l2_cache_size = combined - *refcount_cache_size;
        } else if (combined >= max_l2_cache + min_refcount_cache) {
            /* Everything the disk's L2 tables need; the rest counts refcounts. */
            *l2_cache_size = max_l2_cache;
            *refcount_cache_size = combined - *l2_cache_size;
        } else {
            *refcount_cache_size = MIN(combined, min_refcount_cache);
            *l2_cache_size = combined - *refcount_cache_size;
        }
    }

    /*
     * With 1 MiB clusters an L2 table maps 128 GiB, so caching the whole
     * disk costs little. Otherwise a cache that cannot hold every table
     * does better with smaller slices: more of the disk fits in it.
     */
    if (s->cluster_size == 1024 * 1024 && *l2_cache_size < max_l2_cache) {
        *l2_cache_size = max_l2_cache;
    } else if (*l2_cache_size < max_l2_cache && !entry_size_set) {
        *l2_cache_entry_size = MIN((uint64_t)s->cluster_size, 4096);
    }

    // Applies to a given size as well as to the defaults. A slice is part of one L2 table, which
    // fills one cluster, so it cannot be larger than that. The lower bound also keeps zero out, by
    // which qcow2_update_options_prepare would otherwise divide.
    if (*l2_cache_entry_size < (1 << MIN_CLUSTER_BITS) ||
        *l2_cache_entry_size > (uint64_t)s->cluster_size ||
        !is_power_of_2(*l2_cache_entry_size)) {
        error_setg(errp, QCOW2_MSG_L2_ENTRY_SIZE, 1 << MIN_CLUSTER_BITS, s->cluster_size);
        return -EINVAL;
    }
    return 0;
}

/* Bit n from the option of section n, defaulting to the template's bit. */
static int qcow2_read_overlap_check(YovaOpts *opts, Error **errp)
{
    const char *opt_overlap = yova_opt_get(opts, QCOW2_OPT_OVERLAP);
    const char *opt_template = yova_opt_get(opts, QCOW2_OPT_OVERLAP_TEMPLATE);

    // Two spellings of one setting: giving both is accepted as long as the strings are equal.
    if (opt_overlap && opt_template && strcmp(opt_overlap, opt_template) != 0) {
        error_setg(errp, QCOW2_MSG_OVERLAP_CONFLICT, opt_overlap, opt_template);
        return -EINVAL;
    }
    const char *name = opt_overlap ? opt_overlap : opt_template ? opt_template : "cached";
    // Stays negative when no template has the name.
    int template_mask = -1;
    for (const auto &t : qcow2_overlap_templates) {
        if (strcmp(name, t.name) == 0) {
            template_mask = t.mask;
        }
    }
    if (template_mask < 0) {
        error_setg(errp, QCOW2_MSG_OVERLAP_VALUE, name);
        return -EINVAL;
    }
    // A section option overrides its bit of the template in either direction. With a template mask
    // of 0b101, section 1 switched on and section 0 switched off, the result is 0b110. No high bit
    // can be set, so the caller can tell a mask from a negative error code.
    int mask = 0;
    for (int i = 0; i < QCOW2_OL_MAX_BITNR; i++) {
        if (yova_opt_get_bool(opts, qcow2_overlap_bool_opts[i], template_mask & (1 << i))) {
            mask |= 1 << i;
        }
    }
    return mask;
}

/* The "encrypt." options checked against the header's method, as the crypto layer's record. */
static int qcow2_read_crypto_opts(BlockDriverState *bs, YDict *encryptopts,
                                  Qcow2PreparedOptions *r, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const char *format = ydict_get_try_str(encryptopts, "format");

    // The header decides the method; a "format" option may confirm it but not change it. The key
    // is then written in any case, under the name the crypto layer uses, so "aes" becomes "qcow".
    switch (s->crypt_method_header) {
    case QCOW2_CRYPT_NONE:
        if (format) {
            error_setg(errp, QCOW2_MSG_NO_ENCRYPTION, format);
            return -EINVAL;
        }
        // r->crypto_opts stays null, as the callers zeroed the record.
        return 0;
    case QCOW2_CRYPT_AES:
        if (format && strcmp(format, "aes") != 0) {
            error_setg(errp, QCOW2_MSG_AES_FORMAT, format);
            return -EINVAL;
        }
        ydict_put_str(encryptopts, "format", "qcow");
        break;
    case QCOW2_CRYPT_LUKS:
        if (format && strcmp(format, "luks") != 0) {
            error_setg(errp, QCOW2_MSG_LUKS_FORMAT, format);
            return -EINVAL;
        }
        ydict_put_str(encryptopts, "format", "luks");
        break;
    default:
        error_setg(errp, QCOW2_MSG_ENCRYPTION_METHOD, (int)s->crypt_method_header);
        return -EINVAL;
    }
    // Null is the sign of failure. Otherwise the record owns the result until the commit moves it
    // into the state or the abort frees it.
    r->crypto_opts = block_crypto_open_opts_init(encryptopts, errp);
    return r->crypto_opts ? 0 : -EINVAL;
}

// Works out a complete set of new options in *r; qcow2_update_options_commit then puts it in
// force, or qcow2_update_options_abort drops it. The record must come in zeroed, and after a
// failure it may be half filled, so the caller has to run the abort. Some effects on the image
// happen here already, before the outcome is known: both old caches are written back, and turning
// lazy refcounts off marks the image clean.
int qcow2_update_options_prepare(BlockDriverState *bs, Qcow2PreparedOptions *r, YDict *options,
                                 int flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    YDict *encrypt_raw = nullptr;

    // The encryption keys leave the dictionary before the option group absorbs the rest;
    // qcow2_read_crypto_opts handles them at the end.
    ydict_extract_subydict(options, &encrypt_raw, "encrypt.");
    std::unique_ptr<YDict, Qcow2YDictUnref> encryptopts(encrypt_raw);
    std::unique_ptr<YovaOpts, Qcow2OptsDel> opts(
        yova_opts_create(&qcow2_runtime_opts, nullptr, false, &error_abort));
    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }

    uint64_t l2_cache_size, l2_cache_entry_size, refcount_cache_size;
    int ret = qcow2_read_cache_sizes(bs, opts.get(), &l2_cache_size, &l2_cache_entry_size,
                                     &refcount_cache_size, errp);
    if (ret < 0) {
        return ret;
    }
    // Bytes become numbers of tables: 1 MiB of cache in 4 KiB slices makes 256. A size of 0, which
    // the refcount cache has by default, is lifted to the minimum.
    uint64_t l2_cache_tables =
        MAX(l2_cache_size / l2_cache_entry_size, (uint64_t)MIN_L2_CACHE_SIZE);
    uint64_t refcount_blocks =
        MAX(refcount_cache_size / s->cluster_size, (uint64_t)MIN_REFCOUNT_CACHE_SIZE);
    if (l2_cache_tables > INT_MAX) {
        error_setg(errp, QCOW2_MSG_L2_CACHE_TOO_BIG);
        return -EINVAL;
    }
    if (refcount_blocks > INT_MAX) {
        error_setg(errp, QCOW2_MSG_REFCOUNT_CACHE_TOO_BIG);
        return -EINVAL;
    }

    /* The caches about to be replaced hold the only copy of what they changed. */
    if (s->l2_table_cache) {
        // A failed write-back ends the preparation while the old caches are still in place, so
        // their changes are not lost.
        ret = qcow2_cache_flush(bs, s->l2_table_cache);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_FLUSH_L2);
            return ret;
        }
    }
    if (s->refcount_block_cache) {
        ret = qcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_FLUSH_REFCOUNT);
            return ret;
        }
    }

    // Entries per slice: 4096 bytes of 8-byte entries make 512.
    r->l2_slice_size = l2_cache_entry_size / l2_entry_size(s);
    // The new caches exist beside the old ones until the commit or the abort, so a reopen needs
    // memory for both sets. If just one of the two can be created, the abort destroys it.
    r->l2_table_cache = qcow2_cache_create(bs, l2_cache_tables, l2_cache_entry_size);
    r->refcount_block_cache = qcow2_cache_create(bs, refcount_blocks, s->cluster_size);
    if (!r->l2_table_cache || !r->refcount_block_cache) {
        error_setg(errp, QCOW2_MSG_CACHE_ALLOC);
        return -ENOMEM;
    }

    r->cache_clean_interval = yova_opt_get_number(opts.get(), QCOW2_OPT_CACHE_CLEAN_INTERVAL,
                                                  QCOW2_DEFAULT_CACHE_CLEAN_INTERVAL);
    // The bound keeps the cleaner's conversion to nanoseconds within int64_t: 4294967295 seconds
    // are about 4.3e18 ns, and the type ends at about 9.2e18.
    if (r->cache_clean_interval > UINT32_MAX) {
        error_setg(errp, QCOW2_MSG_CLEAN_INTERVAL);
        return -EINVAL;
    }

    r->use_lazy_refcounts =
        yova_opt_get_bool(opts.get(), QCOW2_OPT_LAZY_REFCOUNTS,
                          s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS);
    // Lazy refcounts depend on the dirty bit among the incompatible features, and a version 2
    // header has no feature words to hold it.
    if (r->use_lazy_refcounts && s->qcow_version < 3) {
        error_setg(errp, QCOW2_MSG_LAZY_V2);
        return -EINVAL;
    }
    // While lazy refcounts were on, the counts in the file may have fallen behind and the image
    // may carry the dirty mark. Both are settled before the mode is left.
    if (s->use_lazy_refcounts && !r->use_lazy_refcounts) {
        ret = qcow2_mark_clean(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_LAZY_OFF);
            return ret;
        }
    }

    r->keep_dirty = yova_opt_get_bool(opts.get(), QCOW2_OPT_KEEP_DIRTY, false);

    ret = qcow2_read_overlap_check(opts.get(), errp);
    if (ret < 0) {
        return ret;
    }
    r->overlap_check = ret;

    // The two fixed classes are filled in as well, so that indexing by discard type needs no
    // special case. The others follow their options; guest requests fall back to the node's unmap
    // flag.
    r->pass_discard[QCOW2_DISCARD_NEVER] = false;
    r->pass_discard[QCOW2_DISCARD_ALWAYS] = true;
    r->pass_discard[QCOW2_DISCARD_REQUEST] =
        yova_opt_get_bool(opts.get(), QCOW2_OPT_DISCARD_REQUEST, flags & BDRV_O_DISCARD_UNMAP);
    r->pass_discard[QCOW2_DISCARD_SNAPSHOT] =
        yova_opt_get_bool(opts.get(), QCOW2_OPT_DISCARD_SNAPSHOT, true);
    r->pass_discard[QCOW2_DISCARD_OTHER] =
        yova_opt_get_bool(opts.get(), QCOW2_OPT_DISCARD_OTHER, false);
    r->discard_no_unref = yova_opt_get_bool(opts.get(), QCOW2_OPT_DISCARD_NO_UNREF, false);
    if (r->discard_no_unref && s->qcow_version < 3) {
        error_setg(errp, QCOW2_MSG_DISCARD_NO_UNREF_V2);
        return -EINVAL;
    }

    return qcow2_read_crypto_opts(bs, encryptopts.get(), r, errp);
}

/* ---- Cache cleaner ---- */

/* Drops the unused tables of both caches every interval, on the virtual clock. */
static void cache_clean_timer(void *opaque)
{
    BDRVQcow2State *s = static_cast<BDRVQcow2State *>(opaque);

    // The cleaner can be started by a coroutine that holds the image lock, as during an open. It
    // then waits here until that holder lets go.
    yova_co_mutex_lock(&s->lock);
    uint64_t interval = s->cache_clean_interval;
    yova_co_mutex_unlock(&s->lock);
    while (interval) {
        // Sleeps without the lock, so requests go on meanwhile. A stop request can end the sleep
        // early, which is why the interval is read again afterwards.
        yova_co_sleep_ns_wakeable(&s->cache_clean_timer_wake, YOVA_CLOCK_VIRTUAL,
                                  (int64_t)interval * NANOSECONDS_PER_SECOND);
        yova_co_mutex_lock(&s->lock);
        // Read in the same locked section in which the caches are used. Zero is a stop request:
        // the caches are then left alone and the loop ends.
        interval = s->cache_clean_interval;
        if (interval) {
            qcow2_cache_clean_unused(s->l2_table_cache);
            qcow2_cache_clean_unused(s->refcount_block_cache);
        }
        yova_co_mutex_unlock(&s->lock);
    }
    // The pointer is cleared and the waiters are woken in one locked section, so a waiter that
    // gets the lock back finds the pointer null.
    yova_co_mutex_lock(&s->lock);
    s->cache_clean_timer_co = nullptr;
    yova_co_queue_restart_all(&s->cache_clean_timer_exit);
    yova_co_mutex_unlock(&s->lock);
}

/* Starts the cleaner in ctx when an interval is set; none may run yet. */
static void cache_clean_timer_init(BlockDriverState *bs, AioContext *ctx)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->cache_clean_interval == 0) {
        return;
    }
    // Two cleaners would share one wake-up handle and one pointer, and the first could no longer
    // be stopped.
    assert(!s->cache_clean_timer_co);
    // The pointer is set before the coroutine is entered, since the coroutine itself clears it on
    // its way out.
    s->cache_clean_timer_co = yova_coroutine_create(cache_clean_timer, s);
    aio_co_enter(ctx, s->cache_clean_timer_co);
}

// For a coroutine that holds the image lock. The wait gives the lock up until the cleaner has
// ended, so whatever the lock guards may have changed when this returns. Without a cleaner it
// returns at once and keeps the lock throughout.
void cache_clean_timer_co_locked_del_and_wait(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (!s->cache_clean_timer_co) {
        return;
    }
    /*
     * An interval of 0 ends the cleaner's loop; the configured one comes
     * back afterwards, so that attaching to a new context restarts it.
     */
    unsigned interval = s->cache_clean_interval;
    s->cache_clean_interval = 0;
    yova_co_sleep_wake(&s->cache_clean_timer_wake);
    // The cleared pointer, not the wake-up, proves that the cleaner has ended, hence the loop. A
    // cleaner that is waiting for the lock instead of sleeping reads the 0 once it gets the lock.
    while (s->cache_clean_timer_co) {
        yova_co_queue_wait(&s->cache_clean_timer_exit, &s->lock);
    }
    s->cache_clean_interval = interval;
}

// For a coroutine that does not hold the image lock; one that does would wait for itself here and
// has to use the locked variant.
void cache_clean_timer_co_del_and_wait(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    yova_co_mutex_lock(&s->lock);
    cache_clean_timer_co_locked_del_and_wait(bs);
    yova_co_mutex_unlock(&s->lock);
}

// Lives on the stack of cache_clean_timer_del_and_wait, which polls until poll.in_progress is
// false.
struct Qcow2CleanerStop {
    BdrvPollCo poll;
    BlockDriverState *bs;
};

static void cache_clean_timer_del_and_wait_co_entry(void *opaque)
{
    Qcow2CleanerStop *stop = static_cast<Qcow2CleanerStop *>(opaque);

    cache_clean_timer_co_del_and_wait(stop->bs);
    // This store is the last access to *stop: once it is visible, the polling caller may return
    // and its frame is gone. The kick comes after it, so that a sleeping poller looks at the flag
    // again.
    std::atomic_ref<bool>(stop->poll.in_progress).store(false, std::memory_order_release);
    aio_wait_kick();
}

// For callers without the image lock, inside or outside a coroutine. Outside one it cannot yield,
// so it starts a coroutine in the node's context and polls until that one has stopped the cleaner.
// The configured interval survives the stop.
void cache_clean_timer_del_and_wait(BlockDriverState *bs)
{
    /* Nothing to wait for: no coroutine and no poll. */
    if (!qcow2_state(bs)->cache_clean_timer_co) {
        return;
    }
    /* Cache invalidation closes from a coroutine that does not hold the image lock. */
    if (yova_in_coroutine()) {
        cache_clean_timer_co_del_and_wait(bs);
        return;
    }
    Qcow2CleanerStop stop = {};
    stop.bs = bs;
    stop.poll.ctx = bdrv_get_aio_context(bs);
    // Set before the coroutine can run. The other way round, its final store could be overwritten
    // and the poll would not end.
    stop.poll.in_progress = true;
    stop.poll.co = yova_coroutine_create(cache_clean_timer_del_and_wait_co_entry, &stop);
    bdrv_poll_co(&stop.poll);
}

// The cleaner belongs to one context, so it ends before the node leaves that context.
// qcow2_attach_aio_context starts a new one from the interval that the stop has put back.
static void qcow2_detach_aio_context(BlockDriverState *bs)
{
    cache_clean_timer_del_and_wait(bs);
}

static void qcow2_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    cache_clean_timer_init(bs, new_context);
}

/* ---- Applying options ---- */

void qcow2_update_options_commit(BlockDriverState *bs, Qcow2PreparedOptions *r,
                                 bool in_coroutine)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // in_coroutine also means that the image lock is held: an open runs with both, a reopen with
    // neither. The variant that takes the lock itself would block an open for good.
    if (in_coroutine) {
        cache_clean_timer_co_locked_del_and_wait(bs);
    } else {
        cache_clean_timer_del_and_wait(bs);
    }
    // Absent on a first open; otherwise the prepare step has written both caches back before this
    // point.
    if (s->l2_table_cache) {
        qcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        qcow2_cache_destroy(s->refcount_block_cache);
    }
    s->l2_table_cache = r->l2_table_cache;
    s->refcount_block_cache = r->refcount_block_cache;
    // The caches belong to the state now. Clearing the record's pointers keeps a later abort from
    // destroying them.
    r->l2_table_cache = r->refcount_block_cache = nullptr;
    s->l2_slice_size = r->l2_slice_size;
    s->overlap_check = r->overlap_check;
    s->use_lazy_refcounts = r->use_lazy_refcounts;
    s->keep_dirty = r->keep_dirty;
    memcpy(s->pass_discard, r->pass_discard, sizeof(s->pass_discard));
    s->discard_no_unref = r->discard_no_unref;
    s->cache_clean_interval = r->cache_clean_interval;
    // Started once both caches and the interval are in place, as the cleaner reads all three.
    cache_clean_timer_init(bs, bdrv_get_aio_context(bs));

    yapi_free_YCryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = r->crypto_opts;
    r->crypto_opts = nullptr;
}

// Releases whatever the prepare step got to, whether it succeeded or failed; fields it did not
// reach are null from the zeroed record. The options in force are not touched.
void qcow2_update_options_abort(BlockDriverState *, Qcow2PreparedOptions *r)
{
    if (r->l2_table_cache) {
        qcow2_cache_destroy(r->l2_table_cache);
    }
    if (r->refcount_block_cache) {
        qcow2_cache_destroy(r->refcount_block_cache);
    }
    r->l2_table_cache = r->refcount_block_cache = nullptr;
    yapi_free_YCryptoBlockOpenOptions(r->crypto_opts);
    r->crypto_opts = nullptr;
}

// Prepare and commit in one go. Called from a coroutine it needs the image lock held, because the
// commit then stops the cleaner the locked way. The record lives on the stack, so either branch
// has to empty it: the commit moves its pointers into the state, the abort frees them.
int qcow2_update_options(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    Qcow2PreparedOptions r = {};

    int ret = qcow2_update_options_prepare(bs, &r, options, flags, errp);
    if (ret >= 0) {
        qcow2_update_options_commit(bs, &r, yova_in_coroutine());
    } else {
        qcow2_update_options_abort(bs, &r);
    }
    return ret;
}

/* ---- Opening ---- */

/* The fixed header as stored: version 2 images read with the defaults their format implies. */
struct Qcow2HeaderFields {
    // All values are in host byte order. Apart from magic and version, which qcow2_do_open tests,
    // they are whatever the file says until qcow2_open_geometry and qcow2_open_tables have checked
    // them.
    uint32_t magic, version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size, cluster_bits;
    uint64_t size;
    uint32_t crypt_method, l1_size;
    uint64_t l1_table_offset, refcount_table_offset;
    uint32_t refcount_table_clusters, nb_snapshots;
    uint64_t snapshots_offset;
    // The three feature words; zero for version 2.
    uint64_t incompatible, compatible, autoclear;
    uint32_t refcount_order, header_length;
    uint8_t compression_type;
};

// Takes the fields from their fixed byte positions. The buffer must hold at least 105 bytes, since
// the byte at 104 may be read. It runs before the magic is tested and therefore converts without
// judging.
static void qcow2_parse_header(const uint8_t *h, Qcow2HeaderFields *f)
{
    f->magic = qcow2_ld_be32(h);
    f->version = qcow2_ld_be32(h + 4);
    f->backing_file_offset = qcow2_ld_be64(h + 8);
    f->backing_file_size = qcow2_ld_be32(h + 16);
    f->cluster_bits = qcow2_ld_be32(h + 20);
    f->size = qcow2_ld_be64(h + 24);
    f->crypt_method = qcow2_ld_be32(h + 32);
    f->l1_size = qcow2_ld_be32(h + 36);
    f->l1_table_offset = qcow2_ld_be64(h + 40);
    f->refcount_table_offset = qcow2_ld_be64(h + 48);
    f->refcount_table_clusters = qcow2_ld_be32(h + 56);
    f->nb_snapshots = qcow2_ld_be32(h + 60);
    f->snapshots_offset = qcow2_ld_be64(h + 64);
    if (f->version >= 3) {
        f->incompatible = qcow2_ld_be64(h + 72);
        f->compatible = qcow2_ld_be64(h + 80);
        f->autoclear = qcow2_ld_be64(h + 88);
        f->refcount_order = qcow2_ld_be32(h + 96);
        f->header_length = qcow2_ld_be32(h + 100);
        // This byte lies just behind the shortest version 3 header. When the stored length ends
        // before it, the byte belongs to something else, and the type counts as 0.
        f->compression_type = f->header_length > QCOW2_V3_MIN_HEADER_LENGTH ? h[104] : 0;
    } else {
        f->incompatible = f->compatible = f->autoclear = 0;
        // Order 4 means 1 << 4 = 16 bits for a count.
        f->refcount_order = 4;
        f->header_length = QCOW2_V2_HEADER_LENGTH;
        f->compression_type = 0;
    }
}

/* The persistent dirty bitmaps; *header_updated when loading rewrote the header already. */
static int qcow2_open_bitmaps(BlockDriverState *bs, bool *header_updated, Error **errp)
{
    // The loader answers with a bool, while the open path passes negative error codes along.
    return qcow2_load_dirty_bitmaps(bs, header_updated, errp) ? 0 : -EINVAL;
}

/*
 * A dirty image's counts may lag behind its tables (lazy refcounts): they
 * are made exact before anything is written, or the open fails.
 */
static int qcow2_open_repair_dirty(BlockDriverState *bs, Error **errp)
{
    BdrvCheckResult result = {};
    // The locked variant of the check, as the open already holds the image lock.
    int ret =
        qcow2_co_check_locked(bs, &result, BdrvCheckMode(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED));
    /*
     * Findings without a repair fail the check, yet the counts are exact
     * once it is done: such an image opens as it always did.
     */
    if (ret == -EIO && !result.check_errors && result.corruptions) {
        ret = 0;
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_REPAIR_DIRTY);
        return ret;
    }
    // The check can end without an error code and still have met something it could not examine.
    // The counts are then not known to be exact, so the open fails as well.
    if (result.check_errors) {
        error_setg(errp, QCOW2_MSG_REPAIR_DIRTY);
        return -EIO;
    }
    return 0;
}

/* The guest's data lives in a data file: the image file holds metadata only. */
static void qcow2_file_holds_metadata_only(BlockDriverState *bs)
{
    // The role changes first, because the refresh works out the permissions from it. A failure
    // there would end the process through error_abort; giving up a role asks for nothing new.
    bs->file->role = BdrvChildRole(bs->file->role & ~BDRV_CHILD_DATA);
    bdrv_child_refresh_perms(bs, bs->file, &error_abort);
}

// clang-format off
CO_WRAPPER_BH(MAIN_LOOP_RDLOCK, void, qcow2_co_file_holds_metadata_only, qcow2_file_holds_metadata_only, (BlockDriverState *bs), (bs))
// clang-format on

/* The data child: the file child, or an external data file the caller named. */
static int qcow2_open_data_file(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    bool external = s->incompatible_features & QCOW2_INCOMPAT_DATA_FILE;

    // Without I/O no data file is opened. An image that needs one is left with a null data_file,
    // which users such as qcow2_has_zero_init have to expect. The data-file options are still
    // taken out of the dictionary, so that none is left over for the caller.
    if (flags & BDRV_O_NO_IO) {
        s->data_file = external ? nullptr : bs->file;
        YDict *sub = nullptr;
        ydict_extract_subydict(options, &sub, "data-file.");
        ydict_unref(sub);
        ydict_del(options, "data-file");
        return 0;
    }

    Error *local_err = nullptr;
    // Opening a child changes the block graph, which cannot happen while this coroutine holds the
    // read lock. The lock is taken again before any return, as the caller counts on holding it.
    bdrv_graph_co_rdunlock();
    // A data file that was not named gives null without an error. Failure is therefore told by
    // local_err and not by the pointer.
    s->data_file = bdrv_co_open_child(nullptr, options, "data-file", bs, &child_of_bds,
                                      BDRV_CHILD_DATA, true, &local_err);
    bdrv_graph_co_rdlock();
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    if (external) {
        if (!s->data_file) {
            error_setg(errp, QCOW2_MSG_DATA_FILE_REQUIRED);
            if (s->image_data_file) {
                error_append_hint(errp, QCOW2_HINT_STORED_DATA_FILE, s->image_data_file);
            }
            return -EINVAL;
        }
        // The read lock is let go once more while the main loop changes the role and permissions
        // of the file child.
        bdrv_graph_co_rdunlock();
        qcow2_co_file_holds_metadata_only(bs);
        bdrv_graph_co_rdlock();
        return 0;
    }
    if (s->data_file) {
        error_setg(errp, QCOW2_MSG_DATA_FILE_NOT_EXTERNAL);
        return -EINVAL;
    }
    // The guest's data is in the image file itself, so data_file borrows the file child. This is
    // why the clean-up and close paths ask has_data_file before they release the pointer.
    s->data_file = bs->file;
    if (data_file_is_raw(bs)) {
        error_setg(errp, QCOW2_MSG_DATA_FILE_RAW);
        return -EINVAL;
    }
    return 0;
}

/* The backing file name stored after the extensions. */
static int qcow2_open_backing_name(BlockDriverState *bs, const Qcow2HeaderFields *h,
                                   Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (!h->backing_file_offset) {
        return 0;
    }
    // qcow2_open_geometry has refused offsets beyond the first cluster, so the subtraction cannot
    // wrap. With 64 KiB clusters and a name at 65000 at most 536 bytes are accepted; for a name at
    // 512 the cap of 1023 applies.
    uint64_t limit = MIN((uint64_t)1023, s->cluster_size - h->backing_file_offset);
    if (h->backing_file_size > limit) {
        error_setg(errp, QCOW2_MSG_BACKING_TOO_LONG);
        return -EINVAL;
    }
    g_free(s->image_backing_file);
    // The length read from the header covers the name alone; the extra zeroed byte terminates the
    // string.
    s->image_backing_file = static_cast<char *>(g_malloc0(h->backing_file_size + 1));
    int ret = bdrv_co_pread(bs->file, h->backing_file_offset, h->backing_file_size,
                            s->image_backing_file, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_BACKING_READ);
        return ret;
    }
    // Cache invalidation runs this again on an open node. With an unchanged name neither copy is
    // written, so an auto_backing_file that was changed in the meantime keeps its value.
    if (strcmp(bs->backing_file, s->image_backing_file) != 0) {
        pstrcpy(bs->backing_file, sizeof(bs->backing_file), s->image_backing_file);
        pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), s->image_backing_file);
    }
    return 0;
}

/* The geometry the header defines; the first refusal ends the open. */
static int qcow2_open_geometry(BlockDriverState *bs, const Qcow2HeaderFields *h, int flags,
                               Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // Tested before the shift below, as the number comes straight from the file and a shift by 32
    // or more is undefined. A value of 16 gives clusters of 65536 bytes.
    if (h->cluster_bits < MIN_CLUSTER_BITS || h->cluster_bits > MAX_CLUSTER_BITS) {
        error_setg(errp, QCOW2_MSG_CLUSTER_SIZE, h->cluster_bits);
        return -EINVAL;
    }
    s->cluster_bits = h->cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;

    if (h->version >= 3) {
        if (h->header_length < QCOW2_V3_MIN_HEADER_LENGTH) {
            error_setg(errp, QCOW2_MSG_HEADER_TOO_SHORT);
            return -EINVAL;
        }
        // The header has to lie within the first cluster, which also bounds the allocation that
        // follows.
        if (h->header_length > (uint32_t)s->cluster_size) {
            error_setg(errp, QCOW2_MSG_HEADER_TOO_LONG);
            return -EINVAL;
        }
        // Header bytes beyond the fields parsed here are kept unread in the state: a stored length
        // of QCOW2_HEADER_LENGTH + 8 leaves 8 of them.
        if (h->header_length > QCOW2_HEADER_LENGTH) {
            s->unknown_header_fields_size = h->header_length - QCOW2_HEADER_LENGTH;
            s->unknown_header_fields = g_malloc(s->unknown_header_fields_size);
            int ret =
                bdrv_co_pread(bs->file, QCOW2_HEADER_LENGTH, s->unknown_header_fields_size,
                              s->unknown_header_fields, BdrvRequestFlags(0));
            if (ret < 0) {
                error_setg_errno(errp, -ret, QCOW2_MSG_READ_UNKNOWN_FIELDS);
                return ret;
            }
        }
    }
    // An offset equal to the cluster size passes and leaves room for an empty name. The length
    // limit in qcow2_open_backing_name and the end of the extension area both depend on this
    // bound.
    if (h->backing_file_offset > (uint64_t)s->cluster_size) {
        error_setg(errp, QCOW2_MSG_BACKING_OFFSET);
        return -EINVAL;
    }

    // Stored ahead of the checks, because validate_compression_type and has_subclusters get their
    // input from the state.
    s->incompatible_features = h->incompatible;
    s->compatible_features = h->compatible;
    s->autoclear_features = h->autoclear;
    s->compression_type = Qcow2CompressionType(h->compression_type);
    int ret = validate_compression_type(s, errp);
    if (ret < 0) {
        return ret;
    }

    if (s->incompatible_features & ~(uint64_t)QCOW2_INCOMPAT_MASK) {
        /* A second pass only to learn the names the image gives its features. */
        void *feature_table = nullptr;
        // The extension area ends where the backing file name begins, or with the first cluster
        // when there is no name.
        uint64_t ext_end = h->backing_file_offset ? h->backing_file_offset : s->cluster_size;
        // No error pointer is passed: a scan that fails leaves fewer names for the report, or
        // none, and the open is refused either way.
        qcow2_read_extensions(bs, h->header_length, ext_end, &feature_table, flags, nullptr,
                              nullptr);
        report_unsupported_feature(errp, static_cast<Qcow2Feature *>(feature_table),
                                   s->incompatible_features & ~(uint64_t)QCOW2_INCOMPAT_MASK);
        g_free(feature_table);
        return -ENOTSUP;
    }
    // A corrupt image may still be opened read-only, and a check may open it for writing in order
    // to repair it.
    if ((s->incompatible_features & QCOW2_INCOMPAT_CORRUPT) && (flags & BDRV_O_RDWR) &&
        !(flags & BDRV_O_IMAGE_CHECK)) {
        error_setg(errp, QCOW2_MSG_CORRUPT_RW);
        return -EACCES;
    }

    // With 64 KiB clusters, 32 subclusters have 2048 bytes each and subcluster_bits is 11. Without
    // extended L2 entries the subcluster is the cluster itself, so code that counts in subclusters
    // needs no second case.
    s->subclusters_per_cluster = has_subclusters(s) ? QCOW_EXTL2_SUBCLUSTERS_PER_CLUSTER : 1;
    s->subcluster_size = s->cluster_size / s->subclusters_per_cluster;
    s->subcluster_bits = __builtin_ctz(s->subcluster_size);
    if (s->subcluster_size < (1 << MIN_CLUSTER_BITS)) {
        error_setg(errp, QCOW2_MSG_SUBCLUSTER_SIZE, s->subcluster_size);
        return -EINVAL;
    }

    // Caps a count at 1 << 6 = 64 bits, on which the shift for the limit below depends.
    if (h->refcount_order > 6) {
        error_setg(errp, QCOW2_MSG_REFCOUNT_WIDTH);
        return -EINVAL;
    }
    s->refcount_order = h->refcount_order;
    s->refcount_bits = 1 << s->refcount_order;
    // The largest count that fits. For 16 bits, 2 << 15 is 65536 and the limit 65535. For 64 bits,
    // 2ULL << 63 wraps to 0 and the subtraction gives all ones, whereas 1ULL << 64 would be
    // undefined.
    s->refcount_limit = (2ULL << (s->refcount_bits - 1)) - 1;

    s->crypt_method_header = h->crypt_method;
    if (s->crypt_method_header) {
        // The legacy cipher is refused where a driver whitelist is in use; elsewhere such images
        // still open.
        if (s->crypt_method_header == QCOW2_CRYPT_AES && bdrv_uses_whitelist()) {
            error_setg(errp, QCOW2_MSG_AES_UNSUPPORTED);
            error_append_hint(errp, QCOW2_HINT_AES_UNSUPPORTED);
            return -ENOSYS;
        }
        /* LUKS counts sectors of the file, the legacy cipher sectors of the guest. */
        s->crypt_physical_offset = s->crypt_method_header != QCOW2_CRYPT_AES;
        bs->encrypted = true;
    }

    // With 64 KiB clusters and 8-byte entries this is 16 - 3 = 13 bits, so 8192 entries to a
    // table; 16-byte entries give 12 bits and 4096.
    s->l2_bits = s->cluster_bits - __builtin_ctz(l2_entry_size(s));
    s->l2_size = 1 << s->l2_bits;
    // Counts per refcount block. The order is in bits, and subtracting 3 turns it into bytes:
    // 16-bit counts in 64 KiB give 16 - (4 - 3) = 15, so 32768 to a block, and 1-bit counts give
    // 16 + 3 = 19, so 524288.
    s->refcount_block_bits = s->cluster_bits - (s->refcount_order - 3);
    s->refcount_block_size = 1 << s->refcount_block_bits;
    // A size that is not a multiple of the sector size is rounded down.
    bs->total_sectors = h->size / BDRV_SECTOR_SIZE;
    // How the entry of a compressed cluster is split. With 16 cluster bits the shift is 54, the
    // size mask 255, and the offset mask covers the low 54 bits. Larger clusters need more size
    // bits and leave fewer for the offset: with 21 cluster bits the shift is 49.
    s->csize_shift = 62 - (s->cluster_bits - 8);
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (1ULL << s->csize_shift) - 1;
    s->refcount_table_offset = h->refcount_table_offset;
    // From clusters to 8-byte table entries: one cluster of 64 KiB gives 8192. The cluster count
    // itself is checked in qcow2_open_tables, before the table is read.
    s->refcount_table_size = h->refcount_table_clusters << (s->cluster_bits - 3);
    return 0;
}

/* The tables the header locates, and the active L1 table read in. */
static int qcow2_open_tables(BlockDriverState *bs, const Qcow2HeaderFields *h, int flags,
                             Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // A check is exempt, so that an image which has lost its refcount table can still be examined.
    if (!(flags & BDRV_O_IMAGE_CHECK) && h->refcount_table_clusters == 0) {
        error_setg(errp, QCOW2_MSG_NO_REFCOUNT_TABLE);
        return -EINVAL;
    }
    // Place and size come straight from the file, so each table is held against its limit before
    // memory is allocated or data read for it.
    int ret = qcow2_validate_table(bs, s->refcount_table_offset, h->refcount_table_clusters,
                                   s->cluster_size, QCOW_MAX_REFTABLE_SIZE,
                                   QCOW2_TABLE_REFCOUNT, errp);
    if (ret < 0) {
        return ret;
    }
    if (!(flags & BDRV_O_IMAGE_CHECK)) {
        /* Only the header's share: each entry's full size is checked as it is read. */
        ret = qcow2_validate_table(bs, h->snapshots_offset, h->nb_snapshots,
                                   QCOW_SNAPSHOT_HEADER_SIZE,
                                   (int64_t)QCOW_SNAPSHOT_HEADER_SIZE * QCOW_MAX_SNAPSHOTS,
                                   QCOW2_TABLE_SNAPSHOT, errp);
        if (ret < 0) {
            return ret;
        }
    }
    ret = qcow2_validate_table(bs, h->l1_table_offset, h->l1_size, L1E_SIZE, QCOW_MAX_L1_SIZE,
                               QCOW2_TABLE_ACTIVE_L1, errp);
    if (ret < 0) {
        return ret;
    }
    s->l1_size = h->l1_size;
    s->l1_table_offset = h->l1_table_offset;

    // The number of L1 entries the guest disk needs; the VM state starts at the entry after them.
    // With 64 KiB clusters and 8192 entries to an L2 table, one L1 entry covers 1 << 29 bytes or
    // 512 MiB, so a 10 GiB disk gives 20.
    uint64_t l1_vm_state_index =
        DIV_ROUND_UP(h->size, (uint64_t)1 << (s->cluster_bits + s->l2_bits));
    if (l1_vm_state_index > INT_MAX) {
        error_setg(errp, QCOW2_MSG_IMAGE_TOO_BIG);
        return -EFBIG;
    }
    s->vm_state_l1_index = l1_vm_state_index;
    // A longer table is accepted, as the VM state needs entries beyond the disk's. A shorter one
    // would let guest offsets index past its end.
    if ((uint64_t)s->l1_size < l1_vm_state_index) {
        error_setg(errp, QCOW2_MSG_L1_TOO_SMALL);
        return -EINVAL;
    }

    // A disk of size 0 may have an empty table. l1_table then stays null, and users have to test
    // for that as qcow2_has_zero_init does.
    if (s->l1_size > 0) {
        // Aligned for I/O on the file node. The size comes from the image, so a failed allocation
        // is reported as an error instead of ending the process.
        s->l1_table = static_cast<uint64_t *>(
            yova_try_blockalign(bs->file->bs, (size_t)s->l1_size * L1E_SIZE));
        if (!s->l1_table) {
            error_setg(errp, QCOW2_MSG_L1_ALLOC);
            return -ENOMEM;
        }
        ret = bdrv_co_pread(bs->file, s->l1_table_offset, (int64_t)s->l1_size * L1E_SIZE,
                            s->l1_table, BdrvRequestFlags(0));
        // The buffer stays attached to the state; qcow2_open_fail_cleanup frees it.
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_L1_READ);
            return ret;
        }
        // The entries are big-endian in the file and in host byte order in memory.
        for (int i = 0; i < s->l1_size; i++) {
            s->l1_table[i] = GUINT64_FROM_BE(s->l1_table[i]);
        }
    }
    return 0;
}


/* The caches (their cleaner stopped already) and the encryption state, gone for good. */
static void qcow2_caches_and_crypto_free(BDRVQcow2State *s)
{
    if (s->l2_table_cache) {
        qcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        qcow2_cache_destroy(s->refcount_block_cache);
    }
    s->l2_table_cache = s->refcount_block_cache = nullptr;
    qcow2_crypt_bufs_free(s);
    // When the opened encryption header is to survive, qcow2_co_invalidate_cache takes the pointer
    // out of the state beforehand.
    ycrypto_block_free(s->crypto);
    s->crypto = nullptr;
    yapi_free_YCryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = nullptr;
}

/* Everything a failed open leaves behind, with the image lock and the graph read lock held. */
static void qcow2_open_fail_cleanup(BlockDriverState *bs, bool open_data_file)
{
    BDRVQcow2State *s = qcow2_state(bs);

    g_free(s->image_data_file);
    s->image_data_file = nullptr;
    // Without an external data file data_file is just the file child, which is not this function's
    // to release. Cache invalidation passes false, because its data child existed before this
    // open.
    if (open_data_file && s->data_file && has_data_file(bs)) {
        // Removing a child changes the graph, so the read lock is let go for it, as it was for
        // opening the child.
        bdrv_graph_co_rdunlock();
        bdrv_co_unref_child(bs, s->data_file);
        bdrv_graph_co_rdlock();
        s->data_file = nullptr;
    }
    // The open can have failed at any step. After a refusal in qcow2_open_geometry, for example,
    // there is no L1 table, cache or cleaner yet, and their pointers are still null.
    qcow2_header_state_free(s);
    qcow2_free_snapshots(bs);
    qcow2_refcount_close(bs);
    yova_vfree(s->l1_table);
    s->l1_table = nullptr;
    // Has to come before the next call, which destroys the caches the cleaner walks. The image
    // lock is held, hence the locked variant.
    cache_clean_timer_co_locked_del_and_wait(bs);
    qcow2_caches_and_crypto_free(s);
}

/* Options, refcounts, extensions, data file, encryption, names and marks, in that order. */
static int qcow2_open_state(BlockDriverState *bs, const Qcow2HeaderFields *h, YDict *options,
                            int flags, bool open_data_file, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    Error *local_err = nullptr;

    // Comes first, since it creates the caches and fills in crypto_opts, which the opening of the
    // cipher below needs.
    int ret = qcow2_update_options(bs, options, flags, errp);
    if (ret < 0) {
        return ret;
    }
    s->flags = flags;

    ret = qcow2_refcount_init(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_REFCOUNT_INIT);
        return ret;
    }

    YLIST_INIT(&s->cluster_allocs);
    YTAILQ_INIT(&s->discard_queue);
    bool update_header = false;
    uint64_t ext_end = h->backing_file_offset ? h->backing_file_offset : s->cluster_size;
    // Later steps test what this scan leaves in the state: the stored data file name, and
    // s->crypto if the image has an encryption header. It can also ask for the header to be
    // rewritten.
    if (qcow2_read_extensions(bs, h->header_length, ext_end, nullptr, flags, &update_header,
                              &local_err) != 0) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    if (open_data_file) {
        ret = qcow2_open_data_file(bs, options, flags, errp);
        if (ret < 0) {
            return ret;
        }
    }

    // No cipher after the extension scan means that a LUKS image lacks its header extension, which
    // is an error. The legacy cipher keeps no header in the file, so it is opened here without a
    // read callback.
    if (s->crypt_method_header && !s->crypto) {
        if (s->crypt_method_header != QCOW2_CRYPT_AES) {
            error_setg(errp, QCOW2_MSG_MISSING_CRYPTO, (int)s->crypt_method_header);
            return -EINVAL;
        }
        unsigned cflags = (flags & BDRV_O_NO_IO) ? YCRYPTO_BLOCK_OPEN_NO_IO : 0;
        s->crypto =
            ycrypto_block_open(s->crypto_opts, "encrypt.", nullptr, nullptr, cflags, errp);
        if (!s->crypto) {
            return -EINVAL;
        }
    }

    ret = qcow2_open_backing_name(bs, h, errp);
    if (ret < 0) {
        return ret;
    }

    // A check does not load the snapshots here, so that a damaged snapshot table cannot keep it
    // from opening the image.
    if (!(flags & BDRV_O_IMAGE_CHECK)) {
        s->snapshots_offset = h->snapshots_offset;
        s->nb_snapshots = h->nb_snapshots;
        ret = qcow2_read_snapshots(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }

    // An inactive image may still be in use by its other owner, so it must not be written even
    // when the flags ask for read-write access.
    bool writable = (flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE);
    // A rewrite the extension scan asked for is dropped when the image may not be written. On a
    // writable image, unknown autoclear bits force one too: with a mask of 0b011 a stored 0b101 is
    // cut to 0b001.
    update_header = writable && (update_header ||
                                 (s->autoclear_features & ~(uint64_t)QCOW2_AUTOCLEAR_MASK));
    if (update_header) {
        s->autoclear_features &= QCOW2_AUTOCLEAR_MASK;
    }
    // An inactive image gets its bitmaps later, when qcow2_co_invalidate_cache opens it again with
    // the flag cleared.
    if (!(flags & BDRV_O_INACTIVE)) {
        bool header_updated = false;
        ret = qcow2_open_bitmaps(bs, &header_updated, errp);
        if (ret < 0) {
            return ret;
        }
        update_header = update_header && !header_updated;
    }
    if (update_header) {
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_UPDATE_HEADER);
            return ret;
        }
    }

    // Zero clusters exist from version 3 on, so a version 2 image offers no flags for zero writes.
    bs->supported_zero_flags =
        s->qcow_version >= 3 ? BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK : 0;
    bs->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;

    // A check is left out because it examines the counts itself. An image that is read-only or
    // inactive cannot be repaired and opens with its mark still set.
    if (!(flags & BDRV_O_IMAGE_CHECK) && !s->keep_dirty && writable &&
        (s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        ret = qcow2_open_repair_dirty(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (s->keep_dirty) {
        if (!(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
            error_setg(errp, QCOW2_MSG_KEEP_DIRTY_CLEAN);
            return -EINVAL;
        }
        /* Every header written from now on carries the bit; the counts stay exact. */
        s->incompatible_features &= ~(uint64_t)QCOW2_INCOMPAT_DIRTY;
    }

    // qcow2_co_process parks coroutines on this queue, so it has to be ready before the first
    // codec or cipher job.
    yova_co_queue_init(&s->thread_task_queue);
    return 0;
}

// Opens the image on a file child that is already open. It must run in a coroutine that holds the
// graph read lock and the image lock, on a state that owns nothing yet. Geometry, tables and state
// are set up in this order, and the first failure undoes what has been set up so far; the tests
// before them allocate nothing. open_data_file is false when the node keeps the data child it has.
int qcow2_do_open(BlockDriverState *bs, YDict *options, int flags, bool open_data_file,
                  Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint8_t raw[QCOW2_HEADER_LENGTH];
    Qcow2HeaderFields h;

    int ret = bdrv_co_pread(bs->file, 0, sizeof(raw), raw, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_READ_HEADER);
        return ret;
    }
    qcow2_parse_header(raw, &h);
    if (h.magic != QCOW_MAGIC) {
        error_setg(errp, QCOW2_MSG_NOT_QCOW2);
        return -EINVAL;
    }
    if (h.version < 2 || h.version > 3) {
        error_setg(errp, QCOW2_MSG_UNSUPPORTED_VERSION, h.version);
        return -ENOTSUP;
    }
    if (h.version == 2 && (flags & BDRV_O_RDWR) && bdrv_uses_whitelist()) {
        // Atomic, because images can be opened in several threads at once; together they give the
        // warning once per process.
        static std::atomic<bool> warned;
        if (!warned.exchange(true)) {
            warn_report("%s", QCOW2_MSG_V2_DEPRECATED);
        }
    }
    // Later steps read the version from the state, for instance to refuse lazy refcounts, so it is
    // set before them.
    s->qcow_version = h.version;

    ret = qcow2_open_geometry(bs, &h, flags, errp);
    if (ret >= 0) {
        ret = qcow2_open_tables(bs, &h, flags, errp);
    }
    if (ret >= 0) {
        ret = qcow2_open_state(bs, &h, options, flags, open_data_file, errp);
    }
    if (ret < 0) {
        qcow2_open_fail_cleanup(bs, open_data_file);
    }
    return ret;
}

// Arguments and result of one open. It lives on the stack of qcow2_open, which waits until ret
// changes.
struct Qcow2OpenCo {
    BlockDriverState *bs;
    YDict *options;
    int flags;
    Error **errp;
    int ret; /* -EINPROGRESS until the open has ended */
};

static void qcow2_open_entry(void *opaque)
{
    Qcow2OpenCo *qoc = static_cast<Qcow2OpenCo *>(opaque);
    BDRVQcow2State *s = qcow2_state(qoc->bs);

    // The graph lock is taken before the image lock and released after it. In between,
    // qcow2_do_open may drop and retake the graph lock while it keeps the image lock.
    bdrv_graph_co_rdlock();
    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_do_open(qoc->bs, qoc->options, qoc->flags, true, qoc->errp);
    yova_co_mutex_unlock(&s->lock);
    bdrv_graph_co_rdunlock();
    // Pairs with the acquire load in qcow2_open. It is the last use of *qoc, since the waiting
    // frame may be gone afterwards; the kick makes the waiter look again.
    std::atomic_ref<int>(qoc->ret).store(ret, std::memory_order_release);
    aio_wait_kick();
}

// The open body needs a coroutine, so this starts one in the node's context, which may belong to
// another thread, and polls the main loop until the result is in.
static int qcow2_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    // Done before the coroutine exists, as qcow2_open_entry takes this lock.
    yova_co_mutex_init(&s->lock);
    yova_co_queue_init(&s->cache_clean_timer_exit);

    // The wait below polls the main context, which has to be done from that context and outside a
    // coroutine.
    assert(!yova_in_coroutine());
    assert(yova_get_current_aio_context() == yova_get_aio_context());
    Qcow2OpenCo qoc = {bs, options, flags, errp, -EINPROGRESS};
    aio_co_enter(bdrv_get_aio_context(bs), yova_coroutine_create(qcow2_open_entry, &qoc));
    std::atomic_ref<int> result(qoc.ret);
    AIO_WAIT_WHILE(yova_get_aio_context(),
                   result.load(std::memory_order_acquire) == -EINPROGRESS);
    return qoc.ret;
}

/* ---- Reopen ---- */

void qcow2_join_options(YDict *options, YDict *old_options)
{
    // options holds the new settings, old_options those in force. A new template replaces the old
    // overlap setup as a whole; an old section option that stayed would go on overriding the new
    // template.
    bool new_overlap = ydict_haskey(options, QCOW2_OPT_OVERLAP) ||
                       ydict_haskey(options, QCOW2_OPT_OVERLAP_TEMPLATE);
    bool new_total_cache = ydict_haskey(options, QCOW2_OPT_CACHE_SIZE);

    if (new_overlap) {
        ydict_del(old_options, QCOW2_OPT_OVERLAP);
        ydict_del(old_options, QCOW2_OPT_OVERLAP_TEMPLATE);
        for (const char *name : qcow2_overlap_bool_opts) {
            ydict_del(old_options, name);
        }
    }
    /* One total replaces both old shares: they could not add up to it. */
    if (new_total_cache) {
        ydict_del(old_options, QCOW2_OPT_L2_CACHE_SIZE);
        ydict_del(old_options, QCOW2_OPT_REFCOUNT_CACHE_SIZE);
    }
    // Without overwriting: where both have a key the new value stays, and the old ones fill the
    // gaps.
    ydict_join(options, old_options, false);
    if (!new_total_cache) {
        ydict_del(options, QCOW2_OPT_CACHE_SIZE);
    }
}

/* Writes both caches back and clears the dirty mark of a writable image (reopen, inactivation). */
static int qcow2_mark_clean_if_writable(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // Looks at the mode the node is open in, not at the one being asked for. On the way to
    // read-only the image is still writable here, and the mark can still be cleared.
    if (!(bs->open_flags & BDRV_O_RDWR) || (bs->open_flags & BDRV_O_INACTIVE) ||
        !(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        return 0;
    }
    return qcow2_mark_clean(bs);
}

// First phase of a reopen, and the place for whatever can fail, as the commit has no way to report
// an error. The record in state->opaque passes on to qcow2_reopen_commit or qcow2_reopen_abort,
// which free it. If this phase fails, it frees the record itself and leaves opaque null.
static int qcow2_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    BDRVQcow2State *s = qcow2_state(bs);

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    Qcow2PreparedOptions *r = g_new0(Qcow2PreparedOptions, 1);
    state->opaque = r;
    int ret = qcow2_update_options_prepare(bs, r, state->options, state->flags, errp);
    // Bitmaps, caches and the dirty mark must reach the file while it can still be written. The
    // order matters: storing bitmaps may change tables that the flush then writes, and the image
    // may be called clean only after both have succeeded.
    if (ret >= 0 && !(state->flags & BDRV_O_RDWR)) {
        ret = qcow2_reopen_bitmaps_ro(bs, errp);
        if (ret >= 0) {
            ret = bdrv_flush(bs);
        }
        if (ret >= 0) {
            ret = qcow2_mark_clean_if_writable(bs);
        }
    }
    if (ret < 0) {
        qcow2_update_options_abort(bs, r);
        g_free(r);
        state->opaque = nullptr;
        return ret;
    }
    /* The reopen may replace the file child; the data child follows it at commit. */
    if (!has_data_file(bs)) {
        assert(s->data_file == bs->file);
        // Null tells the commit and the abort to take over whatever bs->file is by then. An
        // external data file keeps its pointer, and both leave it alone.
        s->data_file = nullptr;
    }
    return 0;
}

static void qcow2_reopen_commit(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    BDRVQcow2State *s = qcow2_state(bs);
    Qcow2PreparedOptions *r = static_cast<Qcow2PreparedOptions *>(state->opaque);

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    // False, since this runs in the main thread without the image lock. The call takes over the
    // caches and encryption options the record owned, so a plain g_free is enough for it below.
    qcow2_update_options_commit(bs, r, false);
    if (!s->data_file) {
        s->data_file = bs->file;
    }
    g_free(r);
    state->opaque = nullptr;
}

// A phase of its own after the commit, because the bitmaps can become writable only once the image
// is.
static void qcow2_reopen_commit_post(BDRVReopenState *state)
{
    if (state->flags & BDRV_O_RDWR) {
        Error *local_err = nullptr;
        if (qcow2_reopen_bitmaps_rw(state->bs, &local_err) < 0) {
            /* The image stays usable: only its bitmaps stay read-only. */
            error_reportf_err(local_err, QCOW2_MSG_BITMAPS_RW, bdrv_get_node_name(state->bs));
        }
    }
}

// Undoes a prepare that succeeded when the reopen is called off. The old caches and settings were
// not replaced, so just the data child's pointer has to be put back and the prepared record
// dropped.
static void qcow2_reopen_abort(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    BDRVQcow2State *s = qcow2_state(bs);
    Qcow2PreparedOptions *r = static_cast<Qcow2PreparedOptions *>(state->opaque);

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!s->data_file) {
        s->data_file = bs->file;
    }
    qcow2_update_options_abort(bs, r);
    g_free(r);
    state->opaque = nullptr;
}

/* ---- Inactivation, close, cache invalidation ---- */

int qcow2_inactivate(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int result = 0;

    Error *local_err = nullptr;
    // The bitmaps come first: storing them may change tables held in the two caches, which are
    // written back next.
    if (!qcow2_store_persistent_dirty_bitmaps(bs, true, &local_err)) {
        result = -EINVAL;
        error_reportf_err(local_err, QCOW2_MSG_LOST_BITMAPS, bdrv_get_device_or_node_name(bs));
    }
    // A failed step does not stop the others, so as much as possible gets written, and result
    // keeps the last error. A null cache is skipped, as when the state has been freed before.
    int ret = s->l2_table_cache ? qcow2_cache_flush(bs, s->l2_table_cache) : 0;
    if (ret < 0) {
        result = ret;
        error_report(QCOW2_MSG_INACTIVATE_L2, strerror(-ret));
    }
    ret = s->refcount_block_cache ? qcow2_cache_flush(bs, s->refcount_block_cache) : 0;
    if (ret < 0) {
        result = ret;
        error_report(QCOW2_MSG_INACTIVATE_REFCOUNT, strerror(-ret));
    }
    // The mark is cleared only when everything above has been written. Otherwise it stays, and the
    // next writable open repairs the counts. Failing to clear it does not change the result: a
    // mark left behind costs a check at the next open.
    if (result == 0) {
        qcow2_mark_clean_if_writable(bs);
    }
    return result;
}

/*
 * What the state holds in memory, the cleaner stopped first; writes
 * nothing, and finds nothing left when it runs again. Queued discards are
 * dropped unsent (a close has sent them with the cache write-back).
 */
static void qcow2_free_state(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    cache_clean_timer_del_and_wait(bs);
    yova_vfree(s->l1_table);
    s->l1_table = nullptr;
    qcow2_caches_and_crypto_free(s);
    qcow2_header_state_free(s);
    qcow2_refcount_close(bs);
    qcow2_free_snapshots(bs);
    qcow2_process_discards(bs, -EIO);
}

void qcow2_do_close(BlockDriverState *bs, bool close_data_file)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // Nulled together with the free, because the steps below still work on this state and
    // qcow2_free_state frees the same pointer again.
    yova_vfree(s->l1_table);
    s->l1_table = nullptr;
    /* An inactive node has written everything already, and the image may have another owner. */
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        qcow2_inactivate(bs);
    }
    // Comes after qcow2_inactivate, whose writes may still need the data file. With
    // close_data_file false the child stays in s->data_file for the caller to use again.
    if (close_data_file && s->data_file && has_data_file(bs)) {
        bdrv_graph_wrlock_drained();
        bdrv_unref_child(bs, s->data_file);
        bdrv_graph_wrunlock();
        s->data_file = nullptr;
    }
    qcow2_free_state(bs);
}

/* The node is drained and its driver gone: no request and no flush will reach the state. */
static void qcow2_release_lost_state(BlockDriverState *bs)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    qcow2_free_state(bs);
}

// Takes a node out of service whose image can no longer be used. The state is not freed here, as
// requests under way may still look at it; the hook does that later. It is set first, so that a
// node without a driver already has it.
void qcow2_drop_driver(BlockDriverState *bs)
{
    bs->lost_driver_release = qcow2_release_lost_state;
    bs->drv = nullptr;
}

static void qcow2_close(BlockDriverState *bs)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    qcow2_do_close(bs, true);
}

// Forgets what is cached about the image and opens it anew, in a coroutine that does not hold the
// image lock. The file child and the data child stay open throughout. If the second open fails,
// the node loses its driver.
static void qcow2_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Read now, because the state is wiped below.
    int flags = s->flags;
    Error *local_err = nullptr;

    /* The opened encryption header survives: its key may not be obtainable twice. */
    YCryptoBlock *crypto = s->crypto;
    // Out of the state, so that qcow2_do_close does not free it. This function owns the pointer
    // until it puts it back, and has to free it when the open fails.
    s->crypto = nullptr;
    qcow2_do_close(bs, false);

    BdrvChild *data_file = s->data_file;
    // By now the contents are either freed by the close or saved in locals. The lock and the queue
    // are wiped too and must be set up again before their first use.
    memset(s, 0, sizeof(*s));
    s->data_file = data_file;
    yova_co_mutex_init(&s->lock);
    yova_co_queue_init(&s->cache_clean_timer_exit);

    // Parsing takes entries out of the dictionary it is given, and bs->options has to stay
    // complete.
    YDict *options = ydict_clone_shallow(bs->options);
    // From here on the open treats the image as its own: it may load bitmaps, rewrite the header
    // and repair the counts.
    flags &= ~BDRV_O_INACTIVE;
    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_do_open(bs, options, flags, false, &local_err);
    yova_co_mutex_unlock(&s->lock);
    ydict_unref(options);
    // qcow2_do_open has cleaned up the state already. What remains is the encryption header held
    // here and the driver.
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, QCOW2_MSG_REOPEN_LAYER);
        ycrypto_block_free(crypto);
        qcow2_drop_driver(bs);
        return;
    }
    /* The open read the header again and may have opened it again: the first one stays. */
    ycrypto_block_free(s->crypto);
    s->crypto = crypto;
}

/* ---- Encryption header inside the image ---- */

static int qcow2_crypto_hdr_init_func(YCryptoBlock *, size_t headerlen, void *opaque,
                                      Error **errp)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    BDRVQcow2State *s = qcow2_state(bs);
    int64_t ret;

    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
    // A result of -EAGAIN is tried again; another negative value ends the creation.
    do {
        ret = qcow2_alloc_clusters(bs, headerlen);
    } while (ret == -EAGAIN);
    if (ret < 0) {
        error_setg_errno(errp, (int)-ret, QCOW2_MSG_CRYPTO_HDR_ALLOC, headerlen);
        return -1;
    }
    // Recorded before any piece is written, as qcow2_crypto_hdr_write_func adds this offset and
    // checks against this length. The length is the exact one, not rounded up to clusters.
    s->crypto_header.offset = ret;
    s->crypto_header.length = headerlen;

    // A header of 100000 bytes takes two clusters of 64 KiB, so 131072 bytes are zeroed. The space
    // behind the header, and parts of it that the crypto layer does not write, then keep no old
    // content of the file.
    int64_t clusterlen = ROUND_UP((int64_t)headerlen, (int64_t)s->cluster_size);
    /* Freshly allocated: metadata there would be an allocator fault. */
    int overlap = qcow2_pre_write_overlap_check(bs, 0, ret, clusterlen, false);
    assert(overlap == 0);
    int err = bdrv_pwrite_zeroes(bs->file, ret, clusterlen, BdrvRequestFlags(0));
    if (err < 0) {
        error_setg_errno(errp, -err, QCOW2_MSG_CRYPTO_HDR_ZERO);
        return -1;
    }
    return 0;
}

// Callback through which the crypto layer writes pieces of its header. offset counts from the
// start of that header, not of the file, and qcow2_crypto_hdr_init_func must have recorded the
// place when the header is new.
int qcow2_crypto_hdr_write_func(YCryptoBlock *, size_t offset, const uint8_t *buf,
                                size_t buflen, void *opaque, Error **errp)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    BDRVQcow2State *s = qcow2_state(bs);

    // Two tests, so that nothing can wrap: the subtraction is evaluated only when offset lies
    // within the length. With a length of 4096 and an offset of 4000, 100 bytes are refused, as 96
    // remain.
    if (offset > s->crypto_header.length || buflen > s->crypto_header.length - offset) {
        error_setg(errp, QCOW2_MSG_CRYPTO_OUTSIDE);
        return -1;
    }
    int ret = bdrv_pwrite(bs->file, s->crypto_header.offset + offset, buflen, buf,
                          BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CRYPTO_HDR_WRITE);
        return -1;
    }
    return 0;
}

// Gives the image an encryption header. The crypto object made here serves the creation alone and
// is freed at the end; s->crypto is not set, so guest data cannot be encrypted or decrypted
// through this state until an open has set it.
int qcow2_set_up_encryption(BlockDriverState *bs, YCryptoBlockCreateOptions *cryptoopts,
                            Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // The method goes into the state, from where qcow2_update_header takes it.
    switch (cryptoopts->format) {
    case YCRYPTO_BLOCK_FORMAT_LUKS:
        s->crypt_method_header = QCOW2_CRYPT_LUKS;
        break;
    case YCRYPTO_BLOCK_FORMAT_QCOW:
        s->crypt_method_header = QCOW2_CRYPT_AES;
        break;
    default:
        error_setg(errp, QCOW2_MSG_CRYPTO_FORMAT);
        return -EINVAL;
    }
    YCryptoBlock *crypto =
        ycrypto_block_create(cryptoopts, "encrypt.", qcow2_crypto_hdr_init_func,
                             qcow2_crypto_hdr_write_func, bs, 0, errp);
    if (!crypto) {
        return -EINVAL;
    }
    // Done after the creation, when the callbacks have recorded and filled the encryption header,
    // so that the image header refers to a complete one. An error still passes through the free
    // below.
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CRYPTO_HDR_WRITE);
    }
    ycrypto_block_free(crypto);
    return ret;
}

/* ---- Informational slots ---- */

static void qcow2_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->crypto) {
        /* Encryption works on whole cipher sectors. */
        bs->bl.request_alignment = ycrypto_block_get_sector_size(s->crypto);
    }
    // The smallest unit an L2 entry can mark as zero or unmapped: 2 KiB with 64 KiB clusters and
    // 32 subclusters, the cluster itself without subclusters.
    bs->bl.write_zeroes_alignment = s->subcluster_size;
    bs->bl.pdiscard_alignment = s->subcluster_size;
}

static int qcow2_has_zero_init(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // This slot may also be called outside a coroutine, where the image lock cannot be taken.
    if (yova_in_coroutine()) {
        yova_co_mutex_lock(&s->lock);
    }
    /* Metadata preallocation allocates the first L2 table; a new image has none. */
    bool preallocated = s->l1_size > 0 && s->l1_table && s->l1_table[0] != 0;
    if (yova_in_coroutine()) {
        yova_co_mutex_unlock(&s->lock);
    }
    // A new image without any L2 table reads as zeros, whatever the file below it contains.
    if (!preallocated) {
        return 1;
    }
    /* Opened without I/O, an image with a data file has none to ask. */
    if (bs->encrypted || !s->data_file) {
        // Reading a preallocated cluster of an encrypted image decrypts it, so zeros in the file
        // do not come back as zeros.
        return 0;
    }
    // Preallocated clusters show what the data file holds, so its own initial content decides.
    return bdrv_has_zero_init(s->data_file->bs);
}

static int qcow2_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVQcow2State *s = qcow2_state(bs);

    bdi->cluster_size = s->cluster_size;
    bdi->subcluster_size = s->subcluster_size;
    // The VM state follows the guest disk in the same range of offsets: index 20 with 29 bits to
    // an L1 entry gives 10 GiB. The cast makes the shift a 64-bit one, as that value does not fit
    // an int.
    bdi->vm_state_offset = (int64_t)s->vm_state_l1_index << (s->cluster_bits + s->l2_bits);
    bdi->is_dirty = s->incompatible_features & QCOW2_INCOMPAT_DIRTY;
    return 0;
}

// Returns a record that the caller owns, or null on failure. The two steps that can fail come
// before the record is allocated, so the error paths have no half-built record to free.
static ImageInfoSpecific *qcow2_get_specific_info(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    YCryptoBlockInfo *encrypt_info = nullptr;

    if (s->crypto) {
        encrypt_info = ycrypto_block_get_info(s->crypto, errp);
        if (!encrypt_info) {
            return nullptr;
        }
    }

    Qcow2BitmapInfoList *bitmaps = nullptr;
    // For version 2 the list stays null and is not asked for. On failure the encryption info still
    // belongs to this function and has to be freed.
    if (s->qcow_version >= 3 && !qcow2_get_bitmap_info_list(bs, &bitmaps, errp)) {
        yapi_free_YCryptoBlockInfo(encrypt_info);
        return nullptr;
    }

    ImageInfoSpecific *info = g_new0(ImageInfoSpecific, 1);
    ImageInfoSpecificQCow2 *q = g_new0(ImageInfoSpecificQCow2, 1);
    info->type = IMAGE_INFO_SPECIFIC_KIND_QCOW2;
    info->u.qcow2.data = q;
    q->refcount_bits = s->refcount_bits;
    q->compression_type = s->compression_type;
    // Version 2 has no feature words, so the fields that come from them are filled in the other
    // branch alone.
    if (s->qcow_version == 2) {
        q->compat = g_strdup("0.10");
    } else {
        q->compat = g_strdup("1.1");
        // g_strdup gives null for null, so an image without a stored name reports none.
        q->data_file = g_strdup(s->image_data_file);
        q->has_data_file_raw = has_data_file(bs);
        q->data_file_raw = data_file_is_raw(bs);
        q->has_extended_l2 = true;
        q->extended_l2 = has_subclusters(s);
        q->has_lazy_refcounts = true;
        q->lazy_refcounts = s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS;
        q->has_corrupt = true;
        q->corrupt = s->incompatible_features & QCOW2_INCOMPAT_CORRUPT;
        q->has_bitmaps = bitmaps != nullptr;
        // The record takes over the list, which is therefore not freed here.
        q->bitmaps = bitmaps;
    }

    if (encrypt_info) {
        ImageInfoSpecificQCow2Encryption *enc = g_new0(ImageInfoSpecificQCow2Encryption, 1);
        if (encrypt_info->format == YCRYPTO_BLOCK_FORMAT_QCOW) {
            enc->format = BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_AES;
        } else {
            enc->format = BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS;
            /* The branch's pointers move over; the emptied record is freed alone. */
            enc->u.luks = encrypt_info->u.luks;
            memset(&encrypt_info->u.luks, 0, sizeof(encrypt_info->u.luks));
        }
        q->encrypt = enc;
        yapi_free_YCryptoBlockInfo(encrypt_info);
    }
    return info;
}

/* ---- Driver record ---- */

/* The runtime options a reopen may change: all but keep-dirty and the key secret. */
static const char *const qcow2_mutable_opts[] = {
    QCOW2_OPT_LAZY_REFCOUNTS,
    QCOW2_OPT_DISCARD_REQUEST,
    QCOW2_OPT_DISCARD_SNAPSHOT,
    QCOW2_OPT_DISCARD_OTHER,
    QCOW2_OPT_DISCARD_NO_UNREF,
    QCOW2_OPT_OVERLAP,
    QCOW2_OPT_OVERLAP_TEMPLATE,
    QCOW2_OPT_OVERLAP_MAIN_HEADER,
    QCOW2_OPT_OVERLAP_ACTIVE_L1,
    QCOW2_OPT_OVERLAP_ACTIVE_L2,
    QCOW2_OPT_OVERLAP_REFCOUNT_TABLE,
    QCOW2_OPT_OVERLAP_REFCOUNT_BLOCK,
    QCOW2_OPT_OVERLAP_SNAPSHOT_TABLE,
    QCOW2_OPT_OVERLAP_INACTIVE_L1,
    QCOW2_OPT_OVERLAP_INACTIVE_L2,
    QCOW2_OPT_OVERLAP_BITMAP_DIRECTORY,
    QCOW2_OPT_CACHE_SIZE,
    QCOW2_OPT_L2_CACHE_SIZE,
    QCOW2_OPT_L2_CACHE_ENTRY_SIZE,
    QCOW2_OPT_REFCOUNT_CACHE_SIZE,
    QCOW2_OPT_CACHE_CLEAN_INTERVAL,
    nullptr,
};

// Ends with a null pointer like the list above. Keep-dirty appears in neither of them.
static const char *const qcow2_strong_runtime_opts[] = {QCOW2_OPT_ENCRYPT_KEY_SECRET, nullptr};

// Slots not named here are null. C++ wants designated initializers in the order in which
// BlockDriver declares its members, so a new slot goes to its declared place and not simply to the
// end. instance_size is the size of the state that qcow2_state returns for a node.
BlockDriver bdrv_qcow2 = {
    .format_name = "qcow2",
    .instance_size = sizeof(BDRVQcow2State),
    .is_image_format = true,
    .supports_backing = true,
    .create_opts = &qcow2_create_opts,
    .amend_opts = &qcow2_amend_opts,
    .reopen_mutable_opts = qcow2_mutable_opts,
    .strong_runtime_opts = qcow2_strong_runtime_opts,
    .bdrv_reopen_prepare = qcow2_reopen_prepare,
    .bdrv_reopen_commit = qcow2_reopen_commit,
    .bdrv_reopen_commit_post = qcow2_reopen_commit_post,
    .bdrv_reopen_abort = qcow2_reopen_abort,
    .bdrv_join_options = qcow2_join_options,
    .bdrv_open = qcow2_open,
    .bdrv_close = qcow2_close,
    .bdrv_co_create = qcow2_co_create,
    .bdrv_co_create_opts = qcow2_co_create_opts,
    .bdrv_amend_options = qcow2_amend_options,
    .bdrv_make_empty = qcow2_make_empty,
    .bdrv_inactivate = qcow2_inactivate,
    .bdrv_snapshot_create = qcow2_snapshot_create,
    .bdrv_snapshot_goto = qcow2_snapshot_goto,
    .bdrv_snapshot_delete = qcow2_snapshot_delete,
    .bdrv_snapshot_list = qcow2_snapshot_list,
    .bdrv_snapshot_load_tmp = qcow2_snapshot_load_tmp,
    .bdrv_co_change_backing_file = qcow2_co_change_backing_file,
    .bdrv_refresh_limits = qcow2_refresh_limits,
    .bdrv_has_zero_init = qcow2_has_zero_init,
    .bdrv_detach_aio_context = qcow2_detach_aio_context,
    .bdrv_attach_aio_context = qcow2_attach_aio_context,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = qcow2_probe,
    .bdrv_co_amend = qcow2_co_amend,
    .bdrv_co_preadv_part = qcow2_co_preadv_part,
    .bdrv_co_pwritev_part = qcow2_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = qcow2_co_pwrite_zeroes,
    .bdrv_co_pdiscard = qcow2_co_pdiscard,
    .bdrv_co_copy_range_from = qcow2_co_copy_range_from,
    .bdrv_co_copy_range_to = qcow2_co_copy_range_to,
    .bdrv_co_block_status = qcow2_co_block_status,
    .bdrv_co_invalidate_cache = qcow2_co_invalidate_cache,
    .bdrv_co_flush_to_os = qcow2_co_flush_to_os,
    .bdrv_co_truncate = qcow2_co_truncate,
    .bdrv_measure = qcow2_measure,
    .bdrv_co_pwritev_compressed_part = qcow2_co_pwritev_compressed_part,
    .bdrv_co_get_info = qcow2_co_get_info,
    .bdrv_get_specific_info = qcow2_get_specific_info,
    .bdrv_co_save_vmstate = qcow2_co_save_vmstate,
    .bdrv_co_load_vmstate = qcow2_co_load_vmstate,
    .bdrv_co_check = qcow2_co_check,
    .bdrv_supports_persistent_dirty_bitmap = qcow2_supports_persistent_dirty_bitmap,
    .bdrv_co_can_store_new_dirty_bitmap = qcow2_co_can_store_new_dirty_bitmap,
    .bdrv_co_remove_persistent_dirty_bitmap = qcow2_co_remove_persistent_dirty_bitmap,
};

// The record is handed over by address and therefore has static storage.
void bdrv_qcow2_init(void)
{
    bdrv_register(&bdrv_qcow2);
}
