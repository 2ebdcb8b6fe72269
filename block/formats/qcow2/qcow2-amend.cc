/*
 * qcow2 amendment: changing the settings of an existing image in place
 * (format version in both directions, refcount width, lazy refcounts, the
 * data-file settings, the guest size, and the key slots of a LUKS header),
 * from a legacy option set with progress reports, or from schema options
 * (key slots only).
 *
 * The steps run in a fixed order: upgrade, encryption update, refcount
 * width, data-file settings with a header rewrite, backing check, lazy
 * refcounts, size, downgrade. An upgrade thus comes before a width change
 * that needs version 3, and a downgrade comes last, when the size is
 * final. A step that completed stays done when a later one fails; a failed
 * header rewrite puts back the in-memory field it had changed.
 *
 * The option-set amendment runs in the main thread (the size change makes
 * a block handle); the schema amendment runs in a coroutine.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/formats/crypto-messages.h"
#include "block/formats/crypto.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "util/error.h"
#include "util/yova-option.h"
#include "util/macros.h"
#include "yapi/yapi-types-crypto.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

/* ---- The legacy option list ---- */

static const YovaOptDesc qcow2_amend_opts_desc[] = {
    {.name = QCOW2_OPT_AMEND_ENCRYPT_STATE, .type = YOVA_OPT_STRING, .help = CRYPTO_HELP_STATE},
    {.name = QCOW2_OPT_AMEND_ENCRYPT_KEYSLOT,
     .type = YOVA_OPT_NUMBER,
     .help = CRYPTO_HELP_KEYSLOT},
    {.name = QCOW2_OPT_AMEND_ENCRYPT_OLD_SECRET,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_OLD_SECRET},
    {.name = QCOW2_OPT_AMEND_ENCRYPT_NEW_SECRET,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_NEW_SECRET},
    {.name = BLOCK_OPT_ENCRYPT_ITER_TIME,
     .type = YOVA_OPT_NUMBER,
     .help = CRYPTO_HELP_ITER_TIME},
    QCOW2_COMMON_OPTS_DESC,
    {},
};

// The description table serves twice: it defines the accepted options and is the table
// qcow2_amend_parse walks. An entry added to it needs a branch there too, or setting that option
// ends in g_assert_not_reached.
YovaOptsList qcow2_amend_opts = {
    .name = "qcow2-amend-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = qcow2_amend_opts_desc,
};

/* ---- Progress ---- */

typedef enum Qcow2AmendOperation {
    // Zero stands for no step yet, which is what a zero-initialised Qcow2AmendProgress starts
    // with. The values are only compared for equality, so their order says nothing about the order
    // of the steps.
    QCOW2_AMEND_NONE = 0,
    QCOW2_AMEND_UPGRADE,
    QCOW2_AMEND_ENCRYPTION,
    QCOW2_AMEND_REFCOUNT_ORDER,
    QCOW2_AMEND_DOWNGRADE,
} Qcow2AmendOperation;

// Lives on the stack of qcow2_amend_options for one amendment and is passed as the opaque pointer
// to qcow2_amend_helper_cb. The caller sets operation before a step starts; the callback maintains
// the counters below it.
typedef struct Qcow2AmendProgress {
    BlockDriverAmendStatusCB *status_cb;
    void *cb_opaque;
    int operation;
    // Counts only version change, refcount width change and encryption update. The header rewrite,
    // lazy refcounts and size steps are not part of it.
    int total_operations;
    int operations_completed;
    // Sum of the work sizes of the steps already left behind, used as the base for the running
    // step's offset.
    int64_t offset_done;
    int previous_operation;
    // The last total the running step reported. It is added to offset_done once a different step
    // reports, so a step may revise its total while it runs.
    int64_t previous_work_size;
} Qcow2AmendProgress;

/*
 * Turns the progress of the running step into progress of the whole
 * amendment: the finished steps' work, plus the running one's, plus a
 * projection of the same amount for each step still to come.
 */
