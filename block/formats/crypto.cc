/*
 * The "luks" format driver (see block/formats/crypto.h).
 *
 * The encryption layer owns everything about the header; this file reads
 * and writes it for the layer through callbacks, and moves the payload
 * through one bounce buffer per request, at most 1 MiB, so that the
 * caller's buffers never hold cipher text and requests run in parallel.
 *
 * While key slots change, the driver's edges to the volume stop sharing
 * consistent reads and writes, so that nobody else sees a header half
 * rewritten.
 */
#include "block/formats/crypto.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "block/formats/crypto-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "crypto/block.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-crypto.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

// Presents the plain contents of a LUKS volume by encrypting and decrypting requests on their way
// to the file child. Opening attaches the children, converts the options to a typed record and has
// the encryption layer read the header, which yields the block that later callbacks work from. Its
// payload offset shifts reads, writes, truncation and length, so users of the node count from
// zero. Creation starts from a typed record or an option list, and both meet in one generic step;
// the two forms of amendment likewise share the call that changes key slots.
typedef struct BDRVLuksState {
    YCryptoBlock *block;
    bool amending_keys;
    BdrvChild *header; /* a detached header's child, or null */
} BDRVLuksState;

/* Where a new volume's header (and payload room) goes. */
typedef struct LuksCreateTarget {
    // Borrowed from block_crypto_co_create_generic, whose own pointer outlives this record.
    BlockBackend *blk;
    // Payload bytes to reserve behind the header; 0 when the header is detached.
    int64_t size;
    // Metadata preallocation has already been turned into off by the time it is stored here.
    PreallocMode prealloc;
} LuksCreateTarget;

/* The open flags of the encryption layer. */
enum : unsigned {
    // These bits reach ycrypto_block_open as a plain number, so their values must agree with the
    // ones that layer tests.
    LUKS_OPEN_NO_IO = 0x1,
    // Not interchangeable with LUKS_CREATE_DETACHED: that is 0x1, which means no I/O when opening.
    LUKS_OPEN_DETACHED = 0x2,
};
/* Its create flag. */
static constexpr unsigned LUKS_CREATE_DETACHED = 0x1;

/* Payload requests go to the file child in pieces of at most this. */
static constexpr uint64_t LUKS_MAX_CHUNK = 1024 * 1024;

/* ---- Option lists ---- */

static const YovaOptDesc luks_runtime_desc[] = {
    {.name = BLOCK_CRYPTO_OPT_LUKS_KEY_SECRET,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_KEY_SECRET,
     .default_value = nullptr},
    {},
};

static YovaOptsList luks_runtime_opts = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = luks_runtime_desc,
};

// The size and the detached header switch are meant for this driver and are removed before the
// rest is converted. Each remaining name needs a member in the encryption layer's create record.
static const YovaOptDesc luks_create_desc[] = {
    {.name = BLOCK_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = CRYPTO_HELP_SIZE,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_KEY_SECRET,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_KEY_SECRET,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_CIPHER_ALG,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_CIPHER_ALG,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_CIPHER_MODE,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_CIPHER_MODE,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_IVGEN_ALG,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_IVGEN_ALG,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_IVGEN_HASH_ALG,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_IVGEN_HASH_ALG,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_HASH_ALG,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_HASH_ALG,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_ITER_TIME,
     .type = YOVA_OPT_NUMBER,
     .help = CRYPTO_HELP_ITER_TIME,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_DETACHED_HEADER,
     .type = YOVA_OPT_BOOL,
     .help = CRYPTO_HELP_DETACHED_HEADER,
     .default_value = nullptr},
    {},
};

static YovaOptsList luks_create_opts = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = luks_create_desc,
};

// These entries go into the amendment record through block_crypto_amend_opts_init, so a new option
// needs a member there too.
static const YovaOptDesc luks_amend_desc[] = {
    {.name = BLOCK_CRYPTO_OPT_LUKS_STATE,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_STATE,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_KEYSLOT,
     .type = YOVA_OPT_NUMBER,
     .help = CRYPTO_HELP_KEYSLOT,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_OLD_SECRET,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_OLD_SECRET,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_NEW_SECRET,
     .type = YOVA_OPT_STRING,
     .help = CRYPTO_HELP_NEW_SECRET,
     .default_value = nullptr},
    {.name = BLOCK_CRYPTO_OPT_LUKS_ITER_TIME,
     .type = YOVA_OPT_NUMBER,
     .help = CRYPTO_HELP_ITER_TIME,
     .default_value = nullptr},
    {},
};

static YovaOptsList luks_amend_opts = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = luks_amend_desc,
};

