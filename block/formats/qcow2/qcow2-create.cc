/*
 * Creating qcow2 images, from schema options or from a legacy option list
 * that is first turned into them.
 *
 * A new image passes through three stages. The first cluster (header) and
 * the next two (refcount table, refcount block) are written through a
 * plain backend on the file node, without the qcow2 driver. The image is
 * then opened by the driver with flushes ignored: the first three
 * clusters are counted, the header is rewritten with the extensions that
 * apply, and the resize to the guest size makes the L1 table (and what
 * preallocation asks for); a backing file and the encryption header
 * follow. A last open without the no-flush flag is released at once,
 * which flushes everything to the file.
 *
 * Everything runs in a coroutine of the main thread; the graph read lock
 * is taken only around the steps that reach the open node's driver.
 */
#include <errno.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "config/yova-option-ydict.h"
#include "util/error-report.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

/* ---- The legacy option list ---- */

static const YovaOptDesc qcow2_create_opts_desc[] = {
    {.name = BLOCK_OPT_ENCRYPT, .type = YOVA_OPT_BOOL, .help = QCOW2_HELP_CREATE_ENCRYPTION},
    {.name = BLOCK_OPT_ENCRYPT_FORMAT,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_ENCRYPT_FORMAT},
    {.name = BLOCK_OPT_ENCRYPT_KEY_SECRET,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_KEY_SECRET},
    {.name = BLOCK_OPT_ENCRYPT_CIPHER_ALG,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_CIPHER_ALG},
    {.name = BLOCK_OPT_ENCRYPT_CIPHER_MODE,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_CIPHER_MODE},
    {.name = BLOCK_OPT_ENCRYPT_IVGEN_ALG,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_IVGEN_ALG},
    {.name = BLOCK_OPT_ENCRYPT_IVGEN_HASH_ALG,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_IVGEN_HASH_ALG},
    {.name = BLOCK_OPT_ENCRYPT_HASH_ALG,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_HASH_ALG},
    {.name = BLOCK_OPT_ENCRYPT_ITER_TIME,
     .type = YOVA_OPT_NUMBER,
     .help = QCOW2_HELP_CREATE_ITER_TIME},
    {.name = BLOCK_OPT_CLUSTER_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = QCOW2_HELP_CREATE_CLUSTER_SIZE,
     .default_value = "65536"},
    {.name = BLOCK_OPT_EXTL2,
     .type = YOVA_OPT_BOOL,
     .help = QCOW2_HELP_CREATE_EXTENDED_L2,
     .default_value = "off"},
    {.name = BLOCK_OPT_PREALLOC, .type = YOVA_OPT_STRING, .help = QCOW2_HELP_CREATE_PREALLOC},
    {.name = BLOCK_OPT_COMPRESSION_TYPE,
     .type = YOVA_OPT_STRING,
     .help = QCOW2_HELP_CREATE_COMPRESSION_TYPE,
     .default_value = "zlib"},
    QCOW2_COMMON_OPTS_DESC,
    {},
};

YovaOptsList qcow2_create_opts = {
    .name = "qcow2-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = qcow2_create_opts_desc,
};

/* ---- Creation from schema options ---- */

/* What the options decide, once checked. */
struct Qcow2CreateParams {
    int version;
    int cluster_bits;
    int refcount_order;
    PreallocMode prealloc;
    uint64_t incompatible;
    uint64_t compatible;
    uint64_t autoclear;
    Qcow2CompressionType compression_type;
};