void qcow2_amend_helper_cb(BlockDriverState *bs, int64_t offset, int64_t total_work_size,
                           void *opaque)
{
    Qcow2AmendProgress *info = (Qcow2AmendProgress *)opaque;

    // A step has no explicit end: it counts as finished when the first report of a different step
    // arrives. For the very first report the previous step is QCOW2_AMEND_NONE, so there is
    // nothing to add.
    if (info->operation != info->previous_operation) {
        if (info->previous_operation != QCOW2_AMEND_NONE) {
            info->offset_done += info->previous_work_size;
            info->operations_completed++;
        }
        info->previous_operation = info->operation;
    }
    assert(info->total_operations > 0);
    // The running step is not completed yet, so at least one of the total must remain. This also
    // keeps the factor for the steps still to come from going below zero in the projection.
    assert(info->operations_completed < info->total_operations);

    info->previous_work_size = total_work_size;
    int64_t current_work_size = info->offset_done + total_work_size;
    // With two steps, a first one reporting 1 of 2 gives a current size of 2 and a projection of 2
    // * 1 / 1 = 2, so the caller sees 1 of 4. If the second then reports 5 of 10, the current size
    // is 12, the projection 0, and the caller sees 7 of 12. The reported total can therefore
    // change between steps.
    int64_t projected_work_size = current_work_size *
                                  (info->total_operations - info->operations_completed - 1) /
                                  (info->operations_completed + 1);
    /* Without a caller's callback the steps report to nobody. */
    if (info->status_cb) {
        info->status_cb(bs, info->offset_done + offset, current_work_size + projected_work_size,
                        info->cb_opaque);
    }
}

/* ---- Version changes ---- */

/* Writes the header with the new version; a failing write keeps the old one. */
static int qcow2_amend_write_version(BlockDriverState *bs, int target_version, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int current_version = s->qcow_version;
    // qcow2_update_header receives only the block state, so the version must be set there before
    // the call.
    s->qcow_version = target_version;
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->qcow_version = current_version;
        error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_HEADER);
    }
    return ret;
}

// Brings the snapshot table up to version 3 requirements first and only then switches the header,
// so a header that says version 3 is not written over entries that are too short. Progress is
// three fixed points, 0, 1 and 2 of 2. status_cb is called without a null check and must be valid,
// which qcow2_amend_helper_cb is.
static int qcow2_upgrade(BlockDriverState *bs, int target_version,
                         BlockDriverAmendStatusCB *status_cb, void *cb_opaque, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    bool need_snapshot_update = false;
    int ret;

    assert(s->qcow_version < target_version);
    assert(s->qcow_version == 2 && target_version == 3);
    status_cb(bs, 0, 2, cb_opaque);

    /* Version 3 entries must carry the large VM state size and the disk size. */
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        // The two fields take 8 bytes each, hence 16. One short entry is enough to rewrite the
        // table, since qcow2_write_snapshots works on all of it.
        if (s->snapshots[i].extra_data_size < 16) {
            need_snapshot_update = true;
            break;
        }
    }
    if (need_snapshot_update) {
        ret = qcow2_write_snapshots(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_SNAPSHOT_TABLE);
            return ret;
        }
    }
    status_cb(bs, 1, 2, cb_opaque);

    ret = qcow2_amend_write_version(bs, target_version, errp);
    if (ret < 0) {
        return ret;
    }
    status_cb(bs, 2, 2, cb_opaque);
    return 0;
}

/* Sets the clean state the way marking clean does, reporting a failure. */
static int qcow2_amend_mark_clean(BlockDriverState *bs, Error **errp)
{
    int ret = qcow2_mark_clean(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_MAKE_CLEAN);
    }
    return ret;
}

// Returns 1 when a compressed cluster is found, 0 when the whole guest range has none, and a
// negative errno on failure, so callers must test for a negative value before treating the result
// as a yes or no.
int qcow2_has_compressed_clusters(BlockDriverState *bs)
{
    int64_t offset = 0;
    int64_t bytes = bdrv_getlength(bs);

    if (bytes < 0) {
        return (int)bytes;
    }
    while (bytes != 0) {
        // The length passed to qcow2_get_host_offset is an unsigned int, so larger images are
        // walked in pieces. A 5 GiB image first asks for 2147483647 bytes; the call may shorten
        // that to the run it describes, and the loop advances by the shortened amount.
        unsigned int cur_bytes = MIN(bytes, (int64_t)INT_MAX);
        uint64_t host_offset;
        QCow2SubclusterType type;
        int ret = qcow2_get_host_offset(bs, offset, &cur_bytes, &host_offset, &type);
        if (ret < 0) {
            return ret;
        }
        if (type == QCOW2_SUBCLUSTER_COMPRESSED) {
            return 1;
        }
        offset += cur_bytes;
        bytes -= cur_bytes;
    }
    return 0;
}