/* ---- Option converters ---- */

/* Visits the union type T from a flat dictionary into a fresh record. */
template <typename T>
static T *block_crypto_opts_init(YDict *opts,
                                 bool (*visit)(Visitor *, const char *, T **, Error **),
                                 Error **errp)
{
    Visitor *v = yobject_input_visitor_new_flat_confused(opts, errp);
    if (!v) {
        return nullptr;
    }
    T *ret = nullptr;
    // Callers judge success by the pointer alone: it starts as null and must still be null after a
    // failed conversion, with the reason in errp.
    visit(v, nullptr, &ret, errp);
    // Releases the visitor only; the record it filled passes to the caller.
    visit_free(v);
    return ret;
}

// The caller owns the returned record and frees it with yapi_free_YCryptoBlockOpenOptions.
YCryptoBlockOpenOptions *block_crypto_open_opts_init(YDict *opts, Error **errp)
{
    return block_crypto_opts_init(opts, visit_type_YCryptoBlockOpenOptions, errp);
}

YCryptoBlockCreateOptions *block_crypto_create_opts_init(YDict *opts, Error **errp)
{
    return block_crypto_opts_init(opts, visit_type_YCryptoBlockCreateOptions, errp);
}

YCryptoBlockAmendOptions *block_crypto_amend_opts_init(YDict *opts, Error **errp)
{
    return block_crypto_opts_init(opts, visit_type_YCryptoBlockAmendOptions, errp);
}

/* ---- Deleters ---- */

struct LuksOptsDel {
    // This deleter and those after it let the functions below return early without releasing each
    // object by hand.
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};
struct LuksYDictUnref {
    void operator()(YDict *d) const { ydict_unref(d); }
};
struct LuksOpenOptsFree {
    void operator()(YCryptoBlockOpenOptions *o) const { yapi_free_YCryptoBlockOpenOptions(o); }
};
struct LuksCreateOptsFree {
    void operator()(YCryptoBlockCreateOptions *o) const
    {
        yapi_free_YCryptoBlockCreateOptions(o);
    }
};
struct LuksAmendOptsFree {
    void operator()(YCryptoBlockAmendOptions *o) const
    {
        yapi_free_YCryptoBlockAmendOptions(o);
    }
};
struct LuksVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

using LuksYDictPtr = std::unique_ptr<YDict, LuksYDictUnref>;

/* The options of list in opts, taken out of it, as a dictionary of format "luks". */
static LuksYDictPtr luks_opts_dict(YovaOpts *opts, YovaOptsList *list)
{
    // What stays behind in opts may go on to bdrv_co_create_file, so the LUKS options have to be
    // gone from it by then.
    LuksYDictPtr dict(yova_opts_to_ydict_filtered(opts, nullptr, list, true));
    // The records are unions, and this key tells the visitor which branch to fill.
    ydict_put_str(dict.get(), "format", "luks");
    return dict;
}

static BDRVLuksState *luks_state(BlockDriverState *bs)
{
    return static_cast<BDRVLuksState *>(bs->opaque);
}

/* ---- Header callbacks ---- */

/* The child that holds the header. */
static BdrvChild *luks_header_child(BlockDriverState *bs)
{
    BDRVLuksState *s = luks_state(bs);
    // With a detached header only header access is redirected; the payload still lives in
    // bs->file.
    return s->header ? s->header : bs->file;
}

/*
 * Header I/O for the encryption layer, in the main thread: outside
 * coroutines (open, the option-list amendment) under the main loop's
 * reader lock, inside one (the amendment job) under the coroutine's.
 */
static int block_crypto_header_io(BlockDriverState *bs, size_t offset, void *buf, size_t len,
                                  bool is_write)
{
    // The main loop guard below is valid in the main thread only, and the coroutine branch is held
    // to the same rule.
    assert(yova_in_main_thread());
    BdrvChild *child = luks_header_child(bs);
    if (yova_in_coroutine()) {
        GRAPH_RDLOCK_GUARD();
        return is_write ? bdrv_co_pwrite(child, offset, len, buf, BdrvRequestFlags(0))
                        : bdrv_co_pread(child, offset, len, buf, BdrvRequestFlags(0));
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    return is_write ? bdrv_pwrite(child, offset, len, buf, BdrvRequestFlags(0))
                    : bdrv_pread(child, offset, len, buf, BdrvRequestFlags(0));
}

// The encryption layer hands back as opaque the node it was given at open or amendment. A
// successful read is reported as 0, whatever non-negative value the I/O call returned.
static int block_crypto_read_func(YCryptoBlock *, size_t offset, uint8_t *buf, size_t buflen,
                                  void *opaque, Error **errp)
{
    int ret = block_crypto_header_io(static_cast<BlockDriverState *>(opaque), offset, buf,
                                     buflen, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, CRYPTO_ERR_READ_HEADER);
        return ret;
    }
    return 0;
}