/* Step by step, the refusals that need no file; fills p. */
static int qcow2_create_check(BlockdevCreateOptionsQcow2 *o, Qcow2CreateParams *p, Error **errp)
{
    if (o->size % BDRV_SECTOR_SIZE) {
        error_setg(errp, QCOW2_MSG_CREATE_SIZE_ALIGN, (unsigned)BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    p->version = o->has_version && o->version == BLOCKDEV_QCOW2_VERSION_V2 ? 2 : 3;
    uint64_t cluster_size = o->has_cluster_size ? o->cluster_size : 65536;
    bool extended_l2 = o->has_extended_l2 && o->extended_l2;
    if (p->version < 3 && extended_l2) {
        error_setg(errp, QCOW2_MSG_CREATE_EXTL2_V2);
        return -EINVAL;
    }
    p->cluster_bits = qcow2_validate_cluster_size(cluster_size, extended_l2, errp);
    if (p->cluster_bits < 0) {
        return -EINVAL;
    }

    p->prealloc = o->has_preallocation ? o->preallocation : PREALLOC_MODE_OFF;
    if (o->backing_file && p->prealloc != PREALLOC_MODE_OFF && !extended_l2) {
        error_setg(errp, QCOW2_MSG_CREATE_BACKING_PREALLOC);
        return -EINVAL;
    }
    if (!o->backing_file && o->has_backing_fmt) {
        error_setg(errp, QCOW2_MSG_CREATE_BACKING_FMT_ALONE);
        return -EINVAL;
    }

    bool lazy_refcounts = o->has_lazy_refcounts && o->lazy_refcounts;
    if (p->version < 3 && lazy_refcounts) {
        error_setg(errp, QCOW2_MSG_CREATE_LAZY_V2);
        return -EINVAL;
    }

    int64_t refcount_bits = o->has_refcount_bits ? o->refcount_bits : 16;
    if (refcount_bits > 64 || refcount_bits < 0 || !is_power_of_2(refcount_bits)) {
        error_setg(errp, QCOW2_MSG_CREATE_REFCOUNT_WIDTH);
        return -EINVAL;
    }
    if (p->version < 3 && refcount_bits != 16) {
        error_setg(errp, QCOW2_MSG_CREATE_REFCOUNT_V2);
        return -EINVAL;
    }
    p->refcount_order = __builtin_ctzll(refcount_bits);

    bool data_file_raw = o->has_data_file_raw && o->data_file_raw;
    if (data_file_raw && !o->data_file) {
        error_setg(errp, QCOW2_MSG_CREATE_RAW_WITHOUT_DATA_FILE);
        return -EINVAL;
    }
    if (data_file_raw && o->backing_file) {
        error_setg(errp, QCOW2_MSG_CREATE_RAW_WITH_BACKING);
        return -EINVAL;
    }
    if (data_file_raw && p->prealloc == PREALLOC_MODE_OFF) {
        /* The raw data file must read as the guest disk: every cluster mapped in place. */
        p->prealloc = PREALLOC_MODE_METADATA;
    }
    if (o->data_file && p->version < 3) {
        error_setg(errp, QCOW2_MSG_CREATE_DATA_FILE_V2);
        return -EINVAL;
    }

    p->incompatible = (o->data_file ? QCOW2_INCOMPAT_DATA_FILE : 0) |
                      (extended_l2 ? QCOW2_INCOMPAT_EXTL2 : 0);
    p->compatible = lazy_refcounts ? QCOW2_COMPAT_LAZY_REFCOUNTS : 0;
    p->autoclear = data_file_raw ? QCOW2_AUTOCLEAR_DATA_FILE_RAW : 0;
    return 0;
}

/* The compression type the image gets; recorded in o when the default was taken. */
static int qcow2_create_compression(BlockdevCreateOptionsQcow2 *o, Qcow2CreateParams *p,
                                    Error **errp)
{
    if (!o->has_compression_type) {
        if (p->version >= 3) {
            o->has_compression_type = true;
            o->compression_type = QCOW2_COMPRESSION_TYPE_ZSTD;
        }
    }
    p->compression_type = QCOW2_COMPRESSION_TYPE_ZLIB;
    if (o->has_compression_type && o->compression_type != QCOW2_COMPRESSION_TYPE_ZLIB) {
        if (p->version < 3) {
            error_setg(errp, QCOW2_MSG_CREATE_COMPRESSION_V2);
            return -EINVAL;
        }
        if (o->compression_type != QCOW2_COMPRESSION_TYPE_ZSTD) {
            error_setg(errp, QCOW2_MSG_CREATE_COMPRESSION_UNKNOWN);
            return -EINVAL;
        }
        p->compression_type = o->compression_type;
        p->incompatible |= QCOW2_INCOMPAT_COMPRESSION;
    }
    return 0;
}

/* Writes the header cluster, then the refcount table cluster and its first block. */
static int qcow2_create_write_first_clusters(BlockBackend *blk, const Qcow2CreateParams *p,
                                             Error **errp)
{
    const size_t cs = (size_t)1 << p->cluster_bits;
    g_autofree uint8_t *buf = (uint8_t *)g_malloc0(2 * cs);

    qcow2_st_be32(buf, QCOW_MAGIC);
    qcow2_st_be32(buf + 4, p->version);
    qcow2_st_be32(buf + 20, p->cluster_bits);
    qcow2_st_be64(buf + QCOW2_HDR_REFCOUNT_TABLE_OFFSET, cs);
    qcow2_st_be32(buf + QCOW2_HDR_REFCOUNT_TABLE_OFFSET + 8, 1);
    qcow2_st_be64(buf + QCOW2_HDR_INCOMPATIBLE, p->incompatible);
    qcow2_st_be64(buf + QCOW2_HDR_INCOMPATIBLE + 8, p->compatible);
    qcow2_st_be64(buf + QCOW2_HDR_INCOMPATIBLE + 16, p->autoclear);
    qcow2_st_be32(buf + 96, p->refcount_order);
    qcow2_st_be32(buf + 100, QCOW2_HEADER_LENGTH);
    buf[104] = (uint8_t)p->compression_type;
    int ret = blk_co_pwrite(blk, 0, cs, buf, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CREATE_WRITE_HEADER);
        return ret;
    }

    /* The table's first entry points at the block right behind it, still empty. */
    memset(buf, 0, 2 * cs);
    qcow2_st_be64(buf, 2 * cs);
    ret = blk_co_pwrite(blk, cs, 2 * cs, buf, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CREATE_WRITE_REFTABLE);
        return ret;
    }
    return 0;
}