// Refuses whatever version 2 cannot express before it converts anything, then removes the version
// 3 features from the image, and writes the version last. Until that final header write the image
// on disk is still marked as version 3.
static int qcow2_downgrade(BlockDriverState *bs, int target_version,
                           BlockDriverAmendStatusCB *status_cb, void *cb_opaque, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    assert(target_version < s->qcow_version);
    assert(s->qcow_version == 3 && target_version == 2);

    // The order is the base-2 logarithm of the width, so 4 means 16 bits, the only width version 2
    // has. An image with another width can still be downgraded by asking for 16 bits in the same
    // amendment, because the width change runs earlier.
    if (s->refcount_order != 4) {
        error_setg(errp, QCOW2_MSG_AMEND_DOWNGRADE_REFCOUNT);
        return -ENOTSUP;
    }
    if (has_data_file(bs)) {
        error_setg(errp, QCOW2_MSG_AMEND_DOWNGRADE_DATA_FILE);
        return -ENOTSUP;
    }
    /* Version 2 entries cannot hold a large VM state, nor a disk size of their own. */
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        // disk_size is compared with the current size of the image. Because a requested size
        // change has already run, a snapshot taken at the old size blocks the downgrade even if it
        // matched before the amendment.
        if (s->snapshots[i].vm_state_size > UINT32_MAX ||
            s->snapshots[i].disk_size != (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE) {
            error_setg(errp, QCOW2_MSG_AMEND_DOWNGRADE_SNAPSHOTS);
            return -ENOTSUP;
        }
    }

    // The dirty bit is an incompatible feature like the others, so it has to be cleared before the
    // check below, which would otherwise refuse the image because of it.
    if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
        ret = qcow2_amend_mark_clean(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // The compression bit is left out of this refusal because it can still be dropped further
    // down, provided no cluster is compressed.
    uint64_t other = s->incompatible_features & ~(uint64_t)QCOW2_INCOMPAT_COMPRESSION;
    if (other) {
        error_setg(errp, QCOW2_MSG_AMEND_DOWNGRADE_INCOMPAT, other);
        return -ENOTSUP;
    }

    /* Version 2 has no feature words. */
    s->compatible_features = 0;
    s->autoclear_features = 0;

    /* Nor zero clusters. */
    ret = qcow2_expand_zero_clusters(bs, status_cb, cb_opaque);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_EXPAND_ZERO);
        return ret;
    }

    // The compression type matters only to clusters that are compressed. Without any, the image
    // can be relabelled as zlib, the type version 2 implies, without touching guest data.
    if (s->incompatible_features & QCOW2_INCOMPAT_COMPRESSION) {
        ret = qcow2_has_compressed_clusters(bs);
        if (ret < 0) {
            error_setg(errp, QCOW2_MSG_AMEND_BLOCK_STATUS);
            return -EINVAL;
        }
        if (ret) {
            error_setg(errp, QCOW2_MSG_AMEND_DOWNGRADE_ZSTD);
            return -ENOTSUP;
        }
        s->incompatible_features &= ~(uint64_t)QCOW2_INCOMPAT_COMPRESSION;
        s->compression_type = QCOW2_COMPRESSION_TYPE_ZLIB;
    }
    // Holds because each bit was dealt with above: dirty was cleared, compression was dropped, and
    // any other bit led to an early return.
    assert(s->incompatible_features == 0);

    ret = qcow2_amend_write_version(bs, target_version, errp);
    if (ret < 0) {
        return ret;
    }
    return 0;
}

/* ---- Encryption ---- */