static int block_crypto_write_func(YCryptoBlock *, size_t offset, const uint8_t *buf,
                                   size_t buflen, void *opaque, Error **errp)
{
    // The cast only satisfies the shared signature; with is_write set the buffer is a source and
    // is not modified.
    int ret = block_crypto_header_io(static_cast<BlockDriverState *>(opaque), offset,
                                     const_cast<uint8_t *>(buf), buflen, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, CRYPTO_ERR_WRITE_HEADER);
        return ret;
    }
    return 0;
}

// Called from within ycrypto_block_create once the header length is known, to size the file for
// header and payload. A 16 MiB header with 1 GiB of payload gives 1090519040 bytes; a detached
// header gives the header length alone.
static int block_crypto_create_init_func(YCryptoBlock *, size_t headerlen, void *opaque,
                                         Error **errp)
{
    LuksCreateTarget *t = static_cast<LuksCreateTarget *>(opaque);

    // Comparing with the room left avoids overflow in the sum. The sign test has to come first,
    // because subtracting a negative size from INT64_MAX would itself overflow.
    if (t->size < 0 || headerlen > (uint64_t)(INT64_MAX - t->size)) {
        error_setg(errp, CRYPTO_ERR_TOO_LARGE);
        return -EFBIG;
    }
    Error *local_err = nullptr;
    int ret = blk_truncate(t->blk, t->size + (int64_t)headerlen, false, t->prealloc,
                           BdrvRequestFlags(0), &local_err);
    // The lower layer's message is replaced by this driver's own, so the unused error has to be
    // freed here.
    if (ret == -EFBIG) {
        error_free(local_err);
        error_setg(errp, CRYPTO_ERR_TOO_LARGE);
    } else if (ret < 0) {
        error_propagate(errp, local_err);
    }
    return ret < 0 ? ret : 0;
}

// Writes through the creation's block backend, since no node of this driver exists yet and so
// there is no bs->file to use.
static int block_crypto_create_write_func(YCryptoBlock *, size_t offset, const uint8_t *buf,
                                          size_t buflen, void *opaque, Error **errp)
{
    LuksCreateTarget *t = static_cast<LuksCreateTarget *>(opaque);

    int ret = blk_pwrite(t->blk, offset, buflen, buf, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, CRYPTO_ERR_WRITE_HEADER);
        return ret;
    }
    return 0;
}

/* ---- Open and close ---- */