/* The open options of the new image: its file node and data node by name. */
static YDict *qcow2_create_open_options(BlockDriverState *bs, BlockDriverState *data_bs)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file", bdrv_get_node_name(bs));
    if (data_bs) {
        ydict_put_str(options, "data-file", bdrv_get_node_name(data_bs));
    }
    return options;
}

/*
 * Counts the first three clusters and rewrites the header with the
 * extensions that apply (the feature table, the data file's name).
 */
static int qcow2_create_first_header(BlockDriverState *bs, BlockDriverState *data_bs,
                                     Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    GRAPH_RDLOCK_GUARD();
    int64_t offset = qcow2_alloc_clusters(bs, 3 * (int64_t)s->cluster_size);
    if (offset < 0) {
        error_setg_errno(errp, (int)-offset, QCOW2_MSG_CREATE_ALLOC_FIRST);
        return (int)offset;
    }
    if (offset > 0) {
        /* The clusters were written just now: anything else is a bug here. */
        error_report(QCOW2_MSG_CREATE_FIRST_IN_USE);
        abort();
    }
    if (data_bs) {
        g_free(s->image_data_file);
        s->image_data_file = g_strdup(data_bs->filename);
    }
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_UPDATE_HEADER);
    }
    return ret;
}

/* Gives the open image its guest size, its backing file and its encryption header. */
static int qcow2_create_fill(BlockBackend *blk, BlockdevCreateOptionsQcow2 *o,
                             PreallocMode prealloc, Error **errp)
{
    Error *local_err = nullptr;
    int ret = blk_co_truncate(blk, (int64_t)o->size, false, prealloc, (BdrvRequestFlags)0,
                              &local_err);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, QCOW2_MSG_CREATE_RESIZE);
        return ret;
    }

    BlockDriverState *bs = blk_bs(blk);
    if (o->backing_file) {
        const char *fmt = o->has_backing_fmt
                              ? yapi_enum_lookup(&BlockdevDriver_lookup, o->backing_fmt)
                              : nullptr;
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_change_backing_file(bs, o->backing_file, fmt, false);
        if (ret < 0) {
            /* Without a format the message names none: an empty name. */
            error_setg_errno(errp, -ret, QCOW2_MSG_CREATE_ASSIGN_BACKING, o->backing_file,
                             fmt ? fmt : "");
            return ret;
        }
    }

    if (o->encrypt) {
        GRAPH_RDLOCK_GUARD();
        ret = qcow2_set_up_encryption(bs, o->encrypt, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int qcow2_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    assert(create_options->driver == BLOCKDEV_DRIVER_QCOW2);
    BlockdevCreateOptionsQcow2 *o = &create_options->u.qcow2;
    Qcow2CreateParams p = {};

    BdrvCoPtr bs(bdrv_co_open_blockdev_ref(o->file, errp));
    if (!bs) {
        return -EIO;
    }
    int ret = qcow2_create_check(o, &p, errp);
    if (ret < 0) {
        return ret;
    }
    BdrvCoPtr data_bs;
    if (o->data_file) {
        data_bs.reset(bdrv_co_open_blockdev_ref(o->data_file, errp));
        if (!data_bs) {
            return -EIO;
        }
    }
    ret = qcow2_create_compression(o, &p, errp);
    if (ret < 0) {
        return ret;
    }

    BlkCoPtr blk(blk_co_new_with_bs(bs.get(), BLK_PERM_WRITE | BLK_PERM_RESIZE,
                                    BLK_PERM_MASK_ALL, errp));
    if (!blk) {
        return -EPERM;
    }
    blk_set_allow_write_beyond_eof(blk.get(), true);
    ret = qcow2_create_write_first_clusters(blk.get(), &p, errp);
    if (ret < 0) {
        return ret;
    }
    blk.reset();

    /* Flushes wait until the last open below: creation writes much and needs one at the end. */
    blk.reset(blk_co_new_open(nullptr, nullptr,
                              qcow2_create_open_options(bs.get(), data_bs.get()),
                              BDRV_O_RDWR | BDRV_O_WANT_RESIZE | BDRV_O_CACHE_NO_FLUSH, errp));
    if (!blk) {
        return -EIO;
    }
    ret = qcow2_create_first_header(blk_bs(blk.get()), data_bs.get(), errp);
    if (ret < 0) {
        return ret;
    }
    ret = qcow2_create_fill(blk.get(), o, p.prealloc, errp);
    if (ret < 0) {
        return ret;
    }
    blk.reset();

    /* Opened and released once more without the no-flush flag: the close flushes the image. */
    blk.reset(blk_co_new_open(nullptr, nullptr,
                              qcow2_create_open_options(bs.get(), data_bs.get()),
                              BDRV_O_RDWR | BDRV_O_SKIP_BACKING | BDRV_O_NO_IO, errp));
    if (!blk) {
        return -EIO;
    }
    return 0;
}

/* ---- Creation from a legacy option list ---- */

/* Legacy values that name the same thing as the schema's. */
static void qcow2_create_convert_values(YDict *dict)
{
    const char *v = ydict_get_try_str(dict, BLOCK_OPT_ENCRYPT);
    if (!g_strcmp0(v, "on")) {
        ydict_put_str(dict, BLOCK_OPT_ENCRYPT, "qcow");
    } else if (!g_strcmp0(v, "off")) {
        ydict_del(dict, BLOCK_OPT_ENCRYPT);
    }
    if (!g_strcmp0(ydict_get_try_str(dict, BLOCK_OPT_ENCRYPT_FORMAT), "aes")) {
        ydict_put_str(dict, BLOCK_OPT_ENCRYPT_FORMAT, "qcow");
    }
    v = ydict_get_try_str(dict, BLOCK_OPT_COMPAT_LEVEL);
    if (!g_strcmp0(v, "0.10")) {
        ydict_put_str(dict, BLOCK_OPT_COMPAT_LEVEL, "v2");
    } else if (!g_strcmp0(v, "1.1")) {
        ydict_put_str(dict, BLOCK_OPT_COMPAT_LEVEL, "v3");
    }
}

/* Creates the protocol-level file at filename and opens it: the node, or null with *ret set. */
static BlockDriverState *qcow2_create_co_file(const char *filename, YovaOpts *opts, int *ret,
                                              Error **errp)
{
    *ret = bdrv_co_create_file(filename, opts, errp);
    if (*ret < 0) {
        return nullptr;
    }
    BlockDriverState *bs = bdrv_co_open(
        filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_WANT_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        *ret = -EIO;
    }
    return bs;
}

/* Runs the creation once the files exist and are open; -errno with the reason. */
static int qcow2_co_create_opts_in(YDict *dict, BlockDriverState *bs, BlockDriverState *data_bs,
                                   Error **errp)
{
    if (data_bs) {
        ydict_del(dict, BLOCK_OPT_DATA_FILE);
        ydict_put_str(dict, "data-file", bdrv_get_node_name(data_bs));
    }
    ydict_put_str(dict, "driver", "qcow2");
    ydict_put_str(dict, "file", bdrv_get_node_name(bs));

    BlockdevCreateOptions *create = image_create_record_from_dict(dict, errp);
    if (!create) {
        return -EINVAL;
    }
    assert(create->driver == BLOCKDEV_DRIVER_QCOW2);
    create->u.qcow2.size = ROUND_UP(create->u.qcow2.size, (uint64_t)BDRV_SECTOR_SIZE);
    int ret = qcow2_co_create(create, errp);
    yapi_free_BlockdevCreateOptions(create);
    return ret;
}

int qcow2_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts, Error **errp)
{
    static const YDictRename renames[] = {
        {BLOCK_OPT_BACKING_FILE, "backing-file"},
        {BLOCK_OPT_BACKING_FMT, "backing-fmt"},
        {BLOCK_OPT_CLUSTER_SIZE, "cluster-size"},
        {BLOCK_OPT_LAZY_REFCOUNTS, "lazy-refcounts"},
        {BLOCK_OPT_EXTL2, "extended-l2"},
        {BLOCK_OPT_REFCOUNT_BITS, "refcount-bits"},
        {BLOCK_OPT_ENCRYPT, BLOCK_OPT_ENCRYPT_FORMAT},
        {BLOCK_OPT_COMPAT_LEVEL, "version"},
        {BLOCK_OPT_DATA_FILE_RAW, "data-file-raw"},
        {BLOCK_OPT_COMPRESSION_TYPE, "compression-type"},
        {nullptr, nullptr},
    };
    YRef<YDict> dict(yova_opts_to_ydict_filtered(opts, nullptr, &qcow2_create_opts, true));
    qcow2_create_convert_values(dict.get());
    if (!ydict_rename_keys(dict.get(), renames, errp)) {
        return -EINVAL;
    }

    int ret;
    BdrvCoPtr bs(qcow2_create_co_file(filename, opts, &ret, errp));
    if (!bs) {
        return ret;
    }
    BdrvCoPtr data_bs;
    const char *data_file = ydict_get_try_str(dict.get(), BLOCK_OPT_DATA_FILE);
    if (data_file) {
        data_bs.reset(qcow2_create_co_file(data_file, opts, &ret, errp));
    }
    if (!data_file || data_bs) {
        ret = qcow2_co_create_opts_in(dict.get(), bs.get(), data_bs.get(), errp);
    }
    if (ret < 0) {
        /* A failed creation leaves nothing behind of what it made. */
        GRAPH_RDLOCK_GUARD();
        bdrv_co_delete_file_noerr(bs.get());
        bdrv_co_delete_file_noerr(data_bs.get());
    }
    return ret;
}