static int qcow2_amend_encryption(BlockDriverState *bs, YovaOpts *opts, bool force,
                                  Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    YDict *options = qcow2_extract_crypto_opts(opts);
    YCryptoBlockAmendOptions *amend_opts = block_crypto_amend_opts_init(options, errp);
    ydict_unref(options);
    if (!amend_opts) {
        return -EINVAL;
    }
    int ret =
        ycrypto_block_amend_options(s->crypto, qcow2_crypto_hdr_read_func,
                                    qcow2_crypto_hdr_write_func, bs, amend_opts, force, errp);
    yapi_free_YCryptoBlockAmendOptions(amend_opts);
    return ret;
}

/* ---- The legacy option set ---- */

/* What an amendment asks for, starting from what the image has. */
typedef struct Qcow2AmendRequest {
    int new_version;
    // The string fields hold what yova_opt_get returned and are not freed here. Null means the
    // option was not given.
    const char *backing_file;
    const char *backing_format;
    const char *data_file;
    bool data_file_raw;
    bool lazy_refcounts;
    // Zero means no size change, so an explicit size of 0 has no effect.
    uint64_t new_size;
    int refcount_bits;
    bool encryption_update;
} Qcow2AmendRequest;

// Fills r from the options that are set and touches neither the image nor its in-memory state. The
// caller must preset r with the current settings, because options that are not set leave their
// fields alone and some fields serve as defaults here.
static int qcow2_amend_parse(BlockDriverState *bs, YovaOpts *opts, Qcow2AmendRequest *r,
                             Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // The table ends with an empty entry, whose null name stops the loop.
    for (const YovaOptDesc *desc = qcow2_amend_opts.desc; desc && desc->name; desc++) {
        const char *name = desc->name;
        if (!yova_opt_find(opts, name)) {
            /* Only what is set is amended. */
            continue;
        }
        if (!strcmp(name, BLOCK_OPT_COMPAT_LEVEL)) {
            const char *compat = yova_opt_get(opts, name);
            if (!strcmp(compat, "0.10") || !strcmp(compat, "v2")) {
                r->new_version = 2;
            } else if (!strcmp(compat, "1.1") || !strcmp(compat, "v3")) {
                r->new_version = 3;
            } else {
                error_setg(errp, QCOW2_MSG_AMEND_UNKNOWN_COMPAT, compat);
                return -EINVAL;
            }
        } else if (!strcmp(name, BLOCK_OPT_SIZE)) {
            r->new_size = yova_opt_get_size(opts, name, 0);
        } else if (!strcmp(name, BLOCK_OPT_BACKING_FILE)) {
            r->backing_file = yova_opt_get(opts, name);
        } else if (!strcmp(name, BLOCK_OPT_BACKING_FMT)) {
            r->backing_format = yova_opt_get(opts, name);
        } else if (g_str_has_prefix(name, "encrypt.")) {
            // The individual values are not read here. One flag is enough, since
            // qcow2_amend_encryption extracts all encrypt options together, and the checks make
            // sure there is a LUKS header to update.
            if (!s->crypto) {
                error_setg(errp, QCOW2_MSG_AMEND_NO_ENCRYPTION);
                return -EINVAL;
            }
            if (s->crypt_method_header != QCOW2_CRYPT_LUKS) {
                error_setg(errp, QCOW2_MSG_AMEND_NOT_LUKS);
                return -ENOTSUP;
            }
            r->encryption_update = true;
        } else if (!strcmp(name, BLOCK_OPT_LAZY_REFCOUNTS)) {
            r->lazy_refcounts = yova_opt_get_bool(opts, name, r->lazy_refcounts);
        } else if (!strcmp(name, BLOCK_OPT_REFCOUNT_BITS)) {
            int bits = (int)yova_opt_get_number(opts, name, r->refcount_bits);
            // The power-of-two rule is what lets the caller turn the width into an order exactly:
            // 1, 2, 4, 8, 16, 32 and 64 pass, while 0, 12 and 128 are refused.
            if (bits <= 0 || bits > 64 || !is_power_of_2(bits)) {
                error_setg(errp, QCOW2_MSG_AMEND_REFCOUNT_WIDTH);
                return -EINVAL;
            }
            r->refcount_bits = bits;
        } else if (!strcmp(name, BLOCK_OPT_DATA_FILE)) {
            r->data_file = yova_opt_get(opts, name);
            // The name can be changed only on an image that already uses an external data file; an
            // amendment cannot introduce one.
            if (!has_data_file(bs)) {
                error_setg(errp, QCOW2_MSG_AMEND_DATA_FILE);
                return -EINVAL;
            }
        } else if (!strcmp(name, BLOCK_OPT_DATA_FILE_RAW)) {
            r->data_file_raw = yova_opt_get_bool(opts, name, r->data_file_raw);
            // Raw mode can be kept or switched off, but not switched on for an image that does not
            // have it.
            if (r->data_file_raw && !data_file_is_raw(bs)) {
                error_setg(errp, QCOW2_MSG_AMEND_DATA_FILE_RAW);
                return -EINVAL;
            }
        } else {
            /* Every entry of the list is handled above. */
            g_assert_not_reached();
        }
    }
    return 0;
}