static int block_crypto_open_luks(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVLuksState *s = luks_state(bs);
    Error *local_err = nullptr;

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    // The true argument makes this child optional, so a null result is normal and only local_err
    // tells a failure from an absent header.
    s->header = bdrv_open_child(nullptr, options, "header", bs, &child_of_bds,
                                BDRV_CHILD_METADATA, true, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    // Taken after both children are attached, as attaching them changes the graph.
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    // Force unit access is the only write flag offered, and only if the file child supports it,
    // because it is the child that must honour it.
    bs->supported_write_flags =
        bs->file->bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS;

    std::unique_ptr<YovaOpts, LuksOptsDel> opts(
        yova_opts_create(&luks_runtime_opts, nullptr, false, &error_abort));
    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    LuksYDictPtr dict(yova_opts_to_ydict(opts.get(), nullptr));
    ydict_put_str(dict.get(), "format", "luks");
    std::unique_ptr<YCryptoBlockOpenOptions, LuksOpenOptsFree> open_opts(
        block_crypto_open_opts_init(dict.get(), errp));
    if (!open_opts) {
        return -EINVAL;
    }
    unsigned int cflags = 0;
    // Tells the encryption layer that no payload will pass through this block.
    if (flags & BDRV_O_NO_IO) {
        cflags |= LUKS_OPEN_NO_IO;
    }
    if (s->header) {
        cflags |= LUKS_OPEN_DETACHED;
    }
    // The layer reads the header through block_crypto_read_func during this call, so the file
    // child and any header child must be in place already.
    s->block =
        ycrypto_block_open(open_opts.get(), nullptr, block_crypto_read_func, bs, cflags, errp);
    if (!s->block) {
        // The encryption layer returns no errno, so a general one is used; the detail is in errp.
        return -EIO;
    }
    bs->encrypted = true;
    return 0;
}

// The payload offset and sector size come from this block, so no request or size query may follow.
static void block_crypto_close(BlockDriverState *bs)
{
    BDRVLuksState *s = luks_state(bs);
    ycrypto_block_free(s->block);
    s->block = nullptr;
}

// The driver keeps nothing that a reopen would change, so each one is accepted.
static int block_crypto_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static void block_crypto_refresh_limits(BlockDriverState *bs, Error **)
{
    /* The I/O path then never hands the driver a partial sector. */
    bs->bl.request_alignment = (uint32_t)ycrypto_block_get_sector_size(luks_state(bs)->block);
}

/* ---- Payload ---- */

/* Reads or writes the payload in chunks through one bounce buffer. */
static int block_crypto_co_rw(BlockDriverState *bs, int64_t offset, int64_t bytes,
                              YOVAIOVector *yiov, BdrvRequestFlags flags, bool is_write)
{
    BDRVLuksState *s = luks_state(bs);
    // Zero of the node lies this many bytes into the file child.
    uint64_t payload_offset = ycrypto_block_get_payload_offset(s->block);
    uint64_t sector_size = ycrypto_block_get_sector_size(s->block);

    assert(payload_offset < INT64_MAX);
    // Both assertions rest on the alignment set in block_crypto_refresh_limits; the cipher works
    // on whole sectors and cannot take part of one.
    assert(YOVA_IS_ALIGNED(offset, sector_size));
    assert(YOVA_IS_ALIGNED(bytes, sector_size));

    // Small requests get small buffers: 12 KiB of data allocates 12 KiB, while 3 MiB allocates
    // only 1 MiB. The loop fills up to min(bytes, 1 MiB) of it, so the vector must hold at least
    // bytes bytes.
    size_t buf_size = yiov->size ? MIN(LUKS_MAX_CHUNK, yiov->size) : 0;
    // An empty vector still asks for one byte, so a null result can only mean that memory ran out.
    std::unique_ptr<void, LuksVfree> cipher(
        yova_try_blockalign(bs->file->bs, buf_size ? buf_size : 1));
    if (!cipher) {
        return -ENOMEM;
    }
    uint8_t *buf = static_cast<uint8_t *>(cipher.get());
    YOVAIOVector hd;
    struct iovec iov;

    // A request of 2.5 MiB runs as two chunks of 1 MiB and one of 512 KiB. A request of zero bytes
    // skips the loop and succeeds.
    for (uint64_t done = 0; done < (uint64_t)bytes;) {
        size_t len = MIN((uint64_t)bytes - done, LUKS_MAX_CHUNK);
        // Set up anew for each chunk because the last one may be shorter.
        yova_iovec_init_buf(&hd, &iov, buf, len);
        int ret;
        if (is_write) {
            yova_iovec_to_buf(yiov, done, buf, len);
            // The cipher is given the position within the payload, while the child gets the
            // position in the file; reading must use the same numbers or the data will not
            // decrypt. With a payload offset of 2 MiB, offset 4096 and 1 MiB done, the cipher gets
            // 1052672 and the child 3149824.
            if (ycrypto_block_encrypt(s->block, offset + done, buf, len, nullptr) < 0) {
                return -EIO;
            }
            // The registered buffer flag describes the caller's memory, but the data now comes
            // from the bounce buffer, so the flag must not go along.
            ret = bdrv_co_pwritev_part(bs->file, payload_offset + offset + done, len, &hd, 0,
                                       (BdrvRequestFlags)(flags & ~BDRV_REQ_REGISTERED_BUF));
            // Chunks written before a failure stay written; nothing is rolled back.
            if (ret < 0) {
                return ret;
            }
        } else {
            ret = bdrv_co_preadv_part(bs->file, payload_offset + offset + done, len, &hd, 0,
                                      BdrvRequestFlags(0));
            if (ret < 0) {
                return ret;
            }
            // Decryption comes before the copy, so a chunk that fails here never reaches the
            // caller's vector.
            if (ycrypto_block_decrypt(s->block, offset + done, buf, len, nullptr) < 0) {
                return -EIO;
            }
            yova_iovec_from_buf(yiov, done, buf, len);
        }
        done += len;
    }
    return 0;
}

// The flags stop at block_crypto_co_rw, which reads from the child with none.
static int block_crypto_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return block_crypto_co_rw(bs, offset, bytes, yiov, flags, false);
}

static int block_crypto_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return block_crypto_co_rw(bs, offset, bytes, yiov, flags, true);
}

/* ---- Permissions and amendment ---- */

