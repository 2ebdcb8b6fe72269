/*
 * The size arithmetic of qcow2 images: the refcount structures that count
 * a number of clusters and themselves, the size of an image with every
 * cluster allocated, and the measuring slot that tells how much host space
 * a new image with given creation options needs, empty or holding the
 * contents of a source node.
 *
 * Measuring touches no qcow2 node: it reads its options (taking them out
 * of the set) and the source node through synchronous wrappers, in the
 * main thread.
 */
#include <errno.h>
#include <string.h>

#include "block/formats/crypto.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "config/yova-option-ydict.h"
#include "crypto/block.h"
#include "util/macros.h"
#include "util/yova-option.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-visit-crypto.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

/* Cluster sizes creation accepts: 512 bytes to 2 MiB. */
#define QCOW2_CREATE_MIN_CLUSTER_BITS 9
#define QCOW2_CREATE_MAX_CLUSTER_BITS 21
/* Extended L2 entries split a cluster into 32 subclusters of at least 512 bytes. */
#define QCOW2_EXTL2_MIN_CLUSTER_SIZE 16384

int64_t qcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count)
{
    /*
     * Every cluster needs a count, the refcount structures' own clusters
     * included: iterate until the number of clusters to count stops
     * changing.
     */
    const int64_t per_table_cluster = cluster_size / REFTABLE_ENTRY_SIZE;
    const int64_t per_block = cluster_size * 8 / (1 << refcount_order);
    int64_t table = 0, blocks = 0, n = 0, last;

    do {
        last = n;
        blocks = DIV_ROUND_UP(clusters + table + blocks, per_block);
        table = DIV_ROUND_UP(blocks, per_table_cluster);
        n = clusters + blocks + table;
        if (n == last && generous_increase) {
            /* Room for the image to grow: half the table's reach once more. */
            clusters += DIV_ROUND_UP(table, 2);
            n = 0;
            generous_increase = false;
        }
    } while (n != last);

    if (refblock_count) {
        *refblock_count = blocks;
    }
    return (blocks + table) * (int64_t)cluster_size;
}

int64_t qcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order,
                                 bool extended_l2)
{
    const int64_t cs = cluster_size;
    const int64_t aligned = ROUND_UP(total_size, cs);
    const int64_t entry = extended_l2 ? L2E_SIZE_EXTENDED : L2E_SIZE_NORMAL;

    int64_t meta = cs; /* the header */
    int64_t nl2e = ROUND_UP(aligned / cs, cs / entry);
    meta += nl2e * entry;
    int64_t nl1e = ROUND_UP(nl2e * entry / cs, cs / (int64_t)L1E_SIZE);
    meta += nl1e * L1E_SIZE;
    meta += qcow2_refcount_metadata_size((meta + aligned) / cs, cluster_size, refcount_order,
                                         false, nullptr);
    return meta + aligned;
}

int qcow2_validate_cluster_size(size_t cluster_size, bool extended_l2, Error **errp)
{
    if (!is_power_of_2(cluster_size) || cluster_size < (1u << QCOW2_CREATE_MIN_CLUSTER_BITS) ||
        cluster_size > (1u << QCOW2_CREATE_MAX_CLUSTER_BITS)) {
        error_setg(errp, QCOW2_MSG_CREATE_CLUSTER_SIZE, 1 << QCOW2_CREATE_MIN_CLUSTER_BITS,
                   1 << (QCOW2_CREATE_MAX_CLUSTER_BITS - 10));
        return -EINVAL;
    }
    if (extended_l2 && cluster_size < QCOW2_EXTL2_MIN_CLUSTER_SIZE) {
        error_setg(errp, QCOW2_MSG_CREATE_EXTL2_CLUSTER_SIZE, QCOW2_EXTL2_MIN_CLUSTER_SIZE);
        return -EINVAL;
    }
    return __builtin_ctzll(cluster_size);
}

YDict *qcow2_extract_crypto_opts(YovaOpts *opts)
{
    YDict *all = yova_opts_to_ydict(opts, nullptr);
    YDict *crypto = nullptr;
    ydict_extract_subydict(all, &crypto, "encrypt.");
    ydict_unref(all);
    ydict_put_str(crypto, "format", "luks");
    return crypto;
}

/* The version "compat" names (taken out of opts): 2 or 3, or -EINVAL with the reason. */
static int qcow2_opt_get_version_del(YovaOpts *opts, Error **errp)
{
    g_autofree char *level = yova_opt_get_del(opts, BLOCK_OPT_COMPAT_LEVEL);
    if (!level || !strcmp(level, "1.1")) {
        return 3;
    }
    if (!strcmp(level, "0.10")) {
        return 2;
    }
    error_setg(errp, QCOW2_MSG_MEASURE_COMPAT, level);
    return -EINVAL;
}

/* The refcount width "refcount_bits" names (taken out of opts), or 0 with the reason. */
static uint64_t qcow2_opt_get_refcount_bits_del(YovaOpts *opts, int version, Error **errp)
{
    uint64_t bits = yova_opt_get_number_del(opts, BLOCK_OPT_REFCOUNT_BITS, 16);
    if (bits > 64 || !is_power_of_2(bits)) {
        error_setg(errp, QCOW2_MSG_CREATE_REFCOUNT_WIDTH);
        return 0;
    }
    if (version < 3 && bits != 16) {
        error_setg(errp, QCOW2_MSG_MEASURE_REFCOUNT_V2);
        return 0;
    }
    return bits;
}