/* Rewrites the header with compatible bit 0 as on says, putting the bit back on failure. */
static int qcow2_amend_lazy_refcounts(BlockDriverState *bs, bool on, int new_version,
                                      Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    if (on) {
        // new_version is the version the amendment ends with, not the present one, so turning lazy
        // refcounts on together with a downgrade to version 2 is refused.
        if (new_version < 3) {
            error_setg(errp, QCOW2_MSG_AMEND_LAZY_V2);
            return -EINVAL;
        }
        s->compatible_features |= QCOW2_COMPAT_LAZY_REFCOUNTS;
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            s->compatible_features &= ~(uint64_t)QCOW2_COMPAT_LAZY_REFCOUNTS;
            error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_HEADER);
            return ret;
        }
    } else {
        /* Counts that lazy refcounts let lag behind must be right before the bit goes. */
        ret = qcow2_amend_mark_clean(bs, errp);
        if (ret < 0) {
            return ret;
        }
        s->compatible_features &= ~(uint64_t)QCOW2_COMPAT_LAZY_REFCOUNTS;
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            s->compatible_features |= QCOW2_COMPAT_LAZY_REFCOUNTS;
            error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_HEADER);
            return ret;
        }
    }
    // The runtime flag changes only after the header was written, so a failure leaves both it and
    // the feature bit at their former values.
    s->use_lazy_refcounts = on;
    return 0;
}

// Resizes through a temporary block handle that asks for the resize permission and shares every
// permission with other users. The handle is released whether or not the truncation succeeds.
static int qcow2_amend_size(BlockDriverState *bs, uint64_t new_size, Error **errp)
{
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_MASK_ALL, errp);
    if (!blk) {
        return -EPERM;
    }
    int ret = blk_truncate(blk, new_size, true, PREALLOC_MODE_OFF, BdrvRequestFlags(0), errp);
    blk_unref(blk);
    return ret;
}