static void block_crypto_child_perms(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                                     BlockReopenQueue *reopen_queue, uint64_t perm,
                                     uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    // For these two permissions the node passes on exactly what its own users request, and shares
    // whatever they share, in place of the stricter defaults. If no user asks to write, the write
    // bit that the defaults may have added is cleared again.
    constexpr uint64_t passed = BLK_PERM_WRITE | BLK_PERM_RESIZE;

    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    *nshared |= shared & passed;
    *nperm = (*nperm & ~passed) | (perm & passed);
    // Must stay the last step: the lines above can grant shared writes again, and an amendment has
    // to override that.
    if (luks_state(bs)->amending_keys) {
        /* Nobody else reads or writes the volume while its header changes. */
        *nperm |= BLK_PERM_WRITE;
        *nshared &= ~(uint64_t)(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    }
}

// The flag is set before the refresh because the refresh reaches block_crypto_child_perms, which
// reads it. If the permissions are refused the flag is cleared, so that a later recalculation does
// not ask for exclusive access again.
static int block_crypto_amend_prepare(BlockDriverState *bs, Error **errp)
{
    BDRVLuksState *s = luks_state(bs);

    s->amending_keys = true;
    int ret = bdrv_child_refresh_perms(bs, bs->file, errp);
    if (ret < 0) {
        s->amending_keys = false;
    }
    return ret;
}

// Also runs after a failed prepare, when the flag is already false and the refresh just recomputes
// the ordinary permissions. There is no errp to fill, so a failure can only be reported.
static void block_crypto_amend_cleanup(BlockDriverState *bs)
{
    BDRVLuksState *s = luks_state(bs);
    Error *local_err = nullptr;

    s->amending_keys = false;
    bdrv_child_refresh_perms(bs, bs->file, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
}

// The common end of both forms of amendment. The header is read and rewritten through the
// callbacks, so this must run in the main thread, and the caller must have seen to the tighter
// permissions beforehand.
static int block_crypto_amend_keys(BlockDriverState *bs, YCryptoBlockAmendOptions *opts,
                                   bool force, Error **errp)
{
    BDRVLuksState *s = luks_state(bs);

    assert(s->block);
    return ycrypto_block_amend_options(s->block, block_crypto_read_func,
                                       block_crypto_write_func, bs, opts, force, errp);
}

// Does its own prepare and cleanup around the change. The job form, block_crypto_co_amend_luks,
// does neither and depends on the driver record's prepare and cleanup callbacks being run around
// it.
static int block_crypto_amend_options_luks(BlockDriverState *bs, YovaOpts *opts,
                                           BlockDriverAmendStatusCB *, void *, bool force,
                                           Error **errp)
{
    LuksYDictPtr dict(yova_opts_to_ydict(opts, nullptr));
    ydict_put_str(dict.get(), "format", "luks");
    std::unique_ptr<YCryptoBlockAmendOptions, LuksAmendOptsFree> amend(
        block_crypto_amend_opts_init(dict.get(), errp));
    // Bad options are rejected here, before any permission has been touched.
    if (!amend) {
        return -EINVAL;
    }
    int ret = block_crypto_amend_prepare(bs, errp);
    if (ret == 0) {
        ret = block_crypto_amend_keys(bs, amend.get(), force, errp);
    }
    // Runs whether or not the amendment worked, so the node does not keep its exclusive hold on
    // the volume.
    block_crypto_amend_cleanup(bs);
    return ret;
}

static int block_crypto_co_amend_luks(BlockDriverState *bs, BlockdevAmendOptions *opts,
                                      bool force, Error **errp)
{
    const BlockdevAmendOptionsLUKS *luks = &opts->u.luks;
    // Lives on the stack and must not be given to the generated free function, as its strings
    // still belong to opts.
    YCryptoBlockAmendOptions amend = {};
    amend.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    /* The record's LUKS members, borrowed for the call. */
    amend.u.luks = YCryptoBlockAmendOptionsLUKS{
        .state = luks->state,
        .new_secret = luks->new_secret,
        .old_secret = luks->old_secret,
        .has_keyslot = luks->has_keyslot,
        .keyslot = luks->keyslot,
        .has_iter_time = luks->has_iter_time,
        .iter_time = luks->iter_time,
        .secret = luks->secret,
    };
    return block_crypto_amend_keys(bs, &amend, force, errp);
}

/* ---- Creation ---- */

struct LuksCryptoFree {
    // The block made during creation serves only to show that it succeeded and is freed as soon as
    // the generic step returns.
    void operator()(YCryptoBlock *b) const { ycrypto_block_free(b); }
};

/* Writes a new header (and reserves size bytes of payload behind it) on bs. */
static int block_crypto_co_create_generic(BlockDriverState *bs, int64_t size,
                                          YCryptoBlockCreateOptions *opts,
                                          PreallocMode prealloc, unsigned int flags,
                                          Error **errp)
{
    // Writing is needed for the header and resizing for the truncation in
    // block_crypto_create_init_func.
    BlkCoPtr blk(
        blk_co_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_MASK_ALL, errp));
    if (!blk) {
        return -EPERM;
    }
    // The header is the only metadata and is written in any case, so this mode leaves nothing
    // further to allocate.
    if (prealloc == PREALLOC_MODE_METADATA) {
        prealloc = PREALLOC_MODE_OFF;
    }
    // With the detached flag the caller's size is ignored: a 10 GiB disk still gives a target size
    // of 0.
    LuksCreateTarget target = {
        .blk = blk.get(),
        .size = (flags & LUKS_CREATE_DETACHED) ? 0 : size,
        .prealloc = prealloc,
    };
    // Both callbacks run before this call returns, so a target on the stack lives long enough.
    std::unique_ptr<YCryptoBlock, LuksCryptoFree> crypto(
        ycrypto_block_create(opts, nullptr, block_crypto_create_init_func,
                             block_crypto_create_write_func, &target, flags, errp));
    return crypto ? 0 : -EIO;
}


/* Sizes the payload file behind a detached header. */
static int block_crypto_co_format_luks_payload(BlockdevCreateOptionsLUKS *luks, Error **errp)
{
    // The size is unsigned in the record; this check keeps the cast below exact.
    if (luks->size > INT64_MAX) {
        error_setg(errp, CRYPTO_ERR_TOO_LARGE);
        return -EFBIG;
    }
    int ret = 0;
    // A null result leaves the reason in ret, which is why ret is returned as it stands.
    BlkCoPtr blk = image_create_co_open_file(luks->file, &ret, errp);
    if (!blk) {
        return ret;
    }
    Error *local_err = nullptr;
    PreallocMode prealloc = luks->has_preallocation ? luks->preallocation : PREALLOC_MODE_OFF;
    // No header length is added, since this file holds payload only.
    ret = blk_co_truncate(blk.get(), (int64_t)luks->size, true, prealloc, BdrvRequestFlags(0),
                          &local_err);
    if (ret == -EFBIG) {
        error_free(local_err);
        error_setg(errp, CRYPTO_ERR_TOO_LARGE);
    } else if (ret < 0) {
        error_propagate(errp, local_err);
    }
    return ret < 0 ? ret : 0;
}

// Handles three layouts: a header alone, a header with a separate payload file, and both in one
// file. The header child, if given, decides between detached and combined.
static int block_crypto_co_create_luks(BlockdevCreateOptions *options, Error **errp)
{
    assert(options->driver == BLOCKDEV_DRIVER_LUKS);
    BlockdevCreateOptionsLUKS *luks = &options->u.luks;
    PreallocMode prealloc = luks->has_preallocation ? luks->preallocation : PREALLOC_MODE_OFF;

    if (!luks->header && !luks->file) {
        error_setg(errp, CRYPTO_ERR_NO_TARGET);
        return -EINVAL;
    }
    // Without a payload file there is nothing that preallocation could apply to.
    if (!luks->file && prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, CRYPTO_ERR_PREALLOC_NO_FILE);
        return -EINVAL;
    }
    YCryptoBlockCreateOptions create = {};
    create.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    /* The record's LUKS members, borrowed for the call. */
    create.u.luks = YCryptoBlockCreateOptionsLUKS{
        .key_secret = luks->key_secret,
        .has_cipher_alg = luks->has_cipher_alg,
        .cipher_alg = luks->cipher_alg,
        .has_cipher_mode = luks->has_cipher_mode,
        .cipher_mode = luks->cipher_mode,
        .has_ivgen_alg = luks->has_ivgen_alg,
        .ivgen_alg = luks->ivgen_alg,
        .has_ivgen_hash_alg = luks->has_ivgen_hash_alg,
        .ivgen_hash_alg = luks->ivgen_hash_alg,
        .has_hash_alg = luks->has_hash_alg,
        .hash_alg = luks->hash_alg,
        .has_iter_time = luks->has_iter_time,
        .iter_time = luks->iter_time,
    };

    if (luks->header) {
        BdrvCoPtr hdr(bdrv_co_open_blockdev_ref(luks->header, errp));
        if (!hdr) {
            return -EIO;
        }
        // The header file gets neither the size nor the preallocation; both apply to the payload
        // file in the second step.
        int ret = block_crypto_co_create_generic(hdr.get(), 0, &create, PREALLOC_MODE_OFF,
                                                 LUKS_CREATE_DETACHED, errp);
        // Success without a payload file ends here with 0; the payload file is left alone if the
        // header could not be written.
        if (ret < 0 || !luks->file) {
            return ret;
        }
        return block_crypto_co_format_luks_payload(luks, errp);
    }
    BdrvCoPtr bs(bdrv_co_open_blockdev_ref(luks->file, errp));
    if (!bs) {
        return -EIO;
    }
    // A size above INT64_MAX turns negative in this cast, and block_crypto_create_init_func then
    // refuses it as too large.
    return block_crypto_co_create_generic(bs.get(), (int64_t)luks->size, &create, prealloc, 0,
                                          errp);
}