/* Bytes of the LUKS header that the "encrypt." options of opts describe, whole clusters. */
static bool qcow2_measure_luks_payload(YovaOpts *opts, size_t cluster_size, int64_t *payload,
                                       Error **errp)
{
    YRef<YDict> crypto(qcow2_extract_crypto_opts(opts));
    YCryptoBlockCreateOptions *create = block_crypto_create_opts_init(crypto.get(), errp);
    if (!create) {
        return false;
    }
    size_t header_len;
    bool ok = ycrypto_block_calculate_payload_offset(create, "encrypt.", &header_len, errp);
    yapi_free_YCryptoBlockCreateOptions(create);
    if (ok) {
        *payload = ROUND_UP((int64_t)header_len, (int64_t)cluster_size);
    }
    return ok;
}

/*
 * Guest bytes of in_bs that hold data, counted in whole clusters of the
 * new image from the first data byte of each run; -1 with the reason.
 */
static int64_t qcow2_measure_data(BlockDriverState *in_bs, int64_t ssize, size_t cluster_size,
                                  Error **errp)
{
    const int64_t cs = cluster_size;
    int64_t needed = 0;

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (int64_t offset = 0; offset < ssize;) {
        int64_t pnum;
        int ret = bdrv_block_status_above(in_bs, nullptr, offset, ssize - offset, &pnum,
                                          nullptr, nullptr);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_MEASURE_STATUS);
            return -1;
        }
        if (!(ret & BDRV_BLOCK_ZERO) && (ret & BDRV_BLOCK_DATA) &&
            (ret & BDRV_BLOCK_ALLOCATED)) {
            /* The run takes whole clusters from where it starts to the end of its last one. */
            pnum = ROUND_UP(offset + pnum, cs) - offset;
            needed += offset % cs + pnum;
        }
        offset += pnum;
    }
    return needed;
}

BlockMeasureInfo *qcow2_measure(YovaOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    Error *local_err = nullptr;

    bool extended_l2 = yova_opt_get_bool_del(opts, BLOCK_OPT_EXTL2, false);
    size_t cluster_size = yova_opt_get_size_del(opts, BLOCK_OPT_CLUSTER_SIZE, 65536);
    if (qcow2_validate_cluster_size(cluster_size, extended_l2, errp) < 0) {
        return nullptr;
    }
    int version = qcow2_opt_get_version_del(opts, errp);
    if (version < 0) {
        return nullptr;
    }
    uint64_t refcount_bits = qcow2_opt_get_refcount_bits_del(opts, version, errp);
    if (!refcount_bits) {
        return nullptr;
    }
    g_autofree char *prealloc_name = yova_opt_get_del(opts, BLOCK_OPT_PREALLOC);
    PreallocMode prealloc = (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, prealloc_name,
                                                          PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    g_autofree char *backing_file = yova_opt_get_del(opts, BLOCK_OPT_BACKING_FILE);

    int64_t luks_payload = 0;
    g_autofree char *encrypt_format = yova_opt_get_del(opts, BLOCK_OPT_ENCRYPT_FORMAT);
    if (!g_strcmp0(encrypt_format, "luks") &&
        !qcow2_measure_luks_payload(opts, cluster_size, &luks_payload, errp)) {
        return nullptr;
    }

    const int64_t cs = cluster_size;
    int64_t virtual_size =
        ROUND_UP((int64_t)yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0), cs);
    uint64_t entries_per_table = cs / (extended_l2 ? L2E_SIZE_EXTENDED : L2E_SIZE_NORMAL);
    uint64_t l2_tables = DIV_ROUND_UP((uint64_t)virtual_size / cs, entries_per_table);
    if (l2_tables * L1E_SIZE > QCOW_MAX_L1_SIZE) {
        error_setg(errp, QCOW2_MSG_MEASURE_TOO_LARGE);
        return nullptr;
    }

    int64_t data_needed = 0;
    if (in_bs) {
        int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_setg_errno(errp, (int)-ssize, QCOW2_MSG_MEASURE_LENGTH);
            return nullptr;
        }
        virtual_size = ROUND_UP(ssize, cs);
        if (backing_file) {
            /* What the backing file holds is unknown: every cluster may be written. */
            data_needed = virtual_size;
        } else {
            data_needed = qcow2_measure_data(in_bs, ssize, cluster_size, errp);
            if (data_needed < 0) {
                return nullptr;
            }
        }
    }

    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->fully_allocated =
        luks_payload + qcow2_calc_prealloc_size(virtual_size, cluster_size,
                                                __builtin_ctzll(refcount_bits), extended_l2);
    info->required = info->fully_allocated - virtual_size + data_needed;
    if (prealloc == PREALLOC_MODE_FALLOC || prealloc == PREALLOC_MODE_FULL) {
        info->required = info->fully_allocated;
    }
    if (version >= 3 && in_bs && bdrv_supports_persistent_dirty_bitmap(in_bs)) {
        info->has_bitmaps = true;
        info->bitmaps = qcow2_get_persistent_dirty_bitmap_size(in_bs, cluster_size);
    }
    return info;
}