// Parses the whole request first, so a malformed option is rejected before anything changes. Each
// later step then runs only if the request differs from the current state, apart from the header
// rewrite in the middle, which always runs. status_cb may be null.
int qcow2_amend_options(BlockDriverState *bs, YovaOpts *opts,
                        BlockDriverAmendStatusCB *status_cb, void *cb_opaque, bool force,
                        Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2AmendRequest r = {};
    int ret;

    // Starting from the present settings makes an option that is not set compare equal later on,
    // so its step is skipped.
    r.new_version = s->qcow_version;
    r.lazy_refcounts = s->use_lazy_refcounts;
    r.refcount_bits = s->refcount_bits;
    r.data_file_raw = data_file_is_raw(bs);
    ret = qcow2_amend_parse(bs, opts, &r, errp);
    if (ret < 0) {
        return ret;
    }

    Qcow2AmendProgress progress = {};
    progress.status_cb = status_cb;
    progress.cb_opaque = cb_opaque;
    // Must be computed before the first step, because the upgrade and the width change alter the
    // very fields compared here. Going from version 2 to 3 with a width change from 16 to 8 bits
    // gives 2.
    progress.total_operations = (r.new_version != s->qcow_version) +
                                (r.refcount_bits != s->refcount_bits) + r.encryption_update;

    if (r.new_version > s->qcow_version) {
        progress.operation = QCOW2_AMEND_UPGRADE;
        ret = qcow2_upgrade(bs, r.new_version, qcow2_amend_helper_cb, &progress, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (r.encryption_update) {
        progress.operation = QCOW2_AMEND_ENCRYPTION;
        ret = qcow2_amend_encryption(bs, opts, force, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (s->refcount_bits != r.refcount_bits) {
        // Counting trailing zero bits gives the logarithm of a power of two: 16 becomes 4, and 1
        // becomes 0.
        int refcount_order = __builtin_ctz(r.refcount_bits);
        if (r.new_version < 3 && r.refcount_bits != 16) {
            error_setg(errp, QCOW2_MSG_AMEND_REFCOUNT_V2);
            return -EINVAL;
        }
        progress.operation = QCOW2_AMEND_REFCOUNT_ORDER;
        ret = qcow2_change_refcount_order(bs, refcount_order, qcow2_amend_helper_cb, &progress,
                                          errp);
        if (ret < 0) {
            return ret;
        }
    }

    /* The data-file settings go to disk with this header rewrite. */
    if (r.data_file_raw) {
        // r.data_file_raw began as the image's own setting, so without the option this assignment
        // keeps the bit as it was.
        s->autoclear_features |= QCOW2_AUTOCLEAR_DATA_FILE_RAW;
    } else {
        s->autoclear_features &= ~(uint64_t)QCOW2_AUTOCLEAR_DATA_FILE_RAW;
    }
    if (r.data_file) {
        g_free(s->image_data_file);
        // An empty name removes the recorded one, whereas a null r.data_file leaves it alone. The
        // state keeps its own copy, independent of the option set.
        s->image_data_file = *r.data_file ? g_strdup(r.data_file) : nullptr;
    }
    ret = qcow2_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_AMEND_HEADER);
        return ret;
    }

    if (r.backing_file || r.backing_format) {
        // The backing options are accepted only as a restatement of what the image has. Both are
        // compared even if just one was given, so naming the file alone is refused when the image
        // also records a format.
        if (g_strcmp0(r.backing_file, s->image_backing_file) ||
            g_strcmp0(r.backing_format, s->image_backing_format)) {
            error_setg(errp, QCOW2_MSG_AMEND_BACKING);
            error_append_hint(errp, QCOW2_HINT_AMEND_BACKING);
            return -EINVAL;
        }
    }

    if (s->use_lazy_refcounts != r.lazy_refcounts) {
        ret = qcow2_amend_lazy_refcounts(bs, r.lazy_refcounts, r.new_version, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (r.new_size) {
        ret = qcow2_amend_size(bs, r.new_size, errp);
        if (ret < 0) {
            return ret;
        }
    }

    // After an upgrade s->qcow_version already equals r.new_version, so one amendment never does
    // both.
    if (r.new_version < s->qcow_version) {
        progress.operation = QCOW2_AMEND_DOWNGRADE;
        ret = qcow2_downgrade(bs, r.new_version, qcow2_amend_helper_cb, &progress, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* ---- Schema options ---- */

int qcow2_co_amend(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force, Error **errp)
{
    BlockdevAmendOptionsQcow2 *qopts = &opts->u.qcow2;
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!qopts->encrypt) {
        return 0;
    }
    if (!s->crypto) {
        error_setg(errp, QCOW2_MSG_AMEND_NOT_ENCRYPTED);
        return -ENOTSUP;
    }
    if (qopts->encrypt->format != YCRYPTO_BLOCK_FORMAT_LUKS) {
        error_setg(errp, QCOW2_MSG_AMEND_FORMAT_CHANGE);
        return -ENOTSUP;
    }
    if (s->crypt_method_header != QCOW2_CRYPT_LUKS) {
        error_setg(errp, QCOW2_MSG_AMEND_NOT_LUKS_SCHEMA);
        return -ENOTSUP;
    }
    // The options are already in schema form, so they go straight to the crypto call. They stay
    // with the caller and are not freed here, unlike those built in qcow2_amend_encryption.
    return ycrypto_block_amend_options(s->crypto, qcow2_crypto_hdr_read_func,
                                       qcow2_crypto_hdr_write_func, bs, qopts->encrypt, force,
                                       errp);
}