// Empties opts in stages: first this driver's own options, then the encryption layer's, and what
// is left goes to the creation of the file. Taking them in another order would hand one layer
// options that it does not know.
static int block_crypto_co_create_opts_luks(BlockDriver *, const char *filename, YovaOpts *opts,
                                            Error **errp)
{
    bool detached = yova_opt_get_bool_del(opts, BLOCK_CRYPTO_OPT_LUKS_DETACHED_HEADER, false);
    int64_t size = (int64_t)yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0);
    g_autofree char *prealloc_name = yova_opt_get_del(opts, BLOCK_OPT_PREALLOC);
    Error *local_err = nullptr;
    // A missing option gives a null name, which selects the default, off.
    PreallocMode prealloc = (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, prealloc_name,
                                                          PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_free(local_err);
        error_setg(errp, CRYPTO_ERR_INVALID_VALUE, prealloc_name);
        return -EINVAL;
    }

    LuksYDictPtr dict = luks_opts_dict(opts, &luks_create_opts);
    std::unique_ptr<YCryptoBlockCreateOptions, LuksCreateOptsFree> create(
        block_crypto_create_opts_init(dict.get(), errp));
    if (!create) {
        return -EINVAL;
    }
    // The file is created only after the options have been converted, so a mistyped option does
    // not cost the user an existing file.
    int ret = bdrv_co_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    // The protocol flag opens the plain file without looking for an image format, as no header has
    // been written yet.
    BdrvCoPtr bs(bdrv_co_open(filename, nullptr, nullptr,
                              BDRV_O_RDWR | BDRV_O_WANT_RESIZE | BDRV_O_PROTOCOL, errp));
    if (!bs) {
        return -EINVAL;
    }
    ret = block_crypto_co_create_generic(bs.get(), size, create.get(), prealloc,
                                         detached ? LUKS_CREATE_DETACHED : 0, errp);
    if (ret < 0) {
        /* The file was truncated and holds no usable image. */
        GRAPH_RDLOCK_GUARD();
        // The variant without an error argument keeps the first failure, already in ret and errp,
        // as the one reported.
        bdrv_co_delete_file_noerr(bs.get());
    }
    return ret;
}

/* ---- Sizes and information ---- */

static int block_crypto_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                    PreallocMode prealloc, BdrvRequestFlags, Error **errp)
{
    uint64_t payload_offset = ycrypto_block_get_payload_offset(luks_state(bs)->block);

    // Checks the sum before making it: the payload offset must fit between the new size and
    // INT64_MAX.
    if (payload_offset > (uint64_t)(INT64_MAX - offset)) {
        error_setg(errp, CRYPTO_ERR_TOO_LARGE);
        return -EFBIG;
    }
    // The file needs room for the header as well: 1 GiB with a payload offset of 2 MiB truncates
    // the file to 1075838976 bytes.
    return bdrv_co_truncate(bs->file, offset + (int64_t)payload_offset, exact, prealloc,
                            BdrvRequestFlags(0), errp);
}

// The reverse of the truncation: a file of 1075838976 bytes with a payload offset of 2 MiB has a
// length of 1073741824.
static int64_t block_crypto_co_getlength(BlockDriverState *bs)
{
    uint64_t payload_offset = ycrypto_block_get_payload_offset(luks_state(bs)->block);
    int64_t len = bdrv_co_getlength(bs->file->bs);

    if (len < 0) {
        return len;
    }
    // Without this test a file shorter than its header would give a negative length, which callers
    // would take for an errno.
    if ((uint64_t)len < payload_offset) {
        return -EIO;
    }
    return len - (int64_t)payload_offset;
}

// Computes how large a new volume's file would be, without creating anything. The length of a
// source image, when given, replaces the size option.
static BlockMeasureInfo *block_crypto_measure(YovaOpts *opts, BlockDriverState *in_bs,
                                              Error **errp)
{
    // Preallocation does not affect the result, but it has to leave opts before the conversion
    // below.
    g_free(yova_opt_get_del(opts, BLOCK_OPT_PREALLOC));
    int64_t size = (int64_t)yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0);
    /* The encryption layer's create options have no such member. */
    yova_opt_get_bool_del(opts, BLOCK_CRYPTO_OPT_LUKS_DETACHED_HEADER, false);

    if (in_bs) {
        size = bdrv_getlength(in_bs);
        if (size < 0) {
            error_setg_errno(errp, (int)-size, CRYPTO_ERR_MEASURE_LENGTH);
            return nullptr;
        }
    }
    LuksYDictPtr dict = luks_opts_dict(opts, &luks_create_opts);
    std::unique_ptr<YCryptoBlockCreateOptions, LuksCreateOptsFree> create(
        block_crypto_create_opts_init(dict.get(), errp));
    if (!create) {
        return nullptr;
    }
    size_t header_len;
    // Works from the options alone and writes no header.
    if (!ycrypto_block_calculate_payload_offset(create.get(), nullptr, &header_len, errp)) {
        return nullptr;
    }
    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->required = (int64_t)header_len + size;
    // Every payload byte is counted whether used or not, so the two figures agree: 10 MiB of data
    // behind a 2 MiB header gives 12582912 for both.
    info->fully_allocated = info->required;
    return info;
}

static int block_crypto_co_get_info_luks(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriverInfo subbdi = {};
    int ret = bdrv_co_get_info(bs->file->bs, &subbdi);
    if (ret == 0) {
        // Only the cluster size is taken from the child; the other fields of bdi stay as the
        // caller left them.
        bdi->cluster_size = subbdi.cluster_size;
    }
    return ret;
}

static ImageInfoSpecific *block_crypto_get_specific_info_luks(BlockDriverState *bs,
                                                              Error **errp)
{
    YCryptoBlockInfo *info = ycrypto_block_get_info(luks_state(bs)->block, errp);
    if (!info) {
        return nullptr;
    }
    // This driver opens volumes of no other format, so a mismatch would be a programming error.
    assert(info->format == YCRYPTO_BLOCK_FORMAT_LUKS);
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_LUKS;
    spec->u.luks.data = g_new0(YCryptoBlockInfoLUKS, 1);
    /* The copy takes over the branch's pointers; the emptied record is freed alone. */
    *spec->u.luks.data = info->u.luks;
    memset(&info->u.luks, 0, sizeof(info->u.luks));
    yapi_free_YCryptoBlockInfo(info);
    return spec;
}

static int block_crypto_probe_luks(const uint8_t *buf, int buf_size, const char *)
{
    // The header bytes settle the matter either way, so the score is 100 or 0 and the file name is
    // ignored.
    return ycrypto_block_has_format(YCRYPTO_BLOCK_FORMAT_LUKS, buf, buf_size) ? 100 : 0;
}

static const char *const luks_strong_opts[] = {BLOCK_CRYPTO_OPT_LUKS_KEY_SECRET, nullptr};

// Not static, unlike the option tables above, so other files can refer to the record directly.
BlockDriver bdrv_luks = {
    .format_name = "luks",
    .instance_size = sizeof(BDRVLuksState),
    .is_image_format = true,
    .create_opts = &luks_create_opts,
    .amend_opts = &luks_amend_opts,
    .strong_runtime_opts = luks_strong_opts,
    .bdrv_amend_prepare = block_crypto_amend_prepare,
    .bdrv_amend_cleanup = block_crypto_amend_cleanup,
    .bdrv_reopen_prepare = block_crypto_reopen_prepare,
    .bdrv_open = block_crypto_open_luks,
    .bdrv_close = block_crypto_close,
    .bdrv_co_create = block_crypto_co_create_luks,
    .bdrv_co_create_opts = block_crypto_co_create_opts_luks,
    .bdrv_amend_options = block_crypto_amend_options_luks,
    .bdrv_refresh_limits = block_crypto_refresh_limits,
    .bdrv_child_perm = block_crypto_child_perms,
    .bdrv_probe = block_crypto_probe_luks,
    .bdrv_co_amend = block_crypto_co_amend_luks,
    .bdrv_co_preadv = block_crypto_co_preadv,
    .bdrv_co_pwritev = block_crypto_co_pwritev,
    .bdrv_co_truncate = block_crypto_co_truncate,
    .bdrv_co_getlength = block_crypto_co_getlength,
    .bdrv_measure = block_crypto_measure,
    .bdrv_co_get_info = block_crypto_co_get_info_luks,
    .bdrv_get_specific_info = block_crypto_get_specific_info_luks,
};

void block_crypto_init(void)
{
    bdrv_register(&bdrv_luks);
}
